// The daemon relay of a one-host job: fragments the ranks queue outbound are
// moved, in the order they were queued, to the inbound queue of their
// destination; slots the ranks give back are returned to the outbound free
// array.  Every index and pid read from the segment is checked first.
//
// The queue locks are taken with a bounded number of tries: a rank that dies
// holding one must not stop mpirun, which notices the death in its loop.
#include "mpirun.h"

#include "qvmp/startup/ctlseg.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <sched.h>
#include <string>

using namespace qvmp::ctl;

namespace mpirun {

bool queue_lock(void *word) {
    auto w = shared_word(word, 0);
    for (int i = 0; i < 20000; i++) {
        if (w.load(std::memory_order_relaxed) != 0 && w.exchange(0, std::memory_order_acquire) != 0)
            return true;
        if (i % 64 == 63) sched_yield();
    }
    return false;
}

void queue_unlock(void *word) {
    shared_word(word, 0).store(1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

namespace {

uint32_t *index_array(Segment &seg, size_t off) {
    return reinterpret_cast<uint32_t *>(static_cast<char *>(seg.base) + off);
}

} // namespace

bool relay_waiting(Segment &seg) {
    if (!seg.daemon) return false;
    char *b = static_cast<char *>(seg.base);
    char *outq = b + seg.daemon + D_OUTQ, *inq = b + seg.daemon + D_INQ;
    return !seg.relay_pending.empty() || !seg.relay_backlog.empty() ||
           shared_word(outq, Q_QUEUED).load(std::memory_order_seq_cst) != 0 ||
           shared_word(inq, Q_FREE).load(std::memory_order_seq_cst) != 0 || !onesided_idle(seg);
}

int relay_pass(Segment &seg, int np, std::string &error) {
    // Fragments taken from the outbound queue but not yet queued inbound, and
    // slots given back but not yet free for sending: kept across passes when
    // a lock could not be had.
    std::deque<uint32_t> &pending = seg.relay_pending, &backlog = seg.relay_backlog;
    char *b = static_cast<char *>(seg.base);
    char *outq = b + seg.daemon + D_OUTQ, *inq = b + seg.daemon + D_INQ;
    uint32_t *outfree = index_array(seg, seg.outfree), *outqueued = index_array(seg, seg.outqueued);
    uint32_t *infree = index_array(seg, seg.infree), *inqueued = index_array(seg, seg.inqueued);
    const uint32_t cap = seg.slots;
    int moved = 0;

    // Take everything queued outbound, oldest first.
    if (shared_word(outq, Q_QUEUED).load(std::memory_order_acquire) != 0 && queue_lock(outq + Q_LOCK)) {
        uint32_t q = getu32(outq, Q_QUEUED);
        if (q > cap) {
            queue_unlock(outq + Q_LOCK);
            error = "outbound queue holds " + std::to_string(q) + " fragments, capacity " + std::to_string(cap);
            return -1;
        }
        for (uint32_t i = 0; i < q; i++) pending.push_back(outqueued[i]);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        put32(outq, Q_QUEUED, 0);
        queue_unlock(outq + Q_LOCK);
    }

    while (!pending.empty()) {
        const uint32_t idx = pending.front();
        if (idx >= cap) {
            error = "a rank queued fragment slot " + std::to_string(idx) + " outside the pool of " +
                    std::to_string(cap);
            return -1;
        }
        const char *frag = b + seg.pool + size_t(idx) * FRAG_SLOT;
        if (const uint32_t t = getu32(frag, F_TYPE); t >= 114 && t <= 117) {
            // A one-sided request: served here, its slot free again at once.
            if (!onesided_take(seg, np, idx, error)) return -1;
            backlog.push_back(idx);
            pending.pop_front();
            moved++;
            continue;
        }
        const int64_t dst = get64(frag, F_DST_PID);
        int k = -1;
        for (int r = 0; r < np; r++) {
            const char *rec = b + seg.records + size_t(r) * seg.iproc;
            if (get64(rec, P_PROCID) == dst && std::memcmp(rec + P_ADDR, frag + F_DST_ADDR, 16) == 0) {
                k = r;
                break;
            }
        }
        if (k < 0 && dst == get32(b + HOSTREC_BASE, H_PID) && get32(frag, F_TYPE) == 123) {
            k = spawn_serve(seg, np, b + seg.pool + size_t(idx) * FRAG_SLOT, error);
            if (k == SPAWN_CARRIED) {
                // Gone to another host's daemon: the slot is free again.
                backlog.push_back(idx);
                pending.pop_front();
                moved++;
                continue;
            }
            if (k < 0) return -1;
        }
        if (k < 0) {
            const int64_t daemon = get32(b + HOSTREC_BASE, H_PID);
            if (dst == daemon)
                error = "a rank sent a request of type " + std::to_string(get32(frag, F_TYPE)) +
                        " to the job daemon, which this launcher does not serve";
            else
                error = "a rank sent a fragment to unknown process " + std::to_string(dst);
            return -1;
        }
        // A rank of another host: the fragment leaves for that host's daemon
        // and its slot is free again at once.
        if (host_hooks && (k < seg.first_rank || k >= seg.first_rank + int(seg.local_ranks))) {
            if (!host_hooks->forward(k, frag, FRAG_HEADER + std::min<size_t>(getu32(frag, F_PAYLOAD), FRAG_SLOT - FRAG_HEADER), error))
                return -1;
            backlog.push_back(idx);
            pending.pop_front();
            moved++;
            continue;
        }
        // Index, then the destination's waiting count, then the queued count.
        if (!queue_lock(inq + Q_LOCK)) break;
        const uint32_t q = getu32(inq, Q_QUEUED);
        if (q >= cap) {
            queue_unlock(inq + Q_LOCK);
            error = "inbound queue overflow";
            return -1;
        }
        inqueued[q] = idx;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        shared_word(b, seg.pairs + PAIR_STRIDE * size_t(k - seg.first_rank) + PAIR_IN).fetch_add(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        put32(inq, Q_QUEUED, int32_t(q + 1));
        queue_unlock(inq + Q_LOCK);
        pending.pop_front();
        moved++;
    }

    // Slots the ranks have finished with go back to the senders' free array.
    if (shared_word(inq, Q_FREE).load(std::memory_order_acquire) != 0 && queue_lock(inq + Q_LOCK)) {
        uint32_t f = getu32(inq, Q_FREE);
        if (f > cap) {
            queue_unlock(inq + Q_LOCK);
            error = "inbound free array holds " + std::to_string(f) + " slots, capacity " + std::to_string(cap);
            return -1;
        }
        for (uint32_t i = 0; i < f; i++) backlog.push_back(infree[i]);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        put32(inq, Q_FREE, 0);
        queue_unlock(inq + Q_LOCK);
    }
    if (!backlog.empty() && queue_lock(outq + Q_LOCK)) {
        uint32_t of = getu32(outq, Q_FREE);
        for (uint32_t idx : backlog) {
            if (idx >= cap || of >= cap) {
                queue_unlock(outq + Q_LOCK);
                error = "a rank returned fragment slot " + std::to_string(idx) + " twice or outside the pool";
                return -1;
            }
            outfree[of++] = idx;
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        put32(outq, Q_FREE, int32_t(of));
        queue_unlock(outq + Q_LOCK);
        moved += int(backlog.size());
        backlog.clear();
    }
    const int served = onesided_pass(seg, np, error);
    if (served < 0) return -1;
    return moved + served;
}

} // namespace mpirun
