// The RDMA short paths of the point-to-point calls, reached through the RDMA
// row of the transport table.  They apply only while the engine has no
// request started (no active send or receive and no posted receive): then no earlier message toward the peer can be waiting to
// go, and no posted receive can want the message the fast receive takes, so
// the order between the fast paths and the engine's requests holds.  The
// slot-level work (placing, coalescing, posting, taking a message out of an
// arrived slot) is the transport's; these decide when it may be used and
// keep the peer's sequence counters in step with the engine's.
#include "qvmp/rdma/rdma_short.h"

#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/req/engine.h"
#include "qvmp/req/progress.h"
#include "qvmp/req/reqpool.h"
#include "qvmp/req/transport.h"
#include "qvmp/routines.h"
#include "qvmp/startup/comm_record.h"
#include "qvmp/startup/proc.h"
#include "qvmp_codes.h"

namespace qvmp::rdma {
namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

// Nothing started in the engine.
bool engine_idle() { return qvmp_nactive == 0 && qvmp_nstart == 0; }

// The process entry of rank in comm when it is reached through RDMA
// envelope slots of a running transport; null otherwise.
qvmp_proc *slot_peer(MPI_Comm comm, int rank) {
    if (!g().inuse || rank < 0 || rank >= qvmp::comm::size(comm)) return nullptr;
    qvmp_proc *p = qvmp::comm::proc(comm, rank);
    if (!qvmp::link::rdma_slots(p) || (p->flags & QVMP_PROC_DEAD) || !qvmp_rdma_peer_of(p))
        return nullptr;
    return p;
}

// Bytes of the message, or -1 when they do not fit a short message.
int64_t short_bytes(long count, MPI_Datatype dt) {
    const int64_t n = int64_t(count) * int64_t(qvmp::dt::size(dt));
    return count < 0 || n < 0 || n > g().shortsize ? -1 : n;
}

// The peer on this host would read the data itself (single copy): the
// engine's protocol does that, not the short path.
bool single_copy(const qvmp_proc *p, int64_t n) {
    return (p->flags & QVMP_PROC_SAMEHOST) && qvmp_shmset.p2p && n > qvmp_shmset.p2p_threshold &&
           p->hproc >= 0;
}

// The peer of a short send of count items of dt to rank, or null when the
// short path does not apply (no slot peer, too long, or single copy).
qvmp_proc *short_send_peer(MPI_Comm comm, int rank, long count, MPI_Datatype dt) {
    qvmp_proc *p = slot_peer(comm, rank);
    if (!p) return nullptr;
    const int64_t n = short_bytes(count, dt);
    return n < 0 || single_copy(p, n) ? nullptr : p;
}

// The peer of a short receive from rank in mode 0 with the engine idle and
// nothing of the peer's in the unexpected store, or null.
qvmp_proc *short_recv_peer(MPI_Comm comm, int rank, long count, MPI_Datatype dt) {
    if (g().mode != 0 || !engine_idle()) return nullptr;
    qvmp_proc *p = slot_peer(comm, rank);
    return !p || p->p_nbufenv != 0 || short_bytes(count, dt) < 0 ? nullptr : p;
}

} // namespace

int short_send(const void *buf, long count, MPI_Datatype dt, int dest, int tag, MPI_Comm comm, uint64_t flags) {
    if (flags != 0 || g().mode != 0 || !engine_idle()) return -1;
    qvmp_proc *p = short_send_peer(comm, dest, count, dt);
    if (!p) return -1;
    const int rc = qvmp_rdma_send_eager(buf, count, dt, dest, tag, comm, qvmp::pool::class_of(comm) & QVMP_RH_CLASS);
    if (rc < 0) return QVMP_ERR_INTERN;
    if (rc == 0) return -1;
    p->sendseq++;
    return qvmp_rdma_window_wait(p) < 0 ? QVMP_ERR_INTERN : 0;
}

int short_recv(void *buf, long count, MPI_Datatype dt, int source, int tag, MPI_Comm comm, MPI_Status *status) {
    if (!short_recv_peer(comm, source, count, dt)) return -1;
    int flag = 0;
    const int rc = qvmp_rdma_recv_fast(buf, count, dt, source, tag, comm, status, &flag);
    if (rc < 0) return QVMP_ERR_INTERN;
    return rc == 0 ? -1 : flag;
}

int short_isend(qvmp_req *r) {
    // Only an application's own MPI_Isend to a peer of a running RDMA
    // device: nested starts carry other message classes, and the blocking
    // send at thread level 3 waits on its request anyway.
    if (!g().inuse || qvmp_current_routine != MPI_ISEND_CODE || qvmp_flheartbeat || qvmp_flags.sync_sends ||
        (r->rq_flags & ~RQ_POOLED) != 0 || !engine_idle())
        return -1;
    qvmp_proc *p = short_send_peer(r->rq_comm, r->rq_peer, r->rq_count, r->rq_dtype);
    if (!p) return -1;
    if (!qvmp_rdma_coalescing) {
        const qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
        if (P->consumed >= g().window - 1 || P->inflight > g().halfwindow) return -1;
    }
    const int rc = qvmp_rdma_send_fast(r->rq_buf, r->rq_count, r->rq_dtype, r->rq_peer, r->rq_tag, r->rq_comm, 0);
    if (rc < 0) return QVMP_ERR_INTERN;
    if (rc == 0) return -1;
    p->sendseq++;
    r->rq_state = RQ_COMPLETE;
    return 0;
}

int short_irecv(qvmp_req *r) {
    if (!g().inuse || (r->rq_flags & ~RQ_POOLED) != 0 || !short_recv_peer(r->rq_comm, r->rq_peer, r->rq_count, r->rq_dtype))
        return -1;
    MPI_Status st{};
    int flag = 0;
    const int rc = qvmp_rdma_recv_fast(r->rq_buf, r->rq_count, r->rq_dtype, r->rq_peer, r->rq_tag, r->rq_comm, &st,
                                       &flag);
    if (rc < 0) return QVMP_ERR_INTERN;
    if (rc == 0) return -1;
    // The request is complete as if the engine had delivered the message:
    // its status, and the truncation, come out when it is finished.
    r->rq_src = st.MPI_SOURCE;
    r->rq_mtag = st.MPI_TAG;
    r->rq_len = long(st.st_count);
    if (flag != 0) r->rq_flags |= RQ_TRUNC;
    r->rq_state = RQ_COMPLETE;
    return 0;
}

} // namespace qvmp::rdma
