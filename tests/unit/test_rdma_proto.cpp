// The RDMA message protocols between two pseudo-processes in one test
// process, over a fake device that carries envelope slots from one side to
// the other, performs RDMA writes and reads at once with memcpy (checking
// them against the pin handles they name) and hands completions back when
// the test pumps.  The slot walk here is the test's own minimal one; it
// dispatches each message to the protocol handlers.
#include "test_dtype_fixture.h"
#include "qvmp/fixture.h"
#include "test_req_fixture.h"

#include "qvmp/shm/mailbox.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_proto.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using enginetest::pattern;

namespace {

// The leading 40 bytes of a pin handle as this fake device writes them; the rest of the handle's
// room stays untouched. f_send_longfrag trusts addr and len from here, so a handle carried across
// in a message must arrive byte for byte for a transfer to reach the right memory.
struct FakeHandle {
    uint32_t used;
    uint32_t reserved;
    int64_t len;
    uint64_t addr;
    char key[16];
};

// Size announced to the protocol for one handle, larger than the 40 bytes FakeHandle uses. It also
// decides whether a read can be offered: with 64 bytes more, an offer needs a short size of at
// least 216.
constexpr int kPinHandle = 152;

// State behind all the device callbacks, which are plain functions and so can reach only a global.
// The ProtoPair constructor resets it, so two pairs must not be alive at once, and a test must set
// hold or clear headers after building its pair.
struct FakeDevice {
    std::vector<std::vector<char>> inbox[2]; // slots arriving at side i
    // A descriptor listed here still belongs to the device; release() hands it back to the
    // protocol.
    std::vector<qvmp_rdmaslot *> done[2];    // completions owed to side i
    std::vector<qvmp_rdmahdr> headers[2];    // every header side i sent
    qvmp_proc *peer_of[2] = {};              // side i's entry for the other side
    int stripes = 1;
    int64_t refuse_above = -1; // user-memory registrations longer than this give 0
    int hold = 0;              // completions wait for release
    // regs counts user-memory registrations only, while shorts counts every short send, including
    // those that carry no slot.
    int regs = 0, deregs = 0, reads = 0, writes = 0, shorts = 0;
} fake;

// Tells which side sent a descriptor by the proc entry it points to: side i sends toward
// peer_of[i]. An entry of neither side fails the test but still yields 0, so the caller has a
// valid index.
int side_of(qvmp_proc *p) {
    if (p == fake.peer_of[0]) return 0;
    if (p == fake.peer_of[1]) return 1;
    ADD_FAILURE() << "descriptor toward an unknown peer";
    return 0;
}

int f_cansend(qvmp_proc *) { return 1; }
int f_pinhandle_size() { return kPinHandle; }
int f_key_size() { return 16; }
// Returns 1 when registered and 0 when refused. Only types from QVMP_PIN_SEND upward can be
// refused or counted, so the pools' own memory registers whatever the limit. With refuse_above at
// 100000, a user buffer of 100000 bytes passes and one of 200000 gives 0.
int f_reg(void *addr, size_t len, int, int type, qvmp_proc *, void *handle) {
    if (fake.refuse_above >= 0 && int64_t(len) > fake.refuse_above && type >= QVMP_PIN_SEND) return 0;
    auto *h = static_cast<FakeHandle *>(handle);
    std::memset(h, 0, sizeof *h);
    h->used = 24 + 16;
    h->len = int64_t(len);
    h->addr = uint64_t(reinterpret_cast<uintptr_t>(addr));
    if (type >= QVMP_PIN_SEND) fake.regs++;
    return 1;
}
// Counts by the length in the handle, since the registration type is not kept there. The tests
// compare regs with deregs while the pair is still alive, before its destructor tears down the
// pools.
int f_dereg(void *handle, int) {
    if (static_cast<FakeHandle *>(handle)->len >= 0) fake.deregs++;
    return 0;
}
// Each output may be null and is then skipped; the key output is ignored.
int f_handle_to_key(const void *handle, void **addr, void *, size_t *len, int *card) {
    const auto *h = static_cast<const FakeHandle *>(handle);
    if (addr) *addr = reinterpret_cast<void *>(h->addr);
    if (len) *len = size_t(h->len);
    if (card) *card = 0;
    return 0;
}
// Delivers a slot by copying its bytes into the other side's inbox, where they wait for that
// side's next pass. Because of the copy, the sender may reuse its descriptor without changing what
// arrives. Descriptors of another kind are counted but not delivered.
int f_send_short(qvmp_rdmaslot *d) {
    const int from = side_of(d->peer);
    fake.shorts++;
    if (d->kind == QVMP_RDMA_SLOT) {
        std::vector<char> bytes(d->buf, d->buf + d->length);
        fake.headers[from].push_back(qvmp_rdmahdr_read(bytes.data()));
        fake.inbox[1 - from].push_back(std::move(bytes));
    }
    // A descriptor that expects no completion must not be queued, or release() would return it
    // without being asked to.
    if (d->ncompletions > 0) fake.done[from].push_back(d);
    return 1;
}
// Moves the data at once but reports completion later through done, so a test can look at the
// state in which bytes have landed and the sender does not know it yet.
int f_send_longfrag(qvmp_rdmaslot *d) {
    const int from = side_of(d->peer);
    const auto *lh = static_cast<const FakeHandle *>(d->local_handle);
    const auto *rh = static_cast<const FakeHandle *>(d->remote_handle);
    // The local side starts at the handle's address, so its length alone is the bound; on the
    // remote side the offset counts too. A fragment of 65536 at offset 65536 needs a remote handle
    // of at least 131072 bytes.
    EXPECT_LE(d->length, lh->len);
    EXPECT_LE(d->remote_offset + d->length, rh->len);
    char *local = reinterpret_cast<char *>(lh->addr);
    char *remote = reinterpret_cast<char *>(rh->addr) + d->remote_offset;
    // The direction comes from the request that owns the descriptor: with RQ_RDMAREAD the local
    // memory is the destination, otherwise the source.
    const bool read = (static_cast<qvmp_req *>(d->request)->rq_flags & RQ_RDMAREAD) != 0;
    if (read) {
        std::memcpy(local, remote, size_t(d->length));
        fake.reads++;
    } else {
        std::memcpy(remote, local, size_t(d->length));
        fake.writes++;
    }
    // Announces how many parts the fragment was split into. The descriptor itself is queued once,
    // whatever the number of stripes.
    d->nnotices = fake.stripes;
    fake.done[from].push_back(d);
    return 1;
}

// Nothing is kept posted: the descriptor goes straight back to the slot pool, and pass() takes one
// from there when a slot arrives.
int f_post_recv(qvmp_rdmaslot *d) {
    qvmp_rdmaregion_put(d, QVMP_RDMAREGION_SLOTS);
    return 0;
}
// Reports no events, because arrivals and completions reach the protocol through pass() and
// release() instead.
int f_poll(int) { return 0; }

// Rounds up to a multiple of 8: 13 gives 20 & ~7 = 16, and 16 stays 16.
int64_t align8(int64_t n) { return (n + 7) & ~int64_t(7); }

// Settings of one pair. S is the longest eager message, T the longest medium one, and F the
// fragment length above that; message_cases() repeats these defaults to place its sizes on the
// boundaries.
struct Config {
    int64_t S = 16384, T = 131072, F = 65536;
    int read = 0;
    int stripes = 1;
    int repin = 0;
    // Negative means that no registration is refused.
    int64_t refuse_above = -1;
    bool samehost = false;
    int cid = 9;
    bool real_walk = false; // the transport's own slot walk and progress pass
    int window = 1 << 20;
};

// Two sides in one process, each with its own engine, transport record and peer entry. The library
// keeps the current engine and record in globals, so as(i) must run before any direct library call
// on behalf of side i. The calls isend, start, finish and until_complete come from the base class.
class ProtoPair : public enginetest::PairCalls<ProtoPair> {
  public:
    explicit ProtoPair(Config c = {}) : cfg(c) {
        // A function-local static, so the predefined types are filled once per program however
        // many pairs are built, while the result is checked for each pair.
        static const int filled = qvmp_init_predef_types();
        EXPECT_EQ(filled, 0);
        // Everything the pair overwrites is saved before the first change, and the destructor puts
        // it back, so that later tests find the globals as they were.
        saved_ = qvmp_eng;
        saved_g_ = qvmp_rdma_globals;
        saved_dereg_ = qvmp_dereg_state;
        saved_settings_ = qvmp_rdma_proto_settings;
        saved_shm_ = qvmp_shmset;
        saved_waitpeers_ = qvmp_rdma_nwaitpeers;
        fake = FakeDevice{};
        fake.stripes = c.stripes;
        fake.refuse_above = c.refuse_above;

        auto &g = qvmp_rdma_globals;
        // Starts from the empty device table, so an operation that is not replaced below keeps
        // that table's entry and not one of a real device.
        g.ops = qvmp_rdmadev_none;
        g.ops.cansend = f_cansend;
        g.ops.pinhandle_size = f_pinhandle_size;
        g.ops.key_size = f_key_size;
        g.ops.reg = f_reg;
        g.ops.dereg = f_dereg;
        g.ops.handle_to_key = f_handle_to_key;
        g.ops.send_short = f_send_short;
        g.ops.send_longfrag = f_send_longfrag;
        g.ops.post_recv = f_post_recv;
        g.ops.poll = f_poll;
        g.mode = 1;
        g.signalling = 0;
        g.window = c.window;
        g.halfwindow = c.window / 2;
        g.nenvelope = 64;
        g.shortsize = int32_t(c.S);
        g.readthreshold = int32_t(c.T);
        g.fragsize = int32_t(c.F);
        // S plus 64, rounded up to a multiple of 128: 16384 gives 16575 / 128 * 128 = 16512, and
        // 192 gives 256. pass() checks arriving slots against this size.
        g.slotsize = int32_t((c.S + 191) / 128 * 128);
        g.pinhandle_size = kPinHandle;
        g.key_size = 16;
        g.fragwindow = 5;
        g.blocksize = 8;
        g.rdmaread = c.read;
        g.nrdatom = 4;
        g.pincache = 0;
        // All lists and pools start out empty, so this pair neither uses nor frees descriptors
        // that belong to the saved record.
        g.pending = {};
        g.npending = 0;
        g.arrived = {};
        g.narrived = 0;
        g.nwaiting = 0;
        g.regions = nullptr;
        g.free_slots = g.free_frags = nullptr;
        g.free_pins = nullptr;
        g.nfree_slots = g.nfree_frags = g.nfree_pins = 0;
        qvmp_dereg_state.on = 0;
        qvmp_dereg_state.table = nullptr;
        qvmp_dereg_state.limit = int64_t(1) << 50;
        qvmp_dereg_state.minimum = 0;
        qvmp_dereg_state.repin = c.repin;
        qvmp_rdma_proto_settings = {};
        qvmp_rdma_proto_settings.read = 1;
        qvmp_rdma_proto_settings.readmb = c.read ? 64 : 0;
        // Each side is a process of its own: its own transport record
        // (pools, pending and arrived lists), swapped in by as().
        gs_[0] = gs_[1] = g;
        // The count starts at zero for the live global and for both stored copies, matching the
        // records copied just above.
        qvmp_rdma_nwaitpeers = waitpeers_[0] = waitpeers_[1] = 0;
        // The live globals now stand for side 0. The first as(1) stores them in gs_[0] before
        // loading side 1's record.
        cur_ = 0;
        // Single copy is switched on only for same-host pairs; the threshold then separates
        // messages sent the normal way, up to 4096 bytes, from those offered for pulling.
        qvmp_shmset.p2p = c.samehost ? 1 : 0;
        qvmp_shmset.p2p_threshold = 4096;

        byte_ = qvmp::fixture::make_contig_type(1);
        for (int i = 0; i < 2; i++) {
            enginetest::Side &s = side[i];
            enginetest::make_side(s, i, QVMP_METHOD_RDMA, c.cid);
            for (qvmp_proc *p : {s.self, s.peer}) {
                p->refcount = 1;
                // Both sides live in this process, so its own id is the right one for a
                // single-copy read. One test replaces it to make that read fail.
                p->pid = getpid();
                if (c.samehost) p->flags |= QVMP_PROC_SAMEHOST;
            }
            s.eng.nrdma = 1;
            // Links side i's entry for the other side to a fresh transport record. peer_of must
            // hold the same entry, since side_of() recognises the sender by it.
            rec[i] = qvmp_rdma_peer{};
            rec[i].proc = s.peer;
            s.peer->rdma_slots = &rec[i];
            fake.peer_of[i] = s.peer;
        }
        // The engine selected before stays current after construction, although cur_ is 0.
        qvmp_engine_select(saved_);
    }

