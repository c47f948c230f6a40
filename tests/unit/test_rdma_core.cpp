// The RDMA transport's pools and registration cache over a fake device that
// counts registrations and hands out keys.
#include "qvmp/rdma/rdma.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// Pin handle of the fake device: {bytes used, card, length, address, key}.
struct FakeHandle {
    int32_t used;
    int32_t card;
    int64_t len;
    uint64_t addr;
    uint64_t key[2];
    // The five fields above take 4 + 4 + 8 + 8 + 16 = 40 bytes. The padding brings the handle to
    // the 152 bytes that f_handle_size reports, so handles laid end to end in a block do not
    // overlap.
    char rest[152 - 40];
};
static_assert(sizeof(FakeHandle) == 152);

// live holds the first key word of each registration not yet released. Keys start at 1, so a
// zeroed handle matches no registration. SetUp replaces the whole object, which restarts the
// counts and keys for each test.
struct FakeDevice {
    int regs = 0, deregs = 0;
    int refuse = 0; // registrations refused (0) from now on
    uint64_t next_key = 1;
    std::set<uint64_t> live;
} fake;

int f_handle_size() { return 152; }
int f_key_size() { return 16; }
// Fills a handle from its parts without touching the memory at addr, which is why the tests can
// pin made-up addresses. f_reg builds its handles here too, so both routes give the same layout.
int f_key_to_handle(void *h, void *addr, const void *key, size_t len, int card) {
    auto *x = static_cast<FakeHandle *>(h);
    x->used = 40;
    x->card = card;
    x->len = int64_t(len);
    x->addr = uint64_t(reinterpret_cast<uintptr_t>(addr));
    std::memcpy(x->key, key, 16);
    return 0;
}
int f_handle_to_key(const void *h, void **addr, void *key, size_t *len, int *card) {
    auto *x = static_cast<const FakeHandle *>(h);
    // Each output is optional: a null pointer skips it.
    if (addr) *addr = reinterpret_cast<void *>(x->addr);
    if (key) std::memcpy(key, x->key, 16);
    if (len) *len = size_t(x->len);
    if (card) *card = x->card;
    return 0;
}
int f_reg(void *addr, size_t len, int card, int, qvmp_proc *, void *h) {
    // 1 means registered, 0 out of resources, -1 an error. A refusal uses up one unit of refuse
    // and is not counted in regs, so refuse = 1 fails one attempt and lets the retry through.
    if (fake.refuse > 0) {
        fake.refuse--;
        return 0;
    }
    fake.regs++;
    const uint64_t k = fake.next_key++;
    fake.live.insert(k);
    uint64_t key[2] = {k, ~k};
    return f_key_to_handle(h, addr, key, len, card) == 0 ? 1 : -1;
}
int f_dereg(void *h, int) {
    auto *x = static_cast<FakeHandle *>(h);
    // Releasing the same registration twice fails here and leaves deregs unchanged, so deregs
    // counts real releases only.
    if (fake.live.erase(x->key[0]) != 1) return -1;
    fake.deregs++;
    return 0;
}

