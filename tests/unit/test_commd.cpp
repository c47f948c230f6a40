// The daemon-forwarded transport: fragment headers and their checks, and
// whole messages between two pseudo-processes of one host that share a daemon
// area in this process, with a relay here doing the daemon's part.
#include "test_req_fixture.h"

#include "qvmp/commd.h"
#include "qvmp/errors.h"

#include <gtest/gtest.h>
#include "param_names.h"

using enginetest::pattern;
using namespace qvmp::ctl;

namespace {

TEST(CommdHeader, FieldsAtTheirOffsets) {
    qvmp_fraghdr h;
    h.type = 1;
    h.payload = 77;
    h.src_addr[12] = 127;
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
            EXPECT_EQ(why, nullptr) << "type " << row.type << ": " << why;
        }
    }
}

struct AreaConfig {
    uint32_t slots = 64;
    uint32_t payload = 1000;
    int threshold = 100;
    int limit = 1000;
};

// Two pseudo-processes (local ranks 0 and 1, process ids 2000 and 2001) and
// one daemon area; relay() does what the daemon does.
class CommdPair {
  public:
    explicit CommdPair(AreaConfig cfg = {}) : cfg_(cfg) {
        saved_ = qvmp_eng;
        saved_lrank_ = qvmp_launch.mylrank;
        size_t arrays = 4 * sizeof(uint32_t) * cfg.slots;
        size_t bytes = 256 + arrays + size_t(cfg.slots) * FRAG_SLOT;
        mem_ = static_cast<char *>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
        std::memset(mem_, 0, bytes);
        a_.outq = mem_;
        a_.inq = mem_ + 64;
        a_.pairs = mem_ + 128;
        auto *arr = reinterpret_cast<uint32_t *>(mem_ + 256);
        a_.outfree = arr;
        a_.outqueued = arr + cfg.slots;
        a_.infree = arr + 2 * cfg.slots;
        a_.inqueued = arr + 3 * cfg.slots;
        a_.pool = mem_ + 256 + arrays;
        a_.slots = cfg.slots;
        a_.payload = cfg.payload;
        a_.ack_threshold = cfg.threshold;
        a_.flow_limit = cfg.limit;
        for (char *q : {a_.outq, a_.inq}) {
            put32(q, Q_LOCK, 1);
            put32(q, Q_CAPACITY, int32_t(cfg.slots));
        }
        put32(a_.outq, Q_FREE, int32_t(cfg.slots));
        for (uint32_t i = 0; i < cfg.slots; i++) a_.outfree[i] = i;
        qvmp_commd_use(a_);
        byte_ = qvmp::fixture::make_contig_type(1);
        for (int i = 0; i < 2; i++) {
            enginetest::Side &s = side[i];
            qvmp_engine_select(&s.eng);
            qvmp_engine_init(&s.eng);
            s.self = qvmp::fixture::make_proc(i, QVMP_METHOD_SHM);
            s.peer = qvmp::fixture::make_proc(1 - i, QVMP_METHOD_DAEMON);
            s.peer->flags = 0; // a daemon peer is never polled on its own
            s.self->pid = 2000 + i;
            s.peer->pid = 2000 + (1 - i);
            for (qvmp_proc *p : {s.self, s.peer}) {
                p->addr[10] = p->addr[11] = 0xff;
                p->addr[12] = 127;
                p->addr[15] = 1;
            }
            s.table[i] = s.self;
            s.table[1 - i] = s.peer;
            s.comm = qvmp::fixture::make_comm(8, i, 2, s.table);
            s.eng.myproc = s.self;
            s.eng.ptable = s.table;
            s.eng.nptable = 2;
            s.eng.ndaemon = 1;
        }
        qvmp_engine_select(saved_);
    }

    ~CommdPair() {
        for (int i = 0; i < 2; i++) {
            as(i);
            qvmp_buffree();
        }
        qvmp_engine_select(saved_);
        qvmp_launch.mylrank = saved_lrank_;
        qvmp_commd_use(qvmp_commd_area{});
        for (enginetest::Side &s : side) {
            qvmp::fixture::free_comm(s.comm);
            qvmp::fixture::free_proc(s.self);
            qvmp::fixture::free_proc(s.peer);
        }
        qvmp::fixture::free_type(byte_);
        std::free(mem_);
    }

