// MPI_Abort: ends the calling process at once with a status derived from the
// error code.  No other process is contacted; at thread level 3 the entry
// holds the global lock while the process ends, and never gives it back.
#include "qvmp/envreg.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/frame.h"
#include "qvmp/startup/proc.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {
// Aborts attempted in this process: bounds the recursion when a SIGABRT
// handler calls MPI_Abort again.
int abort_attempts = 0;
constexpr int kMaxAbortAttempts = 10;

// A code between 1 and 0x3fffffff is the status; anything else is 13.  POSIX
// keeps only the low byte of a status, so one that would read as success
// (256, 512, ...) becomes 1.
int exit_status(int code) {
    int status = (code >= 1 && code <= 0x3fffffff) ? code : MPI_ERR_UNKNOWN;
    if ((status & 0xff) == 0) status = 1;
    return status;
}

// The exit handler: a process that ends initialised and not finalized.
void mark_unfinalized() {
    if (qvmp_has_been_initialized == 0 || qvmp_has_been_initialized == 1) qvmp_mark_unfinalized();
}
} // namespace

// Marks the record from MPI_Init on, so that an end that skips the exit
// handlers (_exit) still reads as one without MPI_Finalize, and installs the
// handler once.
extern "C" void qvmp_mark_unfinalized_exit(void) {
    if (qvmp_mark_in_mpi()) std::atexit(mark_unfinalized);  // refused, the mark of MPI_Init still tells the launcher
}

extern "C" int TMPI_Abort(MPI_Comm comm, int errorcode) {
    (void)comm;
    qvmp::ImplFrame f(MPI_ABORT_CODE); // claims the routine; never left
    int level = qvmp_errlevel();
    int status = exit_status(errorcode);
    qvmp_mark_ended(qvmp::ctl::ENDED_ABORT);
    std::fflush(stdout);
    std::fflush(stderr);

    using qvmp::env::Var;
    // The signal asked for is reported as the user wrote it, name or number.
    const char *requested = qvmp::env::text(Var::MPI_ABORT_SIGNUM);
    bool slurm = qvmp::env::is_set(Var::SLURM_PROCID);
    bool nosig = qvmp::env::is_set(Var::MPI_ABORT_NOSIG);
    if (!requested && slurm) requested = qvmp::env::text(Var::MPI_ABORT_SRUN_SIGNUM);
    if (requested) {
        // A signal named by the user is not recognised on this platform.
        if (!nosig) qvmp_printf("Warning, user specified abort signal %s unrecognized", requested);
    } else if (slurm && !nosig) {
        std::raise(SIGTERM);
        std::raise(SIGABRT);
    }
    if (level == 2 && abort_attempts++ < kMaxAbortAttempts) std::abort();
    std::exit(status);
}
