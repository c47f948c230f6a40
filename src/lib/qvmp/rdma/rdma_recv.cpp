// RDMA message protocols, receiving side: envelopes into the engine's
// records (delivered to a posted receive or filed in the store), the
// receive of eager, medium and long messages, and the handlers of
// acknowledgements, body chunks, fragment-done notices, cancel requests and
// cancel replies; the long-transfer step of an active request.
#include "qvmp/rdma/rdma_proto.h"

#include "qvmp/alloc.h"
#include "qvmp/startup/comm_record.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_combine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
using namespace qvmp;

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

uint64_t handle_of(const qvmp_rdmahdr &h) { return uint64_t(h.handle[0]) | (uint64_t(h.handle[1]) << 32); }
const char *payload_of(const qvmp_rdmahdr *h) { return reinterpret_cast<const char *>(h) + QVMP_RDMAHDR_SIZE; }
char *data(const qvmp_req *r) { return static_cast<char *>(r->rq_data); }

int complete(qvmp_req *r, const char *who) { return qvmp_rdma_complete(r, who); }

void end_read(qvmp_req *r) {
    r->rq_flags &= ~RQ_RDMAREAD;
    r->rq_kind = r->rq_kind == RQ_KIND_SEND ? RQ_KIND_RECV : RQ_KIND_SEND;
}

