// Envelope slots: choosing the slot to write, placing messages, posting
// pending slots under the window and credit rules, credit and control
// messages, and the completions of send-side descriptors.
#include "qvmp/rdma/rdma_slots.h"

#include "qvmp/rdma/rdma_proto.h"

#include "qvmp/startup/comm_record.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/pack.h"
#include "qvmp/req/progress.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/req.h"

#include <atomic>

#include <cstring>

int qvmp_rdma_coalescing = 1;
int qvmp_rdma_closing = 0;


namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

int64_t align8(int64_t n) { return (n + 7) & ~int64_t(7); }

// The pending list is a circular list through the record's sentinel.
qvmp_rdmaslot *pending_head() {
    qvmp_rdmaslot *s = &g().pending;
    if (!s->next) s->next = s->prev = s;
    return s;
}

void pending_append(qvmp_rdmaslot *d) {
    qvmp_rdmaslot *s = pending_head();
    d->prev = s->prev;
    d->next = s;
    s->prev->next = d;
    s->prev = d;
    g().npending++;
}

void pending_remove(qvmp_rdmaslot *d) {
    d->prev->next = d->next;
    d->next->prev = d->prev;
    d->next = d->prev = nullptr;
    g().npending--;
}

int half_window() { return g().halfwindow > 0 ? g().halfwindow : 1; }

// Mode 0: how many leading bytes of the first header equal what the slot's
// buffer already holds (and so, being mirrored at the peer, need not be
// sent).  Envelopes compare from the source on, acknowledgements and body
// chunks from the length on (their tag included), empty messages only their
// flags word.
int32_t unchanged_prefix(const qvmp_rdmahdr &old, const qvmp_rdmahdr &h) {
    if (h.flags & QVMP_RH_EMPTY) return old.flags == h.flags ? 40 : 28;
    int32_t off = 8;
    if (!(h.flags & (QVMP_RH_ACK | QVMP_RH_BODY))) {
        if (old.src != h.src) return off;
        off += 4;
        if (old.context != h.context) return off;
        off += 4;
        if (old.len != h.len) return off;
        off += 8;
        if (old.tag != h.tag) return off;
        off += 4;
    } else {
        off = 16;
        if (old.len != h.len || old.tag != h.tag) return off;
        off += 12;
    }
    if (old.flags != h.flags) return off;
    off += 4;
    if (old.handle[0] != h.handle[0] || old.handle[1] != h.handle[1]) return off;
    return off + 8;
}

// Writes the header of a slot's first message.  In mode 0 only the bytes from
// the first one that may differ are written and sent: the bytes before stay as
// the peer's slot holds them, so that the buffer keeps mirroring it (an
// acknowledgement or body chunk leaves the peer's source and context words
// alone, and a later envelope that compares against the buffer must find the
// peer's values there, not its own unsent ones).
void write_first_header(qvmp_rdmaslot *d, const qvmp_rdmahdr &h) {
    if (g().mode != 0) {
        qvmp_rdmahdr_write(d->buf, h);
        return;
    }
    const int32_t off = unchanged_prefix(qvmp_rdmahdr_read(d->buf), h);
    d->send_offset = off;
    std::memcpy(d->buf + off, reinterpret_cast<const char *>(&h) + off, size_t(QVMP_RDMAHDR_SIZE - off));
}

// The process entry and slot record of a communicator's rank reached over
// RDMA envelope slots, and the message's byte count; null when the fast
// paths do not apply.
qvmp_rdma_peer *fast_peer(qvmp_comm *comm, int dest, long count, qvmp_dtype *type, int64_t *n) {
    if (!comm || !comm->procs || dest < 0 || dest >= comm->size || !type || count < 0) return nullptr;
    qvmp_proc *p = comm->procs[dest];
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    // A send that waits to start toward the peer goes first: its envelope
    // must not be overtaken.
    if (!P || p->method != QVMP_METHOD_RDMA || p->rdma_nextstart) return nullptr;
    const int64_t bytes = int64_t(count) * int64_t(type->dt_size);
    if (type->dt_size < 0 || bytes > g().shortsize) return nullptr;
    *n = bytes;
    return P;
}