class RdmaCore : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = FakeDevice{};
        // Starting from the refusing table means that entries not replaced below, such as poll and
        // send_short, refuse the call instead of keeping what an earlier test installed.
        qvmp_rdma_globals.ops = qvmp_rdmadev_none;
        qvmp_rdma_globals.ops.pinhandle_size = f_handle_size;
        qvmp_rdma_globals.ops.key_size = f_key_size;
        qvmp_rdma_globals.ops.key_to_handle = f_key_to_handle;
        qvmp_rdma_globals.ops.handle_to_key = f_handle_to_key;
        qvmp_rdma_globals.ops.reg = f_reg;
        qvmp_rdma_globals.ops.dereg = f_dereg;
        qvmp_rdma_globals.pinhandle_size = 152;
        qvmp_rdma_globals.slotsize = 16512;
        qvmp_rdma_globals.blocksize = 4;
        qvmp_rdma_globals.pincache = 0;
        // The lambda captures nothing, so it converts to a plain function pointer; it can still
        // read clock_now because that member is static. Tests age regions by changing clock_now
        // instead of waiting.
        qvmp_dereg_state.clock = [] { return clock_now; };
        clock_now = 1000;
        setenv("MPI_PHYSICAL_MEMORY", "16384", 1);
    }
    void TearDown() override {
        // Blocks and cached regions are released through ops.dereg, so both calls must come before
        // the table is reset below.
        qvmp_rdmaregion_freeall();
        qvmp_dereg_finalize(0);
        qvmp_dereg_state.clock = nullptr;
        qvmp_rdma_globals.ops = qvmp_rdmadev_none;
        qvmp_rdma_globals.pincache = 0;
        unsetenv("MPI_PHYSICAL_MEMORY");
        unsetenv("MPI_PIN_PERCENTAGE");
    }
    static inline int64_t clock_now = 0;
};

TEST_F(RdmaCore, DefaultTableRefusesEveryOperation) {
    const qvmp_rdmadev_ops &n = qvmp_rdmadev_none;
    EXPECT_EQ(n.init(1, 1, 1), -1);
    EXPECT_EQ(n.cansend(nullptr), 0);
    EXPECT_EQ(n.send_short(nullptr), -1);
    EXPECT_EQ(n.poll(0), -1);
    // The refusal value depends on the entry: 0 for cansend, 16 for xfer and -1 for the others
    // tried here.
    EXPECT_EQ(n.xfer(nullptr, 0, nullptr, 0, 0, nullptr, 0, nullptr), 16);
}

TEST_F(RdmaCore, SlotPoolGrowsByOneRegisteredBlock) {
    ASSERT_EQ(qvmp_dereg_init(4, 1048576, 0, 1, 0), 0);
    qvmp_rdmaslot *d[5];
    // With blocksize 4 the fifth descriptor needs a second block: 2 blocks hold 8 descriptors, 5
    // are lent and 3 stay free.
    for (auto &x : d) ASSERT_EQ(qvmp_rdmaregion_get(QVMP_RDMAREGION_SLOTS, reinterpret_cast<void **>(&x)), 0);
    EXPECT_EQ(qvmp_rdma_globals.nregions, 2);
    EXPECT_EQ(fake.regs, 2); // one registration per block
    EXPECT_EQ(qvmp_rdma_globals.nfree_slots, 3);
    // Consecutive descriptors of a block have consecutive buffers, one slotsize apart.
    EXPECT_EQ(d[1]->buf - d[0]->buf, 16512);
    EXPECT_NE(d[0]->region, d[4]->region);
    for (auto &x : d) qvmp_rdmaregion_put(x, QVMP_RDMAREGION_SLOTS);
    EXPECT_EQ(qvmp_rdma_globals.nfree_slots, 8);
    // A whole free block goes, its descriptors leave the free list.
    qvmp_rdmaregion_freeone(d[4]->region);
    EXPECT_EQ(qvmp_rdma_globals.nfree_slots, 4);
    EXPECT_EQ(qvmp_rdma_globals.nregions, 1);
    EXPECT_EQ(fake.deregs, 1);
    for (qvmp_rdmaslot *s = qvmp_rdma_globals.free_slots; s; s = s->next) EXPECT_EQ(s->region, d[0]->region);
    qvmp_rdmaregion_freeall();
    EXPECT_EQ(fake.deregs, 2);
    EXPECT_EQ(qvmp_rdma_globals.nfree_slots, 0);
}

