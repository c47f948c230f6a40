// The wait family: one body per routine at every thread level.  Requests
// already complete are finished at once; for the others the engine is
// polled in single passes until they are, then they are finished (status,
// free or re-arm).  How the polls wait is chosen in one place (poll_until):
// at thread level 3, a wait that holds the global lock for itself (the
// application's MPI_Wait, MPI_Waitall, MPI_Waitany or MPI_Waitsome) polls by
// the level's polling wait, which gives the lock up between polls; any
// other wait (below level 3, or inside another routine) keeps the lock and
// polls at the wait policy's pace (qvmp/req/waitpolicy.h), letting other
// threads in on the count of qvmp_mt_let_in.  The application's own call
// releases the objects whose last reference its finishes dropped after the
// pass (between polls, and before it returns), with the lock given up around
// their delete callbacks (qvmp::neighbour::LastRefs).
#include "pt2ptreq.h"

#include "qvmp/req/engine.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/mtlock.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/req.h"
#include "qvmp/req/reqpool.h"
#include "qvmp/req/waitpolicy.h"
#include "qvmp_codes.h"

namespace {

using qvmp::pt2pt::waits_unlocked;
using qvmp::status::set_empty;

bool active(const qvmp_req *r) { return r != nullptr && r->rq_state != RQ_INACTIVE; }
bool complete(const qvmp_req *r) { return r->rq_state == RQ_COMPLETE; }
bool generalized(const qvmp_req *r) { return (r->rq_flags & RQ_GREQ) != 0; }

int greq_not_done() {
    qvmp_printf("generalized request: not done");
    return QVMP_ERR_OTHER;
}

// Whether a wait may wait for an incomplete generalized request: only one
// that gives the lock up, since only another thread can complete it.
int greq_waitable() { return waits_unlocked() ? 0 : greq_not_done(); }

// Polls until pass(&done) sets done (pass: 0 or an error code, which ends
// the wait): the level's polling wait for a wait that gives the lock up,
// else the plain poll, which keeps it.
// After a pass that leaves the wait going, what the application's own wait
// noted is released (qvmp::neighbour::LastRefs): the pass is over.
template <typename Pass> int poll_until(Pass pass) {
    if (waits_unlocked()) {
        auto poll = [](void *arg, int *done) {
            int rc = (*static_cast<Pass *>(arg))(done);
            if (rc == 0 && !*done) qvmp::neighbour::release_dropped();
            return rc;
        };
        return qvmp_mt_poll(poll, &pass);
    }
    qvmp::wait::Pace pace(qvmp::wait::Lock::keep);
    int passes = 0;
    for (;;) {
        int done = 0;
        if (int rc = pass(&done)) return rc;
        if (done) return 0;
        qvmp::neighbour::release_dropped();
        pace.idle();
        qvmp_mt_let_in(&passes);
    }
}

// One pass of the engine with r marked as the request a waiter polls for.
int progress_for(qvmp_req *r) {
    r->rq_flags |= RQ_POLLED;
    int rc = qvmp_progress(0);
    r->rq_flags &= ~RQ_POLLED;
    return rc < 0 ? QVMP_ERR_INTERN : 0;
}

// Waits until the active request the handle points to is complete.
int await_one(MPI_Request *handle) {
    if (generalized(*handle))
        if (int rc = greq_waitable()) return rc;
    return poll_until([handle](int *done) -> int {
        if (int rc = progress_for(*handle)) return rc;
        *done = complete(*handle);
        return 0;
    });
}

// The copies of a request that the array of one call names more than once
// (qvmp/pt2pt.h): nulled as found, and the call's answer.
struct Repeats {
    int count;
    MPI_Request *reqs;
    bool seen = false;
    bool called_out = false; // a pass ran other code while it finished requests
    // Nulls *slot when it names a free record (no kind), and notes it: true
    // when so.
    bool drop(MPI_Request *slot) {
        if ((*slot)->rq_kind != 0) return false;
        seen = true;
        *slot = nullptr;
        return true;
    }
    // Nulls every other copy of r, which the call has just finished: r's
    // record is free once its handle was nulled (a persistent request stays
    // and so do its copies).
    void drop_copies(const qvmp_req *r) {
        for (int j = 0; j < count; j++) {
            if (reqs[j] != r) continue;
            reqs[j] = nullptr;
            seen = true;
        }
    }
    // A pass that finishes requests in order knows a copy by its record's
    // state: free once an earlier copy was finished.  Code that a finish may
    // run (qvmp_reqfinish_after) can take that record for a new request
    // before the copy is met, or complete a request whose copy the pass went
    // by still pending, which a later copy then finishes.  So before such
    // code runs, every handle that names a free record is nulled (the
    // array's handles were all live when the call began), and again after a
    // pass that goes by pending requests (MPI_Waitsome, MPI_Testsome, and
    // MPI_Testall's requests that another thread started meanwhile).
    void drop_freed() {
        called_out = true;
        for (int j = 0; j < count; j++)
            if (reqs[j] != nullptr) drop(&reqs[j]);
    }
    qvmp::pool::BeforeEnd before_call_out() {
        return {[](void *self) { static_cast<Repeats *>(self)->drop_freed(); }, this};
    }
    void after_pass() {
        if (called_out) [[unlikely]]
            drop_freed();
    }
    int answer(int rc) const { return seen ? QVMP_ERR_REQUEST : rc; }
};

// Settles reqs[i] once every active request below it is finished: a
// complete request is finished (its status, when wanted, gets the finish
// code); a null or inactive one gets an empty status.  1 when settled, 0
// when finished with a code other than 0, -1 for an active request still
// pending (nothing done).
template <bool with_status>
inline int settle(qvmp::pool::Ends &ends, MPI_Request *reqs, int i, MPI_Status *statuses,
                  Repeats *rep) {
    qvmp_req *r = reqs[i];
    if (r != nullptr && r->rq_state == RQ_COMPLETE) {
        int rc = ends.finish(&reqs[i], with_status ? &statuses[i] : nullptr,
                             rep->before_call_out());
        if (with_status) statuses[i].MPI_ERROR = rc;
        return rc == 0;
    }
    if (active(r)) return -1;
    if (with_status) set_empty(&statuses[i]);
    return 1;
}

// Settles the requests from lo up to the first one still pending, whose
// index it answers (count when none is); *failed is set when one finished
// with a code other than 0.  Inline in its two callers, whose usual call
// settles a few requests.
template <bool with_status>
[[gnu::always_inline]] inline int settle_from(int lo, int count, MPI_Request *reqs,
                                              MPI_Status *statuses, bool *failed, Repeats *rep) {
    qvmp::pool::Ends ends;
    bool any = false;
    for (; lo < count; lo++) {
        int s = settle<with_status>(ends, reqs, lo, statuses, rep);
        if (s < 0) break;
        any |= s == 0;
    }
    ends.close();
    *failed |= any;
    return lo;
}

// Polls the engine until no request from lo up is pending; the highest
// pending request carries the polled mark (those above it stay settled).
// A copy of a request that the settling before this wait finished names a
// free record, which would look pending for ever: it is nulled first, while
// the lock is still held, so that no record another thread may take is
// waited for.
int await_from(int lo, int count, MPI_Request *reqs, Repeats *rep) {
    for (int i = lo; i < count; i++)
        if (reqs[i] != nullptr) rep->drop(&reqs[i]);
    auto pending = [reqs](int i) { return active(reqs[i]) && !complete(reqs[i]); };
    if (!waits_unlocked())
        for (int i = lo; i < count; i++)
            if (pending(i) && generalized(reqs[i])) return greq_not_done();
    int top = count - 1;
    return poll_until([&](int *done) -> int {
        while (top >= lo && !pending(top)) top--;
        if (top >= lo)
            if (int prc = progress_for(reqs[top])) return prc;
        while (top >= lo && !pending(top)) top--;
        *done = top < lo;
        return 0;
    });
}

// MPI_Waitall after its argument checks.  One pass settles the requests up
// to the first one still pending, the whole array in the usual case of
// requests complete already.  From there the engine is polled until the
// rest are settled, and then they are finished in one more pass, so that no
// request is finished twice.  A copy of a request an earlier copy finished
// stops the settling like a pending request, and the wait nulls it.
template <bool with_status> int waitall_checked(int count, MPI_Request *reqs, MPI_Status *statuses) {
    bool failed = false;
    Repeats rep{count, reqs};
    int lo = 0;
    while ((lo = settle_from<with_status>(lo, count, reqs, statuses, &failed, &rep)) < count)
        if (int rc = await_from(lo, count, reqs, &rep)) return rc;
    return rep.answer(failed ? QVMP_ERR_IN_STATUS : 0);
}

} // namespace

