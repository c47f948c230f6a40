// The topology record's attribute key, its copy and delete callbacks, and
// MPI_Topo_test.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/topo.h"
#include "qvmp_codes.h"

#include <cstring>

extern "C" {
// Holds -1 until qvmp_topo_keyval_init creates the key; the attribute calls that store and find
// records all use this value.
int qvmp_topology_keyval = -1;
}

namespace {

// A copy of n ints, null for none; false when the memory cannot be had.
bool copy_ints(const int *src, int n, int **out) {
    *out = nullptr;
    // Nothing to copy counts as success with a null result, so a null array in the source, such as
    // absent weights, stays null in the copy.
    if (!src || n <= 0) return true;
    *out = static_cast<int *>(QVMP_MALLOC(sizeof(int) * static_cast<size_t>(n)));
    if (!*out) return false;
    std::memcpy(*out, src, sizeof(int) * static_cast<size_t>(n));
    return true;
}

// Cartesian and graph records keep their arrays in one block, so freeing the first pointer (dims
// or index) releases the rest. A distributed graph has four separate arrays, each freed on its
// own.
void free_record(qvmp_topology *t) {
    switch (t->kind) {
    case MPI_CART:
        QVMP_FREE(t->cart.dims);
        break;
    case MPI_GRAPH:
        QVMP_FREE(t->graph.index);
        break;
    case MPI_DIST_GRAPH:
        QVMP_FREE(t->dist.sources);
        QVMP_FREE(t->dist.sourceweights);
        QVMP_FREE(t->dist.destinations);
        QVMP_FREE(t->dist.destweights);
        break;
    default:
        break;
    }
    QVMP_FREE(t);
}

} // namespace

// Makes a deep copy, so each communicator owns its record and deleting one leaves the other
// intact. The outputs are written only when the whole copy has succeeded.
int qvmp_topo_attr_copy(MPI_Comm, int, void *, void *value_in, void *value_out, int *flag) {
    const auto *src = static_cast<const qvmp_topology *>(value_in);
    auto *t = static_cast<qvmp_topology *>(QVMP_MALLOC(sizeof(qvmp_topology)));
    if (!t) return QVMP_ERR_MALLOC;
    // Pointers not yet filled must be null, because a failure part way through hands this record
    // to free_record.
    std::memset(t, 0, sizeof *t);
    t->kind = src->kind;
    bool ok = true;
    switch (src->kind) {
    case MPI_CART: {
        int n = src->cart.ndims;
        t->cart.nnodes = src->cart.nnodes;
        t->cart.ndims = n;
        if (n > 0) {
            // One block holds dims, periods and coords in that order, the layout free_record
            // relies on. Two dimensions take 6 ints, with periods at offset 2 and coords at 4.
            // With no dimensions there is no block and the pointers stay null.
            int *block = static_cast<int *>(QVMP_MALLOC(sizeof(int) * 3 * static_cast<size_t>(n)));
            if (!block) {
                ok = false;
                break;
            }
            t->cart.dims = block;
            t->cart.periods = block + n;
            t->cart.coords = block + 2 * n;
            for (int i = 0; i < n; i++) {
                t->cart.dims[i] = src->cart.dims[i];
                t->cart.periods[i] = src->cart.periods[i];
                t->cart.coords[i] = src->cart.coords[i];
            }
        }
        break;
    }
    case MPI_GRAPH: {
        int nn = src->graph.nnodes;
        // The last index entry is the total number of edges; with no nodes there is no such entry
        // to read.
        int ne = nn > 0 ? src->graph.index[nn - 1] : 0;
        t->graph.nnodes = nn;
        t->graph.nedges = src->graph.nedges;
        // The extra int keeps the request above zero for an empty graph, so null can only mean
        // failure. Three nodes and four edges ask for 8 ints.
        int *block = static_cast<int *>(
            QVMP_MALLOC(sizeof(int) * (static_cast<size_t>(nn) + static_cast<size_t>(ne) + 1)));
        if (!block) {
            ok = false;
            break;
        }
        t->graph.index = block;
        t->graph.edges = block + nn;
        std::memcpy(block, src->graph.index, sizeof(int) * static_cast<size_t>(nn));
        if (ne > 0) std::memcpy(t->graph.edges, src->graph.edges, sizeof(int) * static_cast<size_t>(ne));
        break;
    }
    case MPI_DIST_GRAPH:
        t->dist.indegree = src->dist.indegree;
        t->dist.outdegree = src->dist.outdegree;
        t->dist.in_unweighted = src->dist.in_unweighted;
        t->dist.out_unweighted = src->dist.out_unweighted;
        // The chain stops at the first failed copy. The arrays after it are still null from the
        // memset, so the cleanup below can release a half-made record.
        ok = copy_ints(src->dist.sources, src->dist.indegree, &t->dist.sources) &&
             copy_ints(src->dist.destinations, src->dist.outdegree, &t->dist.destinations) &&
             copy_ints(src->dist.sourceweights, src->dist.indegree, &t->dist.sourceweights) &&
             copy_ints(src->dist.destweights, src->dist.outdegree, &t->dist.destweights);
        break;
    default:
        break;
    }
    if (!ok) {
        free_record(t);
        return QVMP_ERR_MALLOC;
    }
    *static_cast<void **>(value_out) = t;
    *flag = 1;
    return 0;
}

// Ignores the communicator and the key, which lets topo::free_record call it directly with
// MPI_COMM_NULL for a record that was never attached.
int qvmp_topo_attr_delete(MPI_Comm, int, void *value, void *) {
    if (value) free_record(static_cast<qvmp_topology *>(value));
    return 0;
}

extern "C" {

// The key's callbacks are the library's own: every dup and free of a
// topology communicator runs them, and they keep the lock.
int qvmp_topo_keyval_init(void) {
    int rc = TMPI_Keyval_create(qvmp_topo_attr_copy, qvmp_topo_attr_delete, &qvmp_topology_keyval, nullptr);
    if (rc != 0) return rc;
    // The key object is looked up by the number just created, since the flag is set on the object
    // and not through the keyval call.
    qvmp_key *key = qvmp_keyget(qvmp_topology_keyval);
    if (!key) {
        qvmp_printf("topology: Cannot get predefined key");
        return QVMP_ERR_INTERN;
    }
    key->flags |= QVMP_KEY_LIBRARY;
    return 0;
}

int qvmp_topo_keyval_free(void) { return TMPI_Keyval_free(&qvmp_topology_keyval); }

int TMPI_Topo_test(MPI_Comm comm, int *status) {
    qvmp::ImplFrame f(MPI_TOPO_TEST_CODE);
    if (qvmp_checkerr && qvmp_outside_init()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
    // Until this check passes comm may not be a usable handle, so the errors up to here leave with
    // nullptr; later ones can name the communicator.
    if (int bad = qvmp_check_comm(comm)) return f.leave(nullptr, bad);
    if (!status) return f.leave(comm, QVMP_ERR_ARG_NULL);
    qvmp_topology *t = nullptr;
    int flag = 0;
    // Unlike fetch, finding no topology is not an error here: the status becomes MPI_UNDEFINED.
    int rc = TMPI_Attr_get(comm, qvmp_topology_keyval, &t, &flag);
    if (rc != 0) return f.leave(comm, rc);
    *status = (flag == 1 && t) ? t->kind : MPI_UNDEFINED;
    return f.leave(comm, 0);
}

} // extern "C"
