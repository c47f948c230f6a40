// Window creation and freeing, names and group.
//
// A window is made over a private communicator of the same group: creation
// builds it with MPI_Comm_create, moves its record into the head of the
// window allocation and puts the window on the communicator list in its
// place, so internal messages of the one-sided routines travel on a context
// id of their own.  Every member publishes its per-rank record (window base,
// size, displacement unit, lock object, where it mapped the control segment
// and its shared slice) and all records are gathered into every window.
#include "qvmp/handle_check.h"
#include "qvmp/handles.h"
#include "qvmp/alloc.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/attr.h"
#include "qvmp/dynproc.h"
#include "qvmp/errors.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/info.h"
#include "qvmp/objname.h"
#include "qvmp/startup/proc.h"
#include "qvmp/shm.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/req/transport.h"
#include "qvmp/win.h"
#include "qvmp/win_rdma.h"
#include "qvmp_codes.h"

#include <cstring>

int qvmp_attr_free_win(qvmp_win *win);

namespace {
using qvmp::os::rank_info;

constexpr size_t round8(size_t n) { return (n + 7) & ~size_t(7); }

bool onesided_on() {
    return qvmp_shmem.ctl && qvmp::ctl::get32(qvmp_shmem.ctl, qvmp::ctl::ONESIDED) != 0;
}
bool dynproc_on() {
    return qvmp_shmem.ctl && qvmp::ctl::get32(qvmp_shmem.ctl, qvmp::ctl::DYNPROC) != 0;
}

// The record with n epoch words and n per-rank records behind it.
qvmp_win *alloc_window(int n) {
    const size_t head = round8(sizeof(qvmp_win) + sizeof(int) * size_t(n));
    auto *w = static_cast<qvmp_win *>(QVMP_CALLOC(1, head + sizeof(rank_info) * size_t(n)));
    if (!w) return nullptr;
    w->w_size = n;
    w->w_epoch = reinterpret_cast<int *>(reinterpret_cast<char *>(w) + sizeof(qvmp_win));
    w->w_info = reinterpret_cast<rank_info *>(reinterpret_cast<char *>(w) + head);
    return w;
}

void fill_own(rank_info &ri, void *base, long size, long unit, void *lock) {
    ri.ri_ctlpage = qvmp_launch.ctl_origin;
    ri.ri_shmbase = reinterpret_cast<intptr_t>(qvmp_launch.slice_base);
    ri.ri_ctl = 0;
    ri.ri_lock = reinterpret_cast<intptr_t>(lock);
    ri.ri_base = reinterpret_cast<intptr_t>(base);
    ri.ri_size = size;
    ri.ri_dispunit = static_cast<int32_t>(unit);
    ri.ri_inshm = (base && qvmp_inmyshm(base)) ? 1 : 0;
}

// A lock object of the window's own in the shared heap, both of its
// mutexes released; null when the heap has no room.
void *new_lock_object(qvmp_win *w) {
    void *lock = qvmp_shmalloc(qvmp::os::LOCK_OBJECT_SIZE, 0);
    if (!lock) return nullptr;
    std::memset(lock, 0, qvmp::os::LOCK_OBJECT_SIZE);
    auto *words = static_cast<char *>(lock);
    qvmp_unlock(reinterpret_cast<int32_t *>(words + qvmp::os::LOCK_MAIN));
    qvmp_unlock(reinterpret_cast<int32_t *>(words + qvmp::os::LOCK_RMUTEX));
    w->w_ownlock = 1;
    w->w_lockobj = lock;
    return lock;
}

// The window's bounds in an object of the lock object's layout, where the
// launcher's one-sided service checks the requests of origins against them.
void put_bounds(void *obj, const rank_info &own) {
    qvmp::ctl::put64(obj, qvmp::os::LOCK_WIN_BASE, own.ri_base - own.ri_ctlpage);
    qvmp::ctl::put64(obj, qvmp::os::LOCK_WIN_SIZE, own.ri_size);
}

// MPI_WIN_BASE is the base itself; size and displacement unit are held in
// the slot, whose address the query hands out.
int set_predefined_attrs(qvmp_win *w) {
    const rank_info &ri = qvmp::win::info(w, w->comm.rank);
    const struct {
        int keyval;
        intptr_t value;
        bool inline_value;
        const char *name;
    } rows[] = {
        {MPI_WIN_BASE, static_cast<intptr_t>(ri.ri_base), false, "MPI_WIN_BASE"},
        {MPI_WIN_SIZE, static_cast<intptr_t>(ri.ri_size), true, "MPI_WIN_SIZE"},
        {MPI_WIN_DISP_UNIT, ri.ri_dispunit, true, "MPI_WIN_DISP_UNIT"},
    };
    for (const auto &r : rows) {
        if (int rc = TMPI_Win_set_attr(w, r.keyval, reinterpret_cast<void *>(r.value))) {
            qvmp_printf("%s: Cannot set predefined attribute", r.name);
            return rc;
        }
        if (r.inline_value) w->attr_slots[r.keyval].flags |= QVMP_ATTR_INLINE;
    }
    return 0;
}

// Moves the private communicator into the window's head.
int adopt_comm(qvmp_win *w, qvmp_comm *fresh) {
    // Spare context ids go back to the library: the window never makes
    // communicators of its own.
    for (int i = 0; i < fresh->spare_count; i++) qvmp_cid_unmark(fresh->spare_cids[i]);
    fresh->spare_count = 0;
    qvmp_libalgo_algo_inits(fresh, 3);
    qvmp_lastpeer_forget(fresh);
    qvmp_comm_unlink(fresh);
    std::memcpy(static_cast<void *>(&w->comm), static_cast<const void *>(fresh), sizeof(qvmp_comm));
    w->comm.prev = w->comm.next = nullptr;
    qvmp_comm_link(&w->comm);
    qvmp_handle_register(w, QVMP_HANDLE_WIN);
    QVMP_FREE(fresh);
    qvmp_libalgo_algo_inits(&w->comm, 1);
    return 0;
}

// RDMA key mode: the one-sided RDMA flag is on and every member is reached
// by shared memory or the RDMA device.  The members agree on the answer
// (the least of theirs), so that all lay their records out alike.
int rdma_mode(qvmp_comm *comm, bool *on) {
    *on = false;
    if (!qvmp_rdma_globals.onesided || comm->size < 2 || !comm->procs) return 0;
    int mine = 1;
    for (int r = 0; r < comm->size; r++) {
        const qvmp_proc *p = comm->procs[r];
        if (r != comm->rank && !qvmp_transport_of(p).keyed_windows) mine = 0;
    }
    int all = mine;
    if (int rc = TMPI_LONG_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, comm)) return rc;
    *on = all != 0;
    return 0;
}

