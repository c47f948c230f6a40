// InfiniBand data path: the can-send check, envelope slots and credit
// notices, long fragments striped over the live channels, one-sided reads,
// writes and atomics, completion polling, the accounting of completed sends,
// failed completions (moving work to another channel, declaring a peer
// broken) and receive buffers.
//
// Work toward one peer is spread over its channels by three cursors (credit
// notices, envelope slots, transfers); channels marked down are skipped and
// never come back.  Work-request identifiers are descriptor addresses of this
// process, so a completion names its descriptor directly.
#include "qvmp/rdma/rdma_iba.h"

#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/req/req.h"
#include "qvmp/routines.h"

#include <cstring>

#include "qvmp/req/engine.h"

namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }
qvmp_iba_device &dev() { return *qvmp_iba_dev; }
const char *err(ib_api_status_t s) { return qvmp_iba_dev->ib.get_err_str(s); }

constexpr uint32_t MARKER_KIND = 0xffffffffu;

// Null stands for a missing peer or a peer without a record, so callers test the result before
// they touch any channel or counter.
qvmp_iba_proc *rec_of(qvmp_proc *p) { return p ? static_cast<qvmp_iba_proc *>(p->rdma) : nullptr; }

const qvmp_iba_pinhandle *handle_of(const void *h) { return static_cast<const qvmp_iba_pinhandle *>(h); }

// The local key of a descriptor's pre-registered buffer on an adapter.
uint32_t region_lkey(const qvmp_rdmaslot *d, int card) {
    // Keys differ from adapter to adapter, so callers pass the local card of the channel they
    // picked. A descriptor without a registered region gets key 0.
    if (!d->region || !d->region->handles) return 0;
    return handle_of(d->region->handles)->keys[card].lkey;
}

// The channel a post takes: from the cursor on, skipping channels marked
// down; all down is fatal.
int pick(qvmp_iba_proc *P, int cursor, const char *what) {
    // The cursor is only read here. The senders store the following channel after a successful
    // post, so a post that fails leaves the rotation where it was.
    const int n = P->nchannels;
    if (n <= 0 || P->live <= 0) qvmp_bug("%s(): All IBAL connections are down", what);
    int c = cursor >= 0 && cursor < n ? cursor : 0;
    // With four channels and cursor 3, the order tried is 3, 0, 1, 2. If only channel 1 is up, the
    // third step returns it.
    for (int i = 0; i < n; i++, c = (c + 1) % n)
        if (P->channels[c].up) return c;
    qvmp_bug("%s(): All IBAL connections are down", what);
}

// Accounts a successful post on channel c.
void posted(qvmp_rdmaslot *d, qvmp_iba_proc *P, int c) {
    // The channel is remembered because a failed completion uses it to tell which channel to mark
    // down. Both counters may rise only after the post succeeded, since a refused post produces no
    // completion that would lower them again.
    d->conn = c;
    P->posted++;
    dev().posted++;
}

// Posts a single request and leaves all accounting to the caller, which must call posted() on
// success and must not on failure.
int post(qvmp_iba_proc *P, int c, ib_send_wr_t &wr) {
    ib_api_status_t s = dev().ib.post_send(P->channels[c].qp, &wr, nullptr);
    if (s != IB_SUCCESS) {
        qvmp_printf("ib_post_send() failed: %s", err(s));
        return -1;
    }
    return 0;
}

int peer_rank(qvmp_proc *p) { return p ? p->rank : -1; }

bool routine_is(const char *name) {
    return qvmp_current_routine != -1 && std::strcmp(qvmp_mpiname(qvmp_current_routine), name) == 0;
}

// A remote range [off, off + len) inside a peer's handle.
bool remote_fits(const qvmp_iba_pinhandle *h, int64_t off, int64_t len) {
    // The length is compared with what remains after the offset, so the sum of both is never
    // formed and cannot overflow. In a handle of 4096 bytes, offset 4000 with length 96 fits and
    // length 97 does not.
    return h->used != 0 && off >= 0 && len >= 0 && off <= h->len && len <= h->len - off;
}

} // namespace

// Returns 1 when a post may go out now. The per-peer count is held against the send queue depth
// and the device count against the completion queue depth: with sqdepth 100, 99 outstanding posts
// leave room. Once either limit is reached, the answer is still 1 as long as nwaiting is zero.
extern "C" int qvmp_iba_conn_check(qvmp_proc *peer) {
    qvmp_iba_proc *P = rec_of(peer);
    if (!P || P->live <= 0) qvmp_bug("All IBAL connections are down!");
    if (P->posted < dev().sqdepth && dev().posted < dev().cqdepth) return 1;
    return g().nwaiting == 0 ? 1 : 0;
}

