// The shared heap's size per rank and the /dev/shm room check.
#include "heap.h"

#include <algorithm>
#include <sys/resource.h>
#include <sys/statvfs.h>

namespace mpirun {
namespace {

// Whole MiB, rounded down (room) or up (needs); KiB below one MiB.
std::string size_text(uint64_t bytes, bool up) {
    const uint64_t unit = bytes < (1u << 20) ? 1u << 10 : 1u << 20;
    const uint64_t n = up ? (bytes + unit - 1) / unit : bytes / unit;
    return std::to_string(n) + (unit == 1u << 10 ? " KiB" : " MiB");
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

} // namespace

ShmRoom shm_room() {
    ShmRoom r;
    struct statvfs fs;
    if (statvfs("/dev/shm", &fs) == 0) r.room = saturating_mul(uint64_t(fs.f_bavail), uint64_t(fs.f_frsize));
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) r.address_limit = uint64_t(as.rlim_cur);
    return r;
}

uint64_t plan_heap(uint64_t asked, uint32_t local, uint64_t fixed, uint64_t page, const ShmRoom &r,
                   std::string &warning, std::string &error) {
    warning.clear();
    if (local == 0) local = 1;
    if (page == 0) page = 4096;
    const std::string ranks = std::to_string(local) + (local == 1 ? " rank" : " ranks");
    if (r.room != UNKNOWN && fixed > r.room) {
        error = "/dev/shm has " + size_text(r.room, false) + " free, less than the " + size_text(fixed, true) +
                " that the control segment, the mailboxes and the collective areas of " + ranks +
                " need at start: free room in /dev/shm or lower MPI_SHMEMCNTL";
        return 0;
    }
    uint64_t gen = asked;
    if (gen == 0) {
        // The address space of all heaps of the host, at most a quarter of
        // the ranks' limit (they map the rest of the segment and their own
        // memory too), then what /dev/shm can back.
        uint64_t budget = HEAP_HOST_BUDGET;
        if (r.address_limit != UNKNOWN) budget = std::min(budget, r.address_limit / 4);
        gen = std::min(HEAP_MAX, budget / local);
        if (r.room != UNKNOWN) gen = std::min(gen, (r.room - fixed) / local);
        gen = std::max(gen / page * page, HEAP_MIN);
    } else {
        gen = (gen + page - 1) / page * page;
    }
    const uint64_t heaps = saturating_mul(gen, local);
    if (r.room != UNKNOWN && saturating_add(fixed, heaps) > r.room) {
        warning = "/dev/shm has " + size_text(r.room, false) + " free, but the shared heaps of " + ranks +
                  " may use up to " + size_text(heaps, true) + " (" + size_text(gen, true) + " per rank" +
                  (asked ? " from MPI_SHMEMSIZE" : " at least") +
                  "): MPI_Alloc_mem fails with MPI_ERR_NO_MEM once /dev/shm is full; set a smaller "
                  "MPI_SHMEMSIZE or make /dev/shm larger";
    }
    return gen;
}

} // namespace mpirun
