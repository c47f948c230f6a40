/* Reductions checked element by element over a table of operators: every
 * predefined operator on a type it takes, a commutative user operator and a
 * non-commutative one on a contiguous derived type of two long longs, at
 * counts on both sides of the short-message size given as argument, through
 * reduce (at several roots, in place at the root), allreduce (in place too),
 * reduce-scatter, reduce-scatter-block (in place too), scan and exscan.
 * With VXMP_REDUCE_OP_FUNC set, the short contributions of RDMA peers are
 * combined by the transport as they arrive; the results must not change.
 *
 *   coll_rdma SIZE...   for each size in bytes (the short-message size, the
 *                       single-copy threshold), counts of the most items
 *                       that fit it and one more; and always one item
 */
#include "coll_util.h"

static int rank, size;

enum kind { K_LL, K_DBL, K_INT, K_2INT, K_PAIR };
static const size_t item_bytes[] = {8, 8, 4, 8, 16};

typedef struct {
    int v, i;
} int2;
typedef struct {
    long long a, b;
} pair;

/* ---------------------------------------------------------------- user operators */
#define PRIME 1000003LL

/* Commutative: both halves summed. */
static void pair_sum(void *in, void *inout, int *len, MPI_Datatype *dt) {
    (void)dt;
    pair *x = in, *y = inout;
    for (int k = 0; k < *len; k++) {
        y[k].a += x[k].a;
        y[k].b += x[k].b;
    }
}

/* Not commutative: composition of affine maps x -> a x + b (mod PRIME),
 * the lower rank's map applied first. */
static pair compose(pair lo, pair hi) {
    pair r = {hi.a * lo.a % PRIME, (hi.a * lo.b + hi.b) % PRIME};
    return r;
}
static void pair_affine(void *in, void *inout, int *len, MPI_Datatype *dt) {
    (void)dt;
    pair *x = in, *y = inout;
    for (int k = 0; k < *len; k++) y[k] = compose(x[k], y[k]);
}

/* ---------------------------------------------------------------- the table */
enum opk { O_SUM, O_PROD, O_MAX, O_MIN, O_LAND, O_LOR, O_LXOR, O_BAND, O_BOR, O_BXOR, O_MAXLOC,
           O_MINLOC, O_USUM, O_AFFINE };

typedef struct {
    const char *name;
    enum opk op;
    enum kind kind;
} opcase;

static const opcase cases[] = {
    {"sum long long", O_SUM, K_LL},     {"prod long long", O_PROD, K_LL},
    {"max long long", O_MAX, K_LL},     {"min long long", O_MIN, K_LL},
    {"land long long", O_LAND, K_LL},   {"lor long long", O_LOR, K_LL},
    {"lxor long long", O_LXOR, K_LL},   {"band long long", O_BAND, K_LL},
    {"bor long long", O_BOR, K_LL},     {"bxor long long", O_BXOR, K_LL},
    {"sum double", O_SUM, K_DBL},       {"prod double", O_PROD, K_DBL},
    {"max double", O_MAX, K_DBL},       {"min double", O_MIN, K_DBL},
    {"sum int", O_SUM, K_INT},          {"bxor int", O_BXOR, K_INT},
    {"maxloc 2int", O_MAXLOC, K_2INT},  {"minloc 2int", O_MINLOC, K_2INT},
    {"user sum pair", O_USUM, K_PAIR},  {"user affine pair", O_AFFINE, K_PAIR},
};
enum { NCASES = sizeof cases / sizeof cases[0] };

static MPI_Datatype pair_type;
static MPI_Op usum_op, affine_op;

static MPI_Datatype type_of(enum kind k) {
    switch (k) {
    case K_LL: return MPI_LONG_LONG;
    case K_DBL: return MPI_DOUBLE;
    case K_INT: return MPI_INT;
    case K_2INT: return MPI_2INT;
    default: return pair_type;
    }
}

static MPI_Op op_of(enum opk o) {
    switch (o) {
    case O_SUM: return MPI_SUM;
    case O_PROD: return MPI_PROD;
    case O_MAX: return MPI_MAX;
    case O_MIN: return MPI_MIN;
    case O_LAND: return MPI_LAND;
    case O_LOR: return MPI_LOR;
    case O_LXOR: return MPI_LXOR;
    case O_BAND: return MPI_BAND;
    case O_BOR: return MPI_BOR;
    case O_BXOR: return MPI_BXOR;
    case O_MAXLOC: return MPI_MAXLOC;
    case O_MINLOC: return MPI_MINLOC;
    case O_USUM: return usum_op;
    default: return affine_op;
    }
}

