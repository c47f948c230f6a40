// The typed list cells of the rank reordering and the bisection of a
// communication graph.
#include "qvmp/topo_reorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace {
using namespace qvmp::topo;

// A graph from an undirected edge list; order keys are the ids.
Cell *graph_of(int n, const std::vector<std::pair<int, int>> &edges) {
    // Each edge is entered at both ends, so a repeated edge appears twice in each list, and an
    // edge from a vertex to itself would appear twice in its own.
    std::vector<std::vector<int>> adj(static_cast<size_t>(n));
    for (auto [a, b] : edges) {
        adj[size_t(a)].push_back(b);
        adj[size_t(b)].push_back(a);
    }
    Cell *g = nullptr;
    // Cells are added at the front, so vertices and neighbours are both walked backwards to come
    // out in forward order. Edges {0,1} and {1,2} give vertex 1 the neighbours 0, 2.
    for (int v = n - 1; v >= 0; v--) {
        Cell *nb = nullptr;
        for (auto it = adj[size_t(v)].rbegin(); it != adj[size_t(v)].rend(); ++it)
            nb = new_cell(CELL_INT, Value(*it), nb);
        g = new_cell(CELL_VERTEX, Value(new_vertex(v, nb, v)), g);
    }
    return g;
}

// Reads the vertex member of each cell's value, so the list must hold CELL_VERTEX cells; order is
// kept, which the order-sensitive tests rely on.
std::vector<int> ids(const Cell *list) {
    std::vector<int> out;
    for (const Cell *c = list; c; c = c->next) out.push_back(c->value.vtx->id);
    return out;
}

std::set<int> id_set(const Cell *list) {
    auto v = ids(list);
    return {v.begin(), v.end()};
}

// Reads the integer member, so it suits neighbour lists and CELL_INT cells but not vertex lists.
std::vector<int> ints(const Cell *list) {
    std::vector<int> out;
    for (const Cell *c = list; c; c = c->next) out.push_back(c->value.i);
    return out;
}

// Edges of the original graph between the two parts.
int cut(const std::set<int> &b, const std::vector<std::pair<int, int>> &edges) {
    int n = 0;
    // An edge counts when exactly one end lies in b. For the path 0-1-2-3 and b = {0,1} only 1-2
    // does, giving 1. Repeated edges count each time.
    for (auto [x, y] : edges) n += (b.count(x) != b.count(y));
    return n;
}

// The sets are copies for checking; state holds the lists themselves and must be released with
// free_nodes by the test.
struct Split {
    std::set<int> a, b;
    Cell *state;
};

Split split(int n, const std::vector<std::pair<int, int>> &edges, int count) {
    // The graph is handed over to bisect and reached from then on through the state, whose first
    // cell holds the remaining vertices and whose second holds the count vertices split off.
    Cell *state = bisect(count, graph_of(n, edges));
    return {id_set(state->value.list), id_set(state->next->value.list), state};
}

// After a split every vertex lists only neighbours of its own part, and its
// gain is minus their number.
void expect_parts_are_graphs(const Cell *state) {
    for (const Cell *part : {state->value.list, state->next->value.list}) {
        std::set<int> mine = id_set(part);
        for (const Cell *c = part; c; c = c->next) {
            const Vertex *v = c->value.vtx;
            // No external neighbours may be left over: edges across the split are gone from both
            // parts, so each part reads as a fresh graph.
            EXPECT_EQ(v->external, nullptr);
            EXPECT_EQ(v->gain, -list_length(v->internal));
            EXPECT_EQ(v->locked, 0);
            for (int w : ints(v->internal)) EXPECT_TRUE(mine.count(w)) << v->id << " lists " << w;
        }
    }
}

// The two ends start with gain -1 and the inner vertices with -2. Larger gain goes first and then
// the smaller key, so vertex 0 is taken before 3.
TEST(TopoBisect, PathTakesItsEnd) {
    std::vector<std::pair<int, int>> path{{0, 1}, {1, 2}, {2, 3}};
    Split s = split(4, path, 2);
    EXPECT_EQ(s.b, (std::set<int>{0, 1}));
    EXPECT_EQ(s.a, (std::set<int>{2, 3}));
    // taken in the order 0, then 1: each goes to the front of part B
    EXPECT_EQ(ids(s.state->next->value.list), (std::vector<int>{1, 0}));
    expect_parts_are_graphs(s.state);
    free_nodes(s.state);
}

TEST(TopoBisect, TwoTrianglesSplitAtTheirBridge) {
    std::vector<std::pair<int, int>> g{{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}, {3, 5}, {2, 3}};
    Split s = split(6, g, 3);
    EXPECT_EQ(s.b.size(), 3u);
    EXPECT_EQ(cut(s.b, g), 1);
    // Both triangles are equally good answers, so either may end up as part B; only the bridge 2-3
    // is cut.
    EXPECT_TRUE(s.b == (std::set<int>{0, 1, 2}) || s.b == (std::set<int>{3, 4, 5}));
    expect_parts_are_graphs(s.state);
    free_nodes(s.state);
}

