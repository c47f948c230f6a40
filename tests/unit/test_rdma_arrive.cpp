// The arrival side of the RDMA envelope slots over a fake device that joins
// two sides in one process: side A's send ring writes into side B's receive
// ring and back, byte for byte from each slot's send offset, as an RDMA
// write would.  The receive protocols are replaced by recorders.
#include "qvmp/comm.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/dtype.h"
#include "qvmp/req/engine.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/rdma/rdma_proto.h"
#include "qvmp/req/req.h"
#include "rdma_slot_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace slottest;

// What f_bufenv saw of one envelope. The payload is a copy, so a test can still compare it after
// the slot it came from has been reused.
struct Delivery {
    int tag;
    int64_t len;
    std::string payload;
};

// The device operations are plain functions with no context argument, so what they record and
// where they write live in this one file-level object, which SetUp resets for each test.
struct Fake {
    std::vector<qvmp_rdmaslot *> sent;
    std::vector<Delivery> got;
    std::vector<qvmp_rdmaslot *> reposted;
    char *mem_a = nullptr; // A's receive ring (written by B)
    char *mem_b = nullptr; // B's receive ring (written by A)
    qvmp_proc *proc_a = nullptr, *proc_b = nullptr;
} fk;

int f_cansend(qvmp_proc *) { return 1; }
// Copies before it returns, so a slot has already landed in the other side's receive ring when the
// sending call comes back. The slot's peer picks the direction: a slot toward proc_b goes to
// mem_b, any other to mem_a. A descriptor without a buffer is recorded but moves no bytes.
int f_send_short(qvmp_rdmaslot *d) {
    if (d->buf) {
        char *dest = d->peer == fk.proc_b ? fk.mem_b : fk.mem_a;
        // remote_offset is where the slot starts in the peer's ring, and send_offset is added on
        // both sides. Bytes ahead of send_offset therefore keep their old contents in the receive
        // slot, and length counts from the slot's start, not from send_offset.
        std::memcpy(dest + d->remote_offset + d->send_offset, d->buf + d->send_offset,
                    size_t(d->length - d->send_offset));
    }
    fk.sent.push_back(d);
    return 1;
}
// Keeps the descriptor itself, so tests can check which buffer was handed back to the device and
// with which peer.
int f_post_recv(qvmp_rdmaslot *d) {
    fk.reposted.push_back(d);
    return 0;
}
int f_reg(void *, size_t, int, int, qvmp_proc *, void *) { return 1; }
int f_dereg(void *, int) { return 0; }
int f_poll(int) { return 0; }
// Stands where the envelope store would be: it records the message and advances the sender's
// recvseq by one. It is called per message, so a slot with three copies gives three deliveries.
int f_bufenv(const qvmp_rdmahdr *h, const void *payload, qvmp_rdmaslot *, qvmp_proc *p) {
    fk.got.push_back({h->tag, h->len, std::string(static_cast<const char *>(payload), size_t(h->len))});
    p->recvseq++;
    return 0;
}

// Both sides live in one process. to_b is A's record of B and hangs on proc_b; from_a is B's
// record of A and hangs on proc_a. The two share one qvmp_rdma_globals, so counters such as
// npending and narrived cover both directions together.
class RdmaArrive : public ::testing::Test {
  protected:
    void SetUp() override {
        fk = Fake{};
        saved = qvmp_rdma_globals;
        saved_handlers = qvmp_rdma_handlers;
        saved_coalescing = qvmp_rdma_coalescing;
        auto &g = qvmp_rdma_globals;
        // Starting from the empty device and replacing single operations keeps whatever an earlier
        // device left in the table out of the test.
        g.ops = qvmp_rdmadev_none;
        g.ops.cansend = f_cansend;
        g.ops.send_short = f_send_short;
        g.ops.post_recv = f_post_recv;
        g.ops.reg = f_reg;
        g.ops.dereg = f_dereg;
        g.ops.poll = f_poll;
        slottest::set_slot_layer(g);
        qvmp_rdma_handlers = {};
        qvmp_rdma_handlers.bufenv = f_bufenv;
        qvmp_rdma_nwaitpeers = 0;
        // The ring memory must have its final size before make_ring, which stores raw pointers
        // into it; a later assign could leave those pointers dangling.
        for (auto *m : {&send_a, &recv_a, &send_b, &recv_b}) m->assign(size_t(kWindow) * kSlot, 0);
        // Both of A's rings name proc_b as their peer and both of B's name proc_a. The addresses
        // stay valid through the assignments to proc_a and proc_b below, because those replace the
        // contents in place.
        make_ring(ring_sa, send_a, &proc_b, true);
        make_ring(ring_ra, recv_a, &proc_b, false);
        make_ring(ring_sb, send_b, &proc_a, true);
        make_ring(ring_rb, recv_b, &proc_a, false);
        proc_a = qvmp_proc{};
        proc_b = qvmp_proc{};
        // Rank 3 has to agree with env(), with procs[3] and with the source rank that fast() asks
        // for.
        proc_a.rank = 3;
        proc_b.rank = 0;
        proc_a.method = proc_b.method = QVMP_METHOD_RDMA;
        to_b = qvmp_rdma_peer{};
        to_b.proc = &proc_b;
        to_b.sendring = ring_sa.data();
        to_b.recvring = ring_ra.data();
        from_a = qvmp_rdma_peer{};
        from_a.proc = &proc_a;
        from_a.sendring = ring_sb.data();
        from_a.recvring = ring_rb.data();
        // The byte at offset 47 of a zeroed slot is 0, so starting at 1 keeps an unwritten slot
        // from carrying the first expected sequence number.
        to_b.nextseq = to_b.expectseq = from_a.nextseq = from_a.expectseq = 1;
        proc_b.rdma_slots = &to_b;
        proc_a.rdma_slots = &from_a;
        fk.mem_a = recv_a.data();
        fk.mem_b = recv_b.data();
        fk.proc_a = &proc_a;
        fk.proc_b = &proc_b;
        procs[3] = &proc_a;
        comm.cid = 12;
        comm.size = 4;
        comm.procs = procs;
        // A contiguous type of size 1 makes the count passed to sends and receives equal to the
        // byte count.
        bytes.dt_flags = QVMP_DT_CONTIG;
        bytes.dt_size = 1;
        saved_peers = qvmp_rdma_peers;
        table[0] = &to_b;
        // The index matters: the identity tests put 1 in a header to name this record.
        table[1] = &from_a;
        qvmp_rdma_peers = {table, 2, 2};
    }
    void TearDown() override {
        // The regions must go while the test's globals are still in place, since the region list
        // is part of them; after the restore below the call would work on the saved list instead.
        qvmp_rdmaregion_freeall();
        qvmp_rdma_globals = saved;
        qvmp_rdma_handlers = saved_handlers;
        qvmp_rdma_coalescing = saved_coalescing;
        qvmp_rdma_nwaitpeers = 0;
        qvmp_rdma_peers = saved_peers;
    }

