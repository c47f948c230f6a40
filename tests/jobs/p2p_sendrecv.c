/* MPI_Sendrecv and MPI_Sendrecv_replace around a ring: every rank sends to
 * its right neighbour and receives from its left one at the same time, over
 * the table of sizes (large ones too, which would deadlock without the
 * receive posted first); MPI_PROC_NULL on either side; the replace form with
 * a vector datatype, whose gaps must stay untouched, also with oneself. */
#include "p2p_util.h"

static void check_proc_null(const MPI_Status *st) {
    CHECK(st->MPI_SOURCE == MPI_PROC_NULL && st->MPI_TAG == MPI_ANY_TAG);
    CHECK(st->st_count == 0 && st->st_cancelled == 0);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    int right = (rank + 1) % size, left = (rank + size - 1) % size;
    MPI_Status st;

    for (int s = 0; s < P2P_NSIZES; s++) {
        long n = p2p_sizes[s];
        unsigned char *out = p2p_filled(n, rank * 10 + s);
        unsigned char *in = p2p_blank(n);
        int count = -1;
        OK(MPI_Sendrecv(out, (int)n, MPI_BYTE, right, s, in, (int)n, MPI_BYTE, left, s,
                        MPI_COMM_WORLD, &st));
        OK(MPI_Get_count(&st, MPI_BYTE, &count));
        CHECK(count == n && st.MPI_SOURCE == left && st.MPI_TAG == s);
        CHECK(p2p_intact(in, n, left * 10 + s));
        /* The replace form over the same ring. */
        OK(MPI_Sendrecv_replace(out, (int)n, MPI_BYTE, right, 100 + s, left, 100 + s,
                                MPI_COMM_WORLD, &st));
        CHECK(p2p_intact(out, n, left * 10 + s));
        free(out);
        free(in);
    }

    /* Source MPI_PROC_NULL: the send still happens; the right neighbour takes
     * it with a plain receive. */
    int v = rank, w = -1;
    st.MPI_ERROR = 12345;
    OK(MPI_Sendrecv(&v, 1, MPI_INT, right, 7, &w, 1, MPI_INT, MPI_PROC_NULL, 7, MPI_COMM_WORLD,
                    &st));
    check_proc_null(&st);
    CHECK(st.MPI_ERROR == 12345 && w == -1);
    OK(MPI_Recv(&w, 1, MPI_INT, left, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    CHECK(w == left);
    /* Both MPI_PROC_NULL. */
    OK(MPI_Sendrecv(&v, 1, MPI_INT, MPI_PROC_NULL, 8, &w, 1, MPI_INT, MPI_PROC_NULL, 8,
                    MPI_COMM_WORLD, &st));
    check_proc_null(&st);

    /* A vector of 3 blocks of 2 ints with stride 4: 12 ints of room, 6 of
     * data, gaps that must keep their values. */
    MPI_Datatype vec;
    OK(MPI_Type_vector(3, 2, 4, MPI_INT, &vec));
    OK(MPI_Type_commit(&vec));
    int buf[12];
    for (int round = 0; round < 2; round++) {
        int dest = round == 0 ? right : rank, src = round == 0 ? left : rank;
        for (int i = 0; i < 12; i++) buf[i] = (i % 4 < 2) ? rank * 100 + i : -i;
        OK(MPI_Sendrecv_replace(buf, 1, vec, dest, 9, src, 9, MPI_COMM_WORLD, &st));
        int count = -1;
        OK(MPI_Get_count(&st, vec, &count));
        CHECK(count == 1 && st.MPI_SOURCE == src);
        for (int i = 0; i < 12; i++) CHECK(buf[i] == ((i % 4 < 2) ? src * 100 + i : -i));
    }
    /* The replace form sends packed bytes; a plain receive with the datatype
     * takes them (destination right, the left neighbour's message is taken
     * with MPI_Recv after a replace that only sends). */
    for (int i = 0; i < 12; i++) buf[i] = (i % 4 < 2) ? rank * 100 + i : -i;
    OK(MPI_Sendrecv_replace(buf, 1, vec, right, 10, MPI_PROC_NULL, 10, MPI_COMM_WORLD, &st));
    check_proc_null(&st);
    int got[12];
    for (int i = 0; i < 12; i++) got[i] = 7;
    OK(MPI_Recv(got, 1, vec, left, 10, MPI_COMM_WORLD, &st));
    for (int i = 0; i < 12; i++) CHECK(got[i] == ((i % 4 < 2) ? left * 100 + i : 7));
    OK(MPI_Type_free(&vec));

    OK(MPI_Finalize());
    return 0;
}
