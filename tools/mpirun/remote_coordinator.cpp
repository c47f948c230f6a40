// mpirun's side of a job across hosts: the coordinator starts a host daemon
// on every host, hands each the job, routes records and spawn requests
// between them and ends every host on any way out (remote_wire.h has the
// frames).
#include "hosts.h"
#include "interconnect.h"
#include "mpirun.h"
#include "qvmp/envreg.h"
#include "remote_wire.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace mpirun {
namespace {

constexpr double HELLO_SECONDS = 30.0;       // default bound of a host's start
constexpr double STOP_SECONDS = 15.0;        // bound of the hosts' ends once stopped

// readlink adds no terminating zero, so the read stops one byte short of the buffer and the zero
// is written here. The path is this host's, yet start() also puts it in the command line for
// remote hosts, so mpirun has to be at the same path there. The fallback "mpirun" has no slash and
// is therefore looked up in PATH.
std::string self_exe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "mpirun";
    buf[n] = '\0';
    return buf;
}

// Splits on white space alone: quotes and backslashes mean nothing, so "ssh -p 2222" gives three
// words and a path with a space cannot be kept together. Blank text gives an empty list, which
// run() refuses when a host is remote.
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

// Takes a status as waitpid() stores it. A command that could not be run reads "exited with status
// 127", the code start() leaves with after a failed exec.
std::string status_text(int st) {
    if (WIFSIGNALED(st)) return std::string("was killed by signal ") + std::to_string(WTERMSIG(st));
    return "exited with status " + std::to_string(WEXITSTATUS(st));
}

// --- mpirun's side -----------------------------------------------------------

struct Daemon {
    HostPlace place;
    bool local = false;
    pid_t pid = -1;       // the remote-start command (or the local daemon)
    // True from the fork until reap() collects the child; wstatus means something only after that.
    bool running = false;
    int wstatus = 0;
    Channel ch;
    // hello is set by a complete greeting, ended by the END frame, stopped once STOP has been
    // sent. A closed connection is tracked apart, in ch.eof, because a daemon can be lost without
    // ever sending END.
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
    // Stricter than the test for sending an answer: a daemon that was told to stop gets no new
    // spawn request, but answers to its own requests are still passed to it.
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
    // The index here is the host number used in the frames. run() fills the list before it starts
    // the first daemon and does not resize it afterwards, so references to its elements stay
    // valid.
    std::vector<Daemon> d_;
    // Spawn requests on their way: from the origin's daemon to the target's.
    struct Route {
        size_t origin, target;
        // The number comes from the origin, so two origins may use the same one; an answer is
        // matched on origin, target and id together.
        uint32_t id;
    };
    std::vector<Route> routes_;
    int sigfd_ = -1;
    bool failed_ = false;
    int status_ = 0;
    // The job ended on a host's failure: the status is the one of the most
    // likely first failure that the hosts reported (FailOrder).
    bool ends_decide_ = false;
    // One past the highest order that on_frame() accepts, so the first failure reported always
    // replaces it.
    int best_order_ = FAIL_STOPPED + 1, best_status_ = 0;
};

// A daemon that never greeted has started no rank: it is not waited for.
bool Coordinator::all_ended() const {
    for (const Daemon &d : d_)
        if (!d.ended && !d.ch.eof && d.hello) return false;
    return true;
}

// Only the first call counts: later ones change neither the status nor the output, since stopping
// the hosts usually brings on more failures. It does not exit; run() sees failed_ and goes to
// finish().
void Coordinator::fail(int status, const std::string &why) {
    if (failed_) return;
    failed_ = true;
    status_ = status;
    if (!why.empty()) message("%s", why.c_str());
    stop_all();
}

// Marking the daemon keeps STOP from being sent twice and lets its later end or hang-up pass as
// expected. The wfd test leaves out daemons that were not started, as when start() fails halfway
// through the list.
void Coordinator::stop_all() {
    for (Daemon &d : d_)
        if (!d.ended && !d.ch.eof && !d.stopped && d.ch.wfd >= 0) {
            d.stopped = true;
            d.ch.send(STOP, "");
        }
}

