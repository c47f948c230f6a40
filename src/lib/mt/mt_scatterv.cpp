// MPI_Scatterv: at the root copies sendcounts and displs (elsewhere null
// arrays pass), then MPI_ScattervL.
#include "qvmp/mt_arrays.h"

extern "C" int qvmp_mt_scatterv(int token, const void *sendbuf, const int *sendcounts,
                                const int *displs, MPI_Datatype sendtype, void *recvbuf,
                                int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
    return qvmp::rooted_call(token, comm, root, 19, sendcounts, displs, [&](long *counts, long *disps) {
        return PMPI_ScattervL(sendbuf, counts, disps, sendtype, recvbuf, recvcount, recvtype, root, comm);
    });
}
