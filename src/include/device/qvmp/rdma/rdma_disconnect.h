// The RDMA steps of closing connections to other jobs: MPI_Comm_disconnect
// and the finalize's release of every other job.  The dynamic-process layer
// reaches them through the optional closing slots of the RDMA row of the
// transport table (qvmp/req/transport.h); they run under the caller's lock.
#pragma once
#include "qvmp/startup/proc.h"

namespace qvmp::rdma {

// Transport-wide: with on, every envelope slot asks for its completion (when
// the transport signals at all) until called with off.
void close_signals(bool on);
// Transport-wide: drives progress until no RDMA transfer is in flight; 0 or
// an error code.
int close_settle();
// Each of the n peers whose slots were posted without asking for their
// completion is sent an empty message that asks for it (the RDMA-write
// envelope mode alone posts silently); 0 or an error code.
int close_quiesce(qvmp_proc *const *procs, int n);
// Finalize: marks peer p QVMP_PROC_DISCONNECT, has its slots consumed
// eagerly and sends it the disconnect notice; a peer with no slots is left
// unmarked.  0 or an error code.
int close_notify(qvmp_proc *p);
// Finalize: waits until marked peer p's own notice has arrived and what went
// to it has completed, or until deadline (seconds of CLOCK_MONOTONIC), which
// is reported and ends the wait; 0 or an error code.
int close_await(qvmp_proc *p, double deadline);
// Finalize: ends the eager consumption close_notify began for p.
void close_end(qvmp_proc *p);

} // namespace qvmp::rdma