// Writes a fast-path envelope (header and payload) at the slot's 8-aligned
// end and makes it the slot's last header: 0 or -1.
int write_fast(qvmp_rdmaslot *d, const qvmp_rdmahdr &h, const void *buf, long count, qvmp_dtype *type, int64_t n) {
    const int64_t at = align8(d->length);
    char *hp = d->buf + at;
    qvmp_rdmahdr hh = h;
    const qvmp_rdmahdr old = qvmp_rdmahdr_read(hp);
    // The handles stay as the buffer holds them (a short envelope does not use
    // them), so with every field up to the flags unchanged the send starts at
    // the slot byte count.
    std::memcpy(hh.handle, old.handle, sizeof hh.handle);
    if (qvmp_dtype_contig(type)) {
        if (n > 0) std::memcpy(hp + QVMP_RDMAHDR_SIZE, buf, size_t(n));
    } else if (n > 0 && qvmp_pack_std(buf, count, type, hp + QVMP_RDMAHDR_SIZE, long(n), 0, 0) < 0) {
        return -1;
    }
    if (at == 0)
        write_first_header(d, hh);
    else
        qvmp_rdmahdr_write(hp, hh);
    d->local_addr = hp;
    d->length = at + QVMP_RDMAHDR_SIZE + n;
    return 0;
}

// Writes a header-only message whose flags word is the value into a fresh
// slot.  Mode 0 writes nothing else below the trailer, so that the buffer
// still mirrors the peer's slot; the other modes send the whole header and
// clear it first.
int send_flags_only(qvmp_rdma_peer *P, uint32_t flags) {
    qvmp_rdmaslot *d = qvmp_rdma_slot_get(P, 0);
    if (!d) return 0;
    if (g().mode == 0) {
        qvmp_rdmahdr old = qvmp_rdmahdr_read(d->buf);
        d->send_offset = old.flags == flags ? 40 : 28;
        std::memcpy(d->buf + offsetof(qvmp_rdmahdr, flags), &flags, 4);
    } else {
        qvmp_rdmahdr h{};
        h.flags = flags;
        qvmp_rdmahdr_write(d->buf, h);
    }
    const uint16_t one = 1;
    std::memcpy(d->buf + offsetof(qvmp_rdmahdr, repeat), &one, 2);
    d->local_addr = nullptr;
    d->length = QVMP_RDMAHDR_SIZE;
    const int rc = qvmp_rdma_flush_slots();
    return rc < 0 ? rc : 1;
}

} // namespace

qvmp_rdmahdr qvmp_rdmahdr_read(const void *at) {
    qvmp_rdmahdr h;
    std::memcpy(&h, at, sizeof h);
    return h;
}

void qvmp_rdmahdr_write(void *at, const qvmp_rdmahdr &h) { std::memcpy(at, &h, sizeof h); }

int qvmp_rdma_len_check(int64_t len, const char *who) {
    if (len >= 0 && len <= QVMP_RDMA_MSG_MAXLEN) return 0;
    qvmp_printf("%s: a message of %lld bytes cannot be carried by the RDMA device (at most %lld)", who,
                static_cast<long long>(len), static_cast<long long>(QVMP_RDMA_MSG_MAXLEN));
    return -1;
}

int qvmp_rdma_payload(const qvmp_rdmahdr &h, int64_t shortsize, int64_t threshold, int64_t pinsize,
                      int64_t *bytes) {
    if (h.len < 0) return -1;
    if (h.flags & (QVMP_RH_EMPTY | QVMP_RH_DISCONNECT | QVMP_RH_BROKEN)) {
        *bytes = 0;
        return 0;
    }
    if (h.flags & (QVMP_RH_ACK | QVMP_RH_BODY | QVMP_RH_CANCEL | QVMP_RH_CANCELREPLY)) {
        *bytes = h.len;
        return 0;
    }
    if (h.flags & QVMP_RH_NORDMA) threshold = QVMP_RDMA_NO_READ_THRESHOLD;
    if (h.flags & QVMP_RH_PULL)
        *bytes = 8;
    else if (h.len <= shortsize)
        *bytes = h.len;
    else if (h.len <= threshold)
        *bytes = shortsize;
    else if (h.flags & QVMP_RH_READOFFER)
        *bytes = pinsize + 64;
    else
        *bytes = 0;
    return 0;
}

