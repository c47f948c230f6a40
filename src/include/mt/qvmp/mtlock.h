// The words of the global lock of thread level 3 (see mt_frame.cpp for the
// protocol), and the entry and exit of the process's only thread, inline in
// every routine's prologue and epilogue: a single-threaded application's call
// takes the lock with plain stores and no call.
#pragma once
#include "qvmp/errors.h"
#include "qvmp/routines.h"

#include <atomic>
#include <pthread.h>
#include <sys/single_threaded.h>

extern "C" {
int qvmp_mt_enter(int code);
}

namespace qvmp::mt {

struct LockWords {
    // The lock word: 1 while held.
    std::atomic<int> word{0};
    // The holder's identity, cleared before the word is given back.
    std::atomic<pthread_t> owner{pthread_t()};
    // The holder's depth (0 or 1) and the outermost calls under way: written
    // only by the holder.
    int depth = 0;
    int active = 0;
    // Threads spinning for the lock.
    std::atomic<int> waiting{0};
    // The thread that took the lock last; written by each taker, never cleared.
    std::atomic<pthread_t> last{pthread_t()};
};
// Statically initialised: no first-entry race, and no destructor that could
// run while another thread is still inside at exit.
extern constinit LockWords lock;

// The entry of the process's only thread while nobody holds the lock, the
// case of every call of a single-threaded application: plain stores take it,
// with nothing to wait for or to check against an owner.  glibc clears
// __libc_single_threaded before a second thread exists, and the thread's
// creation orders these stores before anything the new thread does.  False,
// having done nothing, in every other case.
[[gnu::always_inline]] inline bool take_alone(int code) {
    if (!__libc_single_threaded || lock.word.load(std::memory_order_relaxed) != 0 ||
        lock.depth != 0 || qvmp_current_routine != -1)
        return false;
    lock.word.store(1, std::memory_order_relaxed);
    const pthread_t self = pthread_self();
    lock.owner.store(self, std::memory_order_relaxed);
    lock.last.store(self, std::memory_order_relaxed);
    lock.depth = 1;
    qvmp_current_routine = code;
    return true;
}

// Whether the calling thread holds the lock for a routine (once: the lock
// never nests deeper).  The owner is read first: the depth is the holder's
// word, read only by a thread that found itself the owner.
inline bool held_once() {
    return pthread_equal(lock.owner.load(std::memory_order_relaxed), pthread_self()) && lock.depth == 1;
}

inline void give_back() {
    lock.owner.store(pthread_t(), std::memory_order_relaxed);
    lock.word.store(0, std::memory_order_release);
}

// Gives the lock up at the end of the outermost routine, the holder's depth
// back to 0.
inline void release_routine() {
    if (--lock.depth != 0) qvmp_bug("mt_unlock: csect violation");
    qvmp_current_routine = -1;
    give_back();
}

// Outermost entry at level 3: the routine code when the call took the lock,
// -1 when the calling thread already held it (qvmp_mt_enter).
[[gnu::always_inline]] inline int enter(int code) {
    if (!take_alone(code)) return qvmp_mt_enter(code);
    lock.active++;
    return code;
}

// The exit matching enter's token.
[[gnu::always_inline]] inline void leave(int token) {
    if (token == -1) return;
    lock.active--;
    release_routine();
}

} // namespace qvmp::mt
