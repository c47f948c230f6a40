// Daemon-forwarded transport, receiving side: taking this process's
// fragments from the inbound queue, credits (returned and deferred), matching
// envelopes, bodies, acknowledgements and cancel messages, and a posted
// receive meeting a daemon envelope.
#include "qvmp/commd/commd.h"
#include "qvmp/alloc.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/giveway.h"
#include "qvmp/startup/world.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace qvmp::ctl;

namespace {
using namespace qvmp;

// A credit that waits for a free outbound slot: the header of the fragment it
// answers.
struct deferred_credit {
    // Singly linked from commd_deferred to commd_deferred_tail in the engine. The engine's
    // pointers need a cast back to this type wherever they are read.
    deferred_credit *next;
    qvmp_fraghdr h;
};

const qvmp_commd_area &A() { return qvmp_commd_current(); }

// This process's count of fragments queued outbound (word 0 of its pair) as
// the last pass that found nothing inbound saw it.
uint32_t queued_seen = 0;

// Marks progress and sets RQ_COMPLETE before handing the request on. The result of qvmp_reqdone
// becomes the result of the receive step, so callers return it unchanged.
int complete(qvmp_req *r, const char *caller) {
    eng().activity = 1;
    r->rq_state = RQ_COMPLETE;
    return qvmp_reqdone(r, caller);
}

// Ends in qvmp_bug and does not come back, so callers go on without handling the bad case. A null
// from means the sender has no process entry; the pid is then taken from the header.
[[noreturn]] void garbage(const qvmp_fraghdr &h, qvmp_proc *from, const char *why) {
    if (from)
        qvmp_bug("daemon fragment of type %u from rank %d (pid %ld): %s", h.type, from->rank,
                 static_cast<long>(from->pid), why);
    qvmp_bug("daemon fragment of type %u from pid %ld: %s", h.type, static_cast<long>(h.src_pid), why);
}

long payload_max() { return static_cast<long>(A().payload); }

// Queues a credit for the fragment whose header is h (blocks swapped).
// 1 queued, 0 no free slot, -1 failure.
int send_credit(const qvmp_fraghdr &h) {
    const qvmp_commd_area &a = A();
    // A look without the lock: an empty free list is an ordinary state here, and 0 tells the
    // caller to defer the credit rather than fail.
    if (shared_word(a.outq, Q_FREE).load(std::memory_order_acquire) == 0) return 0;
    uint32_t idx = 0;
    int got = qvmp_commd_getfrag(a.outq, a.outfree, &idx);
    if (got <= 0) return got;
    qvmp_fraghdr c;
    c.type = FRAG_CREDIT;
    // Addresses and pids trade places, so the credit travels from the receiver of h back to its
    // sender.
    std::memcpy(c.src_addr, h.dst_addr, 16);
    c.src_pid = h.dst_pid;
    std::memcpy(c.dst_addr, h.src_addr, 16);
    c.dst_pid = h.src_pid;
    qvmp_fraghdr_encode(c, qvmp_commd_slot_out(idx, FRAG_HEADER));
    uint32_t *pair = qvmp_commd_pair();
    if (qvmp_commd_fragput(a.outq, Q_QUEUED, a.outqueued, idx, &pair[0], 1) != 0) return -1;
    eng().activity = 1;
    return 1;
}

// Keeps a copy of the header, not a pointer: by the time a slot is free, the inbound slot has been
// given back and the caller's header is gone.
int defer_credit(const qvmp_fraghdr &h) {
    auto *d = static_cast<deferred_credit *>(std::malloc(sizeof(deferred_credit)));
    if (!d) {
        qvmp_printf("qvmp_commdrecv(): no memory");
        return -1;
    }
    d->next = nullptr;
    d->h = h;
    qvmp_engine &e = eng();
    // Appends at the tail, so credits leave in the order they fell due. An empty list has a null
    // tail, and the new node then becomes the head too.
    if (e.commd_deferred_tail) static_cast<deferred_credit *>(e.commd_deferred_tail)->next = d;
    else e.commd_deferred = d;
    e.commd_deferred_tail = d;
    e.commd_ndeferred++;
    return 0;
}

// The credits that waited, oldest first, while slots are free.
int send_deferred() {
    qvmp_engine &e = eng();
    while (e.commd_ndeferred > 0) {
        auto *d = static_cast<deferred_credit *>(e.commd_deferred);
        // The node is unlinked after its credit is queued. With no free slot (0) or on failure it
        // stays at the head, and a later pass tries it again.
        int rc = send_credit(d->h);
        if (rc < 0) return -1;
        if (rc == 0) break;
        e.commd_deferred = d->next;
        // When the last node goes, the tail must be cleared too, or the next defer_credit would
        // write through a freed node.
        if (!d->next) e.commd_deferred_tail = nullptr;
        e.commd_ndeferred--;
        QVMP_FREE(d);
    }
    return 0;
}

// One credit for every threshold's worth of fragments from the sender.
int credit_rule(qvmp_proc *from, const qvmp_fraghdr &h) {
    // Example with a threshold of 4: the fragment that brings nfragin from 3 to 4 causes one
    // credit and leaves 0. The threshold has to be positive, since the loop ends by subtracting
    // it.
    const int threshold = A().ack_threshold;
    while (from->nfragin >= threshold) {
        // While older credits wait, a new one joins the list behind them instead of overtaking
        // them.
        int rc = eng().commd_ndeferred > 0 ? 0 : send_credit(h);
        if (rc < 0) return -1;
        if (rc == 0 && defer_credit(h) != 0) return -1;
        // Lowered once the credit is either queued or deferred; a deferred credit already counts
        // as given, so it is not produced twice.
        from->nfragin -= threshold;
    }
    return 0;
}

// The source rank of an envelope must be the sender in the communicator of
// its context id, when this process knows that communicator.
void check_source(const qvmp_fraghdr &h, qvmp_proc *from) {
    qvmp_comm *c = neighbour::cid2comm(static_cast<int>(h.cid));
    if (!c) return;
    // The range test comes first, because the rank is straight from the fragment and must be valid
    // before comm::proc looks it up.
    if (h.rank < 0 || h.rank >= comm::size(c) || comm::proc(c, h.rank) != from)
        garbage(h, from, "source rank is not the sender in its communicator");
}

// A request of this process named by a handle from the fragment.
qvmp_req *named_request(const qvmp_fraghdr &h, qvmp_proc *from, uint64_t handle, int kind, int state,
                        const char *what) {
    // The handle comes from another process, so it is looked up rather than used as a pointer.
    // Kind, state and peer must also fit, or the fragment would act on an unrelated request.
    qvmp_req *r = qvmp_req_lookup_active(handle);
    if (!r || r->rq_kind != kind || r->rq_state != state || (from && r->rq_proc != from)) garbage(h, from, what);
    return r;
}

// Envelope of a fragment; the payload is copied when copy is set (stored
// envelopes and probes), else it points into the slot.  0 or -1.
int frag_to_env(const qvmp_fraghdr &h, const char *slot, bool copy, qvmp_env *e) {
    std::memset(static_cast<qvmp_slotimage *>(e), 0, sizeof(qvmp_slotimage));
    qvmp_env_setlength(e, h.total);
    e->env_cid = static_cast<int32_t>(h.cid);
    e->env_src = h.rank;
    e->env_tag = h.tag;
    e->env_req = h.sreq;
    e->env_flags = static_cast<uint16_t>((h.msgclass & 0xffff) | (h.type == FRAG_ENVACK ? ENV_ACK : 0));
    e->env_ackslot = -1;
    if (h.payload == 0) {
        e->env_ptr = nullptr;
    } else if (!copy) {
        // This pointer holds until the slot is given back at the end of the pass; an envelope that
        // lives longer needs the copy below.
        e->env_ptr = const_cast<char *>(slot + FRAG_HEADER);
    } else {
        // The copy belongs to the envelope: whoever drops an envelope that did not reach the store
        // must free env_ptr first.
        void *buf = std::malloc(h.payload);
        if (!buf) {
            if (qvmp_flags.transport_trace)
                std::printf("%d:%d frag_to_env() malloc(%d) failed\n", qvmp_mycwid, qvmp_myrank,
                            static_cast<int>(h.payload));
            return -1;
        }
        std::memcpy(buf, slot + FRAG_HEADER, h.payload);
        e->env_ptr = buf;
    }
    return 0;
}

int commd_matchenv(const qvmp_fraghdr &h, const char *slot, qvmp_proc *from) {
    check_source(h, from);
    // A posted receive or probe takes the envelope at once; without one it is stored with its own
    // copy of the payload for a later receive.
    qvmp_req *r = qvmp_reqmatch(static_cast<int>(h.cid), h.rank, h.tag, h.msgclass & ENV_CLASS_MASK);
    if (!r) {
        qvmp_env *e = nullptr;
        if (qvmp_bufenv_get(&e) != 0) return -1;
        if (frag_to_env(h, slot, true, e) != 0) {
            qvmp_bufenv_put(e);
            return -1;
        }
        e->env_proc = from;
        // Both paths take one number from recvseq for each envelope, so the sequence follows
        // arrival whether or not a receive was waiting.
        e->env_seq = from->recvseq++;
        if (!qvmp_bufadd(e, neighbour::cid2comm(static_cast<int>(h.cid)), 0)) {
            QVMP_FREE(e->env_ptr);
            e->env_ptr = nullptr;
            qvmp_bufenv_put(e);
            return -1;
        }
        return 0;
    }
    if (r->rq_proc != from) garbage(h, from, "source rank names another process");
    qvmp_env env;
    // A probe leaves the message unreceived, and qvmp_commdrecvenv then stores the envelope with
    // this payload pointer, so it must not point into the slot.
    if (frag_to_env(h, slot, (r->rq_flags & RQ_PROBE) != 0, &env) != 0) return -1;
    env.env_proc = from;
    env.env_seq = from->recvseq++;
    return qvmp_commdrecvenv(r, &env, 0);
}

// Hands one fragment to its consumer; *entry is the process whose nfragin
// counts it (null: none).
int recv_frag(const qvmp_fraghdr &h, const char *slot, qvmp_proc **entry) {
    *entry = nullptr;
    const long P = payload_max();
    switch (h.type) {
    case FRAG_EAGER:
    case FRAG_ENVACK:
    case FRAG_CANCEL:
    case FRAG_CANCEL_YES:
    case FRAG_CANCEL_NO: {
        qvmp_proc *from = qvmp_commdfragtoproc(slot);
        // A FRAG_EAGER longer than P is a later piece of a long message, not an envelope. With P =
        // 1000, a total of 1000 is a complete message, while a total of 2500 continues one whose
        // first 1000 bytes came with a FRAG_ENVACK.
        if (h.type == FRAG_EAGER && h.total > P) {
            qvmp_req *r = named_request(h, from, h.rreq, RQ_KIND_RECV, RQ_BODY, "body names no waiting receive");
            // The total in a body fragment must equal the length this receive keeps, which can be
            // less than the sender's original message.
            if ((r->rq_flags & RQ_DAEMON) || qvmp_commd_body_end(r) != h.total) garbage(h, from, "body for another message");
            *entry = from;
            return qvmp_commdrecvbody(r, slot);
        }
        *entry = from;
        if (h.type == FRAG_EAGER || h.type == FRAG_ENVACK) return commd_matchenv(h, slot, from);
        if (h.type == FRAG_CANCEL) {
            // A cancel request takes a sequence number like an envelope, so the numbering of later
            // messages stays in step.
            from->recvseq++;
            qvmp_env e;
            if (frag_to_env(h, slot, false, &e) != 0) return -1;
            // The payload starts with the sequence number the cancel refers to. qvmp_fraghdr_check
            // has already made sure that a whole int is there.
            std::memcpy(e.env_inline, slot + FRAG_HEADER, sizeof(int));
            e.env_proc = from;
            return qvmp_recvcancel(&e, from);
        }
        qvmp_req *r = named_request(h, from, h.rreq, RQ_KIND_RECV, RQ_BODY, "cancel reply names no waiting request");
        // An ordinary receive waiting for its body has the same kind and state, so the flag is
        // what tells the two apart. The reply word is then taken in as a body.
        if (!(r->rq_flags & RQ_CANCELREPLY)) garbage(h, from, "cancel reply names no waiting request");
        r->rq_x.seq = from->recvseq++;
        return qvmp_commdrecvbody(r, slot);
    }
    case FRAG_ACK: {
        qvmp_proc *from = qvmp_commdfragtoproc(slot);
        qvmp_req *r = named_request(h, from, h.sreq, RQ_KIND_SEND, RQ_ACKSTEP, "acknowledgement names no waiting send");
        *entry = from;
        return qvmp_commdrecvack(r, slot);
    }
    default: break;
    }
    // From the job daemon: only requests of this process to it are answered.
    const bool ack = h.type == FRAG_DAEMON_ACK;
    // An acknowledgement names the request as its sender, a body as its receiver. Here *entry
    // stays null, so fragments from the daemon are not counted and earn no credit.
    qvmp_req *r = qvmp_req_lookup_active(ack ? h.sreq : h.rreq);
    if (!r || !(r->rq_flags & RQ_DAEMON)) garbage(h, nullptr, "no daemon request waits for it");
    return ack ? qvmp_commdrecvack(r, slot) : qvmp_commdrecvbody(r, slot);
}

// Finds and removes the first inbound fragment addressed to this process;
// its slot index, or -1.
long take_inbound() {
    // The queue is shared with other processes, so it is searched from the front under its lock.
    // The slot returned is in neither the queued nor the free list until give_back.
    const qvmp_commd_area &a = A();
    if (qvmp_ctl_lock(a.inq + Q_LOCK) != 0) return -1;
    auto count = shared_word(a.inq, Q_QUEUED);
    uint32_t n = count.load(std::memory_order_relaxed);
    uint32_t cap = getu32(a.inq, Q_CAPACITY);
    // Count and capacity come from shared memory and bound the loop and the array reads below, so
    // they are checked before use.
    if (n > cap || cap > a.slots) {
        // qvmp_bug does not return, so the lock is released first; otherwise it would stay held
        // for the others using the queue.
        qvmp_ctl_unlock(a.inq + Q_LOCK);
        qvmp_bug("daemon inbound queue holds %u fragments, capacity %u, pool of %zu slots", n, cap, a.slots);
    }
    const int64_t me = eng().myproc->pid;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t idx = std::atomic_ref<uint32_t>(a.inqueued[i]).load(std::memory_order_relaxed);
        if (idx >= a.slots) {
            qvmp_ctl_unlock(a.inq + Q_LOCK);
            qvmp_bug("daemon inbound queue names slot %u of a pool of %zu", idx, a.slots);
        }
        // Fragments for other processes stay queued. Taking the first match keeps this process's
        // own fragments in queue order.
        if (get64(qvmp_commd_slot(idx), F_DST_PID) != me) continue;
        qvmp_commd_fragremove(reinterpret_cast<uint32_t *>(a.inq + Q_QUEUED), a.inqueued, i);
        qvmp_ctl_unlock(a.inq + Q_LOCK);
        return idx;
    }
    qvmp_ctl_unlock(a.inq + Q_LOCK);
    // The caller looks here after its own inbound count was above zero, so finding nothing means
    // that count and queue disagree.
    qvmp_bug("commdrecv() frag not found");
}

