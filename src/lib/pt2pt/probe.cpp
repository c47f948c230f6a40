// MPI_Probe and MPI_Iprobe: a receive request that the engine matches like any
// receive but that leaves the message in the store of unexpected messages.
// The request lives in the routine's own storage; the blocking probe drives
// it to completion, the nonblocking probe gives it one progress pass.
#include "qvmp/handle_check.h"
#include "p2preq.h"

#include "qvmp/frame.h"
#include "qvmp_codes.h"

using qvmp::p2p::LocalRequest;
using qvmp::p2p::not_initialised;

extern "C" int TMPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status *status) {
    qvmp::ImplFrame f(MPI_PROBE_CODE);
    if (qvmp_checkerr && not_initialised()) return f.leave(comm, QVMP_ERR_NOT_INIT);
    if (int bad = qvmp_check_comm(comm)) return f.leave(nullptr, bad);
    if (source == MPI_PROC_NULL) {
        if (status) qvmp::status::set_proc_null(status);
        return f.leave(comm, 0);
    }
    LocalRequest lr;
    int rc = qvmp_reqinit(nullptr, 0, qvmp::neighbour::int_type(), source, tag, comm, RQ_KIND_RECV,
                          RQ_PROBE | RQ_POLLED, &lr.p);
    if (rc != 0) return f.leave(comm, rc);
    if ((rc = qvmp_reqstart(lr.p)) != 0) {
        qvmp_reqclean(lr.p);
        return f.leave(comm, rc);
    }
    while (lr.p->rq_state != RQ_COMPLETE) {
        if (qvmp_progress(0) < 0) {
            qvmp_reqclean(lr.p);
            return f.leave(comm, QVMP_ERR_INTERN);
        }
    }
    return f.leave(comm, qvmp_reqfinish(&lr.p, status, -1, 1));
}

extern "C" int TMPI_Iprobe(int source, int tag, MPI_Comm comm, int *flag, MPI_Status *status) {
    qvmp::ImplFrame f(MPI_IPROBE_CODE);
    if (qvmp_checkerr && not_initialised()) return f.leave(comm, QVMP_ERR_NOT_INIT);
    if (int bad = qvmp_check_comm(comm)) return f.leave(nullptr, bad);
    if (flag == nullptr) return f.leave(comm, QVMP_ERR_ARG_NULL);
    if (source == MPI_PROC_NULL) {
        if (status) qvmp::status::set_proc_null(status);
        *flag = 1;
        return f.leave(comm, 0);
    }
    LocalRequest lr;
    int rc = qvmp_reqinit(nullptr, 0, qvmp::neighbour::int_type(), source, tag, comm, RQ_KIND_RECV,
                          RQ_PROBE, &lr.p);
    if (rc != 0) return f.leave(comm, rc);
    if ((rc = qvmp_reqstart(lr.p)) != 0) {
        qvmp_reqclean(lr.p);
        return f.leave(comm, rc);
    }
    if (lr.p->rq_state != RQ_COMPLETE) {
        lr.p->rq_flags |= RQ_POLLED;
        int prc = qvmp_progress(0);
        lr.p->rq_flags &= ~RQ_POLLED;
        if (prc < 0) {
            qvmp_reqclean(lr.p);
            return f.leave(comm, QVMP_ERR_INTERN);
        }
    }
    if (lr.p->rq_state == RQ_COMPLETE) {
        *flag = 1;
        return f.leave(comm, qvmp_reqfinish(&lr.p, status, -1, 1));
    }
    *flag = 0;
    return f.leave(comm, qvmp_reqclean(lr.p));
}
