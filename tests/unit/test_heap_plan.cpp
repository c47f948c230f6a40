// mpirun's shared heap per rank: the default (large, shrinking with the
// host's rank count, the ranks' address-space limit and the room in
// /dev/shm), MPI_SHMEMSIZE taken as given, and the room check's warning and
// refusal.
#include "heap.h"

#include <gtest/gtest.h>

using namespace mpirun;

namespace {

constexpr uint64_t KiB = 1ull << 10, MiB = 1ull << 20, GiB = 1ull << 30;
constexpr uint64_t PAGE = 4096;

struct Case {
    const char *name;
    uint64_t asked;
    uint32_t local;
    uint64_t fixed;
    uint64_t room, address_limit;
    uint64_t gen;        // expected; 0: refused
    const char *message; // expected in the warning (or the error when refused); "": none
};

const Case cases[] = {
    {"one rank, default", 0, 1, MiB, UNKNOWN, UNKNOWN, GiB, ""},
    {"32 ranks, default", 0, 32, 64 * MiB, UNKNOWN, UNKNOWN, GiB, ""},
    {"64 ranks share the host budget", 0, 64, 64 * MiB, UNKNOWN, UNKNOWN, 512 * MiB, ""},
    {"4096 ranks", 0, 4096, GiB, UNKNOWN, UNKNOWN, 8 * MiB, ""},
    {"default fits the room", 0, 4, 3 * MiB, 64 * MiB, UNKNOWN, 15 * MiB + 256 * KiB, ""},
    {"default rounded to pages", 0, 3, 0, 10 * MiB, UNKNOWN, (10 * MiB / 3) / PAGE * PAGE, ""},
    {"room of 24G, 32 ranks", 0, 32, 96 * MiB, 24 * GiB, UNKNOWN, 765 * MiB, ""},
    {"address limit", 0, 4, MiB, UNKNOWN, GiB, 64 * MiB, ""},
    {"default never below 2M", 0, 4, 3 * MiB, 8 * MiB, UNKNOWN, 2 * MiB,
     "/dev/shm has 8 MiB free, but the shared heaps of 4 ranks may use up to 8 MiB (2 MiB per rank at "
     "least): MPI_Alloc_mem fails with MPI_ERR_NO_MEM once /dev/shm is full; set a smaller MPI_SHMEMSIZE "
     "or make /dev/shm larger"},
    {"asked, beyond the room", GiB, 2, 3 * MiB, 64 * MiB + 512 * KiB, UNKNOWN, GiB,
     "/dev/shm has 64 MiB free, but the shared heaps of 2 ranks may use up to 2048 MiB (1024 MiB per rank "
     "from MPI_SHMEMSIZE)"},
    {"asked, within the room", 8 * MiB, 2, 3 * MiB, 64 * MiB, UNKNOWN, 8 * MiB, ""},
    {"asked, one rank", 1536 * KiB, 1, 0, MiB, UNKNOWN, 1536 * KiB,
     "shared heaps of 1 rank may use up to 2 MiB (2 MiB per rank from MPI_SHMEMSIZE)"},
    {"asked, rounded to pages", 128 * KiB + 1, 2, MiB, UNKNOWN, UNKNOWN, 132 * KiB, ""},
    {"asked, room unknown", GiB, 64, GiB, UNKNOWN, UNKNOWN, GiB, ""},
    {"fixed part beyond the room", 0, 4, 130 * MiB + 1, 64 * MiB, UNKNOWN, 0,
     "/dev/shm has 64 MiB free, less than the 131 MiB that the control segment, the mailboxes and the "
     "collective areas of 4 ranks need at start: free room in /dev/shm or lower MPI_SHMEMCNTL"},
    {"fixed part beyond the room, asked", 8 * MiB, 1, 600 * KiB, 512 * KiB, UNKNOWN, 0,
     "/dev/shm has 512 KiB free, less than the 600 KiB"},
};

} // namespace

TEST(HeapPlan, Table) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string warning, error = "untouched";
        ShmRoom r;
        r.room = c.room;
        r.address_limit = c.address_limit;
        const uint64_t gen = plan_heap(c.asked, c.local, c.fixed, PAGE, r, warning, error);
        EXPECT_EQ(gen, c.gen);
        if (c.gen == 0) {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "untouched");
            EXPECT_EQ(gen % PAGE, 0u);
            if (*c.message) EXPECT_NE(warning.find(c.message), std::string::npos) << warning;
            else EXPECT_EQ(warning, "");
        }
    }
}

// The default and MPI_SHMEMSIZE both keep a slice within its 32-bit field,
// and the default's heaps of a host within the host budget above the floor.
TEST(HeapPlan, DefaultWithinTheFields) {
    for (uint32_t local : {1u, 2u, 7u, 33u, 100u, 1000u, 4096u}) {
        std::string warning, error;
        const uint64_t gen = plan_heap(0, local, 0, PAGE, ShmRoom{}, warning, error);
        EXPECT_LE(gen, HEAP_MAX) << local;
        EXPECT_GE(gen, HEAP_MIN) << local;
        EXPECT_TRUE(gen * local <= HEAP_HOST_BUDGET || gen == HEAP_MIN) << local;
    }
}
