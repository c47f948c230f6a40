// The request pool's steps that the starting roads run inline: taking a free
// record and filling it; and the plain end that the waits and tests run
// inline.  The pool's blocks, its growth and every other end of a record live
// in qvmpreq.cpp; a record taken here goes back through qvmp_reqfinish,
// qvmp_reqfree or qvmp_reqclean like any other.
//
// Threads: none of this locks; callers hold the global lock at level 3.
#pragma once
#include "qvmp/req/engine.h"
#include "qvmp/req/engine_peer.h"
#include "qvmp/store/envelope.h"
#include "qvmp/req/req.h"
#include "qvmp/routines.h"
#include "qvmp_codes.h"

#include <cstdint>

namespace qvmp::pool {

// The free records, linked by rq_next (owned by qvmpreq.cpp).  Hidden: the
// starting roads reach it directly, not through the global offset table.
[[gnu::visibility("hidden")]] extern qvmp_req *freelist;

// A free record, the pool grown first when it has none; null when it cannot
// grow.  The record still holds what it held when it was given back.
inline qvmp_req *take() {
    if (!freelist && qvmp_reqgrow() != 0) return nullptr;
    qvmp_req *r = freelist;
    freelist = r->rq_next;
    return r;
}

// Gives record r back to the free list.  A free record has no kind: a
// handle that still names it is refused.
inline void give(qvmp_req *r) {
    r->rq_kind = 0;
    r->rq_next = freelist;
    freelist = r;
}

// The class bits of a message on comm from the routine in progress (none:
// user class 0); MPI_Intercomm_create's leaders talk in class 0 over its
// peer communicator.
inline uint16_t class_of(qvmp_comm *comm) {
    int routine = qvmp_current_routine;
    if (routine == -1) return 0;
    auto c = static_cast<uint16_t>(qvmp_msgclass(routine) & ENV_CLASS_MASK);
    if ((routine & ~0xffff) == (MPI_INTERCOMM_CREATE_CODE & ~0xffff) &&
        comm == neighbour::current_comm())
        c &= ~QVMP_CLASS_COLLECTIVE;
    return c;
}

// The fields every request record starts from, whichever road builds it.
inline void fill_record(qvmp_req *r, void *buf, long count, qvmp_dtype *d, int peer, int tag,
                        qvmp_comm *comm, int kind, int state, qvmp_proc *p) {
    r->rq_buf = buf;
    r->rq_count = count;
    r->rq_tag = tag;
    r->rq_dtype = d;
    r->rq_peer = r->rq_src = peer;
    r->rq_comm = comm;
    r->rq_state = state;
    r->rq_list = RQ_LIST_NONE;
    r->rq_next = r->rq_prev = nullptr;
    r->rq_kind = kind;
    r->rq_myrank = comm::rank(comm);
    r->rq_peerreq = r->rq_replyreq = 0;
    r->rq_proc = p;
    r->rq_rdmarecv = 0;
    r->rq_op = nullptr;
    r->rq_rdma[3] = 0;
    r->rq_x.pins = nullptr;
    r->rq_x.spill = nullptr;
    r->rq_devreq = nullptr;
    r->rq_cid = comm::cid(comm);
    r->rq_class = class_of(comm);
    r->rq_pkframes = nullptr;
}

// A pool record filled as qvmp_reqinit and qvmp_reqstart leave a started
// request of len bytes of contiguous data with peer rank (entry p) of comm,
// on no list and with no sequence number yet, its references on comm and d
// taken; null when the pool cannot grow.
inline qvmp_req *started(void *buf, long count, qvmp_dtype *d, int rank, int tag, qvmp_comm *comm,
                         int kind, qvmp_proc *p, long len) {
    qvmp_req *r = take();
    if (!r) return nullptr;
    r->rq_flags = r->rq_saveflags = RQ_POOLED;
    fill_record(r, buf, count, d, rank, tag, comm, kind, RQ_STARTED, p);
    r->rq_data = buf;
    r->rq_mtag = tag;
    r->rq_x.done = 0;
    r->rq_x.nfrags = 0;
    r->rq_len = len;
    neighbour::comm_addref(comm);
    neighbour::dtype_addref(d);
    return r;
}

// The flags that take a finishing request off the common end: a stored
// status, a generalized or persistent request, a dead peer, a cancel or a
// truncation.
constexpr uint64_t RQ_UNCOMMON_END =
    RQ_STATUS_STORED | RQ_GREQ | RQ_PEERDEAD | RQ_CANCELLED | RQ_TRUNC | RQ_PERSISTENT;

// The status of a request that completed plainly.
inline void status_from(MPI_Status *s, const qvmp_req *r) {
    s->st_cancelled = 0;
    s->st_count = r->rq_len;
    s->MPI_TAG = r->rq_mtag;
    s->MPI_SOURCE = r->rq_src;
    s->MPI_ERROR = (r->rq_flags & RQ_TRUNC) ? QVMP_ERR_TRUNCATE : 0;
}

// What Ends::finish calls before an end that may run other code
// (qvmp_reqfinish_after): fn(arg), when fn is not null.
struct BeforeEnd {
    void (*fn)(void *) = nullptr;
    void *arg = nullptr;
};

// The ends of complete requests for the waits and tests, the usual one
// inline.  The usual request is a pool record of a send or receive that
// completed plainly (no flag of RQ_UNCOMMON_END), served by no RDMA peer,
// with no packing frames of its own, not on the list of done requests and
// holding no last reference to its communicator or datatype.  Such
// requests are ended in runs of one communicator and one datatype: each
// gets its status and its record goes on a free list of the run's own;
// when the run closes, the references of all its requests are dropped at
// once and its list becomes the pool's.  Any other request, and one that
// would leave a communicator or datatype with no reference but the run's,
// closes the run and is ended by qvmp_reqfinish.
//
// A run closes on the first request of another communicator or datatype
// and on close(), which the owner calls before the object goes out of scope
// and before a progress pass or anything else that may take a record or
// drop a reference.  (Not a destructor: its unwinding road would keep the
// run's words in memory, where every request would load and store them.)
// Threads: as the pool.
class Ends {
  public:
    // Ends the complete request *rp: its status when status is not null
    // (all but MPI_ERROR, which the caller sets from the answer), the record
    // freed or re-armed, the handle nulled when freed.  The answer is
    // qvmp_reqfinish's: 0, or the code of the request's failure.  Before an
    // end that may run other code, before is called.
    [[gnu::always_inline]] int finish(qvmp_req **rp, MPI_Status *status, BeforeEnd before = {}) {
        qvmp_req *r = *rp;
        if ((r->rq_flags & (RQ_UNCOMMON_END | RQ_POOLED)) != RQ_POOLED) [[unlikely]]
            return other(rp, status, before);
        if (r->rq_comm != comm_ || r->rq_dtype != dtype_ || room_ == 0) [[unlikely]]
            if (!open(r)) return other(rp, status, before);
        --room_;
        if (status) {
            status->st_cancelled = 0;
            status->st_count = r->rq_len;
            status->MPI_TAG = r->rq_mtag;
            status->MPI_SOURCE = r->rq_src;
        }
        r->rq_state = 0;
        r->rq_kind = 0;
        r->rq_next = free_;
        free_ = r;
        *rp = nullptr;
        return 0;
    }

