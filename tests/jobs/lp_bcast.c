/* Job test of MPIQV_LP_Bcast: repeated low-priority broadcasts from every
 * root in turn, contiguous and strided, each member checking what it got.
 * A root's buffer stays untouched until its next call, so each rank cycles
 * through two buffers.  With the argument "early" (one host only) the root
 * returns before any receiver has entered: rank 1 enters only after a token
 * that the root sends once its call has returned.  The last broadcast is
 * left pending for MPI_Finalize to complete. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int MPIQV_LP_Bcast(void *buffer, int count, MPI_Datatype datatype, int root, MPI_Comm comm);

static int rank, size, failures;

static int val(int k, int i) { return k * 7919 + i * 3 + 1; }

static void check(const char *what, int rc) {
    if (rc != MPI_SUCCESS) {
        fprintf(stderr, "rank %d: %s returned %d\n", rank, what, rc);
        exit(2);
    }
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    int early = argc > 1 && strcmp(argv[1], "early") == 0;
    MPI_Datatype vec;
    MPI_Type_vector(100, 1, 2, MPI_INT, &vec);
    MPI_Type_commit(&vec);
    enum { N = 3000 };
    static int bufs[2][2 * N];
    const int iters = 24;
    for (int k = 0; k < iters; k++) {
        int root = k % size, strided = k % 3 == 2;
        int count = strided ? 1 : (k % 2 ? N : 17); /* one vector: 100 ints over 199 */
        int *b = bufs[k % 2];
        int n = strided ? 200 : count;
        for (int i = 0; i < n; i++) b[i] = rank == root ? val(k, i) : -1;
        check("LP_Bcast", MPIQV_LP_Bcast(b, count, strided ? vec : MPI_INT, root, MPI_COMM_WORLD));
        if (rank != root)
            for (int i = 0; i < n; i++) {
                int w = strided && i % 2 ? -1 : val(k, i);
                if (b[i] != w && failures++ < 10)
                    fprintf(stderr, "rank %d: call %d: element %d is %d, expected %d\n", rank, k, i,
                            b[i], w);
            }
        /* a call of nothing in between completes what was pending */
        if (k % 5 == 4) check("LP_Bcast 0", MPIQV_LP_Bcast(NULL, 0, MPI_INT, root, MPI_COMM_WORLD));
    }
    if (early && size > 1) {
        /* the root returns first: rank 1 waits for the root's token */
        int *b = bufs[iters % 2], token = 0;
        for (int i = 0; i < 100; i++) b[i] = rank == 0 ? val(99, i) : -1;
        if (rank == 0) {
            check("LP_Bcast early", MPIQV_LP_Bcast(b, 100, MPI_INT, 0, MPI_COMM_WORLD));
            check("Send token", MPI_Send(&token, 1, MPI_INT, 1, 5, MPI_COMM_WORLD));
        } else {
            if (rank == 1)
                check("Recv token", MPI_Recv(&token, 1, MPI_INT, 0, 5, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
            check("LP_Bcast early", MPIQV_LP_Bcast(b, 100, MPI_INT, 0, MPI_COMM_WORLD));
            for (int i = 0; i < 100; i++)
                if (b[i] != val(99, i) && failures++ < 10)
                    fprintf(stderr, "rank %d: early call: element %d is %d\n", rank, i, b[i]);
        }
    }
    MPI_Type_free(&vec);
    /* the last root's sends (or acknowledgements) are completed here */
    MPI_Finalize();
    if (failures) {
        fprintf(stderr, "rank %d: %d wrong elements\n", rank, failures);
        return 1;
    }
    if (rank == 0) printf("low-priority broadcast: ok on %d ranks\n", size);
    return 0;
}
