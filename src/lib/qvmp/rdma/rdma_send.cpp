// RDMA message protocols, sending side: the choice of protocol by length,
// placing each protocol message (envelope, body chunk, the receiver's
// acknowledgement) into slots, the send step of the engine, posting long
// fragments and their fragment-done notices, and their completions.
#include "qvmp/envreg.h"
#include "qvmp/rdma/rdma_proto.h"

#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/pack.h"
#include "qvmp/startup/proc.h"
#include "qvmp/routines.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

qvmp_rdma_proto_settings_t qvmp_rdma_proto_settings;

namespace {
using namespace qvmp;

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

// rq_rdma words of the transport.
constexpr int W_BUDGET = 0;   // fragment budget
constexpr int W_NORDMA = 3;   // threshold override (cleared by the request's init)

// Fragment descriptors taken from a request by its clean-up while their
// completion is outstanding point at one of these stand-in requests until
// the completion returns them to the pool.
qvmp_req parked_write, parked_read;
// Descriptors parked by qvmp_rdma_req_cleanup whose completion has not come yet;
// qvmp_rdma_longfrag_done counts them down.
int nparked = 0;

bool is_parked(const qvmp_req *r) { return r == &parked_write || r == &parked_read; }

void read_settings() {
    // The first envelope or acknowledgement reads the environment; the read mark makes later calls
    // return at once, so changes to the variables after that have no effect.
    qvmp_rdma_proto_settings_t &s = qvmp_rdma_proto_settings;
    if (s.read) return;
    s.read = 1;
    using qvmp::env::Var;
    if (long n; qvmp::env::get(Var::MPI_RDMA_REALIGN, &n)) s.realign = n != 0;
    qvmp::env::get(Var::MPI_RDMA_READMB, &s.readmb);
    qvmp::env::get(Var::VXMP_RDMA_RANDOM_PROTO_SWITCH, &s.random_switch);
}

// The low word goes first, as handle_of on the receiving side expects: 0x0000000500000007 is
// stored as handle[0] = 7 and handle[1] = 5.
void set_handle(qvmp_rdmahdr &h, uint64_t v) {
    h.handle[0] = uint32_t(v);
    h.handle[1] = uint32_t(v >> 32);
}

// The request's data as one contiguous run: the user's buffer of a
// contiguous type, or a buffer the request owns.
bool flat(const qvmp_req *r) { return dt::contig(r->rq_dtype) || (r->rq_flags & RQ_OWNBUF); }
char *data(const qvmp_req *r) { return static_cast<char *>(r->rq_data); }

// A snapshot of a request's pack cursor, so that a chunk packed for a
// message that then finds no slot can be packed again later.
class CursorSnap {
  public:
    explicit CursorSnap(qvmp_req *r) : r_(r) {
        // Data of a contiguous type is addressed by offset and moves no cursor, so nothing is
        // saved and restore does nothing.
        if (dt::contig(r->rq_dtype)) return;
        std::memcpy(pk_, r->rq_pk, sizeof pk_);
        auto *st = reinterpret_cast<qvmp_pkstate *>(r->rq_pk);
        // The cursor only points at its frames, so a copy of rq_pk alone would bring back the
        // pointer but not what the frames held.
        if (st->frames && st->capacity > 0) {
            const auto *b = reinterpret_cast<const unsigned char *>(st->frames);
            frames_.assign(b, b + size_t(st->capacity) * sizeof(qvmp_pkframe));
        }
        saved_ = true;
    }
    void restore() {
        if (!saved_) return;
        std::memcpy(r_->rq_pk, pk_, sizeof pk_);
        auto *st = reinterpret_cast<qvmp_pkstate *>(r_->rq_pk);
        // The frames are written back through the saved pointer, so the frame array must still be
        // the one seen when the snapshot was taken.
        if (!frames_.empty()) std::memcpy(st->frames, frames_.data(), frames_.size());
    }