TEST_F(RdmaCore, FragmentBlockHasTwoHandlesPerDescriptorPinBlockOne) {
    qvmp_rdmaregion *r = nullptr;
    ASSERT_EQ(qvmp_rdmaregion_alloc(QVMP_RDMAREGION_FRAGS, 3, &r), 0);
    auto *d = static_cast<qvmp_rdmaslot *>(r->elements);
    // Handles alternate in one array: descriptor i has its local handle at index 2i and its remote
    // one at 2i + 1. For descriptor 2 the remote handle is at index 5, hence 5 * 152 below.
    EXPECT_EQ(static_cast<char *>(d[0].remote_handle) - static_cast<char *>(d[0].local_handle), 152);
    EXPECT_EQ(static_cast<char *>(d[2].remote_handle) - static_cast<char *>(d[0].local_handle), 5 * 152);
    EXPECT_EQ(qvmp_rdma_globals.nfree_frags, 0); // a private block stays off the lists
    void *p = nullptr;
    ASSERT_EQ(qvmp_rdmaregion_get(QVMP_RDMAREGION_PINS, &p), 0);
    auto *pn = static_cast<qvmp_rdma_pinnode *>(p);
    // The second node of the same block, found through the region pointer each node carries. The
    // node just handed out must be the first one for the distance to be a single handle.
    auto *pn2 = static_cast<qvmp_rdma_pinnode *>(pn->region->elements) + 1;
    EXPECT_EQ(static_cast<char *>(pn2->handle) - static_cast<char *>(pn->handle), 152);
    qvmp_rdmaregion_put(p, QVMP_RDMAREGION_PINS);
}

TEST_F(RdmaCore, FreeingABlockWithALentDescriptorIsFatal) {
    void *p = nullptr;
    ASSERT_EQ(qvmp_rdmaregion_get(QVMP_RDMAREGION_FRAGS, &p), 0);
    qvmp_rdmaregion *r = static_cast<qvmp_rdmaslot *>(p)->region;
    // The exit happens in a child process, so in this process the descriptor is still lent and has
    // to be put back below.
    EXPECT_EXIT(qvmp_rdmaregion_freeone(r), ::testing::ExitedWithCode(1), "rdmaregion_freeone\\(\\): region in use");
    qvmp_rdmaregion_put(p, QVMP_RDMAREGION_FRAGS);
}

TEST_F(RdmaCore, PinLimitFromPhysicalMemoryAndPercentage) {
    ASSERT_EQ(qvmp_dereg_init(4, 1048576, 0, 8, 1), 0);
    // 16384 MiB is 17179869184 bytes; 20 percent of that is 3435973836, an eighth of it 429496729,
    // and taking off the 1048576 passed to init leaves 428448153.
    EXPECT_EQ(qvmp_dereg_state.limit, 428448153);
    qvmp_dereg_finalize(0);
    setenv("MPI_PIN_PERCENTAGE", "100", 1);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(qvmp_dereg_init(4, 1048576, 0, 8, 1), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "WARNING: MPI_PIN_PERCENTAGE set to illegal value 100. Ignoring."),
              std::string::npos);
    // An illegal percentage is replaced by the default of 20 and start-up still succeeds. 99 is
    // accepted further down, so the upper bound lies between 99 and 100.
    EXPECT_EQ(qvmp_dereg_state.pct, 20);
    qvmp_dereg_finalize(0);
    setenv("MPI_PIN_PERCENTAGE", "99", 1);
    ASSERT_EQ(qvmp_dereg_init(4, 1048576, 0, 8, 1), 0);
    EXPECT_EQ(qvmp_dereg_state.pct, 99);
}

TEST_F(RdmaCore, TooLittlePinnableMemoryFailsStartUp) {
    setenv("MPI_PHYSICAL_MEMORY", "1", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_dereg_init(100000, 0, 0, 4, 1), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("ERROR: The total amount of memory that may be pinned"),
              std::string::npos);
}

