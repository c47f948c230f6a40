/* Collective results checked element by element: every collective over a
 * table of (operator, type, count, root, in place) cases on MPI_COMM_WORLD,
 * with a contiguous and a strided derived layout, counts of 0, a large
 * message, and a non-commutative user operator at every root.
 *
 *   coll_table [quick|tiny]  quick: smaller large messages and fewer counts;
 *                            tiny: counts of at most 7 items (many ranks)
 */
#include "coll_util.h"

/* Runs collectives on buffers whose contents are a function of rank and element index, so a rank
   can compute what it should have received and check it without further communication. main sets
   up the derived type, the operators and the counts, then drives the t_ functions for data
   movement, t_reduce_case for the reductions and one larger allreduce and reduce. A data movement
   test poisons its buffers, fills the sending side, makes the call and then checks data and gaps.
   The loops depend only on size and the arguments, so all ranks make the same calls in the same
   order, which collectives require. A mismatch prints the current case and exits with 1. */
static int rank, size;
static long large_count;

/* ---------------------------------------------------------------- layouts
 * Layout 0: plain MPI_INT.  Layout 1: a vector of 2 ints with stride 2 (one
 * item spans 3 ints, the middle one a gap that must never be written). */
static MPI_Datatype vec;
/* Written to the whole of a new buffer, so a changed gap shows a stray write. */
enum { GAP = -7 };

/* Length in ints of a buffer of items. The extent of the vector is (2 - 1) * 2 + 1 = 3 ints with
   no trailing gap, so item i starts at int 3 * i. */
static long ints_of(int layout, long items) { return layout ? 3 * items : items; }
static MPI_Datatype type_of(int layout) { return layout ? vec : MPI_INT; }
/* Length in data elements, the unit fill and check_data take for from and n. MPI counts and
   displacements are in items and must be converted with this first. */
static long data_of(int layout, long items) { return layout ? 2 * items : items; }
/* buffer index of logical data element j */
static long at(int layout, long j) { return layout ? 3 * (j / 2) + 2 * (j % 2) : j; }

/* The caller frees the buffer. Data places start as GAP too, so a receive buffer holds no
   valid-looking leftovers from an earlier case. */
static int *new_buf(int layout, long items) {
    long n = ints_of(layout, items);
    int *b = coll_alloc(sizeof(int) * (size_t)n);
    for (long i = 0; i < n; i++) b[i] = GAP;
    return b;
}
/* data elements [from, from + n) of the buffer get r's values starting at salt */
static void fill(int *b, int layout, long from, long n, int r, long salt) {
    /* The value depends on j and not on from, so a block has the same contents wherever it is
       placed and the receiver can check it at another offset. In layout 1, data element 5 lands at
       int 3 * 2 + 2 * 1 = 8. */
    for (long j = 0; j < n; j++) b[at(layout, from + j)] = coll_val(r, salt + j);
}
/* Mirror of fill: r and salt must be those the sender used, while from is the place in this
   buffer. Stops the process at the first wrong element. */
static void check_data(const int *b, int layout, long from, long n, int r, long salt) {
    for (long j = 0; j < n; j++) {
        int got = b[at(layout, from + j)], want = coll_val(r, salt + j);
        if (got != want) {
            fprintf(stderr, "rank %d: [%s] element %ld: got %d, want %d (from rank %d)\n", rank,
                    coll_case, from + j, got, want, r);
            exit(1);
        }
    }
}
static void check_gaps(const int *b, int layout, long items) {
    if (!layout) return;
    /* The middle int of item i. It changes if a receive copies an item as 3 contiguous ints
       instead of its 2 data ints. */
    for (long i = 0; i < items; i++) CHECK(b[3 * i + 1] == GAP);
}

/* Static because coll_case keeps pointing at it after set_case has returned. */
static char casebuf[256];
/* Copies what into casebuf, so callers may pass a local buffer. With COLL_TRACE set, rank 0 prints
   the case before the call is made, so after a hang the last line names the collective that did
   not finish. */
static void set_case(const char *fmt, const char *what, int layout, long count, int root, int ip) {
    snprintf(casebuf, sizeof casebuf, fmt, what, layout ? "vec" : "int", count, root, ip);
    coll_case = casebuf;
    if (rank == 0 && getenv("COLL_TRACE")) fprintf(stderr, "%s\n", casebuf);
}
/* Collectives without a root pass -1 as root. */
#define CASE(what, layout, count, root, ip) \
    set_case("%s type=%s count=%ld root=%d inplace=%d", what, layout, count, root, ip)

/* ---------------------------------------------------------------- data movement */

