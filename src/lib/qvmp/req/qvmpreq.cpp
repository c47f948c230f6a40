// The request record and its pool: init, start, finish, free, buffered-mode
// sends and the leak report.
#include "qvmp/alloc.h"
#include "qvmp/handles.h"
#include "qvmp/req/engine.h"
#include "qvmp/store/envelope.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/routines.h"
#include "qvmp/shm/shortrecv.h"
#include "qvmp/startup/world.h"
#include "qvmp_codes.h"
#include "reqlists.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

qvmp_req *qvmp::pool::freelist = nullptr;

extern "C" {
qvmp_req **qvmp_f2c_rqmap = nullptr;
int qvmp_f2c_nrqmap = 0;
int qvmp_req_blocksize = 512;
}

namespace {
using namespace qvmp;

// Pool: blocks of qvmp_req_blocksize records behind a four-word header whose
// first word links the list of blocks.
struct block_header {
    block_header *next;
    long nrecs; // records that follow the header
    void *reserved[2];
};
block_header *blocks = nullptr;
using pool::freelist;

// The blocks' records, sorted by the address of the first, so that a handle
// is placed in its block by a binary search instead of a walk.
struct block_range {
    uintptr_t first;
    uint64_t nrecs;
    // addr is the start of one of the block's records.
    bool holds(uintptr_t addr) const { return pool::record_index(addr - first) < nrecs; }
};
// Never destroyed: requests checked by destructors at exit still find it.
std::vector<block_range> &ranges = *new std::vector<block_range>;

void *pool_alloc(size_t n) {
    return qvmp_flmemleak ? qvmp_site_malloc(n, "requtil", __LINE__) : std::malloc(n);
}
void *pool_realloc(void *p, size_t n) {
    return qvmp_flmemleak ? qvmp_site_realloc(p, n, "requtil", __LINE__) : std::realloc(p, n);
}
void pool_free(void *p) {
    if (qvmp_flmemleak) qvmp_site_free(p, "requtil", __LINE__);
    else std::free(p);
}

using pool::give;
using pool::RQ_UNCOMMON_END;
using pool::status_from;

// Gives a pooled record back after a failed init (no references held).
void drop_pooled(qvmp_req **rp) {
    qvmp_req *r = *rp;
    if (r->rq_pkframes && r->rq_pkframes != r->rq_pkstack) QVMP_FREE(r->rq_pkframes);
    r->rq_pkframes = nullptr;
    if (r->rq_flags & RQ_POOLED) {
        give(r);
        *rp = nullptr;
    }
}

bool tag_ok(int tag, int kind) {
    if (tag > neighbour::tag_ub()) return false;
    if (tag >= 0) return true;
    return tag == QVMP_TAG_INTERNAL || (tag == MPI_ANY_TAG && kind == RQ_KIND_RECV);
}

bool peer_ok(int peer, qvmp_comm *comm, int kind, uint64_t flags) {
    if (peer >= comm::size(comm)) return false;
    if (peer >= 0 || peer == MPI_PROC_NULL) return true;
    if (peer == QVMP_PEER_DAEMON) return (flags & (RQ_ONESIDED | RQ_SPAWN)) != 0;
    return peer == MPI_ANY_SOURCE && kind == RQ_KIND_RECV;
}

int check_args(void *buf, long count, qvmp_dtype *d, int peer, int tag, qvmp_comm *comm, int kind,
               uint64_t flags, qvmp_req **rp) {
    if (count < 0) return QVMP_ERR_COUNT_NEG;
    if (!d) return QVMP_ERR_TYPE_NULL;
    if (!(flags & RQ_TYPE_CHECKED) && !qvmp_handle_is(d, QVMP_HANDLE_DTYPE)) return QVMP_ERR_TYPE;
    if (dt::refcount(d) <= 0) return QVMP_ERR_TYPE;
    if (!(dt::flags(d) & QVMP_DT_COMMITTED)) return QVMP_ERR_TYPE_UNCOMMITTED;
    if (dt::null_refused(buf, count, d)) return QVMP_ERR_BUFFER;
    if (!tag_ok(tag, kind)) return QVMP_ERR_TAG;
    if (!comm) return QVMP_ERR_COMM_NULL;
    // A peer outside the communicator is the entries' and the start's to
    // refuse when checking is off.
    if (qvmp_checkerr && !peer_ok(peer, comm, kind, flags)) return QVMP_ERR_RANK;
    if (!rp) return QVMP_ERR_ARG_NULL;
    return 0;
}

void give_back_buffer(qvmp_req *r) {
    if (r->rq_flags & RQ_BSEND) neighbour::bsend_free(r->rq_data);
    else QVMP_FREE(r->rq_data);
    r->rq_data = r->rq_buf;
    r->rq_flags &= ~RQ_OWNBUF;
}

// Fortran-style generalized-request callbacks.
typedef void greq_query_byref(void **extra, MPI_Status *status, int *ierr);
typedef void greq_free_byref(void **extra, int *ierr);

int greq_query(qvmp_req *r, MPI_Status *s) {
    if (r->rq_flags & RQ_GREQ_BYREF) {
        int ierr = 0;
        reinterpret_cast<greq_query_byref *>(reinterpret_cast<void (*)(void)>(r->rq_query_fn))(&r->rq_extra_state, s, &ierr);
        return ierr;
    }
    return r->rq_query_fn(r->rq_extra_state, s);
}
} // namespace

