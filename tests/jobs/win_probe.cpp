// Sends one malformed one-sided request to the launcher's service through
// the daemon area (--via-daemon, 2 ranks): rank 0 addresses it to rank 1 and
// both ranks then wait.  The service must refuse it before touching any
// memory and end the job with a message naming rank 0.  Argument: the fault.
#include "daemon_area.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/onesided.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/world.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace qvmp::ctl;
using namespace qvmp::os;
using namespace daemon_area;

int main(int argc, char **argv) {
    const char *fault = argc > 1 ? argv[1] : "outside";
    int segid = 0, over = 0;
    if (qvmp_parse_mpi_proc(&segid, &over) != 0) return 1;
    qvmp_attach_commd(segid, 0);
    qvmp_startup_barrier(nullptr);
    qvmp_world *w = qvmp_world_first();
    if (!qvmp_shmem.pool || w->nprocs < 2) return 2;
    if (qvmp_myrank == 0) {
        qvmp_proc &to = w->entries[1];
        uint32_t idx = 0;
        while (!get_free_slot(idx)) usleep(1000);
        char *f = slot(idx);
        std::memset(f, 0, FRAG_HEADER + 256);
        char *m = f + FRAG_HEADER;
        // A put of one int: header, the signature of MPI_INT and its marker,
        // the data.  The target address is rank 1's heap unless the fault
        // says otherwise.
        const int64_t slice = int64_t(getu32(qvmp_shmem.ctl, NPAGES)) * sysconf(_SC_PAGESIZE) +
                              int64_t(getu32(qvmp_shmem.ctl, SLICE_SIZE));
        const int64_t heap = slice + getu32(qvmp_shmem.ctl, SLICE_SIZE) - getu32(qvmp_shmem.ctl, GEN);
        int64_t addr = heap + 64, lockoff = 0;
        int32_t type = 117, op = 0, lock = 0;
        int64_t sig[8] = {0x04020900, 4, 4, -1, 0, 0, 0, 0};
        if (!std::strcmp(fault, "outside")) addr = 0;               // the segment's header
        if (!std::strcmp(fault, "past-heap")) addr = slice + getu32(qvmp_shmem.ctl, SLICE_SIZE) - 2;
        if (!std::strcmp(fault, "signature")) {                    // unknown format
            const int64_t bad[8] = {0x09, 4, 4, 1, 0x04020900, 4, 4, -1};
            std::memcpy(sig, bad, sizeof sig);
        }
        if (!std::strcmp(fault, "operator")) op = 0x3;             // no kind bit
        if (!std::strcmp(fault, "past-window")) {
            // A window of 16 bytes near the end of rank 1's heap, its bounds
            // beside a lock object as the library keeps them; the put lies
            // inside the heap but just past the window.
            const int64_t heap_end = slice + getu32(qvmp_shmem.ctl, SLICE_SIZE);
            char *ctl = static_cast<char *>(qvmp_shmem.ctl);
            lockoff = heap_end - 4096;
            put64(ctl + lockoff, LOCK_WIN_BASE, heap_end - 2048);
            put64(ctl + lockoff, LOCK_WIN_SIZE, 16);
            addr = heap_end - 2048 + 16;
        }
        if (!std::strcmp(fault, "lock")) {
            type = 114;
            lock = LOCK_EXCLUSIVE;
            lockoff = 16;                                          // inside the header
        }
        put32(m, MH_OP, op);
        put32(m, MH_LOCK, lock);
        put64(m, MH_LOCKOFF, lockoff);
        put64(m, MH_ADDR, addr);
        put64(m, MH_COUNT, 1);
        put64(m, MH_SIGLEN, int64_t(sizeof sig));
        put32(m, MH_DEPTH, 1);
        std::memcpy(m + MH_SIZE, sig, sizeof sig);
        put32(m + MH_SIZE + sizeof sig, 0, 12345);
        const int64_t total = type == 114 ? int64_t(MH_SIZE) : int64_t(MH_SIZE + sizeof sig + 4);
        put32(f, F_TYPE, type);
        put32(f, F_PAYLOAD, int32_t(total));
        std::memcpy(f + F_SRC_ADDR, qvmp_myproc->addr, 16);
        put64(f, F_SRC_PID, getpid());
        std::memcpy(f + F_DST_ADDR, to.addr, 16);
        put64(f, F_DST_PID, to.pid);
        put64(f, F_SENDER_REQ, 0x1234);
        put64(f, F_TOTAL_LEN, total);
        queue_out(idx);
    }
    // mpirun ends the job; a rank still here after that failed the test.
    sleep(60);
    std::printf("rank %d: the malformed request was not refused\n", qvmp_myrank);
    return 0;
}
