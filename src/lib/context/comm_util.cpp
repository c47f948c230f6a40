// The life of a communicator record: initialisation, the collective scratch,
// the communicator list and lookup by context id, and the release of a record
// when its last reference goes.
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/comm.h"
#include "qvmp/handles.h"
#include "qvmp/errors.h"
#include "qvmp/f2c.h"
#include "qvmp/group.h"
#include "qvmp/mt.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace {
// The last record qvmp_cid2comm found on the communicator list.
qvmp_comm *cid_cache = nullptr;

// The message-queue debugger's layout table holds the communicator's words;
// the device fills it and asks for them through its hooks.
void comm_layout(size_t words[7]) {
    // The words are positional: a new or moved entry shifts the meaning of those after it for
    // whoever reads the table.
    const size_t mine[7] = {sizeof(qvmp_comm),         offsetof(qvmp_comm, next),
                            offsetof(qvmp_comm, cid),  offsetof(qvmp_comm, size),
                            offsetof(qvmp_comm, rank), offsetof(qvmp_comm, name),
                            offsetof(qvmp_comm, procs)};
    for (int i = 0; i < 7; i++) words[i] = mine[i];
}
// The comma expression is there for its side effect: it fills the hook table during static
// initialisation, so no start-up call is needed.
const bool hooks_set =
    (qvmp::hooks::records = {.comm_layout = comm_layout, .cid2comm = qvmp_cid2comm, .comm_free = qvmp_comm_free}, true);
} // namespace

