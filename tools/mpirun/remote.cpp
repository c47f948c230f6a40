// Jobs across several hosts.
//
// mpirun starts a host daemon ("mpirun --host-daemon") on every host of the
// job through the remote-start command (ssh, or what --rsh or MPIRUN_RSH
// names, run without a shell with the host name as its first argument after
// its own words); the daemon of the host mpirun runs on is started directly.
// Each daemon talks to mpirun over the command's standard input and output:
//
//   daemon -> mpirun  HELLO   its pid, the host's address, its port, host name
//   mpirun -> daemon  SETUP   the job: hosts, ranks, program, environment
//   both ways         RECORD  a rank's published record, from its host's
//                             daemon to every other host's daemon
//   daemon -> mpirun  OUTPUT  whole lines of one rank's output
//   daemon -> mpirun  END     the host's exit status
//   mpirun -> daemon  STOP    end the host's ranks now
//   both ways         SPAWN   a spawn request for another host's daemon
//   both ways         SPAWNED that daemon's answer, back to the requester's
//
// mpirun routes every spawn request to its host and answers it with a
// refusal itself when that host's daemon has ended or ends before answering,
// so that no requester waits for an answer that cannot come.
//
// A daemon runs its host's ranks as a one-host mpirun runs its own (job.cpp)
// in a control segment of its own that holds every rank's published record:
// its ranks' records go to the other hosts, theirs are written in and counted
// as arrived.  With --via-daemon the daemons also form a TCP mesh on the
// hosts' addresses and carry daemon fragments whose destination is a rank of
// another host.
//
// Every way out ends every host: a daemon that fails or dies, an unreachable
// host, a signal to mpirun.  mpirun then tells the others to stop, waits a
// bounded time for their ends and kills what is left of the remote-start
// commands.  A daemon whose connection to mpirun closes ends its ranks and
// removes its segments.
#include "hosts.h"
#include "interconnect.h"
#include "mpirun.h"
#include "qvmp/envreg.h"
#include "onesided_hosts.h"

#include "qvmp/ctlseg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace qvmp::ctl;

namespace mpirun {
namespace {

constexpr char MAGIC[] = "VXMPI-HOSTD1\n";  // precedes the first frame of a daemon
constexpr size_t MAGIC_LEN = sizeof MAGIC - 1;
constexpr size_t MAX_FRAME = 64u << 20;
constexpr size_t MAX_NOISE = 64 * 1024;      // bytes a login may print before the daemon
constexpr double HELLO_SECONDS = 30.0;       // default bound of a host's start
constexpr double STOP_SECONDS = 15.0;        // bound of the hosts' ends once stopped
constexpr double FLUSH_SECONDS = 5.0;
constexpr double MESH_HELLO_SECONDS = 2.0;   // bound of an accepted connection's greeting
constexpr size_t MAX_PENDING = 64;           // accepted connections not yet identified
constexpr size_t MESH_HELLO = 20;            // the job's token and the host index

enum Frame : uint32_t { HELLO = 1, SETUP = 2, RECORD = 3, OUTPUT = 4, END = 5, STOP = 6, SPAWN = 7, SPAWNED = 8 };

// mpirun's environment goes to every host, less the variables that name the
// resources of the host they were set on, which each host daemon sets for its
// own: the control segment and rank (MPI_PROC), the job id that begins every
// shared segment name (MPI_JOBID) and the host's name (MPI_HOSTNAME).
constexpr const char *HOST_LOCAL_VARS[] = {"MPI_PROC", "MPI_JOBID", "MPI_HOSTNAME"};

bool host_local(const std::string &setting) {
    for (const char *v : HOST_LOCAL_VARS) {
        const size_t n = std::strlen(v);
        if (setting.compare(0, n, v) == 0 && setting.size() > n && setting[n] == '=') return true;
    }
    return false;
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// --- Frames ------------------------------------------------------------------

struct Writer {
    std::string b;
    void u32(uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); }
    void str(const std::string &s) {
        u32(uint32_t(s.size()));
        b += s;
    }
    void bytes(const void *p, size_t n) { b.append(static_cast<const char *>(p), n); }
};

// Reads what a frame holds; every length is checked against what is left.
struct Reader {
    const std::string &b;
    size_t pos = 0;
    bool ok = true;
    explicit Reader(const std::string &s) : b(s) {}
    uint32_t u32() {
        if (!ok || b.size() - pos < 4) {
            ok = false;
            return 0;
        }
        uint32_t v;
        std::memcpy(&v, b.data() + pos, 4);
        pos += 4;
        return v;
    }
    std::string str() {
        uint32_t n = u32();
        if (!ok || b.size() - pos < n) {
            ok = false;
            return {};
        }
        std::string s = b.substr(pos, n);
        pos += n;
        return s;
    }
    bool bytes(void *p, size_t n) {
        if (!ok || b.size() - pos < n) return ok = false;
        std::memcpy(p, b.data() + pos, n);
        pos += n;
        return true;
    }
};

// One end of a byte stream carrying frames: type, length, payload.
struct Channel {
    int rfd = -1, wfd = -1;
    std::string in, out;
    bool eof = false;
    bool synced = true;  // false until the daemon's magic has been seen

