// The InfiniBand device between two processes over the stand-in access
// layer: one peer connected over a socket pair, envelope slots written or
// sent, credit notices, striped long fragments, one-sided writes, reads and
// atomics, a channel broken by the stand-in's failure injection (the broken
// line and the failover), and peers without a path.  The parent is rank 0
// and posts; the forked child is rank 1 and checks what arrived.
#include "qvmp/rdma/rdma_iba.h"

#include "forked_child.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/startup/world.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

// One side of the connection: the device started as rank `rank` of a job of
// two, a process entry for the other side, and the slot layer's per-peer
// record with the receive slots kept for it.
struct Side {
    int rank = 0;
    qvmp_proc peer{};
    qvmp_rdma_peer R{};
    qvmp_rdmaregion *recvblock = nullptr;
    qvmp_rdma_record saved{};
    bool foreign = false; // a peer of another job: the device allocates its record

    int start(int mode, int me, int fd, pid_t other) {
        saved = qvmp_rdma_globals;
        rank = me;
        qvmp_myrank = me;
        qvmp_launch.np = 2;
        qvmp_launch.mylrank = me;
        if (qvmp_iba_load() != 0) return -1;
        g().mode = mode;
        g().onesided = 0;
        g().window = 8;
        g().halfwindow = 4;
        g().nfragment = 8;
        g().nenvelope = 4;
        g().nrecvslots = 8;
        g().slotsize = 256;
        g().blocksize = 16;
        g().pinhandle_size = 152;
        g().nwaiting = 0;
        if (qvmp_iba_init(1, 1, 0) != 0) return -1;
        g().key_size = qvmp_iba_key_size();
        peer.rank = 1 - me;
        peer.pid = other;
        peer.sock = fd;
        peer.flags = peer.rank < me ? uint32_t(QVMP_PROC_ACTIVE) : 0u;
        peer.method = QVMP_METHOD_RDMA;
        static qvmp_world other_job{};
        if (foreign) peer.world = &other_job;
        peer.rdma_slots = &R;
        R.proc = &peer;
        R.index = 40 + me;
        if (mode == 0) {
            if (qvmp_rdmaregion_alloc(QVMP_RDMAREGION_SLOTS, 4, &recvblock) != 0) return -1;
            R.recvring = static_cast<qvmp_rdmaslot *>(recvblock->elements);
        }
        return qvmp_iba_connectproc(&peer);
    }
    qvmp_iba_proc &rec() { return *static_cast<qvmp_iba_proc *>(peer.rdma); }
    void stop() {
        // Completions a test took straight from the queue were not counted
        // down by the device.
        if (peer.rdma) rec().posted = rec().unsignalled = 0;
        qvmp_iba_disconnectproc(&peer);
        qvmp_rdmaregion_freeall();
        qvmp_iba_finalize();
        qvmp_rdma_globals = saved;
    }
};

// Polls through the device until the outstanding count drains (bounded).
int drain(int limit = 200000) {
    for (int i = 0; i < limit && g().nwaiting > 0; i++) {
        const int rc = qvmp_iba_poll(0);
        if (rc < 0) return rc;
    }
    return g().nwaiting == 0 ? 0 : -2;
}

// Takes one completion straight from adapter 0's queue (bounded).
ib_wc_t raw_poll(int card = 0) {
    ib_wc_t wc{};
    for (int i = 0; i < 400000; i++) {
        ib_wc_t *free_list = &wc, *done = nullptr;
        if (qvmp_iba_dev->ib.poll_cq(qvmp_iba_dev->cq[card], &free_list, &done) == IB_SUCCESS) return wc;
    }
    wc.status = 0xffff;
    return wc;
}

