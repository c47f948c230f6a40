// The wait policy (qvmp/req/waitpolicy.h).
#include "qvmp/req/waitpolicy.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/req/progress.h"
#include "qvmp/state.h"
#include "qvmp/shm/wake.h"

namespace qvmp::wait {

int keep_moving() {
    if (!qvmp_progress_pending()) return 0;
    return qvmp_progress(0) < 0 ? QVMP_ERR_INTERN : 0;
}

namespace {
// At level 3 a spin holds the global lock: it pays only while no other
// thread of the process could want it.
bool alone_in_library() {
    return qvmp_threadlevel != MPI_THREAD_MULTIPLE ||
           (qvmp::hooks::threads.active_count() <= 1 && qvmp::hooks::threads.lock_waiters() == 0);
}
} // namespace

Pace::Pace(Lock lock)
    : spin_(qvmp_spin_period()), start_(qvmp_citread()), last_(start_), yielding_(spin_ == 0),
      give_up_(lock == Lock::give_up) {}

bool Pace::spinning() {
    // While another thread is in the library or waits for the lock, every
    // miss gives way (the spin goes on once this thread is alone again).
    if (yielding_ || (give_up_ && !alone_in_library())) return false;
    if (spin_ < 0) return true;
    const uint64_t now = qvmp_citread();
    const auto ticks = static_cast<int64_t>(now - start_);
    yielding_ = ticks <= 0 || ticks >= spin_ || qvmp_spin_descheduled(last_, now);
    last_ = now;
    return !yielding_;
}

void Pace::idle(const int32_t *word, int32_t value) {
    if (spinning()) return;
    if (give_up_ && qvmp_threadlevel == MPI_THREAD_MULTIPLE) qvmp::hooks::threads.idle(word, value);
    else qvmp_wait_idle(word, value);
}

} // namespace qvmp::wait
