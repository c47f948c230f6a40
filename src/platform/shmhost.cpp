// Host helpers over the shared slices: whether an address lies in this
// process's own slice.
#include "qvmp/startup/proc.h"
#include "qvmp/shm.h"

extern "C" int qvmp_inmyshm(const void *addr) {
    const char *base = static_cast<const char *>(qvmp_launch.slice_base);
    const char *a = static_cast<const char *>(addr);
    return base && a >= base && a < base + qvmp_launch.slice_size;
}
