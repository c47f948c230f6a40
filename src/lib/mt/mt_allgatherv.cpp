// MPI_Allgatherv: copies recvcounts and displs, then MPI_AllgathervL.
#include "qvmp/mt_arrays.h"

// Widens the int counts and displacements to long, then makes the L call inside locked_call.
// Sizing and copying come first, so a failure there returns before locked_call is entered.
extern "C" int qvmp_mt_allgatherv(int token, const void *sendbuf, int sendcount,
                                  MPI_Datatype sendtype, void *recvbuf, const int *recvcounts,
                                  const int *displs, MPI_Datatype recvtype, MPI_Comm comm) {
    int n = 0;
    if (int rc = qvmp::comm_entries(comm, qvmp::Group::RemoteIfInter, &n)) return rc;
    qvmp::WideCopies w(__FILE__);
    long *counts, *disps;
    // The lambda uses counts and disps by reference, so w is kept in scope until locked_call
    // returns.
    if (int rc = w.copy(n, __LINE__, {{recvcounts, &counts}, {displs, &disps}})) return rc;
    return qvmp::locked_call(token, comm, 1, [&] {
        return PMPI_AllgathervL(sendbuf, sendcount, sendtype, recvbuf, counts, disps, recvtype, comm);
    });
}
