// MPI_Cancel, MPI_Request_free and MPI_Request_get_status: acting on a
// request without waiting for it.
//
// A receive is withdrawn locally while nothing has matched it.  A send that
// has not left this process is withdrawn locally and gives its sequence number
// back; a send whose message may already sit in the receiver's store of
// unexpected messages is withdrawn by asking the receiver, with a one-word
// cancel message (the send's sequence number) and a one-word reply delivered
// straight to a reply request, whether it removed the message.
#include "pt2ptreq.h"
#include "qvmp/req/engine.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/req.h"
#include "qvmp/req/transport.h"
#include "qvmp_codes.h"

namespace {

using qvmp::pt2pt::not_initialised;

// The Fortran form of the cancel callback takes its arguments by address.
typedef void greq_cancel_byref(void *extra, int *complete, int *ierr);

int greq_cancel(qvmp_req *r) {
    int complete = r->rq_state == RQ_COMPLETE ? 1 : 0;
    if (r->rq_flags & RQ_GREQ_BYREF) {
        int ierr = 0;
        auto *fn = reinterpret_cast<greq_cancel_byref *>(
            reinterpret_cast<void (*)(void)>(r->rq_cancel_fn));
        fn(&r->rq_extra_state, &complete, &ierr);
        return ierr;
    }
    return r->rq_cancel_fn(r->rq_extra_state, complete);
}

// Takes a protocol request that is still held off the engine and releases it.
void drop_protocol_request(qvmp_req **rp) {
    if (*rp == nullptr) return;
    if ((*rp)->rq_state == RQ_COMPLETE) {
        qvmp_reqfinish(rp, nullptr, -1, 0);
        return;
    }
    if ((*rp)->rq_list != RQ_LIST_NONE) qvmp_reqrm(*rp);
    qvmp_reqfree(rp);
}

// Asks the receiver to remove the message of send r from its store.  Sets
// *cancelled; returns 0 or the failure of a protocol step.
int cancel_protocol(qvmp_req *r, bool *cancelled) {
    int reply = -1;
    unsigned seqword = static_cast<unsigned>(r->rq_x.seq);
    qvmp_req *rep = nullptr, *can = nullptr;
    MPI_Status scratch;

    int rc = qvmp_reqinit(&reply, 1, MPI_INT, r->rq_peer, r->rq_tag, r->rq_comm, RQ_KIND_RECV,
                          RQ_CANCELREPLY, &rep);
    if (rc == 0) {
        qvmp_req_activate(rep);
        rep->rq_replyreq = qvmp_req_handle(rep);
        rep->rq_x.seq = r->rq_x.seq;
        rc = qvmp_reqinit(&seqword, 1, MPI_UNSIGNED, r->rq_peer, r->rq_tag, r->rq_comm,
                          RQ_KIND_SEND, RQ_CANCELMSG, &can);
    }
    if (rc == 0) {
        can->rq_replyreq = qvmp_req_handle(rep);
        rc = qvmp_reqstart(can);
        // The engine gives the cancel message its own sequence number; the
        // number it names travels as its data.
    }
    if (rc == 0) rc = qvmp_mt_wait(&can, &scratch);
    if (rc == 0) rc = qvmp_mt_wait(&rep, &scratch);
    if (rc == 0) {
        if (reply == -1) qvmp_bug("recv cancel reply wrong");
        *cancelled = reply == 1;
        return 0;
    }
    drop_protocol_request(&can);
    drop_protocol_request(&rep);
    if (rc == QVMP_ERR_PEER_EXITED) {
        *cancelled = true;
        return 0;
    }
    return rc;
}

// The engine's test of a dead peer: its entry is gone or marked unusable.
bool peer_marked_dead(qvmp_req *r) {
    qvmp_proc *p = qvmp::comm::proc(r->rq_comm, r->rq_peer);
    return p == nullptr || (qvmp::peer::flags(p) & QVMP_PROC_DEAD);
}

// The send that becomes the peer's order marker when r leaves: the next
// started send to the same peer behind r on the active list.
qvmp_req *next_started_send(qvmp_req *r) {
    qvmp_engine &e = qvmp::eng();
    for (qvmp_req *q = r->rq_next; q && q != &e.active; q = q->rq_next)
        if (q->rq_proc == r->rq_proc && q->rq_kind == RQ_KIND_SEND && q->rq_state == RQ_STARTED)
            return q;
    return nullptr;
}

// Decides whether r is withdrawn; for the protocol this may talk to the peer.
int decide(qvmp_req *r, bool *cancelled) {
    *cancelled = false;
    if (r->rq_kind == RQ_KIND_RECV && !(r->rq_flags & RQ_RDMAREAD)) {
        if (r->rq_devreq != nullptr) {
            // The device with its own matching decides for a receive it holds.
            int gone = 0;
            if (qvmp::eng().ndevice == 0) qvmp_bug("don't know how to cancel");
            if (qvmp_devcancel(r, &gone) != 0) return QVMP_ERR_INTERN;
            *cancelled = gone != 0;
            return 0;
        }
        *cancelled = r->rq_state == RQ_STARTED;
        return 0;
    }
    if (r->rq_flags & RQ_STATUS_STORED) return 0;
    if (r->rq_kind == RQ_KIND_SEND && (r->rq_flags & RQ_RDMAREAD)) return 0;
    // A send to MPI_PROC_NULL completed at its start and has no peer entry.
    if (r->rq_proc == nullptr) return 0;
    const qvmp_transport_ops &t = qvmp_transport_of(r->rq_proc);
    if (!t.cancels) return 0;
    if (r->rq_proc == qvmp::eng().myproc) {
        if (qvmp::eng().store.total > 0) {
            int seq = r->rq_x.seq, rank = -1;
            qvmp_env *e =
                qvmp_buffind(r->rq_cid, r->rq_myrank, r->rq_mtag, r->rq_class, &seq, &rank);
            if (e != nullptr) {
                qvmp_bufrem(e);
                *cancelled = true;
            }
        }
        return 0;
    }
    if (r->rq_state == RQ_STARTED) {
        // A TCP send whose first bytes are on the stream cannot be taken
        // back without corrupting the stream: it completes normally.
        qvmp_proc *p = r->rq_proc;
        if (t.stream && qvmp::peer::sendowner(p) == r && p->tcp_ssent > 0)
            return 0;
        qvmp_adjust_seqnums(r);
        *cancelled = true;
        return 0;
    }
    if (r->rq_state == RQ_COMPLETE && !(r->rq_flags & RQ_EAGERDONE)) return 0;
    if (qvmp::neighbour::hamode() && peer_marked_dead(r)) {
        *cancelled = true;
        return 0;
    }
    return cancel_protocol(r, cancelled);
}

} // namespace