    // Gives slot i the bytes from i * kSlot on. A send slot also gets that value as its remote
    // offset, so slot i of one side's send ring lands in slot i of the other side's receive ring.
    static void make_ring(std::vector<qvmp_rdmaslot> &ring, std::vector<char> &mem, qvmp_proc *peer, bool send) {
        ring.assign(kWindow, qvmp_rdmaslot{});
        for (int i = 0; i < kWindow; i++) {
            ring[i].kind = send ? uint32_t(QVMP_RDMA_SLOT) : 0u;
            ring[i].buf = mem.data() + i * kSlot;
            ring[i].peer = peer;
            ring[i].remote_offset = send ? int64_t(i) * kSlot : 0;
        }
    }

    // An envelope header from rank 3 of context 12.
    static qvmp_rdmahdr env(int64_t len, int tag, uint32_t flags = 0) {
        qvmp_rdmahdr h{};
        h.src = 3;
        h.context = 12;
        h.len = len;
        h.tag = tag;
        h.flags = flags;
        // One header stands for at least one message: a repeat count of 0 is refused, as the
        // RepeatCountZero case checks.
        h.repeat = 1;
        return h;
    }
    // A sends one message of n bytes, every byte 'a' + tag.
    int send(int64_t n, int tag) {
        std::vector<char> pay(size_t(n), char('a' + tag));
        return qvmp_rdma_place_msg(&to_b, env(n, tag), pay.data(), n);
    }
    // Writes a slot into B's receive ring as A would have posted it: the body
    // (headers and payloads) with its byte count, credits, sequence byte and
    // marker.  k counts slots ahead of the one B expects next.
    void inject(std::vector<char> body, int k = 0, int credits = 0, int32_t bytes = -1) {
        // The index wraps at the end of the ring, as the receiver's own position does.
        const int idx = (from_a.recvindex + k) % kWindow;
        char *slot = recv_b.data() + idx * kSlot;
        std::memcpy(slot, body.data(), body.size());
        // A non-negative argument replaces the true size, so a test can write a count that does
        // not match the body.
        const int32_t count = bytes >= 0 ? bytes : int32_t(body.size());
        std::memcpy(slot + 40, &count, 4);
        uint8_t c = uint8_t(credits);
        // The marker is the byte just after the counted ones, and bit 7 of the credit byte tells
        // that there is one. With an 8-byte payload count is 56, so slot[56] becomes 0x80 and
        // credits 0 become 0x80. A bare header of 48 bytes gets no marker, nor does a count that
        // leaves no room inside the slot.
        if (count > 48 && count < kSlot) {
            slot[count] = char(0x80);
            c |= 0x80;
        }
        slot[46] = char(c);
        // The header holds just the low eight bits of the sequence number, so 256 would be written
        // as 0.
        slot[47] = char(uint8_t(from_a.expectseq + k));
    }
    static void put_msg(std::vector<char> &body, const qvmp_rdmahdr &h, const std::string &payloads) {
        // Each header starts on a multiple of 8. After a first message of 48 + 4 = 52 bytes the
        // next header goes to offset 56.
        body.resize((body.size() + 7) & ~size_t(7));
        const size_t at = body.size();
        body.resize(at + 48 + payloads.size());
        qvmp_rdmahdr_write(body.data() + at, h);
        std::memcpy(body.data() + at + 48, payloads.data(), payloads.size());
    }
    // B's record of A hangs on proc_a, so making progress on proc_a means reading what A has sent.
    int consume_at_b() { return qvmp_rdma_proc_progress(&proc_a); }
    // Plays the device reporting finished sends. The list is emptied before the loop, so a send
    // posted while a completion is handled waits for the next call and does not disturb the
    // iteration. A failed ASSERT here ends this helper but not the calling test.
    void complete_all() {
        auto sent = fk.sent;
        fk.sent.clear();
        for (qvmp_rdmaslot *d : sent) {
            // A descriptor can be in the list with no completion outstanding; returning it again
            // would count one completion twice.
            if (d->ncompletions <= 0) continue;
            ASSERT_EQ(qvmp_rdma_return_send_header(d), 0);
        }
    }
    // The flag works both ways: it goes in as the wait choice and comes back as the receive's
    // error code, kept in last_flag. The return value is 1 when a message was taken and 0 when the
    // call declined.
    int fast(void *buf, long count, int tag, MPI_Status *st, int wait = 0) {
        int flag = wait;
        const int rc = qvmp_rdma_recv_fast(buf, count, &bytes, 3, tag, &comm, st, &flag);
        last_flag = flag;
        return rc;
    }

    qvmp_rdma_record saved;
    qvmp_rdma_handlers_t saved_handlers;
    int saved_coalescing = 1;
    std::vector<char> send_a, recv_a, send_b, recv_b;
    std::vector<qvmp_rdmaslot> ring_sa, ring_ra, ring_sb, ring_rb;
    qvmp_proc proc_a, proc_b;
    qvmp_rdma_peer to_b, from_a;
    qvmp_proc *procs[4] = {};
    qvmp_comm comm{};
    qvmp_dtype bytes{};
    int last_flag = -1;
    qvmp_rdma_peertab saved_peers{};
    qvmp_rdma_peer *table[2] = {};
};

// Follows a credit round trip. A spends one credit per slot, B owes one per slot it consumes, and
// B's next message pays them back in its header.
TEST_F(RdmaArrive, SlotsArriveInOrderAndCreditsGoBack) {
    // Without coalescing each message takes a slot of its own, which is what makes three messages
    // cost three credits.
    qvmp_rdma_coalescing = 0;
    for (int tag = 1; tag <= 3; tag++) ASSERT_EQ(send(8, tag), 1);
    EXPECT_EQ(to_b.consumed, 3);
    proc_a.nrecv = 1; // a receive waits for A: no lazy consumption
    ASSERT_EQ(consume_at_b(), 0);
    ASSERT_EQ(fk.got.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(fk.got[size_t(i)].tag, i + 1);
        EXPECT_EQ(fk.got[size_t(i)].payload, std::string(8, char('a' + i + 1)));
    }
    // One credit per consumed slot, and the expected sequence number moves from 1 to 1 + 3 = 4.
    EXPECT_EQ(from_a.owed, 3);
    EXPECT_EQ(from_a.expectseq, 4);
    EXPECT_EQ(from_a.narrived, 0);
    EXPECT_EQ(qvmp_rdma_globals.narrived, 0);
    // B's next message carries the three credits back to A.
    ASSERT_EQ(qvmp_rdma_place_msg(&from_a, env(4, 9), "wxyz", 4), 1);
    EXPECT_EQ(from_a.owed, 0);
    proc_b.nrecv = 1;
    ASSERT_EQ(qvmp_rdma_proc_progress(&proc_b), 0);
    EXPECT_EQ(to_b.consumed, 0);
    ASSERT_EQ(fk.got.size(), 4u);
    EXPECT_EQ(fk.got[3].payload, "wxyz");
    proc_a.nrecv = proc_b.nrecv = 0;
}

