// MPI_Recv and its blocking request path.
//
// For a peer on the same host the receive reads the peer's mailbox itself,
// spinning on it for up to the spin period, delivers a matching short message
// straight from the slot (one in a single fragment from the fragment), and
// moves every earlier entry that does not match into the store of unexpected
// messages, numbered as the engine's reader numbers them, so that the engine
// later finds them in their order of arrival.  It runs only when the engine's
// counts prove that nothing posted earlier must see that peer's traffic first.
// Everything else is a request driven by the progress engine until complete:
// one in the caller's storage polled with the global lock kept, or at thread
// level 3, for a receive that holds the lock for itself (waits_unlocked), a
// pooled one polled by the level's wait, which gives the lock up between
// polls; the inbox is then spun on only by a process's only thread, which has
// nobody to give the lock to.  This body is MPI_Recv's at every thread level;
// the entry takes the lock.
#include "pt2ptreq.h"

#include "qvmp/flags.h"
#include "qvmp/bytecopy.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/pt2pt.h"
#include "qvmp/state.h"
#include "qvmp/req/transport.h"
#include "qvmp/req/waitpolicy.h"
#include "qvmp/shm/wake.h"
#include "qvmp_codes.h"

#include <cstring>
#include <sys/single_threaded.h>

namespace {

using namespace qvmp::pt2pt;
namespace shw = qvmp::shw;

// Looks at the inbox between two readings of the counter: a few microseconds,
// well under the gap that shows the process was descheduled.
constexpr int SPIN_TESTS = 2000;
// Looks at a one-fragment message's fragment that its sender is still
// filling, before the receive leaves it to the engine.
constexpr int FRAGMENT_SPINS = 100000;

bool cached(MPI_Comm comm, int rank) {
    return qvmp_lastpeer.comm == comm && qvmp_lastpeer.rank == rank;
}

// The slot of the cached peer's next ring entry in its inbox mb (its sender's
// mark says whether it is there).
qvmp_slotimage *ring_head(qvmp_mailbox *mb) {
    return qvmp::shm::ring_head(qvmp_lastpeer.proc, mb, static_cast<uint32_t>(qvmp::eng().nenv));
}

bool has_entry(qvmp_mailbox *mb) {
    return shw::load(mb->fastbusy) != 0 || qvmp_ring_published(ring_head(mb), shw::load(mb->consumed));
}

// The receive as a pooled request, polled by the level's wait, which gives
// the global lock up between polls.
int recv_unlocked(void *buf, long count, MPI_Datatype dt, int source, int tag, MPI_Comm comm,
                  MPI_Status *status) {
    MPI_Request request = nullptr;
    if (int rc = qvmp_irecv_checked(buf, count, dt, source, tag, comm, &request)) return rc;
    return qvmp_mt_wait_own(&request, status);
}

// The request path.
int blkrecv(int source, MPI_Comm comm, MPI_Datatype dt, void *buf, long count, int tag,
            MPI_Status *status) {
    if (source != MPI_ANY_SOURCE &&
        (qvmp::peer::flags(qvmp::comm::proc(comm, source)) & QVMP_PROC_DEAD))
        return QVMP_ERR_PEER_EXITED;
    if (waits_unlocked()) return recv_unlocked(buf, count, dt, source, tag, comm, status);
    if (auto fast = qvmp::link::of_rank(comm, source).short_recv)
        if (int rc = fast(buf, count, dt, source, tag, comm, status); rc >= 0) return rc;
    LocalRequest lr;
    // Only reached after check_args has passed the arguments.
    int rc = qvmp_reqinit(buf, count, dt, source, tag, comm, RQ_KIND_RECV,
                          RQ_POLLED | RQ_ARGS_CHECKED, &lr.p);
    if (rc != 0) return rc;
    if ((rc = qvmp_reqstart(lr.p)) != 0) {
        qvmp_reqclean(lr.p);
        return rc;
    }
    if ((rc = qvmp::pt2pt::poll_until_complete(&lr.p)) != 0) {
        qvmp_reqclean(lr.p);
        return rc;
    }
    return qvmp_reqfinish(&lr.p, status, -1, 1);
}

// Waits for an entry in the inbox: true when one is there, false when the
// receive must go to the engine (the engine's yield-now flag then says
// whether the spin period has been spent).
bool wait_for_entry(qvmp_mailbox *mb) {
    int64_t spin = qvmp_spin_period();
    if (spin == 0 || qvmp_nactive > 0 || qvmp_nstart > 0) {
        if (has_entry(mb)) return true;
        qvmp::eng().yield_now = spin == 0 ? 1 : 0;
        return false;
    }
    uint32_t consumed = shw::load(mb->consumed);
    const qvmp_slotimage *head = ring_head(mb);
    // The spin of the wait policy: it ends where the process loses its
    // processor too, and the engine's wait gives way from there.
    qvmp::wait::Pace pace;
    for (;;) {
        for (int n = SPIN_TESTS; --n > 0;)
            if (shw::load(mb->fastbusy) != 0 || qvmp_ring_published(head, consumed)) return true;
        if (!pace.spinning()) {
            qvmp::eng().yield_now = 1;
            return false;
        }
    }
}

// Gives the entry's slot back to the sender.  A sender waits for a slot
// only with its ring full; where this process's waits park, the sender's may
// have parked for it and is woken.  Elsewhere the wake-up and its fence are
// spared on the way to the reply.
void release(qvmp_mailbox *mb, qvmp_slotimage *slot) {
    if (slot == &mb->fast) {
        shw::store(mb->fastbusy, 0);
    } else {
        uint32_t n = static_cast<uint32_t>(qvmp::eng().nenv);
        shw::store(mb->rindex, qvmp_ring_add(shw::load(mb->rindex), 1, n));
        shw::store(mb->consumed, shw::load(mb->consumed) + 1);
    }
    if (qvmp_park_due()) qvmp::wake::nudge(qvmp_lastpeer.proc);
}

// Files a non-matching entry in the store.  0, or 144 with the entry left in
// the mailbox and the peer's counter untouched.
int store_entry(const qvmp_slotimage *slot) {
    qvmp_env *e = nullptr;
    if (qvmp_bufenv_get(&e) != 0) {
        qvmp_printf("qvmp_bufblkalloc() failed");
        return QVMP_ERR_MALLOC;
    }
    qvmp::shm::env_copy(slot, e);
    e->env_proc = qvmp_lastpeer.proc;
    e->env_seq = *qvmp_lastpeer.recvseq;
    if (qvmp_bufadd(e, nullptr, 1) == nullptr) {
        qvmp_bufenv_put(e);
        return QVMP_ERR_MALLOC;
    }
    ++*qvmp_lastpeer.recvseq;
    return 0;
}

enum class Taken { delivered, engine, failed };

// Delivers a matching entry into the user's buffer.  Taken::engine leaves the
// entry for the engine (too long for the buffer or the slot, a synchronous
// entry without a usable acknowledgement byte).
Taken deliver(qvmp_mailbox *mb, qvmp_slotimage *slot, void *buf, long count, MPI_Datatype dt,
              MPI_Status *status, int *rc) {
    bool sync = (slot->env_flags & ENV_ACK) != 0;
    int ack = sync ? slot->env_ackslot : -1;
    // The acknowledgement index comes from the peer: only a byte of the
    // mailbox's own 256 is ever written.
    if (sync && (ack < 0 || ack >= QVMP_NACKSLOTS)) return Taken::engine;
    long len = qvmp_env_length(slot);
    long capacity = count * qvmp::dt::size(dt);
    // A length out of range is the engine's reader's to report.
    if (len < 0 || (len > 0 && len > capacity)) return Taken::engine;
    // Past the short limit, a message whole in one fragment, which its
    // sender fills right after the envelope goes (the fragment's offset is
    // checked there); any other, or one whose fragment stays unfilled, is
    // the engine's.
    const void *data = slot->env_inline;
    if (len > qvmp_shmset.shortlimit &&
        !(data = qvmp::shm::whole_fragment(slot, qvmp_lastpeer.proc, len, FRAGMENT_SPINS)))
        return Taken::engine;
    if (len > 0) {
        if (qvmp::dt::contig(dt)) {
            if (buf == nullptr) {
                *rc = QVMP_ERR_BUFFER;
                return Taken::failed;
            }
            qvmp::copy_short(buf, data, static_cast<size_t>(len));
        } else {
            int n = qvmp::neighbour::unpack(data, len, buf, count, dt, qvmp_lastpeer.proc);
            if (n < 0) {
                *rc = QVMP_ERR_BUFFER;
                return Taken::failed;
            }
            if (n > len) qvmp_bug("QVMP_UNPACK: nret %d > len %d", n, static_cast<int>(len));
        }
    }
    if (status) {
        status->st_count = len;
        status->st_cancelled = 0;
        status->MPI_SOURCE = slot->env_src;
        status->MPI_TAG = slot->env_tag;
    }
    if (sync) {
        qvmp::shm::back_inbox(qvmp_lastpeer.proc, sizeof(qvmp_mailbox));
        shw::store8(mb->ackslots[ack], ACK_DONE);
    }
    if (data != slot->env_inline) qvmp::shm::whole_fragment_done(data, qvmp_lastpeer.proc);
    release(mb, slot);
    // The sender of a synchronous message waits for its acknowledgement.
    if (sync) qvmp::wake::nudge(qvmp_lastpeer.proc);
    ++*qvmp_lastpeer.recvseq;
    *rc = 0;
    return Taken::delivered;
}

// Reads the cached peer's inbox until the matching entry is delivered or the
// receive must go to the engine.  -1: go to the engine.
// With spin false only what the inbox holds already is read.
int receive_direct(void *buf, long count, MPI_Datatype dt, int source, int tag, MPI_Comm comm,
                   MPI_Status *status, int cls, bool spin = true) {
    qvmp_mailbox *mb = qvmp_lastpeer.inbox;
    qvmp::shm::back_inbox(qvmp_lastpeer.proc, QVMP_MAILBOX_THROUGH_FAST);
    int cid = qvmp::comm::cid(comm);
    for (;;) {
        if (spin ? !wait_for_entry(mb) : !has_entry(mb)) return -1;
        // The busy word is read again after the ring's mark: an entry in the
        // fast slot is older than any in the ring, and the sender set the
        // busy word before it posted anything later, so once a ring entry is
        // seen a busy fast slot is seen too and is taken first.
        qvmp_slotimage *slot = shw::load(mb->fastbusy) ? &mb->fast : ring_head(mb);
        if (slot != &mb->fast)
            qvmp::shm::warm_inbox(qvmp_lastpeer.proc, mb, static_cast<uint32_t>(qvmp::eng().nenv));
        qvmp_slot_prefetch(slot, qvmp_env_length(slot));
        // Cancel requests and replies are the engine's reader's to answer.
        if (slot->env_flags & (ENV_CANCEL | ENV_CANCELREPLY)) return -1;
        bool match = (tag == MPI_ANY_TAG || slot->env_tag == tag) && slot->env_src == source &&
                     slot->env_cid == cid && (slot->env_flags & ENV_CLASS_MASK) == cls;
        if (match) {
            int rc = 0;
            switch (deliver(mb, slot, buf, count, dt, status, &rc)) {
            case Taken::delivered:
            case Taken::failed:
                return rc;
            case Taken::engine:
                return -1;
            }
        }
        if (int rc = store_entry(slot)) return rc;
        release(mb, slot);
    }
}

// Whether the receive may read the peer's mailbox itself; refills the cache.
bool direct_allowed(int source, MPI_Comm comm) {
    if (qvmp_nactive > 0 || qvmp_nstart > 0) {
        qvmp_proc *p = qvmp::comm::proc(comm, source);
        if (qvmp::eng().nanysrc > 0 || qvmp::peer::nrecv(p) > 0) return false;
    }
    if (!cached(comm, source)) {
        qvmp_proc *p = qvmp::comm::proc(comm, source);
        if (p == qvmp::eng().myproc || !qvmp::link::shm(p)) return false;
        qvmp_lastpeer_fill(comm, source, p);
    }
    return !(qvmp::peer::flags(qvmp_lastpeer.proc) & QVMP_PROC_DEAD);
}

} // namespace

