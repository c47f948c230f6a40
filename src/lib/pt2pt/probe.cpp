// MPI_Probe and MPI_Iprobe: a receive request that the engine matches like any
// receive but that leaves the message in the store of unexpected messages.
// The request lives in the routine's own storage; the blocking probe drives
// it to completion, the nonblocking probe gives it one progress pass.  At
// thread level 3 a blocking probe that holds the global lock for itself
// (waits_unlocked) repeats the nonblocking probe in the level's polling wait
// instead, which gives the lock up between polls.  These bodies are the
// routines' own at every thread level; the entry takes the lock.
#include "qvmp/handle_check.h"
#include "pt2ptreq.h"

#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp_codes.h"

using qvmp::pt2pt::LocalRequest;
using qvmp::pt2pt::not_initialised;

namespace {

// One nonblocking probe of checked arguments: a probe request started and
// given one progress pass; *flag says whether it matched, and the status is
// then filled.
int probe_once(int source, int tag, MPI_Comm comm, int *flag, MPI_Status *status) {
    LocalRequest lr;
    int rc = qvmp_reqinit(nullptr, 0, qvmp::neighbour::int_type(), source, tag, comm, RQ_KIND_RECV,
                          RQ_PROBE, &lr.p);
    if (rc != 0) return rc;
    if ((rc = qvmp_reqstart(lr.p)) != 0) {
        qvmp_reqclean(lr.p);
        return rc;
    }
    if (lr.p->rq_state != RQ_COMPLETE) {
        lr.p->rq_flags |= RQ_POLLED;
        int prc = qvmp_progress(0);
        lr.p->rq_flags &= ~RQ_POLLED;
        if (prc < 0) {
            qvmp_reqclean(lr.p);
            return QVMP_ERR_INTERN;
        }
    }
    if (lr.p->rq_state == RQ_COMPLETE) {
        *flag = 1;
        return qvmp_reqfinish(&lr.p, status, -1, 1);
    }
    *flag = 0;
    return qvmp_reqclean(lr.p);
}

struct Probe {
    int source, tag;
    MPI_Comm comm;
    MPI_Status *status;
};
int poll_probe(void *arg, int *done) {
    auto *p = static_cast<Probe *>(arg);
    return probe_once(p->source, p->tag, p->comm, done, p->status);
}

} // namespace

extern "C" int TMPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status *status) {
    qvmp::ImplFrame f(MPI_PROBE_CODE);
    if (qvmp_checkerr && not_initialised()) return f.leave(comm, QVMP_ERR_NOT_INIT);
    if (int bad = qvmp_check_comm(comm)) return f.leave(nullptr, bad);
    if (source == MPI_PROC_NULL) {
        if (status) qvmp::status::set_proc_null(status);
        return f.leave(comm, 0);
    }
    if (qvmp::pt2pt::waits_unlocked()) {
        Probe p{source, tag, comm, status};
        return f.leave(comm, qvmp_mt_poll(poll_probe, &p));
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
    return f.leave(comm, probe_once(source, tag, comm, flag, status));
}
