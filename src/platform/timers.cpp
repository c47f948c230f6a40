// Clocks: wall-clock seconds, the thread's CPU seconds and the cycle counter.
#include "qvmp/frame.h"
#include "qvmp_codes.h"

#include <ctime>
#include <x86intrin.h>

extern "C" {
int64_t qvmp_clockrate = 0;

double qvmp_wtime(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double qvmp_rtime(double *user, double *sys) {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    double t = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    if (user) *user = t;
    if (sys) *sys = 0.0;
    return t;
}

uint64_t qvmp_citread(void) { return __rdtsc(); }

double TMPI_Wtime(void) { return qvmp_wtime(); }

double TMPI_Wtick(void) {
    timespec res;
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return 1e-9;
    return static_cast<double>(res.tv_sec) + static_cast<double>(res.tv_nsec) * 1e-9;
}
}
