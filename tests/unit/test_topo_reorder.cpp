// Topology-aware rank reordering over supplied location tables: the
// communication graphs, the cost model, the placements chosen and the report.
#include "test_comm_fixture.h"
#include "qvmp/alloc.h"
#include "qvmp/flags.h"
#include "qvmp/topo_reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
using namespace qvmp::topo;

using Locs = std::vector<qvmp_topo_location>;

// One host per entry of hosts, subcomplex 0, hypernode 0.
Locs on_hosts(std::vector<int> hosts) {
    Locs l;
    for (int h : hosts) l.push_back({h, 0, 0});
    return l;
}

std::vector<int> take(int *r, int n) {
    std::vector<int> v(r, r + n);
    QVMP_FREE(r);
    return v;
}

std::vector<std::vector<int>> neighbours(const Cell *g) {
    std::vector<std::vector<int>> out;
    for (const Cell *c = g; c; c = c->next) {
        std::vector<int> nb;
        for (const Cell *e = c->value.vtx->internal; e; e = e->next) nb.push_back(e->value.i);
        out.push_back(nb);
    }
    return out;
}

bool is_permutation_of_first(const std::vector<int> &r, int n) {
    std::vector<int> s = r;
    std::sort(s.begin(), s.end());
    for (int i = 0; i < int(s.size()); i++)
        if (s[size_t(i)] != i || i >= n) return false;
    return true;
}

TEST(TopoCartGraph, NeighboursAndKeys) {
    int dims[] = {3, 2}, periods[] = {1, 0};
    Cell *g = cart_graph(2, dims, periods);
    // dimension 0 wraps (-1 first, then +1); dimension 1 has no wrap
    EXPECT_EQ(neighbours(g), (std::vector<std::vector<int>>{
                                 {4, 2, 1}, {5, 3, 0}, {0, 4, 3}, {1, 5, 2}, {2, 0, 5}, {3, 1, 4}}));
    for (const Cell *c = g; c; c = c->next) EXPECT_EQ(c->value.vtx->gain, -3);
    free_nodes(g);
    // order keys come from the dimensions sorted by extent, largest first
    int d2[] = {2, 3}, p2[] = {0, 0};
    g = cart_graph(2, d2, p2);
    std::vector<int> keys;
    for (const Cell *c = g; c; c = c->next) keys.push_back(c->value.vtx->order_key);
    EXPECT_EQ(keys, (std::vector<int>{0, 2, 4, 1, 3, 5}));
    free_nodes(g);
}

TEST(TopoCartGraph, ExtentsOneAndTwo) {
    // a periodic extent of 2 gives one neighbour, an extent of 1 none
    int dims[] = {2, 1}, periods[] = {1, 1};
    Cell *g = cart_graph(2, dims, periods);
    EXPECT_EQ(neighbours(g), (std::vector<std::vector<int>>{{1}, {0}}));
    free_nodes(g);
    int d1[] = {2}, p1[] = {0};
    g = cart_graph(1, d1, p1);
    EXPECT_EQ(neighbours(g), (std::vector<std::vector<int>>{{1}, {0}}));
    free_nodes(g);
}

TEST(TopoGraphGraph, ReverseOrderAndSymmetry) {
    // node 0: 1 2; node 1: 0; node 2: 0 1 (node 1 does not list 2)
    int index[] = {2, 3, 5}, edges[] = {1, 2, 0, 0, 1};
    Cell *g = graph_graph(3, index, edges);
    // each list in reverse, and the missing 1 -> 2 added
    EXPECT_EQ(neighbours(g), (std::vector<std::vector<int>>{{2, 1}, {0, 2}, {1, 0}}));
    for (const Cell *c = g; c; c = c->next)
        EXPECT_EQ(c->value.vtx->gain, -list_length(c->value.vtx->internal));
    free_nodes(g);
}

TEST(TopoCost, PairCostsAndRows) {
    // ranks 0, 1: host 0 with subcomplex 0; 2, 3: host 1, subcomplexes 1 and 2;
    // 4, 5: host 2, subcomplex 1, hypernodes 0 and 1; 6: host 2 again
    Locs loc{{0, 0, 0}, {0, 0, 1}, {1, 1, 0}, {1, 2, 0}, {2, 1, 0}, {2, 1, 1}, {2, 1, 0}};
    // a path 0-1-2-3-4-5-6
    int index[] = {1, 3, 5, 7, 9, 11, 12};
    int edges[] = {1, 0, 2, 1, 3, 2, 4, 3, 5, 4, 6, 5};
    Cell *g = graph_graph(7, index, edges);
    Cost c = mapping_cost(loc.data(), g, nullptr);
    EXPECT_EQ(c.same_host_flat, 1);   // 0-1
    EXPECT_EQ(c.cross_host, 2);       // 1-2, 3-4
    EXPECT_EQ(c.cross_subcomplex, 1); // 2-3
    EXPECT_EQ(c.cross_hypernode, 2);  // 4-5, 5-6
    EXPECT_EQ(c.same_hypernode, 0);
    EXPECT_EQ(c.total, 2 + 300 + 100 + 20);
    // a mapping: vertex v on process map[v]
    int map[] = {4, 6, 0, 1, 2, 3, 5};
    c = mapping_cost(loc.data(), g, map);
    EXPECT_EQ(c.same_hypernode, 1);   // 4-6
    EXPECT_EQ(c.same_host_flat, 1);   // 0-1
    EXPECT_EQ(c.cross_host, 3);       // 6-0, 1-2, 3-5
    EXPECT_EQ(c.cross_subcomplex, 1); // 2-3
    EXPECT_EQ(c.total, 1 + 2 + 450 + 100);
    free_nodes(g);
}

