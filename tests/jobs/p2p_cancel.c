/* Cancel and request free.  A receive that nothing matched is withdrawn and a
 * later message goes to the next receive; a send to oneself that waits in the
 * store disappears; a send to the peer is either withdrawn (and never
 * received) or delivered (and reported normally), which the peer checks; a
 * receive that already matched is not withdrawn; a freed active receive still
 * receives. */
#include "p2p_util.h"

enum { GO = 1000, VERDICT = 1001 };

static int cancelled_of(const MPI_Status *st) {
    int flag = -1;
    OK(MPI_Test_cancelled(st, &flag));
    return flag;
}

static void unmatched_receive(int rank) {
    if (rank == 0) {
        int v = -1;
        MPI_Request r;
        MPI_Status st;
        st.MPI_SOURCE = 1234;
        st.MPI_TAG = 5678;
        OK(MPI_Irecv(&v, 1, MPI_INT, 1, 50, MPI_COMM_WORLD, &r));
        OK(MPI_Cancel(&r));
        OK(MPI_Wait(&r, &st));
        CHECK(r == MPI_REQUEST_NULL);
        CHECK(cancelled_of(&st) == 1);
        CHECK(st.st_count == 0);
        CHECK(st.MPI_SOURCE == 1234 && st.MPI_TAG == 5678); /* left as they were */
        CHECK(v == -1);
        p2p_signal(1, GO);
        OK(MPI_Recv(&v, 1, MPI_INT, 1, 50, MPI_COMM_WORLD, &st));
        CHECK(v == 7 && cancelled_of(&st) == 0);
    } else if (rank == 1) {
        int v = 7;
        p2p_await(0, GO);
        OK(MPI_Send(&v, 1, MPI_INT, 0, 50, MPI_COMM_WORLD));
    }
}

static void send_to_self(int rank, long n) {
    unsigned char *data = p2p_filled(n, 3);
    MPI_Request r;
    MPI_Status st;
    int flag = -1;
    OK(MPI_Isend(data, (int)n, MPI_BYTE, rank, 60, MPI_COMM_WORLD, &r));
    OK(MPI_Cancel(&r));
    OK(MPI_Wait(&r, &st));
    CHECK(cancelled_of(&st) == 1);
    OK(MPI_Iprobe(rank, 60, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE));
    CHECK(flag == 0);
    free(data);
}

/* Rank 0 cancels a send to rank 1 and tells rank 1 whether it went.  The
 * verdict goes to rank `via`: 1 itself, or 2, which passes it on, so that
 * rank 1 waits in MPI_Recv for a third rank, with no receive of its naming
 * the sender, and has to answer the request to cancel all the same
 * (argument "waiting", three ranks or more). */
static void send_to_peer(int rank, long n, int tag, int via) {
    if (rank == 0) {
        unsigned char *data = p2p_filled(n, tag);
        MPI_Request r;
        MPI_Status st;
        OK(MPI_Isend(data, (int)n, MPI_BYTE, 1, tag, MPI_COMM_WORLD, &r));
        OK(MPI_Cancel(&r));
        OK(MPI_Wait(&r, &st));
        int c = cancelled_of(&st);
        CHECK(c == 0 || c == 1);
        if (c) CHECK(st.st_count == 0);
        OK(MPI_Send(&c, 1, MPI_INT, via, VERDICT, MPI_COMM_WORLD));
        free(data);
    } else if (rank == via && rank != 1) {
        int c = -1;
        OK(MPI_Recv(&c, 1, MPI_INT, 0, VERDICT, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        OK(MPI_Send(&c, 1, MPI_INT, 1, VERDICT, MPI_COMM_WORLD));
    } else if (rank == 1) {
        int c = -1, flag = -1;
        OK(MPI_Recv(&c, 1, MPI_INT, via == 1 ? 0 : via, VERDICT, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        if (c) {
            OK(MPI_Iprobe(0, tag, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE));
            CHECK(flag == 0);
        } else {
            unsigned char *buf = p2p_blank(n);
            MPI_Status st;
            int count = -1;
            OK(MPI_Recv(buf, (int)n, MPI_BYTE, 0, tag, MPI_COMM_WORLD, &st));
            OK(MPI_Get_count(&st, MPI_BYTE, &count));
            CHECK(count == n && p2p_intact(buf, n, tag));
            free(buf);
        }
    }
}

static void matched_receive(int rank) {
    if (rank == 0) {
        int v = -1, flag = 0;
        MPI_Request r;
        MPI_Status st;
        OK(MPI_Irecv(&v, 1, MPI_INT, 1, 70, MPI_COMM_WORLD, &r));
        p2p_signal(1, GO);
        while (!flag) {
            int none = 0;
            OK(MPI_Iprobe(1, 77, MPI_COMM_WORLD, &none, MPI_STATUS_IGNORE));
            OK(MPI_Request_get_status(r, &flag, &st));
        }
        OK(MPI_Cancel(&r));
        OK(MPI_Wait(&r, &st));
        CHECK(cancelled_of(&st) == 0 && v == 70 && st.MPI_TAG == 70);
    } else if (rank == 1) {
        int v = 70;
        p2p_await(0, GO);
        OK(MPI_Send(&v, 1, MPI_INT, 0, 70, MPI_COMM_WORLD));
    }
}

static void freed_receive(int rank) {
    if (rank == 0) {
        int v = -1, w = -1;
        MPI_Request r;
        OK(MPI_Irecv(&v, 1, MPI_INT, 1, 80, MPI_COMM_WORLD, &r));
        OK(MPI_Request_free(&r));
        CHECK(r == MPI_REQUEST_NULL);
        p2p_signal(1, GO);
        /* The message behind it from the same sender arrives later. */
        OK(MPI_Recv(&w, 1, MPI_INT, 1, 81, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        CHECK(w == 81 && v == 80);
        OK(MPI_Request_free(&r)); /* the null handle: nothing to do */
    } else if (rank == 1) {
        int v = 80, w = 81;
        p2p_await(0, GO);
        OK(MPI_Send(&v, 1, MPI_INT, 0, 80, MPI_COMM_WORLD));
        OK(MPI_Send(&w, 1, MPI_INT, 0, 81, MPI_COMM_WORLD));
    }
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    unmatched_receive(rank);
    send_to_self(rank, 4);
    send_to_self(rank, 5000);
    for (int s = 0; s < P2P_NSIZES; s++) send_to_peer(rank, p2p_sizes[s], 200 + s, 1);
    if (argc > 1 && strcmp(argv[1], "waiting") == 0 && size >= 3)
        for (int s = 0; s < P2P_NSIZES; s++) send_to_peer(rank, p2p_sizes[s], 300 + s, 2);
    matched_receive(rank);
    freed_receive(rank);
    OK(MPI_Finalize());
    return 0;
}
