/* Test-only: preloaded (LD_PRELOAD) into mpirun and its ranks, makes
 * sysconf(_SC_LEVEL2_CACHE_SIZE) answer TEST_L2_CACHE_BYTES (a byte count)
 * when that is set, so that a row can run as on a host with another
 * second-level cache, the one machine property the default fragment size
 * follows.  Every other question goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

long sysconf(int name) {
    static long (*real)(int);
    if (name == _SC_LEVEL2_CACHE_SIZE) {
        const char *v = getenv("TEST_L2_CACHE_BYTES");
        if (v && *v) return strtol(v, NULL, 0);
    }
    if (!real) real = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
    return real ? real(name) : -1;
}
