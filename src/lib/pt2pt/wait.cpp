// The wait family: poll the engine in single passes, at the pace of the
// wait policy (qvmp/req/waitpolicy.h, keeping the global lock), until the
// requests waited for are complete, then finish them (status, free or
// re-arm).
//
// Below thread level 3 the C entries call these; at level 3 only nested
// callers do, and they keep the global lock while they poll.
#include "qvmp/req/engine.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/req.h"
#include "qvmp/req/waitpolicy.h"
#include "qvmp_codes.h"

namespace {

using qvmp::status::set_empty;

bool active(const qvmp_req *r) { return r != nullptr && r->rq_state != RQ_INACTIVE; }
bool complete(const qvmp_req *r) { return r->rq_state == RQ_COMPLETE; }
bool generalized(const qvmp_req *r) { return (r->rq_flags & RQ_GREQ) != 0; }

int greq_not_done() {
    qvmp_printf("generalized request: not done");
    return QVMP_ERR_OTHER;
}


} // namespace

int qvmp::p2p::poll_until_complete(qvmp_req **handle) {
    (*handle)->rq_flags |= RQ_POLLED;
    qvmp::wait::Pace pace(qvmp::wait::Lock::keep);
    int passes = 0;
    while (!complete(*handle)) {
        if (qvmp_progress(0) < 0) return QVMP_ERR_INTERN;
        if (!complete(*handle)) {
            pace.idle();
            qvmp_mt_let_in(&passes);
        }
    }
    return 0;
}

using qvmp::p2p::not_initialised;
using qvmp::p2p::poll_until_complete;

extern "C" int qvmp_waitany(int count, MPI_Request *reqs, int *index) {
    *index = MPI_UNDEFINED;
    bool any_active = false;
    for (int i = 0; i < count; i++) {
        if (!active(reqs[i])) continue;
        any_active = true;
        if (complete(reqs[i])) {
            *index = i;
            return 0;
        }
    }
    if (!any_active) return 0;

    bool polled = false;
    for (int i = 0; i < count; i++)
        if (active(reqs[i]) && !generalized(reqs[i])) {
            reqs[i]->rq_flags |= RQ_POLLED;
            polled = true;
        }
    if (!polled) return greq_not_done();

    int passes = 0;
    for (;;) {
        if (qvmp_progress(0) < 0) return QVMP_ERR_INTERN;
        bool found = false;
        for (int i = 0; i < count && !found; i++)
            found = active(reqs[i]) && !generalized(reqs[i]) && complete(reqs[i]);
        if (found) break;
        qvmp_mt_let_in(&passes);
    }
    // The highest completed index wins; the others stop being polled.
    for (int i = 0; i < count; i++) {
        if (!active(reqs[i]) || generalized(reqs[i])) continue;
        if (complete(reqs[i]))
            *index = i;
        else
            reqs[i]->rq_flags &= ~RQ_POLLED;
    }
    if (*index == MPI_UNDEFINED) qvmp_bug("no requests done");
    return 0;
}

extern "C" int TMPI_Wait(MPI_Request *request, MPI_Status *status) {
    qvmp::ImplFrame f(MPI_WAIT_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
    }
    if (request == nullptr) return f.leave(nullptr, QVMP_ERR_REQUEST);
    if (int rc = qvmp_req_check(1, request)) return f.leave(nullptr, rc);
    qvmp_req *r = *request;
    if (!active(r)) {
        if (status) set_empty(status);
        return f.leave(nullptr, 0);
    }
    if (!complete(r)) {
        if (generalized(r)) return f.leave(nullptr, greq_not_done());
        if (int rc = poll_until_complete(request)) return f.leave(nullptr, rc);
    }
    return f.leave(nullptr, qvmp_reqfinish(request, status, -1, 1));
}