    // Drops the references of the run's requests and gives their records
    // to the pool.
    void close() {
        if (int n = cap_ - room_ - asked_) {
            comm::refcount(comm_) -= n;
            dt::refcount(dtype_) -= n;
            freelist = free_;
        }
        cap_ = room_ = asked_ = 0;
    }

  private:
    // Closes the run and ends the request the other way.
    int other(qvmp_req **rp, MPI_Status *status, BeforeEnd before) {
        close();
        int rc = qvmp_reqfinish_after(rp, status, before.fn, before.arg);
        free_ = freelist;
        return rc;
    }

    static bool rdma_served(const qvmp_req *r) {
        return r->rq_proc && r->rq_proc->method == QVMP_METHOD_RDMA;
    }

    // Makes room in a run for r, which finish() then takes: false when r
    // cannot be ended in a run.  A run of another communicator or datatype
    // is closed and one opened at r, which may end as many requests as leave
    // both counts of references above zero.  A datatype deeper than the
    // inline frame stack gave its requests frames of their own
    // (qvmp_reqinit).  While the engine holds done requests on its list (the
    // leak check or MPI_FLAGS U), r may be one of them, and no run is made.
    // While some peer is served by RDMA, whose requests qvmp_reqfinish ends,
    // the run's room is kept as requests to ask (asked_), and each request
    // comes here to be asked for its peer.
    bool open(const qvmp_req *r) {
        if (asked_ > 0 && r->rq_comm == comm_ && r->rq_dtype == dtype_) {
            if (rdma_served(r)) return false;
            --asked_;
            room_ = 1;
            return true;
        }
        close();
        qvmp_comm *c = r->rq_comm;
        qvmp_dtype *d = r->rq_dtype;
        if (!c || !d) return false;
        if (!dt::contig(d) && dt::depth(d) > QVMP_PKSTACK_INLINE) return false;
        int room = comm::refcount(c) - 1;
        if (dt::refcount(d) <= room) room = dt::refcount(d) - 1;
        if (room <= 0) return false;
        const qvmp_engine &e = eng();
        bool ask = false;
        if (e.ndone | e.nrdma) [[unlikely]] {
            if (e.ndone != 0 || rdma_served(r)) return false;
            ask = true;
        }
        comm_ = c;
        dtype_ = d;
        cap_ = room;
        room_ = ask ? 1 : room;
        asked_ = room - room_;
        return true;
    }

    qvmp_comm *comm_ = nullptr; // the run's communicator and datatype
    qvmp_dtype *dtype_ = nullptr;
    int cap_ = 0;               // requests the run could end when opened
    int room_ = 0, asked_ = 0;  // and can still end, taken at once or asked first
    qvmp_req *free_ = freelist; // the pool's free list with the run's records ahead
};

} // namespace qvmp::pool
