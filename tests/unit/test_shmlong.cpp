// Shared-memory long messages: fragments, rendezvous, single copy and the
// RDMA-assisted mode between two pseudo-processes.
#include "test_req_fixture.h"
#include "tmpfs_pages.h"
#include "qvmp/fixture.h"

#include "qvmp/rdma/rdma.h"
#include "qvmp/rdma/rdma_slots.h"

#include <algorithm>
#include <gtest/gtest.h>
#include "param_names.h"

using enginetest::PairConfig;
using enginetest::pattern;
using enginetest::ShmPair;

namespace {

// Keeps single copy off (or on) for the length of a test.
struct SingleCopy {
    explicit SingleCopy(int on, long threshold = 4096) : saved(qvmp_shmset) {
        qvmp_shmset.p2p = on;
        qvmp_shmset.p2p_threshold = threshold;
        qvmp_shmset.p2p_sendmin = threshold;
    }
    ~SingleCopy() { qvmp_shmset = saved; }
    qvmp_shm_settings saved;
};

struct LongCase {
    long len;
    int p2p;
    bool recv_first;
    uint64_t flags;
};

class LongSizes : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongSizes, ContentsArrive) {
    LongCase c = GetParam();
    SingleCopy sc(c.p2p);
    ShmPair pair;
    auto src = pattern(c.len, 21);
    std::vector<unsigned char> dst(static_cast<size_t>(c.len) + 8, 0xee);
    qvmp_req *s, *r;
    if (c.recv_first) {
        r = pair.irecv(1, dst.data(), c.len, 0, 2);
        s = pair.isend(0, src.data(), c.len, 2, c.flags);
    } else {
        s = pair.isend(0, src.data(), c.len, 2, c.flags);
        r = pair.irecv(1, dst.data(), c.len, MPI_ANY_SOURCE, MPI_ANY_TAG);
    }
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), static_cast<size_t>(c.len)), 0);
    EXPECT_EQ(dst[static_cast<size_t>(c.len)], 0xee);
    MPI_Status st{};
    EXPECT_EQ(pair.finish(1, r, &st), 0);
    EXPECT_EQ(st.st_count, c.len);
    EXPECT_EQ(st.MPI_TAG, 2);
    EXPECT_EQ(pair.finish(0, s), 0);
    if (c.p2p && c.len > 4096) {
        EXPECT_EQ(qvmp::peer::hproc(pair.side[1].peer), 1); // read in place
    }
    // Every fragment is back on a free list once the receiver emptied it.
    pair.as(0);
    EXPECT_EQ(qvmp_freelist_count() + static_cast<int>(pair.side[0].eng.fraglist.count),
              pair.config().nfrag);
}

constexpr long F = 16384, PAY = F - 64;
std::string case_name_LongSizes(const ::testing::TestParamInfo<LongCase> &info) {
    const LongCase &c = info.param;
    return param_names::name(info.index, {{"len", c.len}, {"p2p", c.p2p}, {"recvfirst", c.recv_first}, {"flags", c.flags}});
}

INSTANTIATE_TEST_SUITE_P(
    Fragments, LongSizes,
    ::testing::Values(LongCase{1025, 0, false, 0}, LongCase{1025, 0, true, 0},
                      LongCase{F + 1, 0, true, 0}, LongCase{3 * PAY, 0, false, 0},
                      LongCase{7 * PAY, 0, true, 0}, LongCase{7 * PAY + 1, 0, true, 0},
                      LongCase{70000, 0, false, RQ_SYNC}, LongCase{70000, 0, true, RQ_SYNC},
                      LongCase{4L << 20, 0, true, 0}, LongCase{4L << 20, 0, false, RQ_SYNC}),
                         case_name_LongSizes);
INSTANTIATE_TEST_SUITE_P(SingleCopy, LongSizes,
                         ::testing::Values(LongCase{4097, 1, false, 0}, LongCase{4097, 1, true, 0},
                                           LongCase{4L << 20, 1, true, RQ_SYNC},
                                           LongCase{4096, 1, true, 0}),
                         case_name_LongSizes);

