// TCP transport, receiving side: the read-ahead area, reading and checking
// units, matching arriving envelopes, acknowledgements and bodies, a posted
// receive meeting an envelope, and the socket-readiness step of the progress
// pass.
//
// Every header is checked as a whole before a field is used; a rank it names
// must be the peer's in the communicator of its context id (when this process
// knows that communicator), and a request handle must name an active request
// of this process, of the right kind, state and peer.  Anything else ends the
// job naming the peer.
#include "qvmp/envreg.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/req/engine.h"
#include "qvmp/alloc.h"
#include "qvmp/config.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/giveway.h"
#include "qvmp/routines.h"
#include "qvmp/tcp/sock.h"
#include "qvmp/startup/world.h"
#include "qvmp_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {
using namespace qvmp;

uint16_t get16(const unsigned char *b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
uint32_t get32(const unsigned char *b) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | b[i];
    return v;
}
uint64_t get64(const unsigned char *b) { return get32(b) | (static_cast<uint64_t>(get32(b + 4)) << 32); }

int complete(qvmp_req *r, const char *caller) {
    eng().activity = 1;
    r->rq_state = RQ_COMPLETE;
    return qvmp_reqdone(r, caller);
}

bool in_finalize() {
    return qvmp_current_routine != -1 &&
           (qvmp_current_routine & ~0xffff) == (MPI_FINALIZE_CODE & ~0xffff);
}

[[noreturn]] void garbage(qvmp_proc *p, const char *why) { sock::lost(p, "malformed unit", why); }

// An active request of this process named by a handle from the peer, of the
// kind and state the unit needs, or null.
qvmp_req *named_request(qvmp_proc *p, uint64_t handle, int kind, int state) {
    qvmp_req *r = qvmp_req_lookup_active(handle);
    if (!r || r->rq_kind != kind || r->rq_proc != p || r->rq_state != state) return nullptr;
    return r;
}

// The source rank of a unit must be the peer in the communicator of its
// context id; a communicator this process does not know yet is checked by the
// store when the envelope is filed.
void check_source(qvmp_proc *p, const qvmp_sockhdr &h) {
    qvmp_comm *c = neighbour::cid2comm(h.cid);
    if (!c) return;
    if (h.src >= comm::size(c) || comm::proc(c, h.src) != p) {
        char why[128];
        std::snprintf(why, sizeof why, "source rank %u is not this peer in the communicator of context %d",
                      h.src, h.cid);
        garbage(p, why);
    }
}

// A buffer of the receive's own for a long body bound for a non-contiguous
// datatype: what the receive keeps (its whole capacity when persistent),
// unpacked at completion.  0 or -1.
int own_body(qvmp_req *r) {
    long cap = dt::size(r->rq_dtype) * r->rq_count;
    long n = (r->rq_flags & RQ_PERSISTENT) ? cap : qvmp_recv_keep(r);
    void *tmp = std::malloc(static_cast<size_t>(n > 0 ? n : 1));
    if (!tmp) return -1;
    r->rq_data = tmp;
    r->rq_flags |= RQ_OWNBUF;
    return 0;
}

// ---- the read-ahead area ----
long drain(qvmp_preread *a, char *buf, long len) {
    long take = static_cast<long>(a->avail) < len ? static_cast<long>(a->avail) : len;
    if (take <= 0) return 0;
    std::memcpy(buf, a->data + a->rpos, static_cast<size_t>(take));
    a->rpos += static_cast<uint32_t>(take);
    a->avail -= static_cast<uint32_t>(take);
    a->freefront += static_cast<uint32_t>(take);
    if (a->avail == 0) {
        a->rpos = a->wpos = a->freefront = a->wrapped = 0;
        a->freeend = QVMP_PREREAD_BYTES;
    }
    return take;
}

// Bytes of the stream read already and not yet taken: in the read-ahead
// area, or a unit header held for a receive (sockrecv_progress).
bool holds_unread(const qvmp_proc *p) {
    auto *a = static_cast<const qvmp_preread *>(p->sockring);
    return (a && a->avail > 0) || (p->flags & QVMP_PROC_TCPHELD);
}

// ---- reading ----

