/* Intercommunicators: MPI_Intercomm_create from two halves of the world,
 * traffic both ways, MPI_Intercomm_merge in the order the high flags give,
 * dup, split and create of an intercommunicator, and the refusals (a bad
 * tag, high flags that differ inside one group).  Needs at least 2 ranks. */
#include "p2p_util.h"

/* Every process sends one message to every remote process and receives one
 * from each; values name the sender and receiver. */
static void traffic(MPI_Comm ic, int side, int tag) {
    int lrank, lsize, rsize;
    OK(MPI_Comm_rank(ic, &lrank));
    OK(MPI_Comm_size(ic, &lsize));
    OK(MPI_Comm_remote_size(ic, &rsize));
    MPI_Request reqs[128];
    int out[64], in[64];
    CHECK(rsize <= 64);
    for (int j = 0; j < rsize; j++) {
        out[j] = 10000 * side + 100 * lrank + j;
        OK(MPI_Isend(&out[j], 1, MPI_INT, j, tag, ic, &reqs[j]));
    }
    for (int j = 0; j < rsize; j++) OK(MPI_Irecv(&in[j], 1, MPI_INT, j, tag, ic, &reqs[rsize + j]));
    OK(MPI_Waitall(2 * rsize, reqs, MPI_STATUSES_IGNORE));
    for (int j = 0; j < rsize; j++) CHECK(in[j] == 10000 * (1 - side) + 100 * j + lrank);
}

static void check_merge(MPI_Comm ic, int side, int high, int first_side, int nlow, int nhigh) {
    MPI_Comm m;
    int r, n, lrank;
    OK(MPI_Comm_rank(ic, &lrank));
    OK(MPI_Intercomm_merge(ic, high, &m));
    OK(MPI_Comm_size(m, &n));
    OK(MPI_Comm_rank(m, &r));
    int flag = 1;
    OK(MPI_Comm_test_inter(m, &flag));
    CHECK(flag == 0 && n == nlow + nhigh);
    int before = side == first_side ? 0 : (first_side == 0 ? nlow : nhigh);
    CHECK(r == before + lrank);
    p2p_ring(m, 21, 2100 + first_side);
    OK(MPI_Comm_free(&m));
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    CHECK(size >= 2);
    const int nlow = size / 2, nhigh = size - nlow;
    const int side = rank < nlow ? 0 : 1;
    MPI_Comm local, ic;
    OK(MPI_Comm_split(MPI_COMM_WORLD, side, rank, &local));
    OK(MPI_Comm_set_errhandler(local, MPI_ERRORS_RETURN));
    const int rleader = side == 0 ? nlow : 0;

    /* a negative tag other than -3 is refused by every process */
    MPI_Comm bad = MPI_COMM_NULL;
    CHECK(p2p_class(MPI_Intercomm_create(local, 0, MPI_COMM_WORLD, rleader, -5, &bad)) ==
          MPI_ERR_TAG);

    OK(MPI_Intercomm_create(local, 0, MPI_COMM_WORLD, rleader, 77, &ic));
    int flag = 0, lsize, rsize;
    OK(MPI_Comm_test_inter(ic, &flag));
    OK(MPI_Comm_size(ic, &lsize));
    OK(MPI_Comm_remote_size(ic, &rsize));
    CHECK(flag == 1 && lsize == (side ? nhigh : nlow) && rsize == (side ? nlow : nhigh));
    traffic(ic, side, 5);

    /* merge: the group that passes 0 comes first; equal flags put the group
     * of the lower world ranks first */
    check_merge(ic, side, side, 0, nlow, nhigh);
    check_merge(ic, side, 1 - side, 1, nlow, nhigh);
    check_merge(ic, side, 0, 0, nlow, nhigh);
    check_merge(ic, side, 1, 0, nlow, nhigh);

    /* high flags that differ inside one group: every process is told */
    if (nhigh >= 2) {
        MPI_Comm m = MPI_COMM_NULL;
        OK(MPI_Comm_set_errhandler(ic, MPI_ERRORS_RETURN));
        int lrank;
        OK(MPI_Comm_rank(ic, &lrank));
        int high = (side == 1 && lrank == 1) ? 2 : 1;
        CHECK(p2p_class(MPI_Intercomm_merge(ic, high, &m)) == MPI_ERR_ARG);
        CHECK(m == MPI_COMM_NULL);
    }

    /* a duplicate: its own context, the same groups */
    MPI_Comm d;
    OK(MPI_Comm_dup(ic, &d));
    traffic(d, side, 5);
    traffic(ic, side, 5);
    int cmp = -1;
    OK(MPI_Comm_compare(ic, d, &cmp));
    CHECK(cmp == MPI_CONGRUENT);

    /* split of an intercommunicator: colour by local rank parity; with
     * groups of different sizes a colour may exist on one side only */
    int lrank;
    OK(MPI_Comm_rank(ic, &lrank));
    MPI_Comm s;
    OK(MPI_Comm_split(d, lrank % 2, -lrank, &s));
    int mine_in_class = (lsize - lrank % 2 + 1) / 2, theirs_in_class = (rsize - lrank % 2 + 1) / 2;
    if (theirs_in_class == 0) {
        CHECK(s == MPI_COMM_NULL);
    } else {
        int n, rn, r;
        OK(MPI_Comm_size(s, &n));
        OK(MPI_Comm_remote_size(s, &rn));
        OK(MPI_Comm_rank(s, &r));
        CHECK(n == mine_in_class && rn == theirs_in_class);
        CHECK(r == mine_in_class - 1 - lrank / 2); /* keys reversed */
        traffic(s, side, 6);
        OK(MPI_Comm_free(&s));
    }

    /* create over an intercommunicator: each side keeps all but its rank 0
     * when it has more than one process */
    MPI_Group lg, sub;
    OK(MPI_Comm_group(ic, &lg));
    int zero = 0;
    if (lsize > 1) {
        OK(MPI_Group_excl(lg, 1, &zero, &sub));
    } else {
        OK(MPI_Group_incl(lg, 1, &zero, &sub));
    }
    MPI_Comm c;
    OK(MPI_Comm_create(ic, sub, &c));
    if (lsize > 1 && lrank == 0) {
        CHECK(c == MPI_COMM_NULL);
    } else {
        int rn;
        OK(MPI_Comm_remote_size(c, &rn));
        CHECK(rn == (rsize > 1 ? rsize - 1 : 1));
        int dummy = 0;
        (void)dummy;
        OK(MPI_Comm_free(&c));
    }
    OK(MPI_Group_free(&sub));
    OK(MPI_Group_free(&lg));

    OK(MPI_Comm_free(&d));
    OK(MPI_Comm_free(&ic));
    OK(MPI_Comm_free(&local));
    p2p_ring(MPI_COMM_WORLD, 30, 300);
    if (rank == 0) printf("comm_inter: ok\n");
    OK(MPI_Finalize());
    return 0;
}
