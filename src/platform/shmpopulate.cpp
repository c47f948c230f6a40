// Backing the pages of a shared mapping before their first touch
// (qvmp/shm.h).  On its own, without the rest of the platform, so that the
// launcher backs the pages it writes in the control segment the same way.
#include "qvmp/shm.h"

#include <cerrno>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older kernels refuse it with EINVAL
#endif

int qvmp_shm_populate(void *addr, size_t len) {
    if (len == 0) return 0;
    const long ps = sysconf(_SC_PAGESIZE);
    const uintptr_t page = ps > 0 ? static_cast<uintptr_t>(ps) : 4096;
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    const uintptr_t start = a / page * page, end = (a + len + page - 1) / page * page;
    for (int tries = 0; tries < 100; tries++) {
        if (madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE) == 0) return 0;
        // A kernel or a mapping that cannot populate: the pages come at first
        // touch, as they would without this call.
        if (errno == EINVAL) return 0;
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
    return -1;
}
