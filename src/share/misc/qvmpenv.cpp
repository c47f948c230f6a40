// The registry of environment variables (see qvmp/envreg.h): the rows, the
// one parser, the one report of a bad value, and the listing of
// mpirun --help-env.  Linked into the library and into mpirun alike.
#include "qvmp/envreg.h"
#include "qvmp/config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace qvmp::env {
namespace {

constexpr long kMin = LONG_MIN, kMax = LONG_MAX;

// Row builders: one per type, so that each row reads as one line.
constexpr Row flag(Var id, const char *name, Side side, const char *text, const char *old = nullptr) {
    return Row{id, name, old, Type::Flag, 0, 0, 0, 10, Bad::Ignore, side, "unset", text, nullptr};
}
constexpr Row words(Var id, const char *name, Side side, const char *shown, const char *text,
                    const char *old = nullptr) {
    return Row{id, name, old, Type::Text, 0, 0, 0, 10, Bad::Ignore, side, shown, text, nullptr};
}
constexpr Row number(Var id, const char *name, Side side, long dflt, long lo, long hi, Bad bad,
                     const char *text, const char *old = nullptr, const char *shown = nullptr,
                     const char *bad_msg = nullptr, int base = 10) {
    return Row{id, name, old, Type::Integer, dflt, lo, hi, base, bad, side, shown, text, bad_msg};
}

using V = Var;
constexpr Side L = Side::Library, M = Side::Mpirun, B = Side::Both, P = Side::Platform;

constexpr Row table[] = {
    // Start-up and launch
    words(V::MPI_PROC, "MPI_PROC", L, "set by mpirun",
          "this rank's launch record from mpirun; unset: a job of one"),
    flag(V::MPI_MPIRUN, "MPI_MPIRUN", L, "set by mpirun: the process was started by the launcher"),
    words(V::MPI_JOBID, "MPI_JOBID", P, "set by mpirun", "the job id naming the job's shared segments"),
    words(V::MPI_APPNUM_ENV, "MPI_APPNUM", L, "set by mpirun",
          "the number of this rank's program in a launch of several (0 to 2147483647)"),
    words(V::MPI_ROOT_ENV, "MPI_ROOT", B, "the installation mpirun runs from",
          "the installation root: lib/ for interconnects and algorithms, etc/ for configuration"),
    words(V::MPI_WORKDIR, "MPI_WORKDIR", L, "unset", "the directory a rank changes to before it starts"),
    words(V::MPI_HOSTNAME, "MPI_HOSTNAME", L, "the host's name", "the host name a rank reports"),
    words(V::MPI_APATH, "MPI_APATH", L, "unset", "the program's path as mpirun found it"),
    words(V::MPI_NETADDR, "MPI_NETADDR", L, "unset",
          "ADDR[/MASK]: the address (or a host name) whose interface TCP peers use"),
    flag(V::MPI_RANK_IC, "MPI_RANK_IC", L, "set by the launcher of a resource manager for each rank"),
    words(V::MPIRUN_IC, "MPIRUN_IC", L, "unset", "set by mpirun: its interconnect fields (12 numbers)"),
    words(V::MPIRUN_JOBID, "MPIRUN_JOBID", M, "generated", "the job id to use instead of a generated one"),
    words(V::MPIRUN_RSH, "MPIRUN_RSH", M, "ssh", "the remote-start command (as --rsh)"),
    flag(V::RMS_RANK, "RMS_RANK", L, "set by a resource manager for each rank"),
    flag(V::SLURM_PROCID, "SLURM_PROCID", L, "set by SLURM: MPI_Abort signals as under srun"),
    words(V::MP_GANG, "MP_GANG", L, "unset", "ON or OFF; set but empty ends MPI_Init"),
    words(V::MPI_TMPDIR, "MPI_TMPDIR", L, "TMPDIR, or /tmp", "the directory for temporary files"),
    words(V::VXMPI_QVCOMPAT, "VXMPI_QVCOMPAT", L, "none",
          "old-name compatibility: none, warn, nowarn, pedantic or error"),
    words(V::MPI_FLAGS, "MPI_FLAGS", P, "unset", "comma-separated run-time option letters"),
    flag(V::MPI_USETV, "MPI_USETV", P, "start under the debugger (as MPI_FLAGS option tv)"),
    words(V::MPI_TVSL, "MPI_TVSL", L, "unset", "the debugger's support library"),
    words(V::MPI_MT_FLAGS, "MPI_MT_FLAGS", L, "unset", "the thread level and progress options of the threaded library"),
    // Shared memory
    number(V::VXMP_FRAGSIZE, "VXMP_FRAGSIZE", B, 16384, 1, 1L << 30, Bad::Ignore,
           "bytes of one shared-memory fragment, raised to whole pages", "QVMP_FRAGSIZE",
           "L2 cache / 16, 4 to 16 pages"),
    number(V::VXMP_FRAGNUM, "VXMP_FRAGNUM", L, 7, 1, 7, Bad::Ignore,
           "fragments a long shared-memory message may hold at once"),
    words(V::MPI_SHMEMSIZE, "MPI_SHMEMSIZE", M, "1G, less with many ranks",
          "shared heap per rank in bytes (K, M or G suffix), 128K to 1G"),
    words(V::MPI_SHMEMCNTL, "MPI_SHMEMCNTL", M, "64 slots (fewer past 17 ranks)",
          "NENV[,NFRAG]: mailbox slots (1 to 4096) and fragments per rank (8 to 65536); "
          "fragments without NFRAG: 2.5 per slot within 4 MiB, 32 at least"),
    flag(V::MPI_CCNUMA_SHMLOCAL, "MPI_CCNUMA_SHMLOCAL", L,
         "each rank keeps its slice in a segment of its own (unless MPI_FLAGS option C)"),
    words(V::MPI_2BCOPY, "MPI_2BCOPY", L, "unset", "set and not empty: no single-copy transfers"),
    number(V::MPI_P2PCNTL, "MPI_P2PCNTL", L, 4096, kMin, kMax, Bad::Ignore,
           "single-copy threshold in bytes (raised only)"),
    // Message engine
    number(V::MPI_CANCELSUX, "MPI_CANCELSUX", L, 512, 1, INT_MAX, Bad::Ignore,
           "requests allocated at a time"),
    number(V::MPI_ASYNC_PROGRESS, "MPI_ASYNC_PROGRESS", L, 1, INT_MIN, INT_MAX, Bad::Ignore,
           "0: no asynchronous progress"),
    words(V::MPI_TEST_COUNT, "MPI_TEST_COUNT", L, "1, 8 with many TCP peers",
          "peers polled per pass; max or below 1: all"),
    number(V::MPI_TEST_DELAY, "MPI_TEST_DELAY", L, 0, 0, INT_MAX, Bad::Ignore,
           "milliseconds the test routines wait before reporting no completion", nullptr, nullptr,
           "Warning: MPI_TEST_DELAY needs a positive integer value.  Ignoring (%s) setting\n"),
    number(V::VXMP_REDUCE_OP_FUNC, "VXMP_REDUCE_OP_FUNC", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "the reduction-function switch", "QVMP_REDUCE_OP_FUNC"),
    number(V::MPI_ELAN_SYNC_THRESHOLD, "MPI_ELAN_SYNC_THRESHOLD", L, 20, INT_MIN, INT_MAX,
           Bad::Ignore, "the synchronisation threshold of the collectives"),
    words(V::VXMP_ALLTOALL_SRLIMIT, "VXMP_ALLTOALL_SRLIMIT", L, "by interconnect",
          "S,R: sends and receives an all-to-all keeps open at once", "QVMP_ALLTOALL_SRLIMIT"),
    words(V::MPI_ALLREDUCE_THRESHOLD, "MPI_ALLREDUCE_THRESHOLD", L, "by communicator size",
          "bytes from which allreduce takes the long-message algorithm"),
    number(V::MPI_COLL_PRINT, "MPI_COLL_PRINT", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "rank 0 prints the collective algorithm table at this detail", nullptr, "unset"),
    number(V::MPI_FINALIZE_MODE, "MPI_FINALIZE_MODE", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "2: MPI_Finalize synchronises in a tree (else in a ring)"),
    number(V::MPI_1SIDED_MODE, "MPI_1SIDED_MODE", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "2: one-sided transfers do not use RDMA reads"),
    // TCP
    number(V::MPI_TCP_LSIZE, "MPI_TCP_LSIZE", L, 16384, 16384, INT_MAX, Bad::Ignore,
           "TCP eager limit in bytes"),
    number(V::MPI_TCP_CORECVLIMIT, "MPI_TCP_CORECVLIMIT", L, 0, 0, INT_MAX, Bad::Clamp,
           "TCP co-receive limit (0: none)"),
    number(V::MPI_SOCK_EXW, "MPI_SOCK_EXW", L, 1000000000, INT_MIN, INT_MAX, Bad::Ignore,
           "sends after which a socket is polled again"),
    words(V::MPI_SOCK_ANYSRC, "MPI_SOCK_ANYSRC", L, "10000.8.16.8",
          "P.W.P.W: wildcard polling rotation period and window (sends, others)"),
    number(V::MPI_SOCKBUFSIZE, "MPI_SOCKBUFSIZE", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "socket buffer size in bytes (0: the system's)"),
    number(V::MPI_BIND0THRESH, "MPI_BIND0THRESH", L, 64, INT_MIN, INT_MAX, Bad::Ignore,
           "ranks from which listening sockets bind to port 0"),
    number(V::TDTOQWERTYHACK, "TDTOQWERTYHACK", L, 10, INT_MIN, INT_MAX, Bad::Ignore,
           "accept time-out per process, seconds"),
    number(V::VXMP_CONNECT_RETRIES, "VXMP_CONNECT_RETRIES", L, 5, 0, INT_MAX, Bad::Clamp,
           "retries of a refused TCP connection", "QVMP_CONNECT_RETRIES"),
    words(V::VXMPI_WINBUFFIXSIZE, "VXMPI_WINBUFFIXSIZE", L, "65536",
          "block size of reads after a refusal for want of socket buffers (0 or less: abort)",
          "QVMPI_WINBUFFIXSIZE"),
    // Diagnostics
    number(V::MPI_ERROR_LEVEL, "MPI_ERROR_LEVEL", L, 0, 0, 2, Bad::Clamp,
           "0 to 2: what a fatal error does (2: abort with a core)"),
    words(V::MPI_ABORT_SIGNUM, "MPI_ABORT_SIGNUM", L, "unset", "the signal MPI_Abort raises"),
    words(V::MPI_ABORT_SRUN_SIGNUM, "MPI_ABORT_SRUN_SIGNUM", L, "unset",
          "the signal MPI_Abort raises under SLURM"),
    flag(V::MPI_ABORT_NOSIG, "MPI_ABORT_NOSIG", L, "MPI_Abort raises no signal"),
    words(V::MPI_INSTR, "MPI_INSTR", L, "unset", "PREFIX[:options]: write an instrumentation report"),
    words(V::MPI_MALLOC_TRIGGER, "MPI_MALLOC_TRIGGER", L, "unset",
          "N: the Nth internal allocation fails (-N: and every call is traced)"),
    flag(V::MPI_THREAD_DEBUG, "MPI_THREAD_DEBUG", L, "print the thread settings at start-up"),
    number(V::MPI_PROT_BRIEF, "MPI_PROT_BRIEF", L, 0, kMin, kMax, Bad::Ignore,
           "non-zero: the protocol report is brief"),
    number(V::MPI_PROT_MAX, "MPI_PROT_MAX", L, 16, kMin, kMax, Bad::Ignore,
           "ranks listed in full by the protocol report"),
    number(V::VXMP_VERBOSE_IPRING, "VXMP_VERBOSE_IPRING", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "non-zero: print the IP ring of each communicator", "QVMP_VERBOSE_IPRING"),
    words(V::VXMPI_SYSTEM_CHECK, "VXMPI_SYSTEM_CHECK", L, "unset",
          "run the system check instead of the program", "QVMPI_SYSTEM_CHECK"),
    flag(V::VXMPI_PDM_COLLECTIVE_TESTS, "VXMPI_PDM_COLLECTIVE_TESTS", L,
         "run the collective benchmarks of the system check", "QVMPI_PDM_COLLECTIVE_TESTS"),
    words(V::VXMPI_COLLECTIVE_TESTS, "VXMPI_COLLECTIVE_TESTS", L, "1",
          "1 to 3: the mode of the collective benchmarks", "QVMPI_COLLECTIVE_TESTS"),
    flag(V::VXMPI_IGNORE_002_007_001, "VXMPI_IGNORE_002_007_001", L,
         "do not refuse an RDMA interconnect whose driver version is known to fail"),
    // Data types
    flag(V::MPI_LONG_ISADDRSIZE, "MPI_LONG_ISADDRSIZE", L, "MPI_LONG has the size of an address"),
    flag(V::MPI_LONG_DOUBLE_IS8, "MPI_LONG_DOUBLE_IS8", L, "MPI_LONG_DOUBLE has 8 bytes"),
    // Dynamic processes and high availability
    words(V::VXMP_SPAWN_ENVCOMPARE, "VXMP_SPAWN_ENVCOMPARE", L, "unset",
          "a file naming variables that spawned worlds must share", "QVMP_SPAWN_ENVCOMPARE"),
    words(V::VXMP_LOCAL_OFFWORLD, "VXMP_LOCAL_OFFWORLD", L, "unset",
          "tcp: processes of other jobs on this host are reached over TCP", "QVMP_LOCAL_OFFWORLD"),
    words(V::VXMP_HA_FAILGEN, "VXMP_HA_FAILGEN", L, "unset",
          "the directory of the failure generator's handshake", "QVMP_HA_FAILGEN"),
    words(V::VXMP_SINGLETON_HA, "VXMP_SINGLETON_HA", L, "unset",
          "a job of one starts in high-availability mode", "QVMP_SINGLETON_HA"),
    flag(V::MPI_HA_NW_PORT_FAILOVER, "MPI_HA_NW_PORT_FAILOVER", L,
         "high availability fails over between network ports"),
    // Interconnect selection
    words(V::MPI_IC_ORDER, "MPI_IC_ORDER", L, "the built-in order",
          "A:B:...: the interconnects tried, in order"),
    words(V::MPI_IC_SUFFIXES, "MPI_IC_SUFFIXES", L, "the built-in list",
          "the suffixes of the interconnect modules looked for"),
    flag(V::MPI_IC_TOOVERBOSE, "MPI_IC_TOOVERBOSE", L, "say why each interconnect was refused"),
    number(V::MPI_VERBOSE_IC_DLOPEN, "MPI_VERBOSE_IC_DLOPEN", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "non-zero: report every interconnect module opened"),
    words(V::MPI_ICLIB_IBAL, "MPI_ICLIB_IBAL", L, "the built-in list",
          "the InfiniBand access libraries looked for"),
    flag(V::MPI_IBV_NO_FORK_SAFE, "MPI_IBV_NO_FORK_SAFE", L, "do not make the verbs library fork-safe"),
    // RDMA
    flag(V::VXMPI_USE_RDMA, "VXMPI_USE_RDMA", L, "RDMA mode: RDMA writes", "QVMPI_USE_RDMA"),
    flag(V::VXMPI_USE_SNDRCV, "VXMPI_USE_SNDRCV", L, "RDMA mode: send and receive", "QVMPI_USE_SNDRCV"),
    flag(V::VXMPI_USE_SRQ, "VXMPI_USE_SRQ", L, "RDMA mode: a shared receive queue", "QVMPI_USE_SRQ"),
    words(V::VXMPI_RDMA_RANK_THRESHOLD, "VXMPI_RDMA_RANK_THRESHOLD", L, "512,1024",
          "LO,HI: ranks from which RDMA halves its short size (LO) and shares a receive queue (HI)"),
    words(V::MPI_RDMA_MSGSIZE, "MPI_RDMA_MSGSIZE", L, "by mode",
          "S[,R[,F]]: RDMA short size, read threshold and fragment size"),
    words(V::VXMP_RDMA_MSGSIZE, "VXMP_RDMA_MSGSIZE", L, "unset", "the MX device's message sizes"),
    words(V::MPI_RDMA_NENVELOPE, "MPI_RDMA_NENVELOPE", L, "8", "RDMA envelopes per peer (at least 2)"),
    words(V::MPI_RDMA_NFRAGMENT, "MPI_RDMA_NFRAGMENT", L, "32", "RDMA fragments (at least 1)"),
    words(V::MPI_RDMA_NSRQRECV, "MPI_RDMA_NSRQRECV", L, "8 per rank, 128 to 2048",
          "receives posted on a shared receive queue (at least 1)"),
    words(V::MPI_RDMA_INTRALEN, "MPI_RDMA_INTRALEN", L, "by device", "RDMA length within a host"),
    words(V::MPI_RDMA_MAXBUFMSG, "MPI_RDMA_MAXBUFMSG", L, "2000", "buffered RDMA messages (0 or more)"),
    words(V::MPI_RDMA_BLOCKSIZE, "MPI_RDMA_BLOCKSIZE", L, "128", "RDMA block size (at least 1)"),
    words(V::MPI_RDMA_NRDATOM, "MPI_RDMA_NRDATOM", L, "4", "RDMA reads and atomics in flight"),
    words(V::MPI_RDMA_READ, "MPI_RDMA_READ", L, "by device", "RDMA reads on or off"),
    flag(V::MPI_RDMA_NOATOMIC, "MPI_RDMA_NOATOMIC", L, "RDMA atomics are not used"),
    words(V::MPI_RDMA_COALESCING, "MPI_RDMA_COALESCING", L, "1",
          "0: every short RDMA message takes a slot of its own"),
    number(V::MPI_RDMA_ORDERMODE, "MPI_RDMA_ORDERMODE", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "2 is not available here"),
    number(V::MPI_RDMA_REALIGN, "MPI_RDMA_REALIGN", L, 1, INT_MIN, INT_MAX, Bad::Ignore,
           "0: RDMA transfers are not realigned"),
    number(V::MPI_RDMA_READMB, "MPI_RDMA_READMB", L, 0, 0, INT_MAX, Bad::Clamp,
           "RDMA read size in megabytes"),
    number(V::VXMP_RDMA_RANDOM_PROTO_SWITCH, "VXMP_RDMA_RANDOM_PROTO_SWITCH", L, 0, INT_MIN, INT_MAX,
           Bad::Ignore, "a test seam: switch RDMA protocols at random"),
    number(V::MPI_RDMA_SINGLEPREPIN, "MPI_RDMA_SINGLEPREPIN", L, 1, INT_MIN, INT_MAX, Bad::Ignore,
           "0: every peer gets envelopes of its own at start-up"),
    number(V::MPI_RDMA_REPIN, "MPI_RDMA_REPIN", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "re-pinning of registered memory"),
    flag(V::MPI_NDD, "MPI_NDD", L, "no registration cache"),
    words(V::MPI_PHYSICAL_MEMORY, "MPI_PHYSICAL_MEMORY", L, "the host's",
          "physical memory in megabytes, for the pinning limit"),
    words(V::MPI_PIN_PERCENTAGE, "MPI_PIN_PERCENTAGE", L, "20",
          "percent of physical memory that may be pinned (1 to 99)"),
    number(V::MPI_PIN_ALL_CARDS, "MPI_PIN_ALL_CARDS", L, 1, INT_MIN, INT_MAX, Bad::Ignore,
           "0: memory is registered only with the card that uses it"),
    number(V::VXMP_UNPIN_AGELIMIT, "VXMP_UNPIN_AGELIMIT", L, 10, 1, INT_MAX, Bad::Ignore,
           "age at which cached registrations are released", "QVMP_UNPIN_AGELIMIT"),
    flag(V::VXMP_MIN_MEMORYDEBUG, "VXMP_MIN_MEMORYDEBUG", L, "print registration cache checks"),
    flag(V::VXMP_DEREG_VERBOSE, "VXMP_DEREG_VERBOSE", L, "print each registration released"),
    // InfiniBand
    words(V::MPI_IB_CARD_ORDER, "MPI_IB_CARD_ORDER", L, "by rank",
          "CARD[:PORT],...: the adapters and ports ranks use"),
    words(V::MPI_IB_PKEY, "MPI_IB_PKEY", L, "the default partition", "the partition key"),
    words(V::MPI_IB_MTU, "MPI_IB_MTU", L, "the port's", "256, 512, 1024, 2048 or 4096"),
    words(V::MPI_IB_QPPARAMS, "MPI_IB_QPPARAMS", L, "by device",
          "ACK,RETRY,RNRTIMER,RNRRETRY,INLINE: queue pair parameters"),
    words(V::MPI_IB_PROGRESSION, "MPI_IB_PROGRESSION", L, "unset",
          "the rank that progresses by interrupts (negative: all)"),
    words(V::MPI_IB_PORT_GID, "MPI_IB_PORT_GID", L, "unset", "the port's global id to use"),
    words(V::MPI_IB_MAX_SQE, "MPI_IB_MAX_SQE", L, "by window", "send queue entries"),
    words(V::MPI_IB_MAX_CQE, "MPI_IB_MAX_CQE", L, "by peers, at most 16384", "completion queue entries"),
    flag(V::MPI_IB_SINGLEHCA, "MPI_IB_SINGLEHCA", L, "use one adapter only"),
    flag(V::MPI_IB_SINGLEPORT, "MPI_IB_SINGLEPORT", L, "use one port only"),
    number(V::VXMPI_DUMP_IB_BIND, "VXMPI_DUMP_IB_BIND", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "non-zero: print how ranks bind to adapters", "QVMPI_DUMP_IB_BIND"),
    number(V::VXMPI_DUMP_IB_BIND_READ, "VXMPI_DUMP_IB_BIND_READ", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "non-zero: print the adapter order read", "QVMPI_DUMP_IB_BIND_READ"),
    // The device stand-ins (they read the rest of their settings themselves)
    words(V::IBAL_SI_FABRIC, "IBAL_SI_FABRIC", P, "one per job",
          "the InfiniBand stand-in's fabric, shared by the jobs that name it"),
    words(V::MX_SI_FABRIC, "MX_SI_FABRIC", P, "one per job",
          "the Myrinet stand-in's fabric, shared by the jobs that name it"),
};

constexpr bool rows_in_order() {
    int i = 0;
    for (const Row &r : table)
        if (static_cast<int>(r.id) != i++) return false;
    return i == kCount;
}
static_assert(rows_in_order(), "the rows follow the order of Var");

// The last text parsed for each Integer row and what it gave.
struct Parsed {
    bool have = false;
    std::string text;
    bool good = false;
    long value = 0, clamped = 0;
};
std::mutex cache_lock;
Parsed cache[kCount];

// Looks a row up as its readers always have: through qvmp_getenv when it has
// a former name (compatibility mode, configuration files), else plainly.
const char *lookup(const Row &r) { return r.old_name ? qvmp_getenv(r.name) : std::getenv(r.name); }

std::string describe(const Row &r) {
    if (r.lo == kMin && r.hi == kMax) return "an integer";
    if (r.lo == INT_MIN && r.hi == INT_MAX) return "an integer";
    if (r.hi == kMax || r.hi == INT_MAX) return "an integer from " + std::to_string(r.lo);
    return "an integer from " + std::to_string(r.lo) + " to " + std::to_string(r.hi);
}

// The one report of a bad value.
void report_bad(const Row &r, const char *text, bool used, long value) {
    if (r.bad_msg) {
        std::fprintf(stderr, r.bad_msg, text);
    } else if (r.bad == Bad::Fatal) {
        std::fprintf(stderr, "Error: %s=%s: expected %s\n", r.name, text, describe(r).c_str());
    } else if (used) {
        std::fprintf(stderr, "Warning: %s=%s: expected %s; using %ld\n", r.name, text,
                     describe(r).c_str(), value);
    } else {
        std::fprintf(stderr, "Warning: %s=%s: expected %s; ignored\n", r.name, text,
                     describe(r).c_str());
    }
    std::fflush(stderr);
    if (r.bad == Bad::Fatal) std::exit(1);
}

// The parse of an Integer row's current text through the cache; reports a
// bad value the first time that text is seen.  False when unset or empty.
bool cached(Var v, long *out) {
    const Row &r = row(v);
    if (r.type != Type::Integer) return false;
    std::lock_guard<std::mutex> hold(cache_lock);
    const char *t = lookup(r);
    if (!t || !*t) return false;
    Parsed &c = cache[static_cast<int>(v)];
    if (!c.have || c.text != t) {
        c.have = true;
        c.text = t;
        c.good = parse(r, t, &c.value, &c.clamped);
        if (!c.good) report_bad(r, t, r.bad == Bad::Clamp, c.clamped);
    }
    if (c.good) {
        *out = c.value;
        return true;
    }
    if (r.bad == Bad::Clamp) {
        *out = c.clamped;
        return true;
    }
    return false;
}

} // namespace

