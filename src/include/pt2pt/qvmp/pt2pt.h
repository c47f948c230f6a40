// Point-to-point communication: what the routines of this family share with
// each other and with the library's nested callers.
//
// Status arithmetic.  A status holds bytes (st_count, 64 bits); the queries
// turn bytes into whole items or basic elements of a datatype and the setter
// turns elements back into bytes.  The wide entries carry the full 64 bits;
// the plain entries hand back MPI_UNDEFINED for what does not fit an int.
#pragma once
#include "mpi.h"
#include "qvmp/errors.h"

#include <cstdint>

struct qvmp_mailbox;
struct qvmp_proc;


namespace qvmp::status {

constexpr long undefined = MPI_UNDEFINED;

// Whole items of `size` bytes in `bytes`, or MPI_UNDEFINED.
constexpr long count_of(long bytes, long size) {
    if (size == 0) return bytes == 0 ? 0 : undefined;
    if (bytes % size != 0) return undefined;
    return bytes / size;
}

// Basic elements in `bytes` of a datatype of `size` bytes and `nelem` basic
// elements per item.  A partial last item counts what it holds, as
// `leftover(bytes)` reports it (MPI_UNDEFINED when the bytes end inside a
// basic element).
template <class Leftover>
long elements_of(long bytes, long size, long nelem, bool basic, Leftover leftover) {
    if (size == 0) return bytes == 0 ? 0 : undefined;
    if (basic) return count_of(bytes, size);
    long q = bytes / size;
    long r = bytes - q * size;
    if (r == 0) return q * nelem;
    long l = leftover(r);
    return l == undefined ? undefined : q * nelem + l;
}

// Bytes that `n` basic elements occupy; false when the datatype holds no
// basic elements but a non-zero count was asked for (no count describes it).
template <class ElemsToBytes>
bool bytes_of(long n, long size, long nelem, bool basic, ElemsToBytes elems2bytes, long *bytes) {
    if (basic) {
        *bytes = n * size;
        return true;
    }
    if (n == 0) {
        *bytes = 0;
        return true;
    }
    if (nelem == 0) return false;
    long q = n / nelem;
    long r = n - q * nelem;
    *bytes = q * size + (r != 0 ? elems2bytes(r) : 0);
    return true;
}

// The status of a wait or test on a null or inactive request.
inline void set_empty(MPI_Status *s) {
    s->MPI_SOURCE = MPI_ANY_SOURCE;
    s->MPI_TAG = MPI_ANY_TAG;
    s->MPI_ERROR = 0;
    s->st_cancelled = 0;
    s->st_count = 0;
}

// The status of a receive from MPI_PROC_NULL; MPI_ERROR is left alone.
inline void set_proc_null(MPI_Status *s) {
    s->MPI_SOURCE = MPI_PROC_NULL;
    s->MPI_TAG = MPI_ANY_TAG;
    s->st_cancelled = 0;
    s->st_count = 0;
}

// The answer that a blocking receive, probe or exchange with MPI_PROC_NULL
// gets at once from its entry at thread level 3: success, and the source,
// tag and count of an empty message; the error and cancelled words stay as
// they were.
inline int proc_null_answer(MPI_Status *s) {
    if (s) {
        s->MPI_SOURCE = MPI_PROC_NULL;
        s->MPI_TAG = MPI_ANY_TAG;
        s->st_count = 0;
    }
    return 0;
}

} // namespace qvmp::status

struct qvmp_req;

namespace qvmp::pt2pt {

// The initialisation check of the argument checks: refused before MPI_Init
// and after MPI_Finalize (the value 0, inside MPI_Init, passes).
bool not_initialised();

// The argument checks of MPI_Waitsome and MPI_Testsome: 0 or the error code.
int some_args(int incount, MPI_Request *reqs, int *outcount, int *indices);

// A request that an array names more than once is erroneous: once one copy
// has finished and freed it, the others name a free record that nothing
// completes, and a wait for them would never end; once the call gives the
// lock up, or runs code of the application's (a callback of a request it
// finishes), another request may take the record.  The routines that take
// arrays null such copies where one can have been freed in the same call
// (on the road that finishes, before a wait parks, and before and after
// such code), while the lock is still theirs, and answer QVMP_ERR_REQUEST,
// reported as the other errors of these routines are.

// Finishes reqs[i], a complete request of an array (MPI_Waitany,
// MPI_Testany), and nulls its other copies once its record is free:
// qvmp_reqfinish's answer, or QVMP_ERR_REQUEST when there were copies.
int finish_one(int count, MPI_Request *reqs, int i, MPI_Status *status);

// Finishes every request of an array whose requests are all complete or
// inactive (MPI_Testall once none is pending): a null or inactive one gets an
// empty status, each other status its finish code as MPI_ERROR.  0, or
// QVMP_ERR_IN_STATUS when a code was not 0, or QVMP_ERR_REQUEST for a copy
// of a request finished by an earlier copy (nulled).
int finish_all(int count, MPI_Request *reqs, MPI_Status *statuses);

// Finishes every complete request from index 0 up, compacting indices and
// statuses (MPI_Waitsome, MPI_Testsome); each status's MPI_ERROR gets its
// finish code.  0, or QVMP_ERR_IN_STATUS when any code was non-zero, or
// QVMP_ERR_REQUEST for a copy of a request an earlier copy finished (nulled).
int finish_some(int incount, MPI_Request *reqs, int *outcount, int *indices, MPI_Status *statuses);

// Runs single passes of the engine, with the pace of a wait, until the
// request the handle points to is complete (the blocking calls' own
// requests): 0, or 16 when a pass fails.  The request stays marked as
// polled.
int poll_until_complete(qvmp_req **handle);

} // namespace qvmp::pt2pt

