// Shared-memory mailboxes and short messages between two pseudo-processes.
#include "test_req_fixture.h"
#include "qvmp/shm/copyroad.h"

#include <gtest/gtest.h>
#include "param_names.h"

#include <cstring>
#include <functional>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using enginetest::pattern;
using enginetest::ShmPair;

namespace {

// Which side of a mailbox writes a word: the sender, the receiver or both.
enum class Writer { S, R, Both };
struct Word {
    const char *name;
    size_t off, size;
    Writer writer;
};
#define WORD(f, w) Word{#f, offsetof(qvmp_mailbox, f), sizeof(qvmp_mailbox::f), Writer::w}
const Word kMailboxWords[] = {
    WORD(windex, S),    WORD(posted, S),     WORD(ackcursor, S), WORD(ackinuse, S),
    WORD(rdv_off, S),   WORD(fast, S),       WORD(rindex, R),    WORD(consumed, R),
    WORD(fastbusy, Both), WORD(rdv_nfrags, Both), WORD(ackpair, Both), WORD(ackslots, Both),
};
#undef WORD

// A cache line holds the words of one writer only: a word that one side
// polls never shares its line with a word that the polling side writes.
TEST(MailboxLayout, EachCacheLineHasOneWriter) {
    constexpr size_t line = 64;
    static_assert(sizeof(qvmp_mailbox) % line == 0 && QVMP_SLOT_BYTES % line == 0);
    for (const Word &a : kMailboxWords)
        for (const Word &b : kMailboxWords) {
            if (&a == &b || a.writer == b.writer) continue;
            bool shared = a.off / line <= (b.off + b.size - 1) / line &&
                          b.off / line <= (a.off + a.size - 1) / line;
            EXPECT_FALSE(shared) << a.name << " (offset " << a.off << ") and " << b.name
                                 << " (offset " << b.off << ") share a cache line";
        }
}

// The ring index after a step: in range for every input, garbage included.
TEST(MailboxLayout, RingAddStaysInRing) {
    struct Case {
        uint32_t a, b, n, want;
    };
    const Case cases[] = {
        {0, 1, 64, 1},   {62, 1, 64, 63},        {63, 1, 64, 0},          {63, 64, 64, 63},
        {10, 0, 64, 10}, {0, 0, 1, 0},           {5, 9, 7, 0},            {70, 1, 64, 71 % 64},
        {1, 200, 64, 201 % 64}, {0xffffffffu, 1, 64, 0u % 64}, {0xfffffff0u, 3, 64, 0xfffffff3u % 64},
    };
    for (const Case &c : cases) {
        uint32_t got = qvmp_ring_add(c.a, c.b, c.n);
        EXPECT_EQ(got, c.want) << c.a << " + " << c.b << " in a ring of " << c.n;
        EXPECT_LT(got, c.n);
    }
}

// What a sender claims ahead after posting: the slot two further on, as
// many lines as the posted message wrote, and nothing while that slot may
// still hold an entry the receiver has not taken (by the count last seen).
TEST(MailboxLayout, ClaimAheadOnlyFreeSlots) {
    struct Case {
        const char *what;
        uint32_t w, count, seen, n;
        uint16_t len, flags;
        int16_t nfrags;
        uint32_t slot, lines;
    };
    const Case cases[] = {
        {"8 bytes, empty ring", 0, 1, 0, 64, 8, 0, 0, 2, 1},
        {"no data", 5, 10, 9, 64, 0, 0, 0, 7, 1},
        {"32 bytes fill the first line", 5, 10, 9, 64, 32, 0, 0, 7, 1},
        {"33 bytes take a second", 5, 10, 9, 64, 33, 0, 0, 7, 2},
        {"a whole slot's data", 5, 10, 9, 64, QVMP_SLOT_INLINE, 0, 0, 7, 17},
        {"past the end of the ring", 63, 10, 9, 64, 8, 0, 0, 1, 1},
        {"ring of 62 entries and two free", 9, 72, 10, 64, 8, 0, 0, 11, 1},
        {"ring of 63 entries", 9, 73, 10, 64, 8, 0, 0, 0, 0},
        {"full ring", 9, 74, 10, 64, 8, 0, 0, 0, 0},
        {"counts past 2^32", 3, 1, 0xffffffffu, 64, 8, 0, 0, 5, 1},
        {"ring of two", 0, 1, 0, 2, 8, 0, 0, 0, 0},
        {"ring of three", 0, 1, 0, 3, 8, 0, 0, 2, 1},
        {"fragments: the envelope only", 5, 10, 9, 64, 4000, 0, 2, 7, 1},
        {"by reference: the envelope only", 5, 10, 9, 64, 900, ENV_BYREF, 0, 7, 1},
        {"a length no slot holds", 5, 10, 9, 64, ENV_LONGLEN, 0, 0, 7, 1},
    };
    auto slot = std::make_unique<qvmp_slotimage>();
    for (const Case &c : cases) {
        slot->env_len = c.len;
        slot->env_flags = c.flags;
        slot->env_nfrags = c.nfrags;
        qvmp::shm::ring_claim got = qvmp::shm::claim_of(slot.get(), c.w, c.count, c.seen, c.n);
        EXPECT_EQ(got.lines, c.lines) << c.what;
        if (c.lines) {
            EXPECT_EQ(got.slot, c.slot) << c.what;
        }
    }
}

// A short message's data go into the slot's inline area whole, at every
// length a slot holds and every misalignment of the source, and nothing else
// of the slot changes: the header the caller fills after it is left as it was.
TEST(MailboxLayout, SlotPutCopiesExactlyTheData) {
    std::vector<unsigned char> src(QVMP_SLOT_INLINE + 8);
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<unsigned char>(i * 13 + 5);
    auto slot = std::make_unique<qvmp_slotimage>();
    auto *bytes = reinterpret_cast<unsigned char *>(slot.get());
    const size_t lens[] = {0, 1, 7, 8, 31, 32, 33, 40, 63, 64, 65, 95, 96, 97, 128, 200, 511, 512, 1000,
                           QVMP_SLOT_INLINE};
    for (size_t n : lens)
        for (size_t so = 0; so < 8; so++) {
            std::memset(bytes, 0xee, sizeof *slot);
            qvmp_slot_put(slot.get(), src.data() + so, n);
            for (size_t i = 0; i < sizeof *slot; i++) {
                size_t at = i - offsetof(qvmp_slotimage, env_inline);
                bool data = i >= offsetof(qvmp_slotimage, env_inline) && at < n;
                unsigned char want = data ? src[so + at] : 0xee;
                ASSERT_EQ(bytes[i], want) << n << " bytes, source offset " << so << ", slot byte " << i;
            }
        }
}

TEST(Mailbox, ShortSendCompletesWhenPublished) {
    ShmPair pair;
    char msg[8] = "eager";
    qvmp_req *s = pair.isend(0, msg, 6, 1);
    EXPECT_EQ(s->rq_state, RQ_COMPLETE);
    EXPECT_TRUE(s->rq_flags & RQ_EAGERDONE);
    EXPECT_EQ(s->rq_x.seq, 0);
    // An idle fast slot carries the first envelope.
    EXPECT_EQ(qvmp::peer::outbox(pair.side[0].peer)->fastbusy, 1u);
    pair.finish(0, s);
    char in[8] = {};
    qvmp_req *r = pair.irecv(1, in, 8, 0, 1);
    ASSERT_TRUE(pair.pump({r}));
    MPI_Status st{};
    pair.finish(1, r, &st);
    EXPECT_STREQ(in, "eager");
    EXPECT_EQ(st.st_count, 6);
    EXPECT_EQ(qvmp::peer::inbox(pair.side[1].peer)->fastbusy, 0u);
}

// A sender takes the idle fast slot for each of a pair's first messages.
// Once the pair is steady, a sender that posts into the fast slot takes it
// for busy: the next envelopes go to the ring, free as the fast slot may be,
// until the ring looks full by the receiver's count last seen; then it reads
// the receiver's words again, finds the ring empty and takes the fast slot.
// The receiver gets every message, in order, wherever it travelled.
TEST(Mailbox, FastSlotHeldUntilTheRingLooksFull) {
    ShmPair pair;
    qvmp_mailbox *out = qvmp::peer::outbox(pair.side[0].peer);
    const uint32_t n = static_cast<uint32_t>(qvmp::peer::nenv(pair.side[0].peer));
    ASSERT_GE(n, 2u);
    auto exchange = [&](int v, uint32_t busy, uint32_t posted) {
        qvmp_req *s = pair.isend(0, &v, sizeof v, 5);
        EXPECT_EQ(s->rq_state, RQ_COMPLETE) << v;
        EXPECT_EQ(qvmp::shw::load(out->fastbusy), busy) << v;
        EXPECT_EQ(qvmp::shw::load(out->posted), posted) << v;
        pair.finish(0, s);
        int in = -1;
        qvmp_req *r = pair.irecv(1, &in, sizeof in, 0, 5);
        ASSERT_TRUE(pair.pump({r})) << v;
        pair.finish(1, r);
        EXPECT_EQ(in, v);
        EXPECT_EQ(qvmp::shw::load(out->fastbusy), 0u) << v;
    };
    for (uint32_t k = 0; k < qvmp::shm::SHM_STEADY; k++) exchange(static_cast<int>(k), 1, 0);
    for (uint32_t k = 1; k <= n; k++) exchange(static_cast<int>(100 + k), 0, k);
    exchange(1000, 1, n);
    exchange(1001, 0, n + 1);
}

// The copy road of a long send weighs the sender's other receives: with a
// receive from another source under way (here one of any source) and a rank
// on every processor of the host, a send of ROAD_SPREAD_MIN up to ROAD_SPREAD_MAX goes by
// reference, the receiver reading the sender's buffer; below it, from
// ROAD_SPREAD_MAX, and with processors to spare, in fragments.  Without such
// a receive, or with one from the same peer only, a send one way goes by
// reference.  Every message arrives.
TEST(Mailbox, LongSendOfAReceivingSenderGoesByReference) {
    ShmPair pair;
    struct Restore {
        qvmp_shm_settings saved = qvmp_shmset;
        ~Restore() { qvmp_shmset = saved; }
    } restore;
    qvmp_shmset.p2p = 1;
    qvmp_shmset.p2p_sendmin = -1;
    qvmp_shmset.shared_cores = 0;
    qvmp_shmset.full_host = 1;
    auto send_one = [&](long n, int tag, bool byref) {
        std::vector<unsigned char> out = pattern(n, tag), in(static_cast<size_t>(n), 0);
        qvmp_req *s = pair.isend(0, out.data(), n, tag);
        EXPECT_EQ((s->rq_x.envflags & ENV_BYREF) != 0, byref) << n << " bytes, tag " << tag;
        qvmp_req *r = pair.irecv(1, in.data(), n, 0, tag);
        ASSERT_TRUE(pair.pump({s, r})) << tag;
        pair.finish(0, s);
        pair.finish(1, r);
        EXPECT_EQ(in, out) << tag;
    };
    // Side 0 waits for one int from side 1 (of source src) while the sends
    // of 'during' run; then side 1 sends it.
    auto while_receiving = [&](int src, int tag, const std::function<void()> &during) {
        int got = 0, v = tag;
        qvmp_req *r = pair.irecv(0, &got, sizeof got, src, tag);
        during();
        qvmp_req *s = pair.isend(1, &v, sizeof v, tag);
        ASSERT_TRUE(pair.pump({r, s})) << tag;
        pair.finish(1, s);
        pair.finish(0, r);
        EXPECT_EQ(got, tag);
    };
    send_one(512 * 1024, 1, true);
    // A receive from the same peer is a ping-pong's, not another source's.
    while_receiving(1, 98, [&] { send_one(512 * 1024, 2, true); });
    while_receiving(MPI_ANY_SOURCE, 99, [&] {
        send_one(qvmp::ROAD_SPREAD_MIN - 1, 3, false);
        send_one(qvmp::ROAD_SPREAD_MIN, 4, true);
        send_one(qvmp::ROAD_SPREAD_MAX - 1, 5, true);
        send_one(qvmp::ROAD_SPREAD_MAX, 6, false);
    });
    send_one(512 * 1024, 7, true);
    // With processors to spare the two copies serve the same traffic.
    qvmp_shmset.full_host = 0;
    while_receiving(MPI_ANY_SOURCE, 97, [&] { send_one(512 * 1024, 8, false); });
}

TEST(Mailbox, SynchronousSendWaitsForAcknowledgement) {
    ShmPair pair;
    int v = 42, in = 0;
    qvmp_req *s = pair.isend(0, &v, sizeof v, 3, RQ_SYNC);
    for (int k = 0; k < 10; k++) {
        pair.as(0);
        qvmp_progress(0);
    }
    EXPECT_EQ(s->rq_state, RQ_BODY);
    EXPECT_EQ(s->rq_x.ackslot, 0);
    qvmp_mailbox *out = qvmp::peer::outbox(pair.side[0].peer);
    EXPECT_EQ(out->ackinuse, 1u);
    qvmp_req *r = pair.irecv(1, &in, sizeof in, 0, 3);
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_EQ(in, 42);
    EXPECT_EQ(out->ackinuse, 0u);
    EXPECT_EQ(out->ackslots[0], ACK_FREE);
    pair.finish(0, s);
    pair.finish(1, r);
}

// Start-up writes nothing into the mailboxes (a new segment's zeros are an
// empty mailbox): a pair that has exchanged nothing has no page of either
// mailbox resident, so a large job's unused mailboxes cost no memory.  A
// synchronous exchange each way then works over those mailboxes and brings
// their first pages in.
TEST(Mailbox, StartUpTouchesNoMailboxPage) {
    ShmPair pair;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t len = qvmp_mailbox_bytes(pair.config().nenv);
    auto resident = [&](int i) {
        std::vector<unsigned char> vec((len + static_cast<size_t>(page) - 1) / static_cast<size_t>(page));
        EXPECT_EQ(mincore(pair.slice(i), len, vec.data()), 0);
        int n = 0;
        for (unsigned char b : vec) n += b & 1;
        return n;
    };
    EXPECT_EQ(resident(0), 0);
    EXPECT_EQ(resident(1), 0);
    for (int from = 0; from < 2; from++) {
        int v = 40 + from, in = 0;
        qvmp_req *s = pair.isend(from, &v, sizeof v, 3, RQ_SYNC);
        qvmp_req *r = pair.irecv(1 - from, &in, sizeof in, from, 3);
        ASSERT_TRUE(pair.pump({s, r})) << from;
        EXPECT_EQ(in, 40 + from);
        EXPECT_EQ(qvmp::peer::outbox(pair.side[from].peer)->ackinuse, 0u);
        pair.finish(from, s);
        pair.finish(1 - from, r);
        EXPECT_GT(resident(1 - from), 0) << from;
    }
}

// Resident pages of [a, a + len) (page-aligned a), as mincore sees them.
int resident_pages(const char *a, size_t len) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec((len + page - 1) / page);
    EXPECT_EQ(mincore(const_cast<char *>(a), len, vec.data()), 0);
    int n = 0;
    for (unsigned char b : vec) n += b & 1;
    return n;
}