TEST(ShmLong, LengthFieldAboveSixteenBits) {
    SingleCopy sc(0);
    ShmPair pair;
    auto src = pattern(70000, 1);
    qvmp_req *s = pair.isend(0, src.data(), 70000, 1);
    qvmp_mailbox *mb = qvmp::peer::outbox(pair.side[0].peer);
    EXPECT_EQ(mb->fast.env_len, 0xffff);
    EXPECT_EQ(mb->fast.env_longlen, 70000u);
    EXPECT_EQ(mb->fast.env_nfrags, 5);
    std::vector<unsigned char> dst(70000);
    qvmp_req *r = pair.irecv(1, dst.data(), 70000, 0, 1);
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_EQ(dst, src);
    pair.finish(0, s);
    pair.finish(1, r);
}

// With too few free fragments for a new message (it needs seven in reserve),
// the message is announced without fragments and handed over at a
// rendezvous through the acknowledgement pair.
TEST(ShmLong, RendezvousWhenFragmentsRunShort) {
    SingleCopy sc(0);
    PairConfig cfg;
    cfg.nfrag = 9;
    ShmPair pair(cfg);
    long len = 1L << 20;
    auto src = pattern(len, 2);
    std::vector<unsigned char> dst(static_cast<size_t>(len));
    qvmp_req *s = pair.isend(0, src.data(), len, 3);
    EXPECT_EQ(s->rq_state, RQ_ACKSTEP);
    EXPECT_EQ(s->rq_x.nfrags, 0);
    qvmp_req *r = pair.irecv(1, dst.data(), len, 0, 3);
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_EQ(dst, src);
    EXPECT_EQ(qvmp::peer::outbox(pair.side[0].peer)->ackpair, 0u);
    pair.finish(0, s);
    pair.finish(1, r);
}

// A fragment area keeps no page until its owner first takes a fragment, and
// then gets every page at once (a page at a time, each costs a fault inside
// the stream); a process that sent nothing long keeps none.
TEST(ShmLong, FragmentAreaBackedWholeAtTheFirstLongSend) {
    if (!tmpfs_pages::populate_works()) GTEST_SKIP() << "the kernel does not back pages on request";
    SingleCopy sc(0);
    ShmPair pair;
    const PairConfig &cfg = pair.config();
    const int pages = static_cast<int>(cfg.fragsize * cfg.nfrag / sysconf(_SC_PAGESIZE));
    auto area = [&](int i) { return tmpfs_pages::resident(pair.side[i].eng.fragbase, size_t(cfg.fragsize * cfg.nfrag)); };
    EXPECT_EQ(area(0), 0);
    EXPECT_EQ(area(1), 0);
    auto src = pattern(3 * PAY, 4);
    std::vector<unsigned char> dst(src.size());
    qvmp_req *s = pair.isend(0, src.data(), long(src.size()), 1);
    EXPECT_EQ(area(0), pages);
    qvmp_req *r = pair.irecv(1, dst.data(), long(dst.size()), 0, 1);
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_EQ(dst, src);
    EXPECT_EQ(area(1), 0);
    pair.finish(0, s);
    pair.finish(1, r);
}

TEST(ShmLong, ManyConcurrentMessagesComplete) {
    SingleCopy sc(0);
    ShmPair pair;
    constexpr int N = 12;
    long len = 100000;
    std::vector<std::vector<unsigned char>> src, dst;
    std::vector<qvmp_req *> all;
    for (int i = 0; i < N; i++) {
        src.push_back(pattern(len, static_cast<unsigned>(i)));
        dst.emplace_back(static_cast<size_t>(len));
    }
    for (int i = 0; i < N; i++) all.push_back(pair.isend(0, src[static_cast<size_t>(i)].data(), len, i));
    for (int i = N - 1; i >= 0; i--) all.push_back(pair.irecv(1, dst[static_cast<size_t>(i)].data(), len, 0, i));
    ASSERT_TRUE(pair.pump(all));
    for (int i = 0; i < N; i++) EXPECT_EQ(dst[static_cast<size_t>(i)], src[static_cast<size_t>(i)]) << i;
    for (int i = 0; i < N; i++) pair.finish(0, all[static_cast<size_t>(i)]);
    for (int i = 0; i < N; i++) pair.finish(1, all[static_cast<size_t>(N + i)]);
}

