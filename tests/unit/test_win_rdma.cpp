// One-sided communication in RDMA key mode over a fake device whose reads,
// writes and atomics act on this process's memory: two window records of
// one process stand for ranks 0 and 1 of a window, each with its own
// registered window memory and control area.
#include "qvmp/alloc.h"
#include "qvmp/op.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_proto.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/win.h"
#include "qvmp/win_rdma.h"
#include "test_dtype_fixture.h"

#include <cstring>
#include <deque>
#include <vector>

namespace {
using namespace qvmp::os;
namespace W = qvmp::win;

// Transfers up to this many bytes travel in the slot's own buffer; longer ones use the caller's
// memory, which must then be pinned.
constexpr int kShort = 64;
// The most that one posted operation carries; longer transfers are split.
constexpr int kFrag = 256;
constexpr int kHandle = 16; // fake pin handle: address and length

// Sixteen bytes, the kHandle size that SetUp gives as the pin handle size.
struct FakeHandle {
    uint64_t addr, len;
};

// What the fake device saw of one operation; staged means that the data went through the slot's
// buffer.
struct Post {
    uint32_t kind;
    int64_t length;
    bool staged;
};

// The state shared by the device functions below and the tests. SetUp replaces it with a fresh
// one, so counts start at zero before the windows are pinned.
struct Fake {
    bool deferred = false;          // completions wait for a progress pass
    std::deque<qvmp_rdmaslot *> done; // deferred completions
    std::vector<Post> posts;
    int regs = 0, deregs = 0;
    int passes = 0;
    void (*on_pass)(int) = nullptr; // test hook run at each pass
} fake;

// Plays the device's completion: takes back the count of waiting operations that the posting side
// raised, then lets the one-sided code finish the slot.
void complete(qvmp_rdmaslot *d) {
    qvmp_rdma_globals.nwaiting--;
    qvmp_rdma_onesided_done(d);
}

// Without deferral the completion runs inside the post itself, before the device function returns;
// with it, the slot waits for f_pass.
void finish(qvmp_rdmaslot *d) {
    if (fake.deferred) fake.done.push_back(d);
    else complete(d);
}

// Pins nothing: the handle just records address and length, from which remote_of later finds and
// bounds the memory.
int f_reg(void *addr, size_t len, int, int, qvmp_proc *, void *handle) {
    FakeHandle h{uint64_t(reinterpret_cast<uintptr_t>(addr)), uint64_t(len)};
    std::memcpy(handle, &h, sizeof h);
    fake.regs++;
    return 1;
}
int f_dereg(void *, int) {
    fake.deregs++;
    return 0;
}
int f_cansend(qvmp_proc *) { return 1; }

// Turns the slot's remote handle and offset into a pointer. remote_addr counts from the start of
// the registered area, so offset plus length must stay within the length in the handle.
char *remote_of(qvmp_rdmaslot *d) {
    FakeHandle h;
    std::memcpy(&h, d->remote_handle, sizeof h);
    EXPECT_LE(d->remote_addr + uint64_t(d->length), h.len);
    return reinterpret_cast<char *>(h.addr + d->remote_addr);
}

// Moves the data at once, even when the completion is deferred: a write is visible at the target
// right after the post, while a staged read stays in the slot's buffer until its completion.
int f_putget(qvmp_rdmaslot *d) {
    const bool staged = d->length <= kShort;
    char *local = static_cast<char *>(d->local_addr);
    if (staged) {
        local = d->buf;
    } else {
        FakeHandle h;
        std::memcpy(&h, d->local_handle, sizeof h);
        // A direct chunk must come with a registration of exactly its own start and length.
        EXPECT_EQ(h.addr, uint64_t(reinterpret_cast<uintptr_t>(d->local_addr)));
        EXPECT_EQ(h.len, uint64_t(d->length));
    }
    char *remote = remote_of(d);
    if (d->kind == QVMP_RDMA_OS_READ) std::memcpy(local, remote, size_t(d->length));
    else std::memcpy(remote, local, size_t(d->length));
    // Recorded before finish, which may complete the operation and give up the slot.
    fake.posts.push_back({d->kind, d->length, staged});
    finish(d);
    return 1;
}

// The buffer brings two words: the operand, or new value, and the value to compare with. The old
// word goes back in the first eight bytes, so the caller sees whether a swap took place: word 0
// with new 1 and compare 0 becomes 1 and returns 0, while word 2 stays and returns 2.
int f_atomic(qvmp_rdmaslot *d) {
    auto *word = reinterpret_cast<int64_t *>(remote_of(d));
    int64_t op[2];
    std::memcpy(op, d->buf, 16);
    const int64_t old = *word;
    if (d->kind == QVMP_RDMA_OS_FADD) *word = old + op[0];
    else if (old == op[1]) *word = op[0];
    std::memcpy(d->buf, &old, 8);
    fake.posts.push_back({d->kind, 8, true});
    finish(d);
    return 1;
}

int f_pass(int) {
    fake.passes++;
    // The hook runs before the queued completions, so it can change memory as another rank would
    // between two tries.
    if (fake.on_pass) fake.on_pass(fake.passes);
    while (!fake.done.empty()) {
        qvmp_rdmaslot *d = fake.done.front();
        // Taken off the queue before it completes, so anything a completion posts joins behind and
        // is handled by the same loop.
        fake.done.pop_front();
        complete(d);
    }
    return 0;
}

class WinRdma : public DtypeTest {
protected:
    static void SetUpTestSuite() {
        DtypeTest::SetUpTestSuite();
        // The static makes the operator table's set-up run once per process, however often the
        // suite starts.
        static const int ops = qvmp_init_predef_ops();
        ASSERT_EQ(ops, 0);
    }

