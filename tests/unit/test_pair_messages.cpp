// Whole messages between the two pseudo-processes of every transport's pair:
// shared-memory mailboxes (ShmPair), a socket pair (TcpPair) and the daemon
// area (CommdPair).  One body runs over each pair with the sizes that cross
// that transport's own limits; what differs between the transports (how a
// message is made to arrive before its receive, what must be left idle) is a
// small hook per pair.
#include "test_pairs.h"

#include "qvmp/errors.h"

#include <gtest/gtest.h>
#include "param_names.h"

using enginetest::CommdPair;
using enginetest::pattern;
using enginetest::ShmPair;
using enginetest::TcpPair;
using namespace qvmp::ctl;

namespace {

enum class Transport { shm, tcp, daemon };

const char *transport_name(Transport t) {
    switch (t) {
    case Transport::shm: return "shm";
    case Transport::tcp: return "tcp";
    case Transport::daemon: return "daemon";
    }
    return "?";
}

struct MsgCase {
    Transport transport;
    long len;
    bool recv_first;
    uint64_t flags = 0;
    // Daemon area only: the fragments each side queues (no credits).
    uint32_t frags_out = 0, acks_back = 0;
};

// ---- per pair: the message sent before its receive is posted ----

// Shared memory: the receive posted after the send finds the message in the
// mailbox on its first pass.
void send_then_receive(ShmPair &pair, const MsgCase &c, const void *src, void *dst, int tag, qvmp_req *&s,
                       qvmp_req *&r) {
    s = pair.isend(0, src, c.len, tag, c.flags);
    r = pair.irecv(1, dst, c.len, 0, tag);
}

// TCP: a receive of another tag makes side 1 read the stream, so the message
// arrives before its receive and is stored.
void send_then_receive(TcpPair &pair, const MsgCase &c, const void *src, void *dst, int tag, qvmp_req *&s,
                       qvmp_req *&r) {
    int other = 0;
    qvmp_req *decoy = pair.irecv(1, &other, sizeof other, 0, 99);
    s = pair.isend(0, src, c.len, tag, c.flags);
    for (int k = 0; k < 20; k++) {
        pair.passes(0, 1);
        pair.passes(1, 1);
    }
    EXPECT_EQ(pair.side[1].eng.store.total, 1);
    r = pair.irecv(1, dst, c.len, 0, tag);
    pair.as(1);
    qvmp_reqrm(decoy);
    qvmp_reqfree(&decoy);
}

// Daemon area: a receive nothing matches keeps side 1 polling the queue.
void send_then_receive(CommdPair &pair, const MsgCase &c, const void *src, void *dst, int tag, qvmp_req *&s,
                       qvmp_req *&r) {
    qvmp_req *d = pair.decoy(1);
    s = pair.isend(0, src, c.len, tag, c.flags);
    pair.passes(0, 2);
    pair.passes(1, 2);
    EXPECT_EQ(pair.side[1].eng.store.total, 1); // arrived before its receive
    r = pair.irecv(1, dst, c.len, 0, tag);
    pair.drop(1, d);
}

// ---- per pair: what the finished exchange leaves ----

void expect_idle(ShmPair &, const MsgCase &) {
    EXPECT_EQ(qvmp_nactive + qvmp_nstart, 0);
}

void expect_idle(TcpPair &pair, const MsgCase &) {
    for (int i = 0; i < 2; i++) {
        pair.as(i);
        EXPECT_EQ(qvmp_nactive + qvmp_nstart, 0);
        EXPECT_EQ(pair.side[i].peer->sendowner, nullptr);
        EXPECT_EQ(pair.side[i].eng.tcp_nlong, 0);
        EXPECT_EQ(pair.side[i].eng.store.total, 0);
    }
}

void expect_idle(CommdPair &pair, const MsgCase &c) {
    EXPECT_EQ(pair.pair(0)[0], c.frags_out);
    EXPECT_EQ(pair.pair(1)[0], c.acks_back);
    for (int i = 0; i < 2; i++) {
        pair.as(i);
        EXPECT_EQ(qvmp_nactive + qvmp_nstart, 0);
        EXPECT_EQ(pair.pair(i)[1], 0u); // every inbound fragment given back
        EXPECT_EQ(pair.side[i].eng.store.total, 0);
    }
    pair.relay();
    EXPECT_EQ(getu32(pair.area().outq, Q_FREE), pair.area().slots);
}

template <class Pair> void contents_arrive_with_status(const MsgCase &c) {
    Pair pair;
    const int tag = 4;
    auto src = pattern(c.len, 11);
    std::vector<unsigned char> dst(static_cast<size_t>(c.len) + 8, 0xee);
    qvmp_req *s, *r;
    if (c.recv_first) {
        r = pair.irecv(1, dst.data(), c.len, 0, tag);
        s = pair.isend(0, src.data(), c.len, tag, c.flags);
    } else {
        send_then_receive(pair, c, src.data(), dst.data(), tag, s, r);
    }
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), static_cast<size_t>(c.len)), 0);
    EXPECT_EQ(dst[static_cast<size_t>(c.len)], 0xee); // nothing past the message
    MPI_Status st{};
    EXPECT_EQ(pair.finish(1, r, &st), 0);
    EXPECT_EQ(st.MPI_SOURCE, 0);
    EXPECT_EQ(st.MPI_TAG, tag);
    EXPECT_EQ(st.st_count, c.len);
    EXPECT_EQ(pair.finish(0, s), 0);
    expect_idle(pair, c);
}

class PairMessages : public ::testing::TestWithParam<MsgCase> {};

