// The RDMA short paths of the point-to-point calls: a short message to or
// from a peer reached through RDMA envelope slots goes straight into or out
// of a slot, with no request driven by the engine, whenever nothing started
// earlier may have to go first.  The point-to-point calls reach them through
// the optional slots of the RDMA row of the transport table
// (qvmp/req/transport.h).  Each returns -1 when its path does not apply (the
// caller takes its normal road), else the call's result.
#pragma once
#include "mpi.h"
#include "qvmp/req/req.h"

#include <cstdint>

namespace qvmp::rdma {

// Blocking send with the request flags the caller would give the engine.
int short_send(const void *buf, long count, MPI_Datatype dt, int dest, int tag, MPI_Comm comm, uint64_t flags);
// Blocking receive from a named source; fills the status on success.
int short_recv(void *buf, long count, MPI_Datatype dt, int source, int tag, MPI_Comm comm, MPI_Status *status);
// MPI_Isend's path for its initialised, not yet started request: 0 when the
// message is sent and the request complete, 16 on failure.
int short_isend(qvmp_req *r);
// MPI_Irecv's path for its initialised, not yet started request: 0 when the
// message is received and the request complete (its truncation, if any,
// reported with its status when it is finished), 16 on failure.
int short_irecv(qvmp_req *r);

} // namespace qvmp::rdma
