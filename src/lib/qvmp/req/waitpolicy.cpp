// The wait policy (qvmp/req/waitpolicy.h).
#include "qvmp/req/waitpolicy.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/req/engine.h"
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

// Whether a transport step has moved data since the last look (the engine's
// flag, which this takes).
bool moved_since() {
    if (!qvmp_eng || !qvmp::eng().activity) return false;
    qvmp::eng().activity = 0;
    return true;
}
} // namespace

Pace::Pace(Lock lock)
    : spin_(qvmp_spin_period()), start_(qvmp_citread()), last_(start_), yielding_(spin_ == 0),
      give_up_(lock == Lock::give_up) {}

bool Pace::spinning() {
    // While another thread is in the library or waits for the lock, every
    // miss gives way (the spin goes on once this thread is alone again).
    if (give_up_ && !alone_in_library()) return false;
    if (spin_ < 0) return true;
    const uint64_t now = qvmp_citread();
    // The spin counts from the wait's last movement, as the engine's own
    // blocking loop does: a wait whose passes still move data has a peer
    // that runs.  Counted from the wait's start, a window of long messages
    // (osu_bw's MPI_Waitall) outlived the brief spin of a process once found
    // descheduled, and parked at every pass that found the next fragment not
    // yet filled: hundreds of parks per message size, a wake-up at each.
    if (spin_ > 0 && moved_since()) {
        start_ = last_ = now;
        yielding_ = false;
        return true;
    }
    if (yielding_) return false;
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