// The block size of reads after a refusal for want of socket buffers:
// VXMPI_WINBUFFIXSIZE (default 65536), read at the first refusal; a value of
// 0 or less ends the process.
long winbuf_block() {
    static long size = 0;
    if (size > 0) return size;
    const long n = qvmp::env::integer(qvmp::env::Var::VXMPI_WINBUFFIXSIZE);
    if (n <= 0) {
        std::fprintf(stderr, "Hit recv WSAENOBUFS issue - aborting\n");
        std::fflush(stderr);
        qvmp_mark_ended(qvmp::ctl::ENDED_ERROR);
        std::exit(1);
    }
    size = n;
    return size;
}

// A read the kernel refused for want of buffers (ENOBUFS), retried in
// smaller blocks until len bytes are in.  The bytes read; 0 at the end of the
// stream (errno 0); -1 with errno when nothing could be read now (EAGAIN,
// EINTR) or on failure.  A refusal or a would-block after some bytes returns
// those, the rest coming on a later pass.
long read_in_blocks(qvmp_proc *p, char *buf, long len) {
    const long size = winbuf_block();
    const long block = size < len ? size : len;
    if (qvmp_flags.transport_trace) {
        std::printf("Hit recv WSAENOBUFS issue, trying smaller blocks (%ld bytes)\n", block);
        std::fflush(stdout);
    }
    long done = 0;
    while (done < len) {
        const long want = len - done < block ? len - done : block;
        errno = 0;
        long n = qvmp_sockread_raw(p, buf + done, want);
        if (n > 0) {
            done += n;
            continue;
        }
        const int err = n < 0 ? errno : 0;
        const bool later = n == 0 || err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
        if (done > 0 && err == ENOBUFS) {
            if (qvmp_flags.transport_trace)
                std::printf("Hit recv WSAENOBUFS issue hit with smaller buffer - but partial read complete\n");
            return done;
        }
        if (done > 0 && later) return done;
        if (!later && qvmp_flags.transport_trace)
            std::printf("Hit recv WSAENOBUFS issue hit with smaller buffer...\n");
        errno = err;
        return n;
    }
    return done;
}

// Set while the readiness check reads the stream of a peer that no receive
// names (serve_quiet).
bool quiet_read = false;

// One read for the receive state: the bytes read, 0 when nothing is there
// now, -1 on failure.  A read refused for want of buffers is retried in
// blocks (read_in_blocks).  A stream that ends or fails ends the job, except
// at a read of a peer no receive names (the peer is only no longer read so),
// in the fault-tolerant mode (the peer is marked broken) and for a quiet end
// during MPI_Finalize when nothing more is expected from the peer.
long sockread(qvmp_proc *p, void *buf, long len) {
    errno = 0;
    long n = qvmp_sockread_raw(p, buf, len);
    if (n < 0 && errno == ENOBUFS) n = read_in_blocks(p, static_cast<char *>(buf), len);
    if (n > 0) {
        eng().activity = 1;
        return n;
    }
    int err = n < 0 ? errno : 0;
    if (n < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) return 0;
    // Nothing here waits for this peer: a peer that finalized or failed is
    // found out as before, by a receive that names it.
    if (quiet_read) {
        p->flags |= QVMP_PROC_QUIETEND;
        p->readable = 0;
        return 0;
    }
    if (neighbour::hamode()) {
        p->readable = -1;
        return 0;
    }
    // A process of another job ends its stream when it finalizes; unless a
    // receive names it, that is no failure (its stream is closed here, which
    // also ends its own wait for this side's end).
    const bool other_job = p->world && p->world != qvmp_world_first() && n == 0 && err == 0;
    if ((other_job || (in_finalize() && eng().nanysrc == 0)) && peer::nrecv(p) == 0) {
        close(p->sock);
        p->sock = -1;
        p->readable = p->writable = 0;
        return 0;
    }
    if (qvmp_flags.transport_trace)
        std::printf("%d:%d sockread() read(%d,%p,%ld) %d\n", neighbour::jobid(), qvmp_myrank, p->sock, buf, len, err);
    sock::lost(p, "receive", err ? std::strerror(err) : "the peer closed the connection");
}

// Consumes the readable mark (flag 0: only when set) and sets the mode.
int sock_setblocking(qvmp_proc *p, int blocking) {
    if (p->sock < 0) return 0;
    if (!blocking && p->readable <= 0) return 0;
    if (sock::set_mode(p, blocking) != 0) return -1;
    p->readable = 0;
    return 1;
}