    void SetUp() override {
        DtypeTest::SetUp();
        fake = Fake{};
        // Device record, thread level and deregistration state are globals: they are saved here,
        // changed for the test and put back in TearDown.
        saved = qvmp_rdma_globals;
        saved_level = qvmp_threadlevel;
        qvmp_threadlevel = MPI_THREAD_SINGLE; // no global lock to give up between tries
        saved_cache = qvmp_dereg_state;
        // With this off, releasing a pinned chunk reaches f_dereg directly, which the chunk test
        // counts.
        qvmp_dereg_state.on = 0;
        qvmp_dereg_state.limit = int64_t(1) << 40;
        qvmp_dereg_state.minimum = 0;
        auto &g = qvmp_rdma_globals;
        // Starts from the empty device and replaces just the functions these tests need.
        g.ops = qvmp_rdmadev_none;
        g.ops.reg = f_reg;
        g.ops.dereg = f_dereg;
        g.ops.cansend = f_cansend;
        g.ops.putget = f_putget;
        g.ops.atomic = f_atomic;
        g.shortsize = kShort;
        g.slotsize = 128;
        g.fragsize = kFrag;
        g.pinhandle_size = kHandle;
        g.nrdatom = 4;
        g.blocksize = 8;
        g.nwaiting = 0;
        g.can_atomic = 1;
        // Waiting loops call this to make progress; without it deferred completions would not
        // arrive.
        W::rdma_pass = f_pass;
        // Both peers are linked first, since the window records built in the next loop share the
        // procs array.
        for (int r = 0; r < 2; r++) {
            proc[r] = qvmp_proc{};
            peer[r] = qvmp_rdma_peer{};
            peer[r].proc = &proc[r];
            proc[r].rdma_slots = &peer[r];
            proc[r].method = QVMP_METHOD_RDMA;
            procs[r] = &proc[r];
            mem[r].assign(1024, 0);
        }
        for (int r = 0; r < 2; r++) {
            // Room for two ranks' records, each with pin handles of kHandle bytes.
            w[r] = W::rdma_alloc(2, kHandle);
            ASSERT_NE(w[r], nullptr);
            w[r]->comm.rank = r;
            w[r]->comm.size = 2;
            w[r]->comm.procs = procs;
            w[r]->w_rdma = 1;
            ASSERT_EQ(W::rdma_make_pool(w[r]), 0);
            ASSERT_EQ(W::rdma_pin_window(w[r], mem[r].data(), long(mem[r].size())), 0);
            // A rank fills in its own record first: the addresses others will aim at, kept as
            // integers. The copy below then gives it to the other window.
            rank_info &ri = W::info(w[r], r);
            ri.ri_base = int64_t(reinterpret_cast<intptr_t>(mem[r].data()));
            ri.ri_size = int64_t(mem[r].size());
            ri.ri_dispunit = 1;
            ri.ri_ctl = int64_t(reinterpret_cast<intptr_t>(w[r]->w_ctl));
            ri.ri_lock = int64_t(reinterpret_cast<intptr_t>(w[r]->w_lockwords));
        }
        // The exchange of per-rank records.
        for (int r = 0; r < 2; r++)
            std::memcpy(&W::info(w[1 - r], r), &W::info(w[r], r), size_t(w[r]->w_infosize));
    }

