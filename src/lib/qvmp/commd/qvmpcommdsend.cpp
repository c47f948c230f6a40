// Daemon-forwarded transport, sending side: the daemon area of this process,
// the queue operations, building a fragment from a request and the send step.
#include "qvmp/commd/commd.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/shm.h"

#include <atomic>
#include <cstring>
#include <vector>

using namespace qvmp::ctl;

namespace {
using namespace qvmp;

// Installed through qvmp_commd_use. The helpers below read it directly without testing area_set,
// which is why qvmp_commdsend calls qvmp_commd_current first.
qvmp_commd_area area;
bool area_set = false;
// The bytes from the start of each slot of the area's pool that this process
// has backed, by index.
std::vector<uint16_t> slot_backed;

// The state is set before qvmp_reqdone runs, and its result becomes the result of the send step.
int complete(qvmp_req *r, const char *caller) {
    eng().activity = 1;
    r->rq_state = RQ_COMPLETE;
    return qvmp_reqdone(r, caller);
}

std::atomic_ref<uint32_t> qword(char *q, size_t off) { return shared_word(q, off); }

// A queue whose words do not fit the pool cannot be used safely.
int bad_queue(const char *q, const char *what, uint32_t v) {
    qvmp_printf("daemon %s queue: %s %u out of range (capacity %u, pool of %zu slots)",
                q == area.outq ? "outbound" : "inbound", what, v, getu32(q, Q_CAPACITY), area.slots);
    return -1;
}

// A capacity larger than the pool is turned into 0, which makes the callers' range checks refuse
// the queue. With 64 slots and a capacity word of 100, a free count of 1 fails in
// qvmp_commd_getfrag because 1 > 0, and qvmp_commd_fragput refuses any count.
uint32_t capacity(const char *q) {
    uint32_t c = getu32(q, Q_CAPACITY);
    return c <= area.slots ? c : 0;
}

void set_block(qvmp_fraghdr &h, bool source, const qvmp_proc *p) {
    std::memcpy(source ? h.src_addr : h.dst_addr, p->addr, 16);
    (source ? h.src_pid : h.dst_pid) = p->pid;
}

// The destination of a one-sided request: the target process of the
// communicator.
qvmp_proc *target_of(qvmp_req *r) {
    qvmp_proc *p = req_peerproc(r, r->rq_src);
    if (!p) qvmp_bug("qvmp_commdsend: one-sided target rank %d outside the communicator", r->rq_src);
    return p;
}

// The cancel flags are tested before the state, so they decide the type whatever step the request
// is in. *dest changes only for one-sided requests; otherwise the caller's default, rq_proc,
// stands.
uint32_t fragment_type(qvmp_req *r, qvmp_proc **dest) {
    const uint64_t f = r->rq_flags;
    const bool daemon = f & RQ_DAEMON;
    auto flagwords = [f]() { return static_cast<unsigned>(f & 0xffffffffu); };
    if (f & RQ_CANCELMSG) return FRAG_CANCEL;
    if (f & RQ_CANCELREPLY) {
        if (r->rq_word == 1) return FRAG_CANCEL_YES;
        if (r->rq_word == 0) return FRAG_CANCEL_NO;
        qvmp_bug("qvmp_commdsend: wrong cancel yes/no value");
    }
    switch (r->rq_state) {
    case RQ_STARTED:
        if (daemon) {
            if (f & RQ_SPAWNMSG) return FRAG_SPAWN;
            const struct {
                uint64_t flag;
                uint32_t type;
            } os[] = {{RQ_OS_LOCK, FRAG_OS_LOCK}, {RQ_OS_UNLOCK, FRAG_OS_UNLOCK}, {RQ_OS_GET, FRAG_OS_GET},
                      {RQ_OS_PUT, FRAG_OS_PUT}};
            // The first matching row wins if several of these flags are set.
            for (const auto &row : os)
                if (f & row.flag) {
                    *dest = target_of(r);
                    return row.type;
                }
            qvmp_bug("qvmp_commdsend(1): Unknown request type to send: %x", flagwords());
        }
        // With a payload of 1000, a message of 1000 bytes goes as FRAG_EAGER and one of 1001 as
        // FRAG_ENVACK. A synchronous send is FRAG_ENVACK at any length, because it has to wait for
        // the acknowledgement.
        return (r->rq_len > static_cast<long>(area.payload) || (f & RQ_SYNC)) ? FRAG_ENVACK : FRAG_EAGER;
    case RQ_BODY:
        // Among daemon requests only get and put have body fragments; any other kind ends in
        // qvmp_bug.
        if (daemon) {
            for (auto [flag, type] : {std::pair{RQ_OS_GET, FRAG_OS_GET}, std::pair{RQ_OS_PUT, FRAG_OS_PUT}})
                if (f & flag) {
                    *dest = target_of(r);
                    return type;
                }
            qvmp_bug("qvmp_commdsend(2): Unknown request type to send: %x", flagwords());
        }
        return FRAG_EAGER;
    default: qvmp_bug("qvmp_commdsend(3): Unknown request state to send: %d", r->rq_state);
    }
}

// Builds and queues one fragment of the request: 1 queued, 0 no free slot,
// -1 a queue could not be used.
int commd_fillfrag(qvmp_req *r) {
    // Returning here leaves the request untouched, so the same step can simply be tried again
    // later.
    if (qword(area.outq, Q_FREE).load(std::memory_order_acquire) == 0) return 0;
    uint32_t idx = 0;
    int got = qvmp_commd_getfrag(area.outq, area.outfree, &idx);
    // 0 is still possible after the test above, since another process may take the last slot
    // before the lock is obtained.
    if (got <= 0) return got;
    qvmp_proc *dest = r->rq_proc;
    if (r->rq_len < 0 || r->rq_len > QVMP_MSG_MAXLEN)
        qvmp_bug("daemon transport: a message of %ld bytes cannot be carried (at most %ld)", r->rq_len,
                 QVMP_MSG_MAXLEN);
    char *slot = nullptr;
    qvmp_fraghdr h;
    h.total = r->rq_len;
    h.cid = r->rq_cid;
    h.rank = r->rq_myrank;
    h.tag = r->rq_mtag;
    h.msgclass = r->rq_class;
    if (r->rq_kind == RQ_KIND_RECV && r->rq_state == RQ_ACKSTEP) {
        // The acknowledgement asks for the part of the message the receive
        // keeps: the sender's body ends there.
        h.type = FRAG_ACK;
        slot = qvmp_commd_slot_out(idx, FRAG_HEADER);
        // The sender finds its own request again through sreq, and rreq tells it which receive the
        // body belongs to.
        h.sreq = r->rq_replyreq;
        h.rreq = qvmp_req_handle(r);
        h.total = (r->rq_flags & RQ_DAEMON) ? 0 : qvmp_commd_body_end(r);
    } else {
        h.type = fragment_type(r, &dest);
        long left = r->rq_len - r->rq_x.done;
        // Each fragment carries at most one payload: 2500 bytes with a payload of 1000 go as 1000,
        // 1000 and 500. An empty message still sends a fragment, with n at 0.
        long n = left < static_cast<long>(area.payload) ? left : static_cast<long>(area.payload);
        if (r->rq_len == 0 || n < 0) n = 0;
        slot = qvmp_commd_slot_out(idx, FRAG_HEADER + static_cast<size_t>(n));
        char *out = slot + FRAG_HEADER;
        if (n > 0) {
            // Contiguous or packed data is addressed by rq_x.done. Other layouts go through
            // dtchunk, which keeps its own position in the request, so a short count would put the
            // two out of step and is treated as fatal.
            if (dt::contig(r->rq_dtype) || (r->rq_flags & RQ_PACKED)) {
                std::memcpy(out, static_cast<char *>(r->rq_data) + r->rq_x.done, static_cast<size_t>(n));
            } else if (neighbour::dtchunk(r, out, n, 0) != n) {
                qvmp_bug("qvmp_commdsend: qvmp_dtchunk() error");
            }
        }
        h.payload = static_cast<uint32_t>(n);
        r->rq_x.done += n;
        bool more = r->rq_x.done < r->rq_len;
        // The last fragment carries rq_replyreq, if set, in place of this request's own handle. In
        // the 2500-byte example the first two fragments name this request and the third names
        // rq_replyreq.
        h.sreq = (!more && r->rq_replyreq) ? r->rq_replyreq : qvmp_req_handle(r);
        h.rreq = r->rq_peerreq;
    }
    set_block(h, true, eng().myproc);
    set_block(h, false, dest);
    // Payload and header must both be in the slot before qvmp_commd_fragput publishes its index,
    // because the reader may take it from then on.
    qvmp_fraghdr_encode(h, slot);
    uint32_t *pair = qvmp_commd_pair();
    return qvmp_commd_fragput(area.outq, Q_QUEUED, area.outqueued, idx, &pair[0], 1) == 0 ? 1 : -1;
}
} // namespace

