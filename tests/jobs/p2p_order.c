/* Order between one pair with many messages in flight.  Rank 0 starts a long
 * run of nonblocking sends of mixed sizes to rank 1 on one tag, then adds
 * blocking standard and synchronous sends behind them while the first are
 * still pending; rank 1 receives everything on that tag, alternating blocking
 * and nonblocking receives, and checks that message i arrives i-th, intact. */
#include "p2p_util.h"

#define NISEND 300
#define NBLOCK 60
#define TAG 3

static int msg_len(int i) {
    static const int lens[] = {4, 1024, 1025, 16 * 1024 + 1, 8, 100000, 1020};
    return lens[i % 7];
}

static unsigned char *message(int i) {
    unsigned char *m = p2p_filled(msg_len(i), i);
    memcpy(m, &i, sizeof i);
    return m;
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    int total = NISEND + NBLOCK;
    if (rank == 0) {
        MPI_Request reqs[NISEND];
        unsigned char *msgs[NISEND];
        for (int i = 0; i < NISEND; i++) {
            msgs[i] = message(i);
            OK(MPI_Isend(msgs[i], msg_len(i), MPI_BYTE, 1, TAG, MPI_COMM_WORLD, &reqs[i]));
        }
        for (int i = NISEND; i < total; i++) {
            unsigned char *m = message(i);
            if (i % 5 == 0)
                OK(MPI_Ssend(m, msg_len(i), MPI_BYTE, 1, TAG, MPI_COMM_WORLD));
            else
                OK(MPI_Send(m, msg_len(i), MPI_BYTE, 1, TAG, MPI_COMM_WORLD));
            free(m);
        }
        OK(MPI_Waitall(NISEND, reqs, MPI_STATUSES_IGNORE));
        for (int i = 0; i < NISEND; i++) {
            CHECK(reqs[i] == MPI_REQUEST_NULL);
            free(msgs[i]);
        }
    } else if (rank == 1) {
        unsigned char *buf = p2p_blank(100000);
        for (int i = 0; i < total; i++) {
            MPI_Status st;
            int count = -1, index = -1;
            if (i % 2) {
                OK(MPI_Recv(buf, 100000, MPI_BYTE, 0, TAG, MPI_COMM_WORLD, &st));
            } else {
                MPI_Request r;
                OK(MPI_Irecv(buf, 100000, MPI_BYTE, 0, TAG, MPI_COMM_WORLD, &r));
                OK(MPI_Wait(&r, &st));
            }
            OK(MPI_Get_count(&st, MPI_BYTE, &count));
            memcpy(&index, buf, sizeof index);
            if (index != i) fprintf(stderr, "expected message %d, got %d\n", i, index);
            CHECK(index == i);
            CHECK(count == msg_len(i));
            unsigned char *expect = message(i);
            CHECK(memcmp(buf, expect, (size_t)count) == 0);
            free(expect);
        }
        free(buf);
    }
    OK(MPI_Finalize());
    return 0;
}