extern "C" {

// Leaves cid, rank, size, the groups, procs and world_ranks unset; the caller must fill these.
// After a failure the record stays registered as a handle, and what was already attached stays on
// it.
int qvmp_comm_init(qvmp_comm *comm, qvmp_comm *parent, int flags) {
    // Live from here: its set-up already hands it to the library's routines.
    qvmp_handle_register(comm, QVMP_HANDLE_COMM);
    comm->flags = flags;
    comm->ref_count = 1;
    comm->spare_count = 0;
    comm->fidx = -1;
    comm->host_index = -1;
    comm->ext = nullptr;
    comm->coll_statuses = nullptr;
    comm->coll_requests = nullptr;
    comm->errhandler = nullptr;
    comm->host_order = nullptr;
    comm->node_comm = nullptr;
    comm->leader_comm = nullptr;
    comm->prev = nullptr;
    comm->next = nullptr;
    comm->attr_slots = nullptr;
    comm->local_comm = nullptr;
    comm->name = nullptr;
    comm->attr_count = 0;
    // A new communicator inherits its parent's error handler, as MPI requires. Without a parent it
    // starts with none.
    if (parent && parent->errhandler) {
        if (int rc = TMPI_Errhandler_set(comm, parent->errhandler)) return rc;
    }
    void *locks = qvmp_coll_locks_new();
    if (!locks) return QVMP_ERR_MALLOC;
    int rc = qvmp_comm_ext_mutex_idx < 0
                 ? qvmp_comm_ext_new(comm, qvmp_coll_locks_free, &qvmp_comm_ext_mutex_idx)
                 : 0;
    if (rc == 0) rc = qvmp_comm_ext_set(qvmp_comm_ext_mutex_idx, comm, locks);
    if (rc != 0) {
        // Until the slot holds the locks they belong to this function; once stored, the slot's
        // destructor frees them.
        qvmp_coll_locks_free(locks);
        return rc;
    }
    if (qvmp_comm_ext_lang_idx < 0) return qvmp_comm_ext_new(comm, nullptr, &qvmp_comm_ext_lang_idx);
    return 0;
}

int qvmp_comm_makecoll(qvmp_comm *comm) {
    if (comm->flags & QVMP_COMM_INTER) qvmp_bug("qvmp_comm_makecoll(): invalid call");
    // Two entries per member: a size of 4 gives 8 statuses and 8 requests. The extra byte in both
    // allocations keeps the requested amount above zero for an empty communicator, so a null
    // result means a real failure.
    size_t n = 2 * static_cast<size_t>(comm->size > 0 ? comm->size : 0);
    comm->coll_statuses = static_cast<MPI_Status *>(QVMP_MALLOC(n * sizeof(MPI_Status) + 1));
    if (!comm->coll_statuses) return QVMP_ERR_MALLOC;
    comm->coll_requests = static_cast<MPI_Request *>(QVMP_MALLOC(n * sizeof(MPI_Request) + 1));
    if (!comm->coll_requests) {
        QVMP_FREE(comm->coll_statuses);
        comm->coll_statuses = nullptr;
        return QVMP_ERR_MALLOC;
    }
    return qvmp_collinit(comm);
}

// Adds at the head, so qvmp_cid2comm meets the newest record first when several carry one id.
void qvmp_comm_link(qvmp_comm *comm) {
    comm->prev = nullptr;
    comm->next = qvmp_comm_list;
    if (qvmp_comm_list) qvmp_comm_list->prev = comm;
    qvmp_comm_list = comm;
    cid_cache = nullptr; // a newer record may share a cached id
    // The predefined records are live from here; a made record is already
    // (and a window's image is registered as a window next).
    qvmp_handle_register(comm, QVMP_HANDLE_COMM);
}

void qvmp_comm_unlink(qvmp_comm *comm) {
    qvmp_handle_forget(comm);
    // A record that was initialised but not linked passes through unharmed: it has no prev and is
    // not the head, so qvmp_comm_list stays as it is.
    if (comm->prev) {
        comm->prev->next = comm->next;
    } else if (qvmp_comm_list == comm) {
        qvmp_comm_list = comm->next;
    }
    if (comm->next) comm->next->prev = comm->prev;
    comm->prev = comm->next = nullptr;
    // Otherwise the next lookup of this id could return a freed record.
    if (cid_cache == comm) cid_cache = nullptr;
}

qvmp_comm *qvmp_cid2comm(int cid) {
    // A hit skips the list walk. qvmp_comm_link and qvmp_comm_unlink clear the cache so that it
    // neither hides a newer record nor outlives its own.
    if (cid_cache && cid_cache->cid == cid) return cid_cache;
    for (qvmp_comm *c = qvmp_comm_list; c; c = c->next) {
        if (c->cid == cid) {
            cid_cache = c;
            return c;
        }
    }
    return nullptr;
}

int qvmp_comm_devfree(qvmp_comm *comm) {
    QVMP_FREE(comm->name);
    comm->name = nullptr;
    if (!(comm->flags & QVMP_COMM_INTER)) {
        QVMP_FREE(comm->coll_statuses);
        QVMP_FREE(comm->coll_requests);
        comm->coll_statuses = nullptr;
        comm->coll_requests = nullptr;
    }
    // These two are permanent and do not reach the end of qvmp_comm_free, where other
    // communicators get their qvmp_collfree.
    if (comm == &qvmp_comm_world || comm == &qvmp_comm_self) {
        if (int rc = qvmp_collfree(comm)) return rc;
    }
    qvmp_bufcidnuke(comm->cid);
    return 0;
}

int qvmp_comm_free(qvmp_comm *comm) {
    if (!comm) return 0;
    if (--comm->ref_count > 0) return 0;
    if (comm->flags & QVMP_COMM_PERMANENT) {
        // a predefined record is static: it keeps its last reference
        comm->ref_count = 1;
        return QVMP_ERR_COMM;
    }
    bool inter = (comm->flags & QVMP_COMM_INTER) != 0;
    if (!inter) qvmp_libalgo_algo_inits(comm, 3);
    qvmp_lastpeer_forget(comm);
    // Attributes go before the name, groups and ids because a delete callback may fail. The count
    // then returns to 1, so the communicator can be freed again later.
    if (int rc = qvmp_attr_release_all(qvmp_attr_of(comm))) {
        comm->ref_count = 1;
        return rc;
    }
    if (int rc = qvmp_comm_devfree(comm)) return rc;
    if (comm->fidx >= 0) qvmp_f2c_release(comm->fidx);
    // Off the list before its groups and ids go, so a lookup by cid cannot find a half-released
    // record.
    qvmp_comm_unlink(comm);
    if (int rc = TMPI_Group_free(&comm->group)) return rc;
    if (inter) {
        if (int rc = TMPI_Group_free(&comm->remote_group)) return rc;
    }
    if (comm->flags & QVMP_COMM_PARENT) qvmp_comm_parent = nullptr;
    if (comm->errhandler) {
        if (int rc = TMPI_Errhandler_free(&comm->errhandler)) return rc;
    }
    if (inter) {
        // An intercommunicator gives up its reference on the local intracommunicator here; a null
        // one is accepted and ignored.
        if (int rc = qvmp_comm_free(comm->local_comm)) return rc;
    }
    qvmp_cid_unmark(comm->cid);
    for (int i = 0; i < comm->spare_count; i++) qvmp_cid_unmark(comm->spare_cids[i]);
    QVMP_FREE(comm->host_order);
    for (qvmp_comm *sub : {comm->node_comm, comm->leader_comm}) {
        // A sub-communicator may be MPI_COMM_SELF itself, which is static and not this record's to
        // free.
        if (!sub || sub == &qvmp_comm_self) continue;
        sub->flags |= QVMP_COMM_FREEING;
        qvmp_comm_free(sub);
    }
    // the slot destructors free the collective locks with the table
    qvmp_collfree(comm);
    QVMP_FREE(comm);
    return 0;
}

int qvmp_comm_world_attrs(int universe_size, int appnum) {
    // Zero here and -1 below are treated as internal errors, apart from the codes that a failed
    // put returns.
    if (universe_size == 0) qvmp_bug("MPI_UNIVERSE_SIZE has zero value anyway.");
    if (appnum == -1) qvmp_bug("MPI_APPNUM has negtive value anyway.");
    const struct {
        int keyval;
        intptr_t value;
        const char *name;
    } rows[] = {
        {MPI_UNIVERSE_SIZE, universe_size, "MPI_UNIVERSE_SIZE"},
        {MPI_APPNUM, appnum, "MPI_APPNUM"},
        {MPI_LASTUSEDCODE, 0x3fffffff, "MPI_LASTUSEDCODE"},
    };
    for (const auto &r : rows) {
        int rc = TMPI_Attr_put(&qvmp_comm_world, r.keyval, reinterpret_cast<void *>(r.value));
        if (rc != 0) {
            qvmp_printf("%s: Cannot put predefined attribute", r.name);
            return rc;
        }
        qvmp_comm_world.attr_slots[r.keyval].flags |= QVMP_ATTR_INLINE | QVMP_ATTR_INT;
    }
    return 0;
}

} // extern "C"