TEST(TopoBisect, CliquesApart) {
    // two 4-cliques {0,2,4,6} and {1,3,5,7} joined by the edge 6-7
    std::vector<std::pair<int, int>> g;
    // Even ids form one clique and odd ids the other, so taking vertices in id order is a poor
    // split: {0,1,2,3} against {4,5,6,7} cuts four edges in each clique, 8 in all, where the best
    // cut is 1.
    for (int base : {0, 1})
        for (int i = 0; i < 4; i++)
            for (int j = i + 1; j < 4; j++) g.push_back({base + 2 * i, base + 2 * j});
    g.push_back({6, 7});
    Split s = split(8, g, 4);
    EXPECT_EQ(cut(s.b, g), 1);
    expect_parts_are_graphs(s.state);
    free_nodes(s.state);
}

TEST(TopoBisect, NoSingleSwapImprovesTheResult) {
    // On simple graphs the passes end only when the best swap of one pair
    // gains nothing, so no swap may lower the cut of the result.
    unsigned seed = 12345;
    // A fixed seed and unsigned wraparound give the same graphs on every run. Each call yields 15
    // bits, 0 to 32767.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 40; round++) {
        // Sizes run from 6 to 15 and count from 1 to n - 1, so neither part is empty and there is
        // always a pair to swap.
        int n = 6 + int(next() % 10);
        int count = 1 + int(next() % unsigned(n - 1));
        std::vector<std::pair<int, int>> g;
        // Visiting only y > x yields each pair at most once and no self-loops, which keeps the
        // graphs simple as the property requires.
        for (int x = 0; x < n; x++)
            for (int y = x + 1; y < n; y++)
                if (next() % 100 < 30) g.push_back({x, y});
        Split s = split(n, g, count);
        ASSERT_EQ(int(s.b.size()), count);
        expect_parts_are_graphs(s.state);
        int best = cut(s.b, g);
        for (int a : s.a)
            for (int b : s.b) {
                // Exchanging one vertex from each side keeps the part sizes, so the cut of the
                // trial can be compared directly with the result.
                std::set<int> t = s.b;
                t.erase(b);
                t.insert(a);
                EXPECT_GE(cut(t, g), best) << "round " << round << " swap " << a << "," << b;
            }
        free_nodes(s.state);
    }
}

TEST(TopoBisect, SizesOfTheParts) {
    // a ring of 10 split 0, 1, 5, 9 and 10 ways
    std::vector<std::pair<int, int>> ring;
    for (int i = 0; i < 10; i++) ring.push_back({i, (i + 1) % 10});
    for (int count : {0, 1, 5, 9, 10}) {
        Split s = split(10, ring, count);
        EXPECT_EQ(int(s.b.size()), count);
        EXPECT_EQ(int(s.a.size()), 10 - count);
        // With count 0 or 10 one part is empty and nothing is cut. Otherwise a ring must be cut at
        // least twice, and exactly 2 means that each part is one unbroken arc.
        if (count > 0 && count < 10) {
            EXPECT_EQ(cut(s.b, ring), 2) << count;
        }
        expect_parts_are_graphs(s.state);
        free_nodes(s.state);
    }
}

TEST(TopoBisect, RepeatedEdgesAndSelfLoopsEnd) {
    // repeated edges and self-loops may mislead the gains; the split still
    // ends with parts of the right sizes
    std::vector<std::pair<int, int>> g{{0, 1}, {0, 1}, {1, 2}, {2, 3}, {3, 0}, {2, 3}, {1, 3}};
    Cell *graph = graph_of(4, g);
    // a self-loop on vertex 2
    for (Cell *c = graph; c; c = c->next)
        if (c->value.vtx->id == 2) {
            // The loop is added by hand as a single entry, and the gain is lowered with it to stay
            // equal to minus the list length.
            c->value.vtx->internal = new_cell(CELL_INT, Value(2), c->value.vtx->internal);
            c->value.vtx->gain--;
        }
    Cell *state = bisect(2, graph);
    // Just the sizes are checked here, since no quality of the cut is promised for such a graph.
    EXPECT_EQ(list_length(state->value.list), 2);
    EXPECT_EQ(list_length(state->next->value.list), 2);
    free_nodes(state);
}

