// The request pool and the request operations that need no transport.
#include "test_req_fixture.h"
#include "qvmp/fixture.h"

#include "qvmp/errors.h"
#include "qvmp/flags.h"

#include <gtest/gtest.h>
#include "param_names.h"

using enginetest::ShmPair;

namespace {

// Takes request records from qvmp_reqinit through start, progress and finish, on a ShmPair whose
// two sides act as two processes. Each test builds its own pair and selects a side with as(i), or
// through a pair helper that does so, because the engine calls work on the currently selected
// engine record. Transfers between the sides advance in one thread, through pump or direct
// qvmp_progress calls. CheckErr sets the global qvmp_checkerr for one scope and puts the old value
// back at its end, so that a test's setting does not reach the next one.
struct CheckErr {
    explicit CheckErr(int on) : saved(qvmp_checkerr) { qvmp_checkerr = on; }
    ~CheckErr() { qvmp_checkerr = saved; }
    int saved;
};

TEST(ReqPool, BlocksGrowAndKeepFortranIndexes) {
    ShmPair pair;
    pair.as(0);
    ASSERT_EQ(qvmp_f2c_nrqmap - qvmp_req_nfree(), 0); // nothing outstanding
    qvmp_reqfree_all();
    int saved = qvmp_req_blocksize;
    // Set while the pool is empty, so the first block holds 512 records. The 513th request then
    // needs a second block, and the index map grows to 2 * 512 = 1024 entries.
    qvmp_req_blocksize = 512;
    std::vector<qvmp_req *> reqs(513, nullptr);
    char b = 0;
    for (auto &r : reqs)
        ASSERT_EQ(qvmp_reqinit(&b, 1, pair.byte(), 1, 0, pair.side[0].comm, RQ_KIND_SEND, 0, &r), 0);
    EXPECT_EQ(reqs[0]->rq_f2c, 0);
    EXPECT_EQ(reqs[511]->rq_f2c, 511);
    EXPECT_EQ(reqs[512]->rq_f2c, 512);
    EXPECT_EQ(qvmp_f2c_nrqmap, 1024);
    for (auto *r : reqs) EXPECT_EQ(qvmp_f2c_rqmap[r->rq_f2c], r);
    // The argument is the number of requests expected to be outstanding: 513 matches here and
    // gives 0, while 0 with one request still out gives -1 below and a line on stderr.
    EXPECT_EQ(qvmp_reqleaks(513), 0);
    qvmp_req *first = reqs[0];
    // Freeing in index order puts record 512 back last, which is why the next request gets index
    // 512 and not 0. Each free also nulls the handle it was given.
    for (auto &r : reqs) ASSERT_EQ(qvmp_reqfree(&r), 0);
    EXPECT_EQ(reqs[0], nullptr);
    // A record goes back with its index: the next one out is the last freed.
    qvmp_req *again = nullptr;
    ASSERT_EQ(qvmp_reqinit(&b, 1, pair.byte(), 1, 0, pair.side[0].comm, RQ_KIND_SEND, 0, &again), 0);
    EXPECT_EQ(again->rq_f2c, 512);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_reqleaks(0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Leaked request handles: 1 orphans 0"),
              std::string::npos);
    qvmp_reqfree(&again);
    (void)first;
    qvmp_req_blocksize = saved;
}

// A request holds one reference on its communicator and one on its datatype from init to free,
// even if it is never started.
TEST(ReqPool, ReferencesFollowTheRequest) {
    ShmPair pair;
    pair.as(0);
    qvmp_comm *c = pair.side[0].comm;
    int crefs = qvmp::comm::refcount(c), drefs = qvmp::dt::refcount(pair.byte());
    qvmp_req *r = nullptr;
    char b;
    ASSERT_EQ(qvmp_reqinit(&b, 1, pair.byte(), 1, 0, c, RQ_KIND_SEND, 0, &r), 0);
    EXPECT_EQ(qvmp::comm::refcount(c), crefs + 1);
    EXPECT_EQ(qvmp::dt::refcount(pair.byte()), drefs + 1);
    EXPECT_TRUE(r->rq_flags & RQ_POOLED);
    qvmp_reqfree(&r);
    EXPECT_EQ(qvmp::comm::refcount(c), crefs);
    EXPECT_EQ(qvmp::dt::refcount(pair.byte()), drefs);
}

// One call of qvmp_reqinit and its expected return code. Whether a peer or tag is valid depends on
// kind and flags, so the same value can pass in one row and fail in another.
struct ArgCase {
    long count;
    bool nulltype;
    bool nullbuf;
    int peer;
    int tag;
    int kind;
    uint64_t flags;
    bool nullcomm;
    int expect;
};

class ReqInitChecks : public ::testing::TestWithParam<ArgCase> {};

// The checks run in a fixed order and the first failure is returned: the row with a negative
// count, null type, null buffer, bad peer, bad tag and null communicator gives QVMP_ERR_COUNT_NEG.
// A refused call leaves the caller's handle null, so there is nothing to free.
TEST_P(ReqInitChecks, FirstFailingCheckDecides) {
    ShmPair pair;
    CheckErr ce(1);
    pair.as(0);
    ArgCase c = GetParam();
    char b;
    qvmp_req *r = nullptr;
    int rc = qvmp_reqinit(c.nullbuf ? nullptr : &b, c.count, c.nulltype ? nullptr : pair.byte(), c.peer,
                          c.tag, c.nullcomm ? nullptr : pair.side[0].comm, c.kind, c.flags, &r);
    EXPECT_EQ(rc, c.expect);
    if (rc == 0) qvmp_reqfree(&r);
    else EXPECT_EQ(r, nullptr);
}

constexpr int S = RQ_KIND_SEND, R = RQ_KIND_RECV;
// The flags field is not part of the name, though the last two rows differ only there and in
// expect.
std::string case_name_ReqInitChecks(const ::testing::TestParamInfo<ArgCase> &info) {
    const ArgCase &c = info.param;
    return param_names::name(info.index, {{"count", c.count}, {"nulltype", c.nulltype}, {"nullbuf", c.nullbuf}, {"peer", c.peer}, {"tag", c.tag}, {"kind", c.kind}, {"nullcomm", c.nullcomm}, {"expect", c.expect}});
}

// Rows come in pairs around a rule: a null buffer passes with count 0 but not 1; tag -1 and
// MPI_ANY_SOURCE pass for a receive but not a send; QVMP_PEER_DAEMON needs RQ_ONESIDED. Peer 2
// fails because the communicator has ranks 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ReqInitChecks,
    ::testing::Values(ArgCase{1, false, false, 1, 0, S, 0, false, 0},
                      ArgCase{-1, true, true, 9, -7, S, 0, true, QVMP_ERR_COUNT_NEG},
                      ArgCase{1, true, false, 1, 0, S, 0, false, QVMP_ERR_TYPE_NULL},
                      ArgCase{1, false, true, 1, 0, S, 0, false, QVMP_ERR_BUFFER},
                      ArgCase{0, false, true, 1, 0, S, 0, false, 0},
                      ArgCase{1, false, false, 1, -1, S, 0, false, QVMP_ERR_TAG},
                      ArgCase{1, false, false, 1, -1, R, 0, false, 0},
                      ArgCase{1, false, false, 1, QVMP_TAG_INTERNAL, S, 0, false, 0},
                      ArgCase{1, false, false, 1, 0x40000000, S, 0, false, QVMP_ERR_TAG},
                      ArgCase{1, false, false, 1, 0, S, 0, true, QVMP_ERR_COMM_NULL},
                      ArgCase{1, false, false, 2, 0, S, 0, false, QVMP_ERR_RANK},
                      ArgCase{1, false, false, MPI_ANY_SOURCE, 0, S, 0, false, QVMP_ERR_RANK},
                      ArgCase{1, false, false, MPI_ANY_SOURCE, 0, R, 0, false, 0},
                      ArgCase{1, false, false, MPI_PROC_NULL, 0, S, 0, false, 0},
                      ArgCase{1, false, false, QVMP_PEER_DAEMON, 0, S, 0, false, QVMP_ERR_RANK},
                      ArgCase{1, false, false, QVMP_PEER_DAEMON, 0, S, RQ_ONESIDED, false, 0}),
                         case_name_ReqInitChecks);

