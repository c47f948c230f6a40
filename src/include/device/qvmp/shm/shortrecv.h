// MPI_Irecv's road from a named shared-memory peer, inline where the entry
// runs it: the record taken from the pool, filled and started in one call.
// Posting the receive, or matching it against the messages stored from its
// peer, is one call out (qvmpreq.cpp).
//
// Threads: none of this locks; callers hold the global lock at level 3.
#pragma once
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/req/reqpool.h"

namespace qvmp::pool {

// Puts started receive r, whose record *rp names, on the engine's posted
// list, or matches it against the messages stored from its peer; on failure
// the record is given back and *rp is null.  The start's result.
int irecv_post(qvmp_req *r, qvmp_req **rp);

// MPI_Irecv's road from a named shared-memory peer (not itself) into a
// contiguous buffer: a pooled record filled and started as qvmp_reqinit and
// qvmp_reqstart would, without their general cases; a peer that has gone is
// left to the general road.  The arguments have passed the entry's checks.
// -1 when the road does not apply (nothing done), else the start's result;
// on failure *rp is null.
[[gnu::always_inline]] inline int irecv_shm(void *buf, long count, qvmp_dtype *d, int source,
                                            int tag, qvmp_comm *comm, qvmp_req **rp) {
    // The inline-word marker and non-contiguous types need reqinit's set-up;
    // fault tolerance judges the peer at the start.
    if (source < 0 || buf == reinterpret_cast<void *>(-1) || !dt::contig(d) ||
        neighbour::hamode())
        return -1;
    qvmp_proc *p = comm::proc(comm, source);
    if (!p || p == eng().myproc || peer::method(p) != QVMP_METHOD_SHM ||
        (peer::flags(p) & QVMP_PROC_DEAD))
        return -1;
    qvmp_req *r = started(buf, count, d, source, tag, comm, RQ_KIND_RECV, p, dt::size(d) * count);
    if (!r) return QVMP_ERR_MALLOC;
    *rp = r;
    return irecv_post(r, rp);
}

} // namespace qvmp::pool
