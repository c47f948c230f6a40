// Generalized requests: an operation of the application's own behind an
// MPI_Request.  The request is active from its start until
// TMPI_Grequest_complete and is never on an engine list, so progress passes
// never touch it; the finish (qvmp_reqfinish) runs its query and free
// callbacks.
#include "qvmp/req/engine.h"
#include "qvmp/frame.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/req.h"
#include "qvmp_codes.h"

extern "C" int TMPI_Grequest_start(MPI_Grequest_query_function *query_fn,
                                   MPI_Grequest_free_function *free_fn,
                                   MPI_Grequest_cancel_function *cancel_fn, void *extra_state,
                                   MPI_Request *request) {
    qvmp::ImplFrame f(MPI_GREQUEST_START_CODE);
    if (qvmp_checkerr) {
        if (qvmp::pt2pt::not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (request == nullptr) return f.leave(nullptr, QVMP_ERR_REQUEST);
        if (!query_fn || !free_fn || !cancel_fn) return f.leave(nullptr, QVMP_ERR_ARG);
    }
    *request = nullptr;
    qvmp_req *r = nullptr;
    int rc = qvmp_reqinit(nullptr, 0, MPI_BYTE, 0, 0, MPI_COMM_SELF, RQ_KIND_RECV, RQ_GREQ, &r);
    if (rc != 0) return f.leave(nullptr, rc);
    r->rq_query_fn = query_fn;
    r->rq_free_fn = free_fn;
    r->rq_cancel_fn = cancel_fn;
    r->rq_extra_state = extra_state;
    r->rq_state = RQ_STARTED;
    *request = r;
    return f.leave(nullptr, 0);
}

extern "C" int TMPI_Grequest_complete(MPI_Request request) {
    qvmp::ImplFrame f(MPI_GREQUEST_COMPLETE_CODE);
    if (qvmp_checkerr) {
        if (qvmp::pt2pt::not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (request == nullptr) return f.leave(nullptr, QVMP_ERR_REQUEST_NULL);
        if (!(request->rq_flags & RQ_GREQ)) return f.leave(nullptr, QVMP_ERR_REQUEST);
    }
    // A request the application freed while active is finished and released
    // here by the completion (query and free callbacks, then the pool).
    request->rq_state = RQ_COMPLETE;
    qvmp_reqdone(request, "MPI_Grequest_complete");
    return f.leave(nullptr, 0);
}
