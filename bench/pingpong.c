/* Ping-pong latency and streaming bandwidth between ranks 0 and 1.
 *
 *   mpirun -np 2 bench/pingpong [max_bytes [round_trips]]
 *
 * For each size from 0 bytes to max_bytes (4 MiB by default) it reports the
 * one-way time of a ping-pong (half the round trip), the bandwidth of a
 * stream of nonblocking sends in windows of 64 messages, each window closed
 * by a zero-byte reply, and the bandwidth of an exchange: both ranks send a
 * window of 64 messages to each other at once (the bytes of both directions
 * counted).  The stream receives into one area of at most
 * STREAM_AREA bytes that every window reuses (messages beyond it land on the
 * same bytes again, as they carry the same data), and one untimed window a
 * size warms it up: the figure is the transport's, not the page faults' of a
 * fresh area.  Every received message is checked once per size.
 * round_trips, when given, replaces the number of timed round trips of every
 * size (10000 for the smallest) and streams one window a size: a short smoke
 * pass whose figures mean little, for tests. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WINDOW 64
#define STREAM_AREA (8L << 20)

static int fixed_iterations = 0;

static int iterations(long size) {
    if (fixed_iterations > 0) return fixed_iterations;
    if (size <= 4096) return 10000;
    if (size <= 65536) return 2000;
    if (size <= 1048576) return 200;
    return 50;
}

static void fill(unsigned char *p, long n, int seed) {
    for (long i = 0; i < n; i++) p[i] = (unsigned char)(i * 31 + seed);
}

static int check(const unsigned char *p, long n, int seed) {
    for (long i = 0; i < n; i++)
        if (p[i] != (unsigned char)(i * 31 + seed)) return 0;
    return 1;
}

int main(int argc, char **argv) {
    int rank, size;
    long max = argc > 1 ? atol(argv[1]) : 4L << 20;
    if (argc > 2) fixed_iterations = atoi(argv[2]);
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2) {
        if (rank == 0) fprintf(stderr, "pingpong needs two ranks\n");
        MPI_Finalize();
        return 1;
    }
    unsigned char *buf = malloc((size_t)(max > 0 ? max : 1));
    long area = max * WINDOW < STREAM_AREA ? max * WINDOW : (max > STREAM_AREA ? max : STREAM_AREA);
    unsigned char *win = malloc((size_t)(area > 0 ? area : 1));
    MPI_Request reqs[WINDOW];
    int bad = 0;
    MPI_Request xreqs[2 * WINDOW];
    if (rank == 0) printf("%12s %14s %14s %14s\n", "bytes", "one-way us", "stream MB/s", "exchange MB/s");
    for (long n = 0; n <= max; n = n ? n * 2 : 1) {
        int iters = iterations(n);
        int count = (int)n;
        /* Ping-pong; the first exchange is checked and not timed. */
        if (rank < 2) {
            int peer = 1 - rank;
            fill(buf, n, (int)n);
            if (rank == 0) {
                MPI_Send(buf, count, MPI_BYTE, peer, 1, MPI_COMM_WORLD);
                MPI_Recv(buf, count, MPI_BYTE, peer, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            } else {
                memset(buf, 0, (size_t)n);
                MPI_Recv(buf, count, MPI_BYTE, peer, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                if (!check(buf, n, (int)n)) bad = 1;
                MPI_Send(buf, count, MPI_BYTE, peer, 1, MPI_COMM_WORLD);
            }
        }
        double t0 = MPI_Wtime();
        if (rank < 2) {
            int peer = 1 - rank;
            for (int i = 0; i < iters; i++) {
                if (rank == 0) {
                    MPI_Send(buf, count, MPI_BYTE, peer, 2, MPI_COMM_WORLD);
                    MPI_Recv(buf, count, MPI_BYTE, peer, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                } else {
                    MPI_Recv(buf, count, MPI_BYTE, peer, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                    MPI_Send(buf, count, MPI_BYTE, peer, 2, MPI_COMM_WORLD);
                }
            }
        }
        double lat = (MPI_Wtime() - t0) / iters / 2 * 1e6;
        /* Streaming: windows of nonblocking sends, one reply per window. */
        int windows = iters / WINDOW > 4 ? iters / WINDOW : (fixed_iterations > 0 ? 1 : 4);
        long slots = n > 0 && area / n < WINDOW ? area / n : WINDOW;
        if (slots < 1) slots = 1;
        t0 = MPI_Wtime();
        if (rank < 2) {
            /* Window -1 is the untimed warm-up. */
            for (int w = -1; w < windows; w++) {
                if (w == 0) t0 = MPI_Wtime(); /* the warm-up's reply has arrived */
                for (int i = 0; i < WINDOW; i++) {
                    if (rank == 0)
                        MPI_Isend(buf, count, MPI_BYTE, 1, 3, MPI_COMM_WORLD, &reqs[i]);
                    else
                        MPI_Irecv(win + (size_t)(i % slots) * (size_t)n, count, MPI_BYTE, 0, 3,
                                  MPI_COMM_WORLD, &reqs[i]);
                }
                MPI_Waitall(WINDOW, reqs, MPI_STATUSES_IGNORE);
                if (rank == 0)
                    MPI_Recv(NULL, 0, MPI_BYTE, 1, 4, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                else
                    MPI_Send(NULL, 0, MPI_BYTE, 0, 4, MPI_COMM_WORLD);
            }
        }
        double secs = MPI_Wtime() - t0;
        if (rank == 1 && !check(win + (size_t)((WINDOW - 1) % slots) * (size_t)n, n, (int)n)) bad = 1;
        double mbs = secs > 0 ? (double)n * WINDOW * windows / secs / 1e6 : 0.0;
        /* Exchange: each rank sends a window to the other while receiving
         * one; window -1 is the untimed warm-up, and a zero-byte exchange
         * starts the clock on both sides together. */
        if (rank < 2) {
            int peer = 1 - rank;
            for (int w = -1; w < windows; w++) {
                if (w == 0) {
                    MPI_Sendrecv(NULL, 0, MPI_BYTE, peer, 6, NULL, 0, MPI_BYTE, peer, 6, MPI_COMM_WORLD,
                                 MPI_STATUS_IGNORE);
                    t0 = MPI_Wtime();
                }
                for (int i = 0; i < WINDOW; i++)
                    MPI_Irecv(win + (size_t)(i % slots) * (size_t)n, count, MPI_BYTE, peer, 7, MPI_COMM_WORLD,
                              &xreqs[i]);
                for (int i = 0; i < WINDOW; i++)
                    MPI_Isend(buf, count, MPI_BYTE, peer, 7, MPI_COMM_WORLD, &xreqs[WINDOW + i]);
                MPI_Waitall(2 * WINDOW, xreqs, MPI_STATUSES_IGNORE);
            }
        }
        secs = MPI_Wtime() - t0;
        if (rank == 0 && !check(win + (size_t)((WINDOW - 1) % slots) * (size_t)n, n, (int)n)) bad = 1;
        double xmbs = secs > 0 ? 2.0 * (double)n * WINDOW * windows / secs / 1e6 : 0.0;
        if (rank == 0) printf("%12ld %14.3f %14.1f %14.1f\n", n, lat, mbs, xmbs);
        if (n == 0 && max == 0) break;
    }
    int anybad = bad;
    if (rank == 1) MPI_Send(&bad, 1, MPI_INT, 0, 5, MPI_COMM_WORLD);
    if (rank == 0) MPI_Recv(&anybad, 1, MPI_INT, 1, 5, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    if (rank == 0 && anybad) printf("data check FAILED\n");
    free(buf);
    free(win);
    MPI_Finalize();
    return anybad ? 1 : 0;
}
