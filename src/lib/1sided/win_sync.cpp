// Active-target synchronisation: fence, and post, start, complete, wait and
// test.
//
// Puts, gets and accumulates of this build are complete when their call
// returns (shared-memory copies, or requests the launcher has answered), so a
// fence is a barrier and the group epochs only need their notices: zero-byte
// messages on the window's private context, tag 7 from each target to each
// origin at post and tag 8 from each origin to each target at complete.
// Post and complete never wait; start, wait and test receive.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/mt.h"
#include "qvmp/req/req.h"
#include "qvmp/win.h"
#include "qvmp/win_rdma.h"
#include "qvmp_codes.h"

namespace {
using namespace qvmp::os;
namespace W = qvmp::win;

// The initialisation test runs only while qvmp_checkerr is set, but the window check runs on every
// call. Every epoch routine here runs this first, because the code after it reads w without
// further tests.
int checks(qvmp_win *w) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_win(w)) return bad;
    return 0;
}

void set_all(qvmp_win *w, int v) {
    for (int r = 0; r < w->w_size; r++) w->w_epoch[r] = v;
}

// The group's members as window ranks; 8 when one is outside the window.
// An empty group is a list of none: the epoch opens and closes at once.
int translate(qvmp_win *w, MPI_Group g, int **out, int *n) {
    if (!g) return QVMP_ERR_GROUP;
    const int k = g->size;
    // At least one element is asked for, so an empty group still gets a non-null list. That
    // matters later: w_postranks and w_startranks are tested against null to tell whether an epoch
    // is open, whatever the member count.
    int *in = static_cast<int *>(QVMP_MALLOC(sizeof(int) * size_t(k > 0 ? k : 1)));
    int *ranks = static_cast<int *>(QVMP_MALLOC(sizeof(int) * size_t(k > 0 ? k : 1)));
    if (!in || !ranks) {
        QVMP_FREE(in);
        QVMP_FREE(ranks);
        return QVMP_ERR_MALLOC;
    }
    for (int i = 0; i < k; i++) {
        in[i] = i;
        // Ranks start as MPI_UNDEFINED, so an entry left unfilled is rejected by the range test
        // below.
        ranks[i] = MPI_UNDEFINED;
    }
    int rc = k > 0 ? TMPI_Group_translate_ranks(g, k, in, w->comm.group, ranks) : 0;
    QVMP_FREE(in);
    for (int i = 0; rc == 0 && i < k; i++)
        if (ranks[i] < 0 || ranks[i] >= w->w_size) rc = QVMP_ERR_GROUP;
    if (rc) {
        QVMP_FREE(ranks);
        return rc;
    }
    *out = ranks;
    *n = k;
    return 0;
}

// Zero-byte notices to every rank of the list; the engine frees them.
int notify(qvmp_win *w, const int *ranks, int n, int tag) {
    // The sends are not waited for, which is why post and complete return without the other side
    // having called start or wait. A request that fails to start is cleaned here, since
    // RQ_AUTOFREE no longer helps it.
    for (int i = 0; i < n; i++) {
        qvmp_req *r = nullptr;
        if (int rc = qvmp_reqinit(nullptr, 0, MPI_BYTE, ranks[i], tag, &w->comm, RQ_KIND_SEND, RQ_AUTOFREE, &r))
            return rc;
        if (int rc = qvmp_reqstart(r)) {
            qvmp_reqclean(r);
            return rc;
        }
    }
    return 0;
}

