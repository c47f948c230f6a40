// The stand-in InfiniBand access layer: adapters and ports, queue-pair
// states, send/receive, RDMA write and read, atomics, keys and bounds,
// completions and errors.  Both ends run in this process where they can
// (two queue pairs connected to each other), and in a forked child where
// the data must cross processes.
#include "qvmp/ibal.h"
#include "forked_child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// One open access layer with its first adapter, a protection domain and one
// completion queue, on a fabric of its own.
struct Fabric {
    std::string name;
    ib_al_handle_t al = nullptr;
    ib_ca_handle_t ca = nullptr;
    ib_pd_handle_t pd = nullptr;
    ib_cq_handle_t cq = nullptr;

    // The default name contains the process id, so test processes running side by side do not
    // share a fabric. Tests with a forked child pass one name to both ends instead. The variable
    // must be set before open(), which opens the access layer.
    explicit Fabric(std::string fabric = "/ibaltest_" + std::to_string(getpid())) {
        name = std::move(fabric);
        setenv("IBAL_SI_FABRIC", name.c_str(), 1);
        open();
    }
    void open() {
        EXPECT_EQ(ib_open_al(&al), IB_SUCCESS);
        // The usual two-step query: with no array the call fails but stores the count in n, and
        // the second call fills an array of that size.
        size_t n = 0;
        EXPECT_EQ(ib_get_ca_guids(al, nullptr, &n), IB_INSUFFICIENT_MEMORY);
        std::vector<uint64_t> g(n);
        EXPECT_EQ(ib_get_ca_guids(al, g.data(), &n), IB_SUCCESS);
        EXPECT_EQ(ib_open_ca(al, g[0], nullptr, nullptr, &ca), IB_SUCCESS);
        EXPECT_EQ(ib_alloc_pd(ca, IB_PDT_NORMAL, nullptr, &pd), IB_SUCCESS);
        // This one queue of 256 entries takes the send and receive completions of every queue pair
        // made here, so a test that polls may see either kind first.
        ib_cq_create_t c{256, nullptr, nullptr};
        EXPECT_EQ(ib_create_cq(ca, &c, nullptr, nullptr, &cq), IB_SUCCESS);
    }
    // Releases in the reverse order of open(), since each object was created from the one before
    // it. Clearing al marks the fabric closed, so the destructor can follow an explicit close()
    // without releasing twice.
    void close() {
        if (!al) return;
        ib_destroy_cq(cq, nullptr);
        ib_dealloc_pd(pd, nullptr);
        ib_close_ca(ca, nullptr);
        ib_close_al(al);
        al = nullptr;
    }
    ~Fabric() {
        close();
        shm_unlink(name.c_str());
        unsetenv("IBAL_SI_FABRIC");
    }

    // Creates a reliable connected queue pair and moves it from RESET to INIT, the state in which
    // receives may be posted and from which connect() can go on.
    ib_qp_handle_t make_qp(ib_srq_handle_t srq = nullptr, int signal_all = 0) {
        // With a shared receive queue the pair has no receive queue of its own, so its receive
        // depth and segment count are both zero.
        ib_qp_create_t c{IB_QPT_RELIABLE_CONN, 64, srq ? 0u : 64u, 2, srq ? 0u : 1u, signal_all, cq, cq, srq};
        ib_qp_handle_t qp = nullptr;
        EXPECT_EQ(ib_create_qp(pd, &c, nullptr, nullptr, &qp), IB_SUCCESS);
        ib_qp_mod_t m{};
        m.req_state = IB_QPS_INIT;
        m.state.init.primary_port = 1;
        m.state.init.access_ctrl = 15;
        EXPECT_EQ(ib_modify_qp(qp, &m), IB_SUCCESS);
        return qp;
    }
    static uint32_t qpn(ib_qp_handle_t qp) {
        ib_qp_attr_t a{};
        EXPECT_EQ(ib_query_qp(qp, &a), IB_SUCCESS);
        return a.num;
    }
    // Takes a queue pair in INIT through RTR, which names the peer's queue pair, to RTS, where it
    // may send. The request is cleared in between so that no RTR fields are carried into the
    // second step. Each end has to do this for itself.
    static void connect(ib_qp_handle_t qp, uint32_t dest) {
        ib_qp_mod_t m{};
        m.req_state = IB_QPS_RTR;
        m.state.rtr.dest_qp = dest;
        m.state.rtr.primary_av.port_num = 1;
        EXPECT_EQ(ib_modify_qp(qp, &m), IB_SUCCESS);
        m = ib_qp_mod_t{};
        m.req_state = IB_QPS_RTS;
        EXPECT_EQ(ib_modify_qp(qp, &m), IB_SUCCESS);
    }
    // Both queue pairs are created before either is connected, because each needs the other's
    // number. Only the second one is attached to the shared receive queue, so tests using one send
    // from the first to the second.
    std::pair<ib_qp_handle_t, ib_qp_handle_t> pair(ib_srq_handle_t srq = nullptr) {
        ib_qp_handle_t a = make_qp(), b = make_qp(srq);
        connect(a, qpn(b));
        connect(b, qpn(a));
        return {a, b};
    }
    struct Mr {
        ib_mr_handle_t mr = nullptr;
        uint32_t lkey = 0, rkey = 0;
    };
    // Registers len bytes at p and returns both keys: lkey goes into local segments, rkey into the
    // remote part of a request. The registration covers the memory itself, so its contents may
    // still change afterwards. The memory must outlive the operations that use it.
    Mr reg(void *p, size_t len, uint32_t access = 15) {
        Mr m;
        ib_mr_create_t c{uint64_t(uintptr_t(p)), len, access};
        EXPECT_EQ(ib_reg_mem(pd, &c, &m.lkey, &m.rkey, &m.mr), IB_SUCCESS);
        return m;
    }
    // Polls until a completion arrives (bounded), returns it.
    ib_wc_t poll(ib_cq_handle_t q = nullptr) {
        ib_wc_t wc{};
        for (int i = 0; i < 200000; i++) {
            // Both list pointers are set afresh in each round, since the call takes them by
            // address and may change them.
            ib_wc_t *free_list = &wc, *done = nullptr;
            ib_api_status_t s = ib_poll_cq(q ? q : cq, &free_list, &done);
            if (s == IB_SUCCESS) return wc;
            EXPECT_EQ(s, IB_NOT_FOUND);
            if (s != IB_NOT_FOUND) break;
        }
        ADD_FAILURE() << "no completion";
        // After a timeout the status is set to a value other than IB_WCS_SUCCESS, so the caller
        // does not take the zeroed record for a good completion.
        wc.status = 0xffff;
        return wc;
    }
    // The completions of a send and of its receive, which come in either
    // order.
    struct SendRecv {
        ib_wc_t recv, send;
    };
    SendRecv poll_both() {
        // The two polls run from left to right, so x is the earlier completion. The type of x then
        // decides which one is the receive; this expects exactly one send and one receive to be
        // outstanding.
        ib_wc_t x = poll(), y = poll();
        return x.wc_type == IB_WC_RECV ? SendRecv{x, y} : SendRecv{y, x};
    }
    // Polls once without waiting. A completion found here is taken off the queue and dropped, so
    // this suits places where none is expected.
    bool empty() {
        ib_wc_t wc{};
        ib_wc_t *free_list = &wc, *done = nullptr;
        return ib_poll_cq(cq, &free_list, &done) == IB_NOT_FOUND;
    }
};