// ---- units ----

void sockenv_to_env(const qvmp_sockhdr &h, int seq, qvmp_proc *p, void *body, qvmp_env *e) {
    std::memset(static_cast<qvmp_slotimage *>(e), 0, sizeof(qvmp_slotimage));
    qvmp_env_setlength(e, h.len);
    e->env_cid = h.cid;
    e->env_src = h.src;
    e->env_flags = h.flags;
    e->env_tag = h.tag;
    e->env_seq = seq;
    e->env_req = h.sreq;
    e->env_proc = p;
    e->env_ackslot = -1;
    if (h.len == 0 || h.len > sock::eager_limit()) {
        e->env_ptr = nullptr;
    } else if (h.len > QVMP_SOCK_INLINE) {
        e->env_ptr = body;
    } else {
        std::memcpy(e->env_inline, h.data, static_cast<size_t>(h.len));
        e->env_ptr = e->env_inline;
    }
}

// An envelope (eager data complete, or a start without data) meets the
// posted receives or goes to the store.
int consume_env(qvmp_proc *p, const qvmp_sockhdr &h, int seq) {
    void *body = p->tcp_rbody;
    p->tcp_rbody = nullptr; // the envelope owns it from here
    qvmp_req *r = qvmp_reqmatch(h.cid, h.src, h.tag, h.flags & SOCKHDR_CLASS);
    if (r) {
        if (r->rq_proc != p) garbage(p, "source rank names another process");
        qvmp_env env;
        sockenv_to_env(h, seq, p, body, &env);
        return qvmp_sockrecvenv(r, &env, 0);
    }
    qvmp_env *e = nullptr;
    if (qvmp_bufenv_get(&e) != 0) {
        QVMP_FREE(body);
        return -1;
    }
    sockenv_to_env(h, seq, p, body, e);
    if (!qvmp_bufadd(e, neighbour::cid2comm(h.cid), 0)) {
        QVMP_FREE(body);
        qvmp_bufenv_put(e);
        return -1;
    }
    return 0;
}

int consume_starthdr(qvmp_proc *p, const qvmp_sockhdr &h, qvmp_sockunit kind) {
    check_source(p, h);
    if (kind == qvmp_sockunit::start_eager) {
        void *body = std::malloc(static_cast<size_t>(h.len));
        if (!body) {
            if (qvmp_flags.transport_trace)
                std::printf("%d:%d consume_starthdr() malloc(%ld) err\n", neighbour::jobid(), qvmp_myrank,
                            static_cast<long>(h.len));
            return -1;
        }
        std::memcpy(body, h.data, QVMP_SOCK_INLINE);
        p->tcp_rbody = body;
        return 0;
    }
    p->tcp_rcount = 0;
    int seq = peer::recvseq(p)++;
    switch (kind) {
    case qvmp_sockunit::cancel: {
        qvmp_slotimage slot{};
        qvmp_env_setlength(&slot, h.len);
        slot.env_cid = h.cid;
        slot.env_src = h.src;
        slot.env_tag = h.tag;
        slot.env_flags = h.flags;
        std::memcpy(slot.env_inline, h.data, static_cast<size_t>(h.len));
        slot.env_req = h.sreq;
        slot.env_seq = seq;
        slot.env_proc = p;
        slot.env_ptr = nullptr;
        return qvmp_recvcancel(&slot, p) < 0 ? -1 : 0;
    }
    case qvmp_sockunit::brk: return qvmp_break_comm(h.cid, h.src, p);
    case qvmp_sockunit::cancel_reply: {
        qvmp_req *r = named_request(p, h.rreq, RQ_KIND_RECV, RQ_BODY);
        if (!r || !(r->rq_flags & RQ_CANCELREPLY)) garbage(p, "cancel reply names no waiting request");
        r->rq_x.seq = seq;
        long n = r->rq_len < h.len ? r->rq_len : static_cast<long>(h.len);
        if (n > 0) std::memcpy(r->rq_data, h.data, static_cast<size_t>(n));
        r->rq_x.done = r->rq_len;
        return complete(r, "consume_starthdr");
    }
    default: return consume_env(p, h, seq);
    }
}

