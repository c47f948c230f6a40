// Starting the ranks and supervising the job.
//
// Start-up: the ranks publish their records (arrived) and make their first
// ready step once their transports are set up; when every rank has made it,
// go is released and the segment's name is removed (every rank has mapped it
// by then).  The start-up bound counts from the first rank's arrival, so a
// program that never starts MPI runs to its end.
//
// A rank that exits non-zero or by a signal ends the job: the others get
// SIGTERM, then SIGKILL after a grace period, and mpirun exits with that
// rank's status (128 + signal for a signal).  So does, with status 1, a rank
// that exits with 0 after MPI_Init without MPI_Finalize (the library marks
// the rank's record from MPI_Init until MPI_Finalize, and from an exit
// handler as it ends): its peers may wait for it for ever, and a plain status
// 0 would read as a normal end.  The signals reach
// each rank's process group and, where a rank started the program through a
// wrapper, the program (found by the pid in the rank's record) and its group:
// such a program may lead a session of its own.  A rank that ends before the
// start-up completed while another rank takes part in it ends the job
// too.  When several ranks (or spawned processes) are found ended at once, the
// report names the one that most likely failed first: one killed by a signal,
// then one that called MPI_Abort, then one that the program ended, then one
// that exited without MPI_Finalize, and last one that the library ended on an
// error (which is mostly a peer's end noticed).  A peer can notice an abort,
// and end, before the aborting process can be collected: while a process that
// has marked its abort (or its exit without MPI_Finalize) is still to be
// collected, a failure of lower rank in that order waits for it (bounded),
// whatever world it belongs to.  A host daemon that mpirun tells to stop
// first collects, for a bounded moment, the processes that have marked their
// own end or begun to exit: across hosts a peer can notice such an end (its
// connections close as it exits) before it can be collected here, and report
// first.
//
// Output: every rank's (and spawned process's) standard output and error
// come through pipes of their own and leave mpirun in whole lines, so that
// the lines of two processes never merge; a last line without its newline is
// completed at the end.
//
// Clean-up: the control segment's name is removed once every rank has mapped
// it (all arrived).  Until then a guard process, started before the ranks,
// removes every segment of the job if mpirun dies (even by SIGKILL), once the
// ranks are gone; it kills the programs that ranks started through wrappers
// and whatever else carries the job's id in its environment (a plain
// program's children, a wrapper's program that never began MPI_Init), which
// the ranks' parent-death signal does not reach.  A mpirun that ends
// with every rank collected has removed them itself (and ended those
// programs) and stands the guard down: a sweep after its exit would remove
// the segments of a next job under the same id (MPIRUN_JOBID).
#include "mpirun.h"
#include "proc_state.h"

#include "qvmp/startup/ctlseg.h"
#include "qvmp/giveway.h"

#include <algorithm>
#include <alloca.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace qvmp::ctl;

namespace mpirun {

// The errno a child wrote to its close-on-exec pipe when its exec failed, or 0
// when the pipe closed empty (the exec took place). Closes fd.
int exec_error(int fd) {
    int e = 0;
    ssize_t n;
    do n = read(fd, &e, sizeof e);
    while (n < 0 && errno == EINTR);
    close(fd);
    return n == ssize_t(sizeof e) ? e : 0;
}

namespace {

constexpr double GRACE_SECONDS = 3.0;
constexpr double RELAY_BUSY_SECONDS = 0.005;
constexpr int IDLE_WAIT_MS = 1000;         // longest sleep with nothing to do (see Job::wait_ms)
constexpr double DRAIN_SECONDS = 2.0;      // bound of forwarding the last output
constexpr double GUARD_SECONDS = 10.0;     // bound of the guard's wait for the ranks
constexpr double ENDING_SECONDS = 1.0;     // bound of collecting the processes ending on their own
constexpr double STOPPED_SECONDS = 5.0;    // the same once told to stop (their exits may wait for a processor)
constexpr size_t MAX_LINE = 64 * 1024;     // a longer line leaves in pieces
constexpr int MAX_LISTED = 16;             // ranks named in one report
constexpr int32_t GUARD_STAND_DOWN = 0;    // the pid of the guard's note "cleaned up, exit" (no pid is 0)

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}


} // namespace

void pass_lines(Stream &s, bool all) {
    size_t end = s.held.rfind('\n');
    auto put = [&s](const char *p, size_t n) {
        std::string tagged;
        if (s.tag) {
            // "[rank] " before every line: the lines passed here are whole.
            const std::string tag = "[" + std::to_string(s.rank) + "] ";
            for (size_t at = 0; at < n;) {
                const char *nl = static_cast<const char *>(std::memchr(p + at, '\n', n - at));
                const size_t line = nl ? size_t(nl - p) + 1 - at : n - at;
                tagged += tag;
                tagged.append(p + at, line);
                at += line;
            }
            p = tagged.data();
            n = tagged.size();
        }
        if (host_hooks) host_hooks->output(s.rank, s.to, p, n);
        else forward_output(s.to, p, n);
    };
    if (end != std::string::npos) {
        put(s.held.data(), end + 1);
        s.held.erase(0, end + 1);
    }
    if ((all || s.held.size() >= MAX_LINE) && !s.held.empty()) {
        s.held.push_back('\n');
        put(s.held.data(), s.held.size());
        s.held.clear();
    }
}

