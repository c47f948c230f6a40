// Arrival side of the envelope slots: finding the slots peers wrote (mode 0)
// or sent (modes 1 and 2), consuming them strictly in each peer's sequence
// order, walking the messages of a slot, returning credits, the fast receive
// straight out of a slot, the transport's progress pass and the clean-up of
// a broken peer.
//
// Everything a slot holds was written by another process: the byte count,
// lengths, repeat counts and the sender identity are checked against the
// slot and the peer table before they are used as a size or an index.  A
// slot that fails a check is a protocol error of that peer: the step prints
// what was wrong and returns -1, which fails the request the engine ran.
#include "qvmp/startup/comm_record.h"
#include "qvmp/dtype.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/pack.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_proto.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <atomic>
#include <cstring>

int qvmp_rdma_nwaitpeers = 0;

qvmp_rdma_handlers_t qvmp_rdma_handlers = {
    .consumeack = qvmp_rdma_consumeack,
    .consumebody = qvmp_rdma_consumebody,
    .consumecancel = qvmp_rdma_consumecancel,
    .consumestart = qvmp_rdma_consumestart,
    .bufenv = qvmp_rdma_bufenv,
    .matchenv = qvmp_rdma_matchenv,
};

namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

int64_t align8(int64_t n) { return (n + 7) & ~int64_t(7); }

// The peer has sent its disconnect notice.
constexpr uint32_t PEER_DISCONNECTED = 0x200;
// The truncation error class the fast receive reports.
constexpr int FAST_TRUNCATED = 14;
// Polls of a ring slot by a fast receive that may wait.
constexpr int FAST_POLLS = 100000;

// The arrived list is a circular list through the record's sentinel.
qvmp_rdmaslot *arrived_head() {
    qvmp_rdmaslot *s = &g().arrived;
    if (!s->next) s->next = s->prev = s;
    return s;
}

void arrived_append(qvmp_rdmaslot *d) {
    qvmp_rdmaslot *s = arrived_head();
    d->prev = s->prev;
    d->next = s;
    s->prev->next = d;
    s->prev = d;
    g().narrived++;
}

void arrived_remove(qvmp_rdmaslot *d) {
    if (!d->next) return;
    d->prev->next = d->next;
    d->next->prev = d->prev;
    d->next = d->prev = nullptr;
    g().narrived--;
}

int peer_rank(const qvmp_rdmaslot *d) { return d->peer ? d->peer->rank : -1; }

// Receives are posted, or the peer has work that needs its slots consumed.
bool keep_consuming(qvmp_proc *p, const qvmp_rdma_peer *P) {
    return qvmp_nstart > 0 || p->nrecv > 0 || P->npending > 0;
}

uint8_t load_byte(const char *at) {
    return std::atomic_ref<const unsigned char>(*reinterpret_cast<const unsigned char *>(at))
        .load(std::memory_order_acquire);
}

// A slot whose header h says it has arrived goes on the arrived list, its
// walk not begun.  Inlined into both arrival roads of the progress pass.
[[gnu::always_inline]] inline void note_arrival(qvmp_rdma_peer *P, qvmp_rdmaslot *d, const qvmp_rdmahdr &h) {
    d->seq = h.seq;
    d->length = h.slotbytes;
    d->remote_offset = 0;
    d->repeat = 0;
    d->refcount = 0;
    P->idle = 0;
    arrived_append(d);
    P->narrived++;
}

// A slot has arrived and becomes the one the peer consumes.
void take_slot(qvmp_rdma_peer *P, qvmp_rdmaslot *d) {
    note_arrival(P, d, qvmp_rdmahdr_read(d->buf));
    P->expectseq++;
    P->consuming = d;
}

// A consumed slot of modes 1 and 2 goes back to the pool unless buffered
// envelopes still point into it.
void retire_slot(qvmp_rdmaslot *d) {
    if (g().mode == 0) return;
    if (d->refcount == 0) {
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
    } else {
        d->kind = QVMP_RDMA_RECEIVED;
    }
}

} // namespace

// An envelope that pointed into a received slot has left the store: the
// slot returns to the pool with its last envelope once it is consumed.
// After the transport has closed its slots are gone and nothing is left.
extern "C" void qvmp_rdma_env_release(void *desc) {
    auto *d = static_cast<qvmp_rdmaslot *>(desc);
    if (!d || !g().regions) return;
    if (d->refcount <= 0) qvmp_bug("qvmp_rdma_env_release(): slot has no envelopes");
    if (--d->refcount == 0 && d->kind == QVMP_RDMA_RECEIVED) qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
}