qvmp_rdmaslot *take(int type) {
    void *e = nullptr;
    EXPECT_EQ(qvmp_rdmaregion_get(type, &e), 0);
    auto *d = static_cast<qvmp_rdmaslot *>(e);
    d->kind = 0;
    d->send_offset = 0;
    d->ncompletions = 0;
    d->refcount = 0;
    d->nnotices = 0;
    d->remote_offset = 0;
    d->request = nullptr;
    return d;
}

bool send_byte(int fd, char c) { return write(fd, &c, 1) == 1; }
char recv_byte(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : char(0);
}

// The child's end of a test: tells the parent whether `code` is 0, waits
// until the parent lets it go, and returns `code` as the exit code.
int verdict(int ctl, int code) {
    send_byte(ctl, code ? 'n' : 'y');
    recv_byte(ctl);
    return code;
}

// The child's side of the one-sided tests: registers `area` for `how`, sends
// the pin handle to the parent, waits for its go and returns 0 when ok()
// then holds (13 when not, 11 or 12 when the handle could not be lent).
template <class Check> int lend_area(int ctl, void *area, size_t len, int how, Check ok) {
    unsigned char h[152] = {};
    if (qvmp_iba_reg_mem(area, len, 0, how, nullptr, h) != 1) return 11;
    if (write(ctl, h, sizeof h) != ssize_t(sizeof h)) return 12;
    recv_byte(ctl);
    return verdict(ctl, ok() ? 0 : 13);
}

// A child process with two socket pairs to the parent: the device's
// connection and the test's own control line.
struct Child : ForkedChild {
    int *sv = fd;      // sv[0] parent, sv[1] child
    int *ctl = fd + 2; // likewise
    Child() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ctl), 0);
    }
    // The parent's end of a test: says `say` (a count or a go), hears the
    // child's verdict, lets it go and takes its exit code.
    void finish(char say) {
        ASSERT_TRUE(send_byte(ctl[0], say));
        EXPECT_EQ(recv_byte(ctl[0]), 'y');
        send_byte(ctl[0], 'x');
        EXPECT_EQ(wait(), 0);
    }
};

class IbaConn : public ::testing::Test {
  protected:
    std::string fabric;
    const int saved_rank = qvmp_myrank;
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &ch : name)
            if (ch == '/') ch = '_';
        fabric = "/ibaconn_" + std::to_string(getpid()) + "_" + name;
        setenv("IBAL_SI_FABRIC", fabric.c_str(), 1);
        setenv("MPI_ICLIB_IBAL", VXMPI_IBAL_PATH, 1);
    }
    void TearDown() override {
        shm_unlink(fabric.c_str());
        for (const char *v : {"IBAL_SI_FABRIC", "MPI_ICLIB_IBAL", "IBAL_SI_CAS", "IBAL_SI_FAIL", "IBAL_SI_PREFIX", "IBAL_SI_ATOMIC_BE",
                              "MPI_IB_PORT_GID", "MPI_IB_SINGLEHCA", "MPI_IB_CARD_ORDER"})
            unsetenv(v);
        qvmp_myrank = saved_rank;
        qvmp_launch.np = 0;
        qvmp_launch.mylrank = -1;
    }
};

// The child's side for the slot tests: connects, then waits for the parent
// to say how many slots it wrote, and checks that slot i of its receive
// block holds the byte 'a' + i from offset 0 to 63.  Exit code 0 when all
// is there.
int child_check_slots(int mode, int fd, int ctl, pid_t parent) {
    Side s;
    if (s.start(mode, 1, fd, parent) != 0) return 10;
    const char n = recv_byte(ctl);
    int bad = 0;
    for (int i = 0; i < n && mode == 0; i++) {
        const char *slot = s.recvblock->memory + i * g().slotsize;
        for (int b = 0; b < 64; b++)
            if (slot[b] != char('a' + i)) bad = 1;
    }
    if (mode == 1) {
        // Sent slots arrive in the posted receive buffers, in order.
        for (int i = 0; i < n; i++) {
            ib_wc_t wc = raw_poll();
            auto *d = reinterpret_cast<qvmp_rdmaslot *>(uintptr_t(wc.wr_id));
            if (wc.status != IB_WCS_SUCCESS || wc.wc_type != IB_WC_RECV || wc.length != 64 || !d ||
                d->kind != QVMP_RDMA_POSTED_RECV || d->buf[0] != char('a' + i) || d->buf[63] != char('a' + i))
                bad = 1;
        }
    }
    return verdict(ctl, bad ? 11 : 0);
}