int consume_ackhdr(qvmp_proc *p, const qvmp_sockhdr &h) {
    p->tcp_rcount = 0;
    qvmp_req *r = named_request(p, h.sreq, RQ_KIND_SEND, RQ_ACKSTEP);
    // A long message's receiver asks for the part of its body it keeps
    // (sock::body_want): the body ends there.
    const long limit = sock::eager_limit();
    const bool body = r && r->rq_len > limit;
    if (!r || (body ? h.len > r->rq_len || h.len <= limit : h.len != r->rq_len))
        garbage(p, "acknowledgement names no waiting send");
    eng().activity = 1;
    r->rq_peerreq = h.rreq;
    if (!body) return complete(r, "consume_ackhdr");
    r->rq_len = h.len;
    qvmp_req_to_sendwait(r, p);
    r->rq_x.done = 0;
    r->rq_state = RQ_BODY;
    return 0;
}

int consume_proxyhdr(qvmp_proc *p, const qvmp_sockhdr &h) {
    qvmp_req *r = named_request(p, h.rreq, RQ_KIND_RECV, RQ_BODY);
    if (!r || sock::body_want(r) != h.len) garbage(p, "body names no waiting receive");
    if (r->rq_data == r->rq_buf && r->rq_len > 0 && !dt::contig(r->rq_dtype) && own_body(r) != 0) return -1;
    long keep = qvmp_recv_keep(r);
    std::memcpy(r->rq_data, h.data, static_cast<size_t>(keep < QVMP_SOCK_INLINE ? keep : QVMP_SOCK_INLINE));
    p->tcp_rbody = r->rq_data;
    p->tcp_rreq = r;
    return 0;
}

int consume_proxy(qvmp_proc *p) {
    qvmp_req *r = p->tcp_rreq;
    p->tcp_rreq = nullptr;
    p->tcp_rbody = nullptr;
    qvmp_engine &e = eng();
    if (e.tcp_nlong > 0) e.tcp_nlong--;
    if (!r) return 0; // its receive went away while the body streamed in
    r->rq_x.done = r->rq_len;
    return complete(r, "consume_proxy");
}

// Where the next body bytes go: the eager buffer, the receiving request's
// data (while that request still waits for them), or nowhere.  *keep is how
// many bytes of the unit's data the target takes; the rest are dropped.
char *body_target(qvmp_proc *p, bool body_unit, long len, long *keep) {
    *keep = len;
    if (!body_unit) return static_cast<char *>(p->tcp_rbody);
    qvmp_req *r = p->tcp_rreq;
    if (r && qvmp_req_lookup_active(qvmp_req_handle(r)) == r && r->rq_state == RQ_BODY && r->rq_proc == p) {
        *keep = qvmp_recv_keep(r);
        return static_cast<char *>(p->tcp_rbody);
    }
    p->tcp_rreq = nullptr;
    p->tcp_rbody = nullptr;
    return nullptr;
}

const qvmp_sockhdr checked_header(qvmp_proc *p, qvmp_sockunit *kind) {
    qvmp_sockhdr h;
    qvmp_sockhdr_decode(p->tcp_rhdr, h);
    if (const char *why = qvmp_sockhdr_check(h, sock::eager_limit(), kind)) garbage(p, why);
    return h;
}

// The units a read of a peer that no receive names takes: messages, which
// go to the store as any early message does, and requests to cancel.  Any
// other (a break notice above all, which must not overtake the receives
// that the peer's messages before it are for) waits for a receive.
bool quiet_kind(qvmp_sockunit kind) {
    switch (kind) {
    case qvmp_sockunit::start_inline:
    case qvmp_sockunit::start_eager:
    case qvmp_sockunit::start_rendezvous:
    case qvmp_sockunit::cancel: return true;
    default: return false;
    }
}

