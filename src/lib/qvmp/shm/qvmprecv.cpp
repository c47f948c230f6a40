// Shared-memory transport, receiving side: draining an inbox, a posted
// receive meeting an envelope, and the acknowledgements a receive owes.
//
// Everything in a slot was written by another process: lengths, the
// acknowledgement index, fragment counts and offsets and request handles are
// checked before they are used as a size or an index, and a handle is only
// compared with this process's own requests, never followed.
#include "qvmp/req/engine.h"
#include "qvmp/alloc.h"
#include "qvmp/bytecopy.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/shm/wake.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
using namespace qvmp;

int complete(qvmp_req *r, const char *caller) {
    eng().activity = 1;
    r->rq_state = RQ_COMPLETE;
    return qvmp_reqdone(r, caller);
}

// complete for a receive that its take matched while still on the posted
// list (the activity word is already set): the usual case inline.
[[gnu::always_inline]] inline int complete_posted(qvmp_req *r) {
    r->rq_state = RQ_COMPLETE;
    return reqdone_posted(r, "qvmp_recvenv");
}

int world_rank(qvmp_proc *p) { return p ? peer::rank(p) : -1; }

// Looks at the fragment of a one-fragment message whose envelope came in
// while its sender still copies the data in (the envelope goes first, the
// copy follows at once): a receive that waits out the copy here completes
// at once; one that leaves it to the engine costs a start on the active
// list and further passes, several times the wait's instructions.  None
// where the ranks share processors, as the sender may be the one waiting
// for the processor.
constexpr int FILL_LOOKS = 100000;
int fill_looks() { return qvmp_shmset.shared_cores ? 0 : FILL_LOOKS; }

// qvmp_recv_fit and qvmp_recv_deliver for a message of len bytes at src met
// by receive r of cap bytes: one that fits a contiguous buffer is copied
// here, the stream of short messages' usual case, without the two calls.
[[gnu::always_inline]] inline int deliver(qvmp_req *r, long cap, const void *src, long len,
                                          qvmp_proc *p) {
    if (len <= cap && dt::contig(r->rq_dtype) && !(r->rq_flags & RQ_OWNBUF)) {
        if (len <= 0) return 0;
        if (!r->rq_data) return -1;
        long room = dt::size(r->rq_dtype) * r->rq_count;
        qvmp::copy_short(r->rq_data, src, static_cast<size_t>(len < room ? len : room));
        return 0;
    }
    qvmp_recv_fit(r, cap, len, "qvmp_recvenv");
    return qvmp_recv_deliver(r, src, len, p);
}

void release_stored(qvmp_slotimage *e, int fromstore) {
    if (fromstore) qvmp_bufrem(static_cast<qvmp_env *>(e));
}

// The sending request of a message to oneself, named by its handle.
qvmp_req *self_sender(const qvmp_slotimage *e) {
    qvmp_req *s = qvmp_req_lookup_active(e->env_req);
    if (!s || s->rq_kind != RQ_KIND_SEND || s->rq_proc != eng().myproc)
        qvmp_bug("qvmp_recvenv: message to self names no sending request");
    return s;
}

int check_ackslot(qvmp_proc *p, int i) {
    if (i < -1 || i >= QVMP_NACKSLOTS)
        qvmp_bug("shared-memory message from rank %d: acknowledgement slot %d out of range",
                 world_rank(p), i);
    return i;
}

