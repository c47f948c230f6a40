// The transports' operations: one const table per connection method, which
// the request engine and the progress pass dispatch through instead of
// choosing by method at each site.
//
// The slots every method needs (name through drain, and cancelled) are
// filled in every row, which a static_assert holds: a slot a method does not
// serve points to a named function: a step with nothing to do returns 0, and
// an operation that cannot reach a peer of that method ends the process
// naming the caller and the method (a request for a peer that is not
// connected is a fault of the engine, never of the user).  The 13 slots
// marked optional below (the blocking transfers, the short paths and the
// steps of closing connections to other jobs) are null where a method has
// no such road of its own, and their callers test them before the call.
//
// The engine's own process is reached through shared memory whatever its
// entry says: callers take the method of a request's peer with that rule
// (qvmp_req's rq_proc may be this process) before looking up the table.
//
// The short-send road starts its shared-memory sends with a direct call
// (qvmp_reqadd): the table is for every other method and for the steps.
//
// Outside the device layer nothing names a connection method: callers ask a
// peer's row (qvmp_transport_of) or the predicates of qvmp::link below, and
// connect, count and disconnect peers through the functions at the end.
//
// Threads: the tables are constant; the operations run under the caller's
// lock as the transports' own functions do.
#pragma once
#include "qvmp/store/envelope.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/req.h"
#include "qvmp/startup/comm_record.h"

#include <array>

// How a collective treats sends to a peer of a method.
enum class qvmp_coll_class : uint8_t {
    plain, // every send as the algorithm chooses
    paced, // the control network: every so often a send to the root is
           // synchronous, so that the root's buffers are not flooded
};

struct qvmp_transport_ops {
    // The method's name in the protocol table (MPI_FLAGS c); the RDMA
    // methods' names are refined there by the device the peer uses.
    const char *name;
    // A send just put on the active list: its first step.
    int (*start_send)(qvmp_req *r);
    // A matched receive takes envelope e; fromstore 1 when the store held it.
    int (*recv_env)(qvmp_req *r, qvmp_env *e, int fromstore);
    // One step of an active request, a send or a receive.
    int (*step)(qvmp_req *r);
    // Takes what peer p sent for the receives that wait for it; wildcard
    // when the walk serves any-source receives.
    int (*poll_peer)(qvmp_proc *p, bool wildcard);
    // Connects peer p of a dynamic connection once both sides agreed on
    // this method over p's stream: 0 or an error code.
    int (*attach)(qvmp_proc *p);
    // Closes p's connection of this method and takes p out of the engine's
    // peer table; a failure is reported here and the close goes on.
    void (*disconnect)(qvmp_proc *p);
    // At finalize, once every peer is marked gone: 1 when p still holds
    // what this process must see returned and one step was taken to get it,
    // 0 when there is nothing to wait for.  The caller bounds the wait.
    int (*drain)(qvmp_proc *p);
    // How a collective's linear gather paces its sends to a root of this
    // method.
    qvmp_coll_class coll;
    // A request toward the peer may be cancelled by the engine's protocol.
    bool cancels;
    // The transport is a byte stream: a send whose first bytes are on it
    // cannot be taken back.
    bool stream;
    // A window whose members are all of such methods may use RDMA keys.
    bool keyed_windows;
    // Connected on first use: finalize's handshake leaves the peer out.
    bool on_demand;
    // The device matches messages itself: what it holds never waits in the
    // store, and its receives are its own requests.
    bool own_matching;
    // An optional blocking transfer of contiguous data, null when the
    // method has none: dir -1 receive (status filled), 0 send, above 0
    // synchronous send; and the exchange of a send and a receive whose partners are
    // both of the method.  They return the call's result.
    int (*xfer)(void *buf, long count, MPI_Datatype dt, int rank, int tag, MPI_Comm comm, int dir,
                MPI_Status *status);
    int (*sendrecv)(const void *sbuf, long scount, MPI_Datatype sdt, int dest, int stag, void *rbuf, long rcount,
                    MPI_Datatype rdt, int source, int rtag, MPI_Comm comm, MPI_Status *status);
    // Gives back what a cancelled request holds of the transport: 0 or -1.
    int (*cancelled)(qvmp_req *r);
    // Optional short paths of the point-to-point calls, null when the method
    // has none: a short message moved at once with no request driven by the
    // engine (qvmp/rdma/rdma_short.h).  Each returns -1 when its path is not
    // taken (the caller goes on by its normal road), else the call's result.
    int (*short_send)(const void *buf, long count, MPI_Datatype dt, int dest, int tag, MPI_Comm comm,
                      uint64_t flags);
    int (*short_recv)(void *buf, long count, MPI_Datatype dt, int source, int tag, MPI_Comm comm,
                      MPI_Status *status);
    // For an initialised request not yet started, which the path completes.
    int (*short_isend)(qvmp_req *r);
    int (*short_irecv)(qvmp_req *r);
    // Optional steps of closing connections to other jobs, null when the
    // method has none of its own (qvmp/rdma/rdma_disconnect.h).  The
    // transport-wide ones are taken by walking every row; the others are
    // given peers of the method.  Each returns 0 or an error code unless
    // said otherwise.
    // Transport-wide: with on, every post asks for its completion until
    // called with off.
    void (*close_signals)(bool on);
    // Transport-wide: waits until no transfer of the method is in flight.
    int (*close_settle)();
    // Before a disconnecting communicator's sync: what was posted toward
    // these peers is made to ask for its completion.
    int (*close_quiesce)(qvmp_proc *const *procs, int n);
    // Closes the connections to these peers, whose processes disconnect
    // too, in one exchange; 0 or -1.
    int (*close_batch)(qvmp_proc *const *procs, int n);
    // Finalize: tells p that nothing more comes and marks it
    // QVMP_PROC_DISCONNECT (left unmarked when there is nothing to tell);
    // then waits, up to deadline (seconds of CLOCK_MONOTONIC), for a marked
    // p's own notice and the completion of what went to it; and ends the
    // closing of a marked p.
    int (*close_notify)(qvmp_proc *p);
    int (*close_await)(qvmp_proc *p, double deadline);
    void (*close_end)(qvmp_proc *p);
};

