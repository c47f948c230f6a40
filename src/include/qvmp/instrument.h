// The profile's per-routine statistics and the process's instrumentation
// state.  Every outermost call of an enabled routine adds its overhead,
// blocking and CPU seconds to the statistics of its routine index.
#pragma once
#include <cstdint>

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

// Messages exchanged with one peer, per direction.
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

extern "C" {
extern int qvmp_instrument_configured;
extern int instr_api;
extern int instr_api_summary;
extern int instr_thread_blktime;
extern int instr_blocking_only;
extern int instr_call_bin;
extern double instr_start_time;
extern int instr_slot[338];
extern qvmp_instr_state qvmp_instr_state_rec;

void qvmp_instr_stat_init(qvmp_instr_stat *s, int index);
void instrument_accumulate_time(int code, double start, double end, double cpu_start,
                                double cpu_end);
int instrument_init(qvmp_instr_state *st, int world_size);
void instrument_destroy(qvmp_instr_state *st);
void qvmp_set_thread_blktime(double blocking, double overhead);
int qvmp_get_thread_blktime(double *blocking, double *overhead);
int qvmp_instrument_enable(int on);
void qvmp_instrument_check(void);
}

