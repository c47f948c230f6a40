// Distributed graph topologies.  MPI_Dist_graph_create lets any process
// describe any edges: every process sends every rank the (source, weight)
// pairs of the edges that end there (tag T) and the (destination, weight)
// pairs of the edges that start there (tag T+1), T being the code of the
// outermost routine, and builds its lists from what the ranks send it, rank
// by rank.  MPI_Dist_graph_create_adjacent takes each process's own lists.
// Neither reorders: the new communicator has the old one's group in order.
//
// Ranks, degrees and weights are checked whatever the checking setting, and
// what another process sends is checked before it is used; a failure of the
// exchange is reported once the exchange has run to its end.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/topo_entry.h"
#include "qvmp_codes.h"

#include <climits>
#include <cstring>

namespace {
using namespace qvmp::topo;

bool unweighted(const int *weights) { return !weights || weights == MPI_UNWEIGHTED; }

// A growing list of neighbours with their weights (weights only when the
// record is weighted).
struct Grow {
    int **ids;
    int **weights; // null when unweighted
    int *count;
    int cap;
};

// Appends (id, weight), doubling the lists when full; 144 when memory is short.
int append(Grow &g, int id, int weight) {
    if (*g.count == g.cap) {
        if (g.cap > INT_MAX / 2) return QVMP_ERR_MALLOC;
        int cap = g.cap * 2;
        auto *ids = static_cast<int *>(QVMP_REALLOC(*g.ids, sizeof(int) * static_cast<size_t>(cap)));
        if (!ids) return QVMP_ERR_MALLOC;
        *g.ids = ids;
        if (g.weights) {
            auto *w = static_cast<int *>(QVMP_REALLOC(*g.weights, sizeof(int) * static_cast<size_t>(cap)));
            if (!w) return QVMP_ERR_MALLOC;
            *g.weights = w;
        }
        g.cap = cap;
    }
    (*g.ids)[*g.count] = id;
    if (g.weights) (*g.weights)[*g.count] = weight;
    (*g.count)++;
    return 0;
}

// The communicator over the whole group of comm, in its order.
int whole_copy(MPI_Comm comm, MPI_Comm *newcomm) {
    MPI_Group g = comm->group;
    g->ref_count++;
    MPI_Comm c = MPI_COMM_NULL;
    int rc = TMPI_Comm_create(comm, g, &c);
    int rc2 = TMPI_Group_free(&g);
    if (rc == 0) *newcomm = c;
    return rc != 0 ? rc : rc2;
}

int finish(MPI_Comm c, qvmp_topology *t, int code) {
    if (int rc = attach(c, t)) return rc;
    if (int rc = finish_user(c, code)) return rc;
    if (c != MPI_COMM_NULL && !(c->flags & QVMP_COMM_INTER)) return qvmp_libalgo_algo_inits(c, 1);
    return 0;
}

// The per-rank lists a process sends: for each rank, its in-list (edges
// ending there) and out-list (edges starting there), 2 ints per edge.
struct Outgoing {
    int size = 0;
    int **lists = nullptr;  // 2 * size: in-list of r at 2r, out-list at 2r+1
    int *lens = nullptr;    // 2 * size lengths in ints
    ~Outgoing() {
        if (lists)
            for (int i = 0; i < 2 * size; i++) QVMP_FREE(lists[i]);
        QVMP_FREE(lists);
        QVMP_FREE(lens);
    }
};

int sort_edges(Outgoing &o, int size, int n, const int *sources, const int *degrees,
               const int *destinations, const int *weights) {
    o.size = size;
    o.lists = static_cast<int **>(QVMP_CALLOC(2 * static_cast<size_t>(size), sizeof(int *)));
    o.lens = static_cast<int *>(QVMP_CALLOC(2 * static_cast<size_t>(size), sizeof(int)));
    int *fill = static_cast<int *>(QVMP_CALLOC(2 * static_cast<size_t>(size), sizeof(int)));
    if (!o.lists || !o.lens || !fill) {
        QVMP_FREE(fill);
        return QVMP_ERR_MALLOC;
    }
    const bool w = !unweighted(weights);
    for (int i = 0, k = 0; i < n; i++)
        for (int j = 0; j < degrees[i]; j++, k++) {
            o.lens[2 * destinations[k]] += 2;
            o.lens[2 * sources[i] + 1] += 2;
        }
    for (int r = 0; r < 2 * size; r++)
        if (o.lens[r] > 0) {
            o.lists[r] = static_cast<int *>(QVMP_MALLOC(sizeof(int) * static_cast<size_t>(o.lens[r])));
            if (!o.lists[r]) {
                QVMP_FREE(fill);
                return QVMP_ERR_MALLOC;
            }
        }
    for (int i = 0, k = 0; i < n; i++)
        for (int j = 0; j < degrees[i]; j++, k++) {
            const int weight = w ? weights[k] : 0;
            int *in = o.lists[2 * destinations[k]] + fill[2 * destinations[k]];
            in[0] = sources[i];
            in[1] = weight;
            fill[2 * destinations[k]] += 2;
            int *out = o.lists[2 * sources[i] + 1] + fill[2 * sources[i] + 1];
            out[0] = destinations[k];
            out[1] = weight;
            fill[2 * sources[i] + 1] += 2;
        }
    QVMP_FREE(fill);
    return 0;
}

// Sends the lists, takes in every rank's two messages into the record, and
// waits for the sends.  Returns the first failure, after the exchange ends.
int exchange(MPI_Comm comm, const Outgoing &o, int tag, qvmp_topology *t, bool weighted) {
    const int size = comm->size;
    int first = 0;
    auto note = [&first](int rc) {
        if (rc != 0 && first == 0) first = rc;
    };
    auto *reqs = static_cast<MPI_Request *>(QVMP_MALLOC(sizeof(MPI_Request) * 2 * size_t(size)));
    if (!reqs) return QVMP_ERR_MALLOC;
    for (int r = 0; r < size; r++) {
        reqs[2 * r] = reqs[2 * r + 1] = MPI_REQUEST_NULL;
        note(TMPI_Isend(o.lists[2 * r], o.lens[2 * r], MPI_INT, r, tag, comm, &reqs[2 * r]));
        note(TMPI_Isend(o.lists[2 * r + 1], o.lens[2 * r + 1], MPI_INT, r, tag + 1, comm,
                        &reqs[2 * r + 1]));
    }
    int cap = 2 * size;
    int *buf = static_cast<int *>(QVMP_MALLOC(sizeof(int) * static_cast<size_t>(cap)));
    if (!buf) note(QVMP_ERR_MALLOC);
    Grow in{&t->dist.sources, weighted ? &t->dist.sourceweights : nullptr, &t->dist.indegree, 10};
    Grow out{&t->dist.destinations, weighted ? &t->dist.destweights : nullptr, &t->dist.outdegree, 10};
    for (int b = 0; b < size; b++) {
        for (int half = 0; half < 2; half++) {
            MPI_Status st;
            int rc = TMPI_Probe(b, tag + half, comm, &st);
            int count = 0;
            if (rc == 0) rc = TMPI_Get_count(&st, MPI_INT, &count);
            note(rc);
            if (rc != 0) continue;
            // a length from another process: whole pairs, and a buffer
            // that can hold them
            if (count < 0 || count == MPI_UNDEFINED || count % 2 != 0) {
                note(QVMP_ERR_INTERN);
                count = 0;
            }
            while (buf && cap < count) {
                int ncap = cap > INT_MAX / 2 ? count : 2 * cap;
                auto *nb = static_cast<int *>(QVMP_REALLOC(buf, sizeof(int) * static_cast<size_t>(ncap)));
                if (!nb) {
                    note(QVMP_ERR_MALLOC);
                    break;
                }
                buf = nb;
                cap = ncap;
            }
            if (!buf || cap < count) {
                // take the message off the line all the same
                int dummy[2];
                note(TMPI_Recv(dummy, 0, MPI_INT, b, tag + half, comm, MPI_STATUS_IGNORE));
                continue;
            }
            rc = TMPI_Recv(buf, count, MPI_INT, b, tag + half, comm, MPI_STATUS_IGNORE);
            note(rc);
            if (rc != 0) continue;
            Grow &g = half == 0 ? in : out;
            for (int i = 0; i < count; i += 2) {
                if (buf[i] < 0 || buf[i] >= size || buf[i + 1] < 0) {
                    note(QVMP_ERR_INTERN);
                    continue;
                }
                note(append(g, buf[i], buf[i + 1]));
            }
        }
    }
    note(TMPI_Waitall(2 * size, reqs, MPI_STATUSES_IGNORE));
    QVMP_FREE(buf);
    QVMP_FREE(reqs);
    return first;
}

// A record with room for 10 entries in each list it has.
qvmp_topology *dist_record(bool weighted) {
    qvmp_topology *t = new_record(MPI_DIST_GRAPH);
    if (!t) return nullptr;
    t->dist.in_unweighted = t->dist.out_unweighted = weighted ? 0 : 1;
    t->dist.sources = static_cast<int *>(QVMP_MALLOC(sizeof(int) * 10));
    t->dist.destinations = static_cast<int *>(QVMP_MALLOC(sizeof(int) * 10));
    bool ok = t->dist.sources && t->dist.destinations;
    if (weighted) {
        t->dist.sourceweights = static_cast<int *>(QVMP_MALLOC(sizeof(int) * 10));
        t->dist.destweights = static_cast<int *>(QVMP_MALLOC(sizeof(int) * 10));
        ok = ok && t->dist.sourceweights && t->dist.destweights;
    }
    if (!ok) {
        free_record(t);
        return nullptr;
    }
    return t;
}

// A copy of n ints (a block of at least one, so that a given empty list
// still exists); null when memory is short.
int *copy_list(const int *src, int n) {
    auto *p = static_cast<int *>(QVMP_MALLOC(sizeof(int) * static_cast<size_t>(n > 0 ? n : 1)));
    if (p && n > 0) std::memcpy(p, src, sizeof(int) * static_cast<size_t>(n));
    return p;
}

bool ranks_in(const int *r, int n, int size) {
    for (int i = 0; i < n; i++)
        if (r[i] < 0 || r[i] >= size) return false;
    return true;
}

bool weights_ok(const int *w, long n) {
    if (unweighted(w)) return true;
    for (long i = 0; i < n; i++)
        if (w[i] < 0) return false;
    return true;
}

} // namespace