    void as(int i) {
        qvmp_engine_select(&side[i].eng);
        qvmp_launch.mylrank = i;
    }
    uint32_t *pair(int i) { return reinterpret_cast<uint32_t *>(a_.pairs + PAIR_STRIDE * size_t(i)); }
    const qvmp_commd_area &area() const { return a_; }

    // Queued outbound fragments go inbound, in order; slots given back go
    // free for sending again.  Returns the fragments moved.
    int relay() {
        int moved = 0;
        uint32_t q = getu32(a_.outq, Q_QUEUED);
        for (uint32_t k = 0; k < q; k++) {
            uint32_t idx = a_.outqueued[k];
            int64_t dst = get64(a_.pool + size_t(idx) * FRAG_SLOT, F_DST_PID);
            uint32_t n = getu32(a_.inq, Q_QUEUED);
            a_.inqueued[n] = idx;
            pair(int(dst - 2000))[1]++;
            put32(a_.inq, Q_QUEUED, int32_t(n + 1));
            moved++;
        }
        put32(a_.outq, Q_QUEUED, 0);
        uint32_t f = getu32(a_.inq, Q_FREE), of = getu32(a_.outq, Q_FREE);
        for (uint32_t k = 0; k < f; k++) a_.outfree[of++] = a_.infree[k];
        put32(a_.outq, Q_FREE, int32_t(of));
        put32(a_.inq, Q_FREE, 0);
        return moved + int(f);
    }

    // Queues a hand-made fragment inbound for side i.
    void inject(int i, const qvmp_fraghdr &h, const void *payload = nullptr) {
        uint32_t of = getu32(a_.outq, Q_FREE);
        uint32_t idx = a_.outfree[--of];
        put32(a_.outq, Q_FREE, int32_t(of));
        char *slot = a_.pool + size_t(idx) * FRAG_SLOT;
        qvmp_fraghdr_encode(h, slot);
        if (payload) std::memcpy(slot + FRAG_HEADER, payload, h.payload);
        uint32_t n = getu32(a_.inq, Q_QUEUED);
        a_.inqueued[n] = idx;
        pair(i)[1]++;
        put32(a_.inq, Q_QUEUED, int32_t(n + 1));
    }

    qvmp_req *start(int i, int kind, void *buf, long count, int peer, int tag, uint64_t flags = 0) {
        as(i);
        qvmp_req *r = nullptr;
        EXPECT_EQ(qvmp_reqinit(buf, count, byte_, peer, tag, side[i].comm, kind, flags, &r), 0);
        EXPECT_GE(qvmp_reqstart(r), 0);
        return r;
    }
    qvmp_req *isend(int i, const void *buf, long n, int tag, uint64_t flags = 0) {
        return start(i, RQ_KIND_SEND, const_cast<void *>(buf), n, 1 - i, tag, flags);
    }
    qvmp_req *irecv(int i, void *buf, long n, int src, int tag, uint64_t flags = 0) {
        return start(i, RQ_KIND_RECV, buf, n, src, tag, flags);
    }
    // A receive nothing matches keeps side i polling the daemon queue (an
    // idle process reads nothing).
    qvmp_req *decoy(int i) { return irecv(i, &decoy_word_, sizeof decoy_word_, 1 - i, 99); }
    void drop(int i, qvmp_req *&r) {
        as(i);
        qvmp_reqrm(r);
        qvmp_reqfree(&r);
    }