// Builds a single request with the fixed id 77, which tests compare with the id in the completion.
// Without IB_SEND_OPT_SIGNALED in opt, a successful request gives no completion to poll for. The
// segments are referenced, not copied, so ds must live until the request is posted.
ib_send_wr_t wr_of(uint32_t type, ib_local_ds_t *ds, uint32_t nds, uint32_t opt = IB_SEND_OPT_SIGNALED) {
    ib_send_wr_t w{};
    w.wr_id = 77;
    w.wr_type = type;
    w.send_opt = opt;
    w.num_ds = nds;
    w.ds_array = ds;
    return w;
}

// Posts a signalled send of the len bytes at src (registered with lkey).
ib_api_status_t send_bytes(ib_qp_handle_t qp, const void *src, uint32_t len, uint32_t lkey) {
    // The segment and the request are needed only for the post, but the bytes at src are not sent
    // inline and must stay unchanged until the send completes.
    ib_local_ds_t ds{uint64_t(uintptr_t(src)), len, lkey};
    ib_send_wr_t w = wr_of(WR_SEND, &ds, 1);
    return ib_post_send(qp, &w, nullptr);
}

void post_recv(ib_qp_handle_t qp, void *buf, uint32_t len, uint32_t lkey, uint64_t id) {
    ib_local_ds_t ds{uint64_t(uintptr_t(buf)), len, lkey};
    ib_recv_wr_t r{nullptr, id, 1, &ds};
    // A failed assertion here leaves just this helper; the calling test carries on and would then
    // run into the poll timeout.
    ASSERT_EQ(ib_post_recv(qp, &r, nullptr), IB_SUCCESS);
}

TEST(Ibal, AdaptersPortsAndTables) {
    // Set before the fabric is opened and removed right after, so that later tests get the default
    // adapters. "2x2" gives two adapters with two ports each.
    setenv("IBAL_SI_CAS", "2x2", 1);
    // A colon separates the keys of one port and a comma separates ports: the first port gets two
    // keys, 0xffff and 0x7fff, and the second gets 0x8001.
    setenv("IBAL_SI_PKEYS", "0xffff:0x7fff,0x8001", 1);
    Fabric f;
    unsetenv("IBAL_SI_CAS");
    unsetenv("IBAL_SI_PKEYS");
    size_t n = 0;
    EXPECT_EQ(ib_get_ca_guids(f.al, nullptr, &n), IB_INSUFFICIENT_MEMORY);
    EXPECT_EQ(n, 2u);
    uint32_t size = 0;
    EXPECT_EQ(ib_query_ca(f.ca, nullptr, &size), IB_INSUFFICIENT_MEMORY);
    // The reply is a struct followed by tables of variable size, so it goes into 8-byte words for
    // alignment. The extra word rounds up: a size of 100 gives 13 words, or 104 bytes.
    std::vector<uint64_t> buf(size / 8 + 1);
    auto *a = reinterpret_cast<ib_ca_attr_t *>(buf.data());
    ASSERT_EQ(ib_query_ca(f.ca, a, &size), IB_SUCCESS);
    ASSERT_EQ(a->num_ports, 2);
    EXPECT_NE(a->atomicity, 0u);
    EXPECT_EQ(a->p_port_attr[0].link_state, IB_LINK_ACTIVE);
    EXPECT_EQ(a->p_port_attr[0].num_pkeys, 2);
    EXPECT_EQ(a->p_port_attr[0].p_pkey_table[1], 0x7fff);
    EXPECT_EQ(a->p_port_attr[1].p_pkey_table[0], 0x8001);
    const ib_gid_t &g = a->p_port_attr[0].p_gid_table[1];
    // The bytes fe 80 begin the link-local prefix.
    EXPECT_EQ(g.raw[0], 0xfe);
    EXPECT_EQ(g.raw[1], 0x80);
    EXPECT_STREQ(ib_get_err_str(IB_NOT_FOUND), "IB_NOT_FOUND");
    EXPECT_STREQ(ib_get_wc_status_str(IB_WCS_REM_ACCESS_ERR), "IB_WCS_REM_ACCESS_ERR");
}

