// The topology attribute: its key, the deep copy a duplicate receives, the
// release through the delete callback, and MPI_Topo_test.
#include "test_comm_fixture.h"
#include "qvmp/alloc.h"
#include "qvmp/handles.h"
#include "qvmp/topo.h"
#include "qvmp_codes.h"

#include <cstring>
#include <vector>

namespace {
using commtest::bare;
using commtest::Job;

// Allocated with the library's allocator because the topology record, with its arrays, is released
// by the library's delete callback. An empty list gives null rather than a block of zero bytes.
int *ints(std::vector<int> v) {
    if (v.empty()) return nullptr;
    auto *p = static_cast<int *>(QVMP_MALLOC(sizeof(int) * v.size()));
    std::memcpy(p, v.data(), sizeof(int) * v.size());
    return p;
}

// Zeroed, so whatever a test leaves unset reads as 0 or null; the tests rely on this for nedges
// and sourceweights.
qvmp_topology *new_record(int kind) {
    auto *t = static_cast<qvmp_topology *>(QVMP_CALLOC(1, sizeof(qvmp_topology)));
    t->kind = kind;
    return t;
}

// Builds the three arrays as one block that dims owns. For {2, 3}, {5, -1}, {1, 2} the block is 2
// 3 5 -1 1 2, with periods at offset 2, coords at offset 4 and 2 * 3 = 6 nodes.
qvmp_topology *cart(std::vector<int> dims, std::vector<int> periods, std::vector<int> coords) {
    qvmp_topology *t = new_record(MPI_CART);
    int n = static_cast<int>(dims.size());
    t->cart.ndims = n;
    t->cart.nnodes = 1;
    for (int d : dims) t->cart.nnodes *= d;
    std::vector<int> all = dims;
    all.insert(all.end(), periods.begin(), periods.end());
    all.insert(all.end(), coords.begin(), coords.end());
    t->cart.dims = ints(all);
    // Without dimensions there is no block to point into, so both views stay null like dims.
    t->cart.periods = n ? t->cart.dims + n : nullptr;
    t->cart.coords = n ? t->cart.dims + 2 * n : nullptr;
    return t;
}

std::vector<int> vec(const int *p, int n) { return p ? std::vector<int>(p, p + n) : std::vector<int>{}; }

class Topologies : public ::testing::Test {
  protected:
    Job job{4, 0};
    qvmp_comm a{}, b{};
    void SetUp() override {
        ASSERT_EQ(qvmp_topo_keyval_init(), 0);
        for (qvmp_comm *c : {&a, &b}) {
            c->fidx = -1;
            c->errhandler = &qvmp_errors_return;
            qvmp_handle_register(c, QVMP_HANDLE_COMM);
        }
    }
    void TearDown() override {
        for (qvmp_comm *c : {&a, &b}) {
            qvmp_attr_obj o = qvmp_attr_of(c);
            // A test may already have deleted this attribute, and deleting an absent one returns
            // an error, so the slot is looked up first.
            if (qvmp_attr_slot_at(o, qvmp_topology_keyval)) {
                EXPECT_EQ(TMPI_Attr_delete(c, qvmp_topology_keyval), 0);
            }
            QVMP_FREE(c->attr_slots);
        }
        // The key goes after both attributes, because they need its delete callback to release
        // their records. The handles are forgotten last, since the deletes above still use them.
        EXPECT_EQ(qvmp_topo_keyval_free(), 0);
        for (qvmp_comm *c : {&a, &b}) qvmp_handle_forget(c);
    }
    // Attaches the record to a and duplicates a's attributes onto b.
    qvmp_topology *attach_and_dup(qvmp_topology *t) {
        // From here the record belongs to the attribute on a. The pointer returned at the end
        // belongs to b in the same way, so callers must not free either.
        EXPECT_EQ(TMPI_Attr_put(&a, qvmp_topology_keyval, t), 0);
        EXPECT_EQ(qvmp_attr_copy(&a, &b), 0);
        qvmp_topology *copy = nullptr;
        int flag = 0;
        EXPECT_EQ(TMPI_Attr_get(&b, qvmp_topology_keyval, &copy, &flag), 0);
        EXPECT_EQ(flag, 1);
        EXPECT_NE(copy, t);
        return copy;
    }
    int topo_test(MPI_Comm c) {
        int status = 0;
        EXPECT_EQ(TMPI_Topo_test(c, &status), 0);
        return status;
    }
};

TEST_F(Topologies, TheKeyIsTheLibrarysOwn) {
    EXPECT_TRUE(qvmp_keyget(qvmp_topology_keyval)->flags & QVMP_KEY_LIBRARY);
}

TEST_F(Topologies, PredefinedAndPlainCommunicatorsHaveNone) {
    EXPECT_EQ(topo_test(MPI_COMM_WORLD), MPI_UNDEFINED);
    EXPECT_EQ(topo_test(MPI_COMM_SELF), MPI_UNDEFINED);
    EXPECT_EQ(topo_test(&a), MPI_UNDEFINED);
    int status;
    EXPECT_EQ(bare(TMPI_Topo_test(MPI_COMM_NULL, &status)), QVMP_ERR_COMM_NULL);
    EXPECT_EQ(bare(TMPI_Topo_test(MPI_COMM_WORLD, nullptr)), QVMP_ERR_ARG_NULL);
}

TEST_F(Topologies, CartesianCopyIsDeepAndKeepsPeriodsAsGiven) {
    // 5 and -1 are deliberately not 0 or 1: a copy that reduced the periods to truth values would
    // show up here.
    qvmp_topology *copy = attach_and_dup(cart({2, 3}, {5, -1}, {1, 2}));
    EXPECT_EQ(topo_test(&a), MPI_CART);
    EXPECT_EQ(topo_test(&b), MPI_CART);
    EXPECT_EQ(copy->cart.nnodes, 6);
    EXPECT_EQ(vec(copy->cart.dims, 2), (std::vector<int>{2, 3}));
    EXPECT_EQ(vec(copy->cart.periods, 2), (std::vector<int>{5, -1}));
    EXPECT_EQ(vec(copy->cart.coords, 2), (std::vector<int>{1, 2}));
    EXPECT_EQ(copy->cart.periods, copy->cart.dims + 2); // one block, in thirds
    // releasing the first leaves the duplicate's record intact
    ASSERT_EQ(TMPI_Attr_delete(&a, qvmp_topology_keyval), 0);
    // Had the copy shared the block of a, this would read memory that the delete has just
    // released.
    EXPECT_EQ(vec(copy->cart.periods, 2), (std::vector<int>{5, -1}));
}

TEST_F(Topologies, CartesianWithoutDimensions) {
    qvmp_topology *copy = attach_and_dup(cart({}, {}, {}));
    // The product over no dimensions is 1, so this topology still has one node.
    EXPECT_EQ(copy->cart.nnodes, 1);
    EXPECT_EQ(copy->cart.ndims, 0);
    EXPECT_EQ(copy->cart.dims, nullptr);
    EXPECT_EQ(copy->cart.coords, nullptr);
}

TEST_F(Topologies, GraphRecords) {
    qvmp_topology *t = new_record(MPI_GRAPH);
    t->graph.nnodes = 3;
    t->graph.nedges = 4;
    // The index holds running totals of neighbours: node 0 has 1, node 1 has 3 - 1 = 2 and node 2
    // has 4 - 3 = 1. The four edges follow in the same block, from offset 3.
    t->graph.index = ints({1, 3, 4, /* edges */ 1, 0, 2, 1});
    t->graph.edges = t->graph.index + 3;
    qvmp_topology *copy = attach_and_dup(t);
    EXPECT_EQ(topo_test(&b), MPI_GRAPH);
    EXPECT_EQ(vec(copy->graph.index, 3), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(vec(copy->graph.edges, 4), (std::vector<int>{1, 0, 2, 1}));
    EXPECT_EQ(copy->graph.edges, copy->graph.index + 3);
}

TEST_F(Topologies, GraphWithoutEdges) {
    qvmp_topology *t = new_record(MPI_GRAPH);
    t->graph.nnodes = 2;
    t->graph.index = ints({0, 0});
    // Points just past the two index entries. With nedges at 0 there is nothing to read there.
    t->graph.edges = t->graph.index + 2;
    qvmp_topology *copy = attach_and_dup(t);
    EXPECT_EQ(copy->graph.nedges, 0);
    EXPECT_EQ(vec(copy->graph.index, 2), (std::vector<int>{0, 0}));
}

TEST_F(Topologies, DistributedGraphWeightedAndUnweighted) {
    qvmp_topology *t = new_record(MPI_DIST_GRAPH);
    t->dist.indegree = 2;
    // Unlike the other two kinds, the arrays here are separate blocks, so the copy has to
    // duplicate them one by one.
    t->dist.sources = ints({3, 1});
    t->dist.in_unweighted = 1;
    t->dist.outdegree = 1;
    t->dist.destinations = ints({2});
    t->dist.destweights = ints({9});
    t->dist.out_unweighted = 0;
    qvmp_topology *copy = attach_and_dup(t);
    EXPECT_EQ(topo_test(&b), MPI_DIST_GRAPH);
    EXPECT_EQ(vec(copy->dist.sources, 2), (std::vector<int>{3, 1}));
    // The incoming side is unweighted, so its null weights must stay null in the copy while the
    // outgoing side gets a block of its own.
    EXPECT_EQ(copy->dist.sourceweights, nullptr);
    EXPECT_EQ(copy->dist.in_unweighted, 1);
    EXPECT_EQ(vec(copy->dist.destinations, 1), std::vector<int>{2});
    EXPECT_EQ(vec(copy->dist.destweights, 1), std::vector<int>{9});
    EXPECT_NE(copy->dist.destweights, t->dist.destweights);
    EXPECT_EQ(copy->dist.out_unweighted, 0);
}

} // namespace
