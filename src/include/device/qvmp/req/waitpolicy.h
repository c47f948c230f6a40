// The wait policy: how every loop that waits for another process (a word it
// stores in shared memory, a message it sends) spends its time.
//
// Between two looks at what it waits for, a wait
//   1. keeps this process's own pending work moving (keep_moving): one pass
//      of the progress engine when anything is outstanding (queued sends,
//      buffered sends, fragments, acknowledgements owed), nothing but a few
//      loads of the engine's counters otherwise.  The process waited for may
//      itself wait for that work (a receive of a message still queued here),
//      and nothing else moves it while this process waits;
//   2. spins while the spin period in force at its start lasts, counted
//      from its start or from the last pass that moved data (a wait whose
//      passes still move data has a peer that runs), and the process keeps
//      its processor (qvmp_spin_period, qvmp_spin_descheduled), not at all
//      once it lost the processor while a peer shares it, even when data
//      moved meanwhile (that peer ran then), and at thread level 3 only while
//      no other thread of the process is in the library or waits for the
//      global lock;
//   3. then gives way on every further miss: at level 3 with the global lock
//      given up (qvmp_mt_idle, unless the pace keeps the lock), otherwise
//      parking or yielding as qvmp_wait_idle decides (qvmp/shm/wake.h), so that
//      a peer queued behind this process on a shared processor runs.
// So no wait burns the time slice its peer needs, and none waits on a peer
// that waits on it.
//
// Threads: at level 3 callers hold the global lock; a pace that gives it up
// retakes it before idle returns.
#pragma once
#include <cstdint>

namespace qvmp::wait {

// One progress pass when anything is outstanding: 0, or 16 when it failed.
int keep_moving();

// Whether a pace at level 3 gives the global lock up when it gives way.
// Waits for other processes do; the request waits of nested calls, which
// let other threads in on a count of their own (qvmp_mt_let_in), keep it.
enum class Lock { give_up, keep };

class Pace {
  public:
    explicit Pace(Lock lock = Lock::give_up);
    // After a look that found nothing: returns at once while the spin lasts,
    // gives way otherwise.  word, value: what the wait watches, for a parked
    // wait's last look (none: it wakes at the latest after the longest park).
    void idle(const int32_t *word = nullptr, int32_t value = 0);
    // Whether the spin still lasts (step 2 above): a wait that has a road of
    // its own for what follows the spin asks this instead of idling.
    bool spinning();

  private:
    int64_t spin_;
    uint64_t start_, last_;
    bool yielding_;
    bool give_up_;
};

// Waits until done() holds, keeping this process's work moving between looks
// at the pace above (lock: as for Pace; a thread alone in its process keeps
// it, nobody else could want it).  0, or 16 when a progress pass failed.
template <typename Done>
int until(Done done, Lock lock = Lock::give_up, const int32_t *word = nullptr, int32_t value = 0) {
    if (done()) return 0;
    Pace pace(lock);
    for (;;) {
        if (int rc = keep_moving()) return rc;
        if (done()) return 0;
        pace.idle(word, value);
    }
}

} // namespace qvmp::wait
