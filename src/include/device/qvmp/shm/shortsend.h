// The short roads to a shared-memory peer, inline where the entries run
// them: the one writer of a slot's header, MPI_Send's direct write
// (try_short), and MPI_Isend's road (isend_short): the record taken from the
// pool and filled, the message written into the peer's ring and published,
// in one call.  qvmp_isend_short (qvmp/shm/mailbox.h) states the contract; it and
// the entry both run shm::isend_short below.  The cases off the common one (a ring that is full,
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

// What a slot's header says besides the length: the envelope the receiver
// matches, the message's class and the sending request's handle (0 when no
// request stands behind the message).
struct slot_envelope {
    int32_t cid;
    int32_t src;
    int32_t tag;
    int cls;
    uint64_t req;
};

inline slot_envelope envelope_of(const qvmp_req *r) {
    return {r->rq_cid, r->rq_myrank, r->rq_mtag, r->rq_class, qvmp_req_handle(r)};
}

// The one writer of a slot's header, for a message of len bytes (a slot's
// or one fragment's, so never past QVMP_MSG_MAXLEN).  Words an earlier entry
// of the slot left are reset so that nothing stale reaches the reader;
// callers add their flags (synchronous, cancel, by reference) after it.
inline void write_header(qvmp_slotimage *s, const slot_envelope &e, long len) {
    qvmp_env_setlength(s, len);
    s->env_cid = e.cid;
    s->env_src = e.src;
    s->env_tag = e.tag;
    s->env_flags = static_cast<uint16_t>(e.cls & ENV_CLASS_MASK);
    s->env_req = e.req;
    s->env_nfrags = 0;
    s->env_ackslot = -1;
}

// A blocking standard send written at once, with no request: a message of
// len bytes that fits a slot, or a contiguous one that travels whole in one
// fragment (onefrag_road), to shared-memory peer p while no send of the
// engine's waits for room there.  It takes the slot as the engine's sender
// does (slot_room), writes the data before the header (qvmp_slot_put),
// publishes, and advances the peer's send sequence so that the engine's later
// numbers stay in step.  0 when published; QVMP_ERR_BUFFER when the data
// cannot be copied or packed (nothing published); -1 when the message does
// not go so and a request must send it.  The caller has ruled out sends of
// its own queued to p.
[[gnu::always_inline]] inline int try_short(qvmp_proc *p, const slot_envelope &e, const void *buf,
                                            long count, qvmp_dtype *d, long len) {
    bool inslot = len <= qvmp_shmset.shortlimit;
    if (!inslot && !(dt::contig(d) && buf != nullptr && onefrag_road(len, p))) return -1;
    // A send of the engine's that waits for room goes first.
    if (peer::sendowner(p) != nullptr) return -1;
    qvmp_slotimage *slot = slot_room(p);
    if (slot == nullptr) return -1;
    if (inslot && len > 0) {
        if (dt::contig(d)) {
            long n = count * dt::size(d);
            if (n < 0 || n > len || (n > 0 && buf == nullptr)) return QVMP_ERR_BUFFER;
            qvmp_slot_put(slot, buf, static_cast<size_t>(n));
        } else {
            int n = neighbour::pack(buf, count, d, slot->env_inline, len, p);
            if (n < 0) return QVMP_ERR_BUFFER;
            if (n != len) qvmp_bug("QVMP_PACK: nret %d != len %d", n, static_cast<int>(len));
        }
    }
    write_header(slot, e, len);
    void *frag = nullptr;
    if (!inslot && !(frag = onefrag_claim(p, slot))) return -1;
    post(p, peer::outbox(p), slot);
    ++peer::sendseq(p);
    // The envelope goes before the data, as on MPI_Isend's road: the
    // receiver takes it in while they are copied.
    if (frag) onefrag_put(p, frag, buf, len);
    // A receiver that parked is woken by this store, not by its bound.
    wake::nudge(p);
    return 0;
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
    write_header(s, envelope_of(r), len);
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
