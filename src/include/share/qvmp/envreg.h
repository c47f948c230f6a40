// The registry of environment variables: one row per variable (name, former
// name, type, default, range, one line of text), read the same way by the
// library and by mpirun.
//
// Reading: every read goes through the row, by its Var.  A row with a former
// name is looked up through qvmp_getenv (the compatibility mode and the
// configuration files' settings apply); any other row through the plain
// environment.  An integer is parsed once per value: the row keeps the text it
// parsed and its result, and parses again only when the environment holds a
// different text.  So a variable set later (by a configuration file, by
// mpirun for a rank, by a test) is seen at its next read: that is the
// refresh, and no caller has to ask for it.
//
// Start-up: qvmp_env_load walks every row of the given side once (the library
// after qvmp_compat_init in MPI_Init, mpirun before it reads its options), so
// that bad values are reported before anything runs.
//
// Kinds: a row's Type says how its text is parsed (parse, parse_list): a
// whole number, a size with a K, M or G suffix, a list of whole numbers, one
// of the row's words, or MPI_FLAGS's option letters (the table of letters
// below and its parser, parse_letters; the library's settings are set from
// the options by qvmp_parse_mpi_flags).
//
// Bad values: a value that does not parse by its row's kind, or lies outside
// its row's range, is reported once per value through report_bad, on
// standard error ("Warning: NAME=VALUE: expected ...; ..."), or with the
// row's own message where it has one.  Then the row's policy applies: Ignore
// (as if unset), Clamp (to the nearer bound; a list is not clamped but
// ignored) or Fatal (status 1 after the report).  A reader with a message of
// its own for a bad value calls the pure parser and reports it itself.
//
// Threads: reads may come from any thread; the parse cache is locked.
#pragma once
#include <cstddef>
#include <vector>

