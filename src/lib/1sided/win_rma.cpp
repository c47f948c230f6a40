// MPI_Put, MPI_Get and MPI_Accumulate.
//
// Each checks that an access to the target is open and that the target range
// lies inside the target's window, then moves the data by a copy in this
// process (the target itself or a target whose slice is mapped here) or by a
// request to the launcher's one-sided service.  Either way the operation is
// complete when the call returns.
//
// Accumulates to one target serialise on its lock object's reader mutex,
// unless the caller holds the target's exclusive lock.
#include "qvmp/handle_check.h"
#include "qvmp/handles.h"
#include "qvmp/alloc.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/frame.h"
#include "qvmp/op.h"
#include "qvmp/pack.h"
#include "qvmp/shm.h"
#include "qvmp/win.h"
#include "qvmp/win_rdma.h"
#include "qvmp_codes.h"

#include <cstring>
#include <type_traits>

namespace {
using namespace qvmp::os;
namespace W = qvmp::win;

// A live datatype record that is not freed; a handle of another kind or a
// freed record is never read.
bool usable(qvmp_dtype *t) { return qvmp_handle_is(t, QVMP_HANDLE_DTYPE) && t->dt_refcount > 0; }

// The argument checks shared by the three routines (only while checking is
// on), up to the rank.
int common_checks(qvmp_win *w, const void *obuf, long ocount, qvmp_dtype *otype, int target,
                  long disp, long tcount, qvmp_dtype *ttype) {
    if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_win(w)) return bad;
    if (ocount < 0 || tcount < 0) return QVMP_ERR_COUNT_NEG;
    if (!otype || !ttype) return QVMP_ERR_TYPE_NULL;
    if (!usable(otype) || !usable(ttype)) return QVMP_ERR_TYPE;
    if (!(otype->dt_flags & QVMP_DT_COMMITTED) || !(ttype->dt_flags & QVMP_DT_COMMITTED))
        return QVMP_ERR_TYPE_UNCOMMITTED;
    if (qvmp_dtype_null_refused(obuf, ocount, otype)) return QVMP_ERR_BUFFER;
    if (disp < 0) return QVMP_ERR_ARG_NEG;
    if (target != MPI_PROC_NULL && (target < 0 || target >= w->w_size)) return QVMP_ERR_RANK;
    return 0;
}

// What runs whatever the checking setting: the null window, the rank, the
// epoch and the bounds.  *skip is set when there is nothing to do.
int epoch_and_range(qvmp_win *w, int target, long ocount, long disp, long tcount, qvmp_dtype *ttype,
                    long *d, bool *skip) {
    *skip = true;
    if (int bad = qvmp_check_win(w)) return bad;
    if (target == MPI_PROC_NULL) return 0;
    if (target < 0 || target >= w->w_size) return QVMP_ERR_RANK;
    if (ocount == 0 || tcount == 0) return 0;
    const int e = *W::epoch(w, target);
    if (e == 0 || e == QVMP_EPOCH_EXPOSED) return QVMP_ERR_RMA_SYNC;
    if (!ttype) return QVMP_ERR_TYPE_NULL;
    if (int rc = W::check_range(w, target, disp, tcount, ttype, d)) return rc;
    *skip = false;
    return 0;
}

// MPI_Put (Put) and MPI_Get: one road, the direction chosen at compile
// time.  The receiving side must hold what the sending side sends, in whole
// elements of its own type.
template <bool Put>
int put_or_get(std::conditional_t<Put, const void *, void *> obuf, long ocount, qvmp_dtype *otype, int target,
               long disp, long tcount, qvmp_dtype *ttype, qvmp_win *w) {
    if (qvmp_checkerr) {
        if (int rc = common_checks(w, obuf, ocount, otype, target, disp, tcount, ttype)) return rc;
        const long ob = ocount * otype->dt_size, tb = tcount * ttype->dt_size;
        const long sent = Put ? ob : tb, room = Put ? tb : ob;
        const qvmp_dtype *into = Put ? ttype : otype;
        if (sent > room) return QVMP_ERR_TRUNCATE;
        if (into->dt_size > 0 && sent % into->dt_size != 0) return QVMP_ERR_TYPE;
    }
    long d = 0;
    bool skip = false;
    if (int rc = epoch_and_range(w, target, ocount, disp, tcount, ttype, &d, &skip)) return rc;
    if (skip) return 0;
    if (w->w_rdma)
        if (int rc = W::accumadv(w, 0)) return rc;
    if (char *t = W::target_addr(w, target, d)) {
        if constexpr (Put) return qvmp_typecopy(obuf, ocount, otype, t, tcount, ttype);
        else return qvmp_typecopy(t, tcount, ttype, obuf, ocount, otype);
    }
    if (w->w_rdma) {
        const uint64_t taddr = uint64_t(W::info(w, target).ri_base + d);
        if constexpr (Put) return W::rdma_put(obuf, ocount, otype, target, taddr, tcount, ttype, w);
        else return W::rdma_get(obuf, ocount, otype, target, taddr, tcount, ttype, w);
    }
    return W::message_xfer(w, Put ? W::XFER_PUT : W::XFER_GET, obuf, ocount, otype, target, d, tcount, ttype, 0,
                           false);
}

