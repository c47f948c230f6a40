// The host daemon ("mpirun --host-daemon") of a job across hosts: runs its
// host's ranks, exchanges their records with the other hosts and, with
// --via-daemon, carries daemon fragments over the mesh of the hosts' daemons
// (remote_wire.h has the frames).
#include "hosts.h"
#include "interconnect.h"
#include "mpirun.h"
#include "onesided_hosts.h"
#include "remote_wire.h"

#include "qvmp/startup/ctlseg.h"

#include <arpa/inet.h>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>

using namespace qvmp::ctl;

namespace mpirun {
namespace {

constexpr double FLUSH_SECONDS = 5.0;
constexpr double MESH_HELLO_SECONDS = 2.0;   // bound of an accepted connection's greeting
constexpr size_t MAX_PENDING = 64;           // accepted connections not yet identified
constexpr size_t MESH_HELLO = 20;            // the job's token and the host index

} // namespace

// --- The host daemon ------------------------------------------------------------

namespace {

// A connection of the daemons' mesh to another host's daemon.
struct MeshPeer {
    int fd = -1;
    bool closed = false;
    std::string in, out;
};

// An accepted connection whose greeting has not come in full yet.  It waits
// beside the job's traffic, each with its own deadline, so that no
// connection, however slow or silent, holds up the daemon.
struct Pending {
    int fd = -1;
    double deadline = 0;
    unsigned char hello[MESH_HELLO] = {};
    size_t got = 0;
};

struct DaemonState {
    Channel up;                  // to mpirun
    HostTable table;
    unsigned char token[16] = {};
    int listener = -1;
    std::vector<MeshPeer> mesh;  // by host index
    std::vector<Pending> pending;  // accepted, not yet identified
    std::vector<bool> sent;      // local records sent, by local index
    std::vector<std::string> records_in;  // other hosts' records waiting for the lock
    std::vector<int> records_rank;
    std::deque<std::string> inbound;  // fragments from other hosts waiting for a slot
    int64_t held_slot = -1;      // a slot filled from another host, not yet queued
    int held_rank = 0;           // its destination, by local index
    Segment *seg = nullptr;
    bool via_daemon = false;
    bool mesh_on = false;        // the mesh carries daemon fragments or one-sided requests
};
DaemonState g;

// The host's address for the job: the host name's address when it is one of
// this host's, else the first address of an interface that is up and not a
// loopback, else the loopback.
uint32_t pick_address() {
    std::vector<uint32_t> mine;
    ifaddrs *ifa = nullptr;
    if (getifaddrs(&ifa) == 0) {
        for (ifaddrs *i = ifa; i; i = i->ifa_next)
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) &&
                !(i->ifa_flags & IFF_LOOPBACK))
                mine.push_back(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        freeifaddrs(ifa);
    }
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (!mine.empty() && getaddrinfo(name, nullptr, &hints, &res) == 0) {
        for (addrinfo *a = res; a; a = a->ai_next) {
            uint32_t v = reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
            for (uint32_t m : mine)
                if (m == v) {
                    freeaddrinfo(res);
                    return v;
                }
        }
        freeaddrinfo(res);
    }
    return mine.empty() ? htonl(INADDR_LOOPBACK) : mine[0];
}

[[noreturn]] void daemon_exit(int status, int order = FAIL_EXIT) {
    g.up.send(END, [&] {
        Writer w;
        w.u32(uint32_t(status));
        w.u32(uint32_t(order));
        return w.b;
    }());
    g.up.drain(FLUSH_SECONDS);
    std::exit(status);
}

void out_hook(int rank, int to, const char *p, size_t n) {
    Writer w;
    w.u32(uint32_t(rank));
    w.u32(uint32_t(to));
    w.bytes(p, n);
    g.up.send(OUTPUT, w.b);
}

void poll_hook(std::vector<pollfd> &fds) {
    fds.push_back(pollfd{g.up.rfd, POLLIN, 0});
    if (!g.up.out.empty()) fds.push_back(pollfd{g.up.wfd, POLLOUT, 0});
    if (g.listener >= 0) fds.push_back(pollfd{g.listener, POLLIN, 0});
    for (const Pending &p : g.pending) fds.push_back(pollfd{p.fd, POLLIN, 0});
    for (MeshPeer &m : g.mesh)
        if (m.fd >= 0) fds.push_back(pollfd{m.fd, short(POLLIN | (m.out.empty() ? 0 : POLLOUT)), 0});
}

int host_of(int rank) {
    for (size_t h = 0; h < g.table.hosts.size(); h++)
        if (rank >= g.table.hosts[h].first && rank < g.table.hosts[h].first + g.table.hosts[h].nranks) return int(h);
    return -1;
}

void mesh_flush(MeshPeer &m) {
    while (!m.out.empty() && m.fd >= 0) {
        ssize_t n = send(m.fd, m.out.data(), m.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            m.out.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close(m.fd);
        m.fd = -1;
        m.closed = true;
        m.out.clear();
    }
}

bool forward_hook(int rank, const char *frag, size_t len, std::string &error) {
    const int h = host_of(rank);
    if (h < 0 || h == g.table.self || size_t(h) >= g.mesh.size()) {
        error = "a fragment for rank " + std::to_string(rank) + " has no host";
        return false;
    }
    MeshPeer &m = g.mesh[size_t(h)];
    if (m.closed) return true;  // that host's ranks have all ended
    uint32_t n = uint32_t(len);
    m.out.append(reinterpret_cast<const char *>(&n), 4);
    m.out.append(frag, len);
    mesh_flush(m);
    return true;
}

bool carry_hook(int rank, const std::string &frame, std::string &error) {
    const int h = host_of(rank);
    if (!g.mesh_on || h < 0 || h == g.table.self || size_t(h) >= g.mesh.size()) {
        error = "a one-sided request for rank " + std::to_string(rank) + " has no host";
        return false;
    }
    MeshPeer &m = g.mesh[size_t(h)];
    if (m.closed) return true;  // that host's ranks have all ended
    const uint32_t n = uint32_t(frame.size()) | MESH_ONESIDED;
    m.out.append(reinterpret_cast<const char *>(&n), 4);
    m.out.append(frame);
    mesh_flush(m);
    return true;
}

// Puts a fragment from another host into the inbound queue for its local
// destination; false when no slot is free yet.
bool queue_held(std::string &error, bool &bad);

bool deliver(const std::string &f, std::string &error, bool &bad) {
    Segment &seg = *g.seg;
    char *b = static_cast<char *>(seg.base);
    const int64_t dst = get64(f.data(), F_DST_PID);
    int k = -1;
    for (uint32_t i = 0; i < seg.local_ranks; i++) {
        const char *rec = b + seg.records + size_t(seg.first_rank + int(i)) * seg.iproc;
        if (get64(rec, P_PROCID) == dst && std::memcmp(rec + P_ADDR, f.data() + F_DST_ADDR, 16) == 0) {
            k = int(i);
            break;
        }
    }
    if (k < 0) {
        bad = true;
        error = "another host's daemon sent a fragment for unknown process " + std::to_string(dst);
        return false;
    }
    char *outq = b + seg.daemon + D_OUTQ;
    uint32_t *outfree = reinterpret_cast<uint32_t *>(b + seg.outfree);
    if (shared_word(outq, Q_FREE).load(std::memory_order_acquire) == 0 || !queue_lock(outq + Q_LOCK)) return false;
    const uint32_t nfree = getu32(outq, Q_FREE);
    if (nfree == 0) {
        queue_unlock(outq + Q_LOCK);
        return false;
    }
    const uint32_t idx = outfree[nfree - 1];
    if (nfree > seg.slots || idx >= seg.slots) {
        queue_unlock(outq + Q_LOCK);
        bad = true;
        error = "outbound free array holds slot " + std::to_string(idx) + " of " + std::to_string(seg.slots);
        return false;
    }
    put32(outq, Q_FREE, int32_t(nfree - 1));
    queue_unlock(outq + Q_LOCK);
    if (!back_segment(seg, seg.pool + size_t(idx) * FRAG_SLOT, f.size(),
                      "a daemon fragment (pool slot " + std::to_string(idx) + ")", error)) {
        bad = true;
        return false;
    }
    std::memcpy(b + seg.pool + size_t(idx) * FRAG_SLOT, f.data(), f.size());
    std::atomic_thread_fence(std::memory_order_seq_cst);
    g.held_slot = int64_t(idx);
    g.held_rank = k;
    return queue_held(error, bad);
}

// Queues the slot taken for a fragment from another host; false while the
// inbound queue's lock cannot be had (the slot stays held for the next pass).
bool queue_held(std::string &error, bool &bad) {
    Segment &seg = *g.seg;
    char *b = static_cast<char *>(seg.base);
    char *inq = b + seg.daemon + D_INQ;
    uint32_t *inqueued = reinterpret_cast<uint32_t *>(b + seg.inqueued);
    const uint32_t idx = uint32_t(g.held_slot);
    const int k = g.held_rank;
    if (!queue_lock(inq + Q_LOCK)) return false;
    const uint32_t q = getu32(inq, Q_QUEUED);
    if (q >= seg.slots) {
        queue_unlock(inq + Q_LOCK);
        bad = true;
        error = "inbound queue overflow";
        return false;
    }
    inqueued[q] = idx;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    shared_word(b, seg.pairs + PAIR_STRIDE * size_t(k) + PAIR_IN).fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    put32(inq, Q_QUEUED, int32_t(q + 1));
    queue_unlock(inq + Q_LOCK);
    g.held_slot = -1;
    return true;
}

// Reads a mesh connection's frames into the inbound list.
int mesh_read(MeshPeer &m, const std::string &host, std::string &error) {
    char buf[65536];
    for (int i = 0; i < 16 && m.fd >= 0; i++) {
        ssize_t n = recv(m.fd, buf, sizeof buf, 0);
        if (n > 0) {
            m.in.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The other host's daemon has ended: its ranks are gone.
        close(m.fd);
        m.fd = -1;
        m.closed = true;
        m.out.clear();
    }
    while (m.in.size() >= 4) {
        uint32_t len;
        std::memcpy(&len, m.in.data(), 4);
        if (len & MESH_ONESIDED) {
            const uint32_t n = len & ~MESH_ONESIDED;
            if (n > MESH_ONESIDED_MAX) {
                error = "the daemon of host " + host + " sent a one-sided frame of " + std::to_string(n) + " bytes";
                return -1;
            }
            if (m.in.size() - 4 < n) break;
            if (!onesided_carried(m.in.data() + 4, n, g.seg->first_rank, int(g.seg->local_ranks), g.table.world,
                                  error))
                return -1;
            m.in.erase(0, 4 + size_t(n));
            continue;
        }
        if (len < FRAG_HEADER || len > FRAG_SLOT) {
            error = "the daemon of host " + host + " sent a fragment of " + std::to_string(len) + " bytes";
            return -1;
        }
        if (m.in.size() - 4 < len) break;
        std::string f = m.in.substr(4, len);
        m.in.erase(0, 4 + size_t(len));
        if (getu32(f.data(), F_PAYLOAD) > len - FRAG_HEADER) {
            error = "the daemon of host " + host + " sent a fragment whose payload exceeds it";
            return -1;
        }
        g.inbound.push_back(std::move(f));
    }
    return 0;
}

// An accepted mesh connection names its host after the job's token.  Takes
// what has come of the greeting without waiting; true once the connection is
// settled (a mesh peer now, or closed as not one of the job's daemons).
bool mesh_identify(Pending &p, double t) {
    for (;;) {
        const ssize_t n = recv(p.fd, p.hello + p.got, MESH_HELLO - p.got, 0);
        if (n > 0) {
            p.got += size_t(n);
            if (p.got == MESH_HELLO) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && t < p.deadline) return false;
        close(p.fd);  // closed, failed or too slow
        return true;
    }
    uint32_t h = 0;
    std::memcpy(&h, p.hello + 16, 4);
    if (std::memcmp(p.hello, g.token, 16) != 0 || h >= g.mesh.size() || int(h) >= g.table.self ||
        g.mesh[h].fd >= 0 || g.mesh[h].closed) {
        close(p.fd);  // not one of the job's daemons
        return true;
    }
    int one = 1;
    setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    g.mesh[h].fd = p.fd;
    mesh_flush(g.mesh[h]);
    return true;
}

// Takes the connections waiting on the listener and moves on every pending
// greeting; never blocks.  Past MAX_PENDING the oldest pending one is given
// up: a flood of connections costs descriptors only up to that bound.
void mesh_accept() {
    const double t = now();
    for (;;) {
        const int fd = accept4(g.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (g.pending.size() >= MAX_PENDING) {
            close(g.pending.front().fd);
            g.pending.erase(g.pending.begin());
        }
        Pending p;
        p.fd = fd;
        p.deadline = t + MESH_HELLO_SECONDS;
        g.pending.push_back(p);
    }
    size_t kept = 0;
    for (Pending &p : g.pending)
        if (!mesh_identify(p, t)) g.pending[kept++] = p;
    g.pending.resize(kept);
}

// A spawn request that another host's daemon carried here (served at once:
// the answer goes back through mpirun), or the answer to one carried away.
bool spawn_frame_in(uint32_t type, const std::string &payload, std::string &error) {
    Reader r(payload);
    const uint32_t id = r.u32(), host = r.u32();
    const int32_t given = type == SPAWNED ? int32_t(r.u32()) : 0;
    const std::string text = r.str();
    if (!r.ok || r.pos != payload.size() || host >= g.table.hosts.size() || int(host) == g.table.self) {
        error = std::string("mpirun sent a bad spawn ") + (type == SPAWN ? "request" : "answer");
        return false;
    }
    if (type == SPAWNED) return spawn_answered(id, given, text, error);
    std::string why;
    const int32_t answer = spawn_carried(text, why);
    if (answer < 0) why = "host " + g.table.hosts[size_t(g.table.self)].name + ": " + why;
    g.up.send(SPAWNED, answer_frame(id, host, answer, why));
    return true;
}

bool spawn_carry_hook(int host, uint32_t id, const std::string &payload, std::string &error) {
    if (host < 0 || size_t(host) >= g.table.hosts.size() || host == g.table.self) {
        error = "a spawn request for host " + std::to_string(host) + " has no daemon";
        return false;
    }
    g.up.send(SPAWN, spawn_frame(id, uint32_t(host), payload));
    return true;
}

int service_hook(Segment &seg, std::string &error) {
    g.seg = &seg;
    char *b = static_cast<char *>(seg.base);
    // mpirun's frames.
    g.up.read_some();
    g.up.flush();
    uint32_t type;
    std::string payload;
    int rc;
    while ((rc = g.up.next(type, payload)) > 0) {
        if (type == STOP) return 1;
        if (type == SPAWN || type == SPAWNED) {
            if (!spawn_frame_in(type, payload, error)) return -1;
            continue;
        }
        if (type != RECORD) continue;
        Reader r(payload);
        const uint32_t rank = r.u32();
        if (payload.size() != 4 + size_t(seg.iproc) || rank >= uint32_t(g.table.world) ||
            (int(rank) >= seg.first_rank && int(rank) < seg.first_rank + int(seg.local_ranks))) {
            error = "mpirun sent a bad record";
            return -1;
        }
        g.records_in.push_back(payload.substr(4));
        g.records_rank.push_back(int(rank));
    }
    if (rc < 0 || g.up.eof) {
        error = "the connection to mpirun closed, ending this host's ranks";
        return -1;
    }
    // Other hosts' records go in under the segment's lock, each counted as
    // arrived; this host's records leave once published.
    if (!g.records_in.empty() && queue_lock(b + LOCK)) {
        for (size_t i = 0; i < g.records_in.size(); i++) {
            std::memcpy(b + seg.records + size_t(g.records_rank[i]) * seg.iproc, g.records_in[i].data(),
                        seg.iproc);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            shared_word(b, ARRIVED).fetch_add(1);
        }
        queue_unlock(b + LOCK);
        wake_word(b, ARRIVED);
        g.records_in.clear();
        g.records_rank.clear();
    }
    for (uint32_t k = 0; k < seg.local_ranks; k++) {
        if (g.sent[k]) continue;
        const char *rec = b + seg.records + size_t(seg.first_rank + int(k)) * seg.iproc;
        if (get64(rec, P_PROCID) == 0 || !queue_lock(b + LOCK)) continue;
        Writer w;
        w.u32(uint32_t(seg.first_rank + int(k)));
        w.bytes(rec, seg.iproc);
        queue_unlock(b + LOCK);
        g.sent[k] = true;
        g.up.send(RECORD, w.b);
    }
    if (!g.mesh_on) return 0;
    // The daemons' mesh.
    if (g.listener >= 0) mesh_accept();
    for (size_t h = 0; h < g.mesh.size(); h++) {
        MeshPeer &m = g.mesh[h];
        if (m.fd < 0) continue;
        mesh_flush(m);
        if (m.fd >= 0 && mesh_read(m, g.table.hosts[h].name, error) < 0) return -1;
    }
    if (g.held_slot >= 0) {
        bool bad = false;
        if (!queue_held(error, bad)) return bad ? -1 : 0;
    }
    while (!g.inbound.empty()) {
        bool bad = false;
        const bool done = deliver(g.inbound.front(), error, bad);
        if (bad) return -1;
        if (g.held_slot >= 0) g.inbound.pop_front();  // copied; queued on a later pass
        if (!done) break;
        g.inbound.pop_front();
    }
    return 0;
}

// Work that no descriptor announces: fragments from other hosts waiting for
// a free slot, records that wait for the segment's lock.
bool busy_hook() {
    if (g.held_slot >= 0 || !g.inbound.empty() || !g.records_in.empty()) return true;
    if (!g.seg) return false;
    const char *b = static_cast<const char *>(g.seg->base);
    for (size_t k = 0; k < g.sent.size() && k < g.seg->local_ranks; k++)
        if (!g.sent[k] && get64(b + g.seg->records + size_t(g.seg->first_rank + int(k)) * g.seg->iproc, P_PROCID) != 0)
            return true;
    return false;
}

void finished_hook(int status, int order) {
    // Fragments that this host's ranks queued last (credits of their
    // finalize) still leave for the other hosts.
    if (g.mesh_on && g.seg) {
        std::string error;
        relay_pass(*g.seg, g.table.world, error);
        const double end = now() + FLUSH_SECONDS;
        for (;;) {
            std::vector<pollfd> fds;
            for (MeshPeer &m : g.mesh)
                if (m.fd >= 0 && !m.out.empty()) fds.push_back(pollfd{m.fd, POLLOUT, 0});
            if (fds.empty() || now() > end) break;
            poll(fds.data(), fds.size(), 50);
            for (MeshPeer &m : g.mesh) mesh_flush(m);
        }
    }
    daemon_exit(status, order);
}

const HostHooks hooks = {
    .output = out_hook,
    .poll_fds = poll_hook,
    .service = service_hook,
    .forward = forward_hook,
    .finished = finished_hook,
    .carry = carry_hook,
    .spawn_carry = spawn_carry_hook,
    .busy = busy_hook,
};

// Connects to a higher host's daemon (bounded), naming this host.
int mesh_connect(const HostInfo &h, std::string &error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = h.ipv4;
    a.sin_port = htons(uint16_t(h.port));
    nonblock(fd);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 10000) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err ? -1 : 0;
            errno = err ? err : ETIMEDOUT;
        } else {
            errno = ETIMEDOUT;
        }
    }
    if (rc != 0) {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        error = "cannot connect to the daemon of host " + h.name + " at " + ip + ":" + std::to_string(h.port) + ": " +
                std::strerror(errno);
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned char hello[MESH_HELLO];
    std::memcpy(hello, g.token, 16);
    uint32_t self = uint32_t(g.table.self);
    std::memcpy(hello + 16, &self, 4);
    MeshPeer tmp;
    tmp.fd = fd;
    tmp.out.assign(reinterpret_cast<char *>(hello), sizeof hello);
    const double end = now() + 5.0;
    while (!tmp.out.empty() && tmp.fd >= 0 && now() < end) {
        mesh_flush(tmp);
        if (!tmp.out.empty()) usleep(1000);
    }
    if (tmp.fd < 0 || !tmp.out.empty()) {
        error = "cannot greet the daemon of host " + h.name;
        if (tmp.fd >= 0) close(tmp.fd);
        return -1;
    }
    return fd;
}

} // namespace

void run_host_daemon() {
    // Signals wait in the supervision loop's signalfd, as in mpirun; losing
    // the parent (mpirun, or the remote shell) counts as a termination.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    // The channel to mpirun leaves the standard descriptors, which the ranks
    // must not inherit.
    g.up.rfd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    g.up.wfd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
    if (g.up.rfd < 0 || g.up.wfd < 0) {
        message("host daemon: no connection to mpirun");
        std::exit(1);
    }
    nonblock(g.up.rfd);
    nonblock(g.up.wfd);
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    message_prefix = std::string("host ") + name + ": ";

    const uint32_t ipv4 = pick_address();
    g.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipv4;
    socklen_t alen = sizeof a;
    if (g.listener < 0 || bind(g.listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(g.listener, 64) != 0 || getsockname(g.listener, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        message("host daemon: cannot listen: %s", std::strerror(errno));
        std::exit(1);
    }
    nonblock(g.listener);
    {
        std::string hello(MAGIC, MAGIC_LEN);
        g.up.out = hello;
        Writer w;
        w.u32(uint32_t(getpid()));
        w.u32(ipv4);
        w.u32(ntohs(a.sin_port));
        w.str(name);
        g.up.send(HELLO, w.b);
    }

    // The job.
    std::string payload;
    for (;;) {
        uint32_t type = 0;
        int rc = g.up.next(type, payload);
        if (rc > 0 && type == SETUP) break;
        if (rc > 0 && type == STOP) std::exit(143);
        if (rc < 0 || g.up.eof) std::exit(1);
        pollfd p[2] = {{g.up.rfd, POLLIN, 0}, {g.up.wfd, short(g.up.out.empty() ? 0 : POLLOUT), 0}};
        poll(p, 2, 1000);  // only mpirun's connection moves this wait
        g.up.flush();
        g.up.read_some();
    }
    Reader r(payload);
    Segment seg;
    seg.jobid = r.str();
    HostTable &t = g.table;
    t.self = int(r.u32());
    t.world = int(r.u32());
    const uint32_t nhosts = r.u32();
    for (uint32_t i = 0; r.ok && i < nhosts && i < 65536; i++) {
        HostInfo h;
        h.name = r.str();
        h.first = int(r.u32());
        h.nranks = int(r.u32());
        h.ipv4 = r.u32();
        h.pid = int32_t(r.u32());
        h.port = int32_t(r.u32());
        t.hosts.push_back(h);
    }
    r.bytes(t.key, sizeof t.key);
    r.bytes(t.connect_key, sizeof t.connect_key);
    r.bytes(g.token, sizeof g.token);
    Options o;
    o.no_shm = r.u32() != 0;
    o.via_daemon = r.u32() != 0;
    o.ha = r.u32() & (HA_MODE | HA_PORT_FAILOVER | HA_REBUILD);
    o.startup_timeout = r.u32() / 1000.0;
    const bool set_names = r.u32() != 0;
    Sizing s;
    s.nenv = r.u32();
    s.fragsize = r.u32();
    s.nfrag = r.u32();
    s.gen = r.u32();
    o.program = r.str();
    o.path = r.str();
    for (uint32_t n = r.u32(), i = 0; r.ok && i < n; i++) o.args.push_back(r.str());
    std::vector<std::string> env;
    for (uint32_t n = r.u32(), i = 0; r.ok && i < n; i++) env.push_back(r.str());
    o.ic = int(r.u32());
    o.rdma_local = r.u32() != 0;
    for (uint32_t n = r.u32(), i = 0; r.ok && i < n && i <= uint32_t(t.world); i++) {
        App a;
        a.program = r.str();
        a.path = r.str();
        a.np = int(r.u32());
        for (uint32_t m = r.u32(), j = 0; r.ok && j < m; j++) a.args.push_back(r.str());
        if (a.np < 1 || a.np > t.world) r.ok = false;
        o.apps.push_back(std::move(a));
    }
    o.wdir = r.str();
    o.tag_output = r.u32() != 0;
    o.cache_stats = r.u32() != 0;
    long placed = 0;
    for (const App &a : o.apps) placed += a.np;
    if (placed != t.world) r.ok = false;
    o.dynproc = r.u32() != 0;
    o.universe = int(r.u32());
    const std::string cwd = r.str();
    if (!r.ok || t.self < 0 || size_t(t.self) >= t.hosts.size() || t.world < 1) {
        message("host daemon: bad job description from mpirun");
        daemon_exit(1);
    }
    // Without -wdir the ranks (and the worlds they spawn) run in mpirun's
    // working directory, as on mpirun's host, where this host has it; else
    // where the remote-start command started this daemon (a home directory).
    if (o.wdir.empty() && !cwd.empty() && chdir(cwd.c_str()) != 0) {}
    const HostInfo &me = t.hosts[size_t(t.self)];
    message_prefix = "host " + me.name + ": ";
    o.np = me.nranks;
    o.world = t.world;
    o.first_rank = me.first;
    o.host_table = &t;
    // This host's own settings (none of them came from mpirun): the job id
    // and, for hosts whose own names do not tell them apart (network
    // namespaces of one machine), the name the job's host list gives.
    std::erase_if(env, host_local);
    env.push_back("MPI_JOBID=" + seg.jobid);
    if (set_names) env.push_back("MPI_HOSTNAME=" + me.name);

    g.via_daemon = o.via_daemon;
    g.mesh_on = o.via_daemon || onesided_service(o);
    g.sent.assign(size_t(o.np), false);
    g.mesh.resize(t.hosts.size());
    if (g.mesh_on) {
        for (size_t h = size_t(t.self) + 1; h < t.hosts.size(); h++) {
            std::string error;
            int fd = mesh_connect(t.hosts[h], error);
            if (fd < 0) {
                message("%s", error.c_str());
                daemon_exit(1);
            }
            g.mesh[h].fd = fd;
        }
    } else {
        close(g.listener);
        g.listener = -1;
    }
    std::string why;
    if (!make_segment(o, s, seg, why)) {
        message("%s", why.c_str());
        unlink_segment(seg);
        daemon_exit(1);
    }
    g.seg = &seg;
    host_hooks = &hooks;
    spawn_setup(o, s, seg.jobid, env);
    daemon_exit(run_job(o, seg, env));
}

} // namespace mpirun
