// TCP transport, sending side: the unit header, header-only units and units
// with data, and the send step that takes a request through its states.
//
// One request at a time writes to a stream (the peer's sendowner): it owns
// the stream from its first byte to its last, and while it waits for the
// socket to become writable, so units never interleave and sends leave in the
// order they were started.
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/platform.h"
#include "qvmp/tcp/sock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {
using namespace qvmp;

void put16(unsigned char *b, uint16_t v) {
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char *b, uint32_t v) {
    for (int i = 0; i < 4; i++) b[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char *b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v));
    put32(b + 4, static_cast<uint32_t>(v >> 32));
}

int complete(qvmp_req *r, const char *caller) {
    eng().activity = 1;
    r->rq_state = RQ_COMPLETE;
    return qvmp_reqdone(r, caller);
}

bool is_ack(const qvmp_req *r) { return r->rq_kind == RQ_KIND_RECV && r->rq_state == RQ_ACKSTEP; }
bool long_message(const qvmp_req *r) { return r->rq_len > sock::eager_limit(); }

// Packs a message of 1 to 4 bytes into the inline field.
void pack_inline(qvmp_req *r, qvmp_proc *p, unsigned char *out) {
    long len = r->rq_len;
    if (r->rq_flags & RQ_PACKED) {
        std::memcpy(out, r->rq_data, static_cast<size_t>(len));
        return;
    }
    long n = neighbour::pack(r->rq_buf, r->rq_count, r->rq_dtype, out, QVMP_SOCK_INLINE, p);
    if (n != len)
        qvmp_bug("qvmp_pack (socksendshort): nret %ld != len %ld, %ld, dtype %d", n, len, r->rq_count,
                 dt::flags(r->rq_dtype));
}

// Builds the unit header of the request's current state into the peer's
// send buffer (only before the unit's first byte).
void sockhdr_build(qvmp_req *r, qvmp_proc *p) {
    if (r->rq_myrank < 0 || r->rq_myrank > 0xffff)
        qvmp_bug("TCP transport: rank %d cannot be carried in a unit header", r->rq_myrank);
    if (r->rq_len < 0 || r->rq_len > QVMP_SOCK_MAXLEN)
        qvmp_bug("TCP transport: a message of %ld bytes cannot be carried (at most %lld)", r->rq_len,
                 static_cast<long long>(QVMP_SOCK_MAXLEN));
    qvmp_sockhdr h;
    h.len = r->rq_len;
    h.tag = r->rq_mtag;
    h.cid = r->rq_cid;
    h.src = static_cast<uint16_t>(r->rq_myrank);
    h.flags = static_cast<uint16_t>(r->rq_class & SOCKHDR_CLASS);
    switch (r->rq_state) {
    case RQ_STARTED:
        if (r->rq_flags & RQ_SYNC) h.flags |= SOCKHDR_SYNC;
        h.sreq = qvmp_req_handle(r);
        if (r->rq_flags & RQ_CANCELMSG) {
            h.flags |= SOCKHDR_CANCEL;
            h.sreq = r->rq_replyreq;
        } else if (r->rq_flags & RQ_CANCELREPLY) {
            h.flags |= SOCKHDR_CANCELREPLY;
            h.rreq = r->rq_peerreq;
        } else if (r->rq_flags & RQ_BREAKMSG) {
            h.flags |= SOCKHDR_BREAK;
        }
        if (h.len > 0 && h.len <= QVMP_SOCK_INLINE) pack_inline(r, p, h.data);
        break;
    case RQ_ACKSTEP:
        h.flags |= SOCKHDR_ACK;
        h.len = sock::body_want(r);
        h.rreq = qvmp_req_handle(r);
        h.sreq = r->rq_replyreq;
        break;
    case RQ_BODY:
        h.flags |= SOCKHDR_BODY;
        h.rreq = r->rq_peerreq;
        break;
    default: break;
    }
    qvmp_sockhdr_encode(h, p->tcp_shdr);
}

