// The engine's binding to its neighbouring subsystems (qvmp/engine_peer.h):
// reference counts, the communicator lookup, the predefined datatypes the
// engine sends with and the pack engine.  Where a neighbour's record is not
// part of the tree, a stand-in does what the engine needs: contiguous data
// only (the rest is refused with -1, which the transports report as a failed
// step) and a list of communicators that the tests register.
#include "qvmp/handles.h"
#include "qvmp/bsend.h"
#include "qvmp/alloc.h"
#include "qvmp/engine_peer.h"
#include "qvmp/req.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef QVMP_ENGINE_REAL_DTYPE
#include "qvmp/pack.h"
// The pack state is built in place inside the request's raw rq_pk bytes, so it must fit there. The
// frame size is also known as a constant, and the two have to agree.
static_assert(sizeof(qvmp_pkstate) <= sizeof(qvmp_req::rq_pk));
static_assert(sizeof(qvmp_pkframe) == QVMP_PKFRAME_BYTES);
#endif

// Run-time words of the frame (kept by the thread support).
extern "C" {
extern MPI_Comm qvmp_current_comm;
extern int qvmp_hamode;
}

namespace qvmp::fixture {
// Declared ahead because comm_release_last and comm_temp use them before their definitions.
qvmp_comm *make_comm(int cid, int rank, int size, qvmp_proc **procs);
void free_comm(qvmp_comm *c);
} // namespace qvmp::fixture

namespace {
using namespace qvmp;

#ifndef QVMP_ENGINE_REAL_DTYPE
// One byte per element, so a count of packed data is also its length in bytes. Both records are
// static and must never reach free_type.
standin::dtype packed_rec{-1, QVMP_DT_COMMITTED | QVMP_DT_CONTIG, 1, 1, 1};
standin::dtype int_rec{-1, QVMP_DT_COMMITTED | QVMP_DT_CONTIG, 1, 1, static_cast<long>(sizeof(int))};
// Contiguous cursor: the bytes done so far.
struct contig_cursor {
    long pos;
};
#endif

#ifndef QVMP_ENGINE_REAL_COMM
// Filled by register_comm and emptied by free_comm. Being listed does not add a reference.
std::vector<qvmp_comm *> known_comms;
#endif

// Scans the members in rank order. *rank is written only on a match, and rank may be null.
bool holds(qvmp_comm *c, qvmp_proc *p, int *rank) {
    for (int i = 0; i < cm::size(c); i++)
        if (cm::proc(c, i) == p) {
            if (rank) *rank = i;
            return true;
        }
    return false;
}
} // namespace

