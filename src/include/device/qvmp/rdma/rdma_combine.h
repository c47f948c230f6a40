// Combining in the transport: a reduction's receive from an RDMA peer can
// carry its operator, and the RDMA receive path then applies the operator
// to the arriving data and the receive buffer (the accumulator) instead of
// storing the data, so that the caller has nothing left to combine.
//
// Only short messages take this road: the data must arrive whole in one
// envelope.  The collectives ask qvmp_rdma_may_combine first and use
// qvmp_rdma_combine_recv for the receive; the receive path calls
// qvmp_rdma_combine for an eager message and qvmp_rdma_combine_refuse for
// any other protocol.
#pragma once
#include "mpi.h"

#include <cstdint>

struct qvmp_req;

extern "C" {

// Non-zero when count items of type (bytes bytes) from rank peer of comm
// may be combined by the transport: VXMP_REDUCE_OP_FUNC set, bytes within
// the RDMA short-message size, a contiguous type, a commutative operator
// that is not a Fortran subroutine, a peer of the caller's own job reached
// through the RDMA envelope slots, and for a peer of this host no more than
// the single-copy threshold (above it the peer's data is read out of its
// memory).
int qvmp_rdma_may_combine(MPI_Comm comm, int peer, long bytes, MPI_Datatype type, MPI_Op op);

// Receives count items of type from peer into acc with op attached, and
// waits: on success acc holds (the peer's data) op (acc).  0 or an error
// code; a failed wait frees its request (cancelling it first in high
// availability).
int qvmp_rdma_combine_recv(void *acc, long count, MPI_Datatype type, MPI_Op op, int peer, int tag,
                           MPI_Comm comm);

// The eager delivery of len bytes at payload to a receive with an
// operator: applies the operator to as many whole items as both the
// message and the buffer hold.  0, or -1 (after a message) when the
// receive cannot be combined (a type that is not contiguous, an operator
// that is not commutative).
int qvmp_rdma_combine(qvmp_req *r, const void *payload, int64_t len);

// A message of len bytes that is not eager reached a receive with an
// operator: its data cannot be combined as it arrives.  Prints why and
// gives -1.
int qvmp_rdma_combine_refuse(qvmp_req *r, int64_t len);
}