// Creation of a window in RDMA key mode: the wider per-rank records with the
// pin handles of the window memory and of the control area, the lock words
// of the control area as the lock object when every rank has atomics.
int win_create_rdma(void *base, long size, long unit, MPI_Info info, qvmp_comm *comm, MPI_Win *out) {
    namespace W = qvmp::win;
    const int n = comm->size, k = qvmp_rdma_globals.pinhandle_size > 0 ? qvmp_rdma_globals.pinhandle_size : 0;
    qvmp_win *w = W::rdma_alloc(n, k);
    if (!w) return QVMP_ERR_MALLOC;
    w->comm.rank = comm->rank;
    if (k) {
        if (int rc = W::rdma_pin_window(w, base, size)) {
            QVMP_FREE(w);
            return rc;
        }
    }
    auto unpin = [&] {
        if (k) W::rdma_unpin_window(w);
    };
    void *lock = nullptr;
    if (qvmp_info_getbool(info, "no_locks") == 1) {
        w->w_flags |= QVMP_WIN_NOLOCKS;
    } else if (qvmp_rdma_globals.can_atomic && k) {
        lock = w->w_lockwords;
    } else {
        lock = new_lock_object(w);
        if (!lock) {
            unpin();
            QVMP_FREE(w);
            return QVMP_ERR_NO_MEM;
        }
        rank_info own{};
        fill_own(own, base, size, unit, lock);
        put_bounds(lock, own);
    }
    rank_info &own = W::info(w, comm->rank);
    fill_own(own, base, size, unit, lock);
    own.ri_ctl = reinterpret_cast<intptr_t>(w->w_ctl);
    auto undo = [&] {
        unpin();
        if (w->w_ownlock) qvmp_shfree(lock);
        QVMP_FREE(w->w_accpool);
        QVMP_FREE(w);
    };
    if (int rc = TMPI_LONG_Allgather(MPI_IN_PLACE, w->w_infosize, MPI_CHAR, w->w_info, w->w_infosize, MPI_CHAR,
                                     comm)) {
        undo();
        return rc;
    }
    w->w_rdma = k ? 1 : 0;
    if (w->w_rdma) {
        if (int rc = W::rdma_make_pool(w)) {
            undo();
            return rc;
        }
    }
    MPI_Comm fresh = MPI_COMM_NULL;
    if (int rc = TMPI_Comm_create(comm, comm->group, &fresh)) {
        undo();
        return rc;
    }
    adopt_comm(w, fresh);
    if (int rc = TMPI_Win_set_errhandler(w, MPI_ERRORS_ARE_FATAL)) return rc;
    if (int rc = set_predefined_attrs(w)) return rc;
    *out = w;
    return 0;
}