TEST_F(RdmaCore, SendPinAboveHalfTheLimitIsRefusedWithoutTheDevice) {
    setenv("MPI_PHYSICAL_MEMORY", "128", 1);
    ASSERT_EQ(qvmp_dereg_init(4, 0, 0, 1, 1), 0);
    FakeHandle h{};
    // 20 percent of 128 MiB is 26843545 bytes, so half is 13421772. The pin asks for 4096 bytes
    // more than that and gets 0, the same answer as for a lack of resources, with regs still at 0.
    const int64_t half = qvmp_dereg_state.limit / 2;
    EXPECT_EQ(qvmp_rdma_pin(reinterpret_cast<void *>(0x10000000), size_t(half) + 4096, 0, QVMP_PIN_SEND, nullptr, &h),
              0);
    EXPECT_EQ(fake.regs, 0);
}

TEST_F(RdmaCore, SecondPinHitsAndIdleRegionAgesOut) {
    ASSERT_EQ(qvmp_dereg_init(4, 0, 0, 1, 1), 0);
    void *buf = reinterpret_cast<void *>(0x20000000);
    FakeHandle h1{}, h2{};
    ASSERT_EQ(qvmp_rdma_pin(buf, 8192, 0, QVMP_PIN_SEND, nullptr, &h1), 1);
    // Bytes 100 to 1099 lie inside the 8192 already registered, so the cached region serves this
    // pin and its key is copied into h2. The region now has two users.
    ASSERT_EQ(qvmp_rdma_pin(static_cast<char *>(buf) + 100, 1000, 0, QVMP_PIN_SEND, nullptr, &h2), 1);
    EXPECT_EQ(qvmp_dereg_state.misses, 1);
    EXPECT_EQ(qvmp_dereg_state.hits, 1);
    EXPECT_EQ(fake.regs, 1);
    EXPECT_EQ(h2.key[0], h1.key[0]);
    EXPECT_EQ(qvmp_rdma_unpin(&h2, QVMP_PIN_SEND), 0);
    EXPECT_EQ(qvmp_rdma_unpin(&h1, QVMP_PIN_SEND), 0);
    // Only after the second unpin is the region idle: it stays registered and joins the idle list,
    // but its bytes no longer count as pinned for sending.
    EXPECT_GE(qvmp_dereg_state.idle_head, 0);
    EXPECT_EQ(fake.deregs, 0);
    EXPECT_EQ(qvmp_dereg_state.bytes_send, 0);
    clock_now += 9;
    FakeHandle h3{};
    ASSERT_EQ(qvmp_rdma_pin(reinterpret_cast<void *>(0x30000000), 4096, 0, QVMP_PIN_RECV, nullptr, &h3), 1);
    EXPECT_EQ(fake.deregs, 0); // nine seconds: still cached
    clock_now += 1;
    // The region went idle at 1000 and the clock now reads 1010. Ten seconds is old enough, and an
    // unpin of an unrelated region is enough to trigger the release.
    EXPECT_EQ(qvmp_rdma_unpin(&h3, QVMP_PIN_RECV), 0);
    EXPECT_EQ(fake.deregs, 1);
    EXPECT_EQ(qvmp_dereg_state.ageouts, 1);
}

TEST_F(RdmaCore, FullTableOfRegionsInUseRefusesAndUndoesTheRegistration) {
    ASSERT_EQ(qvmp_dereg_init(4, 0, 0, 1, 1), 0);
    ASSERT_EQ(qvmp_dereg_state.size, 521);
    std::vector<FakeHandle> hs(522);
    // The regions are 4096 bytes long and start 8192 apart, so none covers or touches another and
    // each pin takes a table entry of its own. None is unpinned, so none can be evicted.
    for (int i = 0; i < 521; i++)
        ASSERT_EQ(qvmp_rdma_pin(reinterpret_cast<void *>(0x40000000 + uintptr_t(i) * 8192), 4096, 0, QVMP_PIN_SEND,
                                nullptr, &hs[size_t(i)]),
                  1);
    // The device registers this region before the cache finds no entry for it. The registration is
    // then undone, which gives 522 registrations and 1 release; finalization later adds the other
    // 521.
    EXPECT_EQ(qvmp_rdma_pin(reinterpret_cast<void *>(0x50000000), 4096, 0, QVMP_PIN_SEND, nullptr, &hs[521]), 0);
    EXPECT_EQ(qvmp_dereg_state.fullretries, 1);
    EXPECT_EQ(fake.regs, 522);
    EXPECT_EQ(fake.deregs, 1);
    qvmp_dereg_finalize(0);
    EXPECT_EQ(fake.deregs, 522); // finalization releases every region
}