    // Pools are freed while each side's own record is live, so the saved globals may be put back
    // only after this loop; restored earlier, the saved record's pools would be freed in their
    // place. The engine is deselected before the sides that hold the engines are freed.
    ~ProtoPair() {
        for (int i = 0; i < 2; i++) {
            as(i);
            qvmp_buffree();
            qvmp_rdmaregion_freeall();
        }
        qvmp_engine_select(saved_);
        for (enginetest::Side &s : side) enginetest::free_side(s);
        qvmp::fixture::free_type(byte_);
        qvmp_rdma_globals = saved_g_;
        qvmp_dereg_state = saved_dereg_;
        qvmp_rdma_proto_settings = saved_settings_;
        qvmp_shmset = saved_shm_;
        qvmp_rdma_nwaitpeers = saved_waitpeers_;
    }

    void as(int i) {
        // Done even when cur_ is already i: after construction cur_ is 0 while the engine from
        // before the pair is still selected.
        qvmp_engine_select(&side[i].eng);
        if (cur_ != i) {
            // The outgoing side's record is stored first, since its list heads and counters may
            // have changed since it was loaded. Skipping this would bring back stale pools on the
            // next switch.
            gs_[cur_] = qvmp_rdma_globals;
            qvmp_rdma_globals = gs_[i];
            waitpeers_[cur_] = qvmp_rdma_nwaitpeers;
            qvmp_rdma_nwaitpeers = waitpeers_[i];
            cur_ = i;
        }
    }
    qvmp_dtype *byte() { return byte_; }

