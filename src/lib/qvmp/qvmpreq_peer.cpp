// The engine's binding to its neighbouring subsystems (qvmp/engine_peer.h):
// reference counts, the communicator lookup, the predefined datatypes the
// engine sends with and the pack engine.  Contiguous data needs only the
// datatype's size; the stand-in pack engine moves contiguous data and refuses
// the rest with -1, which the transports report as a failed step.
#include "qvmp/engine_peer.h"
#include "qvmp/req.h"

#include <cstdlib>
#include <cstring>

namespace {
using qvmp::standin::dtype;
dtype packed_rec{-1, QVMP_DT_COMMITTED | QVMP_DT_CONTIG, 1, 1, 1};
dtype int_rec{-1, QVMP_DT_COMMITTED | QVMP_DT_CONTIG, 1, 1, static_cast<long>(sizeof(int))};

// Contiguous cursor state kept in the request's cursor bytes.
struct contig_cursor {
    long pos;
};
static_assert(sizeof(contig_cursor) <= sizeof(qvmp_req::rq_pk));
} // namespace

namespace qvmp::fixture {
qvmp_comm *make_comm(int cid, int rank, int size, qvmp_proc **procs);
void free_comm(qvmp_comm *c);
}

namespace qvmp::nb {

int comm_release(qvmp_comm *c) {
    if (c && --cm::refcount(c) == 0 && cm::cid(c) == -1) fixture::free_comm(c);
    return 0;
}
void comm_addref(qvmp_comm *c) { ++cm::refcount(c); }
int dtype_release(qvmp_dtype *d) {
    if (d) --dt::refcount(d);
    return 0;
}
void dtype_addref(qvmp_dtype *d) { ++dt::refcount(d); }
qvmp_comm *cid2comm(int) { return nullptr; }
qvmp_comm *current_comm() { return nullptr; }
qvmp_comm *comm_holding(qvmp_proc *, int *) { return nullptr; }
qvmp_comm *comm_temp(qvmp_proc *p) {
    qvmp_proc *procs[1] = {p};
    return fixture::make_comm(-1, 0, 1, procs);
}
void comm_mark_failed(qvmp_proc *) {}
qvmp_dtype *packed_type() { return reinterpret_cast<qvmp_dtype *>(&packed_rec); }
qvmp_dtype *int_type() { return reinterpret_cast<qvmp_dtype *>(&int_rec); }
int tag_ub() { return 0x3fffffff; }
int hamode() { return 0; }
int jobid() { return 0; }

int pack(const void *buf, long count, qvmp_dtype *d, void *dest, long cap, qvmp_proc *) {
    if (!dt::contig(d)) return -1;
    long n = count * dt::size(d);
    if (n > cap) return -1;
    if (n > 0) std::memcpy(dest, buf, static_cast<size_t>(n));
    return static_cast<int>(n);
}

int unpack(const void *src, long len, void *buf, long count, qvmp_dtype *d, qvmp_proc *) {
    if (!dt::contig(d)) return -1;
    long n = count * dt::size(d);
    if (n > len) n = len;
    if (n > 0) std::memcpy(buf, src, static_cast<size_t>(n));
    return static_cast<int>(n);
}

int typecopy(const void *sbuf, long scount, qvmp_dtype *sdt, void *dbuf, long dcount,
             qvmp_dtype *ddt) {
    long n = scount * dt::size(sdt);
    if (dcount * dt::size(ddt) < n) return 14;
    if (!dt::contig(sdt) || !dt::contig(ddt)) return 16;
    if (n > 0) std::memmove(dbuf, sbuf, static_cast<size_t>(n));
    return 0;
}

void cursor_start(qvmp_req *r) {
    contig_cursor c{0};
    std::memcpy(r->rq_pk, &c, sizeof c);
}

long dtchunk(qvmp_req *r, void *buf, long len, int dir) {
    if (!dt::contig(r->rq_dtype)) return -1;
    contig_cursor c;
    std::memcpy(&c, r->rq_pk, sizeof c);
    long total = r->rq_count * dt::size(r->rq_dtype);
    long n = total - c.pos < len ? total - c.pos : len;
    if (n < 0) n = 0;
    char *user = static_cast<char *>(r->rq_data) + c.pos;
    if (n > 0) {
        if (dir == 0) std::memcpy(buf, user, static_cast<size_t>(n));
        else std::memcpy(user, buf, static_cast<size_t>(n));
    }
    c.pos += n;
    std::memcpy(r->rq_pk, &c, sizeof c);
    return n;
}

void *bsend_alloc(long) { return nullptr; }
void bsend_free(void *) {}
const char *getenv(const char *name) { return std::getenv(name); }

} // namespace qvmp::nb

namespace qvmp::fixture {

qvmp_proc *make_proc(int rank, int method) {
    auto *p = static_cast<standin::proc *>(std::calloc(1, sizeof(standin::proc)));
    p->rank = rank;
    p->method = method;
    p->nenv = -1;
    p->flags = QVMP_PROC_CONNECTED;
    return reinterpret_cast<qvmp_proc *>(p);
}
void free_proc(qvmp_proc *p) { std::free(p); }

qvmp_comm *make_comm(int cid, int rank, int size, qvmp_proc **procs) {
    auto *c = static_cast<standin::comm *>(std::calloc(1, sizeof(standin::comm)));
    c->base.fidx = -1;
    c->cid = cid;
    c->rank = rank;
    c->size = size;
    c->refcount = 1;
    c->procs = static_cast<qvmp_proc **>(std::calloc(size > 0 ? size : 1, sizeof(qvmp_proc *)));
    for (int i = 0; i < size; i++) c->procs[i] = procs[i];
    return &c->base;
}
void free_comm(qvmp_comm *c) {
    if (!c) return;
    std::free(standin::C(c)->procs);
    std::free(c);
}

qvmp_dtype *make_contig_type(long size) {
    auto *d = static_cast<standin::dtype *>(std::calloc(1, sizeof(standin::dtype)));
    d->fidx = -1;
    d->flags = QVMP_DT_COMMITTED | QVMP_DT_CONTIG;
    d->refcount = 1;
    d->depth = 1;
    d->size = size;
    return reinterpret_cast<qvmp_dtype *>(d);
}
void free_type(qvmp_dtype *d) { std::free(d); }

} // namespace qvmp::fixture