int64_t rd64(const char *p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
uint64_t rdu64(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A message from the peer that does not fit the protocol.
int bad_message(qvmp_proc *p, const char *what, long a, long b) {
    qvmp_printf("RDMA protocol error from rank %d: %s (%ld, %ld)", p ? p->rank : -1, what, a, b);
    return -1;
}

// The active request a handle names, when it is in the state and talks to
// the peer; null otherwise.  The handle is only compared.
qvmp_req *find_req(const qvmp_rdmahdr &h, qvmp_proc *p, int state) {
    qvmp_req *r = qvmp_req_lookup_active(handle_of(h));
    if (!r || r->rq_state != state || r->rq_proc != p) return nullptr;
    return r;
}

// Gives the request a buffer of its own of n bytes.
int own_buffer(qvmp_req *r, int64_t n) {
    void *tmp = QVMP_MALLOC(size_t(n > 0 ? n : 1));
    if (!tmp) {
        qvmp_printf("malloc failed: %s\n", std::strerror(errno));
        return -1;
    }
    if (r->rq_flags & RQ_OWNBUF) QVMP_FREE(r->rq_data);
    r->rq_data = tmp;
    r->rq_flags |= RQ_OWNBUF;
    return 0;
}

// The own buffer of a receive truncated from a message of L bytes: what it
// keeps, and behind that the spill area when the rest comes in fragments.
// A read offer is read whole (offers are limited to what a read may take).
int64_t trunc_buffer(const qvmp_req *r, int64_t L, uint16_t ef, int64_t T) {
    const int64_t room = int64_t(r->rq_count) * int64_t(dt::size(r->rq_dtype));
    if (ef & QVMP_RH_READOFFER) return L;
    if (!(ef & QVMP_RH_PULL) && L > T) return qvmp_rdma_spill_at(room) + qvmp_rdma_spill_bytes();
    return room;
}

// Registers and at once releases a receive buffer: 1 registrable, 0 not.
int probe_pin(void *addr, int64_t len, qvmp_proc *p) {
    std::vector<char> h(size_t(g().pinhandle_size > 0 ? g().pinhandle_size : 8), 0);
    const int rc = qvmp_rdma_pin(addr, size_t(len), 0, QVMP_PIN_SEND, p, h.data());
    if (rc > 0) qvmp_rdma_unpin(h.data(), QVMP_PIN_SEND);
    return rc;
}

// Posts the pending fragments of a sender and sends the notices of its
// posted ones, while each step makes progress.
int push_fragments(qvmp_req *r, qvmp_proc *p) {
    qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
    int rc = 0;
    while (st.pending && (rc = qvmp_rdma_send_longfrag(r, p)) > 0) {
    }
    if (rc < 0) return rc;
    rc = 0;
    while (st.posted && (rc = qvmp_rdma_send_fragdesc(r, p)) > 0) {
    }
    return rc < 0 ? rc : 0;
}

// Describes further fragments of a receive (acknowledgements from state 4).
int describe_more(qvmp_req *r, qvmp_proc *p) {
    qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
    const int saved = r->rq_state;
    int rc = 0;
    while (st.described < r->rq_len) {
        r->rq_state = RQ_ACKSTEP;
        rc = qvmp_putshort(r, p);
        r->rq_state = saved;
        if (rc <= 0) break;
    }
    return rc < 0 ? rc : 0;
}

// This process may not read the sender's memory: the receive asks for the
// data in body chunks instead (an acknowledgement that carries its handle
// while nothing of the message has arrived), without the RDMA-read
// threshold, and the chunks land as a medium message's do.
int pull_refused(qvmp_req *r, qvmp_proc *p) {
    qvmp_rdma_req_set_nordma(r);
    r->rq_x.done = 0;
    r->rq_state = RQ_ACKSTEP;
    const int rc = qvmp_putshort(r, p);
    if (rc != 1) return rc;
    qvmp_req_to_recvwait(r, p);
    r->rq_state = RQ_BODY;
    return 0;
}

} // namespace

extern "C" int qvmp_rdmaenv_to_env(const qvmp_rdmahdr *hp, qvmp_env *e, const void *payload, int copy) {
    const qvmp_rdmahdr h = qvmp_rdmahdr_read(hp);
    if (h.len < 0 || h.len > QVMP_RDMA_MSG_MAXLEN) return -1;
    const int64_t S = g().shortsize;
    int64_t bytes = 0;
    if (qvmp_rdma_payload(h, S, g().readthreshold, g().pinhandle_size, &bytes) != 0) return -1;
    e->env_flags = uint16_t(h.flags & 0xffff);
    if (h.flags & QVMP_RH_NORDMA) e->env_flags |= ENV_NORDMA;
    qvmp_env_setlength(e, long(h.len));
    e->env_cid = h.context;
    e->env_src = h.src;
    e->env_tag = h.tag;
    e->env_req = (h.len > S || (h.flags & QVMP_RH_SYNC)) ? handle_of(h) : 0;
    e->env_nfrags = 0;
    e->env_ackslot = -1;
    e->env_rdmadesc = nullptr;
    if (bytes == 0 || !payload) {
        e->env_ptr = nullptr;
    } else if (!copy) {
        e->env_ptr = const_cast<void *>(payload);
    } else if (bytes <= QVMP_SLOT_INLINE) {
        std::memcpy(e->env_inline, payload, size_t(bytes));
        e->env_ptr = e->env_inline;
    } else {
        void *m = QVMP_MALLOC(size_t(bytes));
        if (!m) {
            qvmp_printf("malloc failed: %s\n", std::strerror(errno));
            return -1;
        }
        std::memcpy(m, payload, size_t(bytes));
        e->env_ptr = m;
    }
    return 0;
}

// An unexpected envelope of modes 1 and 2 points into its slot while the
// store holds fewer than the buffered-message cap of envelopes: the slot
// counts the envelopes pointing into it and goes back to the pool only once
// it is consumed and the last of them has left the store (the peer's
// receive buffer was replaced when the slot arrived, so its credit does not
// wait for that).  Otherwise, and always in mode 0, where the slot is the
// peer's own ring, the data is copied.
extern "C" int qvmp_rdma_bufenv(const qvmp_rdmahdr *h, const void *payload, qvmp_rdmaslot *d, qvmp_proc *p) {
    qvmp_env *e = nullptr;
    if (qvmp_bufenv_get(&e) != 0) return -1;
    e->env_seq = p->recvseq++;
    e->env_proc = p;
    const bool point = g().mode != 0 && d && d->buf && eng().store.total < long(g().maxbufmsg);
    if (qvmp_rdmaenv_to_env(h, e, payload, point ? 0 : 1) != 0) {
        qvmp_bufenv_put(e);
        return -1;
    }
    if (point && e->env_ptr) {
        e->env_rdmadesc = d;
        d->refcount++;
    }
    if (!qvmp_bufadd(e, neighbour::cid2comm(e->env_cid), 2)) {
        if (e->env_rdmadesc) {
            qvmp_rdma_env_release(e->env_rdmadesc);
            e->env_rdmadesc = nullptr;
        } else if (e->env_ptr && e->env_ptr != e->env_inline) {
            QVMP_FREE(e->env_ptr);
        }
        e->env_ptr = nullptr;
        qvmp_bufenv_put(e);
        return -1;
    }
    return 0;
}

extern "C" int qvmp_rdma_matchenv(const qvmp_rdmahdr *h, const void *payload, qvmp_proc *p, qvmp_req *r) {
    qvmp_env e;
    std::memset(static_cast<void *>(&e), 0, sizeof e);
    e.env_seq = p->recvseq++;
    e.env_proc = p;
    if (qvmp_rdmaenv_to_env(h, &e, payload, 0) != 0) return bad_message(p, "envelope length", long(h->len), 0);
    return qvmp_rdmarecvenv(r, &e, 0);
}

extern "C" int qvmp_rdmarecvenv(qvmp_req *r, qvmp_env *e, int fromstore) {
    qvmp_proc *p = r->rq_proc;
    const int64_t rlen = r->rq_len, L = qvmp_env_length(e);
    const int64_t S = g().shortsize;
    const uint16_t ef = e->env_flags;
    eng().activity = 1;
    auto release = [&]() {
        if (fromstore) qvmp_bufrem(e);
    };
    if (ef & ENV_NORDMA) qvmp_rdma_req_set_nordma(r);
    const int64_t T = qvmp_rdma_req_threshold(r);
    r->rq_len = long(L);
    r->rq_x.seq = e->env_seq;
    r->rq_replyreq = e->env_req;
    r->rq_x.done = 0;
    qvmp_rdma_req_state_clear(r);

    if (r->rq_flags & RQ_PROBE) {
        // The envelope stays where it is for the receive that follows.
        qvmp_req_matched(r, 0);
        return complete(r, "qvmp_rdmarecvenv");
    }
    if (L > rlen && L > S && own_buffer(r, trunc_buffer(r, L, ef, T)) != 0) return -1;
    qvmp_recv_fit(r, long(rlen), long(L), "qvmp_rdma_recvenv");
    const char *pay = static_cast<const char *>(e->env_ptr);

    if (!(ef & QVMP_RH_PULL) && L <= T && L <= S) {
        if (L > 0) {
            if (!pay) return bad_message(p, "eager message without its data", long(L), 0);
            const int rc = r->rq_op ? qvmp_rdma_combine(r, pay, L < rlen ? L : rlen)
                                    : qvmp_recv_deliver(r, pay, long(L), p);
            if (rc < 0) {
                release();
                return -1;
            }
        }
        release();
        r->rq_x.done = long(L);
        if (ef & QVMP_RH_SYNC) {
            qvmp_req_matched(r, 1);
            r->rq_state = RQ_ACKSTEP;
            const int rc = qvmp_putshort(r, p);
            if (rc != 1) return rc;
        } else {
            qvmp_req_matched(r, 0);
        }
        return complete(r, "qvmp_rdmarecvenv");
    }
    if (r->rq_op) {
        release();
        return qvmp_rdma_combine_refuse(r, L);
    }
    if (!(ef & QVMP_RH_PULL) && L <= T) {
        if (!pay) return bad_message(p, "medium message without its data", long(L), 0);
        if (qvmp_recv_put(r, pay, long(S)) != 0) qvmp_bug("qvmp_rdmarecvenv: qvmp_dtchunk() error");
        release();
        r->rq_x.done = long(S);
        qvmp_req_matched(r, 1);
        r->rq_state = RQ_ACKSTEP;
        const int rc = qvmp_putshort(r, p);
        if (rc != 1) return rc;
        qvmp_req_to_recvwait(r, p);
        r->rq_state = RQ_BODY;
        return 0;
    }

    // Long: the data arrives as one run in the request's buffer.
    if (!(r->rq_flags & RQ_OWNBUF)) {
        const int64_t size = (r->rq_flags & RQ_PERSISTENT) && rlen > L ? rlen : L;
        bool temp = !dt::contig(r->rq_dtype);
        if (!temp && size > T && qvmp_dereg_state.repin) {
            const int rc = probe_pin(data(r), size, p);
            if (rc < 0) return rc;
            temp = rc == 0;
        }
        if (temp && own_buffer(r, size) != 0) return -1;
    }
    qvmp_req_matched(r, 1);
    qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);

    if (ef & QVMP_RH_PULL) {
        if (!pay) return bad_message(p, "pull request without its address", long(L), 0);
        const uint64_t addr = rdu64(pay);
        release();
        // A truncated pull takes no more than the receive keeps.
        const int64_t n = qvmp_recv_keep(r);
        if (n > 0 && !qvmp_p2p_pull(p, uint32_t(addr), uint32_t(addr >> 32), data(r), long(n)))
            return pull_refused(r, p);
        r->rq_flags |= RQ_RDMA_PULL;
        r->rq_x.done = long(L);
        r->rq_state = RQ_ACKSTEP;
        const int rc = qvmp_putshort(r, p);
        if (rc != 1) return rc;
        return complete(r, "qvmp_rdmarecvenv");
    }
    if (ef & QVMP_RH_READOFFER) {
        const int64_t ph = g().pinhandle_size;
        if (!pay || ph < 24) return bad_message(p, "read offer without its pin handle", long(L), long(ph));
        // The offered handle must cover the whole message.
        if (rd64(pay + 8) < L)
            return bad_message(p, "read offer shorter than its message", long(rd64(pay + 8)), long(L));
        void *el = nullptr;
        if (qvmp_rdmaregion_get(QVMP_RDMAREGION_FRAGS, &el) != 0) return -1;
        auto *d = static_cast<qvmp_rdmaslot *>(el);
        d->kind = QVMP_RDMA_LONGFRAG;
        std::memcpy(d->remote_handle, pay, size_t(ph));
        d->length = L;
        d->local_addr = data(r);
        d->next = nullptr;
        d->repeat = 0;
        st.described = L;
        const uintptr_t a = reinterpret_cast<uintptr_t>(data(r));
        int64_t k = a % 64 ? int64_t(64 - a % 64) : 0;
        if (k >= L) k = 0;
        auto shift = [&](int64_t by) {
            d->local_addr = static_cast<char *>(d->local_addr) + by;
            d->length -= by;
            char *rh = static_cast<char *>(d->remote_handle);
            const int64_t rl = rd64(rh + 8) - by;
            const uint64_t ra = rdu64(rh + 16) + uint64_t(by);
            std::memcpy(rh + 8, &rl, 8);
            std::memcpy(rh + 16, &ra, 8);
        };
        if (k > 0) {
            std::memcpy(data(r), pay + ph, size_t(k));
            shift(k);
        }
        const uint64_t sender = r->rq_replyreq;
        release();
        r->rq_flags |= RQ_RDMAREAD;
        r->rq_peerreq = sender;
        r->rq_replyreq = 0;
        st.pending = d;
        st.posted_bytes = 0;
        r->rq_state = RQ_BODY;
        r->rq_kind = RQ_KIND_SEND;
        const int rc = qvmp_rdma_send_longfrag(r, p);
        if (k > 0) shift(-k);
        return rc < 0 ? rc : 0;
    }
    release();
    st.pinned = nullptr;
    st.described = 0;
    qvmp_rdma_req_budget(r) = g().fragwindow > 0 ? g().fragwindow : 5;
    r->rq_state = RQ_ACKSTEP;
    int rc = 0;
    while (st.described < L && (rc = qvmp_putshort(r, p)) > 0) {
    }
    if (rc < 0) return rc;
    if (st.described == 0) return 0;
    qvmp_req_to_recvwait(r, p);
    r->rq_state = RQ_BODY;
    return 0;
}