extern "C" int TMPI_LONG_Recv(void *buf, long count, MPI_Datatype dt, int source, int tag,
                              MPI_Comm comm, MPI_Status *status) {
    qvmp::ImplFrame f(MPI_RECV_CODE);
    if (int rc = check_args(buf, count, dt, source, tag, comm, Dir::recv))
        return f.leave(comm, rc);
    if (source == MPI_PROC_NULL) {
        if (status) qvmp::status::set_proc_null(status);
        return f.leave(comm, 0);
    }
    if (source != MPI_ANY_SOURCE && !rank_in_range(source, comm))
        return f.leave(comm, QVMP_ERR_RANK);
    // The source asked for: a wildcard receive that goes to the engine
    // matches any sender, the process itself included.
    const int asked = source;

    int cls = class_word(comm);
    int cid = qvmp::comm::cid(comm);
    bool outstanding = qvmp_nactive > 0 || qvmp_nstart > 0;
    int rank = -1;
    bool direct = false;
    if (source != MPI_ANY_SOURCE) {
        qvmp_proc *p = qvmp::comm::proc(comm, source);
        // Contiguous data from a peer of a device with its own matching (whose
        // messages never wait in the store): the device's blocking transfer.
        // A receive that waits with the global lock given up takes the
        // request path instead.
        if (auto xfer = qvmp::link::xfer(p); xfer && qvmp::dt::contig(dt) && !waits_unlocked())
            return f.leave(comm, xfer(buf, count, dt, source, tag, comm, -1, status));
        if (qvmp::peer::nbufenv(p) > 0) {
            // A stored message may match: the engine takes it from the store.
            if (qvmp_buffind(cid, source, tag, cls, nullptr, &rank))
                return f.leave(comm, blkrecv(source, comm, dt, buf, count, tag, status));
        } else if (!outstanding && cached(comm, source)) {
            direct = !(qvmp::peer::flags(qvmp_lastpeer.proc) & QVMP_PROC_DEAD);
        }
    } else {
        if (qvmp::eng().store.total > 0 &&
            qvmp_buffind(cid, MPI_ANY_SOURCE, tag, cls, nullptr, &rank))
            return f.leave(comm, blkrecv(source, comm, dt, buf, count, tag, status));
        // Only the other process of a two-process intracommunicator is read
        // directly.
        if ((comm->flags & QVMP_COMM_INTER) || qvmp::comm::size(comm) != 2)
            return f.leave(comm, blkrecv(source, comm, dt, buf, count, tag, status));
        source = 1 - qvmp::comm::rank(comm);
    }
    if (!direct) direct = direct_allowed(source, comm);
    // With fault tolerance on, the request's start also judges the
    // communicator's state: the request path receives.
    if (direct && !qvmp::neighbour::hamode()) {
        // Only a process's only thread, or one that keeps the lock anyway,
        // spins on the inbox holding the lock; glibc clears
        // __libc_single_threaded before a second thread exists.
        const bool spin = __libc_single_threaded || !waits_unlocked();
        int rc = receive_direct(buf, count, dt, source, tag, comm, status, cls, spin);
        if (rc >= 0) return f.leave(comm, rc);
    }
    return f.leave(comm, blkrecv(asked, comm, dt, buf, count, tag, status));
}