// Frees the slot and lowers word 1 of the pair, the inbound count of this process. The count thus
// includes a fragment until it has been dealt with, and nothing may read the slot afterwards.
int give_back(uint32_t idx) {
    const qvmp_commd_area &a = A();
    uint32_t *pair = qvmp_commd_pair();
    return qvmp_commd_fragput(a.inq, Q_FREE, a.infree, idx, &pair[1], -1);
}
} // namespace

// Copies the fields out unchecked, so the header outlives the slot. qvmp_fraghdr_check has to pass
// before the values are relied on.
void qvmp_fraghdr_decode(const void *slot, qvmp_fraghdr &h) {
    const char *s = static_cast<const char *>(slot);
    h.type = getu32(s, F_TYPE);
    h.payload = getu32(s, F_PAYLOAD);
    std::memcpy(h.src_addr, s + F_SRC_ADDR, 16);
    h.src_pid = get64(s, F_SRC_PID);
    std::memcpy(h.dst_addr, s + F_DST_ADDR, 16);
    h.dst_pid = get64(s, F_DST_PID);
    h.sreq = static_cast<uint64_t>(get64(s, F_SENDER_REQ));
    h.rreq = static_cast<uint64_t>(get64(s, F_RECEIVER_REQ));
    h.total = get64(s, F_TOTAL_LEN);
    h.rank = get32(s, F_RANK);
    h.tag = get32(s, F_TAG);
    h.cid = get64(s, F_CID);
    h.msgclass = getu32(s, F_CLASS);
}

