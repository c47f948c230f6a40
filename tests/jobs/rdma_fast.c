/* Short messages between ranks 0 and 1, both ways, through every mix of
 * MPI_Send, MPI_Isend, MPI_Recv and MPI_Irecv: streams of equal messages,
 * messages of changing lengths, tags out of order and MPI_ANY_TAG, truncated
 * receives (blocking and nonblocking, with the message already arrived),
 * derived datatypes, empty messages, a ping-pong, and short messages passing
 * a long receive that is still posted.  Every value, status and error code
 * is checked; the program exits non-zero on a wrong one.  Other ranks only
 * take part in the barriers. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

static int rank, fails;

#define CHECK(c)                                                                   \
    do {                                                                           \
        if (!(c)) {                                                                \
            fprintf(stderr, "rank %d: line %d: %s\n", rank, __LINE__, #c);         \
            fails++;                                                               \
        }                                                                          \
    } while (0)

enum { STREAM = 300, LONG = 100000 };

static int class_of(int rc) {
    int c = rc;
    MPI_Error_class(rc, &c);
    return c;
}

static void sender(int to) {
    MPI_Request q;
    long v;
    /* Equal envelopes in a row, each waited for at once. */
    for (long i = 0; i < STREAM; i++) {
        v = i * 7 + 1;
        MPI_Isend(&v, 1, MPI_LONG, to, 1, MPI_COMM_WORLD, &q);
        MPI_Wait(&q, MPI_STATUS_IGNORE);
    }
    /* Changing lengths, blocking sends. */
    char buf[256];
    for (int i = 0; i < STREAM; i++) {
        int n = i % 97;
        for (int k = 0; k < n; k++) buf[k] = (char)(i + k);
        MPI_Send(buf, n, MPI_CHAR, to, 2, MPI_COMM_WORLD);
    }
    /* Tags the receiver takes in the other order, then by MPI_ANY_TAG. */
    for (int t = 10; t < 13; t++) MPI_Send(&t, 1, MPI_INT, to, t, MPI_COMM_WORLD);
    int w = 77;
    MPI_Send(&w, 1, MPI_INT, to, 14, MPI_COMM_WORLD);
    /* Too long for the receive: blocking and nonblocking. */
    for (int k = 0; k < 100; k++) buf[k] = (char)(k + 3);
    MPI_Send(buf, 100, MPI_CHAR, to, 20, MPI_COMM_WORLD);
    MPI_Isend(buf, 100, MPI_CHAR, to, 21, MPI_COMM_WORLD, &q);
    MPI_Wait(&q, MPI_STATUS_IGNORE);
    /* A strided datatype: every other int of 24. */
    int ints[24];
    MPI_Datatype vec;
    MPI_Type_vector(12, 1, 2, MPI_INT, &vec);
    MPI_Type_commit(&vec);
    for (int k = 0; k < 24; k++) ints[k] = k * 3;
    MPI_Send(ints, 1, vec, to, 30, MPI_COMM_WORLD);
    MPI_Isend(ints, 1, vec, to, 31, MPI_COMM_WORLD, &q);
    MPI_Wait(&q, MPI_STATUS_IGNORE);
    MPI_Type_free(&vec);
    /* Empty messages. */
    for (int i = 0; i < 5; i++) {
        MPI_Isend(NULL, 0, MPI_INT, to, 40, MPI_COMM_WORLD, &q);
        MPI_Wait(&q, MPI_STATUS_IGNORE);
    }
    /* Ping-pong. */
    for (int i = 0; i < 200; i++) {
        int x = i;
        MPI_Send(&x, 1, MPI_INT, to, 50, MPI_COMM_WORLD);
        MPI_Recv(&x, 1, MPI_INT, to, 51, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        CHECK(x == i + 1000);
    }
    /* A short message overtaking nothing: the receiver has a long receive
     * posted when the short one comes. */
    static char big[LONG];
    for (int k = 0; k < LONG; k++) big[k] = (char)(k * 13);
    MPI_Barrier(MPI_COMM_WORLD);
    v = 4242;
    MPI_Send(&v, 1, MPI_LONG, to, 60, MPI_COMM_WORLD);
    MPI_Send(big, LONG, MPI_CHAR, to, 61, MPI_COMM_WORLD);
}