extern "C" {

int TMPI_Dist_graph_create(MPI_Comm comm_old, int n, const int *sources, const int *degrees,
                           const int *destinations, const int *weights, MPI_Info, int,
                           MPI_Comm *comm_dist_graph) {
    qvmp::ImplFrame f(MPI_DIST_GRAPH_CREATE_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm_old)) return e;
        if (!comm_dist_graph || (n >= 1 && (!sources || !degrees || !destinations)))
            return QVMP_ERR_ARG_NULL;
        if (n < 0) return QVMP_ERR_TOPOLOGY;
        if (int e = lockdown_outermost(f.token, comm_old)) return e;
        const int size = comm_old->size;
        if (n > size) return QVMP_ERR_ARG;
        // every edge is 2 ints in one message to each of its ends: the
        // total must fit one message
        long total = 0;
        for (int i = 0; i < n; i++) {
            if (sources[i] < 0 || sources[i] >= size || degrees[i] < 0) return QVMP_ERR_TOPOLOGY;
            total += degrees[i];
            if (total > INT_MAX / 2) return QVMP_ERR_TOPOLOGY;
        }
        if (!ranks_in(destinations, static_cast<int>(total), size)) return QVMP_ERR_TOPOLOGY;
        if (!weights_ok(weights, total)) return QVMP_ERR_TOPOLOGY;

        MPI_Comm c = MPI_COMM_NULL;
        if (int e = whole_copy(comm_old, &c)) return e;
        *comm_dist_graph = c;
        const bool weighted = !unweighted(weights);
        Outgoing o;
        int e = sort_edges(o, size, n, sources, degrees, destinations, weights);
        qvmp_topology *t = e == 0 ? dist_record(weighted) : nullptr;
        if (e != 0 || !t) return QVMP_ERR_MALLOC;
        const int tag = qvmp_current_routine != -1 ? qvmp_current_routine : MPI_DIST_GRAPH_CREATE_CODE;
        if ((e = exchange(comm_old, o, tag, t, weighted)) != 0) {
            free_record(t);
            return e;
        }
        return finish(c, t, MPI_DIST_GRAPH_CREATE_CODE);
    }();
    return f.leave(comm_old, rc);
}

