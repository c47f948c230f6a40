// MPI_Send and the blocking request path that the ready and synchronous sends
// share.
//
// A short message (at most the shared-memory short limit) to a process on the
// same host is written straight into the receiver's mailbox, and a longer
// contiguous one that travels whole in one fragment straight into a fragment
// that its envelope names, with no request and no call into the engine,
// whenever nothing outstanding to that peer must go first: the engine's
// ordering rules hold because the fast path runs only while the peer has no
// started send of the engine's in front of it, and it takes the slot and
// publishes exactly as the engine's own shared-memory sender does
// (qvmp/shm/mailbox.h), advancing the peer's send sequence counter so that the
// engine's later numbers stay in step.  Everything else is a request in the
// caller's storage driven by the progress engine until complete.
#include "p2p_rdma.h"
#include "p2preq.h"

#include "qvmp/flags.h"
#include "qvmp/bytecopy.h"
#include "qvmp/frame.h"
#include "qvmp/pt2pt.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/shm/wake.h"
#include "qvmp/req/transport.h"
#include "qvmp_codes.h"

#include <cstring>

namespace {

using namespace qvmp::p2p;

bool cached(MPI_Comm comm, int rank) {
    return qvmp_lastpeer.comm == comm && qvmp_lastpeer.rank == rank;
}

// The direct write: 0 when the message is in the mailbox, 1 when the payload
// could not be copied or packed (nothing published), -1 when the fast path
// does not apply and the request path must send.
int send_direct(const void *buf, long count, MPI_Datatype dt, int tag, MPI_Comm comm) {
    long len = dt == MPI_CHAR ? count : count * qvmp::dt::size(dt);
    qvmp_proc *p = qvmp_lastpeer.proc;
    // Past the short limit, a contiguous message that travels whole in one
    // fragment (qvmp::shm::onefrag_road) is written at once too.
    bool inslot = len <= qvmp_shmset.shortlimit;
    if (!inslot && !(qvmp::dt::contig(dt) && buf != nullptr && qvmp::shm::onefrag_road(len, p))) return -1;
    // A send of the engine's that waits for room goes first.
    if (qvmp::peer::sendowner(p) != nullptr) return -1;
    qvmp_mailbox *mb = qvmp_lastpeer.outbox;
    // The engine's slot choice: the fast slot while the ring is empty and the
    // slot is free, else the ring slot at the write index; none when full.
    qvmp_slotimage *slot = qvmp::shm::slot_room(p);
    if (slot == nullptr) return -1;

    // The data before the header (qvmp_slot_put); nothing is published when
    // they cannot be copied.
    if (inslot && len > 0) {
        if (qvmp::dt::contig(dt)) {
            long n = count * qvmp::dt::size(dt);
            if (n < 0 || n > len || (n > 0 && buf == nullptr)) return QVMP_ERR_BUFFER;
            qvmp_slot_put(slot, buf, static_cast<size_t>(n));
        } else {
            int n = qvmp::neighbour::pack(buf, count, dt, slot->env_inline, len, p);
            if (n < 0) return QVMP_ERR_BUFFER;
            if (n != len) qvmp_bug("QVMP_PACK: nret %d != len %d", n, static_cast<int>(len));
        }
    }
    qvmp_env_setlength(slot, len);
    slot->env_cid = qvmp::comm::cid(comm);
    slot->env_src = qvmp::comm::rank(comm);
    slot->env_tag = tag;
    // The class only: the fast path never sends a control or synchronous
    // entry.  Words a previous entry of this slot left are reset as the
    // engine's sender resets them, so that nothing stale reaches the reader.
    slot->env_flags = static_cast<uint16_t>(class_word(comm) & ENV_CLASS_MASK);
    slot->env_req = 0;
    slot->env_nfrags = 0;
    slot->env_ackslot = -1;
    void *frag = nullptr;
    if (!inslot && !(frag = qvmp::shm::onefrag_claim(p, slot))) return -1;
    qvmp::shm::post(p, mb, slot);
    ++*qvmp_lastpeer.sendseq;
    // The envelope goes before the data, as on MPI_Isend's road: the
    // receiver takes it in while they are copied.
    if (frag) {
        qvmp::shm::onefrag_put(p, frag, buf, len);
        qvmp::wake::nudge(p);
    }
    return 0;
}

// Whether the fast path may be tried for this destination: refills the cache
// when it names another peer.  False sends the message through a request.
bool fast_path_allowed(int dest, MPI_Comm comm) {
    bool outstanding = qvmp_nactive > 0 || qvmp_nstart > 0;
    if (outstanding) {
        // Earlier sends to this peer that are still sending go first.
        if (qvmp::peer::nsend(qvmp::comm::proc(comm, dest)) > 0) return false;
    } else if (cached(comm, dest)) {
        return !(qvmp::peer::flags(qvmp_lastpeer.proc) & QVMP_PROC_DEAD);
    }
    if (dest == qvmp::comm::rank(comm) && !(comm->flags & QVMP_COMM_INTER)) return false;
    if (!cached(comm, dest)) {
        qvmp_proc *p = qvmp::comm::proc(comm, dest);
        if (p == qvmp::eng().myproc || !qvmp::link::shm(p)) return false;
        qvmp_lastpeer_fill(comm, dest, p);
    }
    // A peer that has gone is the request path's to report.
    return !(qvmp::peer::flags(qvmp_lastpeer.proc) & QVMP_PROC_DEAD);
}

} // namespace