qvmp_rdma_peer *qvmp_rdma_peer_of(qvmp_proc *p) {
    return p ? static_cast<qvmp_rdma_peer *>(p->rdma_slots) : nullptr;
}

int qvmp_rdma_window_wait(qvmp_proc *p) {
    if (qvmp_rdma_coalescing) return 0;
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    while (P && P->consumed >= qvmp_rdma_globals.window - 1) {
        if (P->queued == 0 && P->inflight == 0) break;
        if (qvmp_progress(0) < 0) return -1;
        if (p->flags & QVMP_PROC_DEAD) break;
    }
    return 0;
}

qvmp_rdmaslot *qvmp_rdma_slot_get(qvmp_rdma_peer *P, int keep) {
    if (qvmp_rdmaslot *cur = P->current) {
        if (cur->length == 0) {
            // An empty current slot is taken back (onto the pending list if
            // a flush took it off while it was empty).
            if (!cur->next) {
                P->queued++;
                pending_append(cur);
            }
            return cur;
        }
        if (keep) return cur;
        P->current = nullptr;
    }
    const int inuse = P->queued + P->inflight;
    qvmp_rdmaslot *d = nullptr;
    if (g().mode != 0) {
        if (inuse >= 2 * g().window) return nullptr;
        void *e = nullptr;
        if (qvmp_rdmaregion_get(QVMP_RDMAREGION_SLOTS, &e) != 0) return nullptr;
        d = static_cast<qvmp_rdmaslot *>(e);
        d->kind = QVMP_RDMA_SLOT;
        d->peer = P->proc;
    } else {
        if (inuse >= g().window || !P->sendring || g().nenvelope <= 0) return nullptr;
        d = &P->sendring[P->ringindex];
        if (d->ncompletions != 0) return nullptr;
        P->ringindex = (P->ringindex + 1) % g().nenvelope;
    }
    P->queued++;
    P->current = d;
    d->send_offset = 0;
    d->local_addr = nullptr;
    d->length = 0;
    pending_append(d);
    return d;
}

