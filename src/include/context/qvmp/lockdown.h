// The lockdown token: passed through every member of a communicator (both
// groups of an intercommunicator) in one global order, so that the
// processes enter a collective or communicator-building routine in the same
// order.  Taken after the global lock and the communicator's collective lock.
// Each returns 0 or a bare error code.
#pragma once
#include "mpi.h"

extern "C" {
int qvmp_lockdown(MPI_Comm comm);
// The same pass across the two groups of an intercommunicator that
// MPI_Intercomm_create is about to build; the leaders relay over peer_comm.
int qvmp_ilockdown(MPI_Comm local_comm, int local_leader, MPI_Comm peer_comm, int remote_leader,
                   int tag);
// Whether a lockdown of comm that returned 0 has met every member (both
// groups of an intercommunicator): true unless the record lacks its groups.
bool qvmp_lockdown_synchronises(MPI_Comm comm);
// After a lockdown of comm that returned 0 and stands for a barrier: waits,
// giving the lock up, until every member has entered that pass.  Only the
// shared-memory road lets a single-threaded process return before then.
int qvmp_lockdown_meet(MPI_Comm comm);
}
