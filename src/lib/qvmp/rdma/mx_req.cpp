// The MX device's requests: a send or receive of the engine becomes one MX
// send or receive whose match bits carry the envelope (context, class, rank,
// tag), tested each time the engine steps it; probes are MX probes; cancel
// takes back a receive MX has not matched; the blocking transfer and the
// send-and-receive spin on their own MX requests.
//
// Everything MX reports of a message another process sent (its source and
// length) is checked before it names a process or sizes a copy.
#include "qvmp/mx.h"
#include "qvmp/alloc.h"
#include "qvmp/req/engine.h"
#include "qvmp/store/envelope.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/platform.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <cstdlib>
#include <cstring>

namespace {
using namespace qvmp;

qvmp_mx_entries &lib() { return qvmp_mx_dev->mx; }
mx_endpoint_t ep() { return qvmp_mx_dev->endpoint; }

mx_request_t handle_of(qvmp_req *r) { return static_cast<mx_request_t>(r->rq_devreq); }

// The MX address of a connected peer (of the job, or of another job that
// has a record of its own), or null.
const mx_endpoint_addr_t *addr_of(qvmp_proc *p) {
    if (!p || !p->rdma || !qvmp_mx_procs) return nullptr;
    const qvmp_mx_proc *mp = static_cast<const qvmp_mx_proc *>(p->rdma);
    const bool own_job = mp >= qvmp_mx_procs && mp < qvmp_mx_procs + qvmp_mx_nprocs;
    if ((!own_job && p->nenv >= 0) || !mp->connected) return nullptr;
    return &mp->addr;
}

bool delivered(const mx_status_t &st) {
    return st.code == MX_STATUS_SUCCESS || st.code == MX_STATUS_TRUNCATED;
}

// A temporary buffer of the request's byte length for a datatype that is
// not contiguous; false when it cannot be had.
bool own_buffer(qvmp_req *r) {
    if (dt::contig(r->rq_dtype) || r->rq_data != r->rq_buf) return true;
    void *tmp = std::malloc(r->rq_len > 0 ? size_t(r->rq_len) : 1);
    if (!tmp) return false;
    r->rq_data = tmp;
    r->rq_flags |= RQ_OWNBUF;
    return true;
}

void drop_buffer(qvmp_req *r) {
    if (!(r->rq_flags & RQ_OWNBUF)) return;
    std::free(r->rq_data);
    r->rq_data = r->rq_buf;
    r->rq_flags &= ~RQ_OWNBUF;
}

// The message class flag of the blocking operations: the outermost routine's
// class, but 0 for the traffic of MPI_Intercomm_create on its communicator.
int blocking_class(qvmp_comm *comm) {
    if (qvmp_current_routine == -1) return 0;
    int cls = qvmp_msgclass(qvmp_current_routine) & ENV_CLASS_MASK;
    if ((qvmp_current_routine & ~0xffff) == (MPI_INTERCOMM_CREATE_CODE & ~0xffff) && comm == neighbour::current_comm())
        cls = 0;
    return cls;
}

// Tests MX requests until each is done: batches of 100000 tests while the
// spin period lasts, then batches of 5 with a 10 ms sleep after each; one
// pass of the progress engine after every batch that did not finish.
// 0, or QVMP_ERR_INTERN.
int wait_all(mx_request_t *reqs, mx_status_t *sts, int n) {
    bool done[2] = {false, false};
    int left = n;
    const uint64_t start = qvmp_citread();
    bool spun_out = false;
    for (;;) {
        const int batch = spun_out ? 5 : 100000;
        for (int k = 0; k < batch && left > 0; k++) {
            for (int i = 0; i < n; i++) {
                if (done[i]) continue;
                uint32_t result = 0;
                if (lib().test(ep(), &reqs[i], &sts[i], &result) != MX_SUCCESS) return QVMP_ERR_INTERN;
                if (result) {
                    done[i] = true;
                    left--;
                }
            }
        }
        if (left == 0) return 0;
        if (qvmp_progress(0) < 0) return QVMP_ERR_INTERN;
        if (!spun_out) {
            const uint64_t now = qvmp_citread();
            const int64_t spin = qvmp_flags.spin_ticks;
            if (spin >= 0 && (now < start || now - start >= uint64_t(spin))) spun_out = true;
        } else {
            qvmp_usleep(10000);
        }
    }
}

void fill_status(MPI_Status *s, const mx_status_t &st, int truncated) {
    if (!s) return;
    s->MPI_SOURCE = mx::source_of(st.match_info);
    s->MPI_TAG = mx::tag_of(st.match_info);
    s->st_count = st.msg_length;
    s->st_cancelled = 0;
    s->MPI_ERROR = truncated ? QVMP_ERR_TRUNCATE : 0;
}

int post_blocking_recv(void *buf, long len, int rank, int tag, qvmp_comm *comm, mx_request_t *req) {
    if (len < 0 || len > long(QVMP_RDMA_MSG_MAXLEN)) return QVMP_ERR_INTERN;
    const int cls = blocking_class(comm);
    mx_segment_t seg{buf, uint32_t(len)};
    const int t = tag < 0 ? -1 : tag;
    if (lib().irecv(ep(), &seg, 1, mx::recv_bits(comm::cid(comm), cls, rank, t), mx::recv_mask(rank, t), nullptr, req) !=
        MX_SUCCESS)
        return QVMP_ERR_INTERN;
    return 0;
}

int post_blocking_send(const void *buf, long len, int rank, int tag, qvmp_comm *comm, bool sync,
                       mx_request_t *req) {
    if (len < 0 || len > long(QVMP_RDMA_MSG_MAXLEN) || rank < 0 || rank >= comm::size(comm)) return QVMP_ERR_INTERN;
    const mx_endpoint_addr_t *to = addr_of(comm::proc(comm, rank));
    if (!to) return QVMP_ERR_INTERN;
    mx_segment_t seg{const_cast<void *>(buf), uint32_t(len)};
    const uint64_t bits = mx::match_bits(comm::cid(comm), blocking_class(comm), comm::rank(comm), tag);
    if ((sync ? lib().issend : lib().isend)(ep(), &seg, 1, *to, bits, nullptr, req) != MX_SUCCESS)
        return QVMP_ERR_INTERN;
    return 0;
}

} // namespace

