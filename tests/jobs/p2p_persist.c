/* Persistent requests started many times: the handles stay the same across
 * starts, the data of every round arrives, MPI_Startall starts a send and a
 * receive together, and the MPI_PROC_NULL forms complete at once.  With the
 * argument "unbuffered" the persistent buffered send is left out. */
#include "p2p_util.h"

#define ROUNDS 200
#define N 300 /* ints: beyond the short-message limit */

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    int peer = rank == 0 ? 1 : 0;
    int nmodes = argc > 1 && strcmp(argv[1], "unbuffered") == 0 ? 2 : 3;
    int *out = (int *)malloc(N * sizeof(int)), *in = (int *)malloc(N * sizeof(int));

    if (rank < 2) {
        /* A symmetric exchange with Startall. */
        MPI_Request pair[2];
        OK(MPI_Send_init(out, N, MPI_INT, peer, 1, MPI_COMM_WORLD, &pair[0]));
        OK(MPI_Recv_init(in, N, MPI_INT, peer, 1, MPI_COMM_WORLD, &pair[1]));
        MPI_Request keep0 = pair[0], keep1 = pair[1];
        for (int round = 0; round < ROUNDS; round++) {
            for (int i = 0; i < N; i++) out[i] = rank * 1000000 + round * 1000 + i;
            OK(MPI_Startall(2, pair));
            MPI_Status sts[2];
            OK(MPI_Waitall(2, pair, sts));
            CHECK(pair[0] == keep0 && pair[1] == keep1);
            CHECK(sts[1].MPI_SOURCE == peer && sts[1].MPI_TAG == 1);
            for (int i = 0; i < N; i++) CHECK(in[i] == peer * 1000000 + round * 1000 + i);
        }
        OK(MPI_Request_free(&pair[0]));
        OK(MPI_Request_free(&pair[1]));
        CHECK(pair[0] == MPI_REQUEST_NULL && pair[1] == MPI_REQUEST_NULL);

        /* One way in each mode: rank 0 sends, rank 1 receives. */
        void *attached = NULL;
        if (rank == 0 && nmodes == 3) {
            int bytes = 2 * (N * (int)sizeof(int) + MPI_BSEND_OVERHEAD);
            attached = malloc((size_t)bytes);
            OK(MPI_Buffer_attach(attached, bytes));
        }
        for (int mode = 0; mode < nmodes; mode++) {
            MPI_Request r;
            int tag = 10 + mode;
            if (rank == 0) {
                if (mode == 0) OK(MPI_Ssend_init(out, N, MPI_INT, 1, tag, MPI_COMM_WORLD, &r));
                if (mode == 1) OK(MPI_Rsend_init(out, N, MPI_INT, 1, tag, MPI_COMM_WORLD, &r));
                if (mode == 2) OK(MPI_Bsend_init(out, N, MPI_INT, 1, tag, MPI_COMM_WORLD, &r));
            } else {
                OK(MPI_Recv_init(in, N, MPI_INT, 0, tag, MPI_COMM_WORLD, &r));
            }
            MPI_Request keep = r;
            for (int round = 0; round < 50; round++) {
                if (rank == 0) {
                    for (int i = 0; i < N; i++) out[i] = mode * 100000 + round * 1000 + i;
                    if (mode == 1) p2p_await(1, 99); /* the receive is posted */
                    OK(MPI_Start(&r));
                    OK(MPI_Wait(&r, MPI_STATUS_IGNORE));
                    /* the buffered copy leaves through the attached buffer */
                    if (mode == 2) p2p_await(1, 98);
                } else {
                    OK(MPI_Start(&r));
                    if (mode == 1) p2p_signal(0, 99);
                    MPI_Status st;
                    OK(MPI_Wait(&r, &st));
                    CHECK(st.MPI_TAG == tag);
                    for (int i = 0; i < N; i++) CHECK(in[i] == mode * 100000 + round * 1000 + i);
                    if (mode == 2) p2p_signal(0, 98);
                }
                CHECK(r == keep);
            }
            OK(MPI_Request_free(&r));
        }
        if (rank == 0 && nmodes == 3) {
            void *addr;
            int bytes;
            OK(MPI_Buffer_detach(&addr, &bytes));
            CHECK(addr == attached);
            free(attached);
        }
    }

    /* MPI_PROC_NULL: complete right after the start. */
    MPI_Request nulls[2];
    MPI_Status sts[2];
    OK(MPI_Recv_init(in, N, MPI_INT, MPI_PROC_NULL, 5, MPI_COMM_WORLD, &nulls[0]));
    OK(MPI_Send_init(out, N, MPI_INT, MPI_PROC_NULL, 5, MPI_COMM_WORLD, &nulls[1]));
    for (int round = 0; round < 3; round++) {
        OK(MPI_Startall(2, nulls));
        int flag = 0;
        OK(MPI_Testall(2, nulls, &flag, sts));
        CHECK(flag == 1);
        CHECK(sts[0].MPI_SOURCE == MPI_PROC_NULL && sts[0].MPI_TAG == MPI_ANY_TAG);
        CHECK(sts[0].st_count == 0);
    }
    OK(MPI_Startall(0, NULL));
    OK(MPI_Request_free(&nulls[0]));
    OK(MPI_Request_free(&nulls[1]));

    /* A garbage handle variable is overwritten, never used as storage. */
    MPI_Request junk = (MPI_Request)(void *)&junk;
    OK(MPI_Send_init(out, 1, MPI_INT, MPI_PROC_NULL, 0, MPI_COMM_WORLD, &junk));
    CHECK(junk != (MPI_Request)(void *)&junk && junk != MPI_REQUEST_NULL);
    OK(MPI_Request_free(&junk));

    free(out);
    free(in);
    OK(MPI_Finalize());
    return 0;
}
