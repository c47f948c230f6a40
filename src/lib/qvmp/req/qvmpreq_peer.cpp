// The engine's binding to its neighbouring subsystems (qvmp/engine_peer.h):
// reference counts, the communicator lookup, the predefined datatypes the
// engine sends with and the pack engine.
#include "qvmp/handles.h"
#include "qvmp/bsend.h"
#include "qvmp/alloc.h"
#include "qvmp/engine_peer.h"
#include "qvmp/pack.h"
#include "qvmp/req.h"

#include <algorithm>
#include <cstdlib>

static_assert(sizeof(qvmp_pkstate) <= sizeof(qvmp_req::rq_pk));
static_assert(sizeof(qvmp_pkframe) == QVMP_PKFRAME_BYTES);

// Run-time words of the frame (kept by the thread support).
extern "C" {
extern MPI_Comm qvmp_current_comm;
}

namespace qvmp::fixture {
qvmp_comm *make_comm(int cid, int rank, int size, qvmp_proc **procs);
void free_comm(qvmp_comm *c);
} // namespace qvmp::fixture

namespace {
using namespace qvmp;



bool holds(qvmp_comm *c, qvmp_proc *p, int *rank) {
    for (int i = 0; i < comm::size(c); i++)
        if (comm::proc(c, i) == p) {
            if (rank) *rank = i;
            return true;
        }
    return false;
}
} // namespace

namespace qvmp::neighbour {

int comm_release_last(qvmp_comm *c) {
    if (!c) return 0;
    if (comm::refcount(c) == 1) return qvmp_comm_free(c);
    --comm::refcount(c);
    return 0;
}

int dtype_release_last(qvmp_dtype *d) {
    if (!d) return 0;
    return qvmp_dtype_release(d);
}

qvmp_comm *cid2comm(int cid) {
    return qvmp_cid2comm(cid);
}

qvmp_comm *current_comm() { return qvmp_current_comm; }

qvmp_comm *comm_holding(qvmp_proc *p, int *rank) {
    for (qvmp_comm *c = qvmp_comm_list; c; c = c->next) {
        qvmp_comm *look = (comm::flags(c) & QVMP_COMM_INTER) && comm::local(c) ? comm::local(c) : c;
        if (holds(look, p, rank)) return c;
    }
    return nullptr;
}

qvmp_comm *comm_temp(qvmp_proc *p) {
    // Building a communicator from MPI_COMM_SELF needs the group services;
    // until the cancel road uses them the answer cannot be sent.
    (void)p;
    return nullptr;
}

void comm_mark_failed(qvmp_proc *p) {
    for (qvmp_comm *c = qvmp_comm_list; c; c = c->next)
        if (holds(c, p, nullptr)) comm::flags(c) |= QVMP_COMM_FAILED;
}

qvmp_dtype *packed_type() {
    return &qvmp_packed;
}
qvmp_dtype *int_type() {
    return &qvmp_int;
}

int tag_ub() { return 0x3fffffff; }

int jobid() {
    return qvmp_launch.segid;
}

long pack(const void *buf, long count, qvmp_dtype *d, void *dest, long cap, qvmp_proc *p) {
    return qvmp_pack_proc(buf, count, d, dest, cap, 1, 0, p);
}
long unpack(const void *src, long len, void *buf, long count, qvmp_dtype *d, qvmp_proc *p) {
    return qvmp_unpack_proc(src, len, buf, count, d, 1, 0, p);
}
int typecopy(const void *sbuf, long scount, qvmp_dtype *sdt, void *dbuf, long dcount,
             qvmp_dtype *ddt) {
    return qvmp_typecopy(sbuf, scount, sdt, dbuf, dcount, ddt);
}
void cursor_start(qvmp_req *r) {
    int cap = r->rq_pkframes == r->rq_pkstack ? QVMP_PKSTACK_INLINE : std::max(dt::depth(r->rq_dtype), 1);
    qvmp_pkstate_start(reinterpret_cast<qvmp_pkstate *>(r->rq_pk),
                       static_cast<qvmp_pkframe *>(r->rq_pkframes ? r->rq_pkframes : r->rq_pkstack),
                       cap, r->rq_data, r->rq_count, r->rq_dtype);
}
long dtchunk(qvmp_req *r, void *buf, long len, int dir) {
    return qvmp_dtchunk(reinterpret_cast<qvmp_pkstate *>(r->rq_pk), buf, len, 0, dir);
}

void *bsend_alloc(long len) { return qvmp_bsend_alloc(len); }
void bsend_free(void *data) { qvmp_bsend_free(data); }

} // namespace qvmp::neighbour

namespace qvmp::fixture {

qvmp_proc *make_proc(int rank, int method) {
    auto *p = static_cast<qvmp_proc *>(std::calloc(1, sizeof(qvmp_proc)));
    p->rank = rank;
    p->method = method;
    p->nenv = -1;
    p->flags = QVMP_PROC_CONNECTED;
    return p;
}
void place_proc(qvmp_proc *p, char *slice, int nenv, int64_t pid) {
    p->slice = slice;
    p->nenv = nenv;
    p->pid = pid;
}
void free_proc(qvmp_proc *p) { QVMP_FREE(p); }

qvmp_comm *make_comm(int cid, int rank, int size, qvmp_proc **procs) {
    auto *c = static_cast<qvmp_comm *>(std::calloc(1, sizeof(qvmp_comm)));
    c->fidx = -1;
    c->cid = cid;
    c->rank = rank;
    c->size = size;
    c->ref_count = 1;
    c->procs = static_cast<qvmp_proc **>(std::calloc(size > 0 ? size : 1, sizeof(qvmp_proc *)));
    for (int i = 0; i < size; i++) c->procs[i] = procs[i];
    qvmp_handle_register(c, QVMP_HANDLE_COMM);
    return c;
}
// Through the list's own link and unlink, which keep the back links and
// drop the context-id lookup's cached record: a freed record left there
// would be found again once its memory is reused.
void register_comm(qvmp_comm *c) { qvmp_comm_link(c); }
void free_comm(qvmp_comm *c) {
    if (!c) return;
    qvmp_comm_unlink(c);
    QVMP_FREE(c->procs);
    QVMP_FREE(c);
}

qvmp_dtype *make_contig_type(long size) {
    auto *d = static_cast<qvmp_dtype *>(std::calloc(1, sizeof(qvmp_dtype)));
    d->dt_flags = QVMP_DT_COMMITTED | QVMP_DT_CONTIG;
    d->dt_refcount = 1;
    d->dt_depth = 1;
    d->dt_size = size;
    qvmp_handle_register(d, QVMP_HANDLE_DTYPE);
    return d;
}
void make_noncontig(qvmp_dtype *d, int depth) {
    d->dt_flags &= ~QVMP_DT_CONTIG;
    d->dt_depth = depth;
}
void free_type(qvmp_dtype *d) {
    qvmp_handle_forget(d);
    QVMP_FREE(d);
}

} // namespace qvmp::fixture
