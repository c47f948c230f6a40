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
} // namespace

int comm_release_last(qvmp_comm *c) {
    if (!c) return 0;
    if (comm::refcount(c) == 1) {
        EngineFree scope;
        return hooks::records.comm_free(c);
    }
    --comm::refcount(c);
    return 0;
}

int dtype_release_last(qvmp_dtype *d) {
    if (!d) return 0;
    EngineFree scope;
    return qvmp_dtype_release(d);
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