int qvmp_rdma_flush_slots(void) {
    qvmp_rdmaslot *s = pending_head();
    qvmp_rdmaslot *d = s->next;
    while (d != s) {
        qvmp_rdmaslot *next = d->next;
        qvmp_rdma_peer *P = qvmp_rdma_peer_of(d->peer);
        // The last slot of the peer's window is kept for a message that
        // returns credits, so that both sides cannot run dry together.
        if (!P || d->length < QVMP_RDMAHDR_SIZE || P->inflight >= g().window || P->consumed >= g().window ||
            (P->consumed == g().window - 1 && P->owed == 0) || g().ops.cansend(d->peer) == 0) {
            d = next;
            continue;
        }
        pending_remove(d);
        if (P->current == d) P->current = nullptr;

        const uint8_t seq = P->nextseq++;
        if (qvmp_rdma_peer_closing(P)) {
            d->ncompletions = g().mode == 0 ? P->unsignalled + 1 : 1;
            P->unsignalled = 0;
        } else if (g().mode == 0 && g().signalling == 1) {
            if (P->posted % half_window() != 0) {
                d->ncompletions = 0;
                P->unsignalled++;
            } else {
                d->ncompletions = P->unsignalled + 1;
                P->unsignalled = 0;
            }
        } else if (g().mode == 0 && g().signalling == 2) {
            d->ncompletions = P->unsignalled + 1;
            P->unsignalled = 0;
        } else {
            d->ncompletions = 1;
        }
        if (g().mode == 2) std::memcpy(d->buf, P->ident, 8);
        const int32_t bytes = int32_t(d->length);
        std::memcpy(d->buf + offsetof(qvmp_rdmahdr, slotbytes), &bytes, 4);
        uint8_t credits = 0;
        if (P->owed > 127) {
            credits = 127;
            P->owed -= 127;
        } else if (P->owed > 0) {
            credits = uint8_t(P->owed);
            P->owed = 0;
        }
        if (g().mode == 0 && d->length > QVMP_RDMAHDR_SIZE && d->length < g().slotsize) {
            unsigned char &marker = reinterpret_cast<unsigned char &>(d->buf[d->length]);
            if (marker == 0x80) {
                marker = 0;
            } else {
                marker = 0x80;
                credits |= 0x80;
            }
            d->length++;
        }
        d->buf[offsetof(qvmp_rdmahdr, credits)] = char(credits);
        d->buf[offsetof(qvmp_rdmahdr, seq)] = char(seq);

        int rc;
        while ((rc = g().ops.send_short(d)) == 0) {
        }
        if (rc < 0) return rc;
        g().active = 1;
        P->idle = 0;
        if (d->ncompletions > 0) g().nwaiting++;
        if (g().nenvelope > 0) P->posted = (P->posted + 1) % g().nenvelope;
        P->consumed++;
        P->queued--;
        P->inflight++;
        if (qvmp_rdma_starved(P) && !P->waiting) {
            P->waiting = 1;
            P->npending++;
            qvmp_rdma_nwaitpeers++;
        }
        d = next;
    }
    return 0;
}

int qvmp_rdma_place_msg(qvmp_rdma_peer *P, const qvmp_rdmahdr &h, const void *payload, int64_t n) {
    const int64_t S = g().shortsize;
    if (n < 0 || n > S + QVMP_RDMAHDR_SIZE) {
        qvmp_printf("RDMA message payload of %lld bytes does not fit a slot", static_cast<long long>(n));
        return -1;
    }
    qvmp_rdmaslot *d = qvmp_rdma_slot_get(P, qvmp_rdma_coalescing);
    if (!d) return 0;
    int64_t room = d->length == 0 ? S : S - align8(d->length);
    if (room < 0) {
        const int rc = qvmp_rdma_flush_slots();
        if (rc < 0) return rc;
        if (!(d = qvmp_rdma_slot_get(P, 0))) return 0;
        room = S - align8(d->length);
    }
    if (d->length > 0 && QVMP_RDMAHDR_SIZE + n > room) {
        if (!(d = qvmp_rdma_slot_get(P, 0))) return 0;
    }
    const int64_t at = align8(d->length);
    // The slot must hold the header, the payload and, in mode 0, the marker.
    if (at + QVMP_RDMAHDR_SIZE + n + 1 > g().slotsize) {
        qvmp_printf("RDMA message of %lld bytes does not fit a slot of %d bytes", static_cast<long long>(n),
                    g().slotsize);
        return -1;
    }
    qvmp_rdmahdr hh = h;
    hh.repeat = 1;
    if (at == 0) {
        hh.slotbytes = 0;
        hh.credits = 0;
        hh.seq = 0;
        if (g().mode == 2) std::memcpy(hh.ident, P->ident, 8);
        write_first_header(d, hh);
    } else {
        qvmp_rdmahdr_write(d->buf + at, hh);
    }
    if (n > 0) std::memcpy(d->buf + at + QVMP_RDMAHDR_SIZE, payload, size_t(n));
    d->local_addr = nullptr;
    d->length = at + QVMP_RDMAHDR_SIZE + n;
    const int rc = qvmp_rdma_flush_slots();
    if (rc < 0) return rc;
    g().active = 1;
    return 1;
}