namespace {

// The header claims a source rank in a communicator this process knows: the
// entry of that rank must be the peer the slot came from.
bool source_is_peer(const qvmp_rdmahdr &h, qvmp_proc *p) {
    qvmp_comm *c = qvmp::neighbour::cid2comm(h.context);
    if (!c) return true; // a communicator not made here yet: the store keeps the envelope
    return h.src >= 0 && h.src < c->size && c->procs && c->procs[h.src] == p;
}

// The message class the running routine receives in (as requests take it).
uint16_t routine_class(qvmp_comm *comm) {
    if (qvmp_current_routine == -1) return 0;
    uint16_t cls = uint16_t(qvmp_msgclass(qvmp_current_routine) & ENV_CLASS_MASK);
    if ((qvmp_current_routine & ~0xffff) == (MPI_INTERCOMM_CREATE_CODE & ~0xffff) &&
        comm == qvmp::neighbour::current_comm())
        cls &= uint16_t(~QVMP_CLASS_COLLECTIVE);
    return cls;
}

// High-availability mode: a peer whose ring stays empty for half a second is
// sent a credit notice, which keeps a silent connection checked.
int idle_check(qvmp_proc *p, qvmp_rdma_peer *P) {
    if (!qvmp_hamode || qvmp_rdma_peer_closing(P) || g().nwaiting > 0 || (p->flags & QVMP_PROC_DEAD)) return 0;
    const uint64_t now = qvmp_citread();
    if (P->idle == 0) {
        P->idle = int64_t(now);
        return 0;
    }
    if (now - uint64_t(P->idle) > uint64_t(qvmp_clockrate / 2)) {
        const int rc = qvmp_rdma_send_credit(P);
        if (rc < 0) return rc;
    }
    return 0;
}

// Mode 0 rings the engine does not poll itself: those of peers waiting for
// credits, so that the slots that carry their credits back are consumed even
// when no receive waits for them, and, while a receive from any source is
// posted, every peer's.
int poll_rings(bool every) {
    for (int i = 0; i < qvmp_rdma_peers.count; i++) {
        qvmp_rdma_peer *P = qvmp_rdma_peers.peers[i];
        if (!P || !P->recvring || !(every || P->waiting)) continue;
        const int rc = qvmp_rdma_proc_progress(P->proc);
        if (rc != 0) return rc;
    }
    return 0;
}

// Delivers the envelope copies of the header at the cursor: 0 when all were
// delivered, 1 when the walk must stop here (copies left, a probe, or a
// completion to report through *result), negative on error.
int deliver_envelope(qvmp_rdmaslot *d, qvmp_rdma_peer *P, const qvmp_rdmahdr &h, int64_t payload, int *result) {
    qvmp_proc *p = d->peer;
    const char *at = d->buf + d->remote_offset;
    const auto *hp = reinterpret_cast<const qvmp_rdmahdr *>(at);
    if (!source_is_peer(h, p)) {
        qvmp_printf("RDMA envelope from rank %d names source %d of context %d, which is another process",
                    peer_rank(d), h.src, h.context);
        return -1;
    }
    while (d->repeat < h.repeat) {
        const char *pay = at + QVMP_RDMAHDR_SIZE + int64_t(d->repeat) * payload;
        qvmp_req *r = qvmp_reqmatch(h.context, h.src, h.tag, int(h.flags & QVMP_RH_CLASS));
        int rc;
        if (!r) {
            if (!qvmp_rdma_handlers.bufenv) {
                qvmp_printf("RDMA envelope from rank %d cannot be stored: no receive protocols", peer_rank(d));
                return -1;
            }
            rc = qvmp_rdma_handlers.bufenv(hp, pay, d, p);
        } else if (r->rq_flags & RQ_PROBE) {
            // The envelope stays in the slot for the receive that follows.
            r->rq_x.seq = p->recvseq;
            r->rq_len = long(h.len);
            r->rq_x.envflags = h.flags & 0xffff;
            qvmp_req_matched(r, 0);
            r->rq_state = RQ_COMPLETE;
            *result = qvmp_reqdone(r, "rdma_consume_slot");
            return *result < 0 ? *result : 1;
        } else {
            if (!qvmp_rdma_handlers.matchenv) {
                qvmp_printf("RDMA envelope from rank %d cannot be delivered: no receive protocols", peer_rank(d));
                return -1;
            }
            rc = qvmp_rdma_handlers.matchenv(hp, pay, p, r);
        }
        if (rc < 0) return rc;
        d->repeat++;
        if (rc > 0) *result = rc;
        if (d->repeat < h.repeat && (rc > 0 || !keep_consuming(p, P))) return 1;
    }
    d->repeat = 0;
    return 0;
}

// One message of a kind other than an envelope.
int consume_control(qvmp_rdmaslot *d, const qvmp_rdmahdr &h) {
    qvmp_proc *p = d->peer;
    const auto *hp = reinterpret_cast<const qvmp_rdmahdr *>(d->buf + d->remote_offset);
    using Handler = int (*)(const qvmp_rdmahdr *, qvmp_proc *);
    Handler fn = nullptr;
    const char *what = "";
    if (h.flags & (QVMP_RH_EMPTY | QVMP_RH_DISCONNECT)) {
        if (h.flags & QVMP_RH_DISCONNECT) {
            p->flags |= PEER_DISCONNECTED;
            if (qvmp_rdma_peer *P = qvmp_rdma_peer_of(p)) P->fin_got++;
        }
        return 0;
    }
    // While the transport closes only the closing notices matter: a message
    // nobody will receive any more is passed over.
    if (qvmp_rdma_closing) return 0;
    if (h.flags & QVMP_RH_ACK) {
        fn = qvmp_rdma_handlers.consumeack;
        what = "acknowledgement";
    } else if (h.flags & QVMP_RH_BODY) {
        fn = qvmp_rdma_handlers.consumebody;
        what = "body";
    } else if (h.flags & QVMP_RH_CANCEL) {
        fn = qvmp_rdma_handlers.consumecancel;
        what = "cancel request";
    } else if (h.flags & QVMP_RH_CANCELREPLY) {
        fn = qvmp_rdma_handlers.consumestart;
        what = "cancel reply";
    } else {
        p->recvseq++;
        return qvmp_break_comm(h.context, h.src, p);
    }
    if (!fn) {
        qvmp_printf("RDMA %s from rank %d cannot be handled: no receive protocols", what, peer_rank(d));
        return -1;
    }
    return fn(hp, p);
}

bool is_control(uint32_t flags) {
    return (flags & (QVMP_RH_ACK | QVMP_RH_BODY | QVMP_RH_CANCEL | QVMP_RH_CANCELREPLY | QVMP_RH_BROKEN |
                     QVMP_RH_EMPTY | QVMP_RH_DISCONNECT)) != 0;
}

} // namespace

