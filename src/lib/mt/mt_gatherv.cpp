// MPI_Gatherv: at the root copies recvcounts and displs (elsewhere null
// arrays pass), then MPI_GathervL.
#include "qvmp/mt_arrays.h"

extern "C" int qvmp_mt_gatherv(int token, const void *sendbuf, int sendcount,
                               MPI_Datatype sendtype, void *recvbuf, const int *recvcounts,
                               const int *displs, MPI_Datatype recvtype, int root, MPI_Comm comm) {
    int n = 0;
    bool at_root = false;
    if (int rc = qvmp::comm_entries(comm, qvmp::Group::RemoteIfInter, &n)) return rc;
    if (int rc = qvmp::is_root(comm, root, &at_root)) return rc;
    qvmp::WideCopies w(__FILE__);
    long *counts, *disps;
    if (int rc = w.copy(at_root ? n : 0, __LINE__, {{recvcounts, &counts}, {displs, &disps}}))
        return rc;
    return qvmp::locked_call(token, comm, 12, [&] {
        return PMPI_GathervL(sendbuf, sendcount, sendtype, recvbuf, counts, disps, recvtype, root,
                             comm);
    });
}