void read_stream(Stream &s) {
    char buf[65536];
    for (int rounds = 0; rounds < 16; rounds++) {
        ssize_t n = read(s.fd, buf, sizeof buf);
        if (n > 0) {
            s.held.append(buf, size_t(n));
            pass_lines(s, false);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close(s.fd);
        s.fd = -1;
        pass_lines(s, true);
        return;
    }
}

bool process_failure(int wait_status, int32_t ended, const std::string &who, int &status, int &order,
                     std::string &why) {
    // The library ends a process on an error by abort() at the highest error
    // level: a signal then, but still a consequence.
    const bool signaled = WIFSIGNALED(wait_status);
    if (!signaled && WEXITSTATUS(wait_status) == 0) {
        // A status 0 reads as a normal end, but the rank left MPI
        // initialised: its peers may wait for it for ever.
        if (ended != ENDED_UNFINALIZED && ended != ENDED_IN_MPI) return false;
        order = FAIL_UNFINALIZED;
        status = 1;
        why = who + " exited without calling MPI_Finalize";
        return true;
    }
    order = ended == ENDED_ABORT ? FAIL_ABORT : ended == ENDED_ERROR ? FAIL_ERROR : signaled ? FAIL_SIGNAL : FAIL_EXIT;
    const std::string aborted = order == FAIL_ABORT ? ": it called MPI_Abort" : "";
    if (signaled) {
        const int sig = WTERMSIG(wait_status);
        status = 128 + sig;
        why = who + " was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")" + aborted;
    } else {
        status = WEXITSTATUS(wait_status);
        why = who + " exited with status " + std::to_string(status) + aborted;
    }
    return true;
}

bool ending_with(int32_t ended, int32_t mark, pid_t pid) {
    if (mark == 0 ? ended_marked(ended) : ended == mark) return true;
    // One that left without its exit handlers (_exit) still holds the mark
    // of MPI_Init: it is ending without MPI_Finalize once it has exited.
    return mark == ENDED_UNFINALIZED && ended == ENDED_IN_MPI && proc_state(pid) != ProcState::running;
}

void output_pipes(Stream &out, Stream &err, int rank, int &outw, int &errw) {
    int o[2] = {-1, -1}, e[2] = {-1, -1};
    outw = errw = -1;
    if (pipe2(o, O_CLOEXEC) != 0) return;
    if (pipe2(e, O_CLOEXEC) != 0) {
        close(o[0]);
        close(o[1]);
        return;
    }
    fcntl(o[0], F_SETFL, O_NONBLOCK);
    fcntl(e[0], F_SETFL, O_NONBLOCK);
    out.fd = o[0];
    out.to = STDOUT_FILENO;
    err.fd = e[0];
    err.to = STDERR_FILENO;
    out.rank = err.rank = rank;
    outw = o[1];
    errw = e[1];
}

void close_output_pipes(Stream &out, Stream &err, int outw, int errw) {
    for (int fd : {out.fd, err.fd, outw, errw})
        if (fd >= 0) close(fd);
    out.fd = err.fd = -1;
}

int exec_program(const char *path, char *const argv[], char *const envp[]) {
    execve(path, argv, envp);
    if (errno != ENOEXEC) return errno;
    size_t argc = 0;
    while (argv[argc]) argc++;
    // "/bin/sh", the path, then argv from its second entry and the null.
    char **script = static_cast<char **>(alloca((argc + 2) * sizeof(char *)));
    script[0] = const_cast<char *>("/bin/sh");
    script[1] = const_cast<char *>(path);
    for (size_t k = 1; k <= argc; k++) script[k + 1] = argv[k];
    execve(script[0], script, envp);
    return errno;
}

namespace {

struct Rank {
    pid_t pid = -1;
    bool running = false;
    bool arrived = false;  // its published record carries its pid
    int status = 0;        // wait status once it ended
    Stream out, err;
    // The program that published the rank's record, when mpirun started it
    // through another (a wrapper: a shell, a timer, a debugger): a
    // descendant of pid, which may lead a session of its own, where the
    // signals to pid and its group do not reach.  0: none, or pid itself.
    pid_t program = 0;
    ProcIdentity program_id;
};

// Whether a process is gone or only a zombie that its new parent has yet to
// collect.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    return proc_state(pid) == ProcState::gone;
}