TEST(TopoCost, SelfLoopsNeverCount) {
    int index[] = {2, 3}, edges[] = {0, 1, 0};
    Cell *g = graph_graph(2, index, edges);
    Locs loc = on_hosts({0, 1});
    Cost c = mapping_cost(loc.data(), g, nullptr);
    EXPECT_EQ(c.total, 150);
    EXPECT_EQ(c.cross_host, 1);
    free_nodes(g);
}

TEST(TopoReorder, TwoHostsInterleaved) {
    // old ranks 0 and 2 on one host, 1 and 3 on another: a line of 4 is
    // placed 0, 2, 1, 3 and crosses between the hosts once
    Locs loc = on_hosts({0, 1, 0, 1});
    int dims[] = {4}, periods[] = {0};
    EXPECT_EQ(take(reorder_cart(4, loc.data(), false, 1, dims, periods), 4),
              (std::vector<int>{0, 2, 1, 3}));
    testing::internal::CaptureStdout();
    qvmp_topo_test_cart(4, loc.data(), 1, dims, periods);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Reordering ranks for the call\n"
                   "MPI_Cart_create(comm(size=4), ndims=1,\n"
                   "                dims=[4], periods=[false], reorder=true)\n"
                   "Default mapping of processes would result communication paths\n"
                   "\tbetween hosts                      :    3\n"
                   "\tbetween subcomplexes               :    0\n"
                   "\tbetween hypernodes                 :    0\n"
                   "\tbetween CPUs within a hypernode/SMP:    0\n"
                   "Reordered mapping results communication paths\n"
                   "\tbetween hosts                      :    1\n"
                   "\tbetween subcomplexes               :    0\n"
                   "\tbetween hypernodes                 :    0\n"
                   "\tbetween CPUs within a hypernode/SMP:    2\n"
                   "\n"
                   "                          |                   new ranks\n"
                   "--------------------------+--------------------------------------------------\n"
                   "original rank    0 -    3 |    0    2    1    3\n");
}

TEST(TopoReorder, OneHostKeepsTheOrder) {
    Locs loc = on_hosts({7, 7, 7, 7, 7, 7});
    int dims[] = {3, 2}, periods[] = {1, 1};
    EXPECT_EQ(take(reorder_cart(6, loc.data(), false, 2, dims, periods), 6),
              (std::vector<int>{0, 1, 2, 3, 4, 5}));
    testing::internal::CaptureStdout();
    qvmp_topo_test_cart(6, loc.data(), 2, dims, periods);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("dims=[3 2], periods=[true true], reorder=true)\n"), std::string::npos);
    EXPECT_NE(out.find("hypernode/SMP:    9\n"), std::string::npos) << out;
    const std::string tail = "Reordering will not reduce overall communication cost.\n"
                             "Void the optimization and adopted unreordered mapping.\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(TopoReorder, SmallerGraphTakesTheClosestProcesses) {
    // a path of 3 over 4 processes: old rank 0 alone on its host
    Locs loc = on_hosts({5, 6, 6, 6});
    int index[] = {1, 3, 4}, edges[] = {1, 0, 2, 1};
    EXPECT_EQ(take(reorder_graph(4, loc.data(), false, 3, index, edges), 3),
              (std::vector<int>{1, 2, 3}));
    testing::internal::CaptureStdout();
    qvmp_topo_test_graph(4, loc.data(), 3, index, edges);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Reordering ranks for the call\n"
                        "MPI_Graph_create(comm(size=4), nnodes=3, ..., reorder=true)\n",
                        0),
              0u);
    EXPECT_NE(out.find("original rank    0 -    3 |  ---    0    1    2\n"), std::string::npos)
        << out;
}

