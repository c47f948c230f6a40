// Small helpers shared by the built-in shared-memory collectives (the files
// that implement qvmp/coll_shm.h): the topology record of a communicator,
// the collective areas of its members, flag-word stores and waits, and the
// host-level spin period.
#pragma once
#include "mpi.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/dtype.h"

#include <cstdint>

namespace qvmp::collshm {

inline qvmp_colltopo *topo_of(MPI_Comm comm) {
    return comm ? static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, comm)) : nullptr;
}

// The collective area that a member writes for comm, as seen here: the
// communicator's own area of that member, else its process's area; null when
// it is not reached through shared memory.
char *area_of(MPI_Comm comm, int rank);

// Whether a count of calls that only grows (and wraps) has reached value.
inline bool count_reached(int32_t count, int32_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(count) - static_cast<uint32_t>(value)) >= 0;
}

// Whether the byte range [off, off + len) lies inside a collective area.
inline bool in_area(long off, long len) {
    return off >= 0 && len >= 0 && len <= QVMP_COLLDATA_SIZE && off <= QVMP_COLLDATA_SIZE - len;
}

// A member that the caller signals through flag words (same host, flag
// blocks present on both sides); every other member is reached by message.
inline bool flag_peer(const qvmp_colltopo *t, int me, int peer) {
    return t->tags[peer] != QVMP_TAG_REMOTE && t->flagwords[peer] && t->flagwords[me];
}

inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Data first, then the flag: the full barrier orders every earlier write of
// the caller before the store.
inline void store_flag(int32_t *word, int32_t value) {
    full_barrier();
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}

// Waits until the word holds value: spins for dim times the spin period, then
// yields between checks (at once when the process does not spin), driving
// the progress engine while anything is outstanding; at thread level 3 the
// global lock is given up between polls.  Ends with a full barrier so that
// the writer's data is visible.  0, or 16 when a progress pass fails.
int wait_flag(const int32_t *word, int32_t value, int dim);
// The same for a count that only grows: until the word has reached value
// (compared modulo 2^32).
int wait_reached(const int32_t *word, int32_t value);

// Where the ranks of the job share processors (qvmp_shmset.shared_cores), a
// wait whose writer is most likely another rank queued on the same
// processor yields to it: a parked waiter leaves its processor idle once
// every rank there waits, and each wake-up then costs the writer a system
// call and the sleeper an idle processor's return.  Yet a program that does
// not wait may share the processor too, and a yield hands it a time slice:
// a yield slower than giveway::kSlowYieldNs shows one, and the waits then
// park for a hold.  Where many ranks share a processor a slow yield also
// comes now and then from the ranks alone, so one starts the shortest hold;
// only a slow yield that follows the end of the last hold within
// kSharedRecurNs (the program was still there, the first yields after the
// hold found it again) doubles it, up to kSharedHoldMaxNs.  A slow yield
// while a hold runs (a wait that could not park) renews it as it is.  So a
// passing program and the ranks' own slow yields cost short holds, and a
// lasting program a yield a second.
struct SharedPace {
    int64_t park_until = 0; // monotonic nanoseconds
    int64_t hold = 0;       // the last hold's length; 0: none yet
};
constexpr int64_t kSharedHoldMinNs = 8000000;
constexpr int64_t kSharedHoldMaxNs = 1000000000;
constexpr int64_t kSharedRecurNs = 8000000;
enum class SharedIdle { yield, park };
// How a wait of the pace gives way at now.
SharedIdle shared_idle(const SharedPace &p, int64_t now);
// The hold of a slow yield that began at before.
int64_t shared_hold(const SharedPace &p, int64_t before);
// Records a yield that began at before and returned at after.
void shared_yielded(SharedPace &p, int64_t before, int64_t after);
// Waits until the word holds value with the process's pace, driving the
// progress engine while anything is outstanding; a thread that is not alone
// in its process waits as wait_flag does.  Ends with a full barrier.  0, or
// 16 when a progress pass fails.
int wait_shared(const int32_t *word, int32_t value, int dim);

// The collective area that this process writes for a communicator (its
// own, or the process's area shared by every communicator without one) is
// shared by every algorithm, and a broadcast root may leave its data in a
// half of it (half h at h times QVMP_AREA_HALF) while the readers still copy
// it.  Every writer of its area first claims what it writes: claim_area
// waits until the readers of what was left in that half of the area it
// writes for comm (half -1: in either) have read it; the first claim of the
// process's area gives it its pages (back_area).  lend_area records such
// data: the readers are every member but me of the communicator of t, done
// once their broadcast count (the flag block's done word) reaches call.
// claim_area: 0, or 16 when a progress pass fails; when /dev/shm has no room
// left for the area the process ends with the error, since the members that
// wait on the area cannot be told.  back_area gives the area that comm's
// algorithms write its pages: 0, or QVMP_ERR_NO_MEM, for a caller that can
// tell the other members another way.
constexpr long QVMP_AREA_HALF = QVMP_COLLDATA_SIZE / 2;
int back_area(MPI_Comm comm);
int claim_area(MPI_Comm comm, int half);
void lend_area(int half, const qvmp_colltopo *t, int me, int n, int32_t call);
// A member that handed its part of a reduction up through its column-0 flag
// word and its area returns without waiting for its parent to read them:
// hand_up records the parent's taken count (in the parent's flag block) and
// the step, for the word in t and for the area where its loans are kept.
// claim_area waits for the area's record as well as for its loans;
// claim_word waits for the word's record and is called before the member
// stores its column-0 word again.  0, or 16 when a progress pass fails.
void hand_up(const qvmp_colltopo *t, int me, const int32_t *taken, int32_t seq);
int claim_word(const qvmp_colltopo *t);
// After a step that met every member of the communicator of t (each has
// entered it, so each is done with the broadcasts before it): the readers of
// what this process posted so far need no more looking at.
void all_met(const qvmp_colltopo *t, int me);

// While a step works at the host level the spin period is 10 s, so that
// waits for other hosts' messages spin long enough to see them; a process
// that does not spin at all keeps yielding.  Restored when the last of the
// steps under way ends: at thread level 3 those of several threads overlap
// (made and ended under the global lock).
class HostSpin {
  public:
    explicit HostSpin(bool active);
    ~HostSpin();
    HostSpin(const HostSpin &) = delete;
    HostSpin &operator=(const HostSpin &) = delete;

  private:
    bool active_;
};

// The tag of the messages of the collective in progress.
int routine_tag();

inline long extent_of(MPI_Datatype t) { return qvmp_dtype_extent(t); }
inline bool contig(MPI_Datatype t) { return qvmp_dtype_contig(t); }
// Packed size of count items (TMPI_LONG_Pack_size); 0 or its error.
int pack_size(long count, MPI_Datatype type, MPI_Comm comm, long *size);

// A persistent or nonblocking request slot list freed on every way out.
void free_requests(MPI_Request *reqs, int n);

} // namespace qvmp::collshm
