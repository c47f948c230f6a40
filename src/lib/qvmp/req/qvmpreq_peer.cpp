// The engine's binding to its neighbouring subsystems (qvmp/req/engine_peer.h):
// reference counts, the communicator lookup, the predefined datatypes the
// engine sends with and the pack engine.
#include "qvmp/handles.h"
#include "qvmp/bsend.h"
#include "qvmp/alloc.h"
#include "qvmp/req/engine_peer.h"
#include "qvmp/startup/comm_record.h"
#include "qvmp/pack.h"
#include "qvmp/req/req.h"
#include "qvmp/routines.h"
#include "qvmp/startup/hooks.h"

#include <algorithm>
#include <cstdlib>

static_assert(sizeof(qvmp_pkstate) <= sizeof(qvmp_req::rq_pk));
static_assert(sizeof(qvmp_pkframe) == QVMP_PKFRAME_BYTES);

extern "C" {
MPI_Comm qvmp_current_comm = nullptr;
// The communicator list (qvmp/startup/comm_record.h): the device's own
// word, which the context subsystem links records into.
qvmp_comm *qvmp_comm_list = nullptr;
}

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

thread_local int engine_frees = 0;

namespace {
struct EngineFree {
    EngineFree() { engine_frees++; }
    ~EngineFree() { engine_frees--; }
};

// What the thread's LastRefs scopes have noted: one object per entry, each
// holding its last reference; the entries of a scope lie above its base.
// The array lives only while something is noted (a thread that ends leaves
// nothing behind).
struct Dropped {
    qvmp_comm *comm;
    qvmp_dtype *dtype;
};
struct Collector {
    LastRefs::Open *top = nullptr; // the innermost open scope
    int n = 0, cap = 0;
    Dropped *items = nullptr;
};
thread_local Collector collector;

// Whether the thread is in the routine of its innermost scope, not in a
// call that a callback run meanwhile makes (a collective, whose finishes
// are the engine's and whose body is no place to give the lock up).  The
// routine word is the calling thread's: it holds the lock here.
bool collecting() {
    const Collector &k = collector;
    return k.top && qvmp_current_routine == k.top->routine && engine_frees == 0;
}

// Notes an object whose last reference a finish dropped: false, having done
// nothing, when the thread is not collecting or no room can be had (the
// caller then releases it at once).
bool note(qvmp_comm *c, qvmp_dtype *d) {
    Collector &k = collector;
    if (!collecting()) return false;
    if (k.n == k.cap) {
        const int cap = k.cap ? 2 * k.cap : 4;
        auto *more = static_cast<Dropped *>(QVMP_REALLOC(k.items, sizeof(Dropped) * size_t(cap)));
        if (!more) return false;
        k.items = more;
        k.cap = cap;
    }
    k.items[k.n++] = {c, d};
    return true;
}

// Releases the noted objects of scope s (those above its base), the last
// noted first, keeping the first failure in s; a release may note more (a
// finish inside a callback's own call, under a scope of its own that ends
// before the release returns), which the loop takes too.
void release_of(LastRefs::Open *s) {
    Collector &k = collector;
    while (k.n > s->base) {
        const Dropped d = k.items[--k.n];
        int rc = 0;
        if (d.comm) {
            if (comm::refcount(d.comm) > 1) --comm::refcount(d.comm);
            else rc = hooks::records.comm_free(d.comm);
        } else {
            rc = qvmp_dtype_release(d.dtype);
        }
        if (rc != 0 && s->failed == 0) s->failed = rc;
    }
    if (k.n == 0 && k.items) {
        QVMP_FREE(k.items);
        k.items = nullptr;
        k.cap = 0;
    }
}
} // namespace

int comm_release_last(qvmp_comm *c) {
    if (!c) return 0;
    if (comm::refcount(c) == 1) {
        if (!(comm::flags(c) & QVMP_COMM_PERMANENT) && note(c, nullptr)) return 0;
        EngineFree scope;
        return hooks::records.comm_free(c);
    }
    --comm::refcount(c);
    return 0;
}

int dtype_release_last(qvmp_dtype *d) {
    if (!d) return 0;
    if (dt::refcount(d) == 1 && !(dt::flags(d) & QVMP_DT_PREDEF) && note(nullptr, d)) return 0;
    EngineFree scope;
    return qvmp_dtype_release(d);
}

LastRefs::LastRefs(bool own)
    : active(own), open{collector.n, qvmp_current_routine, 0, collector.top} {
    if (active) collector.top = &open;
}

int LastRefs::end(int rc) {
    if (!active) return rc;
    release_of(&open);
    active = false;
    collector.top = open.outer;
    return rc != 0 ? rc : open.failed;
}

void release_dropped() {
    if (collecting() && collector.n > collector.top->base) release_of(collector.top);
}

qvmp_comm *cid2comm(int cid) {
    return hooks::records.cid2comm(cid);
}

qvmp_comm *current_comm() { return qvmp_current_comm; }

qvmp_comm *comm_holding(qvmp_proc *p, int *rank) {
    for (qvmp_comm *c = qvmp_comm_list; c; c = c->next) {
        // one whose release is under way takes no new reference
        if (comm::refcount(c) <= 0) continue;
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
