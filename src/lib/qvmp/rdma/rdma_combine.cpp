// Combining in the transport (qvmp/rdma_combine.h): the receive of a
// reduction's contribution from an RDMA peer carries the operator, and the
// eager delivery applies it to the arriving data and the accumulator.
#include "qvmp/rdma/rdma_combine.h"

#include "qvmp/alloc.h"
#include "qvmp/startup/comm_record.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/startup/op_record.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/req/req.h"

#include <cstddef>
#include <cstring>

extern "C" int qvmp_reduce_op_flag;

using qvmp::hooks::messages;

namespace {

bool combinable(const qvmp_op *op, const qvmp_dtype *type) {
    return op && type && (op->flags & QVMP_OP_COMMUTE) && qvmp_dtype_contig(type);
}

// A failed wait leaves its request behind: cancelled first in high
// availability, then freed.
int wait_or_free(MPI_Request *req) {
    MPI_Status st;
    const int rc = messages.wait(req, &st);
    if (rc != 0 && *req != MPI_REQUEST_NULL) {
        if (qvmp_hamode) messages.cancel(req);
        messages.request_free(req);
    }
    return rc;
}

} // namespace

extern "C" int qvmp_rdma_may_combine(MPI_Comm comm, int peer, long bytes, MPI_Datatype type, MPI_Op op) {
    if (!qvmp_reduce_op_flag || !comm || !comm->procs || peer < 0 || peer >= comm->size) return 0;
    if (!combinable(op, type) || (op->flags & QVMP_OP_FORTRAN)) return 0;
    if (bytes < 0 || bytes > long(qvmp_rdma_globals.shortsize)) return 0;
    const qvmp_proc *p = comm->procs[peer];
    if (!p || p->method != QVMP_METHOD_RDMA) return 0;
    // The sizes that decide the protocol are settings of each job: only the
    // processes of the caller's own job are sure to send short data eagerly.
    const qvmp_proc *own = comm->rank >= 0 && comm->rank < comm->size ? comm->procs[comm->rank] : nullptr;
    if (!own || p->world != own->world) return 0;
    // A peer of this host sends what is above the single-copy threshold for
    // the receiver to read out of its memory: not an eager message.
    if ((p->flags & QVMP_PROC_SAMEHOST) && qvmp_shmset.p2p && bytes > qvmp_shmset.p2p_threshold) return 0;
    return 1;
}

extern "C" int qvmp_rdma_combine_recv(void *acc, long count, MPI_Datatype type, MPI_Op op, int peer, int tag,
                                      MPI_Comm comm) {
    MPI_Request req = MPI_REQUEST_NULL;
    if (int rc = qvmp_reqinit(acc, count, type, peer, tag, comm, RQ_KIND_RECV, 0, &req)) return rc;
    // Set before the start: a message already waiting is taken there.
    req->rq_op = op;
    if (int rc = qvmp_reqstart(req)) {
        qvmp_reqclean(req);
        return rc;
    }
    return wait_or_free(&req);
}

extern "C" int qvmp_rdma_combine(qvmp_req *r, const void *payload, int64_t len) {
    qvmp_op *op = r->rq_op;
    if (!combinable(op, r->rq_dtype)) {
        qvmp_printf("combining receive from rank %d: %s", r->rq_proc ? r->rq_proc->rank : -1,
                    op && !(op->flags & QVMP_OP_COMMUTE) ? "the operator is not commutative"
                                                         : "the datatype is not contiguous");
        return -1;
    }
    const long item = r->rq_dtype->dt_size;
    if (len <= 0 || item <= 0 || !payload) return 0;
    // Whole items that both the message and the buffer hold: a short
    // message combines what it brought, a long one no more than fits.
    int64_t fits = int64_t(r->rq_count) * item;
    if (len < fits) fits = len;
    const long items = long(fits / item);
    if (items == 0) return 0;
    // The payload sits where its envelope put it: an operator reading it as
    // its element type needs it aligned.
    void *in = const_cast<void *>(payload);
    void *copy = nullptr;
    if (reinterpret_cast<uintptr_t>(payload) % alignof(std::max_align_t) != 0) {
        copy = QVMP_MALLOC(size_t(items * item));
        if (!copy) {
            qvmp_printf("combining receive: no memory for %ld bytes", items * item);
            return -1;
        }
        std::memcpy(copy, payload, size_t(items * item));
        in = copy;
    }
    const int rc = qvmp::hooks::ops.apply(op, in, r->rq_data, items, r->rq_dtype);
    if (copy) QVMP_FREE(copy);
    if (rc != 0) {
        qvmp_printf("combining receive: the operator failed with code %d", rc);
        return -1;
    }
    return 0;
}

extern "C" int qvmp_rdma_combine_refuse(qvmp_req *r, int64_t len) {
    qvmp_printf("combining receive from rank %d: a message of %ld bytes is not short enough to combine",
                r->rq_proc ? r->rq_proc->rank : -1, long(len));
    return -1;
}