  private:
    qvmp_req *r_;
    bool saved_ = false;
    unsigned char pk_[sizeof(qvmp_req::rq_pk)];
    std::vector<unsigned char> frames_;
};

// Staging for payloads that are not a run of the request's buffer.
std::vector<char> &scratch(size_t n) {
    // One area serves every caller and grows but does not shrink. A pointer into it holds only
    // until the next call, which may overwrite or move the bytes, so a payload must be placed
    // before anything else is staged.
    static std::vector<char> s;
    if (s.size() < n) s.resize(n);
    return s;
}

// n bytes of the request's data from offset off as one run: the buffer
// itself, or the next n bytes through the pack cursor into the staging area.
const char *chunk_out(qvmp_req *r, int64_t off, int64_t n) {
    if (n <= 0) return nullptr;
    // The offset counts only for a flat buffer. Otherwise the cursor decides which bytes come
    // next, so chunks must be asked for in order, and a chunk that was not placed needs its cursor
    // restored.
    if (flat(r)) return data(r) + off;
    char *s = scratch(size_t(n)).data();
    if (neighbour::dtchunk(r, s, long(n), 0) != n) qvmp_bug("putshort: qvmp_dtchunk() error");
    return s;
}

// Registers a buffer and releases the registration at once, leaving it in
// the registration cache: 1 registrable, 0 not now, negative on error.
int probe_pin(void *addr, int64_t len, qvmp_proc *p) {
    std::vector<char> local;
    char stackh[2048];
    void *h = stackh;
    if (g().pinhandle_size > int(sizeof stackh)) {
        local.assign(size_t(g().pinhandle_size), 0);
        h = local.data();
    }
    const int rc = qvmp_rdma_pin(addr, size_t(len), 0, QVMP_PIN_SEND, p, h);
    if (rc > 0) qvmp_rdma_unpin(h, QVMP_PIN_SEND);
    return rc;
}

int place(qvmp_proc *p, const qvmp_rdmahdr &h, const void *payload, int64_t n) {
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    if (!P) {
        qvmp_printf("RDMA message toward rank %d, which has no RDMA connection", p ? p->rank : -1);
        return -1;
    }
    return qvmp_rdma_place_msg(P, h, payload, n);
}

// The code here relies on three fields of a pin handle: the bytes in use at offset 0, the length
// of the registered run at 8 and its address at 16.
int64_t handle_len(const void *h) {
    int64_t v;
    std::memcpy(&v, static_cast<const char *>(h) + 8, 8);
    return v;
}
uint32_t handle_used(const void *h) {
    uint32_t v;
    std::memcpy(&v, h, 4);
    return v;
}

// Appending at the tail keeps the fragments in the order they were added, so their notices go out
// in the order they were posted.
void list_append(qvmp_rdmaslot *&head, qvmp_rdmaslot *d) {
    d->next = nullptr;
    qvmp_rdmaslot **at = &head;
    while (*at) at = &(*at)->next;
    *at = d;
}
bool list_remove(qvmp_rdmaslot *&head, qvmp_rdmaslot *d) {
    for (qvmp_rdmaslot **at = &head; *at; at = &(*at)->next)
        if (*at == d) {
            *at = d->next;
            d->next = nullptr;
            return true;
        }
    return false;
}
// The fallback of 5 matches the budget qvmp_rdmarecvenv gives a receive, so the spill area has one
// slice for each fragment that may be registered at a time.
int spill_window() { return g().fragwindow > 0 ? g().fragwindow : 5; }

// A slice of the spill area at spill that no fragment still registered
// covers, or null.
char *free_slice(char *spill, const qvmp_rdma_pinnode *pinned) {
    // A slice is taken when a pinned node's handle holds its start address at offset 16. With a
    // window of 5 and slices of 65536 bytes the candidates start at 0, 65536 and so on up to
    // 262144. Slices can be reused because they only take bytes the truncated receive does not
    // keep.
    for (int i = 0; i < spill_window(); i++) {
        char *at = spill + i * qvmp_rdma_spill_slice();
        bool used = false;
        for (const qvmp_rdma_pinnode *n = pinned; n && !used; n = n->next) {
            uint64_t a;
            std::memcpy(&a, static_cast<const char *>(n->handle) + 16, 8);
            used = a == uint64_t(reinterpret_cast<uintptr_t>(at));
        }
        if (!used) return at;
    }
    return nullptr;
}

void pin_append(qvmp_rdma_pinnode *&head, qvmp_rdma_pinnode *n) {
    n->next = nullptr;
    qvmp_rdma_pinnode **at = &head;
    while (*at) at = &(*at)->next;
    *at = n;
}

int complete(qvmp_req *r, const char *who) { return qvmp_rdma_complete(r, who); }

// Swaps a request's kind back after a transfer by RDMA read.
void end_read(qvmp_req *r) {
    // Must run before qvmp_rdma_complete, which looks at the kind to decide whether a packed send
    // buffer is to be freed.
    r->rq_flags &= ~RQ_RDMAREAD;
    r->rq_kind = r->rq_kind == RQ_KIND_SEND ? RQ_KIND_RECV : RQ_KIND_SEND;
}

// The first message of a send: the envelope.
int put_envelope(qvmp_req *r, qvmp_proc *p) {
    // Runs again from the top when no slot was free. The flags set on the way (pull, owned buffer,
    // threshold override) stay on the request, so a buffer already packed counts as flat and is
    // not packed a second time.
    read_settings();
    qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
    const int64_t S = g().shortsize, F = g().fragsize, L = r->rq_len;
    if (qvmp_rdma_len_check(L, "RDMA send") != 0) return -1;

    // Single copy between processes of one host.
    if (!(r->rq_flags & RQ_RDMA_PULL) && (p->flags & QVMP_PROC_SAMEHOST) && qvmp_shmset.p2p &&
        L > qvmp_shmset.p2p_threshold && peer::hproc(p) >= 0)
        r->rq_flags |= RQ_RDMA_PULL;

    // Finds out before the protocol is chosen whether the user's buffer can be registered. If not,
    // the override raises the threshold and the message goes out as a medium one in body chunks,
    // with no registration of this buffer. With the random switch on, about one message in ten
    // takes that way as well.
    if (qvmp_dereg_state.repin == 1 && L > g().readthreshold && L < QVMP_RDMA_NO_READ_THRESHOLD &&
        dt::contig(r->rq_dtype) && !(r->rq_flags & RQ_OWNBUF) && !r->rq_rdma[W_NORDMA]) {
        const int rc = probe_pin(data(r), L, p);
        if (rc < 0) return rc;
        if (rc == 0 || (qvmp_rdma_proto_settings.random_switch && std::rand() % 10 == 0))
            qvmp_rdma_req_set_nordma(r);
    }
    // Read only after the probe above, which may have raised it.
    const int64_t T = qvmp_rdma_req_threshold(r);

    qvmp_rdmahdr h = qvmp_rdma_envelope(r->rq_myrank, r->rq_cid, L, r->rq_mtag, uint32_t(r->rq_class) & QVMP_RH_CLASS);
    set_handle(h, qvmp_req_handle(r));
    const char *payload = nullptr;
    int64_t n = 0;
    qvmp_rdma_pinnode *readnode = nullptr;
    // Taken before chunk_out moves the cursor, so that a failed placing can put it back.
    CursorSnap snap(r);

    if (L <= T && !(r->rq_flags & RQ_RDMA_PULL)) {
        // With a short size of 8192 and a higher threshold, 5000 bytes travel whole in the
        // envelope. Of 20000 bytes the envelope takes 8192, and after the acknowledgement put_body
        // sends 8192 and then 3616.
        n = L <= S ? L : S;
        if (L <= S) {
            if (r->rq_flags & RQ_SYNC) {
                h.flags |= QVMP_RH_SYNC;
            } else if (r->rq_flags & RQ_CANCELMSG) {
                h.flags |= QVMP_RH_CANCEL;
                // Cancel messages and their replies carry the handle of the request they concern
                // in place of this request's own; a broken message carries none.
                set_handle(h, r->rq_replyreq);
            } else if (r->rq_flags & RQ_CANCELREPLY) {
                h.flags |= QVMP_RH_CANCELREPLY;
                set_handle(h, r->rq_peerreq);
            } else if (r->rq_flags & RQ_BREAKMSG) {
                h.flags |= QVMP_RH_BROKEN;
                set_handle(h, 0);
            }
        }
        payload = chunk_out(r, 0, n);
    } else {
        // The data must be one run in memory: a buffer that cannot be
        // registered, or a type that is not contiguous, is packed once.
        bool pack = !flat(r);
        // With repin at 1, lengths below the no-read threshold were probed above, so only longer
        // ones are probed here; with repin at 2 this is the only probe. A result of 0 sends the
        // data through a packed copy in a buffer of the request's own.
        if (!pack && dt::contig(r->rq_dtype) && !(r->rq_flags & RQ_OWNBUF) && L > T &&
            (qvmp_dereg_state.repin == 2 || (qvmp_dereg_state.repin == 1 && L > QVMP_RDMA_NO_READ_THRESHOLD))) {
            const int rc = probe_pin(data(r), L, p);
            if (rc < 0) return rc;
            pack = rc == 0;
        }
        if (pack) {
            void *tmp = QVMP_MALLOC(size_t(L > 0 ? L : 1));
            if (!tmp) return -1;
            if (neighbour::pack(r->rq_buf, r->rq_count, r->rq_dtype, tmp, long(L), p) != L) {
                QVMP_FREE(tmp);
                qvmp_printf("RDMA send: packing %ld bytes failed", long(L));
                return -1;
            }
            // rq_buf keeps the user's address. The two flags together let qvmp_rdma_complete free
            // the copy and point rq_data back at it.
            r->rq_data = tmp;
            r->rq_flags |= RQ_OWNBUF | RQ_PACKED;
        }
        // A read is offered for a message of at most one fragment while the current routine
        // carries the start flag, or for a length within the megabyte limit: a readmb of 4 admits
        // up to 4194304 bytes.
        const bool read_wanted =
            g().rdmaread &&
            ((qvmp_current_routine != -1 && (qvmp_current_routine & QVMP_FLAG_START) && L <= F) ||
             (qvmp_rdma_proto_settings.readmb > 0 && L <= int64_t(qvmp_rdma_proto_settings.readmb) << 20));
        if (r->rq_flags & RQ_RDMA_PULL) {
            h.flags |= QVMP_RH_PULL | QVMP_RH_SYNC;
            // Marking the send synchronous stops qvmp_rdmasend from completing a short one at
            // once. The receiver reads straight from this memory, so the buffer must stay valid
            // until its acknowledgement arrives.
            r->rq_flags |= RQ_SYNC;
            const uint64_t addr = uint64_t(reinterpret_cast<uintptr_t>(r->rq_data));
            std::memcpy(scratch(8).data(), &addr, 8);
            payload = scratch(8).data();
            n = 8;
        } else if (read_wanted && qvmp_rdma_can_offer_read()) {
            void *e = nullptr;
            if (qvmp_rdmaregion_get(QVMP_RDMAREGION_PINS, &e) != 0) return -1;
            readnode = static_cast<qvmp_rdma_pinnode *>(e);
            const int rc = qvmp_rdma_pin(data(r), size_t(L), 0, QVMP_PIN_SEND, p, readnode->handle);
            if (rc < 0) {
                qvmp_rdmaregion_put(readnode, QVMP_RDMAREGION_PINS);
                return rc;
            }
            // Not registrable now: the envelope goes out without the offer or any payload, and the
            // receiver describes fragments of its own buffer instead.
            if (rc == 0) {
                qvmp_rdmaregion_put(readnode, QVMP_RDMAREGION_PINS);
                readnode = nullptr;
            } else {
                const int64_t ph = g().pinhandle_size;
                // The first 64 bytes of data travel behind the handle so that the receiver can
                // start its read on a 64-byte boundary. A receive buffer at an address 40 past
                // such a boundary takes 24 bytes from here and reads the rest. A message shorter
                // than 64 bytes is padded with zeros.
                n = ph + 64;
                char *s = scratch(size_t(n)).data();
                std::memset(s, 0, size_t(n));
                std::memcpy(s, readnode->handle, size_t(ph));
                std::memcpy(s + ph, data(r), size_t(L < 64 ? L : 64));
                payload = s;
                h.flags |= QVMP_RH_READOFFER;
            }
        }
    }
    // The receiver picks its path by comparing the length with its own threshold. Without this
    // flag it could wait for fragments while the sender sends body chunks.
    if (r->rq_rdma[W_NORDMA]) h.flags |= QVMP_RH_NORDMA;

    const int rc = place(p, h, payload, n);
    if (rc != 1) {
        // The next attempt builds the envelope anew, so the packed chunk goes back to the cursor
        // and the registration made for the offer is released.
        snap.restore();
        if (readnode) {
            if (qvmp_rdma_unpin(readnode->handle, QVMP_PIN_SEND) != 0)
                qvmp_bug("Unable deregister send fragment memory");
            qvmp_rdmaregion_put(readnode, QVMP_RDMAREGION_PINS);
        }
        return rc;
    }
    if (readnode) {
        // The roles turn round: the peer moves the data and this side waits for its notices.
        // Setting described to the full length keeps describe_more from acknowledging fragments
        // for this request.
        r->rq_flags |= RQ_RDMAREAD;
        readnode->done = 0;
        readnode->next = nullptr;
        st.pinned = readnode;
        st.described = L;
        qvmp_rdma_req_budget(r) = g().fragwindow - 1;
    }
    if (L <= T && !(r->rq_flags & RQ_RDMA_PULL)) r->rq_x.done = n;
    return 1;
}

// A body chunk of a medium send.
int put_body(qvmp_req *r, qvmp_proc *p) {
    const int64_t S = g().shortsize, L = r->rq_len;
    // The receiver works out the same size from its own count and refuses a chunk of any other
    // length, so each one is the short size or exactly what is left.
    int64_t n = L - r->rq_x.done;
    if (n > S) n = S;
    if (n < 0) n = 0;
    qvmp_rdmahdr h{};
    h.flags = (uint32_t(r->rq_class) & QVMP_RH_CLASS) | QVMP_RH_BODY;
    if (r->rq_rdma[W_NORDMA]) h.flags |= QVMP_RH_NORDMA;
    set_handle(h, r->rq_peerreq);
    h.len = n;
    CursorSnap snap(r);
    const char *payload = chunk_out(r, r->rq_x.done, n);
    const int rc = place(p, h, payload, n);
    if (rc != 1) {
        snap.restore();
        return rc;
    }
    r->rq_x.done += n;
    return 1;
}

// The receiver's acknowledgement; for a long message by fragments each call
// describes one more fragment of the receive buffer.
int put_ack(qvmp_req *r, qvmp_proc *p) {
    read_settings();
    const int64_t F = g().fragsize, L = r->rq_len;
    const int64_t T = qvmp_rdma_req_threshold(r);
    qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
    qvmp_rdmahdr h{};
    h.flags = (uint32_t(r->rq_class) & QVMP_RH_CLASS) | QVMP_RH_ACK;
    if (r->rq_rdma[W_NORDMA]) h.flags |= QVMP_RH_NORDMA;
    set_handle(h, r->rq_replyreq);
    // Everything has arrived (eager, pulled): the acknowledgement only says so.
    if (r->rq_x.done >= L || (r->rq_flags & RQ_RDMA_PULL)) return place(p, h, nullptr, 0);
    // The sender stores this handle as rq_peerreq and puts it on its body chunks and fragment
    // notices, which is how they find this receive.
    const uint64_t self = qvmp_req_handle(r);
    if (L <= T) {
        h.len = 8;
        return place(p, h, &self, 8);
    }
    int32_t &budget = qvmp_rdma_req_budget(r);
    // The budget bounds the fragments registered at once. It drops by one for each fragment
    // described and rises again when qvmp_rdma_consumebody has released one.
    if (budget <= 0 || st.described >= L) return 0;
    // A truncated receive describes its kept bytes, then slices of its
    // spill area for the rest.
    const int64_t keep = (r->rq_flags & RQ_TRUNC) ? qvmp_recv_keep(r) : L;
    char *at = nullptr;
    int64_t len = 0;
    if (st.described < keep) {
        at = data(r) + st.described;
        len = qvmp_rdma_fraglen(uintptr_t(at), keep - st.described, F, st.described == 0,
                                qvmp_rdma_proto_settings.realign);
    } else {
        at = free_slice(data(r) + qvmp_rdma_spill_at(keep), st.pinned);
        // Every slice is still registered; the receive goes on once a notice has freed one.
        if (!at) return 0;
        len = std::min(L - st.described, qvmp_rdma_spill_slice());
    }
    void *e = nullptr;
    if (qvmp_rdmaregion_get(QVMP_RDMAREGION_PINS, &e) != 0) return -1;
    auto *node = static_cast<qvmp_rdma_pinnode *>(e);
    int rc = qvmp_rdma_pin(at, size_t(len), 0, QVMP_PIN_RECV, p, node->handle);
    if (rc <= 0) {
        qvmp_rdmaregion_put(node, QVMP_RDMAREGION_PINS);
        return rc;
    }
    const uint32_t used = handle_used(node->handle);
    // The peer needs at least the 24 bytes that hold length and address, and has room for no more
    // than pinhandle_size; qvmp_rdma_consumeack refuses sizes outside that range.
    if (used < 24 || int64_t(used) > g().pinhandle_size) {
        qvmp_rdma_unpin(node->handle, QVMP_PIN_RECV);
        qvmp_rdmaregion_put(node, QVMP_RDMAREGION_PINS);
        qvmp_printf("RDMA pin handle reports %u bytes in use", used);
        return -1;
    }
    // Only the first fragment's acknowledgement starts with the request handle. The sender applies
    // the same test to its own described count, so both counts must advance in step. With 40 bytes
    // in use the first message has 48 bytes and later ones 40.
    const int64_t off = st.described == 0 ? 8 : 0;
    char *s = scratch(size_t(off + used)).data();
    if (off) std::memcpy(s, &self, 8);
    std::memcpy(s + off, node->handle, used);
    h.len = off + used;
    rc = place(p, h, s, off + used);
    if (rc != 1) {
        if (qvmp_rdma_unpin(node->handle, QVMP_PIN_RECV) != 0) qvmp_bug("Unable deregister recv fragment memory");
        qvmp_rdmaregion_put(node, QVMP_RDMAREGION_PINS);
        return rc;
    }
    // Advances by the length recorded in the handle, the same field the sender adds to its count.
    st.described += handle_len(node->handle);
    budget--;
    node->done = 0;
    pin_append(st.pinned, node);
    return 1;
}

// The next send toward p in state 2 after r on the active list, or null.
qvmp_req *next_start(qvmp_req *r, qvmp_proc *p) {
    qvmp_req *head = &eng().active;
    for (qvmp_req *q = r->rq_next; q && q != head; q = q->rq_next)
        if (q->rq_kind == RQ_KIND_SEND && q->rq_proc == p && q->rq_state == RQ_STARTED) return q;
    return nullptr;
}

bool waiting_start(qvmp_req *q, qvmp_proc *p) {
    qvmp_req *head = &eng().active;
    // Looks for the pointer on the list before reading through it, since a request that has left
    // may no longer be valid memory.
    for (qvmp_req *x = head->rq_next; x && x != head; x = x->rq_next)
        if (x == q) return q->rq_kind == RQ_KIND_SEND && q->rq_proc == p && q->rq_state == RQ_STARTED;
    return false;
}

} // namespace