    void send(uint32_t type, const std::string &payload) {
        Writer w;
        w.u32(type);
        w.u32(uint32_t(payload.size()));
        out += w.b;
        out += payload;
        flush();
    }
    // Writes what it can without blocking; false when the stream is broken.
    bool flush() {
        while (!out.empty() && wfd >= 0) {
            ssize_t n = write(wfd, out.data(), out.size());
            if (n > 0) {
                out.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            out.clear();
            return false;
        }
        return true;
    }
    void read_some() {
        char buf[65536];
        for (int i = 0; i < 16 && !eof; i++) {
            ssize_t n = read(rfd, buf, sizeof buf);
            if (n > 0) {
                in.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            eof = true;
        }
    }
    // 1 with a frame, 0 when none is complete yet, -1 when the stream is bad.
    int next(uint32_t &type, std::string &payload) {
        if (!synced) {
            size_t at = in.find(MAGIC);
            if (at == std::string::npos) {
                if (in.size() > MAX_NOISE) return -1;
                return 0;
            }
            in.erase(0, at + MAGIC_LEN);
            synced = true;
        }
        if (in.size() < 8) return 0;
        uint32_t len;
        std::memcpy(&type, in.data(), 4);
        std::memcpy(&len, in.data() + 4, 4);
        if (len > MAX_FRAME) return -1;
        if (in.size() - 8 < len) return 0;
        payload = in.substr(8, len);
        in.erase(0, 8 + size_t(len));
        return 1;
    }
    // Blocks (bounded) until everything queued is written.
    void drain(double seconds) {
        const double end = now() + seconds;
        while (!out.empty() && wfd >= 0 && now() < end) {
            pollfd p{wfd, POLLOUT, 0};
            poll(&p, 1, 50);
            if (!flush()) break;
        }
    }
};

void nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string self_exe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "mpirun";
    buf[n] = '\0';
    return buf;
}

std::vector<std::string> split_words(const std::string &s) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
        if (j > i) w.push_back(s.substr(i, j - i));
        i = j;
    }
    return w;
}

std::string status_text(int st) {
    if (WIFSIGNALED(st)) return std::string("was killed by signal ") + std::to_string(WTERMSIG(st));
    return "exited with status " + std::to_string(WEXITSTATUS(st));
}

// SPAWN:   u32 request id, u32 host (the target going to mpirun, the origin
//          coming from it), the request's payload.
// SPAWNED: u32 request id, u32 host (the origin going to mpirun, the target
//          coming from it), i32 answer, the reason of a refusal.
std::string spawn_frame(uint32_t id, uint32_t host, const std::string &payload) {
    Writer w;
    w.u32(id);
    w.u32(host);
    w.str(payload);
    return w.b;
}
std::string answer_frame(uint32_t id, uint32_t host, int32_t answer, const std::string &why) {
    Writer w;
    w.u32(id);
    w.u32(host);
    w.u32(uint32_t(answer));
    w.str(why);
    return w.b;
}

// --- mpirun's side -----------------------------------------------------------

struct Daemon {
    HostPlace place;
    bool local = false;
    pid_t pid = -1;       // the remote-start command (or the local daemon)
    bool running = false;
    int wstatus = 0;
    Channel ch;
    bool hello = false, ended = false, stopped = false;
    int status = 0;
    HostInfo info;
    std::string hostname;
};

class Coordinator {
  public:
    Coordinator(const Options &o, const Sizing &s, const std::string &jobid, const std::vector<std::string> &env)
        : o_(o), s_(s), jobid_(jobid), env_(env) {}
    [[noreturn]] void run();

