/* A routine whose implementation is not in the build reports an internal
 * error; under MPI_ERRORS_ARE_FATAL the process exits with class 16. */
#include <mpi.h>

int main(int argc, char **argv)
{
    MPI_Comm child;
    MPI_Init(&argc, &argv);
    MPI_Comm_spawn("true", MPI_ARGV_NULL, 1, MPI_INFO_NULL, 0, MPI_COMM_SELF, &child,
                   MPI_ERRCODES_IGNORE);
    return 0; /* not reached */
}
