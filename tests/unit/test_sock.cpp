// The TCP transport: the unit header and its checks, the mesh's check of an
// announced rank, the read-ahead area, and whole messages between two
// pseudo-processes joined by a socket pair, progressed in turn.
#include "test_pairs.h"

#include "qvmp/errors.h"
#include "qvmp/platform.h"
#include "qvmp/pt2pt.h"
#include "qvmp/tcp/sock.h"
#include "qvmp/tcp/sockutil.h"
#include "qvmp_codes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include "param_names.h"
#include "../jobs/read_refusal.h"

using enginetest::pattern;
using enginetest::TcpPair;

namespace {

// ---- header ----

TEST(SockHeader, FieldsAtTheirOffsetsLittleEndian) {
    // Every byte of the header gets a value of its own wherever the field allows it, so a swapped
    // field or a reversed byte order shows up in the comparison. The high half of len is
    // 0x00000001, which proves that all eight bytes of it are written.
    qvmp_sockhdr h;
    h.flags = 0x1001;
    h.src = 0x0203;
    h.cid = 0x04050607;
    h.len = 0x0000000108090a0bLL;
    h.rreq = 0x1112131415161718ULL;
    h.sreq = 0x2122232425262728ULL;
    h.tag = 0x31323334;
    std::memcpy(h.data, "\x41\x42\x43\x44", 4);
    unsigned char b[QVMP_SOCKHDR_BYTES];
    qvmp_sockhdr_encode(h, b);
    // The layout is packed: flags at 0, src at 2, cid at 4, len at 8, rreq at 16, sreq at 24, tag
    // at 32 and the four inline bytes at 36, 40 bytes in all. Only the numbers are little endian;
    // the inline bytes keep their order.
    const unsigned char want[QVMP_SOCKHDR_BYTES] = {
        0x01, 0x10, 0x03, 0x02, 0x07, 0x06, 0x05, 0x04, 0x0b, 0x0a, 0x09, 0x08, 0x01, 0x00,
        0x00, 0x00, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x28, 0x27, 0x26, 0x25,
        0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31, 0x41, 0x42, 0x43, 0x44};
    EXPECT_EQ(std::memcmp(b, want, sizeof want), 0);
    qvmp_sockhdr back;
    qvmp_sockhdr_decode(b, back);
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(back.src, h.src);
    EXPECT_EQ(back.cid, h.cid);
    EXPECT_EQ(back.len, h.len);
    EXPECT_EQ(back.rreq, h.rreq);
    EXPECT_EQ(back.sreq, h.sreq);
    EXPECT_EQ(back.tag, h.tag);
    EXPECT_EQ(std::memcmp(back.data, h.data, 4), 0);
}

// One row of the header check. When reason is set, the kind is not compared, so refused rows carry
// brk merely to fill the field.
struct CheckCase {
    uint16_t flags;
    int64_t len;
    const char *reason; // null: accepted as kind
    qvmp_sockunit kind;
};

class SockHeaderCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SockHeaderCheck, KindOrReason) {
    const CheckCase &c = GetParam();
    qvmp_sockhdr h;
    h.flags = c.flags;
    h.len = c.len;
    // Starting at brk makes a check that accepts a header without setting the kind fail in every
    // accepted row but the break notice itself.
    qvmp_sockunit kind = qvmp_sockunit::brk;
    // The second argument is the eager limit that the rows are built around: with 16384, a start
    // of 4 bytes is inline, 5 to 16384 bytes are eager, and 16385 goes by rendezvous.
    const char *why = qvmp_sockhdr_check(h, 16384, &kind);
    if (c.reason) {
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.reason);
    } else {
        ASSERT_EQ(why, nullptr) << why;
        EXPECT_EQ(kind, c.kind);
    }
}

using K = qvmp_sockunit;
std::string case_name_SockHeaderCheck(const ::testing::TestParamInfo<CheckCase> &info) {
    const CheckCase &c = info.param;
    return param_names::name(info.index, {{"flags", unsigned(c.flags)}, {"len", static_cast<long long>(c.len)}, {"reason", c.reason}});
}

