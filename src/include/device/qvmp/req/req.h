// The request record and its pool.
//
// Every transfer is carried by one qvmp_req: user nonblocking and persistent
// requests, the hidden request of a blocking call, internal traffic and the
// replies of the cancel protocol.  Pooled records come in blocks of
// MPI_CANCELSUX records that live until qvmp_reqfree_all; each pooled record
// gets its Fortran index (qvmp_f2c_rqmap) once, when its block is made.
//
// Order: qvmp_reqinit, qvmp_reqstart (again after every completion of a
// persistent request), the engine runs it to state 16 and calls qvmp_reqdone
// (qvmp/req/engine.h), then qvmp_reqfinish turns it into a status and frees or
// re-arms it.  Threads: none inside; callers hold the global lock at level 3.
#pragma once
#include "mpi.h"
#include "qvmp/req/engine_peer.h"

#include <bit>
#include <cstdint>

struct qvmp_rdma_pinnode;

// Request states.
enum : int {
    RQ_INACTIVE = 1,
    RQ_STARTED = 2,
    RQ_ACKSTEP = 4,  // a send waits for its acknowledgement, a receive owes one
    RQ_BODY = 8,     // body in transfer
    RQ_COMPLETE = 16,
};

// Engine list membership (rq_list).
enum : int {
    RQ_LIST_NONE = 0,
    RQ_LIST_POSTED = 666,
    RQ_LIST_ACTIVE = 999,
    RQ_LIST_DONE = 333,
};

// Request kinds.
enum : int { RQ_KIND_RECV = 1, RQ_KIND_SEND = 2 };

// Peer values besides ranks.
constexpr int QVMP_PEER_DAEMON = -4;
// Tag accepted for internal traffic.
constexpr int QVMP_TAG_INTERNAL = -3;

// Flag bits of rq_flags.
constexpr uint64_t RQ_SYNC = 0x1;
constexpr uint64_t RQ_PROBE = 0x2;
constexpr uint64_t RQ_TRUNC = 0x8;
constexpr uint64_t RQ_AUTOFREE = 0x10;
constexpr uint64_t RQ_CANCELLED = 0x20;
constexpr uint64_t RQ_PERSISTENT = 0x40;
constexpr uint64_t RQ_BSEND = 0x80;
constexpr uint64_t RQ_BMODE = 0x100;
constexpr uint64_t RQ_POOLED = 0x200;
constexpr uint64_t RQ_OWNBUF = 0x400;
constexpr uint64_t RQ_POLLED = 0x800;
constexpr uint64_t RQ_ANYSRC = 0x1000;
constexpr uint64_t RQ_RECVWAIT = 0x2000;
constexpr uint64_t RQ_SENDWAIT = 0x4000;
constexpr uint64_t RQ_READY = 0x8000;
constexpr uint64_t RQ_PACKED = 0x10000;
constexpr uint64_t RQ_CANCELMSG = 0x20000;
constexpr uint64_t RQ_CANCELREPLY = 0x40000;
constexpr uint64_t RQ_GREQ = 0x80000;
constexpr uint64_t RQ_GREQ_BYREF = 0x100000;
constexpr uint64_t RQ_STATUS_STORED = 0x400000;
constexpr uint64_t RQ_PEERDEAD = 0x800000;
constexpr uint64_t RQ_BREAKMSG = 0x1000000;
constexpr uint64_t RQ_RDMAREAD = 0x2000000;
constexpr uint64_t RQ_EAGERDONE = 0x4000000;
// A queued shared-memory send in its peer's run (qvmp_proc::queue_first).
constexpr uint64_t RQ_INRUN = 0x8000000;
constexpr uint64_t RQ_DAEMON = 0x100000000ull;
constexpr uint64_t RQ_ONESIDED = 0x200000000ull;
constexpr uint64_t RQ_OS_LOCK = 0x400000000ull;
constexpr uint64_t RQ_OS_UNLOCK = 0x800000000ull;
constexpr uint64_t RQ_OS_GET = 0x1000000000ull;
constexpr uint64_t RQ_OS_PUT = 0x2000000000ull;
constexpr uint64_t RQ_SPAWN = 0x8000000000ull;
constexpr uint64_t RQ_SPAWNMSG = 0x10000000000ull;
// Given to qvmp_reqinit only, never stored: the caller has just found the
// datatype live, so it is not looked up again.
constexpr uint64_t RQ_TYPE_CHECKED = 0x8000000000000000ull;
// Given to qvmp_reqinit only, never stored: the caller has run the
// point-to-point argument checks (qvmp::pt2pt::check_args), which refuse every
// argument qvmp_reqinit would, so its own checks are skipped.
constexpr uint64_t RQ_ARGS_CHECKED = 0x4000000000000000ull;