TEST(Ibal, QueuePairStateMachine) {
    Fabric f;
    // Created by hand because make_qp() would already have moved it to INIT, and this test needs
    // it in RESET.
    ib_qp_create_t c{IB_QPT_RELIABLE_CONN, 8, 8, 1, 1, 0, f.cq, f.cq, nullptr};
    ib_qp_handle_t qp = nullptr;
    ASSERT_EQ(ib_create_qp(f.pd, &c, nullptr, nullptr, &qp), IB_SUCCESS);
    ib_qp_mod_t m{};
    m.req_state = IB_QPS_RTR;
    m.state.rtr.dest_qp = 5;
    EXPECT_EQ(ib_modify_qp(qp, &m), IB_INVALID_STATE); // RESET cannot go to RTR
    ib_send_wr_t w = wr_of(WR_RDMA_WRITE, nullptr, 0);
    // The wrong state is reported by the post itself, not later through a completion.
    EXPECT_EQ(ib_post_send(qp, &w, nullptr), IB_INVALID_STATE);
    ib_destroy_qp(qp, nullptr);
}

TEST(Ibal, SendReceiveWithImmediateAndReceiveNotPostedYet) {
    Fabric f;
    auto [a, b] = f.pair();
    char src[64] = "hello over the fabric", dst[64] = {};
    auto ms = f.reg(src, sizeof src), md = f.reg(dst, sizeof dst);
    // 22 bytes are the 21 characters and the closing zero, so dst can be compared as a string.
    ib_local_ds_t ds{uint64_t(uintptr_t(src)), 22, ms.lkey};
    ib_send_wr_t w = wr_of(WR_SEND, &ds, 1, IB_SEND_OPT_SIGNALED | IB_SEND_OPT_IMMEDIATE);
    w.immediate_data = 42;
    ASSERT_EQ(ib_post_send(a, &w, nullptr), IB_SUCCESS);
    EXPECT_TRUE(f.empty()); // no receive yet: the send waits
    post_recv(b, dst, sizeof dst, md.lkey, 9);
    const auto [rc, sc] = f.poll_both();
    EXPECT_EQ(rc.status, IB_WCS_SUCCESS);
    EXPECT_EQ(rc.wr_id, 9u);
    EXPECT_EQ(rc.length, 22u);
    EXPECT_EQ(rc.recv.recv_opt, IB_RECV_OPT_IMMEDIATE);
    EXPECT_EQ(rc.recv.immediate_data, 42u);
    EXPECT_EQ(sc.status, IB_WCS_SUCCESS);
    EXPECT_STREQ(dst, "hello over the fabric");
}

// A receive queue shallower than the stand-in's largest is used as a ring
// of its own depth: receives posted and consumed many times over its depth
// each arrive in their own buffer.
TEST(Ibal, ShallowReceiveQueueWrapsAround) {
    Fabric f;
    // The receive depth of b is 3, while make_qp() would give 64. That is why b is created and
    // brought to INIT by hand.
    ib_qp_create_t c{IB_QPT_RELIABLE_CONN, 8, 3, 1, 1, 0, f.cq, f.cq, nullptr};
    ib_qp_handle_t a = f.make_qp(), b = nullptr;
    ASSERT_EQ(ib_create_qp(f.pd, &c, nullptr, nullptr, &b), IB_SUCCESS);
    ib_qp_mod_t m{};
    m.req_state = IB_QPS_INIT;
    m.state.init.primary_port = 1;
    m.state.init.access_ctrl = 15;
    ASSERT_EQ(ib_modify_qp(b, &m), IB_SUCCESS);
    Fabric::connect(a, Fabric::qpn(b));
    Fabric::connect(b, Fabric::qpn(a));
    char src[8] = "slot", dst[10][8] = {};
    auto ms = f.reg(src, sizeof src), md = f.reg(dst, sizeof dst);
    // Two receives are posted ahead and each round adds one before its send uses one, so up to
    // three are outstanding, which is the full depth. Round 0 has buffers 0, 1 and 2 posted and
    // consumes 0; round 7 posts the last one, buffer 9.
    for (int i = 0; i < 2; i++) post_recv(b, dst[i], 8, md.lkey, uint64_t(100 + i));
    for (int i = 0; i < 10; i++) {
        if (i + 2 < 10) post_recv(b, dst[i + 2], 8, md.lkey, uint64_t(100 + i + 2));
        // The digit makes each message different, so a receive landing in the wrong buffer shows
        // in the data as well as in the id.
        src[4] = char('0' + i);
        ASSERT_EQ(send_bytes(a, src, 5, ms.lkey), IB_SUCCESS);
        const ib_wc_t rc = f.poll_both().recv;
        EXPECT_EQ(rc.status, IB_WCS_SUCCESS) << i;
        EXPECT_EQ(rc.wr_id, uint64_t(100 + i)) << i;
        EXPECT_EQ(dst[i][4], char('0' + i)) << i;
    }
}

