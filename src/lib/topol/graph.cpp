// Graph topologies: MPI_Graph_create builds a communicator that carries a
// graph record made from the index and edges arrays; the queries answer from
// the record without communication; MPI_Graph_map answers from its
// arguments.  Node i's neighbours are edges[index[i-1]] up to, not including,
// edges[index[i]] (from 0 for node 0).
//
// The index array sizes the record, so it is checked whatever the checking
// setting; the edges are checked while checking is on and always before a
// reordering reads them.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/topo_entry.h"
#include "qvmp/topo_reorder.h"
#include "qvmp_codes.h"

#include <cstring>

namespace {
using namespace qvmp::topo;

// 10 unless index is non-decreasing from 0 and, when asked, every edge names
// a node.
int check_graph(int nnodes, const int *index, const int *edges, bool check_edges) {
    // s holds the end of the previous node's range and starts at 0, so a negative first entry
    // fails as well as a falling one. With nnodes 3, index {2,3,4} passes, while {2,1,4} fails at
    // i = 1 because 1 < 2.
    int s = 0;
    for (int i = 0; i < nnodes; i++) {
        if (index[i] < s) return QVMP_ERR_TOPOLOGY;
        // The test above has already shown index[i] >= s, so the inner loop covers just node i's
        // own entries, and an empty range reads nothing from edges.
        if (check_edges)
            for (int e = s; e < index[i]; e++)
                if (edges[e] < 0 || edges[e] >= nnodes) return QVMP_ERR_TOPOLOGY;
        s = index[i];
    }
    return 0;
}

qvmp_topology *graph_record(int nnodes, const int *index, const int *edges) {
    qvmp_topology *t = new_record(MPI_GRAPH);
    if (!t) return nullptr;
    const int nedges = index[nnodes - 1];
    int *block = static_cast<int *>(
        QVMP_MALLOC(sizeof(int) * (static_cast<size_t>(nnodes) + static_cast<size_t>(nedges))));
    if (!block) {
        // The record has no arrays yet, so freeing it alone is enough. The null result becomes
        // QVMP_ERR_MALLOC in topo_install.
        QVMP_FREE(t);
        return nullptr;
    }
    t->graph.nnodes = nnodes;
    t->graph.nedges = nedges;
    t->graph.index = block;
    t->graph.edges = block + nnodes;
    std::memcpy(block, index, sizeof(int) * static_cast<size_t>(nnodes));
    if (nedges > 0) std::memcpy(t->graph.edges, edges, sizeof(int) * static_cast<size_t>(nedges));
    return t;
}

// The neighbour list of node rank: [*from, *to) in edges.
void neighbour_range(const qvmp_topology *t, int rank, int *from, int *to) {
    *from = rank == 0 ? 0 : t->graph.index[rank - 1];
    *to = t->graph.index[rank];
}

} // namespace

