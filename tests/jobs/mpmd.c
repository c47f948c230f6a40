/* One rank of a job of several programs: every rank sends its program's
 * name (argv[1]) and MPI_APPNUM to rank 0, which prints them in rank order, then all
 * exchange with their neighbours to show the world is one. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    char name[32] = "?";
    int *appnum = NULL, flag = 0;
    MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_APPNUM, &appnum, &flag);
    if (argc > 1) snprintf(name, sizeof name, "%s%d", argv[1], flag ? *appnum : -1);
    if (rank == 0) {
        char line[1024];
        int at = snprintf(line, sizeof line, "mpmd: %d ranks:", size);
        for (int r = 0; r < size; r++) {
            char other[32];
            if (r == 0) memcpy(other, name, sizeof other);
            else MPI_Recv(other, sizeof other, MPI_CHAR, r, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            if (at < (int)sizeof line) at += snprintf(line + at, sizeof line - (size_t)at, " %s", other);
        }
        printf("%s\n", line);
    } else {
        MPI_Send(name, sizeof name, MPI_CHAR, 0, 0, MPI_COMM_WORLD);
    }
    int token = rank, got = -1;
    MPI_Sendrecv(&token, 1, MPI_INT, (rank + 1) % size, 1, &got, 1, MPI_INT, (rank + size - 1) % size, 1,
                 MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    int ok = got == (rank + size - 1) % size, all = 0;
    MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
    if (rank == 0) printf("mpmd: %s\n", all ? "ring ok" : "ring WRONG");
    MPI_Finalize();
    return all ? 0 : 1;
}
