// The checks a constructor applies to what another process sent it: a
// peer leader's description of its group, and the order of processes by
// world key and world rank.
#include "qvmp/comm_build.h"
#include "qvmp/errors.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<int32_t> description(int leader, int count, int entries) {
    std::vector<int32_t> w(size_t(3 + qvmp::kPeerEntryWords * (entries > 0 ? entries : 0)), 0);
    w[0] = leader;
    w[1] = count;
    return w;
}

TEST(PeerDescription, WellFormedDescriptionsPass) {
    for (int n : {1, 2, 7}) {
        auto w = description(n - 1, n, n);
        int count = -1;
        EXPECT_EQ(qvmp::peerinfo_check(w.data(), long(w.size() * 4), &count), 0) << n;
        EXPECT_EQ(count, n);
    }
}

TEST(PeerDescription, ImpossibleLengthsAndCountsAreRefused) {
    struct Case {
        int leader, count, entries;
        long len_delta; // added to the true byte length
    } cases[] = {
        {0, 0, 0, 0},          // no member
        {0, -3, 1, 0},         // negative count
        {0, 2, 1, 0},          // count above what the bytes hold
        {0, 1, 2, 0},          // bytes beyond the count
        {0, 1, 1, -1},         // one byte short
        {0, 1, 1, 3},          // not a whole entry
        {1, 1, 1, 0},          // leader outside the group
        {-1, 1, 1, 0},         // negative leader
        {0, 0x7fffffff, 1, 0}, // a count whose bytes would overflow
    };
    for (const Case &c : cases) {
        auto w = description(c.leader, c.count, c.entries);
        int count = -1;
        long len = long(w.size() * 4) + c.len_delta;
        if (len > long(w.size() * 4)) w.resize(w.size() + 1);
        EXPECT_EQ(qvmp::peerinfo_check(w.data(), len, &count), QVMP_ERR_ARG)
            << c.leader << " " << c.count << " " << c.entries << " " << c.len_delta;
        EXPECT_EQ(count, -1);
    }
    int count = -1;
    EXPECT_EQ(qvmp::peerinfo_check(nullptr, 84, &count), QVMP_ERR_ARG);
    int32_t header[3] = {0, 1, 0};
    EXPECT_EQ(qvmp::peerinfo_check(header, sizeof header, &count), QVMP_ERR_ARG);
}

TEST(ProcessOrder, WorldKeyThenWorldRankSigned) {
    const int a[5] = {1, 2, 3, 4, 5};
    int b[5];
    std::memcpy(b, a, sizeof b);
    EXPECT_EQ(qvmp::ident_cmp(a, b), 0);
    b[4] = 6;
    EXPECT_LT(qvmp::ident_cmp(a, b), 0);
    EXPECT_GT(qvmp::ident_cmp(b, a), 0);
    b[4] = 0;
    b[3] = 5; // the key decides before the rank
    EXPECT_LT(qvmp::ident_cmp(a, b), 0);
    b[3] = 4;
    b[0] = -1; // signed words
    EXPECT_GT(qvmp::ident_cmp(a, b), 0);
}

} // namespace

#include "qvmp/group.h"
#include "qvmp/startup/proc.h"
#include "qvmp_codes.h"
#include "test_comm_fixture.h"