// What mpirun tells the guard of a process: a rank, or a program that a rank
// started (Rank::program) with its start time.  One write each, well within
// a pipe's atomic size.
struct GuardNote {
    int32_t pid = 0;
    int32_t program = 0;  // 1: a rank's program
    uint64_t start = 0;   // a program's start time (ProcIdentity)
};

void guard_note(int fd, pid_t pid, const ProcIdentity *program) {
    if (fd < 0) return;
    GuardNote n;
    n.pid = int32_t(pid);
    n.program = program ? 1 : 0;
    n.start = program ? program->start : 0;
    if (write(fd, &n, sizeof n) != ssize_t(sizeof n)) {}
}

// The guard: reads the ranks' pids from the pipe until mpirun closes it (by
// ending in any way), ends the programs that ranks started through wrappers
// (their ranks end with mpirun by the parent-death signal, they do not) and
// every other process of the job it finds, then waits (bounded) until those
// ranks are gone and removes every segment of the job; told
// GUARD_STAND_DOWN instead, it exits at once.  It ignores
// the terminal's signals, which mpirun handles itself.
[[noreturn]] void run_guard(int fd, const std::string &jobid) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    std::vector<pid_t> pids;
    std::vector<GuardNote> programs;
    GuardNote note;
    for (;;) {
        ssize_t n = read(fd, &note, sizeof note);
        if (n < 0 && errno == EINTR) continue;
        if (n != ssize_t(sizeof note)) break;
        if (note.pid == GUARD_STAND_DOWN) _exit(0);
        if (note.pid <= 1) continue;
        pids.push_back(pid_t(note.pid));
        if (note.program) programs.push_back(note);
    }
    for (const GuardNote &p : programs) {
        ProcIdentity id;
        if (proc_identity(p.pid, id) && id.start == p.start) {
            kill(-p.pid, SIGKILL);
            kill(p.pid, SIGKILL);
        }
    }
    // What else the job left running, which mpirun did not know of or could
    // not reach once gone: a wrapper's program that never began MPI_Init, the
    // children of a program, a process in a session of its own.  mpirun gives
    // every process it starts the job id in its environment, which their
    // descendants inherit; processes older than this guard are not the job's.
    ProcIdentity self;
    const unsigned long long since = proc_identity(getpid(), self) ? self.start : ~0ULL;
    const std::string mark = "MPI_JOBID=" + jobid;
    auto end_left = [&] {
        const std::vector<pid_t> left = proc_with_env(mark, since);
        for (pid_t p : left) kill(p, SIGKILL);
        return !left.empty();
    };
    const double deadline = now() + GUARD_SECONDS;
    for (;;) {
        bool alive = end_left();
        sweep_job_segments(jobid);
        for (pid_t p : pids)
            if (!process_gone(p)) alive = true;
        if (!alive || now() > deadline) break;
        usleep(20000);
    }
    sweep_job_segments(jobid);
    _exit(0);
}

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    return set;
}

// Whether the ranks may run in sessions of their own: where the kernel shares
// processors among sessions first (autogroup), a rank then weighs as a
// session on its processor instead of a slice of the share of the session
// that started mpirun, which on a loaded host holds whatever else runs there.
// Only where nothing the ranks wait for passes through mpirun: one host,
// shared memory between every pair.  The daemon relay, the interconnect
// stand-ins and host daemons keep mpirun in the ranks' path, and ranks that
// outweigh it would starve it.  The ranks of an oversubscribed job stay in
// one session too (the caller's test), as the yields of their waits hand the
// processor to one another only there.  Each rank of such a job is left in
// mpirun's process group and told so (placement 2 in MPI_PROC): at start it
// makes the session itself when it has one thread and asked for no thread
// support, whose threads' yields would otherwise reach no other rank, and
// otherwise the process group of its own that mpirun makes for every other.
bool ranks_alone(const Options &o) {
    return !o.via_daemon && !o.no_shm && !o.rdma_local && !o.host_table && !host_hooks;
}

// The child side of fork: never returns.  Errors before exec go to the
// parent through the close-on-exec pipe.
[[noreturn]] void exec_rank(const Options &o, int rank, const std::vector<char *> &argv,
                            const std::vector<char *> &envp, int report_fd, pid_t parent, bool own_session) {
    if (!own_session) setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127); // mpirun is already gone
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(s, SIG_DFL);
    // Only rank 0 reads mpirun's input, and only when it is not a terminal:
    // ranks run in process groups of their own and would stop on reading one.
    if (rank != 0 || isatty(STDIN_FILENO)) {
        int fd = open("/dev/null", O_RDONLY);
        if (fd >= 0 && fd != STDIN_FILENO) {
            dup2(fd, STDIN_FILENO);
            close(fd);
        }
    }
    const App &app = app_of(o, o.first_rank + rank);
    int e = 0;
    if (!o.wdir.empty() && chdir(o.wdir.c_str()) != 0) e = -errno;  // negative: the directory's
    else {
        e = exec_program(app.path.c_str(), argv.data(), envp.data());
    }
    ssize_t n = write(report_fd, &e, sizeof e);
    (void)n;
    _exit(e == ENOENT || e == -ENOENT ? 127 : 126);
}