TEST_F(RdmaCore, DeviceOutOfResourcesForcesOutIdleRegions) {
    ASSERT_EQ(qvmp_dereg_init(4, 0, 0, 1, 1), 0);
    FakeHandle a{}, b{};
    ASSERT_EQ(qvmp_rdma_pin(reinterpret_cast<void *>(0x60000000), 4096, 0, QVMP_PIN_SEND, nullptr, &a), 1);
    ASSERT_EQ(qvmp_rdma_unpin(&a, QVMP_PIN_SEND), 0);
    // The first attempt for b is refused. The cache then releases the idle region of a and tries
    // again, which succeeds, so the caller sees a plain 1.
    fake.refuse = 1;
    ASSERT_EQ(qvmp_rdma_pin(reinterpret_cast<void *>(0x70000000), 4096, 0, QVMP_PIN_SEND, nullptr, &b), 1);
    EXPECT_EQ(qvmp_dereg_state.forceouts, 1);
    EXPECT_EQ(fake.deregs, 1);
}

TEST_F(RdmaCore, UnpinBeforeInitialisationWithCachingIsCompensated) {
    // No qvmp_dereg_init comes before the unpin here. The call warns and still reports success.
    qvmp_rdma_globals.pincache = 1;
    FakeHandle h{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_rdma_unpin(&h, QVMP_PIN_SEND), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "WARNING: Compensating for illegal unpin call (before Init or after Finalize)"),
              std::string::npos);
}

TEST_F(RdmaCore, FreedMemoryMarksRegionsStale) {
    ASSERT_EQ(qvmp_dereg_init(4, 0, 0, 1, 1), 0);
    FakeHandle h{};
    void *buf = reinterpret_cast<void *>(0x80000000);
    ASSERT_EQ(qvmp_rdma_pin(buf, 8192, 0, QVMP_PIN_SEND, nullptr, &h), 1);
    ASSERT_EQ(qvmp_rdma_unpin(&h, QVMP_PIN_SEND), 0);
    // The freed 16 bytes start in the middle of the region; overlapping any part of it is enough
    // to make it stale. The next range meets no region and gives 0.
    EXPECT_EQ(qvmp_dereg_freeunused_withregion(static_cast<char *>(buf) + 4096, 16, 0), 1);
    EXPECT_EQ(qvmp_dereg_freeunused_withregion(reinterpret_cast<void *>(0x90000000), 16, 0), 0);
    // A stale region is never reused: the next pin of the range registers anew.
    ASSERT_EQ(qvmp_rdma_pin(buf, 8192, 0, QVMP_PIN_SEND, nullptr, &h), 1);
    EXPECT_EQ(fake.regs, 2);
}

// Finds a cache entry by its exact start address, or gives -1. An address inside a region does not
// match.
int entry_at(uint64_t addr) {
    for (int e = 0; e < qvmp_dereg_state.size; e++)
        if (qvmp_dereg_state.table[e].addr == addr) return e;
    return -1;
}