namespace {
// The index in ranges of the block of the last hit: a job's requests mostly
// share one, which is tried first.
std::atomic<size_t> last_hit{0};

// The block of the last hit; one with no records when there is none.
[[gnu::always_inline]] inline block_range last_block() {
    size_t hit = last_hit.load(std::memory_order_relaxed);
    return hit < ranges.size() ? ranges[hit] : block_range{0, 0};
}

// The block that has a record starting at addr, or null: the last block
// starting at or below addr is the only one that can hold it.
const block_range *find_block(uintptr_t addr) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), addr,
                               [](uintptr_t a, const block_range &x) { return a < x.first; });
    if (it == ranges.begin()) return nullptr;
    --it;
    if (!it->holds(addr)) return nullptr;
    last_hit.store(static_cast<size_t>(it - ranges.begin()), std::memory_order_relaxed);
    return &*it;
}

// The record r, a block's, names a live request: it is taken, which gave
// it RQ_KIND_RECV or RQ_KIND_SEND, and not given back, which clears it.
bool live_kind(const qvmp_req *r) { return r->rq_kind != 0; }
} // namespace

extern "C" bool qvmp_req_live(const qvmp_req *r) {
    auto addr = reinterpret_cast<uintptr_t>(r);
    return (last_block().holds(addr) || find_block(addr)) && live_kind(r);
}

extern "C" int qvmp_req_check(int count, qvmp_req *const *reqs) {
    if (count > 0 && reqs == nullptr) return QVMP_ERR_REQUEST;
    // An array's requests mostly share a block: the block of the last hit
    // is kept in locals and tried first, and so is the block found for a
    // request outside it, so that the usual request is placed by one
    // multiply and one compare.
    block_range b = last_block();
    for (int i = 0; i < count; i++) {
        const qvmp_req *r = reqs[i];
        if (r == nullptr) continue;
        auto addr = reinterpret_cast<uintptr_t>(r);
        if (!b.holds(addr)) {
            const block_range *found = find_block(addr);
            if (!found) return QVMP_ERR_REQUEST;
            b = *found;
        }
        if (!live_kind(r)) return QVMP_ERR_REQUEST;
    }
    return 0;
}

extern "C" int qvmp_req_nfree(void) {
    int n = 0;
    for (qvmp_req *r = freelist; r; r = r->rq_next) n++;
    return n;
}

extern "C" int qvmp_reqgrow(void) {
    int n = qvmp_req_blocksize > 0 ? qvmp_req_blocksize : 512;
    size_t bytes = sizeof(block_header) + sizeof(qvmp_req) * static_cast<size_t>(n);
    auto *b = static_cast<block_header *>(pool_alloc(bytes));
    if (!b) return -1;
    size_t mapbytes = sizeof(qvmp_req *) * static_cast<size_t>(qvmp_f2c_nrqmap + n);
    auto **map = static_cast<qvmp_req **>(qvmp_f2c_rqmap ? pool_realloc(qvmp_f2c_rqmap, mapbytes)
                                                         : pool_alloc(mapbytes));
    if (!map) {
        pool_free(b);
        return -1;
    }
    qvmp_f2c_rqmap = map;
    auto first = reinterpret_cast<uintptr_t>(b + 1);
    block_range range{first, static_cast<uint64_t>(n)};
    try {
        ranges.insert(std::upper_bound(ranges.begin(), ranges.end(), range,
                                       [](const block_range &x, const block_range &y) {
                                           return x.first < y.first;
                                       }),
                      range);
    } catch (const std::bad_alloc &) {
        pool_free(b);
        return -1;
    }
    std::memset(static_cast<void *>(b), 0, bytes);
    b->next = blocks;
    b->nrecs = n;
    blocks = b;
    auto *recs = reinterpret_cast<qvmp_req *>(b + 1);
    for (int i = 0; i < n; i++) {
        recs[i].rq_f2c = qvmp_f2c_nrqmap;
        qvmp_f2c_rqmap[qvmp_f2c_nrqmap++] = &recs[i];
        recs[i].rq_next = i + 1 < n ? &recs[i + 1] : freelist;
    }
    // The last record links to what was free before (nothing when the pool
    // grows because it ran out), so no free record is ever lost.
    freelist = recs;
    return 0;
}