int TMPI_Dist_graph_create_adjacent(MPI_Comm comm_old, int indegree, const int *sources,
                                    const int *sourceweights, int outdegree,
                                    const int *destinations, const int *destweights, MPI_Info, int,
                                    MPI_Comm *comm_dist_graph) {
    qvmp::ImplFrame f(MPI_DIST_GRAPH_CREATE_ADJACENT_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm_old)) return e;
        if (!comm_dist_graph || (indegree > 0 && !sources) || (outdegree > 0 && !destinations))
            return QVMP_ERR_ARG_NULL;
        if (int e = lockdown_outermost(f.token, comm_old)) return e;
        const int size = comm_old->size;
        if (indegree < 0 || outdegree < 0) return QVMP_ERR_TOPOLOGY;
        if (!ranks_in(sources, indegree, size) || !ranks_in(destinations, outdegree, size) ||
            !weights_ok(sourceweights, indegree) || !weights_ok(destweights, outdegree))
            return QVMP_ERR_TOPOLOGY;

        MPI_Comm c = MPI_COMM_NULL;
        if (int e = whole_copy(comm_old, &c)) return e;
        *comm_dist_graph = c;
        qvmp_topology *t = new_record(MPI_DIST_GRAPH);
        if (!t) return QVMP_ERR_MALLOC;
        t->dist.indegree = indegree;
        t->dist.outdegree = outdegree;
        t->dist.in_unweighted = unweighted(sourceweights) ? 1 : 0;
        t->dist.out_unweighted = unweighted(destweights) ? 1 : 0;
        t->dist.sources = copy_list(sources, indegree);
        t->dist.destinations = copy_list(destinations, outdegree);
        bool ok = t->dist.sources && t->dist.destinations;
        if (!t->dist.in_unweighted) ok = ok && (t->dist.sourceweights = copy_list(sourceweights, indegree));
        if (!t->dist.out_unweighted) ok = ok && (t->dist.destweights = copy_list(destweights, outdegree));
        if (!ok) {
            free_record(t);
            return QVMP_ERR_MALLOC;
        }
        return finish(c, t, MPI_DIST_GRAPH_CREATE_ADJACENT_CODE);
    }();
    return f.leave(comm_old, rc);
}

