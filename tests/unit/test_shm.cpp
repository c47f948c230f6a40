// Lock words (between threads and between processes), word waits, the
// first-fit heap and prime sizing.
#include "qvmp/flags.h"
#include "qvmp/shm.h"
#include "tmpfs_pages.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(ShmLock, WordStates) {
    alignas(4) int32_t w = 1;
    EXPECT_EQ(qvmp_lock(&w), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(qvmp_lock_try(&w), 16); // held: busy after its reads
    qvmp_unlock(&w);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(qvmp_lock_try(&w), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(qvmp_lock_xchg(&w), 0); // still held: the exchange takes nothing
    qvmp_unlock_spin(&w);
    EXPECT_EQ(qvmp_lock_xchg(&w), 1);
    qvmp_unlock(&w);
    EXPECT_EQ(qvmp_lock_spin(&w), 1);
    EXPECT_EQ(w, 0);
}

// Two processes contend for one lock word in a shared mapping; every
// increment made under it survives.
TEST(ShmLock, TwoProcessesLoseNoIncrement) {
    struct Shared {
        int32_t lock;
        long counter;
    };
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *s = static_cast<Shared *>(mem);
    s->lock = 1;
    s->counter = 0;
    constexpr long kRounds = 50000;
    auto work = [s] {
        for (long i = 0; i < kRounds; i++) {
            if (qvmp_lock(&s->lock) != 0) return false;
            volatile long *c = &s->counter;
            *c = *c + 1;
            qvmp_unlock(&s->lock);
        }
        return true;
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(work() ? 0 : 1);
    EXPECT_TRUE(work());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(s->counter, 2 * kRounds);
    EXPECT_EQ(s->lock, 1);
    munmap(mem, sizeof(Shared));
}

TEST(ShmWait, Periods) {
    alignas(4) int32_t w = 5;
    EXPECT_EQ(qvmp_waitword(&w, 5, 0), 0);
    for (int64_t period : {int64_t{-1}, int64_t{0}, int64_t{1} << 40}) {
        __atomic_store_n(&w, 0, __ATOMIC_SEQ_CST);
        std::thread setter([&] { __atomic_store_n(&w, 7, __ATOMIC_SEQ_CST); });
        EXPECT_EQ(qvmp_waitword(&w, 7, period), 0) << period;
        setter.join();
    }
}

// A heap over its own area (the process heap can be set up once only).
struct Heap : testing::Test {
    alignas(4096) char area[4096];
    qvmp_shregion_t reg{};
    int free_blocks(uint64_t *bytes = nullptr) { return qvmp_shregion_free_blocks(&reg, bytes); }
    uint32_t word(void *p, int i) { return reinterpret_cast<uint32_t *>(static_cast<char *>(p) - 8)[i]; }
};

TEST_F(Heap, SplitFromTheHighEndAndRestore) {
    ASSERT_EQ(qvmp_shregion_init(&reg, area, 64), 0);
    uint64_t bytes = 0;
    EXPECT_EQ(free_blocks(&bytes), 1);
    EXPECT_EQ(bytes, 56u);
    void *p = qvmp_shregion_alloc(&reg, 8, 4);
    EXPECT_EQ(p, area + 56);
    EXPECT_EQ(word(p, 0), 8u);
    EXPECT_EQ(word(p, 1), 0u);
    free_blocks(&bytes);
    EXPECT_EQ(bytes, 40u);
    qvmp_shregion_free(&reg, p);
    EXPECT_EQ(free_blocks(&bytes), 1);
    EXPECT_EQ(bytes, 56u);
}

TEST_F(Heap, InitEdges) {
    EXPECT_EQ(qvmp_shregion_init(&reg, nullptr, 64), -1);
    EXPECT_EQ(qvmp_shregion_init(&reg, area, 15), -1);
    EXPECT_EQ(qvmp_shregion_init(&reg, area, 20), 0); // rounded down to 16
    EXPECT_EQ(reg.size, 16u);
    EXPECT_EQ(qvmp_shregion_init(&reg, area, 64), -1); // already active
}

TEST_F(Heap, ExactFitAlignmentAndFirstFit) {
    ASSERT_EQ(qvmp_shregion_init(&reg, area, 64), 0);
    // the whole body: the free list becomes empty
    void *all = qvmp_shregion_alloc(&reg, 56, 8);
    EXPECT_EQ(all, area + 8);
    EXPECT_EQ(free_blocks(), 0);
    EXPECT_EQ(qvmp_shregion_alloc(&reg, 1, 4), nullptr);
    qvmp_shregion_free(&reg, all);
    // a remainder too small to stay free is never split off
    EXPECT_EQ(qvmp_shregion_alloc(&reg, 44, 4), nullptr);
    // rounded down to the alignment: the slack is recorded and returned
    void *a = qvmp_shregion_alloc(&reg, 5, 16);
    EXPECT_EQ(a, area + 48);
    EXPECT_EQ(word(a, 1), 11u); // wanted at 59, moved down to 48
    EXPECT_EQ(qvmp_shregion_alloc(&reg, 0, 4), nullptr);
    qvmp_shregion_free(&reg, a);
    uint64_t bytes;
    EXPECT_EQ(free_blocks(&bytes), 1);
    EXPECT_EQ(bytes, 56u);
}

TEST_F(Heap, FreeInAnyOrderCoalesces) {
    ASSERT_EQ(qvmp_shregion_init(&reg, area, sizeof area), 0);
    const std::vector<std::vector<int>> orders = {
        {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {1, 3, 0, 4, 2}, {2, 0, 4, 1, 3}};
    for (const auto &order : orders) {
        void *blocks[5];
        for (int i = 0; i < 5; i++) {
            blocks[i] = qvmp_shregion_alloc(&reg, 24 + 8 * i, 8);
            ASSERT_NE(blocks[i], nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % 8, 0u);
        }
        // first fit from the high end: later blocks lie lower
        for (int i = 1; i < 5; i++) EXPECT_LT(blocks[i], blocks[i - 1]);
        for (int i : order) qvmp_shregion_free(&reg, blocks[i]);
        uint64_t bytes;
        EXPECT_EQ(free_blocks(&bytes), 1);
        EXPECT_EQ(bytes, sizeof area - 8);
    }
}

TEST_F(Heap, HoleIsReusedAndBadFreesAreIgnored) {
    ASSERT_EQ(qvmp_shregion_init(&reg, area, 256), 0);
    void *a = qvmp_shregion_alloc(&reg, 32, 8);
    void *b = qvmp_shregion_alloc(&reg, 32, 8);
    void *c = qvmp_shregion_alloc(&reg, 32, 8);
    qvmp_shregion_free(&reg, b);
    EXPECT_EQ(free_blocks(), 2);
    // the first free block in address order that fits is the low one
    void *d = qvmp_shregion_alloc(&reg, 16, 8);
    EXPECT_LT(d, c);
    uint64_t before;
    int nodes = free_blocks(&before);
    qvmp_shregion_free(&reg, area + 1000); // outside
    qvmp_shregion_free(&reg, area + 4);    // inside the first header
    qvmp_shregion_free(&reg, b);           // b lies in free space now
    uint64_t after;
    EXPECT_EQ(free_blocks(&after), nodes);
    EXPECT_EQ(after, before);
    for (void *p : {a, c, d}) qvmp_shregion_free(&reg, p);
    EXPECT_EQ(free_blocks(&after), 1);
    EXPECT_EQ(after, 248u);
}

TEST(ShmHeapDeathTest, ProcessHeap) {
    // Each case in a process started afresh: the heap of this one may have
    // been set up by the cases before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // before any set-up there is no heap and nothing to report
            if (qvmp_shmalloc(8, 4) != nullptr) std::_Exit(6);
            alignas(64) static char area[64];
            if (qvmp_shmalloc_init(area, 0) != 0) std::_Exit(2); // nothing set up
            if (qvmp_shmalloc_init(area, 64) != 0 || qvmp_shmalloc_init(area, 64) != -1)
                std::_Exit(3);
            void *p = qvmp_shmalloc(8, 4);
            if (p != area + 56) std::_Exit(4);
            qvmp_shfree(p);
            static char outside[16];
            qvmp_shfree(outside + 8); // outside the area: ignored
            std::_Exit(qvmp_shmalloc(56, 4) == area + 8 ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            qvmp_shmalloc_init(nullptr, 64); // clears the descriptor, sets nothing up
            qvmp_shmalloc(8, 4);
        },
        testing::ExitedWithCode(1), "Internal Error: shmalloc called before setup");
}

using tmpfs_pages::memfd_map;
using tmpfs_pages::populate_works;

// Resident pages of [a, a + n pages).
int resident(const char *a, size_t n) { return tmpfs_pages::resident(a, n * size_t(sysconf(_SC_PAGESIZE))); }

// The process heap over tmpfs pages (run in a process of its own): 0, or
// the number of the check that failed.
int heap_over_tmpfs() {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // the upper half, where blocks are placed first, cannot be backed
    char *m = memfd_map(4 * page, 8 * page);
    if (!m || qvmp_shmalloc_init(m, 8 * page) != 0) return 2;
    uint64_t before = 0, after = 0;
    qvmp_shregion_free_blocks(&qvmp_shregion, &before);
    if (qvmp_shmalloc(page, page) || qvmp_shmalloc_unbacked(page, page)) return 3;
    if (qvmp_shregion_free_blocks(&qvmp_shregion, &after) != 1 || after != before) return 4;
    // over pages that can be backed
    qvmp_shregion = {};
    m = memfd_map(8 * page, 8 * page);
    if (!m || qvmp_shmalloc_init(m, 8 * page) != 0) return 5;
    char *lazy = static_cast<char *>(qvmp_shmalloc_unbacked(2 * page, page));
    if (lazy != m + 6 * page || resident(lazy, 2) != 0 || resident(lazy - page, 1) != 1) return 6;
    char *backed = static_cast<char *>(qvmp_shmalloc(page, page));
    return backed == m + 4 * page && resident(backed, 1) == 1 ? 0 : 7;
}

// A block gets its pages before anything of it is written, its header
// included: a block that /dev/shm cannot back is refused and the heap left
// as it was, never a SIGBUS.  An unbacked block gets its header's page only,
// its body staying out until its owner populates it.
TEST(ShmHeapDeathTest, BlocksGetTheirPagesBeforeTheirFirstWrite) {
    if (!populate_works()) GTEST_SKIP() << "no MADV_POPULATE_WRITE: pages come at first touch";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(heap_over_tmpfs()), testing::ExitedWithCode(0), "");
}

TEST(ShmHeap, DiagLines) {
    // run in a child so that the process heap of this test process stays unset
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], 1);
        alignas(64) static char area[64];
        qvmp_shdiag();
        qvmp_shmalloc_init(area, 64);
        qvmp_shdiag();
        void *p = qvmp_shmalloc(56, 4);
        qvmp_shdiag();
        qvmp_shfree(p);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(out, "qvmp_shdiag - shmem region not yet setup\n"
                   "qvmp_shdiag - Free: [  1 nodes] [      56 bytes]\n"
                   "qvmp_shdiag - reg->r_top == NULL ... No free space?\n");
}

TEST(Primes, NextPrime) {
    struct {
        long n, p;
    } rows[] = {{-5, 1}, {0, 1}, {1, 2}, {2, 3}, {3, 3}, {9, 11}, {10, 11}, {24, 29}, {97, 97}};
    for (const auto &r : rows) EXPECT_EQ(qvmp_next_prime(r.n), r.p) << r.n;
}

} // namespace
