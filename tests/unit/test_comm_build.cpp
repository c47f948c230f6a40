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
