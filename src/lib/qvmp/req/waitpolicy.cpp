// The wait policy (qvmp/req/waitpolicy.h).
#include "qvmp/req/waitpolicy.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/req/engine.h"
#include "qvmp/req/progress.h"
#include "qvmp/state.h"
#include "qvmp/shm/wake.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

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

// The processor the kernel last placed process pid on (the 39th field of
// /proc/PID/stat, the 37th after the command name's closing parenthesis),
// -1 when it cannot be read.
int placed_on(int64_t pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char *f = std::strrchr(text, ')');
    for (int field = 2; f && field <= 38; field++) f = std::strchr(f + 1, ' ');
    int cpu = -1;
    return f && std::sscanf(f + 1, "%d", &cpu) == 1 ? cpu : -1;
}

// Whether a shared-memory peer is placed on this process's processor (the
// device's answer to qvmp_spin_peer_here, asked when a spin is found
// descheduled).  Each call looks at four peers at most, taking the next ones
// at the next call: a few microseconds each, and a spin is found descheduled
// at most once a time slice.
bool peer_here() {
    if (!qvmp_eng) return false;
    const qvmp_engine &e = qvmp::eng();
    const int n = e.nshmpeers;
    const int cpu = sched_getcpu();
    if (n <= 0 || !e.shmpeers || cpu < 0) return false;
    static int next = 0;
    for (int k = 0; k < 4 && k < n; k++) {
        next = next < n - 1 ? next + 1 : 0;
        qvmp_proc *p = e.shmpeers[next];
        if (p && p != e.myproc && placed_on(peer::pid(p)) == cpu) return true;
    }
    return false;
}

const bool peer_here_set = (qvmp_spin_peer_here = peer_here, true);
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
    // Unless the peer that moved it shares this processor and ran while this
    // wait had lost it: spun on, the two took turns a whole time slice each.
    if (spin_ > 0 && moved_since()) {
        if (yielding_ || !qvmp_spin_descheduled(last_, now, true)) {
            start_ = last_ = now;
            yielding_ = false;
            return true;
        }
        spin_ = 0;
        yielding_ = true;
        return false;
    }
    if (yielding_) return false;
    const auto ticks = static_cast<int64_t>(now - start_);
    yielding_ = ticks <= 0 || ticks >= spin_ || qvmp_spin_descheduled(last_, now);
    // Beside a peer on this processor, no spin at all, movement or not.
    if (yielding_ && qvmp_spin_beside_peer()) spin_ = 0;
    last_ = now;
    return !yielding_;
}

void Pace::idle(const int32_t *word, int32_t value) {
    if (spinning()) return;
    if (give_up_ && qvmp_threadlevel == MPI_THREAD_MULTIPLE) qvmp::hooks::threads.idle(word, value);
    else qvmp_wait_idle(word, value);
}

} // namespace qvmp::wait
