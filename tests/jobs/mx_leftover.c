/* A receive from an MX peer left pending at MPI_Finalize is cancelled there
 * with a warning, and the job ends instead of waiting for it. */
#include "p2p_util.h"

int main(int argc, char **argv) {
    int rank, size, x = -1;
    MPI_Request r = MPI_REQUEST_NULL;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    if (rank == 0) OK(MPI_Irecv(&x, 1, MPI_INT, 1, 5, MPI_COMM_WORLD, &r));
    OK(MPI_Barrier(MPI_COMM_WORLD));
    OK(MPI_Finalize());
    CHECK(x == -1);
    if (rank == 0) printf("rank 0 finalized\n");
    return 0;
}
