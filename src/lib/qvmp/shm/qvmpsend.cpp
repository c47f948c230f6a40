// Shared-memory transport, sending side: mailbox placement, taking and
// publishing slots, acknowledgement slots, short sends and sends to oneself.
#include "qvmp/req/engine.h"
#include "qvmp/alloc.h"
#include "qvmp/bytecopy.h"
#include "qvmp/shm/copyroad.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/rdma/rdma_proto.h"
#include "qvmp/shm/shortsend.h"
#include "qvmp/shm/wake.h"
#include "qvmp/routines.h"
#include "qvmp/shm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The launcher sizes the slices with its own copy of the mailbox sizes.
static_assert(sizeof(qvmp_mailbox) == qvmp::ctl::MAILBOX_HEAD);
static_assert(QVMP_SLOT_BYTES == qvmp::ctl::MAILBOX_SLOT);

namespace {
using namespace qvmp;

// What the copy road chooser weighs for a send of len bytes to p.
copy_traffic traffic_for(long len, bool contiguous, bool cancellable, qvmp_proc *p) {
    copy_traffic t;
    t.bytes = len;
    t.readable = qvmp_shmset.p2p && peer::hproc(p) >= 0;
    t.contiguous = contiguous;
    t.cancellable = cancellable;
    t.shared_cores = qvmp_shmset.shared_cores != 0;
    t.peer_receives = peer::nrecv(p);
    // The pending walk holds every connected peer with receives waiting, this
    // one too when it has some.
    const qvmp_engine &e = eng();
    t.other_receives = e.npending - (t.peer_receives > 0 ? 1 : 0) + e.nanysrc;
    t.full_host = qvmp_shmset.full_host != 0;
    t.user_above = qvmp_shmset.p2p_sendmin;
    return t;
}

copy_traffic traffic_of(const qvmp_req *r, qvmp_proc *p) {
    return traffic_for(r->rq_len, dt::contig(r->rq_dtype), (r->rq_flags & (RQ_CANCELMSG | RQ_CANCELREPLY)) != 0, p);
}

// Copies or packs a send's data into a slot's inline area.
int put_inline(qvmp_req *r, qvmp_slotimage *s, qvmp_proc *p) {
    long len = r->rq_len;
    if (len == 0) return 0;
    if (dt::contig(r->rq_dtype) || (r->rq_flags & RQ_PACKED)) {
        long n = (r->rq_flags & RQ_PACKED) ? len : dt::size(r->rq_dtype) * r->rq_count;
        if (n < 0 || len < n || !r->rq_data) return -1;
        qvmp_slot_put(s, r->rq_data, static_cast<size_t>(n));
        return 0;
    }
    int n = neighbour::pack(r->rq_data, r->rq_count, r->rq_dtype, s->env_inline, len, p);
    if (n < 0) return -1;
    if (n != len) qvmp_bug("QVMP_PACK: nret %d != len %d", n, static_cast<int>(len));
    return 0;
}

void check_length(const qvmp_req *r) {
    if (r->rq_len < 0 || r->rq_len > QVMP_MSG_MAXLEN)
        qvmp_bug("shared-memory transport: a message of %ld bytes cannot be carried (at most %ld)",
                 r->rq_len, QVMP_MSG_MAXLEN);
}

int complete(qvmp_req *r, const char *caller) {
    eng().activity = 1;
    r->rq_state = RQ_COMPLETE;
    return qvmp_reqdone(r, caller);
}
} // namespace

namespace qvmp::shm {

void bad_mailbox(qvmp_proc *p, const char *what, long v) {
    qvmp_bug("shared-memory mailbox of rank %d: %s %ld out of range", peer::rank(p), what, v);
}

void back_mailbox(qvmp_proc *p, qvmp_mailbox *mb, uint32_t *backed, size_t end) {
    *backed = static_cast<uint32_t>(qvmp_shm_back_front(mb, *backed, end, "the mailbox %s rank %d",
                                                        mb == peer::outbox(p) ? "to" : "from", peer::rank(p)));
}

void warm_ring(qvmp_mailbox *mb, uint32_t n) {
    // Each slot's first line (the one a short message writes), and with the
    // slots, which are shorter than a page, every page but perhaps the last.
    static_assert(QVMP_SLOT_BYTES < 4096);
    for (uint32_t i = 0; i < n; i++) (void)shw::load(qvmp_mbox_ring(mb, i)->env_mark);
    (void)shw::load(*reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(qvmp_mbox_ring(mb, n)) -
                                                  sizeof(uint32_t)));
}

bool onefrag_road(long len, qvmp_proc *p) {
    if (!fits_one_fragment(len) || shm_fits_slot(len, qvmp_shmset.shortlimit)) return false;
    return choose_shm_proto(traffic_for(len, true, false, p), qvmp_shmset.shortlimit) == shm_proto::fragments;
}

