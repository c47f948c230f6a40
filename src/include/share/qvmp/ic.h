// Interconnect choice of a job of one, the availability tests over the
// MPI_ICLIB_* / MPI_ICMOD_* variables, the loading of an interconnect's
// libraries, and the host's list of enabled network adapters.
//
// The choice runs once, from qvmp_parse_mpi_proc of a job of one, on the
// thread that calls MPI_Init.  Libraries loaded by qvmp_ic_load stay loaded
// for the life of the process; those a test loads are unloaded at once.
#pragma once
#include <cstddef>

// Interconnect codes (the low four bits of a list entry).
enum qvmp_ic_code : int {
    QVMP_IC_ELAN = 1,
    QVMP_IC_GM = 2,
    QVMP_IC_ITAPI = 3,
    QVMP_IC_TCP = 4,
    QVMP_IC_ZLQ = 5,
    QVMP_IC_VAPI = 6,
    QVMP_IC_UDAPL = 7,
    QVMP_IC_MX = 8,
    QVMP_IC_IBAL = 9,
    QVMP_IC_PSM = 10,
    QVMP_IC_IBV = 11,
};
constexpr int QVMP_IC_MANDATORY = 0x10; // the entry was written in upper case
constexpr int QVMP_IC_MAXLIST = 32;
constexpr size_t QVMP_NETADAPTERS_SIZE = 8192;

struct qvmp_ic_state {
    int chosen;          // code, -1 before the choice
    const char *name;    // display name of the choice
    int check_mark;      // non-zero: MPI_Init skips its all-rank feature check
    int field2, field3;  // MPIRUN_IC fields 2 and 3
};
extern qvmp_ic_state qvmp_ic;

// Source of the adapter list; tests replace it to inject adapter names.
using qvmp_netadapters_fn = int (*)(char *buf);
extern qvmp_netadapters_fn qvmp_netadapters_source;

extern "C" {
void qvmp_select_ic(void);
int qvmp_ic_test_suffixes(const char *x);
int qvmp_ic_test(const char *x, const char *suffix);
void qvmp_ic_order_parse(const char *text, int codes[QVMP_IC_MAXLIST]);
// Loads X's libraries (empty suffix first, then MPI_IC_SUFFIXES) and keeps
// them loaded; the last library's file name goes to path (at most pathlen
// bytes with its NUL) when path is not null.
void *qvmp_ic_load(const char *x, char *path, size_t pathlen);
// Fills buf (QVMP_NETADAPTERS_SIZE bytes) with the names of the enabled
// network interfaces, blank-separated.
int qvmp_enabled_netadapters(char *buf);
void qvmp_netadapters_load(void);
int qvmp_netadapter_present(const char *name);
void qvmp_netadapters_free(void);
}
