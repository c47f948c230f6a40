// MPI_Alltoallw: copies the count and displacement arrays as MPI_Alltoallv
// does; the datatype arrays pass through.  Then MPI_AlltoallwL.
#include "qvmp/mt_arrays.h"

extern "C" int qvmp_mt_alltoallw(int token, const void *sendbuf, const int *sendcounts,
                                 const int *sdispls, const MPI_Datatype *sendtypes, void *recvbuf,
                                 const int *recvcounts, const int *rdispls,
                                 const MPI_Datatype *recvtypes, MPI_Comm comm) {
    return qvmp::exchange_call(token, comm, 23, sendbuf == MPI_IN_PLACE, sendcounts, sdispls, recvcounts, rdispls,
                               [&](long *scounts, long *sdisps, long *rcounts, long *rdisps) {
                                   return PMPI_AlltoallwL(sendbuf, scounts, sdisps, sendtypes, recvbuf, rcounts,
                                                          rdisps, recvtypes, comm);
                               });
}
