// The steps that the cartesian, graph and distributed-graph routines share.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/comm_setup.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/lockdown.h"
#include "qvmp/topo_entry.h"
#include "qvmp_codes.h"

namespace qvmp::topo {

// The order matters: comm->flags is read only once qvmp_check_comm has accepted the handle.
int check_intra(MPI_Comm comm) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(comm)) return bad;
    if (comm->flags & QVMP_COMM_INTER) return QVMP_ERR_COMM_INTER;
    return 0;
}

// Writes *out only on success. The kind test lets callers read the fields of that kind without
// looking at t->kind again. The record still belongs to the communicator, so callers must not free
// it.
int fetch(MPI_Comm comm, int kind, qvmp_topology **out) {
    qvmp_topology *t = nullptr;
    int flag = 0;
    if (int rc = TMPI_Attr_get(comm, qvmp_topology_keyval, &t, &flag)) return rc;
    if (flag != 1 || !t || t->kind != kind) return QVMP_ERR_TOPOLOGY;
    *out = t;
    return 0;
}

qvmp_topology *new_record(int kind) {
    auto *t = static_cast<qvmp_topology *>(QVMP_CALLOC(1, sizeof(qvmp_topology)));
    if (t) t->kind = kind;
    return t;
}

// Goes through the attribute's delete callback, so a record is released the same way whether or
// not it was ever attached.
void free_record(qvmp_topology *t) { qvmp_topo_attr_delete(MPI_COMM_NULL, qvmp_topology_keyval, t, nullptr); }

// Takes over the record: when the put fails it is freed here, so the caller must not touch t after
// an error.
int attach(MPI_Comm comm, qvmp_topology *t) {
    int rc = TMPI_Attr_put(comm, qvmp_topology_keyval, t);
    if (rc != 0) free_record(t);
    return rc;
}

int lockdown_outermost(int token, MPI_Comm comm) {
    if (token == -1 || !qvmp_mtmix) return 0;
    return qvmp_lockdown(comm);
}

int finish_user(MPI_Comm comm, int code) {
    if (qvmp_current_routine != code) return 0;
    comm->flags |= QVMP_COMM_USER;
    if (int rc = qvmp_pdefcommattr_attach(comm)) return rc;
    return qvmp_comm_make_nodecomms(comm);
}

int topo_comm(MPI_Comm comm, int nnodes, int *order, MPI_Comm *newcomm) {
    MPI_Group g = MPI_GROUP_NULL;
    int rc;
    if (order) {
        rc = TMPI_Group_incl(comm->group, nnodes, order, &g);
    } else if (nnodes == comm->size) {
        // The whole group is reused instead of rebuilt. The extra reference balances the
        // TMPI_Group_free below, which would otherwise drop one that belongs to comm.
        comm->group->ref_count++;
        g = comm->group;
        rc = 0;
    } else {
        // The last rank of the triplet is inclusive: nnodes 4 gives {0, 3, 1}, ranks 0 to 3.
        int range[1][3] = {{0, nnodes - 1, 1}};
        rc = TMPI_Group_range_incl(comm->group, 1, range, &g);
    }
    QVMP_FREE(order);
    if (rc != 0) return rc;
    MPI_Comm c = MPI_COMM_NULL;
    rc = TMPI_Comm_create(comm, g, &c);
    // Freed before rc is tested, so the group reference is dropped on failure too.
    TMPI_Group_free(&g);
    if (rc != 0) return rc;
    *newcomm = c;
    return 0;
}

int topo_install(MPI_Comm comm, qvmp_topology *t, int code) {
    // Callers pass the result of building the record straight in, so null here means its memory
    // could not be had.
    if (!t) return QVMP_ERR_MALLOC;
    if (int rc = attach(comm, t)) return rc;
    if (int rc = finish_user(comm, code)) return rc;
    return qvmp_libalgo_algo_inits(comm, 1);
}

} // namespace qvmp::topo
