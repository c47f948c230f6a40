/* Leak checking (MPI_FLAGS l and L).  "clean" exchanges messages with every
 * transport road and frees everything it made: no leak may be reported.  The
 * other modes leave one library object behind on purpose: "type" a committed
 * datatype, "irecv" a posted receive. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

static int clean(void) {
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int next = (rank + 1) % size, prev = (rank + size - 1) % size;
    static int big_out[20000], big_in[20000];
    for (int i = 0; i < 20000; i++) big_out[i] = rank * 7 + i;
    int small = rank, got = -1;
    MPI_Request rq[4];
    MPI_Irecv(&got, 1, MPI_INT, prev, 1, MPI_COMM_WORLD, &rq[0]);
    MPI_Irecv(big_in, 20000, MPI_INT, prev, 2, MPI_COMM_WORLD, &rq[1]);
    MPI_Isend(&small, 1, MPI_INT, next, 1, MPI_COMM_WORLD, &rq[2]);
    MPI_Isend(big_out, 20000, MPI_INT, next, 2, MPI_COMM_WORLD, &rq[3]);
    MPI_Waitall(4, rq, MPI_STATUSES_IGNORE);
    if (got != prev || big_in[19999] != prev * 7 + 19999) {
        printf("rank %d: wrong data\n", rank);
        return 1;
    }
    MPI_Datatype t;
    MPI_Type_vector(3, 1, 2, MPI_INT, &t);
    MPI_Type_commit(&t);
    int v[6] = {rank, -1, rank, -1, rank, -1}, w[6] = {0};
    MPI_Sendrecv(v, 1, t, next, 3, w, 1, t, prev, 3, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Type_free(&t);
    if (w[0] != prev || w[4] != prev) {
        printf("rank %d: wrong vector data\n", rank);
        return 1;
    }
    MPI_Request p;
    MPI_Send_init(&small, 1, MPI_INT, rank, 4, MPI_COMM_WORLD, &p);
    MPI_Start(&p);
    MPI_Recv(&got, 1, MPI_INT, rank, 4, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    MPI_Wait(&p, MPI_STATUS_IGNORE);
    MPI_Request_free(&p);
    return 0;
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    const char *mode = argc > 1 ? argv[1] : "clean";
    int rc = 0;
    if (!strcmp(mode, "clean")) {
        rc = clean();
    } else if (!strcmp(mode, "type")) {
        MPI_Datatype t;
        MPI_Type_contiguous(4, MPI_INT, &t);
        MPI_Type_commit(&t);
    } else if (!strcmp(mode, "irecv")) {
        static int x;
        MPI_Request r;
        MPI_Irecv(&x, 1, MPI_INT, 0, 77, MPI_COMM_SELF, &r);
    }
    MPI_Finalize();
    return rc;
}
