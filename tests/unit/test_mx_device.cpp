// The MX device's loading and start-up in this process, over the stand-in
// library and a control segment made here: the table it fills, MX_RCACHE,
// the record it publishes, the refusal of jobs MX cannot tell apart, and the
// request-level cancel without an MX request.
#include "qvmp/mx.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/req/req.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Copies v in host byte order with memcpy, so off need not be aligned. Nothing checks the range:
// off + 4 must lie within seg.
void put32(std::vector<char> &seg, size_t off, int32_t v) { std::memcpy(seg.data() + off, &v, 4); }

class MxDevice : public ::testing::Test {
protected:
    // qvmp_shmem points straight into these two vectors while a case runs. The second has room for
    // four records of 256 bytes, so rank 1's starts at byte 256.
    std::vector<char> ctl = std::vector<char>(4096, 0);
    std::vector<char> iprocs = std::vector<char>(4 * 256, 0);
    qvmp_shmem_rec saved_shmem{};
    qvmp_rdma_record saved_globals{};
    int saved_rank = 0, saved_matching = 0;
    std::string fabric;

    void SetUp() override {
        // Saved before anything is overwritten. TearDown puts the records back because the
        // pointers set below would dangle once the fixture's vectors are gone.
        saved_shmem = qvmp_shmem;
        saved_globals = qvmp_rdma_globals;
        saved_rank = qvmp_myrank;
        saved_matching = qvmp_launch.rdma_own_matching;
        // The process id keeps test processes running side by side on segments of their own.
        // TearDown unlinks the same name.
        fabric = "/mxdevtest_" + std::to_string(getpid());
        setenv("MX_SI_FABRIC", fabric.c_str(), 1);
        // A value inherited from the environment would survive qvmp_mx_init and fail the case that
        // expects it to set "0".
        unsetenv("MX_RCACHE");
        put32(ctl, qvmp::ctl::NP, 2);
        put32(ctl, qvmp::ctl::IPROC_SIZE, 256);
        // This key becomes the endpoint's filter: the init case finds 4242 in qvmp_mx_filter and
        // connects with it.
        put32(ctl, qvmp::ctl::KEY2, 4242);
        qvmp_shmem.ctl = ctl.data();
        qvmp_shmem.iprocs = iprocs.data();
        qvmp_myrank = 1;
    }
    void TearDown() override {
        qvmp_shmem = saved_shmem;
        qvmp_rdma_globals = saved_globals;
        qvmp_myrank = saved_rank;
        qvmp_launch.rdma_own_matching = saved_matching;
        shm_unlink(fabric.c_str());
        unsetenv("MX_SI_FABRIC");
        unsetenv("MX_RCACHE");
    }
};

TEST_F(MxDevice, LoadFillsTheOwnMatchingSlotsAndAPollThatDoesNothing) {
    ASSERT_EQ(qvmp_mx_load(), 0);
    const qvmp_rdmadev_ops &o = qvmp_rdma_globals.ops;
    EXPECT_EQ(o.init, &qvmp_mx_init);
    EXPECT_EQ(o.finalize, &qvmp_mx_finalize);
    EXPECT_EQ(o.gatherinfo, &qvmp_mx_connect);
    EXPECT_EQ(o.send, &qvmp_mx_send);
    EXPECT_EQ(o.recv, &qvmp_mx_recv);
    EXPECT_EQ(o.test, &qvmp_mx_test);
    EXPECT_EQ(o.xfer, &qvmp_mx_xfer);
    EXPECT_EQ(o.sendrecv, &qvmp_mx_sendrecv);
    // The poll slot is checked by calling it, since it must be callable and report 0 even though
    // no endpoint is open here.
    EXPECT_EQ(o.poll(1), 0);
    // The slots of envelope-slot devices stay the refusing ones.
    EXPECT_EQ(o.reg, qvmp_rdmadev_none.reg);
    EXPECT_EQ(o.send_short, qvmp_rdmadev_none.send_short);
    EXPECT_EQ(qvmp_launch.rdma_own_matching, 1);
}

