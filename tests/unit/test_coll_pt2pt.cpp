// The pure steps of the point-to-point and intercommunicator collectives:
// tree dimensions and the peer order of the intercommunicator alltoall.
#include "qvmp/coll_pt2pt.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qvmp::pt2ptcoll;

// The result is the smallest k with 2^k >= n: 5 lies above 4 and within 8, giving 3, and 1000 lies
// within 1024, giving 10.
TEST(CollPt2pt, CeilLog2) {
    const int cases[][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {1000, 10}};
    for (auto &c : cases) EXPECT_EQ(ceil_log2(c[0]), c[1]) << "n " << c[0];
}

TEST(CollPt2pt, TopBit) {
    // The second argument limits the search to that many low bits; -1 means none of them is set.
    EXPECT_EQ(top_bit(0, 3), -1);
    EXPECT_EQ(top_bit(1, 3), 0);
    EXPECT_EQ(top_bit(6, 3), 2);
    EXPECT_EQ(top_bit(8, 3), -1); // above the bits looked at
    EXPECT_EQ(top_bit(5, 0), -1);
}

namespace {
// Collects the peers rank me meets in steps 0 to R - 1. Each call gets the previous answer, so the
// steps must run in order.
std::vector<int> peers(int me, int L, int R) {
    std::vector<int> out;
    int p = 0;
    for (int i = 0; i < R; i++) out.push_back(p = inter_alltoall_peer(me, L, R, i, p));
    return out;
}
} // namespace

TEST(CollPt2pt, InterAlltoallPeersOfTwoAndFive) {
    // Each rank starts at its own number and advances by 2 modulo 5: 0, 2, 4, then 6 wraps to 1.
    EXPECT_EQ(peers(0, 2, 5), (std::vector<int>{0, 2, 4, 1, 3}));
    EXPECT_EQ(peers(1, 2, 5), (std::vector<int>{1, 3, 0, 2, 4}));
    for (int me = 0; me < 5; me++) EXPECT_EQ(peers(me, 5, 2), (std::vector<int>{me % 2, (me + 1) % 2}));
}

TEST(CollPt2pt, InterAlltoallMeetsEveryRemoteRankOnce) {
    for (int L = 1; L <= 9; L++)
        for (int R = 1; R <= 9; R++)
            for (int me = 0; me < L; me++) {
                std::vector<int> seen(size_t(R), 0);
                for (int p : peers(me, L, R)) {
                    // Stops before an out-of-range peer can index seen.
                    ASSERT_GE(p, 0) << L << "+" << R << " rank " << me;
                    ASSERT_LT(p, R) << L << "+" << R << " rank " << me;
                    seen[size_t(p)]++;
                }
                for (int p = 0; p < R; p++) EXPECT_EQ(seen[size_t(p)], 1) << L << "+" << R << " rank " << me << " peer " << p;
            }
}
