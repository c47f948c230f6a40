// The test family: at least one progress pass when something is pending,
// finish what is complete as the waits do, otherwise answer "not yet".  With
// MPI_TEST_DELAY set, a test that finds nothing complete keeps polling for up
// to that many milliseconds, offering the global lock to other threads between
// polls.  MPI_Test and MPI_Testall without their checks are also the polls
// of the library's own waits at thread level 3 (qvmp_mt_wait, qvmp_mt_waitall).
#include "pt2ptreq.h"
#include "qvmp/envreg.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/req/engine.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/platform.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/req.h"
#include "qvmp_codes.h"

#include <cstdio>
#include <cstdlib>

// MPI_TEST_DELAY, in milliseconds.
int qvmp_test_delay = 0;

namespace {

using qvmp::pt2pt::not_initialised;

bool test_delay_read = false;
using qvmp::status::set_empty;

bool active(const qvmp_req *r) { return r != nullptr && r->rq_state != RQ_INACTIVE; }
bool complete(const qvmp_req *r) { return r->rq_state == RQ_COMPLETE; }

// The MPI_TEST_DELAY clock, started once per call.  The counter is read only
// when a delay may apply: with the setting read and no delay, expired()
// never looks at the start, and a test that finds its request incomplete
// (every pass of a polling wait) saves the read.
struct DelayClock {
    uint64_t start = test_delay_read && qvmp_test_delay <= 0 ? 0 : qvmp_citread();
    // True once the delay has run out; a delay of 0 runs out at once.
    bool expired() const {
        if (!test_delay_read) qvmp_test_delay_init();
        if (qvmp_test_delay <= 0) return true;
        uint64_t now = qvmp_citread();
        uint64_t rate = static_cast<uint64_t>(qvmp_get_clockrate());
        return (now - start) * 1000u >= static_cast<uint64_t>(qvmp_test_delay) * rate;
    }
};

// The device reads the delay and has it read at start-up through its hooks.
const bool hooks_set = (qvmp::hooks::tests = {.delay_init = qvmp_test_delay_init,
                                               .delay_ms = &qvmp_test_delay},
                        true);

} // namespace

extern "C" void qvmp_test_delay_init(void) {
    test_delay_read = true;
    qvmp_test_delay = 0;
    // A negative value is reported with the row's own message and ignored.
    qvmp::env::get(qvmp::env::Var::MPI_TEST_DELAY, &qvmp_test_delay);
}

extern "C" int qvmp_testany(int count, MPI_Request *reqs, int *index, int *flag) {
    *index = MPI_UNDEFINED;
    *flag = 0;
    int pending = -1; // highest active request that is not complete
    for (int i = 0; i < count; i++) {
        if (!active(reqs[i])) continue;
        if (complete(reqs[i])) {
            *index = i;
            *flag = 1;
            return 0;
        }
        pending = i;
    }
    if (pending < 0) {
        *flag = 1;
        return 0;
    }
    reqs[pending]->rq_flags |= RQ_POLLED;
    DelayClock clock;
    int rc = 0;
    for (;;) {
        if (qvmp_progress(0) < 0) {
            rc = QVMP_ERR_INTERN;
            break;
        }
        for (int i = 0; i < count && !*flag; i++)
            if (reqs[i] != nullptr && complete(reqs[i])) {
                *index = i;
                *flag = 1;
            }
        if (*flag || clock.expired()) break;
        qvmp_mt_yield(1);
    }
    if (reqs[pending] != nullptr) reqs[pending]->rq_flags &= ~RQ_POLLED;
    return rc;
}

namespace {

// MPI_Test after its argument checks: the request handle is one the checks
// (or the library, for a request it started itself) have found live.
int test_checked(MPI_Request *request, int *flag, MPI_Status *status) {
    qvmp_req *r = *request;
    if (!active(r)) {
        *flag = 1;
        if (status) set_empty(status);
        return 0;
    }
    if (!complete(r)) {
        r->rq_flags |= RQ_POLLED;
        DelayClock clock;
        for (;;) {
            if (qvmp_progress(0) < 0) return QVMP_ERR_INTERN;
            if (complete(*request)) break;
            if (clock.expired()) {
                (*request)->rq_flags &= ~RQ_POLLED;
                *flag = 0;
                return 0;
            }
            qvmp_mt_yield(1);
        }
    }
    *flag = 1;
    return qvmp_reqfinish(request, status, -1, 1);
}

} // namespace

extern "C" int TMPI_Test(MPI_Request *request, int *flag, MPI_Status *status) {
    return qvmp::pt2pt::releasing(MPI_TEST_CODE, [&]() -> int {
        if (qvmp_checkerr) {
            if (not_initialised()) return QVMP_ERR_NOT_INIT;
            if (flag == nullptr) return QVMP_ERR_ARG_NULL;
        }
        if (request == nullptr) return QVMP_ERR_REQUEST;
        if (int rc = qvmp_req_check(1, request)) return rc;
        return test_checked(request, flag, status);
    });
}