int qvmp_commd_setup(void) {
    if (!qvmp_shmem.outq || !qvmp_shmem.inq || !qvmp_shmem.pool || !qvmp_shmem.pairs || !qvmp_shmem.hosts) {
        qvmp_printf("daemon transport: the control segment has no daemon area");
        return -1;
    }
    qvmp_commd_area a;
    a.outq = static_cast<char *>(qvmp_shmem.outq);
    a.inq = static_cast<char *>(qvmp_shmem.inq);
    a.outfree = qvmp_shmem.outfree;
    a.outqueued = qvmp_shmem.outqueued;
    a.infree = qvmp_shmem.infree;
    a.inqueued = qvmp_shmem.inqueued;
    a.pool = static_cast<char *>(qvmp_shmem.pool);
    a.slots = qvmp_shmem.pool_slots;
    a.pairs = static_cast<char *>(qvmp_shmem.pairs);
    a.payload = getu32(qvmp_shmem.ctl, FRAG_PAYLOAD);
    a.ack_threshold = get32(qvmp_shmem.hosts, H_ACK_THRESHOLD);
    a.flow_limit = get32(qvmp_shmem.hosts, H_FLOW_LIMIT);
    // A flow limit below the credit threshold would stop a sender before it had sent enough
    // fragments to reach the threshold. The local rank is checked because qvmp_commd_pair uses it
    // as an index.
    if (a.payload == 0 || a.payload > FRAG_DEFAULT_PAYLOAD || a.ack_threshold < 1 ||
        a.flow_limit < a.ack_threshold || qvmp_launch.mylrank < 0 || qvmp_launch.mylrank >= qvmp_launch.np) {
        qvmp_printf("daemon transport: fragment payload %u (at most %u), credit threshold %d and flow "
                    "limit %d (at least the threshold), local rank %d cannot be used",
                    a.payload, FRAG_DEFAULT_PAYLOAD, a.ack_threshold, a.flow_limit, qvmp_launch.mylrank);
        return -1;
    }
    // Installed only after all checks pass, so a failed setup leaves the current area as it was.
    qvmp_commd_use(a);
    return 0;
}