// Receives one zero-byte notice from every rank of the list.
int await(qvmp_win *w, const int *ranks, int n, int tag) {
    MPI_Request *reqs = static_cast<MPI_Request *>(QVMP_CALLOC(size_t(n > 0 ? n : 1), sizeof(MPI_Request)));
    if (!reqs) return QVMP_ERR_MALLOC;
    int rc = 0, posted = 0;
    // The break skips the increment, so posted counts only the receives that were really started.
    // With n = 4 and a failure at index 2, posted is 2 and the cleanup looks at entries 0 and 1.
    for (; posted < n && rc == 0; posted++) {
        rc = TMPI_Irecv(nullptr, 0, MPI_BYTE, ranks[posted], tag, &w->comm, &reqs[posted]);
        if (rc) break;
    }
    if (rc == 0) rc = qvmp_mt_waitall(n, reqs, MPI_STATUSES_IGNORE);
    if (rc) {
        for (int i = 0; i < posted; i++)
            if (reqs[i] != MPI_REQUEST_NULL) {
                if (qvmp_hamode) TMPI_Cancel(&reqs[i]);
                TMPI_Request_free(&reqs[i]);
            }
    }
    QVMP_FREE(reqs);
    return rc;
}

int fence(int assert_, qvmp_win *w) {
    if (int rc = checks(w)) return rc;
    const int e = *W::epoch(w, w->comm.rank);
    if (e != 0 && e != QVMP_EPOCH_FENCE) return QVMP_ERR_RMA_SYNC;
    // A fence concerns the whole window, so every entry must agree with the caller's own. One rank
    // still in an access or lock epoch makes the fence fail before anything has changed.
    for (int r = 0; r < w->w_size; r++)
        if (w->w_epoch[r] != e) return QVMP_ERR_RMA_SYNC;
    if (assert_ & MPI_MODE_NOPRECEDE) {
        if (e == 0) set_all(w, QVMP_EPOCH_FENCE);
        return TMPI_Barrier(&w->comm);
    }
    // In RDMA key mode the accumulates to and from every rank are done first.
    if (w->w_rdma)
        if (int rc = W::accumadv(w, 1)) return rc;
    // Operations are finished when their call returns, so once every rank has come to this barrier
    // none from the closing epoch is outstanding. The memory fence after it keeps later local
    // loads from moving ahead of that point.
    if (int rc = TMPI_Barrier(&w->comm)) return rc;
    W::barrier();
    // Without an assertion, entries go from 0 to QVMP_EPOCH_FENCE at the first fence and stay
    // there through later ones. MPI_MODE_NOSUCCEED takes them back to 0, so that a post, start or
    // lock can follow.
    if (assert_ & MPI_MODE_NOSUCCEED) {
        if (e == QVMP_EPOCH_FENCE) set_all(w, 0);
    } else if (e == 0) {
        set_all(w, QVMP_EPOCH_FENCE);
    }
    return 0;
}

int post(MPI_Group g, int assert_, qvmp_win *w) {
    if (int rc = checks(w)) return rc;
    if (!g || qvmp_check_group(g)) return QVMP_ERR_GROUP;
    int *own = W::epoch(w, w->comm.rank);
    // An open fence epoch is ended for all ranks here, since a fence without MPI_MODE_NOSUCCEED
    // leaves the entries set even when no more fences follow.
    if (*own == QVMP_EPOCH_FENCE) set_all(w, 0);
    else if (*own != 0) return QVMP_ERR_RMA_SYNC;
    if (w->w_postranks) return QVMP_ERR_RMA_SYNC;
    int *ranks = nullptr, k = 0;
    if (int rc = translate(w, g, &ranks, &k)) return rc;
    // On a window with locks, the exposure epoch holds the exclusive lock on the caller's own
    // slice, so passive-target locks of other ranks stay out until close_exposure releases it.
    if (!(w->w_flags & QVMP_WIN_NOLOCKS)) {
        if (int rc = TMPI_Win_lock(MPI_LOCK_EXCLUSIVE, w->comm.rank, 0, w)) {
            QVMP_FREE(ranks);
            return rc;
        }
    }
    // The list is stored before the notices go out because rdma_post_notify is handed nothing but
    // the window.
    w->w_npost = k;
    w->w_postranks = ranks;
    // With MPI_MODE_NOCHECK no notice is sent, so the matching start must give the same assertion
    // or it would wait for a message that does not come.
    if (!(assert_ & MPI_MODE_NOCHECK)) {
        if (int rc = w->w_rdma ? W::rdma_post_notify(w) : notify(w, ranks, k, TAG_POST)) {
            QVMP_FREE(w->w_postranks);
            w->w_postranks = nullptr;
            return rc;
        }
    }
    *own = QVMP_EPOCH_EXPOSED;
    W::barrier();
    return 0;
}

