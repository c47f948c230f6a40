// The transports' operations: one const table per connection method, every
// slot filled, which the request engine and the progress pass dispatch
// through instead of choosing by method at each site.
//
// A slot a method does not serve points to a named function: a step with
// nothing to do returns 0, and an operation that cannot reach a peer of that
// method ends the process naming the caller and the method (a request for a
// peer that is not connected is a fault of the engine, never of the user).
//
// The engine's own process is reached through shared memory whatever its
// entry says: callers take the method of a request's peer with that rule
// (qvmp_req's rq_proc may be this process) before looking up the table.
//
// The short-send road starts its shared-memory sends with a direct call
// (qvmp_reqadd): the table is for every other method and for the steps.
//
// Threads: the tables are constant; the operations run under the caller's
// lock as the transports' own functions do.
#pragma once
#include "qvmp/store/envelope.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/req.h"

#include <array>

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
