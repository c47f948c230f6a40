// Socket helpers, this host's addresses and the process exit of companion
// programs.
#include "qvmp/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

bool is_loopback(uint32_t net_addr) { return (ntohl(net_addr) >> 24) == 127; }

void add_unique(std::vector<uint32_t> &list, uint32_t a) {
    for (uint32_t x : list)
        if (x == a) return;
    list.push_back(a);
}

// The resolver's IPv4 addresses for the host name, in its order.
void resolver_addrs(std::vector<uint32_t> &out) {
    char host[256];
    if (gethostname(host, sizeof host) != 0) return;
    host[sizeof host - 1] = '\0';
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return;
    for (addrinfo *ai = res; ai; ai = ai->ai_next)
        if (ai->ai_family == AF_INET)
            out.push_back(reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
}

// The IPv4 addresses of the interfaces that are up.
void interface_addrs(std::vector<uint32_t> &out) {
    ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return;
    for (ifaddrs *i = ifs; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP))
            out.push_back(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(ifs);
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The loop of qvmp_sock_write and qvmp_sock_read: out sends, otherwise it
// receives.
long sock_move(int fd, char *p, long len, int timeout_ms, bool out) {
    const short events = out ? POLLOUT : POLLIN;
    long done = 0;
    while (done < len) {
        if (timeout_ms >= 0) {
            // a bounded wait comes first, so that a blocking socket is bounded too
            int ready = qvmp_sock_wait(fd, events, timeout_ms);
            if (ready < 0) return -1;
            if (ready == 0) break;
        }
        size_t want = static_cast<size_t>(len - done);
        ssize_t n = out ? send(fd, p + done, want, MSG_NOSIGNAL) : recv(fd, p + done, want, 0);
        if (n > 0) {
            done += n;
        } else if (n == 0) {
            break; // the peer ended the stream
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (timeout_ms < 0 && qvmp_sock_wait(fd, events, -1) < 0) return -1;
        } else {
            return -1;
        }
    }
    return done;
}

} // namespace

extern "C" {

int qvmp_closesocket(int fd) {
    if (fd < 0) return 0;
    return close(fd);
}

int qvmp_set_nonblocking(int fd, int blocking) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return -1;
    fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) < 0 ? -1 : 0;
}

// Host names that resolve only to a loopback address (127.0.1.1 is common)
// say nothing about the host, so the interfaces' addresses follow and
// loopback addresses are used only when there is nothing else.
int qvmp_gethostaddrs(int capacity, uint32_t *addrs) {
    std::vector<uint32_t> resolved, up, list;
    resolver_addrs(resolved);
    interface_addrs(up);
    for (uint32_t a : resolved)
        if (!is_loopback(a)) add_unique(list, a);
    for (uint32_t a : up)
        if (!is_loopback(a)) add_unique(list, a);
    if (list.empty()) {
        for (uint32_t a : resolved) add_unique(list, a);
        for (uint32_t a : up) add_unique(list, a);
    }
    if (list.empty()) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int n = 0;
    for (uint32_t a : list) {
        if (n >= capacity) break;
        addrs[n++] = a;
    }
    return n;
}

long qvmp_sock_write(int fd, const void *buf, long len, int timeout_ms) {
    return sock_move(fd, const_cast<char *>(static_cast<const char *>(buf)), len, timeout_ms, true);
}

long qvmp_sock_read(int fd, void *buf, long len, int timeout_ms) {
    return sock_move(fd, static_cast<char *>(buf), len, timeout_ms, false);
}

int qvmp_sock_wait(int fd, short events, int timeout_ms) {
    int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
    for (;;) {
        pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, timeout_ms);
        if (rc > 0) return p.revents;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
        if (timeout_ms >= 0) {
            int64_t left = deadline - now_ms();
            timeout_ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

void __qvmp_exit(int status) {
    // A status whose low byte is 0 would read as success.
    if (status != 0 && (status & 0xff) == 0) status = 1;
    std::exit(status);
}

} // extern "C"
