/* The allreduce of a few bytes on one node, which every member folds itself
 * from the others' flag blocks: its result must be bit for bit the one of
 * the reduce to rank 0 followed by a broadcast (the fold follows that tree),
 * and the same on every rank; cases above the slot size take the tree road.
 * Many calls back to back reuse the two slots in turn.
 *
 * The broadcast that its root posts and leaves (data in a slot of its flag
 * block, or in a half of its collective area, that the readers copy after it
 * returned): roots that change from call to call, calls back to back before
 * any check, two communicators taking turns, the other users of the areas
 * (reduce, allreduce, alltoall, scatter) right after it, a type with holes,
 * sizes on both sides of the slot and of the half area, calls from every
 * root each followed by a barrier or an allreduce (after which a root writes
 * again without reading the others' counts), and a communicator freed by the
 * root right after it broadcast.
 *
 *   coll_lines [rounds]
 */
#include "coll_util.h"

#include <math.h>

static int rank, size;

static void bor_fn(void *in, void *inout, int *len, MPI_Datatype *t) {
    (void)t;
    for (int i = 0; i < *len; i++) ((unsigned *)inout)[i] |= ((unsigned *)in)[i];
}

/* Values whose float sums depend on the grouping. */
static double value(int r, int round, int i) {
    double big = (r % 3 == 0) ? 1e8 : 1.0;
    return big * (1.0 + r * 0.37 + i * 0.013) * ((r + round + i) % 2 ? -1.0 : 1.0) + round * 0.25;
}

static void check_sum(MPI_Datatype type, int count, int round, int in_place) {
    char a[64], b[64], c[64];
    long sz = type == MPI_FLOAT ? 4 : 8;
    for (int i = 0; i < count; i++) {
        if (type == MPI_FLOAT) ((float *)a)[i] = (float)value(rank, round, i);
        else ((double *)a)[i] = value(rank, round, i);
    }
    memcpy(b, a, (size_t)(sz * count));
    OK(MPI_Allreduce(in_place ? MPI_IN_PLACE : a, b, count, type, MPI_SUM, MPI_COMM_WORLD));
    OK(MPI_Reduce(a, c, count, type, MPI_SUM, 0, MPI_COMM_WORLD));
    OK(MPI_Bcast(c, count, type, 0, MPI_COMM_WORLD));
    CHECK(memcmp(b, c, (size_t)(sz * count)) == 0);
}

/* Byte i of the data that root broadcasts as step step of round round. */
static unsigned char pattern(int root, int round, int step, long i) {
    return (unsigned char)(root * 31 + round * 7 + step * 101 + i * 13 + (i >> 8));
}

static void fill(unsigned char *buf, long bytes, int root, int round, int step) {
    for (long i = 0; i < bytes; i++)
        buf[i] = rank == root ? pattern(root, round, step, i) : (unsigned char)0xee;
}

static int same(const unsigned char *buf, long bytes, int root, int round, int step) {
    for (long i = 0; i < bytes; i++)
        if (buf[i] != pattern(root, round, step, i)) return 0;
    return 1;
}

/* 1 KiB of float sums: the allreduce against the reduce to 0 and broadcast. */
static void check_kib_sum(MPI_Comm comm, int round, int in_place) {
    enum { N = 256 };
    static float a[N], b[N], c[N];
    int me;
    MPI_Comm_rank(comm, &me);
    for (int i = 0; i < N; i++) a[i] = (float)value(me, round, i);
    memcpy(b, a, sizeof a);
    OK(MPI_Allreduce(in_place ? MPI_IN_PLACE : a, b, N, MPI_FLOAT, MPI_SUM, comm));
    OK(MPI_Reduce(a, c, N, MPI_FLOAT, MPI_SUM, 0, comm));
    OK(MPI_Bcast(c, N, MPI_FLOAT, 0, comm));
    CHECK(memcmp(b, c, sizeof b) == 0);
}

