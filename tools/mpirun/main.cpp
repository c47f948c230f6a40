// mpirun [options] prog [args...] [: -np N prog2 [args...] ...]: the launcher (the options: print_help).
#include "mpirun.h"

#include "hosts.h"
#include "interconnect.h"
#include "mpi.h"
#include "qvmp/config.h"
#include "qvmp/envreg.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Turns the launcher's command line into a settled job and starts it. parse_args applies a table
// of option rows to one Options object and splits the programs at each lone ':'; settle_ranks then
// fixes the rank counts and the host list. main resolves each program to a path, picks the
// interconnect and the sizing, blocks the signals, and takes either the multi-host path or the
// shared segment and run_job on this host. The order matters: env_for_ranks reads the options
// through job_options, which main sets once paths and interconnect are settled. Bad arguments end
// the process with status 2 before any of this starts.
extern char **environ;

namespace mpirun {

constexpr const char *USAGE =
    "usage: mpirun [-np N] [-hosts H1[:S],H2,... | -hostfile FILE] [-ppn N] [--rsh CMD] [--timeout S]\n"
    "              [--startup-timeout S] [-x VAR[=VALUE]] [-genv VAR VALUE] [-genvlist VAR,...] [-wdir DIR]\n"
    "              [-l] [--no-shm] [--via-daemon] [--no-spawn] [--universe N] [--ic ibal|mx|tcp] [--rdma-local]\n"
    "              [--ha] [--ha-rebuild] [--ha-port-failover] [--cache-stats]\n"
    "              prog [args...] [: -np N prog2 [args...] ...]";
constexpr int MAX_RANKS = 4096;

const HostHooks *host_hooks = nullptr;
// parse_args replaces this with the last component of argv[0]; an empty argv[0] leaves the
// default.
std::string own_name = "mpirun";  // as the user called it (mpiexec is a second name)

// The usage line under the name the user called.
std::string usage_text() {
    // The literal head of USAGE is cut off by its length and written again with own_name, so
    // "usage: mpirun [-np N]" becomes "usage: mpiexec [-np N]". USAGE must keep starting with
    // exactly that text, or the cut falls in the wrong place.
    std::string u = USAGE;
    return "usage: " + own_name + u.substr(std::strlen("usage: mpirun"));
}

// Does not return: callers go on to use their values without another check because a bad one has
// ended the process here with status 2. A null reason prints the usage alone.
void usage_error(const char *why) {
    if (why) message("%s", why);
    std::fprintf(stderr, "%s\n", usage_text().c_str());
    std::exit(2);
}

namespace {

void print_help() {
    // The whole help is one printf format whose only argument is the usage text, so a literal
    // percent sign added to it has to be doubled.
    std::printf("%s\n\n"
                "  -np N, -n N           start N ranks (default: the hosts' slots, or this host's\n"
                "                        processors)\n"
                "  prog1 args : -np M prog2 args\n"
                "                        several programs in one job, ranks in that order\n"
                "  --timeout S           end the job when it runs longer than S seconds\n"
                "  --startup-timeout S   bound of the start-up: on one host from the first rank's\n"
                "                        arrival (default 60 s plus 1 s per rank); across hosts,\n"
                "                        of every host daemon's start too (default 30 s)\n"
                "  --no-shm              ranks share no memory: peers use the network transport\n"
                "  --no-spawn            do not serve MPI_Comm_spawn (dynamic processes off)\n"
                "  --universe N          MPI_UNIVERSE_SIZE (default: the processors, at least -np)\n"
                "  --via-daemon          peers that share no memory go through mpirun's relay\n"
                "                        (on one host: implies --no-shm)\n"
                "  -hosts H1[:S],H2,...  run across these hosts (-host, --host, -H): ranks in\n"
                "                        blocks, up to S on a host that names its slots, else evenly\n"
                "                        (a host listed n times has n slots)\n"
                "  -hostfile FILE        hosts one a line, 'host', 'host N', 'host:N' or\n"
                "                        'host slots=N' (-machinefile, -f, --hostfile)\n"
                "  -ppn N                N ranks on each host (--npernode)\n"
                "  --rsh CMD             remote-start command (default ssh, or MPIRUN_RSH),\n"
                "                        run as CMD HOST mpirun --host-daemon\n"
                "  --ic NAME             interconnect between hosts: ibal (InfiniBand), mx (Myrinet)\n"
                "                        or tcp (default: the best one installed in MPI_ROOT/lib)\n"
                "  --rdma-local          ranks of one host share no memory and talk over the RDMA\n"
                "                        interconnect too\n"
                "  -x VAR[=VALUE]        pass VAR (mpirun's value, or VALUE) to the ranks (-e)\n"
                "  -genv VAR VALUE       set VAR to VALUE for the ranks (-env, --env)\n"
                "  -genvlist A,B,...     pass only these of mpirun's variables (with those of -x\n"
                "                        and -genv; by default the ranks get all of mpirun's)\n"
                "  -wdir DIR             the ranks' working directory (--wdir, -wd)\n"
                "  -l                    '[rank] ' before every line the ranks write (--tag-output)\n"
                "  --ha                  high-availability mode: a peer whose connection ends is\n"
                "                        marked failed instead of ending the rank (implies --no-shm)\n"
                "  --ha-rebuild          --ha, and MPI_Comm_dup rebuilds a communicator over the\n"
                "                        members that can still reach one another\n"
                "  --ha-port-failover    the ranks get MPI_HA_NW_PORT_FAILOVER=1 (with or without\n"
                "                        --ha or --ha-rebuild)\n"
                "  --cache-stats         every rank that talks over the RDMA interconnect prints the\n"
                "                        statistics of its memory-registration cache at MPI_Finalize\n"
                "                        (the cache serves ibal)\n"
                "  -V, --version         print the version\n"
                "  -h, --help            print this help\n"
                "  --help-env            list the environment variables read, with their defaults\n\n"
                "Environment: MPI_SHMEMSIZE (shared heap per rank, bytes with K/M/G, 128K to 1G;\n"
                "default: 1G, less with many ranks or little room in /dev/shm),\n"
                "MPI_SHMEMCNTL (NENV[,NFRAG]: mailbox slots and fragments per rank),\n"
                "MPIRUN_JOBID (job id to use instead of a generated one).\n\n"
                "Exit status: 0 when every rank exits 0; else the first failing rank's status\n"
                "(128 + signal when a signal ended it), 124 when --timeout ran out, 128 + signal\n"
                "when mpirun got one, 141 when the reader of its output has gone, 1 for a\n"
                "start-up failure, 127 or 126 for a missing or non-executable program, 2 for\n"
                "bad arguments.\n",
                usage_text().c_str());
}

// Accepts the text only as a whole: "1.5" passes, "5s" and "0" do not. On failure out keeps its
// old value.
bool parse_seconds(const char *text, double &out) {
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    // Written as !(v > 0) rather than v <= 0 so that NaN, which strtod accepts, is refused too;
    // infinity falls to the upper bound.
    if (end == text || *end != '\0' || errno || !(v > 0) || v > 1e7) return false;
    out = v;
    return true;
}

// Both bounds are inclusive and out is written only on success. The range test comes before the
// narrowing to int, so hi must itself fit an int; errno catches numbers too large even for long.
bool parse_count(const char *text, long lo, long hi, int &out) {
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (end == text || *end || errno || n < lo || n > hi) return false;
    out = int(n);
    return true;
}

// Gives 1 to MAX_RANKS or ends the process, which leaves 0 free to mean "no count given" in
// App::np.
int rank_count(const char *v) {
    int n = 0;
    if (!parse_count(v, 1, MAX_RANKS, n))
        usage_error(("bad rank count '" + std::string(v) + "' (1 to " + std::to_string(MAX_RANKS) + ")").c_str());
    return n;
}

bool valid_var(const std::string &name) {
    // The casts matter: the character functions are undefined for negative char values. Since '='
    // cannot pass, the first '=' in a stored "NAME=value" is always the separator, which
    // env_for_ranks depends on.
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

void set_var(Options &o, const std::string &name, const std::string &value, const char *opt) {
    if (!valid_var(name)) usage_error((std::string(opt) + ": bad variable name '" + name + "'").c_str());
    // Appended without looking for an earlier setting of the same name; env_for_ranks applies the
    // list in order, so the later one replaces the earlier.
    o.env_set.push_back(name + "=" + value);
}

[[noreturn]] void print_version() {
    std::printf("%s (Vantrel MPI) %s, MPI %d.%d\n", own_name.c_str(), VXMPI_VERSION, MPI_VERSION, MPI_SUBVERSION);
    std::exit(0);
}

// The options, one row each: the names it answers to, the values it takes
// and what it sets.
struct OptionRow {
    // values is how many arguments follow the option; parse_args checks that they exist before it
    // calls apply. v points at the first of them and name is the spelling the user typed, for
    // error texts. A row with 0 values must not read v, which may then be at the null that ends
    // argv.
    std::vector<const char *> names;
    int values;
    void (*apply)(Options &o, const char *const *v, const char *name);
};

const std::vector<OptionRow> &option_rows() {
    // Built once and kept for the life of the process, so the row pointers find_option returns
    // stay valid. The lambdas must stay without captures to convert to the plain function pointer
    // in OptionRow.
    static const std::vector<OptionRow> rows = {
        {{"-np", "-n", "--np", "--n"}, 1, [](Options &o, const char *const *v, const char *) { o.np = rank_count(v[0]); }},
        {{"--timeout"}, 1,
         [](Options &o, const char *const *v, const char *) {
             if (!parse_seconds(v[0], o.timeout)) usage_error("bad --timeout value");
         }},
        {{"--startup-timeout"}, 1,
         [](Options &o, const char *const *v, const char *) {
             if (!parse_seconds(v[0], o.startup_timeout)) usage_error("bad --startup-timeout value");
         }},
        {{"--no-shm"}, 0, [](Options &o, const char *const *, const char *) { o.no_shm = true; }},
        {{"--no-spawn"}, 0, [](Options &o, const char *const *, const char *) { o.dynproc = false; }},
        {{"--universe"}, 1,
         [](Options &o, const char *const *v, const char *) {
             // The upper bound is 1048576, far above MAX_RANKS: the universe may be larger than
             // what one job can start.
             if (!parse_count(v[0], 1, 1L << 20, o.universe)) usage_error("bad --universe value");
         }},
        {{"--ic"}, 1,
         [](Options &o, const char *const *v, const char *) {
             if (!parse_ic(v[0], o.ic)) usage_error("bad --ic value (ibal, mx or tcp)");
         }},
        {{"--rdma-local"}, 0, [](Options &o, const char *const *, const char *) { o.rdma_local = true; }},
        {{"--via-daemon"}, 0, [](Options &o, const char *const *, const char *) { o.via_daemon = true; }},
        {{"--cache-stats"}, 0, [](Options &o, const char *const *, const char *) { o.cache_stats = true; }},
        {{"--ha"}, 0,
         [](Options &o, const char *const *, const char *) {
             // The bits are or-ed in, so the high-availability options combine in any order.
             // --ha-port-failover adds its own bit only and leaves shared memory as it was.
             o.ha |= HA_MODE;
             o.no_shm = true;  // the library talks over TCP in this mode
         }},
        {{"--ha-rebuild"}, 0,
         [](Options &o, const char *const *, const char *) {
             o.ha |= HA_MODE | HA_REBUILD;
             o.no_shm = true;
         }},
        {{"--ha-port-failover"}, 0,
         [](Options &o, const char *const *, const char *) { o.ha |= HA_PORT_FAILOVER; }},
        {{"-hosts", "--hosts", "-host", "--host", "-H"}, 1,
         [](Options &o, const char *const *v, const char *) { o.hosts = v[0]; }},
        {{"-hostfile", "--hostfile", "-machinefile", "--machinefile", "-f"}, 1,
         [](Options &o, const char *const *v, const char *) { o.hostfile = v[0]; }},
        {{"-ppn", "--ppn", "-npernode", "--npernode"}, 1,
         [](Options &o, const char *const *v, const char *) { o.ppn = rank_count(v[0]); }},
        {{"--rsh"}, 1,
         [](Options &o, const char *const *v, const char *) {
             o.rsh = v[0];
             o.rsh_given = true;
         }},
        {{"-x", "-e"}, 1,
         [](Options &o, const char *const *v, const char *name) {
             std::string t = v[0];
             size_t eq = t.find('=');
             // Split at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets it to the empty
             // string.
             if (eq != std::string::npos) return set_var(o, t.substr(0, eq), t.substr(eq + 1), name);
             const char *mine = std::getenv(t.c_str());
             if (!valid_var(t)) usage_error(("-x: bad variable name '" + t + "'").c_str());
             // mpirun's value is stored as a setting, not just as a name, so it survives the
             // -genvlist filter and takes its turn in order with -genv.
             if (mine) set_var(o, t, mine, name);
             else o.env_names.push_back(t);  // unset here: nothing to pass, nothing to drop
         }},
        {{"-genv", "-env", "--env"}, 2,
         [](Options &o, const char *const *v, const char *name) { set_var(o, v[0], v[1], name); }},
        {{"-genvlist", "--env-list"}, 1,
         [](Options &o, const char *const *v, const char *name) {
             // Turns on the filter in env_for_ranks; the names add up when the option is repeated.
             // For "A,B" the first round takes "A" and moves pos to 2, the second finds no comma,
             // takes "B" and stops. An empty piece, as in "A,,B" or "A,", is refused by valid_var.
             o.env_only = true;
             std::string t = v[0];
             for (size_t pos = 0;;) {
                 size_t comma = t.find(',', pos);
                 std::string var = t.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                 if (!valid_var(var)) usage_error((std::string(name) + ": bad variable name '" + var + "'").c_str());
                 o.env_names.push_back(var);
                 if (comma == std::string::npos) break;
                 pos = comma + 1;
             }
         }},
        {{"-wdir", "--wdir", "-wd"}, 1,
         [](Options &o, const char *const *v, const char *name) {
             o.wdir = v[0];
             // Later code takes an empty wdir to mean that the option was not given, so an empty
             // value must be stopped here.
             if (o.wdir.empty()) usage_error((std::string(name) + " needs a directory").c_str());
         }},
        {{"-l", "--tag-output", "-prepend-rank", "--prepend-rank"}, 0,
         [](Options &o, const char *const *, const char *) { o.tag_output = true; }},
        {{"-V", "--version", "-version"}, 0, [](Options &, const char *const *, const char *) { print_version(); }},
        {{"-h", "-help", "--help"}, 0,
         [](Options &, const char *const *, const char *) {
             // Acts as soon as the option is reached: errors in the options before it are still
             // reported, what follows is never looked at, and no program is needed.
             print_help();
             std::exit(0);
         }},
        {{"--help-env"}, 0,
         [](Options &, const char *const *, const char *) {
             qvmp::env::print_help(stdout);
             std::exit(0);
         }},
    };
    return rows;
}

const OptionRow *find_option(const char *a) {
    // Compares whole words, so neither abbreviations nor the form "--timeout=5" match; the value
    // has to be the next argument.
    for (const OptionRow &r : option_rows())
        for (const char *n : r.names)
            if (!std::strcmp(a, n)) return &r;
    return nullptr;
}

// Must list the same names as the rank-count row of option_rows: parse_args uses that row before
// the first program and this test after a ':'.
bool is_rank_count_option(const char *a) {
    return !std::strcmp(a, "-np") || !std::strcmp(a, "-n") || !std::strcmp(a, "--np") || !std::strcmp(a, "--n");
}

// mpirun [options] prog args [: -np N prog2 args ...]: the options before
// the first program are the job's; a later program takes only its count.
Options parse_args(int argc, char **argv) {
    Options o;
    // Done before any option is read, so that every usage message already carries the right name:
    // "/usr/bin/mpiexec" gives "mpiexec".
    if (const char *slash = std::strrchr(argv[0], '/')) own_name = slash + 1;
    else if (*argv[0]) own_name = argv[0];
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        // Ends the options, so that a first program whose name starts with '-' can be given.
        if (!std::strcmp(a, "--")) {
            i++;
            break;
        }
        if (a[0] != '-') break;
        const OptionRow *row = find_option(a);
        if (!row) usage_error(("unknown option '" + std::string(a) + "'").c_str());
        // The last value sits at i + values and must be below argc: an option at 3 with two values
        // needs arguments 4 and 5, so argc of at least 6.
        if (i + row->values >= argc) usage_error((std::string(a) + " needs a value").c_str());
        row->apply(o, argv + i + 1, a);
        // Skips the values only; the loop's own increment steps over the option.
        i += row->values;
    }
    // A bare call shows the usage without a complaint.
    if (i >= argc) usage_error(argc > 1 ? "no program given" : nullptr);
    // The programs, each ended by a lone ':'.
    int np = o.np;
    for (bool first = true;; first = false) {
        if (!first) {
            // The -np among the job's options counts for the first program only; a later one
            // without its own count keeps 0 until settle_ranks decides.
            np = 0;
            while (i < argc && argv[i][0] == '-') {
                if (!is_rank_count_option(argv[i]))
                    usage_error(("after ':' only -np N may come before a program; '" + std::string(argv[i]) +
                                 "' belongs before the first program").c_str());
                if (i + 1 >= argc) usage_error((std::string(argv[i]) + " needs a value").c_str());
                np = rank_count(argv[i + 1]);
                i += 2;
            }
            if (i >= argc) usage_error("no program after ':'");
        }
        App app;
        // The arguments run to the next word that is exactly ":", so "a:b" stays an ordinary
        // argument. "-np 2 a x : -np 3 b" gives a with 2 ranks and the argument x, then b with 3
        // ranks and none.
        app.program = argv[i++];
        app.np = np;
        while (i < argc && std::strcmp(argv[i], ":") != 0) app.args.push_back(argv[i++]);
        o.apps.push_back(std::move(app));
        if (i >= argc) break;
        i++;  // the ':'
        // A ':' at the very end promises a program that does not come, so it is an error rather
        // than ignored.
        if (i >= argc) usage_error("no program after ':'");
    }
    return o;
}

// The rank count and the hosts: -np, or per program; without them the
// slots of the hosts (-ppn each, a host without slots counting one), or the
// processors of this host.
void settle_ranks(Options &o) {
    if (!o.hosts.empty() && !o.hostfile.empty()) usage_error("-hosts and -hostfile exclude each other");
    std::string error;
    if (!o.hosts.empty() || !o.hostfile.empty()) {
        if (!(o.hostfile.empty() ? parse_host_list(o.hosts, o.host_list, error)
                                 : read_host_file(o.hostfile, o.host_list, error))) {
            message("%s", error.c_str());
            std::exit(2);
        }
        // -ppn overrides the slots of every host, including those the list spells out.
        if (o.ppn > 0)
            for (HostEntry &h : o.host_list) h.slots = o.ppn;
        merge_local_hosts(o.host_list, is_local_host);
    }
    // Without a host list -ppn alone is the rank count of this host; 0 means it was not given and
    // the processors decide.
    int dflt = o.ppn;
    if (!o.host_list.empty()) {
        long sum = 0;
        // "A:4,B" gives 4 + 1 = 5 ranks. The sum is kept in a long and capped before it is
        // narrowed to int.
        for (const HostEntry &h : o.host_list) sum += h.slots > 0 ? h.slots : 1;
        dflt = int(std::min<long>(sum, MAX_RANKS));
    } else if (dflt == 0) {
        cpu_set_t set;
        // The affinity mask counts the processors this process may run on, so under a limit to two
        // of them the default is 2 ranks. If the call fails, the online processors are used; the
        // clamp turns a failed sysconf's -1 into 1.
        dflt = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(sysconf(_SC_NPROCESSORS_ONLN));
        dflt = std::clamp(dflt, 1, MAX_RANKS);
    }
    long total = 0;
    for (App &a : o.apps) {
        // The default fills the machine only for a single program; among several, one without a
        // count gets one rank. "a : -np 3 b" makes 1 + 3 = 4.
        if (a.np == 0) a.np = o.apps.size() == 1 ? dflt : 1;
        total += a.np;
    }
    // Each count has been checked alone, but their sum can still pass the limit, as 4096 + 1 does.
    if (total > MAX_RANKS) usage_error(("more than " + std::to_string(MAX_RANKS) + " ranks in all").c_str());
    // From here on np is the total over all programs, no longer the value of the option.
    o.np = int(total);
    // A list that names only this machine has given the rank count: the job
    // runs on this host as one given without a list.
    if (o.host_list.size() == 1 && o.host_list[0].local) o.host_list.clear();
    o.program = o.apps[0].program;
    o.args = o.apps[0].args;
}

// Finds the program as execvp would; false with the status and reason.
bool resolve_program(App &o, int &status, std::string &why) {
    auto usable = [](const std::string &p, int &err) {
        struct stat st{};
        if (stat(p.c_str(), &st) != 0) {
            err = errno;
            return false;
        }
        // Tested before access, since a searchable directory also passes X_OK.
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
    // An empty word (an unset variable in quotes) names no program; searched
    // for, it would find the first directory of PATH.
    if (o.program.empty()) {
        status = 127;
        why = "the program's name is empty";
        return false;
    }
    int err = ENOENT;
    // A name with a slash is taken as a path and never searched for in PATH.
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
            // An empty element of PATH means the current directory, as in "/bin::/usr/bin"; a PATH
            // that is set but empty is one such element.
            std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + o.program;
            int e = 0;
            if (usable(cand, e)) {
                o.path = cand;
                return true;
            }
            // A file that exists but cannot be used does not end the search, since a later
            // directory may hold a good one. Its error is remembered, so if none does, the result
            // is 126 with "Permission denied", say, instead of 127 "command not found".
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
    // The shell's convention: 127 for a program that is missing, 126 for one that is there but
    // cannot be run.
    status = err == ENOENT || err == ENOTDIR ? 127 : 126;
    why = o.program + ": " + std::strerror(err);
    return false;
}

bool valid_jobid(const std::string &id) {
    // The limits apply to an id from MPIRUN_JOBID; the character set keeps '/' and spaces out. Ids
    // from make_jobid fit it as well.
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
    // 0 stands for "no random number", whether the open or the read failed or 0 was really drawn;
    // the clock then supplies the value.
    if (r == 0) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        r = unsigned(ts.tv_nsec) ^ unsigned(ts.tv_sec);
    }
    char buf[64];
    // Process 1234 with r = 0xab gives "vx1234x000000ab". The process id keeps launchers running
    // at the same time in one process-id space apart even if r repeats.
    std::snprintf(buf, sizeof buf, "vx%dx%08x", int(getpid()), r);
    return buf;
}

// The installation root: the directory above the one holding mpirun.
std::string own_root() {
    char exe[PATH_MAX];
    // readlink writes no terminator, hence the byte held back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    std::string p = exe;
    // The first round drops the program's name, the second its directory: /opt/mpi/bin/mpirun
    // becomes /opt/mpi/bin, then /opt/mpi.
    for (int up = 0; up < 2; up++) {
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) return "";
        // Keeps the slash when it is the first character, so /bin/mpirun ends at "/" and not at an
        // empty string, which means "unknown".
        p.erase(slash == 0 ? 1 : slash);
    }
    return p;
}

// The ranks' installation root: MPI_ROOT when set, else mpirun's own.
std::string job_root() {
    const char *r = qvmp::env::text(qvmp::env::Var::MPI_ROOT_ENV);
    return r && *r ? std::string(r) : own_root();
}

// Must be set before env_for_ranks runs, which follows it without a null check. It points at
// main's own Options, so later changes there are seen here.
const Options *job_options = nullptr;

// The ranks' environment: mpirun's own, with the job id, MPI_ROOT and where
// the interconnect's library lies.
std::vector<std::string> env_for_ranks(const std::string &jobid) {
    std::vector<std::string> env;
    bool have_root = false;
    const std::string root = job_root();
    const Options &o = *job_options;
    auto named = [&o](const char *e) {
        // The '=' right after the name makes the match exact: "PATH" does not match "PATHX=1". It
        // is read only after all characters of the name have matched, so the index stays inside
        // the string.
        for (const std::string &n : o.env_names)
            if (!std::strncmp(e, n.c_str(), n.size()) && e[n.size()] == '=') return true;
        return false;
    };
    for (char **e = environ; *e; e++) {
        // These are dropped even when -genvlist names them: they describe a job that mpirun itself
        // may have been started in. The new job's MPI_JOBID is added below.
        if (!std::strncmp(*e, "MPI_PROC=", 9) || !std::strncmp(*e, "MPI_JOBID=", 10) ||
            !std::strncmp(*e, "MPIRUN_JOBID=", 13) || !std::strncmp(*e, "MPI_APPNUM=", 11))
            continue;
        if (o.env_only && !named(*e)) continue;
        if (!std::strncmp(*e, "MPI_ROOT=", 9)) have_root = true;
        env.push_back(*e);
    }
    // -x and -genv: the last setting of a variable wins.
    for (const std::string &set : o.env_set) {
        // The length includes the '=', so setting A removes "A=1" but not "AB=1". With A=1 and
        // then A=2 the second round erases what the first one added. This comes after the filter,
        // so these settings pass whatever -genvlist says.
        const size_t len = set.find('=') + 1;
        std::erase_if(env, [&](const std::string &e) { return !e.compare(0, len, set, 0, len); });
        if (!set.compare(0, 9, "MPI_ROOT=")) have_root = true;
        env.push_back(set);
    }
    env.push_back("MPI_JOBID=" + jobid);
    // Also reached when -genvlist filtered MPI_ROOT out: the ranks then still get the root that
    // job_root found.
    if (!have_root && !root.empty()) env.push_back("MPI_ROOT=" + root);
    ic_env(*job_options, root, env);
    return env;
}

} // namespace
} // namespace mpirun

