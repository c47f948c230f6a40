// The request pool's steps that the starting roads run inline: taking a free
// record and filling it.  The pool's blocks, its growth and the release of a
// record live in qvmpreq.cpp; a record taken here goes back through
// qvmp_reqfinish, qvmp_reqfree or qvmp_reqclean like any other.
//
// Threads: none of this locks; callers hold the global lock at level 3.
#pragma once
#include "qvmp/engine_peer.h"
#include "qvmp/env.h"
#include "qvmp/req.h"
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

} // namespace qvmp::pool
