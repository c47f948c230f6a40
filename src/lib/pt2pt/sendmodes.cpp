// The blocking sends of the other modes: MPI_Ssend and MPI_Rsend are the
// blocking request path with their mode flag (never the shared-memory fast
// path of MPI_Send); MPI_Bsend copies the message into the attached buffer and
// returns as soon as the copy is made.
#include "pt2ptreq.h"

#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

namespace {

using namespace qvmp::pt2pt;

// The checks and the MPI_PROC_NULL answer of all three; -1 to go on.
int prologue(const void *buf, long count, MPI_Datatype dt, int dest, int tag, MPI_Comm comm) {
    if (int rc = check_args(buf, count, dt, dest, tag, comm, Dir::send)) return rc;
    if (dest == MPI_PROC_NULL) return 0;
    if (!rank_in_range(dest, comm)) return QVMP_ERR_RANK;
    return -1;
}

int buffered_start(const void *buf, long count, MPI_Datatype dt, int dest, int tag, MPI_Comm comm) {
    // Buffered sends that have completed give their space back first.
    if (qvmp_progress(0) < 0) return QVMP_ERR_INTERN;
    LocalRequest lr;
    // The prologue has run the argument checks (check_args).
    int rc = qvmp_reqinit(const_cast<void *>(buf), count, dt, dest, tag, comm, RQ_KIND_SEND,
                          RQ_BMODE | RQ_ARGS_CHECKED, &lr.p);
    if (rc != 0) return rc;
    if ((rc = qvmp_bsend_reqstart(lr.p)) != 0) {
        qvmp_reqclean(lr.p);
        return rc;
    }
    if (lr.p->rq_state != RQ_COMPLETE) {
        qvmp_reqclean(lr.p);
        qvmp_bug("MPI_Bsend: request not done");
    }
    MPI_Status discarded;
    return qvmp_reqfinish(&lr.p, &discarded, -1, 1);
}

} // namespace

extern "C" int TMPI_LONG_Ssend(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                               MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_SSEND_CODE);
    int rc = prologue(buf, count, dt, dest, tag, comm);
    if (rc < 0) rc = qvmp_blksend(buf, count, dt, dest, tag, comm, RQ_SYNC);
    return f.leave(comm, rc);
}

extern "C" int TMPI_LONG_Rsend(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                               MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_RSEND_CODE);
    int rc = prologue(buf, count, dt, dest, tag, comm);
    if (rc < 0)
        rc = qvmp_blksend(buf, count, dt, dest, tag, comm,
                          qvmp_flags.sync_sends ? RQ_SYNC : RQ_READY);
    return f.leave(comm, rc);
}

extern "C" int TMPI_LONG_Bsend(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                               MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_BSEND_CODE);
    int rc = prologue(buf, count, dt, dest, tag, comm);
    if (rc < 0) rc = buffered_start(buf, count, dt, dest, tag, comm);
    return f.leave(comm, rc);
}