// The interpreter that the "#!" line of file names, or "" when it has none.
std::string interpreter_of(const std::string &file) {
    char head[256];
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n < 2 || head[0] != '#' || head[1] != '!') return "";
    std::string line(head + 2, size_t(n) - 2);
    line = line.substr(0, line.find('\n'));
    const size_t from = line.find_first_not_of(" \t");
    if (from == std::string::npos) return "";
    return line.substr(from, line.find_first_of(" \t", from) - from);
}

// A process found failed: its status for mpirun's exit and its report.
struct Failure {
    int order;    // FailOrder: lower, more likely the first cause
    size_t rank;  // ties: the ranks in order, then the spawned processes
    int status;
    std::string why;
};

class Job {
  public:
    Job(const Options &o, Segment &seg) : o_(o), seg_(seg), ranks_(size_t(o.np)) {}

    int run(const std::vector<std::string> &env);

  private:
    bool start_guard();
    void stand_down_guard();
    bool start_ranks(const std::vector<std::string> &env);
    void all_streams(std::vector<Stream *> &out);
    void pump(int timeout_ms);
    void drain();
    void reap();
    void collect(std::vector<Failure> &failures);
    bool ending(int32_t mark) const;
    bool exiting() const;
    void collect_ending();
    std::string still_running() const;
    void check_startup(double t);
    void note_programs();
    void signal_rank(const Rank &r, int sig) const;
    [[noreturn]] void finish(int status);
    void fail(int status, const std::string &why, int order = FAIL_EXIT);
    void terminate_all();
    bool any_running() const;
    std::vector<pid_t> adopted() const;
    int wait_ms();
    bool arm_wakes();

    const Options &o_;
    Segment &seg_;
    std::vector<Rank> ranks_;
    int sigfd_ = -1;
    int guard_fd_ = -1;  // write end of the guard's pipe
    pid_t guard_pid_ = -1;
    bool go_ = false;
    double t_start_ = 0, t_first_arrival_ = -1;
    double t_relayed_ = -1;  // when the relay last moved a fragment
    int ended_early_ = -1;  // a rank that ended before start-up completed
    uint32_t seen_arrived_ = 0, seen_ready_ = 0;  // the start-up words at the last look
    bool failed_ = false;
    int status_ = 0;
    int order_ = FAIL_EXIT;  // of the failure that decided status_
};

// The output streams still open: the ranks' and the spawned processes'.
void Job::all_streams(std::vector<Stream *> &out) {
    for (Rank &r : ranks_)
        for (Stream *st : {&r.out, &r.err})
            if (st->fd >= 0) out.push_back(st);
    spawn_streams(out);
}

bool Job::any_running() const {
    for (const Rank &r : ranks_)
        if (r.running) return true;
    return spawn_running();
}

bool Job::start_guard() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail(1, std::string("cannot make a pipe: ") + std::strerror(errno));
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        fail(1, std::string("cannot start the clean-up guard: fork: ") + std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        close(fds[1]);
        if (sigfd_ >= 0) close(sigfd_);
        run_guard(fds[0], seg_.jobid);
    }
    close(fds[0]);
    guard_fd_ = fds[1];
    guard_pid_ = pid;
    return true;
}

// Called once the job's segments are removed with every rank collected: the
// guard has nothing left to do.
void Job::stand_down_guard() {
    if (guard_fd_ < 0) return;
    guard_note(guard_fd_, GUARD_STAND_DOWN, nullptr);
    close(guard_fd_);
    guard_fd_ = -1;
}

