// The point-to-point routines between two pseudo-processes of one host: the
// blocking fast paths against the engine's mailboxes, probes, the wait family
// and persistent requests, and the argument checks.  The routines run as
// nested calls (a routine is in progress), so they return raw codes.
#include "test_req_fixture.h"

#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/mt.h"
#include "qvmp/pt2pt.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <gtest/gtest.h>

using enginetest::pattern;
using enginetest::ShmPair;

namespace {

// Library state the routines read, set for the tests and restored after.
class P2P : public ::testing::Test {
  protected:
    // The predefined datatypes the routines use themselves (the probes'
    // MPI_INT, MPI_PACKED) are filled once, as MPI_Init fills them.
    static void SetUpTestSuite() {
        // The static initializer runs the fill once per process, and a repeated suite setup reuses
        // its result.
        static const int filled = qvmp_init_predef_types();
        ASSERT_EQ(filled, 0);
    }
    // These are process-wide globals, so their values are kept for TearDown. A test may therefore
    // change checking or the current routine without putting it back.
    void SetUp() override {
        saved_init_ = qvmp_has_been_initialized;
        saved_routine_ = qvmp_current_routine;
        saved_check_ = qvmp_checkerr;
        saved_spin_ = qvmp_flags.spin_ticks;
        saved_sync_ = qvmp_flags.sync_sends;
        qvmp_has_been_initialized = 1;
        qvmp_current_routine = MPI_SEND_CODE; // nested: raw codes, class 0
        qvmp_checkerr = 1;
        qvmp_flags.spin_ticks = 0; // a receive tests its mailbox once
        qvmp_flags.sync_sends = 0;
    }
    void TearDown() override {
        // This global outlives the fixture, while the communicators belong to pair, which is
        // destroyed after TearDown. Clearing it keeps the next test from meeting a stale pointer.
        qvmp_lastpeer.comm = nullptr;
        qvmp_has_been_initialized = saved_init_;
        qvmp_current_routine = saved_routine_;
        qvmp_checkerr = saved_check_;
        qvmp_flags.spin_ticks = saved_spin_;
        qvmp_flags.sync_sends = saved_sync_;
    }

    // Both sides live in this one process. pair.as(i) selects whose library state the next routine
    // uses, so it must come before any direct call made for the other side.
    ShmPair pair;
    MPI_Comm comm(int i) { return pair.side[i].comm; }
    MPI_Datatype byte() { return pair.byte(); }
    // The mailbox side i writes and the other side reads. Its ring counters posted and consumed
    // are separate from the busy word of its single fast slot.
    qvmp_mailbox *outbox(int i) { return qvmp::peer::outbox(pair.side[i].peer); }
    uint32_t fast_busy(int i) { return qvmp::shw::load(outbox(i)->fastbusy); }
    uint32_t posted(int i) { return qvmp::shw::load(outbox(i)->posted); }
    // The slot side i's last message went into: the fast slot while it is
    // busy, else the ring slot before the write index.
    const qvmp_slotimage &last_slot(int i) {
        qvmp_mailbox *mb = outbox(i);
        if (fast_busy(i)) return mb->fast;
        // Adding n - 1 on a ring of n slots steps back by one without going below zero: with n =
        // 8, write index 3 gives 10, which wraps to 2, and index 0 gives 7.
        uint32_t n = static_cast<uint32_t>(qvmp::peer::nenv(pair.side[i].peer));
        return *qvmp_mbox_ring(mb, qvmp_ring_add(qvmp::shw::load(mb->windex), n - 1, n));
    }
    // Sends as side i to the only other rank, 1 - i. The type is a byte, so n is a length in
    // bytes.
    int send(int i, const void *buf, long n, int tag) {
        pair.as(i);
        return TMPI_LONG_Send(buf, n, byte(), 1 - i, tag, comm(i));
    }
    // Blocking, and one test body plays both sides, so the tests send a real message before they
    // receive it here.
    int recv(int i, void *buf, long n, int src, int tag, MPI_Status *st) {
        pair.as(i);
        return TMPI_LONG_Recv(buf, n, byte(), src, tag, comm(i), st);
    }