int qvmp_rdma_msg_extent(const qvmp_rdmaslot *d, const qvmp_rdmahdr &h, int64_t *payload, int64_t *extent) {
    const int64_t room = d->length - d->remote_offset;
    if (d->remote_offset < 0 || room < QVMP_RDMAHDR_SIZE) {
        qvmp_printf("RDMA slot from rank %d: message at offset %lld overruns the slot's %lld bytes", peer_rank(d),
                    static_cast<long long>(d->remote_offset), static_cast<long long>(d->length));
        return -1;
    }
    int64_t p = 0;
    if (qvmp_rdma_payload(h, g().shortsize, g().readthreshold, g().pinhandle_size, &p) != 0) {
        qvmp_printf("RDMA slot from rank %d: message length %lld is not valid", peer_rank(d),
                    static_cast<long long>(h.len));
        return -1;
    }
    const int copies = h.repeat;
    if (copies < 1 || (copies > 1 && is_control(h.flags))) {
        qvmp_printf("RDMA slot from rank %d: repeat count %d is not valid for flags %#x", peer_rank(d), copies,
                    h.flags);
        return -1;
    }
    // p is checked alone first so that the product cannot overflow.
    if (p > room - QVMP_RDMAHDR_SIZE || p * copies > room - QVMP_RDMAHDR_SIZE) {
        qvmp_printf("RDMA slot from rank %d: %d copies of %lld payload bytes overrun the slot's %lld bytes left",
                    peer_rank(d), copies, static_cast<long long>(p), static_cast<long long>(room));
        return -1;
    }
    *payload = p;
    *extent = QVMP_RDMAHDR_SIZE + p * copies;
    return 0;
}