// No progress pass is run: starting the request already completes it, and the status reports
// source -1, tag -1 and count 0 instead of the tag 5 that was asked for.
TEST(ReqPool, ProcNullCompletesAtStart) {
    ShmPair pair;
    char b;
    qvmp_req *r = pair.start(0, RQ_KIND_RECV, &b, 1, MPI_PROC_NULL, 5);
    EXPECT_EQ(r->rq_state, RQ_COMPLETE);
    MPI_Status st{};
    EXPECT_EQ(pair.finish(0, r, &st), 0);
    EXPECT_EQ(st.MPI_SOURCE, -1);
    EXPECT_EQ(st.MPI_TAG, -1);
    EXPECT_EQ(st.st_count, 0);
}

// With checking off, qvmp_reqinit lets peer 7 through, so qvmp_reqstart must catch it before the
// rank is used. The refused request is not counted as active and is still the caller's to free.
TEST(ReqPool, PeerOutsideCommunicatorRefusedAtStartWithoutChecks) {
    ShmPair pair;
    CheckErr ce(0);
    pair.as(0);
    char b;
    qvmp_req *r = nullptr;
    ASSERT_EQ(qvmp_reqinit(&b, 1, pair.byte(), 7, 0, pair.side[0].comm, RQ_KIND_SEND, 0, &r), 0);
    EXPECT_EQ(qvmp_reqstart(r), QVMP_ERR_RANK);
    EXPECT_EQ(qvmp_nactive, 0);
    qvmp_reqfree(&r);
}

