// MPI_COMM_WORLD, MPI_COMM_SELF and MPI_GROUP_EMPTY: filled in place by
// MPI_Init, and what MPI_Finalize releases of them.
#include "qvmp/handles.h"
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/group.h"
#include "qvmp/mt.h"
#include "qvmp/objname.h"
#include "qvmp/routines.h"
#include "qvmp_codes.h"

#include <initializer_list>

namespace {

// The attribute and group calls made here must run nested under the start-up
// or shut-down routine, so that the permanent-key rule lets them through.
struct RoutineScope {
    bool claimed = false;
    explicit RoutineScope(int code) {
        // An outer routine that is already current stays in place. Only a scope that found -1
        // claims the variable, and only that scope puts -1 back, whichever return leaves the
        // function.
        if (qvmp_current_routine == -1) {
            qvmp_current_routine = code;
            claimed = true;
        }
    }
    ~RoutineScope() {
        if (claimed) qvmp_current_routine = -1;
    }
};

// Overwrites the fields without freeing what they held, so it must run before anything else stores
// into the record, such as the flags that qvmp_comm_locality adds. A failed fill does not undo the
// steps before it. The result is 0, an error code, or -1 when the name could not be set.
int fill(qvmp_comm *c, qvmp_group *g, int cid, const char *name, char side) {
    c->fidx = -1;
    c->cid = cid;
    c->spare_count = QVMP_MAX_SPARE_CIDS;
    qvmp_cid_mark(cid);
    for (int i = 0; i < QVMP_MAX_SPARE_CIDS; i++) {
        // A communicator owns cid and the QVMP_MAX_SPARE_CIDS ids after it. The world starts at 0
        // and self at 7, so their blocks stay apart as long as there are at most 6 spares: 0 to 6,
        // then 7 to 13.
        c->spare_cids[i] = cid + 1 + i;
        qvmp_cid_mark(cid + 1 + i);
    }
    c->ref_count = 1;
    c->flags = QVMP_COMM_PERMANENT | QVMP_COMM_USER;
    c->group = g;
    c->remote_group = nullptr;
    // Copied from the group; procs and world_ranks still point at the group's own arrays, which is
    // why qvmp_finalize_predef_comms clears them without freeing.
    c->rank = g->rank;
    c->size = g->size;
    c->procs = g->procs;
    c->world_ranks = g->world_ranks;
    c->host_order = nullptr;
    c->host_index = -1;
    c->errhandler = &qvmp_errors_are_fatal;
    qvmp_errors_are_fatal.refcount++;
    c->attr_count = 0;
    c->attr_slots = nullptr;
    c->local_comm = nullptr;
    c->ext = nullptr;
    c->coll_requests = nullptr;
    c->coll_statuses = nullptr;
    c->name = nullptr;
    c->node_comm = nullptr;
    c->leader_comm = nullptr;
    c->prev = c->next = nullptr;
    if (int rc = qvmp_set_object_name(&c->name, name)) {
        qvmp_printf("(%c)qvmp_set_object_name: %s", side, qvmp_getmsg(rc));
        return -1;
    }
    // extension slots: the language handle, the collective topology, the locks
    int rc = qvmp_comm_ext_lang_idx < 0 ? qvmp_comm_ext_new(c, nullptr, &qvmp_comm_ext_lang_idx)
                                        : 0;
    if (rc == 0) rc = qvmp_comm_ext_set(1, c, nullptr);
    // The slot index is shared between communicators and made once, here or in qvmp_comm_init,
    // whichever gets there first; qvmp_coll_locks_free goes in as its destructor.
    if (rc == 0 && qvmp_comm_ext_mutex_idx < 0)
        rc = qvmp_comm_ext_new(c, qvmp_coll_locks_free, &qvmp_comm_ext_mutex_idx);
    if (rc != 0) return rc;
    void *locks = qvmp_coll_locks_new();
    if (!locks) return QVMP_ERR_MALLOC;
    if ((rc = qvmp_comm_ext_set(qvmp_comm_ext_mutex_idx, c, locks)) != 0) {
        // The slot did not take the locks, so they are still ours to free.
        qvmp_coll_locks_free(locks);
        return rc;
    }
    return 0;
}

} // namespace