bool by_reference(const qvmp_req *r, qvmp_proc *p) {
    if (shm_fits_slot(r->rq_len, qvmp_shmset.shortlimit)) return false;
    return choose_copy_road(traffic_of(r, p)) == copy_road::single_copy;
}

qvmp_slotimage *slot_get(qvmp_req *r, qvmp_proc *p) {
    qvmp_slotimage *s = slot_room(p);
    if (!s) {
        peer::sendowner(p) = r;
        return nullptr;
    }
    if (peer::sendowner(p)) {
        peer::sendowner(p) = nullptr;
        qvmp_engine &e = eng();
        for (qvmp_req *q = r->rq_next; q && q != &e.active; q = q->rq_next)
            if (q->rq_proc == p && q->rq_state == RQ_STARTED && q->rq_kind == RQ_KIND_SEND) {
                peer::sendowner(p) = q;
                break;
            }
    }
    return s;
}

int syncslot_alloc(qvmp_proc *p) {
    qvmp_mailbox *mb = peer::outbox(p);
    back_outbox(p, sizeof(qvmp_mailbox));
    uint32_t inuse = shw::load(mb->ackinuse);
    if (inuse >= QVMP_NACKSLOTS) return -1;
    uint32_t cur = shw::load(mb->ackcursor) % QVMP_NACKSLOTS;
    for (int k = 0; k < QVMP_NACKSLOTS; k++) {
        uint32_t i = (cur + static_cast<uint32_t>(k)) % QVMP_NACKSLOTS;
        if (shw::load8(mb->ackslots[i]) == ACK_FREE) {
            shw::store8(mb->ackslots[i], ACK_WAITING);
            shw::store(mb->ackcursor, (i + 1) % QVMP_NACKSLOTS);
            shw::store(mb->ackinuse, inuse + 1);
            return static_cast<int>(i);
        }
    }
    return -1;
}

int ack_check(qvmp_req *r, qvmp_mailbox *mb) {
    int i = r->rq_x.ackslot;
    if (i >= 0 && i < QVMP_NACKSLOTS) {
        uint8_t b = shw::load8(mb->ackslots[i]);
        if (b == ACK_WAITING) return 0;
        shw::store8(mb->ackslots[i], ACK_FREE);
        shw::store(mb->ackinuse, shw::load(mb->ackinuse) - 1);
        r->rq_x.ackslot = -1;
        return b == ACK_REFUSED ? 2 : 1;
    }
    uint64_t pair = shw::load64(mb->ackpair);
    uint64_t h = qvmp_req_handle(r);
    if (pair == h) {
        shw::store64(mb->ackpair, 0);
        return 1;
    }
    if (pair == (h | 1)) {
        shw::store64(mb->ackpair, 0);
        return 2;
    }
    return 0;
}

int self_prefix(qvmp_req *s, qvmp_req *r) {
    // Through a small stage: the message's own length is never allocated.
    unsigned char stage[4096];
    long keep = qvmp_recv_keep(r);
    bool srcflat = dt::contig(s->rq_dtype) || (s->rq_flags & RQ_PACKED);
    for (r->rq_x.done = 0; r->rq_x.done < keep;) {
        long n = keep - r->rq_x.done < static_cast<long>(sizeof stage) ? keep - r->rq_x.done
                                                                       : static_cast<long>(sizeof stage);
        const void *src = static_cast<const char *>(s->rq_data) + r->rq_x.done;
        if (!srcflat) {
            if (neighbour::dtchunk(s, stage, n, 0) != n) return -1;
            src = stage;
        }
        if (qvmp_recv_put(r, src, n) != 0) return -1;
        r->rq_x.done += n;
    }
    return 0;
}

void fill_header(qvmp_slotimage *s, const qvmp_req *r) {
    check_length(r);
    write_header(s, envelope_of(r), r->rq_len);
}

int isend_queued(qvmp_req *r, qvmp_req **rp) {
    if (qvmp_reqadd(r) < 0) {
        qvmp_reqclean(r);
        return QVMP_ERR_INTERN;
    }
    *rp = r;
    return 0;
}

int send_short(qvmp_req *r, qvmp_proc *p) {
    qvmp_slotimage *s = slot_get(r, p);
    return s ? send_short_at(r, p, s) : 0;
}