// Finishing a persistent request keeps the handle and sets the state to RQ_INACTIVE, from which it
// can be started again; the explicit free at the end releases it. The value sent changes each
// round, so a stale buffer would show.
TEST(ReqPool, PersistentRequestIsRearmed) {
    ShmPair pair;
    int out = 0, in = 0;
    pair.as(0);
    qvmp_req *s = nullptr;
    ASSERT_EQ(qvmp_reqinit(&out, 4, pair.byte(), 1, 3, pair.side[0].comm, RQ_KIND_SEND, RQ_PERSISTENT, &s), 0);
    for (int k = 1; k <= 3; k++) {
        out = k;
        pair.as(0);
        ASSERT_EQ(qvmp_reqstart(s), 0);
        qvmp_req *r = pair.irecv(1, &in, 4, 0, 3);
        ASSERT_TRUE(pair.pump({s, r}));
        EXPECT_EQ(in, k);
        pair.finish(1, r);
        EXPECT_EQ(pair.finish(0, s), 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->rq_state, RQ_INACTIVE);
    }
    pair.as(0);
    qvmp_reqfree(&s);
}

TEST(ReqPool, AutofreeReturnsRecordWhenTransferEnds) {
    ShmPair pair;
    int out = 9, in = 0;
    pair.as(0);
    int outstanding = qvmp_f2c_nrqmap - qvmp_req_nfree();
    qvmp_req *s = pair.isend(0, &out, 4, 1, RQ_SYNC);
    s->rq_flags |= RQ_AUTOFREE; // MPI_Request_free on an active request
    qvmp_req *r = pair.irecv(1, &in, 4, 0, 1);
    // Waits for the receive alone: s may go back to the pool during any pass, so its state must
    // not be read from here on. The four passes after it, two for each side, let the sender finish
    // and return the record.
    ASSERT_TRUE(pair.pump({r}));
    for (int k = 0; k < 4; k++) {
        pair.as(k % 2);
        qvmp_progress(0);
    }
    pair.finish(1, r);
    EXPECT_EQ(in, 9);
    EXPECT_EQ(qvmp_f2c_nrqmap - qvmp_req_nfree(), outstanding);
}