// Returns 1 once the request is posted and -1 on failure; the error path relies on this and turns
// the 1 into 0.
extern "C" int qvmp_iba_send_short(qvmp_rdmaslot *d) {
    qvmp_iba_proc *P = rec_of(d->peer);
    if (!P) qvmp_bug("iba_send_short(): All IBAL connections are down");
    ib_send_wr_t wr{};
    wr.wr_id = uint64_t(uintptr_t(d));
    ib_local_ds_t ds{};
    if (d->kind == QVMP_RDMA_CREDIT) {
        // A zero-length write changes nothing at the peer; only its
        // completion here matters.
        const int c = pick(P, P->credit_cursor, "iba_send_short");
        // Always signalled, whatever ncompletions says. It moves only the credit cursor, so
        // notices do not disturb the rotation of the envelope slots.
        wr.wr_type = WR_RDMA_WRITE;
        wr.send_opt = IB_SEND_OPT_SIGNALED;
        if (post(P, c, wr) != 0) return -1;
        posted(d, P, c);
        P->credit_cursor = (c + 1) % P->nchannels;
        return 1;
    }
    const int c = pick(P, P->slot_cursor, "iba_send_short");
    const qvmp_iba_channel &ch = P->channels[c];
    const uint32_t lkey = region_lkey(d, ch.lcard);
    if (g().mode == 0) {
        const auto *rh = handle_of(P->remote_env);
        // The first send_offset bytes are left out on both sides. With send_offset 16, length 100
        // and remote_offset 4096, 84 bytes go from buf + 16 to offset 4112 of the peer's area.
        const int64_t from = d->send_offset, n = d->length - d->send_offset;
        if (from < 0 || n < 0 || !remote_fits(rh, d->remote_offset + from, n)) {
            qvmp_printf("iba_send_short(): slot at offset %lld (%lld bytes) is outside the peer's envelope area",
                        static_cast<long long>(d->remote_offset), static_cast<long long>(d->length));
            return -1;
        }
        ds = ib_local_ds_t{uint64_t(uintptr_t(d->buf + from)), uint32_t(n), lkey};
        wr.wr_type = WR_RDMA_WRITE;
        wr.remote_ops.vaddr = rh->addr + uint64_t(d->remote_offset + from);
        wr.remote_ops.rkey = rh->keys[ch.rcard].rkey;
    } else {
        // Outside mode 0 the request names no remote address: the whole buffer is sent and lands
        // in a receive the peer has posted.
        ds = ib_local_ds_t{uint64_t(uintptr_t(d->buf)), uint32_t(d->length), lkey};
        wr.wr_type = WR_SEND;
    }
    wr.num_ds = 1;
    wr.ds_array = &ds;
    // ncompletions is the number of posts that this one completion accounts for. Slots with 0 go
    // out unsignalled and are tallied in unsignalled; a later slot with ncompletions 4 settles
    // itself and three of them in the send completion.
    if (d->ncompletions >= 1) wr.send_opt |= IB_SEND_OPT_SIGNALED;
    // The inline limit belongs to the channel, so this test has to follow the pick.
    if (ds.length <= ch.inline_limit) wr.send_opt |= IB_SEND_OPT_INLINE;
    if (post(P, c, wr) != 0) return -1;
    posted(d, P, c);
    if (d->ncompletions < 1) P->unsignalled++;
    P->slot_cursor = (c + 1) % P->nchannels;
    return 1;
}

