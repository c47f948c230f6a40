// The global lock of thread level 3, its release and retake inside waits,
// the polling waits and the collective locks.
//
// The lock is a re-entrant lock taken by spinning on a non-blocking try, so
// that no thread ever sleeps in the kernel on it: one word taken with an
// atomic exchange (acquire) and given back with a release store, and the
// owner's thread identity, which the holder writes after taking the word and
// clears before giving it back.  A thread that finds the word taken and
// itself as the owner already holds the lock; no other thread can ever read
// its own identity there.  Its depth (0 or 1) and qvmp_current_routine are
// plain words written only by the holder and read by the holder or a later
// taker, which the lock word's acquire and release order; the owner is read
// by other threads only to tell that it is not them, so no fence follows
// the taking.  A thread that already holds the lock for a routine (a nested
// call: the library calling its own entries, a user operator, or a callback
// run while the engine frees a record in the middle of a pass or of a
// collective step, which keeps the lock even through its waits) takes
// nothing more.  Attribute callbacks and error handlers run elsewhere with
// the lock given up (qvmp::mt::CallOut), so that their calls are outermost
// ones.
#include "qvmp/alloc.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/comm.h"
#include "qvmp/comm_build.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/giveway.h"
#include "qvmp/lockdown.h"
#include "qvmp/coll_entry.h"
#include "qvmp/mt.h"
#include "qvmp/mtlock.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/req.h"
#include "qvmp/req/waitpolicy.h"
#include "qvmp/shm/wake.h"
#include "qvmp_codes.h"

#include <atomic>
#include <ctime>
#include <sched.h>
#include <sys/single_threaded.h>

extern "C" {
int qvmp_threadlevel = MPI_THREAD_MULTIPLE;
int qvmp_mt = 1;
void (*qvmp_dlib_epilogue_fp)(int) = nullptr;
void (*qvmp_dlib_prologue_fp)(void) = nullptr;
}

namespace qvmp::mt {
constinit LockWords lock;
}

namespace {
using qvmp::mt::lock;
using qvmp::mt::take_alone;

// A process whose only thread is the caller has nobody to race for the
// word: a plain store takes it, without the exchange's full barrier that
// every entry would otherwise pay.  glibc clears __libc_single_threaded
// before a second thread exists, and the thread's creation orders the store
// before anything the new thread does.
bool try_take() {
    if (lock.word.load(std::memory_order_relaxed) != 0) return false;
    if (__libc_single_threaded) {
        lock.word.store(1, std::memory_order_relaxed);
        return true;
    }
    return lock.word.exchange(1, std::memory_order_acquire) == 0;
}

// Spins for the lock; after a burst of failed tries it lets the processor
// go once, so that on an oversubscribed machine the holder gets to run.
void spin_lock() {
    lock.waiting.fetch_add(1, std::memory_order_relaxed);
    for (unsigned tries = 1; !try_take(); tries++) {
        if ((tries & 63) == 0) sched_yield();
    }
    lock.waiting.fetch_sub(1, std::memory_order_relaxed);
}

// The thread that held the lock last and wants it again while other threads
// spin for it lets one of them have it first.  A wait gives the lock up
// between its polls and takes it again at once, long before a spinning
// thread sees the word free: without this it could keep the lock from them
// until its own wait ends, which may need one of them to run.  The lock is
// free meanwhile, so a spinning thread takes it as soon as it runs.
void let_waiter_first(pthread_t self) {
    if (!pthread_equal(lock.last.load(std::memory_order_relaxed), self) ||
        pthread_equal(lock.owner.load(std::memory_order_relaxed), self))
        return;
    for (unsigned tries = 1; lock.waiting.load(std::memory_order_relaxed) != 0 &&
                             pthread_equal(lock.last.load(std::memory_order_relaxed), self);
         tries++) {
        if ((tries & 63) == 0) sched_yield();
    }
}

// Takes the global lock for a routine: 0 when taken, 1 when the calling
// thread already held it for a routine.
[[gnu::noinline]] int mt_lock(int code) {
    if (qvmp_threadlevel != MPI_THREAD_MULTIPLE) qvmp_bug("mt_lock: not qvmp_mt");
    const pthread_t self = pthread_self();
    if (lock.waiting.load(std::memory_order_relaxed) != 0) let_waiter_first(self);
    if (!try_take()) {
        if (pthread_equal(lock.owner.load(std::memory_order_relaxed), self)) {
            if (qvmp_current_routine == -1) qvmp_bug("mt_lock: csect violation (2)");
            if (lock.depth != 1) qvmp_bug("mt_lock: csect violation (1)");
            return 1;
        }
        spin_lock();
    }
    if (++lock.depth != 1) qvmp_bug("mt_lock: csect violation (2)");
    if (qvmp_current_routine != -1) qvmp_bug("mt_lock: csect violation (3)");
    lock.owner.store(self, std::memory_order_relaxed);
    lock.last.store(self, std::memory_order_relaxed);
    qvmp_current_routine = code;
    return 0;
}

void sleep_microseconds(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}
} // namespace