    void TearDown() override {
        for (int r = 0; r < 2; r++) {
            // A test has to drain what it posted, or it fails here.
            EXPECT_EQ(w[r]->w_pending, 0);
            EXPECT_EQ(W::rdma_unpin_window(w[r]), 0);
            W::rdma_free_nodes(w[r]);
            QVMP_FREE(w[r]);
        }
        W::rdma_pass = nullptr;
        // Runs while the fake device is still installed; the saved device record returns only
        // afterwards.
        qvmp_rdmaregion_freeall();
        qvmp_dereg_state = saved_cache;
        qvmp_threadlevel = saved_level;
        qvmp_rdma_globals = saved;
        DtypeTest::TearDown();
    }

    // The target address as an origin gives it: absolute, not an offset into the window.
    uint64_t base(int r) const { return uint64_t(reinterpret_cast<uintptr_t>(mem[r].data())); }
    int *ints(int r) { return reinterpret_cast<int *>(mem[r].data()); }

    qvmp_rdma_record saved;
    qvmp_dereg_state_t saved_cache;
    int saved_level = 0;
    qvmp_proc proc[2];
    qvmp_rdma_peer peer[2];
    qvmp_proc *procs[2];
    // 1024 bytes per rank, which ints() shows as 256 ints.
    std::vector<char> mem[2];
    qvmp_win *w[2];
};

TEST_F(WinRdma, ZeroBytesPostNothing) {
    char c = 0;
    EXPECT_EQ(W::rdma_xfer(&c, base(1), 0, 1, w[0], W::XFER_WRITE), 0);
    EXPECT_TRUE(fake.posts.empty());
    EXPECT_EQ(w[0]->w_pending, 0);
}

// Lengths on both sides of the short size and one beyond two fragments: 2 * 256 + 10 = 522 bytes
// go out as 256, 256 and 10, of which the last is short enough to be staged.
TEST_F(WinRdma, ChunksAtTheFragmentSizeStagedUpToTheShortSize) {
    struct Row {
        long len;
        std::vector<Post> want;
    } rows[] = {
        {kShort, {{QVMP_RDMA_OS_WRITE, kShort, true}}},
        {kShort + 1, {{QVMP_RDMA_OS_WRITE, kShort + 1, false}}},
        {2 * kFrag + 10, {{QVMP_RDMA_OS_WRITE, kFrag, false}, {QVMP_RDMA_OS_WRITE, kFrag, false},
                          {QVMP_RDMA_OS_WRITE, 10, true}}},
    };
    for (const Row &r : rows) {
        fake.posts.clear();
        std::fill(mem[1].begin(), mem[1].end(), 0);
        std::vector<char> src(size_t(r.len));
        for (size_t i = 0; i < src.size(); i++) src[i] = char(i * 7 + 1);
        // Deferral holds the completions back, so the pending counts can be read before the drain.
        fake.deferred = true;
        // The longest row ends at byte 100 + 522 = 622, inside the 1024-byte window.
        ASSERT_EQ(W::rdma_xfer(src.data(), base(1) + 100, r.len, 1, w[0], W::XFER_WRITE), 0);
        EXPECT_EQ(w[0]->w_pending, int(r.want.size()));
        EXPECT_EQ(qvmp_rdma_globals.nwaiting, int(r.want.size()));
        ASSERT_EQ(W::rdma_drain(w[0]), 0);
        EXPECT_EQ(qvmp_rdma_globals.nwaiting, 0);
        ASSERT_EQ(fake.posts.size(), r.want.size()) << r.len;
        for (size_t i = 0; i < r.want.size(); i++) {
            EXPECT_EQ(fake.posts[i].length, r.want[i].length);
            EXPECT_EQ(fake.posts[i].staged, r.want[i].staged);
        }
        EXPECT_EQ(std::memcmp(mem[1].data() + 100, src.data(), src.size()), 0);
    }
    // Every pinned chunk was released at its completion.
    EXPECT_EQ(fake.deregs, 3);
}

TEST_F(WinRdma, SmallReadLandsAtDrainAndCountsAgainstTheReadDepth) {
    for (int i = 0; i < 8; i++) ints(1)[i] = 100 + i;
    int got[8] = {};
    fake.deferred = true;
    ASSERT_EQ(W::rdma_xfer(got, base(1), sizeof got, 1, w[0], W::XFER_READ), 0);
    // 32 bytes make one staged read, counted at the target's peer until it completes.
    EXPECT_EQ(peer[1].nreads, 1);
    EXPECT_EQ(got[0], 0); // staged: not in place before the completion
    ASSERT_EQ(W::rdma_drain(w[0]), 0);
    EXPECT_EQ(peer[1].nreads, 0);
    for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], 100 + i);
}

