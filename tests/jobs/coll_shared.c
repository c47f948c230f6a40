/* The small allreduce of ranks that share processors, which the last member
 * to arrive folds for every member: each rank's result against a serial
 * reference built from every member's input, for built-in and user operators
 * (a non-commutative one among them), several types and counts on both
 * sides of the slot, in place or not, several calls back to back before any
 * check (slots and result reused), on the world, a duplicate and a split
 * communicator whose rank 0 is another process.  Float sums whose value
 * depends on the grouping must equal the reduce to 0 and broadcast bit for
 * bit, the same bytes on every rank.
 *
 *   coll_shared [rounds]
 */
#include "coll_util.h"

#include <stdint.h>

enum Kind { SUM_INT, MAX_INT, BXOR_LL, MAXLOC_2INT, BOR_USER, AFFINE_USER, PROD_DOUBLE, NKINDS };
enum { MAXCOUNT = 6, DEPTH = 3 };

static MPI_Op bor_op, affine_op;

static void bor_fn(void *in, void *inout, int *len, MPI_Datatype *t) {
    (void)t;
    for (int i = 0; i < *len; i++) ((unsigned *)inout)[i] |= ((unsigned *)in)[i];
}

/* Maps x -> a x + b modulo 2^32, one per pair of unsigned: inout becomes
 * in after inout (in applied last), which does not commute. */
static void affine_fn(void *in, void *inout, int *len, MPI_Datatype *t) {
    (void)t;
    const unsigned *p = in;
    unsigned *q = inout;
    for (int i = 0; i + 1 < *len; i += 2) {
        const unsigned a = p[i] * q[i], b = p[i] * q[i + 1] + p[i + 1];
        q[i] = a;
        q[i + 1] = b;
    }
}

static MPI_Datatype type_of(int kind) {
    switch (kind) {
    case SUM_INT:
    case MAX_INT: return MPI_INT;
    case BXOR_LL: return MPI_LONG_LONG;
    case MAXLOC_2INT: return MPI_2INT;
    case BOR_USER:
    case AFFINE_USER: return MPI_UNSIGNED;
    default: return MPI_DOUBLE;
    }
}

static MPI_Op op_of(int kind) {
    switch (kind) {
    case SUM_INT: return MPI_SUM;
    case MAX_INT: return MPI_MAX;
    case BXOR_LL: return MPI_BXOR;
    case MAXLOC_2INT: return MPI_MAXLOC;
    case BOR_USER: return bor_op;
    case AFFINE_USER: return affine_op;
    default: return MPI_PROD;
    }
}

static const char *name_of(int kind) {
    static const char *names[NKINDS] = {"int sum",     "int max",        "long long bxor",
                                        "2int maxloc", "user bor",       "user affine",
                                        "double prod"};
    return names[kind];
}

/* Bytes of one item of the kind's type. */
static size_t item_of(int kind) {
    return kind == BXOR_LL || kind == MAXLOC_2INT || kind == PROD_DOUBLE ? 8 : 4;
}

/* Member r's input of count items in round round. */
static void input(int kind, int r, int round, int count, void *buf) {
    for (int i = 0; i < count; i++) {
        const unsigned h = (unsigned)(r * 2654435761u + (unsigned)round * 40503u + (unsigned)i * 977u);
        switch (kind) {
        case SUM_INT: ((int *)buf)[i] = (int)(h % 20001) - 10000; break;
        case MAX_INT: ((int *)buf)[i] = (int)(h % 1000) - 500; break;
        case BXOR_LL: ((long long *)buf)[i] = (long long)h * 1000003LL + r; break;
        case MAXLOC_2INT:
            ((int *)buf)[2 * i] = (int)(h % 7);
            ((int *)buf)[2 * i + 1] = r;
            break;
        case BOR_USER: ((unsigned *)buf)[i] = 1u << ((r + round + i) % 32); break;
        case AFFINE_USER: ((unsigned *)buf)[i] = i % 2 ? h : (h | 1u); break;
        default: {
            static const double f[4] = {1.0, -1.0, 2.0, 0.5};
            ((double *)buf)[i] = f[h % 4];
        }
        }
    }
}

/* acc = acc op x, the left operand first, as the members' order has it. */
static void fold(int kind, int count, void *acc, const void *x) {
    for (int i = 0; i < count; i++) {
        switch (kind) {
        case SUM_INT: ((int *)acc)[i] += ((const int *)x)[i]; break;
        case MAX_INT:
            if (((const int *)x)[i] > ((int *)acc)[i]) ((int *)acc)[i] = ((const int *)x)[i];
            break;
        case BXOR_LL: ((long long *)acc)[i] ^= ((const long long *)x)[i]; break;
        case MAXLOC_2INT: {
            int *a = (int *)acc + 2 * i;
            const int *b = (const int *)x + 2 * i;
            if (b[0] > a[0] || (b[0] == a[0] && b[1] < a[1])) {
                a[0] = b[0];
                a[1] = b[1];
            }
            break;
        }
        case BOR_USER: ((unsigned *)acc)[i] |= ((const unsigned *)x)[i]; break;
        case AFFINE_USER:
            if (i % 2 == 0) {
                unsigned *a = (unsigned *)acc + i;
                const unsigned *b = (const unsigned *)x + i;
                const unsigned na = a[0] * b[0], nb = a[0] * b[1] + a[1];
                a[0] = na;
                a[1] = nb;
            }
            break;
        default: ((double *)acc)[i] *= ((const double *)x)[i]; break;
        }
    }
}

