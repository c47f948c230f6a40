// The RDMA envelope-slot layer over a fake device that records every posted
// slot and lets the test deliver completions.
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_slots.h"
#include "rdma_slot_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Posted {
    qvmp_rdmaslot *d;
    int32_t send_offset;
    int64_t length;
    int32_t ncompletions;
    qvmp_rdmahdr hdr;
    std::vector<char> bytes; // the whole slot as posted
};

struct FakeDevice {
    int cansend = 1;
    int busy = 0; // send_short answers 0 this many times first
    std::vector<Posted> sent;
} fake;

int f_cansend(qvmp_proc *) { return fake.cansend; }
int f_send_short(qvmp_rdmaslot *d) {
    if (fake.busy > 0) {
        fake.busy--;
        return 0;
    }
    Posted p{d, d->send_offset, d->length, d->ncompletions, {}, {}};
    if (d->buf) {
        p.hdr = qvmp_rdmahdr_read(d->buf);
        p.bytes.assign(d->buf, d->buf + d->length);
    }
    fake.sent.push_back(std::move(p));
    return 1;
}

using namespace slottest;

class RdmaSlots : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = FakeDevice{};
        saved = qvmp_rdma_globals;
        saved_waitpeers = qvmp_rdma_nwaitpeers;
        qvmp_rdma_nwaitpeers = 0;
        auto &g = qvmp_rdma_globals;
        g.ops = qvmp_rdmadev_none;
        g.ops.cansend = f_cansend;
        g.ops.send_short = f_send_short;
        slottest::set_slot_layer(g);
        mem.assign(size_t(kWindow) * kSlot, 0);
        ring.assign(kWindow, qvmp_rdmaslot{});
        for (int i = 0; i < kWindow; i++) {
            ring[i].kind = QVMP_RDMA_SLOT;
            ring[i].buf = mem.data() + i * kSlot;
            ring[i].peer = &proc;
        }
        proc = qvmp_proc{};
        peer = qvmp_rdma_peer{};
        peer.proc = &proc;
        peer.sendring = ring.data();
        proc.rdma_slots = &peer;
    }
    void TearDown() override {
        qvmp_rdmaregion_freeall();
        qvmp_rdma_globals = saved;
        qvmp_rdma_nwaitpeers = saved_waitpeers; // a starved peer counts here too
    }

    // An envelope header of the given length and tag from rank 3.
    static qvmp_rdmahdr env(int64_t len, int tag = 7) {
        qvmp_rdmahdr h{};
        h.src = 3;
        h.context = 12;
        h.len = len;
        h.tag = tag;
        h.flags = 0x1000;
        return h;
    }
    int place(int64_t n, int tag = 7) {
        std::vector<char> pay(size_t(n), char(0x5a));
        return qvmp_rdma_place_msg(&peer, env(n, tag), pay.data(), n);
    }
    // Delivers the completion of the i-th posted slot.
    int complete(size_t i) { return qvmp_rdma_return_send_header(fake.sent.at(i).d); }

    qvmp_rdma_record saved;
    int saved_waitpeers = 0;
    std::vector<char> mem;
    std::vector<qvmp_rdmaslot> ring;
    qvmp_proc proc;
    qvmp_rdma_peer peer;
};

TEST_F(RdmaSlots, HeaderEncodesLittleEndianAtItsOffsets) {
    qvmp_rdmahdr h{};
    h.ident[0] = 0x11223344;
    h.src = 5;
    h.context = 0x0102;
    h.len = 0x0000000500000006;
    h.tag = -1;
    h.flags = 0x10004;
    h.handle[0] = 0xdeadbeef;
    h.slotbytes = 200;
    h.repeat = 65535;
    h.credits = 0x80 | 46;
    h.seq = 255;
    unsigned char b[48];
    qvmp_rdmahdr_write(b, h);
    EXPECT_EQ(b[0], 0x44);
    EXPECT_EQ(b[8], 5);
    EXPECT_EQ(b[12], 2);
    EXPECT_EQ(b[16], 6);
    EXPECT_EQ(b[20], 5);
    EXPECT_EQ(b[24], 0xff);
    EXPECT_EQ(b[28], 4);
    EXPECT_EQ(b[30], 1);
    EXPECT_EQ(b[32], 0xef);
    EXPECT_EQ(b[40], 200);
    EXPECT_EQ(b[44], 0xff);
    EXPECT_EQ(b[45], 0xff);
    EXPECT_EQ(b[46], 0x80 | 46);
    EXPECT_EQ(b[47], 255);
    const qvmp_rdmahdr r = qvmp_rdmahdr_read(b);
    EXPECT_EQ(0, std::memcmp(&r, &h, 48));
}