extern "C" int qvmp_rdma_consumeack(const qvmp_rdmahdr *hp, qvmp_proc *p) {
    const qvmp_rdmahdr h = qvmp_rdmahdr_read(hp);
    qvmp_req *r = find_req(h, p, RQ_ACKSTEP);
    if (!r || r->rq_kind != RQ_KIND_SEND) {
        if (neighbour::hamode()) return 0;
        qvmp_bug("rdma_consumeack(): wrong hisreq");
    }
    const int64_t L = r->rq_len, S = g().shortsize, plen = h.len;
    const char *pay = payload_of(hp);
    if (L > S && !(r->rq_flags & RQ_RDMA_PULL) && L > qvmp_rdma_req_threshold(r)) {
        qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
        const int64_t off = st.described == 0 ? 8 : 0;
        const int64_t ph = g().pinhandle_size;
        if (plen < off + 24 || plen - off > ph) return bad_message(p, "fragment acknowledgement size", long(plen), long(ph));
        const int64_t flen = rd64(pay + off + 8);
        if (flen <= 0 || flen > L - st.described)
            return bad_message(p, "fragment beyond the message", long(flen), long(L - st.described));
        void *el = nullptr;
        if (qvmp_rdmaregion_get(QVMP_RDMAREGION_FRAGS, &el) != 0) return -1;
        auto *d = static_cast<qvmp_rdmaslot *>(el);
        d->kind = QVMP_RDMA_LONGFRAG;
        if (off) r->rq_peerreq = rdu64(pay);
        std::memset(d->remote_handle, 0, size_t(ph));
        std::memcpy(d->remote_handle, pay + off, size_t(plen - off));
        d->length = flen;
        d->local_addr = data(r) + st.described;
        d->request = r;
        d->peer = p;
        d->repeat = 0;
        d->next = nullptr;
        st.described += flen;
        qvmp_rdmaslot **at = &st.pending;
        while (*at) at = &(*at)->next;
        *at = d;
        const int rc = push_fragments(r, p);
        if (rc < 0) return rc;
        if (st.described >= L) {
            qvmp_req_to_sendwait(r, p);
            r->rq_state = RQ_BODY;
        }
        return 0;
    }
    if (plen >= 8) r->rq_peerreq = rdu64(pay);
    if ((r->rq_flags & RQ_RDMA_PULL) && plen >= 8) {
        // The receiver could not read this process's memory and asks for
        // the data in body chunks; no more single copy toward it.
        r->rq_flags &= ~RQ_RDMA_PULL;
        qvmp_rdma_req_set_nordma(r);
        r->rq_x.done = 0;
        peer::hproc(p) = -1;
    } else if (r->rq_flags & RQ_RDMA_PULL) {
        r->rq_x.done = long(L); // the receiver took it all
    }
    qvmp_req_to_sendwait(r, p);
    r->rq_state = RQ_BODY;
    if (r->rq_x.done < L) {
        const int rc = qvmp_putshort(r, p);
        if (rc != 1) return rc;
        if (r->rq_x.done < L) return 0;
    }
    return complete(r, "rdma_consumeack");
}