int send_short_at(qvmp_req *r, qvmp_proc *p, qvmp_slotimage *s) {
    // The data before the header (qvmp_slot_put); nothing is published when
    // they cannot be copied.
    check_length(r);
    if (put_inline(r, s, p) < 0) return -1;
    write_header(s, envelope_of(r), r->rq_len);
    if (r->rq_flags & RQ_CANCELMSG) {
        s->env_flags |= ENV_CANCEL;
        s->env_req = r->rq_replyreq;
    } else if (r->rq_flags & RQ_CANCELREPLY) {
        s->env_flags |= ENV_CANCELREPLY;
        s->env_req = r->rq_peerreq;
    } else if (r->rq_flags & RQ_BREAKMSG) {
        s->env_flags |= ENV_BREAK;
    }
    qvmp_mailbox *mb = peer::outbox(p);
    if (r->rq_flags & RQ_SYNC) {
        s->env_flags |= ENV_ACK;
        s->env_req = qvmp_req_handle(r);
        r->rq_x.ackslot = s->env_ackslot = syncslot_alloc(p);
    }
    post(p, mb, s);
    // The receiver may read no inbox of ours (no receive of its names us):
    // the flag in its slice has it look.  The nudge's fence orders the store.
    if (r->rq_flags & RQ_CANCELMSG) shw::store(reinterpret_cast<qvmp_mailbox *>(peer::slice(p))->cancels, 1u);
    qvmp::wake::nudge(p);
    eng().activity = 1;
    if (r->rq_flags & RQ_SYNC) {
        r->rq_state = RQ_BODY;
        return ack_check(r, mb) ? complete(r, "send_short") : 0;
    }
    r->rq_flags |= RQ_EAGERDONE;
    return complete(r, "send_short");
}

// Copies a send to oneself into a matched receive; a receive smaller than the
// message gets the part that fits and is marked truncated.
int self_deliver(qvmp_req *s, qvmp_req *m, long cap) {
    long len = s->rq_len;
    m->rq_len = len;
    if (len == 0) return 0;
    qvmp_recv_fit(m, cap, len, "send_self");
    if (m->rq_flags & RQ_TRUNC) return shm::self_prefix(s, m);
    bool srccontig = dt::contig(s->rq_dtype) || (s->rq_flags & RQ_PACKED);
    if (!(m->rq_flags & RQ_OWNBUF) && !(s->rq_flags & RQ_PACKED)) {
        int rc = neighbour::typecopy(s->rq_data, s->rq_count, s->rq_dtype, m->rq_buf, m->rq_count,
                              m->rq_dtype);
        return rc ? -1 : 0;
    }
    // Through the message's packed bytes.
    void *tmp = nullptr;
    const void *src = s->rq_data;
    if (!srccontig) {
        tmp = std::malloc(static_cast<size_t>(len));
        if (!tmp) return -1;
        long n = neighbour::pack(s->rq_data, s->rq_count, s->rq_dtype, tmp, len, nullptr);
        if (n != len) qvmp_bug("send_self: pack failed");
        src = tmp;
    }
    int rc = 0;
    if (m->rq_flags & RQ_OWNBUF) {
        std::memcpy(m->rq_data, src, static_cast<size_t>(len));
    } else if (neighbour::unpack(src, len, m->rq_buf, m->rq_count, m->rq_dtype, nullptr) < 0) {
        rc = -1;
    }
    QVMP_FREE(tmp);
    return rc;
}

int send_self(qvmp_req *r) {
    qvmp_engine &e = eng();
    qvmp_proc *me = e.myproc;
    e.activity = 1;
    qvmp_req *m = qvmp_reqmatch(r->rq_cid, r->rq_myrank, r->rq_mtag, r->rq_class);
    if (m && !(m->rq_flags & RQ_PROBE)) {
        m->rq_x.seq = peer::recvseq(me)++;
        long cap = m->rq_len;
        if (self_deliver(r, m, cap) < 0) return -1;
        qvmp_req_matched(m, 0);
        m->rq_state = RQ_COMPLETE;
        r->rq_state = RQ_COMPLETE;
        int rc = qvmp_reqdone(m, "send_self");
        return rc | qvmp_reqdone(r, "send_self");
    }
    qvmp_env *env = nullptr;
    if (qvmp_bufenv_get(&env) != 0) return -1;
    std::memset(static_cast<qvmp_slotimage *>(env), 0, sizeof(qvmp_slotimage));
    fill_header(env, r);
    env->env_seq = peer::recvseq(me);
    env->env_proc = me;
    env->env_ptr = nullptr;
    long len = r->rq_len;
    bool direct = len > QVMP_SLOT_INLINE;
    if (!direct) {
        if (r->rq_flags & RQ_SYNC) env->env_flags |= ENV_ACK;
        if (put_inline(r, env, nullptr) < 0) {
            qvmp_bufenv_put(env);
            return -1;
        }
    }
    r->rq_x.taken = 0;
    if (!qvmp_bufadd(env, r->rq_comm, 0)) {
        qvmp_bufenv_put(env);
        return -1;
    }
    peer::recvseq(me)++;
    int rc = 0;
    if (direct || (r->rq_flags & RQ_SYNC)) r->rq_state = RQ_BODY;
    else rc = complete(r, "send_self");
    if (m) {
        m->rq_len = len;
        m->rq_x.seq = env->env_seq;
        qvmp_req_matched(m, 0);
        m->rq_state = RQ_COMPLETE;
        rc |= qvmp_reqdone(m, "send_self");
    }
    return rc;
}

} // namespace qvmp::shm