TEST_F(WinRdma, WriteOutsideTheTargetWindowIsRefused) {
    char buf[16] = {};
    // Bytes 1020 to 1035 run past the 1024-byte window; the next case starts 8 bytes before it.
    EXPECT_EQ(W::rdma_xfer(buf, base(1) + 1020, 16, 1, w[0], W::XFER_WRITE), QVMP_ERR_INTERN);
    EXPECT_EQ(W::rdma_xfer(buf, base(1) - 8, 16, 1, w[0], W::XFER_WRITE), QVMP_ERR_INTERN);
    // The control area is bounded by its own size.
    const uint64_t ctl = uint64_t(W::info(w[0], 1).ri_ctl);
    // Starts 8 bytes before the end of the control area, so half of the 16 bytes would fall
    // outside.
    EXPECT_EQ(W::rdma_xfer(buf, ctl + qvmp_winctl_size(2) - 8, 16, 1, w[0], W::XFER_CTL), QVMP_ERR_INTERN);
    // The range check comes before the post: a refused transfer reaches no device function and
    // leaves nothing pending.
    EXPECT_TRUE(fake.posts.empty());
}

TEST_F(WinRdma, ExclusiveAndSharedLocksMoveTheLockWords) {
    int64_t *lw = w[1]->w_lockwords;
    ASSERT_EQ(W::rdma_lock(LOCK_EXCLUSIVE, 1, w[0]), 0);
    // The owner word holds the origin's rank plus one, so rank 0 stores 1 and 0 means free.
    EXPECT_EQ(lw[QVMP_WLOCK_OWNER], 1);
    ASSERT_EQ(W::rdma_unlock(LOCK_EXCLUSIVE, 1, w[0]), 0);
    EXPECT_EQ(lw[QVMP_WLOCK_OWNER], 0);
    ASSERT_EQ(W::rdma_lock(LOCK_SHARED, 1, w[0]), 0);
    ASSERT_EQ(W::rdma_lock(LOCK_SHARED, 1, w[1]), 0);
    // Readers hold the lock together: the owner word is -1 for the group, the readers word counts
    // its members, and the gate is open again once they are in.
    EXPECT_EQ(lw[QVMP_WLOCK_OWNER], -1);
    EXPECT_EQ(lw[QVMP_WLOCK_GATE], 0);
    EXPECT_EQ(lw[QVMP_WLOCK_READERS], 2);
    // The first reader to leave changes just the count; the last one also sets the owner word back
    // to 0.
    ASSERT_EQ(W::rdma_unlock(LOCK_SHARED, 1, w[0]), 0);
    EXPECT_EQ(lw[QVMP_WLOCK_OWNER], -1);
    ASSERT_EQ(W::rdma_unlock(LOCK_SHARED, 1, w[1]), 0);
    EXPECT_EQ(lw[QVMP_WLOCK_OWNER], 0);
    EXPECT_EQ(lw[QVMP_WLOCK_READERS], 0);
    EXPECT_EQ(peer[1].nreads, 0);
}