// The lengths sit on both sides of each boundary: 4 and 5, 16384 and 16385. Refused flags combine
// bits that are valid alone: 0x000c is acknowledgement 0x0004 with body 0x0008, and 0x0005 adds
// bit 0x0001, allowed on a start, to an acknowledgement. A length of 2^32 still passes, so len
// must not be cut to 32 bits on the way.
INSTANTIATE_TEST_SUITE_P(
    Cases, SockHeaderCheck,
    ::testing::Values(CheckCase{0x0000, 0, nullptr, K::start_inline}, CheckCase{0x1001, 4, nullptr, K::start_inline},
                      CheckCase{0x0000, 5, nullptr, K::start_eager}, CheckCase{0x2000, 16384, nullptr, K::start_eager},
                      CheckCase{0x0001, 16385, nullptr, K::start_rendezvous},
                      CheckCase{0x0004, 16385, nullptr, K::ack}, CheckCase{0x0008, 16385, nullptr, K::body},
                      CheckCase{0x0020, 4, nullptr, K::cancel}, CheckCase{0x0040, 4, nullptr, K::cancel_reply},
                      CheckCase{0x0080, 0, nullptr, K::brk},
                      CheckCase{0x0002, 4, "unknown flag bits", K::brk},
                      CheckCase{0x0100, 4, "unknown flag bits", K::brk},
                      CheckCase{0x0000, -1, "message length out of range", K::brk},
                      CheckCase{0x0000, int64_t(1) << 32, nullptr, K::start_rendezvous},
                      CheckCase{0x0000, int64_t(1) << 40, "message length out of range", K::brk},
                      CheckCase{0x000c, 20000, "more than one unit kind", K::brk},
                      CheckCase{0x0005, 20000, "acknowledgement wanted on a unit that is not a start", K::brk},
                      CheckCase{0x0008, 16384, "body of a message within the eager limit", K::brk},
                      CheckCase{0x0020, 2, "cancel request without its sequence number", K::brk},
                      CheckCase{0x0040, 5, "cancel reply longer than its inline field", K::brk},
                      CheckCase{0x0080, 5, "break notice longer than its inline field", K::brk}),
                         case_name_SockHeaderCheck);

// ---- announcements ----

TEST(SockMesh, AnnouncementAcceptedOnlyFromAnExpectedPeer) {
    // Seen from rank 3, each lower rank stands for one situation: rank 0 is still awaited, rank 1
    // uses shared memory and so needs no stream, and rank 2 already has one.
    qvmp_proc e[4] = {};
    for (int i = 0; i < 4; i++) {
        e[i].rank = i;
        e[i].sock = -1;
        e[i].method = QVMP_METHOD_TCP;
        e[i].addr[12] = 10;
        e[i].addr[15] = static_cast<unsigned char>(i + 1);
    }
    e[1].method = QVMP_METHOD_SHM;
    e[2].sock = 7; // already has its stream
    const int me = 3;
    auto from = [&](int r) { return qvmp_proc_ipv4(&e[r]); };
    // Ranks -1 and 4 lie just outside the four entries, and rank 3 is the process itself; all
    // three are bad ranks. The last row announces rank 0 from the address of rank 1, so a valid
    // and expected rank alone is not enough.
    struct {
        int rank;
        uint32_t addr;
        qvmp_announce want;
    } rows[] = {{0, from(0), qvmp_announce::ok},         {-1, from(0), qvmp_announce::bad_rank},
                {4, from(0), qvmp_announce::bad_rank},   {3, from(3), qvmp_announce::bad_rank},
                {1, from(1), qvmp_announce::not_expected}, {2, from(2), qvmp_announce::duplicate},
                {0, from(1), qvmp_announce::wrong_address}};
    for (const auto &row : rows)
        EXPECT_EQ(qvmp_check_announce(row.rank, me, e, 4, row.addr), row.want) << "rank " << row.rank;
    // A higher rank is the one this process connects to, never an acceptor.
    EXPECT_EQ(qvmp_check_announce(3, 0, e, 4, from(3)), qvmp_announce::not_expected);
}