TEST(ShmLong, LongTruncation) {
    SingleCopy sc(0);
    ShmPair pair;
    auto src = pattern(5000, 4);
    std::vector<unsigned char> dst(2000, 0xee);
    qvmp_req *r = pair.irecv(1, dst.data(), 1000, 0, 4);
    qvmp_req *s = pair.isend(0, src.data(), 5000, 4);
    ASSERT_TRUE(pair.pump({s, r}));
    MPI_Status st{};
    EXPECT_EQ(pair.finish(1, r, &st), 14);
    EXPECT_EQ(st.st_count, 5000);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), 1000), 0);
    EXPECT_EQ(dst[1000], 0xee);
    pair.finish(0, s);
}

// A single-copy read that the system refuses falls back to fragments, and
// later messages to that peer no longer try single copy.
TEST(ShmLong, RefusedSingleCopyFallsBackToFragments) {
    SingleCopy sc(1);
    ShmPair pair;
    qvmp::fixture::place_proc(pair.side[1].peer, pair.slice(0), pair.config().nenv, 0x7ffffff0); // no such process
    for (uint64_t flags : {uint64_t{0}, RQ_SYNC}) {
        long len = 200000;
        auto src = pattern(len, 6);
        std::vector<unsigned char> dst(static_cast<size_t>(len));
        qvmp_req *s = pair.isend(0, src.data(), len, 6, flags);
        qvmp_req *r = pair.irecv(1, dst.data(), len, 0, 6);
        ASSERT_TRUE(pair.pump({s, r}));
        EXPECT_EQ(dst, src);
        pair.finish(0, s);
        pair.finish(1, r);
    }
    EXPECT_EQ(qvmp::peer::hproc(pair.side[0].peer), -1);
}

TEST(ShmLong, ProbeOfSingleCopy) {
    static const char word[] = "probe-word";
    EXPECT_EQ(qvmp_p2p_probe(getpid(), reinterpret_cast<uintptr_t>(word), word, sizeof word), 1);
    char other[sizeof word] = "different!";
    EXPECT_EQ(qvmp_p2p_probe(getpid(), reinterpret_cast<uintptr_t>(word), other, sizeof word), 0);
    EXPECT_EQ(qvmp_p2p_probe(0x7ffffff0, reinterpret_cast<uintptr_t>(word), word, sizeof word), 0);
}

TEST(ShmLong, CancelledFragmentedSendReturnsFragments) {
    SingleCopy sc(0);
    ShmPair pair;
    long len = 3 * PAY;
    auto src = pattern(len, 8);
    qvmp_req *s = pair.isend(0, src.data(), len, 8);
    ASSERT_EQ(s->rq_x.nfrags, 3);
    int before = static_cast<int>(pair.side[0].eng.fraglist.count);
    pair.as(0);
    qvmp_frag_release(s);
    EXPECT_EQ(qvmp_freelist_count(), 0); // emptied, so reclaimed to the global list
    EXPECT_EQ(static_cast<int>(pair.side[0].eng.fraglist.count), before + 3);
    qvmp_reqclean(s);
}

TEST(ShmLongDeath, FragmentOffsetOutsideSlice) {
    SingleCopy sc(0);
    EXPECT_EXIT(
        {
            ShmPair pair;
            std::vector<unsigned char> buf(5000);
            pair.isend(0, buf.data(), 5000, 1);
            qvmp::peer::inbox(pair.side[1].peer)->fast.env_fragoff[0] = 0x7ffffff8;
            pair.irecv(1, buf.data(), 5000, 0, 1);
            pair.as(1);
            qvmp_progress(0);
        },
        ::testing::ExitedWithCode(1), "message from rank 0: fragment offset 2147483640 outside its slice");
}

TEST(ShmLongDeath, FragmentCountOutOfRange) {
    SingleCopy sc(0);
    EXPECT_EXIT(
        {
            ShmPair pair;
            std::vector<unsigned char> buf(5000);
            pair.isend(0, buf.data(), 5000, 1);
            qvmp::peer::inbox(pair.side[1].peer)->fast.env_nfrags = 40;
            pair.irecv(1, buf.data(), 5000, 0, 1);
            pair.as(1);
            qvmp_progress(0);
        },
        ::testing::ExitedWithCode(1), "message from rank 0: fragment count 40 out of range");
}

// ---- RDMA-assisted mode ----

