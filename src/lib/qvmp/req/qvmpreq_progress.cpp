// The progress loop: one pass over the transports, the blocking loop with
// its spin period, the walks over the active requests and the peers that
// receives wait for, and the periodic callback.
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/giveway.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/shm.h"
#include "qvmp/shm/wake.h"
#include "qvmp/state.h"
#include "qvmp/req/transport.h"


namespace {
using namespace qvmp;

int step_active(qvmp_req *r) {
    qvmp_proc *p = r->rq_proc;
    return qvmp_transport(p == eng().myproc ? QVMP_METHOD_SHM : peer::method(p)).step(r);
}

// A started shared-memory send queued behind its peer's order marker (the
// first send that found the mailbox full) has nothing to do until the marker
// moves on: its step would return at once.  Telling so here keeps a pass over
// a long queue of such sends (a window of nonblocking sends to one peer) to a
// few loads per request.
bool queued_behind_marker(const qvmp_req *r, const qvmp_engine &e) {
    if (r->rq_kind != RQ_KIND_SEND || r->rq_state != RQ_STARTED) return false;
    qvmp_proc *p = r->rq_proc;
    if (p == e.myproc || peer::method(p) != QVMP_METHOD_SHM) return false;
    qvmp_req *owner = peer::sendowner(p);
    return owner != nullptr && owner != r;
}

// A run of a peer's queued sends (qvmp_proc::queue_first .. queue_end) is
// stepped over whole: its sends stay consecutive on the active list, as the
// list only grows at its tail and a run member that leaves it drops the
// run (qvmp_reqrm).  The run is recorded and grown by the walk itself; its
// first send leaves it when it becomes the peer's marker and is stepped.
bool in_run(const qvmp_req *r) { return (r->rq_flags & RQ_INRUN) != 0; }

// r, queued behind its peer's marker, right after last (the previous
// request of the walk): joins or starts its peer's run.  Returns the
// request the walk goes on with.
qvmp_req *record_queued(qvmp_req *r, qvmp_req *last) {
    qvmp_proc *p = r->rq_proc;
    if (p->queue_first == r && p->queue_end != nullptr) return p->queue_end->rq_next;
    if (in_run(r)) return r->rq_next; // a member of a dropped run
    if (p->queue_first == nullptr) {
        p->queue_first = p->queue_end = r;
        r->rq_flags |= RQ_INRUN;
    } else if (p->queue_end == last && last != nullptr) {
        p->queue_end = r;
        r->rq_flags |= RQ_INRUN;
    }
    return r->rq_next;
}

// r is about to be stepped: when it belongs to its peer's run it leaves it,
// from the front (it has become the marker); from elsewhere the run is
// dropped.
void leave_run(qvmp_req *r) {
    r->rq_flags &= ~RQ_INRUN;
    qvmp_proc *p = r->rq_proc;
    if (p->queue_first != r) {
        p->queue_first = p->queue_end = nullptr;
    } else if (p->queue_end == r) {
        p->queue_first = p->queue_end = nullptr;
    } else {
        p->queue_first = r->rq_next;
    }
}

int advance_active() {
    qvmp_engine &e = eng();
    qvmp_req *head = &e.active;
    qvmp_req *r = head->rq_next;
    qvmp_req *last = nullptr; // the request visited before r, while still listed
    while (r != head) {
        qvmp_req *noted = r->rq_next;
        if (queued_behind_marker(r, e)) {
            qvmp_proc *p = r->rq_proc;
            qvmp_req *next = record_queued(r, last);
            last = next == noted ? r : p->queue_end;
            r = next;
            continue;
        }
        if (in_run(r)) leave_run(r);
        int rc = step_active(r);
        if (rc != 0) return rc;
        last = nullptr;
        if (r->rq_list == RQ_LIST_ACTIVE) {
            last = r;
            r = r->rq_next;
        } else if (noted == head || noted->rq_list == RQ_LIST_ACTIVE) {
            r = noted;
        } else {
            r = head->rq_next;
        }
    }
    return 0;
}

// Takes what peer p sent; wildcard for the walk of any-source receives.
int advance_proc(qvmp_proc *p, bool wildcard) {
    return qvmp_transport(peer::method(p)).poll_peer(p, wildcard);
}

// Wildcard receives with TCP peers poll up to MPI_TEST_COUNT entries of the
// process table (the start-up world) after its source cursor, skipping this
// process, entries no group holds and unusable ones; when fewer than all are
// polled the cursor moves on to the last one polled.
int advance_start_worlds() {
    qvmp_engine &e = eng();
    int n = e.nptable;
    if (n <= 0) return 0;
    int count = qvmp_test_count < n ? qvmp_test_count : n;
    int cursor = e.tcp_srccursor % n, last = cursor, polled = 0;
    for (int step = 1; step <= n && polled < count; step++) {
        int idx = (cursor + step) % n;
        qvmp_proc *p = e.ptable[idx];
        if (p == e.myproc || peer::refcount(p) == 0 || (peer::flags(p) & QVMP_PROC_DEAD)) continue;
        polled++;
        last = idx;
        int rc = advance_proc(p, true);
        if (rc != 0) {
            e.tcp_srccursor = idx;
            return rc;
        }
    }
    if (count < n) e.tcp_srccursor = last;
    return 0;
}

int advance_start() {
    qvmp_engine &e = eng();
    if (e.nanysrc == 0) {
        for (qvmp_proc *p = e.pend_back, *prev; p; p = prev) {
            prev = peer::pend_prev(p);
            int rc = peer::method(p) == QVMP_METHOD_SHM ? shm::drain(p) : advance_proc(p, false);
            if (rc != 0) return rc;
        }
        return 0;
    }
    // Any-source receives: peers whose messages only show when polled (TCP,
    // and RDMA in the RDMA-write envelope mode) are polled by the world walk.
    if (e.ntcp > 0 || (e.nrdma > 0 && qvmp_rdma_globals.mode == 0)) return advance_start_worlds();
    for (int i = 0; i < e.nshmpeers; i++) {
        int rc = shm::drain(e.shmpeers[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

void run_periodic() {
    qvmp_engine &e = eng();
    if (e.nperiodic == 0) return;
    uint64_t now = qvmp_citread();
    qvmp_periodic &p = e.periodic;
    if (now - p.last > static_cast<uint64_t>(p.interval) || now < p.last) {
        p.fn();
        p.last = now;
    }
}

// Posted receives that the device with its own matching serves: wildcard
// receives on communicators not all on shared memory, and receives from its
// peers (those it matched already left the posted list).
int advance_device() {
    qvmp_engine &e = eng();
    for (qvmp_req *r = e.posted.rq_next, *next; r != &e.posted; r = next) {
        next = r->rq_next;
        const bool any = r->rq_src == MPI_ANY_SOURCE;
        if (any ? (comm::flags(r->rq_comm) & QVMP_COMM_ALLSHM) != 0
                : !r->rq_proc || peer::method(r->rq_proc) != QVMP_METHOD_RDMA_MATCH)
            continue;
        int rc = qvmp_devrecv(r);
        if (rc != 0) return rc;
    }
    return 0;
}

int one_pass(int blocking, bool yield, bool &selected) {
    qvmp_engine &e = eng();
    int rc;
    if (e.ntcp > 0) {
        selected = true;
        if ((rc = qvmp_check_sock_ready(yield ? 1 : 0)) != 0) return rc;
    }
    if (qvmp_nactive > 0 && (rc = advance_active()) != 0) return rc;
    if ((e.nanysrc > 0 || e.npending > 0) && (rc = advance_start()) != 0) return rc;
    if (e.nshmpeers > 0 && shm::cancels_flagged(e.slice) && (rc = shm::serve_cancels()) != 0) return rc;
    if (e.ndevice > 0 && qvmp_nstart > 0 && (rc = advance_device()) != 0) return rc;
    if (e.nrdma > 0 && (rc = qvmp_rdma_progress(blocking)) != 0) return rc;
    if (e.ndaemon > 0 && (rc = qvmp_commdrecv()) != 0) return rc;
    run_periodic();
    return 0;
}
} // namespace

// Work of the RDMA transport that only a progress pass moves on: slots queued
// behind the peer's window or credits, arrived slots, device operations in
// flight.  A rank that waits on something else (a shared-memory flag of a
// collective) still has to pass on the credits its peers wait for.
static bool rdma_work_pending() {
    const qvmp_rdma_record &g = qvmp_rdma_globals;
    return g.npending || g.nwaiting || g.narrived || qvmp_rdma_nwaitpeers;
}

extern "C" int qvmp_progress_pending(void) {
    qvmp_engine &e = eng();
    return (qvmp_nactive || qvmp_nstart || e.npending || rdma_work_pending()) ? 1 : 0;
}

extern "C" int qvmp_progress_pending_nb(void) { return qvmp_nactive ? 1 : 0; }

extern "C" int qvmp_progress(int blocking) {
    qvmp_engine &e = eng();
    if (!qvmp_progress_pending() || e.guard) return 0;
    e.guard = 1;
    bool yield = false;
    uint64_t start = 0;
    // Only a blocking call looks at the spin period: a single pass ends
    // before it.
    int64_t spin = blocking ? qvmp_spin_period() : 0;
    if (e.yield_now) {
        yield = true;
        e.yield_now = 0;
    } else if (blocking && spin > 0) {
        start = qvmp_citread();
    }
    uint64_t last = start;
    int rc;
    for (;;) {
        bool selected = false;
        rc = one_pass(blocking, yield, selected);
        if (!blocking || rc != 0) break;
        if (yield && !selected) {
            double t0 = qvmp_instrument_on ? qvmp_wtime() : 0.0;
            qvmp_give_way();
            if (qvmp_instrument_on) qvmp_blktime += qvmp_wtime() - t0;
        }
        if (spin < 0) continue;
        if (spin == 0) {
            // Processors are shared: give way after a pass that moved
            // nothing.  One that moved something goes on at once, so that a
            // stream taken a fragment a pass (the daemon transport) does not
            // wait a give-way for every fragment.
            yield = !e.activity;
            e.activity = 0;
        } else if (e.activity) {
            e.activity = 0;
            yield = false;
            start = last = qvmp_citread();
        } else if (!yield) {
            uint64_t now = qvmp_citread();
            if (now <= start || now - start >= static_cast<uint64_t>(spin) ||
                qvmp_spin_descheduled(last, now))
                yield = true;
            last = now;
        }
    }
    e.guard = 0;
    return rc;
}

namespace {
double blk_clock() {
    if (qvmp_instrument_cpulock && qvmp_clockrate > 0)
        return static_cast<double>(qvmp_citread()) / static_cast<double>(qvmp_clockrate);
    return qvmp_wtime();
}

int word_wait_pass() { return qvmp_progress(0); }

// A word wait past its spin gives the processor away once, parking when the
// word's writer wakes its waiters (nudged); with the instrumentation
// recording, the time counts as blocked.
void word_wait_give_way(const int32_t *word, int32_t value, bool nudged) {
    double t0 = qvmp_instrument_on ? blk_clock() : 0.0;
    if (nudged) qvmp_wait_idle(word, value);
    else qvmp_give_way();
    if (qvmp_instrument_on) qvmp_blktime += blk_clock() - t0;
}

// The platform's word waits drive this engine while it has work.
const bool word_wait_set = (qvmp::wordwait::hooks = {.pending = qvmp_progress_pending,
                                                      .progress = word_wait_pass,
                                                      .give_way = word_wait_give_way},
                            true);
} // namespace

extern "C" int qvmp_add_ptr_to_adv(void (*fn)(void), int msec) {
    qvmp_engine &e = eng();
    if (e.nperiodic >= 1) return -1;
    if (msec == 0) return 0;
    e.periodic.fn = fn;
    e.periodic.interval = qvmp_clockrate / 1000 * msec;
    e.periodic.last = 0;
    e.nperiodic = 1;
    return 0;
}