// The fragment area of a new slice reads as zeros, an empty fragment's
// state: building the free lists writes no fragment, so no fragment page is
// touched before a message needs it.  A message in fragments each way then
// touches the sender's fragment area only.
TEST(Mailbox, StartUpTouchesNoFragmentPage) {
    enginetest::PairConfig cfg;
    ShmPair pair(cfg);
    const size_t area = static_cast<size_t>(cfg.fragsize) * static_cast<size_t>(cfg.nfrag);
    auto frags = [&](int i) { return resident_pages(pair.side[i].eng.fragbase, area); };
    EXPECT_EQ(frags(0), 0);
    EXPECT_EQ(frags(1), 0);
    const long n = 2 * (cfg.fragsize - QVMP_FRAG_HEADER) + 5;
    for (int from = 0; from < 2; from++) {
        std::vector<unsigned char> out = pattern(n, from), in(static_cast<size_t>(n), 0);
        qvmp_req *s = pair.isend(from, out.data(), n, 4);
        qvmp_req *r = pair.irecv(1 - from, in.data(), n, from, 4);
        ASSERT_TRUE(pair.pump({s, r})) << from;
        EXPECT_EQ(in, out) << from;
        pair.finish(from, s);
        pair.finish(1 - from, r);
        EXPECT_GT(frags(from), 0) << from;
        if (from == 0) {
            EXPECT_EQ(frags(1), 0);
        }
    }
    pair.as(0);
    EXPECT_EQ(qvmp_freelist_count() + static_cast<int>(pair.side[0].eng.fraglist.count), cfg.nfrag);
}