// A write that moved nothing or failed: 0 to try again later; a broken
// stream ends the job (or, in the fault-tolerant mode, marks the peer).
int write_failed(qvmp_proc *p, const char *what) {
    int err = errno;
    p->writable = 0;
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return 0;
    if (neighbour::hamode()) {
        p->writable = -1;
        return 0;
    }
    if (qvmp_flags.transport_trace)
        std::printf("%d:%d %s() write(%d) errno%d\n", neighbour::jobid(), qvmp_myrank, what, p->sock, err);
    sock::lost(p, "send", std::strerror(err));
}

// Writes the rest of a 40-byte unit with one send; 1 when the unit is out.
int socksendshort(qvmp_req *r, qvmp_proc *p) {
    bool first = p->tcp_ssent == 0;
    long left = QVMP_SOCKHDR_BYTES - p->tcp_ssent;
    ssize_t n = send(p->sock, p->tcp_shdr + p->tcp_ssent, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n <= 0) {
        if (n == 0) errno = EAGAIN;
        return write_failed(p, "socksendshort");
    }
    eng().activity = 1;
    if (first && is_ack(r) && long_message(r)) eng().tcp_nlong++;
    p->tcp_ssent += n;
    return p->tcp_ssent == QVMP_SOCKHDR_BYTES ? 1 : 0;
}

// Non-contiguous data goes out through a stage of the request's own of at
// most this many bytes, packed a piece at a time: a message of any length
// needs no buffer of its length.
constexpr long SEND_STAGE = 1L << 20;

// The message bytes of a send from offset off on, *avail of them at hand:
// contiguous data as they are, anything else packed into the stage when the
// bytes staged so far (rq_x.done) have all been written.  Null when out of
// memory.
const char *send_data(qvmp_req *r, qvmp_proc *, long off, long *avail) {
    if (dt::contig(r->rq_dtype) || (r->rq_flags & RQ_PACKED)) {
        *avail = r->rq_len - off;
        return static_cast<const char *>(r->rq_data) + off;
    }
    long stage = r->rq_len < SEND_STAGE ? r->rq_len : SEND_STAGE;
    if (!(r->rq_flags & RQ_OWNBUF) || r->rq_data == r->rq_buf) {
        void *tmp = std::malloc(static_cast<size_t>(stage > 0 ? stage : 1));
        if (!tmp) return nullptr;
        r->rq_data = tmp;
        r->rq_flags |= RQ_OWNBUF;
    }
    if (off == r->rq_x.done && off < r->rq_len) {
        long n = r->rq_len - off < stage ? r->rq_len - off : stage;
        if (neighbour::dtchunk(r, r->rq_data, n, 0) != n)
            qvmp_bug("qvmp_dtchunk (socksenddata): %ld bytes at %ld of %ld not packed", n, off, r->rq_len);
        r->rq_x.done += n;
    }
    // Every piece but the last is a whole stage, so off's piece starts at
    // off rounded down to the stage.
    long start = off - off % stage;
    *avail = r->rq_x.done - off;
    return static_cast<const char *>(r->rq_data) + (off - start);
}

// Writes what is left of the first 36 header bytes and the data at hand with
// one gather write; 1 when the unit is out, -1 when the data cannot be packed.
int socksenddata(qvmp_req *r, qvmp_proc *p) {
    long total = QVMP_SOCKHDR_LEAD + r->rq_len;
    long sent = p->tcp_ssent;
    long off = sent < QVMP_SOCKHDR_LEAD ? 0 : sent - QVMP_SOCKHDR_LEAD;
    long avail = 0;
    const char *data = send_data(r, p, off, &avail);
    if (!data) return -1;
    iovec iov[2];
    int cnt = 0;
    if (sent < QVMP_SOCKHDR_LEAD)
        iov[cnt++] = {p->tcp_shdr + sent, static_cast<size_t>(QVMP_SOCKHDR_LEAD - sent)};
    if (avail > 0) iov[cnt++] = {const_cast<char *>(data), static_cast<size_t>(avail)};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(cnt);
    ssize_t n = sendmsg(p->sock, &m, MSG_NOSIGNAL);
    if (n <= 0) {
        if (n == 0) errno = EAGAIN;
        return write_failed(p, "socksenddata");
    }
    eng().activity = 1;
    p->tcp_ssent += n;
    return p->tcp_ssent == total ? 1 : 0;
}

