// The shared heap of each rank (the last bytes of its slice, where
// MPI_Alloc_mem takes its memory): how large mpirun makes it, and whether
// /dev/shm has room for what the job may use.
//
// The heap's pages are not reserved when the segment is made: a tmpfs page
// costs nothing until it is first written, and the library gives a block its
// pages when it hands the block out (a full /dev/shm then fails that
// allocation with MPI_ERR_NO_MEM).  So the default can be large: up to
// HEAP_MAX per rank, less when the heaps of all of a host's ranks would take
// more than HEAP_HOST_BUDGET of address space (every rank maps every slice of
// its host) or more than /dev/shm has free.  MPI_SHMEMSIZE sets the size
// outright.
#pragma once
#include <cstdint>
#include <string>

namespace mpirun {

constexpr uint64_t HEAP_MIN = 2ull << 20;            // the default never goes below
constexpr uint64_t HEAP_MAX = 1ull << 30;            // the default and MPI_SHMEMSIZE at most
constexpr uint64_t HEAP_HOST_BUDGET = 32ull << 30;   // all default heaps of one host
constexpr uint64_t UNKNOWN = UINT64_MAX;

// What the host offers: free bytes in /dev/shm and the ranks' address-space
// limit (RLIMIT_AS), UNKNOWN when not known or unlimited.
struct ShmRoom {
    uint64_t room = UNKNOWN;
    uint64_t address_limit = UNKNOWN;
};
ShmRoom shm_room();  // this host's, now

// The heap per rank of a host's segment.  asked: MPI_SHMEMSIZE in bytes (0:
// the default); local: the host's ranks; fixed: the bytes of the segment
// that the job touches whatever it does (everything but the heaps, and the
// collective area that start-up takes from each heap).  Returns the
// heap size (page-rounded), or 0 with error when the room cannot even hold
// the fixed part.  warning is set when the heaps may outgrow the room.
uint64_t plan_heap(uint64_t asked, uint32_t local, uint64_t fixed, uint64_t page, const ShmRoom &r,
                   std::string &warning, std::string &error);

} // namespace mpirun
