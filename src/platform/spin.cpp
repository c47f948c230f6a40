// The spin period in force: the MPI_FLAGS setting, or a brief spin (none in a
// threaded process, nor beside a peer on this processor) for a while after a
// spinning wait found the process descheduled (qvmp/flags.h).
#include "qvmp/flags.h"
#include "qvmp/giveway.h"
#include "qvmp/platform.h"

#include <algorithm>
#include <atomic>
#include <sys/single_threaded.h>

namespace {
// Counter value until which waits do not spin.  Relaxed: a stale reading only
// makes one wait spin or yield once more.
std::atomic<uint64_t> contended_until{0};
// Counter value until which a peer was last found on this process's
// processor: up to contended_until, never beyond.
std::atomic<uint64_t> peer_here_until{0};

// The spin of a wait while processors are found shared, in a process of one
// thread: a message about to arrive (the peer's next step of a collective, a
// reply already on its way) is taken before the wait gives its processor up.
// Given up, it comes back only after a sleep or a neighbour's time slice,
// each longer than this.  Threads of one process would each spin it in turn
// before any gave way, so a threaded process does not.
constexpr int64_t kBriefSpinUs = 200;

struct Ticks {
    int64_t gap = 0, hold = 0, brief = 0;
    Ticks() {
        int64_t rate = qvmp_clockrate > 0 ? qvmp_clockrate : qvmp_get_clockrate();
        gap = rate / 1000;
        hold = rate;
        brief = rate / 1000000 * kBriefSpinUs;
    }
};

const Ticks &ticks() {
    static const Ticks t;
    return t;
}
} // namespace

bool (*qvmp_spin_peer_here)() = nullptr;

int64_t qvmp_spin_period() {
    int64_t spin = qvmp_flags.spin_ticks;
    if (spin <= 0) return spin;
    uint64_t until = contended_until.load(std::memory_order_relaxed);
    if (until == 0) return spin;
    const uint64_t now = qvmp_citread();
    if (now >= until) return spin;
    if (!__libc_single_threaded || now < peer_here_until.load(std::memory_order_relaxed)) return 0;
    return std::min(spin, ticks().brief);
}

bool qvmp_spin_descheduled(uint64_t last, uint64_t now, bool moving) {
    const Ticks &t = ticks();
    if (t.gap <= 0 || now <= last || static_cast<int64_t>(now - last) <= t.gap) return false;
    // Only a process of one thread spins briefly: only there does the answer
    // change anything.
    const bool here = __libc_single_threaded && qvmp_spin_peer_here && qvmp_spin_peer_here();
    if (moving && !here) return false;
    const uint64_t until = now + static_cast<uint64_t>(t.hold);
    peer_here_until.store(here ? until : 0, std::memory_order_relaxed);
    contended_until.store(until, std::memory_order_relaxed);
    qvmp::giveway::note_shared(qvmp::giveway::now_ns());
    return true;
}

bool qvmp_spin_beside_peer() {
    const uint64_t until = peer_here_until.load(std::memory_order_relaxed);
    return until != 0 && qvmp_citread() < until;
}
