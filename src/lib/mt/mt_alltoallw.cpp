// MPI_Alltoallw: copies the count and displacement arrays as MPI_Alltoallv
// does; the datatype arrays pass through.  Then MPI_AlltoallwL.
#include "qvmp/mt_arrays.h"

extern "C" int qvmp_mt_alltoallw(int token, const void *sendbuf, const int *sendcounts,
                                 const int *sdispls, const MPI_Datatype *sendtypes, void *recvbuf,
                                 const int *recvcounts, const int *rdispls,
                                 const MPI_Datatype *recvtypes, MPI_Comm comm) {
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
    return qvmp::locked_call(token, comm, 23, [&] {
        return PMPI_AlltoallwL(sendbuf, scounts, sdisps, sendtypes, recvbuf, rcounts, rdisps,
                               recvtypes, comm);
    });
}
