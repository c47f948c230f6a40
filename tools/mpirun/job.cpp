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
// rank's status (128 + signal for a signal).  A rank that ends before the
// start-up completed while another rank takes part in it ends the job too.
#include "mpirun.h"

#include "qvmp/ctlseg.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace qvmp::ctl;

namespace mpirun {
namespace {

constexpr double GRACE_SECONDS = 3.0;
constexpr double RELAY_BUSY_SECONDS = 0.005;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Rank {
    pid_t pid = -1;
    bool running = false;
    bool arrived = false;  // its published record carries its pid
    int status = 0;        // wait status once it ended
};

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    return set;
}

// The child side of fork: never returns.  Errors before exec go to the
// parent through the close-on-exec pipe.
[[noreturn]] void exec_rank(const Options &o, int rank, const std::vector<char *> &argv,
                            const std::vector<char *> &envp, int report_fd, pid_t parent) {
    setpgid(0, 0);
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
    execve(o.path.c_str(), argv.data(), envp.data());
    int e = errno;
    ssize_t n = write(report_fd, &e, sizeof e);
    (void)n;
    _exit(e == ENOENT ? 127 : 126);
}

class Job {
  public:
    Job(const Options &o, Segment &seg) : o_(o), seg_(seg), ranks_(size_t(o.np)) {}

    int run(const std::vector<std::string> &env);

  private:
    bool start_ranks(const std::vector<std::string> &env);
    void reap();
    void check_startup(double t);
    [[noreturn]] void finish(int status);
    void fail(int status, const std::string &why);
    void terminate_all();
    bool any_running() const;

    const Options &o_;
    Segment &seg_;
    std::vector<Rank> ranks_;
    int sigfd_ = -1;
    bool go_ = false;
    double t_start_ = 0, t_first_arrival_ = -1;
    double t_relayed_ = -1;  // when the relay last moved a fragment
    int ended_early_ = -1;  // a rank that ended before start-up completed
    bool failed_ = false;
    int status_ = 0;
};

bool Job::any_running() const {
    for (const Rank &r : ranks_)
        if (r.running) return true;
    return false;
}

bool Job::start_ranks(const std::vector<std::string> &env) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(o_.program.c_str()));
    for (const std::string &a : o_.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const int over = [&] {
        cpu_set_t set;
        int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
        return o_.np > cpus ? 1 : 0;
    }();
    const pid_t parent = getpid();
    for (int k = 0; k < o_.np; k++) {
        std::vector<std::string> mine = env;
        mine.push_back("MPI_PROC=" + std::to_string(seg_.segid) + "," + std::to_string(k) + "," +
                       std::to_string(over));
        std::vector<char *> envp;
        for (std::string &e : mine) envp.push_back(e.data());
        envp.push_back(nullptr);
        int pipefd[2];
        if (pipe2(pipefd, O_CLOEXEC) != 0) {
            fail(1, std::string("cannot make a pipe: ") + std::strerror(errno));
            return false;
        }
        pid_t pid = fork();
        if (pid < 0) {
            close(pipefd[0]);
            close(pipefd[1]);
            fail(1, "cannot start rank " + std::to_string(k) + ": fork: " + std::strerror(errno));
            return false;
        }
        if (pid == 0) {
            close(pipefd[0]);
            exec_rank(o_, k, argv, envp, pipefd[1], parent);
        }
        setpgid(pid, pid);
        ranks_[size_t(k)].pid = pid;
        ranks_[size_t(k)].running = true;
        close(pipefd[1]);
        int e = 0;
        ssize_t n;
        do n = read(pipefd[0], &e, sizeof e);
        while (n < 0 && errno == EINTR);
        close(pipefd[0]);
        if (n == ssize_t(sizeof e)) {
            fail(e == ENOENT ? 127 : 126, "cannot start rank " + std::to_string(k) + ": " + o_.path + ": " +
                                              std::strerror(e));
            return false;
        }
    }
    return true;
}

// Collects every rank that has ended; the first failure decides the status.
void Job::reap() {
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0) return;
        for (size_t k = 0; k < ranks_.size(); k++) {
            Rank &r = ranks_[k];
            if (r.pid != pid || !r.running) continue;
            r.running = false;
            r.status = st;
            if (failed_) break;
            if (WIFSIGNALED(st)) {
                int sig = WTERMSIG(st);
                fail(128 + sig, "rank " + std::to_string(k) + " (pid " + std::to_string(pid) +
                                    ") was killed by signal " + std::to_string(sig) + " (" +
                                    strsignal(sig) + ")");
            } else if (WEXITSTATUS(st) != 0) {
                fail(WEXITSTATUS(st), "rank " + std::to_string(k) + " (pid " + std::to_string(pid) +
                                          ") exited with status " + std::to_string(WEXITSTATUS(st)));
            } else if (!go_ && ended_early_ < 0) {
                ended_early_ = int(k);
            }
            break;
        }
    }
}