// A global because the hook is a plain function pointer and cannot capture the window.
int64_t *contended = nullptr;
// Acts as the holder's unlock, at the third pass.
void release_after_three(int n) {
    if (n == 3) *contended = 0;
}

TEST_F(WinRdma, ExclusiveLockRetriesUntilTheHolderLeaves) {
    contended = &w[1]->w_lockwords[QVMP_WLOCK_OWNER];
    *contended = 2; // rank 1 holds it
    // With completions deferred, a try learns its result only through a pass, which lets the hook
    // count up.
    fake.deferred = true;
    fake.on_pass = release_after_three;
    ASSERT_EQ(W::rdma_lock(LOCK_EXCLUSIVE, 1, w[0]), 0);
    EXPECT_EQ(*contended, 1);
    // The word stays 2 until the third pass, so the lock cannot have been won in fewer.
    EXPECT_GE(fake.passes, 3);
    ASSERT_EQ(W::rdma_unlock(LOCK_EXCLUSIVE, 1, w[0]), 0);
}

TEST_F(WinRdma, UnlockOfAnotherRanksLockIsFatal) {
    w[1]->w_lockwords[QVMP_WLOCK_OWNER] = 2;
    // The message gives the word found, 2, and the one expected, 1. The statement runs in a child
    // process, so this process's window keeps its state for TearDown.
    EXPECT_DEATH(W::rdma_unlock(LOCK_EXCLUSIVE, 1, w[0]), "\\(1\\)Not the lock owner: 2\\[1\\]");
}

TEST_F(WinRdma, PutAndGetOfVectorsDenseAndSparse) {
    // Blocks of 1 int every 8 ints (sparse) and of 3 ints every 4 (dense).
    for (auto [blk, stride] : {std::pair{1, 8}, std::pair{3, 4}}) {
        MPI_Datatype vec = nullptr;
        // Both types have four blocks. The sparse one spreads 4 ints over a span of 25, the dense
        // one 12 ints over 15, so they differ in how much of the span is data.
        ASSERT_EQ(TMPI_Type_vector(4, blk, stride, MPI_INT, &vec), 0);
        ASSERT_EQ(TMPI_Type_commit(&vec), 0);
        std::fill(mem[1].begin(), mem[1].end(), 0);
        std::vector<int> src(size_t(4 * blk));
        for (size_t i = 0; i < src.size(); i++) src[i] = int(i) + 1;
        // A put under an exclusive lock may use read-modify-write.
        w[0]->w_epoch[1] = QVMP_EPOCH_LOCKED | QVMP_EPOCH_EXCL;
        // Sixteen bytes into the window is int 4, from which the checks below count.
        ASSERT_EQ(W::rdma_put(src.data(), long(src.size()), MPI_INT, 1, base(1) + 16, 1, vec, w[0]), 0);
        ASSERT_EQ(W::rdma_drain(w[0]), 0);
        // Dense example: block 1, item 2 lies at int 4 + 4 + 2 = 10 and holds 1 * 3 + 2 + 1 = 6.
        for (int b = 0; b < 4; b++)
            for (int j = 0; j < blk; j++) EXPECT_EQ(ints(1)[4 + b * stride + j], b * blk + j + 1);
        // The int right after the first block: 5 for the sparse type, 7 for the dense one.
        EXPECT_EQ(ints(1)[4 + blk], blk == 3 ? 0 : 0); // gaps untouched
        std::vector<int> back(src.size(), -1);
        ASSERT_EQ(W::rdma_get(back.data(), long(back.size()), MPI_INT, 1, base(1) + 16, 1, vec, w[0]), 0);
        ASSERT_EQ(W::rdma_drain(w[0]), 0);
        EXPECT_EQ(back, src);
        // The same datatype on both sides mirrors the layout.
        std::vector<int> mirror(size_t(4 * stride), -1);
        // One element of the type on each side, so the data keep their gaps in local memory: in
        // the dense case mirror[8], the start of block 2, receives 7.
        ASSERT_EQ(W::rdma_get(mirror.data(), 1, vec, 1, base(1) + 16, 1, vec, w[0]), 0);
        ASSERT_EQ(W::rdma_drain(w[0]), 0);
        for (int b = 0; b < 4; b++) EXPECT_EQ(mirror[size_t(b * stride)], b * blk + 1);
        w[0]->w_epoch[1] = 0;
        TMPI_Type_free(&vec);
    }
}

