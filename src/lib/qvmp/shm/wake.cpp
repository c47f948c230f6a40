// Parked waits and their wake-ups (qvmp/shm/wake.h).
#include "qvmp/shm/wake.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/req/engine.h"
#include "qvmp/giveway.h"
#include "qvmp/req/progress.h"
#include "qvmp/state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvmp::wake {
void wake(uint32_t *word) {
    // Of several writers that see the word set, the one that clears it wakes.
    if (std::atomic_ref<uint32_t>(*word).exchange(0, std::memory_order_seq_cst) == 0) return;
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}
} // namespace qvmp::wake

bool qvmp_park_ready() {
    if (!qvmp_eng) return false;
    const qvmp_engine &e = qvmp::eng();
    if (!e.slice || e.nshmpeers <= 0 || e.ntcp || e.nrdma || e.ndevice || e.ndaemon) return false;
    // One sleep word per process: only a thread alone in the library parks.
    return qvmp_threadlevel != MPI_THREAD_MULTIPLE ||
           (qvmp::hooks::threads.active_count() <= 1 && qvmp::hooks::threads.lock_waiters() == 0);
}

bool qvmp_park_due_marked() {
    namespace g = qvmp::giveway;
    // Only while processors have lately been found shared (a slow yield, or
    // a spin found descheduled): a wait there that yields or takes a short
    // sleep gets its processor back only after whatever shares it has run a
    // time slice, and so at every step of a hand-over.  Parked, it is woken
    // by the peer's store itself.  Elsewhere yields come back at once.  A
    // process that never found its processor shared reads no clock.
    const int64_t until = g::sleep_until.load(std::memory_order_relaxed);
    return until != 0 && g::now_ns() < until && !qvmp::eng().guard && qvmp_park_ready();
}

bool qvmp_park_begin(const int32_t *word, int32_t value) {
    qvmp_engine &e = qvmp::eng();
    std::atomic_ref<uint32_t>(*qvmp::wake::word_of_slice(e.slice)).store(1, std::memory_order_seq_cst);
    qvmp::shw::fence();
    auto arrived = [&] { return word && __atomic_load_n(word, __ATOMIC_ACQUIRE) == value; };
    bool found = arrived();
    if (!found && qvmp_progress_pending()) {
        // What came before the word was set: the pass takes it.
        const int before = e.activity;
        e.activity = 0;
        found = qvmp_progress(0) < 0 || e.activity != 0 || arrived();
        e.activity |= before;
    }
    if (found) std::atomic_ref<uint32_t>(*qvmp::wake::word_of_slice(e.slice)).store(0, std::memory_order_relaxed);
    return !found;
}

void qvmp_park_sleep() {
    uint32_t *mine = qvmp::wake::word_of_slice(qvmp::eng().slice);
    timespec bound{0, qvmp::wake::kParkNs};
    syscall(SYS_futex, mine, FUTEX_WAIT, 1, &bound, nullptr, 0);
    std::atomic_ref<uint32_t>(*mine).store(0, std::memory_order_relaxed);
}

void qvmp_wait_idle(const int32_t *word, int32_t value) {
    if (!qvmp_park_due()) {
        qvmp_give_way();
        return;
    }
    if (qvmp_park_begin(word, value)) qvmp_park_sleep();
}
