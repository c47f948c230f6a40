// MPI_Scatterv: at the root copies sendcounts and displs (elsewhere null
// arrays pass), then MPI_ScattervL.
#include "qvmp/mt_arrays.h"

extern "C" int qvmp_mt_scatterv(int token, const void *sendbuf, const int *sendcounts,
                                const int *displs, MPI_Datatype sendtype, void *recvbuf,
                                int recvcount, MPI_Datatype recvtype, int root, MPI_Comm comm) {
    int n = 0;
    bool at_root = false;
    if (int rc = qvmp::comm_entries(comm, qvmp::Group::RemoteIfInter, &n)) return rc;
    if (int rc = qvmp::is_root(comm, root, &at_root)) return rc;
    qvmp::WideCopies w(__FILE__);
    long *counts, *disps;
    if (int rc = w.copy(at_root ? n : 0, __LINE__, {{sendcounts, &counts}, {displs, &disps}}))
        return rc;
    return qvmp::locked_call(token, comm, 19, [&] {
        return PMPI_ScattervL(sendbuf, counts, disps, sendtype, recvbuf, recvcount, recvtype, root,
                              comm);
    });
}