static void t_bcast(int layout, long count) {
    /* Only the root fills its buffer; the others still hold GAP, so data that does not arrive is
       not mistaken for the root's. The count doubles as the salt, which starts the values of each
       size at a different index. */
    for (int root = 0; root < size; root++) {
        CASE("bcast", layout, count, root, 0);
        int *b = new_buf(layout, count);
        long d = data_of(layout, count);
        if (rank == root) fill(b, layout, 0, d, root, count);
        OK(MPI_Bcast(b, (int)count, type_of(layout), root, MPI_COMM_WORLD));
        check_data(b, layout, 0, d, root, count);
        check_gaps(b, layout, count);
        free(b);
    }
}

static void t_gather(int layout, long count) {
    long d = data_of(layout, count);
    for (int root = 0; root < size; root++) {
        for (int ip = 0; ip < 2; ip++) {
            CASE("gather", layout, count, root, ip);
            int *s = new_buf(layout, count), *r = NULL;
            fill(s, layout, 0, d, rank, 3);
            /* The receive buffer matters at the root alone; the other ranks pass NULL, which MPI
               ignores there. */
            if (rank == root) {
                r = new_buf(layout, count * size);
                /* With MPI_IN_PLACE the root's own contribution is taken from its block of r, so
                   it must be there before the call. */
                if (ip) fill(r, layout, d * rank, d, rank, 3);
            }
            /* Only the root may pass MPI_IN_PLACE to a gather; the other ranks send from s in both
               passes. */
            const void *sb = (ip && rank == root) ? MPI_IN_PLACE : s;
            OK(MPI_Gather(sb, (int)count, type_of(layout), r, (int)count, type_of(layout), root,
                          MPI_COMM_WORLD));
            if (rank == root) {
                for (int p = 0; p < size; p++) check_data(r, layout, d * p, d, p, 3);
                check_gaps(r, layout, count * size);
                free(r);
            }
            free(s);
        }
    }
}

/* rank p contributes (p % 3) * count items, placed in reverse rank order */
static void t_gatherv(int layout, long count) {
    int *counts = coll_alloc(sizeof(int) * size), *displs = coll_alloc(sizeof(int) * size);
    long total = 0;
    /* Walking down from the last rank puts the blocks in reverse order, so code that ignores
       displs fails. With 4 ranks and count 5, counts are 0, 5, 10, 0 and displs 15, 10, 0, 0,
       total 15. Ranks divisible by 3 contribute nothing. */
    for (int p = size - 1; p >= 0; p--) {
        counts[p] = (int)((p % 3) * count);
        displs[p] = (int)total;
        total += counts[p];
    }
    for (int root = 0; root < size; root++) {
        CASE("gatherv", layout, count, root, 0);
        int mine = counts[rank];
        int *s = new_buf(layout, mine), *r = NULL;
        fill(s, layout, 0, data_of(layout, mine), rank, 5);
        if (rank == root) r = new_buf(layout, total);
        OK(MPI_Gatherv(s, mine, type_of(layout), r, counts, displs, type_of(layout), root,
                       MPI_COMM_WORLD));
        if (rank == root) {
            /* displs and counts are in items; data_of turns both into data elements for the check. */
            for (int p = 0; p < size; p++)
                check_data(r, layout, data_of(layout, displs[p]), data_of(layout, counts[p]), p, 5);
            check_gaps(r, layout, total);
            free(r);
        }
        free(s);
    }
    free(counts);
    free(displs);
}

static void t_scatter(int layout, long count) {
    long d = data_of(layout, count);
    for (int root = 0; root < size; root++) {
        for (int ip = 0; ip < 2; ip++) {
            CASE("scatter", layout, count, root, ip);
            int *s = NULL, *r = new_buf(layout, count);
            /* Only the root builds the send buffer. Elsewhere s stays NULL, which MPI ignores, and
               free accepts. */
            if (rank == root) {
                s = new_buf(layout, count * size);
                for (int p = 0; p < size; p++) fill(s, layout, d * p, d, p, 9);
            }
            /* For a scatter, in place is given as the receive buffer, and only at the root. The
               root's r then takes no part, so its block is checked in s instead. */
            void *rb = (ip && rank == root) ? MPI_IN_PLACE : r;
            OK(MPI_Scatter(s, (int)count, type_of(layout), rb, (int)count, type_of(layout), root,
                           MPI_COMM_WORLD));
            if (!(ip && rank == root)) {
                check_data(r, layout, 0, d, rank, 9);
                check_gaps(r, layout, count);
            } else {
                check_data(s, layout, d * rank, d, rank, 9); /* own block stays */
            }
            free(r);
            free(s);
        }
    }
}