extern "C" int qvmp_blksend(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                            MPI_Comm comm, uint64_t flags) {
    if (qvmp::peer::flags(qvmp::comm::proc(comm, dest)) & QVMP_PROC_DEAD) return QVMP_ERR_PEER_EXITED;
    // Contiguous data to a peer of a device with its own matching: the
    // device's blocking transfer (synchronous when the flags say so).
    if (auto xfer = qvmp::link::xfer(qvmp::comm::proc(comm, dest)); xfer && qvmp::dt::contig(dt) && !(flags & RQ_BSEND))
        return xfer(const_cast<void *>(buf), count, dt, dest, tag, comm, static_cast<int>(flags & RQ_SYNC), nullptr);
    if (int rc = rdma_blksend(buf, count, dt, dest, tag, comm, flags); rc >= 0) return rc;
    LocalRequest lr;
    // Every caller has run the argument checks (check_args).
    int rc = qvmp_reqinit(const_cast<void *>(buf), count, dt, dest, tag, comm, RQ_KIND_SEND,
                          flags | RQ_POLLED | RQ_ARGS_CHECKED, &lr.p);
    if (rc != 0) return rc;
    rc = qvmp_reqstart(lr.p);
    if (rc != 0 && rc != QVMP_ERR_PEER_EXITED) {
        qvmp_reqclean(lr.p);
        return rc;
    }
    if ((rc = qvmp::p2p::poll_until_complete(&lr.p)) != 0) {
        qvmp_reqclean(lr.p);
        return rc;
    }
    return qvmp_reqfinish(&lr.p, nullptr, -1, 1);
}

// The standard send of thread level 3 when its message goes straight into
// the peer's mailbox: the transfer is over at once, so the request that the
// level's nonblocking road would build, start and finish is never seen by
// anyone and is not built.  -1 when the road must send (an argument the
// road reports, a message the direct write does not take, a failed copy):
// nothing has been published then.
extern "C" int qvmp_send_now(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                             MPI_Comm comm) {
    // With fault tolerance on, the request's start also judges the
    // communicator's state: the road sends.
    if (qvmp_flags.sync_sends || qvmp::neighbour::hamode()) return -1;
    if (check_args(buf, count, dt, dest, tag, comm, Dir::send) != 0) return -1;
    if (!rank_in_range(dest, comm) || !fast_path_allowed(dest, comm)) return -1;
    return send_direct(buf, count, dt, tag, comm) == 0 ? 0 : -1;
}

extern "C" int TMPI_LONG_Send(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                              MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_SEND_CODE);
    if (int rc = check_args(buf, count, dt, dest, tag, comm, Dir::send)) return f.leave(comm, rc);
    if (dest == MPI_PROC_NULL) return f.leave(comm, 0);
    if (!rank_in_range(dest, comm)) return f.leave(comm, QVMP_ERR_RANK);
    if (qvmp_flags.sync_sends)
        return f.leave(comm, qvmp_blksend(buf, count, dt, dest, tag, comm, RQ_SYNC));
    if (fast_path_allowed(dest, comm)) {
        int rc = send_direct(buf, count, dt, tag, comm);
        if (rc >= 0) return f.leave(comm, rc);
    }
    return f.leave(comm, qvmp_blksend(buf, count, dt, dest, tag, comm, 0));
}