extern "C" int qvmp_reqinit(void *buf, long count, qvmp_dtype *d, int peer, int tag,
                            qvmp_comm *comm, int kind, uint64_t flags, qvmp_req **rp) {
    // Kept whatever the checking setting (a request built from bad arguments
    // would crash the engine or stay on its lists), unless the caller has just
    // run the point-to-point checks, which refuse all of the same.
    if (!(flags & RQ_ARGS_CHECKED))
        if (int rc = check_args(buf, count, d, peer, tag, comm, kind, flags, rp)) return rc;
    flags &= ~(RQ_TYPE_CHECKED | RQ_ARGS_CHECKED);
    if (!*rp) {
        *rp = pool::take();
        if (!*rp) return QVMP_ERR_MALLOC;
        flags |= RQ_POOLED;
    }
    qvmp_req *r = *rp;
    r->rq_flags = r->rq_saveflags = flags;
    if (buf == reinterpret_cast<void *>(-1)) buf = &r->rq_word;
    pool::fill_record(r, buf, count, d, peer, tag, comm, kind, RQ_INACTIVE, nullptr);
    if (!dt::contig(d)) {
        int depth = dt::depth(d);
        if (depth > QVMP_PKSTACK_INLINE) {
            r->rq_pkframes = std::malloc(static_cast<size_t>(depth) * QVMP_PKFRAME_BYTES);
            if (!r->rq_pkframes) {
                drop_pooled(rp);
                return QVMP_ERR_MALLOC;
            }
        } else {
            r->rq_pkframes = r->rq_pkstack;
        }
    }
    r->rq_len = dt::size(d) * count;
    if ((flags & RQ_BSEND) && r->rq_len > 0) {
        r->rq_data = neighbour::bsend_alloc(r->rq_len);
        if (!r->rq_data) {
            drop_pooled(rp);
            return QVMP_ERR_BUFFER_SPACE;
        }
        r->rq_flags |= RQ_OWNBUF;
    } else {
        r->rq_data = buf;
    }
    neighbour::comm_addref(comm);
    neighbour::dtype_addref(d);
    return 0;
}

int pool::irecv_post(qvmp_req *r, qvmp_req **rp) {
    // With no stored message from the peer the receive is only posted: the
    // device with its own matching serves no shared-memory peer.
    if (peer::nbufenv(r->rq_proc) == 0) {
        reqlists::post_named(r);
        return 0;
    }
    if (qvmp_reqadd(r) < 0) {
        int rc = (r->rq_flags & RQ_TRUNC) ? QVMP_ERR_TRUNCATE : QVMP_ERR_INTERN;
        qvmp_reqclean(r);
        *rp = nullptr;
        return rc;
    }
    return 0;
}