// One socket pair serves as both stdin and stdout of the child, so frames travel both ways through
// the remote-start command. Close-on-exec keeps one daemon's command from inheriting another's
// socket; the copies made by dup2 do not carry the flag and survive the exec.
bool Coordinator::start(Daemon &d, const std::vector<std::string> &rsh) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        fail(1, std::string("socketpair: ") + std::strerror(errno));
        return false;
    }
    std::vector<std::string> words;
    if (!d.local) {
        // With the command "ssh -q" and host n1 the child runs: ssh -q n1 <path of mpirun>
        // --host-daemon. A local host gets only the last two words.
        words = rsh;
        words.push_back(d.place.name);
    }
    words.push_back(self_exe());
    words.push_back("--host-daemon");
    // Built before the fork, so the child need not allocate memory. The pointers lead into words,
    // which must not change from here on.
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
        // Done in the parent as well, so the group exists whichever of the two runs first;
        // finish() signals the whole group. It also keeps a Ctrl-C at the terminal from reaching
        // the command directly, leaving mpirun to end the job in order.
        setpgid(0, 0);
        dup2(sv[1], STDIN_FILENO);
        dup2(sv[1], STDOUT_FILENO);
        // Blocked and ignored signals both survive an exec, so the mask is cleared and the
        // handlers are reset before the command takes over.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(s, SIG_DFL);
        execvp(argv[0], argv.data());
        // This has to go to stderr, as stdout is already the frame connection. The parent learns
        // of the failure from the closed socket and status 127.
        std::fprintf(stderr, "mpirun: cannot run the remote-start command %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);
    // If the parent kept this end open, it would never see end of file when the child goes away.
    close(sv[1]);
    nonblock(sv[0]);
    d.pid = pid;
    d.running = true;
    d.ch.rfd = d.ch.wfd = sv[0];
    d.ch.synced = false;
    return true;
}

