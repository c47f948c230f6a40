// The daemon-forwarded transport: fragment headers and their checks, and
// whole messages between two pseudo-processes of one host that share a daemon
// area in this process, with a relay here doing the daemon's part.
#include "test_pairs.h"

#include "qvmp/commd/commd.h"
#include "qvmp/errors.h"

#include <gtest/gtest.h>

using enginetest::AreaConfig;
using enginetest::CommdPair;
using enginetest::pattern;
using namespace qvmp::ctl;

namespace {

// The encoded slot is read back with get32 and get64 at the F_ offsets, not just decoded, so a
// field misplaced in the same way by encoder and decoder would still show.
TEST(CommdHeader, FieldsAtTheirOffsets) {
    qvmp_fraghdr h;
    h.type = 1;
    h.payload = 77;
    h.src_addr[12] = 127;
    // Needs more than 32 bits, so a process id cut to one word would be noticed; the negative tag
    // below does the same for the sign.
    h.src_pid = 0x123456789LL;
    h.dst_addr[15] = 9;
    h.dst_pid = 42;
    h.sreq = 0x1111222233334444ULL;
    h.rreq = 0x5555666677778888ULL;
    h.total = 100000;
    h.rank = 3;
    h.tag = -3;
    h.cid = 17;
    h.msgclass = 0x1000;
    std::vector<char> slot(FRAG_HEADER, 0);
    qvmp_fraghdr_encode(h, slot.data());
    EXPECT_EQ(get32(slot.data(), F_TYPE), 1);
    EXPECT_EQ(get32(slot.data(), F_PAYLOAD), 77);
    EXPECT_EQ(static_cast<unsigned char>(slot[F_SRC_ADDR + 12]), 127);
    EXPECT_EQ(get64(slot.data(), F_SRC_PID), 0x123456789LL);
    EXPECT_EQ(static_cast<unsigned char>(slot[F_DST_ADDR + 15]), 9);
    EXPECT_EQ(get64(slot.data(), F_DST_PID), 42);
    EXPECT_EQ(static_cast<uint64_t>(get64(slot.data(), F_SENDER_REQ)), h.sreq);
    EXPECT_EQ(static_cast<uint64_t>(get64(slot.data(), F_RECEIVER_REQ)), h.rreq);
    EXPECT_EQ(get64(slot.data(), F_TOTAL_LEN), 100000);
    EXPECT_EQ(get32(slot.data(), F_RANK), 3);
    EXPECT_EQ(get32(slot.data(), F_TAG), -3);
    EXPECT_EQ(get64(slot.data(), F_CID), 17);
    EXPECT_EQ(get32(slot.data(), F_CLASS), 0x1000);
    qvmp_fraghdr back;
    qvmp_fraghdr_decode(slot.data(), back);
    EXPECT_EQ(back.total, h.total);
    EXPECT_EQ(back.sreq, h.sreq);
    EXPECT_EQ(back.src_pid, h.src_pid);
    EXPECT_EQ(std::memcmp(back.dst_addr, h.dst_addr, 16), 0);
}

// In these rows types 0 and 1 carry the whole message if it fits into one fragment: with P = 1000
// a total of 12 needs a payload of 12. A longer type 1 message must fill its fragment, so 999 of
// 1001 is refused, while type 0 may carry less, as in the last body fragment, 7 of 5000.
TEST(CommdHeader, ChecksAgainstThePayloadSize) {
    constexpr uint32_t P = 1000;
    struct {
        uint32_t type, payload;
        int64_t total;
        uint32_t msgclass;
        const char *reason;
    } rows[] = {
        {0, 0, 0, 0, nullptr},
        {0, 1000, 1000, 0x2000, nullptr},
        {0, 1000, 5000, 0, nullptr}, // a body fragment
        {0, 7, 5000, 0, nullptr},    // the last body fragment
        {1, 1000, 1001, 0, nullptr},
        {1, 10, 10, 0, nullptr},
        {2, 0, 0, 0, nullptr},
        {3, 0, 0, 0, nullptr},
        {4, 4, 4, 0, nullptr},
        {5, 4, 4, 0, nullptr},
        {9, 0, 0, 0, "recv_frag(): Unknown packet type received"},
        {0, 1001, 1001, 0, "payload larger than a fragment holds"},
        {0, 10, 12, 0, "payload does not match the message length"},
        {1, 999, 1001, 0, "payload does not match the message length"},
        {0, 0, -1, 0, "message length out of range"},
        {0, 4, 4, 0x1001, "message class out of range"},
        {4, 2, 2, 0, "cancel request without its sequence number"},
        {6, 8, 8, 0, "cancel reply longer than one word"},
    };
    for (const auto &row : rows) {
        qvmp_fraghdr h;
        h.type = row.type;
        h.payload = row.payload;
        h.total = row.total;
        h.msgclass = row.msgclass;
        const char *why = qvmp_fraghdr_check(h, P);
        if (row.reason) {
            ASSERT_NE(why, nullptr) << "type " << row.type;
            EXPECT_STREQ(why, row.reason);
        } else {
            // The text is streamed only when the check fails, and then why is not null.
            EXPECT_EQ(why, nullptr) << "type " << row.type << ": " << why;
        }
    }
}

// The send has no data, so what it waits for is the acknowledgement. The message is stored at the
// receiver, but the send stays in RQ_ACKSTEP until a receive matches it.
TEST(Commd, SynchronousEmptySendWaitsForTheAcknowledgement) {
    CommdPair pair;
    qvmp_req *d = pair.decoy(1);
    qvmp_req *s = pair.isend(0, nullptr, 0, 1, RQ_SYNC);
    pair.passes(0, 5);
    pair.passes(1, 5); // stored: nobody acknowledges yet
    EXPECT_EQ(pair.side[1].eng.store.total, 1);
    EXPECT_EQ(s->rq_state, RQ_ACKSTEP);
    qvmp_req *r = pair.irecv(1, nullptr, 0, 0, 1);
    pair.drop(1, d);
    ASSERT_TRUE(pair.pump({s, r}));
    pair.finish(1, r);
    pair.finish(0, s);
}

TEST(Commd, CreditsLimitWhatIsInFlightAndComeBack) {
    AreaConfig cfg;
    // Thirty messages against four slots and a limit of four: the run can finish only if credits
    // come back again and again.
    cfg.slots = 4; // the sender can hold every slot: credits wait for one
    cfg.threshold = 1;
    cfg.limit = 4;
    CommdPair pair(cfg);
    constexpr int N = 30;
    std::vector<std::vector<unsigned char>> out, in;
    std::vector<qvmp_req *> sends, recvs;
    for (int i = 0; i < N; i++) {
        // The sends keep pointers into these buffers. When the outer vector grows it moves the
        // inner vectors, and their data stays at the same address.
        out.push_back(pattern(10 + i, static_cast<unsigned>(i)));
        in.emplace_back(out.back().size());
        sends.push_back(pair.isend(0, out.back().data(), static_cast<long>(out.back().size()), 1));
    }
    int peak = 0, deferred = 0;
    // Samples the sender's count of unreturned credits and the credits the receiver could not send
    // yet, after each step, to catch peaks that are gone by the end.
    auto watch = [&] {
        peak = std::max(peak, pair.side[0].peer->ncredit);
        deferred = std::max(deferred, pair.side[1].eng.commd_ndeferred);
    };
    // The receiver has no receive for them yet: everything arrives unexpected.
    qvmp_req *d = pair.decoy(1);
    // The two sides take turns, and the relay is left out in one step of three, so slots stay
    // occupied for longer and the receiver has to hold credits back.
    for (int k = 0; k < 400; k++) {
        pair.as(k % 2);
        qvmp_progress(0);
        watch();
        if (k % 3) pair.relay();
    }
    // All 30 messages are stored although none has been received, so credits must come back on
    // storing a message; waiting for a match would stop the sender at four.
    EXPECT_EQ(pair.side[1].eng.store.total, N);
    for (int i = 0; i < N; i++)
        recvs.push_back(pair.irecv(1, in[i].data(), static_cast<long>(in[i].size()), 0, 1));
    pair.drop(1, d);
    std::vector<qvmp_req *> all = sends;
    all.insert(all.end(), recvs.begin(), recvs.end());
    ASSERT_TRUE(pair.pump(all, watch));
    // Equality checks both directions: the sender used its full allowance and did not go beyond
    // it.
    EXPECT_EQ(peak, cfg.limit);
    EXPECT_GT(deferred, 0);
    for (int i = 0; i < N; i++) EXPECT_EQ(in[i], out[i]) << "message " << i;
    // Let the last credits travel.
    for (int k = 0; k < 10; k++) {
        pair.side[1].eng.activity = 0;
        pair.as(1);
        qvmp_commdrecv();
        pair.relay();
        pair.as(0);
        qvmp_commdrecv();
        pair.relay();
    }
    // Nothing is held back at the receiver and the sender has no credit outstanding, so none was
    // lost on the way.
    EXPECT_EQ(pair.side[1].eng.commd_ndeferred, 0);
    EXPECT_EQ(pair.side[0].peer->ncredit, 0);
    for (auto &r : sends) pair.finish(0, r);
    for (auto &r : recvs) pair.finish(1, r);
}

TEST(Commd, ProbeLeavesTheEnvelopeWithItsData) {
    CommdPair pair;
    auto a = pattern(700, 2);
    std::vector<unsigned char> in(700);
    qvmp_req *s = pair.isend(0, a.data(), 700, 6);
    pair.passes(0, 1);
    qvmp_req *probe = pair.irecv(1, nullptr, 0, 0, 6, RQ_PROBE);
    // The send finishes together with the probe, before a real receive exists.
    ASSERT_TRUE(pair.pump({probe, s}));
    MPI_Status st{};
    pair.finish(1, probe, &st);
    EXPECT_EQ(st.st_count, 700);
    // The probe reports the length but takes nothing out of the store, so the message is still
    // there for the receive below.
    EXPECT_EQ(pair.side[1].eng.store.total, 1);
    pair.relay(); // the probed fragment's slot is free already
    qvmp_req *r = pair.irecv(1, in.data(), 700, 0, 6);
    // Complete as soon as it is posted, without another pass, because the 700 bytes were already
    // stored on this side.
    EXPECT_EQ(r->rq_state, RQ_COMPLETE);
    EXPECT_EQ(in, a);
    pair.finish(1, r);
    pair.finish(0, s);
}

// Fragments that cannot be taken end the process naming their sender.
void receive_injected(qvmp_fraghdr h, bool known_sender, int source = 0) {
    CommdPair pair;
    int v = 0;
    qvmp_req *r = pair.irecv(1, &v, sizeof v, source, 1);
    h.dst_pid = 2001;
    // The address below is the real peer's in both cases; the process id alone makes the sender
    // unknown.
    h.src_pid = known_sender ? 2000 : 4242;
    std::memcpy(h.src_addr, pair.side[1].peer->addr, 16);
    std::memcpy(h.dst_addr, pair.side[1].self->addr, 16);
    char data[16] = {};
    pair.inject(1, h, data);
    pair.passes(1, 3);
    // Reached only if the process survives the fragment. Neither 4 nor 5 is the exit code 1 the
    // tests expect, so both outcomes fail, and the code tells whether the receive was completed.
    std::exit(r->rq_state == RQ_COMPLETE ? 4 : 5);
}

TEST(CommdDeathTest, FragmentsThatCannotBeTakenEndTheJob) {
    // In this style the child starts the test program afresh and runs this test up to the
    // statement that has to die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A well-formed message of 4 bytes with the tag the receive asks for. The variants below copy
    // it and spoil chosen fields, so the text expected belongs to the spoiled part.
    qvmp_fraghdr h;
    h.type = 0;
    h.payload = 4;
    h.total = 4;
    h.cid = 8;
    h.tag = 1;
    EXPECT_EXIT(receive_injected(h, false), testing::ExitedWithCode(1), "I don't know this message");
    qvmp_fraghdr bad = h;
    bad.type = 77;
    EXPECT_EXIT(receive_injected(bad, true), testing::ExitedWithCode(1),
                "from rank 0 .*Unknown packet type received");
    qvmp_fraghdr ack;
    ack.type = FRAG_ACK;
    // The number matches no pending send. It must be looked up among the waiting requests and not
    // be used as it comes.
    ack.sreq = 0xbad;
    EXPECT_EXIT(receive_injected(ack, true), testing::ExitedWithCode(1), "acknowledgement names no waiting send");
    qvmp_fraghdr body = h;
    // With 8 of 5000 bytes the sizes pass as a body fragment, so the receive named in rreq is what
    // gets refused.
    body.total = 5000;
    body.payload = 8;
    body.rreq = 0xbad;
    EXPECT_EXIT(receive_injected(body, true), testing::ExitedWithCode(1), "body names no waiting receive");
    qvmp_fraghdr liar = h;
    liar.rank = 1; // the receiver's own rank
    // Takes MPI_ANY_SOURCE so that the wrong rank still matches the receive; one posted for source
    // 0 would not match rank 1.
    EXPECT_EXIT(receive_injected(liar, true, MPI_ANY_SOURCE), testing::ExitedWithCode(1),
                "source rank names another process");
}

} // namespace