qvmp_rdma_reqstate &qvmp_rdma_req_state(qvmp_req *r) {
    static_assert(sizeof(qvmp_rdma_reqstate) <= sizeof(qvmp_req_xport::frags));
    static_assert(alignof(qvmp_rdma_reqstate) <= alignof(char *));
    // The state is built in place inside the frags bytes, so qvmp_rdma_req_state_clear must have
    // run on the request before this is used.
    return *std::launder(reinterpret_cast<qvmp_rdma_reqstate *>(r->rq_x.frags));
}

void qvmp_rdma_req_state_clear(qvmp_req *r) {
    // Overwrites the lists without releasing what hangs on them; a transfer under way has to go
    // through qvmp_rdma_req_cleanup first.
    new (r->rq_x.frags) qvmp_rdma_reqstate{};
}

int64_t qvmp_rdma_req_threshold(const qvmp_req *r) {
    return r->rq_rdma[W_NORDMA] ? QVMP_RDMA_NO_READ_THRESHOLD : int64_t(qvmp_rdma_globals.readthreshold);
}

int32_t &qvmp_rdma_req_budget(qvmp_req *r) { return r->rq_rdma[W_BUDGET]; }

void qvmp_rdma_req_set_nordma(qvmp_req *r) { r->rq_rdma[W_NORDMA] = 1; }