TEST(TopoCells, SortIsStable) {
    // equal vertices keep their order, two of them and more
    for (int n : {2, 3, 7}) {
        Cell *list = nullptr;
        // All vertices share key 5 and have no neighbours, so they compare equal and their ids
        // reveal any change of order.
        for (int i = n - 1; i >= 0; i--) list = new_cell(CELL_VERTEX, Value(new_vertex(i, nullptr, 5)), list);
        list = sort_list(list);
        std::vector<int> want(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) want[size_t(i)] = i;
        EXPECT_EQ(ids(list), want);
        free_nodes(list);
    }
    // larger gain first, then smaller key
    Cell *list = nullptr;
    // Ids 1 and 2 tie at gain -1 and key 4 beats 9, so 2 precedes 1; then come 3 with -2 and 0
    // with -3.
    int gains[] = {-3, -1, -1, -2};
    int keys[] = {0, 9, 4, 1};
    for (int i = 3; i >= 0; i--) {
        Vertex *v = new_vertex(i, nullptr, keys[i]);
        v->gain = gains[i];
        list = new_cell(CELL_VERTEX, Value(v), list);
    }
    list = sort_list(list);
    EXPECT_EQ(ids(list), (std::vector<int>{2, 1, 3, 0}));
    free_nodes(list);
    // ints, two cells
    Cell *two = make_tuple({{CELL_INT, Value(5)}, {CELL_INT, Value(3)}});
    two = sort_list(two);
    EXPECT_EQ(ints(two), (std::vector<int>{3, 5}));
    free_nodes(two);
}

TEST(TopoCells, CompareByKind) {
    int a[] = {1, 2}, b[] = {7};
    Vector va{2, a}, vb{1, b};
    // Vectors compare as equal even though these differ in both length and content.
    EXPECT_EQ(compare(CELL_VECTOR, Value(&va), Value(&vb)), 0);
    EXPECT_EQ(compare(CELL_INT, Value(1), Value(2)), -1);
    EXPECT_EQ(compare(CELL_HOST, Value(9), Value(2)), 1);
    Cell *x = make_tuple({{CELL_HOST, Value(4)}, {CELL_RANK, Value(0)}});
    Cell *y = make_tuple({{CELL_HOST, Value(4)}});
    // The extra rank cell in x does not make the lists differ; the host cells decide, as the
    // change from 4 to 5 below shows.
    EXPECT_EQ(compare(CELL_LIST, Value(x), Value(y)), 0);
    y->value.i = 5;
    EXPECT_EQ(compare(CELL_LIST, Value(x), Value(y)), -1);
    // An unknown kind compares as equal instead of failing.
    EXPECT_EQ(compare(99, Value(1), Value(2)), 0);
    free_nodes(x);
    free_nodes(y);
}

TEST(TopoCells, FindAndMoveToFront) {
    Cell *l = make_tuple({{CELL_INT, Value(3)}, {CELL_INT, Value(8)}, {CELL_INT, Value(5)}});
    EXPECT_EQ(find_cell(l, CELL_INT, Value(9)), nullptr);
    EXPECT_EQ(find_cell(l, CELL_INT, Value(8)), l->next);
    // The head is passed by address because the found cell becomes the new head. The others keep
    // their order, and a failed search leaves the list as it was.
    Cell *found = find_to_front(&l, CELL_INT, Value(5));
    EXPECT_EQ(found, l);
    EXPECT_EQ(ints(l), (std::vector<int>{5, 3, 8}));
    EXPECT_EQ(find_to_front(&l, CELL_INT, Value(7)), nullptr);
    EXPECT_EQ(ints(l), (std::vector<int>{5, 3, 8}));
    EXPECT_EQ(make_tuple({}), nullptr);
    free_nodes(l);
}

TEST(TopoCells, CopyIsDeep) {
    std::vector<std::pair<int, int>> g{{0, 1}, {1, 2}};
    Cell *graph = graph_of(3, g);
    int data[] = {4, 5, 6};
    // The vector and its data are heap blocks because the tree that holds them is released through
    // free_nodes.
    auto *vec = static_cast<Vector *>(alloc_or_die(sizeof(Vector)));
    vec->count = 3;
    vec->data = static_cast<int *>(alloc_or_die(sizeof data));
    std::copy(data, data + 3, vec->data);
    Cell *tree = make_tuple({{CELL_LIST, Value(graph)}, {CELL_VECTOR, Value(vec)}});
    Cell *copy = copy_tree(tree);
    ASSERT_NE(copy->value.list, graph);
    ASSERT_NE(copy->next->value.vec, vec);
    ASSERT_NE(copy->next->value.vec->data, vec->data);
    EXPECT_EQ(copy->next->value.vec->data[2], 6);
    const Vertex *v1 = copy->value.list->next->value.vtx;
    EXPECT_NE(v1, graph->next->value.vtx);
    EXPECT_EQ(ints(v1->internal), (std::vector<int>{0, 2}));
    // The copy is released before the source is read again, so a node shared by the two would show
    // up in the checks that follow.
    free_nodes(copy);
    // the source is intact
    EXPECT_EQ(ids(graph), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ints(graph->next->value.vtx->internal), (std::vector<int>{0, 2}));
    free_nodes(tree);
}

} // namespace