// One receive step on the peer's stream: completes at most one unit.
int sockrecv_progress(qvmp_proc *p) {
    bool fresh = false;
    int rc = 0;
    qvmp_sockunit kind;
    qvmp_sockhdr h;
    const bool held = (p->flags & QVMP_PROC_TCPHELD) != 0;
    if (held || p->tcp_rcount < QVMP_SOCKHDR_BYTES) {
        if (!held) {
            long n = sockread(p, p->tcp_rhdr + p->tcp_rcount, QVMP_SOCKHDR_BYTES - p->tcp_rcount);
            if (n <= 0) return static_cast<int>(n);
            p->tcp_rcount += n;
            if (p->tcp_rcount < QVMP_SOCKHDR_BYTES) return 0;
        }
        h = checked_header(p, &kind);
        if (quiet_read && !quiet_kind(kind)) {
            p->flags |= QVMP_PROC_TCPHELD;
            return 0;
        }
        p->flags &= ~QVMP_PROC_TCPHELD;
        switch (kind) {
        case qvmp_sockunit::ack: return consume_ackhdr(p, h);
        case qvmp_sockunit::body: rc = consume_proxyhdr(p, h); break;
        default: rc = consume_starthdr(p, h, kind); break;
        }
        if (rc < 0 || !qvmp_sockunit_has_data(kind)) return rc;
        fresh = true;
    } else {
        h = checked_header(p, &kind);
    }
    const bool body_unit = kind == qvmp_sockunit::body;
    const long total = QVMP_SOCKHDR_LEAD + static_cast<long>(h.len);
    while (p->tcp_rcount < total) {
        long off = p->tcp_rcount - QVMP_SOCKHDR_LEAD;
        long want = total - p->tcp_rcount;
        long keep = 0;
        char *dst = body_target(p, body_unit, static_cast<long>(h.len), &keep);
        static char discard[QVMP_PREREAD_BYTES];
        if (dst && off >= keep) dst = nullptr;
        if (dst && want > keep - off) want = keep - off;
        if (!dst) want = want < static_cast<long>(sizeof discard) ? want : static_cast<long>(sizeof discard);
        long n = sockread(p, dst ? dst + off : discard, want);
        if (n < 0) return -1;
        if (n == 0) return fresh ? rc : 0; // the rest comes on a later pass
        p->tcp_rcount += n;
    }
    p->tcp_rcount = 0;
    if (body_unit) return consume_proxy(p);
    return consume_env(p, h, peer::recvseq(p)++);
}

// Period and window of the readiness check: the send routines use the first
// pair of MPI_SOCK_ANYSRC, everything else the second.
bool sending_routine() {
    if (qvmp_current_routine == -1) return false;
    int idx = qvmp_code_index(qvmp_current_routine);
    for (int code : {MPI_SEND_CODE, MPI_ISEND_CODE, MPI_SSEND_CODE, MPI_RSEND_CODE, MPI_BSEND_CODE,
                     MPI_ISSEND_CODE, MPI_IRSEND_CODE, MPI_IBSEND_CODE})
        if (idx == qvmp_code_index(code)) return true;
    return false;
}

std::vector<pollfd> poll_set;
std::vector<qvmp_proc *> poll_peers;
// The watched peers that no receive names (qvmp_check_sock_ready).
std::vector<qvmp_proc *> quiet_peers;

// A peer that no receive here names may still wait for this process: a
// sender that cancels a send asks its receiver and waits for the answer.
// Its stream is watched, then, and read as it arrives: what stands before
// a request to cancel goes to the store, as any early message does, and the
// request is answered.  A peer whose stream ended at such a read, or held
// back a unit that only a receive takes, is not watched so again.
bool watch_quiet(qvmp_proc *p) {
    return peer::nrecv(p) == 0 && p->readable >= 0 && !(p->flags & (QVMP_PROC_QUIETEND | QVMP_PROC_TCPHELD));
}

// The quiet peers are watched one pass in QUIET_POLL_PERIOD: a pass pays
// for them no more than a share of one poll, however many there are, and a
// sender whose stream is writable makes no system call a pass for them.
constexpr unsigned QUIET_POLL_PERIOD = 16;
unsigned quiet_passes = 0;

// Reads one unit of each watched quiet peer found readable.
int serve_quiet() {
    int rc = 0;
    for (qvmp_proc *p : quiet_peers) {
        // The pass may have started a receive naming it, or closed it.
        if (p->readable <= 0 || p->sock < 0 || peer::nrecv(p) > 0) continue;
        quiet_read = true;
        rc = qvmp_sockrecv_proc(p, 0);
        quiet_read = false;
        if (rc != 0) break;
    }
    quiet_peers.clear();
    return rc;
}

} // namespace