int qvmp_rdma_slot_arrived(const qvmp_rdmaslot *d, qvmp_rdma_peer *P, int polls) {
    int i = 0;
    while (i < polls && load_byte(d->buf + offsetof(qvmp_rdmahdr, seq)) != P->expectseq) i++;
    if (i == polls) return 0;
    int32_t bytes;
    std::memcpy(&bytes, d->buf + offsetof(qvmp_rdmahdr, slotbytes), 4);
    // Mode 0 leaves room for the marker byte after the last payload byte.
    if (bytes < QVMP_RDMAHDR_SIZE || bytes > g().slotsize - 1) {
        qvmp_printf("RDMA slot from rank %d holds %d bytes, outside %d..%d", d->peer ? d->peer->rank : -1, bytes,
                    QVMP_RDMAHDR_SIZE, g().slotsize - 1);
        return -1;
    }
    if (bytes == QVMP_RDMAHDR_SIZE) return 1;
    const uint8_t marker = load_byte(d->buf + offsetof(qvmp_rdmahdr, credits)) & 0x80;
    for (; i < polls; i++)
        if (load_byte(d->buf + bytes) == marker) return 1;
    return 0;
}

int qvmp_rdma_slot_release(qvmp_rdmaslot *d) {
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(d->peer);
    if (!P) return -1;
    P->owed++;
    const int c = uint8_t(d->buf[offsetof(qvmp_rdmahdr, credits)]) & 0x7f;
    if (c > 0) {
        // Credits return slots this process posted; more than are out is a lie.
        if (c > P->consumed) {
            qvmp_printf("RDMA slot from rank %d returns %d credits, %d slots outstanding", peer_rank(d), c,
                        P->consumed);
            return -1;
        }
        P->consumed -= c;
        if (P->queued > 0 && qvmp_rdma_flush_slots() < 0) return -1;
        if (!qvmp_rdma_starved(P) && P->waiting) {
            P->waiting = 0;
            P->npending--;
            qvmp_rdma_nwaitpeers--;
        }
    }
    if (g().nenvelope > 0) P->recvindex = (P->recvindex + 1) % g().nenvelope;
    arrived_remove(d);
    P->narrived--;
    if (P->consuming == d) P->consuming = nullptr;
    if (qvmp_rdma_may_credit(P) && qvmp_rdma_nop_due(P) && P->queued == 0 && qvmp_rdma_send_nop(P) < 0) return -1;
    return 0;
}

int qvmp_rdma_consume_slot(qvmp_rdmaslot *d) {
    qvmp_proc *p = d->peer;
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    if (!P) return -1;
    qvmp_eng->activity = 1;
    int result = 0;
    for (;;) {
        const qvmp_rdmahdr h = qvmp_rdmahdr_read(d->buf + d->remote_offset);
        int64_t payload = 0, extent = 0;
        if (qvmp_rdma_msg_extent(d, h, &payload, &extent) != 0) return -1;
        if (is_control(h.flags) || qvmp_rdma_closing) {
            const int rc = consume_control(d, h);
            if (rc < 0) return rc;
            if (rc > 0) result = rc;
        } else {
            // Lazy consumption: with nothing waiting for this peer, the envelope
            // stays in its slot for the fast receive or a later pass.
            if (qvmp_nstart == 0 && p->nrecv == 0 && P->npending == 0 && P->consumed < g().window - 1 &&
                !qvmp_flheartbeat && !qvmp_hamode)
                return result;
            const int rc = deliver_envelope(d, P, h, payload, &result);
            if (rc < 0) return rc;
            if (rc > 0) return result;
        }
        d->remote_offset += align8(extent);
        g().active = 1;
        if (d->remote_offset >= d->length) {
            if (qvmp_rdma_slot_release(d) < 0) return -1;
            retire_slot(d);
            return result;
        }
        if (result > 0 || !keep_consuming(p, P)) return result;
    }
}

int qvmp_rdma_progress_arrived(void) {
    qvmp_rdmaslot *head = arrived_head();
    qvmp_rdmaslot *d = head->next;
    while (d != head) {
        qvmp_rdmaslot *next = d->next;
        qvmp_rdma_peer *P = qvmp_rdma_peer_of(d->peer);
        int rc = 0;
        bool consumed = false;
        if (!P) {
            next = d->next;
        } else if (P->consuming) {
            if (P->consuming == d) {
                rc = qvmp_rdma_consume_slot(d);
                consumed = true;
            }
        } else if (d->seq == P->expectseq) {
            P->expectseq++;
            P->consuming = d;
            g().active = 1;
            rc = qvmp_rdma_consume_slot(d);
            consumed = true;
        } else if (uint8_t(P->expectseq - d->seq) < g().window) {
            // An old duplicate: its sequence byte lies behind the expected one.
            arrived_remove(d);
            P->narrived--;
            g().active = 1;
            if (g().mode != 0) qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
        }
        if (rc != 0) return rc;
        // A consumed slot that left the list may have taken others with it
        // (a broken peer's clean-up): start again from the head.
        d = consumed && !d->next ? head->next : next;
    }
    return 0;
}