TEST_P(PairMessages, ContentsArriveWithStatus) {
    const MsgCase &c = GetParam();
    switch (c.transport) {
    case Transport::shm: return contents_arrive_with_status<ShmPair>(c);
    case Transport::tcp: return contents_arrive_with_status<TcpPair>(c);
    case Transport::daemon: return contents_arrive_with_status<CommdPair>(c);
    }
}

std::vector<MsgCase> message_cases() {
    using T = Transport;
    return {
        // Shared memory: up to the mailbox's short limit (1024 bytes).
        {T::shm, 0, false}, {T::shm, 1, false}, {T::shm, 1, true},
        {T::shm, 1023, true}, {T::shm, 1024, false}, {T::shm, 1024, true},
        // TCP: inline in the header (4 bytes), up to the eager limit
        // (qvmp_tcp_lsize, 16384) and past it, and synchronous sends.
        {T::tcp, 0, false}, {T::tcp, 4, true}, {T::tcp, 4, false}, {T::tcp, 5, false},
        {T::tcp, 16384, true}, {T::tcp, 16384, false}, {T::tcp, 16385, true}, {T::tcp, 16385, false},
        {T::tcp, 300000, true}, {T::tcp, 300000, false}, {T::tcp, 0, true, RQ_SYNC},
        {T::tcp, 100, false, RQ_SYNC}, {T::tcp, 40000, false, RQ_SYNC},
        // Daemon area, P = 1000: exactly P bytes is one fragment; P + 1 is a
        // fragment of P bytes, an acknowledgement and a body fragment of one
        // byte.
        {T::daemon, 0, false, 0, 1, 0}, {T::daemon, 1, true, 0, 1, 0},
        {T::daemon, 1000, false, 0, 1, 0}, {T::daemon, 1000, true, 0, 1, 0},
        {T::daemon, 1001, true, 0, 2, 1}, {T::daemon, 1001, false, 0, 2, 1},
        {T::daemon, 3005, true, 0, 4, 1}, {T::daemon, 3005, false, 0, 4, 1},
        {T::daemon, 0, true, RQ_SYNC, 1, 1}, {T::daemon, 10, false, RQ_SYNC, 1, 1},
    };
}

std::string case_name(const ::testing::TestParamInfo<MsgCase> &info) {
    const MsgCase &c = info.param;
    return param_names::name(info.index, {{"", transport_name(c.transport)}, {"len", c.len},
                                          {"recvfirst", c.recv_first}, {"flags", c.flags}});
}

INSTANTIATE_TEST_SUITE_P(Sizes, PairMessages, ::testing::ValuesIn(message_cases()), case_name);

// A message longer than its receive: the receive keeps the message's start
// and nothing past its buffer, its status names the whole message and the
// truncation, and a message behind it arrives whole.
struct TruncCase {
    Transport transport;
    long len, cap;
};

template <class Pair> void long_message_into_short_receive(const TruncCase &c) {
    Pair pair;
    auto a = pattern(c.len, 9), b = pattern(5000, 4);
    std::vector<unsigned char> in(static_cast<size_t>(c.cap) + 8, 0xee), next(5000);
    qvmp_req *r = pair.irecv(1, in.data(), c.cap, 0, 2);
    qvmp_req *r2 = pair.irecv(1, next.data(), 5000, 0, 3);
    qvmp_req *s = pair.isend(0, a.data(), c.len, 2);
    qvmp_req *s2 = pair.isend(0, b.data(), 5000, 3);
    ASSERT_TRUE(pair.pump({s, r, s2, r2}));
    EXPECT_TRUE(r->rq_flags & RQ_TRUNC);
    EXPECT_EQ(std::memcmp(in.data(), a.data(), static_cast<size_t>(c.cap)), 0);
    EXPECT_EQ(in[static_cast<size_t>(c.cap)], 0xee);
    MPI_Status st{};
    EXPECT_EQ(pair.finish(1, r, &st), QVMP_ERR_TRUNCATE);
    EXPECT_EQ(st.MPI_ERROR, QVMP_ERR_TRUNCATE);
    EXPECT_EQ(st.st_count, c.len);
    EXPECT_EQ(next, b);
    EXPECT_EQ(pair.finish(1, r2), 0);
    EXPECT_EQ(pair.finish(0, s), 0);
    EXPECT_EQ(pair.finish(0, s2), 0);
}

class PairTruncation : public ::testing::TestWithParam<TruncCase> {};

TEST_P(PairTruncation, LongMessageIntoAShortReceiveIsTruncated) {
    const TruncCase &c = GetParam();
    switch (c.transport) {
    case Transport::shm: return long_message_into_short_receive<ShmPair>(c);
    case Transport::tcp: return long_message_into_short_receive<TcpPair>(c);
    case Transport::daemon: return long_message_into_short_receive<CommdPair>(c);
    }
}

// A short message into a shorter receive; over TCP receives shorter than the
// inline field, than the eager limit and above it; over the daemon area a
// message of four fragments into one.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PairTruncation,
    ::testing::Values(TruncCase{Transport::shm, 100, 10}, TruncCase{Transport::tcp, 40000, 0},
                      TruncCase{Transport::tcp, 40000, 3}, TruncCase{Transport::tcp, 40000, 1000},
                      TruncCase{Transport::tcp, 40000, 20000}, TruncCase{Transport::daemon, 3500, 100}),
    [](const ::testing::TestParamInfo<TruncCase> &info) {
        const TruncCase &c = info.param;
        return param_names::name(info.index,
                                 {{"", transport_name(c.transport)}, {"len", c.len}, {"cap", c.cap}});
    });

} // namespace