  private:
    int saved_init_, saved_routine_, saved_check_, saved_sync_;
    int64_t saved_spin_;
};

// Follows one message at a time through the mailbox: the envelope written by the sender, then the
// data, status and counters after the receive. The lengths include 0, where only the envelope
// matters.
TEST_F(P2P, ShortSendWritesTheMailboxAndReceiveReadsIt) {
    for (long len : {0L, 1L, 100L, 1024L}) {
        SCOPED_TRACE(len);
        auto src = pattern(len, 3);
        // Eight spare bytes of 0xee follow the message, so a copy that runs past the length shows
        // up.
        std::vector<unsigned char> dst(static_cast<size_t>(len) + 8, 0xee);
        int seq0 = qvmp::peer::sendseq(pair.side[0].peer);
        // posted counts ring entries only. A send through the fast slot advances the sequence
        // number but not this counter.
        uint32_t posted0 = posted(0);
        ASSERT_EQ(send(0, src.data(), len, 7), 0);
        EXPECT_EQ(qvmp_nactive + qvmp_nstart, 0); // no request was made
        // A pair of a few messages takes the idle fast slot each time.
        EXPECT_EQ(fast_busy(0), 1u);
        EXPECT_EQ(posted(0), posted0);
        EXPECT_EQ(qvmp::peer::sendseq(pair.side[0].peer), seq0 + 1);
        const qvmp_slotimage &slot = last_slot(0);
        EXPECT_EQ(qvmp_env_length(&slot), len);
        EXPECT_EQ(slot.env_src, 0);
        EXPECT_EQ(slot.env_tag, 7);
        EXPECT_EQ(slot.env_cid, pair.config().cid);
        EXPECT_EQ(slot.env_flags, 0);

        MPI_Status st{};
        // A marker value, which lets the check after the receive tell an untouched field from one
        // set to 0.
        st.MPI_ERROR = 77;
        int rseq0 = qvmp::peer::recvseq(pair.side[1].peer);
        ASSERT_EQ(recv(1, dst.data(), len, 0, 7, &st), 0);
        EXPECT_EQ(std::memcmp(dst.data(), src.data(), static_cast<size_t>(len)), 0);
        EXPECT_EQ(dst[static_cast<size_t>(len)], 0xee);
        EXPECT_EQ(st.MPI_SOURCE, 0);
        EXPECT_EQ(st.MPI_TAG, 7);
        EXPECT_EQ(st.st_count, len);
        EXPECT_EQ(st.MPI_ERROR, 77); // the fast path leaves MPI_ERROR alone
        EXPECT_EQ(fast_busy(0), 0u);
        // Equal counters mean an empty ring; the message went through the fast slot and never
        // touched them.
        EXPECT_EQ(qvmp::shw::load(outbox(0)->consumed), posted(0));
        EXPECT_EQ(qvmp::peer::recvseq(pair.side[1].peer), rseq0 + 1);
    }
}

// Fills the mailbox completely without a receive. The first message takes the fast slot and the
// other nenv go to the ring, so the reader must take the fast slot first to keep the order.
TEST_F(P2P, FastSlotThenRingInOrder) {
    int n = pair.config().nenv + 1; // the fast slot and every ring slot
    for (int k = 0; k < n; k++) ASSERT_EQ(send(0, &k, sizeof k, 4), 0);
    // The difference of the two counters is the number of ring entries waiting, one fewer than the
    // messages sent because of the fast slot.
    EXPECT_EQ(outbox(0)->posted - outbox(0)->consumed, static_cast<uint32_t>(n - 1));
    EXPECT_EQ(qvmp_nactive + qvmp_nstart, 0);
    for (int k = 0; k < n; k++) {
        int v = -1;
        ASSERT_EQ(recv(1, &v, sizeof v, 0, 4, nullptr), 0);
        EXPECT_EQ(v, k);
    }
    EXPECT_EQ(outbox(0)->posted, outbox(0)->consumed);
}

// Asks for the last of four messages first. The receive has to read past tags 1, 2 and 1, which
// are moved from the mailbox into the store so that later receives can find them.
TEST_F(P2P, EarlierEntriesAreStoredInArrivalOrder) {
    for (int tag : {1, 2, 1, 3}) ASSERT_EQ(send(0, &tag, sizeof tag, tag), 0);
    int v = 0;
    MPI_Status st{};
    ASSERT_EQ(recv(1, &v, sizeof v, 0, 3, &st), 0);
    EXPECT_EQ(v, 3);
    // The three skipped messages are counted twice, per peer and in the store's total; the one
    // received directly is in neither.
    EXPECT_EQ(qvmp::peer::nbufenv(pair.side[1].peer), 3);
    EXPECT_EQ(pair.side[1].eng.store.total, 3);
    // The stored ones keep the numbers the engine's reader would have given.
    int rank = -1;
    // Sequence numbers start at 0, so the message with tag 2, sent second, is number 1.
    int seq = 1;
    EXPECT_NE(qvmp_buffind(pair.config().cid, 0, 2, 0, &seq, &rank), nullptr);
    // Receives now come from the store, oldest first.
    for (int expect : {1, 1, 2}) {
        int tag = expect;
        ASSERT_EQ(recv(1, &v, sizeof v, 0, tag, &st), 0);
        EXPECT_EQ(v, expect);
        EXPECT_EQ(st.MPI_TAG, expect);
    }
    EXPECT_EQ(pair.side[1].eng.store.total, 0);
}

// Mixes sends that make a request with one that takes the fast path. They must draw on one
// counter, or the receiver would see a gap or a duplicate number.
TEST_F(P2P, FastPathAndEngineSendsShareTheSequence) {
    int a = 1, b = 2, c = 3;
    pair.as(0);
    MPI_Request r1 = nullptr, r3 = nullptr;
    ASSERT_EQ(TMPI_LONG_Isend(&a, sizeof a, byte(), 1, 5, comm(0), &r1), 0);
    ASSERT_EQ(send(0, &b, sizeof b, 5), 0);
    pair.as(0);
    ASSERT_EQ(TMPI_LONG_Isend(&c, sizeof c, byte(), 1, 5, comm(0), &r3), 0);
    // Numbers 0 and 1 went to the first Isend and to the blocking send, so the third message is
    // number 2.
    EXPECT_EQ(r3->rq_x.seq, 2);
    ASSERT_TRUE(pair.pump({r1, r3}));
    pair.finish(0, r1);
    pair.finish(0, r3);
    for (int expect : {1, 2, 3}) {
        int v = 0;
        qvmp_req *r = pair.irecv(1, &v, sizeof v, 0, 5);
        ASSERT_TRUE(pair.pump({r}));
        EXPECT_EQ(v, expect);
        // The values 1, 2, 3 arrive under numbers 0, 1, 2, which shows the engine's reader accepts
        // the message that the fast path wrote.
        EXPECT_EQ(r->rq_x.seq, expect - 1);
        pair.finish(1, r);
    }
}

TEST_F(P2P, SynchronousShortMessageIsAcknowledgedByTheFastReceive) {
    int v = 9, in = 0;
    pair.as(0);
    MPI_Request s = nullptr;
    ASSERT_EQ(TMPI_LONG_Issend(&v, sizeof v, byte(), 1, 2, comm(0), &s), 0);
    // A synchronous send may not complete before the receive has matched, even though four bytes
    // fit in the mailbox at once.
    EXPECT_NE(s->rq_state, RQ_COMPLETE);
    ASSERT_EQ(recv(1, &in, sizeof in, 0, 2, nullptr), 0);
    EXPECT_EQ(in, 9);
    // The receive has left the acknowledgement; the sender completes only once its own side makes
    // progress and sees it.
    ASSERT_TRUE(pair.pump({s}));
    pair.as(0);
    EXPECT_EQ(TMPI_Wait(&s, MPI_STATUS_IGNORE), 0);
    EXPECT_EQ(s, nullptr);
}

TEST_F(P2P, ProbesLeaveTheMessage) {
    MPI_Status st{};
    // A marker: a probe that finds nothing must not write the status.
    st.MPI_SOURCE = 123;
    int flag = -1;
    pair.as(1);
    ASSERT_EQ(TMPI_Iprobe(0, MPI_ANY_TAG, comm(1), &flag, &st), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(st.MPI_SOURCE, 123);
    EXPECT_EQ(qvmp_nstart, 0); // no probe request is left behind
    auto msg = pattern(300, 1);
    ASSERT_EQ(send(0, msg.data(), 300, 6), 0);
    pair.as(1);
    // The wildcards match the message, and the status reports its actual source, tag and length.
    ASSERT_EQ(TMPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm(1), &flag, &st), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(st.MPI_SOURCE, 0);
    EXPECT_EQ(st.MPI_TAG, 6);
    EXPECT_EQ(st.st_count, 300);
    // The blocking probe finds the same message again, so the first probe did not consume it, and
    // the receive below still gets all 300 bytes.
    ASSERT_EQ(TMPI_Probe(0, 6, comm(1), &st), 0);
    EXPECT_EQ(st.st_count, 300);
    std::vector<unsigned char> in(300);
    ASSERT_EQ(recv(1, in.data(), 300, 0, 6, &st), 0);
    EXPECT_EQ(in, msg);
    // MPI_PROC_NULL answers at once.
    ASSERT_EQ(TMPI_Iprobe(MPI_PROC_NULL, 0, comm(1), &flag, &st), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(st.MPI_SOURCE, MPI_PROC_NULL);
    EXPECT_EQ(st.MPI_TAG, MPI_ANY_TAG);
}

// Two kinds of trivial status are told apart here. A receive from MPI_PROC_NULL reports that rank
// and leaves MPI_ERROR alone, while waiting on a null handle reports MPI_ANY_SOURCE and sets
// MPI_ERROR to 0.
TEST_F(P2P, ReceiveFromProcNullAndEmptyWaits) {
    MPI_Status st{};
    st.MPI_ERROR = 5;
    ASSERT_EQ(recv(1, nullptr, 0, MPI_PROC_NULL, 0, &st), 0);
    EXPECT_EQ(st.MPI_SOURCE, MPI_PROC_NULL);
    EXPECT_EQ(st.MPI_TAG, MPI_ANY_TAG);
    EXPECT_EQ(st.st_count, 0);
    EXPECT_EQ(st.MPI_ERROR, 5);
    MPI_Request r = nullptr;
    ASSERT_EQ(TMPI_Wait(&r, &st), 0);
    EXPECT_EQ(st.MPI_SOURCE, MPI_ANY_SOURCE);
    EXPECT_EQ(st.MPI_ERROR, 0);
    // With only null handles there is nothing to wait for: Waitall succeeds with empty statuses,
    // and Waitany and Waitsome answer MPI_UNDEFINED instead of blocking.
    MPI_Request none[3] = {nullptr, nullptr, nullptr};
    MPI_Status sts[3];
    ASSERT_EQ(TMPI_Waitall(3, none, sts), 0);
    for (auto &s : sts) EXPECT_EQ(s.MPI_TAG, MPI_ANY_TAG);
    int index = 0;
    ASSERT_EQ(TMPI_Waitany(3, none, &index, &st), 0);
    EXPECT_EQ(index, MPI_UNDEFINED);
    int outcount = 0, indices[3];
    ASSERT_EQ(TMPI_Waitsome(3, none, &outcount, indices, sts), 0);
    EXPECT_EQ(outcount, MPI_UNDEFINED);
    // A null array is accepted when the count is 0; ArgumentChecks shows it refused for a count of
    // 2.
    ASSERT_EQ(TMPI_Waitall(0, nullptr, nullptr), 0);
}

TEST_F(P2P, WaitanyPrefersTheLowestCompleteOnEntry) {
    int v[4] = {0, 1, 2, 3}, in[4] = {};
    pair.as(1);
    MPI_Request reqs[4];
    for (int k = 0; k < 4; k++)
        ASSERT_EQ(TMPI_LONG_Irecv(&in[k], sizeof(int), byte(), 0, 10 + k, comm(1), &reqs[k]), 0);
    // The message for index 3 is sent before the one for index 1, so choosing by arrival would
    // give 3, not the expected 1.
    for (int k : {3, 1}) ASSERT_EQ(send(0, &v[k], sizeof(int), 10 + k), 0);
    // Both must be complete before Waitany is entered, since the preference for the lowest index
    // is tested among requests found complete on entry.
    ASSERT_TRUE(pair.pump({reqs[1], reqs[3]}));
    pair.as(1);
    int index = -1;
    MPI_Status st;
    ASSERT_EQ(TMPI_Waitany(4, reqs, &index, &st), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(st.MPI_TAG, 11);
    EXPECT_EQ(reqs[1], nullptr);
    // Waitsome reports the rest that is complete, compacted.
    int outcount = 0, indices[4];
    MPI_Status sts[4];
    // Waitany nulled entry 1 and nothing was sent for 0 and 2, so only index 3 is left to report.
    // It goes into the first element of both output arrays.
    ASSERT_EQ(TMPI_Waitsome(4, reqs, &outcount, indices, sts), 0);
    ASSERT_EQ(outcount, 1);
    EXPECT_EQ(indices[0], 3);
    EXPECT_EQ(sts[0].MPI_TAG, 13);
    EXPECT_EQ(sts[0].MPI_ERROR, 0);
    pair.as(1);
    // These receives never get a message, so waiting would hang. They are removed by hand, after
    // switching to the side that owns them.
    for (int k : {0, 2}) qvmp_reqclean(reqs[k]);
}

// Sixteen bytes are sent to an eight-byte buffer. The part that fits is delivered, the overall
// code says to look in the statuses, and only the truncated request carries an error there.
TEST_F(P2P, WaitallReportsTruncationInTheStatus) {
    int out[4] = {1, 2, 3, 4}, in[2] = {};
    ASSERT_EQ(send(0, out, sizeof out, 3), 0);
    pair.as(1);
    MPI_Request reqs[2] = {nullptr, nullptr};
    ASSERT_EQ(TMPI_LONG_Irecv(in, sizeof in, byte(), 0, 3, comm(1), &reqs[0]), 0);
    // A send to MPI_PROC_NULL gives Waitall a second request that succeeds, whose status must read
    // 0 beside the failed one.
    ASSERT_EQ(TMPI_LONG_Isend(out, 0, byte(), MPI_PROC_NULL, 3, comm(1), &reqs[1]), 0);
    ASSERT_TRUE(pair.pump({reqs[0]}));
    pair.as(1);
    MPI_Status sts[2];
    EXPECT_EQ(TMPI_Waitall(2, reqs, sts), QVMP_ERR_IN_STATUS);
    EXPECT_EQ(sts[0].MPI_ERROR, QVMP_ERR_TRUNCATE);
    EXPECT_EQ(sts[1].MPI_ERROR, 0);
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(in[1], 2);
    EXPECT_EQ(reqs[0], nullptr);
}

// A persistent request goes from inactive to started to complete and back to inactive at the wait,
// where an ordinary request would be freed and its handle nulled.
TEST_F(P2P, PersistentRequestsKeepTheirHandles) {
    int out = 0, in = -1;
    pair.as(0);
    MPI_Request s = reinterpret_cast<MPI_Request>(&out); // garbage is overwritten
    ASSERT_EQ(TMPI_LONG_Send_init(&out, sizeof out, byte(), 1, 8, comm(0), &s), 0);
    pair.as(1);
    MPI_Request r = nullptr;
    ASSERT_EQ(TMPI_LONG_Recv_init(&in, sizeof in, byte(), 0, 8, comm(1), &r), 0);
    EXPECT_EQ(s->rq_state, RQ_INACTIVE);
    MPI_Request keep_s = s, keep_r = r;
    // The value changes each round, so a start that reused data captured at init time would fail
    // from the second round on. Twenty rounds also show that the records can be started
    // repeatedly.
    for (int round = 0; round < 20; round++) {
        out = round * 3;
        pair.as(1);
        ASSERT_EQ(TMPI_Start(&r), 0);
        pair.as(0);
        ASSERT_EQ(TMPI_Startall(1, &s), 0);
        ASSERT_TRUE(pair.pump({s, r}));
        pair.as(0);
        ASSERT_EQ(TMPI_Wait(&s, nullptr), 0);
        pair.as(1);
        MPI_Status st;
        ASSERT_EQ(TMPI_Wait(&r, &st), 0);
        EXPECT_EQ(in, round * 3);
        EXPECT_EQ(s, keep_s);
        EXPECT_EQ(r, keep_r);
        EXPECT_EQ(s->rq_state, RQ_INACTIVE);
    }
    // Waiting on an inactive request gives the empty status.
    MPI_Status st;
    ASSERT_EQ(TMPI_Wait(&r, &st), 0);
    EXPECT_EQ(st.MPI_SOURCE, MPI_ANY_SOURCE);
    EXPECT_EQ(r, keep_r);
    // With checking on, an active request cannot be started again.
    pair.as(1);
    ASSERT_EQ(TMPI_Start(&r), 0);
    // No message was sent for this start, so the request is still active and a second start must
    // be refused.
    EXPECT_EQ(TMPI_Startall(1, &r), QVMP_ERR_REQUEST);
    // Persistent requests survive a wait, so both are released directly, each on its own side;
    // this one is still active.
    qvmp_reqclean(r);
    pair.as(0);
    qvmp_reqclean(s);
}

TEST_F(P2P, PersistentBufferedSendWithoutRoomIsRearmed) {
    int out = 5;
    pair.as(0);
    MPI_Request s = nullptr;
    ASSERT_EQ(TMPI_LONG_Bsend_init(&out, sizeof out, byte(), 1, 8, comm(0), &s), 0);
    // Nothing is attached: the start fails and the request is inactive again,
    // so no wait reports a message that was never sent.
    EXPECT_EQ(TMPI_Start(&s), QVMP_ERR_BUFFER_SPACE);
    // The failed start must not take the handle away, because the caller still owns the persistent
    // request.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rq_state, RQ_INACTIVE);
    qvmp_reqclean(s);
}

// Argument errors, each row against the send and receive entries.
struct ArgRow {
    const char *what;
    long count;
    int rank;
    int tag;
    bool null_buf;
    bool null_type;
    bool null_comm;
    int send_code;
    int recv_code;
};

TEST_F(P2P, ArgumentChecks) {
    // Each refused row breaks one argument. The job has two ranks, so rank 2 is the first one past
    // the end. MPI_ANY_TAG is good for a receive but not for a send, and tag -3 passes where -2
    // does not.
    const ArgRow rows[] = {
        {"negative count", -1, 1, 0, false, false, false, QVMP_ERR_COUNT_NEG, QVMP_ERR_COUNT_NEG},
        {"null datatype", 1, 1, 0, false, true, false, QVMP_ERR_TYPE_NULL, QVMP_ERR_TYPE_NULL},
        {"null buffer", 4, 1, 0, true, false, false, QVMP_ERR_BUFFER, QVMP_ERR_BUFFER},
        {"null buffer, no data", 0, MPI_PROC_NULL, 0, true, false, false, 0, 0},
        {"tag above the bound", 1, 1, 0x40000000, false, false, false, QVMP_ERR_TAG, QVMP_ERR_TAG},
        {"any tag", 1, MPI_PROC_NULL, MPI_ANY_TAG, false, false, false, QVMP_ERR_TAG, 0},
        {"internal tag", 1, MPI_PROC_NULL, -3, false, false, false, 0, 0},
        {"tag -2", 1, 1, -2, false, false, false, QVMP_ERR_TAG, QVMP_ERR_TAG},
        {"rank past the size", 1, 2, 0, false, false, false, QVMP_ERR_RANK, QVMP_ERR_RANK},
        {"negative rank", 1, -5, 0, false, false, false, QVMP_ERR_RANK, QVMP_ERR_RANK},
        {"null communicator", 1, 1, 0, false, false, true, QVMP_ERR_COMM_NULL, QVMP_ERR_COMM_NULL},
    };
    int v = 0;
    for (const ArgRow &r : rows) {
        SCOPED_TRACE(r.what);
        pair.as(0);
        void *buf = r.null_buf ? nullptr : &v;
        MPI_Datatype dt = r.null_type ? nullptr : byte();
        MPI_Comm c = r.null_comm ? nullptr : comm(0);
        EXPECT_EQ(TMPI_LONG_Send(buf, r.count, dt, r.rank, r.tag, c), r.send_code);
        EXPECT_EQ(TMPI_LONG_Recv(buf, r.count, dt, r.rank, r.tag, c, nullptr), r.recv_code);
        // Starts as a garbage handle, so the check below proves that a refused Isend writes null
        // instead of leaving the old value behind.
        MPI_Request q = reinterpret_cast<MPI_Request>(&v);
        EXPECT_EQ(TMPI_LONG_Isend(buf, r.count, dt, r.rank, r.tag, c, &q), r.send_code);
        if (r.send_code != 0) {
            EXPECT_EQ(q, nullptr);
        }
        // An accepted row leaves a live request, which must be completed before the next row
        // reuses q.
        if (q) {
            ASSERT_EQ(TMPI_Wait(&q, nullptr), 0);
        }
    }
    // A receive takes MPI_ANY_SOURCE; a send does not.
    EXPECT_EQ(TMPI_LONG_Send(&v, 1, byte(), MPI_ANY_SOURCE, 0, comm(0)), QVMP_ERR_RANK);
    MPI_Request q = nullptr;
    // A null pointer for the request itself is refused, since there would be nowhere to return the
    // handle.
    EXPECT_EQ(TMPI_LONG_Isend(&v, 1, byte(), 1, 0, comm(0), nullptr), QVMP_ERR_REQUEST);
    EXPECT_EQ(TMPI_LONG_Issend(&v, 1, byte(), 1, 0, comm(0), nullptr), QVMP_ERR_REQUEST);
    // A persistent send checks its rank when it is created, not at the first start.
    EXPECT_EQ(TMPI_LONG_Send_init(&v, 1, byte(), MPI_ANY_SOURCE, 0, comm(0), &q), QVMP_ERR_RANK);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(TMPI_Wait(nullptr, nullptr), QVMP_ERR_REQUEST);
    EXPECT_EQ(TMPI_Waitall(-1, nullptr, nullptr), QVMP_ERR_COUNT_NEG);
    // The array is required as soon as the count is above zero.
    EXPECT_EQ(TMPI_Waitall(2, nullptr, nullptr), QVMP_ERR_REQUEST);
    int index;
    EXPECT_EQ(TMPI_Waitany(1, &q, nullptr, nullptr), QVMP_ERR_ARG_NULL);
    (void)index;
    // A null pointer and a pointer to a null handle are different errors with different codes.
    EXPECT_EQ(TMPI_Start(nullptr), QVMP_ERR_ARG_NULL);
    EXPECT_EQ(TMPI_Start(&q), QVMP_ERR_REQUEST_NULL);
    EXPECT_EQ(TMPI_Startall(-1, nullptr), QVMP_ERR_COUNT_NEG);
    EXPECT_EQ(TMPI_LONG_Buffer_attach(nullptr, 10), QVMP_ERR_BUFFER);
    EXPECT_EQ(TMPI_LONG_Buffer_attach(&v, 0), QVMP_ERR_ARG);
    long size = 0;
    EXPECT_EQ(TMPI_LONG_Buffer_detach(nullptr, &size), QVMP_ERR_ARG_NULL);
    void *addr = nullptr;
    EXPECT_EQ(TMPI_LONG_Buffer_detach(&addr, &size), QVMP_ERR_BUFFER); // nothing attached
    // Outside MPI_Init .. MPI_Finalize.
    qvmp_has_been_initialized = 2;
    EXPECT_EQ(TMPI_LONG_Send(&v, 1, byte(), 1, 0, comm(0)), QVMP_ERR_NOT_INIT);
    // q is null, and waiting on a null handle normally succeeds, so this code can only come from
    // the initialization check.
    EXPECT_EQ(TMPI_Wait(&q, nullptr), QVMP_ERR_NOT_INIT);
    qvmp_has_been_initialized = 1;
}

// Turning checking off drops other argument checks but not the rank test, because the rank selects
// the peer. The job has ranks 0 and 1, so 2, 3, 7 and -9 are all out of range.
TEST_F(P2P, WrongRanksAreRefusedWithCheckingOff) {
    qvmp_checkerr = 0;
    int v = 0;
    pair.as(0);
    EXPECT_EQ(TMPI_LONG_Send(&v, 1, byte(), 2, 0, comm(0)), QVMP_ERR_RANK);
    EXPECT_EQ(TMPI_LONG_Recv(&v, 1, byte(), -9, 0, comm(0), nullptr), QVMP_ERR_RANK);
    MPI_Request q = reinterpret_cast<MPI_Request>(&v);
    EXPECT_EQ(TMPI_LONG_Isend(&v, 1, byte(), 7, 0, comm(0), &q), QVMP_ERR_RANK);
    // The garbage handle is nulled on refusal with checking off too.
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(TMPI_LONG_Isend(&v, 1, byte(), MPI_ANY_SOURCE, 0, comm(0), &q), QVMP_ERR_RANK);
    EXPECT_EQ(TMPI_LONG_Irecv(&v, 1, byte(), 2, 0, comm(0), &q), QVMP_ERR_RANK);
    EXPECT_EQ(TMPI_LONG_Ssend(&v, 1, byte(), 3, 0, comm(0)), QVMP_ERR_RANK);
    // A refusal leaves no half-made request in the engine's lists.
    EXPECT_EQ(qvmp_nactive + qvmp_nstart, 0);
}

TEST_F(P2P, TestFamilyAnswersNotYetAndThenFinishes) {
    int v = 4, in = 0;
    pair.as(1);
    MPI_Request r = nullptr;
    ASSERT_EQ(TMPI_LONG_Irecv(&in, sizeof in, byte(), 0, 1, comm(1), &r), 0);
    MPI_Status st{};
    // Marks the status, so the check after the unsuccessful test shows that nothing was written to
    // it.
    st.MPI_SOURCE = 99;
    int flag = -1;
    ASSERT_EQ(TMPI_Test(&r, &flag, &st), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(st.MPI_SOURCE, 99); // untouched
    // The mark is not left on a request that stays pending after a test.
    EXPECT_FALSE(r->rq_flags & RQ_POLLED);
    // Testall with one request pending finishes nothing.
    MPI_Request pn = nullptr;
    ASSERT_EQ(TMPI_LONG_Irecv(&in, 0, byte(), MPI_PROC_NULL, 1, comm(1), &pn), 0);
    // The first receive is complete and the second is not. Testall finishes all or none, so the
    // complete one must keep its handle for the later call.
    MPI_Request both[2] = {pn, r};
    ASSERT_EQ(TMPI_Testall(2, both, &flag, nullptr), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(both[0], pn);
    int outcount = -1, indices[2];
    ASSERT_EQ(TMPI_Testsome(1, &both[1], &outcount, indices, nullptr), 0);
    // 0 means active requests of which none is done; MPI_UNDEFINED, checked at the end, means
    // there was no active request at all.
    EXPECT_EQ(outcount, 0);
    ASSERT_EQ(send(0, &v, sizeof v, 1), 0);
    pair.as(1);
    MPI_Status sts[2];
    // Nothing pumps the engine after the send, so the test call itself must make the progress that
    // takes the message in.
    ASSERT_EQ(TMPI_Testall(2, both, &flag, sts), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(in, 4);
    EXPECT_EQ(both[0], nullptr);
    EXPECT_EQ(both[1], nullptr);
    EXPECT_EQ(sts[0].MPI_SOURCE, MPI_PROC_NULL);
    EXPECT_EQ(sts[1].MPI_SOURCE, 0);
    EXPECT_EQ(sts[1].MPI_ERROR, 0);
    // Only null handles.
    int index = 0;
    // Both handles were nulled by Testall, so the flag is true at once and the index is undefined.
    ASSERT_EQ(TMPI_Testany(2, both, &index, &flag, &st), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(index, MPI_UNDEFINED);
    EXPECT_EQ(st.MPI_SOURCE, MPI_ANY_SOURCE);
    ASSERT_EQ(TMPI_Testsome(2, both, &outcount, indices, sts), 0);
    EXPECT_EQ(outcount, MPI_UNDEFINED);
}

TEST_F(P2P, TestanyTakesTheLowestComplete) {
    int v[5] = {0, 1, 2, 3, 4}, in[5] = {};
    MPI_Request reqs[5];
    pair.as(1);
    for (int k = 0; k < 5; k++)
        ASSERT_EQ(TMPI_LONG_Irecv(&in[k], sizeof(int), byte(), 0, k, comm(1), &reqs[k]), 0);
    // Sent for 4 before 2, so the expected index 2 shows a choice by position and not by arrival.
    for (int k : {4, 2}) ASSERT_EQ(send(0, &v[k], sizeof(int), k), 0);
    ASSERT_TRUE(pair.pump({reqs[2], reqs[4]}));
    pair.as(1);
    int index = -1, flag = -1;
    ASSERT_EQ(TMPI_Testany(5, reqs, &index, &flag, nullptr), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(index, 2);
    // Testany nulled entry 2, hence the test for null first. The other entries must not keep the
    // mark, including 4, which is complete but was not chosen.
    for (int k = 0; k < 5; k++) EXPECT_FALSE(reqs[k] && (reqs[k]->rq_flags & RQ_POLLED));
    // Request 4 is complete and the others are still pending; all four are released here without a
    // wait.
    for (int k : {0, 1, 3, 4}) qvmp_reqclean(reqs[k]);
}

TEST_F(P2P, CancelAnUnmatchedReceive) {
    int in = -1;
    pair.as(1);
    MPI_Request r = nullptr;
    ASSERT_EQ(TMPI_LONG_Irecv(&in, sizeof in, byte(), 0, 2, comm(1), &r), 0);
    ASSERT_EQ(TMPI_Cancel(&r), 0);
    // The receive leaves the started list during the cancel itself, before any wait.
    EXPECT_EQ(qvmp_nstart, 0);
    MPI_Status st{};
    // Markers: the status of a cancelled receive sets the flag and a count of 0 but leaves source
    // and tag as they were.
    st.MPI_SOURCE = 11;
    st.MPI_TAG = 12;
    ASSERT_EQ(TMPI_Wait(&r, &st), 0);
    EXPECT_EQ(st.st_cancelled, 1);
    EXPECT_EQ(st.st_count, 0);
    EXPECT_EQ(st.MPI_SOURCE, 11);
    EXPECT_EQ(st.MPI_TAG, 12);
    // The message sent later goes to the next receive.
    int v = 8;
    // If the cancelled receive were still posted it could take this message, and the next receive
    // would never get it.
    ASSERT_EQ(send(0, &v, sizeof v, 2), 0);
    ASSERT_EQ(recv(1, &in, sizeof in, 0, 2, &st), 0);
    EXPECT_EQ(in, 8);
    EXPECT_EQ(st.st_cancelled, 0);
    // A receive that has matched is not withdrawn.
    ASSERT_EQ(send(0, &v, sizeof v, 3), 0);
    pair.as(1);
    ASSERT_EQ(TMPI_LONG_Irecv(&in, sizeof in, byte(), 0, 3, comm(1), &r), 0);
    ASSERT_TRUE(pair.pump({r}));
    pair.as(1);
    // Cancel returns 0 even when it comes too late. Only st_cancelled in the status tells whether
    // the request was withdrawn.
    ASSERT_EQ(TMPI_Cancel(&r), 0);
    ASSERT_EQ(TMPI_Wait(&r, &st), 0);
    EXPECT_EQ(st.st_cancelled, 0);
    EXPECT_EQ(st.MPI_TAG, 3);
}

TEST_F(P2P, CancelASendToOneselfRemovesItFromTheStore) {
    int v = 6;
    pair.as(0);
    MPI_Request s = nullptr;
    ASSERT_EQ(TMPI_LONG_Isend(&v, sizeof v, byte(), 0, 4, comm(0), &s), 0);
    // A send to one's own rank goes straight to that side's store of unmatched messages, so no
    // pumping is needed to find it there.
    EXPECT_EQ(pair.side[0].eng.store.total, 1);
    ASSERT_EQ(TMPI_Cancel(&s), 0);
    MPI_Status st{};
    ASSERT_EQ(TMPI_Wait(&s, &st), 0);
    EXPECT_EQ(st.st_cancelled, 1);
    EXPECT_EQ(pair.side[0].eng.store.total, 0);
    int flag = -1;
    // The probe confirms that no later receive can match the withdrawn message.
    ASSERT_EQ(TMPI_Iprobe(0, 4, comm(0), &flag, nullptr), 0);
    EXPECT_EQ(flag, 0);
}

// Cancelled sends must leave no hole in the numbering, as the receiver takes messages in sequence.
// With nenv = 8 the mailbox holds numbers 0 to 8, the queued sends get 9 and 10, and the next
// number is 11; after both cancels it is 9 again.
TEST_F(P2P, CancelQueuedSendsGivesTheirNumbersBack) {
    int n = pair.config().nenv + 1;
    for (int k = 0; k < n; k++) ASSERT_EQ(send(0, &k, sizeof k, 1), 0);
    // The mailbox is full: two more sends wait in the engine, the first as
    // the peer's order marker.
    int a = 100, b = 200;
    pair.as(0);
    MPI_Request ra = nullptr, rb = nullptr;
    ASSERT_EQ(TMPI_LONG_Isend(&a, sizeof a, byte(), 1, 1, comm(0), &ra), 0);
    ASSERT_EQ(TMPI_LONG_Isend(&b, sizeof b, byte(), 1, 1, comm(0), &rb), 0);
    EXPECT_EQ(ra->rq_state, RQ_STARTED);
    EXPECT_EQ(rb->rq_state, RQ_STARTED);
    // The first send that found no room becomes the owner, and the one queued behind it waits its
    // turn.
    EXPECT_EQ(qvmp::peer::sendowner(pair.side[0].peer), ra);
    EXPECT_EQ(qvmp::peer::sendseq(pair.side[0].peer), n + 2);
    ASSERT_EQ(TMPI_Cancel(&ra), 0); // the marker: the next started send takes over
    EXPECT_EQ(qvmp::peer::sendowner(pair.side[0].peer), rb);
    EXPECT_EQ(rb->rq_x.seq, n); // renumbered into the gap
    // The last queued send has no successor, so the owner becomes null and the counter returns to
    // the number of messages really in the mailbox.
    ASSERT_EQ(TMPI_Cancel(&rb), 0);
    EXPECT_EQ(qvmp::peer::sendowner(pair.side[0].peer), nullptr);
    EXPECT_EQ(qvmp::peer::sendseq(pair.side[0].peer), n);
    MPI_Status st{};
    ASSERT_EQ(TMPI_Wait(&ra, &st), 0);
    EXPECT_EQ(st.st_cancelled, 1);
    ASSERT_EQ(TMPI_Wait(&rb, &st), 0);
    EXPECT_EQ(st.st_cancelled, 1);
    EXPECT_EQ(qvmp_nactive, 0);
    // The receiver sees the mailbox's messages, then the next one in step.
    for (int k = 0; k < n; k++) {
        int v = -1;
        ASSERT_EQ(recv(1, &v, sizeof v, 0, 1, nullptr), 0);
        EXPECT_EQ(v, k);
    }
    int c = 300, in = 0;
    ASSERT_EQ(send(0, &c, sizeof c, 1), 0);
    qvmp_req *r = pair.irecv(1, &in, sizeof in, 0, 1);
    ASSERT_TRUE(pair.pump({r}));
    EXPECT_EQ(in, 300);
    // The new message carries number n, the one first given to the cancelled sends, so the
    // receiver finds no gap after n - 1.
    EXPECT_EQ(r->rq_x.seq, n);
    pair.finish(1, r);
}

TEST_F(P2P, FreedActiveReceiveStillReceives) {
    int in = 0, v = 31;
    // Map size minus free entries gives the requests in use. Comparing against this start value
    // leaves out any that existed before the test.
    int outstanding = qvmp_f2c_nrqmap - qvmp_req_nfree();
    pair.as(1);
    MPI_Request r = nullptr;
    ASSERT_EQ(TMPI_LONG_Irecv(&in, sizeof in, byte(), 0, 5, comm(1), &r), 0);
    ASSERT_EQ(TMPI_Request_free(&r), 0);
    EXPECT_EQ(r, nullptr);
    // Freeing nulls the handle at once, but the receive stays started and its buffer must stay
    // valid until the message arrives.
    EXPECT_EQ(qvmp_nstart, 1);
    ASSERT_EQ(send(0, &v, sizeof v, 5), 0);
    pair.as(1);
    // No handle is left to wait on, so progress is driven directly. The limit of ten passes makes
    // a lost message fail the test instead of hanging it.
    for (int k = 0; k < 10 && qvmp_nstart + qvmp_nactive > 0; k++) qvmp_progress(0);
    EXPECT_EQ(in, 31);
    EXPECT_EQ(qvmp_f2c_nrqmap - qvmp_req_nfree(), outstanding); // back in the pool
    EXPECT_EQ(TMPI_Request_free(&r), 0);                        // the null handle
}

// The query fills in a status without finishing the request, so it can be repeated and the later
// wait still reports the same source, tag and count.
TEST_F(P2P, RequestGetStatusKeepsTheRequest) {
    int in = 0, v = 17, flag = -1;
    pair.as(1);
    MPI_Request r = nullptr;
    ASSERT_EQ(TMPI_LONG_Irecv(&in, sizeof in, byte(), 0, 6, comm(1), &r), 0);
    MPI_Status st1{}, st2{};
    st1.MPI_ERROR = 42;
    ASSERT_EQ(TMPI_Request_get_status(r, &flag, &st1), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(send(0, &v, sizeof v, 6), 0);
    ASSERT_TRUE(pair.pump({r}));
    pair.as(1);
    ASSERT_EQ(TMPI_Request_get_status(r, &flag, &st1), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_NE(r, nullptr);
    ASSERT_EQ(TMPI_Wait(&r, &st2), 0);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(st1.MPI_TAG, st2.MPI_TAG);
    EXPECT_EQ(st1.st_count, st2.st_count);
    EXPECT_EQ(st1.MPI_SOURCE, 0);
    // A null handle: the empty status with MPI_ERROR left alone.
    st1.MPI_ERROR = 42;
    // The handle is passed by value, so unlike a wait this call cannot null it. For a null handle
    // it answers complete, but unlike TMPI_Wait it does not set MPI_ERROR.
    ASSERT_EQ(TMPI_Request_get_status(nullptr, &flag, &st1), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(st1.MPI_SOURCE, MPI_ANY_SOURCE);
    EXPECT_EQ(st1.MPI_ERROR, 42);
}

// Counts the callbacks of one generalized request and is passed to them as their extra state.
// complete holds the flag the cancel callback last got, -1 before any call, and fail_queries is
// how many further queries are to fail.
struct GreqLog {
    int queries = 0, frees = 0, cancels = 0, complete = -1, fail_queries = 0;
};
int greq_query(void *x, MPI_Status *s) {
    auto *g = static_cast<GreqLog *>(x);
    g->queries++;
    // A failing query returns before it writes the status, and is still counted in queries.
    if (g->fail_queries > 0) {
        g->fail_queries--;
        return QVMP_ERR_OTHER;
    }
    s->MPI_SOURCE = 3;
    s->MPI_TAG = 4;
    s->st_count = 12;
    return 0;
}
int greq_free(void *x) {
    static_cast<GreqLog *>(x)->frees++;
    return 0;
}
int greq_cancel(void *x, int complete) {
    auto *g = static_cast<GreqLog *>(x);
    g->cancels++;
    g->complete = complete;
    return 0;
}

// Takes a generalized request through its life: started, completed by the caller, then queried and
// freed by the wait. A second one is freed while active, and then the completion runs both
// callbacks.
TEST_F(P2P, GeneralizedRequests) {
    pair.as(0);
    // The requests live on MPI_COMM_SELF, which MPI_Init has not filled here:
    // it gets the reference MPI_Init gives it, and the starts run without the
    // argument checks of the pool.
    int saved_refs = qvmp_comm_self.ref_count;
    qvmp_comm_self.ref_count = 1;
    qvmp_checkerr = 0;
    GreqLog g;
    MPI_Request r = nullptr;
    ASSERT_EQ(TMPI_Grequest_start(greq_query, greq_free, greq_cancel, &g, &r), 0);
    int flag = -1;
    ASSERT_EQ(TMPI_Test(&r, &flag, nullptr), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(TMPI_Wait(&r, nullptr), QVMP_ERR_OTHER); // never waited for
    // The cancel callback is told whether the request had completed: 0 here, 1 after
    // Grequest_complete.
    ASSERT_EQ(TMPI_Cancel(&r), 0);
    EXPECT_EQ(g.complete, 0);
    ASSERT_EQ(TMPI_Grequest_complete(r), 0);
    ASSERT_EQ(TMPI_Cancel(&r), 0);
    EXPECT_EQ(g.complete, 1);
    // The first wait fails in its query, so it must keep the handle and not run the free callback.
    // The second wait then finishes the request, giving two queries and one free.
    g.fail_queries = 1;
    MPI_Status st{};
    EXPECT_EQ(TMPI_Wait(&r, &st), QVMP_ERR_OTHER);
    EXPECT_NE(r, nullptr);
    EXPECT_EQ(g.frees, 0);
    ASSERT_EQ(TMPI_Wait(&r, &st), 0);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(g.queries, 2);
    EXPECT_EQ(g.frees, 1);
    EXPECT_EQ(st.MPI_SOURCE, 3);
    EXPECT_EQ(st.st_count, 12);

    // Freed while active: the completion finishes it.
    GreqLog h;
    ASSERT_EQ(TMPI_Grequest_start(greq_query, greq_free, greq_cancel, &h, &r), 0);
    // Request_free nulls r, yet the completion still needs the handle, so a copy is kept.
    MPI_Request keep = r;
    ASSERT_EQ(TMPI_Request_free(&r), 0);
    // Freeing an active request runs no callback yet; both wait for the completion.
    EXPECT_EQ(h.queries + h.frees, 0);
    ASSERT_EQ(TMPI_Grequest_complete(keep), 0);
    EXPECT_EQ(h.queries, 1);
    EXPECT_EQ(h.frees, 1);

    // Checks.
    qvmp_checkerr = 1;
    EXPECT_EQ(TMPI_Grequest_start(greq_query, nullptr, greq_cancel, &h, &r), QVMP_ERR_ARG);
    EXPECT_EQ(TMPI_Grequest_start(greq_query, greq_free, greq_cancel, &h, nullptr),
              QVMP_ERR_REQUEST);
    EXPECT_EQ(TMPI_Grequest_complete(nullptr), QVMP_ERR_REQUEST_NULL);
    MPI_Request p = nullptr;
    ASSERT_EQ(TMPI_LONG_Irecv(nullptr, 0, byte(), MPI_PROC_NULL, 0, comm(0), &p), 0);
    // An ordinary receive cannot be completed by hand. The refusal leaves it intact, so it is
    // still waited for.
    EXPECT_EQ(TMPI_Grequest_complete(p), QVMP_ERR_REQUEST);
    ASSERT_EQ(TMPI_Wait(&p, nullptr), 0);
    EXPECT_EQ(qvmp_comm_self.ref_count, 1); // every request let its reference go
    // The communicator is a global, so its old count is put back by hand; TearDown does not do it.
    qvmp_comm_self.ref_count = saved_refs;
}

TEST_F(P2P, SendrecvWithProcNullAndWithOneself) {
    MPI_Status st{};
    st.MPI_ERROR = 3;
    pair.as(0);
    int v = 5, w = 0;
    // Neither half has a partner, so the call returns at once with the MPI_PROC_NULL status and
    // leaves MPI_ERROR alone.
    ASSERT_EQ(TMPI_LONG_Sendrecv(&v, 1, byte(), MPI_PROC_NULL, 0, &w, 1, byte(), MPI_PROC_NULL, 0,
                                 comm(0), &st),
              0);
    EXPECT_EQ(st.MPI_SOURCE, MPI_PROC_NULL);
    EXPECT_EQ(st.MPI_ERROR, 3);
    auto out = pattern(3000, 2);
    std::vector<unsigned char> in(3000);
    // One rank is both sender and receiver here, so the call must not block in its send half
    // before the receive can match.
    ASSERT_EQ(TMPI_LONG_Sendrecv(out.data(), 3000, byte(), 0, 9, in.data(), 3000, byte(), 0, 9,
                                 comm(0), &st),
              0);
    EXPECT_EQ(in, out);
    EXPECT_EQ(st.MPI_SOURCE, 0);
    EXPECT_EQ(st.st_count, 3000);
    EXPECT_EQ(qvmp_checkerr, 1); // restored after the nested calls
    // Only the send tag is wrong; -7 is negative and not one of the accepted special tags.
    EXPECT_EQ(TMPI_LONG_Sendrecv(&v, 1, byte(), 0, -7, &w, 1, byte(), 0, 0, comm(0), &st),
              QVMP_ERR_TAG);
}

TEST_F(P2P, AttachAndDetach) {
    alignas(16) static char space[4096];
    pair.as(0);
    ASSERT_EQ(TMPI_LONG_Buffer_attach(space, sizeof space), 0);
    // One buffer can be attached at a time, even if the same memory is offered again.
    EXPECT_EQ(TMPI_LONG_Buffer_attach(space, sizeof space), QVMP_ERR_BUFFER);
    void *addr = nullptr;
    long size = 0;
    ASSERT_EQ(TMPI_LONG_Buffer_detach(&addr, &size), 0);
    EXPECT_EQ(addr, space);
    // Detach reports the full size that was attached, with nothing taken off for headers.
    EXPECT_EQ(size, static_cast<long>(sizeof space));
    // The first detach emptied the slot, so the second finds nothing attached.
    EXPECT_EQ(TMPI_LONG_Buffer_detach(&addr, &size), QVMP_ERR_BUFFER);
    qvmp_checkerr = 0;
    EXPECT_EQ(TMPI_LONG_Buffer_attach(space, 8), QVMP_ERR_ARG); // no room for a header
}

// A message is matched by its class as well as by source, tag and communicator. The class comes
// from the current routine, so the test changes that global around ordinary send and receive
// calls.
TEST_F(P2P, MessageClassSeparatesTraffic) {
    int v = 21, in = 0;
    // A collective's message carries its class and is not an application's.
    qvmp_current_routine = MPI_ALLGATHER_CODE;
    ASSERT_EQ(send(0, &v, sizeof v, 1), 0);
    // The class travels in the envelope flags: 0x1000 for the collective, against 0 for a plain
    // send.
    EXPECT_EQ(last_slot(0).env_flags, 0x1000);
    qvmp_current_routine = MPI_SEND_CODE;
    int flag = -1;
    pair.as(1);
    // The message is waiting with the same source and tag, and still an application probe must not
    // see it.
    ASSERT_EQ(TMPI_Iprobe(0, 1, comm(1), &flag, nullptr), 0);
    EXPECT_EQ(flag, 0);
    qvmp_current_routine = MPI_ALLGATHER_CODE;
    ASSERT_EQ(recv(1, &in, sizeof in, 0, 1, nullptr), 0);
    EXPECT_EQ(in, 21);
    // The leaders' exchange of MPI_Intercomm_create on its peer communicator
    // travels as class 0.
    qvmp_current_routine = MPI_INTERCOMM_CREATE_CODE;
    // The current communicator is not among the globals the fixture saves, so it is kept here and
    // put back by hand.
    MPI_Comm saved = qvmp_current_comm;
    qvmp_current_comm = comm(0);
    // The send uses the same communicator as the current one, the condition under which this
    // routine's message gets class 0.
    ASSERT_EQ(send(0, &v, sizeof v, 2), 0);
    EXPECT_EQ(last_slot(0).env_flags, 0);
    qvmp_current_comm = saved;
    qvmp_current_routine = MPI_SEND_CODE;
    // A plain receive, back under the send routine, matches the message because its class is 0.
    ASSERT_EQ(recv(1, &in, sizeof in, 0, 2, nullptr), 0);
}

} // namespace
