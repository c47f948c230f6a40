/* Cartesian topologies on any number of ranks: a torus with real exchanges
 * along each dimension, shifts at the edges of a non-periodic grid,
 * Cart_sub rows, columns and nothing, grids smaller than the communicator,
 * duplicates, Cart_map, MPI_Dims_create, and the error classes of bad input.
 * With the argument "checked" the job runs with argument checking on. */
#include "p2p_util.h"

#include <limits.h>

/* Set once in main before the tests run. It changes what bad_input expects for an extent of 0 and
   lets dims_table try two calls that are made only under checking. */
static int checked;

/* Exchanges ranks along a shift: what arrives must come from the source. */
static void exchange_along(MPI_Comm c, int dir, int disp) {
    int me, src, dst;
    OK(MPI_Comm_rank(c, &me));
    OK(MPI_Cart_shift(c, dir, disp, &src, &dst));
    /* A receive from MPI_PROC_NULL leaves the buffer alone, so -7 must survive at an open edge; no
       real rank is negative, so the two cases can't be confused. */
    int got = -7;
    /* Sending and receiving in one call keeps a closed ring from deadlocking, also when a process
       is its own neighbour. */
    OK(MPI_Sendrecv(&me, 1, MPI_INT, dst, 40 + dir, &got, 1, MPI_INT, src, 40 + dir, c,
                    MPI_STATUS_IGNORE));
    CHECK(got == (src == MPI_PROC_NULL ? -7 : src));
}

