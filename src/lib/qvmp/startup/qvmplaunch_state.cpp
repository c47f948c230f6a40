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
#include <unistd.h>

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
    // The first cause stays: an abort that ends in an error is an abort.  The
    // mark of MPI_Init names no cause.
    std::atomic_ref<int32_t> word(*w);
    int32_t seen = word.load(std::memory_order_seq_cst);
    while (!qvmp::ctl::ended_marked(seen))
        if (word.compare_exchange_weak(seen, how, std::memory_order_seq_cst)) return;
}

namespace {
// The process that marked MPI_Init: a child forked after MPI_Init inherits
// the mapping of the record, but is not the rank.
pid_t in_mpi_pid = 0;
} // namespace

extern "C" int qvmp_mark_in_mpi(void) {
    if (in_mpi_pid != 0) return 0;
    in_mpi_pid = getpid();
    int32_t *w = ended_word();
    if (!w || qvmp_hamode) return 1;
    int32_t none = 0;
    std::atomic_ref<int32_t>(*w).compare_exchange_strong(none, qvmp::ctl::ENDED_IN_MPI, std::memory_order_seq_cst);
    return 1;
}

// Peers may wait for this rank for ever, and its status 0 reads as a normal
// end: the mark lets the launcher end the job on it (and know, before it
// collects the rank, that it is ending).  MPI_Abort and the error road have
// marked first, so their cause stays.  High-availability mode survives such
// an end: its peers mark this rank failed and go on.
extern "C" void qvmp_mark_unfinalized(void) {
    if (getpid() == in_mpi_pid && !qvmp_hamode) qvmp_mark_ended(qvmp::ctl::ENDED_UNFINALIZED);
}

// MPI_Finalize is done: neither the mark of MPI_Init nor one that an exit
// handler running before another one that finalizes (a static object's
// destructor, an exit handler installed before MPI_Init) made stays.
extern "C" void qvmp_clear_unfinalized_mark(void) {
    int32_t *w = ended_word();
    if (!w || getpid() != in_mpi_pid) return;
    std::atomic_ref<int32_t> word(*w);
    for (int32_t mark : {qvmp::ctl::ENDED_IN_MPI, qvmp::ctl::ENDED_UNFINALIZED}) {
        int32_t seen = mark;
        if (word.compare_exchange_strong(seen, 0, std::memory_order_seq_cst)) return;
    }
}
