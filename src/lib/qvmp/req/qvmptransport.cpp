// The transport table: what each connection method does for the request
// engine and the progress pass (qvmp/req/transport.h).
#include "qvmp/req/transport.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/rdma.h"
#include "qvmp/rdma_slots.h"

#include <array>

namespace {
using namespace qvmp;

// A request whose next step sends: a send until its acknowledgement step, a
// receive in its acknowledgement step.
bool sending(const qvmp_req *r) {
    return r->rq_kind == RQ_KIND_SEND ? r->rq_state != RQ_ACKSTEP : r->rq_state == RQ_ACKSTEP;
}

// Slots a method does not serve.
int start_by_progress(qvmp_req *) { return qvmp_progress(0); }
int nothing_to_step(qvmp_req *) { return 0; }
int nothing_to_poll(qvmp_proc *, bool) { return 0; }
[[noreturn]] int refuse_recv_env(qvmp_req *r, qvmp_env *, int) {
    qvmp_bug("qvmp_reqadd() bad comm method %d", peer::method(r->rq_proc));
}
[[noreturn]] int refuse_step(qvmp_req *r) {
    qvmp_bug("advance_active() bad comm method %d", peer::method(r->rq_proc));
}
[[noreturn]] int refuse_poll(qvmp_proc *p, bool wildcard) {
    qvmp_bug("%s bad comm method %d", wildcard ? "advance_proc" : "advance_start", peer::method(p));
}

// Shared memory: sends and receives have steps of their own.
int shm_start(qvmp_req *r) { return qvmp_shmsend(r, 0); }
int shm_recv_env(qvmp_req *r, qvmp_env *e, int fromstore) { return qvmp_recvenv(r, e, fromstore); }
int shm_step(qvmp_req *r) {
    return r->rq_kind == RQ_KIND_SEND ? qvmp_shmsend(r, (r->rq_flags & RQ_POLLED) ? 1 : 0) : qvmp_recvreq(r);
}
int shm_poll(qvmp_proc *p, bool) { return qvmp_shmrecv(p); }

// RDMA with envelope slots.
int rdma_step(qvmp_req *r) { return sending(r) ? qvmp_rdmasend(r) : qvmp_rdma_advance(r); }
int rdma_poll(qvmp_proc *p, bool wildcard) {
    // The wildcard walk reads RDMA peers' slots only in the RDMA-write
    // envelope mode; in the other modes their envelopes arrive through the
    // device's poll.
    if (wildcard && qvmp_rdma_globals.mode != 0) return 0;
    return qvmp_rdma_proc_progress(p);
}

// TCP.
int tcp_step(qvmp_req *r) { return sending(r) ? qvmp_socksend(r, 0) : qvmp_sockrecv_req(r, 0); }
int tcp_poll(qvmp_proc *p, bool) { return qvmp_sockrecv_proc(p, 0); }

// Through the daemons: receives move on in the daemons' own pass
// (qvmp_commdrecv).
int daemon_step(qvmp_req *r) { return sending(r) ? qvmp_commdsend(r) : 0; }

// The device with its own matching: its peers' messages come in through the
// pass over the posted receives (advance_device).
int device_step(qvmp_req *r) { return r->rq_kind == RQ_KIND_SEND ? qvmp_devsend(r) : qvmp_devrecv(r); }

constexpr qvmp_transport_ops not_connected(const char *name) {
    return {.name = name,
            .start_send = start_by_progress,
            .recv_env = refuse_recv_env,
            .step = refuse_step,
            .poll_peer = refuse_poll};
}

constexpr std::array<qvmp_transport_ops, QVMP_NMETHODS> make_tables() {
    std::array<qvmp_transport_ops, QVMP_NMETHODS> t{};
    t[QVMP_METHOD_NONE] = not_connected("");
    t[QVMP_METHOD_SHM] = {.name = "SHM",
                          .start_send = shm_start,
                          .recv_env = shm_recv_env,
                          .step = shm_step,
                          .poll_peer = shm_poll};
    t[QVMP_METHOD_RDMA] = {.name = "RDMA",
                           .start_send = qvmp_rdmasend,
                           .recv_env = qvmp_rdmarecvenv,
                           .step = rdma_step,
                           .poll_peer = rdma_poll};
    t[QVMP_METHOD_TCP] = {.name = "TCP",
                          .start_send = start_by_progress,
                          .recv_env = qvmp_sockrecvenv,
                          .step = tcp_step,
                          .poll_peer = tcp_poll};
    t[QVMP_METHOD_DAEMON] = {.name = "MPID",
                             .start_send = start_by_progress,
                             .recv_env = qvmp_commdrecvenv,
                             .step = daemon_step,
                             .poll_peer = nothing_to_poll};
    t[QVMP_METHOD_CTLNET] = not_connected("ELAN");
    t[QVMP_METHOD_RDMA_MATCH] = {.name = "MQ",
                                 .start_send = qvmp_devsend,
                                 .recv_env = refuse_recv_env,
                                 .step = device_step,
                                 .poll_peer = nothing_to_poll};
    t[QVMP_METHOD_RDMA_LAZY] = {.name = "DEF",
                                .start_send = start_by_progress,
                                .recv_env = refuse_recv_env,
                                .step = nothing_to_step,
                                .poll_peer = nothing_to_poll};
    return t;
}

constexpr bool all_filled(const std::array<qvmp_transport_ops, QVMP_NMETHODS> &t) {
    for (const qvmp_transport_ops &o : t)
        if (!o.name || !o.start_send || !o.recv_env || !o.step || !o.poll_peer) return false;
    return true;
}
} // namespace

constexpr std::array<qvmp_transport_ops, QVMP_NMETHODS> qvmp_transports = make_tables();
static_assert(all_filled(qvmp_transports), "every method fills every slot of its transport table");

void qvmp_transport_bad(int method) { qvmp_bug("bad comm method %d", method); }