// ---- socket utilities over the loopback ----

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Gives the port of the socket's own end when local is set, else that of its peer, in host byte
// order, or -1 if the query fails.
int bound_port(int fd, bool local) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if ((local ? getsockname : getpeername)(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

TEST(SockUtil, ConnectFromARandomPortAboveFiveThousand) {
    int port = -1;
    int srv = qvmp_mksrvsock(-1, &port);
    ASSERT_GE(srv, 0);
    ASSERT_GT(port, 0);
    for (int plain : {1, 0}) {
        int c = qvmp_mkcltsock_bind0(loopback(), loopback(), port, plain);
        ASSERT_GE(c, 0);
        int a = qvmp_accept_timeout(srv, 5);
        ASSERT_GE(a, 0);
        // The port range is checked only for plain 0; with plain 1 the test asks no more than that
        // the connection works.
        if (!plain) {
            EXPECT_GT(bound_port(c, true), 5000);
        }
        // The accepted socket must see the client's own port as its peer, which proves that both
        // descriptors are ends of the same connection.
        EXPECT_EQ(bound_port(a, false), bound_port(c, true));
        uint32_t rank = htonl(3), got = 0;
        EXPECT_EQ(qvmp_sock_write(c, &rank, 4), 4);
        EXPECT_EQ(qvmp_sock_read(a, &got, 4), 4);
        EXPECT_EQ(ntohl(got), 3u);
        close(a);
        close(c);
    }
    close(srv);
}

TEST(SockUtil, RefusedConnectionGivesUpAfterItsCycles) {
    int port = -1;
    int srv = qvmp_mksrvsock(-1, &port);
    ASSERT_GE(srv, 0);
    close(srv); // nobody listens there now
    // The environment outlives this test, so the setting is removed again at the end. The checks
    // in between are EXPECT, not ASSERT, so that a failure still reaches unsetenv.
    setenv("VXMP_CONNECT_RETRIES", "0", 1);
    EXPECT_EQ(qvmp_mkcltsock(0, loopback(), port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    unsetenv("VXMP_CONNECT_RETRIES");
}

TEST(SockUtil, AcceptTimesOut) {
    int srv = qvmp_mksrvsock(-1, nullptr);
    ASSERT_GE(srv, 0);
    EXPECT_EQ(qvmp_accept_timeout(srv, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    close(srv);
}

// ---- the read-ahead area ----

TEST(SockPreread, SurplusOfOneReadServesTheNext) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    qvmp_proc p{};
    p.sock = sv[0];
    p.sockring = qvmp_preread_new();
    auto data = pattern(300, 3);
    ASSERT_EQ(write(sv[1], data.data(), data.size()), 300);
    unsigned char got[300];
    // All 300 bytes are already in the socket, so a request for 40 takes them in one read and
    // leaves 260 in the area. The next request for 100 is served from there and leaves 160.
    EXPECT_EQ(qvmp_sockread_raw(&p, got, 40), 40);
    auto *a = static_cast<qvmp_preread *>(p.sockring);
    EXPECT_EQ(a->avail, 260u); // the rest came with the same read
    EXPECT_EQ(qvmp_sockread_raw(&p, got + 40, 100), 100);
    EXPECT_EQ(a->avail, 160u);
    // Without this the read on the drained socket further down would block for good, as the
    // writing end is still open at that point.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    // The area gives what it has; the socket is empty and would block.
    EXPECT_EQ(qvmp_sockread_raw(&p, got + 140, 200), 160);
    EXPECT_EQ(a->avail, 0u);
    // Once drained, the area offers its whole size for the next read again instead of only the
    // space behind the bytes already used.
    EXPECT_EQ(a->freeend, static_cast<uint32_t>(QVMP_PREREAD_BYTES));
    EXPECT_EQ(std::memcmp(got, data.data(), 300), 0);
    errno = 0;
    EXPECT_EQ(qvmp_sockread_raw(&p, got, 10), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(sv[1]);
    // A nonzero errno beforehand shows that end of stream clears it. Callers can thus tell the two
    // cases apart: -1 with EAGAIN means try later, 0 with errno 0 means the peer is done.
    errno = 1;
    EXPECT_EQ(qvmp_sockread_raw(&p, got, 10), 0); // end of stream
    EXPECT_EQ(errno, 0);
    std::free(p.sockring);
    close(sv[0]);
}

// ---- two pseudo-processes over a socket pair (TcpPair, test_pairs.h) ----

// Reads refused for want of socket buffers are retried in blocks of the
// default size (65536 bytes): messages arrive whole, also when a retry is cut
// short after its first block and finishes on later passes.
struct RefusalCase {
    long above;   // reads asking more are refused
    bool partial; // and the second block of each retry too
};

class TcpReadRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TcpReadRefused, MessagesArriveWhole) {
    const RefusalCase c = GetParam();
    TcpPair pair;
    read_refusal::start(c.above, c.partial);
    // 16384 is the longest eager message; the two longer ones go by rendezvous, and their bodies
    // are well above the refusal limit of 100000 used by both cases.
    for (long len : {16384L, 300000L, 2000000L}) {
        auto src = pattern(len, 5);
        std::vector<unsigned char> dst(static_cast<size_t>(len), 0);
        qvmp_req *r = pair.irecv(1, dst.data(), len, 0, 2);
        qvmp_req *s = pair.isend(0, src.data(), len, 2);
        ASSERT_TRUE(pair.pump({s, r})) << "length " << len;
        EXPECT_EQ(std::memcmp(dst.data(), src.data(), static_cast<size_t>(len)), 0) << "length " << len;
        MPI_Status st{};
        EXPECT_EQ(pair.finish(1, r, &st), 0);
        EXPECT_EQ(st.st_count, len);
        EXPECT_EQ(pair.finish(0, s), 0);
    }
    read_refusal::stop();
    // Guards against an empty success: had no read been refused, the messages would arrive whole
    // without the retry ever running.
    EXPECT_GT(read_refusal::refused, 0);
}

std::string case_name_TcpReadRefused(const ::testing::TestParamInfo<RefusalCase> &info) {
    return param_names::name(info.index, {{"above", info.param.above}, {"partial", info.param.partial}});
}

INSTANTIATE_TEST_SUITE_P(Refusals, TcpReadRefused,
                         ::testing::Values(RefusalCase{100000, false}, RefusalCase{100000, true}),
                         case_name_TcpReadRefused);

TEST(Tcp, UnitSizesOnTheWire) {
    // 0 to 4 bytes: the 40-byte header alone; 5 to 16384: 36 + length;
    // above: a 40-byte start, the body after the acknowledgement.
    for (long len : {0L, 4L, 5L, 16384L, 16385L}) {
        TcpPair pair;
        auto src = pattern(len, 1);
        qvmp_req *s = pair.isend(0, src.data(), len, 1);
        // Only the sender is progressed. The receiving engine must not run here, or it would take
        // the bytes off the socket before the raw recv below can count them.
        pair.passes(0, 2);
        // The 100 spare bytes let a unit that is too long show its real size instead of being cut
        // to the expected one.
        std::vector<unsigned char> wire(static_cast<size_t>(len) + 100);
        fcntl(pair.fd(1), F_SETFL, O_NONBLOCK);
        long n = recv(pair.fd(1), wire.data(), wire.size(), 0);
        // The payload of an eager unit begins at offset 36, in the place of the inline field, so 5
        // bytes make a unit of 41 and 16384 bytes one of 16420.
        long want = len <= 4 || len > 16384 ? 40 : 36 + len;
        EXPECT_EQ(n, want) << "length " << len;
        if (len > 16384) {
            // No acknowledgement will come, as the receiver never runs, so this send cannot
            // complete. It is taken off its engine and freed by hand instead of being finished.
            EXPECT_EQ(s->rq_state, RQ_ACKSTEP);
            pair.as(0);
            qvmp_reqrm(s);
            qvmp_reqfree(&s);
        } else {
            EXPECT_EQ(s->rq_state, RQ_COMPLETE);
            pair.finish(0, s);
        }
    }
}

TEST(Tcp, HeaderReadInPiecesIsAssembledAcrossPasses) {
    TcpPair pair;
    int v = 0;
    qvmp_req *r = pair.irecv(1, &v, sizeof v, 0, 3);
    qvmp_sockhdr h;
    h.len = 4;
    h.tag = 3;
    h.cid = 7;
    h.src = 0;
    int value = 0x5eed;
    std::memcpy(h.data, &value, 4);
    unsigned char b[QVMP_SOCKHDR_BYTES];
    qvmp_sockhdr_encode(h, b);
    // Steps of 7 cut the 40 bytes into five pieces of 7 and one of 5, with cuts inside several
    // fields. The state is checked before each pass: even with 35 bytes consumed, the receive must
    // still be waiting.
    for (int k = 0; k < QVMP_SOCKHDR_BYTES; k += 7) {
        ASSERT_EQ(write(pair.fd(0), b + k, std::min(7, QVMP_SOCKHDR_BYTES - k)), std::min(7, QVMP_SOCKHDR_BYTES - k));
        EXPECT_EQ(r->rq_state, RQ_STARTED);
        pair.passes(1, 2);
    }
    EXPECT_EQ(r->rq_state, RQ_COMPLETE);
    EXPECT_EQ(v, 0x5eed);
    EXPECT_EQ(pair.side[1].peer->recvseq, 1);
    pair.finish(1, r);
}

TEST(Tcp, SecondLongAcknowledgementWaitsForTheFirstBody) {
    TcpPair pair;
    // Different lengths and patterns make a body that lands in the wrong buffer visible.
    auto a = pattern(20000, 1), b = pattern(30000, 2);
    std::vector<unsigned char> ra(20000), rb(30000);
    qvmp_req *r1 = pair.irecv(1, ra.data(), 20000, 0, 1);
    qvmp_req *r2 = pair.irecv(1, rb.data(), 30000, 0, 2);
    qvmp_req *s1 = pair.isend(0, a.data(), 20000, 1);
    qvmp_req *s2 = pair.isend(0, b.data(), 30000, 2);
    pair.passes(0, 4); // both starts out
    pair.passes(1, 6); // both matched; one acknowledgement out
    // tcp_nlong stands at 1 while the first long body is awaited. It has to fall again when that
    // body is complete, or the second acknowledgement would never go out and the pump below would
    // not finish.
    EXPECT_EQ(pair.side[1].eng.tcp_nlong, 1);
    EXPECT_EQ(r1->rq_state, RQ_BODY);
    EXPECT_EQ(r2->rq_state, RQ_ACKSTEP); // held back by the co-receive limit
    ASSERT_TRUE(pair.pump({s1, s2, r1, r2}));
    EXPECT_EQ(ra, a);
    EXPECT_EQ(rb, b);
    EXPECT_EQ(pair.side[1].eng.tcp_nlong, 0);
    // The elements of a plain braced list are const copies, which a non-const reference cannot
    // bind to; std::ref makes the loop work on the request variables themselves.
    for (qvmp_req *&r : {std::ref(r1), std::ref(r2)}) pair.finish(1, r);
    for (qvmp_req *&s : {std::ref(s1), std::ref(s2)}) pair.finish(0, s);
}

TEST(Tcp, ProbeOfARendezvousLeavesItForTheReceive) {
    TcpPair pair;
    auto a = pattern(50000, 5);
    std::vector<unsigned char> in(50000);
    qvmp_req *s = pair.isend(0, a.data(), 50000, 6);
    pair.passes(0, 2);
    // The probe has no buffer, so it can only report. The length in its status comes from the
    // 40-byte start, as no body byte has been sent yet.
    qvmp_req *probe = pair.irecv(1, nullptr, 0, 0, 6, RQ_PROBE);
    ASSERT_TRUE(pair.pump({probe}));
    MPI_Status st{};
    pair.finish(1, probe, &st);
    EXPECT_EQ(st.st_count, 50000);
    // The start stays in the store and the send still waits for its acknowledgement. Had the probe
    // taken the message or acknowledged it, the receive below would find nothing to match or a
    // body without a buffer.
    EXPECT_EQ(pair.side[1].eng.store.total, 1);
    EXPECT_EQ(s->rq_state, RQ_ACKSTEP);
    qvmp_req *r = pair.irecv(1, in.data(), 50000, 0, 6);
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_EQ(in, a);
    pair.finish(1, r);
    pair.finish(0, s);
}

TEST(Tcp, WildcardReceiveFindsATcpPeer) {
    TcpPair pair;
    int v = 17, in = 0;
    qvmp_req *r = pair.irecv(1, &in, sizeof in, MPI_ANY_SOURCE, MPI_ANY_TAG);
    qvmp_req *s = pair.isend(0, &v, sizeof v, 12);
    ASSERT_TRUE(pair.pump({s, r}));
    MPI_Status st{};
    pair.finish(1, r, &st);
    EXPECT_EQ(in, 17);
    EXPECT_EQ(st.MPI_SOURCE, 0);
    EXPECT_EQ(st.MPI_TAG, 12);
    pair.finish(0, s);
}

TEST(Tcp, SendsToOnePeerLeaveInOrder) {
    TcpPair pair;
    constexpr int N = 40;
    std::vector<std::vector<unsigned char>> out, in;
    std::vector<qvmp_req *> reqs;
    for (int i = 0; i < N; i++) {
        // The lengths mix the kinds of unit: 0 is inline, 7919 and 15838 are eager, 23757 goes by
        // rendezvous. All messages share one tag, so only their order pairs them with the
        // receives, and a short one overtaking a long one would be caught.
        long len = (i * 7919) % 40000;
        out.push_back(pattern(len, static_cast<unsigned>(i)));
        in.emplace_back(static_cast<size_t>(len));
        // The send keeps a pointer into the inner vector. It stays valid when the outer vector
        // grows, because the inner vectors are moved and keep their storage.
        reqs.push_back(pair.isend(0, out.back().data(), len, 1));
    }
    for (int i = 0; i < N; i++) reqs.push_back(pair.irecv(1, in[i].data(), static_cast<long>(in[i].size()), 0, 1));
    ASSERT_TRUE(pair.pump(reqs));
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(in[i], out[i]) << "message " << i;
        // Sends fill the first N entries of reqs and receives the next N, so entry N + i is the
        // receive for message i.
        EXPECT_EQ(reqs[N + i]->rq_x.seq, i);
    }
    for (int i = 0; i < N; i++) pair.finish(0, reqs[i]);
    for (int i = 0; i < N; i++) pair.finish(1, reqs[N + i]);
}

// A send whose first bytes are already on the stream is not withdrawn by a
// cancel: it completes normally and the stream stays whole, so the message and
// the one behind it arrive intact.
TEST(Tcp, CancelOfAPartlyWrittenSendLeavesTheStreamWhole) {
    TcpPair pair;
    int small = 4096;
    // Small buffers keep the eager unit of 16036 bytes from leaving in one go, which is what puts
    // the send into the half-written state this test needs.
    ASSERT_EQ(setsockopt(pair.fd(0), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(pair.fd(1), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    auto a = pattern(16000, 3), b = pattern(100, 4);
    std::vector<unsigned char> ra(16000), rb(100);
    qvmp_req *s = pair.isend(0, a.data(), 16000, 1);
    pair.passes(0, 2);
    ASSERT_EQ(s->rq_state, RQ_STARTED);
    ASSERT_GT(pair.side[0].peer->tcp_ssent, 0); // part of the unit is on the stream
    pair.as(0);
    MPI_Request h = s;
    ASSERT_EQ(TMPI_Cancel(&h), 0);
    EXPECT_FALSE(s->rq_flags & RQ_CANCELLED);
    // The second send makes a broken stream visible: if the first unit were dropped halfway, the
    // receiver would take this header and payload for the missing rest of the 16000 bytes.
    qvmp_req *s2 = pair.isend(0, b.data(), 100, 2);
    qvmp_req *r = pair.irecv(1, ra.data(), 16000, 0, 1);
    qvmp_req *r2 = pair.irecv(1, rb.data(), 100, 0, 2);
    ASSERT_TRUE(pair.pump({s, s2, r, r2}));
    EXPECT_EQ(ra, a);
    EXPECT_EQ(rb, b);
    MPI_Status st{};
    EXPECT_EQ(pair.finish(0, s, &st), 0);
    EXPECT_EQ(st.st_cancelled, 0);
    pair.finish(0, s2);
    pair.finish(1, r);
    pair.finish(1, r2);
}

// A malformed unit ends the process naming the peer; nothing is delivered.
void feed_and_receive(const qvmp_sockhdr &h) {
    TcpPair pair;
    int v = 0;
    qvmp_req *r = pair.irecv(1, &v, sizeof v, 0, 1);
    unsigned char b[QVMP_SOCKHDR_BYTES];
    qvmp_sockhdr_encode(h, b);
    if (write(pair.fd(0), b, sizeof b) != ssize_t(sizeof b)) std::exit(3);
    for (int k = 0; k < 100 && r->rq_state != RQ_COMPLETE; k++) pair.passes(1, 1);
    std::exit(r->rq_state == RQ_COMPLETE ? 4 : 5);
}

TEST(TcpDeathTest, MalformedUnitsEndTheJobNamingThePeer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qvmp_sockhdr bad_flags;
    bad_flags.flags = 0x0200;
    bad_flags.len = 4;
    EXPECT_EXIT(feed_and_receive(bad_flags), testing::ExitedWithCode(1),
                "TCP stream of rank 0 .*malformed unit: unknown flag bits");
    qvmp_sockhdr stray_ack;
    // This header and the stray body below have known flags and a permitted length, so they get
    // past the header check and are refused only when the request they name is looked up. No send
    // was started here, so no sreq can match.
    stray_ack.flags = SOCKHDR_ACK;
    stray_ack.len = 4;
    stray_ack.sreq = 0xdeadbeef;
    EXPECT_EXIT(feed_and_receive(stray_ack), testing::ExitedWithCode(1),
                "acknowledgement names no waiting send");
    qvmp_sockhdr stray_body;
    stray_body.flags = SOCKHDR_BODY;
    stray_body.len = 20000;
    EXPECT_EXIT(feed_and_receive(stray_body), testing::ExitedWithCode(1), "body names no waiting receive");
}

TEST(TcpDeathTest, ClosedStreamEndsTheJobNamingThePeer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = []() {
        TcpPair pair;
        int v = 0;
        qvmp_req *r = pair.irecv(1, &v, sizeof v, 0, 1);
        // Closing only the writing direction gives the other side an end of stream while the
        // descriptor itself stays open. The receive is still pending then, and exit code 5 would
        // mean that the end went unnoticed.
        shutdown(pair.fd(0), SHUT_WR);
        for (int k = 0; k < 100 && r->rq_state != RQ_COMPLETE; k++) pair.passes(1, 1);
        std::exit(5);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1), "TCP stream of rank 0 .*the peer closed the connection");
}

} // namespace