extern "C" int qvmp_mt_enter(int code) {
    if (qvmp_threadlevel != MPI_THREAD_MULTIPLE) qvmp_bug("qvmp_mt_enter: not qvmp_mt");
    if (!take_alone(code) && mt_lock(code) == 1) return -1;
    lock.active++;
    return code;
}

extern "C" void qvmp_mt_leave(int token) { qvmp::mt::leave(token); }

extern "C" int qvmp_mt_release(void) {
    int saved = qvmp_current_routine;
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) qvmp::mt::release_routine();
    return saved;
}

void qvmp_mt_regain(int saved) {
    if (qvmp_threadlevel != MPI_THREAD_MULTIPLE) return;
    if (mt_lock(saved) != 0) qvmp_bug("mt_regain: mt_lock failed");
}

int qvmp_mt_active_count(void) { return lock.active; }

int qvmp_mt_lock_waiters(void) { return lock.waiting.load(std::memory_order_relaxed); }

qvmp::mt::Released::Released()
    : lock(qvmp_threadlevel == MPI_THREAD_MULTIPLE), comm(qvmp_current_comm),
      checking(qvmp_checkerr) {
    if (!lock) {
        routine = qvmp_current_routine;
        qvmp_current_routine = -1;
        return;
    }
    blk = qvmp_instrument_on != 0;
    if (blk) qvmp_instrument_blk_save(blk_saved);
    if (qvmp_dlib_epilogue_fp) qvmp_dlib_epilogue_fp(0);
    routine = qvmp_mt_release();
}

qvmp::mt::Released::~Released() {
    if (lock) {
        qvmp_mt_regain(routine);
        if (qvmp_dlib_prologue_fp) qvmp_dlib_prologue_fp();
        if (blk) qvmp_instrument_blk_restore(blk_saved);
    } else {
        qvmp_current_routine = routine;
    }
    qvmp_current_comm = comm;
    qvmp_checkerr = checking;
}

bool qvmp::mt::may_call_out() {
    if (qvmp::neighbour::engine_frees != 0) return false;
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) return held_once();
    return qvmp_current_routine != -1;
}

// A wait inside a free on the engine's behalf (a callback that such a free
// runs with the lock kept, making a call that waits) never gives the lock
// up: the pass or collective step that dropped the reference is not over,
// and another thread must not find its state half changed.  It only gives
// the processor way.
namespace {
bool keeps_lock() { return qvmp::neighbour::engine_frees != 0; }
} // namespace

void qvmp::mt::OutsideWait::give_up() {
    if (out || qvmp_threadlevel != MPI_THREAD_MULTIPLE || keeps_lock()) return;
    saved = qvmp_mt_release();
    out = true;
}

void qvmp::mt::OutsideWait::retake() {
    if (!out) return;
    qvmp_mt_regain(saved);
    out = false;
}

extern "C" void qvmp_mt_yield(int mode) {
    if (qvmp_threadlevel != MPI_THREAD_MULTIPLE) return;
    if (keeps_lock()) {
        if (mode == 1) qvmp_give_way();
        else if (mode == 2) sleep_microseconds(1);
        return;
    }
    qvmp::mt::Released r;
    if (mode == 1) qvmp_give_way();
    else if (mode == 2) sleep_microseconds(1);
}