// Returns null for an acceptable header, else the reason as text. The payload limit comes first
// and holds for all types, because later copies take their size from it.
const char *qvmp_fraghdr_check(const qvmp_fraghdr &h, uint32_t P) {
    if (h.payload > P) return "payload larger than a fragment holds";
    switch (h.type) {
    case FRAG_CREDIT:
    case FRAG_ACK:
    case FRAG_DAEMON_ACK: return nullptr;
    case FRAG_EAGER:
    case FRAG_ENVACK:
    case FRAG_CANCEL:
    case FRAG_CANCEL_YES:
    case FRAG_CANCEL_NO:
        if (h.total < 0 || h.total > QVMP_MSG_MAXLEN) return "message length out of range";
        if (h.msgclass & ~static_cast<uint32_t>(ENV_CLASS_MASK)) return "message class out of range";
        // The field is 64 bits wide but is narrowed to int for matching; a larger value would turn
        // into another context id.
        if (h.cid < INT32_MIN || h.cid > INT32_MAX) return "context id out of range";
        // An envelope carries the whole message or its first P bytes; a
        // body fragment at most P.
        if (h.type == FRAG_ENVACK || (h.type == FRAG_EAGER && h.total <= static_cast<int64_t>(P))) {
            // With P = 1000, a total of 300 needs a payload of 300 and a FRAG_ENVACK of 2500 needs
            // 1000. Body pieces are not measured here, since their size depends on the request;
            // qvmp_commdrecvbody does that.
            int64_t want = h.total < static_cast<int64_t>(P) ? h.total : static_cast<int64_t>(P);
            if (h.payload != want) return "payload does not match the message length";
        }
        if (h.type == FRAG_CANCEL && h.payload < sizeof(int)) return "cancel request without its sequence number";
        if ((h.type == FRAG_CANCEL_YES || h.type == FRAG_CANCEL_NO) && h.payload > sizeof(int))
            return "cancel reply longer than one word";
        return nullptr;
    case FRAG_SPAWN: return nullptr;
    default:
        if (h.type >= FRAG_DAEMON_BODY0 && h.type <= FRAG_DAEMON_BODY2) return nullptr;
        return "recv_frag(): Unknown packet type received";
    }
}

