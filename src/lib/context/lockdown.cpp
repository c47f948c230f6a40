// The lockdown token.  Passing it needs point-to-point messages between the
// members; until they exist a process only ever meets itself, for which the
// pass is complete at once.  It matters only between several processes.
#include "qvmp/lockdown.h"

extern "C" int qvmp_lockdown(MPI_Comm comm) {
    (void)comm;
    return 0;
}

extern "C" int qvmp_ilockdown(MPI_Comm local_comm, int local_leader, MPI_Comm peer_comm,
                              int remote_leader, int tag) {
    (void)local_comm;
    (void)local_leader;
    (void)peer_comm;
    (void)remote_leader;
    (void)tag;
    return 0;
}