long qvmp::sock::body_want(const qvmp_req *r) {
    const long limit = eager_limit();
    if (r->rq_len <= limit) return r->rq_len;
    long keep = qvmp_recv_keep(r);
    return keep > limit ? keep : limit + 1;
}

long qvmp::sock::eager_limit() { return qvmp_tcp_lsize > QVMP_TCP_LSIZE_MIN ? qvmp_tcp_lsize : QVMP_TCP_LSIZE_MIN; }

void qvmp::sock::lost(qvmp_proc *p, const char *what, const char *detail) {
    qvmp_bug("TCP stream of rank %d (pid %ld, socket %d): %s: %s", p->rank, static_cast<long>(p->pid),
             p->sock, what, detail);
}

void qvmp_sockhdr_decode(const unsigned char in[QVMP_SOCKHDR_BYTES], qvmp_sockhdr &h) {
    h.flags = get16(in + 0);
    h.src = get16(in + 2);
    h.cid = static_cast<int32_t>(get32(in + 4));
    h.len = static_cast<int64_t>(get64(in + 8));
    h.rreq = get64(in + 16);
    h.sreq = get64(in + 24);
    h.tag = static_cast<int32_t>(get32(in + 32));
    std::memcpy(h.data, in + 36, QVMP_SOCK_INLINE);
}

const char *qvmp_sockhdr_check(const qvmp_sockhdr &h, long eager_limit, qvmp_sockunit *kind) {
    constexpr uint16_t known = SOCKHDR_SYNC | SOCKHDR_ACK | SOCKHDR_BODY | SOCKHDR_CANCEL |
                               SOCKHDR_CANCELREPLY | SOCKHDR_BREAK;
    const uint16_t bits = h.flags & static_cast<uint16_t>(~SOCKHDR_CLASS);
    if (bits & ~known) return "unknown flag bits";
    if (h.len < 0 || h.len > QVMP_SOCK_MAXLEN) return "message length out of range";
    const uint16_t k = bits & static_cast<uint16_t>(~SOCKHDR_SYNC);
    if (k & (k - 1)) return "more than one unit kind";
    if ((bits & SOCKHDR_SYNC) && k) return "acknowledgement wanted on a unit that is not a start";
    switch (k) {
    case 0:
        *kind = h.len <= QVMP_SOCK_INLINE ? qvmp_sockunit::start_inline
                : h.len <= eager_limit    ? qvmp_sockunit::start_eager
                                          : qvmp_sockunit::start_rendezvous;
        return nullptr;
    case SOCKHDR_ACK: *kind = qvmp_sockunit::ack; return nullptr;
    case SOCKHDR_BODY:
        if (h.len <= eager_limit) return "body of a message within the eager limit";
        *kind = qvmp_sockunit::body;
        return nullptr;
    case SOCKHDR_CANCEL:
        if (h.len != static_cast<int64_t>(sizeof(int))) return "cancel request without its sequence number";
        *kind = qvmp_sockunit::cancel;
        return nullptr;
    case SOCKHDR_CANCELREPLY:
        if (h.len > QVMP_SOCK_INLINE) return "cancel reply longer than its inline field";
        *kind = qvmp_sockunit::cancel_reply;
        return nullptr;
    default:
        if (h.len > QVMP_SOCK_INLINE) return "break notice longer than its inline field";
        *kind = qvmp_sockunit::brk;
        return nullptr;
    }
}

int (*qvmp_sock_readfault)(const qvmp_proc *p, long asked) = nullptr;

