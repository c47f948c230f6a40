// The message engine's view of its neighbours: the process entry, the
// communicator, the datatype and the few operations of other subsystems that
// the request pool, the progress loop, the store and the shared-memory
// transport call.
//
// Everything the engine reads or writes of those records goes through the
// accessors below, so that the engine code reads like field access and the
// binding to the owning subsystems lives in this one header (plus
// qvmpreq_peer.cpp for the operations).  The tests build their process
// entries, communicators and datatypes through the testing library's
// helpers (qvmp/fixture.h), never by layout.
//
// Threads: none of this locks; callers hold the global lock at level 3.
#pragma once
#include "mpi.h"
#include "qvmp/startup/comm_record.h"
#include "qvmp/dtype.h"
#include "qvmp/startup/proc.h"

#include <cstddef>
#include <cstdint>

struct qvmp_req;
struct qvmp_mailbox;

namespace qvmp::peer {
inline char *slice(qvmp_proc *p) { return static_cast<char *>(p->slice); }
inline qvmp_mailbox *outbox(qvmp_proc *p) { return static_cast<qvmp_mailbox *>(p->outbox); }
inline qvmp_mailbox *inbox(qvmp_proc *p) { return static_cast<qvmp_mailbox *>(p->inbox); }
inline void set_outbox(qvmp_proc *p, qvmp_mailbox *m) { p->outbox = m; }
inline void set_inbox(qvmp_proc *p, qvmp_mailbox *m) { p->inbox = m; }
// This process's number for a shared-memory peer among its shared-memory peers.
inline int32_t &shm_peerno(qvmp_proc *p) { return p->shm_peerno; }
inline qvmp_req *&sendowner(qvmp_proc *p) { return p->sendowner; }
inline int32_t &refcount(qvmp_proc *p) { return p->refcount; }
inline int rank(qvmp_proc *p) { return p->rank; }
inline int64_t pid(qvmp_proc *p) { return p->pid; }
inline int nenv(qvmp_proc *p) { return p->nenv; }
inline uint32_t &flags(qvmp_proc *p) { return p->flags; }
inline int method(qvmp_proc *p) { return p->method; }
inline int32_t &sendseq(qvmp_proc *p) { return p->sendseq; }
inline int32_t &recvseq(qvmp_proc *p) { return p->recvseq; }
inline int32_t &nsend(qvmp_proc *p) { return p->nsend; }
inline int32_t &nrecv(qvmp_proc *p) { return p->nrecv; }
inline int32_t &nbufenv(qvmp_proc *p) { return p->p_nbufenv; }
inline qvmp_proc *&pend_next(qvmp_proc *p) { return p->pend_next; }
inline qvmp_proc *&pend_prev(qvmp_proc *p) { return p->pend_prev; }
// Single-copy reads from the peer: 0 not tried yet, 1 working, -1 refused.
inline int64_t &hproc(qvmp_proc *p) { return p->hproc; }
} // namespace qvmp::peer

namespace qvmp::comm {
inline int cid(qvmp_comm *c) { return c->cid; }
inline int rank(qvmp_comm *c) { return c->rank; }
inline int size(qvmp_comm *c) { return c->size; }
inline int &flags(qvmp_comm *c) { return c->flags; }
inline int &refcount(qvmp_comm *c) { return c->ref_count; }
// Process entry of a rank; the caller has checked 0 <= rank < size.
inline qvmp_proc *proc(qvmp_comm *c, int rank) { return c->procs[rank]; }
// World rank of a rank (-1: reported failed in high-availability mode).
inline int world_rank(qvmp_comm *c, int rank) { return c->world_ranks ? c->world_ranks[rank] : 0; }
inline qvmp_comm *local(qvmp_comm *c) { return c->local_comm; }
} // namespace qvmp::comm

namespace qvmp::dt {
inline int flags(qvmp_dtype *d) { return d->dt_flags; }
inline bool contig(qvmp_dtype *d) { return (d->dt_flags & QVMP_DT_CONTIG) != 0; }
inline long size(qvmp_dtype *d) { return d->dt_size; }
inline int &refcount(qvmp_dtype *d) { return d->dt_refcount; }
inline int depth(qvmp_dtype *d) { return d->dt_depth; }
// A null buffer is refused only for a message with bytes to move: a
// contiguous type (which starts at the buffer) of positive size and count.
inline bool null_refused(const void *buf, long count, qvmp_dtype *d) {
    return buf == nullptr && count > 0 && contig(d) && size(d) > 0;
}
} // namespace qvmp::dt

