/* A long queue of nonblocking sends behind a full mailbox, cut by cancels.
 * Rank 1 takes nothing from rank 0 until rank 2 says so, so most of rank 0's
 * window waits in its queue while rank 0 cancels some of it (at the front,
 * in the middle, at the end, runs of neighbours), starts more behind the
 * gaps and cancels again.  Every send is either withdrawn or delivered: rank
 * 1 receives with any tag until the closing message, which lists what was
 * withdrawn, and checks that the others came exactly once, in the order they
 * were started, intact.  It needs a mailbox ring of fewer than 20 slots
 * (its row sets 16): a send cancelled from the mailbox asks the receiver. */
#include "p2p_util.h"

enum { WINDOW = 96, MORE = 32, TOTAL = WINDOW + MORE, GO = 1000, END = 1001 };

/* Message i: a short one, every seventh longer than a mailbox slot takes. */
static long msg_len(int i) { return i % 7 == 3 ? 1500 : 1 + i % 24; }

static const int first_cuts[] = {20, 40, 41, 42, 60, 95};
static const int second_cuts[] = {43, 61, 96, 100, 101, 127};

static void cancel_some(MPI_Request *reqs, const int *which, int n) {
    for (int k = 0; k < n; k++) OK(MPI_Cancel(&reqs[which[k]]));
}

static void sender(void) {
    MPI_Request reqs[TOTAL];
    unsigned char *data[TOTAL];
    int withdrawn[TOTAL];
    for (int i = 0; i < TOTAL; i++) data[i] = p2p_filled(msg_len(i), i);
    for (int i = 0; i < WINDOW; i++)
        OK(MPI_Isend(data[i], (int)msg_len(i), MPI_BYTE, 1, i, MPI_COMM_WORLD, &reqs[i]));
    cancel_some(reqs, first_cuts, (int)(sizeof first_cuts / sizeof first_cuts[0]));
    for (int i = WINDOW; i < TOTAL; i++)
        OK(MPI_Isend(data[i], (int)msg_len(i), MPI_BYTE, 1, i, MPI_COMM_WORLD, &reqs[i]));
    cancel_some(reqs, second_cuts, (int)(sizeof second_cuts / sizeof second_cuts[0]));
    p2p_signal(2, GO);
    MPI_Status st[TOTAL];
    OK(MPI_Waitall(TOTAL, reqs, st));
    for (int i = 0; i < TOTAL; i++) {
        OK(MPI_Test_cancelled(&st[i], &withdrawn[i]));
        free(data[i]);
    }
    OK(MPI_Send(withdrawn, TOTAL, MPI_INT, 1, END, MPI_COMM_WORLD));
}

static void receiver(void) {
    int got[TOTAL] = {0};
    int withdrawn[TOTAL];
    int last = -1;
    p2p_await(2, GO);
    unsigned char *buf = p2p_blank(2000);
    for (;;) {
        MPI_Status st;
        int count = -1;
        OK(MPI_Recv(buf, 2000, MPI_BYTE, 0, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
        if (st.MPI_TAG == END) {
            OK(MPI_Get_count(&st, MPI_INT, &count));
            CHECK(count == TOTAL);
            memcpy(withdrawn, buf, sizeof withdrawn);
            break;
        }
        int i = st.MPI_TAG;
        CHECK(i > last && i < TOTAL);
        last = i;
        OK(MPI_Get_count(&st, MPI_BYTE, &count));
        CHECK(count == msg_len(i) && p2p_intact(buf, count, i));
        got[i]++;
    }
    for (int i = 0; i < TOTAL; i++) {
        CHECK(withdrawn[i] == 0 || withdrawn[i] == 1);
        CHECK(got[i] == !withdrawn[i]);
    }
    free(buf);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size == 3);
    if (rank == 0) sender();
    else if (rank == 1) receiver();
    else {
        p2p_await(0, GO);
        p2p_signal(1, GO);
    }
    OK(MPI_Finalize());
    return 0;
}
