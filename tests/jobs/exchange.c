/* Every pair of ranks exchanges one message of each size class in both
 * directions, with contents checked; then many small messages in flight
 * between every pair, received in order. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char pattern(int from, int to, long i) { return (unsigned char)(from * 31 + to * 7 + i * 13); }

int main(int argc, char **argv)
{
    static const long sizes[] = {0, 1, 1024, 1025, 16257, 65536, 4L << 20};
    const int nsizes = sizeof sizes / sizeof sizes[0];
    int rank, size, bad = 0;

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    unsigned char *sbuf = malloc(4L << 20), *rbuf = malloc((4L << 20) + 16);
    for (int s = 0; s < nsizes; s++) {
        long n = sizes[s];
        for (int peer = 0; peer < size; peer++) {
            if (peer == rank) continue;
            for (long i = 0; i < n; i++) sbuf[i] = pattern(rank, peer, i);
            memset(rbuf, 0xee, n + 16);
            MPI_Status st;
            int count = -1;
            MPI_Sendrecv(sbuf, (int)n, MPI_BYTE, peer, s, rbuf, (int)n + 16, MPI_BYTE, peer, s,
                         MPI_COMM_WORLD, &st);
            MPI_Get_count(&st, MPI_BYTE, &count);
            if (count != n || st.MPI_SOURCE != peer || st.MPI_TAG != s) {
                fprintf(stderr, "rank %d: size %ld from %d: count %d source %d tag %d\n", rank, n,
                        peer, count, st.MPI_SOURCE, st.MPI_TAG);
                bad++;
            }
            for (long i = 0; i < n && bad < 10; i++)
                if (rbuf[i] != pattern(peer, rank, i)) {
                    fprintf(stderr, "rank %d: size %ld from %d: byte %ld wrong\n", rank, n, peer, i);
                    bad++;
                    break;
                }
            if (rbuf[n] != 0xee) {
                fprintf(stderr, "rank %d: size %ld from %d: written past the message\n", rank, n, peer);
                bad++;
            }
        }
    }
    /* many messages in flight between every pair */
    enum { NMSG = 200 };
    MPI_Request *reqs = malloc(sizeof(MPI_Request) * 2 * NMSG * size);
    int *in = malloc(sizeof(int) * NMSG * size), *out = malloc(sizeof(int) * NMSG * size);
    int nreq = 0;
    for (int peer = 0; peer < size; peer++)
        for (int k = 0; k < NMSG; k++) {
            out[peer * NMSG + k] = rank * 100000 + k;
            MPI_Irecv(&in[peer * NMSG + k], 1, MPI_INT, peer, 7, MPI_COMM_WORLD, &reqs[nreq++]);
            MPI_Isend(&out[peer * NMSG + k], 1, MPI_INT, peer, 7, MPI_COMM_WORLD, &reqs[nreq++]);
        }
    MPI_Waitall(nreq, reqs, MPI_STATUSES_IGNORE);
    for (int peer = 0; peer < size; peer++)
        for (int k = 0; k < NMSG; k++)
            if (in[peer * NMSG + k] != peer * 100000 + k) {
                fprintf(stderr, "rank %d: message %d from %d out of order\n", rank, k, peer);
                bad++;
                break;
            }
    free(sbuf);
    free(rbuf);
    free(reqs);
    free(in);
    free(out);
    printf("rank %d of %d: exchange %s\n", rank, size, bad ? "FAILED" : "ok");
    MPI_Finalize();
    return bad ? 1 : 0;
}