namespace {

using commtest::inside_routine;
using commtest::Job;

// In a job of one every agreement is local: the duplicates of MPI_COMM_WORLD
// take its spares from the top, then the bitmap hands out fresh ids with
// spares for the new communicator and a refill for the parent.
TEST(CommDup, SparesFirstThenTheBitmap) {
    Job job{1, 0};
    std::vector<MPI_Comm> made;
    inside_routine(MPI_COMM_DUP_CODE, [&] {
        for (int i = 0; i < 7; i++) {
            MPI_Comm c = MPI_COMM_NULL;
            ASSERT_EQ(TMPI_Comm_dup(MPI_COMM_WORLD, &c), 0);
            made.push_back(c);
        }
    });
    for (int i = 0; i < 6; i++) EXPECT_EQ(made[size_t(i)]->cid, 6 - i);
    EXPECT_EQ(made[6]->cid, 14);
    ASSERT_EQ(made[6]->spare_count, 6);
    for (int i = 0; i < 6; i++) EXPECT_EQ(made[6]->spare_cids[i], 15 + i);
    ASSERT_EQ(qvmp_comm_world.spare_count, 6);
    for (int i = 0; i < 6; i++) EXPECT_EQ(qvmp_comm_world.spare_cids[i], 21 + i);
    EXPECT_TRUE(made[0]->flags & QVMP_COMM_USER);
    for (MPI_Comm &c : made) {
        int cid = c->cid;
        inside_routine(MPI_COMM_FREE_CODE, [&] { EXPECT_EQ(TMPI_Comm_free(&c), 0); });
        EXPECT_EQ(c, MPI_COMM_NULL);
        EXPECT_FALSE(qvmp_cid_inuse(cid));
    }
    // a predefined communicator is refused whoever asks
    MPI_Comm w = MPI_COMM_WORLD;
    EXPECT_EQ(TMPI_Comm_free(&w) & 0x7f, QVMP_ERR_COMM);
    EXPECT_EQ(w, MPI_COMM_WORLD);
}

// The rebuilding duplication of high-availability mode, with nobody
// failed: the live group is the whole communicator, the ids come from the
// parent's spares, and the parent loses its failure mark.
TEST(CommDup, HighAvailabilityRebuildKeepsEveryLiveMember) {
    Job job{1, 0};
    const int saved = qvmp_hamode;
    qvmp_hamode = 0x21;
    qvmp_comm_world.flags |= QVMP_COMM_FAILED;
    MPI_Comm c = MPI_COMM_NULL;
    const int top = qvmp_comm_world.spare_cids[qvmp_comm_world.spare_count - 1];
    inside_routine(MPI_COMM_DUP_CODE, [&] { ASSERT_EQ(TMPI_Comm_dup(MPI_COMM_WORLD, &c), 0); });
    ASSERT_NE(c, MPI_COMM_NULL);
    EXPECT_EQ(c->cid, top);
    EXPECT_EQ(c->size, 1);
    EXPECT_EQ(c->rank, 0);
    EXPECT_FALSE(qvmp_comm_world.flags & QVMP_COMM_FAILED);
    inside_routine(MPI_COMM_FREE_CODE, [&] { EXPECT_EQ(TMPI_Comm_free(&c), 0); });
    qvmp_hamode = saved;
}

// Ids picked from what the survivors hold: the first free one of their
// combined maps, with up to six more as spares; the counters when the maps
// are full.
TEST(CommDup, HighAvailabilityIdsFromTheGatheredMaps) {
    Job job{1, 0};
    unsigned char maps[128];
    int counters[1] = {5000};
    std::memset(maps, 0xff, sizeof maps);
    maps[3] = 0xf0; // ids 24..27 free
    qvmp_comm fresh{};
    fresh.group = qvmp_comm_world.group;
    ASSERT_EQ(qvmp_ha_cid_pick(&qvmp_comm_world, &fresh, 0, maps, counters), 0);
    EXPECT_EQ(fresh.cid, 24);
    ASSERT_EQ(fresh.spare_count, 3);
    EXPECT_EQ(fresh.spare_cids[2], 27);
    for (int id = 24; id < 28; id++) qvmp_cid_unmark(id);
    std::memset(maps, 0xff, sizeof maps);
    qvmp_comm full{};
    full.group = qvmp_comm_world.group;
    ASSERT_EQ(qvmp_ha_cid_pick(&qvmp_comm_world, &full, 0, maps, counters), 0);
    EXPECT_EQ(full.cid, 5000);
    ASSERT_EQ(full.spare_count, 6);
    EXPECT_EQ(full.spare_cids[5], 5006);
    EXPECT_EQ(qvmp_cid_next, 5007);
    qvmp_cid_next = QVMP_CID_MAP_BITS;
}

} // namespace