// A process is identified by pid and address together, as pids repeat between hosts. The start-up
// table is searched first; an unknown sender ends in qvmp_bug, so callers never see null.
extern "C" qvmp_proc *qvmp_commdfragtoproc(const void *frag) {
    const char *f = static_cast<const char *>(frag);
    const int64_t pid = get64(f, F_SRC_PID);
    const unsigned char *addr = reinterpret_cast<const unsigned char *>(f + F_SRC_ADDR);
    qvmp_engine &e = eng();
    for (int i = 0; i < e.nptable; i++) {
        qvmp_proc *p = e.ptable[i];
        if (p->pid == pid && std::memcmp(p->addr, addr, 16) == 0) return p;
    }
    // Worlds met later than the start-up world.
    if (qvmp_world *first = qvmp_world_first())
        for (qvmp_world *w = first->next; w && w != &qvmp_worlds; w = w->next)
            for (int i = 0; i < w->nprocs; i++) {
                qvmp_proc *p = &w->entries[i];
                if (p->pid == pid && std::memcmp(p->addr, addr, 16) == 0) return p;
            }
    qvmp_printf("message: from ip %u.%u.%u.%u, pid %d", addr[12], addr[13], addr[14], addr[15],
                static_cast<int>(pid));
    qvmp_printf("received by pid %d", static_cast<int>(e.myproc ? e.myproc->pid : getpid()));
    qvmp_bug("commdfragtoproc(): type=%d, I don't know this message", get32(f, F_TYPE));
}