extern "C" int qvmp_test_checked(MPI_Request *request, int *flag, MPI_Status *status) {
    qvmp::ImplFrame f(MPI_TEST_CODE);
    return f.leave(nullptr, test_checked(request, flag, status));
}

namespace {

// MPI_Testall after its argument checks; top, when given, is where an earlier
// poll of the same requests left off (the requests above it are settled).
int testall_checked(int count, MPI_Request *reqs, int *flag, MPI_Status *statuses, int *top) {
    // i: the highest request still pending; only it carries the polled flag.
    auto settled = [&](int i) { return !active(reqs[i]) || complete(reqs[i]); };
    int i = top && *top < count ? *top : count - 1;
    while (i >= 0 && settled(i)) i--;
    DelayClock clock;
    while (i >= 0) {
        reqs[i]->rq_flags |= RQ_POLLED;
        int prc = qvmp_progress(0);
        reqs[i]->rq_flags &= ~RQ_POLLED;
        if (prc < 0) return QVMP_ERR_INTERN;
        while (i >= 0 && settled(i)) i--;
        if (i < 0) break;
        if (clock.expired()) {
            if (top) *top = i;
            *flag = 0;
            return 0;
        }
        qvmp_mt_yield(1);
    }
    *flag = 1;
    return qvmp::pt2pt::finish_all(count, reqs, statuses);
}

} // namespace

extern "C" int TMPI_Testall(int count, MPI_Request *reqs, int *flag, MPI_Status *statuses) {
    return qvmp::pt2pt::releasing(MPI_TESTALL_CODE, [&]() -> int {
        if (qvmp_checkerr) {
            if (not_initialised()) return QVMP_ERR_NOT_INIT;
            if (count < 0) return QVMP_ERR_COUNT_NEG;
            if (count > 0 && reqs == nullptr) return QVMP_ERR_REQUEST;
            if (flag == nullptr) return QVMP_ERR_ARG_NULL;
        }
        if (int rc = qvmp_req_check(count, reqs)) return rc;
        return testall_checked(count, reqs, flag, statuses, nullptr);
    });
}

extern "C" int qvmp_testall_checked(int count, MPI_Request *reqs, int *flag, MPI_Status *statuses,
                                    int *top) {
    qvmp::ImplFrame f(MPI_TESTALL_CODE);
    return f.leave(nullptr, testall_checked(count, reqs, flag, statuses, top));
}

namespace {

// MPI_Testany after its argument checks.
int testany_checked(int count, MPI_Request *reqs, int *index, int *flag, MPI_Status *status) {
    int i = MPI_UNDEFINED, done = 0;
    if (int rc = qvmp_testany(count, reqs, &i, &done)) return rc;
    *index = i;
    *flag = done;
    if (!done) {
        if (i != MPI_UNDEFINED) qvmp_bug("MPI_Testany: index != undefined");
        return 0;
    }
    if (i == MPI_UNDEFINED) {
        if (status) set_empty(status);
        return 0;
    }
    return qvmp::pt2pt::finish_one(count, reqs, i, status);
}

} // namespace

extern "C" int TMPI_Testany(int count, MPI_Request *reqs, int *index, int *flag,
                            MPI_Status *status) {
    return qvmp::pt2pt::releasing(MPI_TESTANY_CODE, [&]() -> int {
        if (qvmp_checkerr) {
            if (not_initialised()) return QVMP_ERR_NOT_INIT;
            if (count < 0) return QVMP_ERR_COUNT_NEG;
            if (count > 0 && reqs == nullptr) return QVMP_ERR_REQUEST;
            if (index == nullptr || flag == nullptr) return QVMP_ERR_ARG_NULL;
        }
        if (int rc = qvmp_req_check(count, reqs)) return rc;
        return testany_checked(count, reqs, index, flag, status);
    });
}

namespace {

// MPI_Testsome after its argument checks.
int testsome_checked(int incount, MPI_Request *reqs, int *outcount, int *indices,
                     MPI_Status *statuses) {
    int i = MPI_UNDEFINED, done = 0;
    if (int rc = qvmp_testany(incount, reqs, &i, &done)) return rc;
    if (!done) {
        *outcount = 0;
        return 0;
    }
    if (i == MPI_UNDEFINED) {
        *outcount = MPI_UNDEFINED;
        return 0;
    }
    return qvmp::pt2pt::finish_some(incount, reqs, outcount, indices, statuses);
}

} // namespace

extern "C" int TMPI_Testsome(int incount, MPI_Request *reqs, int *outcount, int *indices,
                             MPI_Status *statuses) {
    return qvmp::pt2pt::releasing(MPI_TESTSOME_CODE, [&]() -> int {
        if (int rc = qvmp::pt2pt::some_args(incount, reqs, outcount, indices)) return rc;
        return testsome_checked(incount, reqs, outcount, indices, statuses);
    });
}