extern "C" void qvmp_mt_let_in(int *passes) {
    if (qvmp_threadlevel != MPI_THREAD_MULTIPLE || __libc_single_threaded || ++*passes <= 20) return;
    *passes = 0;
    // Only a thread that holds the lock once gives it up (the library's own
    // progress calls may wait outside any call).
    if (!qvmp::mt::held_once() || keeps_lock()) return;
    qvmp_mt_yield(0);
}

extern "C" void qvmp_mt_idle(const int32_t *word, int32_t value) {
    if (qvmp_threadlevel != MPI_THREAD_MULTIPLE) return;
    if (!qvmp_park_due() || keeps_lock()) {
        qvmp_mt_yield(1);
        return;
    }
    if (!qvmp_park_begin(word, value)) return;
    qvmp::mt::Released r;
    qvmp_park_sleep();
}

namespace {
// The device's polling waits ask the thread support through its hooks.
const bool hooks_set = (qvmp::hooks::threads = {.active_count = qvmp_mt_active_count,
                                                 .lock_waiters = qvmp_mt_lock_waiters,
                                                 .idle = qvmp_mt_idle,
                                                 .yield = qvmp_mt_yield},
                        true);
} // namespace

// Every wait at level 3 polls at the pace of the wait policy
// (qvmp/req/waitpolicy.h): it spins while it is alone in the library and keeps
// its processor, and otherwise gives the global lock up and gives way on
// every miss (qvmp_mt_idle: parked on word when it is due, else yielding),
// so that neither another thread of this process nor a peer queued on the
// same processor waits a time slice for it.  While it spins, the lock is
// still given up once every 20 misses for a thread that wants in.
int qvmp_mt_poll(qvmp_mt_poll_fn poll, void *arg, const int32_t *word, int32_t value) {
    qvmp::wait::Pace pace;
    int passes = 0;
    for (;;) {
        int done = 0;
        if (int rc = poll(arg, &done)) return rc;
        if (done) return 0;
        pace.idle(word, value);
        qvmp_mt_let_in(&passes);
    }
}

namespace {
// The first poll of a wait runs the full test with its argument checks; the
// later polls see the same arguments and skip them.  A request the library
// started itself needs no check at all.
struct WaitOne {
    MPI_Request *request;
    MPI_Status *status;
    bool checked;
};
int poll_test(void *arg, int *done) {
    auto *w = static_cast<WaitOne *>(arg);
    if (w->checked) return qvmp_test_checked(w->request, done, w->status);
    w->checked = true;
    return TMPI_Test(w->request, done, w->status);
}

// top: the highest request still pending after the last poll, so that each
// poll of a long array starts there instead of at the end.
struct WaitAll {
    int count;
    MPI_Request *requests;
    MPI_Status *statuses;
    bool checked;
    int top;
};
int poll_testall(void *arg, int *done) {
    auto *w = static_cast<WaitAll *>(arg);
    if (w->checked) return qvmp_testall_checked(w->count, w->requests, done, w->statuses, &w->top);
    w->checked = true;
    return TMPI_Testall(w->count, w->requests, done, w->statuses);
}
} // namespace

extern "C" int qvmp_mt_wait(MPI_Request *request, MPI_Status *status) {
    WaitOne w{request, status, false};
    return qvmp_mt_poll(poll_test, &w);
}

// A request the library started itself that is complete already (a short
// send, a receive whose message was waiting) is finished at once, as the
// first poll would finish it, without entering the polling wait.
extern "C" int qvmp_mt_wait_own(MPI_Request *request, MPI_Status *status) {
    qvmp_req *r = *request;
    if (r != nullptr && r->rq_state == RQ_COMPLETE) return qvmp_reqfinish(request, status, -1, 1);
    WaitOne w{request, status, true};
    return qvmp_mt_poll(poll_test, &w);
}

