/* The allreduce of a few bytes on one node, which every member folds itself
 * from the others' flag blocks: its result must be bit for bit the one of
 * the reduce to rank 0 followed by a broadcast (the fold follows that tree),
 * and the same on every rank; cases above the slot size take the tree road.
 * Many calls back to back reuse the two slots in turn.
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

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    coll_rank = rank;
    int rounds = argc > 1 ? atoi(argv[1]) : 200;
    MPI_Op bor;
    OK(MPI_Op_create(bor_fn, 1, &bor));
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
    }
    OK(MPI_Op_free(&bor));
    if (rank == 0) printf("coll_lines: %d ranks, %d rounds: ok\n", size, rounds);
    MPI_Finalize();
    return 0;
}