TEST_F(MxDevice, InitOpensAnEndpointAndPublishesItsAddress) {
    ASSERT_EQ(qvmp_mx_load(), 0);
    ASSERT_EQ(qvmp_mx_init(1, 1, 1), 0);
    ASSERT_NE(qvmp_mx_dev, nullptr);
    const char *rc = std::getenv("MX_RCACHE");
    ASSERT_NE(rc, nullptr);
    EXPECT_STREQ(rc, "0");
    EXPECT_EQ(qvmp_mx_filter, 4242u);
    EXPECT_EQ(qvmp_mx_nprocs, 2);
    // Rank 1's device area: NIC identifier (8 bytes) and endpoint (4 bytes).
    uint64_t nic = 0;
    uint32_t epid = 0;
    const unsigned char *a = reinterpret_cast<const unsigned char *>(iprocs.data()) + 256 + 128;
    // Both numbers are read low byte first whatever the host's order: bytes 0x34, 0x12 followed by
    // zeros give 0x1234.
    for (int i = 0; i < 8; i++) nic |= uint64_t(a[i]) << (8 * i);
    for (int i = 0; i < 4; i++) epid |= uint32_t(a[8 + i]) << (8 * i);
    uint64_t want_nic = 0;
    uint32_t want_ep = 0;
    ASSERT_EQ(qvmp_mx_dev->mx.decompose_endpoint_addr(qvmp_mx_dev->addr, &want_nic, &want_ep), MX_SUCCESS);
    EXPECT_EQ(nic, want_nic);
    EXPECT_EQ(epid, want_ep);
    EXPECT_NE(nic, 0u);
    // The published endpoint accepts a connection with the job's filter only.
    mx_endpoint_addr_t addr;
    // The endpoint connects to itself using what was read back from the record. This has to come
    // before the finalize, which resets qvmp_mx_dev, the way to the entry points.
    EXPECT_EQ(qvmp_mx_dev->mx.connect(qvmp_mx_dev->endpoint, nic, epid, 4242, 0, &addr), MX_SUCCESS);
    EXPECT_NE(qvmp_mx_dev->mx.connect(qvmp_mx_dev->endpoint, nic, epid, 4243, 0, &addr), MX_SUCCESS);
    EXPECT_EQ(qvmp_mx_finalize(), 0);
    EXPECT_EQ(qvmp_mx_dev, nullptr);
}

TEST_F(MxDevice, AValueOfMxRcacheTheJobSetStays) {
    setenv("MX_RCACHE", "1", 1);
    ASSERT_EQ(qvmp_mx_load(), 0);
    ASSERT_EQ(qvmp_mx_init(1, 1, 1), 0);
    EXPECT_STREQ(std::getenv("MX_RCACHE"), "1");
    EXPECT_EQ(qvmp_mx_finalize(), 0);
}

TEST_F(MxDevice, AJobLargerThanTheMatchBitsCanNameIsRefused) {
    // A source has 14 bits in the match bits, ranks 0 to 16383, so one rank more could not be told
    // from another.
    put32(ctl, qvmp::ctl::NP, QVMP_MX_MAXRANKS + 1);
    ASSERT_EQ(qvmp_mx_load(), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_mx_init(1, 1, 1), -1);
    // Both streams are joined, so the check holds whichever one the message goes to.
    const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("16384"), std::string::npos) << said;
    EXPECT_EQ(qvmp_mx_dev, nullptr);
    // The largest job MX serves starts.
    put32(ctl, qvmp::ctl::NP, QVMP_MX_MAXRANKS);
    // Growing the vector to a record for every rank moves its storage, so qvmp_shmem.iprocs must
    // be set again before the next init.
    iprocs.assign(size_t(QVMP_MX_MAXRANKS) * 256, 0);
    qvmp_shmem.iprocs = iprocs.data();
    EXPECT_EQ(qvmp_mx_init(1, 1, 1), 0);
    EXPECT_EQ(qvmp_mx_finalize(), 0);
}

// No endpoint is opened here, so the cancel must manage with the request alone. RQ_OWNBUF marks
// rq_data as the request's own allocation, distinct from the user's buffer. Afterwards rq_data
// must point at the user's buffer and the flag must be clear, so that nothing later takes the
// user's memory for a temporary.
TEST_F(MxDevice, CancelWithoutAnMxRequestFreesTheTemporaryBuffer) {
    qvmp_req r{};
    int user = 0;
    r.rq_kind = RQ_KIND_RECV;
    r.rq_buf = &user;
    r.rq_data = std::malloc(64);
    r.rq_flags = RQ_OWNBUF;
    int cancelled = -1;
    EXPECT_EQ(qvmp_mx_test(&r, 1, &cancelled), 0);
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(r.rq_data, &user);
    EXPECT_EQ(r.rq_flags & RQ_OWNBUF, 0u);
}

} // namespace
