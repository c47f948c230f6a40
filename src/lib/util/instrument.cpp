// The profile's per-routine table and the switches the entry frame reads.
// Profiling output is not collected in this build: the switch stays off, so
// the timing and recorder hooks are never reached.
#include "qvmp/frame.h"
#include "qvmp/routines.h"

extern "C" {
int qvmp_instrument_on = 0;
int qvmp_instrument_cpulock = 0;
double qvmp_blktime = 0.0;
qvmp_ifilter_row qvmp_ifilter[339];

void qvmp_instrument_time(int, double, double, double, double) {}
void qvmp_instrument_record(int, void *, int, void *, const long *, void *) {}
}

namespace {
// The table has the routine table's rows in the same order.
struct IfilterInit {
    IfilterInit() {
        for (int i = 0; i < QVMP_NROUTINES; i++) {
            qvmp_ifilter[i].code = static_cast<int>(qvmp_mpinames[i].code);
            qvmp_ifilter[i].enabled = 0;
        }
    }
} ifilter_init;

bool recording(int code) {
    return qvmp_instrument_on && qvmp_current_routine == code &&
           qvmp_ifilter[qvmp_code_index(code)].enabled;
}

double wall_clock() {
    if (qvmp_instrument_cpulock && qvmp_clockrate > 0)
        return static_cast<double>(qvmp_citread()) / static_cast<double>(qvmp_clockrate);
    return qvmp_wtime();
}
} // namespace

namespace qvmp {
void timing_start(EntryFrame &f) {
    if (!qvmp_ifilter[qvmp_code_index(f.token)].enabled) return;
    f.wall_start = wall_clock();
    qvmp_blktime = f.wall_start;
    if (f.wall_start != 0.0) {
        f.cpu_start = qvmp_rtime(nullptr, nullptr);
        f.timed = f.cpu_start != 0.0;
    }
}

void timing_end(EntryFrame &f) {
    double cpu_end = qvmp_rtime(nullptr, nullptr);
    double wall_end = wall_clock();
    qvmp_instrument_time(f.token, f.wall_start, wall_end, f.cpu_start, cpu_end);
}
} // namespace qvmp

void qvmp_record_send(int code, MPI_Comm comm, int dest, MPI_Datatype type, const long *count) {
    if (recording(code)) qvmp_instrument_record(code, comm, dest, type, count, nullptr);
}

void qvmp_record_requests(int code, MPI_Request *reqs, int n) {
    // Requests carry no profile data until the message engine exists.
    (void)code;
    (void)reqs;
    (void)n;
}