// The sequence byte and the byte count may be in place before the end of the payload is. The
// receiver has to leave such a slot alone and find it again, unchanged, at the next poll.
TEST_F(RdmaArrive, SlotWhoseMarkerHasNotLandedWaits) {
    ASSERT_EQ(send(8, 1), 1);
    int32_t bytes;
    std::memcpy(&bytes, recv_b.data() + 40, 4);
    ASSERT_EQ(bytes, 48 + 8);
    const char landed = recv_b[size_t(bytes)];
    // Flipping the bit gives a byte that differs from the sender's marker whichever value that
    // has. It sits at index 56, right after the 48 + 8 counted bytes.
    recv_b[size_t(bytes)] = char(landed ^ 0x80);
    proc_a.nrecv = 1;
    EXPECT_EQ(consume_at_b(), 0);
    EXPECT_TRUE(fk.got.empty());
    // The expected number must not move while the slot is incomplete, or the second poll would
    // look past it.
    EXPECT_EQ(from_a.expectseq, 1);
    recv_b[size_t(bytes)] = landed;
    EXPECT_EQ(consume_at_b(), 0);
    EXPECT_EQ(fk.got.size(), 1u);
    proc_a.nrecv = 0;
}

// No receive waits for A here, since nrecv is 0. Progress then notes the slot in consuming without
// delivering it, and the fast receive can copy straight from the slot to the user's buffer.
TEST_F(RdmaArrive, EnvelopeStaysInSlotUntilFastReceiveTakesIt) {
    ASSERT_EQ(send(16, 5), 1);
    ASSERT_EQ(consume_at_b(), 0);
    EXPECT_TRUE(fk.got.empty());
    ASSERT_NE(from_a.consuming, nullptr);
    char buf[16] = {};
    MPI_Status st{};
    ASSERT_EQ(fast(buf, 16, 5, &st), 1);
    EXPECT_EQ(last_flag, 0);
    EXPECT_EQ(std::string(buf, 16), std::string(16, char('a' + 5)));
    EXPECT_EQ(st.MPI_SOURCE, 3);
    EXPECT_EQ(st.MPI_TAG, 5);
    EXPECT_EQ(st.st_count, 16);
    EXPECT_EQ(from_a.consuming, nullptr);
    // The credit becomes due once the slot's last message has been taken, not when the slot is
    // first seen.
    EXPECT_EQ(from_a.owed, 1);
    EXPECT_EQ(proc_a.recvseq, 1);
}

// Declining must leave the slot as it was: the last call still finds the message that the first
// two turned down.
TEST_F(RdmaArrive, FastReceiveDeclinesWhatIsNotItsMessage) {
    ASSERT_EQ(send(16, 5), 1);
    char buf[16];
    EXPECT_EQ(fast(buf, 16, 6, nullptr), 0); // another tag
    proc_a.p_nbufenv = 1;                     // earlier messages of A are stored
    // Taking this message from its slot now would let it overtake the stored ones from the same
    // sender.
    EXPECT_EQ(fast(buf, 16, 5, nullptr), 0);
    proc_a.p_nbufenv = 0;
    EXPECT_EQ(fast(buf, 16, MPI_ANY_TAG, nullptr), 1);
}

TEST_F(RdmaArrive, CoalescedCopiesGoOneByOneToFastReceive) {
    qvmp_rdmahdr h = env(4, 7);
    // One header is followed by three payloads of 4 bytes at offsets 48, 52 and 56, which makes a
    // slot of 60 bytes.
    h.repeat = 3;
    std::vector<char> body;
    put_msg(body, h, "one.two.thr.");
    inject(body);
    for (const char *want : {"one.", "two.", "thr."}) {
        char buf[4] = {};
        ASSERT_EQ(fast(buf, 4, 7, nullptr), 1);
        EXPECT_EQ(std::string(buf, 4), want);
        // Three messages share one slot and so one credit, which is owed after the last copy is
        // taken. recvseq counts messages instead and reaches 3.
        EXPECT_EQ(from_a.owed, std::string(want) == "thr." ? 1 : 0);
    }
    EXPECT_EQ(from_a.consuming, nullptr);
    EXPECT_EQ(proc_a.recvseq, 3);
}

TEST_F(RdmaArrive, LongerMessageThanBufferIsTruncatedByFastReceive) {
    std::string pay(100, 'x');
    // Each byte has its own value, so a copy that starts at the wrong offset shows up in the
    // comparison.
    for (int i = 0; i < 100; i++) pay[size_t(i)] = char(i);
    std::vector<char> body;
    put_msg(body, env(100, 2), pay);
    inject(body);
    char buf[61];
    // The buffer has one byte more than the receive is told of. It must keep 0x7f; an overrun
    // would leave pay[60], which is 60.
    std::memset(buf, 0x7f, sizeof buf);
    MPI_Status st{};
    // A truncated message still counts as received: the call returns 1, the error travels in the
    // flag and the status, and st_count gives the full 100 bytes rather than the 60 copied.
    ASSERT_EQ(fast(buf, 60, 2, &st), 1);
    EXPECT_EQ(last_flag, 14);
    EXPECT_EQ(st.MPI_ERROR, 14);
    EXPECT_EQ(st.st_count, 100);
    EXPECT_EQ(std::memcmp(buf, pay.data(), 60), 0);
    EXPECT_EQ(buf[60], 0x7f);
}

// One malformed slot. The fields go into the header and into inject(), where slotbytes can
// contradict the size of the body really written.
struct BadSlot {
    const char *name;
    int64_t len;
    uint32_t flags;
    int repeat;
    int payload_bytes; // written after the header
    int32_t slotbytes; // -1: the body's size
    int credits;
};

class RdmaArriveBad : public RdmaArrive, public ::testing::WithParamInterface<BadSlot> {};

