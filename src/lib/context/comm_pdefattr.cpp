// The predefined attributes that every intracommunicator carries (keyvals 0
// to 7), from the job's control record and the members' process entries.
#include "qvmp/attr.h"
#include "qvmp/comm.h"
#include "qvmp/comm_setup.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp_codes.h"

#include <cstdint>

namespace {

// A null entry counts as another job, so a true result for two or more members also means that
// each procs entry is set. With a size of 0 or 1 the loop does not run and the answer is true
// without a look at procs.
bool one_job(const qvmp_comm *comm) {
    for (int r = 1; r < comm->size; r++)
        if (!comm->procs[r] || !comm->procs[0] || comm->procs[r]->world != comm->procs[0]->world)
            return false;
    return true;
}

bool may_do_io(const qvmp_proc *p) { return p && (p->flags & QVMP_PROC_IOHOST); }

// Words of the control record; without one (no launcher has run yet) the
// values of a job of one.
int ctl_word(size_t off, int fallback) {
    return qvmp_shmem.ctl ? qvmp::ctl::get32(qvmp_shmem.ctl, off) : fallback;
}

} // namespace

// setting is -3, -2, -1 or a world rank; the answer is a rank of comm, MPI_ANY_SOURCE or
// MPI_PROC_NULL.
int qvmp_io_rank(const qvmp_comm *comm, int setting, int cwid) {
    if (!one_job(comm) || cwid != 0) return MPI_PROC_NULL;
    if (setting == -3) return MPI_PROC_NULL;
    if (setting == -1) return MPI_ANY_SOURCE;
    if (setting == -2) {
        // With flagged ranks 1 and 3 in a communicator of 4, rank 3 gets 3 (itself) while ranks 0
        // and 2 get 1, the lowest. If all 4 are flagged the answer is MPI_ANY_SOURCE.
        int lowest = -1, count = 0;
        for (int r = 0; r < comm->size; r++) {
            if (!may_do_io(comm->procs[r])) continue;
            count++;
            if (lowest < 0) lowest = r;
        }
        if (count == comm->size) return MPI_ANY_SOURCE;
        if (comm->rank >= 0 && comm->rank < comm->size && may_do_io(comm->procs[comm->rank]))
            return comm->rank;
        return lowest >= 0 ? lowest : MPI_PROC_NULL;
    }
    // Translates the world rank into comm's own rank: setting 5 with world_ranks {4, 5} gives 1. A
    // rank outside comm falls through to MPI_PROC_NULL.
    for (int r = 0; r < comm->size; r++) {
        if (comm->world_ranks[r] != setting) continue;
        return comm->size == 1 ? MPI_ANY_SOURCE : r;
    }
    return MPI_PROC_NULL;
}

int qvmp_wtime_is_global(const qvmp_comm *comm) {
    if (!one_job(comm)) return 0;
    // one_job has already ruled out null entries for two or more members, so procs is dereferenced
    // without a test here.
    for (int r = 1; r < comm->size; r++)
        if (comm->procs[r]->hostid != comm->procs[0]->hostid) return 0;
    return 1;
}

extern "C" int qvmp_pdefcommattr_attach(qvmp_comm *comm) {
    if (comm->flags & QVMP_COMM_INTER) return 0;
    using namespace qvmp::ctl;
    const struct {
        int keyval;
        int value;
        const char *message;
    } rows[] = {
        {MPI_TAG_UB, ctl_word(TAG_UB, int(TAG_UB_VALUE)),
         "MPI_TAG_UB: Cannot put predefined attribute"},
        {MPI_HOST, MPI_PROC_NULL, "MPI_HOST: Cannot put predefined attribute"},
        {MPI_IO, qvmp_io_rank(comm, ctl_word(IO_DESIG, -1), qvmp_mycwid),
         "MPI_IO: Cannot put predefined attribute"},
        {MPI_WTIME_IS_GLOBAL, qvmp_wtime_is_global(comm),
         "MPI_WTIME_IS_GLOBAL: Cannot put predefined attribute"},
        {IMPI_CLIENT_SIZE, 1, "IMPI_CLIENT_SIZE: Cannot put predefined attribute"},
        {IMPI_CLIENT_COLOR, 0, "IMPI_CLIENT_COLOR: Cannot put predefined attribute"},
        {IMPI_HOST_SIZE, 1, "IMPI_HOST_SIZE: Cannot put predefined attribute"},
        {IMPI_HOST_COLOR, 0, "IMPI_HOST_COLOR: Cannot put predefined attribute"},
    };
    for (const auto &row : rows) {
        // The value itself travels in the pointer argument, so no storage has to outlive the call.
        int rc = TMPI_Attr_put(comm, row.keyval, reinterpret_cast<void *>(intptr_t(row.value)));
        if (rc != 0) {
            qvmp_printf("%s", row.message);
            return rc;
        }
        // A freshly filled communicator has no attr_slots, so the flags can be set only after the
        // put succeeded.
        comm->attr_slots[row.keyval].flags |= QVMP_ATTR_INLINE | QVMP_ATTR_INT;
    }
    return 0;
}