// A long message from this process: copied from the sending request.
int recvenv_self_long(qvmp_req *r, qvmp_slotimage *e, int fromstore, long len) {
    qvmp_req *s = self_sender(e);
    int rc;
    if (r->rq_flags & RQ_TRUNC) {
        rc = shm::self_prefix(s, r);
    } else if (r->rq_flags & RQ_OWNBUF) {
        // A kept buffer of the receive's capacity: packed bytes, unpacked at
        // completion.
        rc = neighbour::pack(s->rq_data, s->rq_count, s->rq_dtype, r->rq_data, len, nullptr) < 0 ? -1 : 0;
    } else {
        rc = neighbour::typecopy(s->rq_data, s->rq_count, s->rq_dtype, r->rq_buf, r->rq_count, r->rq_dtype)
                 ? -1
                 : 0;
    }
    if (rc) return -1;
    s->rq_x.taken = 1;
    release_stored(e, fromstore);
    s->rq_state = RQ_COMPLETE;
    r->rq_state = RQ_COMPLETE;
    eng().activity = 1;
    int a = qvmp_reqdone(s, "qvmp_recvenv");
    return a | qvmp_reqdone(r, "qvmp_recvenv");
}

// Files a slot image in the store with its source entry and sequence number;
// null when the pool or the store failed.
qvmp_env *store_slot(const qvmp_slotimage *slot, qvmp_comm *comm, qvmp_proc *p, int seq) {
    qvmp_env *env = nullptr;
    if (qvmp_bufenv_get(&env) != 0) return nullptr;
    shm::env_copy(slot, env);
    env->env_proc = p;
    env->env_seq = seq;
    if (!qvmp_bufadd(env, comm, 0)) {
        qvmp_bufenv_put(env);
        return nullptr;
    }
    return env;
}

int cancel_reply(qvmp_proc *p, qvmp_slotimage *slot, int seq) {
    qvmp_req *r = qvmp_req_lookup_active(slot->env_req);
    if (!r || !(r->rq_flags & RQ_CANCELREPLY) || r->rq_kind != RQ_KIND_RECV || r->rq_proc != p)
        qvmp_bug("shared-memory cancel reply from rank %d names no waiting request", world_rank(p));
    r->rq_x.seq = seq;
    long n = r->rq_len;
    long len = qvmp_env_length(slot);
    if (n > len) n = len;
    if (n > QVMP_SLOT_INLINE) n = QVMP_SLOT_INLINE;
    if (n > 0) std::memcpy(r->rq_data, slot->env_inline, static_cast<size_t>(n));
    r->rq_x.done = r->rq_len;
    return complete(r, "qvmp_recv");
}

// qvmp::shm::recvenv_at's work, inlined into take, where nearly every
// message meets its receive.  len is the envelope's length, checked by the
// caller, which has also set the engine's activity word.
[[gnu::always_inline]] inline int recvenv(qvmp_req *r, qvmp_slotimage *e, int fromstore, qvmp_proc *p,
                                          int seq, long len) {
    qvmp_engine &eg = eng();
    if (r->rq_state != RQ_STARTED) {
        if (qvmp_flags.transport_trace)
            std::printf("%d:%d qvmp_recvenv() req state %d\n", neighbour::jobid(), qvmp_myrank, r->rq_state);
        return -1;
    }
    long cap = r->rq_len;
    r->rq_len = len;
    r->rq_x.seq = seq;
    // A short message that owes no acknowledgement completes here: the
    // receive leaves the posted list for none, instead of moving to the
    // active list only to leave it again (the counts end the same).
    if (len <= QVMP_SLOT_INLINE && r->rq_list == RQ_LIST_POSTED && !(r->rq_flags & RQ_PROBE) &&
        !(e->env_flags & ENV_ACK)) {
        if (deliver(r, cap, e->env_inline, len, p) < 0) {
            qvmp_req_matched(r, 0);
            return -1;
        }
        release_stored(e, fromstore);
        return complete_posted(r);
    }
    bool self = p == eg.myproc;
    // So does a message in one fragment that is already full.
    if (len > QVMP_SLOT_INLINE && !self && r->rq_list == RQ_LIST_POSTED && !(r->rq_flags & RQ_PROBE)) {
        if (const void *data = shm::whole_fragment(e, p, len, fill_looks())) {
            int rc = deliver(r, cap, data, len, p);
            shm::whole_fragment_done(data, p);
            if (rc < 0) {
                qvmp_req_matched(r, 0);
                return -1;
            }
            release_stored(e, fromstore);
            return complete_posted(r);
        }
    }
    qvmp_req_matched(r, 0);
    if (r->rq_flags & RQ_PROBE) {
        if (!fromstore && !store_slot(e, r->rq_comm, p, seq)) return -1;
        return complete(r, "qvmp_recvenv");
    }
    qvmp_recv_fit(r, cap, len, "qvmp_recvenv");
    if (len > QVMP_SLOT_INLINE) {
        if (self) return recvenv_self_long(r, e, fromstore, len);
        return shm::recvenv_long(r, e, fromstore, p);
    }
    if (qvmp_recv_deliver(r, e->env_inline, len, p) < 0) return -1;
    if (e->env_flags & ENV_ACK) {
        if (!self) {
            r->rq_x.envflags = e->env_flags;
            r->rq_replyreq = e->env_req;
            r->rq_x.ackslot = check_ackslot(p, e->env_ackslot);
            r->rq_state = RQ_ACKSTEP;
            release_stored(e, fromstore);
            return qvmp_recvreq(r);
        }
        self_sender(e)->rq_x.taken = 1;
    }
    release_stored(e, fromstore);
    return complete(r, "qvmp_recvenv");
}
} // namespace