static void torus(int size, int rank) {
    int dims[2] = {0, 0}, periods[2] = {1, 1};
    OK(MPI_Dims_create(size, 2, dims));
    CHECK(dims[0] * dims[1] == size && dims[0] >= dims[1]);
    MPI_Comm c;
    OK(MPI_Cart_create(MPI_COMM_WORLD, 2, dims, periods, 0, &c));
    CHECK(c != MPI_COMM_NULL);
    int st, nd, me, coords[2];
    OK(MPI_Topo_test(c, &st));
    CHECK(st == MPI_CART);
    OK(MPI_Cartdim_get(c, &nd));
    CHECK(nd == 2);
    OK(MPI_Comm_rank(c, &me));
    CHECK(me == rank);
    OK(MPI_Cart_coords(c, me, 2, coords));
    /* Ranks run in row-major order. With 6 ranks the grid is 3 x 2, so rank 3 sits at (3 / 2, 3 %
       2) = (1, 1), and 1 * 2 + 1 leads back to 3. */
    CHECK(coords[0] == me / dims[1] && coords[1] == me % dims[1]);
    int r;
    OK(MPI_Cart_rank(c, coords, &r));
    CHECK(r == me);
    for (int dir = 0; dir < 2; dir++) {
        int src, dst;
        OK(MPI_Cart_shift(c, dir, 1, &src, &dst));
        int up[2] = {coords[0], coords[1]}, down[2] = {coords[0], coords[1]};
        up[dir] = (coords[dir] + 1) % dims[dir];
        /* The extent is added before the remainder because -1 % 3 is -1 in C; from coordinate 0 of
           3 this gives (0 - 1 + 3) % 3 = 2. */
        down[dir] = (coords[dir] - 1 + dims[dir]) % dims[dir];
        CHECK(dst == up[0] * dims[1] + up[1]);
        CHECK(src == down[0] * dims[1] + down[1]);
        exchange_along(c, dir, 1);
        /* A negative step of 3 also goes round short dimensions more than once: with extent 2,
           coordinate 0 sends to -3, which wraps to 1. */
        exchange_along(c, dir, -3);
        OK(MPI_Cart_shift(c, dir, 0, &src, &dst));
        CHECK(src == me && dst == me);
    }
    /* coordinates several extents away wrap fully */
    int far[2] = {-1 - 2 * dims[0], coords[1] + 5 * dims[1]};
    /* For 3 rows the first coordinate is -1 - 6 = -7, which wraps to 2, the last row; the second
       moves by five whole turns and ends where it began. */
    OK(MPI_Cart_rank(c, far, &r));
    CHECK(r == (dims[0] - 1) * dims[1] + coords[1]);

    /* rows keep dimension 1, columns dimension 0 */
    int keep_row[2] = {0, 1}, keep_col[2] = {1, 0}, keep_none[2] = {0, 0};
    MPI_Comm row, col, none;
    OK(MPI_Cart_sub(c, keep_row, &row));
    OK(MPI_Cart_sub(c, keep_col, &col));
    OK(MPI_Cart_sub(c, keep_none, &none));
    int n, rr, sdims[2], sper[2], scoords[2];
    OK(MPI_Comm_size(row, &n));
    OK(MPI_Comm_rank(row, &rr));
    /* A process's rank in the row is the coordinate that was kept, and the row has as many
       processes as that dimension is long. */
    CHECK(n == dims[1] && rr == coords[1]);
    /* There is room for two dimensions but the row has one, so only element 0 of each array is
       looked at. */
    OK(MPI_Cart_get(row, 2, sdims, sper, scoords));
    CHECK(sdims[0] == dims[1] && sper[0] == 1 && scoords[0] == coords[1]);
    OK(MPI_Cartdim_get(row, &nd));
    CHECK(nd == 1);
    OK(MPI_Comm_size(col, &n));
    OK(MPI_Comm_rank(col, &rr));
    CHECK(n == dims[0] && rr == coords[0]);
    exchange_along(row, 0, 1);
    exchange_along(col, 0, 1);
    OK(MPI_Comm_size(none, &n));
    OK(MPI_Cartdim_get(none, &nd));
    CHECK(n == 1 && nd == 0);
    /* With no dimensions there are no coordinates to read, so NULL is accepted and the single
       process is rank 0. */
    OK(MPI_Cart_rank(none, NULL, &r));
    CHECK(r == 0);
    OK(MPI_Topo_test(none, &st));
    CHECK(st == MPI_CART);

    /* a duplicate has its own copy of the topology */
    MPI_Comm d;
    OK(MPI_Comm_dup(c, &d));
    /* The original goes first on purpose: the queries and the exchange on d below must work
       without it, and row, col and none outlive it too. */
    OK(MPI_Comm_free(&c));
    OK(MPI_Topo_test(d, &st));
    CHECK(st == MPI_CART);
    OK(MPI_Cart_get(d, 2, sdims, sper, scoords));
    CHECK(sdims[0] == dims[0] && sdims[1] == dims[1] && scoords[0] == coords[0] &&
          scoords[1] == coords[1]);
    exchange_along(d, 0, 1);
    OK(MPI_Comm_free(&d));
    OK(MPI_Comm_free(&row));
    OK(MPI_Comm_free(&col));
    OK(MPI_Comm_free(&none));
}

static void line(int size, int rank) {
    /* a non-periodic line: the ends shift to MPI_PROC_NULL */
    int dims[1] = {size}, periods[1] = {0};
    MPI_Comm c;
    OK(MPI_Cart_create(MPI_COMM_WORLD, 1, dims, periods, 0, &c));
    int src, dst;
    OK(MPI_Cart_shift(c, 0, 1, &src, &dst));
    /* In a job of one process rank 0 is both ends, so source and destination are both
       MPI_PROC_NULL. */
    CHECK(src == (rank == 0 ? MPI_PROC_NULL : rank - 1));
    CHECK(dst == (rank == size - 1 ? MPI_PROC_NULL : rank + 1));
    /* Adding INT_MAX to a coordinate of 1 or more leaves the int range; the shift must still
       report both neighbours as off the grid. */
    OK(MPI_Cart_shift(c, 0, INT_MAX, &src, &dst));
    CHECK(src == MPI_PROC_NULL && dst == MPI_PROC_NULL);
    exchange_along(c, 0, 1);
    exchange_along(c, 0, -1);
    int out[1] = {-1}, r;
    /* On a non-periodic dimension a coordinate of -1 is expected to give MPI_PROC_NULL with
       success, not an error. */
    OK(MPI_Cart_rank(c, out, &r));
    CHECK(r == MPI_PROC_NULL);
    OK(MPI_Comm_free(&c));
}