static void t_scatterv(int layout, long count) {
    int *counts = coll_alloc(sizeof(int) * size), *displs = coll_alloc(sizeof(int) * size);
    long total = 0;
    /* Reverse placement as in t_gatherv, but shifted by one so that rank 0 takes part and ranks 2,
       5 and so on receive nothing. With 4 ranks and count 5, counts are 5, 10, 0, 5 and displs 15,
       5, 5, 0, total 20. */
    for (int p = size - 1; p >= 0; p--) {
        counts[p] = (int)(((p + 1) % 3) * count);
        displs[p] = (int)total;
        total += counts[p];
    }
    for (int root = 0; root < size; root++) {
        CASE("scatterv", layout, count, root, 0);
        /* Sized for this rank's share alone, which is zero items on the ranks that receive
           nothing. */
        int *s = NULL, *r = new_buf(layout, counts[rank]);
        if (rank == root) {
            s = new_buf(layout, total);
            for (int p = 0; p < size; p++)
                fill(s, layout, data_of(layout, displs[p]), data_of(layout, counts[p]), p, 11);
        }
        OK(MPI_Scatterv(s, counts, displs, type_of(layout), r, counts[rank], type_of(layout), root,
                        MPI_COMM_WORLD));
        check_data(r, layout, 0, data_of(layout, counts[rank]), rank, 11);
        check_gaps(r, layout, counts[rank]);
        free(r);
        free(s);
    }
    free(counts);
    free(displs);
}

static void t_allgather(int layout, long count) {
    long d = data_of(layout, count);
    for (int ip = 0; ip < 2; ip++) {
        CASE("allgather", layout, count, -1, ip);
        int *s = new_buf(layout, count), *r = new_buf(layout, count * size);
        fill(s, layout, 0, d, rank, 13);
        /* In place applies to all ranks at once here: each has its contribution already in its own
           block of r, and s is ignored. */
        if (ip) fill(r, layout, d * rank, d, rank, 13);
        OK(MPI_Allgather(ip ? MPI_IN_PLACE : s, (int)count, type_of(layout), r, (int)count,
                         type_of(layout), MPI_COMM_WORLD));
        for (int p = 0; p < size; p++) check_data(r, layout, d * p, d, p, 13);
        check_gaps(r, layout, count * size);
        free(s);
        free(r);
    }
}

static void t_allgatherv(int layout, long count) {
    int *counts = coll_alloc(sizeof(int) * size), *displs = coll_alloc(sizeof(int) * size);
    long total = 0;
    /* Ranks alternate between count and 2 * count items, again in reverse. With 3 ranks and count
       5, counts are 5, 10, 5 and displs 15, 5, 0, total 20. */
    for (int p = size - 1; p >= 0; p--) {
        counts[p] = (int)((p % 2 + 1) * count);
        displs[p] = (int)total;
        total += counts[p];
    }
    for (int ip = 0; ip < 2; ip++) {
        CASE("allgatherv", layout, count, -1, ip);
        int *s = new_buf(layout, counts[rank]), *r = new_buf(layout, total);
        fill(s, layout, 0, data_of(layout, counts[rank]), rank, 15);
        /* The in-place contribution must sit at the rank's displacement, not at rank * count. */
        if (ip) fill(r, layout, data_of(layout, displs[rank]), data_of(layout, counts[rank]), rank, 15);
        OK(MPI_Allgatherv(ip ? MPI_IN_PLACE : s, counts[rank], type_of(layout), r, counts, displs,
                          type_of(layout), MPI_COMM_WORLD));
        for (int p = 0; p < size; p++)
            check_data(r, layout, data_of(layout, displs[p]), data_of(layout, counts[p]), p, 15);
        check_gaps(r, layout, total);
        free(s);
        free(r);
    }
    free(counts);
    free(displs);
}

/* block (from p to q) carries salt 100 * p + q */
static void t_alltoall(int layout, long count) {
    long d = data_of(layout, count);
    for (int ip = 0; ip < 2; ip++) {
        CASE("alltoall", layout, count, -1, ip);
        int *s = new_buf(layout, count * size), *r = new_buf(layout, count * size);
        /* In place, r is both source and destination: the block for q lies where the block from q
           will arrive, so the library must not overwrite it before it is sent. */
        int *src = ip ? r : s;
        for (int q = 0; q < size; q++) fill(src, layout, d * q, d, rank, 100 * rank + q);
        OK(MPI_Alltoall(ip ? MPI_IN_PLACE : s, (int)count, type_of(layout), r, (int)count,
                        type_of(layout), MPI_COMM_WORLD));
        /* The sender's salt seen from the receiving side: the block from p to this rank starts at
           100 * p + rank, so a block meant for a neighbour reads as shifted by one index. */
        for (int p = 0; p < size; p++) check_data(r, layout, d * p, d, p, 100 * p + rank);
        check_gaps(r, layout, count * size);
        free(s);
        free(r);
    }
}

