// Stand-ins for services that the communicator and group code uses from other
// subsystems (message engine, dynamic processes).  Each is weak: the
// subsystem's own definition replaces it at link time.  Until then they
// behave as in a job of one process.
#include "qvmp/comm.h"
#include "qvmp/group.h"

#define QVMP_STANDIN __attribute__((weak))

extern "C" {

// Dynamic processes: no other job is ever connected.
QVMP_STANDIN void qvmp_disconnect_group(qvmp_group *) {}

// Point-to-point fast path: nothing remembered.
QVMP_STANDIN void qvmp_lastpeer_forget(qvmp_comm *) {}

// Message engine: no store of unexpected messages.
QVMP_STANDIN void qvmp_bufcidnuke(int) {}

} // extern "C"
