/* A routine whose implementation is not in the build reports an internal
 * error; under MPI_ERRORS_ARE_FATAL the process exits with class 16. */
#include <mpi.h>

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    MPI_Win_fence(0, MPI_WIN_NULL);
    return 0; /* not reached */
}