namespace qvmp::nb {

int comm_release_last(qvmp_comm *c) {
    if (!c) return 0;
#ifdef QVMP_ENGINE_REAL_COMM
    // The last reference is not dropped here but left at 1 for qvmp_comm_free, whose result is
    // passed on.
    if (cm::refcount(c) == 1) return qvmp_comm_free(c);
    --cm::refcount(c);
#else
    // Only communicators with context id -1, as comm_temp makes them, are freed with their last
    // reference. The others stay until free_comm is called.
    if (--cm::refcount(c) == 0 && cm::cid(c) == -1) fixture::free_comm(c);
#endif
    return 0;
}

int dtype_release_last(qvmp_dtype *d) {
    if (!d) return 0;
#ifdef QVMP_ENGINE_REAL_DTYPE
    return qvmp_dtype_release(d);
#else
    // The count is lowered but nothing is freed at zero, which the static records above depend on;
    // free_type releases the allocated ones.
    --dt::refcount(d);
    return 0;
#endif
}

qvmp_comm *cid2comm(int cid) {
#ifdef QVMP_ENGINE_REAL_COMM
    return qvmp_cid2comm(cid);
#else
    for (qvmp_comm *c : known_comms)
        if (cm::cid(c) == cid) return c;
    return nullptr;
#endif
}

qvmp_comm *current_comm() { return qvmp_current_comm; }

qvmp_comm *comm_holding(qvmp_proc *p, int *rank) {
#ifdef QVMP_ENGINE_REAL_COMM
    for (qvmp_comm *c = qvmp_comm_list; c; c = c->next) {
        // For an intercommunicator the search runs over its local communicator if it has one. The
        // rank then refers to that one, while the intercommunicator itself is returned.
        qvmp_comm *look = (cm::flags(c) & QVMP_COMM_INTER) && cm::local(c) ? cm::local(c) : c;
        if (holds(look, p, rank)) return c;
    }
#else
    for (qvmp_comm *c : known_comms)
        if (holds(c, p, rank)) return c;
#endif
    return nullptr;
}

qvmp_comm *comm_temp(qvmp_proc *p) {
#ifdef QVMP_ENGINE_REAL_COMM
    // Building a communicator from MPI_COMM_SELF needs the group services;
    // until the cancel road uses them the answer cannot be sent.
    (void)p;
    return nullptr;
#else
    // The result has one member and one reference, so a single comm_release_last frees it. It is
    // not registered, so cid2comm and comm_holding do not find it.
    qvmp_proc *procs[1] = {p};
    return fixture::make_comm(-1, 0, 1, procs);
#endif
}

// Marks all listed communicators that contain the process, not just the first one found.
void comm_mark_failed(qvmp_proc *p) {
#ifdef QVMP_ENGINE_REAL_COMM
    for (qvmp_comm *c = qvmp_comm_list; c; c = c->next)
        if (holds(c, p, nullptr)) cm::flags(c) |= QVMP_COMM_FAILED;
#else
    for (qvmp_comm *c : known_comms)
        if (holds(c, p, nullptr)) cm::flags(c) |= QVMP_COMM_FAILED;
#endif
}

qvmp_dtype *packed_type() {
#ifdef QVMP_ENGINE_REAL_DTYPE
    return &qvmp_packed;
#else
    return reinterpret_cast<qvmp_dtype *>(&packed_rec);
#endif
}
qvmp_dtype *int_type() {
#ifdef QVMP_ENGINE_REAL_DTYPE
    return &qvmp_int;
#else
    return reinterpret_cast<qvmp_dtype *>(&int_rec);
#endif
}

int tag_ub() { return 0x3fffffff; }

int hamode() { return qvmp_hamode; }

int jobid() {
#ifdef QVMP_ENGINE_REAL_PROC
    return qvmp_launch.segid;
#else
    return 0;
#endif
}

#ifdef QVMP_ENGINE_REAL_DTYPE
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
    // The capacity must match the frame storage in use: the inline stack has a fixed number of
    // frames, while a separate array is taken to have one per nesting level, with at least one.
    int cap = r->rq_pkframes == r->rq_pkstack ? QVMP_PKSTACK_INLINE : std::max(dt::depth(r->rq_dtype), 1);
    qvmp_pkstate_start(reinterpret_cast<qvmp_pkstate *>(r->rq_pk),
                       static_cast<qvmp_pkframe *>(r->rq_pkframes ? r->rq_pkframes : r->rq_pkstack),
                       cap, r->rq_data, r->rq_count, r->rq_dtype);
}
long dtchunk(qvmp_req *r, void *buf, long len, int dir) {
    return qvmp_dtchunk(reinterpret_cast<qvmp_pkstate *>(r->rq_pk), buf, len, 0, dir);
}
#else
// All or nothing: three elements of 4 bytes need 12, so a cap of 10 gives -1 with dest untouched.
// On success the number of bytes is returned.
long pack(const void *buf, long count, qvmp_dtype *d, void *dest, long cap, qvmp_proc *) {
    if (!dt::contig(d)) return -1;
    long n = count * dt::size(d);
    if (n > cap) return -1;
    if (n > 0) std::memcpy(dest, buf, static_cast<size_t>(n));
    return n;
}
// Unlike pack, a length mismatch is not an error and the smaller size is copied. Room for 12 bytes
// with 10 arriving copies and returns 10.
long unpack(const void *src, long len, void *buf, long count, qvmp_dtype *d, qvmp_proc *) {
    if (!dt::contig(d)) return -1;
    long n = std::min(count * dt::size(d), len);
    if (n > 0) std::memcpy(buf, src, static_cast<size_t>(n));
    return n;
}
// Sizes are compared in bytes, so four elements of 4 fit into two of 8. The size test comes first,
// so a destination that is too small gives 14 even for non-contiguous types, which otherwise give
// 16. memmove allows the buffers to overlap.
int typecopy(const void *sbuf, long scount, qvmp_dtype *sdt, void *dbuf, long dcount,
             qvmp_dtype *ddt) {
    long n = scount * dt::size(sdt);
    if (dcount * dt::size(ddt) < n) return 14;
    if (!dt::contig(sdt) || !dt::contig(ddt)) return 16;
    if (n > 0) std::memmove(dbuf, sbuf, static_cast<size_t>(n));
    return 0;
}
void cursor_start(qvmp_req *r) {
    // The cursor is copied in and out with memcpy because rq_pk is raw storage. This has to run
    // before the first dtchunk on the request.
    contig_cursor c{0};
    std::memcpy(r->rq_pk, &c, sizeof c);
}
// Moves the next piece and advances the cursor; dir 0 copies out of the user buffer, any other
// value into it. For 40 bytes of data with the cursor at 32, a request for 16 moves 8, and the
// next call returns 0.
long dtchunk(qvmp_req *r, void *buf, long len, int dir) {
    if (!dt::contig(r->rq_dtype)) return -1;
    contig_cursor c;
    std::memcpy(&c, r->rq_pk, sizeof c);
    long n = std::max(0L, std::min(r->rq_count * dt::size(r->rq_dtype) - c.pos, len));
    char *user = static_cast<char *>(r->rq_data) + c.pos;
    if (n > 0) {
        if (dir == 0) std::memcpy(buf, user, static_cast<size_t>(n));
        else std::memcpy(user, buf, static_cast<size_t>(n));
    }
    c.pos += n;
    std::memcpy(r->rq_pk, &c, sizeof c);
    return n;
}
#endif

