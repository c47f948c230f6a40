// The message engine's view of its neighbours: the process entry, the
// communicator, the datatype and the few operations of other subsystems that
// the request pool, the progress loop, the store and the shared-memory
// transport call.
//
// Everything the engine reads or writes of those records goes through the
// accessors below, so that the engine code reads like field access and the
// binding to the owning subsystems' records lives in this one header (plus
// qvmpreq_peer.cpp for the operations).  Until those records are part of the
// build, each accessor reaches a stand-in record of the same fields
// (qvmp::standin); the tests build their process entries, communicators and
// datatypes through the make_* helpers here, never by layout.
//
// Threads: none of this locks; callers hold the global lock at level 3.
#pragma once
#include "mpi.h"
#include "qvmp/comm.h"

#include <cstddef>
#include <cstdint>

struct qvmp_proc;
struct qvmp_req;
struct qvmp_mailbox;

// Process-entry flag bits the engine reads or sets.
constexpr uint32_t QVMP_PROC_SAMEHOST = 0x1;
constexpr uint32_t QVMP_PROC_LOCALITY = 0x2;
constexpr uint32_t QVMP_PROC_SELF = 0x20;
constexpr uint32_t QVMP_PROC_UNUSABLE = 0x40;
constexpr uint32_t QVMP_PROC_CONNECTED = 0x400;

// Connection methods of a process entry.
enum qvmp_method : int {
    QVMP_METHOD_NONE = 0,
    QVMP_METHOD_SHM = 1,
    QVMP_METHOD_RDMA = 2,
    QVMP_METHOD_TCP = 3,
    QVMP_METHOD_DAEMON = 4,
    QVMP_METHOD_ELAN = 5,
    QVMP_METHOD_DEVICE = 6,
    QVMP_METHOD_DEFERRED = 7,
};

// Communicator flag bits the engine reads or sets.
constexpr int QVMP_COMM_INTER = 0x1;
constexpr int QVMP_COMM_LOSTMEMBER = 0x100;
constexpr int QVMP_COMM_ALLSHM = 0x200;
constexpr int QVMP_COMM_BROKEN = 0x800;

// Datatype flag bits the engine reads.
constexpr int QVMP_DT_COMMITTED = 0x1;
constexpr int QVMP_DT_CONTIG = 0x2;

namespace qvmp::standin {

// Stand-in process entry: the fields of the process table that the engine
// uses, by their names there.
struct proc {
    char *slice;             // mapped base of the peer's shared slice
    qvmp_mailbox *outbox;    // mailbox in the peer's slice kept for us
    qvmp_mailbox *inbox;     // mailbox in our slice kept for the peer
    void *world;
    qvmp_req *sendowner;     // order marker of the shared-memory sends
    int refcount;
    int rank;                // world rank
    int64_t pid;
    int nenv;                // ring slots of the peer's mailboxes
    uint32_t flags;
    int method;
    int sendseq, recvseq;
    int nsend, nrecv;
    int p_nbufenv;
    qvmp_proc *pend_next, *pend_prev; // pending-peer list links
    int hproc;               // single-copy reads opened (1) or not (0)
    int shmindex;            // our number for the peer among the shm peers
};

// Stand-in communicator: the common record followed by the fields the engine
// reads.
struct comm {
    qvmp_comm base;
    int cid;
    int refcount;
    int rank;
    int size;
    qvmp_proc **procs;       // entry of each rank (the remote group's for an intercommunicator)
    qvmp_comm *local;        // local intracommunicator of an intercommunicator
};

struct dtype {
    int fidx;
    int flags;
    int refcount;
    int depth;
    long size;
};

inline proc *P(qvmp_proc *p) { return reinterpret_cast<proc *>(p); }
inline comm *C(qvmp_comm *c) { return reinterpret_cast<comm *>(c); }
inline dtype *D(qvmp_dtype *d) { return reinterpret_cast<dtype *>(d); }

} // namespace qvmp::standin

