// MPI_Start and MPI_Startall: activate inactive persistent requests.  A
// persistent buffered send completes at once; its data travels in a child
// request that holds a block of the attached buffer.
#include "qvmp/frame.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/req.h"
#include "qvmp_codes.h"

using qvmp::pt2pt::not_initialised;

extern "C" int TMPI_Startall(int count, MPI_Request *reqs) {
    qvmp::ImplFrame f(MPI_STARTALL_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (count < 0) return f.leave(nullptr, QVMP_ERR_COUNT_NEG);
        if (count > 0 && reqs == nullptr) return f.leave(nullptr, QVMP_ERR_ARG_NULL);
    }
    if (int rc = qvmp_req_check(count, reqs)) return f.leave(nullptr, rc);
    for (int i = 0; i < count; i++) {
        qvmp_req *r = reqs[i];
        // Kept whatever the checking setting: starting an active request
        // would link it into the engine twice.
        if (r == nullptr) return f.leave(nullptr, QVMP_ERR_REQUEST_NULL);
        if (r->rq_state != RQ_INACTIVE) return f.leave(nullptr, QVMP_ERR_REQUEST);
        int rc;
        if (r->rq_peer != MPI_PROC_NULL && (r->rq_flags & RQ_BMODE)) {
            rc = qvmp_bsend_reqstart(r);
            if (rc != 0) {
                // The request was completed before its child failed (no space
                // in the attached buffer): re-arm it, so that no wait reports
                // a message that was never sent and it can be started again.
                qvmp_req *tmp = r;
                qvmp_reqfinish(&tmp, nullptr, -1, 0);
            }
        } else {
            rc = qvmp_reqstart(r);
        }
        // A truncation or a peer that has gone is reported by the wait.
        if (rc != 0 && rc != QVMP_ERR_TRUNCATE && rc != QVMP_ERR_PEER_EXITED)
            return f.leave(nullptr, rc);
    }
    return f.leave(nullptr, 0);
}

extern "C" int TMPI_Start(MPI_Request *request) {
    qvmp::ImplFrame f(MPI_START_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (request == nullptr) return f.leave(nullptr, QVMP_ERR_ARG_NULL);
        if (*request == nullptr) return f.leave(nullptr, QVMP_ERR_REQUEST_NULL);
    }
    if (request == nullptr) return f.leave(nullptr, QVMP_ERR_ARG_NULL);
    if (*request == nullptr) return f.leave(nullptr, QVMP_ERR_REQUEST_NULL);
    if (int rc = qvmp_req_check(1, request)) return f.leave(nullptr, rc);
    qvmp_comm *comm = (*request)->rq_comm;
    return f.leave(comm, TMPI_Startall(1, request));
}
