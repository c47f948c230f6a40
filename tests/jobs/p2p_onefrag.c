/* Messages that fit one shared-memory fragment: a send (MPI_Isend or
 * MPI_Send) publishes their envelope and writes them whole at once, and a
 * posted receive or MPI_Recv that meets such an envelope copies them out as
 * soon as they are there.  The program takes the fragment
 * size (VXMP_FRAGSIZE, given to the job too) and walks the sizes around one
 * fragment's payload and around the short limit, each received into a
 * posted receive, as an unexpected message, through a probe, truncated, and
 * into a strided type; then a window of sends larger than the fragments can
 * hold at once, in order and intact.  All of it twice: by the nonblocking
 * calls, then by MPI_Send and MPI_Recv (an unexpected message still goes by
 * MPI_Isend, which may wait for its receive). */
#include "p2p_util.h"

#define GUARD 64
#define WINDOW 200
/* The go-ahead and out words of a case travel on its tag plus this. */
#define SIGNAL 10000

enum { POSTED, UNEXPECTED, PROBED, TRUNCATED, STRIDED, NCASES };

/* The second pass: MPI_Send and MPI_Recv. */
static int blocking;

/* Rank 1's side of one case for a message of n bytes on tag. */
static void receive_case(int c, long n, int tag) {
    MPI_Status st;
    if (c == STRIDED) {
        /* n bytes, one in every two. */
        MPI_Datatype vec;
        OK(MPI_Type_vector((int)n, 1, 2, MPI_BYTE, &vec));
        OK(MPI_Type_commit(&vec));
        unsigned char *buf = p2p_blank(2 * n);
        MPI_Request r;
        if (blocking) {
            p2p_signal(0, tag + SIGNAL);
            OK(MPI_Recv(buf, 1, vec, 0, tag, MPI_COMM_WORLD, &st));
        } else {
            OK(MPI_Irecv(buf, 1, vec, 0, tag, MPI_COMM_WORLD, &r));
            p2p_signal(0, tag + SIGNAL);
            OK(MPI_Wait(&r, &st));
        }
        for (long i = 0; i < n; i++) CHECK(buf[2 * i] == p2p_byte(i, tag) && buf[2 * i + 1] == 0xee);
        OK(MPI_Type_free(&vec));
        free(buf);
        return;
    }
    long cap = c == TRUNCATED ? n - 1 : n;
    unsigned char *buf = p2p_blank(cap + GUARD);
    MPI_Request r = MPI_REQUEST_NULL;
    if (!blocking && (c == POSTED || c == TRUNCATED)) OK(MPI_Irecv(buf, (int)cap, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &r));
    p2p_signal(0, tag + SIGNAL);
    if (c == UNEXPECTED) p2p_await(0, tag + SIGNAL);
    if (c == PROBED) {
        int count = -1;
        OK(MPI_Probe(0, tag, MPI_COMM_WORLD, &st));
        OK(MPI_Get_count(&st, MPI_BYTE, &count));
        CHECK(count == n);
    }
    int rc;
    if (blocking) {
        rc = MPI_Recv(buf, (int)cap, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &st);
    } else {
        if (r == MPI_REQUEST_NULL) OK(MPI_Irecv(buf, (int)cap, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &r));
        rc = MPI_Wait(&r, &st);
    }
    if (c == TRUNCATED) {
        CHECK(p2p_class(rc) == MPI_ERR_TRUNCATE);
    } else {
        int count = -1;
        CHECK(rc == MPI_SUCCESS);
        OK(MPI_Get_count(&st, MPI_BYTE, &count));
        CHECK(count == n);
    }
    CHECK(st.MPI_SOURCE == 0 && st.MPI_TAG == tag);
    CHECK(p2p_intact(buf, cap, tag));
    for (long i = cap; i < cap + GUARD; i++) CHECK(buf[i] == 0xee);
    free(buf);
}

/* Rank 0's side: the send once rank 1 is ready for it (and, for an
 * unexpected message, word that it is out). */
static void send_case(int c, long n, int tag) {
    unsigned char *data = p2p_filled(n, tag);
    MPI_Request r;
    p2p_await(1, tag + SIGNAL);
    if (blocking && c != UNEXPECTED) {
        OK(MPI_Send(data, (int)n, MPI_BYTE, 1, tag, MPI_COMM_WORLD));
        free(data);
        return;
    }
    OK(MPI_Isend(data, (int)n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &r));
    /* Out before its receive is posted; the send itself may wait for it. */
    if (c == UNEXPECTED) p2p_signal(1, tag + SIGNAL);
    OK(MPI_Wait(&r, MPI_STATUS_IGNORE));
    free(data);
}

/* A window of sends of n bytes, more than the fragments hold, received in
 * order once all are out. */
static void window(int rank, long n, int tag) {
    unsigned char *buf = p2p_blank((long)WINDOW * n);
    MPI_Request reqs[WINDOW];
    if (rank == 0) {
        for (int i = 0; i < WINDOW; i++) {
            for (long k = 0; k < n; k++) buf[i * n + k] = p2p_byte(k, i);
            if (blocking) OK(MPI_Send(buf + i * n, (int)n, MPI_BYTE, 1, tag, MPI_COMM_WORLD));
            else OK(MPI_Isend(buf + i * n, (int)n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &reqs[i]));
        }
        if (!blocking) OK(MPI_Waitall(WINDOW, reqs, MPI_STATUSES_IGNORE));
    } else {
        for (int i = 0; i < WINDOW; i++) OK(MPI_Irecv(buf + i * n, (int)n, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &reqs[i]));
        OK(MPI_Waitall(WINDOW, reqs, MPI_STATUSES_IGNORE));
        for (int i = 0; i < WINDOW; i++) CHECK(p2p_intact(buf + i * n, n, i));
    }
    free(buf);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2 && argc >= 2);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    const long pay = atol(argv[1]) - 64;
    CHECK(pay > 1026);
    const long sizes[] = {1024, 1025, 2048, pay - 1, pay, pay + 1};
    const int nsizes = (int)(sizeof sizes / sizeof sizes[0]);
    int tag = 100;
    for (blocking = 0; blocking < 2 && rank < 2; blocking++) {
        for (int s = 0; s < nsizes; s++)
            for (int c = 0; c < NCASES; c++, tag++) {
                if (rank == 0) send_case(c, sizes[s], tag);
                else receive_case(c, sizes[s], tag);
            }
        window(rank, pay, 1);
        window(rank, 8192, 2);
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0)
        printf("p2p_onefrag: %d sizes, %d cases each, windows of %d, nonblocking and blocking\n", nsizes, NCASES,
               WINDOW);
    OK(MPI_Finalize());
    return 0;
}
