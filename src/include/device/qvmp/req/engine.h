// The request engine: the lists of started requests, matching, completion,
// and the per-process state of the store and the shared-memory transport.
//
// All of one process's engine state is one qvmp_engine record, reached
// through qvmp_eng (the process's own record, defined in qvmpreq_state.cpp).
// The unit tests run two pseudo-processes in one process by switching
// qvmp_eng between two records (qvmp_engine_select); nothing else switches it.
//
// The lengths of the posted and active lists are the exported words
// qvmp_nstart and qvmp_nactive (qvmp/req/progress.h), which the progress thread
// reads without the lock; they always belong to the current record.
//
// Lists: posted receives (666), active requests (999) and, when leak checking
// or MPI_FLAGS U asks for it, done requests (333); each is doubly linked
// through rq_next/rq_prev around a request-shaped sentinel, new members at
// the tail, walks from the head (oldest first).  Lifetime: made empty by
// qvmp_engine_init at device start-up, drained by MPI_Finalize.  Threads:
// none inside; callers hold the global lock at level 3 (the progress thread
// takes it around each call).
#pragma once
#include "qvmp/store/envelope.h"
#include "qvmp/flags.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/req/progress.h"
#include "qvmp/req/req.h"

#include <cstdint>

struct qvmp_periodic {
    void (*fn)(void);
    int64_t interval;        // cycle-counter ticks
    uint64_t last;
};

struct qvmp_engine {
    qvmp_req posted, active, done;   // list sentinels
    int ndone;
    // qvmp_nstart and qvmp_nactive of this record while another is current.
    int saved_nstart, saved_nactive;
    int nanysrc;                     // posted MPI_ANY_SOURCE receives
    // Peers that a receive waits for, joined at the front, walked from the back.
    qvmp_proc *pend_front, *pend_back;
    int npending;
    qvmp_periodic periodic;
    int nperiodic;
    int guard;                       // a progress pass is running
    int yield_now;                   // the blocking receive gave up spinning
    int activity;                    // a transport step moved data
    // Peers per connection method (device start-up).
    int ntcp, nrdma, ndevice, ndaemon;
    // This process and the process table of its start-up world (the
    // device start-up fills both; the mailboxes are placed from the table).
    qvmp_proc *myproc;
    qvmp_proc **ptable;
    int nptable;
    // Shared-memory transport: own slice, ring slots, slice size (the same
    // for every process of the host), the shm peers in table order.
    char *slice;
    long slice_size;
    int nenv;
    qvmp_proc **shmpeers;
    int nshmpeers;
    // Fragment area in the own slice and the free lists.
    char *fragbase;
    int nfrag;
    long fragsize;
    qvmp_fraglink fraglist;          // global list head (circular)
    qvmp_fraglink *peerlists;        // one head per shm peer
    qvmp_fraglink *fraglinks;        // fragment i's link at i
    // Whose fragment areas have their pages backed in this process's
    // mapping: its own (areabacked), each shm peer's (one byte per peer,
    // shmpeers order), at the first long message (qvmpshm_long.cpp, claim).
    bool areabacked;
    unsigned char *peerbacked;
    // Store of unexpected messages.
    qvmp_store store;
    // TCP transport: long receives whose acknowledgement went out and whose
    // body has not arrived; calls of the readiness check since its last
    // rotation window; the wildcard poll's and the window's cursors in ptable.
    int tcp_nlong, tcp_rotation, tcp_srccursor, tcp_watchcursor;
    // Daemon-forwarded transport: credits that wait for a free outbound slot
    // (copies of fragment headers, oldest first).
    void *commd_deferred, *commd_deferred_tail;
    int commd_ndeferred;
};

