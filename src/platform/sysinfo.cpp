// System information, the temporary directory and small text and number
// helpers.
#include "qvmp/errors.h"
#include "qvmp/platform.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

namespace {
std::atomic<long> page_size{0};
}

extern "C" {

int qvmp_rand_seed = 1;

long qvmp_getpagesize(void) {
    long p = page_size.load(std::memory_order_relaxed);
    if (p == 0) {
        p = sysconf(_SC_PAGESIZE);
        if (p <= 0) p = 4096;
        page_size.store(p, std::memory_order_relaxed);
    }
    return p;
}

// The processors this process may run on (its affinity mask), or every
// online processor when the mask cannot be read.
int qvmp_getncpus(int, int nnodes, int *ncpus) {
    if (nnodes > 1) qvmp_bug("qvmp_getncpus nnodes > 1 (%d)", nnodes);
    cpu_set_t set;
    int n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    if (n <= 0) n = 1;
    *ncpus = n;
    qvmp_getpagesize();
    return 0;
}

uint64_t qvmp_physmem(void) {
    long pages = sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(qvmp_getpagesize()) : 0;
}

int qvmp_locality_id(void) { return 0; }

int qvmp_ccnuma_init(const char *shmlocal, int option_c) { return shmlocal && !option_c; }

// MPI_TMPDIR is TMPDIR, or /tmp when TMPDIR is unset or empty; an earlier
// value of MPI_TMPDIR is replaced.
int qvmp_set_tmpdir(void) {
    const char *dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    return setenv("MPI_TMPDIR", dir, 1) == 0 ? 0 : -1;
}

int qvmp_vsnprintf(char *buf, int len, const char *fmt, va_list ap) {
    if (!buf || len <= 0) return -1;
    buf[0] = '\0';
    int n = std::vsnprintf(buf, static_cast<size_t>(len), fmt, ap);
    if (n < 0 || n >= len) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

const char *qvmp_ltoa(long n) {
    static thread_local char text[24];
    std::snprintf(text, sizeof text, "%ld", n);
    return text;
}

int qvmp_strncasecmp(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb || ca == 0) return ca - cb;
    }
    return 0;
}

void qvmp_bzero(void *p, size_t n) { std::memset(p, 0, n); }

void qvmp_srand(unsigned seed) { qvmp_rand_seed = static_cast<int>(seed); }

// Park and Miller's generator in 32-bit wrap-around arithmetic; the low 15
// bits of each value.
int qvmp_rand(void) {
    int32_t seed = qvmp_rand_seed;
    if (seed == 0) seed = 0x12345987;
    uint32_t a = static_cast<uint32_t>(seed) * 16807u;
    uint32_t b = static_cast<uint32_t>(seed / 127773) * 2147483647u;
    int32_t next = static_cast<int32_t>(a - b);
    if (next < 0) next += 2147483647;
    qvmp_rand_seed = next;
    return next & 0x7fff;
}

} // extern "C"
