// MPI_Gatherv: at the root copies recvcounts and displs (elsewhere null
// arrays pass), then MPI_GathervL.
#include "qvmp/mt_arrays.h"

extern "C" int qvmp_mt_gatherv(int token, const void *sendbuf, int sendcount,
                               MPI_Datatype sendtype, void *recvbuf, const int *recvcounts,
                               const int *displs, MPI_Datatype recvtype, int root, MPI_Comm comm) {
    return qvmp::rooted_call(token, comm, root, 12, recvcounts, displs, [&](long *counts, long *disps) {
        return PMPI_GathervL(sendbuf, sendcount, sendtype, recvbuf, counts, disps, recvtype, root, comm);
    });
}