bool Job::start_ranks(const std::vector<std::string> &env) {
    const int over = [&] {
        cpu_set_t set;
        int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
        return o_.np > cpus ? 1 : 0;
    }();
    const bool own_session = !over && ranks_alone(o_);
    const pid_t parent = getpid();
    // Every rank is started before any exec is waited for: each report pipe
    // is read once all are on their way, so the starts overlap.
    std::vector<int> reports;
    reports.reserve(size_t(o_.np));
    auto close_reports = [&reports] {
        for (int fd : reports) close(fd);
        reports.clear();
    };
    for (int k = 0; k < o_.np; k++) {
        const App &app = app_of(o_, o_.first_rank + k);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(app.program.c_str()));
        for (const std::string &a : app.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> mine = env;
        mine.push_back("MPI_PROC=" + std::to_string(seg_.segid) + "," + std::to_string(o_.first_rank + k) + "," +
                       std::to_string(own_session ? 2 : over));
        if (o_.apps.size() > 1) mine.push_back("MPI_APPNUM=" + std::to_string(&app - o_.apps.data()));
        std::vector<char *> envp;
        for (std::string &e : mine) envp.push_back(e.data());
        envp.push_back(nullptr);
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) != 0) {
            fail(1, std::string("cannot make a pipe: ") + std::strerror(errno));
            close_reports();
            return false;
        }
        // The rank's output pipes; without them (no descriptors left) it
        // writes to mpirun's own streams.
        Rank &r = ranks_[size_t(k)];
        int outw = -1, errw = -1;
        output_pipes(r.out, r.err, o_.first_rank + k, outw, errw);
        r.out.tag = r.err.tag = o_.tag_output;
        pid_t pid = fork();
        if (pid < 0) {
            const int e = errno;
            close(pipefd[0]);
            close(pipefd[1]);
            close_output_pipes(r.out, r.err, outw, errw);
            fail(1, "cannot start rank " + std::to_string(k) + ": fork: " + std::strerror(e));
            close_reports();
            return false;
        }
        if (pid == 0) {
            close(pipefd[0]);
            if (outw >= 0) {
                dup2(outw, STDOUT_FILENO);
                dup2(errw, STDERR_FILENO);
            }
            exec_rank(o_, k, argv, envp, pipefd[1], parent, own_session);
        }
        // A rank that may lead a session of its own makes its group itself:
        // a group made here first would keep it from a session.  Signals go
        // to the process as well as to its group, so none is lost before it
        // has one.
        if (!own_session) setpgid(pid, pid);
        r.pid = pid;
        r.running = true;
        if (outw >= 0) {
            close(outw);
            close(errw);
        }
        guard_note(guard_fd_, pid, nullptr);
        close(pipefd[1]);
        reports.push_back(pipefd[0]);
    }
    bool started = true;
    for (int k = 0; k < o_.np; k++) {
        const int e = exec_error(reports[size_t(k)]);
        if (e == 0 || !started) continue;
        std::string what = e < 0 ? "-wdir " + o_.wdir : app_of(o_, o_.first_rank + k).path;
        const int err = e < 0 ? -e : e;
        // A script whose interpreter is missing: the script itself is there.
        const std::string interp = e == ENOENT ? interpreter_of(what) : "";
        if (!interp.empty()) what += ": bad interpreter " + interp;
        fail(err == ENOENT ? 127 : 126, "cannot start rank " + std::to_string(o_.first_rank + k) + ": " + what +
                                            ": " + std::strerror(err));
        started = false;
    }
    reports.clear();
    return started;
}

// Collects every process that has ended: a failure goes to failures, until
// the job has failed.
void Job::collect(std::vector<Failure> &failures) {
    const char *b = static_cast<const char *>(seg_.base);
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0) break;
        Failure f{FAIL_EXIT, SIZE_MAX, 0, ""};
        if (spawn_reaped(pid, st, f.status, f.order, f.why)) {
            if (f.status != 0 && !failed_) failures.push_back(std::move(f));
            continue;
        }
        for (size_t k = 0; k < ranks_.size(); k++) {
            Rank &r = ranks_[k];
            if (r.pid != pid || !r.running) continue;
            r.running = false;
            r.status = st;
            if (failed_) break;
            const int32_t ended = get32(b + seg_.records + (size_t(o_.first_rank) + k) * seg_.iproc, P_ENDED);
            const std::string who =
                "rank " + std::to_string(o_.first_rank + int(k)) + " (pid " + std::to_string(r.pid) + ")";
            f.rank = k;
            if (process_failure(st, ended, who, f.status, f.order, f.why)) failures.push_back(std::move(f));
            else if (!go_ && ended_early_ < 0) ended_early_ = int(k);
            break;
        }
    }
}

// Collects every process that has ended.  The first failure decides the
// status; among processes found ended together, the one most likely to have
// failed first (see the top of this file).  A failure that an abort (or an
// exit without MPI_Finalize) may have caused waits, within a bound, for the
// processes that have marked such an end but are not collected yet.
void Job::reap() {
    std::vector<Failure> failures;
    collect(failures);
    if (failures.empty() || failed_) return;
    auto first = [&failures] {
        return *std::min_element(failures.begin(), failures.end(), [](const Failure &x, const Failure &y) {
            return x.order != y.order ? x.order < y.order : x.rank < y.rank;
        });
    };
    // A mark that names an earlier cause than the failures found (an abort,
    // an exit without MPI_Finalize, which its peers may notice first).
    auto earlier_marked = [&] {
        const int order = first().order;
        return (order > FAIL_ABORT && ending(ENDED_ABORT)) ||
               (order > FAIL_UNFINALIZED && ending(ENDED_UNFINALIZED));
    };
    const double end = now() + ENDING_SECONDS;
    while (earlier_marked() && now() < end) {
        pump(10);
        signalfd_siginfo si;
        while (read(sigfd_, &si, sizeof si) > 0) {}  // the job ends on this failure anyway
        collect(failures);
    }
    const Failure f = first();
    fail(f.status, f.why, f.order);
}