bool qvmp_rdma_can_offer_read(void) {
    const auto &gg = qvmp_rdma_globals;
    // The envelope's payload must hold the handle and the 64 leading data bytes: a handle of 128
    // bytes needs a short size of at least 192.
    return gg.pinhandle_size > 0 && int64_t(gg.shortsize) >= int64_t(gg.pinhandle_size) + 64;
}

int64_t qvmp_rdma_fraglen(uintptr_t addr, int64_t left, int64_t F, bool first, int realign) {
    if (F <= 0) return left;
    // A remainder of up to one and a half fragments goes as one piece, which avoids a small tail.
    // With F at 65536, 98304 bytes left make one fragment, while 98305 make one of 65536 and one
    // of 32769.
    int64_t len = left <= F + F / 2 ? left : F;
    const int64_t mis = int64_t(addr % 64);
    // A short first fragment brings the following ones onto a 64-byte boundary. With F at 65536
    // and an address 40 past a boundary, it has 8192 - 40 = 8152 bytes. When F / 8 is too small
    // for that, the length stays as it was.
    if (realign && first && mis != 0 && len > F / 2) {
        const int64_t shorter = F / 8 - mis;
        if (shorter > 0) len = shorter;
    }
    return len;
}

int64_t qvmp_rdma_spill_slice(void) {
    const int64_t F = qvmp_rdma_globals.fragsize;
    // Fragment sizes that are unset or above 16 MiB give slices of 1 MiB, which keeps the spill
    // area from growing with a huge fragment size.
    return F > 0 && F <= (int64_t(1) << 24) ? F : int64_t(1) << 20;
}