// The last peer that a blocking send or receive reached through shared
// memory, so that repeated traffic with one peer skips the process-table
// lookup.  The communicator field is null when nothing is cached; freeing
// that communicator, or creating a window over it, forgets it
// (qvmp_lastpeer_forget).  The mailbox pointers stay valid for the life of
// the job.  Used under the same rule as the mailboxes: one thread at a time.
struct qvmp_lastpeer_rec {
    qvmp_comm *comm;
    int rank;             // the peer's rank in comm
    qvmp_mailbox *inbox;  // in our slice, written by the peer
    qvmp_mailbox *outbox; // in the peer's slice, written by us
    int locality;         // the peer's process flag 0x2, for the unpacker
    int *recvseq;         // the peer's receive and send sequence counters
    int *sendseq;
    qvmp_proc *proc; // the peer's process entry
};

extern "C" {
extern qvmp_lastpeer_rec qvmp_lastpeer;
void qvmp_lastpeer_forget(qvmp_comm *comm);

// Blocking send of one message; flags 0 standard, RQ_SYNC, RQ_READY.  The
// message goes through a request in the caller's storage, polled with the
// global lock kept; at thread level 3 a send that is itself the routine
// holding the lock (MPI_Send, MPI_Ssend or MPI_Rsend) starts a pooled request
// of its routine's nonblocking start instead and waits with the level's
// wait, which gives the lock up between polls.  The caller has run the
// argument checks (dt is live), dealt with MPI_PROC_NULL and validated dest.
// 0, or the error of the transfer (54 for a peer that has gone, 14 when the
// receiver truncated, 16).
int qvmp_blksend(const void *buf, long count, MPI_Datatype dt, int dest, int tag, MPI_Comm comm,
                 uint64_t flags);

// MPI_Irecv for arguments that have just passed its checks.
int qvmp_irecv_checked(void *buf, long count, MPI_Datatype dt, int source, int tag, MPI_Comm comm,
                       MPI_Request *request);

// Milliseconds a test keeps polling before it answers "not yet"
// (MPI_TEST_DELAY; 0 by default).  Start-up reads it with
// qvmp_test_delay_init, which warns about a negative value and leaves 0; the
// test family reads it itself on its first delay when start-up has not.
extern int qvmp_test_delay;
void qvmp_test_delay_init(void);

// Blocks until an active request of the array is complete and stores its
// index, or MPI_UNDEFINED when none is active.  A wait that keeps the global
// lock does not wait for generalized requests: 15 when only incomplete
// generalized requests are active.  0, 15 or 16.
int qvmp_waitany(int count, MPI_Request *reqs, int *index);
// One test over the array: the index of a complete request and flag 1;
// MPI_UNDEFINED and flag 1 when none is active; MPI_UNDEFINED and flag 0
// when active requests remain incomplete.  0 or 16.
int qvmp_testany(int count, MPI_Request *reqs, int *index, int *flag);
// MPI_Test and MPI_Testall without their argument checks, for the level-3
// waits that have checked the same arguments on their first poll (or
// started the request themselves): same results and
// error codes otherwise.  The testall's *top (count - 1 on the first poll)
// carries the highest request still pending from one poll to the next: the
// requests above it are settled and stay so, and are not looked at again.
int qvmp_test_checked(MPI_Request *request, int *flag, MPI_Status *status);
int qvmp_testall_checked(int count, MPI_Request *reqs, int *flag, MPI_Status *statuses, int *top);
}