static void smaller(int size, int rank) {
    /* 2 x 3 over the first six ranks; periods come back as given */
    int dims[2] = {2, 3}, periods[2] = {5, -1};
    MPI_Comm c = MPI_COMM_WORLD;
    /* The return code is kept, not passed to OK at once, because the grid needs 6 processes and
       the expected result depends on size. */
    int rc = MPI_Cart_create(MPI_COMM_WORLD, 2, dims, periods, 0, &c);
    if (size < 6) {
        CHECK(p2p_class(rc) == MPI_ERR_ARG);
        CHECK(c == MPI_COMM_WORLD); /* untouched */
        return;
    }
    OK(rc);
    if (rank >= 6) {
        CHECK(c == MPI_COMM_NULL);
        return;
    }
    /* The calls below that must fail have to return their error class instead of ending the job. */
    OK(MPI_Comm_set_errhandler(c, MPI_ERRORS_RETURN));
    int g[2], p[2], co[2], co1[3] = {-1, -1, -1};
    OK(MPI_Cart_get(c, 2, g, p, co));
    CHECK(p[0] == 5 && p[1] == -1 && co[0] == rank / 3 && co[1] == rank % 3);
    /* A worked value beside the formula: 4 / 3 = 1 and 4 % 3 = 1. */
    if (rank == 4) CHECK(co[0] == 1 && co[1] == 1);
    /* Rank 5 is at (1, 2), but with room for one coordinate only the 1 is written and the next
       element keeps its -1. */
    OK(MPI_Cart_coords(c, 5, 1, co1));
    CHECK(co1[0] == 1 && co1[1] == -1);
    CHECK(p2p_class(MPI_Cart_coords(c, 6, 2, co1)) == MPI_ERR_RANK);
    CHECK(p2p_class(MPI_Cart_coords(c, -1, 2, co1)) == MPI_ERR_RANK);
    /* Dimensions count from 0, so 2 and -1 are the nearest values outside this grid. */
    CHECK(p2p_class(MPI_Cart_shift(c, 2, 1, &g[0], &g[1])) == MPI_ERR_ARG);
    CHECK(p2p_class(MPI_Cart_shift(c, -1, 1, &g[0], &g[1])) == MPI_ERR_ARG);
    OK(MPI_Comm_free(&c));
}

static void no_dimensions(int rank) {
    MPI_Comm c;
    /* An empty product is 1: a grid without dimensions has one place, which rank 0 takes. */
    OK(MPI_Cart_create(MPI_COMM_WORLD, 0, NULL, NULL, 0, &c));
    if (rank != 0) {
        CHECK(c == MPI_COMM_NULL);
        return;
    }
    int n, nd, r;
    OK(MPI_Comm_size(c, &n));
    OK(MPI_Cartdim_get(c, &nd));
    OK(MPI_Cart_rank(c, NULL, &r));
    CHECK(n == 1 && nd == 0 && r == 0);
    OK(MPI_Comm_free(&c));
}

static void on_a_split(int size, int rank) {
    /* the even and the odd ranks each make their own ring */
    MPI_Comm half, ring;
    /* The key -rank reverses the order: of 5 ranks, 4, 2 and 0 become 0, 1 and 2 of the even half,
       so the ring is built on a communicator ordered unlike MPI_COMM_WORLD. */
    OK(MPI_Comm_split(MPI_COMM_WORLD, rank % 2, -rank, &half));
    int n, me;
    OK(MPI_Comm_size(half, &n));
    OK(MPI_Comm_rank(half, &me));
    /* With 5 ranks the even half has (5 + 1 - 0) / 2 = 3 members and the odd half (5 + 1 - 1) / 2
       = 2. */
    CHECK(n == (size + 1 - rank % 2) / 2);
    int dims[1] = {n}, periods[1] = {1};
    /* Reordering is allowed here, so no rank is compared with me; exchange_along asks the ring
       itself for the caller's rank. */
    OK(MPI_Cart_create(half, 1, dims, periods, 1, &ring));
    exchange_along(ring, 0, 1);
    OK(MPI_Comm_free(&ring));
    OK(MPI_Comm_free(&half));
}

