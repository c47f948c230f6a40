/* The cost of a switch of copy road inside a one-way stream of long messages.
 *
 *   mpirun -np 2 bench/roadswitch [bytes [windows [period [mode]]]]
 *
 * Rank 0 streams windows of 64 MPI_Isend of `bytes` (128 KiB by default) to
 * rank 1, which posts 64 MPI_Irecv per window; a zero-byte reply closes each
 * window.  Every `period`-th window (8 by default) switches road: rank 0
 * first posts two receives from rank 1, which rank 1 matches after the
 * window, and a sender with two receives from its peer under way sends by
 * single copy (src/include/device/qvmp/shm/copyroad.h).  With mode 1 only the
 * window's first message switches: rank 0 waits for the two replies right
 * after its first send, and rank 1 sends them once that message is in.
 * With a period of 1 every window switches (a stream by single copy).
 *
 * Rank 0 times each window, from its first send to the reply, and prints
 * the median, fastest and slowest window of each kind (plain windows, the
 * switching ones, and the plain ones right after a switch), with the
 * median's cost per message.  Two windows warm up untimed. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WINDOW 64

enum { PLAIN, SWITCH, AFTER, KINDS };
static const char *kind_name[KINDS] = {"plain", "switching", "after switch"};

static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    int rank, size;
    long bytes = argc > 1 ? atol(argv[1]) : 131072;
    long windows = argc > 2 ? atol(argv[2]) : 400;
    long period = argc > 3 ? atol(argv[3]) : 8;
    int mode = argc > 4 ? atoi(argv[4]) : 0;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2 || bytes < 1 || bytes > (1L << 30) || windows < 1 || period < 1 || mode < 0 || mode > 1) {
        if (rank == 0)
            fprintf(stderr, "roadswitch needs two ranks, 1 <= bytes <= 1G, windows >= 1, period >= 1, mode 0 or 1\n");
        MPI_Finalize();
        return 1;
    }
    char *buf = malloc((size_t)bytes);
    double *t[KINDS];
    long n[KINDS] = {0, 0, 0};
    for (int k = 0; k < KINDS; k++) t[k] = malloc(sizeof(double) * (size_t)windows);
    if (!buf || !t[PLAIN] || !t[SWITCH] || !t[AFTER]) {
        fprintf(stderr, "roadswitch: out of memory\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    memset(buf, rank + 1, (size_t)bytes);
    MPI_Request reqs[WINDOW], side[2];
    int note[2] = {0, 0};
    int prev_switched = 0;
    if (rank < 2) {
        for (long w = -2; w < windows; w++) {
            int sw = w >= 0 && (w + 1) % period == 0;
            double t0 = MPI_Wtime();
            if (rank == 0) {
                if (sw) {
                    MPI_Irecv(&note[0], 1, MPI_INT, 1, 3, MPI_COMM_WORLD, &side[0]);
                    MPI_Irecv(&note[1], 1, MPI_INT, 1, 3, MPI_COMM_WORLD, &side[1]);
                }
                for (int i = 0; i < WINDOW; i++) {
                    MPI_Isend(buf, (int)bytes, MPI_BYTE, 1, 1, MPI_COMM_WORLD, &reqs[i]);
                    if (sw && mode == 1 && i == 0) MPI_Waitall(2, side, MPI_STATUSES_IGNORE);
                }
                MPI_Waitall(WINDOW, reqs, MPI_STATUSES_IGNORE);
                if (sw && mode == 0) MPI_Waitall(2, side, MPI_STATUSES_IGNORE);
                MPI_Recv(NULL, 0, MPI_BYTE, 1, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                double dt = MPI_Wtime() - t0;
                if (w >= 0) {
                    int k = sw ? SWITCH : prev_switched ? AFTER : PLAIN;
                    t[k][n[k]++] = dt;
                }
                prev_switched = sw;
            } else {
                for (int i = 0; i < WINDOW; i++)
                    MPI_Irecv(buf, (int)bytes, MPI_BYTE, 0, 1, MPI_COMM_WORLD, &reqs[i]);
                if (sw && mode == 1) {
                    MPI_Wait(&reqs[0], MPI_STATUS_IGNORE);
                    MPI_Send(&note[0], 1, MPI_INT, 0, 3, MPI_COMM_WORLD);
                    MPI_Send(&note[1], 1, MPI_INT, 0, 3, MPI_COMM_WORLD);
                }
                MPI_Waitall(WINDOW, reqs, MPI_STATUSES_IGNORE);
                if (sw && mode == 0) {
                    MPI_Send(&note[0], 1, MPI_INT, 0, 3, MPI_COMM_WORLD);
                    MPI_Send(&note[1], 1, MPI_INT, 0, 3, MPI_COMM_WORLD);
                }
                MPI_Send(NULL, 0, MPI_BYTE, 0, 2, MPI_COMM_WORLD);
            }
        }
    }
    if (rank == 0) {
        printf("%ld bytes, windows of %d, every %ld. window switching (%s)\n", bytes, WINDOW, period,
               mode == 1 ? "its first message" : "all its messages");
        printf("%-13s %7s %12s %12s %12s %14s\n", "window", "count", "median us", "fastest us", "slowest us",
               "us/message");
        for (int k = 0; k < KINDS; k++) {
            if (n[k] == 0) continue;
            qsort(t[k], (size_t)n[k], sizeof(double), cmp_double);
            double med = n[k] % 2 ? t[k][n[k] / 2] : (t[k][n[k] / 2 - 1] + t[k][n[k] / 2]) / 2;
            printf("%-13s %7ld %12.1f %12.1f %12.1f %14.2f\n", kind_name[k], n[k], med * 1e6, t[k][0] * 1e6,
                   t[k][n[k] - 1] * 1e6, med * 1e6 / WINDOW);
        }
    }
    for (int k = 0; k < KINDS; k++) free(t[k]);
    free(buf);
    MPI_Finalize();
    return 0;
}