// Posts one fragment or one stripe whole, on a single channel. The error path calls it directly,
// so a fragment that moves to another channel is not striped again.
extern "C" int qvmp_iba_post_longfrag(qvmp_rdmaslot *d) {
    qvmp_iba_proc *P = rec_of(d->peer);
    if (!P) qvmp_bug("iba_send_longfrag(): All IBAL connections are down");
    const int c = pick(P, P->xfer_cursor, "iba_send_longfrag");
    const qvmp_iba_channel &ch = P->channels[c];
    const auto *lh = handle_of(d->local_handle);
    const auto *rh = handle_of(d->remote_handle);
    // The same offset is applied to the local and the remote handle, so the range must lie inside
    // both registrations.
    if (!lh || !rh || !remote_fits(rh, d->remote_offset, d->length) || !remote_fits(lh, d->remote_offset, d->length)) {
        qvmp_printf("iba_send_longfrag(): fragment of %lld bytes at %lld is outside its registrations",
                    static_cast<long long>(d->length), static_cast<long long>(d->remote_offset));
        return -1;
    }
    ib_local_ds_t ds{lh->addr + uint64_t(d->remote_offset), uint32_t(d->length), lh->keys[ch.lcard].lkey};
    ib_send_wr_t wr{};
    wr.wr_id = uint64_t(uintptr_t(d));
    const auto *req = static_cast<const qvmp_req *>(d->request);
    // The request decides the direction: with RQ_RDMAREAD this side pulls the data from the peer,
    // otherwise, or without a request, it pushes.
    wr.wr_type = req && (req->rq_flags & RQ_RDMAREAD) ? WR_RDMA_READ : WR_RDMA_WRITE;
    wr.send_opt = IB_SEND_OPT_SIGNALED;
    wr.num_ds = 1;
    wr.ds_array = &ds;
    wr.remote_ops.vaddr = rh->addr + uint64_t(d->remote_offset);
    wr.remote_ops.rkey = rh->keys[ch.rcard].rkey;
    if (post(P, c, wr) != 0) return -1;
    posted(d, P, c);
    P->xfer_cursor = (c + 1) % P->nchannels;
    return 1;
}

// With one live channel the descriptor itself is posted. With more, only the parts are posted, and
// the parent waits until its refcount has fallen to zero.
extern "C" int qvmp_iba_send_longfrag(qvmp_rdmaslot *d) {
    qvmp_iba_proc *P = rec_of(d->peer);
    if (!P || P->live <= 0) qvmp_bug("iba_send_longfrag(): All IBAL connections are down");
    const int n = P->live;
    if (n == 1) {
        const int rc = qvmp_iba_post_longfrag(d);
        if (rc == 1) d->nnotices = 1;
        return rc;
    }
    // Striped into n parts: n - 1 of length div n, the last takes the rest.
    const int64_t p = d->length / n;
    const int hs = qvmp_iba_pinhandle_size();
    for (int i = 0; i < n; i++) {
        void *e = nullptr;
        if (qvmp_rdmaregion_get(QVMP_RDMAREGION_FRAGS, &e) != 0 || !e) {
            qvmp_printf("qvmp_rdmaregion_alloc() failed");
            return -1;
        }
        auto *part = static_cast<qvmp_rdmaslot *>(e);
        part->kind = QVMP_RDMA_SPLIT;
        part->ncompletions = 1;
        part->peer = d->peer;
        part->request = d->request;
        // For 1000 bytes over three live channels p is 333: the parts start at 0, 333 and 666 and
        // carry 333, 333 and 334 bytes.
        part->length = i == n - 1 ? d->length - p * (n - 1) : p;
        part->remote_offset = d->remote_offset + p * i;
        // Each part carries its own copy of both handles, so it can be posted, or posted again
        // after a failure, without consulting the parent.
        std::memcpy(part->local_handle, d->local_handle, size_t(hs));
        std::memcpy(part->remote_handle, d->remote_handle, size_t(hs));
        // The completion of a part finds its parent through next.
        part->next = d;
        const int rc = qvmp_iba_post_longfrag(part);
        if (rc != 1) {
            qvmp_rdmaregion_put(part, QVMP_RDMAREGION_FRAGS);
            return rc;
        }
        // Both counts rise only for a part that was really posted, and the completion of that part
        // takes both down again.
        d->refcount++;
        g().nwaiting++;
    }
    d->nnotices = n;
    return 1;
}