// Backing records start again from zero for the new pool. An area with a null pool counts as
// unset, so the next qvmp_commd_current runs the setup again.
void qvmp_commd_use(const qvmp_commd_area &a) {
    area = a;
    area_set = a.pool != nullptr;
    slot_backed.assign(a.slots, 0);
}

// Call this before writing to the slot, with the full number of bytes to be written, header
// included. The recorded extent goes into qvmp_shm_back_front and its result replaces it.
char *qvmp_commd_slot_out(uint32_t index, size_t bytes) {
    char *slot = qvmp_commd_slot(index);
    if (index < slot_backed.size())
        slot_backed[index] = static_cast<uint16_t>(
            qvmp_shm_back_front(slot, slot_backed[index], bytes, "a daemon fragment (pool slot %u)", index));
    return slot;
}

// Sets the area up on first use. A failed setup ends in qvmp_bug, so callers need no error path.
const qvmp_commd_area &qvmp_commd_current(void) {
    if (!area_set && qvmp_commd_setup() != 0) qvmp_bug("Cannot use the daemon transport");
    return area;
}

uint32_t *qvmp_commd_pair(void) {
    return reinterpret_cast<uint32_t *>(qvmp_commd_current().pairs + PAIR_STRIDE * size_t(qvmp_launch.mylrank));
}

