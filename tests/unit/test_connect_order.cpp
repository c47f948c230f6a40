// The order in which the two sides of a connect/accept make their device
// connections: every process visits each remote process exactly once, and
// a simulation of the blocking pairwise exchanges (a pair proceeds only when
// both of its processes are at it) finishes for every pair of sizes.
#include "qvmp/dynproc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Order = int (*)(int side, int rank, int i, int nlocal, int nremote);

// The remote ranks a process visits, in order.
std::vector<int> visits(Order order, int side, int rank, int nlocal, int nremote) {
    std::vector<int> out;
    const int steps = std::max(nlocal, nremote);
    for (int i = 0; i < steps; i++) {
        const int r = order(side, rank, i, nlocal, nremote);
        if (r >= 0 && r < nremote) out.push_back(r);
    }
    return out;
}

int common_bound(int side, int rank, int i, int nlocal, int nremote) {
    return qvmp::dyn::visit_order(side, rank, i, std::max(nlocal, nremote));
}

// Runs the blocking exchanges of n connect-side and m accept-side processes:
// true when every pair is done, false when no pair can proceed.
bool completes(Order order, int n, int m) {
    std::vector<std::vector<int>> c(static_cast<size_t>(n)), a(static_cast<size_t>(m));
    for (int r = 0; r < n; r++) c[size_t(r)] = visits(order, 1, r, n, m);
    for (int r = 0; r < m; r++) a[size_t(r)] = visits(order, 0, r, m, n);
    std::vector<size_t> ci(static_cast<size_t>(n), 0), ai(static_cast<size_t>(m), 0);
    for (bool moved = true; moved;) {
        moved = false;
        for (int r = 0; r < n; r++) {
            if (ci[size_t(r)] == c[size_t(r)].size()) continue;
            const int peer = c[size_t(r)][ci[size_t(r)]];
            if (ai[size_t(peer)] < a[size_t(peer)].size() && a[size_t(peer)][ai[size_t(peer)]] == r) {
                ci[size_t(r)]++;
                ai[size_t(peer)]++;
                moved = true;
            }
        }
    }
    for (int r = 0; r < n; r++)
        if (ci[size_t(r)] != c[size_t(r)].size()) return false;
    for (int r = 0; r < m; r++)
        if (ai[size_t(r)] != a[size_t(r)].size()) return false;
    return true;
}

TEST(ConnectOrder, EveryRemoteProcessOnceOnBothSides) {
    for (int n = 1; n <= 9; n++)
        for (int m = 1; m <= 9; m++)
            for (int side = 0; side <= 1; side++)
                for (int r = 0; r < n; r++) {
                    std::vector<int> v = visits(common_bound, side, r, n, m);
                    std::sort(v.begin(), v.end());
                    ASSERT_EQ(int(v.size()), m) << n << " " << m << " side " << side << " rank " << r;
                    for (int k = 0; k < m; k++) ASSERT_EQ(v[size_t(k)], k);
                }
}

TEST(ConnectOrder, StartsAtOwnRankLikeTheEqualSizeStagger) {
    for (int n = 1; n <= 6; n++)
        for (int r = 0; r < n; r++)
            for (int i = 0; i < n; i++) {
                EXPECT_EQ(qvmp::dyn::visit_order(1, r, i, n), (r + i) % n);
                EXPECT_EQ(qvmp::dyn::visit_order(0, r, i, n), (n + r - i) % n);
            }
}

TEST(ConnectOrder, BlockingExchangesFinishForAllSizes) {
    for (int n = 1; n <= 12; n++)
        for (int m = 1; m <= 12; m++) EXPECT_TRUE(completes(common_bound, n, m)) << n << " to " << m;
}

} // namespace