extern "C" long qvmp_sockread_raw(qvmp_proc *p, void *buf, long len) {
    auto *a = static_cast<qvmp_preread *>(p->sockring);
    char *b = static_cast<char *>(buf);
    // A refusal a test asks for stands for the system call's own.
    auto refused = [p](long asked) {
        if (!qvmp_sock_readfault) return false;
        int e = qvmp_sock_readfault(p, asked);
        if (e) errno = e;
        return e != 0;
    };
    if (!a) {
        if (refused(len)) return -1;
        ssize_t n = recv(p->sock, b, static_cast<size_t>(len), 0);
        if (n == 0) errno = 0;
        return n;
    }
    long got = drain(a, b, len);
    if (got == len) return got;
    // The area is empty now: one gather read takes the rest and fills it.
    long want = len - got;
    iovec iov[2] = {{b + got, static_cast<size_t>(want)}, {a->data, static_cast<size_t>(QVMP_PREREAD_BYTES)}};
    const int niov = want < QVMP_PREREAD_MAXWANT ? 2 : 1;
    if (refused(niov == 2 ? want + QVMP_PREREAD_BYTES : want)) return got > 0 ? got : -1;
    ssize_t n = readv(p->sock, iov, niov);
    if (n < 0) return got > 0 ? got : -1;
    if (n == 0) {
        if (got == 0) errno = 0;
        return got;
    }
    if (n > want) {
        long surplus = n - want;
        if (surplus > QVMP_PREREAD_BYTES) qvmp_bug("error in pre-read of socket (%d)", p->sock);
        a->rpos = 0;
        a->avail = a->wpos = static_cast<uint32_t>(surplus);
        a->freeend = static_cast<uint32_t>(QVMP_PREREAD_BYTES - surplus);
        a->freefront = a->wrapped = 0;
        return len;
    }
    return got + n;
}

extern "C" int qvmp_sockrecv_proc(qvmp_proc *p, int blocking) {
    int rc = sock_setblocking(p, blocking);
    return rc <= 0 ? rc : sockrecv_progress(p);
}

extern "C" int qvmp_sockrecv_req(qvmp_req *r, int blocking) { return qvmp_sockrecv_proc(r->rq_proc, blocking); }

extern "C" int qvmp_sockrecvenv(qvmp_req *r, qvmp_env *e, int fromstore) {
    if (r->rq_state != RQ_STARTED) {
        if (qvmp_flags.transport_trace)
            std::printf("%d:%d qvmp_sockrecvenv() req state %d\n", neighbour::jobid(), qvmp_myrank, r->rq_state);
        return -1;
    }
    const long limit = sock::eager_limit();
    qvmp_proc *p = e->env_proc;
    eng().activity = 1;
    long cap = r->rq_len;
    long len = qvmp_env_length(e);
    r->rq_len = len;
    r->rq_x.seq = e->env_seq;
    r->rq_replyreq = e->env_req;
    r->rq_x.done = 0;
    auto release = [&]() {
        if (fromstore) {
            qvmp_bufrem(e);
        } else if (e->env_ptr && e->env_ptr != e->env_inline) {
            QVMP_FREE(e->env_ptr);
            e->env_ptr = nullptr;
        }
    };
    if (r->rq_flags & RQ_PROBE) {
        // A probe leaves the message in the store, data and all.
        if (!fromstore) {
            qvmp_env *copy = nullptr;
            if (qvmp_bufenv_get(&copy) != 0) {
                release();
                return -1;
            }
            std::memcpy(static_cast<void *>(copy), e, sizeof(qvmp_slotimage));
            copy->env_rdmadesc = nullptr;
            if (e->env_ptr == e->env_inline) copy->env_ptr = copy->env_inline;
            if (!qvmp_bufadd(copy, r->rq_comm, 0)) {
                release();
                qvmp_bufenv_put(copy);
                return -1;
            }
        }
        qvmp_req_matched(r, 0);
        return complete(r, "qvmp_sockrecvenv");
    }
    qvmp_recv_fit(r, cap, len, "qvmp_sockrecvenv");
    if (len <= limit) {
        if (qvmp_recv_deliver(r, e->env_ptr, len, p) < 0) return -1;
        bool ack = (e->env_flags & ENV_ACK) != 0;
        release();
        r->rq_x.done = len;
        if (ack) {
            qvmp_req_matched(r, 1);
            r->rq_state = RQ_ACKSTEP;
            return 0;
        }
        qvmp_req_matched(r, 0);
        return complete(r, "qvmp_sockrecvenv");
    }
    if (!(r->rq_flags & RQ_OWNBUF) && !dt::contig(r->rq_dtype) && own_body(r) != 0) return -1;
    if (fromstore) {
        e->env_ptr = nullptr;
        qvmp_bufrem(e);
    }
    qvmp_req_matched(r, 1);
    r->rq_state = RQ_ACKSTEP;
    return 0;
}