void *bsend_alloc(long len) { return qvmp_bsend_alloc(len); }
void bsend_free(void *data) { qvmp_bsend_free(data); }

} // namespace qvmp::nb

namespace qvmp::fixture {

// The size comes from the record type alone, as sizeof does not evaluate the call with the null
// pointer. nenv stays -1 until place_proc sets it; fields not set here are zero.
qvmp_proc *make_proc(int rank, int method) {
    auto *p = static_cast<qvmp_proc *>(std::calloc(1, sizeof(*standin::P(nullptr))));
    auto *s = standin::P(p);
    s->rank = rank;
    s->method = method;
    s->nenv = -1;
    s->flags = QVMP_PROC_CONNECTED;
    return p;
}
// Only the pointer to the slice is kept, so the memory must outlive its use through the process,
// and free_proc does not release it.
void place_proc(qvmp_proc *p, char *slice, int nenv, int64_t pid) {
    auto *s = standin::P(p);
    s->slice = slice;
    s->nenv = nenv;
    s->pid = pid;
}
void free_proc(qvmp_proc *p) { QVMP_FREE(p); }

// The array of pointers is copied, so the caller may drop its own, but the processes still belong
// to the caller. The communicator cannot be looked up until register_comm lists it.
qvmp_comm *make_comm(int cid, int rank, int size, qvmp_proc **procs) {
    auto *c = static_cast<qvmp_comm *>(std::calloc(1, sizeof(*standin::C(nullptr))));
    auto *s = standin::C(c);
    c->fidx = -1;
    s->cid = cid;
    s->rank = rank;
    s->size = size;
    s->ref_count = 1;
    // At least one element is allocated, even for a size of 0.
    s->procs = static_cast<qvmp_proc **>(std::calloc(size > 0 ? size : 1, sizeof(qvmp_proc *)));
    for (int i = 0; i < size; i++) s->procs[i] = procs[i];
    qvmp_handle_register(c, QVMP_HANDLE_COMM);
    return c;
}
// The linked list takes new entries at its head, so searches meet the newest first; the vector
// appends, so they meet the oldest first.
void register_comm(qvmp_comm *c) {
#ifdef QVMP_ENGINE_REAL_COMM
    c->next = qvmp_comm_list;
    qvmp_comm_list = c;
#else
    known_comms.push_back(c);
#endif
}
// Frees without looking at the reference count. The communicator leaves the list and the handle
// table before its memory goes, so no search can reach a freed record.
void free_comm(qvmp_comm *c) {
    if (!c) return;
#ifdef QVMP_ENGINE_REAL_COMM
    // Walking the links rather than the nodes lets the head be removed like any other entry. One
    // that was never registered is simply not found.
    for (qvmp_comm **pp = &qvmp_comm_list; *pp; pp = &(*pp)->next)
        if (*pp == c) {
            *pp = c->next;
            break;
        }
#else
    std::erase(known_comms, c);
#endif
    qvmp_handle_forget(c);
    QVMP_FREE(standin::C(c)->procs);
    QVMP_FREE(c);
}

// size is in bytes per element. The type starts committed, with one reference, and is released
// with free_type.
qvmp_dtype *make_contig_type(long size) {
    auto *d = static_cast<qvmp_dtype *>(std::calloc(1, sizeof(*standin::D(nullptr))));
    auto *s = standin::D(d);
    s->dt_flags = QVMP_DT_COMMITTED | QVMP_DT_CONTIG;
    s->dt_refcount = 1;
    s->dt_depth = 1;
    s->dt_size = size;
    qvmp_handle_register(d, QVMP_HANDLE_DTYPE);
    return d;
}
// With the flag cleared, the contiguous-only pack, unpack and dtchunk return -1 and typecopy
// returns 16 if the sizes fit. The element size is unchanged.
void make_noncontig(qvmp_dtype *d, int depth) {
    standin::D(d)->dt_flags &= ~QVMP_DT_CONTIG;
    standin::D(d)->dt_depth = depth;
}
void free_type(qvmp_dtype *d) {
    qvmp_handle_forget(d);
    QVMP_FREE(d);
}

} // namespace qvmp::fixture
