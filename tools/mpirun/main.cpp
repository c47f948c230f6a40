// mpirun -np N [--timeout S] [--startup-timeout S] [--no-shm] [--via-daemon] [--no-spawn] [--universe N]
//        [--ic ibal|mx|tcp] [--rdma-local] [--cache-stats] prog [args...]
#include "mpirun.h"

#include "hosts.h"
#include "interconnect.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace mpirun {

constexpr const char *USAGE =
    "usage: mpirun -np N [-hosts H1,H2,... | -hostfile FILE] [--rsh CMD] [--timeout S] [--startup-timeout S]\n"
    "              [--no-shm] [--via-daemon] [--no-spawn] [--universe N] [--ic ibal|mx|tcp] [--rdma-local]\n"
    "              [--cache-stats] prog [args...]";
constexpr int MAX_RANKS = 4096;

const HostHooks *host_hooks = nullptr;
std::string message_prefix;

void message(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fflush(stdout);
    std::fputs("mpirun: ", stderr);
    std::fputs(message_prefix.c_str(), stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(ap);
}

void usage_error(const char *why) {
    if (why) message("%s", why);
    std::fprintf(stderr, "%s\n", USAGE);
    std::exit(2);
}

namespace {

void print_help() {
    std::printf("%s\n\n"
                "  -np N                 start N ranks on this host\n"
                "  --timeout S           end the job when it runs longer than S seconds\n"
                "  --startup-timeout S   bound of the start-up, from the first rank's arrival\n"
                "                        (default 60 s plus 1 s per rank)\n"
                "  --no-shm              ranks share no memory: peers use the network transport\n"
                "  --no-spawn            do not serve MPI_Comm_spawn (dynamic processes off)\n"
                "  --universe N          MPI_UNIVERSE_SIZE (default: the processors, at least -np)\n"
                "  --via-daemon          peers that share no memory go through mpirun's relay\n"
                "                        (on one host: implies --no-shm)\n"
                "  -hosts H1,H2,...      run across these hosts, ranks in blocks (evenly)\n"
                "  -hostfile FILE        hosts one a line, 'host', 'host N' or 'host slots=N'\n"
                "  --rsh CMD             remote-start command (default ssh, or MPIRUN_RSH),\n"
                "                        run as CMD HOST mpirun --host-daemon\n"
                "  --ic NAME             interconnect between hosts: ibal (InfiniBand), mx (Myrinet)\n"
                "                        or tcp (default: the best one installed in MPI_ROOT/lib)\n"
                "  --rdma-local          ranks of one host share no memory and talk over the RDMA\n"
                "                        interconnect too\n"
                "  --cache-stats         every rank that talks over the RDMA interconnect prints the\n"
                "                        statistics of its memory-registration cache at MPI_Finalize\n"
                "                        (the cache serves ibal)\n\n"
                "Environment: MPI_SHMEMSIZE (shared heap per rank, bytes with K/M/G),\n"
                "MPI_SHMEMCNTL (NENV[,NFRAG]: mailbox slots and fragments per rank),\n"
                "MPIRUN_JOBID (job id to use instead of a generated one).\n\n"
                "Exit status: 0 when every rank exits 0; else the first failing rank's status\n"
                "(128 + signal when a signal ended it), 124 when --timeout ran out, 1 for a\n"
                "start-up failure, 127 or 126 for a missing or non-executable program, 2 for\n"
                "bad arguments.\n",
                USAGE);
}

bool parse_seconds(const char *text, double &out) {
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno || !(v > 0) || v > 1e7) return false;
    out = v;
    return true;
}

Options parse_args(int argc, char **argv) {
    Options o;
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        auto value = [&](const char *opt) -> const char * {
            if (i + 1 >= argc) {
                std::string why = std::string(opt) + " needs a value";
                usage_error(why.c_str());
            }
            return argv[++i];
        };
        if (!std::strcmp(a, "-np") || !std::strcmp(a, "-n")) {
            const char *v = value(a);
            char *end = nullptr;
            errno = 0;
            long n = std::strtol(v, &end, 10);
            if (end == v || *end || errno || n < 1 || n > MAX_RANKS) {
                std::string why = std::string("bad rank count '") + v + "' (1 to " + std::to_string(MAX_RANKS) + ")";
                usage_error(why.c_str());
            }
            o.np = int(n);
        } else if (!std::strcmp(a, "--timeout")) {
            const char *v = value(a);
            if (!parse_seconds(v, o.timeout)) usage_error("bad --timeout value");
        } else if (!std::strcmp(a, "--startup-timeout")) {
            const char *v = value(a);
            if (!parse_seconds(v, o.startup_timeout)) usage_error("bad --startup-timeout value");
        } else if (!std::strcmp(a, "--no-shm")) {
            o.no_shm = true;
        } else if (!std::strcmp(a, "--no-spawn")) {
            o.dynproc = false;
        } else if (!std::strcmp(a, "--universe")) {
            const char *v = value(a);
            char *end = nullptr;
            errno = 0;
            long n = std::strtol(v, &end, 10);
            if (end == v || *end || errno || n < 1 || n > (1L << 20)) usage_error("bad --universe value");
            o.universe = int(n);
        } else if (!std::strcmp(a, "--ic")) {
            const char *v = value(a);
            if (!parse_ic(v, o.ic)) usage_error("bad --ic value (ibal, mx or tcp)");
        } else if (!std::strcmp(a, "--rdma-local")) {
            o.rdma_local = true;
        } else if (!std::strcmp(a, "--cache-stats")) {
            o.cache_stats = true;
        } else if (!std::strcmp(a, "--via-daemon")) {
            o.via_daemon = true;
        } else if (!std::strcmp(a, "-hosts") || !std::strcmp(a, "--hosts")) {
            o.hosts = value(a);
        } else if (!std::strcmp(a, "-hostfile") || !std::strcmp(a, "--hostfile")) {
            o.hostfile = value(a);
        } else if (!std::strcmp(a, "--rsh")) {
            o.rsh = value(a);
            o.rsh_given = true;
        } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
            print_help();
            std::exit(0);
        } else if (!std::strcmp(a, "--")) {
            i++;
            break;
        } else if (a[0] == '-') {
            std::string why = std::string("unknown option '") + a + "'";
            usage_error(why.c_str());
        } else {
            break;
        }
    }
    if (o.np == 0) usage_error(i < argc ? "-np N is required" : nullptr);
    if (i >= argc) usage_error("no program given");
    o.program = argv[i];
    for (i++; i < argc; i++) o.args.push_back(argv[i]);
    return o;
}

