// MPI_Send and the blocking request path that the ready and synchronous sends
// share.
//
// A short message (at most the shared-memory short limit) to a process on the
// same host is written straight into the receiver's mailbox, and a longer
// contiguous one that travels whole in one fragment straight into a fragment
// that its envelope names, with no request and no call into the engine,
// whenever nothing outstanding to that peer must go first: the engine's
// ordering rules hold because the fast path runs only while the peer has no
// started send of the engine's in front of it.  The write itself is the
// shared-memory layer's (qvmp::shm::try_short), the same slot taking, header
// writer and publication as the engine's own sender.  Everything else is a
// request driven by the progress engine until complete (qvmp_blksend): one
// in the caller's storage polled with the global lock kept, or at thread
// level 3, for a blocking routine that holds the lock for itself
// (waits_unlocked), a pooled one polled by the level's wait, which gives the
// lock up between polls.  These bodies are the routines' own at every thread
// level; the entry takes the lock.
#include "pt2ptreq.h"

#include "qvmp/flags.h"
#include "qvmp/bytecopy.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/mtlock.h"
#include "qvmp/pt2pt.h"
#include "qvmp/shm/shortsend.h"
#include "qvmp/shm/wake.h"
#include "qvmp/req/transport.h"
#include "qvmp_codes.h"

#include <cstring>

namespace {

using namespace qvmp::pt2pt;

bool cached(MPI_Comm comm, int rank) {
    return qvmp_lastpeer.comm == comm && qvmp_lastpeer.rank == rank;
}

// The direct write of the message into the cached peer's mailbox (the
// shared-memory layer's try_short): 0 when published, an error code when the
// payload could not be copied or packed (nothing published), -1 when the
// fast path does not apply and the request path must send.
int send_direct(const void *buf, long count, MPI_Datatype dt, int tag, MPI_Comm comm) {
    long len = dt == MPI_CHAR ? count : count * qvmp::dt::size(dt);
    // The class only: the fast path never sends a control or synchronous
    // entry, and no request stands behind the message.
    qvmp::shm::slot_envelope e{qvmp::comm::cid(comm), qvmp::comm::rank(comm), tag, class_word(comm), 0};
    return qvmp::shm::try_short(qvmp_lastpeer.proc, e, buf, count, dt, len);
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

using StartFn = int (*)(const void *, long, MPI_Datatype, int, int, MPI_Comm, MPI_Request *);

// The nonblocking start whose request a blocking send of routine code waits
// for when it waits with the global lock given up (MPI_Send's inside
// MPI_Sendrecv and MPI_Sendrecv_replace).
StartFn start_of(int code) {
    if (code == MPI_SSEND_CODE) return TMPI_LONG_Issend;
    if (code == MPI_RSEND_CODE) return TMPI_LONG_Irsend;
    return TMPI_LONG_Isend;
}

// The send as a pooled request of its routine's nonblocking start, polled by
// the level's wait, which gives the lock up between polls.
int send_unlocked(const void *buf, long count, MPI_Datatype dt, int dest, int tag, MPI_Comm comm) {
    MPI_Request request = nullptr;
    if (int rc = start_of(qvmp_current_routine)(buf, count, dt, dest, tag, comm, &request)) return rc;
    // A send's status says nothing the caller sees: none is filled.
    return qvmp_mt_wait_own(&request, nullptr);
}

} // namespace


extern "C" int qvmp_blksend(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                            MPI_Comm comm, uint64_t flags) {
    if (qvmp::peer::flags(qvmp::comm::proc(comm, dest)) & QVMP_PROC_DEAD) return QVMP_ERR_PEER_EXITED;
    if (waits_unlocked()) return send_unlocked(buf, count, dt, dest, tag, comm);
    // Contiguous data to a peer of a device with its own matching: the
    // device's blocking transfer (synchronous when the flags say so).
    if (auto xfer = qvmp::link::xfer(qvmp::comm::proc(comm, dest)); xfer && qvmp::dt::contig(dt) && !(flags & RQ_BSEND))
        return xfer(const_cast<void *>(buf), count, dt, dest, tag, comm, static_cast<int>(flags & RQ_SYNC), nullptr);
    if (auto fast = qvmp_transport_of(qvmp::comm::proc(comm, dest)).short_send)
        if (int rc = fast(buf, count, dt, dest, tag, comm, flags); rc >= 0) return rc;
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
    if ((rc = qvmp::pt2pt::poll_until_complete(&lr.p)) != 0) {
        qvmp_reqclean(lr.p);
        return rc;
    }
    return qvmp_reqfinish(&lr.p, nullptr, -1, 1);
}

extern "C" int TMPI_LONG_Send(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                              MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_SEND_CODE);
    if (int rc = check_args(buf, count, dt, dest, tag, comm, Dir::send)) return f.leave(comm, rc);
    if (dest == MPI_PROC_NULL) return f.leave(comm, 0);
    if (!rank_in_range(dest, comm)) return f.leave(comm, QVMP_ERR_RANK);
    if (qvmp_flags.sync_sends)
        return f.leave(comm, qvmp_blksend(buf, count, dt, dest, tag, comm, RQ_SYNC));
    // With fault tolerance on, the request's start also judges the
    // communicator's state: the request path sends.
    if (!qvmp::neighbour::hamode() && fast_path_allowed(dest, comm)) {
        int rc = send_direct(buf, count, dt, tag, comm);
        if (rc >= 0) return f.leave(comm, rc);
    }
    return f.leave(comm, qvmp_blksend(buf, count, dt, dest, tag, comm, 0));
}