extern "C" int qvmp_reqstart(qvmp_req *r) {
    if (r->rq_peer == MPI_PROC_NULL) {
        r->rq_x.seq = 0;
        r->rq_mtag = MPI_ANY_TAG;
        r->rq_len = 0;
        r->rq_state = RQ_COMPLETE;
        qvmp_reqdone(r, "qvmp_reqstart");
        return 0;
    }
    // A peer outside the communicator would index past its process table,
    // whether or not the arguments were checked at init.
    qvmp_comm *comm = r->rq_comm;
    if (r->rq_peer >= comm::size(comm) ||
        (r->rq_peer < 0 && r->rq_peer != MPI_ANY_SOURCE && r->rq_peer != QVMP_PEER_DAEMON))
        return QVMP_ERR_RANK;
    if (r->rq_peer == QVMP_PEER_DAEMON && !qvmp_mpidproc) return QVMP_ERR_RANK; // no job daemon
    if (neighbour::hamode()) {
        bool dead = false;
        if (r->rq_peer >= 0) {
            // a member the live-group agreement reported as failed counts as
            // gone, as one whose process has ended does
            qvmp_proc *p = comm::proc(comm, r->rq_peer);
            dead = !p || (peer::flags(p) & QVMP_PROC_DEAD) || comm::world_rank(comm, r->rq_peer) == -1;
        } else {
            dead = true;
            for (int i = 0; i < comm::size(comm) && dead; i++) {
                qvmp_proc *p = comm::proc(comm, i);
                dead = !p || (peer::flags(p) & QVMP_PROC_DEAD);
            }
        }
        int cf = comm::flags(comm);
        int routine = qvmp_current_routine & ~0xffff;
        bool dup = routine == (MPI_COMM_DUP_CODE & ~0xffff);
        bool fin = routine == (MPI_FINALIZE_CODE & ~0xffff);
        if ((cf & QVMP_COMM_FAILED) && (r->rq_class & QVMP_CLASS_COLLECTIVE) && !dup && !fin) dead = true;
        if ((cf & QVMP_COMM_BROKEN) && !dup) dead = true;
        if (dead) {
            r->rq_flags |= RQ_PEERDEAD;
            r->rq_state = RQ_COMPLETE;
            qvmp_reqdone(r, "qvmp_reqstart");
            return QVMP_ERR_PEER_EXITED;
        }
    }
    if (!dt::contig(r->rq_dtype)) neighbour::cursor_start(r);
    r->rq_proc = r->rq_peer >= 0 ? comm::proc(comm, r->rq_peer)
                 : r->rq_peer == QVMP_PEER_DAEMON ? qvmp_mpidproc
                                                  : nullptr;
    if (r->rq_peer == QVMP_PEER_DAEMON && !r->rq_proc) return QVMP_ERR_RANK;
    if (r->rq_peer >= 0 && !r->rq_proc) return QVMP_ERR_RANK;
    r->rq_mtag = r->rq_tag;
    r->rq_state = RQ_STARTED;
    r->rq_x.done = 0;
    r->rq_x.nfrags = 0;
    r->rq_devreq = nullptr;
    if (qvmp_reqadd(r) < 0) return (r->rq_flags & RQ_TRUNC) ? QVMP_ERR_TRUNCATE : QVMP_ERR_INTERN;
    return 0;
}

namespace {
// qvmp_reqfree's work, inlined into the common end of qvmp_reqfinish.
inline int free_record(qvmp_req **rp) {
    qvmp_req *r = *rp;
    if (r->rq_list == RQ_LIST_DONE) qvmp_unlink_done(r);
    int rc = neighbour::comm_release(r->rq_comm);
    if (rc) return rc;
    r->rq_comm = nullptr;
    if (r->rq_pkframes && r->rq_pkframes != r->rq_pkstack) QVMP_FREE(r->rq_pkframes);
    r->rq_pkframes = nullptr;
    rc = neighbour::dtype_release(r->rq_dtype);
    if (rc) return rc;
    r->rq_dtype = nullptr;
    r->rq_state = 0;
    if (r->rq_flags & RQ_POOLED) give(r);
    *rp = nullptr;
    return 0;
}
} // namespace

extern "C" int qvmp_reqfree(qvmp_req **rp) { return free_record(rp); }

extern "C" int qvmp_greqfinish(MPI_Status *status, qvmp_req **rp) {
    MPI_Status local;
    if (!status) status = &local;
    qvmp_req *r = *rp;
    int rc = greq_query(r, status);
    if (rc) return rc;
    if (r->rq_flags & RQ_GREQ_BYREF) {
        int ierr = 0;
        reinterpret_cast<greq_free_byref *>(reinterpret_cast<void (*)(void)>(r->rq_free_fn))(&r->rq_extra_state, &ierr);
        rc = ierr;
    } else {
        rc = r->rq_free_fn(r->rq_extra_state);
    }
    if (rc) return rc;
    return qvmp_reqfree(rp);
}

namespace {
// Whether qvmp_reqfinish may run other code before it ends r
// (qvmp_reqfinish_after).
bool calls_out(const qvmp_req *r) {
    if (r->rq_flags & RQ_GREQ) return true;
    if (r->rq_proc && r->rq_proc->method == QVMP_METHOD_RDMA && !qvmp_rdma_coalescing) return true;
    // a persistent request is re-armed and keeps its references
    if ((r->rq_flags & (RQ_PERSISTENT | RQ_AUTOFREE)) == RQ_PERSISTENT) return false;
    return (r->rq_comm && comm::refcount(r->rq_comm) <= 1) ||
           (r->rq_dtype && dt::refcount(r->rq_dtype) <= 1);
}
} // namespace

