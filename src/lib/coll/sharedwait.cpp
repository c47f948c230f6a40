// The waits of the collectives where the ranks of the job share processors
// (qvmp/coll_shm_util.h, SharedPace).
#include "qvmp/coll_shm_util.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/giveway.h"
#include "qvmp/req/progress.h"
#include "qvmp/state.h"
#include "qvmp/req/waitpolicy.h"
#include "qvmp/shm/wake.h"
#include "qvmp_codes.h"

#include <algorithm>
#include <sys/single_threaded.h>

namespace qvmp::collshm {

SharedIdle shared_idle(const SharedPace &p, int64_t now) {
    return now < p.park_until ? SharedIdle::park : SharedIdle::yield;
}

int64_t shared_hold(const SharedPace &p, int64_t before) {
    if (p.hold <= 0) return kSharedHoldMinNs;
    if (before < p.park_until) return p.hold;
    if (before - p.park_until < kSharedRecurNs) return std::min(p.hold * 2, kSharedHoldMaxNs);
    return kSharedHoldMinNs;
}

void shared_yielded(SharedPace &p, int64_t before, int64_t after) {
    if (after - before <= giveway::kSlowYieldNs) return;
    p.hold = shared_hold(p, before);
    p.park_until = after + p.hold;
}

namespace {
// One process's pace: its waits are made by one thread at a time.
SharedPace pace;

// A park needs a sleep word that every writer nudges (qvmp_park_ready), and
// no progress pass under way.
bool may_park_now() { return !qvmp::eng().guard && qvmp_park_ready(); }
} // namespace

int wait_shared(const int32_t *word, int32_t value, int dim) {
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE && !__libc_single_threaded)
        return wait_flag(word, value, dim);
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != value) {
        if (int rc = qvmp::wait::keep_moving()) return rc;
        if (__atomic_load_n(word, __ATOMIC_ACQUIRE) == value) break;
        const int64_t before = giveway::now_ns();
        if (shared_idle(pace, before) == SharedIdle::park && may_park_now()) {
            if (qvmp_park_begin(word, value)) qvmp_park_sleep();
            continue;
        }
        qvmp_give_way();
        shared_yielded(pace, before, giveway::now_ns());
    }
    full_barrier();
    return 0;
}

} // namespace qvmp::collshm