TEST_F(WinRdma, DensePutUnderASharedLockKeepsOtherOriginsData) {
    MPI_Datatype vec = nullptr;
    ASSERT_EQ(TMPI_Type_vector(4, 1, 2, MPI_INT, &vec), 0);
    ASSERT_EQ(TMPI_Type_commit(&vec), 0);
    // A shared lock admits other origins at the same time, so the put may not write back bytes
    // that it does not own.
    w[0]->w_epoch[1] = QVMP_EPOCH_LOCKED | QVMP_EPOCH_SHARED;
    // Another origin's write into the gaps while this put runs: a
    // read-modify-write of the span would overwrite them.
    for (int i = 0; i < 8; i++) ints(1)[i] = -1;
    int src[4] = {1, 2, 3, 4};
    ASSERT_EQ(W::rdma_put(src, 4, MPI_INT, 1, base(1), 1, vec, w[0]), 0);
    ASSERT_EQ(W::rdma_drain(w[0]), 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ints(1)[2 * i], i + 1);
        EXPECT_EQ(ints(1)[2 * i + 1], -1);
    }
    // A read among the posts would mean that the span was fetched to be written back.
    for (const Post &p : fake.posts) EXPECT_EQ(p.kind, QVMP_RDMA_OS_WRITE);
    w[0]->w_epoch[1] = 0;
    TMPI_Type_free(&vec);
}

// Builds the slot header that an origin would send for an accumulate: address, byte length,
// element code and element extent, with the predefined sum as operator and the valid mark set.
qvmp_win_slot header(int64_t data, int64_t addr, int32_t len, int code, int ext) {
    qvmp_win_slot s{};
    s.ws_data = data;
    s.ws_addr = addr;
    s.ws_len = len;
    s.ws_elemext = ext;
    s.ws_op = int32_t(QVMP_OP_PREDEF | QVMP_OP_SUM);
    s.ws_code = int16_t(code);
    s.ws_valid = 1;
    return s;
}

TEST_F(WinRdma, ApplyChecksEveryTargetRangeAgainstTheWindow) {
    const int data[4] = {1, 2, 3, 4};
    for (int i = 0; i < 256; i++) ints(1)[i] = 10;
    const int64_t b = int64_t(base(1));
    const int sum = int(QVMP_OP_SUM);
    // Inside: applied.
    EXPECT_EQ(W::acc_apply(w[1], 0, header(1, b + 8, 16, QVMP_B_INT, 4), sum,
                           reinterpret_cast<const char *>(data), 16, nullptr, 0), 0);
    // Byte 8 is int 2, so the four values are added to ints 2 to 5: 10 + 1 up to 10 + 4.
    EXPECT_EQ(ints(1)[2], 11);
    EXPECT_EQ(ints(1)[5], 14);
    struct Row {
        int64_t addr;
        int code, ext;
        long n;
    } bad[] = {
        {b + 1020, QVMP_B_INT, 4, 16},       // runs past the end
        {b - 4, QVMP_B_INT, 4, 16},          // starts before the base
        {b, QVMP_B_INT, 8, 16},              // element extent does not match the code
        {b, 0, 4, 16},                       // no code
        {b, 99, 4, 16},                      // unknown code
        {b, QVMP_B_INT, 4, 14},              // not whole elements
        {INT64_MAX - 8, QVMP_B_INT, 4, 16},  // address wraps
    };
    // Each row spoils one thing about a request that would otherwise be applied.
    for (const Row &r : bad) {
        EXPECT_EQ(W::acc_apply(w[1], 0, header(1, r.addr, int32_t(r.n), r.code, r.ext), sum,
                               reinterpret_cast<const char *>(data), r.n, nullptr, 0),
                  QVMP_ERR_INTERN);
    }
    // Ints 2 to 5 hold the accepted request; a refused one must not have changed any other.
    for (int i = 0; i < 256; i++)
        if (i < 2 || i > 5) {
            EXPECT_EQ(ints(1)[i], 10) << i;
        }
}

