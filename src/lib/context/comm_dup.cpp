// MPI_Comm_dup and MPI_Comm_free.  A duplicate has the groups of its parent,
// context ids of its own (from the parent's spares when it holds them) and
// copies of the parent's attributes; in high-availability mode a duplicate
// is rebuilt over the members that can still reach one another.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/coll_pt2pt.h"
#include "qvmp/comm.h"
#include "qvmp/routines.h"
#include "qvmp/comm_build.h"
#include "qvmp/comm_setup.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/lockdown.h"
#include "qvmp/mt.h"
#include "qvmp_codes.h"

namespace {

constexpr int kMapBytes = QVMP_CID_MAP_BITS / 8;

bool is_inter(const qvmp_comm *c) { return (c->flags & QVMP_COMM_INTER) != 0; }

int new_flags(const qvmp_comm *parent, int user_code) {
    int fl = is_inter(parent)
                 ? (parent->flags & (QVMP_COMM_SIDE_LOW | QVMP_COMM_SIDE_HIGH)) | QVMP_COMM_INTER
                 : 0;
    if (qvmp_current_routine == user_code) fl |= QVMP_COMM_USER;
    return fl;
}

// The break messages, the context-id gather and the agreement on the live
// group, over comm.  A message of these that arrives before its receive is
// posted must not be lost to comm's failed state: they travel in the class
// of high-availability exchanges.
int ha_agree(qvmp_comm *comm, unsigned char *maps, int *counters, int *spare, qvmp_group **live) {
    qvmp_ha_class_scope cls;
    qvmp_comm_break(comm);
    *spare = qvmp_ha_cid_gather(comm, MPI_COMM_DUP_CODE, maps, counters);
    return qvmp_ha_livegroup(comm, live);
}

// The rebuilding duplication of high-availability mode: a new communicator
// over the live members, with context ids from what they hold.
int ha_dup(qvmp_comm *comm, qvmp_comm **out) {
    const size_t n = size_t(comm->size);
    auto *maps = static_cast<unsigned char *>(QVMP_CALLOC(n, kMapBytes));
    auto *counters = static_cast<int *>(QVMP_CALLOC(n, sizeof(int)));
    if (!maps || !counters) {
        QVMP_FREE(maps);
        QVMP_FREE(counters);
        return QVMP_ERR_MALLOC;
    }
    auto drop = [&]() {
        QVMP_FREE(maps);
        QVMP_FREE(counters);
    };
    int spare = 0;
    qvmp_group *live = nullptr;
    if (int rc = ha_agree(comm, maps, counters, &spare, &live)) {
        drop();
        if (spare > 0 && spare < QVMP_CID_MAP_BITS) qvmp_cid_unmark(spare);
        return rc;
    }
    int rc = 0;
    qvmp_comm *c = qvmp::comm_record_new(comm, new_flags(comm, MPI_COMM_DUP_CODE), &rc);
    if (!c) {
        drop();
        TMPI_Group_free(&live);
        return rc;
    }
    c->group = live;
    c->rank = live->rank;
    c->size = live->size;
    c->procs = live->procs;
    c->world_ranks = live->world_ranks;
    qvmp_ha_cid_pick(comm, c, spare, maps, counters);
    drop();
    qvmp_comm_link(c);
    if ((rc = qvmp_comm_locality(c)) != 0) return rc;
    if (qvmp_comm_makecoll(c) != 0) c->flags |= QVMP_COMM_FAILED;
    qvmp_ipring *ring = nullptr;
    if ((rc = qvmp_comm_ipring_create(c, &ring)) != 0) return rc;
    if (qvmp_current_routine == MPI_COMM_DUP_CODE && (rc = qvmp_pdefcommattr_attach(c)) != 0)
        return rc;
    if ((rc = qvmp_attr_copy(comm, c)) != 0) {
        qvmp::comm_discard(c);
        return rc;
    }
    if (c->size == comm->size) comm->flags &= ~QVMP_COMM_FAILED;
    qvmp_comm_make_nodecomms(c);
    qvmp_libalgo_algo_inits(c, 1);
    *out = c;
    return 0;
}

int dup_impl(qvmp_comm *comm, MPI_Comm *newcomm, bool outermost) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!newcomm) return QVMP_ERR_ARG_NULL;
    if (!comm) {
        *newcomm = MPI_COMM_NULL;
        return 0;
    }
    if (int bad = qvmp_check_comm(comm)) return bad;
    qvmp_current_comm = comm;
    // The rebuilding duplication passes no lockdown token: the token would
    // have to travel through the members that are gone.
    const bool rebuild = qvmp_ha_rebuilds(comm);
    if (outermost && qvmp_mtmix && !rebuild) {
        if (int rc = qvmp_lockdown(comm)) return rc;
    }
    const bool inter = is_inter(comm);
    if (rebuild) {
        qvmp_comm *c = nullptr;
        if (int rc = ha_dup(comm, &c)) return rc;
        *newcomm = c;
        return 0;
    }
    if (inter && !comm->local_comm) return QVMP_ERR_COMM;
    int cids[8], ncids = 0;
    int rc = inter ? qvmp_cid_alloc(comm->local_comm, 0, comm, 0, MPI_COMM_DUP_CODE, 0, 1, 0, cids,
                                    &ncids)
                   : qvmp_cid_alloc(comm, -1, nullptr, -1, MPI_COMM_DUP_CODE, 0, 0, 0, cids,
                                    &ncids);
    if (rc != 0) return rc;
    qvmp_comm *c = qvmp::comm_record_new(comm, new_flags(comm, MPI_COMM_DUP_CODE), &rc);
    if (!c) {
        qvmp::cids_release(cids, ncids);
        return rc;
    }
    comm->group->ref_count++;
    if (inter) comm->remote_group->ref_count++;
    rc = qvmp::comm_complete(c, comm->group, inter ? comm->remote_group : nullptr, cids, ncids,
                             MPI_COMM_DUP_CODE, &c);
    if (rc != 0) return rc;
    if ((rc = qvmp_attr_copy(comm, c)) != 0) {
        qvmp::comm_discard(c);
        return rc;
    }
    *newcomm = c;
    return 0;
}