TEST_F(RdmaSlots, PayloadRuleTable) {
    struct Case {
        int64_t len;
        uint32_t flags;
        int rc;
        int64_t bytes;
    } cases[] = {
        {100, 0, 0, 100},                                // short: all of it
        {128, 0x1, 0, 128},                              // short, synchronous
        {129, 0, 0, 128},                                // up to the threshold: the first S bytes
        {16384, 0, 0, 128},                              // at the threshold
        {16385, 0x100, 0, 152 + 64},                     // read offered
        {16385, 0, 0, 0},                                // above the threshold: none
        {16385, QVMP_RH_NORDMA, 0, 128},                 // no-RDMA mark lifts the threshold
        {1 << 20, QVMP_RH_PULL | QVMP_RH_SYNC, 0, 8},    // pull request: the address
        {40, QVMP_RH_ACK, 0, 40},                        // acknowledgement: its length
        {24, QVMP_RH_BODY, 0, 24},                       // body chunk or notice
        {999, QVMP_RH_EMPTY, 0, 0},                      // empty message
        {0, QVMP_RH_DISCONNECT, 0, 0},                   // disconnect notice
        {-1, 0, -1, 0},                                  // negative length refused
        {-8, QVMP_RH_ACK, -1, 0},
    };
    for (const Case &c : cases) {
        qvmp_rdmahdr h{};
        h.len = c.len;
        h.flags = c.flags;
        int64_t bytes = -7;
        EXPECT_EQ(qvmp_rdma_payload(h, kShort, 16384, 152, &bytes), c.rc) << c.len << " " << c.flags;
        if (c.rc == 0) {
            EXPECT_EQ(bytes, c.bytes) << c.len << " " << c.flags;
        }
    }
}

TEST_F(RdmaSlots, PostedSlotCarriesSequenceCountAndMarker) {
    ASSERT_EQ(place(8), 1);
    ASSERT_EQ(fake.sent.size(), 1u);
    const Posted &p = fake.sent[0];
    EXPECT_EQ(p.hdr.seq, 0);
    EXPECT_EQ(p.hdr.slotbytes, 56);
    EXPECT_EQ(p.hdr.repeat, 1);
    EXPECT_EQ(p.length, 57); // the marker is sent
    EXPECT_EQ(uint8_t(p.bytes[56]), 0x80);
    EXPECT_EQ(p.hdr.credits & 0x80, 0x80);
    EXPECT_EQ(p.send_offset, 8);
    EXPECT_EQ(peer.inflight, 1);
    EXPECT_EQ(peer.consumed, 1);
    EXPECT_EQ(peer.queued, 0);
    EXPECT_EQ(qvmp_rdma_globals.npending, 0);
    EXPECT_EQ(qvmp_rdma_globals.nwaiting, 1);
    ASSERT_EQ(place(8), 1);
    EXPECT_EQ(fake.sent[1].hdr.seq, 1);
}

TEST_F(RdmaSlots, HeaderOnlySlotHasNoMarker) {
    ASSERT_EQ(place(0), 1);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.sent[0].length, 48);
    EXPECT_EQ(fake.sent[0].hdr.slotbytes, 48);
    EXPECT_EQ(fake.sent[0].hdr.credits & 0x80, 0);
}