    // A receive of side i from the other side (the pair's irecv names no
    // source; it takes a datatype).
    qvmp_req *irecv(int i, void *buf, long n, int tag, uint64_t flags = 0, qvmp_dtype *dt = nullptr) {
        return start(i, RQ_KIND_RECV, buf, n, 1 - i, tag, flags, dt);
    }

    // Walks one arrived slot of side i, as the transport's slot walk does.
    void consume(int i, std::vector<char> &slot) {
        qvmp_proc *p = side[i].peer;
        const auto &g = qvmp_rdma_globals;
        // The first header gives the byte count of everything packed into the slot, and the walk
        // ends there. Several messages may share one slot.
        const int64_t total = qvmp_rdmahdr_read(slot.data()).slotbytes;
        ASSERT_LE(total, int64_t(slot.size()));
        int64_t at = 0;
        while (at < total) {
            const qvmp_rdmahdr h = qvmp_rdmahdr_read(slot.data() + at);
            const auto *hp = reinterpret_cast<const qvmp_rdmahdr *>(slot.data() + at);
            int64_t pay = 0;
            // Yields the payload bytes of one copy, from which both the position of repeated
            // payloads and the start of the next header are computed.
            ASSERT_EQ(qvmp_rdma_payload(h, g.shortsize, g.readthreshold, g.pinhandle_size, &pay), 0);
            int rc = 0;
            // A repeat count of 0 stands for a single envelope. Repeated envelopes share one
            // header, with their payloads lying one after the other behind it.
            const int copies = h.repeat > 0 ? h.repeat : 1;
            if (h.flags & (QVMP_RH_EMPTY | QVMP_RH_DISCONNECT)) {
            } else if (h.flags & QVMP_RH_ACK) {
                rc = qvmp_rdma_consumeack(hp, p);
            } else if (h.flags & QVMP_RH_BODY) {
                rc = qvmp_rdma_consumebody(hp, p);
            } else if (h.flags & QVMP_RH_CANCEL) {
                rc = qvmp_rdma_consumecancel(hp, p);
            } else if (h.flags & QVMP_RH_CANCELREPLY) {
                rc = qvmp_rdma_consumestart(hp, p);
            } else if (h.flags & QVMP_RH_BROKEN) {
                // Nothing is delivered, but the message still uses up its place in the receive
                // numbering.
                p->recvseq++;
            } else {
                // Each copy is matched by itself, so the first may meet a posted receive while the
                // next, finding none, is stored by qvmp_rdma_bufenv. A negative result stops the
                // loop and fails the check below.
                for (int k = 0; k < copies && rc >= 0; k++) {
                    const char *payload = slot.data() + at + QVMP_RDMAHDR_SIZE + k * pay;
                    qvmp_req *r = qvmp_reqmatch(h.context, h.src, h.tag, int(h.flags & 0xf000));
                    rc = r ? qvmp_rdma_matchenv(hp, payload, p, r) : qvmp_rdma_bufenv(hp, payload, nullptr, p);
                }
            }
            ASSERT_GE(rc, 0);
            // The padding applies once to the header and all its copies together, not to each
            // copy.
            at += align8(QVMP_RDMAHDR_SIZE + copies * pay);
        }
    }

    // One pass of side i: arrived slots, completions, the active requests'
    // steps, posting.
    void pass(int i, bool steps = true) {
        // Arrivals come before completions, and both before the request steps, so a step can
        // already use the acknowledgements and free slots this pass brought in.
        as(i);
        auto in = std::move(fake.inbox[i]);
        // A moved-from vector has no guaranteed content, so it is cleared explicitly; otherwise
        // old slots might be consumed twice.
        fake.inbox[i].clear();
        if (cfg.real_walk) {
            // Each slot lands in a posted receive descriptor; the transport
            // consumes it in order and the engine steps every request.
            for (auto &bytes : in) {
                void *e = nullptr;
                // The descriptor comes from the pool of the side selected above, which is why
                // as(i) has to run first.
                ASSERT_EQ(qvmp_rdmaregion_get(QVMP_RDMAREGION_SLOTS, &e), 0);
                auto *d = static_cast<qvmp_rdmaslot *>(e);
                d->kind = QVMP_RDMA_POSTED_RECV;
                d->peer = side[i].peer;
                ASSERT_LE(int64_t(bytes.size()), int64_t(qvmp_rdma_globals.slotsize));
                std::memcpy(d->buf, bytes.data(), bytes.size());
                d->length = int64_t(bytes.size());
                EXPECT_GE(qvmp_rdma_recv_completion(d), 0);
            }
            if (!fake.hold) release(i);
            // With steps false only the transport advances: slots come back, but waiting requests
            // are not retried. The test's own walk below ignores this argument and steps the
            // requests each time.
            EXPECT_GE(steps ? qvmp_progress(0) : qvmp_rdma_progress(0), 0);
            return;
        }
        for (auto &s : in) consume(i, s);
        if (!fake.hold) release(i);
        qvmp_engine &e = qvmp::eng();
        // The active list is a ring whose head is a sentinel inside the engine, so an empty list
        // is one where the head points to itself.
        qvmp_req *head = &e.active;
        qvmp_req *r = head->rq_next;
        while (r != head) {
            // Noted before the step, because the step may finish r and take it off the list.
            qvmp_req *noted = r->rq_next;
            int rc = 0;
            // Sends are stepped until they wait for an acknowledgement. For receives it is the
            // other way round: they go through the send path just while in RQ_ACKSTEP, when they
            // have an answer to send.
            const bool sending =
                r->rq_kind == RQ_KIND_SEND ? r->rq_state != RQ_ACKSTEP : r->rq_state == RQ_ACKSTEP;
            if (sending) rc = qvmp_rdmasend(r);
            else if (r->rq_len > qvmp_rdma_req_threshold(r) && !(r->rq_flags & RQ_RDMA_PULL) &&
                     r->rq_state != RQ_COMPLETE)
                rc = qvmp_rdma_reqprogress(r);
            EXPECT_GE(rc, 0);
            // If r is still active its present successor is used. Otherwise the noted one serves,
            // provided it is the head or still active; if the step removed that too, the walk
            // restarts from the front.
            if (r->rq_list == RQ_LIST_ACTIVE) r = r->rq_next;
            else if (noted == head || noted->rq_list == RQ_LIST_ACTIVE) r = noted;
            else r = head->rq_next;
        }
        // Messages gathered in a partly filled slot go out here; without this the other side could
        // wait for them for ever.
        EXPECT_EQ(qvmp_rdma_flush_slots(), 0);
    }
    // Hands side i its completions.
    void release(int i) {
        as(i);
        // The list is taken out before it is walked, so a completion queued by one of these calls
        // waits for the next release and cannot disturb the loop. fake.hold is not looked at here,
        // so a test can release by hand while passes hold back.
        auto done = std::move(fake.done[i]);
        fake.done[i].clear();
        for (qvmp_rdmaslot *d : done) EXPECT_EQ(qvmp_rdma_return_send_header(d), 0);
    }