extern "C" int qvmp_mx_send(qvmp_req *r) {
    if (!qvmp_mx_dev) return -1;
    if (!r->rq_devreq) {
        if (qvmp_rdma_len_check(r->rq_len, "MX send") != 0) return -1;
        if (!dt::contig(r->rq_dtype)) {
            if (!own_buffer(r)) return -1;
            if (!(r->rq_flags & RQ_PACKED)) {
                const long n = neighbour::pack(r->rq_buf, r->rq_count, r->rq_dtype, r->rq_data, r->rq_len, r->rq_proc);
                if (n != r->rq_len) return -1;
                r->rq_flags |= RQ_PACKED;
            }
        }
        const mx_endpoint_addr_t *to = addr_of(r->rq_proc);
        if (!to || r->rq_len < 0 || r->rq_len > long(QVMP_RDMA_MSG_MAXLEN)) return -1;
        const uint64_t bits = mx::match_bits(r->rq_cid, r->rq_class, r->rq_myrank, r->rq_tag);
        mx_segment_t seg{r->rq_data, uint32_t(r->rq_len)};
        mx_request_t h = nullptr;
        const bool sync = (r->rq_flags & RQ_SYNC) != 0;
        if ((sync ? lib().issend : lib().isend)(ep(), &seg, 1, *to, bits, nullptr, &h) != MX_SUCCESS) return -1;
        r->rq_devreq = h;
    }
    mx_request_t h = handle_of(r);
    mx_status_t st{};
    uint32_t result = 0;
    if (lib().test(ep(), &h, &st, &result) != MX_SUCCESS) return -1;
    if (!result) return 0;
    r->rq_devreq = nullptr;
    if (!delivered(st)) return -1;
    r->rq_state = RQ_COMPLETE;
    return qvmp_reqdone(r, "qvmp_mx_send");
}

extern "C" int qvmp_mx_recv(qvmp_req *r) {
    if (!qvmp_mx_dev) return -1;
    if (!r->rq_devreq) {
        const int src = r->rq_src == MPI_ANY_SOURCE ? -1 : r->rq_src;
        const int tag = r->rq_mtag == MPI_ANY_TAG ? -1 : r->rq_mtag;
        const uint64_t bits = mx::recv_bits(r->rq_cid, r->rq_class, src, tag);
        const uint64_t mask = mx::recv_mask(src, tag);
        if (r->rq_flags & RQ_PROBE) {
            mx_status_t st{};
            uint32_t found = 0;
            if (lib().iprobe(ep(), bits, mask, &st, &found) != MX_SUCCESS) return -1;
            if (!found) return 0;
            const int from = mx::source_of(st.match_info);
            qvmp_proc *p = req_peerproc(r, from);
            if (!p) return -1;
            r->rq_src = from;
            r->rq_proc = p;
            r->rq_len = long(st.msg_length);
            r->rq_mtag = mx::tag_of(st.match_info);
            qvmp_req_matched(r, 0);
            r->rq_state = RQ_COMPLETE;
            return qvmp_reqdone(r, "qvmp_mx_recv");
        }
        if (!own_buffer(r)) return -1;
        if (r->rq_len < 0 || r->rq_len > long(QVMP_RDMA_MSG_MAXLEN)) return -1;
        mx_segment_t seg{r->rq_data, uint32_t(r->rq_len)};
        mx_request_t h = nullptr;
        if (lib().irecv(ep(), &seg, 1, bits, mask, nullptr, &h) != MX_SUCCESS) return -1;
        r->rq_devreq = h;
        if (r->rq_list == RQ_LIST_POSTED && r->rq_src != MPI_ANY_SOURCE && r->rq_proc) qvmp_req_matched(r, 0);
    }
    mx_request_t h = handle_of(r);
    mx_status_t st{};
    uint32_t result = 0;
    if (lib().test(ep(), &h, &st, &result) != MX_SUCCESS) return -1;
    if (!result) return 0;
    r->rq_devreq = nullptr;
    if (!delivered(st)) return -1;
    if (r->rq_list == RQ_LIST_POSTED) {
        const int from = mx::source_of(st.match_info);
        qvmp_proc *p = req_peerproc(r, from);
        if (!p) return -1;
        r->rq_src = from;
        r->rq_proc = p;
        qvmp_req_matched(r, 0);
    }
    r->rq_mtag = mx::tag_of(st.match_info);
    const long room = r->rq_len;
    const long got = long(st.xfer_length) < room ? long(st.xfer_length) : room;
    if (long(st.msg_length) > room) {
        r->rq_flags |= RQ_TRUNC;
        // The temporary buffer holds only what fitted: unpack that here, so
        // that the engine never unpacks the message's full length from it.
        if (r->rq_flags & RQ_OWNBUF) {
            if (got > 0 && neighbour::unpack(r->rq_data, got, r->rq_buf, r->rq_count, r->rq_dtype, r->rq_proc) < 0)
                return -1;
            drop_buffer(r);
        }
    }
    r->rq_len = long(st.msg_length);
    r->rq_state = RQ_COMPLETE;
    return qvmp_reqdone(r, "qvmp_mx_recv");
}

