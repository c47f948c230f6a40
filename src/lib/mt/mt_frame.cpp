// Thread entry of the outermost call at thread level 3: the one global lock.
//
// The lock is recursive so that a thread already inside the library (an error
// handler, a user operator or attribute callback calling back in) is nested:
// it takes nothing more and gets token -1.
#include "qvmp/frame.h"

#include <mutex>
#include <sched.h>
#include <thread>

extern "C" {
int qvmp_threadlevel = MPI_THREAD_MULTIPLE;
}

namespace {
std::recursive_mutex mt_csect;
thread_local int mt_depth = 0;
} // namespace

extern "C" int qvmp_mt_enter(int code) {
    if (mt_depth > 0 && qvmp_current_routine != -1) return -1;
    // Spin on try-enter, yielding now and then so that an oversubscribed
    // machine still runs the holder.
    for (unsigned spins = 0; !mt_csect.try_lock(); spins++) {
        if ((spins & 63) == 63) sched_yield();
    }
    mt_depth++;
    qvmp_current_routine = code;
    return code;
}

extern "C" void qvmp_mt_leave(int token) {
    if (token == -1) return;
    qvmp_current_routine = -1;
    mt_depth--;
    mt_csect.unlock();
}