// Whether a process of this host has marked its own end with mark (0: any,
// an abort or an error) but is not collected yet.  ENDED_UNFINALIZED counts
// a rank in its exit that never finalized too.
bool Job::ending(int32_t mark) const {
    const char *b = static_cast<const char *>(seg_.base);
    for (size_t k = 0; k < ranks_.size(); k++) {
        if (!ranks_[k].running) continue;
        const int32_t ended = get32(b + seg_.records + (size_t(o_.first_rank) + k) * seg_.iproc, P_ENDED);
        if (ending_with(ended, mark, ranks_[k].pid)) return true;
    }
    return spawn_ending(mark);
}

// Whether a rank of this host has begun to exit (with or without its end
// marked) and is not collected yet.
bool Job::exiting() const {
    for (const Rank &r : ranks_)
        if (r.running && proc_state(r.pid) != ProcState::running) return true;
    return false;
}

// Told to stop: a process of this host that has already failed, is ending on
// its own or has begun to exit may be the job's first failure (its peers on
// other hosts can notice its end, as its connections close, before it can be
// collected here), so it is collected first, within a bound.
void Job::collect_ending() {
    const double end = now() + STOPPED_SECONDS;
    for (;;) {
        reap();
        if (failed_ || !(ending(0) || exiting()) || now() >= end) return;
        pump(10);
        signalfd_siginfo si;
        while (read(sigfd_, &si, sizeof si) > 0) {}
    }
}

// The ranks still running, for a report: "0 (pid 12), 2 (pid 14)".
std::string Job::still_running() const {
    std::string text;
    int listed = 0, more = 0;
    for (size_t k = 0; k < ranks_.size(); k++) {
        if (!ranks_[k].running) continue;
        if (listed == MAX_LISTED) {
            more++;
            continue;
        }
        if (listed++) text += ", ";
        text += std::to_string(k) + " (pid " + std::to_string(ranks_[k].pid) + ")";
    }
    if (more) text += " and " + std::to_string(more) + " more";
    return listed ? text : "none";
}

// The programs that published the ranks' records: a record that names a
// process other than the rank's is kept when that process descends from the
// rank (checked before its pid is ever signalled), so that the job's end
// reaches a program started through a wrapper.
void Job::note_programs() {
    const char *b = static_cast<const char *>(seg_.base);
    for (size_t k = 0; k < ranks_.size(); k++) {
        Rank &r = ranks_[k];
        if (r.arrived || !r.running) continue;
        const int64_t pid = get64(b + seg_.records + (size_t(o_.first_rank) + k) * seg_.iproc, P_PROCID);
        if (pid == 0) continue;
        r.arrived = true;
        if (pid == r.pid || pid <= 1 || pid > INT32_MAX) continue;
        if (proc_descends(pid_t(pid), r.pid) && proc_identity(pid_t(pid), r.program_id)) {
            r.program = pid_t(pid);
            guard_note(guard_fd_, r.program, &r.program_id);
        }
    }
}

// Signals a rank: its process and group, and the program it started (see
// note_programs) with that program's group, while the pid still names it.
void Job::signal_rank(const Rank &r, int sig) const {
    if (r.pid <= 0) return;
    kill(-r.pid, sig);
    if (r.running) kill(r.pid, sig);
    ProcIdentity now;
    if (r.program > 0 && proc_identity(r.program, now) && now.start == r.program_id.start) {
        kill(-r.program, sig);
        kill(r.program, sig);
    }
}