TEST(ShmLongRdma, ChunksOfAMessage) {
    const long L = 65536;
    struct Row {
        long len;
        std::vector<long> chunks;
    } rows[] = {
        {L + L / 2, {L + L / 2}},              // one and a half L: one chunk
        {L + L / 2 + 1, {L, L / 2 + 1}},       // one byte more: two
        {L, {L}},
        {3 * L, {L, L, L}},
        {2 * L + L / 2, {L, L + L / 2}},       // the last chunk takes up to half an L more
        {2 * L + L / 2 + 1, {L, L, L / 2 + 1}},
        {5000, {5000}},
    };
    for (const Row &r : rows) {
        std::vector<long> got;
        for (long done = 0; done < r.len;) {
            long n = qvmp::shm::rdma_chunk(r.len - done, L);
            ASSERT_GT(n, 0);
            got.push_back(n);
            done += n;
        }
        EXPECT_EQ(got, r.chunks) << r.len;
    }
}

// A fake RDMA device between the pseudo-processes: a registration is a
// handle naming its memory, a write copies at once into the window the
// receiver's handle names, and its completion waits until the test hands it
// back to the sender.
struct FakeHandle {
    uint32_t used;
    uint32_t pad;
    int64_t len;
    uint64_t addr;
};

struct FakeRdma {
    std::vector<qvmp_rdmaslot *> done;
    std::vector<long> writes;
    std::vector<uint64_t> windows; // receive windows registered now
    int regs = 0, deregs = 0, most_windows = 0;
    int refuse_every = 0, calls = 0;
} fdev;

int fd_cansend(qvmp_proc *) { return 1; }
int fd_hsize() { return 152; }
int fd_ksize() { return 16; }
int fd_reg(void *addr, size_t len, int, int type, qvmp_proc *, void *h) {
    if (fdev.refuse_every > 0 && ++fdev.calls % fdev.refuse_every == 0) return 0;
    auto *fh = static_cast<FakeHandle *>(h);
    *fh = FakeHandle{1, 0, int64_t(len), uint64_t(reinterpret_cast<uintptr_t>(addr))};
    fdev.regs++;
    if (type == QVMP_PIN_RECV) {
        fdev.windows.push_back(fh->addr);
        fdev.most_windows = std::max(fdev.most_windows, int(fdev.windows.size()));
    }
    return 1;
}
int fd_dereg(void *h, int) {
    const auto *fh = static_cast<FakeHandle *>(h);
    EXPECT_EQ(fh->used, 1u);
    auto w = std::find(fdev.windows.begin(), fdev.windows.end(), fh->addr);
    if (w != fdev.windows.end()) fdev.windows.erase(w);
    fdev.deregs++;
    return 0;
}
int fd_h2k(const void *h, void **addr, void *, size_t *len, int *card) {
    const auto *fh = static_cast<const FakeHandle *>(h);
    if (addr) *addr = reinterpret_cast<void *>(fh->addr);
    if (len) *len = size_t(fh->len);
    if (card) *card = 0;
    return 0;
}
int fd_write(qvmp_rdmaslot *d) {
    const auto *lh = static_cast<const FakeHandle *>(d->local_handle);
    const auto *rh = static_cast<const FakeHandle *>(d->remote_handle);
    EXPECT_EQ(d->kind, QVMP_RDMA_SHMFRAG);
    EXPECT_EQ(rh->used, 1u);
    EXPECT_EQ(d->length, rh->len) << "the window is cut like the chunk";
    EXPECT_EQ(d->length, lh->len);
    std::memcpy(reinterpret_cast<void *>(rh->addr), reinterpret_cast<void *>(lh->addr), size_t(d->length));
    fdev.writes.push_back(long(d->length));
    fdev.done.push_back(d);
    return 1;
}

