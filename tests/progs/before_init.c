/* A call before MPI_Init is refused and ends the process with status 15. */
#include <mpi.h>

int main(void)
{
    int rank = -1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return 0; /* not reached */
}