int win_create(void *base, long size, long unit, MPI_Info info, qvmp_comm *comm, MPI_Win *out) {
    if (int bad = qvmp_check_comm(comm)) return bad;
    if (info) {
        if (int bad = qvmp_check_info(info)) return bad;
    }
    if (qvmp_checkerr) {
        if (comm->flags & QVMP_COMM_INTER) return QVMP_ERR_COMM_INTER;
        if (size < 0) return QVMP_ERR_WIN_SIZE;
        if (size > 0 && !base) return QVMP_ERR_WIN_BASE;
        if (unit <= 0) return QVMP_ERR_WIN_UNIT;
        if (!out) return QVMP_ERR_ARG_NULL;
    }
    if (!onesided_on()) {
        qvmp_printf("One-Sided Communication is not turned on.");
        return QVMP_ERR_OTHER;
    }
    const int n = comm->size;
    bool rdma = false;
    if (int rc = rdma_mode(comm, &rdma)) return rc;
    if (rdma) return win_create_rdma(base, size, unit, info, comm, out);
    // Outside RDMA mode window memory of positive size must be
    // reachable through the shared slices: it must come from MPI_Alloc_mem.
    if (size > 0 && !(base && qvmp_inmyshm(base))) return QVMP_ERR_WIN_BASE;
    qvmp_win *w = alloc_window(n);
    if (!w) return QVMP_ERR_MALLOC;
    void *lock = nullptr;
    void *bounds = nullptr; // a window without locks: its bounds alone
    if (n > 1) {
        if (qvmp_info_getbool(info, "no_locks") == 1) {
            w->w_flags |= QVMP_WIN_NOLOCKS;
            // Outside RDMA mode the control-area field is free: it names an
            // object of the lock object's layout that holds only the
            // window's bounds, against which the launcher's one-sided
            // service checks the requests for this window.  Without room
            // for it the service checks against the whole shared heap.
            bounds = qvmp_shmalloc(qvmp::os::LOCK_OBJECT_SIZE, 0);
            if (bounds) {
                std::memset(bounds, 0, qvmp::os::LOCK_OBJECT_SIZE);
                w->w_ownlock = 1;
                w->w_lockobj = bounds;
            }
        } else {
            lock = new_lock_object(w);
            if (!lock) {
                QVMP_FREE(w);
                return QVMP_ERR_NO_MEM;
            }
        }
    }
    fill_own(qvmp::win::info(w, comm->rank), base, size, unit, lock);
    if (void *obj = lock ? lock : bounds) {
        rank_info &own = qvmp::win::info(w, comm->rank);
        put_bounds(obj, own);
        if (bounds) own.ri_ctl = reinterpret_cast<intptr_t>(bounds);
    }
    if (n > 1) {
        int rc = TMPI_LONG_Allgather(MPI_IN_PLACE, sizeof(rank_info), MPI_CHAR, w->w_info,
                                     sizeof(rank_info), MPI_CHAR, comm);
        if (rc) {
            if (w->w_lockobj) qvmp_shfree(w->w_lockobj);
            QVMP_FREE(w);
            return rc;
        }
    }
    MPI_Comm fresh = MPI_COMM_NULL;
    if (int rc = TMPI_Comm_create(comm, comm->group, &fresh)) {
        if (w->w_lockobj) qvmp_shfree(w->w_lockobj);
        QVMP_FREE(w);
        return rc;
    }
    adopt_comm(w, fresh);
    if (int rc = TMPI_Win_set_errhandler(w, MPI_ERRORS_ARE_FATAL)) return rc;
    if (int rc = set_predefined_attrs(w)) return rc;
    *out = w;
    return 0;
}

