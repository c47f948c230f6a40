// MPI_Alltoallv: copies the send side (unless it is MPI_IN_PLACE) and the
// receive side, then MPI_AlltoallvL.
#include "qvmp/mt_arrays.h"

// Hands the four int arrays to exchange_call, which gives the lambda long versions for
// PMPI_AlltoallvL; buffers, datatypes and communicator pass through unchanged.
extern "C" int qvmp_mt_alltoallv(int token, const void *sendbuf, const int *sendcounts,
                                 const int *sdispls, MPI_Datatype sendtype, void *recvbuf,
                                 const int *recvcounts, const int *rdispls, MPI_Datatype recvtype,
                                 MPI_Comm comm) {
    // The in-place test matters because MPI ignores the send counts, displacements and type then,
    // so the caller may leave them unset.
    return qvmp::exchange_call(token, comm, 4, sendbuf == MPI_IN_PLACE, sendcounts, sdispls, recvcounts, rdispls,
                               [&](long *scounts, long *sdisps, long *rcounts, long *rdisps) {
                                   return PMPI_AlltoallvL(sendbuf, scounts, sdisps, sendtype, recvbuf, rcounts,
                                                          rdisps, recvtype, comm);
                               });
}