// Operations of neighbouring subsystems (qvmpreq_peer.cpp).
namespace qvmp::neighbour {
// Drops one reference of a communicator or datatype; the last one frees it
// (the _last forms, out of line, take any count; the inline forms only drop
// one of several themselves, the common case of every finished request).
// Such a free may come in the middle of a progress pass, with the engine's
// lists half walked, or in the middle of a collective step.  So, unless the
// thread is collecting (LastRefs below), engine_frees is nonzero on the
// thread while it runs, and the application callbacks it calls (attribute
// deletions) then keep the global lock (qvmp::mt::may_call_out), also
// through any wait they make (no wait gives the lock up while engine_frees
// is nonzero: qvmp_mt_idle, qvmp_mt_yield, qvmp_mt_let_in, and the waits on
// the network of the dynamic-process protocols, qvmp::mt::OutsideWait).
extern thread_local int engine_frees;
int comm_release_last(qvmp_comm *c);
int dtype_release_last(qvmp_dtype *d);

// The application's own wait or test collects instead: while a LastRefs
// scope made with own true is open on the thread, a last reference that a
// request's finish drops (in the finish itself or in a progress pass) is
// kept, the object noted, and released by release_dropped or the scope's end
// at a point where the engine's state is whole (between the wait's polls,
// before the call returns), as a free by the application releases it: the
// delete callbacks run with the lock given up.  A scope belongs to the
// routine in progress when it opens: calls that a callback makes meanwhile
// under another routine (a collective) neither note nor release.  Scopes
// nest (a callback's own wait inside a release): each releases only what was
// noted while it was the innermost, and keeps its own first failure, so a
// callback's wait neither runs nor reports the deletions its caller noted.
// A scope made with own false is no scope.  Only the thread that noted an
// object releases it; until then the object keeps its last reference and
// stays what it was while the request held it.  The routine ends its scope
// (end) before it leaves its frame, on every road: the destructor's end is
// only a guard, whose failure is lost.
class LastRefs {
  public:
    explicit LastRefs(bool own);
    ~LastRefs() { (void)end(0); }
    LastRefs(const LastRefs &) = delete;
    LastRefs &operator=(const LastRefs &) = delete;
    // Releases what the scope noted and closes it: rc, or when rc is 0 the
    // first failure of a release of this scope's, a delete callback's code
    // (the object then keeps its last reference, as after a failed free by
    // the application).
    int end(int rc);

    // The thread's open scopes, innermost first (qvmpreq_peer.cpp).
    struct Open {
        int base;      // what was noted before the scope opened
        int routine;   // the routine in progress when it opened
        int failed;    // the first failure of a release of its own
        Open *outer;   // the enclosing scope, or null
    };

  private:
    bool active;
    Open open;
};
// Releases what the innermost scope has noted so far (a failure is kept for
// that scope's end).  Called only where the engine's state is whole and the
// thread may give the lock up; nothing to do outside a scope.
void release_dropped();
inline int comm_release(qvmp_comm *c) {
    if (c && comm::refcount(c) > 1) {
        --comm::refcount(c);
        return 0;
    }
    return comm_release_last(c);
}
inline void comm_addref(qvmp_comm *c) { ++comm::refcount(c); }
inline int dtype_release(qvmp_dtype *d) {
    if (d && dt::refcount(d) > 1) {
        --dt::refcount(d);
        return 0;
    }
    return dtype_release_last(d);
}
inline void dtype_addref(qvmp_dtype *d) { ++dt::refcount(d); }
// The communicator with a context id, or null.
qvmp_comm *cid2comm(int cid);
// Communicator of the communicator-building call in progress, or null.
qvmp_comm *current_comm();
// The first communicator of the communicator list whose process table (the
// local communicator's, for an intercommunicator) holds the entry, with the
// entry's rank in it; null when none does.
qvmp_comm *comm_holding(qvmp_proc *p, int *rank);
// A temporary communicator of one process (made from MPI_COMM_SELF) whose
// group holds only the entry, context id -1; null when it cannot be made.
qvmp_comm *comm_temp(qvmp_proc *p);
// Sets the lost-member flag on every communicator holding the entry.
void comm_mark_failed(qvmp_proc *p);
qvmp_dtype *packed_type();
qvmp_dtype *int_type();
// Upper bound of tags (MPI_TAG_UB).
int tag_ub();
// Fault-tolerant mode switch (read inline: the short roads test it on every
// call) and job id for diagnostics.
inline int hamode() { return qvmp_hamode; }
int jobid();
// The pack engine: results as qvmp_pack_std / qvmp_unpack_std /
// qvmp_typecopy.
long pack(const void *buf, long count, qvmp_dtype *dt, void *dest, long cap, qvmp_proc *p);
long unpack(const void *src, long len, void *buf, long count, qvmp_dtype *dt, qvmp_proc *p);
int typecopy(const void *sbuf, long scount, qvmp_dtype *sdt, void *dbuf, long dcount,
             qvmp_dtype *ddt);
// Starts a request's pack cursor at frame 0 of its datatype (data pointer
// and count of the request).
void cursor_start(qvmp_req *r);
// Moves up to len bytes through the request's cursor: dir 0 packs from the
// user's data into buf, 1 unpacks from buf.  Returns the bytes done.
long dtchunk(qvmp_req *r, void *buf, long len, int dir);
// Space of the attached buffered-send buffer.
void *bsend_alloc(long bytes);
void bsend_free(void *p);
} // namespace qvmp::neighbour