// Why a free is refused before anything is done, or 0.  A window is freed
// once: a second free from one of its own delete callbacks is refused.
int free_refused(MPI_Win *handle) {
    if (qvmp_checkerr) {
        if (!handle) return QVMP_ERR_ARG_NULL;
    }
    if (!handle) return QVMP_ERR_WIN_NULL;
    if (int bad = qvmp_check_win(*handle)) return bad;
    qvmp_win *w = *handle;
    if (w->w_flags & QVMP_WIN_FREEING) return QVMP_ERR_WIN;
    for (int r = 0; r < w->w_size; r++)
        if (w->w_epoch[r] != 0 && w->w_epoch[r] != QVMP_EPOCH_FENCE) return QVMP_ERR_RMA_SYNC;
    return 0;
}

// Marks the window as being freed until the free is done; a free that fails
// leaves the window usable.
struct Freeing {
    qvmp_win *w;
    bool done = false;
    explicit Freeing(qvmp_win *win) : w(win) { w->w_flags |= QVMP_WIN_FREEING; }
    ~Freeing() {
        if (!done) w->w_flags &= ~QVMP_WIN_FREEING;
    }
};

// The part of the free that meets the other members: unless the window has
// one process, the barrier, after which this rank's window memory is
// unpinned and its lock object returned.  The barrier is passed once: a free
// that fails after it (a delete callback's failure) leaves the window marked
// QVMP_WIN_MET, and a free of it again does only this rank's own steps, the
// other members having gone on without it.
int free_collective(qvmp_win *w) {
    if (w->w_size == 1) {
        w->w_flags |= QVMP_WIN_MET;
        return 0;
    }
    if (!(w->w_flags & QVMP_WIN_MET)) {
        if (int rc = TMPI_Barrier(&w->comm)) return rc;
        w->w_flags |= QVMP_WIN_MET;
    }
    if (w->w_rdma) {
        if (int rc = qvmp::win::rdma_drain(w)) return rc;
        if (int rc = qvmp::win::rdma_free_nodes(w)) return rc;
        if (int rc = qvmp::win::rdma_unpin_window(w)) return rc;
        w->w_rdma = 0;
    }
    if (w->w_lockobj && w->w_ownlock) {
        qvmp_shfree(w->w_lockobj);
        w->w_lockobj = nullptr;
        w->w_ownlock = 0;
    }
    return 0;
}

