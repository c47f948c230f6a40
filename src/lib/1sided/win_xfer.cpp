// The roads of one-sided operations to a target: the shared mapping of a
// target's slice, or a request in message form to the launcher's one-sided
// service, which maps every slice of the host and applies the operation.
//
// A request is one message to the daemon peer: the 64-byte header, the
// target datatype's signature and (put, accumulate) the packed origin data
// (qvmp/onesided.h).  The reply request is put on the active list before the
// message leaves, and the message names it, so the service's reply completes
// it: empty for put, accumulate and a lock grant, the target data for a get.
#include "qvmp/alloc.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/dtype.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/mt.h"
#include "qvmp/pack.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/req.h"
#include "qvmp/req/transport.h"
#include "qvmp/win.h"
#include "qvmp/startup/world.h"

#include <atomic>
#include <cstring>

namespace {
using namespace qvmp::os;

constexpr uint64_t HIGH_PUT = 0x23ull << 32; // daemon, one-sided, update
constexpr uint64_t HIGH_GET = 0x13ull << 32; // daemon, one-sided, read
constexpr uint64_t HIGH_LOCK = 0x7ull << 32;
constexpr uint64_t HIGH_UNLOCK = 0xbull << 32;

void drop(qvmp_req **rp) {
    if (!*rp) return;
    qvmp_reqclean(*rp);
    *rp = nullptr;
}

// Sends msg (len bytes) to the daemon for the target and, when a reply is
// wanted, waits for it into (rbuf, rcount, rtype).
// The daemon's inbound fragments (the acknowledgement of a long request,
// the reply) are read by progress only while some request waits for them:
// in a job whose ranks reach no peer through the daemon, only while an
// exchange lasts.
struct DaemonReads {
    DaemonReads() { qvmp_eng->ndaemon++; }
    ~DaemonReads() { qvmp_eng->ndaemon--; }
};

int exchange(qvmp_win *w, int target, void *msg, long len, int tag, uint64_t high, void *rbuf,
             long rcount, qvmp_dtype *rtype, bool want_reply) {
    if (int rc = qvmp_create_mpidproc()) return rc;
    DaemonReads reads;
    qvmp_req *reply = nullptr, *send = nullptr;
    MPI_Status st;
    int rc = 0;
    if (want_reply) {
        rc = qvmp_reqinit(rbuf, rcount, rtype, QVMP_PEER_DAEMON, tag, &w->comm, RQ_KIND_RECV, high, &reply);
        if (rc) return rc;
        reply->rq_src = target;
        reply->rq_proc = qvmp_mpidproc;
        qvmp_req_activate(reply);
    }
    rc = qvmp_reqinit(msg, len, MPI_BYTE, QVMP_PEER_DAEMON, tag, &w->comm, RQ_KIND_SEND, high, &send);
    if (rc == 0) {
        send->rq_src = target;
        send->rq_replyreq = reply ? qvmp_req_handle(reply) : 0;
        send->rq_peerreq = 0;
        rc = qvmp_reqstart(send);
    }
    if (rc == 0) rc = qvmp_mt_wait(&send, &st);
    if (rc == 0 && reply) rc = qvmp_mt_wait(&reply, &st);
    if (rc) {
        drop(&send);
        drop(&reply);
    }
    return rc;
}

void put_header(char *h, int32_t op, int32_t lock, int64_t lockoff, int64_t addr, int64_t count,
                int64_t siglen, int32_t depth) {
    using qvmp::ctl::put32;
    using qvmp::ctl::put64;
    std::memset(h, 0, MH_SIZE);
    put32(h, MH_OP, op);
    put32(h, MH_LOCK, lock);
    put64(h, MH_LOCKOFF, lockoff);
    put64(h, MH_ADDR, addr);
    put64(h, MH_COUNT, count);
    put64(h, MH_SIGLEN, siglen);
    put32(h, MH_DEPTH, depth);
}

} // namespace