static void receiver(int from) {
    MPI_Request q;
    MPI_Status st;
    long v;
    int n, rc;
    for (long i = 0; i < STREAM; i++) {
        MPI_Recv(&v, 1, MPI_LONG, from, 1, MPI_COMM_WORLD, &st);
        CHECK(v == i * 7 + 1 && st.MPI_SOURCE == from && st.MPI_TAG == 1);
    }
    char buf[256];
    for (int i = 0; i < STREAM; i++) {
        int want = i % 97;
        MPI_Irecv(buf, 256, MPI_CHAR, from, 2, MPI_COMM_WORLD, &q);
        MPI_Wait(&q, &st);
        MPI_Get_count(&st, MPI_CHAR, &n);
        CHECK(n == want);
        for (int k = 0; k < want; k++) CHECK(buf[k] == (char)(i + k));
    }
    for (int t = 12; t >= 10; t--) {
        int x = -1;
        MPI_Recv(&x, 1, MPI_INT, from, t, MPI_COMM_WORLD, &st);
        CHECK(x == t && st.MPI_TAG == t);
    }
    int w = 0;
    MPI_Recv(&w, 1, MPI_INT, from, MPI_ANY_TAG, MPI_COMM_WORLD, &st);
    CHECK(w == 77 && st.MPI_TAG == 14);

    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    memset(buf, 0x55, sizeof buf);
    rc = MPI_Recv(buf, 60, MPI_CHAR, from, 20, MPI_COMM_WORLD, &st);
    CHECK(class_of(rc) == MPI_ERR_TRUNCATE);
    MPI_Get_count(&st, MPI_CHAR, &n);
    CHECK(n == 100 && st.MPI_TAG == 20);
    for (int k = 0; k < 60; k++) CHECK(buf[k] == (char)(k + 3));
    CHECK(buf[60] == 0x55);
    /* The message is there before the receive starts: the start succeeds and
     * its completion reports the truncation with the message's status. */
    int flag = 0;
    while (!flag) MPI_Iprobe(from, 21, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE);
    memset(buf, 0x55, sizeof buf);
    rc = MPI_Irecv(buf, 60, MPI_CHAR, from, 21, MPI_COMM_WORLD, &q);
    CHECK(rc == MPI_SUCCESS);
    if (rc == MPI_SUCCESS) {
        rc = MPI_Wait(&q, &st);
        CHECK(class_of(rc) == MPI_ERR_TRUNCATE);
        MPI_Get_count(&st, MPI_CHAR, &n);
        CHECK(n == 100 && st.MPI_TAG == 21 && st.MPI_SOURCE == from);
        for (int k = 0; k < 60; k++) CHECK(buf[k] == (char)(k + 3));
        CHECK(buf[60] == 0x55);
    }
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL);

    int ints[24], flat[12];
    MPI_Datatype vec;
    MPI_Type_vector(12, 1, 2, MPI_INT, &vec);
    MPI_Type_commit(&vec);
    for (int k = 0; k < 24; k++) ints[k] = -1;
    MPI_Recv(ints, 1, vec, from, 30, MPI_COMM_WORLD, &st);
    for (int k = 0; k < 24; k++) CHECK(ints[k] == (k % 2 ? -1 : k * 3));
    MPI_Irecv(flat, 12, MPI_INT, from, 31, MPI_COMM_WORLD, &q);
    MPI_Wait(&q, &st);
    for (int k = 0; k < 12; k++) CHECK(flat[k] == 6 * k);
    MPI_Type_free(&vec);
    for (int i = 0; i < 5; i++) {
        MPI_Recv(NULL, 0, MPI_INT, from, 40, MPI_COMM_WORLD, &st);
        MPI_Get_count(&st, MPI_INT, &n);
        CHECK(n == 0 && st.MPI_TAG == 40);
    }
    for (int i = 0; i < 200; i++) {
        int x = -1;
        MPI_Recv(&x, 1, MPI_INT, from, 50, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        CHECK(x == i);
        x += 1000;
        MPI_Send(&x, 1, MPI_INT, from, 51, MPI_COMM_WORLD);
    }
    static char big[LONG];
    MPI_Irecv(big, LONG, MPI_CHAR, from, 61, MPI_COMM_WORLD, &q);
    MPI_Barrier(MPI_COMM_WORLD);
    v = 0;
    MPI_Recv(&v, 1, MPI_LONG, from, 60, MPI_COMM_WORLD, &st);
    CHECK(v == 4242);
    MPI_Wait(&q, &st);
    for (int k = 0; k < LONG; k++)
        if (big[k] != (char)(k * 13)) {
            CHECK(big[k] == (char)(k * 13));
            break;
        }
}

int main(int argc, char **argv) {
    int size;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    for (int round = 0; round < 2; round++) {
        int from = round, to = 1 - round;
        if (rank == from) sender(to);
        else if (rank == to) receiver(from);
        else MPI_Barrier(MPI_COMM_WORLD);
        MPI_Barrier(MPI_COMM_WORLD);
    }
    int all = 0;
    MPI_Allreduce(&fails, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0 && all == 0) printf("rdma fast paths between %d ranks: ok\n", size);
    MPI_Finalize();
    return all != 0;
}
