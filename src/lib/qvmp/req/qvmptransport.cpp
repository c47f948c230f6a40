// The transport table: what each connection method does for the request
// engine and the progress pass (qvmp/req/transport.h).
#include "qvmp/req/transport.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/commd/commd.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/rdma/rdma_disconnect.h"
#include "qvmp/rdma/rdma_proto.h"
#include "qvmp/rdma/rdma_short.h"
#include "qvmp/rdma/rdma_slots.h"

#include <array>
#include <cstdlib>

#include <unistd.h>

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
[[noreturn]] int refuse_attach(qvmp_proc *p) { qvmp_bug("attach: bad comm method %d", peer::method(p)); }
[[noreturn]] void refuse_disconnect(qvmp_proc *) { qvmp_bug("qvmp_disconnect_proc(): unknown comm method"); }
int nothing_to_drain(qvmp_proc *) { return 0; }
int nothing_held(qvmp_req *) { return 0; }

// The engine's table of peers of dynamic connections and its count of them
// by method: a TCP peer is polled through its socket, an RDMA peer through
// the transport's progress pass (the method the entry has when it is added
// or dropped).
int &peer_count(qvmp_engine &e, int method) {
    return method == QVMP_METHOD_RDMA ? e.nrdma : method == QVMP_METHOD_RDMA_MATCH ? e.ndevice : e.ntcp;
}
int counted_method(int method) {
    return method == QVMP_METHOD_RDMA || method == QVMP_METHOD_RDMA_MATCH ? method : QVMP_METHOD_TCP;
}

int add_peer(qvmp_proc *p) {
    qvmp_engine &e = *qvmp_eng;
    auto **grown = static_cast<qvmp_proc **>(std::realloc(e.ptable, sizeof(qvmp_proc *) * size_t(e.nptable + 1)));
    if (!grown) return QVMP_ERR_MALLOC;
    e.ptable = grown;
    e.ptable[e.nptable++] = p;
    const int m = counted_method(p->method);
    peer_count(e, m)++;
    qvmp_launch.count[m]++;
    return 0;
}

void drop_peer(qvmp_proc *p) {
    qvmp_engine &e = *qvmp_eng;
    const int m = counted_method(p->method);
    for (int i = 0; i < e.nptable; i++) {
        if (e.ptable[i] != p) continue;
        for (int k = i; k + 1 < e.nptable; k++) e.ptable[k] = e.ptable[k + 1];
        e.nptable--;
        int &n = peer_count(e, m);
        if (n > 0) n--;
        if (qvmp_launch.count[m] > 0) qvmp_launch.count[m]--;
        return;
    }
}

