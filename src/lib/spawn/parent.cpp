// The parent intercommunicator at start-up: the processes of a spawned job
// connect to the port their parent opened.
#include "qvmp/comm.h"
#include "qvmp/alloc.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/objname.h"
#include "qvmp/parent.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/world.h"
#include "qvmp_codes.h"

#include <cstdlib>
#include <cstring>

extern "C" {
qvmp_comm *qvmp_comm_parent = nullptr;
}

namespace {

// Offset of the parent's port name in the spawn data the launcher leaves.
constexpr size_t kPortOffset = qvmp::ctl::PB_PORT;

void drop_spawn_data() {
    QVMP_FREE(qvmp_launch.parent_block);
    qvmp_launch.parent_block = nullptr;
    qvmp_launch.parent_size = 0;
}

} // namespace

extern "C" int qvmp_parent_connect(int cwid) {
    using namespace qvmp::ctl;
    if (!qvmp_launch.job_of_one && qvmp_shmem.ctl &&
        (get32(qvmp_shmem.ctl, ALL_DAEMONS) || get32(qvmp_shmem.ctl, DYNPROC) ||
         get32(qvmp_shmem.ctl, ONESIDED))) {
        if (int rc = qvmp_create_mpidproc()) {
            qvmp_printf("qvmp_create_mpidproc() failed");
            return rc;
        }
    }
    if (cwid == 0) return 0;

    // The port name must end inside the spawn data.
    const char *data = static_cast<const char *>(qvmp_launch.parent_block);
    const size_t size = qvmp_launch.parent_size;
    if (!data || size <= kPortOffset ||
        !std::memchr(data + kPortOffset, '\0', size - kPortOffset)) {
        qvmp_printf("no parent port name in the spawn data (%zu bytes)", size);
        return QVMP_ERR_SPAWN;
    }
    MPI_Comm parent = MPI_COMM_NULL;
    if (int rc = TMPI_Comm_connect(data + kPortOffset, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &parent))
        return rc;
    qvmp_comm_parent = parent;
    if (parent) {
        parent->flags |= QVMP_COMM_PARENT;
        if (qvmp_set_object_name(&parent->name, "MPI_COMM_PARENT") != 0)
            qvmp_printf("Can't set communicator name: MPI_COMM_PARENT");
    }
    drop_spawn_data();
    return 0;
}
