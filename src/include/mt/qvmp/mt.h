// Thread support.
//
// At thread level 3 (MPI_THREAD_MULTIPLE) every outermost call holds one
// global lock from its prologue to its epilogue; below level 3 the library
// takes no thread lock and the application serialises its calls.  The level
// is settled while MPI_Init runs and never changes after it returns.
//
// Lock order: the global lock, then a communicator's collective lock for the
// routine (taken only by a holder of the global lock, waiting for it with the
// global lock released), then the lockdown token.
//
// The global lock is released inside a call only by qvmp_mt_release,
// qvmp_mt_yield, the polling waits, the waits on the network
// (qvmp::mt::OutsideWait) and around application code (qvmp::mt::CallOut),
// and always retaken with the same routine code before the call goes on.
// Of these, all but qvmp_mt_release keep it while the thread frees a record
// on the engine's behalf (qvmp::neighbour::engine_frees).
// qvmp_current_routine is the holder's routine code while the lock is held
// and -1 when it is free.
#pragma once
#include "mpi.h"
#include "qvmp/fbind_marks.h"
#include "qvmp/startup/comm_record.h" // qvmp_current_comm

#include <cstdint>
#include <optional>
#include <pthread.h>

struct qvmp_comm;

extern "C" {
// 1: the library is built for several threads (only printed).
extern int qvmp_mt;
// Points at a library word that stays 0 once MPI_Init has begun.
extern int *qvmp_persistentlock_p;
// Hooks of an outside tool, null unless it sets them: the epilogue hook runs
// before a waiting thread gives the global lock up (argument 0), the prologue
// hook after it has taken it back.
extern void (*qvmp_dlib_epilogue_fp)(int);
extern void (*qvmp_dlib_prologue_fp)(void);
// High-availability mode bits of the launch contract.
extern int qvmp_hamode;

// Outermost entry and exit at level 3: the token is the routine code when the
// call took the lock, -1 when the calling thread already held it.
int qvmp_mt_enter(int code);
void qvmp_mt_leave(int token);
// Gives the lock up inside a call and returns the routine code to retake it
// with (below level 3 it only returns qvmp_current_routine).
int qvmp_mt_release(void);
// Release and retake: mode 0 at once, mode 1 yielding the processor between,
// mode 2 sleeping a microsecond between.  Nothing below level 3.
void qvmp_mt_yield(int mode);
// A pass of a blocking wait inside a call (a collective's sends and
// receives) that did not end it: at level 3, in a process with other
// threads, every 21st such pass (counted in *passes) gives the lock up and
// retakes it, as the polling waits do.  Another thread's collective on
// another communicator may be what this wait waits for in another process,
// whose own such thread waits for this process's: neither may keep its lock.
void qvmp_mt_let_in(int *passes);
// A polling wait past its spin: parks with the lock given up when due
// (qvmp/shm/wake.h: word, value as for qvmp_park_begin), else qvmp_mt_yield(1).
// Only at level 3.
void qvmp_mt_idle(const int32_t *word, int32_t value);
// Polling waits, called at level 3 with the lock held; they return with it
// held, 0 or the first error of the test.
int qvmp_mt_wait(MPI_Request *request, MPI_Status *status);
// qvmp_mt_wait for a request the caller has just started itself, whose
// handle needs no check.
int qvmp_mt_wait_own(MPI_Request *request, MPI_Status *status);
int qvmp_mt_waitall(int count, MPI_Request *requests, MPI_Status *statuses);
// Collective locks (re-entrant for their holder).  Taking one gives the
// global lock up between tries, so its holder can go on.
void qvmp_mt_comm_coll_lock(pthread_mutex_t *cs);
void qvmp_mt_comm_coll_unlock(pthread_mutex_t *cs);

// Settlement of the thread level around TMPI_Init and TMPI_Finalize.
int qvmp_mt_preinit(int from_init_thread);
int qvmp_mt_postinit(void);
int qvmp_mt_finalize(void);
int qvmp_mt_is_main_thread(void);
int qvmp_mt_trace_off(void);
int qvmp_mt_trace_on(void);
// A new array of the requests that Fortran handles stand for (null entries
// for handles that stand for none); null when it cannot be allocated.  The
// caller frees it with the site allocator.
MPI_Request *qvmp_mt_f2c_requests(int count, const MPI_Fint *handles);

// Blocked-time bookkeeping of the instrumentation around a release.
void qvmp_instrument_blk_save(double *saved);
void qvmp_instrument_blk_restore(double *saved);
}

// Retakes the lock released by qvmp_mt_release (level 3 only).
void qvmp_mt_regain(int saved);
// Threads in an outermost call at level 3, counting those that wait with the
// lock released (read it only while holding the lock).
int qvmp_mt_active_count(void);
// Threads waiting to take the global lock (to enter the library or to
// retake it after a release).
int qvmp_mt_lock_waiters(void);

