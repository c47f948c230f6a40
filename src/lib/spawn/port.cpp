// Ports (MPI_Open_port, MPI_Close_port) and the handshake that the roots of
// a connect and an accept run over one TCP connection to a port.
#include "qvmp/envreg.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/comm_build.h"
#include "qvmp/config.h"
#include "qvmp/dynproc.h"
#include "qvmp/errors.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/platform.h"
#include "qvmp/req/progress.h"
#include "qvmp/tcp/sock.h"
#include "qvmp/tcp/sockutil.h"
#include "qvmp/state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
qvmp_port qvmp_port_list = {-1, 0, 0, 0, {}, &qvmp_port_list, &qvmp_port_list};
int qvmp_nports = 0;
}

namespace {

// Seconds a peer may take to send the rest of a handshake once it began.
constexpr int kStepSeconds = 60;
// Longest environment list accepted from a peer.
constexpr long kMaxEnvList = 1L << 20;

const char *const envcompare_builtin[] = {"VXMP_RDMA_MSGSIZE", "VXMP_LOCAL_OFFWORLD"};

struct Addr {
    unsigned a[4];
    int port;
};

bool parse_name(const char *name, Addr &out) {
    if (!name) return false;
    int used = 0;
    if (std::sscanf(name, "%u.%u.%u.%u:%d%n", &out.a[0], &out.a[1], &out.a[2], &out.a[3], &out.port,
                    &used) != 5)
        return false;
    for (unsigned v : out.a)
        if (v > 255) return false;
    return out.port > 0 && out.port < 65536;
}

uint32_t ipv4_of(const Addr &a) {
    unsigned char b[4] = {static_cast<unsigned char>(a.a[0]), static_cast<unsigned char>(a.a[1]),
                          static_cast<unsigned char>(a.a[2]), static_cast<unsigned char>(a.a[3])};
    uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

uint32_t my_ipv4() { return qvmp_myproc ? qvmp_proc_ipv4(qvmp_myproc) : 0; }

void my_bytes(unsigned char out[4]) {
    uint32_t v = my_ipv4();
    std::memcpy(out, &v, 4);
}

// A decimal info value, as the port keys are read: text that does not begin
// with digits counts 0.
bool info_int(MPI_Info info, const char *key, int *out) {
    if (info == MPI_INFO_NULL || !info) return false;
    char buf[64] = {};
    int flag = 0;
    if (TMPI_Info_get(info, key, sizeof buf - 1, buf, &flag) != 0 || !flag) return false;
    *out = std::atoi(buf);
    return true;
}

// One progress pass with the lock held, between two idle waits.
void progress_between(qvmp::mt::OutsideWait &lk) {
    lk.retake();
    qvmp_progress(0);
    lk.give_up();
}

qvmp_port *find_port(const char *name) {
    for (qvmp_port *p = qvmp_port_list.next; p != &qvmp_port_list; p = p->next)
        if (std::strcmp(p->name, name) == 0) return p;
    return nullptr;
}

void newcomers_forget(const qvmp_port *port);

void port_release(qvmp_port *p) {
    if (--p->refcount > 0) return;
    newcomers_forget(p);
    if (p->sock >= 0) qvmp_closesocket(p->sock);
    p->prev->next = p->next;
    p->next->prev = p->prev;
    qvmp_nports--;
    QVMP_FREE(p);
}

// The names of mode 2, read afresh from the file for each handshake.
std::vector<std::string> list_names(int mode) {
    std::vector<std::string> names;
    if (mode == 1) {
        for (const char *n : envcompare_builtin) names.emplace_back(n);
        return names;
    }
    const char *file = qvmp::env::text(qvmp::env::Var::VXMP_SPAWN_ENVCOMPARE);
    FILE *f = file ? std::fopen(file, "r") : nullptr;
    if (!f) return names;
    char word[1024];
    while (std::fscanf(f, "%1023s", word) == 1) names.emplace_back(word);
    std::fclose(f);
    return names;
}

std::string env_list(int mode) {
    std::string out;
    for (const std::string &n : list_names(mode)) {
        const char *v = qvmp_getenv(n.c_str());
        out += n;
        out.push_back('\0');
        if (v) out += v;
        out.push_back('\0');
    }
    return out;
}

// Compares the pairs of a received list with this process's values.
void compare_list(const char *list, long len) {
    long pos = 0;
    while (pos < len) {
        const char *name = list + pos;
        const void *nul = std::memchr(name, '\0', size_t(len - pos));
        if (!nul) break;
        pos += long(std::strlen(name)) + 1;
        if (pos >= len) break;
        const char *value = list + pos;
        if (!std::memchr(value, '\0', size_t(len - pos))) break;
        pos += long(std::strlen(value)) + 1;
        const char *mine = qvmp_getenv(name);
        if (!mine) mine = "";
        if (std::strcmp(value, mine) != 0)
            qvmp_printf("WARNING:  environment mismatch:\n\tconnect side (%s = %s)\n\taccept side "
                        "(%s = %s)\n",
                        name, value, name, mine);
    }
}

// An opening on a port: a header of three words (a mark, the length of the
// description, its checksum) and the description.  The mark tells a process
// of ours from anything else that connects; the checksum refuses a damaged
// description before anything in it is used.
constexpr uint32_t kOpeningMark = 0x5658504fu;
constexpr long kOpeningHead = 12;

uint32_t opening_sum(const void *buf, long len) {
    uint32_t h = 2166136261u;
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    for (long i = 0; i < len; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Checks an opening's header: the description's length, or -1 with the reason.
long opening_length(const uint32_t head[3], const char **why) {
    const long most = qvmp::kPeerHeaderBytes + long(qvmp::kPeerEntryBytes) * qvmp::dyn::kMaxRemote;
    const long len = long(int32_t(head[1]));
    if (head[0] != kOpeningMark) {
        *why = "not an opening of this library";
        return -1;
    }
    if (len < qvmp::kPeerHeaderBytes + qvmp::kPeerEntryBytes || len > most) {
        *why = "description length out of bounds";
        return -1;
    }
    return len;
}

// Checks an opening's description against its header's checksum and format.
bool opening_sound(const uint32_t head[3], const void *body, long len, const char **why) {
    if (opening_sum(body, len) != head[2]) {
        *why = "damaged description (checksum)";
        return false;
    }
    if (qvmp::dyn::remote_desc_check(body, len) != 0) {
        *why = "malformed description";
        return false;
    }
    return true;
}

// Receives a peer's opening within seconds; the length is bounded before
// anything is allocated and the description checked on arrival.  A failed
// handshake is MPI_ERR_PORT, its detail in the message.
int recv_desc(int fd, int seconds, void **remote, int *rlen) {
    uint32_t head[3] = {};
    const char *why = nullptr;
    if (qvmp::dyn::recv_full(fd, head, kOpeningHead, seconds) != kOpeningHead) return QVMP_ERR_PORT;
    const long len = opening_length(head, &why);
    if (len < 0) {
        qvmp_printf("peer opening refused: %s", why);
        return QVMP_ERR_PORT;
    }
    void *buf = QVMP_MALLOC(size_t(len));
    if (!buf) return QVMP_ERR_MALLOC;
    if (qvmp::dyn::recv_full(fd, buf, len, kStepSeconds) != len) {
        QVMP_FREE(buf);
        return QVMP_ERR_PORT;
    }
    if (!opening_sound(head, buf, len, &why)) {
        qvmp_printf("peer opening refused: %s", why);
        QVMP_FREE(buf);
        return QVMP_ERR_PORT;
    }
    *remote = buf;
    *rlen = int(len);
    return 0;
}

int send_desc(int fd, void *own, int ownlen, int mode, uint32_t *sum = nullptr) {
    static_cast<int32_t *>(own)[2] = mode;
    const uint32_t head[3] = {kOpeningMark, uint32_t(ownlen), opening_sum(own, ownlen)};
    if (sum) *sum = head[2];
    if (qvmp::dyn::send_full(fd, head, kOpeningHead) != kOpeningHead) return QVMP_ERR_PORT;
    if (qvmp::dyn::send_full(fd, own, ownlen) != ownlen) return QVMP_ERR_PORT;
    return 0;
}

// A sound opening proves only that its bytes were once sent by a process of
// ours: a copy replayed by anything else is as sound.  Before an accept takes
// a newcomer, it sends a challenge of fresh random words, and the newcomer
// must answer with a sum over them and its opening's checksum.  So a
// connection that replays or damages an opening and then stops, closes or
// speaks otherwise is dropped before the accept commits to it.  This is a
// check that the newcomer is live and speaks this exchange, not an
// authentication: the sum is keyed by nothing secret.  The challenge is four
// words (a mark and three random words), the answer two (a mark and the
// sum).
constexpr uint32_t kChallengeMark = 0x56585043u;
constexpr uint32_t kAnswerMark = 0x56585041u;
constexpr long kChallengeBytes = 16;
constexpr long kAnswerBytes = 8;

void challenge_make(uint32_t out[4]) {
    out[0] = kChallengeMark;
    if (getrandom(out + 1, 12, GRND_NONBLOCK) == 12) return;
    // No entropy yet: fresh enough against a replay is all this needs.
    static uint32_t counter = 0;
    const uint64_t t = uint64_t(qvmp_wtime() * 1e9);
    out[1] = uint32_t(t) ^ uint32_t(getpid());
    out[2] = uint32_t(t >> 32) ^ ++counter;
    out[3] = opening_sum(out, 12);
}

// The answer to a challenge about the opening whose checksum is sum.
uint32_t challenge_answer(const uint32_t challenge[4], uint32_t sum) {
    uint32_t words[4] = {challenge[1], challenge[2], challenge[3], sum};
    return opening_sum(words, sizeof words);
}

// The connect side's answer: reads the challenge (within seconds) and
// answers it for the opening it sent.
int answer_challenge(int fd, int seconds, uint32_t own_sum) {
    uint32_t c[4] = {};
    if (qvmp::dyn::recv_full(fd, c, kChallengeBytes, seconds) != kChallengeBytes) return QVMP_ERR_PORT;
    if (c[0] != kChallengeMark) {
        qvmp_printf("peer challenge refused: not a challenge of this library");
        return QVMP_ERR_PORT;
    }
    const uint32_t a[2] = {kAnswerMark, challenge_answer(c, own_sum)};
    if (qvmp::dyn::send_full(fd, a, kAnswerBytes) != kAnswerBytes) return QVMP_ERR_PORT;
    return 0;
}

// Seconds a newcomer to a port may take to send its whole opening.  Anything
// that connects to a port may be a stranger: it is given this long, beside
// every other newcomer, and dropped when it fails; the accept goes on.
constexpr double kNewcomerSeconds = 10.0;

// A connection to a port whose opening is still arriving, or has arrived
// sound and waits for an accept.
struct Newcomer {
    int fd = -1;
    double deadline = 0;
    uint32_t head[3] = {};
    long got = 0; // bytes of header and description received
    std::vector<char> body;
    uint32_t challenge[4] = {}; // sent once the opening is whole and sound
    bool challenged = false;
    uint32_t answer[2] = {};
    long answered = 0; // bytes of the answer received
    bool ready = false;
    std::string from;
};

// The newcomers of each open port, kept between accepts: a second job's
// sound opening waits here for the next accept.
std::mutex newcomers_lock;
std::map<const qvmp_port *, std::vector<Newcomer>> newcomers;

std::string peer_name(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0 || a.sin_family != AF_INET) return "?";
    unsigned char b[4];
    std::memcpy(b, &a.sin_addr, 4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]) + ":" + std::to_string(ntohs(a.sin_port));
}

// Reads what is there of n into [dst, dst + want): the bytes read, or -1 to
// drop it (*why says why).
long newcomer_recv(Newcomer &n, char *dst, long want, const char **why) {
    const ssize_t r = recv(n.fd, dst, size_t(want), MSG_DONTWAIT);
    if (r == 0) {
        *why = n.challenged ? "closed before it answered" : "closed before its opening was complete";
        return -1;
    }
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        *why = std::strerror(errno);
        return -1;
    }
    return long(r);
}

// Reads what has arrived of a newcomer's opening, challenges a sound one and
// reads its answer: 1 once the answer is right, 0 while more is due, -1 to
// drop it (*why says why).
int newcomer_read(Newcomer &n, const char **why) {
    while (!n.challenged) {
        char *dst;
        long want;
        if (n.got < kOpeningHead) {
            dst = reinterpret_cast<char *>(n.head) + n.got;
            want = kOpeningHead - n.got;
        } else {
            dst = n.body.data() + (n.got - kOpeningHead);
            want = long(n.body.size()) - (n.got - kOpeningHead);
        }
        if (want == 0) {
            if (!opening_sound(n.head, n.body.data(), long(n.body.size()), why)) return -1;
            challenge_make(n.challenge);
            if (send(n.fd, n.challenge, size_t(kChallengeBytes), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                kChallengeBytes) {
                *why = "cannot send the challenge";
                return -1;
            }
            n.challenged = true;
            n.deadline = qvmp_wtime() + kNewcomerSeconds;
            break;
        }
        const long r = newcomer_recv(n, dst, want, why);
        if (r <= 0) return int(r);
        n.got += r;
        if (n.got == kOpeningHead) {
            const long len = opening_length(n.head, why);
            if (len < 0) return -1;
            n.body.resize(size_t(len));
        }
    }
    while (n.answered < kAnswerBytes) {
        const long r = newcomer_recv(n, reinterpret_cast<char *>(n.answer) + n.answered,
                                     kAnswerBytes - n.answered, why);
        if (r <= 0) return int(r);
        n.answered += r;
    }
    if (n.answer[0] != kAnswerMark || n.answer[1] != challenge_answer(n.challenge, n.head[2])) {
        *why = "wrong answer to its challenge (a replayed or damaged opening)";
        return -1;
    }
    return 1;
}

void newcomer_drop(Newcomer &n, const char *why) {
    qvmp_printf("MPI_Comm_accept: connection from %s dropped: %s", n.from.c_str(), why);
    close(n.fd);
    n.fd = -1;
}

// Takes every connection waiting on the listening socket as a newcomer.
void newcomers_take(int listener, std::vector<Newcomer> &list) {
    for (;;) {
        // The listening socket blocks: take only what poll says is there.
        pollfd pf{listener, POLLIN, 0};
        if (poll(&pf, 1, 0) != 1) return;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        Newcomer n;
        n.fd = fd;
        n.deadline = qvmp_wtime() + kNewcomerSeconds;
        n.from = peer_name(fd);
        list.push_back(std::move(n));
    }
}

// Waits (timeout seconds; -1 for ever) for a newcomer with a sound opening,
// serving the others and the engine meanwhile: its socket (blocking again)
// and description, or -1 on time-out.
int wait_opening(qvmp_port *port, int timeout, qvmp::mt::OutsideWait &lk, void **remote,
                 int *rlen) {
    std::vector<Newcomer> list;
    {
        std::lock_guard<std::mutex> g(newcomers_lock);
        list.swap(newcomers[port]);
    }
    const double until = timeout < 0 ? -1 : qvmp_wtime() + timeout;
    int fd = -1;
    for (;;) {
        const double now = qvmp_wtime();
        for (Newcomer &n : list) {
            if (n.fd < 0 || n.ready || now < n.deadline) continue;
            // What arrived while no accept was reading counts: a newcomer
            // kept from an earlier accept may have answered since.
            const char *why = nullptr;
            const int st = newcomer_read(n, &why);
            if (st > 0) n.ready = true;
            else if (st < 0) newcomer_drop(n, why);
            else if (now >= n.deadline)
                newcomer_drop(n, n.challenged ? "no answer to its challenge in time" : "no opening in time");
        }
        for (Newcomer &n : list)
            if (n.fd >= 0 && n.ready) {
                fd = n.fd;
                n.fd = -1;
                void *buf = QVMP_MALLOC(n.body.size());
                if (!buf) {
                    close(fd);
                    fd = -1;
                    continue;
                }
                std::memcpy(buf, n.body.data(), n.body.size());
                *remote = buf;
                *rlen = int(n.body.size());
                break;
            }
        std::erase_if(list, [](const Newcomer &n) { return n.fd < 0; });
        if (fd >= 0 || (until >= 0 && now >= until)) break;
        std::vector<pollfd> pf{{port->sock, POLLIN, 0}};
        double wait = 1.0;
        for (const Newcomer &n : list) {
            pf.push_back({n.fd, POLLIN, 0});
            wait = std::min(wait, n.deadline - now);
        }
        if (until >= 0) wait = std::min(wait, until - now);
        int r = poll(pf.data(), pf.size(), std::max(0, int(wait * 1000) + 1));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) {
            progress_between(lk);
            continue;
        }
        if (pf[0].revents) newcomers_take(port->sock, list);
        for (size_t i = 1; i < pf.size(); i++) {
            if (!pf[i].revents) continue;
            Newcomer &n = list[i - 1];
            const char *why = nullptr;
            const int st = newcomer_read(n, &why);
            if (st < 0) newcomer_drop(n, why);
            else if (st > 0) n.ready = true;
        }
    }
    {
        std::lock_guard<std::mutex> g(newcomers_lock);
        std::vector<Newcomer> &kept = newcomers[port];
        for (Newcomer &n : list) kept.push_back(std::move(n));
    }
    if (fd >= 0) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

// Closes the newcomers of a port that goes away.
void newcomers_forget(const qvmp_port *port) {
    std::lock_guard<std::mutex> g(newcomers_lock);
    auto it = newcomers.find(port);
    if (it == newcomers.end()) return;
    for (Newcomer &n : it->second)
        if (n.fd >= 0) close(n.fd);
    newcomers.erase(it);
}

} // namespace

namespace qvmp::dyn {

int remote_desc_check(const void *buf, long len) {
    int count = 0;
    if (qvmp::peerinfo_check(buf, len, &count) != 0 || count > kMaxRemote) {
        qvmp_printf("malformed peer description (%ld bytes) refused", len);
        return QVMP_ERR_PORT;
    }
    return 0;
}

} // namespace qvmp::dyn

using qvmp::dyn::recv_full;
using qvmp::dyn::send_full;

extern "C" {

int qvmp_envcompare_mode(int *len) {
    static int mode = -1;
    static int length = 0;
    if (mode < 0) {
        const char *v = qvmp::env::text(qvmp::env::Var::VXMP_SPAWN_ENVCOMPARE);
        struct stat st{};
        if (!v) mode = 0;
        else if (stat(v, &st) == 0 && S_ISREG(st.st_mode)) mode = 2;
        else mode = 1;
        length = mode ? int(env_list(mode).size()) : 0;
    }
    if (len) *len = length;
    return mode;
}

int TMPI_Open_port(MPI_Info info, char *port_name) {
    qvmp::ImplFrame f(MPI_OPEN_PORT_CODE);
    auto done = [&](int rc) { return f.leave(&qvmp_comm_world, rc); };
    if (qvmp_checkerr) {
        if (qvmp_outside_init()) return done(QVMP_ERR_NOT_INIT);
        if (!port_name) return done(QVMP_ERR_ARG_NULL);
    }
    int want = -1, timeout = -1;
    info_int(info, "port_number", &want);
    info_int(info, "timeout", &timeout);
    auto *p = static_cast<qvmp_port *>(QVMP_CALLOC(1, sizeof(qvmp_port)));
    if (!p) {
        qvmp_printf("malloc failed: %s", std::strerror(errno));
        return done(QVMP_ERR_MALLOC);
    }
    int bound = 0;
    // Listen where the process's own address says (the one the name gives).
    p->sock = qvmp_mksrvsock_on(my_ipv4(), want <= 0 ? -1 : want, &bound);
    if (p->sock < 0) {
        qvmp_printf("cannot open a port on %d: %s", want, std::strerror(errno));
        QVMP_FREE(p);
        return done(QVMP_ERR_OTHER);
    }
    p->port = bound;
    p->timeout = timeout;
    p->refcount = 1;
    unsigned char a[4];
    my_bytes(a);
    std::snprintf(p->name, sizeof p->name, "%u.%u.%u.%u:%d", a[0], a[1], a[2], a[3], bound);
    p->prev = qvmp_port_list.prev;
    p->next = &qvmp_port_list;
    qvmp_port_list.prev->next = p;
    qvmp_port_list.prev = p;
    qvmp_nports++;
    std::snprintf(port_name, MPI_MAX_PORT_NAME, "%s", p->name);
    return done(0);
}

int TMPI_Close_port(const char *port_name) {
    qvmp::ImplFrame f(MPI_CLOSE_PORT_CODE);
    auto done = [&](int rc) { return f.leave(&qvmp_comm_world, rc); };
    if (qvmp_checkerr) {
        if (qvmp_outside_init()) return done(QVMP_ERR_NOT_INIT);
        if (!port_name || strnlen(port_name, 64) >= 64) return done(QVMP_ERR_PORT);
    }
    if (!port_name || qvmp_nports == 0) return done(QVMP_ERR_PORT);
    qvmp_port *p = find_port(port_name);
    if (!p || p->name[0] == '\0') return done(QVMP_ERR_PORT);
    // A port being closed keeps its record while an accept holds it, but
    // its name no longer finds it.
    p->name[0] = '\0';
    port_release(p);
    return done(0);
}

int qvmp_port_connect(const char *name, void *own, int ownlen, void **remote, int *rlen,
                      int *sockp) {
    Addr to{};
    if (!parse_name(name, to)) return QVMP_ERR_PORT;
    unsigned char me[4];
    my_bytes(me);
    int fd = qvmp_mkcltsock_bind0(my_ipv4(), ipv4_of(to), to.port, 1);
    if (fd < 0) {
        qvmp_printf("qvmp_mkcltsock_bind0(%u.%u.%u.%u, %u.%u.%u.%u, %d) failed", me[0], me[1], me[2],
                    me[3], to.a[0], to.a[1], to.a[2], to.a[3], to.port);
        return QVMP_ERR_PORT;
    }
    if (qvmp_setnodelay(fd) != 0) {
        qvmp_printf("qvmp_setnodelay failed: %s", std::strerror(errno));
        close(fd);
        return QVMP_ERR_PORT;
    }
    int listlen = 0;
    const int mode = qvmp_envcompare_mode(&listlen);
    int rc = 0;
    {
        qvmp::mt::OutsideWait lk;
        uint32_t sum = 0;
        if (send_desc(fd, own, ownlen, mode, &sum) != 0) {
            qvmp_printf("Cannot send to port: %u.%u.%u.%u:%d", to.a[0], to.a[1], to.a[2], to.a[3],
                        to.port);
            rc = QVMP_ERR_PORT;
        }
        // The accept side challenges the opening once an accept on the port
        // reads it, and answers once it accepts: wait as long as each takes,
        // serving other requests between slices.
        auto await = [&] {
            while (rc == 0) {
                pollfd pf{fd, POLLIN, 0};
                int r = poll(&pf, 1, 1);
                if (r < 0 && errno == EINTR) continue;
                if (r != 0) break;
                progress_between(lk);
            }
        };
        await();
        if (rc == 0 && answer_challenge(fd, kStepSeconds, sum) != 0) {
            qvmp_printf("Cannot answer the challenge of port: %u.%u.%u.%u:%d", to.a[0], to.a[1],
                        to.a[2], to.a[3], to.port);
            rc = QVMP_ERR_PORT;
        }
        await();
        if (rc == 0) {
            rc = recv_desc(fd, kStepSeconds, remote, rlen);
            if (rc == QVMP_ERR_PORT)
                qvmp_printf("Cannot recv from port: %u.%u.%u.%u:%d", to.a[0], to.a[1], to.a[2],
                            to.a[3], to.port);
        }
    }
    if (rc == 0 && mode != 0) {
        // The list is built for this handshake, at the size it has now.
        std::string list = env_list(mode);
        int32_t n = int32_t(list.size());
        if (send_full(fd, &n, 4) != 4) {
            qvmp_printf("Cannot send4 from port: %u.%u.%u.%u:%d", to.a[0], to.a[1], to.a[2], to.a[3],
                        to.port);
            rc = QVMP_ERR_PORT;
        } else if (send_full(fd, list.data(), n) != n) {
            qvmp_printf("Cannot send5 from port: %u.%u.%u.%u:%d", to.a[0], to.a[1], to.a[2], to.a[3],
                        to.port);
            rc = QVMP_ERR_PORT;
        }
        if (rc != 0) {
            QVMP_FREE(*remote);
            *remote = nullptr;
        }
    }
    if (rc != 0) {
        close(fd);
        return rc;
    }
    *sockp = fd;
    return 0;
}

int qvmp_port_accept(const char *name, void *own, int ownlen, MPI_Info info, void **remote,
                     int *rlen, int *sockp) {
    Addr at{};
    if (!parse_name(name, at) || qvmp_nports == 0) return QVMP_ERR_PORT;
    qvmp_port *port = find_port(name);
    if (!port) return QVMP_ERR_PORT;
    int timeout = port->timeout;
    info_int(info, "timeout", &timeout);
    port->refcount++; // held for the whole accept
    struct Hold {
        qvmp_port *p;
        ~Hold() { port_release(p); }
    } hold{port};

    int fd = -1;
    {
        qvmp::mt::OutsideWait lk;
        fd = wait_opening(port, timeout, lk, remote, rlen);
    }
    if (fd < 0) return 179;
    if (qvmp_setnodelay(fd) != 0) {
        qvmp_printf("qvmp_setnodelay failed: %s", std::strerror(errno));
        QVMP_FREE(*remote);
        *remote = nullptr;
        close(fd);
        return QVMP_ERR_PORT;
    }
    int listlen = 0;
    const int mode = qvmp_envcompare_mode(&listlen);
    int rc = 0;
    {
        qvmp::mt::OutsideWait lk;
        if (send_desc(fd, own, ownlen, mode) != 0) {
            qvmp_printf("Cannot send to port: %u.%u.%u.%u:%d", at.a[0], at.a[1], at.a[2], at.a[3],
                        at.port);
            rc = QVMP_ERR_PORT;
        }
    }
    if (rc == 0) {
        const int theirs = static_cast<int32_t *>(*remote)[2];
        if (theirs != 0 && mode == 0) {
            qvmp_printf("Accept process was not expecting to compare environment variables, but "
                        "connect side appears to want to compare them.");
            rc = QVMP_ERR_INTERN;
        } else if (theirs != 0) {
            int32_t m = 0;
            if (recv_full(fd, &m, 4, kStepSeconds) != 4 || m < 0 || m > kMaxEnvList) {
                qvmp_printf("Cannot recv4 from port: %u.%u.%u.%u:%d", at.a[0], at.a[1], at.a[2],
                            at.a[3], at.port);
                rc = QVMP_ERR_PORT;
            } else {
                std::vector<char> list(size_t(m) + 1, '\0');
                if (recv_full(fd, list.data(), m, kStepSeconds) != m) {
                    qvmp_printf("Cannot recv5 from port: %u.%u.%u.%u:%d", at.a[0], at.a[1], at.a[2],
                                at.a[3], at.port);
                    rc = QVMP_ERR_PORT;
                } else {
                    compare_list(list.data(), m);
                }
            }
        }
    }
    if (rc != 0) {
        QVMP_FREE(*remote);
        *remote = nullptr;
        close(fd);
        return rc;
    }
    *sockp = fd;
    return 0;
}

} // extern "C"