// A range freed inside a region in use is remembered by that region (in the
// cache's own memory: the freed addresses here are not even mapped) until it
// goes idle; a registration made meanwhile over the range is then stale too.
TEST_F(RdmaCore, FreedRangeOfARegionInUseIsHandedToIdleRegionsWhenItGoesIdle) {
    ASSERT_EQ(qvmp_dereg_init(4, 0, 0, 1, 1), 0);
    const uint64_t base = 0x80000000;
    char *buf = reinterpret_cast<char *>(base);
    FakeHandle a{}, b{}, c{};
    ASSERT_EQ(qvmp_rdma_pin(buf, 65536, 0, QVMP_PIN_SEND, nullptr, &a), 1);
    const int ea = entry_at(base);
    ASSERT_GE(ea, 0);
    // Not recorded without the record flag; a freed range of nothing registered finds nothing.
    EXPECT_EQ(qvmp_dereg_freeunused_withregion(buf + 60000, 16, 0), 1);
    // The return value still reports the overlap; only the list of remembered ranges stays empty.
    EXPECT_EQ(qvmp_dereg_state.table[ea].nfreed, 0);
    EXPECT_EQ(qvmp_dereg_freeunused_withregion(reinterpret_cast<void *>(0x90000000), 16, 1), 0);
    EXPECT_EQ(qvmp_dereg_freeunused_withregion(buf, 0, 1), 0);
    // 100 ranges of 16 bytes, 64 bytes apart, each twice: 100 remembered.
    for (int rep = 0; rep < 2; rep++)
        for (int i = 0; i < 100; i++)
            EXPECT_EQ(qvmp_dereg_freeunused_withregion(buf + 4096 + 64 * i, 16, 1), 1);
    // The second round adds nothing, because a range already remembered is not stored again.
    EXPECT_EQ(qvmp_dereg_state.table[ea].nfreed, 100);
    EXPECT_EQ(qvmp_dereg_state.table[ea].stale, 1);
    // The application uses the memory again while the first transfer runs:
    // the stale region is not reused, a new one is registered.
    ASSERT_EQ(qvmp_rdma_pin(buf + 4096 + 64 * 99, 16, 0, QVMP_PIN_SEND, nullptr, &b), 1);
    // b covers exactly the last freed range, at offset 4096 + 64 * 99 = 10432. c covers offsets
    // 32768 to 36863, which no recorded range reaches. Both lie inside a, yet neither is a hit, so
    // three registrations exist.
    ASSERT_EQ(qvmp_rdma_pin(buf + 32768, 4096, 0, QVMP_PIN_SEND, nullptr, &c), 1);
    EXPECT_EQ(fake.regs, 3);
    ASSERT_EQ(qvmp_rdma_unpin(&b, QVMP_PIN_SEND), 0);
    ASSERT_EQ(qvmp_rdma_unpin(&c, QVMP_PIN_SEND), 0);
    const int eb = entry_at(base + 4096 + 64 * 99), ec = entry_at(base + 32768);
    ASSERT_GE(eb, 0);
    ASSERT_GE(ec, 0);
    // b is idle but not stale yet: the freed ranges are still held by a, which is in use.
    EXPECT_EQ(qvmp_dereg_state.table[eb].stale, 0);
    // The first transfer ends: the region it overlaps goes stale, the one
    // clear of every freed range stays cached.
    ASSERT_EQ(qvmp_rdma_unpin(&a, QVMP_PIN_SEND), 0);
    // Going idle empties the list of a, after its ranges have been applied to the idle regions.
    EXPECT_EQ(qvmp_dereg_state.table[ea].nfreed, 0);
    EXPECT_EQ(qvmp_dereg_state.table[eb].stale, 1);
    EXPECT_EQ(qvmp_dereg_state.table[ec].stale, 0);
    // The next pin or unpin releases the stale regions.
    FakeHandle d{};
    ASSERT_EQ(qvmp_rdma_pin(buf + 32768, 4096, 0, QVMP_PIN_SEND, nullptr, &d), 1);
    // c is reused without a new registration, while a and b account for the two releases. This is
    // the only hit of the test.
    EXPECT_EQ(fake.regs, 3);
    EXPECT_EQ(fake.deregs, 2);
    EXPECT_EQ(qvmp_dereg_state.hits, 1);
}

} // namespace
