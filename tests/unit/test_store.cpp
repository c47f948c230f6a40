// The store of unexpected messages: filing, finding in arrival order, the
// purges, table growth, filing before the communicator is known, and the
// receiver's side of a cancel.
#include "test_req_fixture.h"
#include "qvmp/fixture.h"

#include <gtest/gtest.h>

using enginetest::ShmPair;

namespace {

// Selects an engine of its own for the lifetime of one test and puts the previous one back at the
// end, so envelopes filed by one test do not reach the next. The store calls take no engine
// argument and act on the selected one. Entry 0 of the four processes is the engine's own.
class StoreEngine {
  public:
    StoreEngine() {
        saved_ = qvmp_engine_select(&eng_);
        qvmp_engine_init(&eng_);
        for (int i = 0; i < 4; i++) procs_[i] = qvmp::fixture::make_proc(i, QVMP_METHOD_SHM);
        eng_.myproc = procs_[0];
    }
    // The order matters: the store is emptied while this engine is still selected, because
    // qvmp_buffree names no engine. The processes go last, since stored envelopes point to them
    // through env_proc.
    ~StoreEngine() {
        qvmp_buffree();
        qvmp_engine_select(saved_);
        for (qvmp_proc *p : procs_) qvmp::fixture::free_proc(p);
    }
    // Builds an envelope by hand and files it, as if it had arrived unexpectedly. A null comm
    // stands for a context id whose communicator is not yet known. Without from, a source rank of
    // 0 to 3 selects the process of that index and any other rank falls back to process 0, so
    // tests about foreign senders must pass from themselves.
    qvmp_env *add(int cid, int src, int tag, uint16_t cls = 0, qvmp_comm *comm = nullptr, int seq = 0,
                  qvmp_proc *from = nullptr) {
        qvmp_env *e = nullptr;
        EXPECT_EQ(qvmp_bufenv_get(&e), 0);
        // The cast confines the clearing to the slot image; whatever else qvmp_bufenv_get set up
        // in the envelope stays as it was.
        std::memset(static_cast<qvmp_slotimage *>(e), 0, sizeof(qvmp_slotimage));
        e->env_cid = cid;
        e->env_src = src;
        e->env_tag = tag;
        e->env_flags = cls;
        e->env_seq = seq;
        e->env_proc = from ? from : procs_[src < 4 && src >= 0 ? src : 0];
        EXPECT_EQ(qvmp_bufadd(e, comm, 0), e);
        return e;
    }
    qvmp_engine eng_;
    qvmp_proc *procs_[4];