int qvmp_reqfinish_after(qvmp_req **rp, MPI_Status *status, void (*before)(void *), void *arg) {
    if (before && calls_out(*rp)) before(arg);
    return qvmp_reqfinish(rp, status, -1, 1);
}

extern "C" int qvmp_reqfinish(qvmp_req **rp, MPI_Status *status, int, int drain) {
    qvmp_req *r = *rp;
    // The common end, a send or receive that completed plainly over shared
    // memory: its status, and the record back to the pool.
    if (!(r->rq_flags & RQ_UNCOMMON_END) &&
        !(drain == 1 && r->rq_proc && r->rq_proc->method == QVMP_METHOD_RDMA)) {
        if (status) status_from(status, r);
        return free_record(rp);
    }
    int result = 0;
    if (r->rq_flags & RQ_STATUS_STORED) {
        if (status) {
            if (r->rq_kind == RQ_KIND_RECV) {
                status->MPI_SOURCE = r->rq_status.MPI_SOURCE;
                status->MPI_TAG = r->rq_status.MPI_TAG;
                status->st_count = r->rq_status.st_count;
            }
            status->st_cancelled = 0;
        }
        if (r->rq_kind == RQ_KIND_RECV) result = r->rq_status.MPI_ERROR;
        if (r->rq_list == RQ_LIST_DONE) qvmp_unlink_done(r);
        r->rq_state = 0;
        if (r->rq_flags & RQ_POOLED) give(r);
        *rp = nullptr;
        return result;
    }
    if (r->rq_flags & RQ_GREQ) return qvmp_greqfinish(status, rp);
    if (r->rq_flags & RQ_PEERDEAD) {
        result = QVMP_ERR_PEER_EXITED;
        if (status && (r->rq_flags & RQ_CANCELLED)) {
            status->st_cancelled = 1;
            status->st_count = 0;
        }
    } else {
        if (status) {
            if (r->rq_flags & RQ_CANCELLED) {
                status->st_cancelled = 1;
                status->st_count = 0;
            } else {
                status_from(status, r);
            }
        }
        result = (r->rq_flags & RQ_TRUNC) ? QVMP_ERR_TRUNCATE : 0;
    }
    if ((r->rq_flags & RQ_PERSISTENT) && !(r->rq_flags & RQ_AUTOFREE)) {
        uint64_t own = r->rq_flags & RQ_OWNBUF;
        r->rq_src = r->rq_peer;
        r->rq_state = RQ_INACTIVE;
        r->rq_peerreq = r->rq_replyreq = 0;
        r->rq_len = dt::size(r->rq_dtype) * r->rq_count;
        r->rq_flags = r->rq_saveflags | own;
        if (r->rq_list == RQ_LIST_DONE) qvmp_unlink_done(r);
        return result;
    }
    // With RDMA coalescing off, a finishing request lets its RDMA peer's
    // unanswered slots drain before the next call adds more.  The request
    // itself is complete: a failing pass is left to the next call to report.
    if (drain == 1 && r->rq_proc && r->rq_proc->method == QVMP_METHOD_RDMA)
        (void)qvmp_rdma_window_wait(r->rq_proc);
    int rc = qvmp_reqfree(rp);
    return rc ? rc : result;
}

extern "C" int qvmp_reqstatus(qvmp_req *r, MPI_Status *status) {
    if (r->rq_flags & RQ_STATUS_STORED) {
        status->st_cancelled = 0;
        if (r->rq_kind == RQ_KIND_RECV) {
            status->MPI_SOURCE = r->rq_status.MPI_SOURCE;
            status->MPI_TAG = r->rq_status.MPI_TAG;
            status->st_count = r->rq_status.st_count;
            status->MPI_ERROR = r->rq_status.MPI_ERROR;
        } else {
            status->MPI_ERROR = 0;
        }
        return 0;
    }
    if (r->rq_flags & RQ_GREQ) return greq_query(r, status);
    status->st_cancelled = (r->rq_flags & RQ_CANCELLED) ? 1 : 0;
    if (r->rq_flags & RQ_PEERDEAD) {
        status->st_count = 0;
        status->MPI_ERROR = QVMP_ERR_PEER_EXITED;
    } else {
        status->st_count = r->rq_len;
        status->MPI_TAG = r->rq_mtag;
        status->MPI_SOURCE = r->rq_src;
        status->MPI_ERROR = (r->rq_flags & RQ_TRUNC) ? QVMP_ERR_TRUNCATE : 0;
    }
    return 0;
}

