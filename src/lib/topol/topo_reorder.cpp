// Topology-aware rank reordering: maps the communication graph of a new
// cartesian or graph topology onto the machine (hosts, subcomplexes,
// hypernodes) by recursive bisection, and keeps the new order only when its
// modelled cost is strictly lower than the cost of the order without
// reordering.  Under MPI_FLAGS option o rank 0 of the old communicator prints
// the verdict on its standard output.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/flags.h"
#include "qvmp/startup/proc.h"
#include "qvmp/topo_reorder.h"
#include "qvmp/util.h"

#include <cstdio>
#include <cstring>

namespace qvmp::topo {
namespace {

// Turns a cartesian or graph topology into a list of vertices with neighbour ids and looks for a
// cheaper placement of them on the machine. reorder prices the identity order, builds a tree of
// hosts, subcomplexes and hypernodes, and lets map_graph split the vertices down that tree.
// map_graph consumes the graph, so the second pricing runs on a copy taken beforehand. Results are
// arrays indexed by vertex id, which is the new rank, and hold old ranks; whoever calls the
// reordering frees them. The extern "C" functions either derive the location table from a
// communicator or are given one ready-made.
template <typename T> T *alloc_n(size_t n) { return static_cast<T *>(alloc_or_die(sizeof(T) * n)); }

// What one reordering works on: the locations of the old communicator's
// ranks, and whether to report.
struct Model {
    // Number of entries in loc. It may be larger than the number of vertices, in which case some
    // ranks get no place in the topology.
    int size;
    // Borrowed, indexed by old rank; it has to outlive the reordering.
    const qvmp_topo_location *loc;
    bool verbose;
};

// The class of a pair, reported next to its cost so that mapping_cost can tally each kind of path
// separately.
enum PairRow { ROW_FLAT, ROW_HYPERNODE, ROW_CROSS_HYPERNODE, ROW_CROSS_SUBCOMPLEX, ROW_CROSS_HOST };

// The cost of traffic between processes p and q, judged from p's side.
int pair_cost(const qvmp_topo_location *loc, int p, int q, PairRow *row) {
    const qvmp_topo_location &a = loc[p], &b = loc[q];
    // The tests run from the widest level inwards, because a subcomplex or hypernode number only
    // tells two processes apart once the levels above it agree.
    if (a.host != b.host) {
        *row = ROW_CROSS_HOST;
        return 150;
    }
    // Subcomplex 0 means no finer structure is priced: the pair costs 2 even when the hypernodes
    // differ. Only p's entry is looked at, so swapping p and q can change the answer when just one
    // of them is in subcomplex 0.
    if (a.subcomplex == 0) {
        *row = ROW_FLAT;
        return 2;
    }
    if (a.subcomplex != b.subcomplex) {
        *row = ROW_CROSS_SUBCOMPLEX;
        return 100;
    }
    if (a.hypernode != b.hypernode) {
        *row = ROW_CROSS_HYPERNODE;
        return 10;
    }
    *row = ROW_HYPERNODE;
    return 1;
}

// ---- the machine

struct RankSum {
    // Summed cost from this rank to all the others; a small sum marks a central process.
    long sum;
    int rank;
};

// Orders by ascending sum, then by ascending rank, so that equal sums still give one definite
// order. Comparing instead of subtracting keeps a long difference from being squeezed into an int.
int ranksum_order(const void *x, const void *y) {
    const auto *a = static_cast<const RankSum *>(x);
    const auto *b = static_cast<const RankSum *>(y);
    if (a->sum != b->sum) return a->sum < b->sum ? -1 : 1;
    return (a->rank > b->rank) - (a->rank < b->rank);
}

// The count processes that take part: all of them in rank order, or, for a
// topology smaller than the communicator, those closest to the others.
int *select_procs(const Model &m, int count) {
    int *sel = alloc_n<int>(size_t(count));
    // With every process taking part there is nothing to choose, and the quadratic pricing below
    // is skipped.
    if (count == m.size) {
        for (int i = 0; i < count; i++) sel[i] = i;
        return sel;
    }
    auto *sums = alloc_n<RankSum>(size_t(m.size));
    // Prices each process against all others. For three ranks with 0 and 1 on one host in
    // subcomplex 0 and 2 on another host, the sums are 152, 152 and 300, so a count of 2 selects
    // ranks 0 and 1.
    for (int p = 0; p < m.size; p++) {
        long s = 0;
        PairRow row;
        for (int q = 0; q < m.size; q++)
            if (q != p) s += pair_cost(m.loc, p, q, &row);
        sums[p] = RankSum{s, p};
    }
    qvmp_sort(sums, size_t(m.size), sizeof(RankSum), ranksum_order);
    // sums has m.size entries, so count must not exceed m.size. The selection comes out in order
    // of cost, not of rank.
    for (int i = 0; i < count; i++) sel[i] = sums[i].rank;
    QVMP_FREE(sums);
    return sel;
}

// Groups a list of rank cells by one location key: each group is a tuple of
// the key cell and its ranks; a new group goes to the front of the list, a
// rank right after its group's key.  The rank cells move into the groups.
Cell *group_ranks(const Model &m, Cell *ranks, int kind) {
    Cell *groups = nullptr;
    for (Cell *r = ranks, *next; r; r = next) {
        // Saved first, because r->next is rewritten when the cell moves into its group.
        next = r->next;
        const qvmp_topo_location &l = m.loc[r->value.i];
        int key = kind == CELL_HOST ? l.host : kind == CELL_SUBCOMPLEX ? l.subcomplex : l.hypernode;
        // A throwaway key cell on the stack, used only as the pattern for find_cell; it never
        // enters the list.
        Cell probe{kind, Value(key), nullptr};
        Cell *g = find_cell(groups, CELL_LIST, Value(&probe));
        if (g) {
            // Insertion after the key reverses the ranks. Ranks 0, 1, 2 on hosts A, B, A end as
            // the groups B:[1] and A:[2, 0].
            Cell *keycell = g->value.list;
            r->next = keycell->next;
            keycell->next = r;
        } else {
            r->next = nullptr;
            groups = new_cell(CELL_LIST, Value(new_cell(kind, Value(key), r)), groups);
        }
    }
    return groups;
}

// Hosts, then subcomplexes within each host, then hypernodes within each
// subcomplex, over the selected ranks.
Cell *machine_tree(const Model &m, const int *sel, int count) {
    // tail points at the link to fill next, so ranks are appended in the order of sel without a
    // special case for the first cell.
    Cell *ranks = nullptr, **tail = &ranks;
    for (int i = 0; i < count; i++) {
        *tail = new_cell(CELL_RANK, Value(sel[i]), nullptr);
        tail = &(*tail)->next;
    }
    Cell *hosts = group_ranks(m, ranks, CELL_HOST);
    for (Cell *h = hosts; h; h = h->next) {
        Cell *hkey = h->value.list;
        // group_ranks relinks the very cells it is given, so the old member list is gone
        // afterwards and its result has to replace it behind the key. The same holds for the
        // hypernode step below.
        hkey->next = group_ranks(m, hkey->next, CELL_SUBCOMPLEX);
        for (Cell *s = hkey->next; s; s = s->next) {
            Cell *skey = s->value.list;
            skey->next = group_ranks(m, skey->next, CELL_HYPERNODE);
        }
    }
    return hosts;
}

// A counted node: (count, ranks or null, children or null).
int node_count(const Cell *node) { return node->value.i; }
// Null on an inner node, whose ranks sit in the leaves below it.
Cell *node_ranks(const Cell *node) { return node->next->value.list; }
// Null on a leaf, which is how map_graph knows that it can stop dividing.
Cell *node_children(const Cell *node) { return node->next->next->value.list; }

// Condenses the machine tree bottom-up into counted nodes and drops the location keys. The input
// stays untouched: leaves copy their rank cells, so the caller can free the machine tree straight
// afterwards.
Cell *count_tree(const Cell *groups) {
    Cell *gathered = nullptr;
    for (const Cell *g = groups; g; g = g->next) {
        const Cell *members = g->value.list->next;
        Cell *node;
        // The kind of the first member tells the levels apart: rank cells mean the innermost
        // group, list cells mean another level of groups to recurse into.
        if (!members || members->kind == CELL_RANK) {
            node = make_tuple({{CELL_INT, Value(list_length(members))},
                               {CELL_LIST, Value(copy_tree(members))},
                               {CELL_LIST, Value(static_cast<Cell *>(nullptr))}});
        } else {
            node = count_tree(members);
        }
        gathered = new_cell(CELL_LIST, Value(node), gathered);
    }
    // With one host, one subcomplex and two hypernodes of four processes, the two outer levels
    // vanish and the root is a node of 8 with two leaves of 4. This spares map_graph a division
    // with only one side.
    if (gathered && !gathered->next) {
        // a level with a single group disappears
        Cell *node = gathered->value.list;
        // Frees the wrapping cell alone; the node it pointed to is the result.
        QVMP_FREE(gathered);
        return node;
    }
    // The count of an inner node is the sum over its children, which map_graph relies on when it
    // asks for a part of a given size.
    int total = 0;
    for (Cell *c = gathered; c; c = c->next) total += node_count(c->value.list);
    return make_tuple({{CELL_INT, Value(total)},
                       {CELL_LIST, Value(static_cast<Cell *>(nullptr))},
                       {CELL_LIST, Value(sort_list(gathered))}});
}

// Ascending order by comparison, since a difference of two ints could overflow.
int int_order(const void *x, const void *y) {
    int a = *static_cast<const int *>(x), b = *static_cast<const int *>(y);
    return (a > b) - (a < b);
}

// Maps the graph's vertices onto the processes under node: result[id] is
// the old rank of vertex id.  The graph is consumed.
void map_graph(const Cell *node, Cell *graph, int *result) {
    const Cell *children = node_children(node);
    // At a leaf the remaining vertices and ranks are both sorted ascending and paired off, so ids
    // 2, 5 on ranks 7, 4 give result[2] = 4 and result[5] = 7. Within a leaf the original order is
    // thus kept as far as possible.
    if (!children) {
        int nr = list_length(node_ranks(node)), nv = list_length(graph);
        int *ranks = alloc_n<int>(size_t(nr));
        int *ids = alloc_n<int>(size_t(nv));
        int i = 0;
        for (const Cell *c = node_ranks(node); c; c = c->next) ranks[i++] = c->value.i;
        i = 0;
        for (const Cell *c = graph; c; c = c->next) ids[i++] = c->value.vtx->id;
        qvmp_sort(ranks, size_t(nr), sizeof(int), int_order);
        qvmp_sort(ids, size_t(nv), sizeof(int), int_order);
        // Stops at the shorter list; an id without a partner keeps the value the caller put into
        // result.
        for (i = 0; i < nr && i < nv; i++) result[ids[i]] = ranks[i];
        QVMP_FREE(ranks);
        QVMP_FREE(ids);
        free_nodes(graph);
        return;
    }
    for (const Cell *c = children; c; c = c->next) {
        const Cell *child = c->value.list;
        // The last child takes whatever is left without another bisection. This also hands the
        // graph on to a call that consumes it.
        if (!c->next) {
            map_graph(child, graph, result);
            break;
        }
        // The child's process count is passed as the size for the split. The second part goes to
        // this child, and the first stays in graph for the children after it.
        Cell *parts = bisect(node_count(child), graph);
        Cell *part_a = parts->value.list, *part_b = parts->next->value.list;
        // Both parts live on, so they are detached before the cells that held them are freed.
        parts->value.list = parts->next->value.list = nullptr;
        free_nodes(parts);
        map_graph(child, part_b, result);
        graph = part_a;
    }
}

// ---- the report

void print_paths(const char *lead, const Cost &c) {
    std::printf("%scommunication paths\n"
                "\tbetween hosts                      : %4d\n"
                "\tbetween subcomplexes               : %4d\n"
                "\tbetween hypernodes                 : %4d\n"
                "\tbetween CPUs within a hypernode/SMP: %4d\n",
                lead, c.cross_host, c.cross_subcomplex, c.cross_hypernode,
                c.same_hypernode + c.same_host_flat);
}

// Prints the table by old rank, whereas result is indexed by new rank, so the mapping is inverted
// first.
void print_mapping(int size, const int *result, int count) {
    int *newrank = alloc_n<int>(size_t(size));
    // -1 marks an old rank that gets no new one and is printed as dashes. This happens when the
    // topology is smaller than the communicator.
    for (int i = 0; i < size; i++) newrank[i] = -1;
    for (int i = 0; i < count; i++)
        if (result[i] >= 0 && result[i] < size) newrank[result[i]] = i;
    std::printf("\n                          |                   new ranks\n"
                "--------------------------+--------------------------------------------------\n");
    for (int i = 0; i < size; i++) {
        // Ten ranks to a row, with the range cut off at the last rank: for 13 ranks the rows are
        // labelled 0 - 9 and 10 - 12.
        if (i % 10 == 0)
            std::printf("%s %4d - %4d |", i == 0 ? "original rank" : "             ", i,
                        i + 9 < size - 1 ? i + 9 : size - 1);
        if (newrank[i] >= 0)
            std::printf(" %4d", newrank[i]);
        else
            std::printf("  ---");
        if (i % 10 == 9 || i == size - 1) std::printf("\n");
    }
    QVMP_FREE(newrank);
}

// Shows the call in the shape the user wrote it, with the periods as words; any nonzero period
// counts as true.
void print_cart_call(int size, int ndims, const int *dims, const int *periods) {
    std::printf("Reordering ranks for the call\nMPI_Cart_create(comm(size=%d), ndims=%d,\n", size,
                ndims);
    std::printf("                dims=");
    for (int i = 0; i < ndims; i++) std::printf("%s%d", i == 0 ? "[" : " ", dims[i]);
    std::printf("], periods=");
    for (int i = 0; i < ndims; i++)
        std::printf("%s%s", i == 0 ? "[" : " ", periods[i] ? "true" : "false");
    std::printf("], reorder=true)\n");
}

void print_graph_call(int size, int nnodes) {
    std::printf("Reordering ranks for the call\n"
                "MPI_Graph_create(comm(size=%d), nnodes=%d, ..., reorder=true)\n",
                size, nnodes);
}

// ---- the reordering

int *reorder(const Model &m, Cell *graph, int count) {
    // The yardstick: without a mapping, vertex i sits on old rank i. It has to be taken before
    // map_graph uses up the graph.
    Cost identity = mapping_cost(m.loc, graph, nullptr);
    if (m.verbose) print_paths("Default mapping of processes would result ", identity);
    // Keeps the edges for the second pricing, as map_graph frees the cells it is given.
    Cell *copy = copy_tree(graph);
    int *sel = select_procs(m, count);
    Cell *tree = machine_tree(m, sel, count);
    QVMP_FREE(sel);
    Cell *counted = count_tree(tree);
    free_nodes(tree);
    int *result = alloc_n<int>(size_t(count));
    // Starts from the identity, so that entries map_graph does not set still hold a valid rank.
    for (int i = 0; i < count; i++) result[i] = i;
    map_graph(counted, graph, result);
    free_nodes(counted);
    Cost mapped = mapping_cost(m.loc, copy, result);
    if (m.verbose) print_paths("Reordered mapping results ", mapped);
    free_nodes(copy);
    // A tie also falls back to the identity, so ranks move only for a real gain. The array is
    // overwritten in place and returned in either case.
    if (mapped.total >= identity.total) {
        for (int i = 0; i < count; i++) result[i] = i;
        if (m.verbose)
            std::printf("Reordering will not reduce overall communication cost.\n"
                        "Void the optimization and adopted unreordered mapping.\n");
    } else if (m.verbose) {
        print_mapping(m.size, result, count);
    }
    // Pushes the report out at once instead of leaving it in the stdio buffer.
    if (m.verbose) std::fflush(stdout);
    return result;
}

int product(int ndims, const int *dims) {
    // Starting at 1 makes a grid of no dimensions a single vertex, while an extent of 0 gives
    // none.
    int n = 1;
    for (int i = 0; i < ndims; i++) n *= dims[i];
    return n;
}

// Row-major index of coords in dims.
int row_major(int ndims, const int *dims, const int *coords) {
    int id = 0;
    // The last dimension varies fastest: coords (1, 2) in dims [2, 3] give 1, then 1 * 3 + 2 = 5.
    for (int i = 0; i < ndims; i++) id = id * dims[i] + coords[i];
    return id;
}

// One directed adjacency entry: v lists w.
struct Pair {
    int v, w;
};

// Sorts by v, then w, which puts repeated entries side by side. symmetrise counts those runs and
// pair_count searches on the same order.
int pair_order(const void *x, const void *y) {
    const auto *a = static_cast<const Pair *>(x);
    const auto *b = static_cast<const Pair *>(y);
    if (a->v != b->v) return a->v < b->v ? -1 : 1;
    return (a->w > b->w) - (a->w < b->w);
}

// Times (v, w) occurs in the sorted pairs.
int pair_count(const Pair *pairs, int n, int v, int w) {
    const Pair key{v, w};
    // Binary search for the first pair not below the key; the scan after it counts the run of
    // equal ones, and the result is 0 if there is none.
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (pair_order(&pairs[mid], &key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    int c = 0;
    while (lo + c < n && pairs[lo + c].v == v && pairs[lo + c].w == w) c++;
    return c;
}

// Adds the reverse entries a graph topology lacks, so that w lists v as
// often as v lists w.
void symmetrise(Vertex **vx, int nnodes) {
    int n = 0;
    for (int v = 0; v < nnodes; v++)
        for (const Cell *c = vx[v]->internal; c; c = c->next)
            if (c->value.i != v) n++;
    // Without entries to other vertices no list can change, and the gains stay as they are.
    if (n == 0) return;
    // A snapshot of the entries, self-loops left out. Cells appended later are not in it, so the
    // counts below refer to the lists as they were given.
    auto *pairs = alloc_n<Pair>(size_t(n));
    n = 0;
    for (int v = 0; v < nnodes; v++)
        for (const Cell *c = vx[v]->internal; c; c = c->next)
            if (c->value.i != v) pairs[n++] = Pair{v, c->value.i};
    qvmp_sort(pairs, size_t(n), sizeof(Pair), pair_order);
    for (int i = 0; i < n;) {
        int v = pairs[i].v, w = pairs[i].w, here = 0;
        while (i < n && pairs[i].v == v && pairs[i].w == w) {
            here++;
            i++;
        }
        // If 0 lists 1 twice and 1 lists 0 once, the run (0, 1) has here = 2 and back = 1, and
        // vertex 1 gains one entry. The run (1, 0) then finds back = 2 and adds nothing.
        int back = pair_count(pairs, n, w, v);
        if (back >= here) continue;
        // w indexes vx directly, so every neighbour id must lie in 0 to nnodes - 1.
        Cell **tail = &vx[w]->internal;
        while (*tail) tail = &(*tail)->next;
        for (int k = back; k < here; k++) {
            *tail = new_cell(CELL_INT, Value(v), nullptr);
            tail = &(*tail)->next;
        }
    }
    QVMP_FREE(pairs);
    // The lists may have grown, so each gain is set again from the new length.
    for (int v = 0; v < nnodes; v++) vx[v]->gain = -list_length(vx[v]->internal);
}

} // namespace

Cell *cart_graph(int ndims, const int *dims, const int *periods) {
    int nnodes = product(ndims, dims);
    // At least one element, so that a grid without dimensions does not ask for a block of size
    // zero.
    size_t nd = size_t(ndims > 0 ? ndims : 1);
    int *coords = alloc_n<int>(nd);
    int *perm = alloc_n<int>(nd);
    int *pdims = alloc_n<int>(nd);
    int *pcoords = alloc_n<int>(nd);
    // order keys come from the grid with its dimensions sorted by extent,
    // largest first
    for (int i = 0; i < ndims; i++) perm[i] = i;
    for (int i = 0; i < ndims; i++)
        for (int j = i + 1; j < ndims; j++)
            if (dims[perm[i]] < dims[perm[j]]) {
                int t = perm[i];
                perm[i] = perm[j];
                perm[j] = t;
            }
    for (int i = 0; i < ndims; i++) pdims[i] = dims[perm[i]];
    Cell *graph = nullptr;
    // Counting down while prepending leaves the list in ascending id order.
    for (int n = nnodes - 1; n >= 0; n--) {
        // Takes the row-major index apart from the last dimension backwards, the inverse of
        // row_major: 5 in dims [2, 3] gives 5 % 3 = 2, then 1 % 2 = 1.
        for (int i = ndims - 1, r = n; i >= 0; i--) {
            coords[i] = r % dims[i];
            r /= dims[i];
        }
        // neighbour coordinates, dimension by dimension, -1 before +1
        Cell *near = nullptr, **tail = &near;
        for (int i = 0; i < ndims; i++) {
            // In a dimension of extent 1 the only neighbour would be the vertex itself.
            if (dims[i] == 1) continue;
            for (int step : {-1, 1}) {
                int c = coords[i] + step;
                if (c < 0 || c >= dims[i]) {
                    if (!periods[i]) continue;
                    // Adding the extent first keeps the operand of % nonnegative: with extent 4,
                    // -1 becomes 3 and 4 becomes 0.
                    c = (c + dims[i]) % dims[i];
                }
                // On a ring of two both steps reach the same vertex; dropping the second keeps the
                // edge from being priced twice.
                if (step == 1 && periods[i] && dims[i] == 2) continue;
                auto *vec = alloc_n<Vector>(1);
                vec->count = ndims;
                vec->data = alloc_n<int>(nd);
                std::memcpy(vec->data, coords, sizeof(int) * size_t(ndims));
                vec->data[i] = c;
                *tail = new_cell(CELL_VECTOR, Value(vec), nullptr);
                tail = &(*tail)->next;
            }
        }
        Cell *ids = nullptr;
        tail = &ids;
        for (const Cell *c = near; c; c = c->next) {
            *tail = new_cell(CELL_INT, Value(row_major(ndims, dims, c->value.vec->data)), nullptr);
            tail = &(*tail)->next;
        }
        free_nodes(near);
        for (int i = 0; i < ndims; i++) pcoords[i] = coords[perm[i]];
        // For dims [2, 3] the sorted extents are [3, 2], so vertex 2 at (0, 2) becomes (2, 0) and
        // gets key 2 * 2 + 0 = 4.
        int key = row_major(ndims, pdims, pcoords);
        graph = new_cell(CELL_VERTEX, Value(new_vertex(n, ids, key)), graph);
    }
    QVMP_FREE(coords);
    QVMP_FREE(perm);
    QVMP_FREE(pdims);
    QVMP_FREE(pcoords);
    return graph;
}

Cell *graph_graph(int nnodes, const int *index, const int *edges) {
    Cell *graph = nullptr;
    auto **vx = alloc_n<Vertex *>(size_t(nnodes > 0 ? nnodes : 1));
    for (int v = nnodes - 1; v >= 0; v--) {
        // index holds running totals, as in MPI_Graph_create. With index {2, 3}, vertex 0 owns
        // edges[0] and edges[1], and vertex 1 owns edges[2].
        int from = v == 0 ? 0 : index[v - 1];
        Cell *ids = nullptr;
        for (int e = from; e < index[v]; e++) ids = new_cell(CELL_INT, Value(edges[e]), ids);
        vx[v] = new_vertex(v, ids, v);
        graph = new_cell(CELL_VERTEX, Value(vx[v]), graph);
    }
    // Needed because mapping_cost looks at an edge only from its lower end; an edge listed only by
    // the higher vertex would otherwise cost nothing.
    symmetrise(vx, nnodes);
    // Only the lookup array goes; the vertices remain reachable through graph.
    QVMP_FREE(vx);
    return graph;
}

Cost mapping_cost(const qvmp_topo_location *loc, const Cell *graph, const int *mapping) {
    Cost cost{};
    for (const Cell *c = graph; c; c = c->next) {
        const Vertex *v = c->value.vtx;
        for (const Cell *e = v->internal; e; e = e->next) {
            int w = e->value.i;
            // Each edge is counted once, from the vertex with the smaller id, and self-loops drop
            // out. This presumes that both ends list each other equally often.
            if (w <= v->id) continue;
            int p = mapping ? mapping[v->id] : v->id;
            int q = mapping ? mapping[w] : w;
            PairRow row;
            cost.total += pair_cost(loc, p, q, &row);
            switch (row) {
            case ROW_FLAT:
                cost.same_host_flat++;
                break;
            case ROW_HYPERNODE:
                cost.same_hypernode++;
                break;
            case ROW_CROSS_HYPERNODE:
                cost.cross_hypernode++;
                break;
            case ROW_CROSS_SUBCOMPLEX:
                cost.cross_subcomplex++;
                break;
            case ROW_CROSS_HOST:
                cost.cross_host++;
                break;
            }
        }
    }
    return cost;
}

int *reorder_cart(int size, const qvmp_topo_location *locations, bool verbose, int ndims,
                  const int *dims, const int *periods) {
    Model m{size, locations, verbose};
    if (verbose) print_cart_call(size, ndims, dims, periods);
    return reorder(m, cart_graph(ndims, dims, periods), product(ndims, dims));
}

int *reorder_graph(int size, const qvmp_topo_location *locations, bool verbose, int nnodes,
                   const int *index, const int *edges) {
    Model m{size, locations, verbose};
    if (verbose) print_graph_call(size, nnodes);
    return reorder(m, graph_graph(nnodes, index, edges), nnodes);
}

} // namespace qvmp::topo

namespace {

// The locations of a communicator's ranks.  Processes that share memory
// share a host; the process entries carry no subcomplex, so every process
// is in subcomplex 0, and its locality domain is its hypernode.
qvmp_topo_location *load_locations(MPI_Comm comm) {
    int n = comm->size;
    auto *loc = static_cast<qvmp_topo_location *>(
        qvmp::topo::alloc_or_die(sizeof(qvmp_topo_location) * size_t(n > 0 ? n : 1)));
    for (int r = 0; r < n; r++) {
        const qvmp_proc *p = comm->procs ? comm->procs[r] : nullptr;
        // A rank without a process entry gets a negative host of its own, -1 for rank 0 and -4 for
        // rank 3, so that two unknown ranks are never taken for neighbours.
        loc[r].host = p ? p->shmdomain : -1 - r;
        // With subcomplex 0 throughout, any two processes on one host cost 2. The hypernode set
        // below therefore does not affect the price, but machine_tree still groups by it.
        loc[r].subcomplex = 0;
        loc[r].hypernode = p ? p->locality : 0;
    }
    return loc;
}

// Limits the report to one process, so that the output appears once per communicator.
bool report_here(MPI_Comm comm) { return comm->rank == 0 && qvmp_flags.topo_report; }

} // namespace

extern "C" {

// Returns an array with one old rank per grid position, indexed by new rank; the caller owns it.
// The location table is only needed during the call.
int *qvmp_topo_opt_cart(MPI_Comm oldcomm, int ndims, const int *dims, const int *periods) {
    qvmp_topo_location *loc = load_locations(oldcomm);
    int *r = qvmp::topo::reorder_cart(oldcomm->size, loc, report_here(oldcomm), ndims, dims, periods);
    QVMP_FREE(loc);
    return r;
}

int *qvmp_topo_opt_graph(MPI_Comm oldcomm, int nnodes, const int *index, const int *edges) {
    qvmp_topo_location *loc = load_locations(oldcomm);
    int *r = qvmp::topo::reorder_graph(oldcomm->size, loc, report_here(oldcomm), nnodes, index, edges);
    QVMP_FREE(loc);
    return r;
}

// Runs the reordering on a made-up machine without a communicator. The report is always on and is
// the only outcome, since the mapping is freed.
void qvmp_topo_test_cart(int size, const qvmp_topo_location *locations, int ndims, const int *dims,
                         const int *periods) {
    QVMP_FREE(qvmp::topo::reorder_cart(size, locations, true, ndims, dims, periods));
}

void qvmp_topo_test_graph(int size, const qvmp_topo_location *locations, int nnodes,
                          const int *index, const int *edges) {
    QVMP_FREE(qvmp::topo::reorder_graph(size, locations, true, nnodes, index, edges));
}

} // extern "C"
