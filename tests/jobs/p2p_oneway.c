/* One-way streams and a ping-pong of long messages between a pair, the
 * traffic whose copy road the receiver advises: rank 0 starts windows of
 * nonblocking sends of 64 KiB to 4 MiB to rank 1, which receives each window
 * in order and checks every message intact and in its place; then the two
 * bounce one long message back and forth.  Every sixteenth such send tries
 * the road not advised, so both roads carry messages of one stream whatever
 * the advice. */
#include "p2p_util.h"

#define TAG 5
#define ROUNDS 3
#define BOUNCES 40

static const long sizes[] = {64 * 1024, 96 * 1024 + 5, 1024 * 1024, 4 * 1024 * 1024};
#define NSIZES ((int)(sizeof sizes / sizeof sizes[0]))

/* At most 16 MiB in flight per window. */
static int window_of(long len) {
    long w = 16L * 1024 * 1024 / len;
    return w > 16 ? 16 : (int)w;
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    if (rank < 2) {
        for (int s = 0; s < NSIZES; s++) {
            long len = sizes[s];
            int w = window_of(len);
            unsigned char *bufs[16];
            MPI_Request reqs[16];
            for (int round = 0; round < ROUNDS; round++) {
                for (int i = 0; i < w; i++) {
                    int seed = s * 100 + round * 16 + i;
                    if (rank == 0) {
                        bufs[i] = p2p_filled(len, seed);
                        OK(MPI_Isend(bufs[i], (int)len, MPI_BYTE, 1, TAG, MPI_COMM_WORLD, &reqs[i]));
                    } else {
                        bufs[i] = p2p_blank(len);
                        OK(MPI_Irecv(bufs[i], (int)len, MPI_BYTE, 0, TAG, MPI_COMM_WORLD, &reqs[i]));
                    }
                }
                MPI_Status st[16];
                OK(MPI_Waitall(w, reqs, st));
                for (int i = 0; i < w; i++) {
                    if (rank == 1) {
                        int count = -1;
                        OK(MPI_Get_count(&st[i], MPI_BYTE, &count));
                        CHECK(count == len);
                        CHECK(p2p_intact(bufs[i], len, s * 100 + round * 16 + i));
                    }
                    free(bufs[i]);
                }
                /* The window's end, as osu_bw's acknowledgement. */
                if (rank == 1) p2p_signal(0, TAG + 1);
                else p2p_await(1, TAG + 1);
            }
        }
        long len = 256 * 1024 + 64;
        unsigned char *out = p2p_blank(len), *in = p2p_blank(len);
        for (int k = 0; k < BOUNCES; k++) {
            int seed = 1000 + k;
            if ((k % 2) == rank) {
                for (long i = 0; i < len; i++) out[i] = p2p_byte(i, seed);
                OK(MPI_Send(out, (int)len, MPI_BYTE, 1 - rank, TAG, MPI_COMM_WORLD));
            } else {
                memset(in, 0xee, (size_t)len);
                OK(MPI_Recv(in, (int)len, MPI_BYTE, 1 - rank, TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
                CHECK(p2p_intact(in, len, seed));
            }
        }
        free(out);
        free(in);
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("p2p_oneway: ok\n");
    OK(MPI_Finalize());
    return 0;
}