void qvmp::shm::env_copy(const qvmp_slotimage *s, qvmp_env *e) {
    // Header, request handle, fragment count and acknowledgement slot: the
    // slot's first line, the only one a short message wrote.
    std::memcpy(static_cast<void *>(e), s, offsetof(qvmp_slotimage, env_inline));
    long len = qvmp_env_length(s);
    if (len > 0 && len <= QVMP_SLOT_INLINE) qvmp::copy_short(e->env_inline, s->env_inline, static_cast<size_t>(len));
    else if (len > QVMP_SLOT_INLINE && (s->env_flags & ENV_BYREF)) std::memcpy(e->env_inline, s->env_inline, 16);
    int nf = e->env_nfrags;
    for (int i = 0; i < nf && i < QVMP_MAXFRAGS; i++) e->env_fragoff[i] = s->env_fragoff[i];
    // The sequence number and the process entry are the receiver's own: the
    // caller sets them.
    e->env_seq = 0;
    e->env_proc = nullptr;
    e->env_longlen = e->env_len == ENV_LONGLEN ? s->env_longlen : 0;
    e->env_ptr = nullptr;
    e->env_rdmadesc = nullptr;
}

namespace {
// Where the next envelope of p's inbox is looked for: ring slot `next` (of
// n), after `taken` ring entries in all (qvmp_ring_published).  Made from
// the mailbox and p's count of slots taken and not yet handed back at the
// start of a take or a drain, then moved on by each ring slot taken: nothing
// else reads or writes the inbox's ring words until hand_back (a drain runs
// inside a progress pass, which is never entered twice).
struct inbox_cursor {
    qvmp_mailbox *mb;
    uint32_t n;
    uint32_t next;
    uint32_t taken;
};

inbox_cursor cursor_of(qvmp_proc *p, uint32_t n) {
    qvmp_mailbox *mb = peer::inbox(p);
    shm::back_inbox(p, QVMP_MAILBOX_THROUGH_FAST);
    uint32_t held = p->shm_taken;
    return {mb, n, qvmp_ring_add(shw::load(mb->rindex), held, n), shw::load(mb->consumed) + held};
}

// take's work at cursor c of p's inbox (p not this process): the call's
// result, and took set when an envelope was taken.  A ring slot taken is
// counted in shm_taken and handed back by hand_back: a stream of envelopes
// taken in one pass then costs one store to the receiver's line (which the
// sender reads) instead of one per envelope.  A ring entry is seen by its
// slot's mark, so an envelope moves its own line over and no other.  Inline
// in drain, the loop of a stream.
[[gnu::always_inline]] inline int take_one(qvmp_engine &e, qvmp_proc *p, inbox_cursor &c, bool &took) {
    // The ring slot's mark is read before the fast slot's busy word: a
    // sender fills the fast slot before it posts a later message in the
    // ring, and only while it sees the ring empty (every slot handed back),
    // so a ring entry seen here implies that an earlier fast-slot message is
    // seen too, and the two are taken in order.
    qvmp_mailbox *mb = c.mb;
    shm::back_inbox(p, qvmp_mailbox_mark(c.next));
    qvmp_slotimage *ring = qvmp_mbox_ring(mb, c.next);
    bool inring = qvmp_ring_published(ring, c.taken);
    uint32_t busy = shw::load(mb->fastbusy);
    if (!inring && busy == 0) return 0;
    took = true;
    if (!busy) shm::warm_inbox(p, mb, c.n);
    // The acquire loads above order the slot reads after them.
    e.activity = 1;
    qvmp_slotimage *slot = busy ? &mb->fast : ring;
    // The source entry and the sequence number go with the slot as arguments
    // rather than into the slot: a slot is the sender's, and a store into it
    // would pull its cache line over here and back for every message.
    int seq = peer::recvseq(p);
    int rc = 0;
    uint16_t flags = slot->env_flags;
    long len = qvmp_env_length(slot);
    if (len < 0 || len > QVMP_MSG_MAXLEN)
        qvmp_bug("shared-memory message from rank %d: length %ld out of range", world_rank(p), len);
    qvmp_slot_prefetch(slot, len);
    if (!(flags & (ENV_CANCEL | ENV_CANCELREPLY))) {
        qvmp_req *m = qvmp::reqmatch(slot->env_cid, slot->env_src, slot->env_tag, flags & ENV_CLASS_MASK, p);
        if (m && (m->rq_flags & RQ_PROBE)) {
            // A probe leaves the message in the store for the receive to come.
            qvmp_env *env = store_slot(slot, m->rq_comm, p, seq);
            if (!env) return -1;
            rc = qvmp_recvenv(m, env, 1);
        } else if (m) {
            rc = recvenv(m, slot, 0, p, seq, len);
        } else if (!store_slot(slot, neighbour::cid2comm(slot->env_cid), p, seq)) {
            return -1;
        }
    } else if (flags & ENV_CANCEL) {
        if (len < static_cast<long>(sizeof(int)))
            qvmp_bug("shared-memory cancel request from rank %d carries no sequence number",
                     world_rank(p));
        rc = qvmp_recvcancel(slot, p);
        if (rc < 0) return -1;
    } else {
        rc = cancel_reply(p, slot, seq);
    }
    peer::recvseq(p) = seq + 1;
    if (busy) {
        shw::store(mb->fastbusy, 0);
        qvmp::wake::nudge(p); // a sender may wait for the fast slot
    } else {
        p->shm_taken++;
        c.taken++;
        c.next = c.next + 1 == c.n ? 0 : c.next + 1;
    }
    return rc;
}
} // namespace