long qvmp_commd_body_end(const qvmp_req *r) {
    return (r->rq_flags & RQ_DAEMON) ? r->rq_len : qvmp_recv_keep(r);
}

extern "C" int qvmp_commdrecvbody(qvmp_req *r, const void *frag) {
    const char *f = static_cast<const char *>(frag);
    const long end = qvmp_commd_body_end(r);
    long left = end - r->rq_x.done;
    // Every piece but the last must be full. With P = 1000, an end of 2500 and 1000 done, the next
    // fragments must hold 1000 and then 500 bytes. The header has no offset, so a different size
    // means a lost or foreign piece.
    long n = left < payload_max() ? left : payload_max();
    long got = getu32(f, F_PAYLOAD);
    if (n < 0 || got != n) {
        qvmp_fraghdr h;
        qvmp_fraghdr_decode(f, h);
        garbage(h, r->rq_proc, "body fragment does not continue its message");
    }
    if (qvmp_recv_put(r, f + FRAG_HEADER, n) != 0) qvmp_bug("qvmp_commdrecvbody: qvmp_dtchunk() error");
    r->rq_x.done += n;
    eng().activity = 1;
    if (r->rq_x.done >= end) return complete(r, "commdrecvbody");
    return 0;
}

extern "C" int qvmp_commdrecvack(qvmp_req *r, const void *frag) {
    eng().activity = 1;
    // The message fitted into its first fragment, so the acknowledgement was all the send still
    // waited for.
    if (r->rq_len <= payload_max()) return complete(r, "commdrecvack");
    if (!(r->rq_flags & RQ_DAEMON)) {
        // The receiver keeps only the bytes it asks for: the body ends there.
        const int64_t want = get64(frag, F_TOTAL_LEN);
        if (want < 0 || want > r->rq_len) {
            qvmp_fraghdr h;
            qvmp_fraghdr_decode(frag, h);
            garbage(h, r->rq_proc, "acknowledgement asks for more than the message");
        }
        // Example with rq_len 5000 and 1000 done: a want of 800 completes the send, while 2500
        // shortens rq_len to 2500 and leaves 1500 bytes to go as body.
        if (want <= r->rq_x.done) return complete(r, "commdrecvack");
        r->rq_len = want;
    }
    // The receiver's own handle, by which it finds its request again when body fragments arrive.
    r->rq_peerreq = static_cast<uint64_t>(get64(frag, F_RECEIVER_REQ));
    qvmp_req_to_sendwait(r, r->rq_proc);
    r->rq_state = RQ_BODY;
    return 0;
}