// Depth 8 still fits the request's own rq_pkstack, while depth 9 gets separate frames. Both sides
// of the limit are tried on the same type, changed between two requests.
TEST(ReqPool, DeepDatatypeGetsItsOwnFrameStack) {
    ShmPair pair;
    pair.as(0);
    qvmp_dtype *deep = qvmp::fixture::make_contig_type(4);
    char b[8];
    qvmp_req *r = nullptr;
    qvmp::fixture::make_noncontig(deep, 8);
    ASSERT_EQ(qvmp_reqinit(b, 1, deep, 1, 0, pair.side[0].comm, RQ_KIND_SEND, 0, &r), 0);
    EXPECT_EQ(r->rq_pkframes, static_cast<void *>(r->rq_pkstack));
    qvmp_reqfree(&r);
    qvmp::fixture::make_noncontig(deep, 9);
    ASSERT_EQ(qvmp_reqinit(b, 1, deep, 1, 0, pair.side[0].comm, RQ_KIND_SEND, 0, &r), 0);
    EXPECT_NE(r->rq_pkframes, nullptr);
    EXPECT_NE(r->rq_pkframes, static_cast<void *>(r->rq_pkstack));
    qvmp_reqfree(&r);
    qvmp::fixture::free_type(deep);
}

TEST(ReqPool, CancelledReceiveStatus) {
    ShmPair pair;
    int in;
    qvmp_req *r = pair.irecv(1, &in, 4, 0, 8);
    pair.as(1);
    // Cancels by hand, in order: the receive leaves its list first, then is marked cancelled and
    // complete, and only then goes to qvmp_reqdone.
    qvmp_reqrm(r);
    r->rq_flags |= RQ_CANCELLED;
    r->rq_state = RQ_COMPLETE;
    qvmp_reqdone(r, "test");
    MPI_Status st{};
    // Nonzero values show which fields finish writes: the count goes from 5 to 0, while source and
    // tag keep 77 and 88.
    st.MPI_SOURCE = 77;
    st.MPI_TAG = 88;
    st.st_count = 5;
    EXPECT_EQ(pair.finish(1, r, &st), 0);
    EXPECT_EQ(st.st_cancelled, 1);
    EXPECT_EQ(st.st_count, 0);
    EXPECT_EQ(st.MPI_SOURCE, 77);
    EXPECT_EQ(st.MPI_TAG, 88);
}

TEST(ReqEngine, NestedProgressReturnsAtOnce) {
    ShmPair pair;
    int in;
    qvmp_req *r = pair.irecv(1, &in, 4, 0, 8);
    pair.as(1);
    EXPECT_EQ(qvmp_progress_pending(), 1);
    // A set guard means a progress pass is already running, so the inner call returns 0 even when
    // asked to block. It is cleared again before the receive is cleaned up.
    pair.side[1].eng.guard = 1;
    EXPECT_EQ(qvmp_progress(1), 0); // would block forever if it ran
    pair.side[1].eng.guard = 0;
    qvmp_reqclean(r);
    EXPECT_EQ(qvmp_progress_pending(), 0);
}

// The send must come first: one thread runs both sides, so nobody could send once side 1 blocks.
// RQ_POLLED marks the request whose completion ends the blocking call.
TEST(ReqEngine, BlockingProgressReturnsWhenPolledRequestCompletes) {
    ShmPair pair;
    int out = 5, in = 0;
    qvmp_req *s = pair.isend(0, &out, 4, 2); // already in the mailbox
    qvmp_req *r = pair.irecv(1, &in, 4, 0, 2);
    r->rq_flags |= RQ_POLLED;
    pair.as(1);
    EXPECT_EQ(qvmp_progress(1), 1);
    EXPECT_EQ(r->rq_state, RQ_COMPLETE);
    EXPECT_EQ(in, 5);
    pair.finish(1, r);
    pair.finish(0, s);
}