// Fills n slot descriptors (64 bytes, 'a' + i) toward the peer, posts them
// with the device and counts them as the slot layer does.
void post_slots(Side &s, int n, int first = 0) {
    for (int i = first; i < first + n; i++) {
        qvmp_rdmaslot *d = take(QVMP_RDMAREGION_SLOTS);
        d->kind = QVMP_RDMA_SLOT;
        d->peer = &s.peer;
        d->length = 64;
        d->remote_offset = int64_t(i) * g().slotsize;
        d->ncompletions = 1;
        std::memset(d->buf, 'a' + i, 64);
        s.R.inflight++;
        ASSERT_EQ(qvmp_iba_send_short(d), 1);
        g().nwaiting++;
    }
}

TEST_F(IbaConn, SlotWritesAndCreditNoticeInModeZero) {
    Child c;
    ASSERT_TRUE(c.spawn([&] { return child_check_slots(0, c.sv[1], c.ctl[1], getppid()); }));
    Side s;
    ASSERT_EQ(s.start(0, 0, c.sv[0], c.pid), 0);
    qvmp_iba_proc &P = s.rec();
    EXPECT_EQ(P.nchannels, 1);
    EXPECT_EQ(P.live, 1);
    EXPECT_EQ(P.atomic_channel, 0);
    // The peer's envelope handle came over the socket.
    const auto *h = reinterpret_cast<const qvmp_iba_pinhandle *>(P.remote_env);
    EXPECT_EQ(h->used, uint32_t(24 + qvmp_iba_key_size()));
    EXPECT_GE(h->len, 4 * g().slotsize);
    post_slots(s, 3);
    qvmp_rdmaslot *credit = take(QVMP_RDMAREGION_FRAGS);
    credit->kind = QVMP_RDMA_CREDIT;
    credit->peer = &s.peer;
    credit->ncompletions = 1;
    ASSERT_EQ(qvmp_iba_send_short(credit), 1);
    g().nwaiting++;
    EXPECT_EQ(P.posted, 4);
    ASSERT_EQ(drain(), 0);
    EXPECT_EQ(P.posted, 0);
    EXPECT_EQ(qvmp_iba_dev->posted, 0);
    EXPECT_EQ(s.R.inflight, 0);
    c.finish(3);
    s.stop();
}

TEST_F(IbaConn, SlotOutsideThePeersAreaIsRefused) {
    Child c;
    ASSERT_TRUE(c.spawn([&] { return child_check_slots(0, c.sv[1], c.ctl[1], getppid()); }));
    Side s;
    ASSERT_EQ(s.start(0, 0, c.sv[0], c.pid), 0);
    qvmp_rdmaslot *d = take(QVMP_RDMAREGION_SLOTS);
    d->kind = QVMP_RDMA_SLOT;
    d->peer = &s.peer;
    d->length = 64;
    d->remote_offset = 1 << 20;
    d->ncompletions = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_iba_send_short(d), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("outside the peer's envelope area"), std::string::npos);
    EXPECT_EQ(s.rec().posted, 0);
    c.finish(0);
    s.stop();
}

TEST_F(IbaConn, SlotsAreSentIntoPostedReceivesInModeOne) {
    Child c;
    ASSERT_TRUE(c.spawn([&] { return child_check_slots(1, c.sv[1], c.ctl[1], getppid()); }));
    Side s;
    ASSERT_EQ(s.start(1, 0, c.sv[0], c.pid), 0);
    post_slots(s, 3);
    ASSERT_EQ(drain(), 0);
    EXPECT_EQ(s.rec().posted, 0);
    c.finish(3);
    s.stop();
}

