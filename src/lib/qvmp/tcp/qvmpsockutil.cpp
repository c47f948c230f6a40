// Socket utilities and the TCP mesh of the start-up: full-length reads and
// writes, socket options, the listening socket, connecting with retries (from
// a random local port when many connections are expected), accepting with a
// time-out, and qvmp_connect_sockprocs.
#include "qvmp/envreg.h"
#include "qvmp/tcp/sock.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/platform.h"
#include "qvmp/req/progress.h"
#include "qvmp/tcp/sockutil.h"
#include "qvmp/state.h"
#include "qvmp/startup/world.h"

#include <arpa/inet.h>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

bool sockets_started = false;

// Errno values after which the same call can simply be made again on the same descriptor. On a
// non-blocking socket EAGAIN and EWOULDBLOCK just mean that nothing is there yet.
bool retry_now(int e) { return e == EINTR || e == EAGAIN || e == EWOULDBLOCK; }

int reuseaddr(int fd) {
    int one = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// VXMP_CONNECT_RETRIES, read once per connecting routine.
int connect_retries() {
    return int(qvmp::env::integer(qvmp::env::Var::VXMP_CONNECT_RETRIES));
}

// addr must already be in network byte order, while port is in host order and converted here. The
// cast keeps 16 bits, so 65537 would turn into port 1; connect_one therefore checks the range
// before it gets this far.
sockaddr_in inet(uint32_t addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// SOCK_CLOEXEC keeps the descriptor from leaking into a program this process may exec.
int stream_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int bind_to(int fd, uint32_t addr, int port) {
    sockaddr_in a = inet(addr, port);
    return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// One connect attempt with up to 11 tries through interruptions: 1 connected,
// 0 failed (errno kept), -1 interrupted eleven times.
int try_connect(int fd, uint32_t addr, int port) {
    sockaddr_in a = inet(addr, port);
    for (int i = 0; i < 11; i++) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return 1;
        // After an interrupted attempt a later connect can find the connection already made, which
        // EISCONN reports as an error although it is success.
        if (errno == EISCONN) return 1;
        if (errno != EINTR && errno != EALREADY) return 0;
        // An interrupted connect goes on in the background: wait for its end.
        if (qvmp_sock_wait(fd, POLLOUT, -1) > 0) {
            // Writability alone does not tell success from failure. SO_ERROR holds the result of
            // the background connect, and reading it clears it, so the value is copied to errno
            // for the caller.
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return 1;
            if (err != 0 && err != EINTR) {
                errno = err;
                return 0;
            }
        }
    }
    // Kept apart from 0 because connect_cycles treats it differently: the socket is replaced at
    // once, with no pause, and the retry count is not touched.
    return -1;
}

// Connects a socket (first, or one made by make, which may bind it); cycles
// through failures up to the retry count, pausing 1 ms between cycles.  The
// connected socket, or -1 after closing it.
template <class Make> int connect_cycles(int first, Make make, uint32_t addr, int port) {
    int retries = connect_retries();
    int failed = 0;
    for (;;) {
        int fd = first >= 0 ? first : make();
        // The ready-made socket serves the first cycle only. A socket whose connect failed is in
        // an unspecified state under POSIX, so each later cycle closes it and asks make for
        // another.
        first = -1;
        if (fd < 0) return -1;
        int rc = try_connect(fd, addr, port);
        if (rc == 1) return fd;
        // close may overwrite errno, and the caller reports the reason of the failed connect.
        int saved = errno;
        close(fd);
        if (rc == 0) {
            // The first attempt is not a retry: with a count of 2, the third failure gives up,
            // after two pauses.
            if (++failed > retries) {
                errno = saved;
                return -1;
            }
            qvmp_usleep(1000);
        }
    }
}

// The first local port of a random search: always above 5000.
int first_random_port() {
    int r1 = qvmp_rand(), r2 = qvmp_rand();
    // The second draw can only contribute bit 15, so the upper half of the port range is reachable
    // even if the first draw never sets that bit. Draws of 1200 and 0x8000 give 33968. Draws of
    // 1200 and 0 give 1200, which is too low and is mirrored to 64335.
    int port = (r1 | (r2 & 0x8000)) & 0xffff;
    return port <= 5000 ? 65535 - port : port;
}

// 0 leaves the system's buffer sizes alone: take_new and connect_one both skip the call then.
int sockbuf_size() {
    return int(qvmp::env::integer(qvmp::env::Var::MPI_SOCKBUFSIZE));
}

// The largest expected number of connections for which qvmp_connect_sockprocs still lets the
// kernel choose the local ports.
int bind0_threshold() {
    return int(qvmp::env::integer(qvmp::env::Var::MPI_BIND0THRESH));
}

// Reads errno at the moment of the call, so it has to come before any close or other call that may
// change errno.
const char *last_error() { return std::strerror(errno); }

void text_addr(uint32_t a, char *buf, size_t n) {
    if (!inet_ntop(AF_INET, &a, buf, static_cast<socklen_t>(n))) std::snprintf(buf, n, "?");
}

// The mesh's own streams: a start-up without memory for them ends.
void file_stream(qvmp_proc *p, int fd) {
    if (qvmp_sock_file(p, fd) != 0) qvmp_bug("malloc failed");
}

using qvmp::ctl::ANNOUNCE_BYTES;
using qvmp::ctl::CONNECT_KEY_BYTES;

// The job's connection key, from the control segment (zero in a job of one,
// which has no peers to connect).
const unsigned char *connect_key() {
    static const unsigned char none[CONNECT_KEY_BYTES] = {};
    if (!qvmp_shmem.ctl) return none;
    return static_cast<const unsigned char *>(qvmp_shmem.ctl) + qvmp::ctl::CONNECT_KEY;
}

// Compares in time independent of where the keys differ.
bool same_key(const unsigned char *a, const unsigned char *b) {
    unsigned char diff = 0;
    for (size_t i = 0; i < CONNECT_KEY_BYTES; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Changes only O_NONBLOCK and keeps the descriptor's other status flags. Failures are not
// reported.
void set_blocking(int fd, bool blocking) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

// Accepting the streams of the lower ranks.  Every connection on the
// listening socket must announce itself with a rank and the job's key within
// its own bound; until then it waits in a pending set beside the others, so a
// silent or slow connection delays no other.  A connection that closes, stays
// silent past its bound or carries another key is closed and ignored: any
// local process can connect to the port, only the job's ranks know the key.
// A connection with the key is one of the job's ranks, and a wrong rank in it
// is the job's fault, reported as such.
class Acceptor {
  public:
    Acceptor(qvmp_world *w, int me, int bufsize) : w_(w), me_(me), bufsize_(bufsize) {}
    // Connections that never became a peer's stream are closed here; filed ones have left the set
    // or carry -1. The listening socket goes back to blocking mode because qvmp_accept_timeout
    // with negative seconds relies on accept4 itself to wait.
    ~Acceptor() {
        for (const Pending &p : pending_) close(p.fd);
        if (nonblocking_) set_blocking(qvmp_listen_sock, true);
    }
    // The destructor closes descriptors, so a copy would close the same ones a second time.
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    // Files one announced stream; 0, or -1 after a message.
    int accept_one();

  private:
    // A connection that has not yet sent its whole announcement.
    struct Pending {
        int fd;
        double deadline;
        size_t got;
        unsigned char buf[ANNOUNCE_BYTES];
    };
    // pending keeps the connection in the set, filed means a peer owns the stream now, ignored
    // drops the connection and goes on, and failed ends accept_one with -1 after a message has
    // been printed.
    enum class Outcome { pending, filed, ignored, failed };

    // Bound of one connection's announcement, and of the connections that
    // wait at once (the oldest goes when a new one would exceed it).
    static constexpr double ANNOUNCE_SECONDS = 10.0;
    // The number of ranks is added to this where it is tested, so with 8 ranks up to 72
    // connections can wait.
    static constexpr size_t MAX_PENDING = 64;

    int take_new(double now);
    Outcome read_more(Pending &p);
    Outcome judge(Pending &p);
    void drop(size_t i, const char *why);

    qvmp_world *w_;
    int me_, bufsize_;
    bool nonblocking_ = false;
    std::vector<Pending> pending_;
};

// Erasing moves the later entries down by one, so a loop over the set must look at index i again
// instead of advancing, and references into pending_ no longer hold.
void Acceptor::drop(size_t i, const char *why) {
    if (qvmp_flags.debug) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        char got[32] = "?";
        if (getpeername(pending_[i].fd, reinterpret_cast<sockaddr *>(&from), &len) == 0)
            text_addr(from.sin_addr.s_addr, got, sizeof got);
        std::printf("connect_sockprocs: ignored a connection from %s: %s\n", got, why);
    }
    close(pending_[i].fd);
    pending_.erase(pending_.begin() + static_cast<long>(i));
}

// Accepts every connection waiting on the listening socket; 0, or -1 after a
// message.
int Acceptor::take_new(double now) {
    // The loop ends when accept4 has nothing more to give, which needs the listening socket to be
    // non-blocking; accept_one sees to that before its first call. In blocking mode it would hang
    // here after the last waiting connection.
    for (;;) {
        int fd = accept4(qvmp_listen_sock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // An aborted connection ends this round but is no error. Whatever is still queued
            // makes the next poll return at once.
            if (retry_now(errno) || errno == ECONNABORTED) return 0;
            qvmp_printf("Cannot connect to right rank: %s", last_error());
            return -1;
        }
        if (reuseaddr(fd) != 0) {
            close(fd);
            continue;
        }
        if (bufsize_ && qvmp_sock_bufsize(fd, bufsize_) != 0) {
            qvmp_printf("Cannot set sockopt buffer %d: %s", bufsize_, last_error());
            close(fd);
            return -1;
        }
        // New entries go to the end, so index 0 is the one that has waited longest.
        if (pending_.size() >= MAX_PENDING + static_cast<size_t>(w_->nprocs)) drop(0, "too many connections wait");
        pending_.push_back(Pending{fd, now + ANNOUNCE_SECONDS, 0, {}});
    }
}

Acceptor::Outcome Acceptor::read_more(Pending &p) {
    for (;;) {
        // Asks for no more than the rest of the announcement. The connecting rank may send message
        // units right behind it, and those bytes must stay in the socket for the peer's normal
        // reader.
        ssize_t n = recv(p.fd, p.buf + p.got, ANNOUNCE_BYTES - p.got, MSG_DONTWAIT);
        if (n > 0) {
            p.got += static_cast<size_t>(n);
            // A partial announcement stays in buf, and got remembers where the next read
            // continues.
            return p.got == ANNOUNCE_BYTES ? judge(p) : Outcome::pending;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && retry_now(errno)) return Outcome::pending;
        return Outcome::ignored; // closed or failed before announcing itself
    }
}

// Runs once the announcement is complete: 4 bytes of rank in network order, then the key. The key
// is compared first, so the rank of a stranger is neither used nor reported.
Acceptor::Outcome Acceptor::judge(Pending &p) {
    if (!same_key(p.buf + 4, connect_key())) return Outcome::ignored;
    uint32_t net;
    std::memcpy(&net, p.buf, 4);
    const int32_t rank = static_cast<int32_t>(ntohl(net));
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (getpeername(p.fd, reinterpret_cast<sockaddr *>(&from), &len) != 0) from.sin_addr.s_addr = 0;
    switch (qvmp_check_announce(rank, me_, w_->entries, w_->nprocs, from.sin_addr.s_addr)) {
    case qvmp_announce::ok: break;
    case qvmp_announce::bad_rank:
        qvmp_printf("Invalid client rank: %d", rank);
        return Outcome::failed;
    default: {
        char got[32], want[32];
        text_addr(from.sin_addr.s_addr, got, sizeof got);
        text_addr(qvmp_proc_ipv4(&w_->entries[rank]), want, sizeof want);
        qvmp_printf("Unexpected connection from %s announcing rank %d (its address %s, "
                    "method %d, %s)",
                    got, rank, want, w_->entries[rank].method,
                    w_->entries[rank].sock >= 0 ? "already connected" : "not connected");
        return Outcome::failed;
    }
    }
    // The stream was accepted non-blocking, but qvmp_sock_file records it as blocking. The two
    // have to agree, because sock::set_mode makes no system call when the recorded mode already
    // matches.
    set_blocking(p.fd, true);
    qvmp_proc *peer = &w_->entries[rank];
    file_stream(peer, p.fd);
    // Without this, a failure of qvmp_setnodelay below would leave the descriptor in the pending
    // set too, and the destructor would close the peer's stream.
    p.fd = -1; // the stream is the peer's now
    if (qvmp_setnodelay(peer->sock) != 0) {
        qvmp_printf("qvmp_setnodelay failed: %s", last_error());
        return Outcome::failed;
    }
    if (qvmp_flags.debug) std::printf("connect_sockprocs: to right rank %d, socket %d\n", rank, peer->sock);
    return Outcome::filed;
}

// Each pass first reads all waiting connections, then checks the time, then polls for new bytes or
// connections. It returns as soon as one stream is filed, whichever lower rank it belongs to; the
// others stay in pending_ for the next call.
int Acceptor::accept_one() {
    if (!nonblocking_) {
        set_blocking(qvmp_listen_sock, false);
        nonblocking_ = true;
    }
    // The bound grows with the job: a factor of 5 and 8 ranks allow 40 seconds for each call. A
    // negative product, or one above 2000000, means no bound. The upper limit also keeps the
    // milliseconds within an int: 2000000 seconds are 2000000000 ms, below 2147483647.
    const int seconds = qvmp_accept_factor * w_->nprocs;
    const bool bounded = seconds >= 0 && seconds <= 2000000;
    const double limit = qvmp_wtime() + (bounded ? seconds : 0);
    std::vector<pollfd> fds;
    bool polled = false;
    for (;;) {
        double now = qvmp_wtime();
        // Connections that arrived earlier may already hold whole announcements.
        for (size_t i = 0; i < pending_.size();) {
            Outcome o = read_more(pending_[i]);
            // The deadline is checked after the read, so an announcement that arrived in full
            // while this rank was busy elsewhere still counts, even if its bound has passed
            // meanwhile.
            if (o == Outcome::pending && pending_[i].deadline <= now) o = Outcome::ignored;
            if (o == Outcome::filed) {
                pending_.erase(pending_.begin() + static_cast<long>(i));
                return 0;
            }
            if (o == Outcome::failed) return -1;
            if (o == Outcome::ignored) {
                // A complete announcement is ignored only for its key; anything shorter means that
                // the connection closed, failed or ran out of time.
                drop(i, pending_[i].got == ANNOUNCE_BYTES ? "not this job's key"
                                                          : "no whole announcement");
                continue;
            }
            i++;
        }
        // polled guarantees at least one look at the listening socket, even with a bound of 0
        // seconds: the first pass polls without waiting, and the second reads what came in before
        // giving up.
        if (bounded && now >= limit && polled) {
            errno = ETIMEDOUT;
            qvmp_printf("Cannot connect to right rank: %s", last_error());
            return -1;
        }
        // Sleeps until the earliest of the overall limit and the pending deadlines. Without a
        // bound it wakes hourly at the latest and simply goes round again.
        double wake = bounded ? limit : now + 3600.0;
        for (const Pending &p : pending_)
            if (p.deadline < wake) wake = p.deadline;
        fds.assign(1, pollfd{qvmp_listen_sock, POLLIN, 0});
        for (const Pending &p : pending_) fds.push_back(pollfd{p.fd, POLLIN, 0});
        // Adding 1 makes up for the truncation, so that poll does not return just before the
        // deadline and spin through waits of 0 ms.
        const int ms = static_cast<int>((wake - now) * 1000.0) + 1;
        int rc = poll(fds.data(), fds.size(), bounded && now >= limit ? 0 : ms);
        polled = true;
        if (rc < 0 && errno != EINTR) {
            qvmp_printf("Cannot connect to right rank: %s", last_error());
            return -1;
        }
        // Only the listening socket is handled here. Events on pending connections need no look at
        // their entries, since the next pass reads them all.
        if (rc > 0 && (fds[0].revents & POLLIN) && take_new(qvmp_wtime()) != 0) return -1;
    }
}

int connect_one(qvmp_proc *me, qvmp_proc *p, int plain, int bufsize) {
    int rank = p->rank;
    if (p->port <= 0 || p->port > 65535) {
        qvmp_printf("Cannot connect to rank %d: published port %d", rank, p->port);
        return -1;
    }
    int fd = qvmp_mkcltsock_bind0(qvmp_proc_ipv4(me), qvmp_proc_ipv4(p), p->port, plain);
    if (fd < 0) {
        qvmp_printf("Cannot connect to rank %d: %s", rank, last_error());
        return -1;
    }
    file_stream(p, fd);
    unsigned char announce[ANNOUNCE_BYTES];
    uint32_t net = htonl(static_cast<uint32_t>(me->rank));
    std::memcpy(announce, &net, 4);
    std::memcpy(announce + 4, connect_key(), CONNECT_KEY_BYTES);
    // The announcement has to be the first thing on the stream, ahead of any unit header, since
    // the accepting side takes the first ANNOUNCE_BYTES as rank and key. No answer is awaited, so
    // this rank moves on without the other having accepted yet.
    if (qvmp_sock_write(fd, announce, static_cast<long>(ANNOUNCE_BYTES)) < static_cast<long>(ANNOUNCE_BYTES)) {
        qvmp_printf("Cannot send rank to %d: %s", rank, last_error());
        return -1;
    }
    if (bufsize && qvmp_sock_bufsize(fd, bufsize) != 0) {
        qvmp_printf("Cannot set sockopt buffer %d: %s", bufsize, last_error());
        return -1;
    }
    if (qvmp_setnodelay(fd) != 0) {
        qvmp_printf("qvmp_setnodelay failed: %s", last_error());
        return -1;
    }
    if (qvmp_flags.debug) std::printf("connect_sockprocs: to left rank %d, socket %d\n", rank, fd);
    return 0;
}

} // namespace

// Resets the peer's stream state for a new connection; fd must be in blocking mode. The allocation
// comes first, so on failure the peer is unchanged and the caller still owns fd. With tcp_ssent at
// 0 and no sendowner, the next send begins a new unit with a freshly built header.
extern "C" int qvmp_sock_file(qvmp_proc *p, int fd) {
    p->sockring = qvmp_preread_new();
    if (!p->sockring) return -1;
    p->sock = fd;
    p->tcp_blocking = 1;
    // Neither direction counts as ready yet: a non-blocking qvmp_socksend only registers itself as
    // owner until the peer is marked writable.
    p->readable = p->writable = 0;
    p->flags &= ~(QVMP_PROC_QUIETEND | QVMP_PROC_TCPHELD);
    p->tcp_rcount = 0;
    p->tcp_ssent = 0;
    p->tcp_rreq = nullptr;
    p->tcp_rbody = nullptr;
    p->sendowner = nullptr;
    return 0;
}

qvmp_preread *qvmp_preread_new(void) {
    auto *a = static_cast<qvmp_preread *>(std::calloc(1, sizeof(qvmp_preread)));
    // calloc has zeroed the rest; freeend is the one field that starts elsewhere. Null is returned
    // when memory is short.
    if (a) a->freeend = QVMP_PREREAD_BYTES;
    return a;
}

qvmp_announce qvmp_check_announce(int rank, int myrank, const qvmp_proc *entries, int nprocs,
                                  uint32_t from) {
    // The range check must come first, because rank indexes entries right after it. For rank 2 of
    // 4, announcing -1, 2 or 4 is a bad rank, 3 is not expected since this rank connects to higher
    // ones itself, and 0 and 1 go on to the remaining checks.
    if (rank < 0 || rank >= nprocs || rank == myrank) return qvmp_announce::bad_rank;
    const qvmp_proc &p = entries[rank];
    if (p.method != QVMP_METHOD_TCP || rank > myrank) return qvmp_announce::not_expected;
    if (p.sock >= 0) return qvmp_announce::duplicate;
    if (from != qvmp_proc_ipv4(&p)) return qvmp_announce::wrong_address;
    return qvmp_announce::ok;
}

extern "C" {

void __init_WSAEnvironment(void) { sockets_started = true; }

long qvmp_readsock(qvmp_proc *p, void *buf, long len) {
    char *b = static_cast<char *>(buf);
    long done = 0;
    while (done < len) {
        // A result of 0 is ambiguous: end of stream leaves errno at 0, while "nothing yet" sets a
        // retry code. Clearing errno first keeps an old value from turning the end of the stream
        // into an endless loop.
        errno = 0;
        long n = qvmp_sockread_raw(p, b + done, len - done);
        if (n > 0) done += n;
        else if (n == 0 && !retry_now(errno)) break;
        else if (n < 0 && !retry_now(errno)) return -1;
    }
    // Less than len when the stream ended early, so callers must compare the count.
    return done;
}

int qvmp_setnodelay(int sock) {
    int one = 1;
    return setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int qvmp_sock_bufsize(int sock, int size) {
    int a = setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int b = setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // 0 only if both calls succeeded; each failure adds -1.
    return a + b;
}

int qvmp_mksrvsock(int port, int *port_out) { return qvmp_mksrvsock_on(htonl(INADDR_ANY), port, port_out); }

int qvmp_mksrvsock_on(uint32_t addr, int port, int *port_out) {
    __init_WSAEnvironment();
    int fd = stream_socket();
    if (fd < 0) return -1;
    // A negative port becomes 0, which lets the kernel choose a free one. getsockname below reads
    // the choice back into a, from where port_out is filled.
    sockaddr_in a = inet(addr, port < 0 ? 0 : port);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (port_out) *port_out = ntohs(a.sin_port);
    return fd;
}

void qvmp_open_listener(uint32_t addr) {
    // Without an address the listener is bound to loopback and reachable from this host only.
    if (addr == 0) addr = htonl(INADDR_LOOPBACK);
    if (qvmp_listen_sock >= 0) close(qvmp_listen_sock);
    qvmp_listen_sock = qvmp_mksrvsock_on(addr, -1, &qvmp_listen_port);
    if (qvmp_listen_sock < 0) qvmp_bug("Cannot allocate local socket: %s", std::strerror(errno));
    qvmp_launch.port = qvmp_listen_port;
}

int qvmp_mkcltsock(uint32_t local, uint32_t addr, int port) {
    __init_WSAEnvironment();
    int fd = connect_cycles(
        -1,
        [local]() {
            // Binding to local with port 0 fixes the source address and leaves the port to the
            // kernel. The address matters: the accepting rank compares it with the one in its
            // table and rejects a mismatch. A local of 0 skips the bind.
            int s = stream_socket();
            if (s >= 0 && local && bind_to(s, local, 0) != 0) {
                close(s);
                return -1;
            }
            return s;
        },
        addr, port);
    if (fd < 0) return -1;
    return reuseaddr(fd) == 0 ? fd : -2;
}

int qvmp_mkcltsock_bind0(uint32_t local, uint32_t addr, int port, int plain) {
    if (plain) return qvmp_mkcltsock(local, addr, port);
    __init_WSAEnvironment();
    const int first = first_random_port();
    int lport = first;
    // Find a free local port, searching upwards and wrapping from 65535 to 5001.
    int s = stream_socket();
    if (s < 0) return -1;
    // Any bind failure moves on to the next port. The search stops after a full circle of the
    // 60535 ports from 5001 to 65535, which works because first_random_port always starts inside
    // that range.
    while (bind_to(s, local, lport) != 0) {
        lport = lport >= 65535 ? 5001 : lport + 1;
        if (lport == first) {
            close(s);
            return -1;
        }
    }
    // The bound socket is used for the first attempt. Later cycles bind a new one to the same
    // lport, and if that fails the whole connect ends with -1.
    return connect_cycles(
        s,
        [local, lport]() {
            int s = stream_socket();
            if (s >= 0 && bind_to(s, local, lport) != 0) {
                close(s);
                return -1;
            }
            return s;
        },
        addr, port);
}

// Returns the accepted socket, -1 when the wait failed or timed out (errno ETIMEDOUT), or -2 when
// accepting or setting the option failed. Negative seconds skip poll and wait in accept4; more
// than 2000000 poll without limit, as their milliseconds might not fit an int.
int qvmp_accept_timeout(int sock, int seconds) {
    if (seconds >= 0) {
        for (;;) {
            pollfd pf{sock, POLLIN, 0};
            int rc = poll(&pf, 1, seconds > 2000000 ? -1 : seconds * 1000);
            if (rc > 0) break;
            if (rc == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            if (errno != EINTR) return -1;
        }
    }
    int fd = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 || reuseaddr(fd) != 0) {
        if (fd >= 0) close(fd);
        return -2;
    }
    return fd;
}

int qvmp_connect_sockprocs(void) {
    // qvmp_socksend applies the limit only when it is positive, so a 0 left here would mean
    // unlimited long messages instead of the fewest.
    if (qvmp_tcp_corecvlimit == 0) qvmp_tcp_corecvlimit = 1;
    qvmp_world *w = qvmp_world_first();
    if (!w || qvmp_launch.count[QVMP_METHOD_TCP] == 0) return 0;
    const int np = w->nprocs, me = qvmp_myrank;
    if (me < 0 || me >= np) return -1;
    int bufsize = sockbuf_size();
    // The rank term gives ranks that start in the same millisecond different seeds, so their
    // searches for a local port begin at different places.
    double seed = qvmp_wtime() * 1000.0 + me * 64.0;
    qvmp_srand(static_cast<unsigned>(static_cast<long long>(seed)));
    long expected = static_cast<long>(np - qvmp_launch.rank_adjust) * qvmp_launch.count[QVMP_METHOD_TCP];
    // With 8 ranks, no adjustment and a TCP count of 4, 32 connections are expected: a threshold
    // of 32 still connects plainly, 31 switches to random local ports.
    int plain = expected <= bind0_threshold() ? 1 : 0;
    qvmp_proc *mine = &w->entries[me];
    // Lives across the whole loop, so that connections arriving ahead of their turn stay pending
    // for a later step.
    Acceptor acceptor(w, me, bufsize);
    // In each pair the lower rank connects and the higher one accepts, both in the same step k.
    // Rank 1 of 4 does nothing in step 1, connects to 3 in step 2, and in step 3 connects to 2 and
    // accepts from 0. Connecting needs only the peer's listen queue, so a rank may connect before
    // its peer gets round to accepting.
    for (int k = 1; k < np; k++) {
        qvmp_proc *left = &w->entries[(me - k + np) % np];
        qvmp_proc *right = &w->entries[(me + k) % np];
        if (left->method == QVMP_METHOD_TCP && left->rank > me && connect_one(mine, left, plain, bufsize) != 0)
            return -1;
        if (right->method == QVMP_METHOD_TCP && right->rank < me && acceptor.accept_one() != 0)
            return -1;
    }
    return 0;
}

} // extern "C"

namespace qvmp::tcp {

// Waits in slices of 10 ms and runs qvmp_progress after each empty one, so this job's other
// traffic keeps moving. Negative seconds mean no time limit. True can also mean an error or a
// hang-up on the socket, which the read that follows will find.
bool wait_readable(int fd, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        const int r = poll(&pf, 1, 10);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (seconds >= 0 && std::chrono::steady_clock::now() > until) {
            errno = ETIMEDOUT;
            return false;
        }
        if (qvmp_progress(0) < 0) return false;
    }
}

} // namespace qvmp::tcp

// The two sides must hold opposite QVMP_PROC_ACTIVE flags and matching lengths: the active side
// writes and then reads, the passive side reads and then writes. If both read first, each would
// wait for the other without limit. A length of 0 skips that half.
extern "C" int qvmp_sock_exchange(qvmp_proc *p, const void *out, int outlen, void *in, int inlen) {
    const bool active = p->flags & QVMP_PROC_ACTIVE;
    const int pid = int(p->pid);
    // The waits for the other side's bytes keep this process's own job
    // going (see qvmp::tcp::wait_readable).
    if (active) {
        if (outlen > 0 && qvmp_sock_write(p->sock, out, outlen) != outlen) {
            qvmp_printf("Active side failed qvmp_writesock() to proc %d", pid);
            return -1;
        }
        if (inlen > 0 && (!qvmp::tcp::wait_readable(p->sock, -1) || qvmp_sock_read(p->sock, in, inlen) != inlen)) {
            qvmp_printf("Active side failed qvmp_readsock() to proc %d", pid);
            return -1;
        }
    } else {
        if (inlen > 0 && (!qvmp::tcp::wait_readable(p->sock, -1) || qvmp_sock_read(p->sock, in, inlen) != inlen)) {
            qvmp_printf("Passive side failed qvmp_readsock() to proc %d", pid);
            return -1;
        }
        if (outlen > 0 && qvmp_sock_write(p->sock, out, outlen) != outlen) {
            qvmp_printf("Passive side failed qvmp_writesock() to proc %d", pid);
            return -1;
        }
    }
    return 0;
}
