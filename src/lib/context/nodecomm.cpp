// The node-local and node-leader sub-communicators of an intracommunicator.
// Nothing in the library communicates over them; they are built with their
// parent and freed with it.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/comm_setup.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp_codes.h"

namespace {

// A communicator over the listed ranks of comm (MPI_COMM_NULL at the processes
// outside the list).  Results are not tested: a sub-communicator that cannot
// be made stays null.
qvmp_comm *make_sub(qvmp_comm *comm, const int *ranks, int n) {
    MPI_Group g = MPI_GROUP_NULL;
    if (TMPI_Group_incl(comm->group, n, ranks, &g) != 0) return nullptr;
    MPI_Comm sub = MPI_COMM_NULL;
    TMPI_Comm_create(comm, g, &sub);
    TMPI_Group_free(&g);
    return sub;
}

} // namespace

extern "C" int qvmp_comm_make_nodecomms(qvmp_comm *comm) {
    if (!(comm->flags & QVMP_COMM_HOSTORDER) || !comm->host_order) return 0;
    if (comm->flags & QVMP_COMM_INTER) return 0;
    if (comm->node_comm || comm->leader_comm) return 0;
    const int n = comm->size;
    if (n < 1 || comm->rank < 0 || comm->rank >= n) return 0;

    int *local = static_cast<int *>(QVMP_MALLOC(sizeof(int) * size_t(n)));
    int *leaders = static_cast<int *>(QVMP_MALLOC(sizeof(int) * size_t(n)));
    if (!local || !leaders) {
        QVMP_FREE(local);
        QVMP_FREE(leaders);
        return QVMP_ERR_MALLOC;
    }
    const int myhost = comm->procs[comm->rank]->hostid;
    int nlocal = 0, nleaders = 0;
    for (int i = 0; i < n; i++) {
        int r = comm->host_order[i];
        if (comm->procs[r]->hostid == myhost) local[nlocal++] = r;
        if (i == 0 || comm->procs[r]->hostid != comm->procs[comm->host_order[i - 1]]->hostid)
            leaders[nleaders++] = r;
    }

    if (nlocal == n) {
        comm->leader_comm = &qvmp_comm_self; // one host
    } else if (nleaders == n) {
        comm->node_comm = &qvmp_comm_self; // every member alone on its host
    } else {
        comm->node_comm = make_sub(comm, local, nlocal);
        comm->leader_comm = make_sub(comm, leaders, nleaders);
    }
    QVMP_FREE(local);
    QVMP_FREE(leaders);
    return 0;
}
