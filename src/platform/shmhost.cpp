// Host helpers over the shared slices: whether an address lies in this
// process's own slice, and the page-touching ring of MPI_FLAGS t.
#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/startup/proc.h"
#include "qvmp/shm.h"
#include "qvmp_codes.h"

extern "C" int qvmp_inmyshm(const void *addr) {
    const char *base = static_cast<const char *>(qvmp_launch.slice_base);
    const char *a = static_cast<const char *>(addr);
    return base && a >= base && a < base + qvmp_launch.slice_size;
}

// The leaders of the hosts pass one zero-byte message around their ring, so
// that every host's pages have been touched before the application runs.
extern "C" int qvmp_node_ring_touch(void) {
    auto *topo = static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, &qvmp_comm_world));
    if (!topo || !topo->cur) return 0;
    const qvmp_hcube &level = topo->cur->host;
    if (level.count <= 1 || level.myidx < 0) return 0;
    int p = level.myidx, n = level.count;
    int to = level.ranks[(p + 1) % n], from = level.ranks[(p - 1 + n) % n];
    return TMPI_Sendrecv(nullptr, 0, MPI_CHAR, to, 0, nullptr, 0, MPI_CHAR, from, 0,
                         MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}