TEST_F(WinRdma, BlockListIsReplayedPerInstanceAndRefusedWhole) {
    for (int i = 0; i < 256; i++) ints(1)[i] = 0;
    const int64_t b = int64_t(base(1));
    // One instance: two blocks of one int at offsets 0 and 8, extent 16; the
    // data fill three instances.
    std::vector<int64_t> list = {1, 6 * 4, b, 16, b, 4, b + 8, 4};
    // An instance takes two ints, 8 bytes, so 24 bytes fill three, each moved on by the extent of
    // 16: values 1 and 2 land at bytes 0 and 8, 3 and 4 at 16 and 24, 5 and 6 at 32 and 40.
    const int data[6] = {1, 2, 3, 4, 5, 6};
    const int sum = int(QVMP_OP_SUM);
    const auto *l = reinterpret_cast<const char *>(list.data());
    // With address -1 in the header, the first buffer is the block list, 64 bytes here, and the
    // data come in the second one.
    ASSERT_EQ(W::acc_apply(w[1], 0, header(1, -1, 64, QVMP_B_INT, 4), sum, l, 64,
                           reinterpret_cast<const char *>(data), 24), 0);
    const int want[12] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
    for (int i = 0; i < 12; i++) EXPECT_EQ(ints(1)[i], want[i]) << i;
    // The third instance would leave the window: nothing at all is written.
    for (int i = 0; i < 256; i++) ints(1)[i] = 0;
    // The instances now start at bytes 984, 1000 and 1016. The second block of the last one would
    // begin at 1024, just past the end, though the first two instances fit.
    list[2] = list[4] = b + 1024 - 40;
    list[6] = b + 1024 - 32;
    // The whole replay has to be checked before the first write, or the two good instances would
    // already be in the window.
    EXPECT_EQ(W::acc_apply(w[1], 0, header(1, -1, 64, QVMP_B_INT, 4), sum, l, 64,
                           reinterpret_cast<const char *>(data), 24), QVMP_ERR_INTERN);
    for (int i = 0; i < 256; i++) EXPECT_EQ(ints(1)[i], 0) << i;
    // Instances that do not advance, and a list of the wrong size.
    list = {1, 6 * 4, b, 0, b, 4, b + 8, 4};
    // An extent of 0 would put all three instances on the same bytes. l is still valid, since
    // assigning eight words to a vector of eight keeps its storage.
    EXPECT_EQ(W::acc_apply(w[1], 0, header(1, -1, 64, QVMP_B_INT, 4), sum, l, 64,
                           reinterpret_cast<const char *>(data), 24), QVMP_ERR_INTERN);
    // 60 bytes are not a whole number of 8-byte words, so the list cannot be complete.
    EXPECT_EQ(W::acc_apply(w[1], 0, header(1, -1, 60, QVMP_B_INT, 4), sum, l, 60,
                           reinterpret_cast<const char *>(data), 24), QVMP_ERR_INTERN);
    for (int i = 0; i < 256; i++) EXPECT_EQ(ints(1)[i], 0) << i;
}

TEST_F(WinRdma, ApplyOfAnUnknownOperatorKindIsFatal) {
    const int data[1] = {1};
    const int64_t b = int64_t(base(1));
    // Sum and max together name no single operator, and that ends the process instead of returning
    // an error as a bad range does.
    EXPECT_DEATH(W::acc_apply(w[1], 0, header(1, b, 4, QVMP_B_INT, 4), int(QVMP_OP_SUM | QVMP_OP_MAX),
                              reinterpret_cast<const char *>(data), 4, nullptr, 0),
                 "Unknow op: not predefined");
}