/* block p -> q holds ((p + q) % 3) * count items; blocks laid out in reverse */
static void t_alltoallv(int layout, long count, int w) {
    /* Tests MPI_Alltoallv, or MPI_Alltoallw when w is set, with the same counts and layout. As (p
       + q) % 3 is symmetric, what a rank sends to q equals what it receives from q. The in-place
       form needs this, because one set of counts then describes both directions. */
    int *sc = coll_alloc(sizeof(int) * size), *sd = coll_alloc(sizeof(int) * size);
    int *rc = coll_alloc(sizeof(int) * size), *rd = coll_alloc(sizeof(int) * size);
    MPI_Datatype *ts = coll_alloc(sizeof(MPI_Datatype) * size);
    long stot = 0, rtot = 0;
    long ext_ints = layout ? 3 : 1;
    /* For rank 1 of 4 with count 5, the counts for q = 0 to 3 are 5, 10, 0, 5 and the
       displacements 15, 5, 5, 0, total 20. */
    for (int q = size - 1; q >= 0; q--) {
        sc[q] = (int)(((rank + q) % 3) * count);
        sd[q] = (int)stot;
        stot += sc[q];
        rc[q] = (int)(((q + rank) % 3) * count);
        rd[q] = (int)rtot;
        rtot += rc[q];
        ts[q] = type_of(layout);
    }
    for (int ip = 0; ip < 2; ip++) {
        CASE(w ? "alltoallw" : "alltoallv", layout, count, -1, ip);
        int *s = new_buf(layout, stot), *r = new_buf(layout, rtot);
        if (ip) {
            /* in place: the receive layout is also the send layout */
            for (int q = 0; q < size; q++)
                fill(r, layout, data_of(layout, rd[q]), data_of(layout, rc[q]), rank, 100 * rank + q);
        } else {
            for (int q = 0; q < size; q++)
                fill(s, layout, data_of(layout, sd[q]), data_of(layout, sc[q]), rank, 100 * rank + q);
        }
        if (w) {
            int *sdb = coll_alloc(sizeof(int) * size), *rdb = coll_alloc(sizeof(int) * size);
            for (int q = 0; q < size; q++) {
                /* MPI_Alltoallw takes displacements in bytes, the v form in items of the type.
                   Item 5 of the vector layout is at 5 * 3 * sizeof(int), which is 60 with 4-byte
                   ints. */
                sdb[q] = (int)(sd[q] * ext_ints * sizeof(int));
                rdb[q] = (int)(rd[q] * ext_ints * sizeof(int));
            }
            OK(MPI_Alltoallw(ip ? MPI_IN_PLACE : s, sc, sdb, ts, r, rc, rdb, ts, MPI_COMM_WORLD));
            free(sdb);
            free(rdb);
        } else {
            OK(MPI_Alltoallv(ip ? MPI_IN_PLACE : s, sc, sd, type_of(layout), r, rc, rd,
                             type_of(layout), MPI_COMM_WORLD));
        }
        for (int p = 0; p < size; p++)
            check_data(r, layout, data_of(layout, rd[p]), data_of(layout, rc[p]), p, 100 * p + rank);
        check_gaps(r, layout, rtot);
        free(s);
        free(r);
    }
    free(sc);
    free(sd);
    free(rc);
    free(rd);
    free(ts);
}

/* ---------------------------------------------------------------- reductions */

enum Kind { K_INT, K_LONG, K_UCHAR, K_SHORT, K_DOUBLE, K_FLOAT, K_BOOL, K_2INT };
/* kind_type, kind_size, kset and kget must agree on each kind. K_2INT is the default branch in all
   four, so a kind added to only some of them would be treated as a pair of ints in the rest. */
static MPI_Datatype kind_type(int k) {
    switch (k) {
    case K_INT: return MPI_INT;
    case K_LONG: return MPI_LONG;
    case K_UCHAR: return MPI_UNSIGNED_CHAR;
    case K_SHORT: return MPI_SHORT;
    case K_DOUBLE: return MPI_DOUBLE;
    case K_FLOAT: return MPI_FLOAT;
    case K_BOOL: return MPI_C_BOOL;
    default: return MPI_2INT;
    }
}
static size_t kind_size(int k) {
    switch (k) {
    case K_INT: return sizeof(int);
    case K_LONG: return sizeof(long);
    case K_UCHAR: return 1;
    case K_SHORT: return sizeof(short);
    case K_DOUBLE: return sizeof(double);
    case K_FLOAT: return sizeof(float);
    case K_BOOL: return 1;
    default: return 2 * sizeof(int);
    }
}
/* Stores v narrowed to the element type; booleans are reduced to 0 or 1. idx is stored only for
   K_2INT, as the second int of the pair. */