extern "C" int qvmp_rdma_proc_progress(qvmp_proc *p) {
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    if (!P) return 0;
    for (;;) {
        if (!P->consuming) {
            if (!P->recvring || g().nenvelope <= 0) return 0;
            qvmp_rdmaslot *d = &P->recvring[P->recvindex];
            const int a = qvmp_rdma_slot_arrived(d, P, 1);
            if (a < 0) return -1;
            if (a == 0) return idle_check(p, P);
            take_slot(P, d);
        }
        const int rc = qvmp_rdma_consume_slot(P->consuming);
        if (rc != 0) return rc;
        if (!keep_consuming(p, P)) return 0;
        // A slot left lazily unconsumed ends the loop too.
        if (P->consuming) return 0;
    }
}

extern "C" int qvmp_rdma_recv_completion(qvmp_rdmaslot *d) {
    const qvmp_rdmahdr h = qvmp_rdmahdr_read(d->buf);
    qvmp_rdma_peer *P = nullptr;
    if (g().mode == 2) {
        P = qvmp_rdma_peer_by_ident(h.ident[0], h.ident[1]);
        if (!P) {
            // The buffer goes back to the queue; the message is refused.
            qvmp_printf("RDMA receive from an unknown sender identity %u,%u", h.ident[0], h.ident[1]);
            g().ops.post_recv(d);
            return -1;
        }
        d->peer = P->proc;
    } else {
        P = qvmp_rdma_peer_of(d->peer);
        if (!P) return -1;
    }
    qvmp_proc *p = P->proc;
    // The processes of the job are all marked gone once they have met in
    // the finalize; what they send from then on (their closing notices)
    // still counts.
    if ((p->flags & QVMP_PROC_DEAD) && !qvmp_rdma_closing && qvmp_shutdown_phase == 0)
        return g().ops.post_recv(d) != 0 ? -1 : 0;
    // The byte count may not exceed the slot, nor what the device received.
    const int64_t limit = d->length > 0 && d->length < g().slotsize ? d->length : g().slotsize;
    if (h.slotbytes < QVMP_RDMAHDR_SIZE || h.slotbytes > limit) {
        qvmp_printf("RDMA slot from rank %d holds %d bytes, outside %d..%lld", p->rank, h.slotbytes,
                    QVMP_RDMAHDR_SIZE, static_cast<long long>(limit));
        return -1;
    }
    note_arrival(P, d, h);
    void *e = nullptr;
    if (qvmp_rdmaregion_get(QVMP_RDMAREGION_SLOTS, &e) != 0) return -1;
    auto *fresh = static_cast<qvmp_rdmaslot *>(e);
    fresh->kind = QVMP_RDMA_POSTED_RECV;
    fresh->conn = d->conn;
    fresh->peer = g().mode == 2 ? nullptr : p;
    if (g().ops.post_recv(fresh) != 0) return -1;
    if (!P->consuming && d->seq == P->expectseq) {
        P->expectseq++;
        P->consuming = d;
        return qvmp_rdma_consume_slot(d);
    }
    return 0;
}

extern "C" int qvmp_rdma_progress(int blocking) {
    int rc;
    if (g().npending > 0 && (rc = qvmp_rdma_flush_slots()) != 0) return rc;
    const bool anysrc = qvmp_eng->nanysrc > 0;
    if ((qvmp_rdma_nwaitpeers > 0 || anysrc) && g().mode == 0 && (rc = poll_rings(anysrc)) != 0) return rc;
    if (g().narrived > 0 && (rc = qvmp_rdma_progress_arrived()) != 0) return rc;
    if ((g().nwaiting > 0 || g().mode != 0) && (rc = g().ops.poll(blocking)) != 0) return rc;
    g().active = 0;
    return 0;
}

