/* The public generalized-request entry ends the process. */
#include <mpi.h>

int main(int argc, char **argv)
{
    MPI_Request req;
    MPI_Init(&argc, &argv);
    MPI_Grequest_start(0, 0, 0, 0, &req);
    return 0; /* not reached */
}
