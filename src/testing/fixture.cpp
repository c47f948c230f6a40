// The engine's test records (qvmp/fixture.h), built into the testing library
// only.
#include "qvmp/fixture.h"
#include "qvmp/comm.h"
#include "qvmp/alloc.h"
#include "qvmp/handles.h"
#include "qvmp/req/req.h"

#include <cstdlib>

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