// 300 outstanding synchronous sends: the first 256 hold acknowledgement
// slots, the rest are acknowledged one at a time through the pair.
TEST(Mailbox, AcknowledgementPairAfterAllSlots) {
    ShmPair pair;
    constexpr int N = 300;
    std::vector<int> out(N), in(N, -1);
    int never = 0;
    qvmp_req *blocker = pair.irecv(1, &never, sizeof never, 0, 99999);
    std::vector<qvmp_req *> s(N), r(N);
    for (int i = 0; i < N; i++) {
        out[static_cast<size_t>(i)] = i * 3;
        s[static_cast<size_t>(i)] = pair.isend(0, &out[static_cast<size_t>(i)], sizeof(int), i, RQ_SYNC);
        for (int k = 0; k < 4; k++) {
            pair.as(k % 2);
            qvmp_progress(0);
        }
    }
    for (int k = 0; k < 40; k++) {
        pair.as(k % 2);
        qvmp_progress(0);
    }
    EXPECT_EQ(s[255]->rq_x.ackslot, 255);
    EXPECT_EQ(s[256]->rq_x.ackslot, -1);
    EXPECT_EQ(s[299]->rq_x.ackslot, -1);
    pair.as(1);
    EXPECT_EQ(pair.side[1].eng.store.total, N);
    for (int i = 0; i < N; i++) r[static_cast<size_t>(i)] = pair.irecv(1, &in[static_cast<size_t>(i)], sizeof(int), 0, i);
    std::vector<qvmp_req *> all(s);
    all.insert(all.end(), r.begin(), r.end());
    ASSERT_TRUE(pair.pump(all));
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(in[static_cast<size_t>(i)], i * 3);
        pair.finish(0, s[static_cast<size_t>(i)]);
        pair.finish(1, r[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(qvmp::peer::outbox(pair.side[0].peer)->ackinuse, 0u);
    EXPECT_EQ(qvmp::peer::outbox(pair.side[0].peer)->ackpair, 0u);
    pair.as(1);
    qvmp_reqclean(blocker);
}

// With 4 ring slots and the fast slot, five envelopes fit; the sixth send
// waits as the order marker and the seventh does not overtake it.
TEST(Mailbox, FullRingKeepsSendOrder) {
    ShmPair pair;
    constexpr int N = 7;
    int out[N], in[N];
    qvmp_req *s[N], *r[N];
    for (int i = 0; i < N; i++) {
        out[i] = 100 + i;
        s[i] = pair.isend(0, &out[i], sizeof(int), i);
    }
    for (int i = 0; i < 5; i++) EXPECT_EQ(s[i]->rq_state, RQ_COMPLETE) << i;
    EXPECT_EQ(s[5]->rq_state, RQ_STARTED);
    EXPECT_EQ(s[6]->rq_state, RQ_STARTED);
    EXPECT_EQ(qvmp::peer::sendowner(pair.side[0].peer), s[5]);
    pair.as(0);
    for (int k = 0; k < 5; k++) qvmp_progress(0);
    EXPECT_EQ(s[6]->rq_state, RQ_STARTED);
    // Receives posted in reverse tag order still get each message.
    for (int i = N - 1; i >= 0; i--) r[i] = pair.irecv(1, &in[i], sizeof(int), 0, i);
    std::vector<qvmp_req *> all(s, s + N);
    all.insert(all.end(), r, r + N);
    ASSERT_TRUE(pair.pump(all));
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(in[i], 100 + i);
        EXPECT_EQ(r[i]->rq_x.seq, i); // numbered in send order
        pair.finish(0, s[i]);
        pair.finish(1, r[i]);
    }
}

// MPI_Isend's short road: with room in the mailbox a send is complete at
// once and never listed; the sixth send finds the ring full and is started
// on the engine's lists as the order marker, and the seventh queues behind
// it.  Sends the road does not take are left alone.
TEST(Mailbox, ShortIsendRoad) {
    ShmPair pair;
    constexpr int N = 7;
    int out[N], in[N];
    // One byte past a fragment's payload: no longer the road's.
    std::vector<char> big(static_cast<size_t>(pair.config().fragsize), 0);
    qvmp_req *s[N] = {}, *r[N] = {};
    pair.as(0);
    qvmp_comm *comm = pair.side[0].comm;
    // Records in use: the pool may grow on the way.
    auto inuse = [] { return qvmp_f2c_nrqmap - qvmp_req_nfree(); };
    int before = inuse();
    struct Declined {
        const char *why;
        long n;
        int dest;
    } declined[] = {{"no peer", 1, MPI_PROC_NULL},
                    {"itself", 1, 0},
                    {"longer than a fragment", pair.config().fragsize - QVMP_FRAG_HEADER + 1, 1}};
    for (const Declined &c : declined) {
        qvmp_req *none = nullptr;
        EXPECT_EQ(qvmp_isend_short(big.data(), c.n, pair.byte(), c.dest, 0, comm, &none), -1) << c.why;
        EXPECT_EQ(none, nullptr) << c.why;
    }
    for (int i = 0; i < N; i++) {
        out[i] = 300 + i;
        ASSERT_EQ(qvmp_isend_short(&out[i], sizeof(int), pair.byte(), 1, i, comm, &s[i]), 0) << i;
    }
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(s[i]->rq_state, RQ_COMPLETE) << i;
        EXPECT_TRUE(s[i]->rq_flags & RQ_EAGERDONE) << i;
        EXPECT_EQ(s[i]->rq_list, RQ_LIST_NONE) << i;
        EXPECT_EQ(s[i]->rq_x.seq, i) << i;
    }
    EXPECT_EQ(s[5]->rq_state, RQ_STARTED);
    EXPECT_EQ(s[6]->rq_state, RQ_STARTED);
    EXPECT_EQ(s[6]->rq_list, RQ_LIST_ACTIVE);
    EXPECT_EQ(qvmp::peer::sendowner(pair.side[0].peer), s[5]);
    EXPECT_EQ(qvmp_nactive, 2);
    for (int i = N - 1; i >= 0; i--) r[i] = pair.irecv(1, &in[i], sizeof(int), 0, i);
    std::vector<qvmp_req *> all(s, s + N);
    all.insert(all.end(), r, r + N);
    ASSERT_TRUE(pair.pump(all));
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(in[i], 300 + i);
        EXPECT_EQ(r[i]->rq_x.seq, i);
        MPI_Status st{};
        EXPECT_EQ(pair.finish(0, s[i], &st), 0);
        EXPECT_EQ(st.st_count, static_cast<int>(sizeof(int)));
        EXPECT_EQ(s[i], nullptr);
        pair.finish(1, r[i]);
    }
    pair.as(0);
    EXPECT_EQ(qvmp_nactive, 0);
    EXPECT_EQ(inuse(), before);
}