TEST_F(WinRdma, SlotWriteAndAcknowledgementLandInThePeersControlArea) {
    qvmp_win_slot s = header(0x1234, int64_t(base(1)), 8, QVMP_B_INT, 4);
    // The slot's place in the target's control area follows the origin's rank, so rank 0 writes
    // slot 0.
    ASSERT_EQ(W::slot_write(&s, 1, w[0]), 0);
    const auto *at = reinterpret_cast<const qvmp_win_slot *>(w[1]->w_ctl); // slot 0 of rank 1
    EXPECT_EQ(at->ws_data, 0x1234);
    EXPECT_EQ(at->ws_len, 8);
    EXPECT_EQ(at->ws_valid, 1);
    w[0]->w_busy[1] = 1;
    // Rank 1 answers origin 0 with the value -1, which lands in rank 0's busy word for rank 1,
    // over the 1 set above.
    ASSERT_EQ(W::acc_ack(-1, 0, w[1]), 0);
    EXPECT_EQ(w[0]->w_busy[1], -1);
    // Both windows posted something, and TearDown expects neither to have operations pending.
    ASSERT_EQ(W::rdma_drain(w[0]), 0);
    ASSERT_EQ(W::rdma_drain(w[1]), 0);
}

TEST_F(WinRdma, NoticesBetweenTheTwoRanks) {
    int origins[1] = {0};
    int targets[1] = {1};
    // Rank 1 posts to origin 0; rank 0 starts toward target 1.
    w[1]->w_postranks = origins;
    w[1]->w_npost = 1;
    w[0]->w_startranks = targets;
    w[0]->w_nstart = 1;
    // Posting leaves a notice at the origin and marks it busy here until the origin acknowledges.
    // Completions are immediate, so the two ranks can take turns in one thread: each wait finds
    // its notice already in memory.
    ASSERT_EQ(W::rdma_post_notify(w[1]), 0);
    EXPECT_EQ(w[1]->w_busy[0], 1);
    EXPECT_TRUE(W::rdma_has_notice(w[0], 1));
    // Uses up the notice and acknowledges it, which clears rank 1's busy word.
    ASSERT_EQ(W::rdma_start_wait(w[0]), 0);
    EXPECT_FALSE(W::rdma_has_notice(w[0], 1));
    EXPECT_EQ(w[1]->w_busy[0], 0); // acknowledged
    // The same exchange the other way round: the origin tells the target that it has finished, and
    // rdma_wait uses up that notice and acknowledges it.
    ASSERT_EQ(W::rdma_complete(w[0]), 0);
    EXPECT_TRUE(W::rdma_has_notice(w[1], 0));
    ASSERT_EQ(W::rdma_wait(w[1]), 0);
    EXPECT_EQ(w[0]->w_busy[1], 0);
    for (int r = 0; r < 2; r++) EXPECT_EQ(w[r]->w_seen[0] + w[r]->w_seen[1], 0);
    // The rank lists are locals of this test, so the records must let go of them before TearDown
    // runs.
    w[1]->w_postranks = w[0]->w_startranks = nullptr;
}

TEST_F(WinRdma, LayoutOfTheRecordAndControlArea) {
    EXPECT_EQ(w[0]->w_infosize, int(sizeof(rank_info) + 2 * kHandle));
    // The area holds the slots, the busy words and then the lock words. For three ranks: 3 * 32 =
    // 96 bytes of slots, 3 * 4 = 12 of busy words, rounded up to 112, and 3 * 8 = 24 of lock
    // words, 136 in all.
    EXPECT_EQ(qvmp_winctl_busy(3), 96u);
    EXPECT_EQ(qvmp_winctl_locks(3), 112u); // 108 rounded up to 8
    EXPECT_EQ(qvmp_winctl_size(3), 136u);
    EXPECT_EQ(reinterpret_cast<char *>(w[0]->w_lockwords) - w[0]->w_ctl, int(qvmp_winctl_locks(2)));
    EXPECT_EQ(reinterpret_cast<char *>(w[0]->w_busy) - w[0]->w_ctl, 64);
    int n = 0;
    // With no accumulate under way, the nodes of the pool are all on the free list.
    for (qvmp_acc_node *a = w[0]->w_accfree; a; a = a->an_next) n++;
    EXPECT_EQ(n, QVMP_ACC_POOL_NODES);
}

} // namespace
