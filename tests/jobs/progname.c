/* A rank's error lines begin with the program's name, whether MPI_Init was
 * given the argument vector ("argv") or not (no argument).  The rank sends to
 * a rank outside the world, which ends it under the default handler. */
#include <mpi.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "argv") == 0)
        MPI_Init(&argc, &argv);
    else
        MPI_Init(NULL, NULL);
    int size = 0, x = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Send(&x, 1, MPI_INT, size + 5, 0, MPI_COMM_WORLD);
    MPI_Finalize();
    return 0;
}
