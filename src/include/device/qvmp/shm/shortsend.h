// MPI_Isend's short road to a shared-memory peer, inline where the entry
// runs it: the record taken from the pool and filled, the message written
// into the peer's ring and published, in one call.  qvmp_isend_short
// (qvmp/shm/mailbox.h) states the contract; it and the entry both run
// shm::isend_short below.  The cases off the common one (a ring that is full,
// a send ahead to the same peer, a message for one fragment) call out.
//
// Threads: none of this locks; callers hold the global lock at level 3.
#pragma once
#include "qvmp/shm/copyroad.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/req/reqpool.h"
#include "qvmp/routines.h"
#include "qvmp/shm/wake.h"

namespace qvmp::shm {

// A started short send that cannot be written at once: put on the engine's
// lists as qvmp_reqstart would; *rp is r, or null when that fails.
int isend_queued(qvmp_req *r, qvmp_req **rp);

// The header of a short send's slot: the message's length (a slot's or one
// fragment's, so it is never past QVMP_MSG_MAXLEN), its envelope and the
// sending request.
inline void short_header(qvmp_slotimage *s, const qvmp_req *r, long len) {
    qvmp_env_setlength(s, len);
    s->env_cid = r->rq_cid;
    s->env_src = r->rq_myrank;
    s->env_tag = r->rq_mtag;
    s->env_flags = static_cast<uint16_t>(r->rq_class & ENV_CLASS_MASK);
    s->env_req = qvmp_req_handle(r);
    s->env_nfrags = 0;
    s->env_ackslot = -1;
}

[[gnu::always_inline]] inline int isend_short(const void *buf, long count, qvmp_dtype *d,
                                              int dest, int tag, qvmp_comm *comm, qvmp_req **rp) {
    if (dest < 0 || !dt::contig(d)) return -1;
    long len = dt::size(d) * count;
    bool inslot = shm_fits_slot(len, qvmp_shmset.shortlimit);
    // Synchronous sends wait for their acknowledgement; with fault tolerance
    // on, the start also judges the communicator's state: the full road.
    if (qvmp_flags.sync_sends || neighbour::hamode()) return -1;
    qvmp_proc *p = comm::proc(comm, dest);
    if (!p || p == eng().myproc || peer::method(p) != QVMP_METHOD_SHM ||
        (peer::flags(p) & QVMP_PROC_DEAD))
        return -1;
    if (!inslot && !onefrag_road(len, p)) return -1;
    // Written at once unless an earlier send to the peer is still sending,
    // the mailbox is full, or the engine is to have a pass first (the full
    // road's start does that while other requests are active and the
    // progress thread runs); else started as the full road would.
    qvmp_slotimage *s = nullptr;
    if (peer::nsend(p) == 0 && !peer::sendowner(p) &&
        !(qvmp_async_progress && qvmp_nactive > 0 && qvmp_current_routine != -1 &&
          (qvmp_current_routine & QVMP_FLAG_START)))
        s = slot_room(p);
    qvmp_req *r = pool::started(const_cast<void *>(buf), count, d, dest, tag, comm, RQ_KIND_SEND,
                                p, len);
    if (!r) return QVMP_ERR_MALLOC;
    // A message for one fragment takes it first; with none free it goes the
    // full road (a rendezvous).
    if (s && !inslot && !onefrag_take(r, p)) s = nullptr;
    if (!s) return isend_queued(r, rp);
    r->rq_x.seq = peer::sendseq(p)++;
    if (inslot) qvmp_slot_put(s, buf, static_cast<size_t>(len));
    short_header(s, r, len);
    if (!inslot) onefrag_announce(r, s);
    post(p, peer::outbox(p), s);
    if (!inslot) onefrag_fill(r);
    wake::nudge(p);
    r->rq_flags |= RQ_EAGERDONE;
    eng().activity = 1;
    r->rq_state = RQ_COMPLETE;
    // On no list and with nothing to give back: the completion matters only
    // to the debugger's notice and the list of done requests.
    if (qvmp_dlib_reqdone_notice_fp || qvmp_flmemleak || qvmp_flags.keep_done)
        qvmp_reqdone(r, "send_short");
    *rp = r;
    return 0;
}

} // namespace qvmp::shm