// Most fragments one shared-memory message announces.
constexpr int QVMP_MAXFRAGS = 7;
// Frames of the inline pack-cursor stack.
constexpr int QVMP_PKSTACK_INLINE = 8;
constexpr int QVMP_PKFRAME_BYTES = 32;

// Progress state of the transport serving the peer.  rq_seq and rq_done are
// common; the rest belongs to the shared-memory transport (the RDMA layer
// keeps its own state in the same area).
struct qvmp_req_xport {
    int32_t taken;      // self send: the receiving side has taken it
    int32_t ackslot;    // acknowledgement-slot index, -1 when none
    int32_t seq;        // per-peer sequence number
    int32_t fragcur;    // current fragment index
    int64_t done;       // bytes moved so far
    int32_t nfrags;     // fragments in frags
    uint32_t envflags;  // flags of the matched envelope
    // Long messages that the RDMA device writes between processes of one
    // host: the receive's own registrations of its outstanding windows
    // (oldest first) and its area for the bytes that cannot land in place
    // (null when none); the windows it may still post, and the bytes for
    // which windows (receive) or writes (send) are posted, further down.
    // Every record clears the two: they sit with the words above.
    qvmp_rdma_pinnode *pins;
    char *spill;
    uint32_t refaux[2]; // the words after a by-reference address (kept)
    uint64_t refaddr;   // by-reference message's address in the sender
    char *frags[QVMP_MAXFRAGS]; // fragment addresses in this process
    int32_t windows;
    int64_t posted;
};

// Generalized-request callbacks (by value or, from Fortran, by reference).
typedef int qvmp_greq_query_fn(void *extra, MPI_Status *status);
typedef int qvmp_greq_free_fn(void *extra);
typedef int qvmp_greq_cancel_fn(void *extra, int complete);

struct qvmp_req {
    int32_t rq_f2c;          // Fortran index, fixed for a pooled record's life
    long rq_count;
    void *rq_buf;
    qvmp_dtype *rq_dtype;    // one reference held
    int32_t rq_peer;         // rank, or MPI_PROC_NULL, MPI_ANY_SOURCE, QVMP_PEER_DAEMON
    int32_t rq_tag;
    qvmp_comm *rq_comm;      // one reference held
    uint64_t rq_saveflags;   // flags given at init; a persistent request is re-armed from it
    int32_t rq_src;          // requested source until matched, then the sender; dest for sends
    int32_t rq_myrank;
    qvmp_proc *rq_proc;
    int32_t rq_state;
    uint64_t rq_flags;
    uint16_t rq_class;       // message class
    int32_t rq_kind;
    int32_t rq_list;
    int32_t rq_mtag;         // tag to match; the message's tag once matched
    int32_t rq_cid;
    int32_t rq_word;         // one-word inline buffer (rq_buf given as -1)
    long rq_len;             // byte length; a matched receive holds the message's
    void *rq_data;           // rq_buf, or a buffer the request owns (RQ_OWNBUF)
    qvmp_req *rq_next, *rq_prev;
    void *rq_pkframes;       // frame stack in use: rq_pkstack or an allocated one
    uint64_t rq_peerreq;     // handle on the other side this request's next messages go to
    uint64_t rq_replyreq;    // handle this request answers
    void *rq_devreq;         // same receive posted to a device with its own matching
    int32_t rq_rdmarecv;
    // A receive that combines: the transport applies this operator to the
    // arriving data and the buffer instead of storing the data (none: null).
    qvmp_op *rq_op;
    int32_t rq_rdma[7];
    qvmp_req_xport rq_x;
    // Above, from rq_x's pins and spill up: every word that a short
    // message's request writes or reads, together on the record's first
    // lines.  Below: the words of the other roads.
    MPI_Status rq_status;    // stored by the RDMA fast paths (RQ_STATUS_STORED)
    alignas(16) unsigned char rq_pk[64];  // pack cursor
    alignas(16) unsigned char rq_pkstack[QVMP_PKSTACK_INLINE * QVMP_PKFRAME_BYTES];
    qvmp_greq_query_fn *rq_query_fn;
    qvmp_greq_free_fn *rq_free_fn;
    qvmp_greq_cancel_fn *rq_cancel_fn;
    void *rq_extra_state;
};

