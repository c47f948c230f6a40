// A store that a parked peer waits for wakes it.  A shared-memory wait past
// its spin parks: it sets the sleep word of its slice and sleeps in the
// kernel; every writer of what it may wait for clears the word and wakes it.
// A store that does not leaves the peer asleep until its park's bound, at
// every message of that road.
//
// Rank 0 plays the parked waiter without sleeping: it sets its own sleep
// word, lets rank 1 take one step, and checks that the step cleared the
// word.  The go and done signals travel through a file both ranks map, never
// through the library, whose own messages would wake rank 0 too.  The steps:
//   send       MPI_Send of 4 bytes (the blocking send's direct write)
//   send_frag  MPI_Send of a message that travels in one fragment
//   isend      MPI_Isend of 4 bytes, then MPI_Wait
//   recv       MPI_Recv of a message rank 0 sent before (its slot handed
//              back: woken where the receiver's own waits park, which
//              rank 1 is made to take them to), and of a synchronous one
//              (its acknowledgement, always)
//   reduce     the root of a small MPI_Reduce begins its call, which a
//              member two calls ahead waits for (rank 1 is the parked one
//              here, and rank 0's waits are taken to park as well, as the
//              root wakes the others only where waits park)
//   handle     rank 0's send waits in a rendezvous (no fragment was free when
//              it started) for rank 1 to hand its receive's handle over;
//              rank 1 took the envelope in earlier (MPI_Iprobe) and now posts
//              the receive and tests it once
// Nothing here is timed.
#include "mpi.h"
#include "qvmp/giveway.h"
#include "qvmp/req/engine.h"
#include "qvmp/shm/wake.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

