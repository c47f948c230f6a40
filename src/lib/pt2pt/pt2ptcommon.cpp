// State and helpers shared by the point-to-point routines: the last
// shared-memory peer of the blocking fast paths, the class word of a message,
// the argument checks, and the one level choice of the blocking routines'
// waits.
#include "qvmp/handle_check.h"
#include "pt2ptreq.h"

#include "qvmp/handles.h"
#include "qvmp/mt.h"
#include "qvmp/mtlock.h"
#include "qvmp/req/engine_peer.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

// One record for the whole library; the blocking send and receive share it
// under the rule of the mailboxes (one thread at a time).
alignas(32) qvmp_lastpeer_rec qvmp_lastpeer = {};

extern "C" void qvmp_lastpeer_forget(qvmp_comm *comm) {
    if (qvmp_lastpeer.comm == comm) qvmp_lastpeer.comm = nullptr;
}

void qvmp_lastpeer_fill(qvmp_comm *comm, int rank, qvmp_proc *p) {
    qvmp_lastpeer.comm = comm;
    qvmp_lastpeer.rank = rank;
    qvmp_lastpeer.inbox = qvmp::peer::inbox(p);
    qvmp_lastpeer.outbox = qvmp::peer::outbox(p);
    qvmp_lastpeer.locality = static_cast<int>(qvmp::peer::flags(p) & QVMP_PROC_SAMELOC);
    qvmp_lastpeer.recvseq = &qvmp::peer::recvseq(p);
    qvmp_lastpeer.sendseq = &qvmp::peer::sendseq(p);
    qvmp_lastpeer.proc = p;
}

namespace qvmp::pt2pt {

bool not_initialised() { return qvmp_has_been_initialized == -1 || qvmp_has_been_initialized > 1; }

namespace {
// The datatype last found live and the registry count it was found at: a
// stream of calls with one datatype looks it up once.  Plain words, as the
// callers run one thread at a time in the library (the global lock at
// thread level 3, the application's own order below it).
const void *live_dtype = nullptr;
unsigned long live_dtype_gen = 0;

bool dtype_live(MPI_Datatype dt) {
    unsigned long gen = qvmp_handle_generation();
    if (dt == live_dtype && gen == live_dtype_gen) return true;
    if (!qvmp_handle_is(dt, QVMP_HANDLE_DTYPE)) return false;
    live_dtype = dt;
    live_dtype_gen = gen;
    return true;
}

// The blocking routines that wait with the global lock given up at level 3
// when they hold it for themselves: the transfers and the wait family.  MPI_Bsend never waits: its message is
// copied out before it returns.
bool blocks_for_itself(int code) {
    switch (code) {
    case MPI_WAIT_CODE:
    case MPI_WAITALL_CODE:
    case MPI_WAITANY_CODE:
    case MPI_WAITSOME_CODE:
    case MPI_SEND_CODE:
    case MPI_SSEND_CODE:
    case MPI_RSEND_CODE:
    case MPI_RECV_CODE:
    case MPI_SENDRECV_CODE:
    case MPI_SENDRECV_REPLACE_CODE:
    case MPI_PROBE_CODE:
    case MPI_BUFFER_DETACH_CODE:
        return true;
    default:
        return false;
    }
}

} // namespace

int check_buffer(const void *buf, long count, MPI_Datatype dt, bool committed_first) {
    if (count < 0) return QVMP_ERR_COUNT_NEG;
    if (dt == nullptr) return QVMP_ERR_TYPE_NULL;
    // A freed record or a handle of another kind is never read.
    if (!dtype_live(dt)) return QVMP_ERR_TYPE;
    bool freed = qvmp::dt::refcount(dt) <= 0;
    bool uncommitted = !(qvmp::dt::flags(dt) & QVMP_DT_COMMITTED);
    if (committed_first && uncommitted) return QVMP_ERR_TYPE_UNCOMMITTED;
    if (freed) return QVMP_ERR_TYPE;
    if (uncommitted) return QVMP_ERR_TYPE_UNCOMMITTED;
    if (qvmp::dt::null_refused(buf, count, dt)) return QVMP_ERR_BUFFER;
    return 0;
}

LivePair live_pair;

int check_args_full(const void *buf, long count, MPI_Datatype dt, int rank, int tag, MPI_Comm comm,
                    Dir dir) {
    if (qvmp_checkerr && not_initialised()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(comm)) return bad;
    if (int rc = check_buffer(buf, count, dt)) return rc;
    if (int rc = check_tag(tag, dir)) return rc;
    if (int rc = check_rank(rank, comm, dir)) return rc;
    live_pair = {comm, dt, qvmp_handle_generation()};
    return 0;
}

int class_word(MPI_Comm comm) {
    int cls = qvmp_msgclass(qvmp_current_routine);
    if ((qvmp_current_routine & ~0xffff) == (MPI_INTERCOMM_CREATE_CODE & ~0xffff) &&
        comm == qvmp::neighbour::current_comm())
        cls &= ~QVMP_CLASS_COLLECTIVE;
    return cls;
}

bool waits_unlocked() {
    return qvmp_threadlevel == MPI_THREAD_MULTIPLE && blocks_for_itself(qvmp_current_routine) &&
           qvmp::mt::held_once() && qvmp::neighbour::engine_frees == 0;
}

// At level 3 the routine word is the lock holder's, which a thread inside
// the wait or test is.
bool own_call(int code) {
    return qvmp_current_routine == code && qvmp::neighbour::engine_frees == 0 &&
           (qvmp_threadlevel != MPI_THREAD_MULTIPLE || qvmp::mt::held_once());
}

int wait_started(MPI_Request *request, MPI_Status *status) {
    return waits_unlocked() ? qvmp_mt_wait_own(request, status) : TMPI_Wait(request, status);
}

} // namespace qvmp::pt2pt