static void kset(void *b, int k, long i, long v, int idx) {
    switch (k) {
    case K_INT: ((int *)b)[i] = (int)v; break;
    case K_LONG: ((long *)b)[i] = v; break;
    case K_UCHAR: ((unsigned char *)b)[i] = (unsigned char)v; break;
    case K_SHORT: ((short *)b)[i] = (short)v; break;
    case K_DOUBLE: ((double *)b)[i] = (double)v; break;
    case K_FLOAT: ((float *)b)[i] = (float)v; break;
    case K_BOOL: ((unsigned char *)b)[i] = (unsigned char)(v != 0); break;
    default: ((int *)b)[2 * i] = (int)v; ((int *)b)[2 * i + 1] = idx; break;
    }
}
/* Reads an element back as a long, so one comparison serves all kinds. idx is written only for
   K_2INT, so callers set it beforehand. Floating values are truncated, which loses nothing while
   the results are whole numbers. */
static long kget(const void *b, int k, long i, int *idx) {
    switch (k) {
    case K_INT: return ((const int *)b)[i];
    case K_LONG: return ((const long *)b)[i];
    case K_UCHAR: return ((const unsigned char *)b)[i];
    case K_SHORT: return ((const short *)b)[i];
    case K_DOUBLE: return (long)((const double *)b)[i];
    case K_FLOAT: return (long)((const float *)b)[i];
    case K_BOOL: return ((const unsigned char *)b)[i];
    default: *idx = ((const int *)b)[2 * i + 1]; return ((const int *)b)[2 * i];
    }
}

/* A non-commutative operator on MPI_2INT intervals: (a, b) then (c, d)
 * combine into (a, d) when b + 1 == c, and into (-1000, -1000) otherwise, so
 * any combination out of rank order shows. */
static void interval_op(void *in, void *inout, int *len, MPI_Datatype *dt) {
    (void)dt;
    /* x is the left operand, y the right one and also the result. y already holds the right end,
       so joining only replaces its left end: (0, 0) then (1, 1) gives (0, 1), while (1, 1) then
       (0, 0) gives (-1000, -1000). The sign tests keep a spoiled value spoiled in later steps. */
    int *x = in, *y = inout;
    for (int i = 0; i < *len; i++) {
        if (x[2 * i] >= 0 && y[2 * i] >= 0 && x[2 * i + 1] + 1 == y[2 * i]) {
            y[2 * i] = x[2 * i];
        } else {
            y[2 * i] = -1000;
            y[2 * i + 1] = -1000;
        }
    }
}
static MPI_Op interval;

/* One row of the reduction table. op points at a handle variable rather than holding the handle,
   so that variable must be set before the case runs; kind selects the element type in the k
   helpers. */
struct RCase {
    const char *name;
    MPI_Op *op;
    int kind;
};
/* Copies of the predefined handles, there to give RCase an address to point at. main fills them
   before it builds the table. */
static MPI_Op op_sum, op_prod, op_max, op_min, op_land, op_lor, op_lxor, op_band, op_bor, op_bxor,
    op_maxloc, op_minloc;

/* rank p's value at i for a case; logical kinds use 0/1 patterns */
static long rval(const struct RCase *c, int p, long i) {
    /* A zero at one rank in three, moving with i. With two ranks, items 0, 1 and 2 combine 0 and
       1, 1 and 1, then 1 and 0. */
    if (*c->op == MPI_LAND || *c->op == MPI_LOR || *c->op == MPI_LXOR) return ((p + i) % 3) != 0;
    /* Keeps each factor at a magnitude of at most 3, so the product over n ranks stays within 3 to
       the power n. */
    if (*c->op == MPI_PROD) return (coll_val(p, i) % 3) + 1;
    return coll_val(p, i);
}

/* expected reduction of ranks [lo, hi] at i */
static long expect(const struct RCase *c, int lo, int hi, long i, int *idx) {
    /* Folds serially from lo up to hi, both included, so one function gives the reference for full
       reductions and for prefixes. The interval operator has no branch here; callers handle it
       before they get this far. */
    MPI_Op op = *c->op;
    long acc = rval(c, lo, i);
    *idx = lo;
    for (int p = lo + 1; p <= hi; p++) {
        long v = rval(c, p, i);
        if (op == MPI_SUM) acc += v;
        else if (op == MPI_PROD) acc *= v;
        else if (op == MPI_MAX) acc = v > acc ? v : acc;
        else if (op == MPI_MIN) acc = v < acc ? v : acc;
        else if (op == MPI_LAND) acc = acc && v;
        else if (op == MPI_LOR) acc = acc || v;
        else if (op == MPI_LXOR) acc = (acc != 0) != (v != 0);
        else if (op == MPI_BAND) acc &= v;
        else if (op == MPI_BOR) acc |= v;
        else if (op == MPI_BXOR) acc ^= v;
        else if (op == MPI_MAXLOC) {
            /* Strictly greater, so on a tie the lowest rank keeps the location, as MPI_MAXLOC
               defines it. If ranks 1 and 3 share the maximum, idx stays 1. */
            if (v > acc) { acc = v; *idx = p; }
        } else if (op == MPI_MINLOC) {
            if (v < acc) { acc = v; *idx = p; }
        }
    }
    /* wrap as the element type does */
    if (c->kind == K_UCHAR) acc = (unsigned char)acc;
    /* Narrowing once at the end matches narrowing at each step for sums, products and bitwise
       operators: an unsigned char sum of 300 becomes 44 both ways. Comparisons lack this property,
       so max and min need inputs that already fit the type. */
    if (c->kind == K_SHORT) acc = (short)acc;
    if (c->kind == K_INT) acc = (int)acc;
    return acc;
}