// Fields are stored one by one at fixed offsets, which keeps the slot's layout independent of how
// the compiler pads qvmp_fraghdr. Only the header is written; the payload is the caller's part.
void qvmp_fraghdr_encode(const qvmp_fraghdr &h, void *slot) {
    char *s = static_cast<char *>(slot);
    put32(s, F_TYPE, static_cast<int32_t>(h.type));
    put32(s, F_PAYLOAD, static_cast<int32_t>(h.payload));
    std::memcpy(s + F_SRC_ADDR, h.src_addr, 16);
    put64(s, F_SRC_PID, h.src_pid);
    std::memcpy(s + F_DST_ADDR, h.dst_addr, 16);
    put64(s, F_DST_PID, h.dst_pid);
    put64(s, F_SENDER_REQ, static_cast<int64_t>(h.sreq));
    put64(s, F_RECEIVER_REQ, static_cast<int64_t>(h.rreq));
    put64(s, F_TOTAL_LEN, h.total);
    put32(s, F_RANK, h.rank);
    put32(s, F_TAG, h.tag);
    put64(s, F_CID, h.cid);
    put32(s, F_CLASS, static_cast<int32_t>(h.msgclass));
}

// Returns 1 with *index set, 0 if no slot is free, or -1 on failure; *index is untouched unless 1
// is returned. The free array is used as a stack: with a count of 5, entry 4 is taken and the
// count becomes 4.
extern "C" int qvmp_commd_getfrag(char *q, uint32_t *free_array, uint32_t *index) {
    auto count = qword(q, Q_FREE);
    if (count.load(std::memory_order_acquire) == 0) return 0;
    if (qvmp_ctl_lock(q + Q_LOCK) != 0) {
        qvmp_printf("qvmp_commd_getfrag(): lock failed");
        return -1;
    }
    int rc = 0;
    // Read again under the lock, as the count may have changed since the test above. It is checked
    // against the capacity before it is used as an array index.
    uint32_t n = count.load(std::memory_order_relaxed);
    if (n > capacity(q)) {
        rc = bad_queue(q, "free count", n);
    } else if (n > 0) {
        uint32_t idx = std::atomic_ref<uint32_t>(free_array[n - 1]).load(std::memory_order_relaxed);
        // A bad index is reported with the count unchanged, so the entry stays in the array.
        if (idx >= area.slots) {
            rc = bad_queue(q, "free slot index", idx);
        } else {
            *index = idx;
            std::atomic_thread_fence(std::memory_order_seq_cst);
            count.store(n - 1, std::memory_order_release);
            rc = 1;
        }
    }
    qvmp_ctl_unlock(q + Q_LOCK);
    return rc;
}

// Appends index to the array whose count lies at count_off, which serves both the free and the
// queued list. counter may be null; a negative amount lowers it through unsigned wraparound.
extern "C" int qvmp_commd_fragput(char *q, size_t count_off, uint32_t *array, uint32_t index, uint32_t *counter,
                             int amount) {
    if (qvmp_ctl_lock(q + Q_LOCK) != 0) return -1;
    auto count = qword(q, count_off);
    uint32_t n = count.load(std::memory_order_relaxed);
    // The count is also the next position to write, so it must stay below the capacity: with a
    // capacity of 8, a count of 7 fills entry 7 and a count of 8 is refused.
    if (n >= capacity(q)) {
        qvmp_ctl_unlock(q + Q_LOCK);
        return bad_queue(q, count_off == Q_FREE ? "free count" : "queued count", n);
    }
    std::atomic_ref<uint32_t>(array[n]).store(index, std::memory_order_relaxed);
    if (counter) std::atomic_ref<uint32_t>(*counter).fetch_add(static_cast<uint32_t>(amount));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The count is raised last, with release order, so a reader that acquires the new value also
    // sees the entry and the raised counter.
    count.store(n + 1, std::memory_order_release);
    qvmp_ctl_unlock(q + Q_LOCK);
    // A fragment queued or a slot given back: the relay's work.
    wake_launcher(qvmp_shmem.ctl);
    return 0;
}