// The same road for a message that fits one fragment: the envelope names
// the fragment, the data are in it, marked full, and the send is done at
// once; the receive that meets the envelope copies it out and hands the
// fragment back.  Past the free fragments (the reserve kept), a send takes the
// engine's lists and a rendezvous, and the later ones queue behind it; all
// arrive in order.
TEST(Mailbox, OneFragmentIsendRoad) {
    enginetest::PairConfig cfg;
    cfg.nenv = 64;
    ShmPair pair(cfg);
    const long pay = cfg.fragsize - QVMP_FRAG_HEADER;
    // 24 fragments, 7 of them kept in reserve.
    constexpr int N = 20, ROAD = 17;
    const long lens[] = {1025, 4000, pay};
    std::vector<std::vector<unsigned char>> out, in;
    qvmp_req *s[N] = {}, *r[N] = {};
    pair.as(0);
    for (int i = 0; i < N; i++) {
        long n = lens[i % 3];
        out.push_back(pattern(n, i));
        in.emplace_back(static_cast<size_t>(n), 0);
        ASSERT_EQ(qvmp_isend_short(out[i].data(), n, pair.byte(), 1, i, pair.side[0].comm, &s[i]), 0) << i;
        if (i >= ROAD) continue;
        EXPECT_EQ(s[i]->rq_state, RQ_COMPLETE) << i;
        EXPECT_TRUE(s[i]->rq_flags & RQ_EAGERDONE) << i;
        EXPECT_EQ(s[i]->rq_list, RQ_LIST_NONE) << i;
        ASSERT_EQ(s[i]->rq_x.nfrags, 1) << i;
        auto *f = reinterpret_cast<qvmp_shmfrag *>(s[i]->rq_x.frags[0]);
        EXPECT_EQ(qvmp::shw::load(f->state), 1u) << i;
        EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(f) + QVMP_FRAG_HEADER, out[i].data(), static_cast<size_t>(n)), 0)
            << i;
    }
    for (int i = ROAD; i < N; i++) EXPECT_EQ(s[i]->rq_list, RQ_LIST_ACTIVE) << i;
    for (int i = 0; i < N; i++) r[i] = pair.irecv(1, in[i].data(), static_cast<long>(in[i].size()), 0, i);
    std::vector<qvmp_req *> all(s, s + N);
    all.insert(all.end(), r, r + N);
    ASSERT_TRUE(pair.pump(all));
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(in[i], out[i]) << i;
        EXPECT_EQ(r[i]->rq_x.seq, i) << i;
        pair.finish(0, s[i]);
        pair.finish(1, r[i]);
    }
    // Every fragment is back with its sender, empty.
    pair.as(0);
    EXPECT_EQ(qvmp_freelist_count() + static_cast<int>(pair.side[0].eng.fraglist.count), cfg.nfrag);
}

