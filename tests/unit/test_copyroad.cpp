// The copy road chooser: which long messages to a process of this host the
// receiver reads from the sender's buffer (single copy) and which go through
// the shared-memory fragments (two copies).
#include "qvmp/shm/copyroad.h"
#include "qvmp/startup/ctlseg.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvmp::copy_road;

struct RoadCase {
    const char *name;
    long bytes;
    bool readable, contiguous, cancellable, shared_cores;
    long user_above;
    copy_road road;
    int peer_receives = 0;
    int other_receives = 0;
    bool full_host = true;
};

class CopyRoad : public ::testing::TestWithParam<RoadCase> {};

TEST_P(CopyRoad, Chosen) {
    const RoadCase &c = GetParam();
    qvmp::copy_traffic t;
    t.bytes = c.bytes;
    t.readable = c.readable;
    t.contiguous = c.contiguous;
    t.cancellable = c.cancellable;
    t.shared_cores = c.shared_cores;
    t.user_above = c.user_above;
    t.peer_receives = c.peer_receives;
    t.other_receives = c.other_receives;
    t.full_host = c.full_host;
    EXPECT_EQ(qvmp::choose_copy_road(t), c.road);
}

constexpr copy_road ONE = copy_road::single_copy, TWO = copy_road::two_copies;
constexpr long KiB = 1024, MiB = 1024 * 1024;

