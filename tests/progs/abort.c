/* MPI_Abort with the code in TEST_ABORT_CODE (5 when unset), after MPI_Init
 * unless TEST_ABORT_BEFORE_INIT is set. */
#include <mpi.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    const char *c = getenv("TEST_ABORT_CODE");
    int code = c ? (int)strtol(c, NULL, 0) : 5;
    if (!getenv("TEST_ABORT_BEFORE_INIT")) MPI_Init(&argc, &argv);
    MPI_Abort(MPI_COMM_WORLD, code);
    return 99;
}