extern "C" int qvmp_iba_putget(qvmp_rdmaslot *d) {
    qvmp_iba_proc *P = rec_of(d->peer);
    if (!P) qvmp_bug("iba_putget(): All IBAL connections are down");
    const int c = pick(P, P->xfer_cursor, "iba_putget");
    const qvmp_iba_channel &ch = P->channels[c];
    const auto *rh = handle_of(d->remote_handle);
    // remote_addr is an offset into the target's handle, not an absolute address; the handle's
    // base is added below.
    if (!rh || !remote_fits(rh, int64_t(d->remote_addr), d->length)) {
        qvmp_printf("iba_putget(): %lld bytes at %llu are outside the target's registration",
                    static_cast<long long>(d->length), static_cast<unsigned long long>(d->remote_addr));
        return -1;
    }
    ib_local_ds_t ds{};
    // Up to shortsize bytes travel through the descriptor's own registered buffer. Larger
    // transfers use the caller's memory through local_handle, starting at its base.
    if (d->length <= g().shortsize) {
        ds = ib_local_ds_t{uint64_t(uintptr_t(d->buf)), uint32_t(d->length), region_lkey(d, ch.lcard)};
    } else {
        const auto *lh = handle_of(d->local_handle);
        ds = ib_local_ds_t{lh->addr, uint32_t(d->length), lh->keys[ch.lcard].lkey};
    }
    ib_send_wr_t wr{};
    wr.wr_id = uint64_t(uintptr_t(d));
    wr.num_ds = 1;
    wr.ds_array = &ds;
    wr.send_opt = IB_SEND_OPT_SIGNALED;
    wr.remote_ops.vaddr = rh->addr + d->remote_addr;
    wr.remote_ops.rkey = rh->keys[ch.rcard].rkey;
    if (d->kind == QVMP_RDMA_OS_WRITE) {
        wr.wr_type = WR_RDMA_WRITE;
        // Only writes may go inline, because a read has no local data to carry in the request.
        if (ds.length <= ch.inline_limit) wr.send_opt |= IB_SEND_OPT_INLINE;
    } else {
        wr.wr_type = WR_RDMA_READ;
    }
    if (post(P, c, wr) != 0) return -1;
    posted(d, P, c);
    P->xfer_cursor = (c + 1) % P->nchannels;
    return 1;
}

extern "C" int qvmp_iba_atomic(qvmp_rdmaslot *d) {
    qvmp_iba_proc *P = rec_of(d->peer);
    const int c = P ? P->atomic_channel : -1;
    // Atomics stay on one fixed channel and do not use the cursors, as an adapter may guarantee
    // atomicity only among operations that pass through it. With a single channel its loss is
    // fatal; with several the caller gets -1.
    if (!P || c < 0 || c >= P->nchannels || !P->channels[c].up) {
        if (!P || P->nchannels <= 1) qvmp_bug("iba_atomic(): atomic IBAL connection is down");
        qvmp_printf("iba_atomic(): atomic IBAL connection is down");
        return -1;
    }
    const qvmp_iba_channel &ch = P->channels[c];
    const auto *rh = handle_of(d->remote_handle);
    if (!rh || !remote_fits(rh, d->remote_offset, 8)) {
        qvmp_printf("iba_atomic(): target at %lld is outside the target's registration",
                    static_cast<long long>(d->remote_offset));
        return -1;
    }
    uint64_t first = 0, second = 0;
    // The operands are copied out first and travel in the request itself, which leaves the buffer
    // free to receive the old value.
    std::memcpy(&first, d->buf, 8);
    if (d->kind == QVMP_RDMA_OS_CAS) std::memcpy(&second, d->buf + 8, 8);
    // The flag comes from the probe in the loopback setup. For fetch and add, second is zero and
    // swapping it changes nothing.
    if (!dev().host_order_atomics) {
        first = __builtin_bswap64(first);
        second = __builtin_bswap64(second);
    }
    // The previous value of the target lands in the first 8 bytes.
    ib_local_ds_t ds{uint64_t(uintptr_t(d->buf)), 8, region_lkey(d, ch.lcard)};
    ib_send_wr_t wr{};
    wr.wr_id = uint64_t(uintptr_t(d));
    wr.num_ds = 1;
    wr.ds_array = &ds;
    wr.send_opt = IB_SEND_OPT_SIGNALED;
    wr.remote_ops.vaddr = rh->addr + uint64_t(d->remote_offset);
    wr.remote_ops.rkey = rh->keys[ch.rcard].rkey;
    if (d->kind == QVMP_RDMA_OS_CAS) {
        wr.wr_type = WR_COMPARE_SWAP;
        wr.remote_ops.atomic1 = second; // compare: bytes 8 to 15
        wr.remote_ops.atomic2 = first;  // swap: bytes 0 to 7
    } else {
        wr.wr_type = WR_FETCH_ADD;
        wr.remote_ops.atomic1 = first;
    }
    if (post(P, c, wr) != 0) return -1;
    posted(d, P, c);
    return 1;
}

