// Clocks: the cycle counter and its rate, wall-clock seconds, CPU seconds of
// the process and of the calling thread, and the sleep of the waits.
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/platform.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <x86intrin.h>

extern "C" {
int64_t qvmp_clockrate = 0;
}

namespace {
int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The cycle counter's rate, measured once against CLOCK_MONOTONIC over a
// short sleep.  Each end reads both clocks back to back, so the sleep's own
// length does not matter.
std::once_flag rate_once;
int64_t measured_rate = 0;

void measure_rate() {
    int64_t t0 = monotonic_ns();
    uint64_t c0 = __rdtsc();
    timespec pause = {0, 5000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    uint64_t c1 = __rdtsc();
    int64_t t1 = monotonic_ns();
    double rate = static_cast<double>(c1 - c0) * 1e9 / static_cast<double>(t1 - t0);
    // A counter that did not move (no usable cycle counter) still yields a
    // positive rate so that nothing divides by zero.
    measured_rate = rate >= 1000.0 ? static_cast<int64_t>(rate) : 1000000000;
}

double seconds(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

double cpu_times(int who, const char *fmt, double *user, double *sys) {
    rusage ru;
    double u = 0.0, s = 0.0;
    if (getrusage(who, &ru) == 0) {
        u = seconds(ru.ru_utime);
        s = seconds(ru.ru_stime);
    } else {
        qvmp_printf(fmt, errno);
    }
    if (user) *user = u;
    if (sys) *sys = s;
    return u + s;
}
} // namespace

extern "C" {

uint64_t qvmp_citread(void) { return __rdtsc(); }

int64_t qvmp_get_clockrate(void) {
    std::call_once(rate_once, measure_rate);
    return measured_rate;
}

int qvmp_gettimeofday(int *tv, void *) {
    int64_t ns = monotonic_ns();
    tv[0] = static_cast<int>(ns / 1000000000);
    tv[1] = static_cast<int>(ns % 1000000000 / 1000);
    return 0;
}

double qvmp_wtime(void) {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double qvmp_wtick(void) {
    timespec res;
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return 1e-9;
    return static_cast<double>(res.tv_sec) + static_cast<double>(res.tv_nsec) * 1e-9;
}

double qvmp_ptime(double *user, double *sys) {
    return cpu_times(RUSAGE_SELF, "Error in qvmp_ptime() - err = %d\n", user, sys);
}

double qvmp_rtime(double *user, double *sys) {
    return cpu_times(RUSAGE_THREAD, "Error in qvmp_rtime() - err = %d\n", user, sys);
}

// 10000 microseconds is the waits' "yield once"; otherwise whole
// milliseconds are slept and anything below one millisecond only yields.
void qvmp_usleep(long usec) {
    long ms = usec == 10000 ? 0 : usec / 1000;
    if (ms <= 0) {
        sched_yield();
        return;
    }
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // extern "C"