extern "C" int qvmp_rdma_consumebody(const qvmp_rdmahdr *hp, qvmp_proc *p) {
    const qvmp_rdmahdr h = qvmp_rdmahdr_read(hp);
    qvmp_req *r = find_req(h, p, RQ_BODY);
    if (!r || r->rq_kind != RQ_KIND_RECV) {
        if (neighbour::hamode()) return 0;
        qvmp_bug("rdma_consumebody(): wrong req");
    }
    const int64_t L = r->rq_len, S = g().shortsize, plen = h.len;
    const char *pay = payload_of(hp);
    if (L <= qvmp_rdma_req_threshold(r)) {
        int64_t n = L - r->rq_x.done;
        if (n > S) n = S;
        if (plen != n) return bad_message(p, "body chunk size", long(plen), long(n));
        if (qvmp_recv_put(r, pay, long(n)) != 0) qvmp_bug("rdma_consumebody: qvmp_dtchunk() error");
        r->rq_x.done += long(n);
        return r->rq_x.done >= L ? complete(r, "rdma_recvbody") : 0;
    }
    if (plen != 24) return bad_message(p, "fragment notice size", long(plen), 24);
    const int64_t nlen = rd64(pay + 8);
    const uint64_t addr = rdu64(pay + 16);
    qvmp_rdma_reqstate &st = qvmp_rdma_req_state(r);
    qvmp_rdma_pinnode **at = &st.pinned;
    while (*at && rdu64(static_cast<const char *>((*at)->handle) + 16) != addr) at = &(*at)->next;
    if (!*at) {
        if (neighbour::hamode()) return 0;
        qvmp_bug("rdma_consumebody(): pinhandle not found");
    }
    qvmp_rdma_pinnode *n = *at;
    const int64_t hlen = rd64(static_cast<const char *>(n->handle) + 8);
    if (nlen <= 0 || n->done + nlen > hlen)
        return bad_message(p, "fragment notice beyond its fragment", long(nlen), long(hlen - n->done));
    n->done += nlen;
    if (n->done == hlen) {
        *at = n->next;
        n->next = nullptr;
        const bool read = (r->rq_flags & RQ_RDMAREAD) != 0;
        if (qvmp_rdma_unpin(n->handle, read ? QVMP_PIN_SEND : QVMP_PIN_RECV) != 0)
            qvmp_bug("Unable deregister recv fragment memory");
        qvmp_rdma_req_budget(r)++;
        r->rq_x.done += long(n->done);
        n->done = 0;
        qvmp_rdmaregion_put(n, QVMP_RDMAREGION_PINS);
        if (r->rq_x.done >= L) {
            if (read) end_read(r);
            return complete(r, "rdma_consumebody");
        }
    }
    return describe_more(r, p);
}

