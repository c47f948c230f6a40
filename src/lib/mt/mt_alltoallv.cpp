// MPI_Alltoallv: copies the send side (unless it is MPI_IN_PLACE) and the
// receive side, then MPI_AlltoallvL.
#include "qvmp/mt_arrays.h"

extern "C" int qvmp_mt_alltoallv(int token, const void *sendbuf, const int *sendcounts,
                                 const int *sdispls, MPI_Datatype sendtype, void *recvbuf,
                                 const int *recvcounts, const int *rdispls, MPI_Datatype recvtype,
                                 MPI_Comm comm) {
    int n = 0;
    if (int rc = qvmp::comm_entries(comm, qvmp::Group::RemoteIfInter, &n)) return rc;
    bool in_place = sendbuf == MPI_IN_PLACE;
    qvmp::WideCopies w(__FILE__);
    long *scounts, *sdisps, *rcounts, *rdisps;
    if (int rc = w.copy(n, __LINE__,
                        {{in_place ? nullptr : sendcounts, &scounts},
                         {in_place ? nullptr : sdispls, &sdisps},
                         {recvcounts, &rcounts},
                         {rdispls, &rdisps}}))
        return rc;
    return qvmp::locked_call(token, comm, 4, [&] {
        return PMPI_AlltoallvL(sendbuf, scounts, sdisps, sendtype, recvbuf, rcounts, rdisps,
                               recvtype, comm);
    });
}
