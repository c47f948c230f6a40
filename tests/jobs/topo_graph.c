/* Graph topologies on any number of ranks: a ring with a chord and a real
 * exchange with every neighbour, a graph smaller than the communicator, the
 * queries and their error classes, a graph without nodes, self-loops and
 * repeated edges, and reordering of a graph whose edges are listed at one end
 * only.  With the argument "checked" the job runs with argument checking on. */
#include "p2p_util.h"

static int checked;

/* A ring over n nodes, with the chord 0 - n/2 when n is 4 or more. */
static int ring_with_chord(int n, int *index, int *edges) {
    int k = 0;
    for (int v = 0; v < n; v++) {
        if (n > 1) edges[k++] = (v + n - 1) % n;
        if (n > 2) edges[k++] = (v + 1) % n;
        if (n >= 4 && (v == 0 || v == n / 2)) edges[k++] = v == 0 ? n / 2 : 0;
        index[v] = k;
    }
    return k;
}

/* Sends the rank to every neighbour and checks what every neighbour sent. */
static void exchange_with_neighbours(MPI_Comm c) {
    int me, deg;
    OK(MPI_Comm_rank(c, &me));
    OK(MPI_Graph_neighbors_count(c, me, &deg));
    int nb[8], got[8];
    MPI_Request rq[16];
    CHECK(deg <= 8);
    OK(MPI_Graph_neighbors(c, me, 8, nb));
    for (int i = 0; i < deg; i++) {
        got[i] = -1;
        OK(MPI_Irecv(&got[i], 1, MPI_INT, nb[i], 7, c, &rq[i]));
    }
    for (int i = 0; i < deg; i++) OK(MPI_Isend(&me, 1, MPI_INT, nb[i], 7, c, &rq[deg + i]));
    OK(MPI_Waitall(2 * deg, rq, MPI_STATUSES_IGNORE));
    for (int i = 0; i < deg; i++) CHECK(got[i] == nb[i]);
}

static void ring(int size, int rank) {
    int index[64], edges[192];
    CHECK(size <= 64);
    int ne = ring_with_chord(size, index, edges);
    MPI_Comm c;
    OK(MPI_Graph_create(MPI_COMM_WORLD, size, index, edges, 0, &c));
    int st, nn, nedges, me;
    OK(MPI_Topo_test(c, &st));
    CHECK(st == MPI_GRAPH);
    OK(MPI_Comm_rank(c, &me));
    CHECK(me == rank);
    OK(MPI_Graphdims_get(c, &nn, &nedges));
    CHECK(nn == size && nedges == ne);
    int gi[64], ge[192];
    OK(MPI_Graph_get(c, size, ne, gi, ge));
    for (int i = 0; i < size; i++) CHECK(gi[i] == index[i]);
    for (int i = 0; i < ne; i++) CHECK(ge[i] == edges[i]);
    exchange_with_neighbours(c);
    /* a duplicate answers the same, also after the original is freed */
    MPI_Comm d;
    OK(MPI_Comm_dup(c, &d));
    OK(MPI_Comm_free(&c));
    OK(MPI_Topo_test(d, &st));
    CHECK(st == MPI_GRAPH);
    exchange_with_neighbours(d);
    OK(MPI_Comm_free(&d));
    /* the same ring with reordering: on one host the order stays */
    OK(MPI_Graph_create(MPI_COMM_WORLD, size, index, edges, 1, &c));
    OK(MPI_Comm_rank(c, &me));
    CHECK(me == rank);
    exchange_with_neighbours(c);
    OK(MPI_Comm_free(&c));
}

static void four_ring(int size, int rank) {
    int index[4] = {2, 4, 6, 8}, edges[8] = {1, 3, 0, 2, 1, 3, 0, 2};
    MPI_Comm c = MPI_COMM_WORLD;
    int rc = MPI_Graph_create(MPI_COMM_WORLD, 4, index, edges, 0, &c);
    if (size < 4) {
        CHECK(p2p_class(rc) == MPI_ERR_ARG && c == MPI_COMM_WORLD);
        return;
    }
    OK(rc);
    if (rank >= 4) {
        CHECK(c == MPI_COMM_NULL);
        return;
    }
    OK(MPI_Comm_set_errhandler(c, MPI_ERRORS_RETURN));
    int n, nb[2] = {-1, -1};
    OK(MPI_Graph_neighbors_count(c, 2, &n));
    OK(MPI_Graph_neighbors(c, 2, 2, nb));
    CHECK(n == 2 && nb[0] == 1 && nb[1] == 3);
    nb[0] = nb[1] = -1;
    CHECK(p2p_class(MPI_Graph_neighbors(c, 2, 1, nb)) == MPI_ERR_ARG);
    CHECK(nb[0] == -1);
    CHECK(p2p_class(MPI_Graph_neighbors(c, 2, -1, nb)) == MPI_ERR_ARG);
    CHECK(p2p_class(MPI_Graph_neighbors_count(c, 4, &n)) == MPI_ERR_RANK);
    CHECK(p2p_class(MPI_Graph_neighbors_count(c, -1, &n)) == MPI_ERR_RANK);
    CHECK(p2p_class(MPI_Graph_neighbors(c, 4, 2, nb)) == MPI_ERR_RANK);
    /* Graph_get truncates without error */
    int gi[4] = {-1, -1, -1, -1}, ge[8] = {-1, -1};
    OK(MPI_Graph_get(c, 2, 1, gi, ge));
    CHECK(gi[0] == 2 && gi[1] == 4 && gi[2] == -1 && ge[0] == 1 && ge[1] == -1);
    CHECK(p2p_class(MPI_Graph_get(c, -1, 1, gi, ge)) == MPI_ERR_ARG);
    /* cartesian queries on a graph communicator */
    int nd;
    CHECK(p2p_class(MPI_Cartdim_get(c, &nd)) == MPI_ERR_TOPOLOGY);
    exchange_with_neighbours(c);
    OK(MPI_Comm_free(&c));
}

