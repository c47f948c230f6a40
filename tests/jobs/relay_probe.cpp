// Exchanges numbered fragments around a ring of ranks through the daemon
// area, with the queue operations the daemon transport uses, so that
// mpirun's relay (--via-daemon) is tested: every fragment arrives, in order,
// and slots are recycled (far more fragments pass than the pool holds).
#include "qvmp/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/proc.h"
#include "qvmp/world.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

using namespace qvmp::ctl;

namespace {

constexpr int MESSAGES = 500;

uint32_t &word(void *q, size_t off) { return *reinterpret_cast<uint32_t *>(static_cast<char *>(q) + off); }

char *slot(uint32_t idx) { return static_cast<char *>(qvmp_shmem.pool) + size_t(idx) * FRAG_SLOT; }

uint32_t *pair() {
    return reinterpret_cast<uint32_t *>(static_cast<char *>(qvmp_shmem.pairs) + PAIR_STRIDE * size_t(qvmp_launch.mylrank));
}

bool get_free_slot(uint32_t &idx) {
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

void put(void *q, size_t countoff, uint32_t *array, uint32_t idx, uint32_t *counter, int amount) {
    qvmp_ctl_lock(static_cast<char *>(q) + Q_LOCK);
    uint32_t n = word(q, countoff);
    array[n] = idx;
    if (counter) std::atomic_ref<uint32_t>(*counter).fetch_add(uint32_t(amount));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    word(q, countoff) = n + 1;
    qvmp_ctl_unlock(static_cast<char *>(q) + Q_LOCK);
}

// Takes the first inbound fragment addressed to this process, or -1.
long take_inbound() {
    if (std::atomic_ref<uint32_t>(pair()[1]).load() == 0) return -1;
    qvmp_ctl_lock(static_cast<char *>(qvmp_shmem.inq) + Q_LOCK);
    long found = -1;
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
    if (found < 0) {
        std::fprintf(stderr, "rank %d: commdrecv() frag not found\n", qvmp_myrank);
        std::exit(5);
    }
    return found;
}

} // namespace

int main() {
    int segid = 0, over = 0;
    if (qvmp_parse_mpi_proc(&segid, &over) != 0) return 1;
    attach_commd(segid, 0);
    qvmp_startup_barrier(nullptr);
    qvmp_world *w = qvmp_world_first();
    const int np = w->nprocs, me = qvmp_myrank;
    qvmp_proc &to = w->entries[(me + 1) % np];
    const int from = (me + np - 1) % np;
    if (!qvmp_shmem.pool || to.method != QVMP_METHOD_DAEMON) {
        std::fprintf(stderr, "rank %d: no daemon area or method %d\n", me, to.method);
        return 2;
    }
    int sent = 0, received = 0;
    while (sent < MESSAGES || received < MESSAGES) {
        uint32_t idx;
        if (sent < MESSAGES && get_free_slot(idx)) {
            char *f = slot(idx);
            put32(f, F_TYPE, 0);
            std::memcpy(f + F_SRC_ADDR, qvmp_myproc->addr, 16);
            put64(f, F_SRC_PID, getpid());
            std::memcpy(f + F_DST_ADDR, to.addr, 16);
            put64(f, F_DST_PID, to.pid);
            int n = std::snprintf(f + FRAG_HEADER, 64, "%d:%d", me, sent);
            put32(f, F_PAYLOAD, n);
            put32(f, F_RANK, me);
            put(qvmp_shmem.outq, Q_QUEUED, qvmp_shmem.outqueued, idx, &pair()[0], 1);
            sent++;
        }
        long in = take_inbound();
        if (in >= 0) {
            char expect[64];
            std::snprintf(expect, sizeof expect, "%d:%d", from, received);
            char *f = slot(uint32_t(in));
            if (get32(f, F_PAYLOAD) != int32_t(std::strlen(expect)) || std::strncmp(f + FRAG_HEADER, expect, std::strlen(expect)) != 0) {
                std::fprintf(stderr, "rank %d: expected %s, got %.20s\n", me, expect, f + FRAG_HEADER);
                return 3;
            }
            received++;
            put(qvmp_shmem.inq, Q_FREE, qvmp_shmem.infree, uint32_t(in), &pair()[1], -1);
        } else if (sent == MESSAGES) {
            sched_yield();
        }
    }
    std::printf("rank %d relayed %d fragments\n", me, received);
    return 0;
}
