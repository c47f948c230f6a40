// Passive-target lock and unlock.
//
// A target on this host is locked through its lock object in its shared
// slice (qvmp/onesided.h): one exclusive holder of the main word, or the
// readers as a group, the first reader taking the main word and the last one
// giving it back under the reader mutex.  Any other target is locked by the
// launcher's one-sided service on our behalf: a lock request is answered once
// the lock is held, an unlock request is not answered.
#include "qvmp/handle_check.h"
#include "qvmp/errors.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/req/progress.h"
#include "qvmp/shm.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/win.h"
#include "qvmp/win_rdma.h"
#include "qvmp_codes.h"

namespace {
using namespace qvmp::os;
namespace W = qvmp::win;

int32_t *word(char *obj, size_t off) { return reinterpret_cast<int32_t *>(obj + off); }

// Takes a spin word, driving progress and letting other threads run between
// tries: 0, or 16 when progress fails.
int take(int32_t *w) {
    while (qvmp_lock_try(w) != 0) {
        if (qvmp_progress(0) < 0) return QVMP_ERR_INTERN;
        qvmp_mt_yield(0);
    }
    return 0;
}

int shm_lock(char *obj, int type) {
    if (type == LOCK_EXCLUSIVE) return take(word(obj, LOCK_MAIN));
    if (int rc = take(word(obj, LOCK_RMUTEX))) return rc;
    int rc = 0;
    if (++*word(obj, LOCK_READERS) == 1) rc = take(word(obj, LOCK_MAIN));
    if (rc) --*word(obj, LOCK_READERS);
    qvmp_unlock(word(obj, LOCK_RMUTEX));
    return rc;
}

int shm_unlock(char *obj, int type) {
    if (type == LOCK_EXCLUSIVE) {
        qvmp_unlock(word(obj, LOCK_MAIN));
        return 0;
    }
    if (int rc = take(word(obj, LOCK_RMUTEX))) return rc;
    if (--*word(obj, LOCK_READERS) == 0) qvmp_unlock(word(obj, LOCK_MAIN));
    qvmp_unlock(word(obj, LOCK_RMUTEX));
    return 0;
}

// Locks go through RDMA atomics on the target's lock words when the window
// is in RDMA key mode and every rank has atomics.
bool by_atomics(qvmp_win *w) { return w->w_rdma && qvmp_rdma_globals.can_atomic; }

int checks(qvmp_win *w, int rank) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_win(w)) return bad;
    // The rank indexes the window's records: checked whatever the setting.
    if (rank != MPI_PROC_NULL && (rank < 0 || rank >= w->w_size)) return QVMP_ERR_RANK;
    return 0;
}

int win_lock(int mpi_type, int rank, int assert_, qvmp_win *w) {
    if (int rc = checks(w, rank)) return rc;
    const int type = mpi_type == MPI_LOCK_EXCLUSIVE ? LOCK_EXCLUSIVE : mpi_type == MPI_LOCK_SHARED ? LOCK_SHARED : 0;
    if (qvmp_checkerr) {
        if (!type) return QVMP_ERR_LOCKTYPE;
        if (w->w_flags & QVMP_WIN_NOLOCKS) return QVMP_ERR_WIN_NOLOCKS;
    }
    if (rank == MPI_PROC_NULL) return 0;
    int *e = W::epoch(w, rank);
    if (*e == QVMP_EPOCH_FENCE)
        for (int r = 0; r < w->w_size; r++) w->w_epoch[r] = 0;
    if (*e != 0) return QVMP_ERR_RMA_SYNC;
    if (assert_ & MPI_MODE_NOCHECK) {
        *e |= QVMP_EPOCH_LOCKED | QVMP_EPOCH_NOCHECK;
        W::barrier();
        return 0;
    }
    if (!type) return QVMP_ERR_LOCKTYPE;
    // A window without locks has no lock to take (the object its control
    // field names holds only its bounds): the epoch opens alone.
    if (w->w_flags & QVMP_WIN_NOLOCKS) {
        *e |= QVMP_EPOCH_LOCKED | QVMP_EPOCH_NOCHECK;
        W::barrier();
        return 0;
    }
    int take_type = type;
    if (W::info(w, rank).ri_lock != 0) {
        // Without atomics an RDMA key mode window has no gate under which
        // holders of a shared lock could read, combine and write back the
        // same elements in turn: a shared lock is taken exclusively there,
        // so that no accumulate of one holder overwrites another's.
        if (w->w_rdma && !qvmp_rdma_globals.can_atomic) take_type = LOCK_EXCLUSIVE;
        if (by_atomics(w)) {
            if (int rc = W::rdma_lock(type, rank, w)) return rc;
        } else if (char *obj = W::lock_object(w, rank)) {
            if (int rc = shm_lock(obj, take_type)) return rc;
        } else if (int rc = W::message_lock(w, rank, take_type, false)) {
            return rc;
        }
    }
    *e |= QVMP_EPOCH_LOCKED | (take_type == LOCK_SHARED ? QVMP_EPOCH_SHARED : QVMP_EPOCH_EXCL);
    W::barrier();
    return 0;
}

int win_unlock(int rank, qvmp_win *w) {
    if (int rc = checks(w, rank)) return rc;
    if (rank == MPI_PROC_NULL) return 0;
    int *e = W::epoch(w, rank);
    if (!(*e & (QVMP_EPOCH_LOCKED | QVMP_EPOCH_NOCHECK))) return QVMP_ERR_RMA_SYNC;
    // The transfers of the lock epoch land before the lock is given back.
    if (int rc = W::rdma_drain(w)) return rc;
    W::barrier();
    if ((*e & QVMP_EPOCH_NOCHECK) || W::info(w, rank).ri_lock == 0) {
        *e = 0;
        return 0;
    }
    int type = (*e & QVMP_EPOCH_SHARED) ? LOCK_SHARED : (*e & QVMP_EPOCH_EXCL) ? LOCK_EXCLUSIVE : 0;
    if (!type) {
        qvmp_printf("Window is not locked correctly");
        return QVMP_ERR_LOCKTYPE;
    }
    if (by_atomics(w)) {
        if (int rc = W::rdma_unlock(type, rank, w)) return rc;
    } else if (char *obj = W::lock_object(w, rank)) {
        if (int rc = shm_unlock(obj, type)) return rc;
    } else if (int rc = W::message_lock(w, rank, type, true)) {
        return rc;
    }
    *e = 0;
    return 0;
}

qvmp_comm *errobj(MPI_Win w) { return w ? qvmp_errobj(w) : nullptr; }

} // namespace

extern "C" {

int TMPI_Win_lock(int lock_type, int rank, int assert_, MPI_Win win) {
    qvmp::ImplFrame f(MPI_WIN_LOCK_CODE);
    return f.leave(errobj(win), win_lock(lock_type, rank, assert_, win));
}

int TMPI_Win_unlock(int rank, MPI_Win win) {
    qvmp::ImplFrame f(MPI_WIN_UNLOCK_CODE);
    return f.leave(errobj(win), win_unlock(rank, win));
}

} // extern "C"
