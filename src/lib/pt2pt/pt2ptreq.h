// Helpers private to the point-to-point routines: the request a blocking
// routine keeps in its own storage, and the argument checks they share.
#pragma once
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/frame.h"
#include "qvmp/handles.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/engine_peer.h"
#include "qvmp/req/req.h"
#include "qvmp/state.h"

namespace qvmp::pt2pt {

// A request record in the caller's storage: qvmp_reqinit fills *p in place
// (no pool record), and finishing it only sets p to null.
struct LocalRequest {
    qvmp_req rec{};
    qvmp_req *p = &rec;
};

enum class Dir { send, recv };

// Count, datatype and buffer, in the order of the send and receive checks:
// 130, 259, 3 (freed), 131 (not committed), 1 (contiguous, count above 0,
// null buffer).  Sendrecv_replace tests commitment before the reference count.
int check_buffer(const void *buf, long count, MPI_Datatype dt, bool committed_first = false);
constexpr int TAG_MAX = 0x3fffffff;

// True when rank may index the communicator's process table.  The routines
// test it before every lookup, also with argument checking off, so that a
// wrong rank is an error and never a read outside the table.
inline bool rank_in_range(int rank, MPI_Comm comm) {
    return rank >= 0 && rank < qvmp::comm::size(comm);
}
// Tags 0 to 0x3fffffff and -3; a receive also takes MPI_ANY_TAG.  4 otherwise.
inline int check_tag(int tag, Dir dir) {
    if (tag >= 0 && tag <= TAG_MAX) return 0;
    if (tag == QVMP_TAG_INTERNAL) return 0;
    if (tag == MPI_ANY_TAG && dir == Dir::recv) return 0;
    return QVMP_ERR_TAG;
}
// MPI_PROC_NULL or a rank of the communicator; a receive also takes
// MPI_ANY_SOURCE.  6 otherwise.
inline int check_rank(int rank, MPI_Comm comm, Dir dir) {
    if (rank == MPI_PROC_NULL || rank_in_range(rank, comm)) return 0;
    if (rank == MPI_ANY_SOURCE && dir == Dir::recv) return 0;
    return QVMP_ERR_RANK;
}

// The communicator and datatype of the last full check that passed, and the
// handle registry's count then: while the count stays, both are still live
// records of their kinds and need no lookup.
struct LivePair {
    const void *comm = nullptr;
    const void *dt = nullptr;
    unsigned long gen = ~0ul;
};
extern LivePair live_pair;

// The full check of a blocking send or receive: 399 (with argument checking
// on), 133, then the three above.  The entries run it whatever the checking
// setting: each test is a compare or a lookup, and a bad argument let through
// would crash, deliver a message while failing, or strand a request.
int check_args_full(const void *buf, long count, MPI_Datatype dt, int rank, int tag, MPI_Comm comm,
                    Dir dir);
// check_args_full, with the lookups skipped for the pair of the last pass:
// every other test is made, and any failure is left to the full check, so
// the errors and their order are the same.
inline int check_args(const void *buf, long count, MPI_Datatype dt, int rank, int tag,
                      MPI_Comm comm, Dir dir) {
    if (comm == live_pair.comm && dt == live_pair.dt && qvmp::handles::current_generation() == live_pair.gen &&
        !(qvmp_checkerr && not_initialised()) && count >= 0 && qvmp::dt::refcount(dt) > 0 &&
        (qvmp::dt::flags(dt) & QVMP_DT_COMMITTED) && !qvmp::dt::null_refused(buf, count, dt) &&
        check_tag(tag, dir) == 0 && check_rank(rank, comm, dir) == 0)
        return 0;
    return check_args_full(buf, count, dt, rank, tag, comm, dir);
}

// Whether a blocking point-to-point routine waits with the global lock given
// up: at thread level 3 when the calling thread holds the lock for the
// routine in progress and that routine is MPI_Send, MPI_Ssend, MPI_Rsend,
// MPI_Recv, MPI_Sendrecv, MPI_Sendrecv_replace, MPI_Probe,
// MPI_Buffer_detach or one of the wait family, so that other threads run in
// the library meanwhile (and may complete a generalized request a wait
// waits for).  A
// wait made inside another routine (a collective, a communicator's
// construction, a callback that a free on the engine's behalf runs with the
// lock kept) keeps the lock as that routine's other waits do, letting other
// threads in on the count of qvmp_mt_let_in (none inside such a free).  The
// one level choice of every blocking routine's wait.
bool waits_unlocked();
// Whether the call in progress is the application's own call of the routine
// code (a wait or test), not one the library makes inside another routine:
// such a call releases the last references its finishes drop with the lock
// given up around the delete callbacks (qvmp::neighbour::LastRefs).
bool own_call(int code);
// The entry of the application's waits, tests and MPI_Request_free around
// their body (a callable returning a bare code): the frame, and a release
// scope (qvmp::neighbour::LastRefs) when the call is the application's own,
// which ends with the body's result before the frame is left, whatever road
// the body took.
template <typename Body> int releasing(int code, Body body) {
    qvmp::ImplFrame f(code);
    qvmp::neighbour::LastRefs refs(own_call(code));
    return f.leave(nullptr, refs.end(body()));
}
// The wait for a request that a blocking routine has just started itself:
// the level's wait when waits_unlocked, else MPI_Wait's body with the lock
// kept.
int wait_started(MPI_Request *request, MPI_Status *status);

// The class word of a message on comm: the low 16 bits of the outermost
// routine's code, QVMP_CLASS_COLLECTIVE cleared while MPI_Intercomm_create exchanges
// over its peer communicator (the leaders' traffic is class 0).
int class_word(MPI_Comm comm);

} // namespace qvmp::pt2pt

// Makes qvmp_lastpeer name rank of comm, a shared-memory peer.
void qvmp_lastpeer_fill(qvmp_comm *comm, int rank, qvmp_proc *p);