// MPI_Send's direct write of a message for one fragment: the claim names a
// fragment in the envelope, the put fills it and marks it full, and a
// receiver finds the data there (and none before the put).  Past the free
// fragments (the reserve kept) the claim takes nothing and says so; a
// fragment the receiver has handed back is taken again first.
TEST(Mailbox, OneFragmentDirectWrite) {
    ShmPair pair;
    const long pay = enginetest::PairConfig{}.fragsize - QVMP_FRAG_HEADER;
    const int usable = enginetest::PairConfig{}.nfrag - QVMP_FRAG_RESERVE;
    const long lens[] = {1025, 4000, pay};
    std::vector<std::vector<unsigned char>> out;
    std::vector<qvmp_slotimage> env(static_cast<size_t>(usable) + 1);
    qvmp_proc *to = pair.side[0].peer, *from = pair.side[1].peer;
    for (int i = 0; i < usable; i++) {
        long n = lens[i % 3];
        out.push_back(pattern(n, i));
        pair.as(0);
        void *f = qvmp::shm::onefrag_claim(to, &env[i]);
        ASSERT_NE(f, nullptr) << i;
        EXPECT_EQ(env[i].env_nfrags, 1) << i;
        pair.as(1);
        EXPECT_EQ(qvmp::shm::whole_fragment(&env[i], from, n, 3), nullptr) << i;
        pair.as(0);
        qvmp::shm::onefrag_put(to, f, out[i].data(), n);
    }
    std::vector<unsigned char> more = pattern(pay, usable);
    qvmp_slotimage spare{};
    EXPECT_EQ(qvmp::shm::onefrag_claim(to, &spare), nullptr);
    EXPECT_EQ(spare.env_nfrags, 0);
    pair.as(1);
    for (int i = 0; i < usable; i++) {
        long n = lens[i % 3];
        const void *data = qvmp::shm::whole_fragment(&env[i], from, n);
        ASSERT_NE(data, nullptr) << i;
        EXPECT_EQ(std::memcmp(data, out[i].data(), static_cast<size_t>(n)), 0) << i;
        if (i == 0) qvmp::shm::whole_fragment_done(data, from);
    }
    pair.as(0);
    void *f = qvmp::shm::onefrag_claim(to, &env[usable]);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(env[usable].env_fragoff[0], env[0].env_fragoff[0]);
    qvmp::shm::onefrag_put(to, f, more.data(), pay);
    pair.as(1);
    for (int i = 1; i <= usable; i++) {
        long n = i == usable ? pay : lens[i % 3];
        const void *data = qvmp::shm::whole_fragment(&env[i], from, n);
        ASSERT_NE(data, nullptr) << i;
        EXPECT_EQ(std::memcmp(data, i == usable ? more.data() : out[i].data(), static_cast<size_t>(n)), 0) << i;
        qvmp::shm::whole_fragment_done(data, from);
    }
    // Every fragment is back with its sender, empty.
    pair.as(0);
    EXPECT_EQ(qvmp_freelist_count() + static_cast<int>(pair.side[0].eng.fraglist.count), enginetest::PairConfig{}.nfrag);
}