// A request handle as the wire carries it.
inline uint64_t qvmp_req_handle(const qvmp_req *r) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r));
}

extern "C" {
// Fortran request map: entry i is the pooled record whose rq_f2c is i.
extern qvmp_req **qvmp_f2c_rqmap;
extern int qvmp_f2c_nrqmap;
// Records per pool block (MPI_CANCELSUX, read at device start-up).
extern int qvmp_req_blocksize;

int qvmp_reqinit(void *buf, long count, qvmp_dtype *dt, int peer, int tag, qvmp_comm *comm,
                 int kind, uint64_t flags, qvmp_req **rp);
int qvmp_reqstart(qvmp_req *r);
int qvmp_reqfinish(qvmp_req **rp, MPI_Status *status, int unused, int drain);
// qvmp_reqfinish(rp, status, -1, 1), which calls before(arg) first (when
// before is not null) if the end may run code that completes, frees or
// starts other requests: a generalized request's callbacks, the release of
// the last reference to the request's communicator or datatype (their
// attributes' delete callbacks), a progress pass that lets an RDMA peer's
// slots drain.
int qvmp_reqfinish_after(qvmp_req **rp, MPI_Status *status, void (*before)(void *), void *arg);
int qvmp_reqstatus(qvmp_req *r, MPI_Status *status);
int qvmp_greqfinish(MPI_Status *status, qvmp_req **rp);
int qvmp_reqfree(qvmp_req **rp);
int qvmp_reqclean(qvmp_req *r);
int qvmp_reqgrow(void);
int qvmp_bsend_reqstart(qvmp_req *r);
int qvmp_bsend_drain(int *count, int blocking);
int qvmp_reqleaks(int expected);
void qvmp_reqfree_all(void);
// Records on the free list (for the leak report and the tests).
int qvmp_req_nfree(void);
// True when r is a pool record in use: the test every request handle from the
// application passes before it is read (a freed or foreign handle is not).
bool qvmp_req_live(const qvmp_req *r);
// 19 when the array is null with count above 0 or one of its non-null
// handles is not a live request, else 0.  The wait, test, start, cancel and
// free routines run it whatever the checking setting.
int qvmp_req_check(int count, qvmp_req *const *reqs);
}

namespace qvmp::pool {
// The number of the record that starts off bytes into a block's records, or
// a number above any count of records when off is not a whole number of
// records (an address inside a record, or one below the block, where off
// has wrapped).  So one compare with the block's count places a handle in
// the block on a record's start, with a multiply and a rotation instead of
// a division: sizeof(qvmp_req) is 2^k times an odd m, and a multiple of it
// times the inverse of m modulo 2^64 is its quotient shifted left by k (k
// zero bits at the bottom), while any other number comes out above
// (2^64 - 1) / sizeof(qvmp_req) once rotated right by k.
constexpr uint64_t record_index(uint64_t off) {
    constexpr uint64_t size = sizeof(qvmp_req);
    constexpr int k = std::countr_zero(size);
    constexpr uint64_t m = size >> k;
    constexpr uint64_t inv = [] {
        uint64_t x = m; // right in the low 3 bits; each step doubles them
        for (int i = 0; i < 5; i++) x *= 2 - m * x;
        return x;
    }();
    static_assert(m * inv == 1, "the inverse of the odd part of a record's size");
    return std::rotr(off * inv, k);
}
} // namespace qvmp::pool

// True when the request's datatype is contiguous.
inline bool qvmp_req_contig(const qvmp_req *r) { return qvmp::dt::contig(r->rq_dtype); }