// The RDMA layer as the intra-host mode needs it, over the fake device.
struct RdmaMode {
    qvmp_rdma_record saved = qvmp_rdma_globals;
    qvmp_dereg_state_t saved_dereg = qvmp_dereg_state;
    RdmaMode(int32_t T, int32_t L) {
        fdev = FakeRdma{};
        qvmp_rdma_record &g = qvmp_rdma_globals;
        g.ops = qvmp_rdmadev_none;
        g.ops.cansend = fd_cansend;
        g.ops.pinhandle_size = fd_hsize;
        g.ops.key_size = fd_ksize;
        g.ops.reg = fd_reg;
        g.ops.dereg = fd_dereg;
        g.ops.handle_to_key = fd_h2k;
        g.ops.send_longfrag = fd_write;
        g.inuse = 1;
        g.intralen = T;
        g.fragsize = L;
        g.fragwindow = 5;
        g.pinhandle_size = 152;
        g.key_size = 16;
        g.blocksize = 8;
        g.nwaiting = 0;
        g.regions = nullptr;
        g.free_slots = g.free_frags = nullptr;
        g.free_pins = nullptr;
        g.nfree_slots = g.nfree_frags = g.nfree_pins = 0;
        qvmp_dereg_state.on = 0;
        qvmp_dereg_state.table = nullptr;
        qvmp_dereg_state.limit = int64_t(1) << 50;
        qvmp_dereg_state.minimum = 0;
    }
    ~RdmaMode() {
        qvmp_rdmaregion_freeall();
        qvmp_rdma_globals = saved;
        qvmp_dereg_state = saved_dereg;
    }
};

// Alternates passes of both sides; the device completes the writes of the
// side that posted them, the oldest first, except the newest `hold`.
bool pump_rdma(ShmPair &pair, std::vector<qvmp_req *> reqs, size_t hold = 0) {
    for (int k = 0; k < 200000; k++) {
        bool all = true;
        for (qvmp_req *r : reqs) all = all && r->rq_state == RQ_COMPLETE;
        if (all) return true;
        pair.as(k % 2);
        EXPECT_GE(qvmp_progress(0), 0);
        const size_t keep = k % 50 == 49 ? 0 : hold;
        while (fdev.done.size() > keep) {
            qvmp_rdmaslot *d = fdev.done.front();
            fdev.done.erase(fdev.done.begin());
            pair.as(d->peer == pair.side[0].peer ? 0 : 1);
            EXPECT_EQ(qvmp_rdma_return_send_header(d), 0);
        }
    }
    return false;
}

struct RdmaCase {
    long len;
    long room;        // receive capacity
    int refuse_every; // every n-th registration is refused for now
    int fragnum;      // fragments a message announces
    int nfrag;        // fragments of each process
    size_t hold;      // writes whose completion waits
    bool recv_first;
    uint64_t flags;
};

class ShmLongRdmaCases : public ::testing::TestWithParam<RdmaCase> {};

// Sizes around the chunk length L = 4096 above the threshold of 2048.
TEST_P(ShmLongRdmaCases, WrittenIntoTheReceiversBuffer) {
    const RdmaCase c = GetParam();
    const long T = 2048, L = 4096;
    SingleCopy sc(0);
    qvmp_shm_settings saved_shm = qvmp_shmset;
    qvmp_shmset.fragnum = c.fragnum;
    PairConfig cfg;
    cfg.nfrag = c.nfrag;
    ShmPair pair(cfg);
    RdmaMode mode(T, L);
    fdev.refuse_every = c.refuse_every;
    auto src = pattern(c.len, 31);
    std::vector<unsigned char> dst(static_cast<size_t>(c.room) + 64, 0xee);
    qvmp_req *r = c.recv_first ? pair.irecv(1, dst.data(), c.room, 0, 9) : nullptr;
    qvmp_req *s = pair.isend(0, src.data(), c.len, 9, c.flags);
    if (!c.recv_first) r = pair.irecv(1, dst.data(), c.room, 0, 9);
    ASSERT_TRUE(pump_rdma(pair, {s, r}, c.hold)) << "send state " << s->rq_state << ", receive state " << r->rq_state;
    const long kept = std::min(c.len, c.room);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), static_cast<size_t>(kept)), 0);
    for (size_t i = static_cast<size_t>(kept); i < dst.size(); i++) ASSERT_EQ(dst[i], 0xee) << i;
    // Every chunk went by the device, cut alike on both sides; the receive
    // never had more than five windows, and every registration is released.
    std::vector<long> want;
    for (long done = 0; done < c.len; done += want.back()) want.push_back(qvmp::shm::rdma_chunk(c.len - done, L));
    EXPECT_EQ(fdev.writes, want);
    EXPECT_LE(fdev.most_windows, std::min(5, c.fragnum));
    if (c.fragnum >= 5 && c.nfrag > 9 && want.size() >= 5 && c.refuse_every == 0 && c.room == c.len) {
        EXPECT_EQ(fdev.most_windows, 5);
    }
    EXPECT_EQ(fdev.regs, fdev.deregs);
    EXPECT_EQ(qvmp_rdma_globals.nwaiting, 0);
    EXPECT_EQ(r->rq_x.pins, nullptr);
    EXPECT_EQ(r->rq_x.spill, nullptr);
    MPI_Status st{};
    EXPECT_EQ(pair.finish(1, r, &st), c.room < c.len ? 14 : 0);
    EXPECT_EQ(st.st_count, c.len);
    EXPECT_EQ(pair.finish(0, s), 0);
    // The receiver emptied every fragment: all go back to the global list.
    pair.as(0);
    EXPECT_EQ(qvmp_freelist_count() + static_cast<int>(pair.side[0].eng.fraglist.count), cfg.nfrag);
    qvmp_shmset = saved_shm;
}

