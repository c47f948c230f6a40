/* Truncation: a receive buffer one byte shorter than the message fails with
 * MPI_ERR_TRUNCATE, the status names the message, and nothing is written past
 * the buffer; with a nonblocking receive the handle is written and the wait
 * reports the error; MPI_Waitall reports MPI_ERR_IN_STATUS with the codes in
 * the statuses. */
#include "p2p_util.h"

#define GUARD 64

static void receive_short(long n, int tag, int nonblocking) {
    long cap = n - 1;
    unsigned char *buf = p2p_blank(cap + GUARD);
    MPI_Status st;
    int rc;
    if (nonblocking) {
        MPI_Request r = MPI_REQUEST_NULL;
        OK(MPI_Irecv(buf, (int)cap, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &r));
        CHECK(r != MPI_REQUEST_NULL);
        rc = MPI_Wait(&r, &st);
        CHECK(r == MPI_REQUEST_NULL);
    } else {
        rc = MPI_Recv(buf, (int)cap, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &st);
    }
    CHECK(p2p_class(rc) == MPI_ERR_TRUNCATE);
    CHECK(st.MPI_SOURCE == 0 && st.MPI_TAG == tag);
    for (long i = cap; i < cap + GUARD; i++) CHECK(buf[i] == 0xee);
    /* what fits is the start of the message */
    if (cap > 0) CHECK(buf[0] == p2p_byte(0, tag));
    free(buf);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    for (int s = 1; s < P2P_NSIZES; s++) {
        long n = p2p_sizes[s];
        for (int nb = 0; nb < 2; nb++) {
            int tag = s * 2 + nb;
            if (rank == 0) {
                unsigned char *data = p2p_filled(n, tag);
                OK(MPI_Send(data, (int)n, MPI_BYTE, 1, tag, MPI_COMM_WORLD));
                free(data);
            } else if (rank == 1) {
                receive_short(n, tag, nb);
            }
        }
    }
    /* Waitall over a truncated receive and a send that succeeds. */
    if (rank < 2) {
        int peer = 1 - rank;
        int out[4] = {1, 2, 3, 4}, in[3] = {0, 0, 0};
        MPI_Request reqs[2];
        MPI_Status sts[2];
        OK(MPI_Irecv(in, 3, MPI_INT, peer, 50, MPI_COMM_WORLD, &reqs[0]));
        OK(MPI_Isend(out, 4, MPI_INT, peer, 50, MPI_COMM_WORLD, &reqs[1]));
        int rc = MPI_Waitall(2, reqs, sts);
        CHECK(p2p_class(rc) == MPI_ERR_IN_STATUS);
        CHECK(sts[0].MPI_ERROR == MPI_ERR_TRUNCATE);
        CHECK(sts[1].MPI_ERROR == MPI_SUCCESS);
        CHECK(reqs[0] == MPI_REQUEST_NULL && reqs[1] == MPI_REQUEST_NULL);
        CHECK(in[0] == 1 && in[1] == 2 && in[2] == 3);
    }
    OK(MPI_Finalize());
    return 0;
}