// A waiting receive (nrecv = 1) makes progress go through with the slot instead of leaving it for
// a fast receive. A refusal must return -1, name the sender's rank and deliver nothing.
TEST_P(RdmaArriveBad, IsRefused) {
    const BadSlot &c = GetParam();
    qvmp_rdmahdr h = env(c.len, 1, c.flags);
    h.repeat = uint16_t(c.repeat);
    std::vector<char> body;
    put_msg(body, h, std::string(size_t(c.payload_bytes), 'p'));
    inject(body, 0, c.credits, c.slotbytes);
    proc_a.nrecv = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(consume_at_b(), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rank 3"), std::string::npos) << err;
    EXPECT_TRUE(fk.got.empty());
    proc_a.nrecv = 0;
}

// Each case aims at one check. RepeatCountOverrunsSlot claims 4 * 8 = 32 payload bytes where 24
// follow the header. RepeatedAcknowledgement has room for its 2 * 8 bytes, so the acknowledgement
// flag together with a repeat count is what gets it refused. MoreCreditsThanOutstanding returns 5
// credits although B has sent nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RdmaArriveBad,
    ::testing::Values(BadSlot{"ByteCountBeyondSlot", 8, 0, 1, 8, kSlot, 0},
                      BadSlot{"ByteCountBelowHeader", 8, 0, 1, 8, 20, 0},
                      BadSlot{"RepeatCountZero", 8, 0, 0, 8, -1, 0},
                      BadSlot{"RepeatCountOverrunsSlot", 8, 0, 4, 24, -1, 0},
                      BadSlot{"RepeatedAcknowledgement", 8, QVMP_RH_ACK, 2, 16, -1, 0},
                      BadSlot{"NegativeLength", -5, 0, 1, 8, -1, 0},
                      BadSlot{"LengthBeyondSlot", 200, QVMP_RH_BODY, 1, 8, -1, 0},
                      BadSlot{"MoreCreditsThanOutstanding", 8, QVMP_RH_EMPTY, 1, 0, -1, 5}),
    [](const ::testing::TestParamInfo<BadSlot> &i) { return std::string(i.param.name); });

TEST_F(RdmaArrive, SourceNamingAnotherProcessIsRefused) {
    // Rank 1 of the communicator is a third process, not A.
    qvmp_proc other{};
    procs[1] = &other;
    // The communicator is a member of the fixture, so it has to be unlinked again before the test
    // ends; otherwise a pointer to a destroyed object would stay registered.
    qvmp_comm_link(&comm);
    qvmp_rdmahdr h = env(8, 1);
    // The slot comes through A's ring but its header names rank 1, which the table maps to another
    // process than the ring's owner.
    h.src = 1;
    std::vector<char> body;
    put_msg(body, h, "12345678");
    inject(body);
    proc_a.nrecv = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(consume_at_b(), -1);
    ::testing::internal::GetCapturedStderr();
    qvmp_comm_unlink(&comm);
    EXPECT_TRUE(fk.got.empty());
    proc_a.nrecv = 0;
}

TEST_F(RdmaArrive, EmptyMessagesCarryCreditsOnly) {
    for (int tag = 1; tag <= 5; tag++) ASSERT_EQ(send(8, tag), 1);
    complete_all();
    ASSERT_EQ(to_b.consumed, 5);
    ASSERT_EQ(to_b.waiting, 1);
    ASSERT_EQ(qvmp_rdma_nwaitpeers, 1);
    proc_a.nrecv = 1;
    ASSERT_EQ(consume_at_b(), 0);
    proc_a.nrecv = 0;
    // Five slots consumed at B: more than half a window owed, so a nop goes.
    EXPECT_EQ(from_a.owed, 0);
    // complete_all() emptied the list before B ran, so what is in it now was posted after that,
    // and the last entry is B's notice.
    ASSERT_FALSE(fk.sent.empty());
    const qvmp_rdmahdr nop = qvmp_rdmahdr_read(fk.sent.back()->buf);
    EXPECT_EQ(nop.flags, QVMP_RH_EMPTY);
    // Bit 7 of the credit byte is the marker flag; the low seven bits hold the number of credits.
    EXPECT_EQ(nop.credits & 0x7f, 5);
    // A's progress pass polls B's ring because A waits for credits.
    EXPECT_EQ(qvmp_rdma_progress(0), 0);
    EXPECT_EQ(to_b.consumed, 0);
    EXPECT_EQ(to_b.waiting, 0);
    EXPECT_EQ(qvmp_rdma_nwaitpeers, 0);
    EXPECT_EQ(fk.got.size(), 5u);
}