namespace qvmp::peer {
using standin::P;
inline char *&slice(qvmp_proc *p) { return P(p)->slice; }
inline qvmp_mailbox *&outbox(qvmp_proc *p) { return P(p)->outbox; }
inline qvmp_mailbox *&inbox(qvmp_proc *p) { return P(p)->inbox; }
inline qvmp_req *&sendowner(qvmp_proc *p) { return P(p)->sendowner; }
inline int &refcount(qvmp_proc *p) { return P(p)->refcount; }
inline int rank(qvmp_proc *p) { return P(p)->rank; }
inline int64_t pid(qvmp_proc *p) { return P(p)->pid; }
inline int nenv(qvmp_proc *p) { return P(p)->nenv; }
inline uint32_t &flags(qvmp_proc *p) { return P(p)->flags; }
inline int method(qvmp_proc *p) { return P(p)->method; }
inline int &sendseq(qvmp_proc *p) { return P(p)->sendseq; }
inline int &recvseq(qvmp_proc *p) { return P(p)->recvseq; }
inline int &nsend(qvmp_proc *p) { return P(p)->nsend; }
inline int &nrecv(qvmp_proc *p) { return P(p)->nrecv; }
inline int &nbufenv(qvmp_proc *p) { return P(p)->p_nbufenv; }
inline qvmp_proc *&pend_next(qvmp_proc *p) { return P(p)->pend_next; }
inline qvmp_proc *&pend_prev(qvmp_proc *p) { return P(p)->pend_prev; }
inline int &hproc(qvmp_proc *p) { return P(p)->hproc; }
inline int &shmindex(qvmp_proc *p) { return P(p)->shmindex; }
} // namespace qvmp::peer

namespace qvmp::cm {
using standin::C;
inline int cid(qvmp_comm *c) { return C(c)->cid; }
inline int rank(qvmp_comm *c) { return C(c)->rank; }
inline int size(qvmp_comm *c) { return C(c)->size; }
inline int &flags(qvmp_comm *c) { return c->flags; }
inline int &refcount(qvmp_comm *c) { return C(c)->refcount; }
// Process entry of a rank; the caller has checked 0 <= rank < size.
inline qvmp_proc *proc(qvmp_comm *c, int rank) { return C(c)->procs[rank]; }
inline qvmp_comm *local(qvmp_comm *c) { return C(c)->local; }
} // namespace qvmp::cm

namespace qvmp::dt {
using standin::D;
inline int flags(qvmp_dtype *d) { return D(d)->flags; }
inline bool contig(qvmp_dtype *d) { return (D(d)->flags & QVMP_DT_CONTIG) != 0; }
inline long size(qvmp_dtype *d) { return D(d)->size; }
inline int &refcount(qvmp_dtype *d) { return D(d)->refcount; }
inline int depth(qvmp_dtype *d) { return D(d)->depth; }
} // namespace qvmp::dt

// Operations of neighbouring subsystems (qvmpreq_peer.cpp).
namespace qvmp::nb {
// Drops one reference of a communicator or datatype; the last one frees it.
int comm_release(qvmp_comm *c);
void comm_addref(qvmp_comm *c);
int dtype_release(qvmp_dtype *d);
void dtype_addref(qvmp_dtype *d);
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
// Fault-tolerant mode switch and job id for diagnostics.
int hamode();
int jobid();
// The pack engine: results as qvmp_pack_std / qvmp_unpack_std /
// qvmp_typecopy / qvmp_dtchunk.
int pack(const void *buf, long count, qvmp_dtype *dt, void *dest, long cap, qvmp_proc *p);
int unpack(const void *src, long len, void *buf, long count, qvmp_dtype *dt, qvmp_proc *p);
int typecopy(const void *sbuf, long scount, qvmp_dtype *sdt, void *dbuf, long dcount,
             qvmp_dtype *ddt);
// Starts a request's pack cursor at frame 0 of its datatype.
void cursor_start(qvmp_req *r);
// Moves up to len bytes through the request's cursor: dir 0 packs from the
// user's data into buf, 1 unpacks from buf.  Returns the bytes done.
long dtchunk(qvmp_req *r, void *buf, long len, int dir);
// Space of the attached buffered-send buffer.
void *bsend_alloc(long bytes);
void bsend_free(void *p);
const char *getenv(const char *name);
} // namespace qvmp::nb

// Helpers for the tests of the engine: records built with the fields the
// engine reads, released with the matching free_*.
namespace qvmp::fixture {
qvmp_proc *make_proc(int rank, int method);
void free_proc(qvmp_proc *p);
qvmp_comm *make_comm(int cid, int rank, int size, qvmp_proc **procs);
void free_comm(qvmp_comm *c);
qvmp_dtype *make_contig_type(long size);
void free_type(qvmp_dtype *d);
} // namespace qvmp::fixture