void Job::check_startup(double t) {
    if (go_ || failed_) return;
    char *b = static_cast<char *>(seg_.base);
    const uint32_t arrived = shared_word(b, ARRIVED).load(std::memory_order_acquire);
    if (arrived > 0 && t_first_arrival_ < 0) t_first_arrival_ = t;
    if (arrived > 0 && ended_early_ >= 0) {
        const Rank &r = ranks_[size_t(ended_early_)];
        fail(1, "rank " + std::to_string(ended_early_) + " (pid " + std::to_string(r.pid) +
                    ") ended before the start-up completed, so the other ranks cannot start");
        return;
    }
    const uint32_t ready = shared_word(b, READY).load(std::memory_order_acquire);
    if (ready >= uint32_t(o_.np)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        shared_word(b, GO).store(1, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        go_ = true;
        unlink_segment(seg_); // every rank has mapped it
        return;
    }
    const double bound = o_.startup_timeout > 0 ? o_.startup_timeout : 60.0 + o_.np;
    if (t_first_arrival_ >= 0 && t - t_first_arrival_ > bound) {
        int published = 0;
        for (int k = 0; k < o_.np; k++)
            if (get64(b + seg_.records + size_t(k) * IPROC_DEFAULT_SIZE, P_PROCID) != 0) published++;
        char text[256];
        std::snprintf(text, sizeof text,
                      "start-up did not complete within %g s of the first arrival: %d of %d ranks "
                      "arrived, %u of %d ready",
                      bound, published, o_.np, ready, o_.np);
        fail(1, text);
    }
}

void Job::fail(int status, const std::string &why) {
    if (failed_) return;
    failed_ = true;
    status_ = status;
    message("%s", why.c_str());
}

void Job::terminate_all() {
    for (const Rank &r : ranks_)
        if (r.running) {
            kill(-r.pid, SIGTERM);
            kill(r.pid, SIGTERM);
        }
    const double deadline = now() + GRACE_SECONDS;
    while (any_running() && now() < deadline) {
        pollfd pf{sigfd_, POLLIN, 0};
        poll(&pf, 1, 50);
        signalfd_siginfo si;
        while (read(sigfd_, &si, sizeof si) > 0) {}
        reap();
    }
    // Whatever is left, and anything a rank started in its group.
    for (const Rank &r : ranks_) {
        if (r.pid <= 0) continue;
        kill(-r.pid, SIGKILL);
        if (r.running) kill(r.pid, SIGKILL);
    }
    const double hard = now() + 5.0;
    while (any_running() && now() < hard) {
        pollfd pf{sigfd_, POLLIN, 0};
        poll(&pf, 1, 50);
        signalfd_siginfo si;
        while (read(sigfd_, &si, sizeof si) > 0) {}
        reap();
    }
}

void Job::finish(int status) {
    terminate_all();
    unlink_segment(seg_);
    sweep_job_segments(seg_.jobid);
    std::fflush(stdout);
    std::exit(status);
}

int Job::run(const std::vector<std::string> &env) {
    sigset_t set = handled_signals();
    sigfd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sigfd_ < 0) {
        fail(1, std::string("signalfd: ") + std::strerror(errno));
        finish(status_);
    }
    t_start_ = now();
    if (!start_ranks(env)) finish(status_);

    for (;;) {
        const double t = now();
        if (o_.timeout > 0 && t - t_start_ > o_.timeout && !failed_) {
            char text[128];
            std::snprintf(text, sizeof text, "the job did not finish within --timeout %g s", o_.timeout);
            fail(124, text);
        }
        if (!failed_) check_startup(now());
        if (!failed_ && go_ && o_.via_daemon) {
            std::string error;
            int moved = relay_pass(seg_, o_.np, error);
            if (moved < 0) fail(1, "daemon relay: " + error);
            else if (moved > 0) t_relayed_ = now();
        }
        if (failed_) finish(status_);
        if (!any_running()) {
            if (ended_early_ >= 0 && t_first_arrival_ >= 0 && !go_) {
                fail(1, "rank " + std::to_string(ended_early_) + " ended before the start-up completed");
                finish(status_);
            }
            finish(0);
        }
        // Short waits while start-up or the relay needs watching.
        int wait_ms = (!go_) ? 5 : (o_.via_daemon ? 1 : 200);
        // While fragments flow the relay only yields between passes, so that
        // a message does not wait a whole sleep at every hop.
        if (go_ && o_.via_daemon && now() - t_relayed_ < RELAY_BUSY_SECONDS) {
            wait_ms = 0;
            sched_yield();
        }
        pollfd pf{sigfd_, POLLIN, 0};
        poll(&pf, 1, wait_ms);
        signalfd_siginfo si;
        while (read(sigfd_, &si, sizeof si) == ssize_t(sizeof si)) {
            const int sig = int(si.ssi_signo);
            if (sig == SIGCHLD) continue;
            fail(128 + sig, std::string("received ") + strsignal(sig) + ", ending the job");
        }
        reap();
    }
}

} // namespace

int run_job(const Options &o, Segment &seg, const std::vector<std::string> &env) {
    Job job(o, seg);
    return job.run(env);
}

} // namespace mpirun
