// The profile's per-routine statistics and the process's instrumentation
// state.  Every outermost call of an enabled routine adds its overhead,
// blocking and CPU seconds to the statistics of its routine index.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mpi.h"

struct qvmp_instr_stat {
    double overhead_sum;
    double blocking_sum;
    double cpu_sum;
    double overhead_min;
    double overhead_max;
    double blocking_min;
    double blocking_max;
    double cpu_min;
    double cpu_max;
    uint64_t calls;
    uint64_t contiguous;
    uint64_t noncontiguous;
    int code;     // routine index << 16
    uint32_t marker;
    double bin_time[10];
};

// Messages exchanged with one peer, per direction.  The first half counts
// what this process sent; the second what the peer sent without recording it
// (broadcast data from a tree parent, a synchronous send's acknowledgement),
// credited to the peer's first half at the report.
struct qvmp_instr_peer_half {
    int64_t messages;
    int64_t bin_messages[10];
    int64_t bin_bytes[10];
    int64_t bytes;
    int64_t largest;
    int64_t smallest;
};

struct qvmp_instr_peer {
    qvmp_instr_peer_half half[2];
};

struct qvmp_instr_state {
    double summary[6];
    qvmp_instr_stat *stats;      // one per routine index
    qvmp_instr_peer *peers;      // [0] other worlds, [r + 1] world rank r
    int npeers;
    qvmp_instr_stat *detail_stats[338];
    qvmp_instr_peer *detail_peers[338];
    qvmp_instr_stat *detail_stat_all;
    qvmp_instr_peer *detail_peer_all;
    int detail_total;
};

// One of the ten closed message-size bins.
struct qvmp_instr_bin {
    double lower;
    double upper;
    const char *label;
};

constexpr int QVMP_INSTR_NBINS = 10;
constexpr int QVMP_INSTR_NSLOTS = 338; // routine indexes with detail slots

extern "C" {
extern int qvmp_instrument_configured;
extern int instr_show_cpu;
extern int instr_show_blocking;
extern int instr_reorder;
extern int instr_noclobber;
extern int instr_in_compound;
extern char *instr_prefix;
extern FILE *instr_file;
extern double instr_finalize_wall;
extern double instr_finalize_cpu;
extern const qvmp_instr_bin instr_bins[QVMP_INSTR_NBINS];
extern const char *const instr_op_names[15];
extern int instr_api;
extern int instr_api_summary;
extern int instr_thread_blktime;
extern int instr_blocking_only;
extern int instr_call_bin;
extern double instr_start_time;
extern int instr_slot[338];
extern qvmp_instr_state qvmp_instr_state_rec;

void qvmp_instr_stat_init(qvmp_instr_stat *s, int index);
void qvmp_instrument_accumulate_time(int code, double start, double end, double cpu_start,
                                double cpu_end);
int qvmp_instrument_init_state(qvmp_instr_state *st, int world_size);
void qvmp_instrument_destroy(qvmp_instr_state *st);
void qvmp_set_thread_blktime(double blocking, double overhead);
int qvmp_get_thread_blktime(double *blocking, double *overhead);
int qvmp_instrument_enable(int on);
void qvmp_instrument_check(void);

// Message sizes, routine properties and the recorders.
int qvmp_instr_bin_of(int64_t bytes);
void qvmp_instr_peer_init(qvmp_instr_peer *p);
void qvmp_instr_half_add(qvmp_instr_peer_half *h, int64_t bytes, int bin);
int qvmp_instr_routine_has_op(int routine);
int qvmp_instr_routine_type_args(int routine);
int qvmp_instr_slot_count(int routine);
int qvmp_instr_api_slot(MPI_Op op, int routine, MPI_Datatype type);
const char *qvmp_instr_datatype_class_name(int slot);
void qvmp_instrument_m_recroder(int code, int peer, int64_t bytes);
void qvmp_instrument_dtops_recroder(int code, MPI_Datatype type, MPI_Datatype type2, MPI_Op op,
                                    int64_t bytes);
void qvmp_instr_install_recorders(void);
// Runs the by-reference recorder of the routine's row: its recorder, given a
// private copy of the count (or of the counts array, one per member).
void qvmp_instrument_record_ref(int code, void *comm, int peer, void *type, const long *count,
                                void *extra);

// Set-up and the report.
int qvmp_instrument_flags(void);
int qvmp_instrument_init(void);
int qvmp_instrument_alloc(void);
int qvmp_instrument_finalize(double wall_start, double cpu_start);
int qvmp_instrument_snapshot(int reset);
int qvmp_mkfname(char *buf, int size, const char *prefix, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void qvmp_instrument_init_start(void);
int qvmp_instrument_init_timing(double *wall_start, double *cpu_start);

// The api detail sections.
int qvmp_instr_api_format(char *out, size_t room, const char *text, size_t len, const char *suffix);
void qvmp_instr_api_routine(FILE *out, int routine, int nranks, const int *world_ranks,
                       const qvmp_instr_stat *stats, const qvmp_instr_peer *peers, int comm_size,
                       int summary);

// The system check.
int qvmp_system_check_wanted(void);
int qvmp_system_check_run(int *argc, char ***argv);
int VXMPI_System_Check(int argc, char **argv);
}

