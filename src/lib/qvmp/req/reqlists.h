// The request engine's list steps shared by the engine and the receive
// start of the request pool, inline on both.
#pragma once
#include "qvmp/req/engine.h"

namespace qvmp::reqlists {

inline void list_append(qvmp_req *sentinel, qvmp_req *r) {
    r->rq_prev = sentinel->rq_prev;
    r->rq_next = sentinel;
    sentinel->rq_prev->rq_next = r;
    sentinel->rq_prev = r;
}

// A peer that receives start to wait for joins the pending walk.
void pend_join(qvmp_proc *p);

inline void nrecv_inc(qvmp_proc *p) {
    if (++peer::nrecv(p) == 1 && (peer::flags(p) & QVMP_PROC_CONNECTED)) pend_join(p);
}

// Puts receive r on the posted list.
inline void post_receive(qvmp_req *r) {
    list_append(&eng().posted, r);
    r->rq_list = RQ_LIST_POSTED;
    qvmp_nstart++;
}

// Puts receive r, of one named source whose entry it holds, on the posted
// list and counts it for its peer.
inline void post_named(qvmp_req *r) {
    post_receive(r);
    r->rq_flags |= RQ_RECVWAIT;
    nrecv_inc(r->rq_proc);
}

} // namespace qvmp::reqlists
