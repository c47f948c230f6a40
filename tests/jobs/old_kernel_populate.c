/* Stands in for a kernel before Linux 5.14, preloaded into mpirun and the
 * ranks (LD_PRELOAD): madvise refuses MADV_POPULATE_WRITE with EINVAL, as
 * such a kernel refuses an advice it does not know; every other advice goes
 * to the kernel.  The pages of shared memory must then be backed by the
 * library's other road, never left to their first touch. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

int madvise(void *addr, size_t len, int advice)
{
    if (advice == MADV_POPULATE_WRITE) {
        errno = EINVAL;
        return -1;
    }
    return (int)syscall(SYS_madvise, addr, len, advice);
}