// A message in one fragment is found from its envelope's first line alone:
// the fragment's offset lies there, and the rest of the slot is never read.
TEST(Mailbox, OneFragmentEnvelopeOnItsFirstLine) {
    ShmPair pair;
    const long n = 4000;
    std::vector<unsigned char> out = pattern(n, 3);
    qvmp_slotimage env{};
    pair.as(0);
    void *f = qvmp::shm::onefrag_claim(pair.side[0].peer, &env);
    ASSERT_NE(f, nullptr);
    qvmp::shm::onefrag_put(pair.side[0].peer, f, out.data(), n);
    qvmp_slotimage first;
    std::memset(static_cast<void *>(&first), 0xa5, sizeof first);
    std::memcpy(static_cast<void *>(&first), &env, 64);
    pair.as(1);
    const void *data = qvmp::shm::whole_fragment(&first, pair.side[1].peer, n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::memcmp(data, out.data(), static_cast<size_t>(n)), 0);
    qvmp::shm::whole_fragment_done(data, pair.side[1].peer);
    pair.as(0);
    EXPECT_EQ(qvmp_freelist_count() + static_cast<int>(pair.side[0].eng.fraglist.count), enginetest::PairConfig{}.nfrag);
}

// The fragment lists are the sender's own: a stream of messages in one and in
// several fragments, more than the fragments, taken from and given back to
// the lists many times over, writes nothing of a fragment's header but its
// state word.
TEST(Mailbox, FragmentHeadersHoldOnlyTheirState) {
    enginetest::PairConfig cfg;
    ShmPair pair(cfg);
    const long pay = cfg.fragsize - QVMP_FRAG_HEADER;
    auto headers = [&] {
        std::vector<unsigned char> h;
        const qvmp_engine &e = pair.side[0].eng;
        for (int i = 0; i < e.nfrag; i++) {
            const char *f = e.fragbase + static_cast<long>(i) * e.fragsize;
            h.insert(h.end(), f + sizeof(uint32_t), f + QVMP_FRAG_HEADER);
        }
        return h;
    };
    const std::vector<unsigned char> before = headers();
    const long lens[] = {1025, pay, 3 * pay + 7};
    for (int round = 0; round < 3 * cfg.nfrag; round++) {
        long n = lens[round % 3];
        std::vector<unsigned char> out = pattern(n, round), in(static_cast<size_t>(n), 0);
        qvmp_req *s = pair.isend(0, out.data(), n, round);
        qvmp_req *r = pair.irecv(1, in.data(), n, 0, round);
        ASSERT_TRUE(pair.pump({s, r})) << round;
        EXPECT_EQ(in, out) << round;
        pair.finish(0, s);
        pair.finish(1, r);
    }
    EXPECT_EQ(headers(), before);
    pair.as(0);
    EXPECT_EQ(qvmp_freelist_count() + static_cast<int>(pair.side[0].eng.fraglist.count), cfg.nfrag);
}

TEST(Mailbox, ProbeLeavesMessageInStore) {
    ShmPair pair;
    int v = 77, in = 0, dummy = 0;
    qvmp_req *s = pair.isend(0, &v, sizeof v, 12);
    qvmp_req *p = pair.start(1, RQ_KIND_RECV, &dummy, 0, MPI_ANY_SOURCE, MPI_ANY_TAG, RQ_PROBE);
    ASSERT_TRUE(pair.pump({p}));
    MPI_Status st{};
    pair.finish(1, p, &st);
    EXPECT_EQ(st.MPI_SOURCE, 0);
    EXPECT_EQ(st.MPI_TAG, 12);
    EXPECT_EQ(st.st_count, 4);
    EXPECT_EQ(pair.side[1].eng.store.total, 1);
    qvmp_req *r = pair.irecv(1, &in, sizeof in, st.MPI_SOURCE, st.MPI_TAG);
    EXPECT_EQ(r->rq_state, RQ_COMPLETE); // taken from the store at once
    EXPECT_EQ(in, 77);
    EXPECT_EQ(pair.side[1].eng.store.total, 0);
    pair.finish(1, r);
    pair.finish(0, s);
}

struct SelfCase {
    long len;
    bool recv_first;
    uint64_t flags;
};
class SelfSend : public ::testing::TestWithParam<SelfCase> {};

TEST_P(SelfSend, ArrivesInBothOrders) {
    ShmPair pair;
    SelfCase c = GetParam();
    auto src = pattern(c.len, 11);
    std::vector<unsigned char> dst(static_cast<size_t>(c.len) + 1, 0);
    qvmp_req *s, *r;
    if (c.recv_first) {
        r = pair.start(0, RQ_KIND_RECV, dst.data(), c.len, 0, 5);
        s = pair.start(0, RQ_KIND_SEND, src.data(), c.len, 0, 5, c.flags);
    } else {
        s = pair.start(0, RQ_KIND_SEND, src.data(), c.len, 0, 5, c.flags);
        r = pair.start(0, RQ_KIND_RECV, dst.data(), c.len, 0, 5);
    }
    pair.as(0);
    for (int k = 0; k < 10 && (s->rq_state != RQ_COMPLETE || r->rq_state != RQ_COMPLETE); k++)
        qvmp_progress(0);
    ASSERT_EQ(s->rq_state, RQ_COMPLETE);
    ASSERT_EQ(r->rq_state, RQ_COMPLETE);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), static_cast<size_t>(c.len)), 0);
    MPI_Status st{};
    EXPECT_EQ(pair.finish(0, r, &st), 0);
    EXPECT_EQ(st.st_count, c.len);
    EXPECT_EQ(st.MPI_SOURCE, 0);
    pair.finish(0, s);
    EXPECT_EQ(pair.side[0].eng.store.total, 0);
}