extern "C" {

int TMPI_Graph_create(MPI_Comm comm_old, int nnodes, const int *index, const int *edges,
                      int reorder, MPI_Comm *comm_graph) {
    qvmp::ImplFrame f(MPI_GRAPH_CREATE_CODE);
    // The body is a lambda so that each early return still passes through f.leave with its code.
    int rc = [&]() -> int {
        if (int e = check_intra(comm_old)) return e;
        // With nnodes 0 both arrays may be null: check_graph's loop does not run, and the empty
        // case returns before anything else reads them.
        if (!comm_graph || (nnodes >= 1 && (!index || !edges))) return QVMP_ERR_ARG_NULL;
        if (nnodes < 0) return QVMP_ERR_TOPOLOGY;
        if (int e = lockdown_outermost(f.token, comm_old)) return e;
        if (nnodes > comm_old->size) return QVMP_ERR_ARG;
        if (int e = check_graph(nnodes, index, edges, qvmp_checkerr || reorder)) return e;
        // This has to come before graph_record, which would read index[-1] for an empty graph.
        if (nnodes == 0) {
            *comm_graph = MPI_COMM_NULL;
            return 0;
        }
        // A null order makes topo_comm take ranks 0 to nnodes - 1 as they stand. topo_comm frees
        // the list whether it succeeds or fails, so it must not be used or freed after that call.
        int *order = reorder ? qvmp_topo_opt_graph(comm_old, nnodes, index, edges) : nullptr;
        if (int e = topo_comm(comm_old, nnodes, order, comm_graph)) return e;
        // Processes left out of the graph hold no communicator to attach a record to, and they
        // still succeed. Without reordering, 4 nodes on 6 processes end ranks 4 and 5 here.
        if (*comm_graph == MPI_COMM_NULL) return 0;
        return topo_install(*comm_graph, graph_record(nnodes, index, edges),
                            MPI_GRAPH_CREATE_CODE);
    }();
    return f.leave(comm_old, rc);
}

int TMPI_Graphdims_get(MPI_Comm comm, int *nnodes, int *nedges) {
    qvmp::ImplFrame f(MPI_GRAPHDIMS_GET_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (!nnodes || !nedges) return QVMP_ERR_ARG_NULL;
        qvmp_topology *t = nullptr;
        // Fails for a communicator without a topology or with one of another kind, before either
        // output is written.
        if (int e = fetch(comm, MPI_GRAPH, &t)) return e;
        *nnodes = t->graph.nnodes;
        *nedges = t->graph.nedges;
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Graph_get(MPI_Comm comm, int maxindex, int maxedges, int *index, int *edges) {
    qvmp::ImplFrame f(MPI_GRAPH_GET_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        // A null array is accepted when its limit is 0, because its copy loop then does not run.
        if ((!index && maxindex > 0) || (!edges && maxedges > 0)) return QVMP_ERR_ARG_NULL;
        if (maxindex < 0 || maxedges < 0) return QVMP_ERR_ARG_NEG;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_GRAPH, &t)) return e;
        // Short buffers are filled as far as they go without an error: maxindex 2 on a 3-node
        // graph copies two entries. TMPI_Graph_neighbors instead refuses a buffer that is too
        // small.
        const int ni = maxindex < t->graph.nnodes ? maxindex : t->graph.nnodes;
        const int ne = maxedges < t->graph.nedges ? maxedges : t->graph.nedges;
        for (int i = 0; i < ni; i++) index[i] = t->graph.index[i];
        for (int i = 0; i < ne; i++) edges[i] = t->graph.edges[i];
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Graph_neighbors_count(MPI_Comm comm, int rank, int *nneighbors) {
    qvmp::ImplFrame f(MPI_GRAPH_NEIGHBORS_COUNT_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (rank < 0) return QVMP_ERR_RANK;
        if (!nneighbors) return QVMP_ERR_ARG_NULL;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_GRAPH, &t)) return e;
        // The upper bound is known only from the record, so this half of the rank check has to
        // wait until after fetch.
        if (rank >= t->graph.nnodes) return QVMP_ERR_RANK;
        int from, to;
        // With index {2,3,4}, rank 0 spans 0 to 2 and rank 1 spans 2 to 3, giving counts of 2 and
        // 1. The rank must already be within the graph, as neighbour_range does not check it.
        neighbour_range(t, rank, &from, &to);
        *nneighbors = to - from;
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Graph_neighbors(MPI_Comm comm, int rank, int maxneighbors, int *neighbors) {
    qvmp::ImplFrame f(MPI_GRAPH_NEIGHBORS_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (maxneighbors < 0) return QVMP_ERR_ARG_NEG;
        if (rank < 0) return QVMP_ERR_RANK;
        if (!neighbors && maxneighbors > 0) return QVMP_ERR_ARG_NULL;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_GRAPH, &t)) return e;
        if (rank >= t->graph.nnodes) return QVMP_ERR_RANK;
        int from, to;
        neighbour_range(t, rank, &from, &to);
        // Tested before copying, so a list that does not fit leaves neighbors untouched.
        if (to - from > maxneighbors) return QVMP_ERR_ARG;
        for (int e = from; e < to; e++) neighbors[e - from] = t->graph.edges[e];
        return 0;
    }();
    return f.leave(comm, rc);
}

// No reordering is computed: a rank below nnodes maps to itself and the others get MPI_UNDEFINED.
// With nnodes 4, rank 3 gets 3 and rank 4 gets MPI_UNDEFINED. The arrays are tested for null, but
// their contents are not read.
int TMPI_Graph_map(MPI_Comm comm, int nnodes, const int *index, const int *edges, int *newrank) {
    qvmp::ImplFrame f(MPI_GRAPH_MAP_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (nnodes <= 0) return QVMP_ERR_ARG;
        if (!newrank || !index || !edges) return QVMP_ERR_ARG_NULL;
        if (nnodes > comm->size) return QVMP_ERR_ARG;
        *newrank = comm->rank < nnodes ? comm->rank : MPI_UNDEFINED;
        return 0;
    }();
    return f.leave(comm, rc);
}

} // extern "C"