TEST_F(IbaConn, IdentityTravelsInModeTwo) {
    Child c;
    ASSERT_TRUE(c.spawn([&] {
        Side s;
        int code = s.start(2, 1, c.sv[1], getppid()) == 0 ? 0 : 10;
        if (code == 0 && s.R.ident[0] != 40u) code = 12;
        return verdict(c.ctl[1], code);
    }));
    Side s;
    ASSERT_EQ(s.start(2, 0, c.sv[0], c.pid), 0);
    // Each side got the index the other gave it, never an address.
    EXPECT_EQ(s.R.ident[0], 41u);
    EXPECT_EQ(s.R.ident[1], 0u);
    EXPECT_EQ(recv_byte(c.ctl[0]), 'y');
    send_byte(c.ctl[0], 'x');
    EXPECT_EQ(c.wait(), 0);
    s.stop();
}

// The child registers a window, sends its pin handle and waits; the parent
// writes, reads and runs atomics against it, with the access layer taking
// atomic operands in host order or byte-swapped (the device then reverses
// them before posting).
class IbaConnAtomics : public IbaConn, public ::testing::WithParamInterface<bool> {};

TEST_P(IbaConnAtomics, OneSidedWriteReadAndAtomics) {
    const bool swapped = GetParam();
    if (swapped) setenv("IBAL_SI_ATOMIC_BE", "1", 1);
    Child c;
    ASSERT_TRUE(c.spawn([&] {
        Side s;
        if (s.start(0, 1, c.sv[1], getppid()) != 0) _exit(10);
        alignas(64) static uint64_t win[64];
        for (int i = 0; i < 64; i++) win[i] = 1000 + uint64_t(i);
        return lend_area(c.ctl[1], win, sizeof win, QVMP_PIN_ONESIDED, [] {
            return win[0] == 1000 + 5 && win[1] == 77 && std::memcmp(&win[10], "written!", 8) == 0;
        });
    }));
    Side s;
    ASSERT_EQ(s.start(0, 0, c.sv[0], c.pid), 0);
    unsigned char h[152];
    ASSERT_EQ(read(c.ctl[0], h, sizeof h), ssize_t(sizeof h));
    // Probed only with one-sided communication on: set as the probe would.
    qvmp_iba_dev->host_order_atomics = swapped ? 0 : 1;
    auto run = [&](uint32_t kind, int64_t at, const void *data, int64_t len) {
        qvmp_rdmaslot *d = take(QVMP_RDMAREGION_SLOTS);
        d->kind = kind;
        d->peer = &s.peer;
        d->remote_handle = h;
        d->remote_offset = at;
        d->remote_addr = uint64_t(at);
        d->length = len;
        std::memcpy(d->buf, data, size_t(len));
        const int rc = kind >= QVMP_RDMA_OS_CAS ? qvmp_iba_atomic(d) : qvmp_iba_putget(d);
        EXPECT_EQ(rc, 1);
        ib_wc_t wc = raw_poll();
        EXPECT_EQ(wc.status, IB_WCS_SUCCESS);
        EXPECT_EQ(wc.wr_id, uint64_t(uintptr_t(d)));
        s.rec().posted--;
        qvmp_iba_dev->posted--;
        return d;
    };
    // Fetch-and-add 5 on word 0, compare-and-swap 1001 -> 77 on word 1.
    uint64_t add = 5;
    qvmp_rdmaslot *d = run(QVMP_RDMA_OS_FADD, 0, &add, 8);
    uint64_t old = 0;
    std::memcpy(&old, d->buf, 8);
    EXPECT_EQ(old, 1000u);
    uint64_t cas[2] = {77, 1001};
    d = run(QVMP_RDMA_OS_CAS, 8, cas, 16);
    std::memcpy(&old, d->buf, 8);
    EXPECT_EQ(old, 1001u);
    d = run(QVMP_RDMA_OS_WRITE, 80, "written!", 8);
    d = run(QVMP_RDMA_OS_READ, 16, "--------", 8);
    std::memcpy(&old, d->buf, 8);
    EXPECT_EQ(old, 1002u);
    // Beyond the window: refused before anything is posted.
    ::testing::internal::CaptureStderr();
    qvmp_rdmaslot *far = take(QVMP_RDMAREGION_SLOTS);
    far->kind = QVMP_RDMA_OS_WRITE;
    far->peer = &s.peer;
    far->remote_handle = h;
    far->remote_addr = 510;
    far->length = 8;
    EXPECT_EQ(qvmp_iba_putget(far), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("outside the target's registration"), std::string::npos);
    if (!swapped) {
        // A compare-and-swap the target refuses (a wrong remote key) fails
        // the poll after its message.
        unsigned char bad[152];
        std::memcpy(bad, h, sizeof bad);
        reinterpret_cast<qvmp_iba_pinhandle *>(bad)->keys[0].rkey ^= 0x5a5a;
        qvmp_rdmaslot *a = take(QVMP_RDMAREGION_SLOTS);
        a->kind = QVMP_RDMA_OS_CAS;
        a->peer = &s.peer;
        a->remote_handle = bad;
        a->length = 16;
        std::memset(a->buf, 0, 16);
        ASSERT_EQ(qvmp_iba_atomic(a), 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(qvmp_iba_poll(0), -1);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("IBAL atomic operation failed."), std::string::npos);
    }
    c.finish('g');
    s.stop();
    unsetenv("IBAL_SI_ATOMIC_BE");
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, IbaConnAtomics, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "swapped" : "host"; });