extern "C" int qvmp_mt_waitall(int count, MPI_Request *requests, MPI_Status *statuses) {
    WaitAll w{count, requests, statuses, false, count - 1};
    return qvmp_mt_poll(poll_testall, &w);
}

extern "C" void qvmp_mt_comm_coll_lock(pthread_mutex_t *cs) {
    while (pthread_mutex_trylock(cs) != 0) qvmp_mt_yield(1);
}

extern "C" void qvmp_mt_comm_coll_unlock(pthread_mutex_t *cs) { pthread_mutex_unlock(cs); }

// ---- collective locks

namespace {
struct CollLocks {
    pthread_mutex_t slot[QVMP_NCOLL_LOCKS];
};
} // namespace

void *qvmp_coll_locks_new(void) {
    auto *locks = static_cast<CollLocks *>(QVMP_MALLOC(sizeof(CollLocks)));
    if (!locks) return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    for (auto &m : locks->slot) pthread_mutex_init(&m, &attr);
    pthread_mutexattr_destroy(&attr);
    return locks;
}

void qvmp_coll_locks_free(void *p) {
    auto *locks = static_cast<CollLocks *>(p);
    if (!locks) return;
    for (auto &m : locks->slot) pthread_mutex_destroy(&m);
    QVMP_FREE(locks);
}

pthread_mutex_t *qvmp_coll_lock_slot(qvmp_comm *obj, int slot) {
    if (!obj || slot < 0 || slot >= QVMP_NCOLL_LOCKS) return nullptr;
    if (qvmp_comm_ext_mutex_idx < 0 &&
        qvmp_comm_ext_new(obj, qvmp_coll_locks_free, &qvmp_comm_ext_mutex_idx) != 0)
        return nullptr;
    auto *locks = static_cast<CollLocks *>(qvmp_comm_ext_get(qvmp_comm_ext_mutex_idx, obj));
    if (!locks) {
        locks = static_cast<CollLocks *>(qvmp_coll_locks_new());
        if (!locks) return nullptr;
        if (qvmp_comm_ext_set(qvmp_comm_ext_mutex_idx, obj, locks) != 0) {
            qvmp_coll_locks_free(locks);
            return nullptr;
        }
    }
    return &locks->slot[slot];
}

int qvmp_coll_enter(int token, qvmp_comm *obj, int slot, pthread_mutex_t **held) {
    *held = nullptr;
    if (token == -1 || !obj) return 0;
    // a handle that names no live communicator or window takes no lock and
    // no token: the routine's implementation refuses it
    if (qvmp::coll::check_comm(obj) != 0) return 0;
    // The rebuilding duplication of high-availability mode takes neither:
    // the token would have to pass the members that are gone.
    if (qvmp_ha_rebuilds(obj)) return 0;
    bool level3 = qvmp_threadlevel == MPI_THREAD_MULTIPLE;
    // The lock keeps the process's threads' collectives on one communicator
    // apart; with no second thread (glibc clears __libc_single_threaded
    // before one exists) there is nobody to keep apart.
    if (level3 && !__libc_single_threaded) {
        pthread_mutex_t *cs = qvmp_coll_lock_slot(obj, slot);
        if (!cs) return QVMP_ERR_MALLOC;
        qvmp_mt_comm_coll_lock(cs);
        *held = cs;
    }
    if (level3 || qvmp_mtmix) {
        int rc = qvmp_lockdown(obj);
        if (rc != 0) {
            qvmp_coll_leave(*held);
            *held = nullptr;
            return rc;
        }
    }
    return 0;
}

void qvmp_coll_leave(pthread_mutex_t *held) {
    if (held) qvmp_mt_comm_coll_unlock(held);
}

void qvmp_mt_record(int code, const void *comm, int peer, const void *type, const long *count,
                    const void *extra) {
    if (!qvmp_instrument_on || qvmp_current_routine != code ||
        !qvmp_ifilter[qvmp_code_index(code)].enabled)
        return;
    qvmp_instrument_record(code, const_cast<void *>(comm), peer, const_cast<void *>(type), count,
                           const_cast<void *>(extra));
}
