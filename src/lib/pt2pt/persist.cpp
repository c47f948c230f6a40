// Persistent request creation: an inactive pooled request that MPI_Start
// starts as often as wanted.  Nothing is sent or received here, and a
// persistent buffered send claims its space only when it is started.
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/req.h"
#include "qvmp_codes.h"

namespace {

// The body behind all five entries, which differ only in routine code, kind and flags. Apart from
// the tests below, arguments go unexamined to qvmp_reqinit, whose code is returned.
int make_persistent(int code, const void *buf, long count, MPI_Datatype dt, int peer, int tag,
                    MPI_Comm comm, int kind, uint64_t flags, MPI_Request *request) {
    qvmp::ImplFrame f(code);
    if (qvmp_checkerr && qvmp::pt2pt::not_initialised()) return f.leave(comm, QVMP_ERR_NOT_INIT);
    // Tested whatever the checking setting, because the handle is written next. The old handle is
    // overwritten without being released, so a request it still named stays the caller's concern.
    if (request == nullptr) return f.leave(comm, QVMP_ERR_REQUEST);
    // Whatever the handle held, a fresh record comes from the pool.
    *request = nullptr;
    // The const is cast away because sends and receives share this one call, and a receive needs a
    // writable buffer.
    int rc =
        qvmp_reqinit(const_cast<void *>(buf), count, dt, peer, tag, comm, kind, flags, request);
    return f.leave(comm, rc);
}

// RQ_SYNC replaces the mode and is not added to it: with sync_sends on, RQ_READY is dropped. The
// setting is read when the request is created, so a later change does not alter flags already
// passed on.
uint64_t sync_or(uint64_t mode) { return qvmp_flags.sync_sends ? RQ_SYNC : mode; }

} // namespace

extern "C" int TMPI_LONG_Send_init(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                                   MPI_Comm comm, MPI_Request *request) {
    return make_persistent(MPI_SEND_INIT_CODE, buf, count, dt, dest, tag, comm, RQ_KIND_SEND,
                           RQ_PERSISTENT | sync_or(0), request);
}

// Does not go through sync_or, so the request keeps its buffered mode even with sync_sends on.
extern "C" int TMPI_LONG_Bsend_init(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                                    MPI_Comm comm, MPI_Request *request) {
    return make_persistent(MPI_BSEND_INIT_CODE, buf, count, dt, dest, tag, comm, RQ_KIND_SEND,
                           RQ_PERSISTENT | RQ_BMODE, request);
}

// RQ_SYNC is set outright, whatever sync_sends says.
extern "C" int TMPI_LONG_Ssend_init(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                                    MPI_Comm comm, MPI_Request *request) {
    return make_persistent(MPI_SSEND_INIT_CODE, buf, count, dt, dest, tag, comm, RQ_KIND_SEND,
                           RQ_PERSISTENT | RQ_SYNC, request);
}

extern "C" int TMPI_LONG_Rsend_init(const void *buf, long count, MPI_Datatype dt, int dest, int tag,
                                    MPI_Comm comm, MPI_Request *request) {
    return make_persistent(MPI_RSEND_INIT_CODE, buf, count, dt, dest, tag, comm, RQ_KIND_SEND,
                           RQ_PERSISTENT | sync_or(RQ_READY), request);
}

// Carries no send mode, and sync_sends plays no part; the source goes in as the peer.
extern "C" int TMPI_LONG_Recv_init(void *buf, long count, MPI_Datatype dt, int source, int tag,
                                   MPI_Comm comm, MPI_Request *request) {
    return make_persistent(MPI_RECV_INIT_CODE, buf, count, dt, source, tag, comm, RQ_KIND_RECV,
                           RQ_PERSISTENT, request);
}