int qvmp::pt2pt::finish_one(int count, MPI_Request *reqs, int i, MPI_Status *status) {
    const qvmp_req *r = reqs[i];
    int rc = qvmp_reqfinish(&reqs[i], status, -1, 1);
    Repeats rep{count, reqs};
    if (reqs[i] == nullptr) rep.drop_copies(r);
    return rep.answer(rc);
}

int qvmp::pt2pt::poll_until_complete(qvmp_req **handle) {
    (*handle)->rq_flags |= RQ_POLLED;
    return poll_until([handle](int *done) -> int {
        if (qvmp_progress(0) < 0) return QVMP_ERR_INTERN;
        *done = complete(*handle);
        return 0;
    });
}

using qvmp::pt2pt::not_initialised;

extern "C" int qvmp_waitany(int count, MPI_Request *reqs, int *index) {
    *index = MPI_UNDEFINED;
    bool any_active = false, polled = false;
    for (int i = 0; i < count; i++) {
        if (!active(reqs[i])) continue;
        any_active = true;
        if (complete(reqs[i])) {
            *index = i;
            return 0;
        }
        polled |= !generalized(reqs[i]);
    }
    if (!any_active) return 0;
    if (!polled)
        if (int rc = greq_waitable()) return rc;

    // Each pass marks the requests the engine may complete as polled; a
    // generalized one completes by another thread's call.
    int rc = poll_until([count, reqs](int *done) -> int {
        for (int i = 0; i < count; i++)
            if (active(reqs[i]) && !generalized(reqs[i])) reqs[i]->rq_flags |= RQ_POLLED;
        int prc = qvmp_progress(0);
        for (int i = 0; i < count; i++)
            if (active(reqs[i])) reqs[i]->rq_flags &= ~RQ_POLLED;
        if (prc < 0) return QVMP_ERR_INTERN;
        for (int i = 0; i < count && !*done; i++) *done = active(reqs[i]) && complete(reqs[i]);
        return 0;
    });
    if (rc != 0) return rc;
    // The highest completed index wins.
    for (int i = 0; i < count; i++)
        if (active(reqs[i]) && complete(reqs[i])) *index = i;
    if (*index == MPI_UNDEFINED) qvmp_bug("no requests done");
    return 0;
}

