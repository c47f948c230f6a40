/* Cartesian and graph topologies made with reordering: on one host (and
 * where every process counts as a host of its own) no order is cheaper, so
 * every process keeps its rank; a topology smaller than the communicator
 * still takes as many processes as it has nodes.  Under MPI_FLAGS=o rank 0
 * prints the report, which the test row checks. */
#include "p2p_util.h"

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);

    int dims[2] = {0, 0}, periods[2] = {1, 0};
    OK(MPI_Dims_create(size, 2, dims));
    MPI_Comm c;
    OK(MPI_Cart_create(MPI_COMM_WORLD, 2, dims, periods, 1, &c));
    int me, n;
    OK(MPI_Comm_rank(c, &me));
    CHECK(me == rank);
    OK(MPI_Comm_free(&c));

    /* a line over all but the last process */
    int line[1] = {size > 1 ? size - 1 : 1}, open[1] = {0};
    OK(MPI_Cart_create(MPI_COMM_WORLD, 1, line, open, 1, &c));
    CHECK((c != MPI_COMM_NULL) == (rank < line[0]));
    if (c != MPI_COMM_NULL) {
        OK(MPI_Comm_size(c, &n));
        OK(MPI_Comm_rank(c, &me));
        CHECK(n == line[0] && me == rank);
        OK(MPI_Comm_free(&c));
    }

    /* a star around node 0 */
    int index[64], edges[128], k = 0;
    CHECK(size <= 64);
    for (int v = 0; v < size; v++) {
        if (v == 0)
            for (int w = 1; w < size; w++) edges[k++] = w;
        else
            edges[k++] = 0;
        index[v] = k;
    }
    OK(MPI_Graph_create(MPI_COMM_WORLD, size, index, edges, 1, &c));
    OK(MPI_Comm_rank(c, &me));
    CHECK(me == rank);
    OK(MPI_Comm_free(&c));
    printf("rank %d of %d: reorder ok\n", rank, size);
    OK(MPI_Finalize());
    return 0;
}