int qvmp_rdma_send_credit(qvmp_rdma_peer *P) {
    if (g().ops.cansend(P->proc) == 0) return 0;
    void *e = nullptr;
    if (qvmp_rdmaregion_get(QVMP_RDMAREGION_FRAGS, &e) != 0) return -1;
    auto *d = static_cast<qvmp_rdmaslot *>(e);
    d->kind = QVMP_RDMA_CREDIT;
    d->peer = P->proc;
    d->ncompletions = 1;
    int rc;
    while ((rc = g().ops.send_short(d)) == 0) {
    }
    if (rc < 0) {
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
        return -1;
    }
    g().active = 1;
    P->idle = 0;
    g().nwaiting++;
    return 1;
}

int qvmp_rdma_send_ctl(qvmp_rdma_peer *P, uint32_t flags) { return send_flags_only(P, flags); }

int qvmp_rdma_send_nop(qvmp_rdma_peer *P) { return send_flags_only(P, QVMP_RH_EMPTY); }

int qvmp_rdma_onesided_done(qvmp_rdmaslot *d) {
    if (auto *pending = static_cast<int *>(d->request)) (*pending)--;
    qvmp_rdma_peer *rp = d->peer ? qvmp_rdma_peer_of(d->peer) : nullptr;
    switch (d->kind) {
    case QVMP_RDMA_OS_READ:
    case QVMP_RDMA_OS_WRITE:
        if (d->length > g().shortsize) {
            if (qvmp_rdma_unpin(d->local_handle, QVMP_PIN_ONESIDED) != 0)
                qvmp_bug("Unable deregister one-sided memory");
            qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
        } else {
            if (d->kind == QVMP_RDMA_OS_READ && d->local_addr)
                std::memcpy(d->local_addr, d->buf, size_t(d->length));
            d->remote_handle = nullptr;
            qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
        }
        if (d->kind == QVMP_RDMA_OS_READ && rp) rp->nreads--;
        return 0;
    case QVMP_RDMA_OS_CAS:
    case QVMP_RDMA_OS_FADD:
        if (d->local_addr) std::memcpy(d->local_addr, d->buf, 8);
        d->remote_handle = nullptr;
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
        if (rp) rp->nreads--;
        return 0;
    default: qvmp_bug("Wrong RDMA send buffer header");
    }
}

int qvmp_rdma_return_send_header(qvmp_rdmaslot *d) {
    if (--g().nwaiting < 0) qvmp_bug("return_send_header(): nwaiting < 0");
    g().active = 1;
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(d->peer);
    switch (d->kind) {
    case QVMP_RDMA_SLOT: {
        // A completion never accounts for more slots than are in flight.
        if (!P || d->ncompletions < 0 || d->ncompletions > P->inflight) {
            qvmp_printf("RDMA send completion accounts for %d slots, %d in flight", d->ncompletions,
                        P ? P->inflight : 0);
            return -1;
        }
        P->inflight -= d->ncompletions;
        d->ncompletions = 0;
        if (g().mode != 0) qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
        if (qvmp_rdma_may_credit(P) && qvmp_rdma_nop_due(P) && P->queued == 0 && qvmp_rdma_send_nop(P) < 0) return -1;
        return 0;
    }
    case QVMP_RDMA_CREDIT:
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
        return 0;
    case QVMP_RDMA_LONGFRAG:
        return qvmp_rdma_longfrag_done(d);
    case QVMP_RDMA_SHMFRAG: {
        // A fragment the shared-memory transport wrote through the device:
        // its state word in the sender's fragment area tells the receiver.
        if (qvmp_rdma_unpin(d->local_handle, QVMP_PIN_SEND) != 0)
            qvmp_bug("Unable deregister send fragment memory");
        if (auto *r = static_cast<qvmp_req *>(d->request)) r->rq_x.done += d->length;
        if (d->buf)
            std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(d->buf)).store(1, std::memory_order_release);
        d->request = nullptr;
        d->buf = nullptr;
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
        return 0;
    }
    case QVMP_RDMA_OS_READ:
    case QVMP_RDMA_OS_WRITE:
    case QVMP_RDMA_OS_CAS:
    case QVMP_RDMA_OS_FADD:
        return qvmp_rdma_onesided_done(d) < 0 ? -1 : 0;
    default:
        qvmp_bug("Wrong RDMA send buffer header");
    }
}

