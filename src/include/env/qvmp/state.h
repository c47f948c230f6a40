// Exported run-time state words that the frame reads and companion libraries
// may read.  Each is defined once, in the file of the subsystem that owns it;
// the clocks and their rate are the platform's (qvmp/platform.h).
#pragma once
#include "qvmp/platform.h"

#include <cstdint>

extern "C" {
// -1 before MPI_Init, 0 while it runs, 1 initialised, 2 finalized.
extern int qvmp_has_been_initialized;
// Thread level: 3 (MPI_THREAD_MULTIPLE) at load.
extern int qvmp_threadlevel;
// Argument checking of the implementations.
extern int qvmp_checkerr;
// Cleared by every implementation entry; read by nothing in the library.
extern int qvmp_timeout_check;
// Profile switches and per-routine table.
extern int qvmp_instrument_on;
extern int qvmp_instrument_cpulock;
extern double qvmp_blktime;

struct qvmp_ifilter_row {
    int code;
    int enabled;
    int third;
    void (*record)(void);
    void (*record_ref)(void);
};
extern qvmp_ifilter_row qvmp_ifilter[339];

void qvmp_instrument_time(int token, double wall_start, double wall_end, double cpu_start,
                          double cpu_end);
void qvmp_instrument_record(int code, void *comm, int peer, void *type, const long *count,
                            void *extra);
}