extern "C" int TMPI_Wait(MPI_Request *request, MPI_Status *status) {
    return qvmp::pt2pt::releasing(MPI_WAIT_CODE, [&]() -> int {
        if (qvmp_checkerr) {
            if (not_initialised()) return QVMP_ERR_NOT_INIT;
        }
        if (request == nullptr) return QVMP_ERR_REQUEST;
        if (int rc = qvmp_req_check(1, request)) return rc;
        qvmp_req *r = *request;
        if (!active(r)) {
            if (status) set_empty(status);
            return 0;
        }
        if (!complete(r))
            if (int rc = await_one(request)) return rc;
        return qvmp_reqfinish(request, status, -1, 1);
    });
}

extern "C" int TMPI_Waitall(int count, MPI_Request *reqs, MPI_Status *statuses) {
    return qvmp::pt2pt::releasing(MPI_WAITALL_CODE, [&]() -> int {
        if (qvmp_checkerr) {
            if (not_initialised()) return QVMP_ERR_NOT_INIT;
            if (count < 0) return QVMP_ERR_COUNT_NEG;
            if (count > 0 && reqs == nullptr) return QVMP_ERR_REQUEST;
        }
        if (int rc = qvmp_req_check(count, reqs)) return rc;
        return statuses ? waitall_checked<true>(count, reqs, statuses)
                        : waitall_checked<false>(count, reqs, nullptr);
    });
}