TEST(Ibal, InlineSendCopiesAtPostAndUnsignalledGivesNoCompletion) {
    Fabric f;
    auto [a, b] = f.pair();
    char src[16] = "inline", dst[16] = {};
    auto md = f.reg(dst, sizeof dst);
    // The key is 0 and src is not registered: inline data is copied out of the buffer by the
    // processor during the post, so no local key is used.
    ib_local_ds_t ds{uint64_t(uintptr_t(src)), 7, 0};
    ib_send_wr_t w = wr_of(WR_SEND, &ds, 1, IB_SEND_OPT_INLINE);
    ASSERT_EQ(ib_post_send(a, &w, nullptr), IB_SUCCESS);
    // Overwrites the source while the send still waits for a receive. Only a copy taken during the
    // post can deliver "inline".
    std::strcpy(src, "changed");
    post_recv(b, dst, sizeof dst, md.lkey, 1);
    ib_wc_t rc = f.poll();
    EXPECT_EQ(rc.wc_type, IB_WC_RECV);
    EXPECT_STREQ(dst, "inline");
    // The receive was the sole completion; the send was posted without the signalled option and
    // succeeded silently.
    EXPECT_TRUE(f.empty());
}

TEST(Ibal, RdmaWriteReadAndZeroLengthWrite) {
    Fabric f;
    auto [a, b] = f.pair();
    std::vector<char> src(10000, 'x'), dst(10000, 0);
    auto ms = f.reg(src.data(), src.size()), md = f.reg(dst.data(), dst.size());
    // The pattern repeats every 256 bytes, so data shifted by any smaller distance would not
    // compare equal. It is written after the registration, which covers memory and not a snapshot.
    for (size_t i = 0; i < src.size(); i++) src[i] = char(i * 7);
    ib_local_ds_t ds{uint64_t(uintptr_t(src.data())), 10000, ms.lkey};
    ib_send_wr_t w = wr_of(WR_RDMA_WRITE, &ds, 1);
    w.remote_ops.vaddr = uint64_t(uintptr_t(dst.data()));
    w.remote_ops.rkey = md.rkey;
    ASSERT_EQ(ib_post_send(a, &w, nullptr), IB_SUCCESS);
    ib_wc_t wc = f.poll();
    EXPECT_EQ(wc.status, IB_WCS_SUCCESS);
    EXPECT_EQ(wc.wc_type, IB_WC_RDMA_WRITE);
    EXPECT_EQ(src, dst);

    std::vector<char> back(5000, 0);
    auto mb = f.reg(back.data(), back.size());
    ib_local_ds_t rd{uint64_t(uintptr_t(back.data())), 5000, mb.lkey};
    w = wr_of(WR_RDMA_READ, &rd, 1);
    // The read goes the other way, posted on b, and starts 100 bytes into the registered area.
    // Since dst now equals src, the result is compared with src from byte 100.
    w.remote_ops.vaddr = uint64_t(uintptr_t(dst.data() + 100));
    w.remote_ops.rkey = md.rkey;
    ASSERT_EQ(ib_post_send(b, &w, nullptr), IB_SUCCESS);
    EXPECT_EQ(f.poll().status, IB_WCS_SUCCESS);
    EXPECT_EQ(std::memcmp(back.data(), src.data() + 100, 5000), 0);

    // A zero-length write needs no key: a credit notice or flush marker.
    w = wr_of(WR_RDMA_WRITE, nullptr, 0);
    ASSERT_EQ(ib_post_send(a, &w, nullptr), IB_SUCCESS);
    EXPECT_EQ(f.poll().status, IB_WCS_SUCCESS);
}

struct KeyCase {
    const char *name;
    int offset;     // remote address offset from the registered start
    int length;     // bytes written
    int wrong_key;  // use a key that matches nothing
    uint32_t access; // rights of the target registration
};

class IbalKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(IbalKeys, RefusedWritesErrorTheQueuePairAndFlushTheRest) {
    // Posts two chained writes, the first one faulty and the second one valid. The first must fail
    // with an access error, and the second must be flushed without touching memory, because the
    // failure puts the queue pair into the error state.
    const KeyCase k = GetParam();
    Fabric f;
    auto [a, b] = f.pair();
    std::vector<char> src(256, 's'), dst(512, 0);
    auto ms = f.reg(src.data(), src.size());
    // Just the middle 256 of the 512 bytes are registered. A stray write would land in the
    // margins, where the check for zeros sees it: PastTheEnd covers offsets 200 to 299 of the
    // registration, which are bytes 328 to 427 of dst.
    auto md = f.reg(dst.data() + 128, 256, k.access);
    ib_local_ds_t ds{uint64_t(uintptr_t(src.data())), uint32_t(k.length), ms.lkey};
    ib_send_wr_t w[2] = {wr_of(WR_RDMA_WRITE, &ds, 1), wr_of(WR_RDMA_WRITE, &ds, 1)};
    w[0].remote_ops.vaddr = uint64_t(uintptr_t(dst.data() + 128 + k.offset));
    // Flipping one bit guarantees a value different from the real key.
    w[0].remote_ops.rkey = k.wrong_key ? md.rkey ^ 0x400000 : md.rkey;
    w[1] = w[0];
    w[1].remote_ops.vaddr = uint64_t(uintptr_t(dst.data() + 128));
    w[1].remote_ops.rkey = md.rkey;
    w[1].wr_id = 78;
    // Linked only after w[0] was copied into w[1]; had the link been set before, w[1] would point
    // to itself and the list would never end.
    w[0].p_next = &w[1];
    ASSERT_EQ(ib_post_send(a, w, nullptr), IB_SUCCESS);
    ib_wc_t e = f.poll();
    EXPECT_EQ(e.status, IB_WCS_REM_ACCESS_ERR);
    EXPECT_EQ(e.wr_id, 77u);
    ib_wc_t fl = f.poll();
    EXPECT_EQ(fl.status, IB_WCS_WR_FLUSHED_ERR);
    EXPECT_EQ(fl.wr_id, 78u);
    // Neither the refused write nor the flushed one may have changed a byte, inside or outside the
    // registration.
    for (char c : dst) ASSERT_EQ(c, 0);
    ib_qp_attr_t at{};
    ib_query_qp(a, &at);
    EXPECT_EQ(at.state, IB_QPS_ERROR);
}