  private:
    bool start(Daemon &d, const std::vector<std::string> &rsh);
    void wait_round(int timeout_ms);
    void on_frame(size_t i, uint32_t type, const std::string &payload);
    void on_spawn(size_t i, uint32_t type, const std::string &payload);
    void host_gone(size_t i);
    bool reachable(const Daemon &d) const { return d.hello && !d.ended && !d.ch.eof && !d.stopped; }
    void reap();
    void fail(int status, const std::string &why);
    void stop_all();
    [[noreturn]] void finish();
    bool all_ended() const;

    const Options &o_;
    const Sizing &s_;
    std::string jobid_;
    std::vector<std::string> env_;
    std::vector<Daemon> d_;
    // Spawn requests on their way: from the origin's daemon to the target's.
    struct Route {
        size_t origin, target;
        uint32_t id;
    };
    std::vector<Route> routes_;
    int sigfd_ = -1;
    bool failed_ = false;
    int status_ = 0;
    // The job ended on a host's failure: the status is the one of the most
    // likely first failure that the hosts reported (FailOrder).
    bool ends_decide_ = false;
    int best_order_ = FAIL_STOPPED + 1, best_status_ = 0;
};

// A daemon that never greeted has started no rank: it is not waited for.
bool Coordinator::all_ended() const {
    for (const Daemon &d : d_)
        if (!d.ended && !d.ch.eof && d.hello) return false;
    return true;
}

void Coordinator::fail(int status, const std::string &why) {
    if (failed_) return;
    failed_ = true;
    status_ = status;
    if (!why.empty()) message("%s", why.c_str());
    stop_all();
}

void Coordinator::stop_all() {
    for (Daemon &d : d_)
        if (!d.ended && !d.ch.eof && !d.stopped && d.ch.wfd >= 0) {
            d.stopped = true;
            d.ch.send(STOP, "");
        }
}

bool Coordinator::start(Daemon &d, const std::vector<std::string> &rsh) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        fail(1, std::string("socketpair: ") + std::strerror(errno));
        return false;
    }
    std::vector<std::string> words;
    if (!d.local) {
        words = rsh;
        words.push_back(d.place.name);
    }
    words.push_back(self_exe());
    words.push_back("--host-daemon");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        fail(1, "cannot start the daemon of host " + d.place.name + ": fork: " + std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        dup2(sv[1], STDIN_FILENO);
        dup2(sv[1], STDOUT_FILENO);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(s, SIG_DFL);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "mpirun: cannot run the remote-start command %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    close(sv[1]);
    nonblock(sv[0]);
    d.pid = pid;
    d.running = true;
    d.ch.rfd = d.ch.wfd = sv[0];
    d.ch.synced = false;
    return true;
}

void Coordinator::reap() {
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0) return;
        for (Daemon &d : d_)
            if (d.pid == pid && d.running) {
                d.running = false;
                d.wstatus = st;
            }
    }
}

