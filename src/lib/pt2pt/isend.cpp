// The nonblocking starts: MPI_Isend, MPI_Issend, MPI_Irsend, MPI_Ibsend and
// MPI_Irecv.  Each takes a request from the pool, fills and starts it; the
// wait and test families complete it.  On any failure, argument errors
// included, the caller's handle is null (when its address is valid), so the
// caller never holds a half-started request or the garbage it passed in.
#include "pt2ptreq.h"

#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/shm/shortrecv.h"
#include "qvmp/shm/shortsend.h"
#include "qvmp/req/transport.h"
#include "qvmp_codes.h"

namespace {

using namespace qvmp::pt2pt;

uint64_t sync_or(uint64_t mode) { return qvmp_flags.sync_sends ? RQ_SYNC : mode; }

// 6 when the rank cannot name a peer of the communicator.  With argument
// checking on the checks have said so in their own order; with it off this
// still keeps a wrong rank from indexing the process table.
int peer_valid(int rank, MPI_Comm comm, Dir dir) {
    if (qvmp_checkerr || comm == nullptr) return 0;
    if (rank == MPI_PROC_NULL || (rank == MPI_ANY_SOURCE && dir == Dir::recv)) return 0;
    return rank_in_range(rank, comm) ? 0 : QVMP_ERR_RANK;
}

// 54 when the named peer has gone.
int peer_exited(int rank, MPI_Comm comm) {
    if (rank == MPI_PROC_NULL || rank == MPI_ANY_SOURCE) return 0;
    if (qvmp::peer::flags(qvmp::comm::proc(comm, rank)) & QVMP_PROC_DEAD)
        return QVMP_ERR_PEER_EXITED;
    return 0;
}

// Starts a filled request; a failure removes it and nulls the handle.
int start_or_remove(MPI_Request *request) {
    int rc = qvmp_reqstart(*request);
    if (rc != 0) {
        qvmp_reqclean(*request);
        *request = nullptr;
    }
    return rc;
}

// The end of a start that a transport's short path took: a failure removes the
// request and nulls the handle.
int fast_done(int rc, MPI_Request *request) {
    if (rc != 0) {
        qvmp_reqclean(*request);
        *request = nullptr;
    }
    return rc;
}

// The entry checks of the sends that leave the rest to qvmp_reqinit.
int short_checks(MPI_Request *request) {
    if (qvmp_checkerr && not_initialised()) return QVMP_ERR_NOT_INIT;
    if (request == nullptr) return QVMP_ERR_REQUEST;
    return 0;
}

// MPI_Irecv after check_args has passed its arguments; *request is null.
int irecv_checked(void *buf, long count, MPI_Datatype dt, int source, int tag, MPI_Comm comm,
                  MPI_Request *request) {
    if (int rc = peer_valid(source, comm, Dir::recv)) return rc;
    // The shared-memory road refuses a peer that has gone, for the test
    // after it to report.
    if (int rc = qvmp::pool::irecv_shm(buf, count, dt, source, tag, comm, request); rc >= 0)
        return rc;
    if (int rc = peer_exited(source, comm)) return rc;
    // check_args has refused every argument qvmp_reqinit would.
    int rc = qvmp_reqinit(buf, count, dt, source, tag, comm, RQ_KIND_RECV, RQ_ARGS_CHECKED, request);
    if (auto fast = rc == 0 ? qvmp::link::of_rank(comm, source).short_irecv : nullptr)
        if (int frc = fast(*request); frc >= 0) return fast_done(frc, request);
    if (rc == 0) rc = start_or_remove(request);
    return rc;
}

} // namespace