extern "C" int qvmp_init_shm_mailboxes(void) {
    qvmp_engine &e = eng();
    qvmp_proc *me = e.myproc;
    int myrank = peer::rank(me);
    QVMP_FREE(e.shmpeers);
    e.shmpeers = static_cast<qvmp_proc **>(std::calloc(e.nptable > 0 ? e.nptable : 1, sizeof(qvmp_proc *)));
    if (!e.shmpeers) qvmp_bug("malloc failed: %s", std::strerror(errno));
    e.nshmpeers = 0;
    size_t mine = qvmp_mailbox_bytes(e.nenv);
    for (int k = 0; k < e.nptable; k++) {
        qvmp_proc *p = e.ptable[k];
        if (p == me || peer::method(p) != QVMP_METHOD_SHM) continue;
        int j = e.nshmpeers;
        // The inbox is left as the new segment has it, all zeros (an empty
        // mailbox): its pages are touched only once the peer sends.
        auto *in = reinterpret_cast<qvmp_mailbox *>(e.slice + static_cast<size_t>(j) * mine);
        peer::set_inbox(p, in);
        p->shm_in_backed = p->shm_out_backed = 0;
        // Our number in the peer's own numbering: the shm entries of lower
        // rank than ours, the peer itself excluded.
        int idx = 0;
        for (int i = 0; i < e.nptable; i++) {
            qvmp_proc *q = e.ptable[i];
            if (q != p && q != me && peer::method(q) == QVMP_METHOD_SHM && peer::rank(q) < myrank)
                idx++;
        }
        auto *out = reinterpret_cast<qvmp_mailbox *>(peer::slice(p) +
                                                     static_cast<size_t>(idx) * qvmp_mailbox_bytes(peer::nenv(p)));
        peer::set_outbox(p, out);
        peer::shm_peerno(p) = j;
        e.shmpeers[e.nshmpeers++] = p;
    }
    // Every processor of the host runs a rank of the job (the affinity of a
    // pinned rank says nothing of the host's other processors).
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    qvmp_shmset.full_host = cpus > 0 && e.nshmpeers + 1 >= cpus;
    shw::fence();
    return 0;
}

extern "C" int qvmp_isend_short(const void *buf, long count, qvmp_dtype *d, int dest, int tag,
                                qvmp_comm *comm, qvmp_req **rp) {
    return shm::isend_short(buf, count, d, dest, tag, comm, rp);
}

extern "C" int qvmp_shm_end_self_sends(void) {
    qvmp_engine &e = eng();
    int n = 0;
    for (qvmp_req *r = e.active.rq_next, *next; r != &e.active; r = next) {
        next = r->rq_next;
        if (r->rq_kind != RQ_KIND_SEND || r->rq_proc != e.myproc || r->rq_state != RQ_BODY ||
            r->rq_x.taken)
            continue;
        // the walk goes on from the next request: completion takes r off
        // the list and may free it
        complete(r, "end_self_sends");
        n++;
    }
    return n;
}

extern "C" int qvmp_shmsend(qvmp_req *r, int) {
    qvmp_proc *p = r->rq_proc;
    if (p == eng().myproc) {
        if (r->rq_state == RQ_STARTED) return shm::send_self(r);
        if (r->rq_state == RQ_BODY && r->rq_x.taken) return complete(r, "send_self");
        return 0;
    }
    qvmp_req *owner = peer::sendowner(p);
    if (owner && owner != r && r->rq_state == RQ_STARTED) return 0;
    if (shm_fits_slot(r->rq_len, qvmp_shmset.shortlimit)) {
        if (r->rq_state == RQ_STARTED) return shm::send_short(r, p);
        if (r->rq_state == RQ_BODY && shm::ack_check(r, peer::outbox(p)))
            return complete(r, "send_short");
        return 0;
    }
    if (r->rq_state == RQ_STARTED) {
        shm_proto proto = choose_shm_proto(traffic_of(r, p), qvmp_shmset.shortlimit);
        r->rq_x.envflags = proto == shm_proto::by_reference ? ENV_BYREF : 0;
    }
    if (r->rq_x.envflags & ENV_BYREF) return qvmp_send_p2p(r, p);
    return qvmp_send_multi(r, p);
}
