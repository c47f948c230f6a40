/* Message rate of short nonblocking sends between ranks 0 and 1, in the
 * manner of a multiple-bandwidth/message-rate test.
 *
 *   mpirun -np 2 bench/msgrate [bytes [windows [window [blocking [statuses]]]]]
 *
 * Rank 0 posts a window of `window` MPI_Isend (64 by default, at most 64) of
 * `bytes` (8 by default) and waits for them with one MPI_Waitall; rank 1
 * posts as many MPI_Irecv and waits; a zero-byte reply closes each window.
 * With a fourth argument of 1 the window is blocking MPI_Send and MPI_Recv
 * instead; with a fifth argument of 1 MPI_Waitall fills an array of statuses
 * instead of ignoring them.  One untimed window warms up.  It prints the messages per
 * second and the messages sent, so that two runs with different window
 * counts under an instruction counter give the cost of one message as the
 * difference of their counts over the difference of their messages. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WINDOW 64

int main(int argc, char **argv) {
    int rank, size;
    long bytes = argc > 1 ? atol(argv[1]) : 8;
    long windows = argc > 2 ? atol(argv[2]) : 20000;
    int window = argc > 3 ? atoi(argv[3]) : WINDOW;
    int blocking = argc > 4 && atoi(argv[4]) == 1;
    int statuses = argc > 5 && atoi(argv[5]) == 1;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2 || bytes < 0 || windows < 1 || window < 1 || window > WINDOW) {
        if (rank == 0) fprintf(stderr, "msgrate needs two ranks, bytes >= 0, windows >= 1 and 1 <= window <= 64\n");
        MPI_Finalize();
        return 1;
    }
    unsigned char *buf = calloc((size_t)(bytes > 0 ? bytes : 1), WINDOW);
    MPI_Request reqs[WINDOW];
    MPI_Status sts[WINDOW];
    double t0 = 0;
    if (rank < 2) {
        for (long w = -1; w < windows; w++) {
            if (w == 0) t0 = MPI_Wtime();
            for (int i = 0; i < window; i++) {
                unsigned char *p = buf + (size_t)i * (size_t)bytes;
                if (blocking && rank == 0)
                    MPI_Send(p, (int)bytes, MPI_BYTE, 1, 1, MPI_COMM_WORLD);
                else if (blocking)
                    MPI_Recv(p, (int)bytes, MPI_BYTE, 0, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                else if (rank == 0)
                    MPI_Isend(p, (int)bytes, MPI_BYTE, 1, 1, MPI_COMM_WORLD, &reqs[i]);
                else
                    MPI_Irecv(p, (int)bytes, MPI_BYTE, 0, 1, MPI_COMM_WORLD, &reqs[i]);
            }
            if (!blocking) MPI_Waitall(window, reqs, statuses ? sts : MPI_STATUSES_IGNORE);
            if (rank == 0)
                MPI_Recv(NULL, 0, MPI_BYTE, 1, 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            else
                MPI_Send(NULL, 0, MPI_BYTE, 0, 2, MPI_COMM_WORLD);
        }
    }
    double secs = MPI_Wtime() - t0;
    if (rank == 0)
        printf("%ld bytes: %ld messages, %.0f messages/s\n", bytes, windows * window,
               secs > 0 ? (double)(windows * window) / secs : 0.0);
    free(buf);
    MPI_Finalize();
    return 0;
}
