// Exchanges numbered fragments around a ring of ranks through the daemon
// area, with the queue operations the daemon transport uses, so that
// mpirun's relay (--via-daemon) is tested: every fragment arrives, in order,
// and slots are recycled (far more fragments pass than the pool holds).
#include "daemon_area.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/world.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

using namespace qvmp::ctl;
using namespace daemon_area;

namespace {

// Each rank sends this many fragments and expects the same number from its predecessor; the main
// loop ends only when both counts are reached.
constexpr int MESSAGES = 500;

} // namespace

int main() {
    int segid = 0, over = 0;
    if (qvmp_parse_mpi_proc(&segid, &over) != 0) return 1;
    qvmp_attach_commd(segid, 0);
    qvmp_startup_barrier(nullptr);
    qvmp_world *w = qvmp_world_first();
    const int np = w->nprocs, me = qvmp_myrank;
    qvmp_proc &to = w->entries[(me + 1) % np];
    // Adding np before the modulo keeps rank 0 from going negative: with 4 ranks, 0 + 4 - 1 gives
    // 3.
    const int from = (me + np - 1) % np;
    if (!qvmp_shmem.pool || to.method != QVMP_METHOD_DAEMON) {
        std::fprintf(stderr, "rank %d: no daemon area or method %d\n", me, to.method);
        return 2;
    }
    int sent = 0, received = 0;
    while (sent < MESSAGES || received < MESSAGES) {
        uint32_t idx;
        // Having no free slot is not an error: the loop goes on to drain the inbound side, which
        // gives slots back. Waiting here instead could leave the whole ring stuck.
        if (sent < MESSAGES && get_free_slot(idx)) {
            char *f = slot(idx);
            put32(f, F_TYPE, 0);
            std::memcpy(f + F_SRC_ADDR, qvmp_myproc->addr, 16);
            put64(f, F_SRC_PID, getpid());
            std::memcpy(f + F_DST_ADDR, to.addr, 16);
            put64(f, F_DST_PID, to.pid);
            // The receiver rebuilds this text from its own count, so a lost, repeated or reordered
            // fragment shows up as a mismatch. n leaves out the closing NUL, as strlen does on the
            // other side.
            int n = std::snprintf(f + FRAG_HEADER, 64, "%d:%d", me, sent);
            put32(f, F_PAYLOAD, n);
            put32(f, F_RANK, me);
            queue_out(idx);
            sent++;
        }
        long in = take_inbound();
        if (in == -2) {
            std::fprintf(stderr, "rank %d: commdrecv() frag not found\n", qvmp_myrank);
            return 5;
        }
        if (in >= 0) {
            char expect[64];
            std::snprintf(expect, sizeof expect, "%d:%d", from, received);
            char *f = slot(uint32_t(in));
            if (get32(f, F_PAYLOAD) != int32_t(std::strlen(expect)) || std::strncmp(f + FRAG_HEADER, expect, std::strlen(expect)) != 0) {
                std::fprintf(stderr, "rank %d: expected %s, got %.20s\n", me, expect, f + FRAG_HEADER);
                return 3;
            }
            received++;
            // The slot goes back only after the comparison, because f points into it.
            give_back_in(uint32_t(in));
        } else if (sent == MESSAGES) {
            // Yields only when nothing is left to send and nothing came in.
            sched_yield();
        }
    }
    std::printf("rank %d relayed %d fragments\n", me, received);
    return 0;
}
