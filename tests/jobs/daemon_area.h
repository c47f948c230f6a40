// The daemon area's queue operations as the library's daemon transport uses
// them, for test programs that talk to mpirun's relay and services directly:
// take a free outbound slot, queue a slot, take an inbound fragment.
#pragma once
#include "qvmp/startup/ctlseg.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/world.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

namespace daemon_area {

using namespace qvmp::ctl;

inline uint32_t &word(void *q, size_t off) {
    return *reinterpret_cast<uint32_t *>(static_cast<char *>(q) + off);
}

inline char *slot(uint32_t idx) {
    return static_cast<char *>(qvmp_shmem.pool) + size_t(idx) * FRAG_SLOT;
}

// This process's pair of counters: [0] fragments queued out, [1] fragments waiting in.
inline uint32_t *pair() {
    return reinterpret_cast<uint32_t *>(static_cast<char *>(qvmp_shmem.pairs) +
                                        PAIR_STRIDE * size_t(qvmp_launch.mylrank));
}

inline bool get_free_slot(uint32_t &idx) {
    if (std::atomic_ref<uint32_t>(word(qvmp_shmem.outq, Q_FREE)).load() == 0) return false;
    qvmp_ctl_lock(static_cast<char *>(qvmp_shmem.outq) + Q_LOCK);
    bool got = false;
    uint32_t n = word(qvmp_shmem.outq, Q_FREE);
    if (n > 0) {
        idx = qvmp_shmem.outfree[n - 1];
        std::atomic_thread_fence(std::memory_order_seq_cst);
        word(qvmp_shmem.outq, Q_FREE) = n - 1;
        got = true;
    }
    qvmp_ctl_unlock(static_cast<char *>(qvmp_shmem.outq) + Q_LOCK);
    return got;
}

// Appends idx to a queue's array and counts `amount` on counter (when given).
inline void put(void *q, size_t countoff, uint32_t *array, uint32_t idx, uint32_t *counter,
                int amount) {
    qvmp_ctl_lock(static_cast<char *>(q) + Q_LOCK);
    uint32_t n = word(q, countoff);
    array[n] = idx;
    if (counter) std::atomic_ref<uint32_t>(*counter).fetch_add(uint32_t(amount));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    word(q, countoff) = n + 1;
    qvmp_ctl_unlock(static_cast<char *>(q) + Q_LOCK);
}

inline void queue_out(uint32_t idx) {
    put(qvmp_shmem.outq, Q_QUEUED, qvmp_shmem.outqueued, idx, &pair()[0], 1);
}

inline void give_back_in(uint32_t idx) {
    put(qvmp_shmem.inq, Q_FREE, qvmp_shmem.infree, idx, &pair()[1], -1);
}

// Takes the first inbound fragment addressed to this process: its slot, -1 when
// none is waiting, -2 when one is counted for this process but none is queued.
inline long take_inbound() {
    if (std::atomic_ref<uint32_t>(pair()[1]).load() == 0) return -1;
    qvmp_ctl_lock(static_cast<char *>(qvmp_shmem.inq) + Q_LOCK);
    long found = -2;
    uint32_t n = word(qvmp_shmem.inq, Q_QUEUED);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t idx = qvmp_shmem.inqueued[i];
        if (get64(slot(idx), F_DST_PID) == int64_t(getpid())) {
            found = idx;
            std::memmove(&qvmp_shmem.inqueued[i], &qvmp_shmem.inqueued[i + 1], (n - i - 1) * 4);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            word(qvmp_shmem.inq, Q_QUEUED) = n - 1;
            break;
        }
    }
    qvmp_ctl_unlock(static_cast<char *>(qvmp_shmem.inq) + Q_LOCK);
    return found;
}

} // namespace daemon_area