TEST_F(RdmaArrive, WindowOfTwoStillReturnsCredits) {
    auto &g = qvmp_rdma_globals;
    g.window = g.nenvelope = 2;
    g.halfwindow = 1;
    qvmp_rdma_coalescing = 0;
    ASSERT_EQ(send(8, 1), 1);
    // A result of 1 means the message was accepted, not that it was posted: consumed stays at 1
    // while the second slot waits.
    ASSERT_EQ(send(8, 2), 1);
    // The second slot waits: the last slot of the window returns credits.
    EXPECT_EQ(to_b.consumed, 1);
    EXPECT_EQ(to_b.waiting, 1);
    proc_a.nrecv = 1;
    int next = 3;
    // The bound turns a credit deadlock into a failed test instead of an endless loop. Each round
    // finishes sends, lets B consume, finishes B's own sends and lets A collect the credits.
    for (int round = 0; round < 20 && fk.got.size() < 4; round++) {
        complete_all();
        ASSERT_EQ(consume_at_b(), 0);
        complete_all();
        ASSERT_EQ(qvmp_rdma_progress(0), 0);
        // The tag advances only when the send was accepted, so a refused message is tried again in
        // the next round and the order 1 to 4 holds.
        if (next <= 4 && send(8, next) == 1) next++;
    }
    proc_a.nrecv = 0;
    ASSERT_EQ(fk.got.size(), 4u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(fk.got[size_t(i)].tag, i + 1);
}

// A's view of the communicator: rank 3 itself, rank 0 is B.
struct SenderComm {
    qvmp_proc *procs[4] = {};
    qvmp_comm comm{};
    explicit SenderComm(qvmp_proc *b) {
        procs[0] = b;
        comm.cid = 12;
        comm.rank = 3;
        comm.size = 4;
        // Points into this same object, so a copied SenderComm would go on using the array of the
        // one it was copied from.
        comm.procs = procs;
    }
};

TEST_F(RdmaArrive, EqualFastSendsShareOneHeaderWhileManyAreInFlight) {
    SenderComm a(&proc_b);
    for (int tag = 1; tag <= 5; tag++) ASSERT_EQ(send(8, tag), 1);
    // This is the precondition for the rest: with fewer slots in flight the fast sends below would
    // not have to wait and could not share a header.
    ASSERT_GT(to_b.inflight, qvmp_rdma_globals.halfwindow);
    const char *pays[3] = {"11111111", "22222222", "33333333"};
    for (const char *pay : pays) ASSERT_EQ(qvmp_rdma_send_fast(pay, 8, &bytes, 0, 4, &a.comm, 0), 1);
    EXPECT_EQ(qvmp_rdma_globals.npending, 1); // waits: more than half a window in flight
    // This also empties the list of posted slots, so its last entry after the flush is the shared
    // one.
    complete_all();
    ASSERT_EQ(qvmp_rdma_flush_slots(), 0);
    ASSERT_FALSE(fk.sent.empty());
    const qvmp_rdmaslot *d = fk.sent.back();
    const qvmp_rdmahdr h = qvmp_rdmahdr_read(d->buf);
    EXPECT_EQ(h.repeat, 3);
    EXPECT_EQ(h.len, 8);
    // One header and three payloads of 8 bytes: 48 + 24 = 72.
    EXPECT_EQ(h.slotbytes, 48 + 24);
    EXPECT_EQ(std::string(d->buf + 48, 24), "111111112222222233333333");
    proc_a.nrecv = 1;
    ASSERT_EQ(consume_at_b(), 0);
    proc_a.nrecv = 0;
    ASSERT_EQ(fk.got.size(), 8u);
    for (int i = 0; i < 3; i++) {
        // The five earlier messages were delivered first, so the coalesced ones start at index 5.
        EXPECT_EQ(fk.got[size_t(5 + i)].tag, 4);
        EXPECT_EQ(fk.got[size_t(5 + i)].payload, pays[i]);
    }
}

TEST_F(RdmaArrive, FastSendsWithDifferentEnvelopesGetTheirOwnHeaders) {
    SenderComm a(&proc_b);
    // While the device takes nothing, the three sends gather in one slot; the flush after the
    // operation is put back posts them together.
    qvmp_rdma_globals.ops.cansend = [](qvmp_proc *) { return 0; };
    ASSERT_EQ(qvmp_rdma_send_fast("abcd", 4, &bytes, 0, 1, &a.comm, 0), 1);
    ASSERT_EQ(qvmp_rdma_send_fast("efgh", 4, &bytes, 0, 2, &a.comm, 0), 1);
    ASSERT_EQ(qvmp_rdma_send_fast("ijkl", 4, &bytes, 0, 2, &a.comm, 0), 1);
    qvmp_rdma_globals.ops.cansend = f_cansend;
    ASSERT_EQ(qvmp_rdma_flush_slots(), 0);
    ASSERT_EQ(fk.sent.size(), 1u);
    // Tag 1 alone at 0, then tag 2 twice at 56 (48 + 4 rounded up to 8).
    const qvmp_rdmahdr h1 = qvmp_rdmahdr_read(fk.sent[0]->buf);
    const qvmp_rdmahdr h2 = qvmp_rdmahdr_read(fk.sent[0]->buf + 56);
    EXPECT_EQ(h1.repeat, 1);
    EXPECT_EQ(h2.repeat, 2);
    // The second header starts at 56 and is followed by two payloads of 4 bytes, so the slot ends
    // at 56 + 48 + 8 = 112.
    EXPECT_EQ(h1.slotbytes, 56 + 48 + 8);
    for (const char *want : {"abcd", "efgh", "ijkl"}) {
        char buf[4];
        ASSERT_EQ(fast(buf, 4, MPI_ANY_TAG, nullptr), 1);
        EXPECT_EQ(std::string(buf, 4), want);
    }
    EXPECT_EQ(from_a.consuming, nullptr);
    // Two headers and three messages still make one slot, hence one credit.
    EXPECT_EQ(from_a.owed, 1);
}

TEST_F(RdmaArrive, FastSendLeavesLongMessagesAndOtherTransportsAlone) {
    SenderComm a(&proc_b);
    // One byte over the limit, the smallest message the fast path has to leave to the caller.
    std::vector<char> big(kShort + 1);
    EXPECT_EQ(qvmp_rdma_send_fast(big.data(), long(big.size()), &bytes, 0, 1, &a.comm, 0), 0);
    // A send waiting to start toward B keeps its place.
    qvmp_req waiting{};
    // Sending now would let this message overtake the one that is queued, so both the fast and the
    // eager path must return 0.
    proc_b.rdma_nextstart = &waiting;
    EXPECT_EQ(qvmp_rdma_send_fast("x", 1, &bytes, 0, 1, &a.comm, 0), 0);
    EXPECT_EQ(qvmp_rdma_send_eager("x", 1, &bytes, 0, 1, &a.comm, 0), 0);
    proc_b.rdma_nextstart = nullptr;
    // rdma_nextstart is cleared first, so the transport method alone accounts for the next two
    // refusals.
    proc_b.method = QVMP_METHOD_TCP;
    EXPECT_EQ(qvmp_rdma_send_fast("x", 1, &bytes, 0, 1, &a.comm, 0), 0);
    EXPECT_EQ(qvmp_rdma_send_eager("x", 1, &bytes, 0, 1, &a.comm, 0), 0);
    EXPECT_TRUE(fk.sent.empty());
}

TEST_F(RdmaArrive, EagerSendIsPostedAtOnce) {
    SenderComm a(&proc_b);
    ASSERT_EQ(qvmp_rdma_send_eager("hello", 5, &bytes, 0, 8, &a.comm, 0), 1);
    ASSERT_EQ(fk.sent.size(), 1u);
    // Unlike a fast send held back for coalescing, the message leaves nothing pending, and no
    // flush is needed before the receiver can take it.
    EXPECT_EQ(qvmp_rdma_globals.npending, 0);
    char buf[5];
    MPI_Status st{};
    ASSERT_EQ(fast(buf, 5, 8, &st), 1);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(st.st_count, 5);
    // Near the end of the window the eager path declines.
    to_b.inflight = kWindow - 2;
    EXPECT_EQ(qvmp_rdma_send_eager("x", 1, &bytes, 0, 8, &a.comm, 0), 0);
}

// Modes 1 and 2: receive completions in any order are consumed in sequence
// order; old duplicates are dropped.
class RdmaArriveSendRecv : public RdmaArrive {
  protected:
    // Builds a buffer as a finished device receive would leave it. The header is written by
    // put_msg and then again, because the slot's byte count is known only once the body is
    // complete: 48 + 4 = 52 here.
    qvmp_rdmaslot *received(int seq, int tag) {
        void *e = nullptr;
        // An ASSERT cannot be used here, because it returns without a value and this function has
        // one.
        EXPECT_EQ(qvmp_rdmaregion_get(QVMP_RDMAREGION_SLOTS, &e), 0);
        auto *d = static_cast<qvmp_rdmaslot *>(e);
        d->kind = QVMP_RDMA_POSTED_RECV;
        d->peer = &proc_a;
        std::vector<char> body;
        put_msg(body, env(4, tag), "data");
        std::memcpy(d->buf, body.data(), body.size());
        qvmp_rdmahdr h = qvmp_rdmahdr_read(d->buf);
        h.slotbytes = int32_t(body.size());
        h.seq = uint8_t(seq);
        qvmp_rdmahdr_write(d->buf, h);
        // What the device reports, kept apart from the count in the header so that a test can make
        // the two disagree.
        d->length = int64_t(body.size());
        return d;
    }
};

TEST_F(RdmaArriveSendRecv, OutOfOrderArrivalIsConsumedInOrderAndDuplicatesDropped) {
    qvmp_rdma_globals.mode = 1;
    // Without a receive ring to poll, arrivals reach B through receive completions.
    from_a.recvring = nullptr;
    proc_a.nrecv = 1;
    // Sequence 2 comes while 1 is expected, so it is kept aside and counted in narrived.
    EXPECT_EQ(qvmp_rdma_recv_completion(received(2, 20)), 0);
    EXPECT_TRUE(fk.got.empty());
    EXPECT_EQ(qvmp_rdma_globals.narrived, 1);
    // The completion of sequence 1 delivers that message alone; the early one is picked up by the
    // next progress pass.
    EXPECT_EQ(qvmp_rdma_recv_completion(received(1, 10)), 0);
    ASSERT_EQ(fk.got.size(), 1u);
    EXPECT_EQ(fk.got[0].tag, 10);
    EXPECT_EQ(qvmp_rdma_progress(0), 0);
    ASSERT_EQ(fk.got.size(), 2u);
    EXPECT_EQ(fk.got[1].tag, 20);
    EXPECT_EQ(from_a.expectseq, 3);
    // A slot with sequence byte 1 again, and one from 255 (distance 4):
    // both old, both dropped; one ahead (seq 4) waits for seq 3.
    EXPECT_EQ(qvmp_rdma_recv_completion(received(1, 11)), 0);
    // Sequence numbers are compared modulo 256. With 3 expected, 255 is four behind rather than
    // 252 ahead, so it counts as old.
    EXPECT_EQ(qvmp_rdma_recv_completion(received(255, 12)), 0);
    EXPECT_EQ(qvmp_rdma_recv_completion(received(4, 40)), 0);
    EXPECT_EQ(qvmp_rdma_progress(0), 0);
    EXPECT_EQ(fk.got.size(), 2u);
    EXPECT_EQ(qvmp_rdma_globals.narrived, 1);
    EXPECT_EQ(qvmp_rdma_recv_completion(received(3, 30)), 0);
    EXPECT_EQ(qvmp_rdma_progress(0), 0);
    ASSERT_EQ(fk.got.size(), 4u);
    EXPECT_EQ(fk.got[2].tag, 30);
    EXPECT_EQ(fk.got[3].tag, 40);
    EXPECT_EQ(qvmp_rdma_globals.narrived, 0);
    // Every completion posted a fresh receive.
    EXPECT_EQ(fk.reposted.size(), 6u);
    // Six buffers arrived but four were consumed, and the two dropped duplicates earn the sender
    // no credit.
    EXPECT_EQ(from_a.owed, 4);
    proc_a.nrecv = 0;
}

// A stored envelope that points into its slot holds the slot: consumed, it
// stays out of the pool until the envelope leaves the store; a broken
// peer's clean-up returns its other slots but not the held one.
std::vector<qvmp_rdmaslot *> held_slots;
int holding_bufenv(const qvmp_rdmahdr *h, const void *payload, qvmp_rdmaslot *d, qvmp_proc *p) {
    held_slots.push_back(d);
    // This reference keeps the slot out of the pool; qvmp_rdma_env_release must be called once for
    // it.
    d->refcount++;
    return f_bufenv(h, payload, d, p);
}

// Mode 1 with stored envelopes holding their slots, and one receive waiting
// for peer a, whose arrivals are read from slots rather than its ring.
void hold_stored_envelopes(qvmp_rdma_peer &from, qvmp_proc &proc) {
    qvmp_rdma_globals.mode = 1;
    qvmp_rdma_handlers.bufenv = holding_bufenv;
    // The list outlives a single test, and the pointers a previous test left in it refer to
    // regions its TearDown has freed.
    held_slots.clear();
    from.recvring = nullptr;
    proc.nrecv = 1;
}

TEST_F(RdmaArriveSendRecv, SlotWithStoredEnvelopeReturnsWithItsLastOne) {
    hold_stored_envelopes(from_a, proc_a);
    qvmp_rdmaslot *d = received(1, 10);
    ASSERT_EQ(qvmp_rdma_recv_completion(d), 0);
    ASSERT_EQ(held_slots.size(), 1u);
    EXPECT_EQ(held_slots[0], d);
    EXPECT_EQ(d->refcount, 1);
    EXPECT_EQ(d->kind, uint32_t(QVMP_RDMA_RECEIVED));
    EXPECT_EQ(from_a.owed, 1); // the credit went back with the consumption
    // Taken after the consumption, so the difference below comes from the release alone.
    const int32_t free_before = qvmp_rdma_globals.nfree_slots;
    qvmp_rdma_env_release(d);
    EXPECT_EQ(d->refcount, 0);
    EXPECT_EQ(qvmp_rdma_globals.nfree_slots, free_before + 1);
    proc_a.nrecv = 0;
}

TEST_F(RdmaArriveSendRecv, BrokenPeerCleanupKeepsSlotsWithStoredEnvelopes) {
    hold_stored_envelopes(from_a, proc_a);
    qvmp_rdmaslot *kept = received(1, 10);
    ASSERT_EQ(qvmp_rdma_recv_completion(kept), 0);
    // Sequence 3 arrives before 2: it waits unconsumed.
    qvmp_rdmaslot *early = received(3, 30);
    ASSERT_EQ(qvmp_rdma_recv_completion(early), 0);
    EXPECT_EQ(qvmp_rdma_globals.narrived, 1);
    const int32_t free_before = qvmp_rdma_globals.nfree_slots;
    EXPECT_EQ(qvmp_rdma_proc_cleanup(&proc_a), 0);
    // The one slot that came back is the early one. The held slot follows with its release, which
    // makes two in all.
    EXPECT_EQ(qvmp_rdma_globals.nfree_slots, free_before + 1);
    EXPECT_EQ(kept->refcount, 1);
    qvmp_rdma_env_release(kept);
    EXPECT_EQ(qvmp_rdma_globals.nfree_slots, free_before + 2);
    proc_a.nrecv = 0;
}

TEST_F(RdmaArriveSendRecv, UnknownSenderIdentityIsRefused) {
    qvmp_rdma_globals.mode = 2;
    qvmp_rdmaslot *d = received(1, 1);
    qvmp_rdmahdr h = qvmp_rdmahdr_read(d->buf);
    // The peer table has two entries, so 999 lies outside it.
    h.ident[0] = 999;
    qvmp_rdmahdr_write(d->buf, h);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_rdma_recv_completion(d), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unknown sender identity 999"), std::string::npos) << err;
    EXPECT_TRUE(fk.got.empty());
    // A refused message must not cost a receive buffer: the same descriptor goes back to the
    // device.
    ASSERT_EQ(fk.reposted.size(), 1u);
    EXPECT_EQ(fk.reposted[0], d);
}

TEST_F(RdmaArriveSendRecv, SenderIdentityIsItsPeerTableIndex) {
    qvmp_rdma_globals.mode = 2;
    proc_a.nrecv = 1;
    qvmp_rdmaslot *d = received(1, 6);
    d->peer = nullptr; // a shared receive queue's buffer belongs to no peer
    qvmp_rdmahdr h = qvmp_rdmahdr_read(d->buf);
    h.ident[0] = 1; // table entry 1: B's record for A
    qvmp_rdmahdr_write(d->buf, h);
    EXPECT_EQ(qvmp_rdma_recv_completion(d), 0);
    ASSERT_EQ(fk.got.size(), 1u);
    EXPECT_EQ(fk.got[0].tag, 6);
    // The credit is booked on A's record although the descriptor named no peer, so the record was
    // found through the identity in the header.
    EXPECT_EQ(from_a.owed, 1);
    ASSERT_EQ(fk.reposted.size(), 1u);
    EXPECT_EQ(fk.reposted[0]->peer, nullptr);
    // A second word other than 0 names no peer.
    qvmp_rdmaslot *e = received(2, 7);
    h = qvmp_rdmahdr_read(e->buf);
    h.ident[0] = 1;
    h.ident[1] = 1;
    qvmp_rdmahdr_write(e->buf, h);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_rdma_recv_completion(e), -1);
    ::testing::internal::GetCapturedStderr();
    proc_a.nrecv = 0;
}

