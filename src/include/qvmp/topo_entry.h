// What the topology routines share: the first checks of every routine, the
// fetch of a communicator's topology record, attaching a new record, and the
// finishing steps of a communicator that a topology constructor hands to the
// application.  Each returns 0 or a bare error code.
#pragma once
#include "mpi.h"
#include "qvmp/topo.h"

namespace qvmp::topo {

// Not initialised (while checking is on): 399; null: 133; intercommunicator:
// 261.  The null and intercommunicator checks always run.
int check_intra(MPI_Comm comm);
// The record of the given kind on comm; 10 when comm has none of that kind.
int fetch(MPI_Comm comm, int kind, qvmp_topology **out);
// Attaches t to comm under qvmp_topology_keyval; on failure t is released.
int attach(MPI_Comm comm, qvmp_topology *t);
// A zeroed record of the given kind, or null.
qvmp_topology *new_record(int kind);
// Releases a record that was never attached.
void free_record(qvmp_topology *t);
// Passes the lockdown token over comm when the call is outermost (token not
// -1) and qvmp_mtmix is set.
int lockdown_outermost(int token, MPI_Comm comm);
// When the routine in progress is `code`: flag the communicator as made for
// the application, attach its predefined attributes and build its node
// communicators.
int finish_user(MPI_Comm comm, int code);
// The communicator of a new topology over nnodes ranks of comm: its first
// nnodes (the whole group when that is all of it), or the order a reordering
// chose (freed here).  *newcomm is MPI_COMM_NULL in the ranks left out.
int topo_comm(MPI_Comm comm, int nnodes, int *order, MPI_Comm *newcomm);
// Hands a new topology communicator to its creator: attaches t (made for it;
// null when memory was short), finishes it for the routine `code` and sets
// up its collective algorithms.
int topo_install(MPI_Comm comm, qvmp_topology *t, int code);

} // namespace qvmp::topo