int64_t qvmp_rdma_spill_bytes(void) { return spill_window() * qvmp_rdma_spill_slice(); }

// Rounds up to a multiple of 64, so 100 becomes 128 and 128 stays.
int64_t qvmp_rdma_spill_at(int64_t room) { return (room + 63) / 64 * 64; }

qvmp_rdma_proto qvmp_rdma_choose(int64_t L, int64_t S, int64_t T, bool pull, bool read_ok) {
    // Pull wins at any length. With S at 8192 and T at 65536, 5000 bytes are eager, 20000 medium
    // and 100000 a read or fragments. A T below S also limits eager messages.
    if (pull) return qvmp_rdma_proto::pull;
    if (L <= S && L <= T) return qvmp_rdma_proto::eager;
    if (L <= T) return qvmp_rdma_proto::medium;
    return read_ok ? qvmp_rdma_proto::read : qvmp_rdma_proto::frags;
}

int qvmp_rdma_complete(qvmp_req *r, const char *who) {
    // A send's data packed here is packed again at its next start: a
    // persistent request must not send what its buffer held last time.
    if (r->rq_kind == RQ_KIND_SEND && (r->rq_flags & RQ_PACKED) && (r->rq_flags & RQ_OWNBUF) &&
        !(r->rq_flags & RQ_BSEND)) {
        QVMP_FREE(r->rq_data);
        r->rq_data = r->rq_buf;
        r->rq_flags &= ~(RQ_OWNBUF | RQ_PACKED);
    }
    r->rq_state = RQ_COMPLETE;
    return qvmp_reqdone(r, who);
}

