/* Distributed graph topologies on any number of ranks: a directed ring whose
 * edges are described by other ranks than their ends (one rank describing
 * none, one edge described twice), with and without weights, the adjacent
 * form, a real exchange along the edges, a rank receiving more edges from
 * one rank than the communicator has ranks, and the error classes of bad
 * input. */
#include "p2p_util.h"

/* Filled by p2p_init in main and constant afterwards. The tests read them directly, and exchange
   sends rank as its message, which works because the new communicators keep the order of
   MPI_COMM_WORLD. */
static int size, rank;

/* The ring edge s -> s+1 is described by rank s-1, except that rank 0 takes
 * over rank 1's edge (so rank 1 describes none) and rank 2 describes 0 -> 1
 * a second time; from 3 ranks on. */
static int my_edges(int *src, int *deg, int *dst, int *w) {
    /* At most two entries are filled, within the three that the caller provides. With 3 ranks,
       rank 0 describes 1 -> 2 and 2 -> 0, rank 1 nothing, and rank 2 describes 0 -> 1 twice. */
    int n = 0;
    if (!(size >= 3 && rank == 1)) {
        src[n] = (rank + 1) % size;
        dst[n] = (src[n] + 1) % size;
        n++;
    }
    if (size >= 3 && rank == 0) {
        src[n] = 2;
        dst[n] = 3 % size;
        n++;
    }
    if (size >= 3 && rank == 2) {
        src[n] = 0;
        dst[n] = 1;
        n++;
    }
    for (int i = 0; i < n; i++) {
        /* One destination per source entry keeps src, dst and w in step by index. */
        deg[i] = 1;
        /* The weight depends on the source alone, so either end can work out what to expect. It is
           at least 1 and can't be mistaken for the -1 filler in check_ring, and both copies of the
           doubled edge carry the same weight. */
        w[i] = src[i] + 1;
    }
    return n;
}

/* Sends the rank along every out-edge and checks every in-edge's message. */
static void exchange(MPI_Comm c, int in, const int *srcs, int out, const int *dsts) {
    /* Room for four edges each way; the ring needs two at most, at rank 1 for receiving and at
       rank 0 for sending. */
    int got[4];
    MPI_Request rq[8];
    /* Nothing blocks before MPI_Waitall, so the cycle can't deadlock, nor can a single process
       that is its own neighbour. Receives fill the first in requests and sends the ones after
       them. */
    for (int i = 0; i < in; i++) {
        got[i] = -1;
        OK(MPI_Irecv(&got[i], 1, MPI_INT, srcs[i], 9, c, &rq[i]));
    }
    for (int i = 0; i < out; i++) OK(MPI_Isend(&rank, 1, MPI_INT, dsts[i], 9, c, &rq[in + i]));
    OK(MPI_Waitall(in + out, rq, MPI_STATUSES_IGNORE));
    for (int i = 0; i < in; i++) CHECK(got[i] == srcs[i]);
}

static void check_ring(MPI_Comm c, int weighted) {
    int prev = (rank - 1 + size) % size, next = (rank + 1) % size;
    int in, out, wf, st;
    OK(MPI_Topo_test(c, &st));
    CHECK(st == MPI_DIST_GRAPH);
    OK(MPI_Dist_graph_neighbors_count(c, &in, &out, &wf));
    /* The edge 0 -> 1 is described twice and must count twice: rank 1 has two in-edges and rank 0
       two out-edges. */
    CHECK(in == 1 + (size >= 3 && rank == 1));
    CHECK(out == 1 + (size >= 3 && rank == 0));
    CHECK(wf == weighted);
    /* The weights start at -1 so that an unweighted graph can be seen to leave both arrays
       untouched. */
    int s[4], sw[4] = {-1, -1, -1, -1}, d[4], dw[4] = {-1, -1, -1, -1};
    OK(MPI_Dist_graph_neighbors(c, 4, s, sw, 4, d, dw));
    for (int i = 0; i < in; i++) CHECK(s[i] == prev && sw[i] == (weighted ? prev + 1 : -1));
    for (int i = 0; i < out; i++) CHECK(d[i] == next && dw[i] == (weighted ? rank + 1 : -1));
    /* Room for one edge fewer than there are must be refused, not answered with a shortened list. */
    if (in > 0) CHECK(p2p_class(MPI_Dist_graph_neighbors(c, in - 1, s, sw, 4, d, dw)) == MPI_ERR_ARG);
    CHECK(p2p_class(MPI_Dist_graph_neighbors(c, 4, s, sw, -1, d, dw)) == MPI_ERR_ARG);
    /* The lists were checked before the two refused calls, which were given the same arrays; the
       exchange relies on those calls having left them intact. */
    exchange(c, in, s, out, d);
}