void Coordinator::on_frame(size_t i, uint32_t type, const std::string &payload) {
    Daemon &d = d_[i];
    Reader r(payload);
    switch (type) {
    case HELLO: {
        d.info.pid = int32_t(r.u32());
        d.info.ipv4 = r.u32();
        d.info.port = int32_t(r.u32());
        d.hostname = r.str();
        if (!r.ok) return fail(1, "host " + d.place.name + ": bad greeting from its daemon");
        d.hello = true;
        return;
    }
    case RECORD: {
        uint32_t rank = r.u32();
        if (!r.ok || payload.size() != 4 + size_t(iproc_size(o_, true)) || int(rank) < d.place.first ||
            int(rank) >= d.place.first + d.place.nranks)
            return fail(1, "host " + d.place.name + ": its daemon sent a bad record");
        for (size_t j = 0; j < d_.size(); j++)
            if (j != i && !d_[j].ended && !d_[j].ch.eof) d_[j].ch.send(RECORD, payload);
        return;
    }
    case OUTPUT: {
        // A rank of the host's, or a process the host's daemon spawned.
        uint32_t rank = r.u32(), to = r.u32();
        if (!r.ok || (to != 1 && to != 2) ||
            (rank != uint32_t(SPAWNED_RANK) &&
             (int(rank) < d.place.first || int(rank) >= d.place.first + d.place.nranks)))
            return fail(1, "host " + d.place.name + ": its daemon sent bad output");
        const char *p = payload.data() + 8;
        size_t n = payload.size() - 8;
        while (n > 0) {
            ssize_t w = write(int(to), p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            n -= size_t(w);
        }
        return;
    }
    case SPAWN:
    case SPAWNED:
        return on_spawn(i, type, payload);
    case END: {
        d.status = int(r.u32());
        const uint32_t order = r.u32();
        d.ended = true;
        host_gone(i);
        if (!r.ok || order > FAIL_STOPPED) return fail(1, "host " + d.place.name + ": its daemon sent a bad end");
        // A host that ended on its own failure: across hosts the failure
        // that ends the job may be reported after the failures it caused,
        // so the most likely first one among every host's decides.
        if (d.status != 0 && (order < FAIL_STOPPED || !d.stopped)) {
            if (!failed_) ends_decide_ = true;
            if (int(order) < best_order_) {
                best_order_ = int(order);
                best_status_ = d.status;
            }
            fail(d.status, "");
        }
        return;
    }
    default:
        return fail(1, "host " + d.place.name + ": its daemon sent a frame of unknown type " + std::to_string(type));
    }
}

// A spawn request goes on to its host's daemon, or is refused here when that
// daemon can no longer answer; an answer goes back to the request's origin.
void Coordinator::on_spawn(size_t i, uint32_t type, const std::string &payload) {
    Daemon &d = d_[i];
    Reader r(payload);
    const uint32_t id = r.u32(), host = r.u32();
    const int32_t answer = type == SPAWNED ? int32_t(r.u32()) : 0;
    const std::string text = r.str();
    if (!r.ok || r.pos != payload.size() || host >= d_.size() || host == i)
        return fail(1, "host " + d.place.name + ": its daemon sent a bad spawn " +
                           (type == SPAWN ? "request" : "answer"));
    if (type == SPAWN) {
        Daemon &t = d_[host];
        if (!reachable(t)) {
            d.ch.send(SPAWNED, answer_frame(id, host, -1, "host " + t.place.name + " has ended"));
            return;
        }
        routes_.push_back(Route{i, host, id});
        t.ch.send(SPAWN, spawn_frame(id, uint32_t(i), text));
        return;
    }
    for (size_t k = 0; k < routes_.size(); k++) {
        const Route &rt = routes_[k];
        if (rt.origin != host || rt.target != i || rt.id != id) continue;
        routes_.erase(routes_.begin() + long(k));
        Daemon &o = d_[host];
        if (!o.ended && !o.ch.eof) o.ch.send(SPAWNED, answer_frame(id, uint32_t(i), answer, text));
        return;
    }
    fail(1, "host " + d.place.name + ": its daemon answered a spawn request that it was never sent");
}

// A daemon that has ended answers none of the requests routed to it: each is
// refused to its origin.  Its own requests need no answer any more.
void Coordinator::host_gone(size_t i) {
    std::vector<Route> kept;
    for (const Route &rt : routes_) {
        if (rt.target == i) {
            Daemon &o = d_[rt.origin];
            if (!o.ended && !o.ch.eof)
                o.ch.send(SPAWNED,
                          answer_frame(rt.id, uint32_t(i), -1, "host " + d_[i].place.name + " ended before it answered"));
        } else if (rt.origin != i) {
            kept.push_back(rt);
        }
    }
    routes_.swap(kept);
}

void Coordinator::wait_round(int timeout_ms) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{sigfd_, POLLIN, 0});
    std::vector<size_t> who;
    for (size_t i = 0; i < d_.size(); i++) {
        Daemon &d = d_[i];
        if (d.ch.rfd < 0 || d.ch.eof) continue;
        fds.push_back(pollfd{d.ch.rfd, short(POLLIN | (d.ch.out.empty() ? 0 : POLLOUT)), 0});
        who.push_back(i);
    }
    poll(fds.data(), fds.size(), timeout_ms);
    for (size_t k = 0; k < who.size(); k++) {
        Daemon &d = d_[who[k]];
        if (fds[k + 1].revents & POLLOUT) d.ch.flush();
        if (!(fds[k + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        d.ch.read_some();
        uint32_t type;
        std::string payload;
        int rc;
        while ((rc = d.ch.next(type, payload)) > 0) on_frame(who[k], type, payload);
        if (rc < 0) {
            fail(1, "host " + d.place.name + ": the remote-start command printed something other than the daemon's "
                    "messages");
            d.ch.eof = true;
        }
        if (d.ch.eof) host_gone(who[k]);
        if (d.ch.eof && !d.ended) {
            // Give the command a moment to be collected, to say how it ended.
            for (int t = 0; t < 20 && d.running; t++) {
                reap();
                if (d.running) usleep(10000);
            }
            std::string how = d.running ? "closed its connection" : status_text(d.wstatus);
            if (!d.hello)
                fail(1, "cannot start the daemon of host " + d.place.name + ": the remote-start command " + how);
            else if (!d.stopped)
                fail(1, "the daemon of host " + d.place.name + " ended unexpectedly: it " + how);
        }
    }
    signalfd_siginfo si;
    while (read(sigfd_, &si, sizeof si) == ssize_t(sizeof si)) {
        const int sig = int(si.ssi_signo);
        if (sig == SIGCHLD) continue;
        fail(128 + sig, std::string("received ") + strsignal(sig) + ", ending the job");
    }
    reap();
}

void Coordinator::finish() {
    const double end = now() + STOP_SECONDS;
    while (!all_ended() && now() < end) wait_round(50);
    for (Daemon &d : d_) {
        if (!d.ch.eof && !d.ended && d.hello)
            message("the daemon of host %s did not end within %g s; killing it", d.place.name.c_str(), STOP_SECONDS);
        if (d.ch.rfd >= 0) close(d.ch.rfd);
        d.ch.rfd = d.ch.wfd = -1;
    }
    // The commands end once their daemons have; what is left is killed.
    const double grace = now() + 3.0;
    auto any = [&] {
        for (const Daemon &d : d_)
            if (d.running) return true;
        return false;
    };
    while (any() && now() < grace) {
        reap();
        if (any()) usleep(20000);
    }
    for (Daemon &d : d_)
        if (d.running) {
            kill(-d.pid, SIGTERM);
            kill(d.pid, SIGTERM);
        }
    const double hard = now() + 3.0;
    while (any() && now() < hard) {
        reap();
        if (any()) usleep(20000);
    }
    for (Daemon &d : d_)
        if (d.running) {
            kill(-d.pid, SIGKILL);
            kill(d.pid, SIGKILL);
            waitpid(d.pid, nullptr, 0);
        }
    sweep_job_segments(jobid_);
    std::fflush(stdout);
    std::exit(ends_decide_ ? best_status_ : status_);
}

void Coordinator::run() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    sigfd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sigfd_ < 0) {
        message("signalfd: %s", std::strerror(errno));
        std::exit(1);
    }
    std::string error;
    std::vector<HostPlace> places;
    if (!place_ranks(o_.host_list, o_.np, places, error)) {
        message("%s", error.c_str());
        std::exit(2);
    }
    const char *rsh_env = qvmp::env::text(qvmp::env::Var::MPIRUN_RSH);
    std::string rsh_text = o_.rsh_given ? o_.rsh : (rsh_env ? rsh_env : "ssh");
    std::vector<std::string> rsh = split_words(rsh_text);
    bool need_rsh = false;
    for (const HostPlace &p : places) need_rsh = need_rsh || !is_local_host(p.name);
    if (need_rsh && rsh.empty()) {
        message("the remote-start command is empty (--rsh or MPIRUN_RSH)");
        std::exit(2);
    }

    const double bound = o_.startup_timeout > 0 ? o_.startup_timeout : HELLO_SECONDS;
    for (const HostPlace &p : places) {
        Daemon d;
        d.place = p;
        d.local = is_local_host(p.name);
        d_.push_back(std::move(d));
    }
    for (Daemon &d : d_)
        if (!start(d, rsh)) finish();

    // Every daemon greets mpirun first.
    const double t0 = now();
    for (;;) {
        bool all = true;
        for (const Daemon &d : d_) all = all && d.hello;
        if (all || failed_) break;
        if (now() - t0 > bound) {
            std::string late;
            for (const Daemon &d : d_)
                if (!d.hello) late += (late.empty() ? "" : ", ") + d.place.name;
            char text[64];
            std::snprintf(text, sizeof text, "%g", bound);
            fail(1, "no answer from the daemon of host " + late + " within " + text +
                        " s (is the host reachable by '" + rsh_text + "'?)");
            break;
        }
        wait_round(50);
    }
    if (failed_) finish();

    // The job as every daemon needs it.
    HostTable t;
    t.world = o_.np;
    bool same_names = false;
    for (size_t i = 0; i < d_.size(); i++) {
        HostInfo h = d_[i].info;
        h.name = d_[i].place.name;
        h.first = d_[i].place.first;
        h.nranks = d_[i].place.nranks;
        t.hosts.push_back(h);
        for (size_t j = 0; j < i; j++) same_names = same_names || d_[j].hostname == d_[i].hostname;
    }
    t.key[0] = t.hosts[0].ipv4;
    t.key[1] = 0;
    t.key[2] = uint32_t(getpid());
    unsigned char token[16];
    if (getrandom(t.connect_key, sizeof t.connect_key, 0) != ssize_t(sizeof t.connect_key) ||
        getrandom(token, sizeof token, 0) != ssize_t(sizeof token)) {
        fail(1, std::string("cannot read the kernel's random source: ") + std::strerror(errno));
        finish();
    }
    std::vector<const std::string *> forwarded;
    for (const std::string &e : env_)
        if (!host_local(e)) forwarded.push_back(&e);
    for (size_t i = 0; i < d_.size(); i++) {
        Writer w;
        w.str(jobid_);
        w.u32(uint32_t(i));
        w.u32(uint32_t(t.world));
        w.u32(uint32_t(t.hosts.size()));
        for (const HostInfo &h : t.hosts) {
            w.str(h.name);
            w.u32(uint32_t(h.first));
            w.u32(uint32_t(h.nranks));
            w.u32(h.ipv4);
            w.u32(uint32_t(h.pid));
            w.u32(uint32_t(h.port));
        }
        w.bytes(t.key, sizeof t.key);
        w.bytes(t.connect_key, sizeof t.connect_key);
        w.bytes(token, sizeof token);
        w.u32(o_.no_shm);
        w.u32(o_.via_daemon);
        w.u32(o_.ha);
        w.u32(uint32_t(o_.startup_timeout * 1000));
        w.u32(same_names);
        w.u32(s_.nenv);
        w.u32(s_.fragsize);
        w.u32(s_.nfrag);
        w.u32(s_.gen);
        w.str(o_.program);
        w.str(o_.path);
        w.u32(uint32_t(o_.args.size()));
        for (const std::string &a : o_.args) w.str(a);
        w.u32(uint32_t(forwarded.size()));
        for (const std::string *e : forwarded) w.str(*e);
        w.u32(uint32_t(o_.ic));
        w.u32(o_.rdma_local);
        w.u32(uint32_t(o_.apps.size()));
        for (const App &a : o_.apps) {
            w.str(a.program);
            w.str(a.path);
            w.u32(uint32_t(a.np));
            w.u32(uint32_t(a.args.size()));
            for (const std::string &x : a.args) w.str(x);
        }
        w.str(o_.wdir);
        w.u32(o_.tag_output);
        w.u32(o_.cache_stats);
        w.u32(o_.dynproc);
        w.u32(uint32_t(o_.universe));
        d_[i].ch.send(SETUP, w.b);
    }

    const double started = now();
    while (!all_ended()) {
        if (o_.timeout > 0 && now() - started > o_.timeout && !failed_) {
            char text[128];
            std::snprintf(text, sizeof text, "the job did not finish within --timeout %g s", o_.timeout);
            fail(124, text);
        }
        if (failed_) finish();
        wait_round(200);
    }
    finish();
}

} // namespace

void run_hosts_job(const Options &o, const Sizing &s, const std::string &jobid, const std::vector<std::string> &env) {
    Coordinator c(o, s, jobid, env);
    c.run();
}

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
        poll(p, 2, 200);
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
    o.ha = r.u32() != 0;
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
    if (!r.ok || t.self < 0 || size_t(t.self) >= t.hosts.size() || t.world < 1) {
        message("host daemon: bad job description from mpirun");
        daemon_exit(1);
    }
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