static void odd_graphs(int size, int rank) {
    MPI_Comm c = MPI_COMM_WORLD;
    /* no nodes: MPI_COMM_NULL everywhere */
    OK(MPI_Graph_create(MPI_COMM_WORLD, 0, NULL, NULL, 0, &c));
    CHECK(c == MPI_COMM_NULL);
    /* a self-loop and a repeated edge are kept as given */
    int index[1] = {3}, edges[3] = {0, 0, 0};
    OK(MPI_Graph_create(MPI_COMM_WORLD, 1, index, edges, 0, &c));
    if (rank == 0) {
        int gi[1], ge[3], n;
        OK(MPI_Graph_get(c, 1, 3, gi, ge));
        CHECK(gi[0] == 3 && ge[0] == 0 && ge[1] == 0 && ge[2] == 0);
        OK(MPI_Graph_neighbors_count(c, 0, &n));
        CHECK(n == 3);
        OK(MPI_Comm_free(&c));
    } else {
        CHECK(c == MPI_COMM_NULL);
    }
    /* edges listed at one end only, reordered: a communicator all the same */
    int n = size < 3 ? size : 3;
    int oi[3] = {n > 1 ? 1 : 0, n > 1 ? 1 : 0, n > 1 ? 1 : 0}, oe[1] = {n - 1};
    OK(MPI_Graph_create(MPI_COMM_WORLD, n, oi, oe, 1, &c));
    CHECK((rank < n) == (c != MPI_COMM_NULL));
    if (c != MPI_COMM_NULL) {
        int me;
        OK(MPI_Comm_rank(c, &me));
        CHECK(me == rank);
        OK(MPI_Comm_free(&c));
    }
    /* an edge naming no node: refused under checking, and always when reordering */
    int bi[2] = {1, 2}, be[2] = {1, 2};
    if (size >= 2) {
        c = MPI_COMM_WORLD;
        CHECK(p2p_class(MPI_Graph_create(MPI_COMM_WORLD, 2, bi, be, 1, &c)) == MPI_ERR_TOPOLOGY);
        CHECK(c == MPI_COMM_WORLD);
        int rc = MPI_Graph_create(MPI_COMM_WORLD, 2, bi, be, 0, &c);
        if (checked) {
            CHECK(p2p_class(rc) == MPI_ERR_TOPOLOGY);
        } else {
            OK(rc);
            if (c != MPI_COMM_NULL) OK(MPI_Comm_free(&c));
        }
        /* a decreasing index is always refused */
        int di[2] = {2, 1}, de[2] = {1, 0};
        CHECK(p2p_class(MPI_Graph_create(MPI_COMM_WORLD, 2, di, de, 0, &c)) == MPI_ERR_TOPOLOGY);
    }
    CHECK(p2p_class(MPI_Graph_create(MPI_COMM_WORLD, -1, index, edges, 0, &c)) == MPI_ERR_TOPOLOGY);
    CHECK(p2p_class(MPI_Graph_create(MPI_COMM_WORLD, size + 1, index, edges, 0, &c)) == MPI_ERR_ARG);
    CHECK(p2p_class(MPI_Graph_create(MPI_COMM_WORLD, 1, NULL, edges, 0, &c)) == MPI_ERR_ARG);
    int nn, ne;
    CHECK(p2p_class(MPI_Graphdims_get(MPI_COMM_WORLD, &nn, &ne)) == MPI_ERR_TOPOLOGY);
    /* Graph_map answers from its arguments */
    int nr;
    OK(MPI_Graph_map(MPI_COMM_WORLD, 1, index, edges, &nr));
    CHECK(nr == (rank == 0 ? 0 : MPI_UNDEFINED));
    CHECK(p2p_class(MPI_Graph_map(MPI_COMM_WORLD, size + 1, index, edges, &nr)) == MPI_ERR_ARG);
    CHECK(p2p_class(MPI_Graph_map(MPI_COMM_WORLD, 0, index, edges, &nr)) == MPI_ERR_ARG);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    checked = argc > 1 && strcmp(argv[1], "checked") == 0;
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    ring(size, rank);
    four_ring(size, rank);
    odd_graphs(size, rank);
    printf("rank %d of %d: graph ok\n", rank, size);
    OK(MPI_Finalize());
    return 0;
}
