// Steps shared by the communicator constructors: a new record, the set-up a
// new communicator gets before it is handed out, the local intracommunicator
// of an intercommunicator, break messages, and the checks of a peer
// description received from another process.
#include "qvmp/handles.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/routines.h"
#include "qvmp/comm_build.h"
#include "qvmp/comm_setup.h"
#include "qvmp/errors.h"
#include "qvmp/group.h"
#include "qvmp/req/req.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <cstring>
#include <new>

namespace qvmp {

// The length must match the entry count exactly, so a truncated or padded description is refused.
// On success head[1] goes to *count; on any refusal *count is left untouched.
int peerinfo_check(const void *buf, long len, int *count) {
    if (!buf || len < kPeerHeaderBytes + kPeerEntryBytes) return QVMP_ERR_ARG;
    int32_t head[3];
    std::memcpy(head, buf, sizeof head);
    const int n = head[1];
    if (n < 1 || n > kPeerMaxCount) return QVMP_ERR_ARG;
    // n is already bounded here, so a hostile count can't distort the product.
    if (len != kPeerHeaderBytes + long(kPeerEntryBytes) * n) return QVMP_ERR_ARG;
    // head[0] is an index into the n entries: with n = 4 it may be 0 to 3.
    if (head[0] < 0 || head[0] >= n) return QVMP_ERR_ARG;
    *count = n;
    return 0;
}

// Lexicographic order, decided by the first differing element: {1, 5, ...} against {1, 7, ...}
// gives -1. Comparing instead of subtracting avoids overflow.
int ident_cmp(const int a[5], const int b[5]) {
    for (int i = 0; i < 5; i++)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// Returns null with *rc set on failure. On success the caller still has to fill in groups, rank,
// size and context ids before linking the record.
qvmp_comm *comm_record_new(qvmp_comm *parent, int flags, int *rc) {
    void *mem = QVMP_MALLOC(sizeof(qvmp_comm));
    if (!mem) {
        *rc = QVMP_ERR_MALLOC;
        return nullptr;
    }
    qvmp_comm *c = new (mem) qvmp_comm{};
    c->fidx = -1;
    c->flags = flags;
    c->errhandler = nullptr;
    c->ext = nullptr;
    if ((*rc = qvmp_comm_init(c, parent, flags)) != 0) {
        qvmp_handle_forget(c);
        QVMP_FREE(c->ext);
        QVMP_FREE(c);
        return nullptr;
    }
    return c;
}

// The ids are used in order: with five ids and two set, cids[0] names c, cids[1] its local
// intracommunicator, and cids[2] to cids[4] become spares as far as there is room.
void comm_take_cids(qvmp_comm *c, const int *cids, int count, bool two, int *local_cid) {
    c->cid = cids[0];
    int first = 1;
    if (two) {
        *local_cid = cids[1];
        first = 2;
    }
    c->spare_count = 0;
    for (int i = first; i < count && c->spare_count < QVMP_MAX_SPARE_CIDS; i++)
        c->spare_cids[c->spare_count++] = cids[i];
}

// Ids of 1024 and up have no bit in the map, so qvmp_cid_unmark ignores them.
void cids_release(const int *cids, int count) {
    for (int i = 0; i < count; i++) qvmp_cid_unmark(cids[i]);
}

// Stops at the first failing step and undoes nothing; comm_complete then discards the record.
int comm_setup(qvmp_comm *c, int local_cid, int user_code) {
    qvmp_comm_link(c);
    if (int rc = qvmp_comm_locality(c)) return rc;
    const bool inter = (c->flags & QVMP_COMM_INTER) != 0;
    if (inter) {
        // This sets c->local_comm, which the next step needs.
        if (int rc = qvmp_intracomm_create(c, local_cid)) return rc;
        if (int rc = qvmp_comm_makecoll(c->local_comm)) return rc;
    } else if (int rc = qvmp_comm_makecoll(c)) {
        return rc;
    }
    qvmp_ipring *ring = nullptr;
    if (int rc = qvmp_comm_ipring_create(c, &ring)) return rc;
    if (qvmp_current_routine == user_code) {
        if (int rc = qvmp_pdefcommattr_attach(c)) return rc;
    }
    if (int rc = qvmp_comm_make_nodecomms(c)) return rc;
    if (!inter) return qvmp_libalgo_algo_inits(c, 1);
    return 0;
}

// Takes over the caller's references to both groups, also on failure, when *out stays unset.
int comm_complete(qvmp_comm *c, qvmp_group *local, qvmp_group *remote, const int *cids, int ncids,
                  int user_code, qvmp_comm **out) {
    const bool inter = (c->flags & QVMP_COMM_INTER) != 0;
    c->group = local;
    c->remote_group = remote;
    // An intercommunicator is addressed by remote rank: with 2 local and 3 remote members, rank is
    // 0 or 1 but size is 3.
    const qvmp_group *sized = inter ? remote : local;
    c->rank = local->rank;
    c->size = sized->size;
    c->procs = sized->procs;
    c->world_ranks = sized->world_ranks;
    int local_cid = -1;
    comm_take_cids(c, cids, ncids, inter, &local_cid);
    if (int rc = comm_setup(c, local_cid, user_code)) {
        comm_discard(c);
        return rc;
    }
    *out = c;
    return 0;
}

void comm_discard(qvmp_comm *c) {
    if (!c) return;
    // A half-built record has no other holder, so its count is forced to one before the release.
    c->ref_count = 1;
    c->flags |= QVMP_COMM_FREEING;
    qvmp_comm_free(c);
}

} // namespace qvmp

extern "C" {

int qvmp_intracomm_create(qvmp_comm *intercomm, int cid) {
    if (!intercomm || !(intercomm->flags & QVMP_COMM_INTER))
        qvmp_bug("qvmp_intracomm_create: no intercomm");
    int rc = 0;
    qvmp_comm *lc = qvmp::comm_record_new(intercomm, 0, &rc);
    if (!lc) return rc;
    lc->group = intercomm->group;
    // The group is shared with the intercommunicator, so each record holds its own reference.
    lc->group->ref_count++;
    lc->remote_group = nullptr;
    lc->rank = lc->group->rank;
    lc->size = lc->group->size;
    lc->procs = lc->group->procs;
    lc->world_ranks = lc->group->world_ranks;
    lc->cid = cid;
    lc->spare_count = 0;
    qvmp_comm_link(lc);
    // Attached before the locality step, so that a failure there leaves the record reachable from
    // the intercommunicator.
    intercomm->local_comm = lc;
    return qvmp_comm_locality(lc);
}

} // extern "C"