std::string case_name_SelfSend(const ::testing::TestParamInfo<SelfCase> &info) {
    const SelfCase &c = info.param;
    return param_names::name(info.index, {{"len", c.len}, {"recvfirst", c.recv_first}, {"flags", c.flags}});
}

INSTANTIATE_TEST_SUITE_P(Self, SelfSend,
                         ::testing::Values(SelfCase{0, false, 0}, SelfCase{16, false, 0},
                                           SelfCase{16, true, 0}, SelfCase{16, false, RQ_SYNC},
                                           SelfCase{5000, false, 0}, SelfCase{5000, true, 0},
                                           SelfCase{5000, false, RQ_SYNC}),
                         case_name_SelfSend);

TEST(Mailbox, SelfSendLongerThanReceiveIsTruncated) {
    ShmPair pair;
    auto src = pattern(3000, 5);
    std::vector<unsigned char> dst(2000, 0);
    qvmp_req *r = pair.start(0, RQ_KIND_RECV, dst.data(), 1000, 0, 5);
    qvmp_req *s = pair.start(0, RQ_KIND_SEND, src.data(), 3000, 0, 5);
    ASSERT_EQ(r->rq_state, RQ_COMPLETE);
    ASSERT_EQ(s->rq_state, RQ_COMPLETE);
    MPI_Status st{};
    EXPECT_EQ(pair.finish(0, r, &st), 14);
    EXPECT_EQ(st.st_count, 3000);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), 1000), 0);
    EXPECT_EQ(dst[1000], 0);
    pair.finish(0, s);
}

// The receiver learns of ring entries from their marks alone: the sender's
// counts are never read, and a mark other than the next number is no entry
// (one a slot ahead, a number in the wrong slot, garbage).
TEST(Mailbox, OnlyTheNextMarkPublishesARingEntry) {
    ShmPair pair;
    int v[2] = {7, 8}, in[3] = {};
    qvmp_req *s0 = pair.isend(0, &v[0], sizeof(int), 1); // fast slot
    qvmp_req *s1 = pair.isend(0, &v[1], sizeof(int), 1); // ring slot 0, mark 1
    qvmp_mailbox *mb = qvmp::peer::inbox(pair.side[1].peer);
    EXPECT_EQ(qvmp_mbox_ring(mb, 0)->env_mark, 1u);
    mb->posted += 1000;
    qvmp_mbox_ring(mb, 1)->env_mark = 3;
    qvmp_mbox_ring(mb, 2)->env_mark = 2;
    qvmp_mbox_ring(mb, 3)->env_mark = 0xffffffffu;
    qvmp_req *r[3];
    for (int i = 0; i < 3; i++) r[i] = pair.irecv(1, &in[i], sizeof(int), 0, 1);
    pair.as(1);
    for (int k = 0; k < 3; k++) ASSERT_EQ(qvmp_progress(0), 0);
    EXPECT_EQ(r[0]->rq_state, RQ_COMPLETE);
    EXPECT_EQ(r[1]->rq_state, RQ_COMPLETE);
    EXPECT_NE(r[2]->rq_state, RQ_COMPLETE);
    EXPECT_EQ(in[0], 7);
    EXPECT_EQ(in[1], 8);
    EXPECT_EQ(qvmp::peer::recvseq(pair.side[1].peer), 2);
    EXPECT_EQ(mb->consumed, 1u);
    // The ring goes on with the sender's next entry, in the slot the garbage
    // was in.
    mb->posted -= 1000;
    int v2 = 9;
    qvmp_req *s2 = pair.isend(0, &v2, sizeof(int), 1);
    EXPECT_EQ(qvmp_mbox_ring(mb, 1)->env_mark, 2u);
    ASSERT_TRUE(pair.pump({r[2]}));
    EXPECT_EQ(in[2], 9);
    for (qvmp_req *s : {s0, s1, s2}) pair.finish(0, s);
    for (qvmp_req *q : r) pair.finish(1, q);
}

TEST(MailboxDeath, CorruptAcknowledgementIndex) {
    EXPECT_EXIT(
        {
            ShmPair pair;
            int v = 1;
            int in;
            pair.isend(0, &v, sizeof v, 1, RQ_SYNC);
            qvmp_mailbox *mb = qvmp::peer::inbox(pair.side[1].peer);
            mb->fast.env_ackslot = 999;
            pair.irecv(1, &in, sizeof in, 0, 1);
            pair.as(1);
            qvmp_progress(0);
        },
        ::testing::ExitedWithCode(1), "message from rank 0: acknowledgement slot 999 out of range");
}

TEST(MailboxDeath, CancelReplyNamingNoRequest) {
    EXPECT_EXIT(
        {
            ShmPair pair;
            int v = 1;
            int in;
            pair.isend(0, &v, sizeof v, 1);
            qvmp_mailbox *mb = qvmp::peer::inbox(pair.side[1].peer);
            mb->fast.env_flags |= ENV_CANCELREPLY;
            mb->fast.env_req = 0xdeadbeef0;
            pair.irecv(1, &in, sizeof in, 0, 2);
            pair.as(1);
            qvmp_progress(0);
        },
        ::testing::ExitedWithCode(1), "cancel reply from rank 0 names no waiting request");
}

TEST(MailboxDeath, CorruptWriteIndex) {
    EXPECT_EXIT(
        {
            ShmPair pair;
            int v = 1;
            pair.isend(0, &v, sizeof v, 1); // fast slot
            qvmp::peer::outbox(pair.side[0].peer)->windex = 77;
            pair.isend(0, &v, sizeof v, 1); // ring
        },
        ::testing::ExitedWithCode(1), "mailbox of rank 1: write index 77 out of range");
}

} // namespace