int qvmp::shm::take(qvmp_proc *p) {
    qvmp_engine &e = eng();
    if (p == e.myproc) return 0;
    inbox_cursor c = cursor_of(p, static_cast<uint32_t>(e.nenv));
    bool took = false;
    return take_one(e, p, c, took);
}

int qvmp::shm::drain(qvmp_proc *p) {
    qvmp_engine &e = eng();
    int rc = 0;
    if (p != e.myproc) {
        inbox_cursor c = cursor_of(p, static_cast<uint32_t>(e.nenv));
        for (uint32_t k = 0; k <= c.n; k++) {
            bool took = false;
            rc = take_one(e, p, c, took);
            if (rc != 0 || !took) break;
            if (peer::nrecv(p) == 0 && e.nanysrc == 0) break;
        }
    }
    hand_back(p);
    return rc;
}

namespace {
// Takes p's inbox up to and with its first request to cancel a send, when it
// holds one.
int serve_cancel_of(qvmp_engine &e, qvmp_proc *p) {
    inbox_cursor c = cursor_of(p, static_cast<uint32_t>(e.nenv));
    // The fast slot, when busy, holds the oldest message; the ring follows.
    const uint32_t fast = shw::load(c.mb->fastbusy) != 0 ? 1 : 0;
    bool found = fast && (c.mb->fast.env_flags & ENV_CANCEL) != 0;
    uint32_t k = 0;
    for (; !found && k < c.n; k++) {
        const uint32_t i = qvmp_ring_add(c.next, k, c.n);
        qvmp::shm::back_inbox(p, qvmp_mailbox_mark(i));
        const qvmp_slotimage *s = qvmp_mbox_ring(c.mb, i);
        if (!qvmp_ring_published(s, c.taken + k)) break;
        found = (s->env_flags & ENV_CANCEL) != 0;
    }
    if (!found) return 0;
    // k is one past the request's ring entry (0 when it is the fast slot's).
    int rc = 0;
    for (uint32_t n = fast + k; n > 0; n--) {
        bool took = false;
        rc = take_one(e, p, c, took);
        if (rc != 0 || !took) break;
    }
    qvmp::shm::hand_back(p);
    return rc;
}
} // namespace