extern "C" int qvmp_rdma_consumecancel(const qvmp_rdmahdr *hp, qvmp_proc *p) {
    const qvmp_rdmahdr h = qvmp_rdmahdr_read(hp);
    if (h.len < 4 || h.len > QVMP_SLOT_INLINE) return bad_message(p, "cancel request size", long(h.len), 4);
    qvmp_env e;
    std::memset(static_cast<void *>(&e), 0, sizeof e);
    e.env_cid = h.context;
    e.env_src = h.src;
    e.env_tag = h.tag;
    e.env_req = handle_of(h);
    e.env_flags = uint16_t(h.flags & 0xffff);
    qvmp_env_setlength(&e, long(h.len));
    e.env_seq = p->recvseq++;
    e.env_proc = p;
    std::memcpy(e.env_inline, payload_of(hp), size_t(h.len));
    e.env_ptr = e.env_inline;
    return qvmp_recvcancel(&e, p);
}

extern "C" int qvmp_rdma_consumestart(const qvmp_rdmahdr *hp, qvmp_proc *p) {
    const qvmp_rdmahdr h = qvmp_rdmahdr_read(hp);
    qvmp_req *r = find_req(h, p, RQ_BODY);
    if (!r) {
        if (neighbour::hamode()) return 0;
        qvmp_bug("rdma_consumestart(): wrong req");
    }
    if (r->rq_replyreq != qvmp_req_handle(r) || r->rq_x.seq != h.tag || h.len < r->rq_len) {
        if (neighbour::hamode()) return 0;
        qvmp_bug("cancel reply: wrong req states.");
    }
    r->rq_x.seq = p->recvseq++;
    if (r->rq_len > 0) std::memcpy(data(r), payload_of(hp), size_t(r->rq_len));
    r->rq_x.done = r->rq_len;
    return complete(r, "rdma_consumestart");
}

extern "C" int qvmp_rdma_reqprogress(qvmp_req *r) {
    qvmp_proc *p = r->rq_proc;
    // Only a long transfer by fragments or RDMA read has work here.
    if (r->rq_len <= qvmp_rdma_req_threshold(r) || (r->rq_flags & RQ_RDMA_PULL) || r->rq_state == RQ_COMPLETE)
        return 0;
    switch (r->rq_state) {
    case RQ_ACKSTEP: return push_fragments(r, p);
    case RQ_BODY: return describe_more(r, p);
    default: qvmp_bug("rdma_reqprogress(): wrong state");
    }
}