void Job::check_startup(double t) {
    if (go_ || failed_) return;
    note_programs();
    char *b = static_cast<char *>(seg_.base);
    const uint32_t arrived = shared_word(b, ARRIVED).load(std::memory_order_acquire);
    seen_arrived_ = arrived;
    if (arrived > 0 && t_first_arrival_ < 0) t_first_arrival_ = t;
    const int world = o_.world > 0 ? o_.world : o_.np;
    if (arrived >= uint32_t(world)) unlink_segment(seg_); // every rank has mapped it
    if (arrived > 0 && ended_early_ >= 0) {
        const Rank &r = ranks_[size_t(ended_early_)];
        fail(1, "rank " + std::to_string(o_.first_rank + ended_early_) + " (pid " + std::to_string(r.pid) +
                    ") ended before the start-up completed, so the other ranks cannot start");
        return;
    }
    const uint32_t ready = shared_word(b, READY).load(std::memory_order_acquire);
    seen_ready_ = ready;
    if (ready >= uint32_t(o_.np)) {
        // Every rank published its record before it counted itself ready:
        // the programs of records that came after the look above are noted
        // (and the guard told) before any rank goes past the start-up, so a
        // kill of mpirun from then on reaches them.
        note_programs();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        shared_word(b, GO).store(1, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        wake_word(b, GO);
        go_ = true;
        unlink_segment(seg_); // every rank has mapped it
        return;
    }
    const double bound = o_.startup_timeout > 0 ? o_.startup_timeout : 60.0 + o_.np;
    if (t_first_arrival_ >= 0 && t - t_first_arrival_ > bound) {
        int published = 0;
        for (int k = 0; k < o_.np; k++)
            if (get64(b + seg_.records + size_t(k) * seg_.iproc, P_PROCID) != 0) published++;
        char text[256];
        std::snprintf(text, sizeof text,
                      "start-up did not complete within %g s of the first arrival: %d of %d ranks "
                      "arrived, %u of %d ready",
                      bound, published, o_.np, ready, o_.np);
        fail(1, text);
    }
}

void Job::fail(int status, const std::string &why, int order) {
    if (failed_) return;
    failed_ = true;
    status_ = status;
    order_ = order;
    if (!why.empty()) message("%s", why.c_str());
}

// The processes that the ranks left behind and mpirun adopted (see run):
// its children other than the guard, the ranks and the spawned processes
// not collected yet.
std::vector<pid_t> Job::adopted() const {
    std::vector<pid_t> out;
    if (host_hooks) return out;
    for (pid_t p : proc_children(getpid())) {
        bool known = p == guard_pid_ || spawn_owns(p);
        for (const Rank &r : ranks_)
            if (r.running && r.pid == p) known = true;
        if (!known) out.push_back(p);
    }
    return out;
}

// Ends the ranks, the spawned processes and what they left behind: SIGTERM,
// then SIGKILL after the grace period.  A process adopted in the meantime (a
// wrapper's program whose wrapper has just ended) gets the signal of the
// phase it appears in.
void Job::terminate_all() {
    spawn_signal(SIGTERM);
    for (const Rank &r : ranks_)
        if (r.running || r.program > 0) signal_rank(r, SIGTERM);
    std::vector<pid_t> termed;
    auto adopted_left = [this, &termed](int sig) {
        const std::vector<pid_t> left = adopted();
        for (pid_t p : left)
            if (sig == SIGKILL || std::find(termed.begin(), termed.end(), p) == termed.end()) {
                kill(p, sig);  // a child: its pid is not reused before it is collected
                termed.push_back(p);
            }
        return !left.empty();
    };
    const double deadline = now() + GRACE_SECONDS;
    while ((adopted_left(SIGTERM) || any_running()) && now() < deadline) {
        pump(50);
        signalfd_siginfo si;
        while (read(sigfd_, &si, sizeof si) > 0) {}
        reap();
    }
    // Whatever is left, and anything a rank started in its group.
    spawn_signal(SIGKILL);
    for (const Rank &r : ranks_) signal_rank(r, SIGKILL);
    const double hard = now() + 5.0;
    while ((adopted_left(SIGKILL) || any_running()) && now() < hard) {
        pump(50);
        signalfd_siginfo si;
        while (read(sigfd_, &si, sizeof si) > 0) {}
        reap();
    }
}

// Waits up to timeout_ms for a signal or a rank's output, and forwards the
// output that has come.
void Job::pump(int timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<Stream *> streams;
    fds.push_back(pollfd{sigfd_, POLLIN, 0});
    all_streams(streams);
    for (Stream *st : streams) fds.push_back(pollfd{st->fd, POLLIN, 0});
    if (host_hooks) host_hooks->poll_fds(fds);
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (size_t i = 1; i <= streams.size(); i++)
        if (fds[i].revents) read_stream(*streams[i - 1]);
}

// Forwards what the ranks (and anything they left running) still write,
// until every pipe has ended or the bound runs out; then the rest.
void Job::drain() {
    const double deadline = now() + DRAIN_SECONDS;
    std::vector<Stream *> open;
    for (;;) {
        open.clear();
        all_streams(open);
        if (open.empty() || now() >= deadline) break;
        pump(50);
    }
    // Streams still open after the bound: what they hold, completed.  (A
    // stream whose pipe closed has passed on all it held then.)
    for (Stream *st : open) {
        read_stream(*st);
        if (st->fd >= 0) close(st->fd);
        st->fd = -1;
        pass_lines(*st, true);
    }
}

void Job::finish(int status) {
    terminate_all();
    drain();
    unlink_segment(seg_);
    sweep_job_segments(seg_.jobid);
    if (!any_running()) stand_down_guard();
    std::fflush(stdout);
    if (host_hooks) host_hooks->finished(status, order_);
    std::exit(status);
}

// Sets the wake words of the job's segments (wake_launcher) and looks once
// more: whether something there already waits for the loop (a start-up word
// changed since check_startup looked, fragments or slots for the relay,
// one-sided work, a spawned world's start-up or relay, a host daemon's
// fragments for its ranks).
bool Job::arm_wakes() {
    bool work = false;
    if (seg_.base) {
        char *b = static_cast<char *>(seg_.base);
        arm_launcher_wake(b);
        if (!go_ && (shared_word(b, ARRIVED).load() != seen_arrived_ || shared_word(b, READY).load() != seen_ready_))
            work = true;
        if (go_ && seg_.daemon && relay_waiting(seg_)) work = true;
    }
    if (spawn_arm()) work = true;
    if (host_hooks && host_hooks->busy && host_hooks->busy()) work = true;
    return work;
}

// How long the supervision loop may sleep.  Child exits (SIGCHLD), mpirun's
// own signals, the ranks' output and a host daemon's connections wake it
// through its poll; ranks wake it for their start-up and their fragments for
// the relay (wake_launcher).  So it sleeps until the next deadline (--timeout,
// the start-up bound), within IDLE_WAIT_MS, which only a spawned world's
// start-up bound relies on.  The short periods stay for a relay that carries
// the ranks' messages (--via-daemon) and for work it has in hand.
int Job::wait_ms() {
    const double t = now();
    // While fragments flow the relay only gives way between passes
    // (qvmp/giveway.h), so that a message does not wait a whole sleep at
    // every hop.
    if (go_ && (o_.via_daemon || host_hooks) && t - t_relayed_ < RELAY_BUSY_SECONDS) {
        qvmp_give_way();
        return 0;
    }
    if (o_.via_daemon) return go_ ? 1 : 5;
    if (arm_wakes()) return (!go_ || spawn_starting()) ? 5 : 20;
    double until = IDLE_WAIT_MS / 1000.0;
    if (o_.timeout > 0) until = std::min(until, t_start_ + o_.timeout - t);
    if (!go_ && t_first_arrival_ >= 0) {
        const double bound = o_.startup_timeout > 0 ? o_.startup_timeout : 60.0 + o_.np;
        until = std::min(until, t_first_arrival_ + bound - t);
    }
    return until <= 0 ? 0 : int(until * 1000) + 1;
}

int Job::run(const std::vector<std::string> &env) {
    // Two output pipes per rank: take every descriptor the system allows.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    sigset_t set = handled_signals();
    sigfd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sigfd_ < 0) {
        fail(1, std::string("signalfd: ") + std::strerror(errno));
        finish(status_);
    }
    t_start_ = now();
    // On one host mpirun adopts what a rank leaves behind when the process
    // that started it ends (the program of a wrapper that a signal ended
    // before the program's MPI_Init made it known, a command run in the
    // background), so that the job's end reaches it too.  Across hosts
    // mpirun's children include the remote-start commands.
    if (!host_hooks) prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (!start_guard() || !start_ranks(env)) finish(status_);

    for (;;) {
        const double t = now();
        if (o_.timeout > 0 && t - t_start_ > o_.timeout && !failed_) {
            char text[128];
            std::snprintf(text, sizeof text, "the job did not finish within --timeout %g s", o_.timeout);
            fail(124, std::string(text) + "; ranks still running: " + still_running());
        }
        if (!failed_) check_startup(now());
        if (!failed_ && go_ && (o_.via_daemon || seg_.daemon)) {
            std::string error;
            int moved = relay_pass(seg_, o_.world > 0 ? o_.world : o_.np, error);
            if (moved < 0) fail(1, "daemon relay: " + error);
            else if (moved > 0) t_relayed_ = now();
        }
        if (!failed_ && host_hooks) {
            std::string error;
            const int rc = host_hooks->service(seg_, error);
            if (rc < 0) {
                fail(1, error);
            } else if (rc > 0) {
                collect_ending();
                fail(143, "", FAIL_STOPPED);
            }
        }
        if (!failed_) {
            std::string error;
            if (spawn_poll(error) < 0) fail(1, error);
        }
        if (failed_) finish(status_);
        if (!any_running()) {
            if (ended_early_ >= 0 && t_first_arrival_ >= 0 && !go_) {
                fail(1, "rank " + std::to_string(o_.first_rank + ended_early_) + " ended before the start-up completed");
                finish(status_);
            }
            finish(0);
        }
        pump(wait_ms());
        signalfd_siginfo si;
        while (read(sigfd_, &si, sizeof si) == ssize_t(sizeof si)) {
            const int sig = int(si.ssi_signo);
            if (sig == SIGCHLD) continue;
            fail(128 + sig, std::string("received ") + strsignal(sig) + ", ending the job");
        }
        if (output_closed) fail(128 + SIGPIPE, output_closed_text());
        reap();
    }
}

} // namespace

const App &app_of(const Options &o, int world_rank) {
    int end = 0;
    for (const App &a : o.apps) {
        end += a.np;
        if (world_rank < end) return a;
    }
    return o.apps.back();
}

int run_job(const Options &o, Segment &seg, const std::vector<std::string> &env) {
    Job job(o, seg);
    return job.run(env);
}

} // namespace mpirun
