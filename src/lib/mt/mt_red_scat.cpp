// MPI_Reduce_scatter: copies recvcounts (one per member of the local
// group), then MPI_Reduce_scatterL.
#include "qvmp/mt_arrays.h"

// Reduces and scatters with the int counts widened to long, returning early, before locked_call is
// entered, if sizing or copying fails.
extern "C" int qvmp_mt_reduce_scatter(int token, const void *sendbuf, void *recvbuf,
                                      const int *recvcounts, MPI_Datatype datatype, MPI_Op op,
                                      MPI_Comm comm) {
    int n = 0;
    // The caller passes no array length, so n has to come from comm before the copy.
    if (int rc = qvmp::comm_entries(comm, qvmp::Group::Local, &n)) return rc;
    qvmp::WideCopies w(__FILE__);
    long *counts;
    if (int rc = w.copy(n, __LINE__, {{recvcounts, &counts}})) return rc;
    return qvmp::locked_call(token, comm, 16, [&] {
        return PMPI_Reduce_scatterL(sendbuf, recvbuf, counts, datatype, op, comm);
    });
}