extern "C" int qvmp_mx_test(qvmp_req *r, int clear, int *cancelled) {
    *cancelled = 0;
    if (!r->rq_devreq) {
        *cancelled = 1;
    } else if (r->rq_kind != RQ_KIND_RECV) {
        return 0;
    } else {
        mx_request_t h = handle_of(r);
        uint32_t result = 0;
        if (!qvmp_mx_dev || lib().cancel(ep(), &h, &result) != MX_SUCCESS) return -1;
        if (!result) return 0;
        *cancelled = 1;
        if (clear) r->rq_devreq = nullptr;
    }
    drop_buffer(r);
    return 0;
}

extern "C" int qvmp_mx_xfer(void *buf, long count, void *dtype, int rank, int tag, qvmp_comm *comm, int dir,
                            void *status) {
    if (!qvmp_mx_dev || !comm || !dtype) return QVMP_ERR_INTERN;
    const long len = count * dt::size(static_cast<qvmp_dtype *>(dtype));
    mx_request_t req = nullptr;
    int rc = dir < 0 ? post_blocking_recv(buf, len, rank, tag, comm, &req)
                     : post_blocking_send(buf, len, rank, tag, comm, dir == int(RQ_SYNC), &req);
    if (rc) return rc;
    mx_status_t st{};
    if ((rc = wait_all(&req, &st, 1)) != 0) return rc;
    if (!delivered(st)) return QVMP_ERR_INTERN;
    if (dir < 0) {
        const int truncated = long(st.msg_length) > len;
        fill_status(static_cast<MPI_Status *>(status), st, truncated);
        if (truncated) return QVMP_ERR_TRUNCATE;
    }
    return 0;
}

extern "C" int qvmp_mx_sendrecv(const void *sbuf, long scount, void *sdtype, int dest, int stag, void *rbuf,
                                long rcount, void *rdtype, int source, int rtag, qvmp_comm *comm, void *status) {
    if (!qvmp_mx_dev || !comm || !rdtype || (!sdtype && scount > 0)) return QVMP_ERR_INTERN;
    const long rlen = rcount * dt::size(static_cast<qvmp_dtype *>(rdtype));
    const long slen = sdtype ? scount * dt::size(static_cast<qvmp_dtype *>(sdtype)) : 0;
    mx_request_t reqs[2] = {nullptr, nullptr};
    mx_status_t sts[2] = {};
    if (post_blocking_recv(rbuf, rlen, source, rtag, comm, &reqs[0]) != 0) return QVMP_ERR_INTERN;
    if (post_blocking_send(sbuf, slen, dest, stag, comm, false, &reqs[1]) != 0) {
        uint32_t gone = 0;
        lib().cancel(ep(), &reqs[0], &gone);
        return QVMP_ERR_INTERN;
    }
    if (wait_all(reqs, sts, 2) != 0) return QVMP_ERR_INTERN;
    if (!delivered(sts[0]) || !delivered(sts[1])) return QVMP_ERR_INTERN;
    const int truncated = long(sts[0].msg_length) > rlen;
    fill_status(static_cast<MPI_Status *>(status), sts[0], truncated);
    return truncated ? QVMP_ERR_TRUNCATE : 0;
}

// The engine's steps for peers of a device with its own matching.
extern "C" int qvmp_devsend(qvmp_req *r) {
    return qvmp_rdma_globals.ops.send(r);
}

extern "C" int qvmp_devrecv(qvmp_req *r) {
    return qvmp_rdma_globals.ops.recv(r);
}

extern "C" int qvmp_devcancel(qvmp_req *r, int *cancelled) {
    return qvmp_rdma_globals.ops.test(r, 1, cancelled);
}