extern "C" int qvmp_iba_post_recv(qvmp_rdmaslot *d) {
    ib_local_ds_t ds{uint64_t(uintptr_t(d->buf)), uint32_t(g().slotsize), 0};
    ib_recv_wr_t wr{nullptr, uint64_t(uintptr_t(d)), 1, &ds};
    if (g().mode == 2) {
        // In mode 2 conn holds an adapter index, because the receive belongs to that adapter's
        // shared queue. In the other modes it holds a channel index of the peer.
        const int card = d->conn;
        if (card < 0 || card >= dev().ncards || !dev().srq[card]) {
            qvmp_printf("ib_post_srq_recv() failed");
            return -1;
        }
        ds.lkey = region_lkey(d, card);
        if (dev().ib.post_srq_recv(dev().srq[card], &wr, nullptr) != IB_SUCCESS) {
            qvmp_printf("ib_post_srq_recv() failed");
            return -1;
        }
        return 0;
    }
    qvmp_iba_proc *P = rec_of(d->peer);
    if (!P || d->conn < 0 || d->conn >= P->nchannels) {
        qvmp_printf("ib_post_recv() failed");
        return 0;
    }
    const qvmp_iba_channel &ch = P->channels[d->conn];
    ds.lkey = region_lkey(d, ch.lcard);
    if (dev().ib.post_recv(ch.qp, &wr, nullptr) != IB_SUCCESS) qvmp_printf("ib_post_recv() failed");
    return 0;
}

// Undoes the accounting of posted() and gives the send header back. It also serves the error path
// when no channel is left to carry the work.
extern "C" int qvmp_iba_send_completion(qvmp_rdmaslot *d) {
    qvmp_iba_proc *P = rec_of(d->peer);
    if (d->kind == QVMP_RDMA_SPLIT) {
        // The parent is read before the part returns to its pool, since the part may be reused
        // from then on.
        qvmp_rdmaslot *parent = d->next;
        g().nwaiting--;
        if (P) P->posted--;
        dev().posted--;
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_FRAGS);
        // Only the last part goes on to release the parent. The parent's own post count is not
        // touched, because it was never posted itself.
        if (!parent || --parent->refcount > 0) return 0;
        d = parent;
    } else {
        // With ncompletions 4, posted falls by four and unsignalled by three. A value of 0 counts
        // as one.
        const int c = d->ncompletions > 0 ? d->ncompletions : 1;
        if (P) {
            P->posted -= c;
            P->unsignalled -= c - 1;
            if (P->unsignalled < 0) P->unsignalled = 0;
        }
        dev().posted -= c;
    }
    const int rc = qvmp_rdma_return_send_header(d);
    // A positive result is dropped here, so it does not leak into the flags that polling collects.
    return rc < 0 ? rc : 0;
}

namespace {

// A receive that failed: posted again where it can still arrive.  In mode 1
// a receive whose channel broke goes to another channel of the same peer
// whose queue pair still works; with none left it goes back to the pool.
int repost_failed_recv(qvmp_rdmaslot *d) {
    if (g().mode != 1) return qvmp_iba_post_recv(d) < 0 ? -1 : 0;
    qvmp_iba_proc *P = rec_of(d->peer);
    if (!P || P->nchannels <= 0) {
        qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
        return 0;
    }
    for (int i = 0; i < P->nchannels; i++) {
        // Adding the channel count keeps the index non-negative when conn is -1. The search starts
        // at the receive's own channel.
        const int c = (d->conn + i + P->nchannels) % P->nchannels;
        const qvmp_iba_channel &ch = P->channels[c];
        if (!ch.up || !ch.qp) continue;
        ib_qp_attr_t a{};
        // The up flag changes only when a failed send is handled, so the queue pair is asked for
        // its real state as well.
        if (dev().ib.query_qp(ch.qp, &a) != IB_SUCCESS || a.state == IB_QPS_ERROR) continue;
        d->conn = c;
        return qvmp_iba_post_recv(d);
    }
    qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
    return 0;
}

} // namespace