std::string case_name_Rdma(const ::testing::TestParamInfo<RdmaCase> &info) {
    const RdmaCase &c = info.param;
    return param_names::name(info.index, {{"len", c.len}, {"room", c.room}, {"refuse", c.refuse_every},
                                          {"fragnum", c.fragnum}, {"hold", long(c.hold)}, {"first", c.recv_first},
                                          {"flags", long(c.flags)}});
}

constexpr long RL = 4096;
INSTANTIATE_TEST_SUITE_P(
    Sizes, ShmLongRdmaCases,
    ::testing::Values(RdmaCase{2049, 2049, 0, 7, 24, 0, true, 0},                // just above the threshold
                      RdmaCase{RL + RL / 2, RL + RL / 2, 0, 7, 24, 0, true, 0},  // one chunk
                      RdmaCase{RL + RL / 2 + 1, RL + RL / 2 + 1, 0, 7, 24, 0, false, 0},
                      RdmaCase{40 * RL + 7, 40 * RL + 7, 0, 7, 24, 3, true, 0},  // windows reused many times
                      RdmaCase{40 * RL + 7, 40 * RL + 7, 0, 1, 24, 0, false, 0}, // one fragment
                      RdmaCase{20 * RL, 20 * RL, 0, 2, 24, 1, true, RQ_SYNC},
                      RdmaCase{20 * RL, 20 * RL, 3, 7, 24, 2, true, 0},          // registrations refused at times
                      RdmaCase{20 * RL + 5, 20 * RL + 5, 0, 7, 9, 0, false, 0}), // rendezvous
    case_name_Rdma);
// A receive shorter than the message keeps what fits: inside the first
// chunk, inside a later one, at a chunk's end, one byte short, nothing.
INSTANTIATE_TEST_SUITE_P(
    Truncated, ShmLongRdmaCases,
    ::testing::Values(RdmaCase{10 * RL, RL / 2, 0, 7, 24, 2, true, 0}, RdmaCase{10 * RL, 3 * RL + 100, 0, 7, 24, 4, false, 0},
                      RdmaCase{10 * RL, 4 * RL, 0, 2, 24, 0, true, 0}, RdmaCase{10 * RL, 10 * RL - 1, 3, 7, 24, 1, true, 0},
                      RdmaCase{10 * RL, 0, 0, 7, 24, 0, true, 0}),
    case_name_Rdma);

// At or below the threshold the fragments carry the data as before.
TEST(ShmLongRdma, AtTheThresholdFragmentsCarryTheData) {
    SingleCopy sc(0);
    ShmPair pair;
    RdmaMode mode(8192, 4096);
    auto src = pattern(8192, 3);
    std::vector<unsigned char> dst(8192);
    qvmp_req *r = pair.irecv(1, dst.data(), 8192, 0, 2);
    qvmp_req *s = pair.isend(0, src.data(), 8192, 2);
    ASSERT_TRUE(pump_rdma(pair, {s, r}));
    EXPECT_EQ(dst, src);
    EXPECT_TRUE(fdev.writes.empty());
    EXPECT_EQ(fdev.regs, 0);
    pair.finish(0, s);
    pair.finish(1, r);
}

} // namespace