namespace qvmp::win {

void barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

char *peer_slice(qvmp_win *w, int rank) {
    qvmp_proc *p = w->comm.procs ? w->comm.procs[rank] : nullptr;
    if (!qvmp::link::shm(p) || !p->slice) return nullptr;
    return static_cast<char *>(p->slice);
}

char *target_addr(qvmp_win *w, int rank, long d) {
    const rank_info &ri = qvmp::win::info(w, rank);
    if (rank == w->comm.rank) return reinterpret_cast<char *>(ri.ri_base) + d;
    char *s = peer_slice(w, rank);
    if (!s || !ri.ri_inshm) return nullptr;
    return s + (ri.ri_base - ri.ri_shmbase) + d;
}

char *lock_object(qvmp_win *w, int rank) {
    const rank_info &ri = qvmp::win::info(w, rank);
    if (!ri.ri_lock) return nullptr;
    if (rank == w->comm.rank) return reinterpret_cast<char *>(ri.ri_lock);
    char *s = peer_slice(w, rank);
    return s ? s + (ri.ri_lock - ri.ri_shmbase) : nullptr;
}

int check_range(qvmp_win *w, int target, long disp, long tcount, qvmp_dtype *t, long *d) {
    const rank_info &ri = qvmp::win::info(w, target);
    long lo = 0, hi = 0, span = 0;
    const long ext = t->dt_ub - t->dt_lb;
    const long tlb = t->dt_dev ? t->dt_dev->dev_true_lb : t->dt_lb;
    const long tub = t->dt_dev ? t->dt_dev->dev_true_ub : t->dt_ub;
    if (__builtin_mul_overflow(disp, long(ri.ri_dispunit), d)) return QVMP_ERR_ARG;
    if (tcount <= 0) return 0;
    if (__builtin_mul_overflow(tcount - 1, ext, &span)) return QVMP_ERR_ARG;
    if (__builtin_add_overflow(*d, tlb + (span < 0 ? span : 0), &lo) ||
        __builtin_add_overflow(*d, tub + (span > 0 ? span : 0), &hi))
        return QVMP_ERR_ARG;
    if (lo < 0 || hi > ri.ri_size) return QVMP_ERR_ARG;
    return 0;
}

int message_xfer(qvmp_win *w, int kind, const void *obuf, long ocount, qvmp_dtype *otype, int target,
                 long d, long tcount, qvmp_dtype *ttype, unsigned opkind, bool serialise) {
    const rank_info &ri = qvmp::win::info(w, target);
    const int mode = kind == XFER_ACC ? SIG_ACCUMULATE : SIG_PUTGET;
    long bytes = 0;
    const uint64_t S = qvmp_dtsigsize(ttype, mode, &bytes);
    const uint64_t L = kind == XFER_GET ? S + 8 : (S + 8 + 31) / 32 * 32;
    // Accumulate data travel as elements of the basic type in their native
    // layout (a value-index pair with its padding), as the kernels read them.
    qvmp_dtype *basic = nullptr;
    long blocks = 0, m = 0;
    if (kind == XFER_ACC) {
        if (qvmp_dtaccucheck(ttype, &basic, &blocks) != 0 || !basic || basic->dt_size <= 0) return QVMP_ERR_TYPE;
        m = ocount * otype->dt_size / basic->dt_size;
    }
    const long D = kind == XFER_GET ? 0
                   : kind == XFER_ACC ? m * (basic->dt_ub - basic->dt_lb)
                                      : ocount * otype->dt_size;
    const long len = long(MH_SIZE + L) + D;
    char *msg = static_cast<char *>(QVMP_CALLOC(1, size_t(len)));
    if (!msg) return QVMP_ERR_MALLOC;
    // The lock object's offset goes with every request: beside the lock
    // lie the window's bounds, against which the service checks the blocks.
    // A window without locks names its bounds object in the control-area
    // field instead (never in RDMA key mode, which has no message form).
    const bool lock = kind == XFER_ACC && serialise && ri.ri_lock != 0;
    const int64_t bounds = ri.ri_lock ? ri.ri_lock : ri.ri_ctl;
    put_header(msg, kind == XFER_ACC ? int32_t(opkind) : 0, lock ? LOCK_SHARED : 0,
               bounds ? bounds - ri.ri_ctlpage : 0, ri.ri_base - ri.ri_ctlpage + d, tcount,
               int64_t(L), ttype->dt_depth);
    int64_t *sig = reinterpret_cast<int64_t *>(msg + MH_SIZE);
    for (uint64_t i = 0; i < (S + 8) / 8; i++) sig[i] = -1;
    int64_t *cursor = sig;
    qvmp_dtsigmake(ttype, mode, &cursor);
    if (reinterpret_cast<char *>(cursor) - reinterpret_cast<char *>(sig) != int64_t(S) || *cursor != -1) {
        QVMP_FREE(msg);
        qvmp_bug("%s: qvmp_dtsigmake error",
                 kind == XFER_PUT ? "MPI_Put" : kind == XFER_GET ? "MPI_Get" : "MPI_Accumulate");
    }
    if (kind == XFER_ACC && D > 0) {
        if (int rc = qvmp_typecopy(obuf, ocount, otype, msg + MH_SIZE + L, m, basic)) {
            QVMP_FREE(msg);
            return rc;
        }
    } else if (D > 0 && qvmp_pack_std(obuf, ocount, otype, msg + MH_SIZE + L, D, 0, 0) != D) {
        QVMP_FREE(msg);
        return QVMP_ERR_BUFFER;
    }
    int rc;
    if (kind == XFER_GET)
        rc = exchange(w, target, msg, len, TAG_GET, HIGH_GET, const_cast<void *>(obuf), ocount, otype, true);
    else
        rc = exchange(w, target, msg, len, TAG_PUT, HIGH_PUT, nullptr, 0, MPI_BYTE, true);
    QVMP_FREE(msg);
    return rc;
}

int message_lock(qvmp_win *w, int target, int type, bool unlock) {
    const rank_info &ri = qvmp::win::info(w, target);
    char msg[MH_SIZE];
    put_header(msg, 0, type, ri.ri_lock - ri.ri_ctlpage, 0, 0, 0, 0);
    // An unlock is answered too: an unlock still on its way through the
    // daemons when the window is freed would release, or wait for ever on,
    // a lock object whose memory another window has taken.
    if (unlock) return exchange(w, target, msg, MH_SIZE, TAG_UNLOCK, HIGH_UNLOCK, nullptr, 0, MPI_BYTE, true);
    return exchange(w, target, msg, MH_SIZE, TAG_LOCK, HIGH_LOCK, nullptr, 0, MPI_BYTE, true);
}

} // namespace qvmp::win