extern "C" int TMPI_Waitall(int count, MPI_Request *reqs, MPI_Status *statuses) {
    qvmp::ImplFrame f(MPI_WAITALL_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (count < 0) return f.leave(nullptr, QVMP_ERR_COUNT_NEG);
        if (count > 0 && reqs == nullptr) return f.leave(nullptr, QVMP_ERR_REQUEST);
    }
    if (int rc = qvmp_req_check(count, reqs)) return f.leave(nullptr, rc);
    bool failed = false;
    for (int i = count - 1; i >= 0; i--) {
        MPI_Status *st = statuses ? &statuses[i] : nullptr;
        if (!active(reqs[i])) {
            if (st) set_empty(st);
            continue;
        }
        if (!complete(reqs[i])) {
            if (generalized(reqs[i])) return f.leave(nullptr, greq_not_done());
            if (int rc = poll_until_complete(&reqs[i])) return f.leave(nullptr, rc);
        }
        int rc = qvmp_reqfinish(&reqs[i], st, -1, 1);
        if (st) st->MPI_ERROR = rc;
        failed |= rc != 0;
    }
    return f.leave(nullptr, failed ? QVMP_ERR_IN_STATUS : 0);
}

extern "C" int TMPI_Waitany(int count, MPI_Request *reqs, int *index, MPI_Status *status) {
    qvmp::ImplFrame f(MPI_WAITANY_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (count < 0) return f.leave(nullptr, QVMP_ERR_COUNT_NEG);
        if (count > 0 && reqs == nullptr) return f.leave(nullptr, QVMP_ERR_REQUEST);
        if (index == nullptr) return f.leave(nullptr, QVMP_ERR_ARG_NULL);
    }
    if (int rc = qvmp_req_check(count, reqs)) return f.leave(nullptr, rc);
    int i = MPI_UNDEFINED;
    if (int rc = qvmp_waitany(count, reqs, &i)) return f.leave(nullptr, rc);
    *index = i;
    if (i == MPI_UNDEFINED) {
        if (status) set_empty(status);
        return f.leave(nullptr, 0);
    }
    return f.leave(nullptr, qvmp_reqfinish(&reqs[i], status, -1, 1));
}

int qvmp::p2p::some_args(int incount, MPI_Request *reqs, int *outcount, int *indices) {
    if (qvmp_checkerr) {
        if (not_initialised()) return QVMP_ERR_NOT_INIT;
        if (incount < 0) return QVMP_ERR_COUNT_NEG;
        if (outcount == nullptr) return QVMP_ERR_ARG_NULL;
        if (incount > 0 && reqs == nullptr) return QVMP_ERR_REQUEST;
        if (incount > 0 && indices == nullptr) return QVMP_ERR_ARG_NULL;
    }
    return qvmp_req_check(incount, reqs);
}

bool qvmp::p2p::finish_some(int incount, MPI_Request *reqs, int *outcount, int *indices,
                            MPI_Status *statuses) {
    bool failed = false;
    *outcount = 0;
    for (int i = 0; i < incount; i++) {
        if (reqs[i] == nullptr || !complete(reqs[i])) continue;
        MPI_Status *st = statuses ? &statuses[*outcount] : nullptr;
        indices[*outcount] = i;
        int rc = qvmp_reqfinish(&reqs[i], st, -1, 1);
        if (st) st->MPI_ERROR = rc;
        failed |= rc != 0;
        ++*outcount;
    }
    return failed;
}

extern "C" int TMPI_Waitsome(int incount, MPI_Request *reqs, int *outcount, int *indices,
                             MPI_Status *statuses) {
    qvmp::ImplFrame f(MPI_WAITSOME_CODE);
    if (int rc = qvmp::p2p::some_args(incount, reqs, outcount, indices)) return f.leave(nullptr, rc);
    int i = MPI_UNDEFINED;
    if (int rc = qvmp_waitany(incount, reqs, &i)) return f.leave(nullptr, rc);
    if (i == MPI_UNDEFINED) {
        *outcount = MPI_UNDEFINED;
        return f.leave(nullptr, 0);
    }
    bool failed = qvmp::p2p::finish_some(incount, reqs, outcount, indices, statuses);
    return f.leave(nullptr, failed ? QVMP_ERR_IN_STATUS : 0);
}