static int logical(enum opk o) { return o == O_LAND || o == O_LOR || o == O_LXOR; }

/* Rank r's input at position i, as a long long (the scalar kinds). */
static long long scalar_in(const opcase *c, int r, long i) {
    int v = coll_val(r, i);
    return logical(c->op) ? v % 2 : v;
}

/* Writes rank r's input of n items at b (salt shifts the positions). */
static void fill(const opcase *c, void *b, long n, int r, long salt) {
    for (long i = 0; i < n; i++) {
        long j = i + salt;
        switch (c->kind) {
        case K_LL: ((long long *)b)[i] = scalar_in(c, r, j); break;
        case K_DBL: ((double *)b)[i] = (double)scalar_in(c, r, j); break;
        case K_INT: ((int *)b)[i] = (int)scalar_in(c, r, j); break;
        case K_2INT: {
            int2 x = {coll_val(r, j) % 5, r};
            ((int2 *)b)[i] = x;
            break;
        }
        case K_PAIR: {
            pair x = {coll_val(r, j) + 1, r + j % 7};
            ((pair *)b)[i] = x;
            break;
        }
        }
    }
}

static long long scalar_op(enum opk o, long long x, long long y) {
    switch (o) {
    case O_SUM: return x + y;
    case O_PROD: return x * y;
    case O_MAX: return x > y ? x : y;
    case O_MIN: return x < y ? x : y;
    case O_LAND: return x && y;
    case O_LOR: return x || y;
    case O_LXOR: return !x != !y;
    case O_BAND: return x & y;
    case O_BOR: return x | y;
    default: return x ^ y;
    }
}

/* The expected result at position j of the ranks lo..hi combined in rank
 * order, written as item i of b. */
static void expect(const opcase *c, void *b, long i, long j, int lo, int hi) {
    if (c->kind == K_2INT) {
        int2 acc = {coll_val(lo, j) % 5, lo};
        for (int r = lo + 1; r <= hi; r++) {
            int v = coll_val(r, j) % 5;
            int better = c->op == O_MAXLOC ? v > acc.v : v < acc.v;
            if (better) acc.v = v, acc.i = r; /* equal values keep the lower rank */
        }
        ((int2 *)b)[i] = acc;
    } else if (c->kind == K_PAIR) {
        pair acc = {coll_val(lo, j) + 1, lo + j % 7};
        for (int r = lo + 1; r <= hi; r++) {
            pair x = {coll_val(r, j) + 1, r + j % 7};
            if (c->op == O_USUM) {
                acc.a += x.a;
                acc.b += x.b;
            } else {
                acc = compose(acc, x);
            }
        }
        ((pair *)b)[i] = acc;
    } else {
        long long acc = scalar_in(c, lo, j);
        for (int r = lo + 1; r <= hi; r++) acc = scalar_op(c->op, acc, scalar_in(c, r, j));
        switch (c->kind) {
        case K_LL: ((long long *)b)[i] = acc; break;
        case K_DBL: ((double *)b)[i] = (double)acc; break;
        default: ((int *)b)[i] = (int)acc; break;
        }
    }
}

static char casebuf[256];
static void set_case(const char *what, const opcase *c, long count, int root) {
    snprintf(casebuf, sizeof casebuf, "%s %s count=%ld root=%d", what, c->name, count, root);
    coll_case = casebuf;
}

/* n items at got must equal the ranks lo..hi combined, positions from salt. */
static void check(const opcase *c, const void *got, long n, long salt, int lo, int hi) {
    size_t s = item_bytes[c->kind];
    unsigned char want[16];
    for (long i = 0; i < n; i++) {
        expect(c, want, 0, i + salt, lo, hi);
        if (memcmp((const unsigned char *)got + (size_t)i * s, want, s) != 0) {
            fprintf(stderr, "rank %d: [%s] item %ld differs from ranks %d..%d combined\n", rank,
                    coll_case, i, lo, hi);
            exit(1);
        }
    }
}