// The peer's stream is not needed once the device carries its messages.
void close_stream(qvmp_proc *p) {
    if (p->sock >= 0) close(p->sock);
    p->sock = -1;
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

int rdma_attach(qvmp_proc *p) {
    if (qvmp_rdma_connectproc(p) != 0) return QVMP_ERR_INTERN;
    if (qvmp_rdma_globals.mode == 0) p->flags |= QVMP_PROC_CONNECTED;
    return 0;
}
void rdma_disconnect(qvmp_proc *p) {
    if (qvmp_rdma_disconnectproc(p) != 0) qvmp_printf("qvmp_rdma_disconnectproc() failed");
    close_stream(p);
    p->hproc = 0;
    drop_peer(p);
}

// TCP.
int tcp_attach(qvmp_proc *p) {
    p->flags |= QVMP_PROC_CONNECTED;
    return 0;
}
void tcp_disconnect(qvmp_proc *p) {
    close_stream(p);
    drop_peer(p);
}
int tcp_step(qvmp_req *r) { return sending(r) ? qvmp_socksend(r, 0) : qvmp_sockrecv_req(r, 0); }
int tcp_poll(qvmp_proc *p, bool) { return qvmp_sockrecv_proc(p, 0); }

// Through the daemons: receives move on in the daemons' own pass
// (qvmp_commdrecv).
int daemon_step(qvmp_req *r) { return sending(r) ? qvmp_commdsend(r) : 0; }
// While the peer holds a full credit's worth of fragments this process sent
// it, the daemons' inbound queue is read directly: with no request active the
// progress pass would never look at it.
int daemon_drain(qvmp_proc *p) {
    const int threshold = qvmp_commd_current().ack_threshold;
    if (threshold <= 0 || p->ncredit < threshold) return 0;
    if (qvmp_commdrecv() < 0) qvmp_bug("Error: Cannot gather PROTOACKs");
    return 1;
}

// The device with its own matching: its peers' messages come in through the
// pass over the posted receives (advance_device).
int device_step(qvmp_req *r) { return r->rq_kind == RQ_KIND_SEND ? qvmp_devsend(r) : qvmp_devrecv(r); }
// It keeps no envelope slots: the stream goes once the device connects.
int device_attach(qvmp_proc *p) {
    if (qvmp_rdma_globals.ops.connectproc(p) != 0) {
        qvmp_printf("qvmp_rdmadev_connectproc() failed");
        return QVMP_ERR_INTERN;
    }
    close_stream(p);
    return 0;
}
void device_disconnect(qvmp_proc *p) {
    if (qvmp_rdma_globals.ops.disconnectproc(p) != 0) qvmp_printf("qvmp_rdmadev_disconnectproc() failed");
    close_stream(p);
    drop_peer(p);
}
int device_xfer(void *buf, long count, MPI_Datatype dt, int rank, int tag, MPI_Comm comm, int dir,
                MPI_Status *status) {
    return qvmp_rdma_globals.ops.xfer(buf, count, dt, rank, tag, comm, dir, status);
}
int device_sendrecv(const void *sbuf, long scount, MPI_Datatype sdt, int dest, int stag, void *rbuf, long rcount,
                    MPI_Datatype rdt, int source, int rtag, MPI_Comm comm, MPI_Status *status) {
    return qvmp_rdma_globals.ops.sendrecv(sbuf, scount, sdt, dest, stag, rbuf, rcount, rdt, source, rtag, comm,
                                          status);
}

// A row with the slots most methods share: no blocking transfer, nothing to
// attach, disconnect, drain or give back, plain collectives, cancellable.
constexpr qvmp_transport_ops row(const char *name) {
    return {.name = name,
            .start_send = start_by_progress,
            .recv_env = refuse_recv_env,
            .step = refuse_step,
            .poll_peer = refuse_poll,
            .attach = refuse_attach,
            .disconnect = refuse_disconnect,
            .drain = nothing_to_drain,
            .coll = qvmp_coll_class::plain,
            .cancels = true,
            .stream = false,
            .keyed_windows = false,
            .on_demand = false,
            .own_matching = false,
            .xfer = nullptr,
            .sendrecv = nullptr,
            .cancelled = nothing_held,
            .short_send = nullptr,
            .short_recv = nullptr,
            .short_isend = nullptr,
            .short_irecv = nullptr,
            .close_signals = nullptr,
            .close_settle = nullptr,
            .close_quiesce = nullptr,
            .close_batch = nullptr,
            .close_notify = nullptr,
            .close_await = nullptr,
            .close_end = nullptr};
}

constexpr std::array<qvmp_transport_ops, QVMP_NMETHODS> make_tables() {
    std::array<qvmp_transport_ops, QVMP_NMETHODS> t{};
    qvmp_transport_ops &none = t[QVMP_METHOD_NONE] = row("");
    none.cancels = false;

    qvmp_transport_ops &shm = t[QVMP_METHOD_SHM] = row("SHM");
    shm.start_send = shm_start;
    shm.recv_env = shm_recv_env;
    shm.step = shm_step;
    shm.poll_peer = shm_poll;
    shm.keyed_windows = true;

    qvmp_transport_ops &rdma = t[QVMP_METHOD_RDMA] = row("RDMA");
    rdma.start_send = qvmp_rdmasend;
    rdma.recv_env = qvmp_rdmarecvenv;
    rdma.step = rdma_step;
    rdma.poll_peer = rdma_poll;
    rdma.attach = rdma_attach;
    rdma.disconnect = rdma_disconnect;
    rdma.keyed_windows = true;
    rdma.cancelled = qvmp_rdma_req_cleanup;
    rdma.short_send = qvmp::rdma::short_send;
    rdma.short_recv = qvmp::rdma::short_recv;
    rdma.short_isend = qvmp::rdma::short_isend;
    rdma.short_irecv = qvmp::rdma::short_irecv;
    rdma.close_signals = qvmp::rdma::close_signals;
    rdma.close_settle = qvmp::rdma::close_settle;
    rdma.close_quiesce = qvmp::rdma::close_quiesce;
    rdma.close_batch = qvmp_rdma_close_procs;
    rdma.close_notify = qvmp::rdma::close_notify;
    rdma.close_await = qvmp::rdma::close_await;
    rdma.close_end = qvmp::rdma::close_end;

    qvmp_transport_ops &tcp = t[QVMP_METHOD_TCP] = row("TCP");
    tcp.recv_env = qvmp_sockrecvenv;
    tcp.step = tcp_step;
    tcp.poll_peer = tcp_poll;
    tcp.attach = tcp_attach;
    tcp.disconnect = tcp_disconnect;
    tcp.stream = true;

    qvmp_transport_ops &daemon = t[QVMP_METHOD_DAEMON] = row("MPID");
    daemon.recv_env = qvmp_commdrecvenv;
    daemon.step = daemon_step;
    daemon.poll_peer = nothing_to_poll;
    daemon.drain = daemon_drain;

    qvmp_transport_ops &ctlnet = t[QVMP_METHOD_CTLNET] = row("ELAN");
    ctlnet.coll = qvmp_coll_class::paced;
    ctlnet.cancels = false;
    ctlnet.keyed_windows = true;

    qvmp_transport_ops &device = t[QVMP_METHOD_RDMA_MATCH] = row("MQ");
    device.start_send = qvmp_devsend;
    device.step = device_step;
    device.poll_peer = nothing_to_poll;
    device.attach = device_attach;
    device.disconnect = device_disconnect;
    device.cancels = false;
    device.own_matching = true;
    device.xfer = device_xfer;
    device.sendrecv = device_sendrecv;

    qvmp_transport_ops &lazy = t[QVMP_METHOD_RDMA_LAZY] = row("DEF");
    lazy.step = nothing_to_step;
    lazy.poll_peer = nothing_to_poll;
    lazy.keyed_windows = true;
    lazy.on_demand = true;
    return t;
}

constexpr bool all_filled(const std::array<qvmp_transport_ops, QVMP_NMETHODS> &t) {
    for (const qvmp_transport_ops &o : t)
        if (!o.name || !o.start_send || !o.recv_env || !o.step || !o.poll_peer || !o.attach || !o.disconnect ||
            !o.drain || !o.cancelled)
            return false;
    return true;
}
} // namespace

constexpr std::array<qvmp_transport_ops, QVMP_NMETHODS> qvmp_transports = make_tables();
static_assert(all_filled(qvmp_transports), "every method fills every required slot of its transport table");

void qvmp_transport_bad(int method) { qvmp_bug("bad comm method %d", method); }

// Which method a dynamic connection gets: the RDMA device the pair agreed on,
// with its own matching or with envelope slots as the job's device has, else
// TCP.
static int attach_method(bool device) {
    if (!device) return QVMP_METHOD_TCP;
    return qvmp_launch.rdma_own_matching ? QVMP_METHOD_RDMA_MATCH : QVMP_METHOD_RDMA;
}

int qvmp_transport_attach(qvmp_proc *p, bool device) {
    const int m = attach_method(device);
    if (int rc = qvmp_transport(m).attach(p)) return rc;
    p->method = m;
    return add_peer(p);
}

void qvmp_transport_detach(qvmp_proc *p) {
    qvmp_transport_of(p).disconnect(p);
    p->method = QVMP_METHOD_NONE;
}

void qvmp_transport_daemon_entry(qvmp_proc *p) {
    p->method = QVMP_METHOD_DAEMON;
    qvmp_launch.count[QVMP_METHOD_DAEMON]++;
}
