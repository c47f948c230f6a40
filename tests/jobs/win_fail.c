/* One-sided failures that end the job: each case runs under the default
 * fatal error handler of windows (or ends a rank on purpose), and the test
 * row checks mpirun's status and what it says.  Argument: the case. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The fatal handler ends the process inside MPI_Win_create: the buffer
 * stays reachable for a leak checker through this global. */
int *plain;

int main(int argc, char **argv) {
    int rank, size;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const char *which = argc > 1 ? argv[1] : "";
    int *mem = NULL, v[4] = {0};
    MPI_Win win;
    if (!strcmp(which, "malloc-base")) {
        /* Window memory not from MPI_Alloc_mem: fatal on the communicator. */
        plain = malloc(64);
        MPI_Win_create(plain, 64, 1, MPI_INFO_NULL, MPI_COMM_WORLD, &win);
        return 0;
    }
    if (!strcmp(which, "too-big")) {
        /* More than the shared heap holds: fatal on MPI_COMM_WORLD. */
        MPI_Alloc_mem((MPI_Aint)1 << 40, MPI_INFO_NULL, &mem);
        return 0;
    }
    MPI_Alloc_mem(4 * sizeof(int), MPI_INFO_NULL, &mem);
    MPI_Win_create(mem, 4 * sizeof(int), 1, MPI_INFO_NULL, MPI_COMM_WORLD, &win);
    int right = (rank + 1) % size;
    if (!strcmp(which, "no-epoch")) {
        if (rank == 0) MPI_Put(v, 1, MPI_INT, right, 0, 1, MPI_INT, win);
    } else if (!strcmp(which, "past-end")) {
        MPI_Win_fence(0, win);
        /* The last byte of the window is fine, one more is not. */
        MPI_Put(v, 1, MPI_BYTE, right, 15, 1, MPI_BYTE, win);
        if (rank == 0) MPI_Put(v, 2, MPI_BYTE, right, 15, 2, MPI_BYTE, win);
    } else if (!strcmp(which, "dies-locked")) {
        /* Rank 1 dies holding the exclusive lock on rank 0; the others wait
         * for it and must not outlive the job. */
        if (rank == 1) {
            MPI_Win_lock(MPI_LOCK_EXCLUSIVE, 0, 0, win);
            MPI_Put(v, 1, MPI_INT, 0, 0, 1, MPI_INT, win);
            MPI_Barrier(MPI_COMM_WORLD);
            _exit(3);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        MPI_Win_lock(MPI_LOCK_EXCLUSIVE, 0, 0, win);
        MPI_Win_unlock(0, win);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Win_free(&win);
    MPI_Free_mem(mem);
    MPI_Finalize();
    return 0;
}
