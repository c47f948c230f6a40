// Services of the subsystems above the device layer that the device calls.
// The device never includes their headers: each upper subsystem fills its
// slots from its own file when the library loads, before MPI_Init can run.
// Until then every slot holds a device default that answers as a process of
// one thread with no test delay would (the slots are constant-initialised,
// so no load order can see them empty).
//
// Threads: set once at load, read-only after.
#pragma once
#include "mpi.h"
#include "qvmp/startup/op_record.h"

#include <cstddef>
#include <cstdint>

struct qvmp_comm;
struct qvmp_colltopo;

namespace qvmp::hooks {

// The thread support (mt).
struct Threads {
    // Threads inside the library, and threads waiting for its global lock.
    int (*active_count)();
    int (*lock_waiters)();
    // A polling wait past its spin at thread level 3: parks with the lock
    // given up when due, else yields.
    void (*idle)(const int32_t *word, int32_t value);
    // Gives the global lock up and retakes it at once (mode 0), yielding
    // the processor between (1) or sleeping a microsecond between (2);
    // nothing below level 3.
    void (*yield)(int mode);
};

// Point-to-point's test family.
struct Tests {
    // Reads MPI_TEST_DELAY during the device start-up.
    void (*delay_init)();
    // Milliseconds a test keeps polling before it answers "not yet".
    const int *delay_ms;
};

// The communicator record (context), as the message-queue debugger's
// layout table states it.
struct Records {
    // Its size and the offsets of its list link, context id, size, rank,
    // name and member list, in that order.
    void (*comm_layout)(size_t words[7]);
    // The communicator with a context id, or null.
    qvmp_comm *(*cid2comm)(int cid);
    // Frees a communicator whose last reference was dropped: 0 or an error
    // code.
    int (*comm_free)(qvmp_comm *comm);
};

// The reduction operators (coll).
struct Ops {
    // Applies op to count elements of type (invec op inoutvec into
    // inoutvec): 0 or an error code.
    int (*apply)(qvmp_op *op, void *invec, void *inoutvec, long count, MPI_Datatype type);
};

// The collective subsystem's shared areas (coll).
struct Areas {
    // Before a collective topology record is released: waits until every
    // member has read what this process left in its collective area for a
    // broadcast on that communicator, and forgets the record.
    void (*drain)(const qvmp_colltopo *t);
};

// Point-to-point's routines (pt2pt), for the device's own exchanges over a
// communicator: the protocol report at start-up, the host table of the
// collective topology, the data of a one-sided accumulate, and the wait of
// a combining receive.  Each is the routine of that name at the library's
// inner level: its code returned, never reported.
struct Messages {
    int (*send)(const void *buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm);
    int (*recv)(void *buf, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
                MPI_Status *status);
    int (*sendrecv)(const void *sbuf, int scount, MPI_Datatype stype, int dest, int stag, void *rbuf,
                    int rcount, MPI_Datatype rtype, int source, int rtag, MPI_Comm comm,
                    MPI_Status *status);
    // The forms with a long count.
    int (*isend_long)(const void *buf, long count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
                      MPI_Request *request);
    int (*recv_long)(void *buf, long count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
                     MPI_Status *status);
    int (*get_count)(const MPI_Status *status, MPI_Datatype type, int *count);
    int (*wait)(MPI_Request *request, MPI_Status *status);
    int (*cancel)(MPI_Request *request);
    int (*request_free)(MPI_Request *request);
};

// The datatypes (dtype).
struct Types {
    // A datatype's true lower bound and extent: 0 or an error code.
    int (*true_extent)(MPI_Datatype type, MPI_Aint *lb, MPI_Aint *extent);
};

extern Threads threads;
extern Tests tests;
extern Records records;
extern Ops ops;
extern Areas areas;
extern Messages messages;
extern Types types;

} // namespace qvmp::hooks