static void posted_round(MPI_Comm other, int round) {
    static const long sizes[] = {1, 8, 24, 25, 1024, 20000, 32768, 40000};
    enum { NSIZES = sizeof sizes / sizeof sizes[0], DEPTH = 3 };
    static unsigned char buf[DEPTH][40000], obuf[40000];
    char name[96];
    for (int k = 0; k < NSIZES; k++) {
        const long bytes = sizes[k];
        /* DEPTH calls back to back from roots that change, checked after */
        snprintf(name, sizeof name, "posted %ld bytes back to back round %d", bytes, round);
        coll_case = name;
        for (int d = 0; d < DEPTH; d++) {
            const int root = (round + k + d * (d + 1) / 2) % size;
            fill(buf[d], bytes, root, round, d);
            OK(MPI_Bcast(buf[d], (int)bytes, MPI_BYTE, root, MPI_COMM_WORLD));
        }
        for (int d = 0; d < DEPTH; d++)
            CHECK(same(buf[d], bytes, (round + k + d * (d + 1) / 2) % size, round, d));
        /* the two communicators in turn, each from its own root */
        snprintf(name, sizeof name, "posted %ld bytes two communicators round %d", bytes, round);
        coll_case = name;
        const int r1 = (round + 2 * k) % size, r2 = (round + 2 * k + 1) % size;
        fill(buf[0], bytes, r1, round, 7);
        fill(obuf, bytes, r2, round, 8);
        OK(MPI_Bcast(buf[0], (int)bytes, MPI_BYTE, r1, MPI_COMM_WORLD));
        OK(MPI_Bcast(obuf, (int)bytes, MPI_BYTE, r2, other));
        fill(buf[1], bytes, r2, round, 9);
        OK(MPI_Bcast(buf[1], (int)bytes, MPI_BYTE, r2, MPI_COMM_WORLD));
        CHECK(same(buf[0], bytes, r1, round, 7));
        CHECK(same(obuf, bytes, r2, round, 8));
        CHECK(same(buf[1], bytes, r2, round, 9));
    }
    /* calls from every root in turn, each followed by a step that meets every
       member (a barrier, the allreduce of one int or of 1 KiB), after which a
       root writes its slot or half again without reading the others' counts */
    static const long met_sizes[] = {8, 1024};
    for (int k = 0; k < 2; k++) {
        const long bytes = met_sizes[k];
        for (int step = 0; step < 3 * size; step++) {
            const int from = (round + step) % size;
            snprintf(name, sizeof name, "posted %ld bytes then step %d round %d", bytes, step % 3,
                     round);
            coll_case = name;
            fill(buf[0], bytes, from, round, 10 + step);
            OK(MPI_Bcast(buf[0], (int)bytes, MPI_BYTE, from, MPI_COMM_WORLD));
            CHECK(same(buf[0], bytes, from, round, 10 + step));
            if (step % 3 == 0) {
                OK(MPI_Barrier(MPI_COMM_WORLD));
            } else if (step % 3 == 1) {
                int one = rank + step, sum = 0;
                OK(MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
                CHECK(sum == size * (size - 1) / 2 + size * step);
            } else {
                check_kib_sum(MPI_COMM_WORLD, round + step, 0);
            }
        }
    }
    /* the other users of the areas straight after a broadcast of 1 KiB */
    const int root = round % size;
    snprintf(name, sizeof name, "posted then reductions round %d", round);
    coll_case = name;
    fill(buf[0], 1024, root, round, 3);
    OK(MPI_Bcast(buf[0], 1024, MPI_BYTE, root, MPI_COMM_WORLD));
    check_kib_sum(round % 2 ? other : MPI_COMM_WORLD, round, round % 3 == 0);
    check_kib_sum(round % 2 ? MPI_COMM_WORLD : other, round, 0);
    CHECK(same(buf[0], 1024, root, round, 3));
    snprintf(name, sizeof name, "posted then alltoall and scatter round %d", round);
    coll_case = name;
    fill(buf[0], 4096, root, round, 4);
    OK(MPI_Bcast(buf[0], 4096, MPI_BYTE, root, MPI_COMM_WORLD));
    int *to = (int *)buf[1], *from = (int *)buf[2];
    for (int j = 0; j < size * 16; j++) from[j] = rank * 100000 + j;
    OK(MPI_Alltoall(from, 16, MPI_INT, to, 16, MPI_INT, MPI_COMM_WORLD));
    for (int j = 0; j < size * 16; j++) CHECK(to[j] == (j / 16) * 100000 + rank * 16 + j % 16);
    OK(MPI_Scatter(from, 16, MPI_INT, to, 16, MPI_INT, root, MPI_COMM_WORLD));
    for (int j = 0; j < 16; j++) CHECK(to[j] == root * 100000 + rank * 16 + j);
    CHECK(same(buf[0], 4096, root, round, 4));
    /* a type with holes: every other int of 300 pairs */
    snprintf(name, sizeof name, "posted vector type round %d", round);
    coll_case = name;
    MPI_Datatype every_other;
    OK(MPI_Type_vector(300, 1, 2, MPI_INT, &every_other));
    OK(MPI_Type_commit(&every_other));
    int *v = (int *)buf[0];
    for (int j = 0; j < 600; j++) v[j] = rank == root ? (j % 2 ? -1 : j * 3 + round) : -2;
    OK(MPI_Bcast(v, 1, every_other, root, MPI_COMM_WORLD));
    for (int j = 0; j < 600; j++) CHECK(v[j] == (j % 2 ? (rank == root ? -1 : -2) : j * 3 + round));
    OK(MPI_Type_free(&every_other));
    /* a communicator freed by its root as soon as it broadcast */
    if (round % 12 == 0) {
        snprintf(name, sizeof name, "posted then free round %d", round);
        coll_case = name;
        MPI_Comm brief;
        OK(MPI_Comm_dup(MPI_COMM_WORLD, &brief));
        fill(buf[0], 1024, root, round, 5);
        OK(MPI_Bcast(buf[0], 1024, MPI_BYTE, root, brief));
        OK(MPI_Comm_free(&brief));
        CHECK(same(buf[0], 1024, root, round, 5));
    }
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    coll_rank = rank;
    int rounds = argc > 1 ? atoi(argv[1]) : 200;
    MPI_Op bor;
    OK(MPI_Op_create(bor_fn, 1, &bor));
    MPI_Comm other;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &other));
    char name[96];
    for (int round = 0; round < rounds; round++) {
        /* float and double sums: 1 to 5 floats (5 is above the slot), 1 to 3 doubles */
        for (int count = 1; count <= 5; count++) {
            snprintf(name, sizeof name, "float sum count %d round %d", count, round);
            coll_case = name;
            check_sum(MPI_FLOAT, count, round, count % 2);
        }
        for (int count = 1; count <= 3; count++) {
            snprintf(name, sizeof name, "double sum count %d round %d", count, round);
            coll_case = name;
            check_sum(MPI_DOUBLE, count, round, 0);
        }
        /* MINLOC over pairs, and a commutative user operator */
        snprintf(name, sizeof name, "minloc/user round %d", round);
        coll_case = name;
        int pair[2] = {(rank * 7 + round) % size, rank}, lo[2];
        OK(MPI_Allreduce(pair, lo, 1, MPI_2INT, MPI_MINLOC, MPI_COMM_WORLD));
        int want = -1;
        for (int r = 0; r < size && want < 0; r++)
            if ((r * 7 + round) % size == 0) want = r;
        CHECK(lo[0] == 0 && lo[1] == want);
        unsigned bits = 1u << ((rank + round) % 32), all = 0, expect = 0;
        for (int r = 0; r < size; r++) expect |= 1u << ((r + round) % 32);
        OK(MPI_Allreduce(&bits, &all, 1, MPI_UNSIGNED, bor, MPI_COMM_WORLD));
        CHECK(all == expect);
        /* a broadcast from another root between the calls */
        int x = rank == round % size ? round : -1;
        OK(MPI_Bcast(&x, 1, MPI_INT, round % size, MPI_COMM_WORLD));
        CHECK(x == round);
        /* every fourth round, so that a row stays short on busy processors */
        if (round % 4 == 0) posted_round(other, round);
    }
    OK(MPI_Comm_free(&other));
    OK(MPI_Op_free(&bor));
    if (rank == 0) printf("coll_lines: %d ranks, %d rounds: ok\n", size, rounds);
    MPI_Finalize();
    return 0;
}