int TMPI_Dist_graph_neighbors(MPI_Comm comm, int maxindegree, int *sources, int *sourceweights,
                              int maxoutdegree, int *destinations, int *destweights) {
    qvmp::ImplFrame f(MPI_DIST_GRAPH_NEIGHBORS_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (maxindegree < 0 || maxoutdegree < 0) return QVMP_ERR_ARG_NEG;
        if ((!sources && maxindegree > 0) || (!destinations && maxoutdegree > 0))
            return QVMP_ERR_ARG_NULL;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_DIST_GRAPH, &t)) return e;
        const int in = t->dist.indegree, out = t->dist.outdegree;
        if (maxindegree < in || maxoutdegree < out) return QVMP_ERR_ARG;
        for (int i = 0; i < in; i++) sources[i] = t->dist.sources[i];
        if (!t->dist.in_unweighted && t->dist.sourceweights && !unweighted(sourceweights))
            for (int i = 0; i < in; i++) sourceweights[i] = t->dist.sourceweights[i];
        for (int i = 0; i < out; i++) destinations[i] = t->dist.destinations[i];
        if (!t->dist.out_unweighted && t->dist.destweights && !unweighted(destweights))
            for (int i = 0; i < out; i++) destweights[i] = t->dist.destweights[i];
        return 0;
    }();
    return f.leave(comm, rc);
}

int TMPI_Dist_graph_neighbors_count(MPI_Comm comm, int *indegree, int *outdegree, int *weighted) {
    qvmp::ImplFrame f(MPI_DIST_GRAPH_NEIGHBORS_COUNT_CODE);
    int rc = [&]() -> int {
        if (int e = check_intra(comm)) return e;
        if (!indegree || !outdegree || !weighted) return QVMP_ERR_ARG_NULL;
        qvmp_topology *t = nullptr;
        if (int e = fetch(comm, MPI_DIST_GRAPH, &t)) return e;
        *indegree = t->dist.indegree;
        *outdegree = t->dist.outdegree;
        // weighted when the weights of both sides were given; the flags,
        // unlike the lists, survive a duplicate whatever the degrees
        *weighted = (!t->dist.in_unweighted && !t->dist.out_unweighted) ? 1 : 0;
        return 0;
    }();
    return f.leave(comm, rc);
}

} // extern "C"