long extent_of(const qvmp_dtype *t) { return t->dt_ub - t->dt_lb; }

int accumulate(const void *obuf, long ocount, qvmp_dtype *otype, int target, long disp, long tcount,
               qvmp_dtype *ttype, qvmp_op *op, qvmp_win *w) {
    qvmp_dtype *tb = nullptr, *ob = nullptr;
    long tblocks = 0, oblocks = 0;
    if (qvmp_checkerr) {
        if (int rc = common_checks(w, obuf, ocount, otype, target, disp, tcount, ttype)) return rc;
        if (int bad = qvmp_check_op(op)) return bad;
        if (!(op->flags & QVMP_OP_PREDEF)) return QVMP_ERR_OP;
        const long obytes = ocount * otype->dt_size, tbytes = tcount * ttype->dt_size;
        if (obytes > tbytes) return QVMP_ERR_TRUNCATE;
        if (ttype->dt_size > 0 && obytes % ttype->dt_size != 0) return QVMP_ERR_TYPE;
        if (qvmp_dtaccucheck(ttype, &tb, &tblocks) || qvmp_dtaccucheck(otype, &ob, &oblocks) || tb != ob)
            return QVMP_ERR_TYPE;
    }
    long d = 0;
    bool skip = false;
    if (int rc = epoch_and_range(w, target, ocount, disp, tcount, ttype, &d, &skip)) return rc;
    if (skip) return 0;
    // The operator must be one of the library's kernels: the target side
    // applies it by kind, never a user function.
    if (qvmp_check_op(op) || !(op->flags & QVMP_OP_PREDEF) || !(op->flags & QVMP_OP_KINDS)) return QVMP_ERR_OP;
    if (ttype->dt_size <= 0 || otype->dt_size <= 0) return QVMP_ERR_TYPE;
    tcount = ocount * otype->dt_size / ttype->dt_size;
    qvmp_dtype *basic = nullptr;
    if (qvmp_dtaccucheck(ttype, &basic, &tblocks) != 0 || !basic || basic->dt_size <= 0) return QVMP_ERR_TYPE;
    if (qvmp_dtaccucheck(otype, &ob, &oblocks) != 0 || ob != basic) return QVMP_ERR_TYPE;
    if (w->w_rdma) {
        // Another process is always reached by RDMA, never through a shared
        // mapping: its own accumulate progress applies what it is sent.
        if (int rc = W::accumadv(w, 0)) return rc;
        return W::acc_remote(obuf, ocount, otype, target, uint64_t(W::info(w, target).ri_base + d), tcount, ttype,
                             w, op, basic, tblocks);
    }
    const bool exclusive = (*W::epoch(w, target) & QVMP_EPOCH_EXCL) != 0;
    if (char *t = W::target_addr(w, target, d)) {
        char *lock = exclusive ? nullptr : W::lock_object(w, target);
        int32_t *mutex = lock ? reinterpret_cast<int32_t *>(lock + LOCK_RMUTEX) : nullptr;
        if (mutex && qvmp_lock(mutex) != 0) return QVMP_ERR_INTERN;
        int rc = W::acc_local(obuf, ocount, otype, t, tcount, ttype, op, basic);
        if (mutex) qvmp_unlock(mutex);
        return rc;
    }
    return W::message_xfer(w, W::XFER_ACC, obuf, ocount, otype, target, d, tcount, ttype,
                           op->flags & QVMP_OP_KINDS, !exclusive);
}

qvmp_comm *errobj(MPI_Win w) { return w ? qvmp_errobj(w) : nullptr; }

} // namespace