static void described_by_others(void) {
    int src[3], deg[3], dst[3], w[3];
    int n = my_edges(src, deg, dst, w);
    /* The flag is also passed as the reorder argument, so the weighted round allows new ranks and
       still expects each process to keep its own. */
    for (int weighted = 0; weighted < 2; weighted++) {
        MPI_Comm c;
        OK(MPI_Dist_graph_create(MPI_COMM_WORLD, n, src, deg, dst, weighted ? w : MPI_UNWEIGHTED,
                                 MPI_INFO_NULL, weighted, &c));
        /* Needed before check_ring, which makes calls that must fail and return. */
        OK(MPI_Comm_set_errhandler(c, MPI_ERRORS_RETURN));
        int me;
        OK(MPI_Comm_rank(c, &me));
        CHECK(me == rank);
        check_ring(c, weighted);
        /* a duplicate answers the same once the original is gone */
        MPI_Comm d;
        OK(MPI_Comm_dup(c, &d));
        OK(MPI_Comm_free(&c));
        OK(MPI_Comm_set_errhandler(d, MPI_ERRORS_RETURN));
        check_ring(d, weighted);
        OK(MPI_Comm_free(&d));
    }
}

static void adjacent(void) {
    int prev = (rank - 1 + size) % size, next = (rank + 1) % size;
    /* Both ends must give an edge the same weight: the edge s -> s+1 weighs s + 1, seen as prev +
       1 by its receiver and as rank + 1 by its sender. */
    int sw[1] = {prev + 1}, dw[1] = {rank + 1};
    for (int form = 0; form < 3; form++) {
        /* weights on both sides, on none, on the sources only */
        MPI_Comm c;
        OK(MPI_Dist_graph_create_adjacent(MPI_COMM_WORLD, 1, &prev, form != 1 ? sw : MPI_UNWEIGHTED,
                                          1, &next, form == 0 ? dw : MPI_UNWEIGHTED, MPI_INFO_NULL,
                                          0, &c));
        int in, out, wf, s[1], d[1], gsw[1] = {-1}, gdw[1] = {-1};
        OK(MPI_Dist_graph_neighbors_count(c, &in, &out, &wf));
        /* Only the form with weights on both sides counts as weighted. With weights on the sources
           only the flag is 0, yet the check below expects the source weights back. */
        CHECK(in == 1 && out == 1 && wf == (form == 0));
        OK(MPI_Dist_graph_neighbors(c, 1, s, gsw, 1, d, gdw));
        CHECK(s[0] == prev && d[0] == next);
        CHECK(gsw[0] == (form != 1 ? prev + 1 : -1) && gdw[0] == (form == 0 ? rank + 1 : -1));
        exchange(c, 1, s, 1, d);
        OK(MPI_Comm_free(&c));
    }
    /* no neighbours at all */
    MPI_Comm c;
    /* With both degrees 0 the NULL lists are valid, unlike in bad_input, where NULL comes with a
       count of 1. */
    OK(MPI_Dist_graph_create_adjacent(MPI_COMM_WORLD, 0, NULL, MPI_UNWEIGHTED, 0, NULL,
                                      MPI_UNWEIGHTED, MPI_INFO_NULL, 0, &c));
    int in, out, wf;
    OK(MPI_Dist_graph_neighbors_count(c, &in, &out, &wf));
    CHECK(in == 0 && out == 0 && wf == 0);
    OK(MPI_Dist_graph_neighbors(c, 0, NULL, NULL, 0, NULL, NULL));
    OK(MPI_Comm_free(&c));
}

static void many_edges_from_one(void) {
    /* rank 0 describes 3 x size edges 0 -> last: more than 2 x size ints in
     * one message */
    int n = rank == 0 ? 1 : 0, src[1] = {0}, deg[1] = {3 * size};
    int *dst = (int *)malloc(sizeof(int) * 3 * (size_t)size);
    CHECK(dst != NULL);
    for (int i = 0; i < 3 * size; i++) dst[i] = size - 1;
    MPI_Comm c;
    OK(MPI_Dist_graph_create(MPI_COMM_WORLD, n, src, deg, dst, MPI_UNWEIGHTED, MPI_INFO_NULL, 0, &c));
    int in, out, wf;
    OK(MPI_Dist_graph_neighbors_count(c, &in, &out, &wf));
    /* In a job of one process rank 0 is also the last rank, so the edges are self-loops and both
       counts are 3. */
    CHECK(in == (rank == size - 1 ? 3 * size : 0));
    CHECK(out == (rank == 0 ? 3 * size : 0));
    int *s = (int *)malloc(sizeof(int) * 3 * (size_t)size);
    int *d = (int *)malloc(sizeof(int) * 3 * (size_t)size);
    CHECK(s && d);
    /* Every rank offers room for all the edges, but only the first in and out entries are
       meaningful, and the loops below stop there. MPI_UNWEIGHTED says that no weights are wanted. */
    OK(MPI_Dist_graph_neighbors(c, 3 * size, s, MPI_UNWEIGHTED, 3 * size, d, MPI_UNWEIGHTED));
    for (int i = 0; i < in; i++) CHECK(s[i] == 0);
    for (int i = 0; i < out; i++) CHECK(d[i] == size - 1);
    OK(MPI_Comm_free(&c));
    free(dst);
    free(s);
    free(d);
}