// Three adapters of one port give three channels; a 10-byte fragment goes
// as parts of 3, 3 and 4 bytes.
TEST_F(IbaConn, LongFragmentIsStripedOverTheLiveChannels) {
    setenv("IBAL_SI_CAS", "3x1", 1);
    Child c;
    ASSERT_TRUE(c.spawn([&] {
        Side s;
        if (s.start(0, 1, c.sv[1], getppid()) != 0) _exit(10);
        if (s.rec().nchannels != 3) _exit(14);
        alignas(64) static char area[4096];
        return lend_area(c.ctl[1], area, sizeof area, QVMP_PIN_RECV,
                         [] { return std::memcmp(area, "0123456789", 10) == 0 && area[10] == 0; });
    }));
    Side s;
    ASSERT_EQ(s.start(0, 0, c.sv[0], c.pid), 0);
    ASSERT_EQ(s.rec().nchannels, 3);
    ASSERT_EQ(s.rec().live, 3);
    alignas(64) static char src[4096] = "0123456789";
    qvmp_rdmaslot *d = take(QVMP_RDMAREGION_FRAGS);
    ASSERT_EQ(qvmp_iba_reg_mem(src, sizeof src, 0, QVMP_PIN_SEND, nullptr, d->local_handle), 1);
    ASSERT_EQ(read(c.ctl[0], d->remote_handle, 152), 152);
    d->kind = QVMP_RDMA_LONGFRAG;
    d->peer = &s.peer;
    d->length = 10;
    d->ncompletions = 1;
    ASSERT_EQ(qvmp_iba_send_longfrag(d), 1);
    EXPECT_EQ(d->nnotices, 3);
    EXPECT_EQ(d->refcount, 3);
    int64_t lens[3] = {}, offs[3] = {};
    for (int i = 0; i < 3; i++) {
        ib_wc_t wc{};
        // Each part completes on the adapter of its channel.
        for (int k = 0; k < 300000 && !wc.wr_id; k++) {
            ib_wc_t *free_list = &wc, *done = nullptr;
            qvmp_iba_dev->ib.poll_cq(qvmp_iba_dev->cq[k % 3], &free_list, &done);
        }
        ASSERT_EQ(wc.status, IB_WCS_SUCCESS);
        auto *part = reinterpret_cast<qvmp_rdmaslot *>(uintptr_t(wc.wr_id));
        ASSERT_EQ(part->kind, QVMP_RDMA_SPLIT);
        EXPECT_EQ(part->next, d);
        lens[part->remote_offset / 3] = part->length;
        offs[part->remote_offset / 3] = part->remote_offset;
    }
    EXPECT_EQ(lens[0], 3);
    EXPECT_EQ(lens[1], 3);
    EXPECT_EQ(lens[2], 4);
    EXPECT_EQ(offs[2], 6);
    EXPECT_EQ(qvmp_iba_dereg_mem(d->local_handle, 0), 0);
    c.finish('g');
    s.stop();
}