// The attributes are deleted after the collective part, whose entry at
// level 3 has given the window's collective lock back by then
// (qvmp_mt_win_free): their callbacks give the global lock up, which a
// collective body must not do between two steps that wait for the other
// members (lockdown.cpp).  A callback's failure fails this rank's free
// alone; the window stays usable here.
int win_free(MPI_Win *handle) {
    if (int rc = free_refused(handle)) return rc;
    qvmp_win *w = *handle;
    Freeing freeing{w};
    if (int rc = free_collective(w)) return rc;
    if (int rc = qvmp_attr_free_win(w)) return rc;
    QVMP_FREE(w->w_name);
    w->w_name = nullptr;
    QVMP_FREE(w->w_postranks);
    QVMP_FREE(w->w_startranks);
    w->w_postranks = w->w_startranks = nullptr;
    // Freed from inside an attribute deletion, the record stays for the
    // deletion, whose end releases it (win_attr.cpp).
    if (w->w_holds > 0) w->w_flags |= QVMP_WIN_FREED;
    MPI_Comm c = &w->comm;
    // The barrier of the collective part met every member: the release
    // waits for none of them (MPI_Comm_free is local).
    if (int rc = dynproc_on() ? qvmp_comm_disconnect_met(&c) : TMPI_Comm_free(&c)) {
        w->w_flags &= ~QVMP_WIN_FREED;
        return rc;
    }
    freeing.done = true;
    *handle = MPI_WIN_NULL;
    return 0;
}

int precheck(MPI_Win win) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    return qvmp_check_win(win);
}

qvmp_comm *errobj(MPI_Win win) { return win ? qvmp_errobj(win) : nullptr; }

} // namespace

extern "C" {

int qvmp_win_free_to_meet(MPI_Win *handle) {
    return free_refused(handle) == 0 && !((*handle)->w_flags & QVMP_WIN_MET);
}

int qvmp_win_free_meet(MPI_Win *handle) {
    if (int rc = free_refused(handle)) return rc;
    Freeing freeing{*handle};
    return free_collective(*handle);
}

int TMPI_LONG_Win_create(void *base, MPI_Aint size, long disp_unit, MPI_Info info, MPI_Comm comm,
                         MPI_Win *win) {
    qvmp::ImplFrame f(MPI_WIN_CREATE_CODE);
    int rc = (qvmp_checkerr && qvmp_outside_init()) ? QVMP_ERR_NOT_INIT
                                                      : win_create(base, size, disp_unit, info, comm, win);
    return f.leave(comm ? comm : &qvmp_comm_world, rc);
}

int TMPI_Win_free(MPI_Win *win) {
    qvmp::ImplFrame f(MPI_WIN_FREE_CODE);
    int rc = (qvmp_checkerr && qvmp_outside_init()) ? QVMP_ERR_NOT_INIT : win_free(win);
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Win_get_name(MPI_Win win, char *win_name, int *resultlen) {
    qvmp::ImplFrame f(MPI_WIN_GET_NAME_CODE);
    int rc = 0;
    if (qvmp_checkerr && qvmp_outside_init()) rc = QVMP_ERR_NOT_INIT;
    else if (!win_name || !resultlen) rc = QVMP_ERR_ARG_NULL;
    else rc = qvmp_check_win(win);
    if (rc == 0) qvmp_get_object_name(&win->w_name, win_name, resultlen);
    return f.leave(rc == QVMP_ERR_WIN_NULL ? nullptr : errobj(win), rc);
}

int TMPI_Win_set_name(MPI_Win win, const char *win_name) {
    qvmp::ImplFrame f(MPI_WIN_SET_NAME_CODE);
    int rc = 0;
    if (qvmp_checkerr && qvmp_outside_init()) rc = QVMP_ERR_NOT_INIT;
    else if (!win_name) rc = QVMP_ERR_ARG_NULL;
    else rc = qvmp_check_win(win);
    if (rc == 0) rc = qvmp_set_object_name(&win->w_name, win_name);
    return f.leave(rc == QVMP_ERR_WIN_NULL ? nullptr : errobj(win), rc);
}

int TMPI_Win_get_group(MPI_Win win, MPI_Group *group) {
    qvmp::ImplFrame f(MPI_WIN_GET_GROUP_CODE);
    int rc = precheck(win);
    if (rc == 0 && !group) rc = QVMP_ERR_ARG_NULL;
    if (rc == 0) {
        *group = win->comm.group;
        if (*group) (*group)->ref_count++;
    }
    return f.leave(rc == QVMP_ERR_WIN_NULL ? nullptr : errobj(win), rc);
}

} // extern "C"