/* Asks for room for one element even when count is 0. The contents are not set here, and the
   caller frees the buffer. */
static void *rbuf_new(const struct RCase *c, long count) {
    return coll_alloc(kind_size(c->kind) * (size_t)(count ? count : 1));
}
static void rfill(void *b, const struct RCase *c, long count, int p) {
    for (long i = 0; i < count; i++) {
        /* Each rank supplies the interval (p, p), so folding ranks lo to hi in order must give
           (lo, hi). For the other pair cases the second int is the rank, which becomes the
           location that maxloc and minloc report. */
        if (*c->op == interval) {
            kset(b, K_2INT, i, p, p);
        } else {
            kset(b, c->kind, i, rval(c, p, i), p);
        }
    }
}
/* Checks a result reduced over ranks lo to hi inclusive: 0 to size - 1 for a full reduction, 0 to
   rank for a scan, 0 to rank - 1 for an exscan. */
static void rcheck(const void *b, const struct RCase *c, long count, int lo, int hi) {
    for (long i = 0; i < count; i++) {
        int idx = -1, widx = -1;
        long got = kget(b, c->kind, i, &idx), want;
        if (*c->op == interval) {
            want = lo;
            widx = hi;
        } else {
            want = expect(c, lo, hi, i, &widx);
        }
        /* Only pairs carry an index. For the other kinds idx stays -1 while expect still sets
           widx, so comparing them would fail. */
        int pair = c->kind == K_2INT;
        if (got != want || (pair && idx != widx)) {
            fprintf(stderr, "rank %d: [%s] element %ld: got (%ld,%d), want (%ld,%d) over ranks %d..%d\n",
                    rank, coll_case, i, got, idx, want, widx, lo, hi);
            exit(1);
        }
    }
}

/* Takes one table row through reduce, allreduce, scan, exscan and both reduce_scatter forms, each
   with and without in place. The calls are collective, so all ranks must come here with the same
   row and count. */