static void bad_input(void) {
    /* A known handle, so that the check after the refused calls can tell that none of them wrote
       to it. */
    MPI_Comm c = MPI_COMM_WORLD;
    int src[1] = {0}, deg[1] = {1}, dst[1] = {0}, w[1] = {1};
    CHECK(p2p_class(MPI_Dist_graph_create(MPI_COMM_WORLD, -1, src, deg, dst, w, MPI_INFO_NULL, 0,
                                          &c)) == MPI_ERR_TOPOLOGY);
    CHECK(p2p_class(MPI_Dist_graph_create(MPI_COMM_WORLD, size + 1, src, deg, dst, w,
                                          MPI_INFO_NULL, 0, &c)) == MPI_ERR_ARG);
    /* Valid ranks end at size - 1, so this is the first one outside; it is tried as a source, as a
       destination and as an adjacent neighbour. */
    int far[1] = {size};
    CHECK(p2p_class(MPI_Dist_graph_create(MPI_COMM_WORLD, 1, far, deg, dst, w, MPI_INFO_NULL, 0,
                                          &c)) == MPI_ERR_TOPOLOGY);
    CHECK(p2p_class(MPI_Dist_graph_create(MPI_COMM_WORLD, 1, src, deg, far, w, MPI_INFO_NULL, 0,
                                          &c)) == MPI_ERR_TOPOLOGY);
    int negdeg[1] = {-1}, negw[1] = {-5};
    CHECK(p2p_class(MPI_Dist_graph_create(MPI_COMM_WORLD, 1, src, negdeg, dst, w, MPI_INFO_NULL, 0,
                                          &c)) == MPI_ERR_TOPOLOGY);
    CHECK(p2p_class(MPI_Dist_graph_create(MPI_COMM_WORLD, 1, src, deg, dst, negw, MPI_INFO_NULL, 0,
                                          &c)) == MPI_ERR_TOPOLOGY);
    /* A missing list is MPI_ERR_ARG, while a list holding a bad rank, degree or weight is
       MPI_ERR_TOPOLOGY. */
    CHECK(p2p_class(MPI_Dist_graph_create(MPI_COMM_WORLD, 1, NULL, deg, dst, w, MPI_INFO_NULL, 0,
                                          &c)) == MPI_ERR_ARG);
    CHECK(p2p_class(MPI_Dist_graph_create_adjacent(MPI_COMM_WORLD, -1, src, w, 1, dst, w,
                                                   MPI_INFO_NULL, 0, &c)) == MPI_ERR_TOPOLOGY);
    CHECK(p2p_class(MPI_Dist_graph_create_adjacent(MPI_COMM_WORLD, 1, far, w, 1, dst, w,
                                                   MPI_INFO_NULL, 0, &c)) == MPI_ERR_TOPOLOGY);
    CHECK(p2p_class(MPI_Dist_graph_create_adjacent(MPI_COMM_WORLD, 1, src, negw, 1, dst, w,
                                                   MPI_INFO_NULL, 0, &c)) == MPI_ERR_TOPOLOGY);
    CHECK(p2p_class(MPI_Dist_graph_create_adjacent(MPI_COMM_WORLD, 1, NULL, w, 1, dst, w,
                                                   MPI_INFO_NULL, 0, &c)) == MPI_ERR_ARG);
    CHECK(c == MPI_COMM_WORLD);
    int in, out, wf, s[1], d[1];
    CHECK(p2p_class(MPI_Dist_graph_neighbors_count(MPI_COMM_WORLD, &in, &out, &wf)) ==
          MPI_ERR_TOPOLOGY);
    CHECK(p2p_class(MPI_Dist_graph_neighbors(MPI_COMM_WORLD, 1, s, w, 1, d, w)) == MPI_ERR_TOPOLOGY);
    /* on a cartesian communicator */
    int dims[1] = {size}, periods[1] = {0};
    /* This communicator does have a topology, but of another kind, and the query must refuse it
       just like one that has none. */
    OK(MPI_Cart_create(MPI_COMM_WORLD, 1, dims, periods, 0, &c));
    OK(MPI_Comm_set_errhandler(c, MPI_ERRORS_RETURN));
    CHECK(p2p_class(MPI_Dist_graph_neighbors(c, 1, s, w, 1, d, w)) == MPI_ERR_TOPOLOGY);
    OK(MPI_Comm_free(&c));
}

int main(int argc, char **argv) {
    /* This comes first because it sets the rank and size that the tests take from file scope. */
    p2p_init(&argc, &argv, &rank, &size);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    /* The tests make collective calls on MPI_COMM_WORLD, so their order must be the same on all
       ranks. */
    described_by_others();
    adjacent();
    many_edges_from_one();
    bad_input();
    printf("rank %d of %d: dist graph ok\n", rank, size);
    OK(MPI_Finalize());
    return 0;
}