// Two ports give two channels; the stand-in breaks channel 0 on its second
// post.  The failed slot goes again on channel 1, the broken line names
// channel 0, later posts skip it, and every slot arrives.
TEST_F(IbaConn, BrokenChannelMovesItsWorkToTheOther) {
    setenv("IBAL_SI_CAS", "1x2", 1);
    Child c;
    ASSERT_TRUE(c.spawn([&] { return child_check_slots(0, c.sv[1], c.ctl[1], getppid()); }));
    setenv("IBAL_SI_FAIL", "post:qp=0:after=1", 1);
    Side s;
    ASSERT_EQ(s.start(0, 0, c.sv[0], c.pid), 0);
    qvmp_iba_proc &P = s.rec();
    ASSERT_EQ(P.nchannels, 2);
    EXPECT_EQ(P.slot_cursor, 1);
    ::testing::internal::CaptureStderr();
    post_slots(s, 4);
    ASSERT_EQ(drain(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("IBAL connection to 1 (pid " + std::to_string(c.pid) + ") on channel 0 is broken"),
              std::string::npos)
        << err;
    EXPECT_EQ(P.live, 1);
    EXPECT_EQ(P.channels[0].up, 0);
    EXPECT_EQ(P.posted, 0);
    // Later posts go to channel 1 only.
    post_slots(s, 2, 4);
    EXPECT_EQ(P.channels[1].up, 1);
    ASSERT_EQ(drain(), 0);
    EXPECT_EQ(P.live, 1);
    c.finish(4); // slots 4 and 5 share the child's block of 4: check the first four
    s.stop();
}

// With both ports of one host on another subnet than the peer's, no
// channel can be made: both sides fail and free the peer's record.
TEST_F(IbaConn, PeersOnDifferentSubnetsHaveNoPath) {
    setenv("IBAL_SI_CAS", "2x1", 1);
    setenv("IBAL_SI_PREFIX", "fe80000000000000,fe80000000000001", 1);
    setenv("MPI_IB_SINGLEHCA", "1", 1);
    Child c;
    ASSERT_TRUE(c.spawn([&] {
        setenv("MPI_IB_PORT_GID", "fe80:0:0:1", 1);
        Side s;
        s.foreign = true;
        const int rc = s.start(0, 1, c.sv[1], getppid());
        return rc == -1 && s.peer.rdma == nullptr ? 0 : 10;
    }));
    setenv("MPI_IB_PORT_GID", "fe80:0:0:0", 1);
    Side s;
    s.foreign = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.start(0, 0, c.sv[0], c.pid), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NO path find between rank 0 and rank 1"), std::string::npos) << err;
    EXPECT_NE(err.find("iba_connect_proc() failed"), std::string::npos);
    EXPECT_EQ(s.peer.rdma, nullptr);
    EXPECT_EQ(c.wait(), 0);
    qvmp_rdmaregion_freeall();
    qvmp_iba_finalize();
    qvmp_rdma_globals = s.saved;
}

} // namespace