extern "C" int TMPI_Cancel(MPI_Request *request) {
    qvmp::ImplFrame f(MPI_CANCEL_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
    }
    if (request == nullptr) return f.leave(nullptr, QVMP_ERR_REQUEST);
    if (int rc = qvmp_req_check(1, request)) return f.leave(nullptr, rc);
    qvmp_req *r = *request;
    if (r == nullptr || r->rq_state == RQ_INACTIVE) return f.leave(nullptr, 0);
    if (r->rq_flags & RQ_GREQ) return f.leave(nullptr, greq_cancel(r));

    bool cancelled = false;
    if (int rc = decide(r, &cancelled)) return f.leave(r->rq_comm, rc);
    if (!cancelled) return f.leave(nullptr, 0);

    r->rq_flags |= RQ_CANCELLED;
    // An RDMA request gives back its registrations and fragments, and stops
    // holding its peer's start order.
    if (r->rq_proc && r->rq_proc != qvmp::eng().myproc && qvmp_transport_of(r->rq_proc).cancelled(r) < 0)
        return f.leave(r->rq_comm, QVMP_ERR_INTERN);
    if (r->rq_kind == RQ_KIND_SEND && r->rq_x.nfrags > 0) qvmp_frag_release(r);
    if (r->rq_state != RQ_COMPLETE) {
        if (r->rq_kind == RQ_KIND_SEND && r->rq_proc != nullptr &&
            qvmp::peer::sendowner(r->rq_proc) == r)
            qvmp::peer::sendowner(r->rq_proc) = next_started_send(r);
        r->rq_state = RQ_COMPLETE;
        qvmp_reqdone(r, "MPI_Cancel");
    }
    return f.leave(nullptr, 0);
}

extern "C" int TMPI_Request_free(MPI_Request *request) {
    // The application's free of a complete request is its finish, as in a
    // test (qvmp::neighbour::LastRefs).
    return qvmp::pt2pt::releasing(MPI_REQUEST_FREE_CODE, [&]() -> int {
        if (qvmp_checkerr) {
            if (not_initialised()) return QVMP_ERR_NOT_INIT;
        }
        if (request == nullptr) return QVMP_ERR_REQUEST;
        if (int rc = qvmp_req_check(1, request)) return rc;
        qvmp_req *r = *request;
        if (r == nullptr) return 0;
        if (r->rq_state == RQ_INACTIVE || r->rq_state == RQ_COMPLETE) {
            if (r->rq_flags & RQ_STATUS_STORED) {
                qvmp_reqfinish(request, nullptr, -1, 0);
            } else if (r->rq_flags & RQ_GREQ) {
                // The finish runs the query and free callbacks; an error of
                // theirs leaves the request and its handle as they were.
                if (int rc = qvmp_greqfinish(nullptr, request)) return rc;
            } else {
                qvmp_reqclean(r);
            }
        } else {
            // Active: the engine finishes and releases it when it completes.
            r->rq_flags |= RQ_AUTOFREE;
        }
        *request = nullptr;
        return 0;
    });
}

extern "C" int TMPI_Request_get_status(MPI_Request request, int *flag, MPI_Status *status) {
    qvmp::ImplFrame f(MPI_REQUEST_GET_STATUS_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
    }
    // MPI_STATUS_IGNORE is the null status: nothing is written then.
    if (flag == nullptr) return f.leave(nullptr, QVMP_ERR_ARG_NULL);
    if (int rc = qvmp_req_check(1, &request)) return f.leave(nullptr, rc);
    if (request == nullptr || request->rq_state == RQ_INACTIVE) {
        *flag = 1;
        if (status) {
            status->MPI_SOURCE = MPI_ANY_SOURCE;
            status->MPI_TAG = MPI_ANY_TAG;
            status->st_cancelled = 0;
            status->st_count = 0;
        }
        return f.leave(nullptr, 0);
    }
    if (request->rq_state == RQ_COMPLETE) {
        *flag = 1;
        MPI_Status ignored;
        return f.leave(nullptr, qvmp_reqstatus(request, status ? status : &ignored));
    }
    *flag = 0;
    return f.leave(nullptr, 0);
}
