/* Unexpected messages that stay stored while many later ones pass: every
 * rank other than 1 sends rank 1 HELD short messages (tags 1000..), spread
 * through a stream of STREAM messages of tag 1 that rank 1 receives as they
 * come, far more than a peer has slots, then one to be cancelled.  Rank 1
 * then probes the held messages (by tag, and the oldest with any tag),
 * learns whether the cancel took, and receives the held ones newest first,
 * checking every byte.  With "killed", rank 0 ends by SIGKILL after its held
 * messages and half its stream; rank 1 receives with MPI_ERRORS_RETURN until
 * a receive fails, then waits for the launcher to end the job. */
#include "p2p_util.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

enum { HELD = 12, STREAM = 300, T_STREAM = 1, T_DONE = 2, T_HELD = 1000, T_CANCEL = 3000 };

static long held_size(int i) { return i == 3 ? 0 : (long)(i * 97 + 5); }
static int held_seed(int src, int i) { return src * 50 + i; }

static void sender(int killed, int rank) {
    unsigned char *held[HELD];
    int next = 0;
    for (int i = 0; i < HELD; i++) held[i] = p2p_filled(held_size(i) + 1, held_seed(rank, i));
    for (int k = 0; k < STREAM; k++) {
        /* A held message every 25 of the stream: they land in many slots. */
        if (k % 25 == 0 && next < HELD) {
            OK(MPI_Send(held[next], (int)held_size(next), MPI_BYTE, 1, T_HELD + next, MPI_COMM_WORLD));
            next++;
        }
        if (killed && rank == 0 && k == STREAM / 2) {
            printf("rank 0 stops\n");
            fflush(stdout);
            raise(SIGKILL);
        }
        OK(MPI_Send(&k, 1, MPI_INT, 1, T_STREAM, MPI_COMM_WORLD));
    }
    CHECK(next == HELD);
    const int word = 4242 + rank;
    MPI_Request rq;
    int cancelled = 0;
    OK(MPI_Isend(&word, 1, MPI_INT, 1, T_CANCEL, MPI_COMM_WORLD, &rq));
    /* Rank 1 has the message before it can answer this one. */
    OK(MPI_Ssend(NULL, 0, MPI_BYTE, 1, T_DONE, MPI_COMM_WORLD));
    OK(MPI_Cancel(&rq));
    MPI_Status st;
    OK(MPI_Wait(&rq, &st));
    OK(MPI_Test_cancelled(&st, &cancelled));
    OK(MPI_Send(&cancelled, 1, MPI_INT, 1, T_DONE, MPI_COMM_WORLD));
    for (int i = 0; i < HELD; i++) free(held[i]);
}

static void receiver(int killed, int size) {
    for (int src = 0; src < size; src++) {
        if (src == 1) continue;
        for (int k = 0; k < STREAM; k++) {
            int v = -1;
            int rc = MPI_Recv(&v, 1, MPI_INT, src, T_STREAM, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            if (killed && rc != MPI_SUCCESS) {
                printf("rank 1: the receive from the stopped rank failed\n");
                fflush(stdout);
                for (;;) pause();
            }
            CHECK(rc == MPI_SUCCESS && v == k);
        }
        OK(MPI_Recv(NULL, 0, MPI_BYTE, src, T_DONE, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        int cancelled = -1;
        OK(MPI_Recv(&cancelled, 1, MPI_INT, src, T_DONE, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        CHECK(cancelled == 0 || cancelled == 1);
        MPI_Status st;
        int flag = 0, count = -1;
        /* The oldest stored message of src is its first held one. */
        OK(MPI_Probe(src, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
        CHECK(st.MPI_TAG == T_HELD && st.MPI_SOURCE == src);
        for (int i = HELD - 1; i >= 0; i--) {
            OK(MPI_Iprobe(src, T_HELD + i, MPI_COMM_WORLD, &flag, &st));
            OK(MPI_Get_count(&st, MPI_BYTE, &count));
            CHECK(flag && count == held_size(i));
        }
        OK(MPI_Iprobe(src, T_CANCEL, MPI_COMM_WORLD, &flag, &st));
        CHECK(flag == !cancelled);
        if (!cancelled) {
            int word = 0;
            OK(MPI_Recv(&word, 1, MPI_INT, src, T_CANCEL, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
            CHECK(word == 4242 + src);
        }
        for (int i = HELD - 1; i >= 0; i--) {
            unsigned char *buf = p2p_blank(held_size(i) + 1);
            OK(MPI_Recv(buf, (int)held_size(i), MPI_BYTE, src, T_HELD + i, MPI_COMM_WORLD, &st));
            OK(MPI_Get_count(&st, MPI_BYTE, &count));
            CHECK(count == held_size(i) && p2p_intact(buf, held_size(i), held_seed(src, i)));
            free(buf);
        }
        OK(MPI_Iprobe(src, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &st));
        CHECK(!flag);
    }
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    const int killed = argc > 1 && strcmp(argv[1], "killed") == 0;
    if (killed) OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    if (rank == 1)
        receiver(killed, size);
    else
        sender(killed, rank);
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 1) printf("rdma stored messages from %d ranks: ok\n", size - 1);
    OK(MPI_Finalize());
    return 0;
}