static int counts_of(int kind, int *counts) {
    if (kind == AFFINE_USER) {
        counts[0] = 2, counts[1] = 4, counts[2] = 6;
        return 3;
    }
    const int most = (int)(24 / item_of(kind));
    int n = 0;
    for (int c = 1; c <= most && c <= MAXCOUNT; c++) counts[n++] = c;
    return n;
}

/* DEPTH calls of one case back to back, then every result against the
 * reference. */
static void check_case(MPI_Comm comm, const char *cname, int kind, int count, int round) {
    int me, n;
    MPI_Comm_rank(comm, &me);
    MPI_Comm_size(comm, &n);
    const size_t bytes = item_of(kind) * (size_t)count;
    unsigned char in[DEPTH][64], out[DEPTH][64], want[64], x[64];
    static char name[128];
    snprintf(name, sizeof name, "%s %s count %d round %d", cname, name_of(kind), count, round);
    coll_case = name;
    for (int d = 0; d < DEPTH; d++) {
        const int step = round * DEPTH + d, in_place = (step + kind) % 3 == 0;
        input(kind, me, step, count, in[d]);
        memcpy(out[d], in[d], bytes);
        OK(MPI_Allreduce(in_place ? MPI_IN_PLACE : in[d], out[d], count, type_of(kind),
                         op_of(kind), comm));
    }
    for (int d = 0; d < DEPTH; d++) {
        const int step = round * DEPTH + d;
        input(kind, 0, step, count, want);
        for (int r = 1; r < n; r++) {
            input(kind, r, step, count, x);
            fold(kind, count, want, x);
        }
        CHECK(memcmp(out[d], want, bytes) == 0);
    }
}

/* Float sums depend on the grouping: the allreduce must give the bytes of
 * the reduce to 0 and broadcast. */
static void check_grouping(MPI_Comm comm, const char *cname, int round) {
    int me;
    MPI_Comm_rank(comm, &me);
    static char name[128];
    for (int count = 1; count <= 5; count++) {
        snprintf(name, sizeof name, "%s float sum count %d round %d", cname, count, round);
        coll_case = name;
        float a[5], b[5], c[5];
        for (int i = 0; i < count; i++)
            a[i] = (float)((me % 3 == 0 ? 1e7 : 1.0) * (1.0 + me * 0.37 + i * 0.013) *
                           ((me + round + i) % 2 ? -1.0 : 1.0));
        OK(MPI_Allreduce(a, b, count, MPI_FLOAT, MPI_SUM, comm));
        OK(MPI_Reduce(a, c, count, MPI_FLOAT, MPI_SUM, 0, comm));
        OK(MPI_Bcast(c, count, MPI_FLOAT, 0, comm));
        CHECK(memcmp(b, c, sizeof(float) * (size_t)count) == 0);
    }
}

int main(int argc, char **argv) {
    int rank, size;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    coll_rank = rank;
    const int rounds = argc > 1 ? atoi(argv[1]) : 20;
    OK(MPI_Op_create(bor_fn, 1, &bor_op));
    OK(MPI_Op_create(affine_fn, 0, &affine_op));
    MPI_Comm dup, half;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &dup));
    /* two halves in reversed order: rank 0 of each is the highest world rank */
    OK(MPI_Comm_split(MPI_COMM_WORLD, rank % 2, size - rank, &half));
    const MPI_Comm comms[3] = {MPI_COMM_WORLD, dup, half};
    const char *cnames[3] = {"world", "dup", "half"};
    for (int round = 0; round < rounds; round++) {
        for (int kind = 0; kind < NKINDS; kind++) {
            int counts[MAXCOUNT];
            const int nc = counts_of(kind, counts);
            for (int k = 0; k < nc; k++) {
                const int c = (round + kind + k) % 3;
                check_case(comms[c], cnames[c], kind, counts[k], round);
            }
        }
        check_grouping(comms[round % 3], cnames[round % 3], round);
    }
    OK(MPI_Comm_free(&half));
    OK(MPI_Comm_free(&dup));
    OK(MPI_Op_free(&affine_op));
    OK(MPI_Op_free(&bor_op));
    if (rank == 0) printf("coll_shared: %d ranks, %d rounds: ok\n", size, rounds);
    MPI_Finalize();
    return 0;
}