  private:
    qvmp_engine *saved_;
};

TEST(Store, FoundInArrivalOrderBySourceAndWildcard) {
    StoreEngine s;
    qvmp_env *a = s.add(5, 1, 7);
    qvmp_env *b = s.add(5, 2, 7);
    qvmp_env *c = s.add(5, 1, 7);
    qvmp_env *d = s.add(5, 1, 8);
    int rank = -1;
    // Both a and c match here; a wins because it was filed first.
    EXPECT_EQ(qvmp_buffind(5, 1, 7, 0, nullptr, &rank), a);
    EXPECT_EQ(rank, 1);
    EXPECT_EQ(qvmp_buffind(5, MPI_ANY_SOURCE, 7, 0, nullptr, &rank), a);
    EXPECT_EQ(qvmp_buffind(5, 2, MPI_ANY_TAG, 0, nullptr, &rank), b);
    EXPECT_EQ(qvmp_buffind(5, 1, 8, 0, nullptr, &rank), d);
    EXPECT_EQ(qvmp_buffind(6, 1, 7, 0, nullptr, &rank), nullptr);
    EXPECT_EQ(qvmp_buffind(5, 1, 7, 0x1000, nullptr, &rank), nullptr);
    EXPECT_EQ(qvmp_bufrem(a), 0);
    EXPECT_EQ(qvmp_buffind(5, 1, 7, 0, nullptr, &rank), c);
    // With a gone, b is older than c and d, so a full wildcard returns b although c comes from a
    // lower rank.
    EXPECT_EQ(qvmp_buffind(5, MPI_ANY_SOURCE, MPI_ANY_TAG, 0, nullptr, &rank), b);
    EXPECT_EQ(s.eng_.store.total, 3);
    // Envelopes c and d remain from process 1, and b brings the total to 3.
    EXPECT_EQ(qvmp::peer::nbufenv(s.procs_[1]), 2);
    // A non-null sequence pointer narrows the match further: 3 finds the envelope filed with
    // sequence 3, while 4 finds nothing although source and tag agree.
    int seq = 3;
    qvmp_env *e = s.add(5, 3, 1, 0, nullptr, 3);
    EXPECT_EQ(qvmp_buffind(5, 3, 1, 0, &seq, &rank), e);
    seq = 4;
    EXPECT_EQ(qvmp_buffind(5, 3, 1, 0, &seq, &rank), nullptr);
}

// The class flags must agree even when source and tag are both wildcards; otherwise a receive of
// one class could take a message of the other.
TEST(Store, ClassesAreKeptApart) {
    StoreEngine s;
    qvmp_env *coll = s.add(5, 1, 7, 0x1000);
    int rank;
    EXPECT_EQ(qvmp_buffind(5, 1, 7, 0, nullptr, &rank), nullptr);
    EXPECT_EQ(qvmp_buffind(5, MPI_ANY_SOURCE, MPI_ANY_TAG, 0, nullptr, &rank), nullptr);
    EXPECT_EQ(qvmp_buffind(5, 1, 7, 0x1000, nullptr, &rank), coll);
}

TEST(Store, PurgesBySenderAndContextId) {
    StoreEngine s;
    // Files four envelopes, (5,1), (5,2), (6,1) and (6,2) as context id and source. Each purge
    // below removes one of them, so the total goes 4, 3, 2, 1 and only (5,2) is left.
    for (int cid : {5, 6})
        for (int src : {1, 2}) s.add(cid, src, 0);
    int free_before = qvmp_bufenv_nfree();
    qvmp_bufcidprocnuke(5, s.procs_[1]);
    EXPECT_EQ(s.eng_.store.total, 3);
    EXPECT_EQ(qvmp::peer::nbufenv(s.procs_[1]), 1);
    qvmp_bufrem_proc(s.procs_[1]);
    EXPECT_EQ(qvmp::peer::nbufenv(s.procs_[1]), 0);
    EXPECT_EQ(s.eng_.store.total, 2);
    testing::internal::CaptureStderr();
    qvmp_bufcidnuke(6);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Warning: leftover buffered message: cid=6 src=2 tag=0\n");
    EXPECT_EQ(s.eng_.store.total, 1);
    // Purged envelopes go back to the free list: three purges, three more free than before.
    EXPECT_EQ(qvmp_bufenv_nfree(), free_before + 3);
    int rank;
    EXPECT_EQ(qvmp_buffind(6, 2, 0, 0, nullptr, &rank), nullptr);
    testing::internal::CaptureStderr();
    // The check reports a leftover through its result of -1 as well as on stderr.
    EXPECT_EQ(qvmp_bufcheck(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Unreceived buffered message: src=2 tag=0 cid=5 traffic=0 len=0"),
              std::string::npos);
}

TEST(Store, TableGrowsAtTheTwelfthContextId) {
    StoreEngine s;
    // The context ids 0, 11, 22 up to 110 are all multiples of the initial table size 11, and
    // eleven of them still fit without growth.
    for (int cid = 0; cid < 11; cid++) s.add(cid * 11, 1, cid);
    EXPECT_EQ(s.eng_.store.size, 11);
    s.add(1000, 1, 0);
    EXPECT_EQ(s.eng_.store.size, 23);
    int rank;
    // Each older envelope must still be found after the growth from 11 to 23, so entries have to
    // be refiled for the new size.
    for (int cid = 0; cid < 11; cid++) EXPECT_NE(qvmp_buffind(cid * 11, 1, cid, 0, nullptr, &rank), nullptr);
    EXPECT_NE(qvmp_buffind(1000, 1, 0, 0, nullptr, &rank), nullptr);
}

TEST(Store, FiledBeforeItsCommunicatorIsKnown) {
    StoreEngine s;
    qvmp_proc *stranger = qvmp::fixture::make_proc(3, QVMP_METHOD_SHM);
    s.add(9, 3, 0, 0, nullptr, 0, stranger); // rank 3 is another process in the communicator
    s.add(9, 1, 0);
    EXPECT_EQ(s.eng_.store.total, 2);
    qvmp_proc *members[3] = {s.procs_[0], s.procs_[1], s.procs_[2]};
    qvmp_comm *c = qvmp::fixture::make_comm(9, 0, 3, members);
    // Naming the communicator for the first time makes the store check what it already holds for
    // context id 9. Two envelopes were there, one is added and the stranger's is dropped, which
    // gives 2 again.
    s.add(9, 2, 0, 0, c);
    // The envelope that does not belong to the communicator is dropped.
    EXPECT_EQ(s.eng_.store.total, 2);
    int rank;
    EXPECT_EQ(qvmp_buffind(9, 3, 0, 0, nullptr, &rank), nullptr);
    EXPECT_NE(qvmp_buffind(9, 1, 0, 0, nullptr, &rank), nullptr);
    EXPECT_EQ(qvmp::peer::nbufenv(stranger), 0);
    qvmp::fixture::free_comm(c);
    qvmp::fixture::free_proc(stranger);
}

// The sender is passed explicitly because the fallback in add would blame process 0. Each body
// runs in a child process, so the expected exit with code 1 does not end the test program.
TEST(StoreDeath, SourceRankFromAnotherProcessIsChecked) {
    EXPECT_EXIT(
        {
            StoreEngine s;
            s.add(9, -5, 0, 0, nullptr, 0, s.procs_[2]);
        },
        ::testing::ExitedWithCode(1), "envelope from world rank 2 carries source rank -5");
    EXPECT_EXIT(
        {
            StoreEngine s;
            s.add(9, 1 << 30, 0, 0, nullptr, 0, s.procs_[2]);
        },
        ::testing::ExitedWithCode(1), "carries source rank 1073741824");
}

// The envelope claims source rank 1, but member 1 is process 1 and the sender is process 3. The
// members are assigned singly because a comma inside braces would split the macro's argument.
TEST(StoreDeath, EnvelopeOfAnotherCommunicator) {
    EXPECT_EXIT(
        {
            StoreEngine s;
            qvmp_proc *members[2];
            members[0] = s.procs_[0];
            members[1] = s.procs_[1];
            qvmp_comm *c = qvmp::fixture::make_comm(9, 0, 2, members);
            s.add(9, 1, 0, 0, c, 0, s.procs_[3]);
        },
        ::testing::ExitedWithCode(1), "qvmp_bufadd: not my communicator");
}

// The whole cancel protocol between two pseudo-processes: a message still
// stored at the receiver is withdrawn and the answer is 1; a cancel of a
// message already received answers 0, and 1 when the receiver does not know
// the communicator.
TEST(Store, CancelOfStoredAndReceivedMessages) {
    qvmp_init_predef_types(); // the replies carry one MPI_INT
    ShmPair pair;
    qvmp::fixture::register_comm(pair.side[1].comm);
    int v = 5, in = 0;
    qvmp_req *s1 = pair.isend(0, &v, 4, 3);
    qvmp_req *s2 = pair.isend(0, &v, 4, 4);
    qvmp_req *r2 = pair.irecv(1, &in, 4, 0, 4); // drains both; the first is stored
    ASSERT_TRUE(pair.pump({r2}));
    EXPECT_EQ(pair.side[1].eng.store.total, 1);
    for (qvmp_req *target : {s1, s2}) {
        pair.as(0);
        qvmp_req *reply = nullptr;
        ASSERT_EQ(qvmp_reqinit(reinterpret_cast<void *>(-1), 1, qvmp::neighbour::int_type(), 1, target->rq_x.seq,
                               pair.side[0].comm, RQ_KIND_RECV, RQ_CANCELREPLY, &reply), 0);
        // A preset of -1 tells an answer of 0 or 1 from no answer at all.
        reply->rq_word = -1;
        // The reply request is active before the cancel starts, and its handle travels with the
        // cancel so that the answer can find it.
        qvmp_req_activate(reply);
        qvmp_req *cancel = nullptr;
        int seq = target->rq_x.seq;
        ASSERT_EQ(qvmp_reqinit(&seq, 4, pair.byte(), 1, 3, pair.side[0].comm, RQ_KIND_SEND, RQ_CANCELMSG, &cancel), 0);
        cancel->rq_replyreq = qvmp_req_handle(reply);
        ASSERT_EQ(qvmp_reqstart(cancel), 0);
        int dummy;
        qvmp_req *poll = pair.irecv(1, &dummy, 4, 0, 99); // makes side 1 poll its inbox
        ASSERT_TRUE(pair.pump({reply, cancel}));
        EXPECT_EQ(reply->rq_word, target == s1 ? 1 : 0);
        pair.as(1);
        // No message with tag 99 is sent, so this receive stays incomplete and is cleaned up
        // directly instead of being finished. Side 1 must be selected first, as the request is its
        // own.
        qvmp_reqclean(poll);
        pair.finish(0, reply);
        pair.finish(0, cancel);
    }
    EXPECT_EQ(pair.side[1].eng.store.total, 0);
    {
        pair.as(0);
        qvmp_req *reply = nullptr;
        ASSERT_EQ(qvmp_reqinit(reinterpret_cast<void *>(-1), 1, qvmp::neighbour::int_type(), 1, 77,
                               pair.side[0].comm, RQ_KIND_RECV, RQ_CANCELREPLY, &reply), 0);
        qvmp_req_activate(reply);
        qvmp_req *cancel = nullptr;
        int seq = 77;
        ASSERT_EQ(qvmp_reqinit(&seq, 4, pair.byte(), 1, 3, pair.side[0].comm, RQ_KIND_SEND, RQ_CANCELMSG, &cancel), 0);
        // The context id is replaced between init and start, so the request is built on a valid
        // communicator but goes out with an unknown id.
        cancel->rq_cid = 4242; // a context id the receiver does not know
        cancel->rq_replyreq = qvmp_req_handle(reply);
        ASSERT_EQ(qvmp_reqstart(cancel), 0);
        int dummy;
        qvmp_req *poll = pair.irecv(1, &dummy, 4, 0, 99);
        ASSERT_TRUE(pair.pump({reply, cancel}));
        EXPECT_EQ(reply->rq_word, 1);
        pair.as(1);
        qvmp_reqclean(poll);
        pair.finish(0, reply);
        pair.finish(0, cancel);
    }
    pair.finish(0, s1);
    pair.finish(0, s2);
    pair.finish(1, r2);
}

} // namespace