// One pass retries deferred credits, takes in any credits found on the way and handles at most one
// other fragment, whose result it returns.
extern "C" int qvmp_commdrecv(void) {
    const qvmp_commd_area &a = A();
    if (send_deferred() < 0) return -1;
    uint32_t *pair = qvmp_commd_pair();
    if (shared_word(a.inq, Q_QUEUED).load(std::memory_order_acquire) == 0 ||
        std::atomic_ref<uint32_t>(pair[1]).load(std::memory_order_acquire) == 0) {
        // What this process waits for has to be carried by the daemon: let it
        // run where it shares a processor with us.  Not after a pass that
        // queued fragments for it: a sender fills its window first, rather
        // than waiting a give-way for every fragment.
        const uint32_t queued = std::atomic_ref<uint32_t>(pair[0]).load(std::memory_order_relaxed);
        if (queued != queued_seen) {
            queued_seen = queued;
            return 0;
        }
        qvmp_give_way();
        return 0;
    }
    for (;;) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (std::atomic_ref<uint32_t>(pair[1]).load(std::memory_order_acquire) == 0) return 0;
        long idx = take_inbound();
        if (idx < 0) return -1;
        eng().activity = 1;
        const char *slot = qvmp_commd_slot(static_cast<uint32_t>(idx));
        qvmp_fraghdr h;
        qvmp_fraghdr_decode(slot, h);
        if (const char *why = qvmp_fraghdr_check(h, a.payload)) {
            // Looks by pid alone and accepts finding nothing, because the header is already known
            // to be bad; qvmp_commdfragtoproc would stop with its own message for an unknown
            // sender.
            qvmp_proc *from = nullptr;
            for (int i = 0; i < eng().nptable && !from; i++)
                if (eng().ptable[i]->pid == h.src_pid) from = eng().ptable[i];
            garbage(h, from, why);
        }
        // Credits are used up here and the loop goes on. They do not raise nfragin, or credits
        // would earn credits in turn.
        if (h.type == FRAG_CREDIT) {
            qvmp_proc *from = qvmp_commdfragtoproc(slot);
            // With a threshold of 4, an ncredit of 10 drops to 6, and one of 3 stops at 0 instead
            // of going negative.
            from->ncredit = from->ncredit > a.ack_threshold ? from->ncredit - a.ack_threshold : 0;
            if (give_back(static_cast<uint32_t>(idx)) != 0) return -1;
            continue;
        }
        qvmp_proc *entry = nullptr;
        int rc = recv_frag(h, slot, &entry);
        // Counted after the consumer succeeded. If the credit then fails, rc becomes -1, but the
        // slot is still given back below.
        if (rc >= 0 && entry && entry != qvmp_mpidproc) {
            entry->nfragin++;
            if (credit_rule(entry, h) != 0) rc = -1;
        }
        if (give_back(static_cast<uint32_t>(idx)) != 0) return -1;
        return rc;
    }
}

