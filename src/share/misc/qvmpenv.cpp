// The registry of environment variables (see qvmp/envreg.h): the rows, the
// one parser, the one report of a bad value, and the listing of
// mpirun --help-env.  Linked into the library and into mpirun alike.
#include "qvmp/envreg.h"
#include "qvmp/config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace qvmp::env {
namespace {

// Keeps one compile-time row per environment variable, in the order of Var, and turns the
// variables' text into checked numbers. The numeric readers (get, integer, list) fetch the text
// anew on each call and pass it through a one-entry cache per row, under one mutex, so that an
// unchanged text is parsed and reported once. The readers text, is_set and given skip the cache
// and show the raw string. MPI_FLAGS has a parser of its own, parse_letters, which returns options
// and leaves any error to its caller. qvmp_env_load walks the same rows to check values early, and
// print_help lists them.
constexpr long kMin = LONG_MIN, kMax = LONG_MAX;

// Row builders: one per type, so that each row reads as one line.
constexpr Row flag(Var id, const char *name, Side side, const char *text, const char *old = nullptr) {
    // The zeros fill default, low and high, which nothing reads for a flag: is_set answers by
    // presence alone, and get returns false for such a row even when the variable is set.
    return Row{id, name, old, Type::Flag, 0, 0, 0, 10, Bad::Ignore, side, "unset", text, nullptr,
               nullptr, false, 0, 0, 0, 0};
}
constexpr Row words(Var id, const char *name, Side side, const char *shown, const char *text,
                    const char *old = nullptr) {
    // The shown string goes straight to the DEFAULT column of the listing; the fallback itself is
    // up to whoever reads the text.
    return Row{id, name, old, Type::Text, 0, 0, 0, 10, Bad::Ignore, side, shown, text, nullptr,
               nullptr, false, 0, 0, 0, 0};
}
constexpr Row number(Var id, const char *name, Side side, long dflt, long lo, long hi, Bad bad,
                     const char *text, const char *old = nullptr, const char *shown = nullptr,
                     const char *bad_msg = nullptr, int base = 10) {
    // Leaving shown null makes print_help print dflt itself. A bad_msg replaces the general
    // warning and serves as a printf format, so it needs exactly one %s and its own newline.
    return Row{id, name, old, Type::Integer, dflt, lo, hi, base, bad, side, shown, text, bad_msg,
               nullptr, false, 0, 0, 0, 0};
}
constexpr Row size(Var id, const char *name, Side side, long dflt, long lo, long hi, Bad bad,
                   const char *shown, const char *text) {
    // The limits and the default are in bytes, after the suffix has been applied, not in units of
    // the suffix.
    return Row{id, name, nullptr, Type::Size, dflt, lo, hi, 10, bad, side, shown, text, nullptr,
               nullptr, false, 0, 0, 0, 0};
}
constexpr Row list(Var id, const char *name, Side side, char sep, int min_items, int max_items, long lo,
                   long hi, Bad bad, const char *shown, const char *text, const char *old = nullptr) {
    // A list has no default number: list() returns 0 when there is no usable value, and the caller
    // supplies its own.
    return Row{id, name, old, Type::List, 0, lo, hi, 10, bad, side, shown, text, nullptr,
               nullptr, false, sep, min_items, max_items, 0};
}
// A list of pairs A[<pair>B] (B is 0 when left out), or of numbers in another base.
constexpr Row pairs(Var id, const char *name, Side side, char sep, char pair, int max_items, long lo, long hi,
                    Bad bad, const char *shown, const char *text) {
    // max_items counts pairs, and each pair gives two numbers, so a full list needs an output
    // array of twice that length.
    return Row{id, name, nullptr, Type::List, 0, lo, hi, 10, bad, side, shown, text, nullptr,
               nullptr, false, sep, 1, max_items, pair};
}
constexpr Row hex_list(Var id, const char *name, Side side, char sep, int items, long lo, long hi, Bad bad,
                       const char *shown, const char *text) {
    // Minimum and maximum are the same, so a list with fewer or more groups is refused.
    return Row{id, name, nullptr, Type::List, 0, lo, hi, 16, bad, side, shown, text, nullptr,
               nullptr, false, sep, items, items, 0};
}
// A whole number that may also be given as a word standing for the top of
// its range (a value beginning with the word).
constexpr Row number_or(Var id, const char *name, Side side, const char *const *top, long dflt, long lo,
                        long hi, Bad bad, const char *shown, const char *text) {
    // The words member, otherwise used by choices, holds the top word here, with prefix matching
    // on: both max and maximum give hi.
    return Row{id, name, nullptr, Type::Integer, dflt, lo, hi, 10, bad, side, shown, text, nullptr,
               top, true, 0, 0, 0, 0};
}
constexpr Row choice(Var id, const char *name, Side side, const char *const *words, long dflt, bool prefix,
                     Bad bad, const char *shown, const char *text) {
    // The words are counted up to the null that ends them, so hi becomes the last valid index. A
    // choice's value is that index: for MPI_IB_MTU, 1024 gives 2, not 1024.
    long n = 0;
    while (words[n]) n++;
    return Row{id, name, nullptr, Type::Choice, dflt, 0, n - 1, 10, bad, side, shown, text, nullptr,
               words, prefix, 0, 0, 0, 0};
}
constexpr Row letters(Var id, const char *name, Side side, const char *text) {
    // Neither parse nor the cache handles this type; the text is meant for parse_letters, and
    // print_help adds the option table below the row.
    return Row{id, name, nullptr, Type::Letters, 0, 0, 0, 10, Bad::Ignore, side, "unset", text, nullptr,
               nullptr, false, 0, 0, 0, 0};
}

// The position of a word is the value readers get: none is 0, error is 4. Reordering the words
// changes those values, and the closing null ends the loops that walk them.
constexpr const char *compat_words[] = {"none", "warn", "nowarn", "pedantic", "error", nullptr};
constexpr const char *mtu_words[] = {"256", "512", "1024", "2048", "4096", nullptr};
// ON gives 0, which is also the row's default, so integer() cannot tell ON from unset; get() can,
// by its result. Case matters here: on is a bad value.
constexpr const char *gang_words[] = {"ON", "OFF", nullptr};
// Matched as a prefix by number_or rows, where it stands for the row's upper limit.
constexpr const char *max_word[] = {"max", nullptr};

// The options of MPI_FLAGS (their parser: parse_letters; their settings
// are set by qvmp_parse_mpi_flags).
constexpr Letter flag_letters[] = {
    {"+E2", "Fortran logical true is -1 and false 0", Arg::Word, 0, false},
    {"b", "accepted; read by nothing", Arg::None, 1, true},
    {"C", "cancel ccNUMA placement of shared memory", Arg::None, 1, true},
    {"c", "print the protocol table at MPI_Init", Arg::None, 1, true},
    {"D", "accepted; read by nothing", Arg::None, 1, true},
    {"d", "trace the start-up", Arg::None, 1, true},
    {"E[on|off]", "argument checking on (Eon) or off (E, Eoff)", Arg::OnOff, 0, false},
    {"eNAME", "start under the debugger NAME", Arg::Name, 0, false},
    {"F", "errors call no handler", Arg::None, 1, true},
    {"f", "every error is fatal", Arg::None, 1, true},
    {"H", "mode 2; read by nothing", Arg::None, 2, false},
    {"h", "mode 4; read by nothing", Arg::None, 4, false},
    {"i", "addresses relative to MPI_F_BOTTOM", Arg::None, 1, true},
    {"j", "accepted; read by nothing", Arg::None, 1, true},
    {"L", "leak checking; leaks end the process", Arg::None, 2, true},
    {"l", "leak checking; leaks are reported", Arg::None, 1, true},
    {"M", "order collectives with the lockdown token", Arg::None, 1, false},
    {"o", "report topology reordering", Arg::None, 1, true},
    {"P", "built-in collective algorithms only", Arg::None, 1, true},
    {"p", "trace the transports", Arg::None, 1, true},
    {"S", "never start the progress thread", Arg::None, 1, true},
    {"s[a|p][N]", "heartbeat: the alarm (a) or profiling (p) signal every N seconds", Arg::Signal, 0, false},
    {"T", "CPU-time report at MPI_Finalize", Arg::None, 1, true},
    {"t", "touch the host's shared pages", Arg::None, 1, true},
    {"U", "keep completed requests", Arg::None, 1, true},
    {"v", "print a banner line per rank", Arg::None, 1, true},
    {"y[MS]", "spin MS milliseconds (0 to 10000) before a wait yields", Arg::Spin, 0, false},
    {"z", "standard and ready sends are synchronous", Arg::None, 1, true},
};

using V = Var;
constexpr Side L = Side::Library, M = Side::Mpirun, B = Side::Both, P = Side::Platform;

// row() indexes this table by the enumerator, so a new variable needs its enumerator and its row
// at the same position. Where a row has a shown text, that is what the listing prints, while
// integer() still returns dflt: MPI_RDMA_READ is listed as "by device" but falls back to 1. Rows
// marked Bad::Reader get no warning from this code.
constexpr Row table[] = {
    // Start-up and launch
    words(V::MPI_PROC, "MPI_PROC", L, "set by mpirun",
          "this rank's launch record from mpirun; unset: a job of one"),
    flag(V::MPI_MPIRUN, "MPI_MPIRUN", L, "set by mpirun: the process was started by the launcher"),
    words(V::MPI_JOBID, "MPI_JOBID", P, "set by mpirun", "the job id naming the job's shared segments"),
    number(V::MPI_APPNUM_ENV, "MPI_APPNUM", L, 0, 0, INT32_MAX, Bad::Ignore,
           "the number of this rank's program in a launch of several (0 to 2147483647)", nullptr,
           "set by mpirun"),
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
    choice(V::MP_GANG, "MP_GANG", L, gang_words, 0, false, Bad::Ignore, "unset",
           "ON or OFF; set but empty ends MPI_Init"),
    words(V::MPI_TMPDIR, "MPI_TMPDIR", L, "TMPDIR, or /tmp", "the directory for temporary files"),
    choice(V::VXMPI_QVCOMPAT, "VXMPI_QVCOMPAT", B, compat_words, 0, true, Bad::Reader, "none",
           "old-name compatibility: none, warn, nowarn, pedantic or error"),
    letters(V::MPI_FLAGS, "MPI_FLAGS", L, "comma-separated run-time option letters:"),
    flag(V::MPI_USETV, "MPI_USETV", L, "start under the debugger (as MPI_FLAGS option tv)"),
    words(V::MPI_TVSL, "MPI_TVSL", L, "unset", "the debugger's support library"),
    words(V::MPI_MT_FLAGS, "MPI_MT_FLAGS", L, "unset", "the thread level and progress options of the threaded library"),
    // Shared memory
    number(V::VXMP_FRAGSIZE, "VXMP_FRAGSIZE", B, 16384, 1, 1L << 30, Bad::Ignore,
           "bytes of one shared-memory fragment, raised to whole pages", "QVMP_FRAGSIZE",
           "L2 cache / 16, 4 to 16 pages"),
    number(V::VXMP_FRAGNUM, "VXMP_FRAGNUM", L, 7, 1, 7, Bad::Ignore,
           "fragments a long shared-memory message may hold at once"),
    size(V::MPI_SHMEMSIZE, "MPI_SHMEMSIZE", M, 1L << 30, 1L << 17, 1L << 30, Bad::Reader, "1G, less with many ranks",
         "shared heap per rank in bytes (K, M or G suffix), 128K to 1G"),
    list(V::MPI_SHMEMCNTL, "MPI_SHMEMCNTL", M, ',', 1, 2, 1, 65536, Bad::Reader, "64 slots (fewer past 17 ranks)",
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
    number_or(V::MPI_TEST_COUNT, "MPI_TEST_COUNT", L, max_word, 1, INT_MIN, INT_MAX, Bad::Ignore,
              "1, 8 with many TCP peers", "peers polled per pass; max or below 1: all"),
    number(V::MPI_TEST_DELAY, "MPI_TEST_DELAY", L, 0, 0, INT_MAX, Bad::Ignore,
           "milliseconds the test routines wait before reporting no completion", nullptr, nullptr,
           "Warning: MPI_TEST_DELAY needs a positive integer value.  Ignoring (%s) setting\n"),
    number(V::VXMP_REDUCE_OP_FUNC, "VXMP_REDUCE_OP_FUNC", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "the reduction-function switch", "QVMP_REDUCE_OP_FUNC"),
    number(V::MPI_ELAN_SYNC_THRESHOLD, "MPI_ELAN_SYNC_THRESHOLD", L, 20, INT_MIN, INT_MAX,
           Bad::Ignore, "the synchronisation threshold of the collectives"),
    list(V::VXMP_ALLTOALL_SRLIMIT, "VXMP_ALLTOALL_SRLIMIT", L, ',', 2, 2, 1, INT_MAX, Bad::Reader, "by interconnect",
         "S,R: sends and receives an all-to-all keeps open at once", "QVMP_ALLTOALL_SRLIMIT"),
    number(V::MPI_ALLREDUCE_THRESHOLD, "MPI_ALLREDUCE_THRESHOLD", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "bytes from which allreduce takes the long-message algorithm (0 or less: by size)", nullptr,
           "by communicator size", "MPI_ALLREDUCE_THRESHOLD bad value %s\n"),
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
    list(V::MPI_SOCK_ANYSRC, "MPI_SOCK_ANYSRC", L, '.', 1, 4, INT_MIN, INT_MAX, Bad::Ignore, "10000.8.16.8",
          "P.W.P.W: wildcard polling rotation period and window (sends, others)"),
    number(V::MPI_SOCKBUFSIZE, "MPI_SOCKBUFSIZE", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "socket buffer size in bytes (0: the system's)"),
    number(V::MPI_BIND0THRESH, "MPI_BIND0THRESH", L, 64, INT_MIN, INT_MAX, Bad::Ignore,
           "ranks from which listening sockets bind to port 0"),
    number(V::TDTOQWERTYHACK, "TDTOQWERTYHACK", L, 10, INT_MIN, INT_MAX, Bad::Ignore,
           "accept time-out per process, seconds"),
    number(V::VXMP_CONNECT_RETRIES, "VXMP_CONNECT_RETRIES", L, 5, 0, INT_MAX, Bad::Clamp,
           "retries of a refused TCP connection", "QVMP_CONNECT_RETRIES"),
    number(V::VXMPI_WINBUFFIXSIZE, "VXMPI_WINBUFFIXSIZE", L, 65536, kMin, kMax, Bad::Ignore,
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
    number(V::MPI_MALLOC_TRIGGER, "MPI_MALLOC_TRIGGER", L, 0, -kMax, kMax, Bad::Ignore,
           "N: the Nth internal allocation fails (-N: and every call is traced)", nullptr, "unset"),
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
    number(V::VXMPI_COLLECTIVE_TESTS, "VXMPI_COLLECTIVE_TESTS", L, 1, 1, 3, Bad::Reader,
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
    words(V::MPI_ICLIB_IBAL__IBAL_MAIN, "MPI_ICLIB_IBAL__IBAL_MAIN", L, "unset",
          "the same list as the loader names it for the IBAL_MAIN module"),
    flag(V::MPI_IBV_NO_FORK_SAFE, "MPI_IBV_NO_FORK_SAFE", L, "do not make the verbs library fork-safe"),
    // RDMA
    flag(V::VXMPI_USE_RDMA, "VXMPI_USE_RDMA", L, "RDMA mode: RDMA writes", "QVMPI_USE_RDMA"),
    flag(V::VXMPI_USE_SNDRCV, "VXMPI_USE_SNDRCV", L, "RDMA mode: send and receive", "QVMPI_USE_SNDRCV"),
    flag(V::VXMPI_USE_SRQ, "VXMPI_USE_SRQ", L, "RDMA mode: a shared receive queue", "QVMPI_USE_SRQ"),
    list(V::VXMPI_RDMA_RANK_THRESHOLD, "VXMPI_RDMA_RANK_THRESHOLD", L, ',', 2, 2, 1, INT_MAX, Bad::Reader, "512,1024",
          "LO,HI: ranks from which RDMA halves its short size (LO) and shares a receive queue (HI)"),
    list(V::MPI_RDMA_MSGSIZE, "MPI_RDMA_MSGSIZE", L, ',', 1, 3, 0, INT_MAX, Bad::Reader, "by mode",
          "S[,R[,F]]: RDMA short size, read threshold and fragment size"),
    words(V::VXMP_RDMA_MSGSIZE, "VXMP_RDMA_MSGSIZE", L, "unset", "the MX device's message sizes"),
    number(V::MPI_RDMA_NENVELOPE, "MPI_RDMA_NENVELOPE", L, 8, 2, INT_MAX, Bad::Reader,
           "RDMA envelopes per peer (at least 2)"),
    number(V::MPI_RDMA_NFRAGMENT, "MPI_RDMA_NFRAGMENT", L, 32, 1, INT_MAX, Bad::Reader, "RDMA fragments (at least 1)"),
    number(V::MPI_RDMA_NSRQRECV, "MPI_RDMA_NSRQRECV", L, 128, 1, INT_MAX, Bad::Reader,
           "receives posted on a shared receive queue (at least 1)", nullptr, "8 per rank, 128 to 2048"),
    number(V::MPI_RDMA_INTRALEN, "MPI_RDMA_INTRALEN", L, 262144, 0, INT_MAX, Bad::Reader,
           "RDMA length within a host", nullptr, "by device"),
    number(V::MPI_RDMA_MAXBUFMSG, "MPI_RDMA_MAXBUFMSG", L, 2000, 0, INT_MAX, Bad::Reader,
           "buffered RDMA messages (0 or more)"),
    number(V::MPI_RDMA_BLOCKSIZE, "MPI_RDMA_BLOCKSIZE", L, 128, 1, INT_MAX, Bad::Reader, "RDMA block size (at least 1)"),
    number(V::MPI_RDMA_NRDATOM, "MPI_RDMA_NRDATOM", L, 4, 1, INT_MAX, Bad::Reader, "RDMA reads and atomics in flight"),
    number(V::MPI_RDMA_READ, "MPI_RDMA_READ", L, 1, 0, INT_MAX, Bad::Reader, "RDMA reads on or off", nullptr,
           "by device"),
    flag(V::MPI_RDMA_NOATOMIC, "MPI_RDMA_NOATOMIC", L, "RDMA atomics are not used"),
    number(V::MPI_RDMA_COALESCING, "MPI_RDMA_COALESCING", L, 1, 0, INT_MAX, Bad::Reader,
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
    number(V::MPI_PHYSICAL_MEMORY, "MPI_PHYSICAL_MEMORY", L, 0, kMin, kMax, Bad::Ignore,
           "physical memory in megabytes, for the pinning limit", nullptr, "the host's"),
    number(V::MPI_PIN_PERCENTAGE, "MPI_PIN_PERCENTAGE", L, 20, INT_MIN, INT_MAX, Bad::Ignore,
           "percent of physical memory that may be pinned (1 to 99)"),
    number(V::MPI_PIN_ALL_CARDS, "MPI_PIN_ALL_CARDS", L, 1, INT_MIN, INT_MAX, Bad::Ignore,
           "0: memory is registered only with the card that uses it"),
    number(V::VXMP_UNPIN_AGELIMIT, "VXMP_UNPIN_AGELIMIT", L, 10, 1, INT_MAX, Bad::Ignore,
           "age at which cached registrations are released", "QVMP_UNPIN_AGELIMIT"),
    flag(V::VXMP_MIN_MEMORYDEBUG, "VXMP_MIN_MEMORYDEBUG", L, "print registration cache checks"),
    flag(V::VXMP_DEREG_VERBOSE, "VXMP_DEREG_VERBOSE", L, "print each registration released"),
    // InfiniBand
    pairs(V::MPI_IB_CARD_ORDER, "MPI_IB_CARD_ORDER", L, ',', ':', kMaxItems, INT_MIN, INT_MAX, Bad::Ignore,
          "by rank", "CARD[:PORT],...: the adapters and ports ranks use"),
    number(V::MPI_IB_PKEY, "MPI_IB_PKEY", L, 0, 0, 0xffff, Bad::Ignore, "the partition key (0x for hex)",
           nullptr, "the default partition", nullptr, 0),
    choice(V::MPI_IB_MTU, "MPI_IB_MTU", L, mtu_words, 0, false, Bad::Reader, "the port's", "256, 512, 1024, 2048 or 4096"),
    list(V::MPI_IB_QPPARAMS, "MPI_IB_QPPARAMS", L, ',', 1, 5, INT_MIN, INT_MAX, Bad::Ignore, "by device",
          "ACK,RETRY,RNRTIMER,RNRRETRY,INLINE: queue pair parameters"),
    number(V::MPI_IB_PROGRESSION, "MPI_IB_PROGRESSION", L, 0, INT_MIN, INT_MAX, Bad::Ignore,
           "the rank that progresses by interrupts (negative: all)", nullptr, "unset"),
    hex_list(V::MPI_IB_PORT_GID, "MPI_IB_PORT_GID", L, ':', 4, 0, 0xffff, Bad::Ignore, "unset",
             "G:G:G:G: the subnet prefix (four hexadecimal groups) of the ports to use"),
    number(V::MPI_IB_MAX_SQE, "MPI_IB_MAX_SQE", L, 1, 1, INT_MAX, Bad::Ignore, "send queue entries", nullptr,
           "by window"),
    number(V::MPI_IB_MAX_CQE, "MPI_IB_MAX_CQE", L, 1, INT_MIN, INT_MAX, Bad::Ignore,
           "completion queue entries (below 1: 1)", nullptr, "by peers, at most 16384"),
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

// Compares each row's id with its position at compile time; two swapped rows stop the build
// instead of handing out each other's limits and defaults.
constexpr bool rows_in_order() {
    int i = 0;
    for (const Row &r : table)
        if (static_cast<int>(r.id) != i++) return false;
    // The count catches rows missing at the end, which the loop cannot see; without it row() could
    // index past the table.
    return i == kCount;
}
static_assert(rows_in_order(), "the rows follow the order of Var");

// A minimum of 1 matters to list(), whose result 0 can then mean that there is no usable value and
// never a valid empty list.
constexpr bool lists_fit() {
    for (const Row &r : table)
        if (r.type == Type::List && (r.min_items < 1 || r.max_items < r.min_items || r.max_items > kMaxItems))
            return false;
    return true;
}
static_assert(lists_fit(), "a list row holds 1 to kMaxItems numbers");

// Kinds read as one number (through parse and the cache).
// A row of base 0 reads hexadecimal after 0x or 0X and decimal otherwise (a
// leading 0 is not octal).
int base_of(const Row &r, const char *t) {
    // With base 0 in the row, 0x1F reads as 31 and 010 as 10; strtol's own base 0 would read the
    // latter as octal 8.
    if (r.base != 0) return r.base;
    while (*t == ' ' || *t == '\t') t++;
    // One sign is stepped over so that -0x10 is still seen as hexadecimal. The caller's pointer
    // does not move: strtol starts at the original text and takes blanks, sign and 0x itself.
    if (*t == '+' || *t == '-') t++;
    return t[0] == '0' && (t[1] == 'x' || t[1] == 'X') ? 16 : 10;
}

// Lists are left out because they go through parse_list and list(); for flags, texts and letters
// there is no number to get.
bool one_number(Type t) { return t == Type::Integer || t == Type::Size || t == Type::Choice; }

// The last text parsed for each row of one or more numbers and what it gave.
struct Parsed {
    // Set with the first non-empty text and never cleared; a variable that is later unset leaves
    // its entry as it was.
    bool have = false;
    // A copy, not the pointer from the environment, since a later setenv may change or free what
    // that pointer refers to and the comparison would then prove nothing.
    std::string text;
    // A failed parse is remembered too, which is what keeps a bad value from being reported on
    // each read.
    bool good = false;
    // value counts only when good is true. clamped is filled on failure as well, with the nearest
    // limit or, if no number was found, the default.
    long value = 0, clamped = 0;
    // For a row of pairs, A and B lie next to each other, with B as 0 when it was left out.
    long items[kMaxNumbers] = {};
    // Numbers held in items, not separated entries; -1 after a list that failed to parse.
    int count = 0;
};
// Held from the lookup until the result has been copied out, so one thread cannot refill an entry
// while another reads it.
std::mutex cache_lock;
// One entry per row, indexed like the table, and it knows just the last text: a bad value that is
// replaced by another and then set again is reported again.
Parsed cache[kCount];

// Looks a row up as its readers always have: through qvmp_getenv when it has
// a former name (compatibility mode, configuration files), else plainly.
const char *lookup(const Row &r) { return r.old_name ? qvmp_getenv(r.name) : std::getenv(r.name); }

// The bounds of int or of long count as no limit and print nothing, so a message does not quote
// huge numbers that mean nothing to the user.
std::string range(const Row &r) {
    if ((r.lo == kMin && r.hi == kMax) || (r.lo == INT_MIN && r.hi == INT_MAX)) return "";
    // Only the top is open here: a row from 1 to INT_MAX prints " from 1".
    if (r.hi == kMax || r.hi == INT_MAX) return " from " + std::to_string(r.lo);
    return " from " + std::to_string(r.lo) + " to " + std::to_string(r.hi);
}

// Builds the phrase that follows "expected" in a warning, from the row alone, so the message
// follows the limits when a row is changed.
std::string describe(const Row &r) {
    if (r.type == Type::Size) return "a size in bytes (K, M or G suffix)" + range(r);
    if (r.type == Type::Choice) {
        std::string s = "one of";
        for (int i = 0; r.words[i]; i++) s += std::string(i ? ", " : " ") + r.words[i];
        return s;
    }
    if (r.type == Type::List) {
        // MPI_SHMEMCNTL comes out as "1 to 2 integers from 1 to 65536 separated by ','"; equal
        // limits give a single count, as in "4 hexadecimal integers".
        std::string s = r.min_items == r.max_items ? std::to_string(r.min_items)
                                                   : std::to_string(r.min_items) + " to " + std::to_string(r.max_items);
        const std::string what = r.pair ? std::string(" items N or N") + r.pair + "M"
                                        : r.base == 16 ? " hexadecimal integers" : " integers";
        // The limits are printed in decimal even for a hexadecimal list: MPI_IB_PORT_GID says from
        // 0 to 65535.
        return s + what + range(r) + " separated by '" + std::string(1, r.sep) + "'";
    }
    // For a number that may also be a word, the first word is added: MPI_TEST_COUNT expects "an
    // integer or max".
    const std::string word = r.words ? std::string(" or ") + r.words[0] : "";
    if (r.lo == kMin && r.hi == kMax) return "an integer" + word;
    if (r.lo == INT_MIN && r.hi == INT_MAX) return "an integer" + word;
    if (r.hi == kMax || r.hi == INT_MAX) return "an integer from " + std::to_string(r.lo) + word;
    return "an integer from " + std::to_string(r.lo) + " to " + std::to_string(r.hi) + word;
}

// The one report of a bad value.
void report_bad(const Row &r, const char *text, bool used, long value) {
    // used says that the caller goes on with value in place of the bad text, and decides whether
    // the message ends in "using" or "ignored". A row's own message comes first, whatever the
    // other arguments say.
    if (r.bad_msg) {
        std::fprintf(stderr, r.bad_msg, text);
    } else if (r.bad == Bad::Fatal) {
        // Chosen by the row's policy alone; used and value play no part, since the process ends
        // below.
        std::fprintf(stderr, "Error: %s=%s: expected %s\n", r.name, text, describe(r).c_str());
    } else if (used && r.type != Type::Choice) {
        // With MPI_ERROR_LEVEL=5 this prints "expected an integer from 0 to 2; using 2". Choices
        // are kept out because their value is an index, which would tell the user nothing.
        std::fprintf(stderr, "Warning: %s=%s: expected %s; using %ld\n", r.name, text,
                     describe(r).c_str(), value);
    } else {
        std::fprintf(stderr, "Warning: %s=%s: expected %s; ignored\n", r.name, text,
                     describe(r).c_str());
    }
    std::fflush(stderr);
    // Comes after every form of the message, so a fatal row with a message of its own ends the
    // process too.
    if (r.bad == Bad::Fatal) std::exit(1);
}

// The parse of a row's current text through the cache (one number, or the
// numbers of a list); reports a bad value the first time that text is seen,
// unless the row's reader reports it.  Null when unset, empty, or bad and
// not clamped; else the entry, locked by the caller's hold.
const Parsed *cached(const Row &r, std::lock_guard<std::mutex> &) {
    // The text is fetched on each call, even when the entry is filled, so a change made with
    // setenv at run time is noticed. The unnamed lock parameter is not used; it makes the caller
    // show that it holds the lock.
    const char *t = lookup(r);
    // Set but empty counts as unset here, without a warning and without touching the entry.
    if (!t || !*t) return nullptr;
    Parsed &c = cache[static_cast<int>(r.id)];
    // Both good and bad results are reused as long as the text stays the same.
    if (!c.have || c.text != t) {
        c.have = true;
        c.text = t;
        if (r.type == Type::List) {
            // The whole array of the entry is offered, whatever the reader asked for; list() cuts
            // the result to the reader's size later.
            c.count = parse_list(r, t, c.items, kMaxNumbers);
            c.good = c.count >= 0;
        } else {
            c.good = parse(r, t, &c.value, &c.clamped);
        }
        // A Bad::Reader row stays silent. Its reader can spot a bad value by given() being true
        // while get() returns false or list() returns 0.
        if (!c.good && r.bad != Bad::Reader)
            report_bad(r, t, r.bad == Bad::Clamp && r.type != Type::List, c.clamped);
    }
    if (c.good) return &c;
    // A bad number in a clamping row still yields the entry, with good false, and the caller must
    // then take clamped. A list has no nearest valid value and gives null.
    return r.bad == Bad::Clamp && r.type != Type::List ? &c : nullptr;
}

// Returns false without writing *out when there is nothing usable, so callers may keep a preset
// value or, like integer(), fall back to the row's default.
bool cached(Var v, long *out) {
    const Row &r = row(v);
    if (!one_number(r.type)) return false;
    // Must outlive the use of c below, because c points into the shared cache and not to a copy.
    std::lock_guard<std::mutex> hold(cache_lock);
    const Parsed *c = cached(r, hold);
    if (!c) return false;
    *out = c->good ? c->value : c->clamped;
    return true;
}

// A whole number with an optional K, M or G suffix; false when the text is
// not one or the bytes do not fit a long.
bool parse_size(const char *text, long *out, bool *overflow) {
    *overflow = false;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would make a good number
    // look too large.
    errno = 0;
    char *end = nullptr;
    long n = std::strtol(text, &end, 10);
    // Not a number at all: overflow stays false, and parse then leaves clamped at the default.
    if (end == text) return false;
    // strtol returned LONG_MAX or LONG_MIN; its sign is passed on so that parse can tell which
    // limit is nearer.
    if (errno == ERANGE) {
        *overflow = true;
        *out = n;
        return false;
    }
    // The suffix becomes a power of two: 64M is 64 times 2 to the 20th, or 67108864.
    int shift = 0;
    switch (*end) {
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    default: break;
    }
    // Without a known suffix the cursor stays, so that an unknown letter fails the next test; 64MB
    // fails there as well, on the B.
    if (shift) end++;
    if (*end != '\0') return false;
    // Tested before multiplying, since overflow of a signed long is undefined. With a 64-bit long
    // and K, the largest number allowed is 9007199254740991. The result is then multiplied, not
    // shifted, as n may be negative.
    if (n > (kMax >> shift) || n < (kMin >> shift)) {
        *overflow = true;
        *out = n;
        return false;
    }
    *out = n * (1L << shift);
    return true;
}

// Gives the index of the first word that matches, or -1. With prefix matching the order of the
// words counts: a word that begins with an earlier one would never be reached.
int choice_of(const Row &r, const char *text) {
    for (int i = 0; r.words[i]; i++) {
        const size_t n = std::strlen(r.words[i]);
        // The text must begin with the whole word, not the reverse: for VXMPI_QVCOMPAT, warnings
        // matches warn but war matches nothing. Without prefix the match is exact, including case.
        if (r.prefix ? std::strncmp(text, r.words[i], n) == 0 : std::strcmp(text, r.words[i]) == 0) return i;
    }
    return -1;
}

} // namespace

// There is no range check: v must be an enumerator that has a row. The reference stays valid for
// the life of the program.
const Row &row(Var v) { return table[static_cast<int>(v)]; }

// The array is in the order of Var, so an index into it equals the row's id.
const Row *rows(size_t *n) {
    *n = sizeof table / sizeof table[0];
    return table;
}

// Compares current names only, with case; a former name such as QVMP_FRAGSIZE gives null. The name
// itself must not be null.
const Row *find(const char *name) {
    for (const Row &r : table)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}

// Takes no lock and keeps no copy, so the pointer should be used before the environment is changed
// again.
const char *text(Var v) { return lookup(row(v)); }
// Presence alone counts: a variable set to the empty string is set here, while given() returns
// false for it.
bool is_set(Var v) { return text(v) != nullptr; }
bool given(Var v) {
    const char *t = text(v);
    return t && *t;
}

// Reads one text by the rules of a row, without cache or report. *out is written only on success.
// *clamped is written on each call and starts as the default, which remains when the text holds no
// number.
bool parse(const Row &r, const char *text, long *out, long *clamped) {
    *clamped = r.dflt;
    if (!text) return false;
    // A choice has no nearest value, so after an unknown word clamped stays at the default.
    if (r.type == Type::Choice) {
        const int i = choice_of(r, text);
        if (i < 0) return false;
        *out = i;
        return true;
    }
    if (r.type == Type::Size) {
        long n = 0;
        bool overflow = false;
        // For MPI_SHMEMSIZE, 32K is 32768, below the low limit: the parse fails and clamped
        // becomes 131072. 2G fails at the other end with 1073741824.
        if (parse_size(text, &n, &overflow)) {
            *clamped = n < r.lo ? r.lo : n > r.hi ? r.hi : n;
            if (n < r.lo || n > r.hi) return false;
            *out = n;
            return true;
        }
        // The number is too large for a long, but its sign still tells which limit to use. Other
        // failures keep the default.
        if (overflow) *clamped = n < 0 ? r.lo : r.hi;
        return false;
    }
    if (r.type != Type::Integer) return false;
    // Tried before the number, since strtol would find no digits in such a word. The result is the
    // row's high limit, INT_MAX for MPI_TEST_COUNT.
    if (r.words && choice_of(r, text) >= 0) {
        *out = r.hi;
        return true;
    }
    // Cleared so that the ERANGE test below speaks of this strtol call and not of an earlier one.
    errno = 0;
    char *end = nullptr;
    long n = std::strtol(text, &end, base_of(r, text));
    // No digits, so clamped keeps the default: VXMP_CONNECT_RETRIES=abc goes on with 5.
    if (end == text) return false;
    const bool range_error = errno == ERANGE;
    // Worked out before the text is judged, so that a refused value still leaves something to go
    // on with: VXMP_CONNECT_RETRIES=-2 gives 0.
    if (range_error) *clamped = n < 0 ? r.lo : r.hi;
    else *clamped = n < r.lo ? r.lo : n > r.hi ? r.hi : n;
    // Trailing characters make the value bad, but clamped already holds the number in front of
    // them: for the same row, 3x is reported and 3 is used.
    if (*end != '\0' || range_error || n < r.lo || n > r.hi) return false;
    *out = n;
    return true;
}

// Returns how many numbers were stored, or -1 for a text that breaks any rule of the row. On
// failure out may already hold the numbers read before the fault, so it must not be used.
int parse_list(const Row &r, const char *text, long *out, int max) {
    if (r.type != Type::List || !text) return -1;
    // count runs over single numbers, items over separated entries; they differ for pairs. With a
    // pair row, 0:1,2 is two items and stores 0, 1, 2, 0.
    int count = 0, items = 0;
    const char *p = text;
    // One number at p within the range, the cursor moved past it.
    auto number = [&r, &p](long *n) {
        errno = 0;
        char *end = nullptr;
        *n = std::strtol(p, &end, base_of(r, p));
        // The row's limits apply to both halves of a pair. Blanks before a number are skipped by
        // strtol, so "1, 2" passes, but "1 ,2" fails at the separator test.
        if (end == p || errno == ERANGE || *n < r.lo || *n > r.hi) return false;
        p = end;
        return true;
    };
    for (;;) {
        // Starts at zero for each item, which is what gives a pair without its second half a B of
        // 0.
        long n[2] = {0, 0};
        // An empty item ends here for want of digits, so neither 1,,2 nor a trailing comma is
        // accepted.
        if (!number(&n[0])) return -1;
        if (r.pair && *p == r.pair) {
            p++;
            if (!number(&n[1])) return -1;
        }
        // The old count is compared, so with a maximum of 2 the third item is the first one
        // refused.
        if (items++ == r.max_items) return -1;
        // Numbers past max are counted but not stored, so the rest of the text is still checked
        // and a small array does not hide a bad ending.
        for (int k = 0; k < (r.pair ? 2 : 1); k++, count++)
            if (count < max) out[count] = n[k];
        if (*p == '\0') break;
        if (*p != r.sep) return -1;
        p++;
    }
    // Catches a list that is well formed but short, such as a single number for
    // VXMP_ALLTOALL_SRLIMIT, which needs two.
    if (items < r.min_items) return -1;
    return count < max ? count : max;
}

// False covers unset, empty and bad alike. For a clamping row a bad text still gives true, with
// the clamped number.
bool get(Var v, long *out) { return cached(v, out); }

// Returns 0 for an unset, empty or bad list, and for a row that is not a list. Entries of out
// beyond the returned count are left untouched.
int list(Var v, long *out, int max) {
    const Row &r = row(v);
    if (r.type != Type::List) return 0;
    std::lock_guard<std::mutex> hold(cache_lock);
    const Parsed *c = cached(r, hold);
    if (!c) return 0;
    const int n = c->count < max ? c->count : max;
    // Copied while the lock is held, since another thread may refill the same entry as soon as it
    // is released.
    for (int i = 0; i < n; i++) out[i] = c->items[i];
    return n;
}

// The same array drives the parser and the listing, so an option added there is both accepted and
// shown.
const Letter *letters(size_t *n) {
    *n = sizeof flag_letters / sizeof flag_letters[0];
    return flag_letters;
}

namespace {

// The end of the text counts as a delimiter, so the last option needs no comma. Callers test p +
// 1, which is within the string as long as p is on a character.
bool at_delim(const char *p) { return *p == '\0' || *p == ','; }

// One parse of MPI_FLAGS: p is the cursor, on an option's last character
// once the option is read.
struct LettersParser {
    const char *p;
    // Written by fail() alone, so it keeps its old content when the parse succeeds.
    LettersError *err;

    // Returns -1 in each case, so a method can report and leave in one statement. what may hold a
    // %c for letter, and mark points into the text being parsed, so the error can be used only
    // while that text exists.
    int fail(const char *mark, const char *what, int letter = 0) {
        *err = LettersError{what, letter, mark};
        return -1;
    }

    // Looks at the first character of each form, with case, so E and e are different options. Two
    // forms with the same first character would leave the second unreachable.
    const Letter *letter_of(char c) {
        for (const Letter &l : flag_letters)
            if (l.form[0] == c) return &l;
        return nullptr;
    }

    // E: alone (off), on or off.
    int on_off(Option *o) {
        // Looks past the E. The words are compared without case, so EON works like Eon, and
        // anything after the word is left for the comma check in parse_letters.
        if (at_delim(p + 1)) {
            o->sub = 0;
        } else if (strncasecmp(p + 1, "on", 2) == 0) {
            o->sub = 1;
            // Moves from the E to the n of "on", not past it, because parse_letters looks for the
            // delimiter at p + 1.
            p += 2;
        } else if (strncasecmp(p + 1, "off", 3) == 0) {
            o->sub = 0;
            p += 3;
        } else {
            return fail(p, "MPI_FLAGS: Unknown option");
        }
        return 0;
    }

    // e: the name runs to the next comma or the end.
    int name(Option *o) {
        const char *opt = p, *arg = p + 1;
        // Everything up to the comma belongs to the name, so a name cannot contain one, while
        // blanks and other characters are kept.
        const size_t n = std::strcspn(arg, ",");
        if (n == 0) return fail(opt, "MPI_FLAGS: Option %c: Missing argument string", *opt);
        if (n >= kNameRoom) return fail(opt, "MPI_FLAGS: Option %c: Argument string too long", *opt);
        // Not a copy and not null-terminated: the name ends after name_len characters, and the
        // text given to parse_letters must outlive the options.
        o->name = arg;
        o->name_len = n;
        // For etv this puts the cursor on the v, the last character of the option.
        p = arg + n - 1;
        return 0;
    }

    // s: s, s<letter>, s<number> or s<letter><number>.
    int signal(Option *o) {
        const char *opt = p;
        // A bare s is valid; sub and has_number stay zero, and the choice of signal and period is
        // left to whoever applies the option.
        if (at_delim(p + 1)) return 0;
        // The cast is needed because isalpha is undefined for negative values, which a plain char
        // can hold.
        if (std::isalpha(static_cast<unsigned char>(p[1]))) {
            if (p[1] != 'a' && p[1] != 'p') return fail(opt, "MPI_FLAGS: Flag 's': Invalid signal type");
            o->sub = p[1];
            // Steps onto the signal letter so that the number, if there is one, starts at p + 1
            // with or without a letter. For sa30 this gives sub a and number 30.
            p++;
            if (at_delim(p + 1)) return 0;
        }
        char *end;
        errno = 0;
        const long n = std::strtol(p + 1, &end, 10);
        // A period that does not fit an int is as unusable as none.
        if (end == p + 1 || errno == ERANGE || n > INT_MAX || n < INT_MIN)
            return fail(opt, "MPI_FLAGS: Flag 's': Invalid timeout value");
        // Tells a number of 0 from no number, as number is 0 in both cases.
        o->has_number = true;
        o->number = n;
        p = end - 1;
        return 0;
    }

    // y: the spin period in milliseconds; no number is left to the
    // delimiter check, which reports it.
    int spin(Option *o) {
        if (at_delim(p + 1)) return 0;
        const char *opt = p;
        char *end;
        errno = 0;
        // Base 0 follows the C rules, unlike base_of: y0x10 is 16 and y010 is 8.
        const long ms = std::strtol(p + 1, &end, 0);
        if (end == p + 1) return 0;
        // Out of range is an error, not clamped, and the mark points at the y and not at the
        // number.
        if (errno == ERANGE || ms < 0 || ms > kMaxSpin) return fail(opt, "MPI_FLAGS: Flag 'y': Invalid spin value");
        o->has_number = true;
        o->number = ms;
        p = end - 1;
        return 0;
    }

    // Expects p on the first character of an option and leaves it on the last one. For an option
    // without an argument these are the same character, so p does not move.
    int option(Option *o) {
        const Letter *l = letter_of(*p);
        if (!l) return fail(p, "MPI_FLAGS: Unknown option");
        o->letter = l;
        switch (l->arg) {
        case Arg::None: return 0;
        case Arg::OnOff: return on_off(o);
        case Arg::Name: return name(o);
        case Arg::Signal: return signal(o);
        case Arg::Spin: return spin(o);
        case Arg::Word: {
            const size_t n = std::strlen(l->form);
            // The whole form must match, without case, so +e2 is accepted like +E2.
            if (strncasecmp(p, l->form, n) == 0) {
                p += n - 1;
                return 0;
            }
            // The form's first character is an option only as the whole form.
            return fail(at_delim(p + 1) ? p : p + 1, "MPI_FLAGS: Missing comma delimiter");
        }
        }
        // Each case above returns, so this is reached only for an argument kind that the switch
        // does not name.
        return fail(p, "MPI_FLAGS: Unknown option");
    }
};

} // namespace

// Fills out in the order of the text and keeps repeated options, so later ones can override
// earlier ones when they are applied. A null text counts as empty. On failure out still holds the
// options before the bad one.
int parse_letters(const char *text, std::vector<Option> *out, LettersError *err) {
    out->clear();
    LettersParser parser{text ? text : "", err};
    // A reference to the parser's own cursor, so that the moves made by its methods are seen in
    // this loop.
    const char *&p = parser.p;
    while (*p) {
        // Commas are skipped one at a time, so leading, doubled and trailing commas do no harm.
        if (*p == ',') {
            p++;
            continue;
        }
        // Zeroed for each option, because the methods set only the fields they find in the text.
        Option o{};
        if (parser.option(&o) != 0) return -1;
        out->push_back(o);
        // Options cannot be run together: in lT the l is read, and then the T is marked as lacking
        // a comma.
        if (!at_delim(p + 1)) return parser.fail(p + 1, "MPI_FLAGS: Missing comma delimiter");
        p++;
    }
    return 0;
}

// Narrows by saturation, not by a plain cast, which could turn a large value negative. With a
// 64-bit long, MPI_P2PCNTL=3000000000 gives 2147483647.
bool get(Var v, int *out) {
    long n;
    if (!cached(v, &n)) return false;
    *out = static_cast<int>(n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : n);
    return true;
}

// Falls back to the default when get() would return false, so MPI_RDMA_NENVELOPE=1, below its
// minimum of 2, gives 8. A bad text in a clamping row gives the clamped value, not the default.
long integer(Var v) {
    long n;
    return cached(v, &n) ? n : row(v).dflt;
}

// out must really be a FILE pointer, as the cast does not check it. The environment is not read:
// the listing shows defaults, not the current settings.
void print_help(void *out) {
    auto *fp = static_cast<std::FILE *>(out);
    std::fprintf(fp, "%-30s %-24s %s\n", "VARIABLE", "DEFAULT", "MEANING");
    for (const Row &r : table) {
        // The row's own wording wins; else a single number shows its default, and any other kind
        // is "unset".
        std::string shown = r.shown ? r.shown : one_number(r.type) ? std::to_string(r.dflt) : "unset";
        std::string text = r.text;
        if (r.old_name) text += std::string(" (formerly ") + r.old_name + ")";
        std::fprintf(fp, "%-30s %-24s %s\n", r.name, shown.c_str(), text.c_str());
        // Only a letters row goes on to list its options, with an empty first column so that they
        // stand below the variable.
        if (r.type != Type::Letters) continue;
        for (const Letter &l : flag_letters) std::fprintf(fp, "%-30s %-24s %s\n", "", l.form, l.text);
    }
}

} // namespace qvmp::env

// Checks the rows whose side shares a bit with side and returns how many hold a bad value. It
// changes no variable; its effects are the warnings and a filled cache.
extern "C" int qvmp_env_load(int side) {
    using namespace qvmp::env;
    size_t n = 0;
    const Row *all = rows(&n);
    int bad = 0;
    for (size_t i = 0; i < n; i++) {
        const Row &r = all[i];
        // Rows marked Bad::Reader are passed over because their own readers judge and report them,
        // and flags, texts and letters have no number to check.
        if (!(one_number(r.type) || r.type == Type::List) || r.bad == Bad::Reader ||
            !(static_cast<int>(r.side) & side))
            continue;
        const char *t = text(r.id);
        if (!t || !*t) continue;
        long value, clamped, items[kMaxNumbers];
        // Parsed directly just for the count, since the readers cannot tell: get() returns true
        // for a clamped value, and a bad value already reported would pass in silence.
        if (r.type == Type::List ? parse_list(r, t, items, kMaxNumbers) < 0 : !parse(r, t, &value, &clamped)) bad++;
        // The second pass goes through the cache, so a later read of the same text neither parses
        // nor reports it again.
        if (r.type == Type::List) list(r.id, items, kMaxNumbers); // reports a bad value, once
        else get(r.id, &value);
    }
    return bad;
}