// The tables, indexed by qvmp_method.
extern const std::array<qvmp_transport_ops, QVMP_NMETHODS> qvmp_transports;
[[noreturn]] void qvmp_transport_bad(int method);

// The table of a connection method; a value outside qvmp_method ends the
// process naming it.
inline const qvmp_transport_ops &qvmp_transport(int method) {
    if (static_cast<unsigned>(method) >= static_cast<unsigned>(QVMP_NMETHODS)) qvmp_transport_bad(method);
    return qvmp_transports[method];
}

// The table of a peer's method (a null entry: not connected).
inline const qvmp_transport_ops &qvmp_transport_of(const qvmp_proc *p) {
    return qvmp_transport(p ? p->method : QVMP_METHOD_NONE);
}

// What a caller outside the device layer asks of a peer's connection.
namespace qvmp::link {
inline bool connected(const qvmp_proc *p) { return p && p->method != QVMP_METHOD_NONE; }
inline bool shm(const qvmp_proc *p) { return p && p->method == QVMP_METHOD_SHM; }
inline bool tcp(const qvmp_proc *p) { return p && p->method == QVMP_METHOD_TCP; }
// Reached through RDMA envelope slots.
inline bool rdma_slots(const qvmp_proc *p) { return p && p->method == QVMP_METHOD_RDMA; }
// The blocking transfer of p's method, or null.
inline auto xfer(const qvmp_proc *p) { return qvmp_transport_of(p).xfer; }
// The exchange when both partners share a method that has one, or null.
inline auto sendrecv(const qvmp_proc *dest, const qvmp_proc *source) {
    return dest && source && dest->method == source->method ? qvmp_transport_of(dest).sendrecv : nullptr;
}
// The table of rank's process in comm; the unconnected row for a rank that
// names none (MPI_ANY_SOURCE, MPI_PROC_NULL).
inline const qvmp_transport_ops &of_rank(const qvmp_comm *comm, int rank) {
    return qvmp_transport_of(rank >= 0 && rank < comm->size ? comm->procs[rank] : nullptr);
}
} // namespace qvmp::link

// Dynamic connections: attaches p, whose stream is agreed (device: both
// sides chose the RDMA device), by the method that choice gives, and puts p
// in the engine's peer table; 0 or an error code.
int qvmp_transport_attach(qvmp_proc *p, bool device);
// Closes p's connection by its row, then marks it unconnected.
void qvmp_transport_detach(qvmp_proc *p);
// Makes p the entry of the daemons' forwarding.
void qvmp_transport_daemon_entry(qvmp_proc *p);