// Handles a failed send in three steps: the channel is marked down, then the peer is declared
// broken if no channel is left, otherwise the work is posted again on a live one.
extern "C" int qvmp_iba_error_completion(qvmp_rdmaslot *d, const ib_wc_t *wc) {
    qvmp_iba_proc *P = rec_of(d->peer);
    if (d->kind == MARKER_KIND) {
        if (P) P->posted--;
        dev().posted--;
        return 0;
    }
    if (!P) qvmp_bug("iba_error_completion(): Unknown rdma message");
    // For a peer already dead nothing is sent again. Signalled work is settled as if completed,
    // and unsignalled work is ignored.
    if (d->peer->flags & QVMP_PROC_DEAD) return d->ncompletions >= 1 ? qvmp_iba_send_completion(d) : 0;
    const int c = d->conn;
    // Every request still queued on a broken channel fails in turn. The up test makes sure live
    // falls once per channel and the message appears once.
    if (c >= 0 && c < P->nchannels && P->channels[c].up) {
        P->channels[c].up = 0;
        P->live--;
        if (!routine_is("MPI_Cancel") && !routine_is("MPI_Comm_disconnect")) {
            const int rank = peer_rank(d->peer);
            const int pid = int(d->peer->pid);
            if (P->live > 0) {
                qvmp_printf("IBAL connection to %d (pid %d) on channel %d is broken", rank, pid, c);
            } else {
                qvmp_printf("IBAL connection to %d (pid %d) on channel %d is broken. ib_poll_cq(): bad status %d",
                            rank, pid, c, int(wc->status));
                qvmp_iba_print_conn_error(wc->status, d->peer);
            }
        }
    }
    // An atomic is not repeated: its channel has just gone down, and a second execution could
    // change the target twice.
    if (d->kind == QVMP_RDMA_OS_CAS || d->kind == QVMP_RDMA_OS_FADD) {
        qvmp_printf("IBAL atomic operation failed.");
        return -1;
    }
    if (P->live <= 0) {
        // Losing the last channel is an error except during shutdown phase 2 or in
        // high-availability mode, where the work is settled instead.
        if (qvmp_shutdown_phase != 2 && !qvmp_hamode) return -1;
        if (d->ncompletions < 1 && d->kind != QVMP_RDMA_SPLIT) qvmp_bug("iba_error_completion(): unsignaled IBAL WR");
        const int rc = qvmp_iba_send_completion(d);
        if (rc < 0 || qvmp_shutdown_phase == 2) return rc;
        return qvmp_break_proc(d->peer);
    }
    // Another channel carries it: the failed post is no longer outstanding.
    P->posted--;
    dev().posted--;
    // InfiniBand reports a failed request even if it was posted unsignalled. The tally is lowered
    // here because posting it again raises it once more.
    if (d->ncompletions < 1 && P->unsignalled > 0) P->unsignalled--;
    int rc;
    switch (d->kind) {
    case QVMP_RDMA_LONGFRAG:
    case QVMP_RDMA_SHMFRAG:
    case QVMP_RDMA_SPLIT: rc = qvmp_iba_post_longfrag(d); break;
    case QVMP_RDMA_SLOT:
    case QVMP_RDMA_CREDIT: rc = qvmp_iba_send_short(d); break;
    case QVMP_RDMA_OS_READ:
    case QVMP_RDMA_OS_WRITE: rc = qvmp_iba_putget(d); break;
    default: qvmp_bug("iba_error_completion(): Unknown rdma message");
    }
    // A successful repost is not progress for the caller of the poll, so its 1 becomes 0.
    return rc == 1 ? 0 : rc;
}

// Drains the completion queue of each adapter in turn and combines the results of the handlers by
// OR. The first negative result ends the poll at once.
extern "C" int qvmp_iba_poll(int) {
    qvmp_iba_device &D = dev();
    int result = 0;
    for (int i = 0; i < D.ncards; i++) {
        for (;;) {
            ib_wc_t wc{};
            // The free list holds a single entry, so one completion is taken per call and wc holds
            // it.
            ib_wc_t *free_list = &wc, *done = nullptr;
            const ib_api_status_t s = D.ib.poll_cq(D.cq[i], &free_list, &done);
            if (s == IB_NOT_FOUND) break;
            if (s != IB_SUCCESS) {
                qvmp_printf("ib_poll_cq() failed: %s", err(s));
                return -1;
            }
            auto *d = reinterpret_cast<qvmp_rdmaslot *>(uintptr_t(wc.wr_id));
            if (!d) continue;
            int rc;
            // Markers are tested before the status, since they need only their counts lowered
            // whether they succeeded or failed.
            if (d->kind == MARKER_KIND) {
                rc = qvmp_iba_error_completion(d, &wc);
            } else if (d->kind == QVMP_RDMA_POSTED_RECV) {
                if (wc.status != IB_WCS_SUCCESS) {
                    rc = repost_failed_recv(d);
                } else {
                    // The received length is known only from the completion and must be stored
                    // before the receive is handed on.
                    d->length = wc.length;
                    rc = qvmp_rdma_recv_completion(d);
                }
            } else if (wc.status != IB_WCS_SUCCESS) {
                rc = qvmp_iba_error_completion(d, &wc);
            } else {
                rc = qvmp_iba_send_completion(d);
            }
            if (rc < 0) return rc;
            result |= rc;
        }
    }
    return result;
}