const Row &row(Var v) { return table[static_cast<int>(v)]; }

const Row *rows(size_t *n) {
    *n = sizeof table / sizeof table[0];
    return table;
}

const Row *find(const char *name) {
    for (const Row &r : table)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

const char *text(Var v) { return lookup(row(v)); }
bool is_set(Var v) { return text(v) != nullptr; }
bool given(Var v) {
    const char *t = text(v);
    return t && *t;
}

bool parse(const Row &r, const char *text, long *out, long *clamped) {
    *clamped = r.dflt;
    if (!text) return false;
    errno = 0;
    char *end = nullptr;
    long n = std::strtol(text, &end, r.base);
    if (end == text) return false;
    const bool range_error = errno == ERANGE;
    if (range_error) *clamped = n < 0 ? r.lo : r.hi;
    else *clamped = n < r.lo ? r.lo : n > r.hi ? r.hi : n;
    if (*end != '\0' || range_error || n < r.lo || n > r.hi) return false;
    *out = n;
    return true;
}

bool get(Var v, long *out) { return cached(v, out); }

bool get(Var v, int *out) {
    long n;
    if (!cached(v, &n)) return false;
    *out = static_cast<int>(n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : n);
    return true;
}

long integer(Var v) {
    long n;
    return cached(v, &n) ? n : row(v).dflt;
}

void print_help(void *out) {
    auto *fp = static_cast<std::FILE *>(out);
    std::fprintf(fp, "%-30s %-24s %s\n", "VARIABLE", "DEFAULT", "MEANING");
    for (const Row &r : table) {
        std::string shown = r.shown ? r.shown : r.type == Type::Integer ? std::to_string(r.dflt) : "unset";
        std::string text = r.text;
        if (r.old_name) text += std::string(" (formerly ") + r.old_name + ")";
        std::fprintf(fp, "%-30s %-24s %s\n", r.name, shown.c_str(), text.c_str());
    }
}

} // namespace qvmp::env

extern "C" int qvmp_env_load(int side) {
    using namespace qvmp::env;
    size_t n = 0;
    const Row *all = rows(&n);
    int bad = 0;
    for (size_t i = 0; i < n; i++) {
        const Row &r = all[i];
        if (r.type != Type::Integer || !(static_cast<int>(r.side) & side)) continue;
        const char *t = text(r.id);
        if (!t || !*t) continue;
        long value, clamped;
        if (!parse(r, t, &value, &clamped)) bad++;
        get(r.id, &value); // reports a bad value, once
    }
    return bad;
}