namespace qvmp::env {

// Order of the rows: the same as in the table of qvmpenv.cpp (a compile-time
// check holds them together).  Each is named as its variable, but for
// MPI_APPNUM and MPI_ROOT, which mpi.h defines as constants: _ENV follows.
enum class Var : int {
    // Start-up and launch (set by mpirun for each rank)
    MPI_PROC, MPI_MPIRUN, MPI_JOBID, MPI_APPNUM_ENV, MPI_ROOT_ENV, MPI_WORKDIR, MPI_HOSTNAME, MPI_APATH,
    MPI_NETADDR, MPI_RANK_IC, MPIRUN_IC, MPIRUN_JOBID, MPIRUN_RSH, RMS_RANK, SLURM_PROCID, MP_GANG,
    MPI_TMPDIR, VXMPI_QVCOMPAT, MPI_FLAGS, MPI_USETV, MPI_TVSL, MPI_MT_FLAGS,
    // Shared memory
    VXMP_FRAGSIZE, VXMP_FRAGNUM, MPI_SHMEMSIZE, MPI_SHMEMCNTL, MPI_CCNUMA_SHMLOCAL, MPI_2BCOPY,
    MPI_P2PCNTL,
    // Message engine
    MPI_CANCELSUX, MPI_ASYNC_PROGRESS, MPI_TEST_COUNT, MPI_TEST_DELAY, VXMP_REDUCE_OP_FUNC,
    MPI_ELAN_SYNC_THRESHOLD, VXMP_ALLTOALL_SRLIMIT, MPI_ALLREDUCE_THRESHOLD, MPI_COLL_PRINT,
    MPI_FINALIZE_MODE, MPI_1SIDED_MODE,
    // TCP
    MPI_TCP_LSIZE, MPI_TCP_CORECVLIMIT, MPI_SOCK_EXW, MPI_SOCK_ANYSRC, MPI_SOCKBUFSIZE,
    MPI_BIND0THRESH, TDTOQWERTYHACK, VXMP_CONNECT_RETRIES, VXMPI_WINBUFFIXSIZE,
    // Diagnostics
    MPI_ERROR_LEVEL, MPI_ABORT_SIGNUM, MPI_ABORT_SRUN_SIGNUM, MPI_ABORT_NOSIG, MPI_INSTR,
    MPI_MALLOC_TRIGGER, MPI_THREAD_DEBUG, MPI_PROT_BRIEF, MPI_PROT_MAX, VXMP_VERBOSE_IPRING,
    VXMPI_SYSTEM_CHECK, VXMPI_PDM_COLLECTIVE_TESTS, VXMPI_COLLECTIVE_TESTS,
    VXMPI_IGNORE_002_007_001,
    // Data types
    MPI_LONG_ISADDRSIZE, MPI_LONG_DOUBLE_IS8,
    // Dynamic processes and high availability
    VXMP_SPAWN_ENVCOMPARE, VXMP_LOCAL_OFFWORLD, VXMP_HA_FAILGEN, VXMP_SINGLETON_HA,
    MPI_HA_NW_PORT_FAILOVER,
    // Interconnect selection
    MPI_IC_ORDER, MPI_IC_SUFFIXES, MPI_IC_TOOVERBOSE, MPI_VERBOSE_IC_DLOPEN, MPI_ICLIB_IBAL,
    MPI_ICLIB_IBAL__IBAL_MAIN, MPI_IBV_NO_FORK_SAFE,
    // RDMA
    VXMPI_USE_RDMA, VXMPI_USE_SNDRCV, VXMPI_USE_SRQ, VXMPI_RDMA_RANK_THRESHOLD, MPI_RDMA_MSGSIZE,
    VXMP_RDMA_MSGSIZE, MPI_RDMA_NENVELOPE, MPI_RDMA_NFRAGMENT, MPI_RDMA_NSRQRECV,
    MPI_RDMA_INTRALEN, MPI_RDMA_MAXBUFMSG, MPI_RDMA_BLOCKSIZE, MPI_RDMA_NRDATOM, MPI_RDMA_READ,
    MPI_RDMA_NOATOMIC, MPI_RDMA_COALESCING, MPI_RDMA_ORDERMODE, MPI_RDMA_REALIGN, MPI_RDMA_READMB,
    VXMP_RDMA_RANDOM_PROTO_SWITCH, MPI_RDMA_SINGLEPREPIN, MPI_RDMA_REPIN, MPI_NDD,
    MPI_PHYSICAL_MEMORY, MPI_PIN_PERCENTAGE, MPI_PIN_ALL_CARDS, VXMP_UNPIN_AGELIMIT,
    VXMP_MIN_MEMORYDEBUG, VXMP_DEREG_VERBOSE,
    // InfiniBand
    MPI_IB_CARD_ORDER, MPI_IB_PKEY, MPI_IB_MTU, MPI_IB_QPPARAMS, MPI_IB_PROGRESSION,
    MPI_IB_PORT_GID, MPI_IB_MAX_SQE, MPI_IB_MAX_CQE, MPI_IB_SINGLEHCA, MPI_IB_SINGLEPORT,
    VXMPI_DUMP_IB_BIND, VXMPI_DUMP_IB_BIND_READ,
    // The device stand-ins
    IBAL_SI_FABRIC, MX_SI_FABRIC,
    COUNT
};
constexpr int kCount = static_cast<int>(Var::COUNT);

enum class Type : int {
    Flag,    // set or not (the value, if any, is not read)
    Integer, // a whole number (base 10, or base 0 where the row says so), or a
             // word standing for the top of the range where the row has one
    Text,    // a string the reader interprets (paths, names, free forms)
    Size,    // a whole number of bytes, with an optional K, M or G suffix (powers of 1024)
    List,    // whole numbers separated by the row's separator, each within the range
             // (in the row's base); with a pair character, items A or A<pair>B
    Choice,  // one of the row's words; its value is the word's index
    Letters, // comma-separated option letters (the table of letters below)
};

// The most items a List row holds, and the most numbers it gives (two an
// item for a list of pairs).
constexpr int kMaxItems = 64;
constexpr int kMaxNumbers = 2 * kMaxItems;

// Reader: the row's reader reports a bad value itself, with its own message
// (through the pure parser); the registry neither reports it nor uses it.
enum class Bad : int { Ignore, Clamp, Fatal, Reader };

// Which side reads a variable: the library, mpirun, or both; Platform rows
// are read (also) by the stand-in device libraries under src/platform, which
// stand for outside libraries and keep their own reads of these names (listed
// here for --help-env).
enum class Side : int { Library = 1, Mpirun = 2, Both = 3, Platform = 4 };

struct Row {
    Var id;
    const char *name;
    const char *old_name; // former name, read through qvmp_getenv; null when none
    Type type;
    long dflt;          // Integer rows
    long lo, hi;        // Integer rows: the accepted range
    int base;           // Integer rows: 10, or 0 for 0x/0 prefixes
    Bad bad;            // Integer rows: what a bad value does after the report
    Side side;
    const char *shown;  // the default as --help-env shows it (null: dflt, or none)
    const char *text;   // one line
    const char *bad_msg; // own message for a bad value ("%s": the value), or null
    const char *const *words; // Choice rows: the words, null-terminated; Integer rows:
                              // null, or the one word that stands for hi
    bool prefix;        // Choice and Integer rows: a value matches a word it begins with
    char sep;           // List rows: the separator
    int min_items, max_items; // List rows: how many items (at most kMaxItems)
    char pair;          // List rows: 0, or the character between the two numbers of an item
};

// How an option of MPI_FLAGS takes an argument.
enum class Arg : int {
    None,   // the letter alone
    OnOff,  // the letter, then on or off (either case), or nothing: off
    Name,   // the letter, then a name up to the next comma (shorter than kNameRoom)
    Signal, // the letter, then a or p, then a period in seconds (each optional)
    Spin,   // the letter, then milliseconds from 0 to kMaxSpin (optional, base 0)
    Word,   // the whole form (either case), nothing else
};
constexpr size_t kNameRoom = 512;
constexpr long kMaxSpin = 10000;

// One option of MPI_FLAGS: its form as --help-env lists it (the first
// character is the option's letter), one line, how it takes an argument,
// and for an option without one the value it sets and whether its setting
// goes back to 0 before every parse.
struct Letter {
    const char *form;
    const char *text;
    Arg arg;
    int value;
    bool reset;
};
const Letter *letters(size_t *n);

// One option as parsed: its row, and what its argument said.
struct Option {
    const Letter *letter;
    int sub;           // OnOff: 1 on, 0 off; Signal: 'a', 'p', or 0 when not given
    bool has_number;   // Signal, Spin: a number was given
    long number;
    const char *name;  // Name: the name's start in the parsed text
    size_t name_len;
};
// Where a parse of MPI_FLAGS failed: the message (with %c for the letter
// when letter is not 0) and the character it marks in the text.
struct LettersError {
    const char *what;
    int letter;
    const char *mark;
};
// The parse of MPI_FLAGS's text: 0 with every option in out, or -1 with the
// options before the first error in out and the error in *err.
int parse_letters(const char *text, std::vector<Option> *out, LettersError *err);

const Row &row(Var v);
const Row *rows(size_t *n);
const Row *find(const char *name);

// The value as the environment holds it now (through qvmp_getenv when the
// row has a former name), or null.
const char *text(Var v);
// Set, with any value (empty included).
bool is_set(Var v);
// Set and not empty.
bool given(Var v);

// An Integer, Size or Choice row: true and *out when set, not empty and good
// (or clamped); false when unset, empty or ignored as bad (*out untouched).
bool get(Var v, long *out);
bool get(Var v, int *out);
// The value when good, else the row's default.
long integer(Var v);

// A List row: the count of numbers put in out (at most max) when set, not
// empty and good; 0 when unset, empty or ignored as bad.  A list of pairs
// gives two numbers an item (the second 0 when the item has none).
int list(Var v, long *out, int max);

// The parse of one text by a row's rules (Integer, Size or Choice), with no
// report and no cache: true with the value when good; false with *clamped
// holding what Clamp makes of it (the default when nothing could be read).
bool parse(const Row &r, const char *text, long *out, long *clamped);
// The same for a List row: the count of numbers (put in out, at most max),
// or -1 when the text is bad.
int parse_list(const Row &r, const char *text, long *out, int max);

// Writes the rows (name, default, text) to fp for --help-env, with the
// option letters of MPI_FLAGS under their row.
void print_help(void *fp);

} // namespace qvmp::env

extern "C" {
// Reads every row of the side (1 library, 2 mpirun) once, reporting bad
// values.  Returns the number of bad values found.
int qvmp_env_load(int side);
}