static void bad_input(int size, int rank) {
    MPI_Comm c = MPI_COMM_WORLD;
    int two[2] = {size, 2}, periods[2] = {0, 0};
    /* A grid of size x 2 needs twice the processes there are, so it is too large for a job of
       whatever size. */
    CHECK(p2p_class(MPI_Cart_create(MPI_COMM_WORLD, 2, two, periods, 0, &c)) == MPI_ERR_ARG);
    int neg[2] = {-1, -2};
    /* The product of -1 and -2 is a positive 2, so the extents have to be tested one by one for
       this to be refused. */
    CHECK(p2p_class(MPI_Cart_create(MPI_COMM_WORLD, 2, neg, periods, 0, &c)) == MPI_ERR_DIMS);
    CHECK(p2p_class(MPI_Cart_create(MPI_COMM_WORLD, -1, two, periods, 0, &c)) == MPI_ERR_DIMS);
    CHECK(p2p_class(MPI_Cart_create(MPI_COMM_WORLD, 2, NULL, periods, 0, &c)) == MPI_ERR_DIMS);
    CHECK(p2p_class(MPI_Cart_create(MPI_COMM_WORLD, 2, two, NULL, 0, &c)) == MPI_ERR_ARG);
    /* The refused calls so far must have left the handle as it was set at the top. */
    CHECK(c == MPI_COMM_WORLD);
    /* a product beyond the int range */
    int huge[3] = {65536, 65536, 2};
    CHECK(p2p_class(MPI_Cart_create(MPI_COMM_WORLD, 3, huge, periods, 0, &c)) == MPI_ERR_TOPOLOGY);
    CHECK(c == MPI_COMM_NULL);
    /* an extent of 0: refused under checking, else the grid of one process */
    int zero[2] = {0, 3};
    int rc = MPI_Cart_create(MPI_COMM_WORLD, 2, zero, periods, 0, &c);
    if (checked) {
        CHECK(p2p_class(rc) == MPI_ERR_DIMS);
    } else {
        OK(rc);
        CHECK((rank == 0) == (c != MPI_COMM_NULL));
        if (c != MPI_COMM_NULL) OK(MPI_Comm_free(&c));
    }
    /* queries on a communicator without a cartesian topology */
    int nd, g[2], st;
    CHECK(p2p_class(MPI_Cartdim_get(MPI_COMM_WORLD, &nd)) == MPI_ERR_TOPOLOGY);
    CHECK(p2p_class(MPI_Cart_get(MPI_COMM_WORLD, 2, g, g, g)) == MPI_ERR_TOPOLOGY);
    CHECK(p2p_class(MPI_Cart_sub(MPI_COMM_WORLD, g, &c)) == MPI_ERR_TOPOLOGY);
    /* A negative array length is reported as MPI_ERR_ARG even though this communicator has no
       topology, so the length takes precedence over the missing grid. */
    CHECK(p2p_class(MPI_Cart_get(MPI_COMM_WORLD, -1, g, g, g)) == MPI_ERR_ARG);
    CHECK(p2p_class(MPI_Cartdim_get(MPI_COMM_NULL, &nd)) == MPI_ERR_COMM);
    OK(MPI_Topo_test(MPI_COMM_WORLD, &st));
    CHECK(st == MPI_UNDEFINED);
    OK(MPI_Topo_test(MPI_COMM_SELF, &st));
    CHECK(st == MPI_UNDEFINED);
    /* Cart_map answers from its arguments */
    int m[2] = {1, size}, nr;
    OK(MPI_Cart_map(MPI_COMM_WORLD, 2, m, periods, &nr));
    CHECK(nr == rank);
    /* With 4 ranks the grid is 1 x 3: ranks 0 to 2 keep their number and rank 3 gets
       MPI_UNDEFINED. One rank can't be left out of a job of one, so the extent stays 1. */
    m[1] = size > 1 ? size - 1 : 1;
    OK(MPI_Cart_map(MPI_COMM_WORLD, 2, m, periods, &nr));
    CHECK(nr == (rank < m[1] ? rank : MPI_UNDEFINED));
    /* One place too many is MPI_ERR_DIMS here, while MPI_Cart_create above answers MPI_ERR_ARG to
       a grid that doesn't fit. */
    m[1] = size + 1;
    CHECK(p2p_class(MPI_Cart_map(MPI_COMM_WORLD, 2, m, periods, &nr)) == MPI_ERR_DIMS);
    m[1] = 0;
    CHECK(p2p_class(MPI_Cart_map(MPI_COMM_WORLD, 2, m, periods, &nr)) == MPI_ERR_DIMS);
    CHECK(p2p_class(MPI_Cart_map(MPI_COMM_WORLD, 0, m, periods, &nr)) == MPI_ERR_DIMS);
}

