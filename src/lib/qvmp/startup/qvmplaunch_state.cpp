// Start-up state taken from the launch contract: the device-state record with
// the regions of this host's control segment, the launch state, and the
// exported words companion libraries read.  Set once by qvmp_parse_mpi_proc
// and qvmp_attach_commd during MPI_Init; read-only afterwards.  And the test
// of an address against this process's slice, which that state places, and
// the mark of how this rank ends in its published record.
#include "qvmp/startup/proc.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"

#include <atomic>

extern "C" {
qvmp_shmem_rec qvmp_shmem = {};
qvmp_launch_state qvmp_launch;
qvmp_proc *qvmp_myproc = nullptr;
int qvmp_nhosts = 0;
int qvmp_nclients = 1;
int qvmp_hamode = 0;
int qvmp_cid_limited = 0;
int qvmp_shutdown_phase = 0;
}

extern "C" int qvmp_inmyshm(const void *addr) {
    const char *base = static_cast<const char *>(qvmp_launch.slice_base);
    const char *a = static_cast<const char *>(addr);
    return base && a >= base && a < base + qvmp_launch.slice_size;
}

namespace {
// This rank's P_ENDED word in its published record; null without a record.
int32_t *ended_word() {
    using namespace qvmp::ctl;
    if (!qvmp_shmem.ctl || !qvmp_shmem.iprocs) return nullptr;
    const int np = get32(qvmp_shmem.ctl, NP), size = get32(qvmp_shmem.ctl, IPROC_SIZE);
    if (qvmp_myrank < 0 || qvmp_myrank >= np || size < int(IPROC_MIN_SIZE)) return nullptr;
    char *rec = static_cast<char *>(qvmp_shmem.iprocs) + size_t(qvmp_myrank) * size_t(size);
    return reinterpret_cast<int32_t *>(rec + P_ENDED);
}
} // namespace

extern "C" void qvmp_mark_ended(int how) {
    int32_t *w = ended_word();
    if (!w) return;
    // The first cause stays: an abort that ends in an error is an abort.
    int32_t none = 0;
    std::atomic_ref<int32_t>(*w).compare_exchange_strong(none, how, std::memory_order_seq_cst);
}

// An exit handler that runs before another one that finalizes (a static
// object's destructor, an exit handler installed before MPI_Init) has marked
// an end that did not happen.
extern "C" void qvmp_clear_unfinalized_mark(void) {
    int32_t *w = ended_word();
    if (!w) return;
    int32_t marked = qvmp::ctl::ENDED_UNFINALIZED;
    std::atomic_ref<int32_t>(*w).compare_exchange_strong(marked, 0, std::memory_order_seq_cst);
}