extern "C" {
extern qvmp_engine *qvmp_eng;
// Settings read at device start-up.
extern int qvmp_async_progress;   // MPI_ASYNC_PROGRESS, 1 unless set to 0
extern int qvmp_test_count;       // MPI_TEST_COUNT: polled peers per pass
// Called with each request that completes, when set.
extern void (*qvmp_dlib_reqdone_notice_fp)(qvmp_req *);

// Makes an engine record's lists empty (device start-up).
void qvmp_engine_init(qvmp_engine *e);
// Reads the engine's settings from the environment (MPI_CANCELSUX,
// MPI_ASYNC_PROGRESS, MPI_2BCOPY, MPI_P2PCNTL, VXMP_FRAGNUM).
void qvmp_engine_settings(int worldsize, int oversubscribed);
// Fills the process's own engine record from the launch state after
// qvmp_attach_commd (this process, the process table, the slice, the ring slot
// count and the peers per method); 0, or 144 when the table cannot be
// allocated.  The device start-up then calls qvmp_init_shm_mailboxes.
int qvmp_engine_attach(void);
// Lays out the fragment area below the shared heap (init_shm_heap): frag
// bytes of fragments of qvmp_fragsize() bytes, then qvmp_initfreelist.
// Returns 0, or -1 after saying so when not even one fragment of the
// configured size (VXMP_FRAGSIZE) fits in a non-empty area.
int qvmp_engine_fragarea(char *heap_start, long frag);
// Makes e the current engine record; returns the previous one.
qvmp_engine *qvmp_engine_select(qvmp_engine *e);

int qvmp_reqadd(qvmp_req *r);
qvmp_req *qvmp_reqmatch(int cid, int src, int tag, int msgclass);
void qvmp_req_matched(qvmp_req *r, int tosend);
void qvmp_req_activate(qvmp_req *r);
void qvmp_req_to_recvwait(qvmp_req *r, qvmp_proc *p);
void qvmp_req_to_sendwait(qvmp_req *r, qvmp_proc *p);
void qvmp_reqrm(qvmp_req *r);
void qvmp_unlink_done(qvmp_req *r);
int qvmp_reqdone(qvmp_req *r, const char *caller);
void qvmp_adjust_seqnums(qvmp_req *r);
int qvmp_break_proc(qvmp_proc *p);
int qvmp_break_comm(int cid, int src, qvmp_proc *p);
void qvmp_print_reqs(void);
// Finds an active request by its handle (a value from another process is
// only ever compared, never followed, until found here).
qvmp_req *qvmp_req_lookup_active(uint64_t handle);

// A matched receive meets a message of len bytes with a buffer of cap bytes
// (who names the transport for the trace).  A longer message truncates the
// receive: it keeps the bytes that fit and every transport drops the rest as
// it arrives, so nothing of the message's own length is ever allocated.
void qvmp_recv_fit(qvmp_req *r, long cap, long len, const char *who);
// The bytes of its message a matched receive keeps: the message's length, or
// its buffer's when that is shorter.
long qvmp_recv_keep(const qvmp_req *r);
// Stores n bytes of the message that begin at the receive's position
// rq_x.done (which it leaves alone): into its own or contiguous buffer, or
// through its datatype's cursor.  Those past what it keeps are dropped.
// 0, or -1 when the cursor does not take them.
int qvmp_recv_put(qvmp_req *r, const void *src, long n);
// The tail of a receive that meets a message of len bytes held whole at src
// (a slot's inline area, a buffered body), its length already the message's:
// the bytes it keeps go into its own or contiguous buffer, or through its
// datatype (p the sender, for the pack engine); the rest are dropped.  0, or
// -1 when the data or the buffer is missing or the datatype does not take
// the bytes.
int qvmp_recv_deliver(qvmp_req *r, const void *src, long len, qvmp_proc *p);

// Steps of the TCP (qvmp/tcp/sock.h), daemon-forwarded (qvmp/commd/commd.h) and RDMA
// transports that the engine calls.
int qvmp_socksend(qvmp_req *r, int blocking);
int qvmp_sockrecv_req(qvmp_req *r, int blocking);
int qvmp_sockrecv_proc(qvmp_proc *p, int blocking);
int qvmp_sockrecvenv(qvmp_req *r, qvmp_env *e, int fromstore);
int qvmp_commdsend(qvmp_req *r);
int qvmp_commdrecv(void);
int qvmp_commdrecvenv(qvmp_req *r, qvmp_env *e, int fromstore);
int qvmp_rdmasend(qvmp_req *r);
int qvmp_rdma_advance(qvmp_req *r);
int qvmp_rdmarecvenv(qvmp_req *r, qvmp_env *e, int fromstore);
int qvmp_rdma_progress(int blocking);
int qvmp_rdma_proc_progress(qvmp_proc *p);
int qvmp_devsend(qvmp_req *r);
int qvmp_devrecv(qvmp_req *r);
// Takes a receive back from the device with its own matching: *cancelled 1
// when the device had not matched it (its device handle is then cleared).
int qvmp_devcancel(qvmp_req *r, int *cancelled);
}

namespace qvmp {
inline qvmp_engine &eng() { return *qvmp_eng; }
// The process entry of a request's peer rank in its communicator.
qvmp_proc *req_peerproc(qvmp_req *r, int rank);

// qvmp_reqmatch for an envelope from process `from` (not null), with its
// usual case here: the oldest posted receive names this very source and tag
// on the context and class, and its source's entry is `from` (so the source
// is a rank of its communicator, and the walk would stop at it).  A receive
// the device with its own matching also holds is left to the walk.
inline qvmp_req *reqmatch(int cid, int src, int tag, int msgclass, const qvmp_proc *from) {
    qvmp_engine &e = eng();
    qvmp_req *r = e.posted.rq_next;
    if (r != &e.posted && r->rq_src == src && r->rq_proc == from && r->rq_mtag == tag &&
        r->rq_cid == cid && r->rq_class == static_cast<uint16_t>(msgclass) && !r->rq_devreq)
        return r;
    return qvmp_reqmatch(cid, src, tag, msgclass);
}

// qvmp_reqdone for receive r, complete and still on the posted list (its
// match completed it there), with its usual case here: a receive of a named
// source that leaves its peer's count of waiting receives above zero, holds
// no buffer of its own and is not freed at completion, while no completion
// notice or done list is asked for.  The rest go to qvmp_reqdone.
inline int reqdone_posted(qvmp_req *r, const char *caller) {
    // Marks that ask for the engine's full completion work.
    constexpr uint64_t full = RQ_SENDWAIT | RQ_ANYSRC | RQ_INRUN | RQ_OWNBUF | RQ_AUTOFREE;
    uint64_t f = r->rq_flags;
    qvmp_proc *p = r->rq_proc;
    if ((f & (full | RQ_RECVWAIT)) != RQ_RECVWAIT || peer::nrecv(p) <= 1 || qvmp_dlib_reqdone_notice_fp ||
        qvmp_flmemleak || qvmp_flags.keep_done)
        return qvmp_reqdone(r, caller);
    peer::nrecv(p)--;
    qvmp_nstart--;
    r->rq_prev->rq_next = r->rq_next;
    r->rq_next->rq_prev = r->rq_prev;
    r->rq_next = r->rq_prev = nullptr;
    r->rq_list = RQ_LIST_NONE;
    r->rq_flags = f & ~RQ_RECVWAIT;
    return (f & RQ_POLLED) ? 1 : 0;
}
} // namespace qvmp