static void t_reduce_case(const struct RCase *c, long count) {
    MPI_Datatype t = kind_type(c->kind);
    char what[64];
    /* every root for one element and for the non-commutative operator;
     * the last rank otherwise, to keep the job short */
    int every = count == 1 || *c->op == interval;
    /* With 4 ranks this visits roots 0 to 3, or only root 3. */
    for (int root = every ? 0 : size - 1; root < size; root++) {
        for (int ip = 0; ip < 2; ip++) {
            snprintf(what, sizeof what, "reduce %s", c->name);
            CASE(what, 0, count, root, ip);
            void *s = rbuf_new(c, count), *r = rbuf_new(c, count);
            rfill(s, c, count, rank);
            /* In place, the root's input is read from r, which the result then replaces. */
            if (ip && rank == root) rfill(r, c, count, rank);
            OK(MPI_Reduce((ip && rank == root) ? MPI_IN_PLACE : s, r, (int)count, t, *c->op, root,
                          MPI_COMM_WORLD));
            if (rank == root) rcheck(r, c, count, 0, size - 1);
            free(s);
            free(r);
        }
    }
    for (int ip = 0; ip < 2; ip++) {
        snprintf(what, sizeof what, "allreduce %s", c->name);
        CASE(what, 0, count, -1, ip);
        void *s = rbuf_new(c, count), *r = rbuf_new(c, count);
        rfill(ip ? r : s, c, count, rank);
        OK(MPI_Allreduce(ip ? MPI_IN_PLACE : s, r, (int)count, t, *c->op, MPI_COMM_WORLD));
        rcheck(r, c, count, 0, size - 1);

        snprintf(what, sizeof what, "scan %s", c->name);
        CASE(what, 0, count, -1, ip);
        /* The input must be written again before each call: in place, r now holds the previous
           result instead of this rank's values. */
        rfill(ip ? r : s, c, count, rank);
        OK(MPI_Scan(ip ? MPI_IN_PLACE : s, r, (int)count, t, *c->op, MPI_COMM_WORLD));
        rcheck(r, c, count, 0, rank);

        snprintf(what, sizeof what, "exscan %s", c->name);
        CASE(what, 0, count, -1, ip);
        rfill(ip ? r : s, c, count, rank);
        OK(MPI_Exscan(ip ? MPI_IN_PLACE : s, r, (int)count, t, *c->op, MPI_COMM_WORLD));
        /* MPI leaves the exscan result on rank 0 undefined, as no rank comes before it, so there
           is nothing to check there. */
        if (rank > 0) rcheck(r, c, count, 0, rank - 1);
        free(s);
        free(r);

        /* reduce_scatter_block: count items per rank */
        snprintf(what, sizeof what, "reduce_scatter_block %s", c->name);
        CASE(what, 0, count, -1, ip);
        /* The input is a full vector of count items for each rank. In place it lies in ra, which
           must then be that long too, though only the first count items hold the result
           afterwards. */
        void *sa = rbuf_new(c, count * size), *ra = rbuf_new(c, ip ? count * size : count);
        rfill(ip ? ra : sa, c, count * size, rank);
        OK(MPI_Reduce_scatter_block(ip ? MPI_IN_PLACE : sa, ra, (int)count, t, *c->op,
                                    MPI_COMM_WORLD));
        {
            /* the block of rank r starts at element r * count of the full vector */
            for (long i = 0; i < count; i++) {
                int idx = -1, widx = -1;
                long got = kget(ra, c->kind, i, &idx), w;
                /* The interval result is the same at all elements, so the position in the vector
                   matters only to expect. On rank 2 with count 7, local element 3 is element 2 * 7
                   + 3 = 17. */
                if (*c->op == interval) { w = 0; widx = size - 1; }
                else w = expect(c, 0, size - 1, rank * count + i, &widx);
                if (got != w || (c->kind == K_2INT && idx != widx)) {
                    fprintf(stderr, "rank %d: [%s] element %ld: got %ld want %ld\n", rank,
                            coll_case, i, got, w);
                    exit(1);
                }
            }
        }
        free(sa);
        free(ra);

        /* reduce_scatter: rank p receives (p % 3) * count items */
        snprintf(what, sizeof what, "reduce_scatter %s", c->name);
        CASE(what, 0, count, -1, ip);
        int *rcounts = coll_alloc(sizeof(int) * size);
        long total = 0, before = 0;
        for (int p = 0; p < size; p++) {
            rcounts[p] = (int)((p % 3) * count);
            /* before is where this rank's share starts in the full vector. With 4 ranks and count
               7, rcounts is 0, 7, 14, 0 and total 21, so rank 2 starts at element 7. */
            if (p < rank) before += rcounts[p];
            total += rcounts[p];
        }
        sa = rbuf_new(c, total);
        /* In place, ra carries the whole input vector and must hold total items; otherwise it
           needs only this rank's share, which may be empty. */
        ra = rbuf_new(c, ip ? total : rcounts[rank]);
        rfill(ip ? ra : sa, c, total, rank);
        OK(MPI_Reduce_scatter(ip ? MPI_IN_PLACE : sa, ra, rcounts, t, *c->op, MPI_COMM_WORLD));
        for (long i = 0; i < rcounts[rank]; i++) {
            int idx = -1, widx = -1;
            long got = kget(ra, c->kind, i, &idx), w;
            if (*c->op == interval) { w = 0; widx = size - 1; }
            else w = expect(c, 0, size - 1, before + i, &widx);
            if (got != w || (c->kind == K_2INT && idx != widx)) {
                fprintf(stderr, "rank %d: [%s] element %ld: got %ld want %ld\n", rank, coll_case, i,
                        got, w);
                exit(1);
            }
        }
        free(rcounts);
        free(sa);
        free(ra);
    }
}