// Where the request goes once its unit is out.
int unit_written(qvmp_req *r, qvmp_proc *p) {
    long limit = sock::eager_limit();
    switch (r->rq_state) {
    case RQ_STARTED:
        if (r->rq_len <= limit && !(r->rq_flags & RQ_SYNC)) {
            r->rq_flags |= RQ_EAGERDONE;
            return complete(r, "qvmp_socksend");
        }
        // Rendezvous, or synchronous: the acknowledgement comes back.
        qvmp_req_to_recvwait(r, p);
        r->rq_state = RQ_ACKSTEP;
        return 0;
    case RQ_ACKSTEP:
        if (r->rq_len > limit) {
            qvmp_req_to_recvwait(r, p);
            r->rq_x.done = 0;
            r->rq_state = RQ_BODY;
            return 0;
        }
        return complete(r, "qvmp_socksend");
    case RQ_BODY: return complete(r, "qvmp_socksend");
    default:
        if (qvmp_flags.transport_trace)
            std::printf("%d:%d qvmp_socksend() bad state %d\n", neighbour::jobid(), qvmp_myrank, r->rq_state);
        return -1;
    }
}
} // namespace

void qvmp_sockhdr_encode(const qvmp_sockhdr &h, unsigned char out[QVMP_SOCKHDR_BYTES]) {
    put16(out + 0, h.flags);
    put16(out + 2, h.src);
    put32(out + 4, static_cast<uint32_t>(h.cid));
    put64(out + 8, static_cast<uint64_t>(h.len));
    put64(out + 16, h.rreq);
    put64(out + 24, h.sreq);
    put32(out + 32, static_cast<uint32_t>(h.tag));
    std::memcpy(out + 36, h.data, QVMP_SOCK_INLINE);
}

int qvmp::sock::set_mode(qvmp_proc *p, int blocking) {
    if (p->tcp_blocking == blocking) return 0;
    if (qvmp_set_nonblocking(p->sock, blocking) != 0) return -1;
    p->tcp_blocking = blocking;
    return 0;
}

extern "C" int qvmp_socksend(qvmp_req *r, int blocking) {
    qvmp_proc *p = r->rq_proc;
    if (p->sock < 0) sock::lost(p, "send", "the connection is closed");
    qvmp_req *&owner = peer::sendowner(p);
    if (owner && owner != r) return 0;
    if (!blocking) {
        if (p->writable <= 0) {
            owner = r;
            return 0;
        }
        if (sock::set_mode(p, 0) != 0) return -1;
    } else if (sock::set_mode(p, 1) != 0) {
        return -1;
    }
    if (p->writable++ > qvmp_sock_exw) p->writable = 0;
    bool fresh = p->tcp_ssent == 0;
    bool header_only = (r->rq_state == RQ_STARTED && (r->rq_len <= QVMP_SOCK_INLINE || long_message(r))) ||
                       r->rq_state == RQ_ACKSTEP;
    // Only so many long bodies stream in at once: the acknowledgement that
    // would start one more waits until one has arrived.
    if (fresh && is_ack(r) && long_message(r) && qvmp_tcp_corecvlimit > 0 &&
        eng().tcp_nlong >= qvmp_tcp_corecvlimit) {
        if (owner == r) owner = nullptr;
        return 0;
    }
    if (fresh) sockhdr_build(r, p);
    int rc = header_only ? socksendshort(r, p) : socksenddata(r, p);
    if (rc < 0) return -1;
    if (rc == 0) {
        // The unit waits for the socket, and holds the stream: the sends
        // behind it neither cut in nor overtake it.
        owner = r;
        return 0;
    }
    owner = nullptr;
    p->tcp_ssent = 0;
    return unit_written(r, p);
}
