/* MPI_Comm_split and MPI_Comm_create over intracommunicators: colours,
 * reversed keys, MPI_UNDEFINED, groups that leave ranks out, disjoint
 * groups, the empty group, and the refusals (a negative colour under
 * argument checking, a group that is not a subgroup).  With the argument
 * "checked" the job runs under MPI_FLAGS=Eon. */
#include "p2p_util.h"

/* The world rank of rank r of comm. */
static int world_of(MPI_Comm comm, int r) {
    MPI_Group g, w;
    int out = -1;
    OK(MPI_Comm_group(comm, &g));
    OK(MPI_Comm_group(MPI_COMM_WORLD, &w));
    OK(MPI_Group_translate_ranks(g, 1, &r, w, &out));
    OK(MPI_Group_free(&g));
    OK(MPI_Group_free(&w));
    return out;
}

static void split(int rank, int size) {
    MPI_Comm c;
    int r, n;
    /* colour by parity, keys reversed: each class in descending world rank */
    OK(MPI_Comm_split(MPI_COMM_WORLD, rank % 2, -rank, &c));
    OK(MPI_Comm_size(c, &n));
    OK(MPI_Comm_rank(c, &r));
    int members = (size - rank % 2 + 1) / 2;
    CHECK(n == members);
    for (int i = 0; i < n; i++) {
        int expect = rank % 2 + 2 * (n - 1 - i);
        CHECK(world_of(c, i) == expect);
    }
    CHECK(world_of(c, r) == rank);
    p2p_ring(c, 4, rank % 2 + 10);
    /* a split of the split, everyone the same colour and key: same order */
    MPI_Comm cc;
    OK(MPI_Comm_split(c, 0, 0, &cc));
    int rr;
    OK(MPI_Comm_rank(cc, &rr));
    CHECK(rr == r);
    p2p_ring(cc, 4, 99);
    OK(MPI_Comm_free(&cc));
    OK(MPI_Comm_free(&c));

    /* equal keys fall back to the old rank; the last rank stays out */
    int colour = rank == size - 1 ? MPI_UNDEFINED : 3;
    OK(MPI_Comm_split(MPI_COMM_WORLD, colour, 1, &c));
    if (rank == size - 1) {
        CHECK(c == MPI_COMM_NULL);
    } else {
        OK(MPI_Comm_size(c, &n));
        OK(MPI_Comm_rank(c, &r));
        CHECK(n == size - 1 && r == rank);
        p2p_ring(c, 6, 61);
        OK(MPI_Comm_free(&c));
    }
    /* everyone out */
    OK(MPI_Comm_split(MPI_COMM_WORLD, MPI_UNDEFINED, 0, &c));
    CHECK(c == MPI_COMM_NULL);
}

static void create(int rank, int size) {
    MPI_Group world, g;
    MPI_Comm c;
    int r, n;
    OK(MPI_Comm_group(MPI_COMM_WORLD, &world));
    /* a group that leaves rank 0 out */
    int excl = 0;
    OK(MPI_Group_excl(world, 1, &excl, &g));
    OK(MPI_Comm_create(MPI_COMM_WORLD, g, &c));
    if (rank == 0) {
        CHECK(c == MPI_COMM_NULL);
    } else {
        OK(MPI_Comm_size(c, &n));
        OK(MPI_Comm_rank(c, &r));
        CHECK(n == size - 1 && r == rank - 1);
        p2p_ring(c, 7, 70);
        OK(MPI_Comm_free(&c));
    }
    OK(MPI_Group_free(&g));

    /* two disjoint groups: evens and odds, each process passing its own */
    int ranks[64], k = 0;
    for (int i = rank % 2; i < size && k < 64; i += 2) ranks[k++] = i;
    OK(MPI_Group_incl(world, k, ranks, &g));
    OK(MPI_Comm_create(MPI_COMM_WORLD, g, &c));
    CHECK(c != MPI_COMM_NULL);
    OK(MPI_Comm_size(c, &n));
    OK(MPI_Comm_rank(c, &r));
    CHECK(n == k && r == rank / 2);
    p2p_ring(c, 8, 80 + rank % 2);

    /* the world's group is no subgroup of the half communicator */
    if (size > 1) {
        MPI_Comm bad = MPI_COMM_WORLD;
        OK(MPI_Comm_set_errhandler(c, MPI_ERRORS_RETURN));
        CHECK(p2p_class(MPI_Comm_create(c, world, &bad)) == MPI_ERR_GROUP);
    }
    OK(MPI_Comm_free(&c));
    OK(MPI_Group_free(&g));

    /* the empty group everywhere */
    OK(MPI_Comm_create(MPI_COMM_WORLD, MPI_GROUP_EMPTY, &c));
    CHECK(c == MPI_COMM_NULL);
    /* the whole group */
    OK(MPI_Comm_create(MPI_COMM_WORLD, world, &c));
    OK(MPI_Comm_rank(c, &r));
    CHECK(r == rank);
    p2p_ring(c, 9, 90);
    OK(MPI_Comm_free(&c));
    OK(MPI_Group_free(&world));
}

int main(int argc, char **argv) {
    int rank, size;
    int checked = argc > 1 && strcmp(argv[1], "checked") == 0;
    p2p_init(&argc, &argv, &rank, &size);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    split(rank, size);
    create(rank, size);
    if (checked) {
        /* one process's bad colour is reported by every process */
        MPI_Comm c = MPI_COMM_WORLD;
        int colour = rank == size - 1 ? -5 : 0;
        CHECK(p2p_class(MPI_Comm_split(MPI_COMM_WORLD, colour, 0, &c)) == MPI_ERR_ARG);
    }
    /* the world still works after the refusals */
    p2p_ring(MPI_COMM_WORLD, 11, 111);
    if (rank == 0) printf("comm_split: ok\n");
    OK(MPI_Finalize());
    return 0;
}