extern "C" int qvmp_putshort(qvmp_req *r, qvmp_proc *p) {
    switch (r->rq_state) {
    case RQ_STARTED: return put_envelope(r, p);
    case RQ_BODY: return put_body(r, p);
    case RQ_ACKSTEP: return put_ack(r, p);
    default: qvmp_bug("qvmp_rdma_putshort bad state %d", r->rq_state);
    }
}

// One step of an active request. It also serves receives: the acknowledgement state here belongs
// to a receive whose acknowledgement could not be placed when its envelope was matched.
extern "C" int qvmp_rdmasend(qvmp_req *r) {
    qvmp_proc *p = r->rq_proc;
    const int64_t S = qvmp_rdma_globals.shortsize, L = r->rq_len;
    int rc;
    switch (r->rq_state) {
    case RQ_STARTED: {
        if (p->rdma_nextstart && p->rdma_nextstart != r) {
            // Messages toward one peer start in order; an entry that has
            // left (cancelled, broken) no longer holds the others back.
            if (waiting_start(p->rdma_nextstart, p)) return 0;
            p->rdma_nextstart = nullptr;
        }
        qvmp_rdma_req_state_clear(r);
        rc = qvmp_putshort(r, p);
        if (rc != 1) {
            // From now on later sends toward this peer wait for this one, so a shortage of slots
            // cannot let them overtake it.
            p->rdma_nextstart = r;
            return rc;
        }
        if (p->rdma_nextstart == r) p->rdma_nextstart = next_start(r, p);
        // The receiver acknowledges an eager message only when it is synchronous, so there is
        // nothing left to wait for. Pulled sends carry RQ_SYNC and do not end here.
        if (L <= S && !(r->rq_flags & RQ_SYNC)) {
            r->rq_flags |= RQ_EAGERDONE;
            return complete(r, "qvmp_rdmasend");
        }
        if (r->rq_flags & RQ_RDMAREAD) {
            // The peer's fragment notices are accepted only by a request of kind receive in the
            // body state, so a send that offered its buffer takes on both.
            r->rq_state = RQ_BODY;
            r->rq_kind = RQ_KIND_RECV;
        } else {
            r->rq_state = RQ_ACKSTEP;
        }
        qvmp_req_to_recvwait(r, p);
        return 0;
    }
    case RQ_BODY: {
        if (L > qvmp_rdma_req_threshold(r)) {
            qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
            rc = 0;
            while (st.pending && (rc = qvmp_rdma_send_longfrag(r, p)) > 0) {
            }
            if (rc < 0) return rc;
            rc = 0;
            while (st.posted && (rc = qvmp_rdma_send_fragdesc(r, p)) > 0) {
            }
            if (rc < 0) return rc;
            // Empty lists are not enough: a fragment whose notice has gone may still await its
            // completion, and done reaches the full length only when each one has completed.
            if (st.pending || st.posted || r->rq_x.done != L) return 0;
            if (r->rq_flags & RQ_RDMAREAD) end_read(r);
            return complete(r, "qvmp_rdmasend");
        }
        rc = qvmp_putshort(r, p);
        if (rc != 1) return rc;
        return r->rq_x.done >= L ? complete(r, "qvmp_rdmasend") : 0;
    }
    case RQ_ACKSTEP: {
        if (r->rq_flags & RQ_RDMA_PULL) {
            rc = qvmp_putshort(r, p);
            if (rc != 1) return rc;
            return complete(r, "qvmp_rdmasend");
        }
        if (L > qvmp_rdma_req_threshold(r)) {
            qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
            rc = 1;
            while (st.described < L && (rc = qvmp_putshort(r, p)) > 0) {
            }
            if (rc < 0) return rc;
            // With nothing described the request stays in this state and is tried again. One
            // described fragment is enough to move on, as describe_more supplies the others while
            // the data arrives.
            if (st.described == 0) return 0;
        } else {
            rc = qvmp_putshort(r, p);
            if (rc != 1) return rc;
            if (r->rq_x.done >= L) return complete(r, "qvmp_rdmasend");
        }
        qvmp_req_to_recvwait(r, p);
        r->rq_state = RQ_BODY;
        return 0;
    }
    default: qvmp_bug("qvmp_rdmasend(): bad req state %d", r->rq_state);
    }
}

