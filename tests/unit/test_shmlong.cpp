// Shared-memory long messages: fragments, rendezvous and single copy between
// two pseudo-processes.
#include "test_req_fixture.h"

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
    frag_release(s);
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

} // namespace
