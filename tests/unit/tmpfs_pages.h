// Test helpers for pages of tmpfs: a shared mapping over a memfd whose pages
// past the file's end cannot be backed (as none can when /dev/shm is full:
// a touch there raises SIGBUS, a populate fails), whether the kernel backs
// pages on request, and how many pages of a range are resident.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace tmpfs_pages {

// A shared mapping of len bytes over a memfd of bytes; null when it cannot
// be made.
inline char *memfd_map(size_t bytes, size_t len) {
    int fd = memfd_create("vxmpi-pages-test", 0);
    if (fd < 0) return nullptr;
    void *m = ftruncate(fd, off_t(bytes)) == 0
                  ? mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    close(fd);
    return m == MAP_FAILED ? nullptr : static_cast<char *>(m);
}

// Whether the kernel backs pages on request (MADV_POPULATE_WRITE, Linux
// 5.14); elsewhere they come at first touch and there is nothing to see.
inline bool populate_works() {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    char *m = memfd_map(page, page);
    if (!m) return false;
    const bool ok = madvise(m, page, 23 /* MADV_POPULATE_WRITE */) == 0 || errno != EINVAL;
    munmap(m, page);
    return ok;
}

// Resident pages of [a, a + bytes); -1 when mincore refuses.
inline int resident(const void *a, size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> v((bytes + page - 1) / page);
    if (mincore(const_cast<void *>(a), bytes, v.data()) != 0) return -1;
    int k = 0;
    for (unsigned char b : v) k += b & 1;
    return k;
}

} // namespace tmpfs_pages