// Ranks on cores of their own: one way (no receives from other peers under
// way, whatever the receives from the peer) single copy from 64 KiB, two
// copies below; for an exchange of windows (more than one receive from the
// peer under way): single copy from 64 KiB, at every size; for a sender with
// receives from other peers under way (an all-to-all) and a rank on every
// processor of the host: single copy from 256 KiB below 2 MiB, two copies
// outside that and with processors to spare.  Sharing cores: single copy
// from 128 KiB, two copies below, one way too.  MPI_P2PCNTL: single copy above its size, shared cores, exchange
// or not.  Whatever the settings, a peer that cannot read us, a
// non-contiguous buffer or a cancellable message goes in fragments.
INSTANTIATE_TEST_SUITE_P(
    Table, CopyRoad,
    ::testing::Values(RoadCase{"own_cores_8k", 8 * KiB, true, true, false, false, -1, TWO},
                      RoadCase{"one_way_below", 64 * KiB - 1, true, true, false, false, -1, TWO},
                      RoadCase{"one_way_from_64k", 64 * KiB, true, true, false, false, -1, ONE},
                      RoadCase{"own_cores_256k", 256 * KiB, true, true, false, false, -1, ONE},
                      RoadCase{"own_cores_64m", 64 * MiB, true, true, false, false, -1, ONE},
                      RoadCase{"one_way_host_not_full", MiB, true, true, false, false, -1, ONE, 0, 0, false},
                      RoadCase{"one_way_shared_64k", 64 * KiB, true, true, false, true, -1, TWO},
                      RoadCase{"one_way_refused", MiB, false, true, false, false, -1, TWO},
                      RoadCase{"one_way_strided", MiB, true, false, false, false, -1, TWO},
                      RoadCase{"one_way_cancellable", MiB, true, true, true, false, -1, TWO},
                      RoadCase{"one_way_user_above", MiB, true, true, false, false, 2 * MiB, TWO},
                      RoadCase{"shared_below", 128 * KiB - 1, true, true, false, true, -1, TWO},
                      RoadCase{"shared_from_128k", 128 * KiB, true, true, false, true, -1, ONE},
                      RoadCase{"shared_64m", 64 * MiB, true, true, false, true, -1, ONE},
                      RoadCase{"exchange_below", 64 * KiB - 1, true, true, false, false, -1, TWO, 64},
                      RoadCase{"exchange_from_64k", 64 * KiB, true, true, false, false, -1, ONE, 2},
                      RoadCase{"exchange_128k", 128 * KiB, true, true, false, false, -1, ONE, 2},
                      RoadCase{"exchange_512k", 512 * KiB, true, true, false, false, -1, ONE, 64},
                      RoadCase{"exchange_1m", MiB, true, true, false, false, -1, ONE, 64},
                      RoadCase{"exchange_4m", 4 * MiB, true, true, false, false, -1, ONE, 64},
                      RoadCase{"exchange_64m", 64 * MiB, true, true, false, false, -1, ONE, 64},
                      RoadCase{"one_receive_below", 64 * KiB - 1, true, true, false, false, -1, TWO, 1},
                      RoadCase{"one_receive_256k", 256 * KiB, true, true, false, false, -1, ONE, 1},
                      RoadCase{"one_receive_4m", 4 * MiB, true, true, false, false, -1, ONE, 1},
                      RoadCase{"other_receives_64k", 64 * KiB, true, true, false, false, -1, TWO, 0, 1},
                      RoadCase{"other_receives_4m", 4 * MiB, true, true, false, false, -1, TWO, 1, 1},
                      RoadCase{"spread_below", 256 * KiB - 1, true, true, false, false, -1, TWO, 0, 7},
                      RoadCase{"spread_from_256k", 256 * KiB, true, true, false, false, -1, ONE, 0, 1},
                      RoadCase{"spread_1m", MiB, true, true, false, false, -1, ONE, 1, 3},
                      RoadCase{"spread_below_2m", 2 * MiB - 1, true, true, false, false, -1, ONE, 0, 1},
                      RoadCase{"spread_host_not_full", MiB, true, true, false, false, -1, TWO, 0, 7, false},
                      RoadCase{"spread_host_not_full_shared", MiB, true, true, false, true, -1, ONE, 0, 7, false},
                      RoadCase{"spread_from_2m", 2 * MiB, true, true, false, false, -1, TWO, 0, 7},
                      RoadCase{"spread_and_exchange_4m", 4 * MiB, true, true, false, false, -1, ONE, 64, 7},
                      RoadCase{"spread_refused", MiB, false, true, false, false, -1, TWO, 0, 7},
                      RoadCase{"spread_strided", MiB, true, false, false, false, -1, TWO, 0, 7},
                      RoadCase{"spread_cancellable", MiB, true, true, true, false, -1, TWO, 0, 7},
                      RoadCase{"spread_user_above", MiB, true, true, false, false, 2 * MiB, TWO, 0, 7},
                      RoadCase{"exchange_user_below", 256 * KiB, true, true, false, false, MiB, TWO, 64},
                      RoadCase{"exchange_refused", 256 * KiB, false, true, false, false, -1, TWO, 64},
                      RoadCase{"exchange_strided", 256 * KiB, true, false, false, false, -1, TWO, 64},
                      RoadCase{"exchange_cancellable", 256 * KiB, true, true, true, false, -1, TWO, 64},
                      RoadCase{"user_at", 4097, true, true, false, false, 4097, TWO},
                      RoadCase{"user_above", 4098, true, true, false, false, 4097, ONE},
                      RoadCase{"user_above_shared_small", 8 * KiB, true, true, false, true, 4096, ONE},
                      RoadCase{"user_below_shared", 256 * KiB, true, true, false, true, MiB, TWO},
                      RoadCase{"refused", 256 * KiB, false, true, false, true, 4096, TWO},
                      RoadCase{"strided", 256 * KiB, true, false, false, true, 4096, TWO},
                      RoadCase{"cancellable", 256 * KiB, true, true, true, true, 4096, TWO}),
    [](const ::testing::TestParamInfo<RoadCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

using qvmp::shm_proto;

struct ProtoCase {
    const char *name;
    long bytes, shortlimit;
    bool readable, shared_cores;
    shm_proto proto;
};

class ShmProto : public ::testing::TestWithParam<ProtoCase> {};

TEST_P(ShmProto, Chosen) {
    const ProtoCase &c = GetParam();
    qvmp::copy_traffic t;
    t.bytes = c.bytes;
    t.readable = c.readable;
    t.contiguous = true;
    t.shared_cores = c.shared_cores;
    EXPECT_EQ(qvmp::choose_shm_proto(t, c.shortlimit), c.proto);
    EXPECT_EQ(qvmp::shm_fits_slot(c.bytes, c.shortlimit), c.proto == shm_proto::short_slot);
}

constexpr shm_proto SHORT = shm_proto::short_slot, BYREF = shm_proto::by_reference,
                    FRAGS = shm_proto::fragments;
constexpr long SLOT = QVMP_SLOT_INLINE, BIG = 1L << 20;

// Inline in a slot up to the short limit, and never past the slot's inline
// area whatever the limit says; above, the copy road decides: by reference
// when the receiver may read us, one way from 64 KiB and, sharing cores,
// from 128 KiB; else in fragments.
INSTANTIATE_TEST_SUITE_P(
    Table, ShmProto,
    ::testing::Values(ProtoCase{"empty", 0, SLOT, true, true, SHORT},
                      ProtoCase{"at_limit", SLOT, SLOT, true, true, SHORT},
                      ProtoCase{"past_limit", SLOT + 1, SLOT, false, false, FRAGS},
                      ProtoCase{"lower_limit_at", 256, 256, true, true, SHORT},
                      ProtoCase{"lower_limit_past", 257, 256, true, false, FRAGS},
                      ProtoCase{"limit_above_slot", SLOT + 1, 4 * SLOT, true, false, FRAGS},
                      ProtoCase{"long_own_cores", BIG, SLOT, true, false, BYREF},
                      ProtoCase{"one_way_below", 64 * 1024 - 1, SLOT, true, false, FRAGS},
                      ProtoCase{"long_shared_below", 128 * 1024 - 1, SLOT, true, true, FRAGS},
                      ProtoCase{"long_own_cores_unreadable", BIG, SLOT, false, false, FRAGS},
                      ProtoCase{"long_shared_cores", BIG, SLOT, true, true, BYREF},
                      ProtoCase{"long_shared_unreadable", BIG, SLOT, false, true, FRAGS},
                      ProtoCase{"long_limit_huge", BIG, BIG, true, true, BYREF}),
    [](const ::testing::TestParamInfo<ProtoCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

struct FragCase {
    const char *name;
    long l2, page, fragsize;
};

class FragSize : public ::testing::TestWithParam<FragCase> {};

TEST_P(FragSize, Default) {
    const FragCase &c = GetParam();
    EXPECT_EQ(qvmp::ctl::default_fragsize(c.l2, c.page), c.fragsize);
}

constexpr long KB = 1024;

// Sixteen fragments fill the second-level cache, in whole pages from 4 to 16
// of them; an unknown cache keeps 4 pages.
INSTANTIATE_TEST_SUITE_P(
    Table, FragSize,
    ::testing::Values(FragCase{"unknown", 0, 4 * KB, 16 * KB}, FragCase{"l2_256k", 256 * KB, 4 * KB, 16 * KB},
                      FragCase{"l2_512k", 512 * KB, 4 * KB, 32 * KB}, FragCase{"l2_1m", 1024 * KB, 4 * KB, 64 * KB},
                      FragCase{"l2_768k", 768 * KB, 4 * KB, 48 * KB}, FragCase{"l2_2m", 2048 * KB, 4 * KB, 64 * KB},
                      FragCase{"l2_3m_unaligned", 3000 * KB, 4 * KB, 64 * KB},
                      FragCase{"l2_1m_page_64k", 1024 * KB, 64 * KB, 256 * KB},
                      FragCase{"l2_640k_odd", 640 * KB + 100, 4 * KB, 40 * KB}),
    [](const ::testing::TestParamInfo<FragCase> &i) { return std::string(i.param.name); });

struct NfragCase {
    const char *name;
    uint32_t nenv;
    uint64_t fragsize;
    uint32_t nfrag;
};

class FragCount : public ::testing::TestWithParam<NfragCase> {};

TEST_P(FragCount, Default) {
    const NfragCase &c = GetParam();
    EXPECT_EQ(qvmp::ctl::default_nfrag(c.nenv, c.fragsize), c.nfrag);
}

// 2.5 fragments per ring slot within 4 MiB of fragments, 32 at least.
INSTANTIATE_TEST_SUITE_P(
    Table, FragCount,
    ::testing::Values(NfragCase{"ring64_frag16k", 64, 16 * KB, 160}, NfragCase{"ring64_frag32k", 64, 32 * KB, 128},
                      NfragCase{"ring64_frag64k", 64, 64 * KB, 64}, NfragCase{"ring64_frag256k", 64, 256 * KB, 32},
                      NfragCase{"ring53_frag16k", 53, 16 * KB, 132}, NfragCase{"ring16_frag16k", 16, 16 * KB, 40},
                      NfragCase{"ring16_frag32k", 16, 32 * KB, 40}, NfragCase{"ring1_frag16k", 1, 16 * KB, 32},
                      NfragCase{"size_zero", 64, 0, 160}),
    [](const ::testing::TestParamInfo<NfragCase> &i) { return std::string(i.param.name); });

} // namespace