int start(MPI_Group g, int assert_, qvmp_win *w) {
    if (int rc = checks(w)) return rc;
    if (!g || qvmp_check_group(g)) return QVMP_ERR_GROUP;
    if (w->w_startranks) return QVMP_ERR_RMA_SYNC;
    int *ranks = nullptr, k = 0;
    if (int rc = translate(w, g, &ranks, &k)) return rc;
    for (int i = 0; i < k; i++) {
        const int v = w->w_epoch[ranks[i]];
        // The caller may be a target of its own epoch: its entry is then QVMP_EPOCH_EXPOSED from
        // an earlier post, which is allowed for that rank alone. Any other rank must be idle or in
        // a fence epoch.
        if (v == 0 || (v == QVMP_EPOCH_EXPOSED && ranks[i] == w->comm.rank)) continue;
        if (v == QVMP_EPOCH_FENCE) {
            // The fence epoch covers the window, so it is cleared for all ranks and not just for
            // this target. Later targets of the loop then read 0.
            for (int r = 0; r < w->w_size; r++)
                if (w->w_epoch[r] == QVMP_EPOCH_FENCE) w->w_epoch[r] = 0;
            continue;
        }
        QVMP_FREE(ranks);
        return QVMP_ERR_RMA_SYNC;
    }
    w->w_nstart = k;
    w->w_startranks = ranks;
    if (!(assert_ & MPI_MODE_NOCHECK)) {
        if (int rc = w->w_rdma ? W::rdma_start_wait(w) : await(w, ranks, k, TAG_POST)) {
            QVMP_FREE(w->w_startranks);
            w->w_startranks = nullptr;
            return rc;
        }
    }
    // The access bit is added by OR to keep the exposed state of the caller's own entry. That
    // entry then no longer equals QVMP_EPOCH_EXPOSED, so wait and test refuse until complete has
    // taken the bit off again.
    for (int i = 0; i < k; i++) w->w_epoch[ranks[i]] |= QVMP_EPOCH_ACCESS;
    W::barrier();
    return 0;
}

int complete(qvmp_win *w) {
    if (int rc = checks(w)) return rc;
    if (!w->w_startranks) return QVMP_ERR_RMA_SYNC;
    for (int i = 0; i < w->w_nstart; i++)
        if (!(w->w_epoch[w->w_startranks[i]] & QVMP_EPOCH_ACCESS)) return QVMP_ERR_RMA_SYNC;
    // The fence comes before the notices, so stores made into shared slices are ordered ahead of
    // the message that tells the target to read them.
    W::barrier();
    if (int rc = w->w_rdma ? W::rdma_complete(w) : notify(w, w->w_startranks, w->w_nstart, TAG_COMPLETE))
        return rc;
    // Only the access bit goes, and only after the notices have been sent: a failure above leaves
    // the epoch open with its list in place.
    for (int i = 0; i < w->w_nstart; i++) w->w_epoch[w->w_startranks[i]] &= ~QVMP_EPOCH_ACCESS;
    QVMP_FREE(w->w_startranks);
    w->w_startranks = nullptr;
    w->w_nstart = 0;
    return 0;
}

int wait_checks(qvmp_win *w) {
    if (int rc = checks(w)) return rc;
    // The comparison is exact, not a bit test. A process that is also its own origin must call
    // complete before it can wait or test.
    if (!w->w_postranks || *W::epoch(w, w->comm.rank) != QVMP_EPOCH_EXPOSED) return QVMP_ERR_RMA_SYNC;
    return 0;
}