#define CHECK(c)                                                                                    \
    do {                                                                                            \
        if (!(c)) {                                                                                 \
            std::fprintf(stderr, "p2p_nudge: %s:%d: %s\n", __FILE__, __LINE__, #c);                 \
            MPI_Abort(MPI_COMM_WORLD, 1);                                                           \
        }                                                                                           \
    } while (0)

constexpr int kTagCase = 1, kTagFill = 2, kTagHandle = 3;
constexpr int kLong = 65536;     // a message of several fragments
constexpr int kMaxFill = 256;    // sends that may hold fragments before one must wait

struct Signals {
    std::atomic<int> go;
    std::atomic<int> done;
};
Signals *sig = nullptr;

void await(std::atomic<int> &flag, int value) {
    while (flag.load() != value) sched_yield();
}

uint32_t *my_word() { return qvmp::wake::word_of_slice(qvmp::eng().slice); }

// The parked rank: marks itself parked, lets the other take step k, and
// reports whether the step cleared the mark.
bool parked_round(int k) {
    std::atomic_ref<uint32_t>(*my_word()).store(1);
    sig->go.store(k);
    await(sig->done, k);
    return std::atomic_ref<uint32_t>(*my_word()).load() == 0;
}

// Rank 0: whether a send it started waits in a rendezvous for its receiver's
// handle, with no fragment yet.
bool waits_for_handle(int tag) {
    qvmp_engine &e = qvmp::eng();
    for (qvmp_req *r = e.active.rq_next; r != &e.active; r = r->rq_next)
        if (r->rq_kind == RQ_KIND_SEND && r->rq_mtag == tag && r->rq_state == RQ_ACKSTEP && r->rq_x.nfrags == 0)
            return true;
    return false;
}

// Takes this process's waits to park, as after finding its processor
// shared (for the stores that wake others only then), or back.
void park_mode(bool on) {
    qvmp::giveway::sleep_until.store(on ? qvmp::giveway::now_ns() + qvmp::giveway::kSleepForNs : 0);
}

int fragment_size() {
    const char *v = std::getenv("VXMP_FRAGSIZE");
    return v ? std::atoi(v) : 16384;
}

} // namespace

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank = 0, size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    CHECK(size == 2);

    // The signals' file: made by rank 0, mapped by both, then unlinked.
    char path[64] = "/tmp/p2p_nudge.XXXXXX";
    if (rank == 0) {
        int fd = mkstemp(path);
        CHECK(fd >= 0 && ftruncate(fd, sizeof(Signals)) == 0);
        close(fd);
    }
    MPI_Bcast(path, sizeof path, MPI_CHAR, 0, MPI_COMM_WORLD);
    {
        FILE *f = std::fopen(path, "r+");
        CHECK(f);
        void *m = mmap(nullptr, sizeof(Signals), PROT_READ | PROT_WRITE, MAP_SHARED, fileno(f), 0);
        std::fclose(f);
        CHECK(m != MAP_FAILED);
        sig = static_cast<Signals *>(m);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) unlink(path);
    CHECK(my_word() != nullptr);

    const int frag = fragment_size() - 64; // within one fragment's payload
    std::vector<char> buf(kLong * 2, 'x');
    std::vector<char> fill(static_cast<size_t>(kLong) * kMaxFill);
    const char *names[] = {"send", "send_frag", "isend", "recv", "recv_sync", "reduce", "handle"};
    constexpr int kRecv = 4, kRecvSync = 5, kReduce = 6, kHandle = 7;
    int failures = 0;

    for (int k = 1; k < kReduce; k++) {
        if (rank == 0) {
            // The receive cases: rank 0's message waits in rank 1's inbox.
            MPI_Request q = MPI_REQUEST_NULL;
            if (k == kRecv) MPI_Send(buf.data(), 4, MPI_CHAR, 1, kTagCase, MPI_COMM_WORLD);
            if (k == kRecvSync) MPI_Issend(buf.data(), 4, MPI_CHAR, 1, kTagCase, MPI_COMM_WORLD, &q);
            bool cleared = parked_round(k);
            if (k < kRecv) MPI_Recv(buf.data(), kLong, MPI_CHAR, 1, kTagCase, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            MPI_Wait(&q, MPI_STATUS_IGNORE);
            std::printf("%s: %s\n", names[k - 1], cleared ? "woken" : "NOT WOKEN");
            failures += !cleared;
        } else {
            await(sig->go, k);
            if (k == 1) MPI_Send(buf.data(), 4, MPI_CHAR, 0, kTagCase, MPI_COMM_WORLD);
            if (k == 2) MPI_Send(buf.data(), frag, MPI_CHAR, 0, kTagCase, MPI_COMM_WORLD);
            if (k == 3) {
                MPI_Request q;
                MPI_Isend(buf.data(), 4, MPI_CHAR, 0, kTagCase, MPI_COMM_WORLD, &q);
                MPI_Wait(&q, MPI_STATUS_IGNORE);
            }
            if (k == kRecv) park_mode(true);
            if (k >= kRecv) MPI_Recv(buf.data(), 4, MPI_CHAR, 0, kTagCase, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            park_mode(false);
            sig->done.store(k);
        }
        MPI_Barrier(MPI_COMM_WORLD);
    }

    {
        // The reduce: rank 1's part is stored before it parks; rank 0 is the
        // root and its step is its own call.
        int x = 1, sum = 0;
        if (rank == 1) {
            MPI_Reduce(&x, nullptr, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
            bool cleared = parked_round(kReduce);
            std::printf("%s: %s\n", names[kReduce - 1], cleared ? "woken" : "NOT WOKEN");
            failures += !cleared;
        } else {
            park_mode(true);
            await(sig->go, kReduce);
            MPI_Reduce(&x, &sum, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
            park_mode(false);
            CHECK(sum == 2);
            sig->done.store(kReduce);
        }
        MPI_Barrier(MPI_COMM_WORLD);
    }

    // The handle: rank 0 sends long messages until its fragments are all
    // taken and a send waits for a rendezvous, then one more, the case's.
    std::vector<MPI_Request> sends;
    int nfill = 0;
    if (rank == 0) {
        for (; nfill < kMaxFill && !waits_for_handle(kTagFill); nfill++) {
            sends.emplace_back();
            MPI_Isend(fill.data() + static_cast<size_t>(nfill) * kLong, kLong, MPI_CHAR, 1, kTagFill,
                      MPI_COMM_WORLD, &sends.back());
        }
        CHECK(waits_for_handle(kTagFill));
        sends.emplace_back();
        MPI_Isend(buf.data(), kLong, MPI_CHAR, 1, kTagHandle, MPI_COMM_WORLD, &sends.back());
        CHECK(waits_for_handle(kTagHandle));
    }
    MPI_Bcast(&nfill, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (rank == 1) {
        // Every envelope into the store: the probe drains the inbox up to
        // the case's message (whose slot it hands back, a wake of its own).
        int found = 0;
        MPI_Status st;
        while (!found) MPI_Iprobe(0, kTagHandle, MPI_COMM_WORLD, &found, &st);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
        bool cleared = parked_round(kHandle);
        std::printf("%s: %s\n", names[kHandle - 1], cleared ? "woken" : "NOT WOKEN");
        failures += !cleared;
        MPI_Waitall(static_cast<int>(sends.size()), sends.data(), MPI_STATUSES_IGNORE);
    } else {
        await(sig->go, kHandle);
        MPI_Request q;
        int flag = 0;
        MPI_Irecv(buf.data(), kLong, MPI_CHAR, 0, kTagHandle, MPI_COMM_WORLD, &q);
        MPI_Test(&q, &flag, MPI_STATUS_IGNORE);
        sig->done.store(kHandle);
        std::vector<MPI_Request> recvs(static_cast<size_t>(nfill));
        for (int i = 0; i < nfill; i++)
            MPI_Irecv(fill.data() + static_cast<size_t>(i) * kLong, kLong, MPI_CHAR, 0, kTagFill, MPI_COMM_WORLD,
                      &recvs[static_cast<size_t>(i)]);
        MPI_Waitall(nfill, recvs.data(), MPI_STATUSES_IGNORE);
        MPI_Wait(&q, MPI_STATUS_IGNORE);
    }
    MPI_Allreduce(MPI_IN_PLACE, &failures, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0) std::fflush(stdout);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) std::printf("%s\n", failures ? "FAILED" : "No Errors");
    munmap(sig, sizeof(Signals));
    MPI_Finalize();
    return failures ? 1 : 0;
}