extern "C" int qvmp_commdrecvenv(qvmp_req *r, qvmp_env *e, int fromstore) {
    const long P = payload_max();
    eng().activity = 1;
    // Saved before rq_len is overwritten with the message length; qvmp_recv_fit needs both sizes.
    long cap = r->rq_len;
    long len = qvmp_env_length(e);
    r->rq_len = len;
    r->rq_x.seq = e->env_seq;
    r->rq_replyreq = e->env_req;
    r->rq_peerreq = qvmp_req_handle(r);
    r->rq_x.done = 0;
    if (r->rq_flags & RQ_PROBE) {
        // A probe must leave the message for a later receive. A stored envelope simply stays where
        // it is; a fresh one enters the store as a copy that takes over the payload pointer.
        if (!fromstore) {
            qvmp_env *copy = nullptr;
            if (qvmp_bufenv_get(&copy) != 0) return -1;
            std::memcpy(static_cast<void *>(copy), e, sizeof(qvmp_slotimage));
            copy->env_rdmadesc = nullptr;
            if (!qvmp_bufadd(copy, r->rq_comm, 0)) {
                QVMP_FREE(copy->env_ptr);
                qvmp_bufenv_put(copy);
                return -1;
            }
        }
        qvmp_req_matched(r, 0);
        return complete(r, "commdrecvenv");
    }
    qvmp_recv_fit(r, cap, len, "commdrecvenv");
    const char *src = static_cast<const char *>(e->env_ptr);
    // A message of at most P bytes is here in full; a longer one has just its first P bytes here,
    // and the rest comes through qvmp_commdrecvbody.
    if (len <= P) {
        if (qvmp_recv_deliver(r, src, len, e->env_proc) < 0) return -1;
        r->rq_x.done = len;
    } else {
        if (!src) return -1;
        if (qvmp_recv_put(r, src, P) != 0) qvmp_bug("qvmp_commdrecvenv: qvmp_dtchunk() error");
        r->rq_x.done = P;
    }
    // Read before qvmp_bufrem, after which the envelope may no longer be used. The removal itself
    // waits until the payload has been delivered.
    bool ack = (e->env_flags & ENV_ACK) != 0;
    if (fromstore) qvmp_bufrem(e);
    // With P = 1000 and rq_len 2500, 1000 bytes are done and the request moves to RQ_ACKSTEP. A
    // complete short message goes there too if its sender asked for an acknowledgement; otherwise
    // it finishes now.
    if (ack || r->rq_x.done < r->rq_len) {
        qvmp_req_matched(r, 1);
        r->rq_state = RQ_ACKSTEP;
        return 0;
    }
    qvmp_req_matched(r, 0);
    return complete(r, "commdrecvenv");
}