// The end of an exposure epoch once every origin's notice has arrived.
int close_exposure(qvmp_win *w) {
    // Pairs with the fence in complete: what the origins stored before their notices is visible to
    // loads after this point.
    W::barrier();
    int *own = W::epoch(w, w->comm.rank);
    if (!(w->w_flags & QVMP_WIN_NOLOCKS)) {
        *own = QVMP_EPOCH_LOCKED | QVMP_EPOCH_EXCL;
        if (int rc = TMPI_Win_unlock(w->comm.rank, w)) return rc;
    }
    *own = 0;
    QVMP_FREE(w->w_postranks);
    w->w_postranks = nullptr;
    w->w_npost = 0;
    return 0;
}

int wait(qvmp_win *w) {
    if (int rc = wait_checks(w)) return rc;
    // A failure returns before close_exposure, so the rank list and the lock are kept.
    if (int rc = w->w_rdma ? W::rdma_wait(w) : await(w, w->w_postranks, w->w_npost, TAG_COMPLETE)) return rc;
    return close_exposure(w);
}

int test(qvmp_win *w, int *flag) {
    if (int rc = wait_checks(w)) return rc;
    if (w->w_rdma) {
        // The first origin without a notice settles the answer. The call then advances
        // accumulates, passing 0 where fence passes 1, so repeated tests keep them moving.
        for (int i = 0; i < w->w_npost; i++) {
            if (!W::rdma_has_notice(w, w->w_postranks[i])) {
                *flag = 0;
                return W::accumadv(w, 0);
            }
        }
        *flag = 1;
        return TMPI_Win_wait(w);
    }
    for (int i = 0; i < w->w_npost; i++) {
        int arrived = 0;
        MPI_Status st;
        // A probe leaves the notice in the queue. Nothing is consumed when a later origin is still
        // missing, and the TMPI_Win_wait below finds every message there to receive.
        if (int rc = TMPI_Iprobe(w->w_postranks[i], TAG_COMPLETE, &w->comm, &arrived, &st)) return rc;
        if (!arrived) {
            *flag = 0;
            return 0;
        }
    }
    *flag = 1;
    return TMPI_Win_wait(w);
}

// The entries evaluate this beside the call that checks the window, in no fixed order, so a null
// window has to be handled here as well.
qvmp_comm *errobj(MPI_Win w) { return w ? qvmp_errobj(w) : nullptr; }

} // namespace

extern "C" {

int TMPI_Win_fence(int assert_, MPI_Win win) {
    qvmp::ImplFrame f(MPI_WIN_FENCE_CODE);
    return f.leave(errobj(win), fence(assert_, win));
}

int TMPI_Win_post(MPI_Group group, int assert_, MPI_Win win) {
    qvmp::ImplFrame f(MPI_WIN_POST_CODE);
    return f.leave(errobj(win), post(group, assert_, win));
}

int TMPI_Win_start(MPI_Group group, int assert_, MPI_Win win) {
    qvmp::ImplFrame f(MPI_WIN_START_CODE);
    return f.leave(errobj(win), start(group, assert_, win));
}

int TMPI_Win_complete(MPI_Win win) {
    qvmp::ImplFrame f(MPI_WIN_COMPLETE_CODE);
    return f.leave(errobj(win), complete(win));
}

// Also called from test once all notices are in; its frame is then nested in that of
// TMPI_Win_test.
int TMPI_Win_wait(MPI_Win win) {
    qvmp::ImplFrame f(MPI_WIN_WAIT_CODE);
    return f.leave(errobj(win), wait(win));
}

int TMPI_Win_test(MPI_Win win, int *flag) {
    qvmp::ImplFrame f(MPI_WIN_TEST_CODE);
    return f.leave(errobj(win), test(win, flag));
}

} // extern "C"