TEST_F(RdmaSlots, RingReuseFlipsMarkerAndSendsOnlyChangedSuffix) {
    // Fill the ring once, completing each slot, then reuse slot 0 with the
    // same envelope: the marker flips back and only the trailer is sent.
    for (int i = 0; i < kWindow; i++) {
        ASSERT_EQ(place(8), 1);
        ASSERT_EQ(complete(size_t(i)), 0);
        peer.consumed = 0; // the peer returned its credit
    }
    ASSERT_EQ(place(8), 1);
    const Posted &p = fake.sent.back();
    EXPECT_EQ(p.d, &ring[0]);
    EXPECT_EQ(p.send_offset, 40);
    EXPECT_EQ(uint8_t(p.bytes[56]), 0);
    EXPECT_EQ(p.hdr.credits & 0x80, 0);
    EXPECT_EQ(p.hdr.seq, kWindow);
    // An acknowledgement with another length on the next ring slot differs
    // from the length on.
    qvmp_rdmahdr a{};
    a.len = 0;
    a.flags = QVMP_RH_ACK;
    ASSERT_EQ(complete(fake.sent.size() - 1), 0);
    ASSERT_EQ(qvmp_rdma_place_msg(&peer, a, nullptr, 0), 1);
    EXPECT_EQ(fake.sent.back().send_offset, 16);
}

// The peer's ring, as the device writes it, holds every envelope as it was
// placed, also after acknowledgements and body chunks (whose headers are sent
// from the length on) went through the same slots: an envelope whose source
// and context equal what such a header holds in the local buffer must still
// carry them to the peer.
TEST_F(RdmaSlots, PeerRingHoldsEveryEnvelopeAfterControlMessages) {
    std::vector<char> remote(mem.size(), 0);
    size_t applied = 0;
    auto deliver = [&]() {
        for (; applied < fake.sent.size(); applied++) {
            const Posted &p = fake.sent[applied];
            const size_t at = size_t(p.d - ring.data()) * kSlot + size_t(p.send_offset);
            std::memcpy(remote.data() + at, p.bytes.data() + p.send_offset, size_t(p.length - p.send_offset));
        }
    };
    qvmp_rdmahdr ack{};
    ack.flags = 0x1000 | QVMP_RH_ACK;
    qvmp_rdmahdr body{};
    body.flags = 0x1000 | QVMP_RH_BODY;
    body.len = 8;
    qvmp_rdmahdr zero = env(0, 9);
    zero.src = 0;
    zero.context = 0;
    const std::vector<char> pay(8, char(0x33));
    // Rows: the message each slot of one turn of the ring gets.
    const qvmp_rdmahdr rows[] = {env(8), ack, zero, body, zero, env(0, 9), zero};
    for (const qvmp_rdmahdr &h : rows) {
        for (int i = 0; i < kWindow; i++) {
            const int64_t n = h.flags & QVMP_RH_ACK ? 0 : h.len;
            ASSERT_EQ(qvmp_rdma_place_msg(&peer, h, pay.data(), n), 1);
            ASSERT_EQ(complete(fake.sent.size() - 1), 0);
            peer.consumed = 0;
            deliver();
            const qvmp_rdmahdr got = qvmp_rdmahdr_read(remote.data() + size_t(i) * kSlot);
            EXPECT_EQ(got.flags, h.flags);
            EXPECT_EQ(got.len, h.len);
            if (h.flags & (QVMP_RH_ACK | QVMP_RH_BODY)) continue;
            EXPECT_EQ(got.src, h.src) << "slot " << i;
            EXPECT_EQ(got.context, h.context) << "slot " << i;
            EXPECT_EQ(got.tag, h.tag) << "slot " << i;
        }
    }
}

TEST_F(RdmaSlots, CreditsByteNeverExceeds127) {
    peer.owed = 300;
    for (int i = 0; i < 3; i++) ASSERT_EQ(place(8), 1);
    ASSERT_EQ(fake.sent.size(), 3u);
    EXPECT_EQ(fake.sent[0].hdr.credits & 0x7f, 127);
    EXPECT_EQ(fake.sent[1].hdr.credits & 0x7f, 127);
    EXPECT_EQ(fake.sent[2].hdr.credits & 0x7f, 46);
    EXPECT_EQ(peer.owed, 0);
    ASSERT_EQ(place(8), 1);
    EXPECT_EQ(fake.sent[3].hdr.credits & 0x7f, 0);
}

