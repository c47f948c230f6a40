// Giving the processor up in a wait that polls: the library's waits once
// their spin is over, the device stand-ins' empty polls, mpirun's relay.
//
// sched_yield hands the processor to whatever else is runnable on it.  When
// that is a process that does not wait (another job's computation, any busy
// program), the kernel lets it run out its time slice, milliseconds, before
// the waiter polls again, and so at every step of the wait: a relay of
// fragments or a ping-pong on such a processor went fifty times slower.  A
// short sleep instead leaves the processor to that process, and the waiter,
// owed time by then, is run again soon after the sleep is over.  So
// qvmp_give_way yields while yields come back at once, as they do among
// processes that all poll and yield, and for a second after a yield that
// took longer than a millisecond it sleeps instead; a later slow yield
// renews the second.
//
// Not in a rank of a job with more ranks than processors: whoever its
// waits give way to is then most likely a rank of the job, runnable at once,
// and a yield hands it the processor without the wake-up that a sleep waits
// for on a busy host (may_sleep, cleared at start in such a rank).
//
// Header only: the library, mpirun and the device stand-ins each keep their
// own mark, as each is a program or library of its own.  Thread-safe; a
// stale reading of the mark only makes one call yield or sleep once more.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <sched.h>

namespace qvmp::giveway {
constexpr int64_t kSlowYieldNs = 1000000;     // a yield this long: a neighbour's time slice
constexpr int64_t kSleepForNs = 1000000000;   // how long waits then sleep rather than yield
constexpr long kSleepNs = 20000;              // one sleep

inline int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Monotonic time until which waits sleep rather than yield.
inline std::atomic<int64_t> sleep_until{0};

// Notes a yield that began at before and returned at after (nanoseconds);
// true when it was slow, which marks the next second.
inline bool note_yield(int64_t before, int64_t after) {
    if (after - before <= kSlowYieldNs) return false;
    sleep_until.store(after + kSleepForNs, std::memory_order_relaxed);
    return true;
}

// False in a rank of an oversubscribed job: its waits only yield.
inline std::atomic<bool> may_sleep{true};

// Set at start in a rank that leads a session of its own (a rank of one
// thread in a shared-memory job with a processor per rank makes one).  The
// kernel shares processors among sessions first, and a yield there hands the
// processor only to the rank's own threads, never to a peer rank or a
// program of another session: it comes back at once and so never marks the
// second of sleeps.  Such a rank marks it instead whenever one of its spins
// is found descheduled (note_shared).
inline std::atomic<bool> own_session{false};

inline void note_shared(int64_t now) {
    if (own_session.load(std::memory_order_relaxed))
        sleep_until.store(now + kSleepForNs, std::memory_order_relaxed);
}

inline bool sleeping(int64_t now) {
    return may_sleep.load(std::memory_order_relaxed) &&
           now < sleep_until.load(std::memory_order_relaxed);
}
} // namespace qvmp::giveway

inline void qvmp_give_way() {
    namespace g = qvmp::giveway;
    const int64_t before = g::now_ns();
    if (g::sleeping(before)) {
        timespec t{0, g::kSleepNs};
        nanosleep(&t, nullptr);
        return;
    }
    sched_yield();
    g::note_yield(before, g::now_ns());
}