const KeyCase key_cases[] = {
    {"PastTheEnd", 200, 100, 0, 15},
    {"BeforeTheStart", -8, 16, 0, 15},
    {"WrongKey", 0, 16, 1, 15},
    {"NoRemoteWriteRight", 0, 16, 0, IB_AC_RDMA_READ | IB_AC_LOCAL_WRITE},
};
INSTANTIATE_TEST_SUITE_P(Cases, IbalKeys, ::testing::ValuesIn(key_cases),
                         [](const ::testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

TEST(Ibal, LocalKeyOutsideItsRegistrationIsRefused) {
    Fabric f;
    auto [a, b] = f.pair();
    std::vector<char> src(64), dst(64);
    // Only half of src is registered while the segment below asks for all 64 bytes. For a send
    // request this shows up as an error completion, after a successful post.
    auto ms = f.reg(src.data(), 32), md = f.reg(dst.data(), dst.size());
    ib_local_ds_t ds{uint64_t(uintptr_t(src.data())), 64, ms.lkey};
    ib_send_wr_t w = wr_of(WR_RDMA_WRITE, &ds, 1);
    w.remote_ops.vaddr = uint64_t(uintptr_t(dst.data()));
    w.remote_ops.rkey = md.rkey;
    ASSERT_EQ(ib_post_send(a, &w, nullptr), IB_SUCCESS);
    EXPECT_EQ(f.poll().status, IB_WCS_LOCAL_PROTECTION_ERR);
    // A receive whose buffer lies outside its key is refused at post time.
    char r[8];
    // The stack buffer r is not part of the memory md covers, so its key does not fit. The refused
    // request is handed back through the last argument.
    ib_local_ds_t rd{uint64_t(uintptr_t(r)), 8, md.lkey};
    ib_recv_wr_t rw{nullptr, 1, 1, &rd};
    ib_recv_wr_t *failed = nullptr;
    EXPECT_EQ(ib_post_recv(b, &rw, &failed), IB_INVALID_LKEY);
    EXPECT_EQ(failed, &rw);
}

TEST(Ibal, SendLongerThanTheReceiveFailsOnBothSides) {
    Fabric f;
    auto [a, b] = f.pair();
    char src[64] = {}, dst[16] = {};
    auto ms = f.reg(src, sizeof src), md = f.reg(dst, sizeof dst);
    post_recv(b, dst, sizeof dst, md.lkey, 5);
    ASSERT_EQ(send_bytes(a, src, 64, ms.lkey), IB_SUCCESS);
    // The receiver gets a length error for 64 bytes meeting a 16-byte buffer. For the sender it is
    // enough that the send did not succeed.
    const auto [rc, sc] = f.poll_both();
    EXPECT_EQ(rc.status, IB_WCS_LOCAL_LEN_ERR);
    EXPECT_NE(sc.status, IB_WCS_SUCCESS);
}

TEST(Ibal, SharedReceiveQueueFeedsEveryAttachedQueuePairInOrder) {
    Fabric f;
    ib_srq_attr_t sa{16, 1, 0};
    ib_srq_handle_t srq = nullptr;
    ASSERT_EQ(ib_create_srq(f.pd, &sa, nullptr, nullptr, &srq), IB_SUCCESS);
    auto [a1, b1] = f.pair(srq);
    auto [a2, b2] = f.pair(srq);
    char bufs[2][8] = {};
    auto m = f.reg(bufs, sizeof bufs);
    for (int i = 0; i < 2; i++) {
        ib_local_ds_t ds{uint64_t(uintptr_t(bufs[i])), 8, m.lkey};
        ib_recv_wr_t r{nullptr, uint64_t(100 + i), 1, &ds};
        ASSERT_EQ(ib_post_srq_recv(srq, &r, nullptr), IB_SUCCESS);
    }
    // The second pair sends first, and it sends "two". Receives are handed out in order of
    // arrival, so "two" must take buffer 0 with id 100 although it comes in on b2, and "one" takes
    // buffer 1 with id 101.
    char one[] = "one", two[] = "two";
    ib_local_ds_t d1{uint64_t(uintptr_t(two)), 4, 0}, d2{uint64_t(uintptr_t(one)), 4, 0};
    // Inline and unsignalled: the strings need no registration, and the two polls below can return
    // nothing but receives.
    ib_send_wr_t w1 = wr_of(WR_SEND, &d1, 1, IB_SEND_OPT_INLINE), w2 = wr_of(WR_SEND, &d2, 1, IB_SEND_OPT_INLINE);
    ASSERT_EQ(ib_post_send(a2, &w1, nullptr), IB_SUCCESS);
    ASSERT_EQ(ib_post_send(a1, &w2, nullptr), IB_SUCCESS);
    ib_wc_t r1 = f.poll(), r2 = f.poll();
    EXPECT_EQ(r1.wr_id, 100u);
    // With a shared queue the id tells which buffer was used, and qp_num tells which connection
    // the message came in on.
    EXPECT_EQ(r1.qp_num, Fabric::qpn(b2));
    EXPECT_EQ(r2.wr_id, 101u);
    EXPECT_EQ(r2.qp_num, Fabric::qpn(b1));
    EXPECT_STREQ(bufs[0], "two");
    EXPECT_STREQ(bufs[1], "one");
    ib_destroy_srq(srq, nullptr);
}

// A shared receive queue is a ring of its own size: used many times over,
// every send still lands in the receive posted for it.
TEST(Ibal, SharedReceiveQueueWrapsAround) {
    Fabric f;
    // The queue holds 3 receives and the loop posts 10, each consumed in its own round, so
    // positions are reused from the fourth round on.
    ib_srq_attr_t sa{3, 1, 0};
    ib_srq_handle_t srq = nullptr;
    ASSERT_EQ(ib_create_srq(f.pd, &sa, nullptr, nullptr, &srq), IB_SUCCESS);
    auto [a, b] = f.pair(srq);
    char src[8] = "srq", dst[10][8] = {};
    auto ms = f.reg(src, sizeof src), md = f.reg(dst, sizeof dst);
    for (int i = 0; i < 10; i++) {
        ib_local_ds_t rd{uint64_t(uintptr_t(dst[i])), 8, md.lkey};
        ib_recv_wr_t r{nullptr, uint64_t(200 + i), 1, &rd};
        ASSERT_EQ(ib_post_srq_recv(srq, &r, nullptr), IB_SUCCESS);
        src[3] = char('0' + i);
        // Five bytes are "srq", the digit and the closing zero.
        ASSERT_EQ(send_bytes(a, src, 5, ms.lkey), IB_SUCCESS);
        const ib_wc_t rc = f.poll_both().recv;
        EXPECT_EQ(rc.status, IB_WCS_SUCCESS) << i;
        EXPECT_EQ(rc.wr_id, uint64_t(200 + i)) << i;
        EXPECT_EQ(dst[i][3], char('0' + i)) << i;
    }
    (void)b;
    ib_destroy_srq(srq, nullptr);
}

TEST(Ibal, CompareSwapAndFetchAddInHostAndSwappedOrder) {
    for (int be = 0; be < 2; be++) {
        // Selects byte-swapped operands for the second pass. The variable is present only while
        // the fabric opens.
        if (be) setenv("IBAL_SI_ATOMIC_BE", "1", 1);
        Fabric f;
        unsetenv("IBAL_SI_ATOMIC_BE");
        auto [a, b] = f.pair();
        // Remote atomics work on 8-byte words that must be aligned to 8 bytes. The starting result
        // of 99 differs from the 0 expected first, so the operation has to write it.
        alignas(8) uint64_t target[2] = {0, 0};
        alignas(8) uint64_t result = 99;
        auto mt = f.reg(target, sizeof target), mr = f.reg(&result, 8);
        // Runs one atomic operation on target[0] and leaves the word's previous value in result.
        // For a compare-and-swap a1 is the value compared and a2 the new one; for a fetch-and-add
        // a1 is the amount. In the swapped pass only the operands are reversed; target and result
        // are still read in host order.
        auto op = [&](uint32_t type, uint64_t a1, uint64_t a2) {
            ib_local_ds_t ds{uint64_t(uintptr_t(&result)), 8, mr.lkey};
            ib_send_wr_t w = wr_of(type, &ds, 1);
            w.remote_ops.vaddr = uint64_t(uintptr_t(&target[0]));
            w.remote_ops.rkey = mt.rkey;
            w.remote_ops.atomic1 = be ? __builtin_bswap64(a1) : a1;
            w.remote_ops.atomic2 = be ? __builtin_bswap64(a2) : a2;
            EXPECT_EQ(ib_post_send(a, &w, nullptr), IB_SUCCESS);
            EXPECT_EQ(f.poll().status, IB_WCS_SUCCESS);
        };
        op(WR_COMPARE_SWAP, 0, 1);
        EXPECT_EQ(target[0], 1u);
        EXPECT_EQ(result, 0u);
        op(WR_COMPARE_SWAP, 0, 5); // compare fails: unchanged
        EXPECT_EQ(target[0], 1u);
        EXPECT_EQ(result, 1u);
        // Adds 10 to the 1 left by the first swap, giving 11 and returning the old 1.
        op(WR_FETCH_ADD, 10, 0);
        EXPECT_EQ(target[0], 11u);
        EXPECT_EQ(result, 1u);
    }
}

TEST(Ibal, RegistrationCapsRefuseWithResourceStatus) {
    setenv("IBAL_SI_MAX_MR", "2", 1);
    Fabric f;
    unsetenv("IBAL_SI_MAX_MR");
    char a[8], b[8], c[8];
    // This registration and the next use up the cap of two, so the third is refused until one of
    // them is given back.
    f.reg(a, 8);
    auto mb = f.reg(b, 8);
    ib_mr_create_t cr{uint64_t(uintptr_t(c)), 8, 15};
    uint32_t lk, rk;
    ib_mr_handle_t mr;
    EXPECT_EQ(ib_reg_mem(f.pd, &cr, &lk, &rk, &mr), IB_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ib_dereg_mr(mb.mr), IB_SUCCESS);
    EXPECT_EQ(ib_reg_mem(f.pd, &cr, &lk, &rk, &mr), IB_SUCCESS);
}

TEST(Ibal, InjectedFailureBreaksTheChosenQueuePair) {
    // The rule lets one post on queue pair 0 succeed and breaks the next. The first queue pair
    // made on the fabric, a, is the one it hits.
    setenv("IBAL_SI_FAIL", "post:qp=0:after=1", 1);
    Fabric f;
    unsetenv("IBAL_SI_FAIL");
    auto [a, b] = f.pair();
    // A zero-length write needs neither buffer nor key, so the same request can be posted on a, b
    // and c in turn.
    ib_send_wr_t w = wr_of(WR_RDMA_WRITE, nullptr, 0);
    ASSERT_EQ(ib_post_send(a, &w, nullptr), IB_SUCCESS);
    EXPECT_EQ(f.poll().status, IB_WCS_SUCCESS);
    ASSERT_EQ(ib_post_send(a, &w, nullptr), IB_SUCCESS);
    // The post is still accepted; the injected failure arrives as the status of the completion.
    EXPECT_EQ(f.poll().status, IB_WCS_TIMEOUT_RETRY_ERR);
    // The connection is broken for the peer too; a new pair works.
    ASSERT_EQ(ib_post_send(b, &w, nullptr), IB_SUCCESS);
    EXPECT_EQ(f.poll().status, IB_WCS_REM_INVALID_REQ_ERR);
    auto [c, d] = f.pair();
    ASSERT_EQ(ib_post_send(c, &w, nullptr), IB_SUCCESS);
    EXPECT_EQ(f.poll().status, IB_WCS_SUCCESS);
}

// The other end lives in a forked child: it registers a buffer, creates a
// queue pair and tells the parent its numbers through a pipe.
struct Child : ForkedChild {
    // Two pipes share the descriptor array of the base: up carries data from child to parent and
    // down from parent to child, each with its read end at 0 and its write end at 1. They are
    // opened in the constructor so that they exist before spawn() forks.
    int *up = fd, *down = fd + 2;
    Child() {
        EXPECT_EQ(pipe(up), 0);
        EXPECT_EQ(pipe(down), 0);
    }
};
// Sent through the pipe as raw bytes, which works because both ends are the same program after a
// fork. The address has meaning only in the child; the parent uses it just as a remote address.
struct Remote {
    uint32_t qpn;
    uint32_t rkey;
    uint64_t addr;
};

TEST(IbalProcesses, RdmaAndAtomicsCrossProcesses) {
    // Built before the fork, because getpid() in the child would give another number and so
    // another fabric.
    const std::string name = "/ibaltest_" + std::to_string(getpid()) + "_x";
    Child c;
    int *up = c.up, *down = c.down;
    ASSERT_TRUE(c.spawn([&] {
        int code = 0;
        {
            Fabric f(name);
            ib_qp_handle_t qp = f.make_qp();
            alignas(8) static uint64_t area[1024];
            area[0] = 0;
            for (int i = 1; i < 1024; i++) area[i] = uint64_t(i);
            auto m = f.reg(area, sizeof area);
            Remote me{Fabric::qpn(qp), m.rkey, uint64_t(uintptr_t(area))};
            // Codes 2 to 5 mean that the exchange over the pipes failed, 6 and 7 that the area
            // holds wrong data.
            if (write(up[1], &me, sizeof me) != sizeof me) _exit(2);
            uint32_t peer = 0;
            if (read(down[0], &peer, 4) != 4) _exit(3);
            Fabric::connect(qp, peer);
            // Tells the parent that this end is connected; the parent posts nothing before it has
            // read this answer.
            if (write(up[1], &peer, 4) != 4) _exit(4);
            // The parent triples words 1 to 1023 and adds 1 to word 0 200 times.
            char done = 0;
            if (read(down[0], &done, 1) != 1) _exit(5);
            for (int i = 2; i < 1024; i++)
                if (area[i] != uint64_t(i) * 3) code = 6;
            if (area[0] != 200) code = 7;
            f.close();
        }
        return code;
    }));
    Remote r{};
    {
        Fabric f(name);
        ASSERT_EQ(read(up[0], &r, sizeof r), ssize_t(sizeof r));
        ib_qp_handle_t qp = f.make_qp();
        uint32_t mine = Fabric::qpn(qp);
        Fabric::connect(qp, r.qpn);
        ASSERT_EQ(write(down[1], &mine, 4), 4);
        uint32_t ack;
        ASSERT_EQ(read(up[0], &ack, 4), 4);
        // Read the child's area, triple it, write it back.
        std::vector<uint64_t> local(1024);
        // 8192 bytes are all 1024 words of 8 bytes, the same size as the child's area.
        auto ml = f.reg(local.data(), 8192);
        ib_local_ds_t ds{uint64_t(uintptr_t(local.data())), 8192, ml.lkey};
        ib_send_wr_t w = wr_of(WR_RDMA_READ, &ds, 1);
        w.remote_ops.vaddr = r.addr;
        w.remote_ops.rkey = r.rkey;
        ASSERT_EQ(ib_post_send(qp, &w, nullptr), IB_SUCCESS);
        ASSERT_EQ(f.poll().status, IB_WCS_SUCCESS);
        for (int i = 1; i < 1024; i++) EXPECT_EQ(local[size_t(i)], uint64_t(i));
        for (auto &x : local) x *= 3;
        // Starts at the second word and is 8 bytes shorter, so 8184 bytes go to r.addr + 8 and
        // word 0 is left alone. That word is the counter for the atomics that follow.
        ib_local_ds_t ws{uint64_t(uintptr_t(local.data() + 1)), 8192 - 8, ml.lkey};
        w = wr_of(WR_RDMA_WRITE, &ws, 1);
        w.remote_ops.vaddr = r.addr + 8;
        w.remote_ops.rkey = r.rkey;
        ASSERT_EQ(ib_post_send(qp, &w, nullptr), IB_SUCCESS);
        ASSERT_EQ(f.poll().status, IB_WCS_SUCCESS);
        alignas(8) uint64_t old = 0;
        auto mo = f.reg(&old, 8);
        for (int i = 0; i < 200; i++) {
            ib_local_ds_t od{uint64_t(uintptr_t(&old)), 8, mo.lkey};
            w = wr_of(WR_FETCH_ADD, &od, 1);
            w.remote_ops.vaddr = r.addr;
            w.remote_ops.rkey = r.rkey;
            w.remote_ops.atomic1 = 1;
            ASSERT_EQ(ib_post_send(qp, &w, nullptr), IB_SUCCESS);
            ASSERT_EQ(f.poll().status, IB_WCS_SUCCESS);
            // Each addition returns the value before it, so round i must see i. After 200 rounds
            // the word holds 200, which the child checks.
            ASSERT_EQ(old, uint64_t(i));
        }
        // A key of the child used beyond its registration is refused.
        w = wr_of(WR_RDMA_READ, &ds, 1);
        // The read is still 8192 bytes long but starts 8 bytes in, so it ends 8 bytes past the
        // registration. It comes last because the refusal puts the queue pair into the error
        // state.
        w.remote_ops.vaddr = r.addr + 8;
        w.remote_ops.rkey = r.rkey;
        ASSERT_EQ(ib_post_send(qp, &w, nullptr), IB_SUCCESS);
        EXPECT_EQ(f.poll().status, IB_WCS_REM_ACCESS_ERR);
        char go = 1;
        // Releases the child to check its area. Sent only when all transfers have completed, so
        // the child does not look at half-written words.
        ASSERT_EQ(write(down[1], &go, 1), 1);
        EXPECT_EQ(c.wait(), 0);
    }
}

TEST(IbalProcesses, DeadPeerGivesAnErrorCompletionNotAHang) {
    const std::string name = "/ibaltest_" + std::to_string(getpid()) + "_d";
    Child c;
    int *up = c.up, *down = c.down;
    ASSERT_TRUE(c.spawn([&] {
        Fabric f(name);
        ib_qp_handle_t qp = f.make_qp();
        uint32_t me = Fabric::qpn(qp), peer = 0;
        if (write(up[1], &me, 4) != 4) _exit(2);
        if (read(down[0], &peer, 4) != 4) _exit(3);
        Fabric::connect(qp, peer);
        if (write(up[1], &me, 4) != 4) _exit(4);
        // Keeps the child alive with its queue pair connected until the parent kills it.
        pause();
        return 0;
    }));
    {
        Fabric f(name);
        uint32_t peer = 0;
        ASSERT_EQ(read(up[0], &peer, 4), 4);
        ib_qp_handle_t qp = f.make_qp();
        uint32_t mine = Fabric::qpn(qp);
        Fabric::connect(qp, peer);
        ASSERT_EQ(write(down[1], &mine, 4), 4);
        // Waits until the child has connected, so that the send below is held up by the lack of a
        // receive and not by an unfinished connection.
        ASSERT_EQ(read(up[0], &peer, 4), 4);
        // A send with no receive posted waits; the peer then dies.
        char msg[8] = "x";
        ib_local_ds_t ds{uint64_t(uintptr_t(msg)), 2, 0};
        ib_send_wr_t w = wr_of(WR_SEND, &ds, 1, IB_SEND_OPT_SIGNALED | IB_SEND_OPT_INLINE);
        ASSERT_EQ(ib_post_send(qp, &w, nullptr), IB_SUCCESS);
        // While the peer is alive the send just stays pending, with no completion of either kind.
        EXPECT_TRUE(f.empty());
        kill(c.pid, SIGKILL);
        // Waits for the child to end before polling, so the completion is looked for when the peer
        // is certainly gone.
        c.wait();
        ib_wc_t wc = f.poll();
        EXPECT_EQ(wc.status, IB_WCS_TIMEOUT_RETRY_ERR);
    }
}

} // namespace