extern "C" int TMPI_Waitany(int count, MPI_Request *reqs, int *index, MPI_Status *status) {
    return qvmp::pt2pt::releasing(MPI_WAITANY_CODE, [&]() -> int {
        if (qvmp_checkerr) {
            if (not_initialised()) return QVMP_ERR_NOT_INIT;
            if (count < 0) return QVMP_ERR_COUNT_NEG;
            if (count > 0 && reqs == nullptr) return QVMP_ERR_REQUEST;
            if (index == nullptr) return QVMP_ERR_ARG_NULL;
        }
        if (int rc = qvmp_req_check(count, reqs)) return rc;
        int i = MPI_UNDEFINED;
        if (int rc = qvmp_waitany(count, reqs, &i)) return rc;
        *index = i;
        if (i == MPI_UNDEFINED) {
            if (status) set_empty(status);
            return 0;
        }
        return qvmp::pt2pt::finish_one(count, reqs, i, status);
    });
}

int qvmp::pt2pt::some_args(int incount, MPI_Request *reqs, int *outcount, int *indices) {
    // The count is written on every road, also with the checks off.
    if (outcount == nullptr) return QVMP_ERR_ARG_NULL;
    if (qvmp_checkerr) {
        if (not_initialised()) return QVMP_ERR_NOT_INIT;
        if (incount < 0) return QVMP_ERR_COUNT_NEG;
        if (incount > 0 && reqs == nullptr) return QVMP_ERR_REQUEST;
        if (incount > 0 && indices == nullptr) return QVMP_ERR_ARG_NULL;
    }
    return qvmp_req_check(incount, reqs);
}

int qvmp::pt2pt::finish_all(int count, MPI_Request *reqs, MPI_Status *statuses) {
    bool failed = false;
    Repeats rep{count, reqs};
    // Every request was settled before the call, so the settling stops only
    // at a copy of one it finished, or at a request another thread started
    // meanwhile, which is left alone.
    for (int lo = 0; lo < count; lo++) {
        lo = statuses ? settle_from<true>(lo, count, reqs, statuses, &failed, &rep)
                      : settle_from<false>(lo, count, reqs, nullptr, &failed, &rep);
        if (lo < count && rep.drop(&reqs[lo]) && statuses) set_empty(&statuses[lo]);
    }
    rep.after_pass();
    return rep.answer(failed ? QVMP_ERR_IN_STATUS : 0);
}

int qvmp::pt2pt::finish_some(int incount, MPI_Request *reqs, int *outcount, int *indices,
                            MPI_Status *statuses) {
    bool failed = false;
    Repeats rep{incount, reqs};
    int n = 0;
    qvmp::pool::Ends ends;
    for (int i = 0; i < incount; i++) {
        if (reqs[i] == nullptr) continue;
        if (!complete(reqs[i])) {
            // a copy of a request finished below
            rep.drop(&reqs[i]);
            continue;
        }
        MPI_Status *st = statuses ? &statuses[n] : nullptr;
        indices[n] = i;
        int rc = ends.finish(&reqs[i], st, rep.before_call_out());
        if (st) st->MPI_ERROR = rc;
        failed |= rc != 0;
        n++;
    }
    ends.close();
    rep.after_pass();
    *outcount = n;
    return rep.answer(failed ? QVMP_ERR_IN_STATUS : 0);
}

extern "C" int TMPI_Waitsome(int incount, MPI_Request *reqs, int *outcount, int *indices,
                             MPI_Status *statuses) {
    return qvmp::pt2pt::releasing(MPI_WAITSOME_CODE, [&]() -> int {
        if (int rc = qvmp::pt2pt::some_args(incount, reqs, outcount, indices)) return rc;
        int i = MPI_UNDEFINED;
        if (int rc = qvmp_waitany(incount, reqs, &i)) return rc;
        if (i == MPI_UNDEFINED) {
            *outcount = MPI_UNDEFINED;
            return 0;
        }
        return qvmp::pt2pt::finish_some(incount, reqs, outcount, indices, statuses);
    });
}
