// Collective entries with roads of their own: MPI_Barrier, whose outermost
// call at level 3 is the lockdown pass itself, MPI_Intercomm_create and
// MPI_Intercomm_merge, which lock and pass the token even when nested, and
// MPI_Win_free, which leaves its collective part before the attributes'
// deletion.
#include "qvmp/coll_entry.h"
#include "qvmp/comm.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/lockdown.h"
#include "qvmp/mt.h"
#include "qvmp/win.h"
#include "qvmp_codes.h"

namespace {
constexpr int kSlotBarrier = 5;
constexpr int kSlotIntercommCreate = 13;
constexpr int kSlotIntercommMerge = 14;
constexpr int kSlotWinFree = 26;

// After a barrier that met every member: the posted broadcast learns that
// all it posted has been read, and the call is recorded.
void barrier_done(MPI_Comm comm) {
    qvmp_bcast_met(comm);
    static const long zero = 0;
    qvmp_mt_record(MPI_BARRIER_CODE, comm, 0, MPI_CHAR, &zero, nullptr);
}

// Takes an intercommunicator routine's slot at level 3 unless a diagnostic
// library is attached.  Nothing can be locked on a null communicator: that is
// 133 whether or not arguments are checked.
int intercomm_lock(MPI_Comm comm, int slot, pthread_mutex_t **held) {
    *held = nullptr;
    if (qvmp_threadlevel != MPI_THREAD_MULTIPLE || qvmp_dlib) return 0;
    if (!comm) return QVMP_ERR_COMM_NULL;
    pthread_mutex_t *cs = qvmp_coll_lock_slot(comm, slot);
    if (!cs) return QVMP_ERR_MALLOC;
    qvmp_mt_comm_coll_lock(cs);
    *held = cs;
    return 0;
}

bool token_passed() { return qvmp_threadlevel == MPI_THREAD_MULTIPLE || qvmp_mtmix; }
} // namespace

extern "C" int qvmp_mt_barrier(int token, MPI_Comm comm) {
    if (token != -1 && qvmp_threadlevel == MPI_THREAD_MULTIPLE) {
        pthread_mutex_t *held = nullptr;
        if (int rc = qvmp_coll_enter(token, comm, kSlotBarrier, &held)) return rc;
        // The token pass holds a barrier of its own: once it has met every
        // member nothing is left to do.  Otherwise (a handle the checks
        // refuse, a record without its groups) the barrier runs under the
        // collective lock and reports what it finds.
        int rc = (!qvmp_outside_init() && qvmp::coll::check_comm(comm) == 0 &&
                  qvmp_lockdown_synchronises(comm))
                     ? qvmp_lockdown_meet(comm)
                     : TMPI_Barrier(comm);
        qvmp_coll_leave(held);
        if (rc == 0) barrier_done(comm);
        return rc;
    }
    // nested, or below level 3: no token here even under qvmp_mtmix
    int rc = TMPI_Barrier(comm);
    if (rc == 0) barrier_done(comm);
    return rc;
}

extern "C" int qvmp_mt_intercomm_create(int token, MPI_Comm local_comm, int local_leader,
                                        MPI_Comm peer_comm, int remote_leader, int tag,
                                        MPI_Comm *newintercomm) {
    (void)token;
    qvmp_current_comm = peer_comm;
    pthread_mutex_t *held = nullptr;
    if (int rc = intercomm_lock(local_comm, kSlotIntercommCreate, &held)) return rc;
    if (token_passed()) {
        int rc = 0;
        if (qvmp_checkerr) {
            if (!local_comm) {
                rc = QVMP_ERR_COMM_NULL;
            } else if (!peer_comm) {
                int rank = -1;
                rc = TMPI_Comm_rank(local_comm, &rank);
                if (rc == 0 && rank == local_leader) rc = QVMP_ERR_COMM_NULL;
            }
        }
        if (rc == 0) rc = qvmp_ilockdown(local_comm, local_leader, peer_comm, remote_leader, tag);
        if (rc != 0) {
            qvmp_coll_leave(held);
            return rc;
        }
    }
    int rc = TMPI_Intercomm_create(local_comm, local_leader, peer_comm, remote_leader, tag,
                                   newintercomm);
    qvmp_coll_leave(held);
    return rc;
}

extern "C" int qvmp_mt_intercomm_merge(int token, MPI_Comm intercomm, int high,
                                       MPI_Comm *newintracomm) {
    (void)token;
    qvmp_current_comm = intercomm;
    pthread_mutex_t *held = nullptr;
    if (int rc = intercomm_lock(intercomm, kSlotIntercommMerge, &held)) return rc;
    if (token_passed()) {
        int rc = (qvmp_checkerr && !intercomm) ? QVMP_ERR_COMM_NULL : qvmp_lockdown(intercomm);
        if (rc != 0) {
            qvmp_coll_leave(held);
            return rc;
        }
    }
    int rc = TMPI_Intercomm_merge(intercomm, high, newintracomm);
    qvmp_coll_leave(held);
    return rc;
}

// The collective part of MPI_Win_free (its barrier) runs under the window's
// collective lock and the lockdown token, which are given back before the
// rest: the delete callbacks of the window's attributes run with the global
// lock given up (qvmp::mt::CallOut), and a collective body keeps the lock
// from its first step that waits for the other members to its last
// (lockdown.cpp).  A free refused, or one that only finishes what a failed
// free began (the other members have gone on), passes no token.
extern "C" int qvmp_mt_win_free(int token, MPI_Win *win) {
    if (qvmp_win_free_to_meet(win)) {
        pthread_mutex_t *held = nullptr;
        if (int rc = qvmp_coll_enter(token, qvmp_errobj(*win), kSlotWinFree, &held)) return rc;
        int rc = qvmp_win_free_meet(win);
        qvmp_coll_leave(held);
        if (rc) return rc;
    }
    return TMPI_Win_free(win);
}