extern "C" int qvmp_rdma_send_longfrag(qvmp_req *r, qvmp_proc *p) {
    qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
    qvmp_rdmaslot *d = st.pending;
    if (!d) return 0;
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    const bool read = (r->rq_flags & RQ_RDMAREAD) != 0;
    if (read) {
        // Reads in flight toward one peer are limited to nrdatom; a value of 0 means no limit.
        if (!P || (g().nrdatom > 0 && P->nreads >= g().nrdatom)) return 0;
    } else if (g().ops.cansend(p) == 0) {
        return 0;
    }
    int rc = qvmp_rdma_pin(d->local_addr, size_t(d->length), 0, read ? QVMP_PIN_RECV : QVMP_PIN_SEND, p,
                           d->local_handle);
    if (rc != 1) return rc;
    st.posted_bytes += d->length;
    d->peer = p;
    d->request = r;
    d->remote_offset = 0;
    d->ncompletions = 1;
    d->repeat = 0;
    while ((rc = g().ops.send_longfrag(d)) == 0) {
    }
    if (rc < 0) return rc;
    // Counts the operation as outstanding; close_settle drives progress until this count is down
    // to zero.
    g().nwaiting++;
    g().active = 1;
    eng().activity = 1;
    if (read) P->nreads++;
    st.pending = d->next;
    // Two events are still to come, the placing of the notice and the completion. Each lowers the
    // state by one, and the one that finds it at 1 returns the descriptor to the pool.
    d->fragstate = 2;
    list_append(st.posted, d);
    return 1;
}

extern "C" int qvmp_rdma_send_fragdesc(qvmp_req *r, qvmp_proc *p) {
    qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
    qvmp_rdmaslot *d = st.posted;
    if (!d) return 0;
    // For a read the notice tells the owner of the data that it may release its registration, so
    // it must wait until the read has completed.
    if ((r->rq_flags & RQ_RDMAREAD) && d->fragstate != 1) return 0;
    const int n = d->nnotices > 0 ? d->nnotices : 1;
    // The last notice takes the remainder: 1000 bytes in 3 notices are announced as 333, 333 and
    // 334. The receiver adds them up and releases the fragment when the sum reaches its length.
    const int64_t part = d->length / n;
    // d->repeat counts the notices already placed, so that a slot shortage
    // in the middle resumes with the next notice instead of repeating one.
    while (d->repeat < n) {
        const int i = d->repeat;
        char note[24];
        // The address at offset 16 stays as it is, because the peer finds the fragment by it; only
        // the length is replaced.
        std::memcpy(note, d->remote_handle, 24);
        const int64_t len = i == n - 1 ? part + d->length % n : part;
        std::memcpy(note + 8, &len, 8);
        qvmp_rdmahdr h{};
        h.flags = (uint32_t(r->rq_class) & QVMP_RH_CLASS) | QVMP_RH_BODY;
        set_handle(h, r->rq_peerreq);
        h.len = 24;
        const int rc = place(p, h, note, 24);
        if (rc != 1) return rc;
        d->repeat++;
    }
    // If this fails, repeat still equals n, so another call places no notice twice and comes
    // straight back here.
    const int rc = qvmp_rdma_flush_slots();
    if (rc < 0) return rc;
    list_remove(st.posted, d);
    d->repeat = 0;
    if (d->fragstate-- == 1) {
        d->request = nullptr;
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
    } else {
        list_append(st.noticed, d);
    }
    g().active = 1;
    return 1;
}