// The header claims 48 + 4 = 52 bytes while the device reports 50, so the last payload bytes would
// be read from stale memory.
TEST_F(RdmaArriveSendRecv, SlotByteCountBeyondWhatArrivedIsRefused) {
    qvmp_rdma_globals.mode = 1;
    qvmp_rdmaslot *d = received(1, 1);
    d->length = 50; // the device received fewer bytes than the header claims
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_rdma_recv_completion(d), -1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fk.got.empty());
}

TEST_F(RdmaArrive, SilentPeerGetsACreditNoticeInHighAvailabilityMode) {
    // The fixture does not save this setting, so the test restores it itself, before the first
    // ASSERT that could leave the function early.
    const int saved_ha = qvmp_hamode;
    qvmp_hamode = 1;
    EXPECT_EQ(consume_at_b(), 0); // first empty poll: the idle stamp starts
    EXPECT_NE(from_a.idle, 0);
    EXPECT_TRUE(fk.sent.empty());
    // Any value other than 0 means the stamp is running; 1 makes the silence look long without a
    // wait.
    from_a.idle = 1; // long ago
    EXPECT_EQ(consume_at_b(), 0);
    qvmp_hamode = saved_ha;
    ASSERT_EQ(fk.sent.size(), 1u);
    EXPECT_EQ(fk.sent[0]->kind, uint32_t(QVMP_RDMA_CREDIT));
    // Sending the notice clears the stamp, so the next empty poll starts a new idle period.
    EXPECT_EQ(from_a.idle, 0);
    complete_all();
}