// One SIGCHLD may stand for several children, so this collects until none is waiting. It never
// blocks.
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
        // Set only after the whole greeting was read, so a daemon with a bad one counts as never
        // greeted and finish() does not wait for it.
        d.hello = true;
        return;
    }
    case RECORD: {
        // The rank is the job's, not the host's: with first 4 and nranks 4 only 4 to 7 pass. A
        // value too large for int turns negative and fails the lower bound.
        uint32_t rank = r.u32();
        // Sized as the host daemons size their records (make_segment): for
        // a job of several hosts, or for one host alone.
        if (!r.ok || payload.size() != 4 + size_t(iproc_size(o_, d_.size() > 1)) || int(rank) < d.place.first ||
            int(rank) >= d.place.first + d.place.nranks)
            return fail(1, "host " + d.place.name + ": its daemon sent a bad record");
        // The payload goes on unchanged to every other host that still listens; the sender does
        // not get its own record back.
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
        // The text follows the two 4-byte words. r.ok has shown that those 8 bytes are there, so
        // the subtraction cannot wrap.
        forward_output(int(to), payload.data() + 8, payload.size() - 8);
        if (output_closed) fail(128 + SIGPIPE, output_closed_text());
        return;
    }
    case SPAWN:
    case SPAWNED:
        return on_spawn(i, type, payload);
    case END: {
        d.status = int(r.u32());
        const uint32_t order = r.u32();
        // Set before the checks, so that even a daemon with a malformed end is not waited for, and
        // before host_gone(), which must not answer a daemon that has ended.
        d.ended = true;
        host_gone(i);
        if (!r.ok || order > FAIL_STOPPED) return fail(1, "host " + d.place.name + ": its daemon sent a bad end");
        // A host that ended on its own failure: across hosts the failure
        // that ends the job may be reported after the failures it caused,
        // so the most likely first one among every host's decides.
        if (d.status != 0 && (order < FAIL_STOPPED || !d.stopped)) {
            // The hosts decide only if one of their ends is the job's first failure. After a
            // timeout, a signal or another failure noticed by mpirun itself, status_ stands.
            if (!failed_) ends_decide_ = true;
            // Lower is more likely first: if host 1 reports order 2 and host 0 then order 1, host
            // 0's status wins although it came later. On equal orders the earlier report stays.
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
    // host names the other party, seen from whoever sends or receives the frame. Host 0 asks with
    // id 7, host 2; host 2 receives id 7, host 0 and answers with the same pair; host 0 gets the
    // answer as id 7, host 2.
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
        // Recorded while the request is under way, so that host_gone() can refuse it if the target
        // ends before answering.
        routes_.push_back(Route{i, host, id});
        t.ch.send(SPAWN, spawn_frame(id, uint32_t(i), text));
        return;
    }
    for (size_t k = 0; k < routes_.size(); k++) {
        const Route &rt = routes_[k];
        if (rt.origin != host || rt.target != i || rt.id != id) continue;
        // Removed before the answer goes out: a request is answered once, and a second answer
        // matches no route and ends the job.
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
    // May run twice for one daemon, at its END and again when its connection closes. The second
    // call finds none of its routes left and refuses nothing again.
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

// The one place where the coordinator waits for events: queued output is flushed, frames are read
// and handled, then signals and ended children are taken. It may call fail() but never exits, so
// callers check failed_ afterwards.
void Coordinator::wait_round(int timeout_ms) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{sigfd_, POLLIN, 0});
    // Maps poll slots to hosts, since closed connections are left out and slot 0 is the signal
    // descriptor. With host 1 of three closed, who is {0, 2} and host 2 sits in fds[2].
    std::vector<size_t> who;
    for (size_t i = 0; i < d_.size(); i++) {
        Daemon &d = d_[i];
        if (d.ch.rfd < 0 || d.ch.eof) continue;
        // Writability is asked for only while output is queued; an idle socket is nearly always
        // writable and would make poll return at once every time.
        fds.push_back(pollfd{d.ch.rfd, short(POLLIN | (d.ch.out.empty() ? 0 : POLLOUT)), 0});
        who.push_back(i);
    }
    // The result needs no check: revents start at 0, so after an interrupted poll no daemon looks
    // ready.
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
        // Comes after all complete frames were handled, so a daemon that sends END and closes at
        // once is already marked as ended and its hang-up is no failure.
        if (d.ch.eof) host_gone(who[k]);
        if (d.ch.eof && !d.ended) {
            // Give the command a moment to be collected, to say how it ended.
            for (int t = 0; t < 20 && d.running; t++) {
                reap();
                if (d.running) usleep(10000);
            }
            // The wait above lasts at most about 200 ms (20 times 10 ms). If the command is still
            // running then, its status is unknown and only the closed connection can be reported.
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
        // SIGCHLD serves just to wake poll; the reap() below does the collecting. The other
        // signals end the job with the shell's convention, for example 130 for SIGINT.
        if (sig == SIGCHLD) continue;
        fail(128 + sig, std::string("received ") + strsignal(sig) + ", ending the job");
    }
    reap();
}

