// The RDMA steps of closing connections to other jobs, reached through the
// closing slots of the RDMA row of the transport table.  The batch close of
// a disconnecting group's peers is the transport's own closing exchange
// (qvmp_rdma_close_procs).
#include "qvmp/rdma/rdma_disconnect.h"

#include "qvmp/errors.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/req/progress.h"
#include "qvmp/startup/hooks.h"

#include <ctime>

namespace qvmp::rdma {
namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

// Flag of a process entry whose disconnect notice has arrived.
constexpr uint32_t kPeerClosed = 0x200;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Places a message by place (1 placed, 0 no room yet, -1 failed), driving
// progress while there is no room: 0 or an error code.
template <class Place> int place_when_room(Place place) {
    for (;;) {
        const int rc = place();
        if (rc < 0) return QVMP_ERR_INTERN;
        if (rc == 1) return 0;
        if (qvmp_progress(0) < 0 || qvmp_rdma_progress(0) < 0) return QVMP_ERR_INTERN;
        qvmp::hooks::threads.yield(1);
    }
}

} // namespace

void close_signals(bool on) {
    int32_t &s = g().signalling;
    if (on) {
        if (s == 1) s = 2;
    } else if (s != 0) {
        s = 1;
    }
}

int close_settle() {
    long passes = 0;
    while (g().nwaiting > 0) {
        if (qvmp_progress(0) < 0 || qvmp_rdma_progress(0) < 0) return QVMP_ERR_INTERN;
        if (++passes > 1000) qvmp::hooks::threads.yield(1);
    }
    return 0;
}

int close_quiesce(qvmp_proc *const *procs, int n) {
    if (g().mode != 0) return 0;
    for (int i = 0; i < n; i++) {
        qvmp_rdma_peer *P = qvmp_rdma_peer_of(procs[i]);
        if (!P || P->unsignalled == 0) continue;
        if (int rc = place_when_room([P] { return qvmp_rdma_send_nop(P); })) return rc;
    }
    return 0;
}

// The notice asks for its completion, which accounts for the slots posted
// silently before it, and the peer's slots are consumed eagerly from here on
// (pending work), so that its own notice is seen.  Nothing follows the
// notice toward the peer.
int close_notify(qvmp_proc *p) {
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    if (!P) return 0;
    p->flags |= QVMP_PROC_DISCONNECT;
    P->npending++;
    return place_when_room([P] { return qvmp_rdma_send_ctl(P, QVMP_RH_DISCONNECT); });
}

int close_await(qvmp_proc *p, double deadline) {
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    while (P && !(p->flags & QVMP_PROC_DEAD) &&
           (!(p->flags & kPeerClosed) || P->inflight > 0 || P->queued > 0)) {
        if (now() > deadline) {
            qvmp_printf("finalize: rank %d of another job did not end its connection", p->rank);
            break;
        }
        if (qvmp_rdma_progress(0) < 0 || (g().mode == 0 && qvmp_rdma_proc_progress(p) < 0))
            return QVMP_ERR_INTERN;
        qvmp::hooks::threads.yield(1);
    }
    return 0;
}

void close_end(qvmp_proc *p) {
    if (qvmp_rdma_peer *P = qvmp_rdma_peer_of(p)) P->npending--;
}

} // namespace qvmp::rdma