int main(int argc, char **argv) {
    using namespace mpirun;
    // Recognised only as the sole argument and before parse_args, whose table has no row for it
    // and would refuse it.
    if (argc == 2 && !std::strcmp(argv[1], "--host-daemon")) run_host_daemon();
    Options o = parse_args(argc, argv);
    // The variables as the ranks will read them: the same compatibility
    // mode, and bad values reported before the job starts.
    qvmp_compat_init(nullptr);
    qvmp_env_load(int(qvmp::env::Side::Mpirun));
    settle_ranks(o);
    int status = 0;
    std::string why;
    // Made absolute before the programs are resolved, because the second try below builds its path
    // from it.
    if (!o.wdir.empty() && o.wdir[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            message("-wdir %s: cannot tell the current directory: %s", o.wdir.c_str(), std::strerror(errno));
            return 2;
        }
        o.wdir = std::string(cwd) + "/" + o.wdir;
    }
    for (App &a : o.apps)
        if (!resolve_program(a, status, why)) {
            // A relative path that mpirun's directory lacks names the program
            // in -wdir's, where it runs (mpirun -wdir run ./a.out).
            App there = a;
            there.program = o.wdir + "/" + a.program;
            // The second try reports into its own variables, so that when both fail the message
            // and the status are those of the path as the user typed it.
            int st = 0;
            std::string no;
            if (!o.wdir.empty() && a.program.find('/') != std::string::npos && a.program[0] != '/' &&
                resolve_program(there, st, no)) {
                a.path = there.path;
                continue;
            }
            message("%s", why.c_str());
            return status;
        }
    // A program given by a relative path stays found from another directory
    // (-wdir, or the one the remote-start command starts in).
    if (!o.wdir.empty() || !o.host_list.empty())
        for (App &a : o.apps)
            if (a.path[0] != '/') {
                // With /home/u as the current directory, ./a.out becomes /home/u/./a.out. Programs
                // found through -wdir are absolute already and are skipped.
                char cwd[PATH_MAX];
                if (getcwd(cwd, sizeof cwd)) a.path = std::string(cwd) + "/" + a.path;
            }
    // Completes the copy of the first program that settle_ranks began; it has to wait until the
    // path is final.
    o.path = o.apps[0].path;
    if (!choose_ic(o, job_root(), why)) {
        message("%s", why.c_str());
        return 2;
    }
    job_options = &o;
    Sizing sizing;
    // Sized for the total of all programs, so settle_ranks must have run.
    if (!read_sizing(sizing, uint32_t(o.np), why)) {
        message("%s", why.c_str());
        return 1;
    }

    // From here every way out goes through the supervision loop's clean-up;
    // signals wait in the signalfd until then.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing mpirun
    // before it can clean up.
    signal(SIGPIPE, SIG_IGN);

    Segment seg;
    if (const char *id = qvmp::env::text(qvmp::env::Var::MPIRUN_JOBID)) {
        if (!valid_jobid(id)) {
            message("MPIRUN_JOBID=%s: a job id is 1 to 64 letters, digits, '_', '-' or '.'", id);
            return 1;
        }
        seg.jobid = id;
    } else {
        seg.jobid = make_jobid();
    }
    // settle_ranks has cleared a list of this machine alone, so such a job takes the one-host path
    // below.
    if (!o.host_list.empty()) run_hosts_job(o, sizing, seg.jobid, env_for_ranks(seg.jobid));
    if (!make_segment(o, sizing, seg, why)) {
        message("%s", why.c_str());
        // make_segment may have failed partway, so the segment is unlinked here too rather than
        // left behind.
        unlink_segment(seg);
        return 1;
    }

    std::vector<std::string> env = env_for_ranks(seg.jobid);
    // Comes before run_job, which gets the same environment list and whose result is mpirun's exit
    // status.
    spawn_setup(o, sizing, seg.jobid, env);
    return run_job(o, seg, env);
}