void Coordinator::finish() {
    // The rounds go on handling frames, so late output is still forwarded and late ends can still
    // change best_status_. After a normal end every daemon has ended and the loop is skipped.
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
            // running means that the child has not been collected, so its pid cannot belong to
            // another process yet. The second call reaches the child even if it has no group of
            // its own.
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
    // signalfd delivers only signals that are blocked, and the mask is not changed here: the
    // caller must have blocked these five before run().
    sigfd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sigfd_ < 0) {
        message("signalfd: %s", std::strerror(errno));
        std::exit(1);
    }
    std::string error;
    std::vector<HostPlace> places;
    if (!place_ranks(o_.host_list, o_.np, places, error)) {
        message("%s", error.c_str());
        // Nothing has been started up to here, so a plain exit will do. Once the first daemon is
        // started, every way out has to go through finish().
        std::exit(2);
    }
    const char *rsh_env = qvmp::env::text(qvmp::env::Var::MPIRUN_RSH);
    // --rsh wins over MPIRUN_RSH, which wins over ssh. An empty --rsh still counts as given and is
    // refused below, unless all hosts are local.
    std::string rsh_text = o_.rsh_given ? o_.rsh : (rsh_env ? rsh_env : "ssh");
    std::vector<std::string> rsh = split_words(rsh_text);
    bool need_rsh = false;
    for (const HostPlace &p : places) need_rsh = need_rsh || !p.local;
    if (need_rsh && rsh.empty()) {
        message("the remote-start command is empty (--rsh or MPIRUN_RSH)");
        std::exit(2);
    }

    const double bound = o_.startup_timeout > 0 ? o_.startup_timeout : HELLO_SECONDS;
    for (const HostPlace &p : places) {
        Daemon d;
        d.place = p;
        d.local = p.local;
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
            // Lists every host still missing, as in "n2, n3", not just the first.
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
        // Address, port and pid come from the greeting, name and ranks from the placement. This is
        // why no SETUP can go out before all daemons have greeted: each one gets the full table.
        HostInfo h = d_[i].info;
        h.name = d_[i].place.name;
        h.first = d_[i].place.first;
        h.nranks = d_[i].place.nranks;
        t.hosts.push_back(h);
        // Compares the names the machines gave in their greetings, not those in the host list,
        // pair by pair; a single match sets the flag for the whole job.
        for (size_t j = 0; j < i; j++) same_names = same_names || d_[j].hostname == d_[i].hostname;
    }
    t.key[0] = t.hosts[0].ipv4;
    t.key[1] = 0;
    t.key[2] = uint32_t(getpid());
    unsigned char token[16];
    // Drawn once per run and sent to every daemon alike. A short read counts as a failure too.
    if (getrandom(t.connect_key, sizeof t.connect_key, 0) != ssize_t(sizeof t.connect_key) ||
        getrandom(token, sizeof token, 0) != ssize_t(sizeof token)) {
        fail(1, std::string("cannot read the kernel's random source: ") + std::strerror(errno));
        finish();
    }
    // mpirun's working directory: the ranks' on every host that has it,
    // unless -wdir gives theirs.
    char dir[PATH_MAX];
    const std::string cwd = getcwd(dir, sizeof dir) ? dir : "";
    // Points into env_, which stays unchanged until the frames are built. Variables that belong to
    // one host are left out.
    std::vector<const std::string *> forwarded;
    for (const std::string &e : env_)
        if (!host_local(e)) forwarded.push_back(&e);
    // The frame has no field names, so the order of the writes is the format: the host daemon must
    // read the same fields in the same order, and a change here needs the same change there. Each
    // list follows its count. Only the index i differs from host to host.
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
        // Sent in whole milliseconds, so 2.5 s becomes 2500; the other end has to divide again.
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
        w.str(cwd);
        d_[i].ch.send(SETUP, w.b);
    }

    const double started = now();
    while (!all_ended()) {
        if (o_.timeout > 0 && now() - started > o_.timeout && !failed_) {
            char text[128];
            std::snprintf(text, sizeof text, "the job did not finish within --timeout %g s", o_.timeout);
            fail(124, text);
        }
        // Checked after the timeout test, so that a timeout leaves in the same pass, without
        // another wait.
        if (failed_) finish();
        // Everything else that moves the job arrives on a descriptor (the
        // daemons' connections, the signals): only --timeout needs a clock.
        double until = 1.0;
        if (o_.timeout > 0) until = std::min(until, started + o_.timeout - now());
        // The extra millisecond rounds up, so poll does not wake just short of the deadline and
        // spin: 0.25 s left gives 251 ms. A deadline already passed gives 0, and the next pass
        // ends the job.
        wait_round(until <= 0 ? 0 : int(until * 1000) + 1);
    }
    // A successful job goes this way too: the remote-start commands still have to be collected and
    // the job's segments swept, and status_ is still 0.
    finish();
}

} // namespace

void run_hosts_job(const Options &o, const Sizing &s, const std::string &jobid, const std::vector<std::string> &env) {
    // c refers to o and s without copying them. That holds because run() never returns: it leaves
    // through exit while the caller's objects still exist.
    Coordinator c(o, s, jobid, env);
    c.run();
}
} // namespace mpirun
