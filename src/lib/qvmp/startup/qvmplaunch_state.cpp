// Start-up state taken from the launch contract: the device-state record with
// the regions of this host's control segment, the launch state, and the
// exported words companion libraries read.  Set once by qvmp_parse_mpi_proc
// and qvmp_attach_commd during MPI_Init; read-only afterwards.  And the test
// of an address against this process's slice, which that state places.
#include "qvmp/startup/proc.h"

extern "C" {
qvmp_shmem_rec qvmp_shmem = {};
qvmp_launch_state qvmp_launch;
qvmp_proc *qvmp_myproc = nullptr;
int qvmp_nhosts = 0;
int qvmp_nclients = 1;
int qvmp_hamode = 0;
int qvmp_cid_limited = 0;
}

extern "C" int qvmp_inmyshm(const void *addr) {
    const char *base = static_cast<const char *>(qvmp_launch.slice_base);
    const char *a = static_cast<const char *>(addr);
    return base && a >= base && a < base + qvmp_launch.slice_size;
}