namespace qvmp::win {

// Laid out so already: the basic type itself, or any contiguous type over a
// contiguous basic type.
int origin_as_basic(const void *obuf, long ocount, qvmp_dtype *otype, long m, qvmp_dtype *basic, const char **src,
                    char **tmp) {
    *src = static_cast<const char *>(obuf);
    *tmp = nullptr;
    const bool dense = (basic->dt_flags & QVMP_DT_CONTIG) ? (otype->dt_flags & QVMP_DT_CONTIG) != 0 : otype == basic;
    if (dense) return 0;
    const long bytes = extent_of(basic) * m;
    char *copy = static_cast<char *>(QVMP_MALLOC(size_t(bytes > 0 ? bytes : 1)));
    if (!copy) return QVMP_ERR_MALLOC;
    if (int rc = qvmp_typecopy(obuf, ocount, otype, copy, m, basic)) {
        QVMP_FREE(copy);
        return rc;
    }
    *src = *tmp = copy;
    return 0;
}

// The origin data are first laid out as m consecutive elements of the basic
// type (unless they already are), then the target is walked block by block
// and each block combined with the next elements.
int acc_local(const void *obuf, long ocount, qvmp_dtype *otype, void *taddr, long tcount,
              qvmp_dtype *ttype, qvmp_op *op, qvmp_dtype *basic) {
    const long m = tcount * ttype->dt_size / basic->dt_size;
    const long bext = extent_of(basic);
    const char *src = nullptr;
    char *tmp = nullptr;
    if (int rc = origin_as_basic(obuf, ocount, otype, m, basic, &src, &tmp)) return rc;
    int rc = 0;
    if ((ttype->dt_flags & QVMP_DT_CONTIG) || ttype == basic) {
        rc = qvmp_op_apply(op, const_cast<char *>(src), taddr, m, basic);
    } else {
        const int cap = ttype->dt_depth + 2;
        dt_block_frame stack[10];
        dt_block_frame *frames = cap <= 10 ? stack
                                           : static_cast<dt_block_frame *>(QVMP_MALLOC(sizeof(dt_block_frame) * size_t(cap)));
        if (!frames) rc = QVMP_ERR_MALLOC;
        dt_block_iter it;
        if (rc == 0) qvmp_dt_block_start(&it, frames, cap, taddr, tcount, ttype);
        const int mode = (basic->dt_flags & QVMP_DT_CONTIG) ? 0 : 1;
        long done = 0;
        while (rc == 0) {
            void *blk = nullptr;
            long len = qvmp_dt_block_next(&it, &blk, mode);
            if (len == 0) break;
            if (len < 0) {
                rc = QVMP_ERR_INTERN;
                break;
            }
            long n = len / bext;
            if (done + n > m) n = m - done;
            if (n > 0) rc = qvmp_op_apply(op, const_cast<char *>(src) + done * bext, blk, n, basic);
            done += n;
            if (done >= m) break;
        }
        if (frames != stack) QVMP_FREE(frames);
    }
    QVMP_FREE(tmp);
    return rc;
}

} // namespace qvmp::win

extern "C" {

int TMPI_LONG_Put(const void *origin_addr, long origin_count, MPI_Datatype origin_datatype, int target_rank,
                  MPI_Aint target_disp, long target_count, MPI_Datatype target_datatype, MPI_Win win) {
    qvmp::ImplFrame f(MPI_PUT_CODE);
    int rc = put_or_get<true>(origin_addr, origin_count, origin_datatype, target_rank, target_disp, target_count,
                 target_datatype, win);
    return f.leave(errobj(win), rc);
}

int TMPI_LONG_Get(void *origin_addr, long origin_count, MPI_Datatype origin_datatype, int target_rank,
                  MPI_Aint target_disp, long target_count, MPI_Datatype target_datatype, MPI_Win win) {
    qvmp::ImplFrame f(MPI_GET_CODE);
    int rc = put_or_get<false>(origin_addr, origin_count, origin_datatype, target_rank, target_disp, target_count,
                 target_datatype, win);
    return f.leave(errobj(win), rc);
}

int TMPI_LONG_Accumulate(const void *origin_addr, long origin_count, MPI_Datatype origin_datatype,
                         int target_rank, MPI_Aint target_disp, long target_count,
                         MPI_Datatype target_datatype, MPI_Op op, MPI_Win win) {
    qvmp::ImplFrame f(MPI_ACCUMULATE_CODE);
    int rc = accumulate(origin_addr, origin_count, origin_datatype, target_rank, target_disp, target_count,
                        target_datatype, op, win);
    return f.leave(errobj(win), rc);
}

} // extern "C"