extern "C" int TMPI_LONG_Isend(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                               MPI_Comm comm, MPI_Request *request) {
    qvmp::ImplFrame f(MPI_ISEND_CODE);
    if (request) *request = nullptr;
    {
        int rc = check_args(buf, count, dt, dest, tag, comm, Dir::send);
        if (rc == 0 && request == nullptr) rc = QVMP_ERR_REQUEST;
        if (rc != 0) return f.leave(comm, rc);
    }
    if (int rc = peer_valid(dest, comm, Dir::send)) return f.leave(comm, rc);
    // A short message to a shared-memory peer: a light record, complete at
    // once when the mailbox takes the message.  That road refuses a peer that
    // has gone, for the test after it to report.
    if (int rc = qvmp::shm::isend_short(buf, count, dt, dest, tag, comm, request); rc >= 0)
        return f.leave(comm, rc);
    if (int rc = peer_exited(dest, comm)) return f.leave(comm, rc);
    // check_args has refused every argument qvmp_reqinit would.
    int rc = qvmp_reqinit(const_cast<void *>(buf), count, dt, dest, tag, comm, RQ_KIND_SEND,
                          sync_or(0) | RQ_ARGS_CHECKED, request);
    if (rc != 0) return f.leave(comm, rc);
    if (auto fast = qvmp::link::of_rank(comm, dest).short_isend)
        if (int frc = fast(*request); frc >= 0) return f.leave(comm, fast_done(frc, request));
    rc = qvmp_reqstart(*request);
    if (rc == QVMP_ERR_PEER_EXITED) return f.leave(comm, qvmp_reqfinish(request, nullptr, -1, 1));
    if (rc != 0) {
        qvmp_reqclean(*request);
        *request = nullptr;
    }
    return f.leave(comm, rc);
}

namespace {
// MPI_Issend and MPI_Irsend: a request of the mode's flags, started.  Inlined
// into both entries, so that neither takes a call more than it did alone.
[[gnu::always_inline]] inline int isend_mode(int code, uint64_t flags, const void *buf, long count,
                                             MPI_Datatype dt, int dest, int tag, MPI_Comm comm,
                                             MPI_Request *request) {
    qvmp::ImplFrame f(code);
    if (int rc = short_checks(request)) return f.leave(comm, rc);
    *request = nullptr;
    if (int rc = peer_valid(dest, comm, Dir::send)) return f.leave(comm, rc);
    int rc = qvmp_reqinit(const_cast<void *>(buf), count, dt, dest, tag, comm, RQ_KIND_SEND, flags, request);
    if (rc == 0) rc = start_or_remove(request);
    return f.leave(comm, rc);
}
} // namespace

extern "C" int TMPI_LONG_Issend(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                                MPI_Comm comm, MPI_Request *request) {
    return isend_mode(MPI_ISSEND_CODE, RQ_SYNC, buf, count, dt, dest, tag, comm, request);
}

extern "C" int TMPI_LONG_Irsend(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                                MPI_Comm comm, MPI_Request *request) {
    return isend_mode(MPI_IRSEND_CODE, sync_or(RQ_READY), buf, count, dt, dest, tag, comm, request);
}

extern "C" int TMPI_LONG_Ibsend(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                                MPI_Comm comm, MPI_Request *request) {
    qvmp::ImplFrame f(MPI_IBSEND_CODE);
    if (int rc = short_checks(request)) return f.leave(comm, rc);
    *request = nullptr;
    if (int rc = peer_valid(dest, comm, Dir::send)) return f.leave(comm, rc);
    // Buffered sends that have completed give their space back first.
    if (qvmp_progress(0) < 0) return f.leave(comm, QVMP_ERR_INTERN);
    int rc = qvmp_reqinit(const_cast<void *>(buf), count, dt, dest, tag, comm, RQ_KIND_SEND,
                          RQ_BMODE, request);
    if (rc != 0) return f.leave(comm, rc);
    if (dest == MPI_PROC_NULL) {
        rc = start_or_remove(request);
    } else {
        rc = qvmp_bsend_reqstart(*request);
        if (rc != 0) {
            qvmp_reqclean(*request);
            *request = nullptr;
        }
    }
    return f.leave(comm, rc);
}

extern "C" int TMPI_LONG_Irecv(void *buf, long count, MPI_Datatype dt, int source, int tag,
                               MPI_Comm comm, MPI_Request *request) {
    qvmp::ImplFrame f(MPI_IRECV_CODE);
    if (request) *request = nullptr;
    {
        int rc = check_args(buf, count, dt, source, tag, comm, Dir::recv);
        if (rc == 0 && request == nullptr) rc = QVMP_ERR_REQUEST;
        if (rc != 0) return f.leave(comm, rc);
    }
    return f.leave(comm, irecv_checked(buf, count, dt, source, tag, comm, request));
}

extern "C" int qvmp_irecv_checked(void *buf, long count, MPI_Datatype dt, int source, int tag,
                                  MPI_Comm comm, MPI_Request *request) {
    qvmp::ImplFrame f(MPI_IRECV_CODE);
    *request = nullptr;
    return f.leave(comm, irecv_checked(buf, count, dt, source, tag, comm, request));
}