TEST(TopoReorder, RingOverFourHosts) {
    // a ring of 12 over 4 hosts dealt round-robin: the new order keeps each
    // host's ranks together, so the ring crosses between hosts 4 times
    Locs loc;
    for (int r = 0; r < 12; r++) loc.push_back({r % 4, 0, 0});
    int dims[] = {12}, periods[] = {1};
    std::vector<int> r = take(reorder_cart(12, loc.data(), false, 1, dims, periods), 12);
    ASSERT_TRUE(is_permutation_of_first(r, 12));
    Cell *g = cart_graph(1, dims, periods);
    Cost c = mapping_cost(loc.data(), g, r.data());
    EXPECT_EQ(c.cross_host, 4);
    EXPECT_EQ(c.same_host_flat, 8);
    free_nodes(g);
    // the table runs over two lines
    testing::internal::CaptureStdout();
    qvmp_topo_test_cart(12, loc.data(), 1, dims, periods);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\noriginal rank    0 -    9 |"), std::string::npos) << out;
    EXPECT_NE(out.find("\n                10 -   11 |"), std::string::npos) << out;
}

TEST(TopoReorder, GridOverHostsAndHypernodes) {
    // a 4 x 4 torus over two hosts, each of two subcomplexes of two
    // hypernodes, ranks dealt round-robin over the eight hypernodes
    Locs loc;
    for (int r = 0; r < 16; r++) {
        int h = r % 8;
        loc.push_back({h / 4, 1 + (h / 2) % 2, h % 2});
    }
    int dims[] = {4, 4}, periods[] = {1, 1};
    std::vector<int> r = take(reorder_cart(16, loc.data(), false, 2, dims, periods), 16);
    ASSERT_TRUE(is_permutation_of_first(r, 16));
    Cell *g = cart_graph(2, dims, periods);
    Cost before = mapping_cost(loc.data(), g, nullptr);
    Cost after = mapping_cost(loc.data(), g, r.data());
    EXPECT_LT(after.total, before.total);
    EXPECT_LT(after.cross_host, before.cross_host);
    free_nodes(g);
}

TEST(TopoReorder, AsymmetricAndRepeatedEdgesGiveAPlacement) {
    // edges listed at one end only, a repeated edge and a self-loop
    Locs loc = on_hosts({0, 1, 0, 1, 0, 1});
    int index[] = {3, 3, 4, 6, 6, 7};
    int edges[] = {1, 1, 0, 4, 2, 5, 0};
    std::vector<int> r = take(reorder_graph(6, loc.data(), false, 6, index, edges), 6);
    EXPECT_TRUE(is_permutation_of_first(r, 6));
}

TEST(TopoReorder, FewerNodesThanProcessesOnManyHosts) {
    // 5 nodes over 9 processes on three hosts of 2, 3 and 4 processes
    Locs loc = on_hosts({0, 1, 2, 1, 2, 2, 0, 1, 2});
    int index[] = {2, 4, 6, 8, 10}, edges[] = {1, 4, 0, 2, 1, 3, 2, 4, 3, 0};
    std::vector<int> r = take(reorder_graph(9, loc.data(), false, 5, index, edges), 5);
    std::vector<int> s = r;
    std::sort(s.begin(), s.end());
    EXPECT_TRUE(std::adjacent_find(s.begin(), s.end()) == s.end());
    for (int x : r) EXPECT_TRUE(x >= 0 && x < 9);
    // the four processes of host 2 are the closest to the others
    int on2 = 0;
    for (int x : r) on2 += loc[size_t(x)].host == 2;
    EXPECT_EQ(on2, 4);
}

} // namespace

namespace {

// The constructors' entries read the locations from the communicator's
// process entries, and only rank 0 reports, only under option o.
TEST(TopoOptEntries, LocationsFromProcessEntries) {
    for (int myrank : {0, 2}) {
        commtest::Job job{4, myrank};
        for (int i = 0; i < 4; i++) commtest::fake_proc(i)->shmdomain = i % 2;
        int dims[] = {4}, periods[] = {0};
        for (int report : {0, 1}) {
            int saved = qvmp_flags.topo_report;
            qvmp_flags.topo_report = report;
            testing::internal::CaptureStdout();
            int *r = qvmp_topo_opt_cart(&qvmp_comm_world, 1, dims, periods);
            std::string out = testing::internal::GetCapturedStdout();
            qvmp_flags.topo_report = saved;
            EXPECT_EQ(take(r, 4), (std::vector<int>{0, 2, 1, 3}));
            EXPECT_EQ(out.empty(), !(report && myrank == 0)) << out;
        }
        // every process alone on its host: no order is cheaper
        for (int i = 0; i < 4; i++) commtest::fake_proc(i)->shmdomain = i;
        int index[] = {1, 3, 5, 6}, edges[] = {1, 0, 2, 1, 3, 2};
        EXPECT_EQ(take(qvmp_topo_opt_graph(&qvmp_comm_world, 4, index, edges), 4),
                  (std::vector<int>{0, 1, 2, 3}));
    }
}

} // namespace