extern "C" int qvmp_check_sock_ready(int yield) {
    qvmp_engine &e = eng();
    int timeout = 0;
    if (yield) timeout = 10;
    else if (*qvmp::hooks::tests.delay_ms > 0 && qvmp_current_routine != -1 && (qvmp_current_routine & QVMP_FLAG_TEST))
        timeout = *qvmp::hooks::tests.delay_ms;
    const bool send_family = sending_routine();
    const int period = qvmp_sock_anysrc[send_family ? 0 : 2];
    const int width = qvmp_sock_anysrc[send_family ? 1 : 3];
    bool window = false;
    if (++e.tcp_rotation > period) {
        e.tcp_rotation = 0;
        window = e.nanysrc > 0;
    }
    poll_set.clear();
    poll_peers.clear();
    quiet_peers.clear();
    int ntcp = 0;
    for (int i = 0; i < e.nptable; i++)
        if (e.ptable[i] != e.myproc && peer::method(e.ptable[i]) == QVMP_METHOD_TCP) ntcp++;
    // The window: the next width TCP peers after the cursor.
    int inwin = 0, last = e.tcp_watchcursor;
    int result = 0;
    // Whether the poll waits for a peer a request here waits for, besides
    // the quiet ones (a poll for those alone waits for nothing and gives no
    // processor away).
    bool waited = false;
    const bool quiet_turn = ++quiet_passes % QUIET_POLL_PERIOD == 0;
    for (int step = 1; step <= e.nptable; step++) {
        int idx = (e.tcp_watchcursor + step) % e.nptable;
        qvmp_proc *p = e.ptable[idx];
        if (p == e.myproc || peer::method(p) != QVMP_METHOD_TCP || p->sock < 0) continue;
        bool in_window = window && inwin < width;
        if (in_window) {
            inwin++;
            last = idx;
        }
        bool busy = peer::nsend(p) > 0 || peer::nrecv(p) > 0;
        const bool quiet = quiet_turn && !in_window && watch_quiet(p);
        if (!busy && !in_window) {
            if (!quiet) continue;
        } else if (p->readable < 0 || p->writable < 0) {
            int rc = qvmp_break_proc(p);
            if (rc < 0) return -1;
            result |= rc;
            continue;
        }
        if (quiet) quiet_peers.push_back(p);
        // Read for a request here (a receive, the any-source window, the
        // fault-tolerant watch of a busy peer), or else only as a quiet peer.
        const bool wanted = in_window || peer::nrecv(p) > 0 || (busy && neighbour::hamode());
        short ev = 0;
        if ((wanted || quiet) && p->readable <= 0) {
            if (holds_unread(p)) p->readable = 1;
            else ev |= POLLIN;
        }
        if (busy && p->writable <= 0) ev |= POLLOUT;
        if (!ev) continue;
        waited |= (ev & POLLOUT) || ((ev & POLLIN) && wanted);
        poll_set.push_back(pollfd{p->sock, ev, 0});
        poll_peers.push_back(p);
    }
    if (window && width < ntcp) e.tcp_watchcursor = last;
    if (result) return result;
    if (poll_set.empty()) return quiet_peers.empty() ? 0 : serve_quiet();
    int n = poll(poll_set.data(), poll_set.size(), waited ? timeout : 0);
    if (n == 0) {
        // Nothing ready: the peers we wait for may need this processor.
        if (timeout == 0 && waited) qvmp_give_way();
        return quiet_peers.empty() ? 0 : serve_quiet();
    }
    if (n < 0) {
        if (errno == EINTR) return 0;
        if (qvmp_flags.transport_trace) qvmp_bug("check_sock_ready: %s", std::strerror(errno));
        qvmp_syserr = errno;
        return -1;
    }
    for (size_t k = 0; k < poll_set.size(); k++) {
        short re = poll_set[k].revents;
        qvmp_proc *p = poll_peers[k];
        // An error or hang-up is found out by the read or write it wakes.
        if (re & (POLLIN | POLLHUP | POLLERR)) {
            if (poll_set[k].events & POLLIN) p->readable = 1;
        }
        if (re & (POLLOUT | POLLHUP | POLLERR)) {
            if (poll_set[k].events & POLLOUT) p->writable = 1;
        }
    }
    return quiet_peers.empty() ? 0 : serve_quiet();
}