TEST_F(RdmaSlots, LastSlotOfWindowIsKeptForCredits) {
    peer.consumed = kWindow - 1;
    ASSERT_EQ(place(8), 1); // placed but not posted
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_EQ(peer.queued, 1);
    EXPECT_EQ(qvmp_rdma_globals.npending, 1);
    peer.owed = 1;
    ASSERT_EQ(qvmp_rdma_flush_slots(), 0);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.sent[0].hdr.credits & 0x7f, 1);
    EXPECT_EQ(peer.consumed, kWindow);
    // Out of credits altogether: the next slot waits, whatever is owed.
    peer.owed = 5;
    ASSERT_EQ(place(8), 1);
    EXPECT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(peer.queued, 1);
    // Credits return: the queued slot goes on the next flush.
    peer.consumed -= 4;
    ASSERT_EQ(qvmp_rdma_flush_slots(), 0);
    EXPECT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(peer.queued, 0);
}

TEST_F(RdmaSlots, SenderQueuesWhenWindowFullAndResumesOnCompletion) {
    // The peer returns credits at once; only the in-flight window limits.
    for (int i = 0; i < kWindow; i++) {
        ASSERT_EQ(place(8), 1);
        peer.consumed = 0;
    }
    EXPECT_EQ(peer.inflight, kWindow);
    EXPECT_EQ(fake.sent.size(), size_t(kWindow));
    // No ring slot is free: nothing can be placed, nothing goes negative.
    EXPECT_EQ(place(8), 0);
    EXPECT_EQ(peer.queued, 0);
    ASSERT_EQ(complete(0), 0);
    EXPECT_EQ(peer.inflight, kWindow - 1);
    EXPECT_EQ(place(8), 1);
    EXPECT_EQ(fake.sent.size(), size_t(kWindow + 1));
    EXPECT_EQ(fake.sent.back().d, &ring[0]);
}

TEST_F(RdmaSlots, MessagesCoalesceWhileDeviceCannotSend) {
    fake.cansend = 0;
    ASSERT_EQ(place(5, 1), 1);
    ASSERT_EQ(place(8, 2), 1); // at 56, the 8-aligned end of the first
    ASSERT_EQ(place(8, 3), 1); // room 128 - 112 = 16 is too small: new slot
    EXPECT_EQ(peer.queued, 2);
    fake.cansend = 1;
    ASSERT_EQ(qvmp_rdma_flush_slots(), 0);
    ASSERT_EQ(fake.sent.size(), 2u);
    const Posted &p = fake.sent[0];
    EXPECT_EQ(p.hdr.slotbytes, 56 + 56);
    EXPECT_EQ(p.hdr.tag, 1);
    EXPECT_EQ(qvmp_rdmahdr_read(p.bytes.data() + 56).tag, 2);
    EXPECT_EQ(qvmp_rdmahdr_read(p.bytes.data() + 56).repeat, 1);
    EXPECT_EQ(fake.sent[1].hdr.tag, 3);
    EXPECT_EQ(peer.queued, 0);
    EXPECT_EQ(peer.inflight, 2);
}

TEST_F(RdmaSlots, MessageBeyondRoomTakesNewSlot) {
    fake.cansend = 0;
    ASSERT_EQ(place(40), 1); // 88 bytes; room left 128 - 88 = 40
    ASSERT_EQ(place(8), 1);  // 56 > 40: a new slot
    EXPECT_EQ(peer.queued, 2);
    fake.cansend = 1;
    ASSERT_EQ(qvmp_rdma_flush_slots(), 0);
    ASSERT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.sent[0].hdr.slotbytes, 88);
    EXPECT_EQ(fake.sent[1].hdr.slotbytes, 56);
    EXPECT_EQ(fake.sent[1].hdr.seq, 1);
}

TEST_F(RdmaSlots, OversizedPayloadIsRefusedWithoutWriting) {
    std::vector<char> big(kSlot, 1);
    EXPECT_EQ(qvmp_rdma_place_msg(&peer, env(kSlot), big.data(), kSlot), -1);
    EXPECT_EQ(qvmp_rdma_place_msg(&peer, env(-1), big.data(), -1), -1);
    EXPECT_TRUE(fake.sent.empty());
    for (char c : mem) ASSERT_EQ(c, 0);
}