extern "C" int qvmp_rdma_longfrag_done(qvmp_rdmaslot *d) {
    qvmp_req *r = static_cast<qvmp_req *>(d->request);
    if (!r) {
        if (neighbour::hamode()) return 0;
        qvmp_bug("return_send_header(): rh_req is NULL");
    }
    const bool read = (r->rq_flags & RQ_RDMAREAD) != 0;
    if (read) {
        if (qvmp_rdma_peer *P = qvmp_rdma_peer_of(d->peer)) P->nreads--;
    }
    if (qvmp_rdma_unpin(d->local_handle, read ? QVMP_PIN_RECV : QVMP_PIN_SEND) != 0)
        qvmp_bug("Unable deregister send fragment memory");
    if (is_parked(r)) {
        nparked--;
        d->request = nullptr;
        d->fragstate = 0;
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
        return 0;
    }
    r->rq_x.done += d->length;
    // At 1 the notice has already gone and the descriptor is on the noticed list. Otherwise it
    // stays on the posted list until qvmp_rdma_send_fragdesc has placed the notice and releases
    // it.
    if (d->fragstate-- == 1) {
        list_remove(qvmp_rdma_req_state(r).noticed, d);
        d->request = nullptr;
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
    }
    g().active = 1;
    return 0;
}

extern "C" int qvmp_rdma_nparked(void) { return nparked; }

extern "C" int qvmp_rdma_req_cleanup(qvmp_req *r) {
    // Done before the early returns below, since a request of any length or protocol can be the
    // one holding back the others.
    if (qvmp_proc *p = r->rq_proc; p && p->rdma_nextstart == r) p->rdma_nextstart = nullptr;
    // Only a long transfer that this transport has taken past its first
    // step has lists to undo.
    if (r->rq_len <= qvmp_rdma_req_threshold(r) || (r->rq_flags & RQ_RDMA_PULL)) return 0;
    if (r->rq_state != RQ_ACKSTEP && r->rq_state != RQ_BODY) return 0;
    qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
    const bool read = (r->rq_flags & RQ_RDMAREAD) != 0;
    // This kind covers a receive that described fragments and also a send that offered its buffer
    // for reading, whose kind was swapped; the read flag tells which mode the registrations were
    // made with.
    if (r->rq_kind == RQ_KIND_RECV) {
        while (qvmp_rdma_pinnode *n = st.pinned) {
            st.pinned = n->next;
            if (qvmp_rdma_unpin(n->handle, read ? QVMP_PIN_SEND : QVMP_PIN_RECV) != 0)
                qvmp_bug("Unable deregister recv fragment memory");
            n->done = 0;
            qvmp_rdmaregion_put(n, QVMP_RDMAREGION_PINS);
        }
    } else {
        // The device still owns every fragment whose completion has not
        // come: it is parked, and its completion releases it.
        qvmp_req *park = read ? &parked_read : &parked_write;
        park->rq_flags = read ? RQ_RDMAREAD : 0;
        while (qvmp_rdmaslot *d = st.noticed) {
            st.noticed = d->next;
            d->next = nullptr;
            d->request = park;
            d->fragstate = 1;
            nparked++;
        }
        while (qvmp_rdmaslot *d = st.posted) {
            st.posted = d->next;
            d->next = nullptr;
            // At 2 or more the completion is still to come. At 1 it has arrived and only the
            // notice was left, which is now dropped, so the descriptor can go back at once.
            if (d->fragstate >= 2) {
                d->request = park;
                d->fragstate = 1;
                nparked++;
            } else {
                d->request = nullptr;
                qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
            }
        }
        // The device has not accepted these, so no completion will come for them and they return
        // to the pool directly.
        while (qvmp_rdmaslot *d = st.pending) {
            st.pending = d->next;
            d->next = nullptr;
            d->request = nullptr;
            qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
        }
        // A sender whose buffer was offered for reading keeps its
        // registration on the pinned list.
        while (qvmp_rdma_pinnode *n = st.pinned) {
            st.pinned = n->next;
            if (qvmp_rdma_unpin(n->handle, QVMP_PIN_SEND) != 0) qvmp_bug("Unable deregister send fragment memory");
            qvmp_rdmaregion_put(n, QVMP_RDMAREGION_PINS);
        }
    }
    // Comes after the lists are undone, because the branches above depend on the swapped kind.
    if (read) end_read(r);
    qvmp_rdma_req_state_clear(r);
    return 0;
}