// Closes the gap by moving later entries down, which keeps their order: removing position 1 from
// 4, 7, 9 leaves 4, 9. No lock is taken here, so the caller must keep other writers out, and pos
// must be below *count.
extern "C" int qvmp_commd_fragremove(uint32_t *count, uint32_t *array, uint32_t pos) {
    auto c = std::atomic_ref<uint32_t>(*count);
    uint32_t n = c.load(std::memory_order_relaxed);
    for (uint32_t i = pos; i + 1 < n; i++)
        std::atomic_ref<uint32_t>(array[i]).store(std::atomic_ref<uint32_t>(array[i + 1]).load(std::memory_order_relaxed),
                                                  std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    c.store(n - 1, std::memory_order_release);
    return 0;
}

// Queues at most one fragment per call. 0 also covers a request that is waiting or only partly
// sent, so the caller has to call again; a queue failure gives -1.
extern "C" int qvmp_commdsend(qvmp_req *r) {
    qvmp_commd_current();
    qvmp_proc *p = r->rq_proc;
    const bool daemon = r->rq_flags & RQ_DAEMON;
    const bool starting = r->rq_state == RQ_STARTED;
    if (!daemon) {
        // The owner is the request whose first fragment is still held back for this process. Other
        // starting requests wait behind it, so a later message cannot overtake it; requests past
        // their first fragment are not held.
        qvmp_req *&owner = peer::sendowner(p);
        if (owner && owner != r && starting) return 0;
        // With a flow limit of 8, a fragment may go while ncredit is 7; that raises it to 8 and
        // the next call waits. Daemon requests are neither counted nor limited.
        if (p->ncredit >= area.flow_limit) {
            if (starting) owner = r;
            return 0;
        }
    }
    int rc = commd_fillfrag(r);
    if (rc < 0) return -1;
    if (rc == 0) {
        // Claiming ownership here keeps this message's place when no slot is free.
        if (starting && !daemon) peer::sendowner(p) = r;
        return 0;
    }
    eng().activity = 1;
    if (!daemon) {
        // Counted only once the fragment is really queued, and acknowledgements count too.
        p->ncredit++;
        if (starting) peer::sendowner(p) = nullptr;
    }
    switch (r->rq_state) {
    case RQ_STARTED:
        // A message that fitted into its first fragment and is not synchronous completes without
        // hearing from the receiver. Everything else is parked until the acknowledgement.
        if (r->rq_x.done == r->rq_len && !(r->rq_flags & RQ_SYNC)) {
            r->rq_flags |= RQ_EAGERDONE;
            return complete(r, "qvmp_commdsend");
        }
        qvmp_req_to_recvwait(r, p);
        r->rq_state = RQ_ACKSTEP;
        return 0;
    case RQ_ACKSTEP:
        // A receive that already holds everything up to the body end completes as soon as its
        // acknowledgement is queued; otherwise it waits for the body.
        if (r->rq_x.done < qvmp_commd_body_end(r)) {
            qvmp_req_to_recvwait(r, p);
            r->rq_state = RQ_BODY;
            return 0;
        }
        return complete(r, "qvmp_commdsend");
    case RQ_BODY: return r->rq_x.done >= r->rq_len ? complete(r, "qvmp_commdsend") : 0;
    default: qvmp_bug("qvmp_commdsend(): unknown request state.");
    }
}