int main(int argc, char **argv) {
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    coll_rank = rank;
    int tiny = argc > 1 && strcmp(argv[1], "tiny") == 0;
    /* tiny implies quick, so tests of quick below also cover tiny, and tiny has to be tested first
       where the two differ. */
    int quick = tiny || (argc > 1 && strcmp(argv[1], "quick") == 0);
    large_count = quick ? 40000 : 300000; /* ints: 160 KB / 1.2 MB per rank */
    /* The default handler aborts the job on an error. With MPI_ERRORS_RETURN the call hands back
       its code, so OK has something to look at. */
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    /* Two blocks of one int, two ints apart. The helpers for layout 1 hard-code this shape, so
       they must change along with it. */
    OK(MPI_Type_vector(2, 1, 2, MPI_INT, &vec));
    OK(MPI_Type_commit(&vec));
    /* The 0 declares the operator non-commutative, which obliges MPI to combine operands in rank
       order; interval_op depends on that. */
    OK(MPI_Op_create(interval_op, 0, &interval));
    op_sum = MPI_SUM; op_prod = MPI_PROD; op_max = MPI_MAX; op_min = MPI_MIN;
    op_land = MPI_LAND; op_lor = MPI_LOR; op_lxor = MPI_LXOR; op_band = MPI_BAND;
    op_bor = MPI_BOR; op_bxor = MPI_BXOR; op_maxloc = MPI_MAXLOC; op_minloc = MPI_MINLOC;

    /* Several barriers in a row, before any data moves, also exercise entering one while other
       ranks are still leaving the last. */
    for (int i = 0; i < 5; i++) {
        coll_case = "barrier";
        OK(MPI_Barrier(MPI_COMM_WORLD));
    }

    long counts[] = {0, 1, 5, 1000, large_count};
    /* tiny runs counts 1 and 5 in the plain layout only, quick runs 0 to 1000, and the full run
       adds large_count. */
    int ncounts = tiny ? 3 : quick ? 4 : 5;
    for (int layout = 0; layout < (tiny ? 1 : 2); layout++) {
        for (int k = tiny ? 1 : 0; k < ncounts; k++) {
            long count = counts[k];
            /* Vector items are wider, so the large case uses fewer: 300000 becomes 75000 items,
               which span 225000 ints. */
            if (layout && count > 1000) count /= 4;
            t_bcast(layout, count);
            if (count > 1000 && size > 4) continue; /* the per-rank moves of the rest grow with size */
            t_gather(layout, count);
            t_gatherv(layout, count);
            t_scatter(layout, count);
            t_scatterv(layout, count);
            t_allgather(layout, count);
            t_allgatherv(layout, count);
            t_alltoall(layout, count);
            t_alltoallv(layout, count, 0);
            t_alltoallv(layout, count, 1);
        }
    }

    /* Each row pairs an operator with a type MPI allows for it; the last row is the one whose
       result depends on rank order. */
    struct RCase rc[] = {
        {"sum int", &op_sum, K_INT},         {"sum long", &op_sum, K_LONG},
        {"sum uchar", &op_sum, K_UCHAR},     {"sum double", &op_sum, K_DOUBLE},
        {"prod short", &op_prod, K_SHORT},   {"prod float", &op_prod, K_FLOAT},
        {"max int", &op_max, K_INT},         {"min double", &op_min, K_DOUBLE},
        {"max uchar", &op_max, K_UCHAR},     {"land bool", &op_land, K_BOOL},
        {"lor int", &op_lor, K_INT},         {"lxor bool", &op_lxor, K_BOOL},
        {"band int", &op_band, K_INT},       {"bor long", &op_bor, K_LONG},
        {"bxor uchar", &op_bxor, K_UCHAR},   {"maxloc 2int", &op_maxloc, K_2INT},
        {"minloc 2int", &op_minloc, K_2INT}, {"interval 2int", &interval, K_2INT},
    };
    long rcounts[] = {0, 1, 7, 1000};
    /* tiny keeps only count 1, which also makes t_reduce_case visit all roots; otherwise the four
       counts run, 0 among them. */
    for (unsigned c = 0; c < sizeof rc / sizeof rc[0]; c++)
        for (int k = tiny ? 1 : 0; k < (tiny ? 2 : 4); k++) t_reduce_case(&rc[c], rcounts[k]);
    /* large: a few MiB through allreduce and reduce */
    {
        struct RCase big = {"sum int large", &op_sum, K_INT};
        long n = tiny ? 2000 : quick ? 20000 : 262144;
        coll_case = "allreduce sum int large";
        int *s = coll_alloc(sizeof(int) * n), *r = coll_alloc(sizeof(int) * n);
        rfill(s, &big, n, rank);
        OK(MPI_Allreduce(s, r, (int)n, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
        rcheck(r, &big, n, 0, size - 1);
        coll_case = "reduce sum int large";
        /* Sends from s again without refilling it, since a reduction that is not in place leaves
           its send buffer unchanged. */
        OK(MPI_Reduce(s, r, (int)n, MPI_INT, MPI_SUM, size - 1, MPI_COMM_WORLD));
        if (rank == size - 1) rcheck(r, &big, n, 0, size - 1);
        free(s);
        free(r);
    }

    OK(MPI_Op_free(&interval));
    OK(MPI_Type_free(&vec));
    coll_case = "finalize";
    /* Rank 0 can leave this barrier only after all ranks have entered it, so the ok line means
       that the checks passed on all of them. */
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("coll_table: %d ranks ok\n", size);
    OK(MPI_Finalize());
    return 0;
}