static long run_case(const opcase *c, long count) {
    MPI_Datatype t = type_of(c->kind);
    MPI_Op op = op_of(c->op);
    size_t s = item_bytes[c->kind];
    long total = count * size; /* room for the reduce-scatter inputs */
    unsigned char *in = coll_alloc(s * (size_t)total), *out = coll_alloc(s * (size_t)total);
    long ran = 0;

    int roots[3] = {0, size - 1, size / 2};
    for (int k = 0; k < 3; k++) {
        int root = roots[k];
        if (k > 0 && (root == roots[0] || root == roots[k - 1])) continue;
        set_case("reduce", c, count, root);
        fill(c, in, count, rank, 0);
        memset(out, 0x5a, s * (size_t)count);
        OK(MPI_Reduce(in, out, (int)count, t, op, root, MPI_COMM_WORLD));
        if (rank == root) check(c, out, count, 0, 0, size - 1);
        ran++;
    }
    set_case("reduce in place", c, count, size - 1);
    fill(c, rank == size - 1 ? out : in, count, rank, 0);
    OK(MPI_Reduce(rank == size - 1 ? MPI_IN_PLACE : in, out, (int)count, t, op, size - 1,
                  MPI_COMM_WORLD));
    if (rank == size - 1) check(c, out, count, 0, 0, size - 1);

    set_case("allreduce", c, count, -1);
    fill(c, in, count, rank, 3);
    OK(MPI_Allreduce(in, out, (int)count, t, op, MPI_COMM_WORLD));
    check(c, out, count, 3, 0, size - 1);
    set_case("allreduce in place", c, count, -1);
    fill(c, out, count, rank, 5);
    OK(MPI_Allreduce(MPI_IN_PLACE, out, (int)count, t, op, MPI_COMM_WORLD));
    check(c, out, count, 5, 0, size - 1);

    /* reduce-scatter: rank r gets count/size items, the first ranks one more */
    int *rcounts = coll_alloc(sizeof(int) * (size_t)size);
    long off = 0, mine = 0;
    for (int r = 0; r < size; r++) {
        rcounts[r] = (int)(count / size + (r < count % size));
        if (r < rank) off += rcounts[r];
    }
    mine = rcounts[rank];
    set_case("reduce_scatter", c, count, -1);
    fill(c, in, count, rank, 0);
    OK(MPI_Reduce_scatter(in, out, rcounts, t, op, MPI_COMM_WORLD));
    check(c, out, mine, off, 0, size - 1);
    free(rcounts);

    long block = count / size > 0 ? count / size : 1;
    set_case("reduce_scatter_block", c, block, -1);
    fill(c, in, block * size, rank, 1);
    OK(MPI_Reduce_scatter_block(in, out, (int)block, t, op, MPI_COMM_WORLD));
    check(c, out, block, 1 + block * rank, 0, size - 1);
    set_case("reduce_scatter_block in place", c, block, -1);
    fill(c, out, block * size, rank, 2);
    OK(MPI_Reduce_scatter_block(MPI_IN_PLACE, out, (int)block, t, op, MPI_COMM_WORLD));
    check(c, out, block, 2 + block * rank, 0, size - 1);

    set_case("scan", c, count, -1);
    fill(c, in, count, rank, 4);
    OK(MPI_Scan(in, out, (int)count, t, op, MPI_COMM_WORLD));
    check(c, out, count, 4, 0, rank);
    set_case("exscan", c, count, -1);
    fill(c, in, count, rank, 6);
    OK(MPI_Exscan(in, out, (int)count, t, op, MPI_COMM_WORLD));
    if (rank > 0) check(c, out, count, 6, 0, rank - 1);

    free(in);
    free(out);
    return ran + 9;
}

int main(int argc, char **argv) {
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    coll_rank = rank;
    CHECK(argc > 1);
    for (int a = 1; a < argc; a++) CHECK(atol(argv[a]) > 0);
    OK(MPI_Type_contiguous(2, MPI_LONG_LONG, &pair_type));
    OK(MPI_Type_commit(&pair_type));
    OK(MPI_Op_create(pair_sum, 1, &usum_op));
    OK(MPI_Op_create(pair_affine, 0, &affine_op));

    long ran = 0;
    for (int k = 0; k < NCASES; k++) {
        const opcase *c = &cases[k];
        long s = (long)item_bytes[c->kind];
        ran += run_case(c, 1);
        for (int a = 1; a < argc; a++) {
            long most = atol(argv[a]) / s;
            if (most > 1) ran += run_case(c, most);
            ran += run_case(c, most + 1);
        }
    }

    OK(MPI_Op_free(&usum_op));
    OK(MPI_Op_free(&affine_op));
    OK(MPI_Type_free(&pair_type));
    if (rank == 0) printf("coll rdma: %ld reductions on %d ranks ok\n", ran, size);
    OK(MPI_Finalize());
    return 0;
}
