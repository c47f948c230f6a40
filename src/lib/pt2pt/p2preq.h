// Helpers private to the point-to-point routines: the request a blocking
// routine keeps in its own storage, and the argument checks they share.
#pragma once
#include "qvmp/engine.h"
#include "qvmp/errors.h"
#include "qvmp/mailbox.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req.h"

namespace qvmp::p2p {

// A request record in the caller's storage: qvmp_reqinit fills *p in place
// (no pool record), and finishing it only sets p to null.
struct LocalRequest {
    qvmp_req rec{};
    qvmp_req *p = &rec;
};

enum class Dir { send, recv };

// Count, datatype and buffer, in the order of the send and receive checks:
// 130, 259, 3 (freed), 131 (not committed), 1 (contiguous, count above 0,
// null buffer).  Sendrecv_replace tests commitment before the reference count.
int check_buffer(const void *buf, long count, MPI_Datatype dt, bool committed_first = false);
// Tags 0 to 0x3fffffff and -3; a receive also takes MPI_ANY_TAG.  4 otherwise.
int check_tag(int tag, Dir dir);
// MPI_PROC_NULL or a rank of the communicator; a receive also takes
// MPI_ANY_SOURCE.  6 otherwise.
int check_rank(int rank, MPI_Comm comm, Dir dir);
// The full check of a blocking send or receive: 399 (with argument checking
// on), 133, then the three above.  The entries run it whatever the checking
// setting: each test is a compare or a lookup, and a bad argument let through
// would crash, deliver a message while failing, or strand a request.
int check_args(const void *buf, long count, MPI_Datatype dt, int rank, int tag, MPI_Comm comm,
               Dir dir);

// True when rank may index the communicator's process table.  The routines
// test it before every lookup, also with argument checking off, so that a
// wrong rank is an error and never a read outside the table.
bool rank_in_range(int rank, MPI_Comm comm);

// The class word of a message on comm: the low 16 bits of the outermost
// routine's code, bit 0x1000 cleared while MPI_Intercomm_create exchanges
// over its peer communicator (the leaders' traffic is class 0).
int class_word(MPI_Comm comm);

} // namespace qvmp::p2p

// Makes qvmp_lastpeer name rank of comm, a shared-memory peer.
void qvmp_lastpeer_fill(qvmp_comm *comm, int rank, qvmp_proc *p);