    bool pump(const std::vector<qvmp_req *> &reqs, int bound = 20000) {
        // Even passes step side 0 and odd ones side 1, so a slot sent in one pass is consumed in
        // the next.
        return until_complete(reqs, bound, [&](int k) { pass(k % 2); });
    }

    Config cfg;
    enginetest::Side side[2];
    qvmp_rdma_peer rec[2];

  private:
    qvmp_engine *saved_;
    qvmp_rdma_record saved_g_;
    qvmp_dereg_state_t saved_dereg_;
    qvmp_rdma_proto_settings_t saved_settings_;
    qvmp_shm_settings saved_shm_;
    int saved_waitpeers_;
    // The entry of the side that is live is out of date until as() switches away from it.
    qvmp_rdma_record gs_[2];
    int waitpeers_[2]; // the count of starved peers goes with the record
    int cur_ = 0;
};

// ---- choosers ----

TEST(RdmaProtoChoice, ProtocolByLength) {
    using P = qvmp_rdma_proto;
    // The rows sit on both sides of each limit: 16384 is eager and 16385 medium, 131072 still
    // medium and 131073 long. A long message uses fragments or a read depending on the offer, and
    // pull wins at any length, even for 100 bytes.
    struct Row {
        int64_t L;
        bool pull, read;
        P want;
    } rows[] = {{0, false, false, P::eager},          {16384, false, true, P::eager},
                {16385, false, true, P::medium},      {131072, false, true, P::medium},
                {131073, false, false, P::frags},     {131073, false, true, P::read},
                {100, true, false, P::pull},          {200000, true, true, P::pull}};
    for (const Row &r : rows)
        EXPECT_EQ(qvmp_rdma_choose(r.L, 16384, 131072, r.pull, r.read), r.want) << r.L;
}

// A misaligned first fragment is cut so that the next one starts aligned: 0x1010 plus 131072 - 16
// ends at 0x21000. At the tail, a remainder of one and a half fragments goes out whole, while one
// byte more is split into F and F/2 + 1, which avoids a small last piece.
TEST(RdmaProtoChoice, FragmentLengths) {
    const int64_t F = 1048576;
    struct Row {
        uintptr_t addr;
        int64_t left;
        bool first;
        int realign;
        int64_t want;
    } rows[] = {
        {0x1000 + 16, 4 * F, true, 1, 131072 - 16}, // realigned first fragment
        {0x1000 + 16, 4 * F, false, 1, F},          // only the first one
        {0x1000 + 16, 4 * F, true, 0, F},           // realignment off
        {0x1000, 4 * F, true, 1, F},                // aligned
        {0x1000, F + F / 2, false, 1, F + F / 2},   // the rest, up to half a fragment more
        {0x1000, F + F / 2 + 1, false, 1, F},
        {0x1000 + 8, F / 2, true, 1, F / 2},        // short buffers are not realigned
    };
    for (const Row &r : rows)
        EXPECT_EQ(qvmp_rdma_fraglen(r.addr, r.left, F, r.first, r.realign), r.want) << r.addr << " " << r.left;
}

TEST(RdmaProtoChoice, ReadOfferNeedsRoomForThePinHandle) {
    // This test builds no ProtoPair, so it saves and restores the record itself. The limit lies
    // between 215 and 216 bytes.
    qvmp_rdma_record saved = qvmp_rdma_globals;
    qvmp_rdma_globals.pinhandle_size = 152;
    qvmp_rdma_globals.shortsize = 152 + 63;
    EXPECT_FALSE(qvmp_rdma_can_offer_read());
    qvmp_rdma_globals.shortsize = 152 + 64;
    EXPECT_TRUE(qvmp_rdma_can_offer_read());
    qvmp_rdma_globals = saved;
}

// ---- whole messages ----

struct MsgCase {
    const char *name;
    int64_t len;
    bool vec;        // vector type on both sides
    bool recv_first; // receive posted before the envelope arrives
    int read;        // RDMA read offered
    int stripes;     // parts the device splits each fragment into
    int misalign;    // receive buffer offset from 64-byte alignment
    int64_t S = 16384;
    bool real = false; // through the transport's slot walk and the engine's progress pass
};

// googletest finds this overload by argument lookup and prints the case name in failures instead
// of the struct's raw bytes.
void PrintTo(const MsgCase &c, std::ostream *os) { *os << c.name; }

class RdmaMessages : public ::testing::TestWithParam<MsgCase> {};

// A vector type of two 16-byte blocks with stride 32: 32 bytes of data in
// an extent of 48.
struct VecType {
    MPI_Datatype t = nullptr;
    VecType() {
        EXPECT_EQ(TMPI_Type_vector(2, 16, 32, MPI_BYTE, &t), 0);
        EXPECT_EQ(TMPI_Type_commit(&t), 0);
    }
    ~VecType() { free_type(t); }
};

// One body for all sizes, layouts and orders: it sends, receives, compares every byte, and then
// checks from the device's counters which protocol carried the data.
TEST_P(RdmaMessages, ArriveWhole) {
    const MsgCase &c = GetParam();
    Config cfg;
    cfg.read = c.read;
    cfg.stripes = c.stripes;
    cfg.S = c.S;
    cfg.real_walk = c.real;
    ProtoPair pair(cfg);
    VecType vt;
    qvmp_dtype *dt = c.vec ? vt.t : pair.byte();
    // A vector element carries 32 bytes, so the lengths in the case table have to be multiples of
    // 32 for count elements to make up exactly c.len.
    const long count = c.vec ? long(c.len / 32) : long(c.len);
    // Memory covered by the receive: 32 bytes of vector data are one element with a span of 48,
    // and a zero-length message covers nothing.
    const int64_t span = c.vec ? (count > 0 ? (count - 1) * 48 + 48 : 0) : c.len;
    auto out = pattern(span + 64, 7);
    std::vector<unsigned char> inmem(size_t(span + 192), 0xee);
    // Moves on to a 64-byte boundary, by a full 64 bytes if already on one, then adds the wanted
    // offset. The 192 spare bytes cover that shift and still leave guard bytes behind the data.
    unsigned char *in = inmem.data() + (64 - reinterpret_cast<uintptr_t>(inmem.data()) % 64) + c.misalign;
    qvmp_req *r = nullptr, *s = nullptr;
    if (c.recv_first) r = pair.irecv(1, in, count, 4, 0, dt);
    s = pair.isend(0, out.data(), count, 4, 0, dt);
    if (!c.recv_first) {
        // Lets side 1 take in the envelope while no receive is posted, so the message has to be
        // stored and matched later.
        pair.pass(1);
        r = pair.irecv(1, in, count, 4, 0, dt);
    }
    ASSERT_TRUE(pair.pump({s, r})) << "send state " << s->rq_state << ", receive state " << r->rq_state
                                   << " list " << r->rq_list << ", arrived slots " << qvmp_rdma_globals.narrived
                                   << ", pending slots " << qvmp_rdma_globals.npending << ", stored " << pair.side[1].eng.store.total << " nbufenv " << pair.side[1].peer->p_nbufenv;
    if (c.vec) {
        for (long k = 0; k < count; k++)
            for (int b = 0; b < 48; b++) {
                const size_t at = size_t(k * 48 + b);
                // Bytes 0 to 15 and 32 to 47 of an element are data; the gap from 16 to 31 must
                // keep its 0xee, which shows that unpacking did not write across it.
                const bool data = b < 16 || b >= 32;
                ASSERT_EQ(in[at], data ? out[at] : 0xee) << "element " << k << " byte " << b;
            }
    } else {
        ASSERT_EQ(std::memcmp(in, out.data(), size_t(c.len)), 0);
    }
    EXPECT_EQ(in[span], 0xee);
    MPI_Status st{};
    EXPECT_EQ(pair.finish(1, r, &st), 0);
    EXPECT_EQ(st.st_count, c.len);
    EXPECT_EQ(pair.finish(0, s), 0);
    // Checked after both requests are finished, when no transfer has a reason to keep user memory
    // registered.
    EXPECT_EQ(fake.regs, fake.deregs) << "user-memory registrations left behind";
    EXPECT_EQ(qvmp_rdma_nparked(), 0);
    const int64_t T = 131072;
    if (c.len > T) {
        // Offering a read is not enough: the short size must also hold the handle. With S at 192
        // the limit of 216 is missed, so writes are expected although c.read is set.
        const bool read = c.read && c.S >= kPinHandle + 64;
        EXPECT_EQ(fake.reads > 0, read);
        EXPECT_EQ(fake.writes > 0, !read);
    } else {
        // Up to T the data travels inside slots, so any RDMA operation here means that the wrong
        // protocol was chosen.
        EXPECT_EQ(fake.reads + fake.writes, 0);
    }
}

// Owns the generated case names for the life of the test program.
std::set<std::string> &names() {
    // MsgCase keeps bare character pointers, and the nodes of a set do not move, so the pointers
    // stay valid as names are added. A second call of message_cases() finds the same entries
    // again.
    static std::set<std::string> all;
    return all;
}

// Builds 70 cases: 11 sizes by two layouts and two orders give 44, the 5 sizes above T add 20 with
// a read offered, and 6 special ones follow.
std::vector<MsgCase> message_cases() {
    std::vector<MsgCase> v;
    const int64_t S = 16384, T = 131072, F = 65536;
    const struct {
        const char *tag;
        // Sizes lie at and just past each limit. By the fragment rule, 2F + F/2 bytes divide into
        // F and a last piece of F + F/2, while 32 bytes more make it F, F and F/2 + 32.
        int64_t len;
    } sizes[] = {{"zero", 0},           {"one", 32},            {"short", S},
                 {"short_plus", S + 32}, {"two_chunks", 2 * S + 32}, {"threshold", T},
                 {"threshold_plus", T + 32}, {"frag_rest", T + F + F / 2 + 32},
                 {"frag_whole_rest", 2 * F + F / 2}, {"frag_plus", 2 * F + F / 2 + 32},
                 {"big", 1 << 20}};
    for (const auto &sz : sizes)
        for (int vec = 0; vec < 2; vec++)
            for (int first = 0; first < 2; first++)
                for (int read = 0; read < 2; read++) {
                    // At or below T a read is not used, so these combinations would only repeat
                    // the ones without it.
                    if (read && sz.len <= T) continue;
                    // The ending "_frags" means no more than that no read is offered; short sizes
                    // carry it too. googletest needs names that are unique within the suite.
                    std::string n = std::string(sz.tag) + (vec ? "_vector" : "_contig") +
                                    (first ? "_recvfirst" : "_sendfirst") + (read ? "_read" : "_frags");
                    v.push_back({names().insert(n).first->c_str(), sz.len, vec != 0, first != 0, read, 1, 0});
                }
    v.push_back({"striped_frags", 4 * F + 96, false, true, 0, 3, 0});
    v.push_back({"striped_read", 4 * F + 96, false, true, 1, 3, 0});
    v.push_back({"misaligned_frags", 4 * F + 96, false, true, 0, 1, 16});
    v.push_back({"misaligned_read", 4 * F + 96, false, false, 1, 1, 16});
    v.push_back({"misaligned_read_vector", 4 * F + 96, true, true, 1, 1, 8});
    // A short size that leaves no room for a read offer: fragments serve.
    v.push_back({"no_room_for_read_offer", T + 32, false, true, 1, 1, 0, 192});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Sizes, RdmaMessages, ::testing::ValuesIn(message_cases()),
                         [](const ::testing::TestParamInfo<MsgCase> &i) { return std::string(i.param.name); });

// The same cases again, but with arrivals going through qvmp_rdma_recv_completion and
// qvmp_progress in place of the walk in consume().
std::vector<MsgCase> engine_cases() {
    std::vector<MsgCase> v;
    for (MsgCase c : message_cases()) {
        c.real = true;
        v.push_back(c);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(ThroughTheEngine, RdmaMessages, ::testing::ValuesIn(engine_cases()),
                         [](const ::testing::TestParamInfo<MsgCase> &i) { return std::string(i.param.name); });

TEST(RdmaProto, EagerSendCompletesAtOnceMediumWaitsForTheAcknowledgement) {
    ProtoPair pair;
    auto a = pattern(16385, 1);
    qvmp_req *e = pair.isend(0, a.data(), 16384, 1);
    EXPECT_EQ(e->rq_state, RQ_COMPLETE);
    EXPECT_TRUE(e->rq_flags & RQ_EAGERDONE);
    qvmp_req *m = pair.isend(0, a.data(), 16385, 2);
    EXPECT_EQ(m->rq_state, RQ_ACKSTEP);
    ASSERT_EQ(fake.headers[0].size(), 2u);
    // The header announces the length of the whole message, which is one byte more than the eager
    // limit.
    EXPECT_EQ(fake.headers[0][1].len, 16385);
    std::vector<unsigned char> in(16385);
    pair.pass(1);
    // Both receives write to the same buffer. That does no harm to the comparison, since both
    // messages carry the same pattern and either order leaves the same bytes.
    qvmp_req *r1 = pair.irecv(1, in.data(), 16384, 1);
    qvmp_req *r2 = pair.irecv(1, in.data(), 16385, 2);
    ASSERT_TRUE(pair.pump({m, r1, r2}));
    EXPECT_EQ(std::memcmp(in.data(), a.data(), 16385), 0);
    pair.finish(0, e);
    pair.finish(0, m);
    pair.finish(1, r1);
    pair.finish(1, r2);
}

TEST(RdmaProto, SynchronousEagerSendWaitsForItsReceive) {
    ProtoPair pair;
    int v = 42, in = 0;
    qvmp_req *s = pair.isend(0, &v, sizeof v, 3, RQ_SYNC);
    EXPECT_EQ(s->rq_state, RQ_ACKSTEP);
    // Three passes for each side give an acknowledgement ample time to arrive; none may come while
    // the envelope is merely stored.
    for (int k = 0; k < 6; k++) pair.pass(k % 2);
    EXPECT_EQ(s->rq_state, RQ_ACKSTEP);
    qvmp_req *r = pair.irecv(1, &in, sizeof in, 3);
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_EQ(in, 42);
    pair.finish(0, s);
    pair.finish(1, r);
}

TEST(RdmaProto, UnregistrableLongSendGoesMediumMarkedNoRdma) {
    Config cfg;
    cfg.repin = 1;
    // The message of 200000 bytes is above this limit, so its registration gives 0 and RDMA is
    // ruled out, although its length is above T.
    cfg.refuse_above = 100000;
    ProtoPair pair(cfg);
    auto a = pattern(200000, 3);
    std::vector<unsigned char> in(200000);
    qvmp_req *s = pair.isend(0, a.data(), 200000, 5);
    ASSERT_FALSE(fake.headers[0].empty());
    EXPECT_TRUE(fake.headers[0][0].flags & QVMP_RH_NORDMA);
    qvmp_req *r = pair.irecv(1, in.data(), 200000, 5);
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_EQ(in, a);
    EXPECT_EQ(fake.writes + fake.reads, 0);
    pair.finish(0, s);
    pair.finish(1, r);
}

// A persistent send of a non-contiguous type is packed afresh at each
// start: the second start carries the buffer's new contents.
TEST(RdmaProto, PersistentVectorSendPacksEachStartAfresh) {
    ProtoPair pair;
    VecType vt;
    const long count = 200000 / 32; // long: packed once into a buffer of its own
    std::vector<unsigned char> out(size_t(count * 48)), in(size_t(count * 48));
    pair.as(0);
    qvmp_req *s = nullptr;
    // Only prepared here; each qvmp_reqstart in the loop sends it once more.
    ASSERT_EQ(qvmp_reqinit(out.data(), count, vt.t, 1, 15, pair.side[0].comm, RQ_KIND_SEND, RQ_PERSISTENT, &s), 0);
    for (int k = 1; k <= 2; k++) {
        // Each round has its own byte value, so data left from the first packing would show up as
        // 1 in the second round.
        std::fill(out.begin(), out.end(), static_cast<unsigned char>(k));
        pair.as(0);
        ASSERT_EQ(qvmp_reqstart(s), 0);
        qvmp_req *r = pair.irecv(1, in.data(), count, 15, 0, vt.t);
        ASSERT_TRUE(pair.pump({s, r}));
        EXPECT_EQ(in[0], k);
        // The last byte of an element belongs to its second block, so it is data and not gap.
        EXPECT_EQ(in[size_t(count * 48 - 1)], k);
        pair.finish(1, r);
        EXPECT_EQ(pair.finish(0, s), 0);
        // finish() must leave a persistent request in place for the next start, which is why it is
        // freed separately after the loop.
        ASSERT_NE(s, nullptr);
    }
    pair.as(0);
    qvmp_reqfree(&s);
}

// Envelopes toward one peer start in the order of their sends: once a send
// found no slot, a later one waits behind it even when a slot has come free
// in between.
TEST(RdmaProto, SendsTowardOnePeerStartInOrder) {
    Config cfg;
    cfg.window = 2; // four slots in use at most, two in flight
    cfg.real_walk = true;
    ProtoPair pair(cfg);
    const long S = 16384;
    auto a = pattern(S, 23);
    // The last two messages share tag 7 but differ in length, 16384 against 8 bytes. Were the
    // small one to overtake, receive 4 would report 8 and the count check at the end would fail.
    const int tags[] = {1, 2, 2, 5, 7, 7};
    const long lens[] = {S, S, S, 100, S, 8};
    std::vector<qvmp_req *> sends;
    // Only five sends are started now; the sixth follows once slots have come free.
    for (int k = 0; k < 5; k++) sends.push_back(pair.isend(0, a.data(), lens[k], tags[k]));
    EXPECT_EQ(sends[4]->rq_state, RQ_STARTED) << "the large send finds no slot";
    std::vector<std::vector<unsigned char>> in(6, std::vector<unsigned char>(size_t(S)));
    std::vector<qvmp_req *> recvs;
    for (int k = 0; k < 6; k++) recvs.push_back(pair.irecv(1, in[size_t(k)].data(), S, tags[k]));
    // Slots come back to the sender without its requests being stepped.
    for (int k = 0; k < 6; k++) {
        pair.pass(1);
        // Steps are left out on purpose: the freed slots reach side 0 while the large send is
        // still waiting, which is the situation the sixth send must not exploit.
        pair.pass(0, false);
    }
    sends.push_back(pair.isend(0, a.data(), lens[5], tags[5]));
    EXPECT_EQ(sends[5]->rq_state, RQ_STARTED) << "the small send waits behind the large one";
    std::vector<qvmp_req *> all = sends;
    all.insert(all.end(), recvs.begin(), recvs.end());
    ASSERT_TRUE(pair.pump(all));
    for (int k = 0; k < 6; k++) {
        MPI_Status st{};
        EXPECT_EQ(pair.finish(1, recvs[size_t(k)], &st), 0);
        EXPECT_EQ(st.st_count, lens[k]) << "receive " << k;
        pair.finish(0, sends[size_t(k)]);
    }
}

// ---- truncation ----

struct TruncCase {
    const char *name;
    // len is what is sent and cap what the receive has room for; each case has cap below len.
    int64_t len, cap;
    int read;
    bool samehost;
};
void PrintTo(const TruncCase &c, std::ostream *os) { *os << c.name; }

class RdmaTruncation : public ::testing::TestWithParam<TruncCase> {};

TEST_P(RdmaTruncation, CopiesWhatFitsAndReportsTheFullLength) {
    const TruncCase &c = GetParam();
    Config cfg;
    cfg.read = c.read;
    cfg.samehost = c.samehost;
    ProtoPair pair(cfg);
    auto a = pattern(c.len, 5);
    // The 64 bytes past the capacity act as a guard, so a protocol that copies the full length is
    // caught.
    std::vector<unsigned char> in(size_t(c.cap + 64), 0xee);
    qvmp_req *r = pair.irecv(1, in.data(), long(c.cap), 6);
    qvmp_req *s = pair.isend(0, a.data(), long(c.len), 6);
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_TRUE(r->rq_flags & RQ_TRUNC);
    EXPECT_EQ(std::memcmp(in.data(), a.data(), size_t(c.cap)), 0);
    for (int k = 0; k < 64; k++) ASSERT_EQ(in[size_t(c.cap + k)], 0xee) << "byte past the buffer " << k;
    MPI_Status st{};
    EXPECT_EQ(pair.finish(1, r, &st), QVMP_ERR_TRUNCATE);
    // The status reports the length sent, not the number of bytes copied: 100 for the eager case,
    // although 60 were stored.
    EXPECT_EQ(st.st_count, c.len);
    pair.finish(0, s);
}

// Length and capacity often fall into different protocols: 20000 into 1000 is a medium send with
// room for less than one eager message, while 300000 into 140000 leaves the capacity itself above
// T.
INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaTruncation,
    ::testing::Values(TruncCase{"eager", 100, 60, 0, false}, TruncCase{"medium", 50000, 20000, 0, false},
                      TruncCase{"medium_into_eager", 20000, 1000, 0, false},
                      TruncCase{"frags", 300000, 140000, 0, false}, TruncCase{"read", 300000, 1000, 1, false},
                      TruncCase{"pull_short", 8000, 5000, 0, true}, TruncCase{"pull_long", 300000, 7000, 0, true}),
    [](const ::testing::TestParamInfo<TruncCase> &i) { return std::string(i.param.name); });

// ---- single copy on one host ----

TEST(RdmaProto, SameHostPeerPullsAboveTheSingleCopyThreshold) {
    Config cfg;
    cfg.samehost = true;
    ProtoPair pair(cfg);
    for (int64_t len : {int64_t(4096), int64_t(8000), int64_t(300000)}) {
        // Cleared for each length so that the first header examined below belongs to this message.
        fake.headers[0].clear();
        auto a = pattern(len, 11);
        std::vector<unsigned char> in(static_cast<size_t>(len));
        qvmp_req *s = pair.isend(0, a.data(), long(len), 8);
        qvmp_req *r = pair.irecv(1, in.data(), long(len), 8);
        ASSERT_TRUE(pair.pump({s, r})) << len;
        EXPECT_EQ(in, a);
        ASSERT_FALSE(fake.headers[0].empty());
        // The threshold itself is not pulled: 4096 goes the normal way, 8000 and 300000 are
        // offered.
        EXPECT_EQ((fake.headers[0][0].flags & QVMP_RH_PULL) != 0, len > 4096) << len;
        pair.finish(0, s);
        pair.finish(1, r);
    }
    EXPECT_EQ(fake.reads + fake.writes, 0);
}

// A receiver that may not read the sender's memory (here: the sender's
// process id names no process) asks for the data in body chunks instead;
// neither side offers single copy to the other afterwards.
TEST(RdmaProto, RefusedSingleCopyReadFallsBackToBodyChunks) {
    struct Row {
        int64_t len, cap;
    } rows[] = {{8000, 8000}, {300000, 300000}, {8000, 5000}, {300000, 7000}};
    for (const Row &row : rows) {
        // Each row needs a new pair, because a refused read leaves single copy switched off
        // between the two sides.
        Config cfg;
        cfg.samehost = true;
        ProtoPair pair(cfg);
        // This is side 1's entry for side 0, so it is the receiver that looks for the sender under
        // the wrong process id.
        pair.side[1].peer->pid = 0x7ffffff0;
        auto a = pattern(row.len, 19);
        std::vector<unsigned char> in(size_t(row.cap + 64), 0xee);
        qvmp_req *r = pair.irecv(1, in.data(), long(row.cap), 8);
        qvmp_req *s = pair.isend(0, a.data(), long(row.len), 8);
        ASSERT_TRUE(pair.pump({s, r})) << row.len << " into " << row.cap;
        ASSERT_FALSE(fake.headers[0].empty());
        EXPECT_TRUE(fake.headers[0][0].flags & QVMP_RH_PULL);
        bool body = false;
        for (const qvmp_rdmahdr &h : fake.headers[0]) body = body || (h.flags & QVMP_RH_BODY);
        EXPECT_TRUE(body) << row.len;
        EXPECT_EQ(std::memcmp(in.data(), a.data(), size_t(row.cap)), 0) << row.len << " into " << row.cap;
        for (int k = 0; k < 64; k++) ASSERT_EQ(in[size_t(row.cap + k)], 0xee) << "byte past the buffer " << k;
        MPI_Status st{};
        EXPECT_EQ(pair.finish(1, r, &st), row.len > row.cap ? QVMP_ERR_TRUNCATE : 0);
        EXPECT_EQ(st.st_count, row.len);
        EXPECT_EQ(pair.finish(0, s), 0);
        // A negative hproc on both sides records the refusal; the second message below shows its
        // effect.
        EXPECT_LT(pair.side[0].peer->hproc, 0);
        EXPECT_LT(pair.side[1].peer->hproc, 0);
        // The next message goes without offering single copy.
        fake.headers[0].clear();
        std::vector<unsigned char> again(size_t(row.len));
        r = pair.irecv(1, again.data(), long(row.len), 9);
        s = pair.isend(0, a.data(), long(row.len), 9);
        ASSERT_TRUE(pair.pump({s, r}));
        EXPECT_EQ(again, a);
        EXPECT_FALSE(fake.headers[0][0].flags & QVMP_RH_PULL);
        pair.finish(1, r);
        pair.finish(0, s);
    }
}

// ---- probe ----

TEST(RdmaProto, ProbeLeavesTheEnvelopeForTheReceive) {
    Config cfg;
    cfg.read = 1;
    ProtoPair pair(cfg);
    // One length each for the eager, medium and read protocols.
    for (int64_t len : {int64_t(100), int64_t(20000), int64_t(300000)}) {
        auto a = pattern(len, 13);
        std::vector<unsigned char> in(static_cast<size_t>(len));
        qvmp_req *s = pair.isend(0, a.data(), long(len), 10);
        // The envelope must be stored before the probe starts, so that the probe can complete at
        // once.
        pair.pass(1);
        qvmp_req *pr = pair.start(1, RQ_KIND_RECV, nullptr, 0, 0, 10, RQ_PROBE);
        EXPECT_EQ(pr->rq_state, RQ_COMPLETE);
        EXPECT_EQ(pr->rq_len, len);
        // Still one stored envelope: the probe reported the length but did not take the message.
        EXPECT_EQ(pair.side[1].eng.store.total, 1);
        pair.finish(1, pr);
        qvmp_req *r = pair.irecv(1, in.data(), long(len), 10);
        ASSERT_TRUE(pair.pump({s, r})) << len;
        EXPECT_EQ(in, a);
        EXPECT_EQ(pair.side[1].eng.store.total, 0);
        pair.finish(0, s);
        pair.finish(1, r);
    }
}

// ---- cancel ----

// The cancel protocol of a send as the engine's cancel runs it: a reply
// receive armed first, then the cancel message naming the send's number.
int cancel_send(ProtoPair &pair, int seq, int tag) {
    // Stays -1 if no answer is written; the peer's answer is 1 when the send was removed and 0
    // when it was too late.
    int reply = -1;
    unsigned seqword = unsigned(seq);
    pair.as(0);
    qvmp_req *rep = nullptr, *can = nullptr;
    EXPECT_EQ(qvmp_reqinit(&reply, 1, MPI_INT, 1, tag, pair.side[0].comm, RQ_KIND_RECV, RQ_CANCELREPLY, &rep), 0);
    qvmp_req_activate(rep);
    rep->rq_replyreq = qvmp_req_handle(rep);
    // The reply is armed by hand and not through qvmp_reqstart, so it is given the number of the
    // send it concerns here.
    rep->rq_x.seq = seq;
    EXPECT_EQ(qvmp_reqinit(&seqword, 1, MPI_UNSIGNED, 1, tag, pair.side[0].comm, RQ_KIND_SEND, RQ_CANCELMSG, &can),
              0);
    // The message names the waiting receive by its handle, and this must be set before the start
    // below sends it.
    can->rq_replyreq = qvmp_req_handle(rep);
    EXPECT_EQ(qvmp_reqstart(can), 0);
    EXPECT_TRUE(pair.pump({can, rep}));
    pair.finish(0, can);
    pair.finish(0, rep);
    return reply;
}

TEST(RdmaProto, CancelOfAStoredSendRemovesItAndOfAReceivedOneFails) {
    // The receiving side's communicator is made known by its context id (a
    // cancel reply is addressed through it) until the pair frees it.
    Config cfg;
    cfg.cid = 4711;
    ProtoPair pair(cfg);
    qvmp::fixture::register_comm(pair.side[1].comm);
    auto a = pattern(100, 17);
    qvmp_req *s = pair.isend(0, a.data(), 100, 12);
    // Read before finish(), after which the request must not be used any more.
    const int seq = s->rq_x.seq;
    pair.finish(0, s);
    pair.pass(1);
    EXPECT_EQ(pair.side[1].eng.store.total, 1);
    EXPECT_EQ(cancel_send(pair, seq, 12), 1);
    EXPECT_EQ(pair.side[1].eng.store.total, 0);

    // A send whose message was received cannot be cancelled.
    std::vector<unsigned char> in(100);
    qvmp_req *r = pair.irecv(1, in.data(), 100, 13);
    s = pair.isend(0, a.data(), 100, 13);
    const int seq2 = s->rq_x.seq;
    ASSERT_TRUE(pair.pump({s, r}));
    pair.finish(0, s);
    pair.finish(1, r);
    EXPECT_EQ(cancel_send(pair, seq2, 13), 0);
}

// A long transfer broken off in the middle: the receive releases its
// fragment registrations, and the sender's fragments that the device still
// owns stay parked until their completions come, never reused before.
TEST(RdmaProto, CleanupOfALongTransferParksFragmentsUntilTheirCompletion) {
    ProtoPair pair;
    const int64_t len = 600000;
    auto a = pattern(len, 19);
    std::vector<unsigned char> in(static_cast<size_t>(len));
    qvmp_req *r = pair.irecv(1, in.data(), long(len), 14);
    qvmp_req *s = pair.isend(0, a.data(), long(len), 14);
    // From here on passes keep completions back: written data has landed, but the sender's
    // fragments still count as being in the hands of the device.
    fake.hold = 1;
    for (int k = 0; k < 4; k++) pair.pass(k % 2);
    ASSERT_EQ(s->rq_state, RQ_ACKSTEP);
    ASSERT_EQ(r->rq_state, RQ_BODY);
    int held = 0;
    // Ordinary slots wait for completions too, so only the long fragments are counted.
    for (qvmp_rdmaslot *d : fake.done[0]) held += d->kind == QVMP_RDMA_LONGFRAG;
    ASSERT_GT(held, 0);

    // Cleanup works on the globals, so each request is cleaned up with its own side selected.
    pair.as(1);
    EXPECT_NE(qvmp_rdma_req_state(r).pinned, nullptr);
    EXPECT_EQ(qvmp_rdma_req_cleanup(r), 0);
    EXPECT_EQ(qvmp_rdma_req_state(r).pinned, nullptr);
    pair.as(0);
    EXPECT_EQ(qvmp_rdma_req_cleanup(s), 0);
    EXPECT_EQ(qvmp_rdma_nparked(), held);
    int loose = 0;
    // Walks the free pool of side 0 and compares each descriptor with those still owed a
    // completion.
    for (qvmp_rdmaslot *d = qvmp_rdma_globals.free_frags; d; d = d->next)
        for (qvmp_rdmaslot *x : fake.done[0]) loose += d == x && x->kind == QVMP_RDMA_LONGFRAG;
    EXPECT_EQ(loose, 0) << "a descriptor with an outstanding completion is back in the pool";
    // Released by hand, since fake.hold is still set; the completions empty the parked list.
    pair.release(0);
    EXPECT_EQ(qvmp_rdma_nparked(), 0);
    EXPECT_EQ(fake.regs, fake.deregs);
    // Take both requests off the engine's lists as a cancel would.
    for (int i : {0, 1}) {
        // A reference, so that finish() works on the test's own pointer.
        qvmp_req *&q = i == 0 ? s : r;
        pair.as(i);
        q->rq_flags |= RQ_CANCELLED;
        q->rq_state = RQ_COMPLETE;
        qvmp_reqdone(q, "test");
        pair.finish(i, q);
    }
}

// Handles from the peer are only looked up: an acknowledgement or body that
// names no active request of the right state is a protocol error.
TEST(RdmaProto, UnknownHandlesAreRefusedNotFollowed) {
    ProtoPair pair;
    pair.as(0);
    std::vector<char> slot(256, 0);
    qvmp_rdmahdr h{};
    h.flags = QVMP_RH_ACK;
    h.handle[0] = 0xdeadbee0;
    h.handle[1] = 0x7fff;
    qvmp_rdmahdr_write(slot.data(), h);
    const int saved = qvmp_hamode;
    qvmp_hamode = 1; // ignored in high-availability mode, fatal otherwise
    EXPECT_EQ(qvmp_rdma_consumeack(reinterpret_cast<qvmp_rdmahdr *>(slot.data()), pair.side[0].peer), 0);
    h.flags = QVMP_RH_BODY;
    // The same unknown handle is written again under the body flag, to try the second handler.
    qvmp_rdmahdr_write(slot.data(), h);
    EXPECT_EQ(qvmp_rdma_consumebody(reinterpret_cast<qvmp_rdmahdr *>(slot.data()), pair.side[0].peer), 0);
    // Put back before the death check, because only outside high-availability mode does the bad
    // handle end the process. EXPECT_DEATH runs the call in a child process, so the test itself
    // goes on.
    qvmp_hamode = saved;
    EXPECT_DEATH(qvmp_rdma_consumeack(reinterpret_cast<qvmp_rdmahdr *>(slot.data()), pair.side[0].peer),
                 "wrong hisreq");
}

} // namespace