    // One round: a pass of side 0, the relay, a pass of side 1, the relay;
    // watch runs after every pass.
    template <class Watch> bool pump(std::vector<qvmp_req *> reqs, Watch watch, int bound = 100000) {
        for (int k = 0; k < bound; k++) {
            bool all = true;
            for (qvmp_req *r : reqs) all = all && r->rq_state == RQ_COMPLETE;
            if (all) return true;
            as(k % 2);
            EXPECT_GE(qvmp_progress(0), 0);
            watch();
            relay();
        }
        return false;
    }
    bool pump(std::vector<qvmp_req *> reqs) {
        return pump(reqs, [] {});
    }
    void passes(int i, int n) {
        for (int k = 0; k < n; k++) {
            as(i);
            EXPECT_GE(qvmp_progress(0), 0);
            relay();
        }
    }
    int finish(int i, qvmp_req *&r, MPI_Status *st = nullptr) {
        as(i);
        return qvmp_reqfinish(&r, st, 0, 1);
    }

    enginetest::Side side[2];

  private:
    AreaConfig cfg_;
    qvmp_engine *saved_;
    int saved_lrank_;
    char *mem_ = nullptr;
    qvmp_commd_area a_;
    int decoy_word_ = 0;
    qvmp_dtype *byte_ = nullptr;
};

struct MsgCase {
    long len;
    bool recv_first;
    uint64_t flags;
    uint32_t frags_out, acks_back; // fragments each side queues (no credits)
};

class CommdMessages : public ::testing::TestWithParam<MsgCase> {};

TEST_P(CommdMessages, ContentsArriveWithStatus) {
    const MsgCase c = GetParam();
    CommdPair pair;
    auto src = pattern(c.len, 3);
    std::vector<unsigned char> dst(static_cast<size_t>(c.len) + 8, 0xee);
    qvmp_req *s, *r;
    if (c.recv_first) {
        r = pair.irecv(1, dst.data(), c.len, 0, 4);
        s = pair.isend(0, src.data(), c.len, 4, c.flags);
    } else {
        qvmp_req *d = pair.decoy(1);
        s = pair.isend(0, src.data(), c.len, 4, c.flags);
        pair.passes(0, 2);
        pair.passes(1, 2);
        EXPECT_EQ(pair.side[1].eng.store.total, 1); // arrived before its receive
        r = pair.irecv(1, dst.data(), c.len, 0, 4);
        pair.drop(1, d);
    }
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), static_cast<size_t>(c.len)), 0);
    EXPECT_EQ(dst[static_cast<size_t>(c.len)], 0xee);
    MPI_Status st{};
    EXPECT_EQ(pair.finish(1, r, &st), 0);
    EXPECT_EQ(st.MPI_SOURCE, 0);
    EXPECT_EQ(st.st_count, c.len);
    EXPECT_EQ(pair.finish(0, s), 0);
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

// P = 1000: exactly P bytes is one fragment; P + 1 is a fragment of P bytes,
// an acknowledgement and a body fragment of one byte.
std::string case_name_CommdMessages(const ::testing::TestParamInfo<MsgCase> &info) {
    const MsgCase &c = info.param;
    return param_names::name(info.index, {{"len", c.len}, {"recvfirst", c.recv_first}, {"flags", c.flags}, {"fragsout", c.frags_out}, {"acksback", c.acks_back}});
}