TEST_F(RdmaArrive, BrokenPeerCleanupForgetsItsSlots) {
    qvmp_rdma_coalescing = 0;
    auto &g = qvmp_rdma_globals;
    // With the device refusing sends and coalescing off, both messages stay queued in slots of
    // their own, which gives the clean-up something to forget.
    g.ops.cansend = [](qvmp_proc *) { return 0; };
    ASSERT_EQ(send(8, 1), 1);
    ASSERT_EQ(send(8, 2), 1);
    EXPECT_EQ(g.npending, 2);
    EXPECT_EQ(qvmp_rdma_proc_cleanup(&proc_b), 0);
    EXPECT_EQ(g.npending, 0);
    EXPECT_EQ(to_b.queued, 0);
    EXPECT_EQ(to_b.current, nullptr);
}

// Start-up of the transport from a control segment's header words.
class RdmaInit : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = qvmp_rdma_globals;
        // Words that a test does not set read as 0.
        std::memset(ctl, 0, sizeof ctl);
        put(qvmp::ctl::NP, 4);
        put(qvmp::ctl::RDMA_LOCAL, 3);
        put(qvmp::ctl::UNIVERSE, 4);
    }
    void TearDown() override {
        // The environment belongs to the whole process; removing the variable here also covers a
        // test that ended at a failed check.
        unsetenv("MPI_RDMA_NENVELOPE");
        qvmp_rdma_globals = saved;
    }
    void put(size_t off, int32_t v) { qvmp::ctl::put32(ctl, off, v); }
    int init(std::string *err) {
        ::testing::internal::CaptureStderr();
        const int rc = qvmp_rdma_init(ctl);
        *err = ::testing::internal::GetCapturedStderr();
        return rc;
    }
    qvmp_rdma_record saved;
    alignas(8) char ctl[256];
};

TEST_F(RdmaInit, NoDeviceBitsStartNothing) {
    put(qvmp::ctl::IC_BITS, 0x1);
    std::string err;
    EXPECT_EQ(init(&err), 0);
    // With no matching device bits the call succeeds without touching the in-use state, whatever
    // it was before.
    EXPECT_EQ(qvmp_rdma_globals.inuse, saved.inuse);
}

TEST_F(RdmaInit, DeviceBitsWithoutKnownDeviceAreRefused) {
    put(qvmp::ctl::IC_BITS, 0x100);
    std::string err;
    EXPECT_EQ(init(&err), -1);
    EXPECT_NE(err.find("qvmp_rdma_init(): wrong device number"), std::string::npos) << err;
}

TEST_F(RdmaInit, TwoHundredFiftySixEnvelopesAreRefused) {
    put(qvmp::ctl::IC_BITS, 0x400);
    // The sequence number in a slot header is one byte, so slots 256 apart carry the same value.
    setenv("MPI_RDMA_NENVELOPE", "256", 1);
    std::string err;
    EXPECT_EQ(init(&err), -1);
    EXPECT_NE(err.find("Less than 256 envelopes supported in rdma mode, current: 256"), std::string::npos) << err;
}

} // namespace