// The receiver hands the ring slots it took back together: a pass over the
// inbox writes the receiver's counts once, and the sender, which reads them
// only when its last reading shows the ring full, then fills the ring again.
TEST(Mailbox, RingSlotsGoBackTogether) {
    ShmPair pair;
    constexpr int N = 5; // the fast slot and 4 ring slots
    int out[2 * N], in[2 * N] = {};
    qvmp_req *s[2 * N], *r[2 * N];
    for (int i = 0; i < N; i++) {
        out[i] = 500 + i;
        s[i] = pair.isend(0, &out[i], sizeof(int), i);
        EXPECT_EQ(s[i]->rq_state, RQ_COMPLETE) << i;
    }
    for (int i = 0; i < N; i++) r[i] = pair.irecv(1, &in[i], sizeof(int), 0, i);
    qvmp_proc *from0 = pair.side[1].peer;
    qvmp_mailbox *inbox = qvmp::peer::inbox(from0);
    pair.as(1);
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(qvmp::shm::take(from0), 0) << i;
        EXPECT_EQ(r[i]->rq_state, RQ_COMPLETE) << i;
        EXPECT_EQ(in[i], 500 + i);
        EXPECT_EQ(inbox->consumed, 0u) << i;
        EXPECT_EQ(inbox->rindex, 0u) << i;
    }
    EXPECT_EQ(inbox->fastbusy, 0u);
    EXPECT_EQ(qvmp::shm::take(from0), 0); // nothing more
    qvmp::shm::hand_back(from0);
    EXPECT_EQ(inbox->consumed, 4u);
    EXPECT_EQ(inbox->rindex, 0u);
    // The lap's marks stay in the slots and announce nothing again.
    EXPECT_EQ(qvmp::shm::take(from0), 0);
    EXPECT_EQ(qvmp::peer::recvseq(from0), N);
    // The sender saw the ring full last: it reads the counts again and uses
    // the fast slot and the four ring slots once more.
    for (int i = N; i < 2 * N; i++) {
        out[i] = 500 + i;
        s[i] = pair.isend(0, &out[i], sizeof(int), i);
        EXPECT_EQ(s[i]->rq_state, RQ_COMPLETE) << i;
    }
    for (int i = N; i < 2 * N; i++) r[i] = pair.irecv(1, &in[i], sizeof(int), 0, i);
    std::vector<qvmp_req *> all(r + N, r + 2 * N);
    ASSERT_TRUE(pair.pump(all));
    for (int i = 0; i < 2 * N; i++) {
        EXPECT_EQ(in[i], 500 + i);
        EXPECT_EQ(r[i]->rq_x.seq, i);
        pair.finish(0, s[i]);
        pair.finish(1, r[i]);
    }
    EXPECT_EQ(inbox->consumed, 8u);
}

namespace {
// Short receives that a drain completes on the posted list, under each
// completion setting: the counts come back to nothing, and the done list
// and the completion notice see every receive when asked for.
struct DoneCase {
    bool any;       // the receives take any source
    bool keep_done; // MPI_FLAGS U: completed requests are kept on the done list
    bool notice;    // a completion notice is installed
};
class DrainCompletes : public ::testing::TestWithParam<DoneCase> {};
int notices = 0;
void count_notice(qvmp_req *) { notices++; }

TEST_P(DrainCompletes, CountsListsAndNotices) {
    const DoneCase &c = GetParam();
    constexpr int N = 3;
    ShmPair pair;
    int out[N], in[N] = {};
    qvmp_req *s[N], *r[N];
    for (int i = 0; i < N; i++) r[i] = pair.irecv(1, &in[i], sizeof(int), c.any ? MPI_ANY_SOURCE : 0, i);
    for (int i = 0; i < N; i++) {
        out[i] = 700 + i;
        s[i] = pair.isend(0, &out[i], sizeof(int), i);
    }
    qvmp_proc *from0 = pair.side[1].peer;
    qvmp_engine &e = pair.side[1].eng;
    pair.as(1);
    int keep = qvmp_flags.keep_done;
    qvmp_flags.keep_done = c.keep_done;
    notices = 0;
    if (c.notice) qvmp_dlib_reqdone_notice_fp = count_notice;
    EXPECT_EQ(qvmp::shm::drain(from0), 0);
    qvmp_dlib_reqdone_notice_fp = nullptr;
    qvmp_flags.keep_done = keep;
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(r[i]->rq_state, RQ_COMPLETE) << i;
        EXPECT_EQ(in[i], 700 + i) << i;
        EXPECT_EQ(r[i]->rq_list, c.keep_done ? RQ_LIST_DONE : RQ_LIST_NONE) << i;
        EXPECT_EQ(r[i]->rq_flags & (RQ_RECVWAIT | RQ_ANYSRC), 0u) << i;
    }
    EXPECT_EQ(qvmp_nstart, 0);
    EXPECT_EQ(qvmp_nactive, 0);
    EXPECT_EQ(qvmp::peer::nrecv(from0), 0);
    EXPECT_EQ(e.nanysrc, 0);
    EXPECT_EQ(e.npending, 0);
    EXPECT_EQ(e.pend_front, nullptr);
    EXPECT_EQ(e.ndone, c.keep_done ? N : 0);
    EXPECT_EQ(notices, c.notice ? N : 0);
    EXPECT_EQ(qvmp::peer::inbox(from0)->consumed, static_cast<uint32_t>(N - 1)); // the fast slot and two ring slots
    for (int i = 0; i < N; i++) {
        pair.finish(0, s[i]);
        pair.finish(1, r[i]);
    }
    EXPECT_EQ(e.ndone, 0);
}

std::string case_name_DrainCompletes(const ::testing::TestParamInfo<DoneCase> &info) {
    const DoneCase &c = info.param;
    return param_names::name(info.index, {{"any", c.any}, {"keep_done", c.keep_done}, {"notice", c.notice}});
}

INSTANTIATE_TEST_SUITE_P(Table, DrainCompletes,
                         ::testing::Values(DoneCase{false, false, false}, DoneCase{false, true, false},
                                           DoneCase{false, false, true}, DoneCase{true, false, false},
                                           DoneCase{true, true, true}),
                         case_name_DrainCompletes);
} // namespace