int qvmp::shm::serve_cancels() {
    qvmp_engine &e = eng();
    uint32_t &flag = reinterpret_cast<qvmp_mailbox *>(e.slice)->cancels;
    // With an any-source receive every inbox is drained anyway; the flag
    // stays for the first pass without one.
    if (e.nanysrc > 0) return 0;
    // Cleared before the look, so that a request posted after it flags again.
    shw::store(flag, 0u);
    shw::fence();
    for (int i = 0; i < e.nshmpeers; i++) {
        qvmp_proc *p = e.shmpeers[i];
        // A peer that a receive names is drained by the pass.
        if (p == e.myproc || peer::nrecv(p) > 0) continue;
        if (int rc = serve_cancel_of(e, p)) return rc;
    }
    return 0;
}

void qvmp::shm::hand_back(qvmp_proc *p) {
    uint32_t n = p->shm_taken;
    if (n == 0) return;
    qvmp_mailbox *mb = peer::inbox(p);
    p->shm_taken = 0;
    shw::store(mb->rindex, qvmp_ring_add(shw::load(mb->rindex), n, static_cast<uint32_t>(eng().nenv)));
    shw::store(mb->consumed, shw::load(mb->consumed) + n);
    qvmp::wake::nudge(p); // a sender may wait for the slots
}

extern "C" int qvmp_shmrecv(qvmp_proc *p) {
    int rc = qvmp::shm::take(p);
    qvmp::shm::hand_back(p);
    return rc;
}

extern "C" int qvmp_recvenv(qvmp_req *r, qvmp_slotimage *e, int fromstore) {
    return shm::recvenv_at(r, e, fromstore, e->env_proc, e->env_seq);
}

int qvmp::shm::recvenv_at(qvmp_req *r, qvmp_slotimage *e, int fromstore, qvmp_proc *p, int seq) {
    eng().activity = 1;
    return recvenv(r, e, fromstore, p, seq, qvmp_env_length(e));
}

extern "C" int qvmp_recvreq(qvmp_req *r) {
    if (r->rq_state == RQ_ACKSTEP && r->rq_len <= QVMP_SLOT_INLINE) {
        qvmp_mailbox *mb = peer::inbox(r->rq_proc);
        int i = r->rq_x.ackslot;
        if (i >= 0) {
            shm::back_inbox(r->rq_proc, sizeof(qvmp_mailbox));
            shw::store8(mb->ackslots[i], ACK_DONE);
        } else {
            if (shw::load64(mb->ackpair) != 0) return 0;
            shw::store64(mb->ackpair, r->rq_replyreq);
        }
        qvmp::wake::nudge(r->rq_proc);
        return complete(r, "qvmp_recvreq");
    }
    return shm::recvreq_long(r);
}