// The synchronisation before an intercommunicator is released: a zero-byte
// handshake through the two ranks 0, so that neither side frees it while
// the other still uses it.
int inter_handshake(qvmp_comm *comm) {
    const int tag = MPI_COMM_FREE_CODE;
    const int rsize = comm->size;
    MPI_Status st;
    if (comm->rank != 0) {
        if (int rc = TMPI_Send(nullptr, 0, MPI_BYTE, 0, tag, comm)) return rc;
        return TMPI_Recv(nullptr, 0, MPI_BYTE, 0, tag, comm, &st);
    }
    for (int r = 1; r < rsize; r++)
        if (int rc = TMPI_Recv(nullptr, 0, MPI_BYTE, r, tag, comm, &st)) return rc;
    if (int rc = TMPI_Sendrecv(nullptr, 0, MPI_BYTE, 0, tag, nullptr, 0, MPI_BYTE, 0, tag, comm,
                               &st))
        return rc;
    for (int r = 1; r < rsize; r++)
        if (int rc = TMPI_Send(nullptr, 0, MPI_BYTE, r, tag, comm)) return rc;
    return 0;
}

int free_impl(MPI_Comm *handle, bool synced) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!handle) return QVMP_ERR_ARG_NULL;
    qvmp_comm *comm = *handle;
    if (!comm) return 0;
    if (int bad = qvmp_check_comm(comm)) return bad;
    // The predefined communicators and one already being freed are refused
    // whatever the checking setting: releasing them would take static or
    // half-released records apart.
    if (comm->flags & (QVMP_COMM_PERMANENT | QVMP_COMM_FREEING)) return QVMP_ERR_COMM;
    if (qvmp_checkerr && qvmp_current_routine == MPI_COMM_FREE_CODE &&
        !(comm->flags & QVMP_COMM_USER))
        return QVMP_ERR_COMM;
    // MPI_Comm_free waits for no other member, wherever it is called from
    // (a delete callback or an error handler run inside another routine
    // too): it drops the caller's reference, and the record (with its
    // context ids) goes when the last operation pending on it is done.
    // Until then its ids stay marked, so no agreement that this process
    // joins hands them out again, and a message still on its way to it
    // arrives at the record it was sent for.  Only a release that the
    // library asks for by name (qvmp_comm_free_synced) meets the other
    // members first.
    if (synced && qvmp_hamode == 0) {
        int rc = 0;
        if (is_inter(comm)) {
            rc = inter_handshake(comm);
        } else if (comm->size > 1) {
            rc = qvmp_pt2pt_barrier(comm);
        }
        if (rc != 0) return rc;
    }
    comm->flags |= QVMP_COMM_FREEING;
    if (int rc = qvmp_comm_free(comm)) {
        comm->flags &= ~QVMP_COMM_FREEING;
        return rc;
    }
    *handle = MPI_COMM_NULL;
    return 0;
}

} // namespace

extern "C" {

int TMPI_Comm_dup(MPI_Comm comm, MPI_Comm *newcomm) {
    qvmp::ImplFrame f(MPI_COMM_DUP_CODE);
    int rc = dup_impl(comm, newcomm, f.token != -1);
    return f.leave(comm, rc);
}

int TMPI_Comm_free(MPI_Comm *comm) {
    qvmp::ImplFrame f(MPI_COMM_FREE_CODE);
    int rc = free_impl(comm, false);
    return f.leave(&qvmp_comm_world, rc);
}

int qvmp_comm_free_synced(MPI_Comm *comm) {
    qvmp::ImplFrame f(MPI_COMM_FREE_CODE);
    int rc = free_impl(comm, true);
    return f.leave(&qvmp_comm_world, rc);
}

} // extern "C"
