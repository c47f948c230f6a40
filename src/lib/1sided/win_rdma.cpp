// One-sided communication in RDMA key mode: the window layout, the transfer
// engine (chunked RDMA reads and writes, staged or pinned, whose descriptors
// the device completes: qvmp/rdma/rdma_proto.h), the lock protocol over
// 64-bit atomics, put and get by RDMA, accumulates by read-modify-write or
// through the accumulate queue and its progress, and the notice loops of
// post, start, complete and wait.
//
// Peers write into this rank's control area (slots, busy words, lock words);
// whatever a slot, a block list or a data message claims is checked against
// this rank's own window before anything is written.
#include "qvmp/alloc.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/startup/op_record.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/pack.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/progress.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/win.h"
#include "qvmp/win_rdma.h"

#include <atomic>
#include <cstring>

extern "C" int qvmp_rdma_progress(int);

using qvmp::hooks::messages;

namespace qvmp::win {
int (*rdma_pass)(int) = nullptr;
}

namespace {
using namespace qvmp::os;
namespace W = qvmp::win;

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

constexpr size_t round8(size_t n) { return (n + 7) & ~size_t(7); }

// A progress pass of the engine, and of the RDMA transport even when the
// engine has no request of its own to advance: one-sided transfers and
// atomics complete only through the device's completions.
int pass_progress() {
    if (W::rdma_pass) return W::rdma_pass(0);
    const int rc = qvmp_progress(0);
    if (rc < 0) return rc;
    return g().nwaiting > 0 && qvmp_rdma_progress(0) < 0 ? -1 : 0;
}
int pass_rdma() { return W::rdma_pass ? W::rdma_pass(0) : qvmp_rdma_progress(0); }

int32_t load32(const void *p) {
    return std::atomic_ref<int32_t>(*static_cast<int32_t *>(const_cast<void *>(p))).load(std::memory_order_acquire);
}
void store32(void *p, int32_t v) {
    std::atomic_ref<int32_t>(*static_cast<int32_t *>(p)).store(v, std::memory_order_release);
}

qvmp_win_slot *slot_at(qvmp_win *w, int rank) {
    return reinterpret_cast<qvmp_win_slot *>(w->w_ctl + size_t(QVMP_WIN_SLOT_SIZE) * size_t(rank));
}

// A copy of a slot that peers write: the valid word first (acquire), then
// the rest.
qvmp_win_slot read_slot(qvmp_win_slot *s) {
    qvmp_win_slot c{};
    c.ws_valid = std::atomic_ref<int16_t>(s->ws_valid).load(std::memory_order_acquire);
    if (!c.ws_valid) return c;
    c.ws_data = std::atomic_ref<int64_t>(s->ws_data).load(std::memory_order_relaxed);
    c.ws_addr = std::atomic_ref<int64_t>(s->ws_addr).load(std::memory_order_relaxed);
    c.ws_len = std::atomic_ref<int32_t>(s->ws_len).load(std::memory_order_relaxed);
    c.ws_elemext = std::atomic_ref<int32_t>(s->ws_elemext).load(std::memory_order_relaxed);
    c.ws_op = std::atomic_ref<int32_t>(s->ws_op).load(std::memory_order_relaxed);
    c.ws_code = std::atomic_ref<int16_t>(s->ws_code).load(std::memory_order_relaxed);
    return c;
}

void clear_slot(qvmp_win_slot *s) {
    std::atomic_ref<int16_t>(s->ws_valid).store(0, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(s->ws_data).store(0, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(s->ws_addr).store(0, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(s->ws_len).store(0, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(s->ws_elemext).store(0, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(s->ws_op).store(0, std::memory_order_relaxed);
    std::atomic_ref<int16_t>(s->ws_code).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool is_header(const qvmp_win_slot &s) {
    return s.ws_valid && s.ws_len > 0 && s.ws_data && s.ws_addr && s.ws_op && s.ws_elemext && s.ws_code;
}
bool is_marker(const qvmp_win_slot &s) { return s.ws_valid && s.ws_len < 0; }

qvmp_proc *proc_of(qvmp_win *w, int rank) { return w->comm.procs ? w->comm.procs[rank] : nullptr; }

// Waits until a read or atomic may be posted toward P.
int await_room(qvmp_proc *P, qvmp_rdma_peer *rp) {
    for (;;) {
        const bool reads_full = rp && g().nrdatom > 0 && rp->nreads >= g().nrdatom;
        if (!reads_full && g().ops.cansend(P)) return 0;
        if (g().nwaiting == 0) qvmp_bug("Can't post 1sided operation");
        if (pass_rdma() < 0) return QVMP_ERR_INTERN;
    }
}

int get_desc(int type, qvmp_rdmaslot **d) {
    void *e = nullptr;
    if (qvmp_rdmaregion_get(type, &e) != 0 || !e) return QVMP_ERR_INTERN;
    *d = static_cast<qvmp_rdmaslot *>(e);
    return 0;
}

// The operator record of a kind (exactly one kind bit), or null.
qvmp_op *op_of_kind(unsigned kind) {
    switch (kind) {
    case QVMP_OP_MAX: return MPI_MAX;
    case QVMP_OP_MIN: return MPI_MIN;
    case QVMP_OP_SUM: return MPI_SUM;
    case QVMP_OP_PROD: return MPI_PROD;
    case QVMP_OP_LAND: return MPI_LAND;
    case QVMP_OP_LOR: return MPI_LOR;
    case QVMP_OP_LXOR: return MPI_LXOR;
    case QVMP_OP_BAND: return MPI_BAND;
    case QVMP_OP_BOR: return MPI_BOR;
    case QVMP_OP_BXOR: return MPI_BXOR;
    case QVMP_OP_MAXLOC: return MPI_MAXLOC;
    case QVMP_OP_MINLOC: return MPI_MINLOC;
    case QVMP_OP_REPLACE: return MPI_REPLACE;
    default: return nullptr;
    }
}

long extent_of(const qvmp_dtype *t) { return t->dt_ub - t->dt_lb; }
bool contig(const qvmp_dtype *t) { return (t->dt_flags & QVMP_DT_CONTIG) != 0; }
bool predef(const qvmp_dtype *t) { return (t->dt_flags & QVMP_DT_PREDEF) != 0; }

// Frames of a block walk: from the stack up to depth 8, else allocated.
struct Frames {
    dt_block_frame stack[10];
    dt_block_frame *f = nullptr;
    int cap = 0;
    explicit Frames(qvmp_dtype *t) {
        cap = t->dt_depth + 2;
        f = cap <= 10 ? stack : static_cast<dt_block_frame *>(QVMP_MALLOC(sizeof(dt_block_frame) * size_t(cap)));
    }
    ~Frames() {
        if (f && f != stack) QVMP_FREE(f);
    }
};

// Density of a derived target: lb and span through the true extent.
int span_of(qvmp_dtype *t, long count, long *lb, long *span, long *density) {
    MPI_Aint tlb = 0, te = 0;
    if (int rc = qvmp::hooks::types.true_extent(t, &tlb, &te)) return rc;
    *lb = tlb;
    *span = extent_of(t) * (count - 1) + te;
    *density = *span > 0 ? t->dt_size * count * 100 / *span : 0;
    return 0;
}

} // namespace

namespace qvmp::win {

char *memkey(qvmp_win *w, int rank) { return reinterpret_cast<char *>(&info(w, rank)) + sizeof(rank_info); }
char *ctlkey(qvmp_win *w, int rank) {
    return memkey(w, rank) + size_t(g().pinhandle_size > 0 ? g().pinhandle_size : 0);
}

qvmp_win *rdma_alloc(int n, int k) {
    const size_t head = round8(sizeof(qvmp_win) + sizeof(int) * size_t(n));
    const size_t stride = round8(sizeof(rank_info) + 2 * size_t(k > 0 ? k : 0));
    const size_t arrays = round8((2 * sizeof(void *) + sizeof(int)) * size_t(n));
    const size_t ctl = qvmp_winctl_size(n);
    char *m = static_cast<char *>(QVMP_CALLOC(1, head + stride * size_t(n) + arrays + ctl));
    if (!m) return nullptr;
    auto *w = reinterpret_cast<qvmp_win *>(m);
    w->w_size = n;
    w->w_infosize = int(stride);
    w->w_epoch = reinterpret_cast<int *>(m + sizeof(qvmp_win));
    w->w_info = reinterpret_cast<rank_info *>(m + head);
    char *a = m + head + stride * size_t(n);
    w->w_accqueue = reinterpret_cast<qvmp_acc_node **>(a);
    w->w_acclast = w->w_accqueue + n;
    w->w_seen = reinterpret_cast<int *>(w->w_acclast + n);
    w->w_ctl = a + arrays;
    w->w_busy = reinterpret_cast<int32_t *>(w->w_ctl + qvmp_winctl_busy(n));
    w->w_lockwords = reinterpret_cast<int64_t *>(w->w_ctl + qvmp_winctl_locks(n));
    return w;
}

int rdma_pin_window(qvmp_win *w, void *base, long size) {
    const int me = w->comm.rank;
    if (size > 0 && qvmp_rdma_pin(base, size_t(size), 0, QVMP_PIN_ONESIDED, nullptr, memkey(w, me)) != 1) {
        qvmp_printf("Unable to pin memory for window");
        return QVMP_ERR_OTHER;
    }
    if (qvmp_rdma_pin(w->w_ctl, qvmp_winctl_size(w->w_size), 0, QVMP_PIN_ONESIDED, nullptr, ctlkey(w, me)) != 1) {
        if (size > 0) qvmp_rdma_unpin(memkey(w, me), QVMP_PIN_ONESIDED);
        qvmp_printf("Unable to pin memory for window");
        return QVMP_ERR_OTHER;
    }
    return 0;
}

int rdma_unpin_window(qvmp_win *w) {
    const int me = w->comm.rank;
    if ((info(w, me).ri_size > 0 && qvmp_rdma_unpin(memkey(w, me), QVMP_PIN_ONESIDED) != 0) ||
        qvmp_rdma_unpin(ctlkey(w, me), QVMP_PIN_ONESIDED) != 0) {
        qvmp_printf("Unable to unpin memory for window");
        return QVMP_ERR_OTHER;
    }
    return 0;
}

int rdma_make_pool(qvmp_win *w) {
    auto *pool = static_cast<qvmp_acc_node *>(QVMP_CALLOC(QVMP_ACC_POOL_NODES, sizeof(qvmp_acc_node)));
    if (!pool) return QVMP_ERR_MALLOC;
    for (int i = 0; i < QVMP_ACC_POOL_NODES; i++) {
        pool[i].an_flags = QVMP_ACC_POOL;
        pool[i].an_next = i + 1 < QVMP_ACC_POOL_NODES ? &pool[i + 1] : nullptr;
    }
    w->w_accpool = pool;
    w->w_accfree = pool;
    return 0;
}

namespace {
void drop_node(qvmp_win *w, qvmp_acc_node *a) {
    void *first = reinterpret_cast<void *>(a->an_slot.ws_data);
    if (a->an_flags & QVMP_ACC_LIST) {
        if (a->an_flags & QVMP_ACC_OWNED) QVMP_FREE(reinterpret_cast<void *>(static_cast<int64_t *>(first)[0]));
        QVMP_FREE(first);
    } else if (a->an_flags & QVMP_ACC_OWNED) {
        QVMP_FREE(first);
    }
    if (a->an_flags & QVMP_ACC_POOL) {
        a->an_flags = QVMP_ACC_POOL;
        a->an_next = w->w_accfree;
        w->w_accfree = a;
    } else {
        QVMP_FREE(a);
    }
}
} // namespace

namespace {
int accnode_release(qvmp_acc_node *a, qvmp_win *w);
}

// Nodes never sent go at once; the node sent last to a target first waits
// for its sends, whose data it may own.
int rdma_free_nodes(qvmp_win *w) {
    int rc = 0;
    for (int t = 0; w->w_accqueue && t < w->w_size; t++) {
        while (qvmp_acc_node *a = w->w_accqueue[t]) {
            w->w_accqueue[t] = a->an_next;
            drop_node(w, a);
        }
        if (qvmp_acc_node *a = w->w_acclast[t]) {
            w->w_acclast[t] = nullptr;
            if (int r = accnode_release(a, w); r && !rc) rc = r;
        }
    }
    QVMP_FREE(w->w_accpool);
    w->w_accpool = w->w_accfree = nullptr;
    return rc;
}

// --- Transfer engine ------------------------------------------------------

int rdma_xfer(void *local, uint64_t remote, long len, int rank, qvmp_win *w, int mode) {
    if (len <= 0) return 0;
    if (rank < 0 || rank >= w->w_size) return QVMP_ERR_INTERN;
    qvmp_proc *P = proc_of(w, rank);
    if (!P) return QVMP_ERR_INTERN;
    qvmp_rdma_peer *rp = qvmp_rdma_peer_of(P);
    const rank_info &R = info(w, rank);
    // The range lies inside what the target registered: its window memory or
    // its control area.
    const int64_t base = mode == XFER_CTL ? R.ri_ctl : R.ri_base;
    const int64_t limit = mode == XFER_CTL ? int64_t(qvmp_winctl_size(w->w_size)) : R.ri_size;
    const int64_t off = int64_t(remote) - base;
    if (off < 0 || len > limit || off > limit - len) {
        qvmp_printf("RDMA one-sided transfer outside the target window: rank %d offset %lld length %ld", rank,
                    static_cast<long long>(off), len);
        return QVMP_ERR_INTERN;
    }
    char *handle = mode == XFER_CTL ? ctlkey(w, rank) : memkey(w, rank);
    const long fragsize = g().fragsize > 0 ? g().fragsize : len;
    const size_t k = size_t(g().pinhandle_size > 0 ? g().pinhandle_size : 0);
    long done = 0;
    while (done < len) {
        if (int rc = await_room(P, rp)) return rc;
        const long chunk = len - done < fragsize ? len - done : fragsize;
        char *l = static_cast<char *>(local) + done;
        qvmp_rdmaslot *d = nullptr;
        const bool big = chunk > g().shortsize;
        if (big) {
            if (get_desc(QVMP_RDMAREGION_FRAGS, &d)) return QVMP_ERR_INTERN;
            for (;;) {
                const int rc = qvmp_rdma_pin(l, size_t(chunk), 0, QVMP_PIN_ONESIDED, nullptr, d->local_handle);
                if (rc == 1) break;
                if (rc < 0 || g().nwaiting == 0) {
                    qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
                    if (rc < 0) return QVMP_ERR_INTERN;
                    qvmp_printf("Unable to pin memory for put/get");
                    return QVMP_ERR_OTHER;
                }
                if (pass_progress() < 0) {
                    qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
                    return QVMP_ERR_INTERN;
                }
            }
            if (k) std::memcpy(d->remote_handle, handle, k);
        } else {
            if (get_desc(QVMP_RDMAREGION_SLOTS, &d)) return QVMP_ERR_INTERN;
            if (mode != XFER_READ) std::memcpy(d->buf, l, size_t(chunk));
            d->remote_handle = handle;
        }
        d->remote_addr = uint64_t(off + done);
        d->local_addr = l;
        d->kind = mode == XFER_READ ? QVMP_RDMA_OS_READ : QVMP_RDMA_OS_WRITE;
        d->length = chunk;
        d->request = &w->w_pending;
        d->peer = P;
        d->ncompletions = 1;
        int rc;
        while ((rc = g().ops.putget(d)) == 0) {
        }
        if (rc < 0) {
            if (big) {
                qvmp_rdma_unpin(d->local_handle, QVMP_PIN_ONESIDED);
                qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
            } else {
                qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
            }
            return QVMP_ERR_INTERN;
        }
        g().nwaiting++;
        w->w_pending++;
        if (mode == XFER_READ && rp) rp->nreads++;
        done += chunk;
    }
    return 0;
}

int rdma_xfer_if(void *local, uint64_t remote, long len, int rank, qvmp_win *w, int mode, int drain) {
    if (!w->w_rdma) return 0;
    if (int rc = rdma_xfer(local, remote, len, rank, w, mode)) return rc;
    return drain ? rdma_drain(w) : 0;
}

int rdma_drain(qvmp_win *w) {
    while (w->w_pending > 0)
        if (pass_progress() < 0) return QVMP_ERR_INTERN;
    return 0;
}

// --- Locks over atomics ------------------------------------------------------

int rdma_atomic(int op, qvmp_win *w, int64_t *operand, int index, int rank) {
    qvmp_proc *P = proc_of(w, rank);
    if (!P || index < 0 || index > 2) return QVMP_ERR_INTERN;
    qvmp_rdma_peer *rp = qvmp_rdma_peer_of(P);
    if (int rc = await_room(P, rp)) return rc;
    qvmp_rdmaslot *d = nullptr;
    if (get_desc(QVMP_RDMAREGION_SLOTS, &d)) return QVMP_ERR_INTERN;
    std::memcpy(d->buf, operand, op == ATOMIC_CAS ? 16 : 8);
    d->kind = op == ATOMIC_CAS ? QVMP_RDMA_OS_CAS : QVMP_RDMA_OS_FADD;
    d->ncompletions = 1;
    d->length = 8;
    // The word's offset in the target's control area, in both offset fields
    // (devices read one or the other).
    d->remote_addr = uint64_t(qvmp_winctl_locks(w->w_size) + 8 * size_t(index));
    d->remote_offset = int64_t(d->remote_addr);
    d->remote_handle = ctlkey(w, rank);
    d->local_addr = operand;
    d->request = &w->w_pending;
    d->peer = P;
    int rc;
    while ((rc = g().ops.atomic(d)) == 0) {
    }
    if (rc < 0) {
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
        return QVMP_ERR_INTERN;
    }
    g().nwaiting++;
    w->w_pending++;
    if (rp) rp->nreads++;
    return 0;
}

namespace {
// One atomic, waited for; the old value in *old.
int atomic_now(int op, qvmp_win *w, int index, int rank, int64_t value, int64_t compare, int64_t *old) {
    int64_t operand[2] = {value, compare};
    if (int rc = rdma_atomic(op, w, operand, index, rank)) return rc;
    if (int rc = rdma_drain(w)) return rc;
    *old = operand[0];
    return 0;
}

// Compare-and-swap until the word held `compare`.
int cas_until(qvmp_win *w, int index, int rank, int64_t value, int64_t compare) {
    for (;;) {
        int64_t old = 0;
        if (int rc = atomic_now(ATOMIC_CAS, w, index, rank, value, compare, &old)) return rc;
        if (old == compare) return 0;
        qvmp::hooks::threads.yield(0);
    }
}

// Compare-and-swap that must find `compare`.
int cas_must(qvmp_win *w, int index, int rank, int64_t value, int64_t compare, const char *fmt) {
    int64_t old = 0;
    if (int rc = atomic_now(ATOMIC_CAS, w, index, rank, value, compare, &old)) return rc;
    if (old != compare) qvmp_bug(fmt, int(uint32_t(uint64_t(old))), int(compare));
    return 0;
}
} // namespace

int rdma_lock(int type, int rank, qvmp_win *w) {
    const int64_t me = w->comm.rank + 1;
    if (type == LOCK_EXCLUSIVE) return cas_until(w, QVMP_WLOCK_OWNER, rank, me, 0);
    if (int rc = cas_until(w, QVMP_WLOCK_GATE, rank, me, 0)) return rc;
    int64_t old = 0;
    if (int rc = atomic_now(ATOMIC_FADD, w, QVMP_WLOCK_READERS, rank, 1, 0, &old)) return rc;
    if (old == 0)
        if (int rc = cas_until(w, QVMP_WLOCK_OWNER, rank, -1, 0)) return rc;
    return cas_must(w, QVMP_WLOCK_GATE, rank, 0, me, "Not the lock owner %d[%d]");
}

int rdma_unlock(int type, int rank, qvmp_win *w) {
    const int64_t me = w->comm.rank + 1;
    if (type == LOCK_EXCLUSIVE) return cas_must(w, QVMP_WLOCK_OWNER, rank, 0, me, "(1)Not the lock owner: %d[%d]");
    if (int rc = cas_until(w, QVMP_WLOCK_GATE, rank, me, 0)) return rc;
    int64_t old = 0;
    if (int rc = atomic_now(ATOMIC_FADD, w, QVMP_WLOCK_READERS, rank, -1, 0, &old)) return rc;
    if (old == 1)
        if (int rc = cas_must(w, QVMP_WLOCK_OWNER, rank, 0, -1, "(2)Not the lock owner %d[%d]")) return rc;
    return cas_must(w, QVMP_WLOCK_GATE, rank, 0, me, "(3)Not the lock owner: %d[%d]");
}

// --- Put and get ------------------------------------------------------------

// Moves a sparse target layout block by block, dir being XFER_READ or
// XFER_WRITE.  The origin side of each block is: the same offset in buf when
// both sides have one type, the next bytes of buf when it is contiguous, else
// the next bytes of the staging area (each block drained before the next, so
// the staged bytes are complete).
int xfer_blocks(Frames &fr, uint64_t taddr, long tcount, qvmp_dtype *ttype, char *buf, bool same, bool dense_origin,
                char *stage, int rank, qvmp_win *w, int dir) {
    dt_block_iter it;
    qvmp_dt_block_start(&it, fr.f, fr.cap, reinterpret_cast<void *>(taddr), tcount, ttype);
    long at = 0;
    for (;;) {
        void *blk = nullptr;
        const long len = qvmp_dt_block_next(&it, &blk, 0);
        if (len == 0) return 0;
        if (len < 0) return QVMP_ERR_INTERN;
        const uint64_t b = uint64_t(reinterpret_cast<uintptr_t>(blk));
        char *o = same ? buf + (b - taddr) : (dense_origin ? buf : stage) + at;
        int rc = rdma_xfer(o, b, len, rank, w, dir);
        if (rc == 0 && stage) rc = rdma_drain(w);
        if (rc) return rc;
        at += len;
    }
}

namespace {
// A dense sparse target moved through one scratch copy of its whole span
// [lb, lb + span): read, handed to use() at the copy's address of the
// target's offset 0, and, with write_back, written back whole.
template <class Use>
int via_span(uint64_t taddr, long lb, long span, int rank, qvmp_win *w, bool write_back, Use use) {
    char *tmp = static_cast<char *>(QVMP_MALLOC(size_t(span > 0 ? span : 1)));
    if (!tmp) return QVMP_ERR_MALLOC;
    int rc = rdma_xfer(tmp, taddr + uint64_t(lb), span, rank, w, XFER_READ);
    if (rc == 0) rc = rdma_drain(w);
    if (rc == 0) rc = use(tmp - lb);
    if (rc == 0 && write_back) rc = rdma_xfer(tmp, taddr + uint64_t(lb), span, rank, w, XFER_WRITE);
    if (rc == 0 && write_back) rc = rdma_drain(w);
    QVMP_FREE(tmp);
    return rc;
}
} // namespace

namespace {
// Get (dir XFER_READ) or put (XFER_WRITE) of the origin triple from or to
// (taddr, tcount, ttype) at rank.  A non-contiguous origin goes through
// packed bytes: packed before a write, unpacked after a read.
int rdma_move(void *obuf, long ocount, qvmp_dtype *otype, int rank, uint64_t taddr, long tcount, qvmp_dtype *ttype,
              qvmp_win *w, int dir) {
    const bool put = dir == XFER_WRITE;
    auto pack = [&](char *to, long n) {
        return qvmp_pack_std(obuf, ocount, otype, to, n, 0, 0) == n ? 0 : QVMP_ERR_OTHER;
    };
    auto unpack = [&](char *from, long n) {
        return qvmp_unpack_std(from, n, obuf, ocount, otype, 0, 0) == n ? 0 : QVMP_ERR_OTHER;
    };
    if (contig(ttype)) {
        const long n = tcount * extent_of(ttype);
        if (contig(otype)) return rdma_xfer(obuf, taddr, n, rank, w, dir);
        char *tmp = static_cast<char *>(QVMP_MALLOC(size_t(n > 0 ? n : 1)));
        if (!tmp) return QVMP_ERR_MALLOC;
        int rc = put ? pack(tmp, n) : 0;
        if (rc == 0) rc = rdma_xfer(tmp, taddr, n, rank, w, dir);
        if (rc == 0) rc = rdma_drain(w);
        if (rc == 0 && !put) rc = unpack(tmp, n);
        QVMP_FREE(tmp);
        return rc;
    }
    long lb = 0, span = 0, density = 0;
    if (int rc = span_of(ttype, tcount, &lb, &span, &density)) return rc;
    // A put's read-modify-write of the whole span only under an exclusive
    // lock: under a shared one, another origin's disjoint blocks of the span
    // would be overwritten with stale bytes.
    if (density >= 25 && (!put || (*epoch(w, rank) & QVMP_EPOCH_EXCL)))
        return via_span(taddr, lb, span, rank, w, put, [&](char *t) {
            return put ? qvmp_typecopy(obuf, ocount, otype, t, tcount, ttype)
                       : qvmp_typecopy(t, tcount, ttype, obuf, ocount, otype);
        });
    Frames fr(ttype);
    if (!fr.f) return QVMP_ERR_MALLOC;
    const bool same = otype == ttype, dense_origin = contig(otype);
    const long total = ttype->dt_size * tcount;
    char *stage = nullptr;
    if (!same && !dense_origin) {
        stage = static_cast<char *>(QVMP_MALLOC(size_t(total > 0 ? total : 1)));
        if (!stage) return QVMP_ERR_MALLOC;
        if (put && pack(stage, total) != 0) {
            QVMP_FREE(stage);
            return QVMP_ERR_OTHER;
        }
    }
    int rc = xfer_blocks(fr, taddr, tcount, ttype, static_cast<char *>(obuf), same, dense_origin, stage, rank, w, dir);
    if (rc == 0 && stage && !put) rc = unpack(stage, total);
    QVMP_FREE(stage);
    return rc;
}
} // namespace

int rdma_get(void *obuf, long ocount, qvmp_dtype *otype, int rank, uint64_t taddr, long tcount,
             qvmp_dtype *ttype, qvmp_win *w) {
    return rdma_move(obuf, ocount, otype, rank, taddr, tcount, ttype, w, XFER_READ);
}

int rdma_put(const void *obuf, long ocount, qvmp_dtype *otype, int rank, uint64_t taddr, long tcount,
             qvmp_dtype *ttype, qvmp_win *w) {
    return rdma_move(const_cast<void *>(obuf), ocount, otype, rank, taddr, tcount, ttype, w, XFER_WRITE);
}

// --- Accumulate ------------------------------------------------------------

int slot_write(const qvmp_win_slot *slot, int rank, qvmp_win *w) {
    if (!w->w_rdma) return 0;
    const uint64_t at = uint64_t(info(w, rank).ri_ctl) + uint64_t(QVMP_WIN_SLOT_SIZE) * uint64_t(w->comm.rank);
    return rdma_xfer(const_cast<qvmp_win_slot *>(slot), at, QVMP_WIN_SLOT_SIZE, rank, w, XFER_CTL);
}

int acc_ack(int32_t value, int rank, qvmp_win *w) {
    if (!w->w_rdma) return 0;
    const uint64_t at = uint64_t(info(w, rank).ri_ctl) + qvmp_winctl_busy(w->w_size) + 4 * uint64_t(w->comm.rank);
    return rdma_xfer(&value, at, 4, rank, w, XFER_CTL);
}

namespace {

int accnode_release(qvmp_acc_node *a, qvmp_win *w) {
    for (qvmp_req **r : {&a->an_req, &a->an_req2}) {
        if (!*r) continue;
        MPI_Request req = *r;
        MPI_Status st;
        if (int rc = messages.wait(&req, &st)) {
            if (qvmp_hamode) messages.cancel(&req);
            messages.request_free(&req);
            *r = nullptr;
            return rc;
        }
        *r = nullptr;
    }
    drop_node(w, a);
    return 0;
}

int accnode_send(qvmp_acc_node *a, int t, qvmp_win *w) {
    MPI_Request r1 = MPI_REQUEST_NULL, r2 = MPI_REQUEST_NULL;
    void *first = reinterpret_cast<void *>(a->an_slot.ws_data);
    if (int rc = messages.isend_long(first, a->an_slot.ws_len, MPI_BYTE, t, QVMP_TAG_ACC, &w->comm, &r1)) return rc;
    a->an_req = r1;
    if (a->an_slot.ws_addr == -1) {
        const auto *list = static_cast<const int64_t *>(first);
        if (int rc = messages.isend_long(reinterpret_cast<void *>(list[0]), list[1], MPI_BYTE, t, QVMP_TAG_ACC,
                                     &w->comm, &r2))
            return rc;
        a->an_req2 = r2;
    }
    if (int rc = slot_write(&a->an_slot, t, w)) return rc;
    if (qvmp_acc_node *last = w->w_acclast[t]) {
        w->w_acclast[t] = nullptr;
        if (int rc = accnode_release(last, w)) return rc;
    }
    w->w_acclast[t] = a;
    return 0;
}

int accnode_queue(void *data, int64_t taddr, long len, int t, qvmp_win *w, qvmp_dtype *basic, qvmp_op *op,
                  int owned) {
    if (len > INT32_MAX) return QVMP_ERR_COUNT;
    qvmp_acc_node *a = w->w_accfree;
    if (a) {
        w->w_accfree = a->an_next;
    } else {
        a = static_cast<qvmp_acc_node *>(QVMP_CALLOC(1, sizeof(qvmp_acc_node)));
        if (!a) return QVMP_ERR_MALLOC;
    }
    a->an_flags = (a->an_flags & QVMP_ACC_POOL) | owned;
    a->an_req = a->an_req2 = nullptr;
    a->an_next = nullptr;
    a->an_slot = qvmp_win_slot{};
    a->an_slot.ws_data = int64_t(reinterpret_cast<intptr_t>(data));
    a->an_slot.ws_addr = taddr;
    a->an_slot.ws_len = int32_t(len);
    a->an_slot.ws_elemext = int32_t(extent_of(basic));
    a->an_slot.ws_op = int32_t(op->flags);
    a->an_slot.ws_code = int16_t(basic->dt_basic);
    a->an_slot.ws_valid = 1;
    qvmp_acc_node **q = &w->w_accqueue[t];
    const bool was_empty = *q == nullptr;
    while (*q) q = &(*q)->an_next;
    *q = a;
    if (was_empty || load32(&w->w_busy[t]) != 0) return 0;
    qvmp_acc_node *head = w->w_accqueue[t];
    w->w_accqueue[t] = head->an_next;
    head->an_next = nullptr;
    store32(&w->w_busy[t], 1);
    return accnode_send(head, t, w);
}

// Read, combine, write back one contiguous target region.
int acc_rmw(const void *data, uint64_t taddr, long len, int t, qvmp_win *w, qvmp_dtype *basic, qvmp_op *op) {
    char *tmp = static_cast<char *>(QVMP_MALLOC(size_t(len > 0 ? len : 1)));
    if (!tmp) return QVMP_ERR_MALLOC;
    int rc = rdma_xfer_if(tmp, taddr, len, t, w, XFER_READ, 1);
    if (rc == 0) rc = qvmp::hooks::ops.apply(op, const_cast<void *>(data), tmp, len / extent_of(basic), basic);
    if (rc == 0) rc = rdma_xfer_if(tmp, taddr, len, t, w, XFER_WRITE, 1);
    QVMP_FREE(tmp);
    return rc;
}

} // namespace

namespace {
int acc_remote_1(const void *obuf, long ocount, qvmp_dtype *otype, int t, uint64_t taddr, long tcount,
                 qvmp_dtype *ttype, qvmp_win *w, qvmp_op *op, qvmp_dtype *basic, long blocks) {
    const bool locked = (*epoch(w, t) & QVMP_EPOCH_LOCKED) != 0;
    if (contig(ttype) || predef(ttype)) {
        const long n = extent_of(ttype) * tcount;
        void *data = const_cast<void *>(obuf);
        char *tmp = nullptr;
        if (!(contig(ttype) ? contig(otype) : otype == ttype)) {
            tmp = static_cast<char *>(QVMP_MALLOC(size_t(n > 0 ? n : 1)));
            if (!tmp) return QVMP_ERR_MALLOC;
            const int rc = contig(ttype) ? (qvmp_pack_std(obuf, ocount, otype, tmp, n, 0, 0) == n ? 0 : QVMP_ERR_OTHER)
                                         : qvmp_typecopy(obuf, ocount, otype, tmp, tcount, ttype);
            if (rc) {
                QVMP_FREE(tmp);
                return rc;
            }
            data = tmp;
        }
        if (locked) {
            const int rc = acc_rmw(data, taddr, n, t, w, basic, op);
            QVMP_FREE(tmp);
            return rc;
        }
        const int rc = accnode_queue(data, int64_t(taddr), n, t, w, basic, op, tmp ? QVMP_ACC_OWNED : 0);
        if (rc) QVMP_FREE(tmp);
        return rc;
    }
    long lb = 0, span = 0, density = 0;
    if (int rc = span_of(ttype, tcount, &lb, &span, &density)) return rc;
    // The whole span is read and written back, the gaps between the blocks
    // too: only under an exclusive lock, where no other holder may be
    // putting into those gaps.  Under a shared lock each block is updated
    // on its own.
    if (density >= 25 && (*epoch(w, t) & QVMP_EPOCH_EXCL))
        return via_span(taddr, lb, span, t, w, true,
                        [&](char *s) { return acc_local(obuf, ocount, otype, s, tcount, ttype, op, basic); });
    const long bext = extent_of(basic);
    const long m = ttype->dt_size * tcount / basic->dt_size;
    const char *src = nullptr;
    char *tmp = nullptr;
    if (int rc = origin_as_basic(obuf, ocount, otype, m, basic, &src, &tmp)) return rc;
    Frames fr(ttype);
    if (!fr.f) {
        QVMP_FREE(tmp);
        return QVMP_ERR_MALLOC;
    }
    const int mode = contig(basic) ? 0 : 1;
    dt_block_iter it;
    int rc = 0;
    if (locked) {
        qvmp_dt_block_start(&it, fr.f, fr.cap, reinterpret_cast<void *>(taddr), tcount, ttype);
        long at = 0;
        while (rc == 0 && at < bext * m) {
            void *blk = nullptr;
            const long len = qvmp_dt_block_next(&it, &blk, mode);
            if (len == 0) break;
            if (len < 0) {
                rc = QVMP_ERR_INTERN;
                break;
            }
            rc = acc_rmw(src + at, uint64_t(reinterpret_cast<uintptr_t>(blk)), len, t, w, basic, op);
            at += len;
        }
        QVMP_FREE(tmp);
        return rc;
    }
    // The block list: the blocks of the first instance, which the target
    // replays once per instance until the data are used up.
    const size_t words = 4 + 2 * size_t(blocks > 0 ? blocks : 0);
    auto *list = static_cast<int64_t *>(QVMP_CALLOC(words, sizeof(int64_t)));
    if (!list) {
        QVMP_FREE(tmp);
        return QVMP_ERR_MALLOC;
    }
    list[0] = int64_t(reinterpret_cast<intptr_t>(src));
    list[1] = bext * m;
    list[2] = int64_t(taddr);
    list[3] = extent_of(ttype);
    qvmp_dt_block_start(&it, fr.f, fr.cap, reinterpret_cast<void *>(taddr), 1, ttype);
    for (long j = 0; j < blocks; j++) {
        void *blk = nullptr;
        const long len = qvmp_dt_block_next(&it, &blk, mode);
        if (len <= 0) {
            rc = QVMP_ERR_INTERN;
            break;
        }
        list[4 + 2 * j] = int64_t(reinterpret_cast<intptr_t>(blk));
        list[5 + 2 * j] = len;
    }
    if (rc == 0) {
        rc = accnode_queue(list, -1, long(words * sizeof(int64_t)), t, w, basic, op,
                           QVMP_ACC_LIST | (tmp ? QVMP_ACC_OWNED : 0));
        if (rc == 0) return 0;
    }
    QVMP_FREE(list);
    QVMP_FREE(tmp);
    return rc;
}
} // namespace

// Accumulate in RDMA key mode, the caller's own rank included.  Under a
// lock the accumulate to another rank reads, combines and writes back.  Holders of
// a shared lock may update the same elements at once, so with atomics their
// read-modify-writes take the target's reader gate in turn: a shared lock
// excludes only exclusive holders, not each other.
int acc_remote(const void *obuf, long ocount, qvmp_dtype *otype, int t, uint64_t taddr, long tcount,
               qvmp_dtype *ttype, qvmp_win *w, qvmp_op *op, qvmp_dtype *basic, long blocks) {
    const int e = *epoch(w, t);
    const bool gate = (e & QVMP_EPOCH_LOCKED) && (e & QVMP_EPOCH_SHARED) && !(e & QVMP_EPOCH_NOCHECK) &&
                      qvmp_rdma_globals.can_atomic && info(w, t).ri_lock != 0;
    const int64_t me = w->comm.rank + 1;
    if (gate)
        if (int rc = cas_until(w, QVMP_WLOCK_GATE, t, me, 0)) return rc;
    // The caller's own window is updated in place, under the gate like any
    // other holder of a shared lock.
    const int rc = t == w->comm.rank
                       ? acc_local(obuf, ocount, otype, reinterpret_cast<void *>(taddr), tcount, ttype, op, basic)
                       : acc_remote_1(obuf, ocount, otype, t, taddr, tcount, ttype, w, op, basic, blocks);
    if (gate)
        if (int rc2 = cas_must(w, QVMP_WLOCK_GATE, t, 0, me, "Not the lock owner %d[%d]")) return rc2;
    return rc;
}

// --- The target side and accumulate progress ------------------------------

namespace {
int refuse(int from, const char *why) {
    qvmp_printf("accumadv(): refused accumulate from rank %d: %s", from, why);
    return QVMP_ERR_INTERN;
}

// [a, a + n) inside [base, base + size)?
bool inside(int64_t a, int64_t n, int64_t base, int64_t size) {
    int64_t end = 0;
    if (n < 0 || __builtin_add_overflow(a, n, &end)) return false;
    return a >= base && end <= base + size;
}
} // namespace

int acc_apply(qvmp_win *w, int from, const qvmp_win_slot &s, int32_t opflags, const char *buf1, long n1,
              const char *buf2, long n2) {
    const rank_info &R = info(w, w->comm.rank);
    const unsigned kind = unsigned(opflags) & QVMP_OP_KINDS;
    qvmp_op *op = (kind & (kind - 1)) == 0 ? op_of_kind(kind) : nullptr;
    if (!op) qvmp_bug("Unknow op: not predefined");
    const int code = s.ws_code;
    const int64_t ext = s.ws_elemext;
    if (code <= 0 || code > QVMP_B_LAST || basic_size(code) <= 0 || basic_extent(code) != ext)
        return refuse(from, "unknown element type");
    // The element type the kernels see: predefined, with the sender's code.
    qvmp_dtype elem{};
    elem.dt_flags = QVMP_DT_PREDEF | QVMP_DT_COMMITTED | QVMP_DT_CONTIG;
    elem.dt_basic = code;
    elem.dt_size = basic_size(code);
    elem.dt_ub = ext;
    elem.dt_refcount = 1;
    if (s.ws_addr != -1) {
        if (n1 % ext != 0) return refuse(from, "data not whole elements");
        if (!inside(s.ws_addr, n1, R.ri_base, R.ri_size)) return refuse(from, "target range outside the window");
        return qvmp::hooks::ops.apply(op, const_cast<char *>(buf1), reinterpret_cast<void *>(s.ws_addr), n1 / ext, &elem);
    }
    if (n1 < 32 || (n1 - 32) % 16 != 0) return refuse(from, "malformed block list");
    const auto *list = reinterpret_cast<const int64_t *>(buf1);
    const long b = (n1 - 32) / 16;
    if (list[1] != n2) return qvmp_bug("accumadv(): wrong data"), 0;
    const int64_t step = list[3];
    // First pass: every block of every instance the data reach must lie in
    // the window; nothing is written until all do.
    for (int pass = 0; pass < 2; pass++) {
        int64_t remaining = n2, inst = 0;
        const char *src = buf2;
        while (remaining > 0) {
            if (b == 0) return refuse(from, "empty block list");
            if (inst > 0 && step <= 0) return refuse(from, "instances do not advance");
            for (long j = 0; j < b && remaining > 0; j++) {
                int64_t a = 0, off = 0;
                const int64_t len = list[5 + 2 * j];
                if (len <= 0 || len % ext != 0 || len > remaining) return refuse(from, "block length");
                if (__builtin_mul_overflow(inst, step, &off) || __builtin_add_overflow(list[4 + 2 * j], off, &a) ||
                    !inside(a, len, R.ri_base, R.ri_size))
                    return refuse(from, "target block outside the window");
                if (pass == 1)
                    if (int rc = qvmp::hooks::ops.apply(op, const_cast<char *>(src), reinterpret_cast<void *>(a), len / ext, &elem))
                        return rc;
                src += len;
                remaining -= len;
            }
            inst++;
        }
    }
    return 0;
}

namespace {
struct RecvBuf {
    char *p = nullptr;
    long cap = 0;
    ~RecvBuf() { QVMP_FREE(p); }
    bool fit(long n) {
        if (n <= cap) return true;
        char *q = static_cast<char *>(QVMP_MALLOC(size_t(n)));
        if (!q) return false;
        QVMP_FREE(p);
        p = q;
        cap = n;
        return true;
    }
};

int recv_exact(RecvBuf &b, long n, int from, qvmp_win *w, const char *msg) {
    if (!b.fit(n > 0 ? n : 1)) return QVMP_ERR_MALLOC;
    MPI_Status st;
    if (int rc = messages.recv_long(b.p, n, MPI_BYTE, from, QVMP_TAG_ACC, &w->comm, &st)) return rc;
    int got = -1;
    messages.get_count(&st, MPI_BYTE, &got);
    if (got != n) qvmp_bug("%s", msg);
    return 0;
}

// Takes one accumulate header from slot i and applies it.
int take_header(qvmp_win *w, int i, const qvmp_win_slot &s, RecvBuf &b1, RecvBuf &b2) {
    qvmp_win_slot *mine = slot_at(w, i);
    const rank_info &R = info(w, w->comm.rank);
    int32_t ack = 0, op = s.ws_op;
    if (op > 0) {
        clear_slot(mine);
    } else {
        std::atomic_ref<int32_t>(mine->ws_len).store(-1, std::memory_order_release);
        ack = -1;
        op = -op;
    }
    // The first message is the data of a contiguous update (never more than
    // the window) or a block list (two words per block, bounded likewise).
    const int64_t bound = s.ws_addr == -1 ? 32 + 16 * (R.ri_size / (s.ws_elemext > 0 ? s.ws_elemext : 1) + 1) : R.ri_size;
    if (s.ws_len > bound) return refuse(i, "first message larger than the window allows");
    if (int rc = recv_exact(b1, s.ws_len, i, w, "accumadv(): wrong recv(1)")) return rc;
    long n2 = 0;
    if (s.ws_addr == -1) {
        if (s.ws_len < 32) return refuse(i, "malformed block list");
        n2 = long(reinterpret_cast<const int64_t *>(b1.p)[1]);
        // Data beyond what instances inside the window can hold are refused
        // before anything is allocated for them.
        const int64_t step = reinterpret_cast<const int64_t *>(b1.p)[3];
        const int64_t most = (step > 0 ? R.ri_size / step + 1 : 1) * R.ri_size;
        if (n2 <= 0 || n2 > most) return refuse(i, "data length of a block list");
        if (int rc = recv_exact(b2, n2, i, w, "accumadv(): wrong recv(2)")) return rc;
    }
    if (int rc = acc_ack(ack, i, w)) return rc;
    return acc_apply(w, i, s, op, b1.p, s.ws_len, b2.p, n2);
}
} // namespace

int accumadv(qvmp_win *w, int closing) {
    const int n = w->w_size, me = w->comm.rank;
    int pending = n - 1;
    RecvBuf b1, b2;
    do {
        for (int i = 0; i < n; i++) {
            if (i == me) continue;
            if (load32(&w->w_busy[i]) == 0) {
                if (qvmp_acc_node *a = w->w_accqueue[i]) {
                    w->w_accqueue[i] = a->an_next;
                    a->an_next = nullptr;
                    if (closing && !w->w_accqueue[i]) a->an_slot.ws_op = -a->an_slot.ws_op;
                    store32(&w->w_busy[i], 1);
                    if (int rc = accnode_send(a, i, w)) return rc;
                } else if (closing) {
                    qvmp_win_slot marker{};
                    marker.ws_len = -1;
                    marker.ws_valid = 1;
                    store32(&w->w_busy[i], -1);
                    if (int rc = slot_write(&marker, i, w)) return rc;
                }
            }
            const qvmp_win_slot s = read_slot(slot_at(w, i));
            if (is_header(s))
                if (int rc = take_header(w, i, s, b1, b2)) return rc;
            if (closing && load32(&w->w_busy[i]) < 0) {
                qvmp_win_slot *mine = slot_at(w, i);
                if (is_marker(read_slot(mine))) {
                    pending--;
                    clear_slot(mine);
                }
                if (qvmp_acc_node *last = w->w_acclast[i]) {
                    w->w_acclast[i] = nullptr;
                    if (int rc = accnode_release(last, w)) return rc;
                }
            }
        }
        if (pass_progress() < 0) return QVMP_ERR_INTERN;
        if (closing && pending > 0) qvmp::hooks::threads.yield(0);
    } while (closing && pending > 0);
    if (closing) {
        for (int i = 0; i < n; i++) store32(&w->w_busy[i], 0);
        if (int rc = rdma_drain(w)) return rc;
    }
    return 0;
}

// --- Notices of post, start, complete and wait ----------------------------

bool rdma_has_notice(qvmp_win *w, int rank) { return is_marker(read_slot(slot_at(w, rank))); }

namespace {
// Runs step(rank) once for every rank of the list, as each becomes ready
// (step answers false while it is not), advancing the accumulate queue
// between passes.  0, or the first error of a step or of the queue.
template <typename Step> int each_rank_once(qvmp_win *w, const int *ranks, int k, Step step) {
    int left = k;
    for (;;) {
        for (int j = 0; j < k; j++) {
            const int t = ranks[j];
            if (w->w_seen[t]) continue;
            int rc = 0;
            if (!step(t, &rc)) continue;
            if (rc) return rc;
            w->w_seen[t] = 1;
            left--;
        }
        if (left == 0) break;
        if (int rc = accumadv(w, 0)) return rc;
        qvmp::hooks::threads.yield(0);
    }
    for (int j = 0; j < k; j++) w->w_seen[ranks[j]] = 0;
    return 0;
}

// Writes a notice into the caller's slot at every rank of the list, as the
// channel to each becomes free; releases the node sent last when asked.
int notify_all(qvmp_win *w, const int *ranks, int k, bool release) {
    const int me = w->comm.rank;
    return each_rank_once(w, ranks, k, [&](int p, int *rc) {
        if (load32(&w->w_busy[p]) != 0 || w->w_accqueue[p]) return false;
        store32(&w->w_busy[p], 1);
        if (p == me) {
            qvmp_win_slot *s = slot_at(w, me);
            std::atomic_ref<int32_t>(s->ws_len).store(-1, std::memory_order_relaxed);
            std::atomic_ref<int16_t>(s->ws_valid).store(1, std::memory_order_release);
        } else {
            qvmp_win_slot notice{};
            notice.ws_len = -1;
            notice.ws_valid = 1;
            if ((*rc = slot_write(&notice, p, w))) return true;
        }
        if (release)
            if (qvmp_acc_node *last = w->w_acclast[p]) {
                w->w_acclast[p] = nullptr;
                *rc = accnode_release(last, w);
            }
        return true;
    });
}

// Takes a notice from every rank of the list and acknowledges it.
int await_all(qvmp_win *w, const int *ranks, int k) {
    const int me = w->comm.rank;
    return each_rank_once(w, ranks, k, [&](int t, int *rc) {
        if (!rdma_has_notice(w, t)) return false;
        clear_slot(slot_at(w, t));
        if (t == me) store32(&w->w_busy[me], 0);
        else *rc = acc_ack(0, t, w);
        return true;
    });
}
} // namespace

int rdma_post_notify(qvmp_win *w) { return notify_all(w, w->w_postranks, w->w_npost, false); }
int rdma_start_wait(qvmp_win *w) { return await_all(w, w->w_startranks, w->w_nstart); }
int rdma_complete(qvmp_win *w) {
    if (int rc = rdma_drain(w)) return rc;
    return notify_all(w, w->w_startranks, w->w_nstart, true);
}
int rdma_wait(qvmp_win *w) { return await_all(w, w->w_postranks, w->w_npost); }

} // namespace qvmp::win
