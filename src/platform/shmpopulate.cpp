// Backing the pages of a shared mapping before their first touch
// (qvmp/shm.h).  On its own, without the rest of the platform, so that the
// launcher backs the pages it writes in the control segment the same way.
#include "qvmp/shm.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older kernels refuse it with EINVAL
#endif

namespace {

uintptr_t page_size() {
    const long ps = sysconf(_SC_PAGESIZE);
    return ps > 0 ? static_cast<uintptr_t>(ps) : 4096;
}

// Whether the kernel knows MADV_POPULATE_WRITE: it checks the advice before
// the range, so an empty range answers without touching anything.
bool populate_known() {
    static const bool known = madvise(reinterpret_cast<void *>(page_size()), 0, MADV_POPULATE_WRITE) == 0 ||
                              errno != EINVAL;
    return known;
}

// The shared mappings noted by qvmp_shm_note_backing, each with a descriptor
// of its file (kept only where the kernel cannot populate).  The segments are
// mapped for the life of the process: an entry is never removed.
struct Backing {
    uintptr_t base;
    size_t len;
    int fd;
};
std::mutex backings_mu;
std::vector<Backing> backings;

// The pages of [start, end) reserved in the files of the noted mappings that
// hold them (fallocate on tmpfs takes the pages now, or fails with ENOSPC):
// 0, or -1 with errno.  Bytes outside every noted mapping are private memory
// or a mapping that keeps its first-touch pages, as before.
int back_by_file(uintptr_t start, uintptr_t end) {
    std::lock_guard<std::mutex> lk(backings_mu);
    while (start < end) {
        const Backing *b = nullptr;
        uintptr_t next = end;
        for (const Backing &x : backings) {
            if (start >= x.base && start - x.base < x.len) b = &x;
            else if (x.base > start && x.base < next) next = x.base;
        }
        if (!b) {
            start = next;
            continue;
        }
        const uintptr_t to = end - b->base < b->len ? end : b->base + b->len;
        int rc;
        do {
            rc = posix_fallocate(b->fd, static_cast<off_t>(start - b->base), static_cast<off_t>(to - start));
        } while (rc == EINTR);
        if (rc != 0 && rc != EOPNOTSUPP) {
            errno = rc;
            return -1;
        }
        start = to;
    }
    return 0;
}

} // namespace

void qvmp_shm_note_backing(void *base, size_t len, int fd) {
    if (!base || len == 0 || fd < 0 || populate_known()) return;
    std::lock_guard<std::mutex> lk(backings_mu);
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return;
    backings.push_back({reinterpret_cast<uintptr_t>(base), len, kept});
}

int qvmp_shm_populate(void *addr, size_t len) {
    if (len == 0) return 0;
    const uintptr_t page = page_size();
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    const uintptr_t start = a / page * page, end = (a + len + page - 1) / page * page;
    for (int tries = 0; tries < 100; tries++) {
        if (madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE) == 0) return 0;
        // A kernel that cannot populate: the pages are reserved in the
        // segment's file instead, a failure as checked as the kernel's.
        if (errno == EINVAL) return back_by_file(start, end);
        // EFAULT: a page the kernel could not back (where a touch would have
        // raised SIGBUS), which on a tmpfs mapping means it is full; said as
        // the file road says it, not as a bad address of the program.
        if (errno == EFAULT) errno = ENOSPC;
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
    return -1;
}