// The polling wait of level 3: poll until done at the pace of the wait
// policy (qvmp/req/waitpolicy.h), with the global lock given up when it gives
// way.  A poll returns 0 or an error code and sets *done when the wait is
// over.  word, value: what a parked wait looks at once more before it
// sleeps (none: it wakes at the latest after the longest park).
typedef int (*qvmp_mt_poll_fn)(void *arg, int *done);
int qvmp_mt_poll(qvmp_mt_poll_fn poll, void *arg, const int32_t *word = nullptr, int32_t value = 0);

// MPI_MT_FLAGS: a list of words separated by single commas (ct, single, fun,
// serial, mult).  Prints what is wrong and returns -1 when the value is
// empty or holds anything else; otherwise 0, with the last level word in
// *level (-1 when none) and *progress set by ct.
int qvmp_mt_parse_flags(const char *value, int *level, int *progress);

// Collective locks: one re-entrant lock per collective or
// communicator-building routine (fixed slots 0..37) in every communicator
// and window, held in the communicator extension slot
// qvmp_comm_ext_mutex_idx.  The array is made on first use at level 3 (the
// caller holds the global lock) and freed with the communicator's slots.
constexpr int QVMP_NCOLL_LOCKS = 38;
void *qvmp_coll_locks_new(void);
void qvmp_coll_locks_free(void *locks);
pthread_mutex_t *qvmp_coll_lock_slot(qvmp_comm *obj, int slot);

// The steps of a collective entry around its implementation: with a token
// other than -1 and an object, take the slot at level 3 and pass the lockdown
// token at level 3 or under qvmp_mtmix.  On failure nothing is held and the
// code is returned.  *held is the lock to give back with qvmp_coll_leave.
int qvmp_coll_enter(int token, qvmp_comm *obj, int slot, pthread_mutex_t **held);
void qvmp_coll_leave(pthread_mutex_t *held);

// Records a successful collective or blocking call for the profile when the
// routine is the outermost one and its row is enabled.
void qvmp_mt_record(int code, const void *comm, int peer, const void *type, const long *count,
                    const void *extra);

namespace qvmp::mt {

// The routine in progress stepped out of for a while, and taken up again at
// the end of the scope.  At level 3 the calling thread, which holds the
// global lock for the routine (once), gives it up and takes it back with the
// same routine code; below level 3, where no lock is taken, only the claim
// of qvmp_current_routine is cleared meanwhile.  Either way what the routine
// keeps in the library's words (the communicator under construction, the
// argument checking; at level 3 the blocked-time mark and the outside
// tool's hooks) is saved and restored, so that calls made meanwhile, by this
// thread or another, are outermost calls of their own that leave the
// routine as it was.
class Released {
  public:
    Released();
    ~Released();
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;

  private:
    bool lock;
    int routine;
    MPI_Comm comm;
    int checking;
    bool blk = false;
    double blk_saved[2] = {0.0, 0.0};
};

// Whether application code called now runs with the routine stepped out of
// (CallOut): the calling thread is inside a routine (at level 3: holds the
// global lock for one) and is not freeing a record on the request engine's
// behalf, in the middle of a progress pass or of a collective step whose
// state is not ready for another thread (qvmp::neighbour::engine_frees).
// Such a free keeps the lock around the callbacks and through any wait they
// make (qvmp_mt_yield, qvmp_mt_idle and qvmp_mt_let_in give nothing up
// then).  The application's own waits and tests make no such free: they
// release what their requests dropped after the pass, with the lock given
// up (qvmp::neighbour::LastRefs).
bool may_call_out();

// Application code called from inside a routine: an attribute's copy or
// delete callback, an error handler.  The routine is stepped out of for the
// call (Released) whenever may_call_out, so that such code may wait for
// another thread of its process that is itself entering the library (an
// application lock both take), and the calls it makes are the application's
// own, as at any other time.  The caller leaves the records it works on
// consistent for calls made meanwhile by this thread or another, and looks
// up again afterwards whatever such a call may have moved.  User reduction
// operators keep the lock: they run in the middle of a collective step or
// of a progress pass (an accumulate applied for another process), where the
// engine's state is not ready for another thread, and may make no
// communication call.
class CallOut {
  public:
    // app false: the code called is the library's own (a predefined error
    // handler), and the routine stays as it is.
    explicit CallOut(bool app = true) : aside(app) {
        if (app && may_call_out()) out.emplace();
    }

  private:
    // the Fortran bindings' re-entry marks, set aside for the application's
    // code whatever the lock: its calls reach a profiling library
    fbind::OutCallsAside aside;
    std::optional<Released> out;
};

// The global lock given up around a wait for something outside the
// engine's passes (a socket of the dynamic-process protocols) and taken back
// with the same routine code, by the rule of the polling waits: a thread
// freeing a record on the engine's behalf (qvmp::neighbour::engine_frees)
// keeps the lock through the wait, as qvmp_mt_idle and qvmp_mt_yield do.
// Nothing below level 3.  give_up and retake toggle it within the scope;
// the end of the scope retakes it.
class OutsideWait {
  public:
    OutsideWait() { give_up(); }
    ~OutsideWait() { retake(); }
    OutsideWait(const OutsideWait &) = delete;
    OutsideWait &operator=(const OutsideWait &) = delete;
    void give_up();
    void retake();

  private:
    bool out = false;
    int saved = -1;
};

} // namespace qvmp::mt
