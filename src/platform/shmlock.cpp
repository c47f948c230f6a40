// Lock words and word waits over shared memory.
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/giveway.h"
#include "qvmp/platform.h"
#include "qvmp/shm.h"

#include <x86intrin.h>

namespace {
constexpr int kReadBurst = 100000;

inline int32_t load(const int32_t *w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

// Until the device sets its own: nothing is pending, a pass does nothing.
int nothing() { return 0; }

void give_way(const int32_t *, int32_t, bool) { qvmp_give_way(); }
} // namespace

constinit qvmp::wordwait::Hooks qvmp::wordwait::hooks = {
    .pending = nothing,
    .progress = nothing,
    .give_way = give_way,
};

namespace {
// Reads of the word between two readings of the counter while a wait spins:
// a few microseconds, well under the gap that shows the process was
// descheduled (qvmp_spin_descheduled).
constexpr int kReadsPerLook = 256;

int wait_word(const int32_t *word, int32_t value, int64_t period, bool nudged) {
    if (load(word) == value) return 0;
    bool spinning = period > 0;
    uint64_t start = spinning ? qvmp_citread() : 0, last = start;
    for (;;) {
        if (qvmp::wordwait::hooks.pending()) {
            if (qvmp::wordwait::hooks.progress() < 0) return QVMP_ERR_INTERN;
        } else if (period < 0) {
            while (load(word) != value) _mm_pause();
            return 0;
        } else if (spinning) {
            for (int i = 0; i < kReadBurst && load(word) != value; i++) {
                _mm_pause();
                if (i % kReadsPerLook != kReadsPerLook - 1) continue;
                // The spin ends where it has run out or lost the processor:
                // the writer may be queued behind it, or the processor shared
                // with a program that does not wait.
                const uint64_t now = qvmp_citread();
                const auto elapsed = static_cast<int64_t>(now - start);
                if (elapsed <= 0 || elapsed >= period || qvmp_spin_descheduled(last, now)) break;
                last = now;
            }
        }
        if (load(word) == value) return 0;
        if (period < 0) continue;
        if (spinning) {
            const uint64_t now = qvmp_citread();
            const auto elapsed = static_cast<int64_t>(now - start);
            if (elapsed > 0 && elapsed < period && !qvmp_spin_descheduled(last, now)) {
                last = now;
                continue;
            }
            spinning = false;
        }
        qvmp::wordwait::hooks.give_way(word, value, nudged);
    }
}
} // namespace

extern "C" int qvmp_waitword(const int32_t *word, int32_t value, int64_t period) {
    return wait_word(word, value, period, false);
}

extern "C" int qvmp_waitflag(const int32_t *word, int32_t value, int64_t period) {
    return wait_word(word, value, period, true);
}

extern "C" int qvmp_lock(int32_t *word) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (;;) {
        if (int rc = qvmp_waitword(word, 1, qvmp_flags.spin_ticks)) return rc;
        // another process may have taken it between the wait and the exchange
        if (__atomic_exchange_n(word, 0, __ATOMIC_SEQ_CST) != 0) return 0;
    }
}

extern "C" void qvmp_unlock(int32_t *word) { __atomic_store_n(word, 1, __ATOMIC_SEQ_CST); }

extern "C" int qvmp_lock_try(int32_t *word) {
    for (int i = 0; i < kReadBurst && load(word) != 1; i++) _mm_pause();
    if (load(word) == 1 && __atomic_exchange_n(word, 0, __ATOMIC_SEQ_CST) != 0) return 0;
    return QVMP_ERR_INTERN;
}

extern "C" int32_t qvmp_lock_spin(int32_t *word) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    int32_t old;
    while ((old = __atomic_exchange_n(word, 0, __ATOMIC_SEQ_CST)) == 0) _mm_pause();
    return old;
}

extern "C" void qvmp_unlock_spin(int32_t *word) { __atomic_store_n(word, 1, __ATOMIC_SEQ_CST); }

extern "C" int32_t qvmp_lock_xchg(int32_t *word) {
    return __atomic_exchange_n(word, 0, __ATOMIC_SEQ_CST);
}

long qvmp_next_prime(long n) {
    if (n <= 0) return 1;
    if (n == 1) return 2;
    if (n % 2 == 0) n++;
    for (;; n += 2) {
        bool prime = true;
        for (long d = 3; d * d <= n; d += 2) {
            if (n % d == 0) {
                prime = false;
                break;
            }
        }
        if (prime) return n;
    }
}