INSTANTIATE_TEST_SUITE_P(Sizes, CommdMessages,
                         ::testing::Values(MsgCase{0, false, 0, 1, 0}, MsgCase{1, true, 0, 1, 0},
                                           MsgCase{1000, false, 0, 1, 0}, MsgCase{1000, true, 0, 1, 0},
                                           MsgCase{1001, true, 0, 2, 1}, MsgCase{1001, false, 0, 2, 1},
                                           MsgCase{3005, true, 0, 4, 1}, MsgCase{3005, false, 0, 4, 1},
                                           MsgCase{0, true, RQ_SYNC, 1, 1}, MsgCase{10, false, RQ_SYNC, 1, 1}),
                         case_name_CommdMessages);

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
    cfg.slots = 4; // the sender can hold every slot: credits wait for one
    cfg.threshold = 1;
    cfg.limit = 4;
    CommdPair pair(cfg);
    constexpr int N = 30;
    std::vector<std::vector<unsigned char>> out, in;
    std::vector<qvmp_req *> sends, recvs;
    for (int i = 0; i < N; i++) {
        out.push_back(pattern(10 + i, static_cast<unsigned>(i)));
        in.emplace_back(out.back().size());
        sends.push_back(pair.isend(0, out.back().data(), static_cast<long>(out.back().size()), 1));
    }
    int peak = 0, deferred = 0;
    auto watch = [&] {
        peak = std::max(peak, pair.side[0].peer->ncredit);
        deferred = std::max(deferred, pair.side[1].eng.commd_ndeferred);
    };
    // The receiver has no receive for them yet: everything arrives unexpected.
    qvmp_req *d = pair.decoy(1);
    for (int k = 0; k < 400; k++) {
        pair.as(k % 2);
        qvmp_progress(0);
        watch();
        if (k % 3) pair.relay();
    }
    EXPECT_EQ(pair.side[1].eng.store.total, N);
    for (int i = 0; i < N; i++)
        recvs.push_back(pair.irecv(1, in[i].data(), static_cast<long>(in[i].size()), 0, 1));
    pair.drop(1, d);
    std::vector<qvmp_req *> all = sends;
    all.insert(all.end(), recvs.begin(), recvs.end());
    ASSERT_TRUE(pair.pump(all, watch));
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
    ASSERT_TRUE(pair.pump({probe, s}));
    MPI_Status st{};
    pair.finish(1, probe, &st);
    EXPECT_EQ(st.st_count, 700);
    EXPECT_EQ(pair.side[1].eng.store.total, 1);
    pair.relay(); // the probed fragment's slot is free already
    qvmp_req *r = pair.irecv(1, in.data(), 700, 0, 6);
    EXPECT_EQ(r->rq_state, RQ_COMPLETE);
    EXPECT_EQ(in, a);
    pair.finish(1, r);
    pair.finish(0, s);
}

TEST(Commd, LongMessageIntoAShortReceiveIsTruncated) {
    CommdPair pair;
    auto a = pattern(3500, 8);
    std::vector<unsigned char> in(100 + 4, 0xee);
    qvmp_req *r = pair.irecv(1, in.data(), 100, 0, 2);
    qvmp_req *s = pair.isend(0, a.data(), 3500, 2);
    ASSERT_TRUE(pair.pump({s, r}));
    EXPECT_TRUE(r->rq_flags & RQ_TRUNC);
    EXPECT_EQ(std::memcmp(in.data(), a.data(), 100), 0);
    EXPECT_EQ(in[100], 0xee);
    EXPECT_EQ(pair.finish(1, r), QVMP_ERR_TRUNCATE);
    pair.finish(0, s);
}

// Fragments that cannot be taken end the process naming their sender.
void receive_injected(qvmp_fraghdr h, bool known_sender, int source = 0) {
    CommdPair pair;
    int v = 0;
    qvmp_req *r = pair.irecv(1, &v, sizeof v, source, 1);
    h.dst_pid = 2001;
    h.src_pid = known_sender ? 2000 : 4242;
    std::memcpy(h.src_addr, pair.side[1].peer->addr, 16);
    std::memcpy(h.dst_addr, pair.side[1].self->addr, 16);
    char data[16] = {};
    pair.inject(1, h, data);
    pair.passes(1, 3);
    std::exit(r->rq_state == RQ_COMPLETE ? 4 : 5);
}

TEST(CommdDeathTest, FragmentsThatCannotBeTakenEndTheJob) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
    ack.sreq = 0xbad;
    EXPECT_EXIT(receive_injected(ack, true), testing::ExitedWithCode(1), "acknowledgement names no waiting send");
    qvmp_fraghdr body = h;
    body.total = 5000;
    body.payload = 8;
    body.rreq = 0xbad;
    EXPECT_EXIT(receive_injected(body, true), testing::ExitedWithCode(1), "body names no waiting receive");
    qvmp_fraghdr liar = h;
    liar.rank = 1; // the receiver's own rank
    EXPECT_EXIT(receive_injected(liar, true, MPI_ANY_SOURCE), testing::ExitedWithCode(1),
                "source rank names another process");
}

} // namespace