TEST_F(RdmaSlots, SignallingModeOneAsksOncePerHalfWindow) {
    qvmp_rdma_globals.signalling = 1;
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(place(8), 1);
        peer.consumed = 0;
    }
    const int want[] = {1, 0, 0, 0, 4, 0};
    for (int i = 0; i < 6; i++) EXPECT_EQ(fake.sent[size_t(i)].ncompletions, want[i]) << i;
    EXPECT_EQ(qvmp_rdma_globals.nwaiting, 2);
    EXPECT_EQ(peer.inflight, 6);
    ASSERT_EQ(complete(0), 0);
    ASSERT_EQ(complete(4), 0);
    EXPECT_EQ(peer.inflight, 1);
    EXPECT_EQ(qvmp_rdma_globals.nwaiting, 0);
}

TEST_F(RdmaSlots, SignallingModeTwoAccountsForUnsignalled) {
    qvmp_rdma_globals.signalling = 2;
    ASSERT_EQ(place(8), 1);
    EXPECT_EQ(fake.sent[0].ncompletions, 1);
    ASSERT_EQ(complete(0), 0);
    EXPECT_EQ(peer.inflight, 0);
}

TEST_F(RdmaSlots, CompletionOverAccountingIsAnError) {
    ASSERT_EQ(place(8), 1);
    fake.sent[0].d->ncompletions = 3; // more than the one in flight
    EXPECT_EQ(complete(0), -1);
    EXPECT_EQ(peer.inflight, 1);
}

TEST_F(RdmaSlots, CompletionWithoutOutstandingOperationIsFatal) {
    qvmp_rdmaslot d{};
    d.kind = QVMP_RDMA_SLOT;
    EXPECT_DEATH(qvmp_rdma_return_send_header(&d), "nwaiting < 0");
}

TEST_F(RdmaSlots, UnknownCompletionKindIsFatal) {
    qvmp_rdmaslot d{};
    d.kind = 0x800;
    qvmp_rdma_globals.nwaiting = 1;
    EXPECT_DEATH(qvmp_rdma_return_send_header(&d), "Wrong RDMA send buffer header");
}

TEST_F(RdmaSlots, CompletionSendsNopWhenManyCreditsOwed) {
    ASSERT_EQ(place(8), 1);
    peer.owed = kWindow / 2 + 1;
    ASSERT_EQ(complete(0), 0);
    ASSERT_EQ(fake.sent.size(), 2u);
    const Posted &n = fake.sent[1];
    EXPECT_EQ(n.hdr.flags, QVMP_RH_EMPTY);
    EXPECT_EQ(n.length, 48);
    EXPECT_EQ(n.send_offset, 28);
    EXPECT_EQ(n.hdr.credits & 0x7f, kWindow / 2 + 1);
    EXPECT_EQ(peer.owed, 0);
}

TEST_F(RdmaSlots, ControlMessageCarriesOnlyItsFlags) {
    ASSERT_EQ(qvmp_rdma_send_ctl(&peer, QVMP_RH_DISCONNECT), 1);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.sent[0].hdr.flags, QVMP_RH_DISCONNECT);
    EXPECT_EQ(fake.sent[0].hdr.slotbytes, 48);
    EXPECT_EQ(fake.sent[0].hdr.repeat, 1);
    fake.cansend = 0;
    EXPECT_EQ(qvmp_rdma_send_nop(&peer), 1); // placed, waits for the device
    EXPECT_EQ(peer.queued, 1);
}

TEST_F(RdmaSlots, CreditNoticeUsesFragmentDescriptor) {
    fake.busy = 2; // the device is busy twice, then takes it
    ASSERT_EQ(qvmp_rdma_send_credit(&peer), 1);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.sent[0].d->kind, QVMP_RDMA_CREDIT);
    EXPECT_EQ(fake.sent[0].ncompletions, 1);
    EXPECT_EQ(qvmp_rdma_globals.nwaiting, 1);
    const int before = qvmp_rdma_globals.nfree_frags;
    ASSERT_EQ(complete(0), 0);
    EXPECT_EQ(qvmp_rdma_globals.nfree_frags, before + 1);
    fake.cansend = 0;
    EXPECT_EQ(qvmp_rdma_send_credit(&peer), 0);
}

} // namespace