// Finds the program as execvp would; false with the status and reason.
bool resolve_program(Options &o, int &status, std::string &why) {
    auto usable = [](const std::string &p, int &err) {
        struct stat st{};
        if (stat(p.c_str(), &st) != 0) {
            err = errno;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            err = EISDIR;
            return false;
        }
        if (access(p.c_str(), X_OK) != 0) {
            err = errno;
            return false;
        }
        return true;
    };
    int err = ENOENT;
    if (o.program.find('/') != std::string::npos) {
        if (usable(o.program, err)) {
            o.path = o.program;
            return true;
        }
    } else {
        const char *path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
        size_t pos = 0;
        int seen = ENOENT;
        for (;;) {
            size_t colon = dirs.find(':', pos);
            std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
            std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + o.program;
            int e = 0;
            if (usable(cand, e)) {
                o.path = cand;
                return true;
            }
            if (e != ENOENT && e != ENOTDIR) seen = e;
            if (colon == std::string::npos) break;
            pos = colon + 1;
        }
        err = seen;
        if (err == ENOENT) {
            status = 127;
            why = o.program + ": command not found";
            return false;
        }
    }
    status = err == ENOENT || err == ENOTDIR ? 127 : 126;
    why = o.program + ": " + std::strerror(err);
    return false;
}

bool valid_jobid(const std::string &id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

std::string make_jobid() {
    unsigned r = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &r, sizeof r) != ssize_t(sizeof r)) r = 0;
        close(fd);
    }
    if (r == 0) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        r = unsigned(ts.tv_nsec) ^ unsigned(ts.tv_sec);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "vx%dx%08x", int(getpid()), r);
    return buf;
}

// The installation root: the directory above the one holding mpirun.
std::string own_root() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    std::string p = exe;
    for (int up = 0; up < 2; up++) {
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) return "";
        p.erase(slash == 0 ? 1 : slash);
    }
    return p;
}

// The ranks' installation root: MPI_ROOT when set, else mpirun's own.
std::string job_root() {
    const char *r = std::getenv("MPI_ROOT");
    return r && *r ? std::string(r) : own_root();
}

const Options *job_options = nullptr;

// The ranks' environment: mpirun's own, with the job id, MPI_ROOT and where
// the interconnect's library lies.
std::vector<std::string> env_for_ranks(const std::string &jobid) {
    std::vector<std::string> env;
    bool have_root = false;
    const std::string root = job_root();
    for (char **e = environ; *e; e++) {
        if (!std::strncmp(*e, "MPI_PROC=", 9) || !std::strncmp(*e, "MPI_JOBID=", 10) ||
            !std::strncmp(*e, "MPIRUN_JOBID=", 13))
            continue;
        if (!std::strncmp(*e, "MPI_ROOT=", 9)) have_root = true;
        env.push_back(*e);
    }
    env.push_back("MPI_JOBID=" + jobid);
    if (!have_root && !root.empty()) env.push_back("MPI_ROOT=" + root);
    ic_env(*job_options, root, env);
    return env;
}

} // namespace
} // namespace mpirun

int main(int argc, char **argv) {
    using namespace mpirun;
    if (argc == 2 && !std::strcmp(argv[1], "--host-daemon")) run_host_daemon();
    Options o = parse_args(argc, argv);
    int status = 0;
    std::string why;
    if (!resolve_program(o, status, why)) {
        message("%s", why.c_str());
        return status;
    }
    if (!choose_ic(o, job_root(), why)) {
        message("%s", why.c_str());
        return 2;
    }
    job_options = &o;
    Sizing sizing;
    if (!read_sizing(sizing, why)) {
        message("%s", why.c_str());
        return 1;
    }

    // From here every way out goes through the supervision loop's clean-up;
    // signals wait in the signalfd until then.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Segment seg;
    if (const char *id = std::getenv("MPIRUN_JOBID")) {
        if (!valid_jobid(id)) {
            message("MPIRUN_JOBID=%s: a job id is 1 to 64 letters, digits, '_', '-' or '.'", id);
            return 1;
        }
        seg.jobid = id;
    } else {
        seg.jobid = make_jobid();
    }
    if (!o.hosts.empty() || !o.hostfile.empty()) run_hosts_job(o, sizing, seg.jobid, env_for_ranks(seg.jobid));
    if (!make_segment(o, sizing, seg, why)) {
        message("%s", why.c_str());
        unlink_segment(seg);
        return 1;
    }

    std::vector<std::string> env = env_for_ranks(seg.jobid);
    spawn_setup(o, sizing, seg.jobid, env);
    return run_job(o, seg, env);
}
