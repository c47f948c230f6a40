/* All-pairs exchange: every rank sends a message of each size to every rank
 * (itself included) and receives one from each, with nonblocking sends and
 * receives posted together, then checks every byte.  Sizes cross the
 * transports' limits: 0, 1, 1024, 1025, 16385 and 4 MiB by default, or those
 * given as arguments.  Exits non-zero on any wrong byte, count or source. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char value(int from, int to, long size, long i) {
    return (unsigned char)(from * 131 + to * 17 + size * 7 + i * 31 + (i >> 8));
}

int main(int argc, char **argv) {
    static const long defaults[] = {0, 1, 1024, 1025, 16385, 4L << 20};
    long sizes[16];
    int nsizes = 0;
    MPI_Init(&argc, &argv);
    for (int i = 1; i < argc && nsizes < 16; i++) sizes[nsizes++] = atol(argv[i]);
    if (nsizes == 0)
        for (int i = 0; i < (int)(sizeof defaults / sizeof defaults[0]); i++) sizes[nsizes++] = defaults[i];
    int rank, np;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &np);
    int bad = 0;
    MPI_Request *reqs = malloc(sizeof(MPI_Request) * 2 * (size_t)np);
    MPI_Status *st = malloc(sizeof(MPI_Status) * 2 * (size_t)np);
    unsigned char **in = malloc(sizeof(unsigned char *) * (size_t)np);
    unsigned char **out = malloc(sizeof(unsigned char *) * (size_t)np);
    for (int s = 0; s < nsizes; s++) {
        long n = sizes[s];
        for (int p = 0; p < np; p++) {
            in[p] = malloc((size_t)n + 1);
            out[p] = malloc((size_t)n + 1);
            for (long i = 0; i < n; i++) {
                out[p][i] = value(rank, p, n, i);
                in[p][i] = (unsigned char)~value(p, rank, n, i);
            }
            in[p][n] = 0x5a;
        }
        /* Receives from everyone, then sends in a rotated order, so that
         * every pair has traffic in both directions at once. */
        for (int p = 0; p < np; p++)
            MPI_Irecv(in[p], (int)n, MPI_BYTE, p, s, MPI_COMM_WORLD, &reqs[p]);
        for (int k = 0; k < np; k++) {
            int p = (rank + k) % np;
            MPI_Isend(out[p], (int)n, MPI_BYTE, p, s, MPI_COMM_WORLD, &reqs[np + p]);
        }
        MPI_Waitall(2 * np, reqs, st);
        for (int p = 0; p < np; p++) {
            int count = -1;
            MPI_Get_count(&st[p], MPI_BYTE, &count);
            if (count != n || st[p].MPI_SOURCE != p || st[p].MPI_TAG != s) {
                fprintf(stderr, "rank %d: size %ld from %d: count %d source %d tag %d\n", rank, n, p, count,
                        st[p].MPI_SOURCE, st[p].MPI_TAG);
                bad = 1;
            }
            for (long i = 0; i < n; i++)
                if (in[p][i] != value(p, rank, n, i)) {
                    fprintf(stderr, "rank %d: size %ld from %d: byte %ld wrong\n", rank, n, p, i);
                    bad = 1;
                    break;
                }
            if (in[p][n] != 0x5a) {
                fprintf(stderr, "rank %d: size %ld from %d: written past the message\n", rank, n, p);
                bad = 1;
            }
            free(in[p]);
            free(out[p]);
        }
    }
    /* Each rank answers for itself: mpirun fails the job when one exits
     * non-zero. */
    printf("rank %d: exchange of %d sizes among %d ranks: %s\n", rank, nsizes, np, bad ? "FAILED" : "ok");
    free(reqs);
    free(st);
    free(in);
    free(out);
    MPI_Finalize();
    return bad;
}