static void dims_table(void) {
    static const struct {
        /* In the array passed in, 0 marks an extent to be chosen and a positive one is fixed: 12
           nodes with {0, 3, 0} leave 12 / 3 = 4, split into 2 and 2. The last array is what must
           be there afterwards; in the failing rows it equals the input, so an error may not change
           it. */
        int nnodes, ndims, in[3], code, out[3];
    } rows[] = {
        {12, 2, {0, 0}, MPI_SUCCESS, {4, 3}},
        {6, 3, {0, 0, 0}, MPI_SUCCESS, {3, 2, 1}},
        {16, 3, {0, 0, 0}, MPI_SUCCESS, {4, 2, 2}},
        {7, 2, {0, 0}, MPI_SUCCESS, {7, 1}},
        {12, 3, {0, 3, 0}, MPI_SUCCESS, {2, 3, 2}},
        {4, 3, {0, 0, 0}, MPI_SUCCESS, {2, 2, 1}},
        {12, 2, {4, 3}, MPI_SUCCESS, {4, 3}},
        {2147483647, 2, {0, 0}, MPI_SUCCESS, {2147483647, 1}},
        {12, 2, {5, 0}, MPI_ERR_DIMS, {5, 0}},
        {12, 2, {4, 2}, MPI_ERR_DIMS, {4, 2}},
        {12, 2, {-3, 0}, MPI_ERR_DIMS, {-3, 0}},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        int d[3] = {rows[i].in[0], rows[i].in[1], rows[i].in[2]};
        CHECK(p2p_class(MPI_Dims_create(rows[i].nnodes, rows[i].ndims, d)) == rows[i].code);
        /* Rows with two dimensions leave the third element unused, so only the first ndims are
           compared. */
        for (int k = 0; k < rows[i].ndims; k++) CHECK(d[k] == rows[i].out[k]);
    }
    int d[2] = {0, 0};
    /* Without checking the job expects nothing particular of these two calls, so it doesn't make
       them. */
    if (checked) {
        CHECK(p2p_class(MPI_Dims_create(4, 0, d)) == MPI_ERR_DIMS);
        CHECK(p2p_class(MPI_Dims_create(0, 2, d)) == MPI_ERR_ARG);
    }
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    checked = argc > 1 && strcmp(argv[1], "checked") == 0;
    /* This must precede the tests, since errors on MPI_COMM_WORLD are fatal by default and many
       calls are meant to fail. */
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    dims_table();
    /* From here on each test makes collective calls on MPI_COMM_WORLD, so all ranks must run them
       in the same order. */
    torus(size, rank);
    line(size, rank);
    smaller(size, rank);
    no_dimensions(rank);
    on_a_split(size, rank);
    bad_input(size, rank);
    printf("rank %d of %d: cart ok\n", rank, size);
    OK(MPI_Finalize());
    return 0;
}