int qvmp_init_predef_comms(const qvmp_predef_job *job) {
    RoutineScope scope(MPI_INIT_CODE);
    qvmp_cid_reset();
    qvmp_group_empty = qvmp_group{-1, 0, MPI_UNDEFINED, 1, 1, 0, 1, nullptr, nullptr, nullptr};
    qvmp_handle_register(&qvmp_group_empty, QVMP_HANDLE_GROUP);
    qvmp_handle_register(&qvmp_errors_are_fatal, QVMP_HANDLE_ERRHANDLER);
    qvmp_handle_register(&qvmp_errors_return, QVMP_HANDLE_ERRHANDLER);
    // Checked after the empty group and the error handlers are registered, so these are set up
    // even when the job record is refused.
    if (!job || job->world_size < 1 || !job->entries || job->myrank < 0 ||
        job->myrank >= job->world_size)
        return -1;

    qvmp_group *wg = qvmp_creategroup(job->world_size);
    if (!wg) return -1;
    wg->permanent = 1;
    qvmp_group_fill(wg, job->entries, job->myrank);
    qvmp_group *sg = qvmp_creategroup(1);
    if (!sg) {
        qvmp_freegroup(wg);
        return -1;
    }
    sg->permanent = 1;
    sg->rank = 0;
    sg->procs[0] = wg->procs[job->myrank];
    sg->world_ranks[0] = job->myrank;
    // sg is filled by hand and shares the process entry with wg, so it takes its own hold on it.
    qvmp_proc_group_hold(sg->procs[0]);

    if (int rc = fill(&qvmp_comm_world, wg, 0, "MPI_COMM_WORLD", 'W')) return rc;
    if (int rc = fill(&qvmp_comm_self, sg, 7, "MPI_COMM_SELF", 'S')) return rc;
    qvmp_comm_link(&qvmp_comm_world);
    qvmp_comm_link(&qvmp_comm_self);

    if (int rc = qvmp_comm_locality(&qvmp_comm_world)) {
        qvmp_printf("(W)qvmp_comm_locality: %s", qvmp_getmsg(rc));
        return -1;
    }
    if (int rc = qvmp_comm_makecoll(&qvmp_comm_world)) {
        qvmp_printf("(W)qvmp_comm_makecoll: %s", qvmp_getmsg(rc));
        return -1;
    }
    if (qvmp_comm_ipring_create(&qvmp_comm_world, nullptr) != 0) return -1;
    if (qvmp_comm_world_attrs(job->universe_size, job->appnum) != 0) {
        qvmp_printf("Cannot initialize predefined attributes(1) for MPI_COMM_WORLD");
        return -1;
    }
    if (qvmp_pdefcommattr_attach(&qvmp_comm_world) != 0) {
        qvmp_printf("Cannot initialize predefined attributes(2) for MPI_COMM_WORLD");
        return -1;
    }
    if (int rc = qvmp_comm_locality(&qvmp_comm_self)) {
        qvmp_printf("(S)qvmp_comm_locality: %s", qvmp_getmsg(rc));
        return -1;
    }
    if (qvmp_pdefcommattr_attach(&qvmp_comm_self) != 0) {
        qvmp_printf("Cannot initialize predefined attributes for MPI_COMM_SELF");
        return -1;
    }
    return 0;
}

// Works in two passes: the attributes of both communicators go first, so delete callbacks run
// while the groups, names and context ids of both are still in place. A failing step returns at
// once and leaves the rest undone.
int qvmp_finalize_predef_comms(void) {
    RoutineScope scope(MPI_FINALIZE_CODE);
    for (qvmp_comm *c : {&qvmp_comm_world, &qvmp_comm_self}) {
        for (int k = c->attr_count - 1; k >= 0; k--) {
            if (!c->attr_slots || !(c->attr_slots[k].flags & QVMP_ATTR_SET)) continue;
            if (int rc = TMPI_Attr_delete(c, k)) return rc;
        }
    }
    for (qvmp_comm *c : {&qvmp_comm_world, &qvmp_comm_self}) {
        QVMP_FREE(c->attr_slots);
        c->attr_slots = nullptr;
        c->attr_count = 0;
        if (c->group) {
            if (int rc = TMPI_Group_free(&c->group)) return rc;
        }
        c->procs = nullptr;
        c->world_ranks = nullptr;
        if (c->errhandler) {
            // Pairs with the refcount that fill raised for the initial handler.
            if (int rc = TMPI_Errhandler_free(&c->errhandler)) return rc;
        }
        if (int rc = qvmp_comm_devfree(c)) return rc;
        QVMP_FREE(c->host_order);
        c->host_order = nullptr;
        c->flags &= ~QVMP_COMM_HOSTORDER;
        // The record is static, so it is taken off the list but not freed; then the same block of
        // ids that fill marked is unmarked.
        qvmp_comm_unlink(c);
        qvmp_cid_unmark(c->cid);
        for (int i = 0; i < c->spare_count; i++) qvmp_cid_unmark(c->spare_cids[i]);
    }
    return 0;
}