extern "C" int qvmp_reqclean(qvmp_req *r) {
    if (r->rq_state != RQ_COMPLETE &&
        (r->rq_list == RQ_LIST_POSTED || r->rq_list == RQ_LIST_ACTIVE))
        qvmp_reqrm(r);
    if (r->rq_flags & RQ_OWNBUF) give_back_buffer(r);
    qvmp_reqfree(&r);
    return 0;
}

extern "C" int qvmp_bsend_reqstart(qvmp_req *parent) {
    parent->rq_mtag = MPI_ANY_TAG;
    qvmp_req *child = nullptr;
    int rc = qvmp_reqinit(parent->rq_buf, parent->rq_count, parent->rq_dtype, parent->rq_peer,
                          parent->rq_tag, parent->rq_comm, RQ_KIND_SEND, RQ_BSEND | RQ_AUTOFREE,
                          &child);
    if (rc == 0) {
        if (child->rq_len > 0) {
            int n = neighbour::pack(parent->rq_buf, parent->rq_count, parent->rq_dtype, child->rq_data,
                             child->rq_len, nullptr);
            if (n != child->rq_len)
                qvmp_bug("qvmp_pack (qvmp_bsend_reqstart): nret %d != len %d", n,
                         static_cast<int>(child->rq_len));
        }
        if (child->rq_pkframes && child->rq_pkframes != child->rq_pkstack)
            QVMP_FREE(child->rq_pkframes);
        child->rq_pkframes = nullptr;
        rc = neighbour::dtype_release(child->rq_dtype);
        if (rc) {
            child->rq_dtype = nullptr;
            neighbour::dtype_addref(neighbour::packed_type());
            child->rq_dtype = neighbour::packed_type();
            qvmp_reqclean(child);
        } else {
            child->rq_dtype = neighbour::packed_type();
            neighbour::dtype_addref(child->rq_dtype);
            child->rq_count = child->rq_len;
            child->rq_buf = child->rq_data;
            rc = qvmp_reqstart(child);
            if (rc) {
                qvmp_reqclean(child);
            } else {
                parent->rq_x.seq = child->rq_x.seq;
                parent->rq_src = child->rq_src;
                parent->rq_mtag = child->rq_mtag;
                parent->rq_len = child->rq_len;
            }
        }
    }
    // The user's buffer may be reused as soon as the call returns: the parent
    // completes whether or not its child could be started.
    parent->rq_state = RQ_COMPLETE;
    qvmp_reqdone(parent, "qvmp_bsend_reqstart");
    return rc;
}

extern "C" int qvmp_bsend_drain(int *count, int blocking) {
    int n = 0;
    qvmp_engine &e = eng();
    while (qvmp_nactive > 0) {
        n = 0;
        for (qvmp_req *r = e.active.rq_next; r != &e.active; r = r->rq_next)
            if (r->rq_flags & RQ_BSEND) {
                r->rq_flags |= RQ_POLLED;
                n++;
            }
        if (n == 0) break;
        if (qvmp_progress(blocking) < 0) {
            if (count) *count = n;
            return QVMP_ERR_INTERN;
        }
        if (!blocking) {
            for (qvmp_req *r = e.active.rq_next; r != &e.active; r = r->rq_next)
                if (r->rq_flags & RQ_BSEND) r->rq_flags &= ~RQ_POLLED;
            break;
        }
    }
    if (count) *count = n;
    return 0;
}

extern "C" int qvmp_reqleaks(int expected) {
    int outstanding = qvmp_f2c_nrqmap - qvmp_req_nfree();
    if (outstanding != expected) {
        qvmp_printf("Leaked request handles: %d orphans %d", outstanding - expected, expected);
        return -1;
    }
    return 0;
}

extern "C" void qvmp_reqfree_all(void) {
    while (blocks) {
        block_header *next = blocks->next;
        pool_free(blocks);
        blocks = next;
    }
    ranges.clear();
    if (qvmp_f2c_rqmap) pool_free(qvmp_f2c_rqmap);
    qvmp_f2c_rqmap = nullptr;
    freelist = nullptr;
    qvmp_f2c_nrqmap = 0;
}