namespace {

// Envelope slot layout over a process table of four: ranks 0 and 1 share
// host A, ranks 2 and 3 host B (or, with every rank its own domain, all
// reach each other over RDMA).  This process is rank 1.
class RdmaSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = qvmp_rdma_globals;
        saved_myproc = qvmp_eng->myproc;
        saved_ptable = qvmp_eng->ptable;
        saved_nptable = qvmp_eng->nptable;
        auto &g = qvmp_rdma_globals;
        g.ops = qvmp_rdmadev_none;
        g.ops.reg = [](void *, size_t, int, int, qvmp_proc *, void *) { return 1; };
        g.ops.dereg = [](void *, int) { return 0; };
        g.ops.finalize = [] { return 0; };
        g.ops.connectproc = [](qvmp_proc *) { return 0; };
        g.ops.disconnectproc = [](qvmp_proc *) { return 0; };
        g.mode = 0;
        g.ondemand = 0;
        g.nenvelope = g.window = 4;
        g.halfwindow = 2;
        g.slotsize = 256;
        g.blocksize = 4;
        // Three possible peers with four slots each, the most that a table of four processes
        // needs.
        g.nsendslots = g.nrecvslots = 12;
        // The pool starts empty, so setup allocates its own regions and finalize in TearDown frees
        // those and not the ones in the saved globals.
        g.regions = nullptr;
        g.free_slots = g.free_frags = nullptr;
        g.free_pins = nullptr;
        g.nregions = g.nfree_slots = g.nfree_frags = g.nfree_pins = 0;
        for (int i = 0; i < 4; i++) {
            procs[i] = qvmp_proc{};
            procs[i].rank = i;
            procs[i].icbits = 0x400;
            procs[i].sock = -1;
            table[i] = &procs[i];
        }
        qvmp_eng->myproc = &procs[1];
        qvmp_eng->ptable = table;
        qvmp_eng->nptable = 4;
    }
    void TearDown() override {
        // Must run before the restores: it works on the regions in the test's globals and on the
        // process table that the engine still points to.
        qvmp_rdma_finalize();
        qvmp_eng->myproc = saved_myproc;
        qvmp_eng->ptable = saved_ptable;
        qvmp_eng->nptable = saved_nptable;
        qvmp_rdma_globals = saved;
    }
    // Domains per rank; methods as rank 1 chooses them.
    void hosts(std::initializer_list<int> domains) {
        int i = 0;
        // All domains are set before the next loop compares them with that of rank 1; a single
        // loop would compare rank 0 with a domain not yet set. At most four values fit.
        for (int dom : domains) procs[i++].shmdomain = dom;
        for (auto &p : procs)
            p.method = &p == &procs[1]                     ? QVMP_METHOD_SHM
                       : p.shmdomain == procs[1].shmdomain ? QVMP_METHOD_SHM
                                                           : QVMP_METHOD_RDMA;
    }
    // Valid for ranks reached over RDMA. A rank on the same host has no peer record, and this
    // would then go through a null pointer.
    int64_t offset_toward(int rank, int slot) {
        return qvmp_rdma_peer_of(&procs[rank])->sendring[slot].remote_offset;
    }

    qvmp_rdma_record saved;
    qvmp_proc *saved_myproc;
    qvmp_proc **saved_ptable;
    int saved_nptable;
    qvmp_proc procs[4];
    qvmp_proc *table[4];
    qvmp_proc late{}; // outlives the transport's records, freed in TearDown
};

// Two layouts meet here. Send slots come after all receive slots in this process's own block,
// while their remote offsets count positions among the receive slots of the peer's block, so local
// index and remote offset do not match.
TEST_F(RdmaSetup, WorldBlockSendSlotsLandInThePeersBlockForThisProcess) {
    hosts({0, 0, 1, 1});
    ASSERT_EQ(qvmp_rdma_setup_envelopes(), 0);
    ASSERT_NE(qvmp_rdma_world_block, nullptr);
    EXPECT_EQ(qvmp_rdma_peer_of(&procs[0]), nullptr);
    auto *slots = static_cast<qvmp_rdmaslot *>(qvmp_rdma_world_block->elements);
    // Peers 2 and 3: receive slots 0..3 and 4..7, send slots 8..11 and 12..15.
    EXPECT_EQ(qvmp_rdma_peer_of(&procs[2])->recvring, slots);
    EXPECT_EQ(qvmp_rdma_peer_of(&procs[3])->recvring, slots + 4);
    EXPECT_EQ(qvmp_rdma_peer_of(&procs[2])->sendring, slots + 8);
    EXPECT_EQ(qvmp_rdma_peer_of(&procs[3])->sendring, slots + 12);
    // Rank 2's RDMA peers are 0 and 1: this process is its second (m = 1).
    EXPECT_EQ(offset_toward(2, 0), 4 * 256);
    // Rank 3 also has ranks 0 and 1 as RDMA peers, so this process's group starts at slot 4 there,
    // and its slot 3 is slot 7, at byte 1792.
    EXPECT_EQ(offset_toward(3, 3), (4 + 3) * 256);
    EXPECT_EQ(qvmp_rdma_peer_of(&procs[2])->sendring[1].kind, uint32_t(QVMP_RDMA_SLOT));
    EXPECT_EQ(qvmp_rdma_peer_of(&procs[2])->nextseq, 1);
}

TEST_F(RdmaSetup, SameHostPeersOverRdmaCountTheSameSetOnBothSides) {
    hosts({0, 1, 2, 3});
    ASSERT_EQ(qvmp_rdma_setup_envelopes(), 0);
    // Rank 0's peers are 1, 2, 3 (this process first); ranks 2 and 3 have
    // rank 0 before this process.
    EXPECT_EQ(offset_toward(0, 0), 0);
    EXPECT_EQ(offset_toward(2, 0), 4 * 256);
    // Rank 3's peers are 0, 1 and 2. This process is the second, so its group starts at slot 4 and
    // slot 2 lands at 6 * 256 = 1536.
    EXPECT_EQ(offset_toward(3, 2), (4 + 2) * 256);
}

TEST_F(RdmaSetup, PeerConnectedLaterHasAPrivateBlockThatDisconnectFrees) {
    hosts({0, 0, 1, 1});
    ASSERT_EQ(qvmp_rdma_setup_envelopes(), 0);
    const int regions = qvmp_rdma_globals.nregions;
    // A rank outside the table of four had no part in the block laid out at setup.
    late.rank = 7;
    late.sock = -1;
    ASSERT_EQ(qvmp_rdma_connectproc(&late), 0);
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(&late);
    ASSERT_NE(P, nullptr);
    ASSERT_NE(P->block, nullptr);
    EXPECT_EQ(qvmp_rdma_globals.nregions, regions + 1);
    // No other peer shares this block, so the offset is the slot number times the slot size, with
    // no group of slots ahead of it.
    EXPECT_EQ(P->sendring[2].remote_offset, 2 * 256);
    EXPECT_EQ(P->recvring + 4, P->sendring);
    ASSERT_EQ(qvmp_rdma_disconnectproc(&late), 0);
    EXPECT_EQ(qvmp_rdma_globals.nregions, regions);
    // The peer record outlives its block: the pointer P is still valid after the disconnect, but
    // its rings are gone.
    EXPECT_EQ(P->sendring, nullptr);
    // A world-block peer keeps the shared block.
    ASSERT_EQ(qvmp_rdma_disconnectproc(&procs[2]), 0);
    EXPECT_EQ(qvmp_rdma_globals.nregions, regions);
}

} // namespace