TEST(ReqEngine, CancelledUnstartedSendIsRenumbered) {
    ShmPair pair;
    int v[5] = {};
    qvmp_req *s[5];
    for (int i = 0; i < 5; i++) s[i] = pair.isend(0, &v[i], 4, i); // five fill the mailbox
    qvmp_req *w[3];
    for (int i = 0; i < 3; i++) w[i] = pair.isend(0, &v[i], 4, 10 + i);
    EXPECT_EQ(w[0]->rq_x.seq, 5);
    pair.as(0);
    // The waiting sends hold numbers 5, 6 and 7. Dropping the first moves the others to 5 and 6
    // and the peer's next number from 8 to 7; a gap would leave the receiver's numbering out of
    // step.
    qvmp_adjust_seqnums(w[0]);
    qvmp_reqclean(w[0]);
    EXPECT_EQ(w[1]->rq_x.seq, 5);
    EXPECT_EQ(w[2]->rq_x.seq, 6);
    EXPECT_EQ(qvmp::peer::sendseq(pair.side[0].peer), 7);
    int in[7];
    std::vector<qvmp_req *> all(s, s + 5);
    all.push_back(w[1]);
    all.push_back(w[2]);
    // Entries 0 to 6 of all are the sends and 7 to 13 the receives, so 12 and 13 are tags 11 and
    // 12. Nothing receives tag 10, whose send was cancelled.
    for (int i = 0; i < 5; i++) all.push_back(pair.irecv(1, &in[i], 4, 0, i));
    all.push_back(pair.irecv(1, &in[5], 4, 0, 11));
    all.push_back(pair.irecv(1, &in[6], 4, 0, 12));
    ASSERT_TRUE(pair.pump(all));
    EXPECT_EQ(all[12]->rq_x.seq, 5); // receive side numbers agree
    EXPECT_EQ(all[13]->rq_x.seq, 6); // receive side numbers agree
    for (int i = 0; i < 7; i++) pair.finish(0, all[static_cast<size_t>(i)]);
    for (int i = 7; i < 14; i++) pair.finish(1, all[static_cast<size_t>(i)]);
}

// Seven sends exceed the five the mailbox takes, so s[6] is still waiting when the peer breaks. It
// and the unmatched receive are completed with an error, and both of the peer's queues end up
// empty.
TEST(ReqEngine, BrokenPeerCompletesItsRequests) {
    ShmPair pair;
    int v[7] = {}, in = 0;
    std::vector<qvmp_req *> s;
    for (int i = 0; i < 7; i++) s.push_back(pair.isend(0, &v[i], 4, i));
    qvmp_req *r = pair.irecv(0, &in, 4, 1, 3);
    pair.as(0);
    EXPECT_EQ(qvmp_break_proc(pair.side[0].peer), 0);
    EXPECT_EQ(r->rq_state, RQ_COMPLETE);
    EXPECT_EQ(s[6]->rq_state, RQ_COMPLETE);
    EXPECT_EQ(qvmp::peer::nsend(pair.side[0].peer), 0);
    EXPECT_EQ(qvmp::peer::nrecv(pair.side[0].peer), 0);
    EXPECT_EQ(pair.finish(0, s[6]), 54);
    EXPECT_EQ(pair.finish(0, r), 54);
    for (int i = 0; i < 6; i++) pair.finish(0, s[static_cast<size_t>(i)]);
}

// An unmatched receive counts under qvmp_nstart, not as active. The cid is the PairConfig default,
// and len is 4 items of one byte.
TEST(ReqEngine, PrintsTheLists) {
    ShmPair pair;
    int in;
    qvmp_req *r = pair.irecv(1, &in, 4, 0, 8);
    pair.as(1);
    testing::internal::CaptureStderr();
    qvmp_print_reqs();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("qvmp_nstart=1 qvmp_nactive=0 qvmp_ndone=0"), std::string::npos);
    EXPECT_NE(out.find("src=0 tag=8 cid=5 len=4"), std::string::npos);
    qvmp_reqclean(r);
}

} // namespace
