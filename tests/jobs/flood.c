/* Many messages in flight: every rank starts a flood of messages to the next
 * rank of the ring, then a marker, and takes the marker from the previous
 * rank before it posts a single receive, so that the whole flood arrives
 * unexpected.  On the daemon-forwarded transport this runs the senders out of
 * credits and the pool out of slots, which the receivers must give back; on
 * TCP it fills the streams.  Sizes mix short, fragment-sized and long
 * messages; every message is checked for order, length and contents. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

#define FLOOD 1500

static long size_of(int i) { return i % 100 == 99 ? 20000 + i : (long)(i * 37) % 2100; }

static unsigned char value(int from, int i, long k) { return (unsigned char)(from * 29 + i * 7 + k * 13); }

int main(int argc, char **argv) {
    int rank, np, bad = 0;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &np);
    int next = (rank + 1) % np, prev = (rank + np - 1) % np;
    MPI_Request *reqs = malloc(sizeof(MPI_Request) * (FLOOD + 1));
    unsigned char **out = malloc(sizeof(unsigned char *) * FLOOD);
    for (int i = 0; i < FLOOD; i++) {
        long n = size_of(i);
        out[i] = malloc((size_t)n + 1);
        for (long k = 0; k < n; k++) out[i][k] = value(rank, i, k);
        MPI_Isend(out[i], (int)n, MPI_BYTE, next, 1, MPI_COMM_WORLD, &reqs[i]);
    }
    int marker = rank;
    MPI_Isend(&marker, 1, MPI_INT, next, 2, MPI_COMM_WORLD, &reqs[FLOOD]);
    int got = -1;
    MPI_Recv(&got, 1, MPI_INT, prev, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (got != prev) {
        fprintf(stderr, "rank %d: marker %d from %d\n", rank, got, prev);
        bad = 1;
    }
    unsigned char *in = malloc(40000);
    for (int i = 0; i < FLOOD && !bad; i++) {
        long n = size_of(i);
        MPI_Status st;
        int count = -1;
        MPI_Recv(in, 40000, MPI_BYTE, prev, 1, MPI_COMM_WORLD, &st);
        MPI_Get_count(&st, MPI_BYTE, &count);
        if (count != n) {
            fprintf(stderr, "rank %d: message %d from %d has %d bytes, expected %ld\n", rank, i, prev, count, n);
            bad = 1;
        }
        for (long k = 0; k < n && !bad; k++)
            if (in[k] != value(prev, i, k)) {
                fprintf(stderr, "rank %d: message %d from %d: byte %ld wrong\n", rank, i, prev, k);
                bad = 1;
            }
    }
    MPI_Waitall(FLOOD + 1, reqs, MPI_STATUSES_IGNORE);
    for (int i = 0; i < FLOOD; i++) free(out[i]);
    free(out);
    free(in);
    free(reqs);
    printf("rank %d: flood of %d messages: %s\n", rank, FLOOD, bad ? "FAILED" : "ok");
    MPI_Finalize();
    return bad;
}