extern "C" int qvmp_rdma_advance(qvmp_req *r) {
    if (r->rq_len > qvmp_rdma_req_threshold(r) && !(r->rq_flags & RQ_RDMA_PULL) && r->rq_state != RQ_COMPLETE &&
        qvmp_rdma_reqprogress(r) < 0)
        return -1;
    return g().mode == 0 ? qvmp_rdma_proc_progress(r->rq_proc) : 0;
}

extern "C" int qvmp_rdma_recv_fast(void *buf, long count, qvmp_dtype *type, int src, int tag, qvmp_comm *comm,
                                   MPI_Status *status, int *flag) {
    if (!comm || src < 0 || src >= comm->size || !comm->procs) return 0;
    qvmp_proc *p = comm->procs[src];
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    // Earlier messages of this peer in the store, or posted receives that
    // may want this one, come first: the normal path keeps the order.
    if (!P || p->method != QVMP_METHOD_RDMA || p->p_nbufenv > 0 || qvmp_nstart > 0) return 0;
    if (!P->consuming) {
        qvmp_rdmaslot *d = P->recvring && g().nenvelope > 0 ? &P->recvring[P->recvindex] : nullptr;
        int a = d ? qvmp_rdma_slot_arrived(d, P, *flag ? FAST_POLLS : 1) : 0;
        if (a < 0) return -1;
        if (a == 0 && *flag) {
            if (qvmp_progress(0) < 0) return -1;
            if (!P->consuming) {
                if (p->p_nbufenv > 0) return 0;
                *flag = 0;
                a = d ? qvmp_rdma_slot_arrived(d, P, 1) : 0;
                if (a < 0) return -1;
            }
        }
        if (!P->consuming) {
            if (a == 0) return 0;
            take_slot(P, d);
        }
    }
    qvmp_rdmaslot *d = P->consuming;
    const qvmp_rdmahdr h = qvmp_rdmahdr_read(d->buf + d->remote_offset);
    int64_t payload = 0, extent = 0;
    if (qvmp_rdma_msg_extent(d, h, &payload, &extent) != 0) return -1;
    if (h.len > g().shortsize || h.flags != routine_class(comm) || (tag != MPI_ANY_TAG && h.tag != tag) ||
        h.context != comm->cid || h.src != src || d->repeat >= h.repeat)
        return 0;
    const char *pay = d->buf + d->remote_offset + QVMP_RDMAHDR_SIZE + h.len * d->repeat;
    const long cap = count * type->dt_size;
    if (qvmp_dtype_contig(type)) {
        if (h.len > 0) std::memcpy(buf, pay, size_t(cap < h.len ? cap : h.len));
    } else if (h.len > 0 && qvmp_unpack_std(pay, long(h.len), buf, count, type, 0, 0) < 0) {
        return -1;
    }
    *flag = cap < h.len ? FAST_TRUNCATED : 0;
    if (status) {
        status->MPI_SOURCE = src;
        status->MPI_TAG = h.tag;
        status->MPI_ERROR = *flag;
        status->st_cancelled = 0;
        status->st_count = h.len;
    }
    p->recvseq++;
    if (++d->repeat < h.repeat) return 1;
    d->remote_offset += align8(extent);
    d->repeat = 0;
    g().active = 1;
    if (d->remote_offset >= d->length) {
        if (qvmp_rdma_slot_release(d) < 0) return -1;
        retire_slot(d);
    }
    return 1;
}

extern "C" int qvmp_rdma_proc_cleanup(qvmp_proc *p) {
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    if (!P) return 0;
    qvmp_rdmaslot *s = &g().pending;
    if (s->next) {
        for (qvmp_rdmaslot *d = s->next, *next; d != s; d = next) {
            next = d->next;
            if (d->peer != p) continue;
            d->prev->next = d->next;
            d->next->prev = d->prev;
            d->next = d->prev = nullptr;
            g().npending--;
            if (g().mode != 0) qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
        }
    }
    P->queued = 0;
    P->current = nullptr;
    qvmp_rdmaslot *head = arrived_head();
    for (qvmp_rdmaslot *d = head->next, *next; d != head; d = next) {
        next = d->next;
        if (d->peer != p) continue;
        arrived_remove(d);
        if (g().mode != 0) retire_slot(d);
    }
    P->narrived = 0;
    P->consuming = nullptr;
    if (P->waiting) {
        P->waiting = 0;
        P->npending--;
        qvmp_rdma_nwaitpeers--;
    }
    return 0;
}
