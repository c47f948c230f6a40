// Stand-ins for services that the communicator and group code uses from other
// subsystems (process table, message engine, dynamic processes).  Each is
// weak: the subsystem's own definition replaces it at link time.  Until then they behave as in a job of one
// process whose process entries carry no reference counts of their own.
#include "qvmp/comm.h"
#include "qvmp/group.h"

#define QVMP_STANDIN __attribute__((weak))

extern "C" {

// Process table.
QVMP_STANDIN void qvmp_proc_group_hold(qvmp_proc *) {}
QVMP_STANDIN int qvmp_proc_group_release(qvmp_proc *) { return 0; }
QVMP_STANDIN int qvmp_proc_identity(qvmp_proc *, int[5]) { return -1; }

// Dynamic processes: no other job is ever connected.
QVMP_STANDIN void qvmp_disconnect_group(qvmp_group *) {}

// Point-to-point fast path: nothing remembered.
QVMP_STANDIN void qvmp_lastpeer_forget(qvmp_comm *) {}

// Message engine: no store of unexpected messages.
QVMP_STANDIN void qvmp_bufcidnuke(int) {}

} // extern "C"
