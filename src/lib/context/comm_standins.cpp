// Stand-ins for services that the communicator and group code uses from other
// subsystems (message engine, collective set-up, dynamic processes, host
// order).  Each is weak: the subsystem's own definition replaces it at link
// time.  Until then they behave as in a job of one process.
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

// Collective set-up: no collective topology; the release still destroys the
// extension table, running the slot destructors.
QVMP_STANDIN int qvmp_collinit(qvmp_comm *) { return 0; }
QVMP_STANDIN int qvmp_collfree(qvmp_comm *comm) {
    qvmp_comm_ext_destroy(&comm->ext);
    return 0;
}

// Host order, IP ring and the per-communicator predefined attributes: none.
QVMP_STANDIN int qvmp_comm_locality(qvmp_comm *) { return 0; }
QVMP_STANDIN int qvmp_comm_ipring_create(qvmp_comm *) { return 0; }
QVMP_STANDIN int qvmp_pdefcommattr_attach(qvmp_comm *) { return 0; }

} // extern "C"