extern "C" int qvmp_rdma_send_fast(const void *buf, long count, qvmp_dtype *type, int dest, int tag, qvmp_comm *comm,
                                   int msgclass) {
    int64_t n = 0;
    qvmp_rdma_peer *P = fast_peer(comm, dest, count, type, &n);
    if (!P) return 0;
    qvmp_proc *p = P->proc;
    qvmp_rdmaslot *d = qvmp_rdma_slot_get(P, qvmp_rdma_coalescing);
    if (!d) {
        if (qvmp_progress(0) < 0) return -1;
        if (qvmp_hamode && (p->flags & QVMP_PROC_DEAD)) return 0;
        if (!(d = qvmp_rdma_slot_get(P, qvmp_rdma_coalescing))) return 0;
    }
    if (d->length > 0 && n > g().shortsize - align8(d->length)) {
        if (qvmp_rdma_flush_slots() < 0) return -1;
        if (!(d = qvmp_rdma_slot_get(P, 0))) return 0;
    }
    const qvmp_rdmahdr h = qvmp_rdma_envelope(comm->rank, comm->cid, n, tag, uint32_t(msgclass) & 0xffff);
    const qvmp_rdmahdr last = d->local_addr ? qvmp_rdmahdr_read(d->local_addr) : qvmp_rdmahdr{};
    if (d->local_addr && last.context == h.context && last.src == h.src && last.len == n && last.tag == tag &&
        last.flags == h.flags && last.repeat < 65535) {
        // The same envelope again: only its payload follows the last copy.
        char *at = d->buf + d->length;
        if (qvmp_dtype_contig(type)) {
            if (n > 0) std::memcpy(at, buf, size_t(n));
        } else if (n > 0 && qvmp_pack_std(buf, count, type, at, long(n), 0, 0) < 0) {
            return -1;
        }
        const uint16_t repeat = uint16_t(last.repeat + 1);
        std::memcpy(static_cast<char *>(d->local_addr) + offsetof(qvmp_rdmahdr, repeat), &repeat, 2);
        d->length += n;
    } else if (write_fast(d, h, buf, count, type, n) != 0) {
        return -1;
    }
    if (P->inflight <= g().halfwindow && qvmp_rdma_flush_slots() < 0) return -1;
    g().active = 1;
    return 1;
}

extern "C" int qvmp_rdma_send_eager(const void *buf, long count, qvmp_dtype *type, int dest, int tag,
                                    qvmp_comm *comm, int msgclass) {
    if (g().mode != 0) return 0;
    int64_t n = 0;
    qvmp_rdma_peer *P = fast_peer(comm, dest, count, type, &n);
    if (!P) return 0;
    qvmp_proc *p = P->proc;
    const int window = g().window;
    if (P->inflight + 2 >= window || P->consumed + 1 >= window) return 0;
    // One progress pass at a time until the peer has room and nothing queued.
    auto pass = [p]() -> int {
        if (qvmp_progress(0) < 0 || qvmp_rdma_progress(0) < 0) return -1;
        return qvmp_hamode && (p->flags & QVMP_PROC_DEAD) ? 0 : 1;
    };
    qvmp_rdmaslot *d = nullptr;
    for (;;) {
        if (P->inflight < window && P->queued == 0 && (d = qvmp_rdma_slot_get(P, 0)) != nullptr) break;
        const int rc = pass();
        if (rc <= 0) return rc;
    }
    const qvmp_rdmahdr h = qvmp_rdma_envelope(comm->rank, comm->cid, n, tag, uint32_t(msgclass) & 0xffff);
    if (write_fast(d, h, buf, count, type, n) != 0) return -1;
    d->local_addr = nullptr;
    // Posted at once: wait while the window rules or the device hold it.
    for (;;) {
        if (qvmp_rdma_flush_slots() < 0) return -1;
        if (!d->next) break;
        const int rc = pass();
        if (rc <= 0) return rc;
    }
    g().active = 1;
    return 1;
}
