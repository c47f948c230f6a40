// Break messages of the high-availability mode: a member tells the others
// that a communicator is to be rebuilt.  The engine's break handling marks the
// communicator at each receiver; the sends are never waited for.
#include "qvmp/handle_check.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/req.h"
#include "qvmp_codes.h"

extern "C" int qvmp_comm_break(qvmp_comm *comm) {
    if (int bad = qvmp_check_comm(comm)) return bad;
    comm->flags &= ~QVMP_COMM_BROKEN;
    int rc = 0;
    for (int r = 0; r < comm->size; r++) {
        if (r == comm->rank) continue;
        qvmp_req *req = nullptr;
        rc = qvmp_reqinit(nullptr, 0, MPI_BYTE, r, 0, comm, RQ_KIND_SEND, RQ_AUTOFREE | RQ_BREAKMSG,
                          &req);
        if (rc == 0) {
            rc = qvmp_reqstart(req);
            // A peer that has gone completed (and released) the request.
            if (rc != 0 && rc != QVMP_ERR_PEER_EXITED) qvmp_reqclean(req);
        }
    }
    return rc;
}

extern "C" int qvmp_break_mesg(MPI_Comm comm) {
    qvmp::ImplFrame f(QVMP_BREAK_MESG_CODE);
    qvmp_comm_break(comm);
    return f.leave(comm, 0);
}
