/* Completion over arrays of mixed requests: null handles, inactive persistent
 * requests, receives and sends (a waitall among them whose requests finish
 * bottom first, then from the top down).  Rank 0 waits and tests; rank 1 sends and
 * receives only when rank 0 tells it to, so every "not yet" is certain. */
#include "p2p_util.h"

enum { GO = 1000, WAITALL_RECVS = 8 };

static void expect_empty(const MPI_Status *st) {
    CHECK(st->MPI_SOURCE == MPI_ANY_SOURCE);
    CHECK(st->MPI_TAG == MPI_ANY_TAG);
    CHECK(st->MPI_ERROR == MPI_SUCCESS);
    CHECK(st->st_cancelled == 0);
    CHECK(st->st_count == 0);
}

static void peer(void) {
    int v;
    /* Waitany: tag 12 first, then tag 11. */
    p2p_await(0, GO);
    v = 12;
    OK(MPI_Send(&v, 1, MPI_INT, 0, 12, MPI_COMM_WORLD));
    p2p_await(0, GO);
    v = 11;
    OK(MPI_Send(&v, 1, MPI_INT, 0, 11, MPI_COMM_WORLD));
    /* Waitsome: take tag 23, send 21 and 22. */
    p2p_await(0, GO);
    OK(MPI_Recv(&v, 1, MPI_INT, 0, 23, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    CHECK(v == 23);
    for (v = 21; v <= 22; v++) OK(MPI_Send(&v, 1, MPI_INT, 0, v, MPI_COMM_WORLD));
    /* Testall: take 32, send 31. */
    p2p_await(0, GO);
    OK(MPI_Recv(&v, 1, MPI_INT, 0, 32, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    v = 31;
    OK(MPI_Send(&v, 1, MPI_INT, 0, 31, MPI_COMM_WORLD));
    /* Waitall: take 60, then send 50 (the bottom of rank 0's array) and the
     * rest from the top down, so that its wait sees the top settle last. */
    OK(MPI_Recv(&v, 1, MPI_INT, 0, 60, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    CHECK(v == 60);
    v = 50;
    OK(MPI_Send(&v, 1, MPI_INT, 0, 50, MPI_COMM_WORLD));
    for (v = 50 + WAITALL_RECVS - 1; v > 50; v--) OK(MPI_Send(&v, 1, MPI_INT, 0, v, MPI_COMM_WORLD));
    /* Request_get_status. */
    v = 41;
    OK(MPI_Send(&v, 1, MPI_INT, 0, 41, MPI_COMM_WORLD));
}

static void waitany_phase(void) {
    int a = 0, b = 0, c = 0, index = -1;
    MPI_Request reqs[5];
    MPI_Status st;
    reqs[0] = MPI_REQUEST_NULL;
    OK(MPI_Recv_init(&c, 1, MPI_INT, 1, 99, MPI_COMM_WORLD, &reqs[1])); /* inactive */
    OK(MPI_Irecv(&a, 1, MPI_INT, 1, 11, MPI_COMM_WORLD, &reqs[2]));
    OK(MPI_Irecv(&b, 1, MPI_INT, 1, 12, MPI_COMM_WORLD, &reqs[3]));
    reqs[4] = MPI_REQUEST_NULL;
    p2p_signal(1, GO);
    OK(MPI_Waitany(5, reqs, &index, &st));
    CHECK(index == 3 && b == 12 && st.MPI_TAG == 12 && st.MPI_SOURCE == 1);
    CHECK(reqs[3] == MPI_REQUEST_NULL && reqs[2] != MPI_REQUEST_NULL);
    p2p_signal(1, GO);
    OK(MPI_Waitany(5, reqs, &index, &st));
    CHECK(index == 2 && a == 11 && st.MPI_TAG == 11);
    /* Nothing active is left: index undefined and the empty status. */
    OK(MPI_Waitany(5, reqs, &index, &st));
    CHECK(index == MPI_UNDEFINED);
    expect_empty(&st);
    OK(MPI_Waitany(0, NULL, &index, &st));
    CHECK(index == MPI_UNDEFINED);
    CHECK(reqs[1] != MPI_REQUEST_NULL);
    OK(MPI_Request_free(&reqs[1]));
    CHECK(reqs[1] == MPI_REQUEST_NULL);
}

static void waitsome_phase(void) {
    int r21 = 0, r22 = 0, s23 = 23, outcount = -1, done = 0;
    int indices[4];
    MPI_Request reqs[4];
    MPI_Status sts[4];
    OK(MPI_Irecv(&r21, 1, MPI_INT, 1, 21, MPI_COMM_WORLD, &reqs[0]));
    OK(MPI_Irecv(&r22, 1, MPI_INT, 1, 22, MPI_COMM_WORLD, &reqs[1]));
    OK(MPI_Isend(&s23, 1, MPI_INT, 1, 23, MPI_COMM_WORLD, &reqs[2]));
    reqs[3] = MPI_REQUEST_NULL;
    p2p_signal(1, GO);
    while (done < 3) {
        OK(MPI_Waitsome(4, reqs, &outcount, indices, sts));
        CHECK(outcount >= 1 && outcount <= 3);
        for (int k = 0; k < outcount; k++) {
            if (k > 0) CHECK(indices[k] > indices[k - 1]);
            CHECK(reqs[indices[k]] == MPI_REQUEST_NULL);
            CHECK(sts[k].MPI_ERROR == MPI_SUCCESS);
            if (indices[k] < 2) CHECK(sts[k].MPI_TAG == 21 + indices[k]);
        }
        done += outcount;
    }
    CHECK(r21 == 21 && r22 == 22);
    OK(MPI_Waitsome(4, reqs, &outcount, indices, sts));
    CHECK(outcount == MPI_UNDEFINED);
}

static void testall_phase(void) {
    int r31 = 0, s32 = 32, flag = -1;
    MPI_Request reqs[3];
    MPI_Status sts[3];
    OK(MPI_Irecv(&r31, 1, MPI_INT, 1, 31, MPI_COMM_WORLD, &reqs[0]));
    OK(MPI_Isend(&s32, 1, MPI_INT, 1, 32, MPI_COMM_WORLD, &reqs[1]));
    reqs[2] = MPI_REQUEST_NULL;
    OK(MPI_Testall(3, reqs, &flag, sts));
    CHECK(flag == 0); /* rank 1 has not been told to send */
    CHECK(reqs[0] != MPI_REQUEST_NULL && reqs[1] != MPI_REQUEST_NULL);
    p2p_signal(1, GO);
    do OK(MPI_Testall(3, reqs, &flag, sts));
    while (!flag);
    CHECK(r31 == 31);
    for (int k = 0; k < 2; k++) {
        CHECK(reqs[k] == MPI_REQUEST_NULL);
        CHECK(sts[k].MPI_ERROR == MPI_SUCCESS);
    }
    CHECK(sts[0].MPI_TAG == 31 && sts[0].MPI_SOURCE == 1);
    expect_empty(&sts[2]);

    /* Only null handles: everything is "done" at once. */
    int index = -1, outcount = -1, indices[3];
    MPI_Status st;
    OK(MPI_Testany(3, reqs, &index, &flag, &st));
    CHECK(flag == 1 && index == MPI_UNDEFINED);
    expect_empty(&st);
    OK(MPI_Testsome(3, reqs, &outcount, indices, sts));
    CHECK(outcount == MPI_UNDEFINED);
    OK(MPI_Test(&reqs[0], &flag, &st));
    CHECK(flag == 1);
    expect_empty(&st);
}

/* Waitall over receives that finish in any order, a null handle and a send
 * that the peer takes first: every request is finished, with its status. */
static void waitall_phase(void) {
    enum { N = WAITALL_RECVS + 2 };
    int got[WAITALL_RECVS], s60 = 60;
    MPI_Request reqs[N];
    MPI_Status sts[N];
    for (int k = 0; k < WAITALL_RECVS; k++) {
        got[k] = -1;
        OK(MPI_Irecv(&got[k], 1, MPI_INT, 1, 50 + k, MPI_COMM_WORLD, &reqs[k]));
    }
    reqs[WAITALL_RECVS] = MPI_REQUEST_NULL;
    OK(MPI_Isend(&s60, 1, MPI_INT, 1, 60, MPI_COMM_WORLD, &reqs[N - 1]));
    OK(MPI_Waitall(N, reqs, sts));
    for (int k = 0; k < WAITALL_RECVS; k++) {
        CHECK(reqs[k] == MPI_REQUEST_NULL);
        CHECK(got[k] == 50 + k);
        CHECK(sts[k].MPI_TAG == 50 + k && sts[k].MPI_SOURCE == 1);
    }
    expect_empty(&sts[WAITALL_RECVS]);
    CHECK(reqs[N - 1] == MPI_REQUEST_NULL);
}

static void get_status_phase(void) {
    int v = 0, flag = 0;
    MPI_Request r;
    MPI_Status st1, st2;
    OK(MPI_Irecv(&v, 1, MPI_INT, 1, 41, MPI_COMM_WORLD, &r));
    /* Request_get_status makes no progress of its own: a probe for a message
     * that never comes drives the engine between looks. */
    for (;;) {
        OK(MPI_Request_get_status(r, &flag, &st1));
        if (flag) break;
        int none = 0;
        OK(MPI_Iprobe(1, 77, MPI_COMM_WORLD, &none, MPI_STATUS_IGNORE));
        CHECK(none == 0);
    }
    CHECK(r != MPI_REQUEST_NULL);
    CHECK(st1.MPI_TAG == 41 && st1.MPI_SOURCE == 1);
    OK(MPI_Wait(&r, &st2));
    CHECK(r == MPI_REQUEST_NULL && v == 41);
    CHECK(st2.MPI_TAG == 41 && st2.st_count == st1.st_count);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    if (rank == 0) {
        waitany_phase();
        waitsome_phase();
        testall_phase();
        waitall_phase();
        get_status_phase();
    } else if (rank == 1) {
        peer();
    }
    OK(MPI_Finalize());
    return 0;
}
