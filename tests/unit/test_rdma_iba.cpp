// The InfiniBand device's start-up and shut-down over the stand-in access
// layer: loading, adapters and ports, partition keys, card and port choice,
// the loopback connection with its atomic byte-order probe, registration.
#include "qvmp/rdma/rdma_iba.h"

#include "qvmp/errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

class RdmaIba : public ::testing::Test {
  protected:
    std::string fabric;
    void SetUp() override {
        // The name of the shared-memory object holds the process id and the test name, so tests
        // running at the same time do not meet on one fabric.
        fabric = "/ibatest_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        setenv("IBAL_SI_FABRIC", fabric.c_str(), 1);
        setenv("MPI_ICLIB_IBAL", VXMPI_IBAL_PATH, 1);
        // The copy is taken before qvmp_iba_load, which overwrites the operation table and the
        // defaults.
        saved = qvmp_rdma_globals;
        qvmp_rdma_globals.onesided = 1;
        qvmp_rdma_globals.window = 32;
        qvmp_rdma_globals.nfragment = 32;
        // Only the load happens here. Each test calls qvmp_iba_init itself, after setting the
        // variables that start-up reads.
        ASSERT_EQ(qvmp_iba_load(), 0);
    }
    void TearDown() override {
        // Also runs after a failed start-up or after a test that has already finalized, so
        // finalization has to tolerate both. It comes before the globals are restored, as the
        // device was set up with the current ones.
        qvmp_iba_finalize();
        qvmp_rdma_globals = saved;
        shm_unlink(fabric.c_str());
        for (const char *v : {"IBAL_SI_FABRIC", "MPI_ICLIB_IBAL", "IBAL_SI_CAS", "IBAL_SI_PKEYS", "IBAL_SI_ATOMIC_BE",
                              "IBAL_SI_MAX_MR", "MPI_IB_MTU", "MPI_IB_CARD_ORDER", "MPI_IB_PKEY",
                              "VXMPI_DUMP_IB_BIND", "MPI_IB_SINGLEHCA"})
            unsetenv(v);
    }
    qvmp_rdma_record saved{};
};

TEST_F(RdmaIba, LoadFillsTheTableAndDefaults) {
    const qvmp_rdma_record &r = qvmp_rdma_globals;
    EXPECT_EQ(r.shortsize, 16384);
    EXPECT_EQ(r.fragsize, 1048576);
    EXPECT_EQ(r.signalling, 1);
    EXPECT_EQ(r.ops.pinhandle_size(), 152);
    EXPECT_EQ(r.ops.init, qvmp_iba_init);
    EXPECT_EQ(r.ops.gatherinfo, qvmp_iba_gatherinfo);
    EXPECT_EQ(r.ops.connectproc, qvmp_iba_connectproc);
    EXPECT_EQ(r.ops.cansend, qvmp_iba_conn_check);
    EXPECT_EQ(r.ops.send_short, qvmp_iba_send_short);
    EXPECT_EQ(r.ops.poll, qvmp_iba_poll);
    EXPECT_EQ(r.ops.post_recv, qvmp_iba_post_recv);
    EXPECT_EQ(r.ops.send, qvmp_rdmadev_none.send); // no matching of its own
}

TEST_F(RdmaIba, StartUpOpensThePortAndProbesAtomicOrder) {
    for (int be = 0; be < 2; be++) {
        if (be) setenv("IBAL_SI_ATOMIC_BE", "1", 1);
        ASSERT_EQ(qvmp_iba_init(1, 1, 0), 0);
        const qvmp_iba_device &d = *qvmp_iba_dev;
        EXPECT_EQ(d.ncards, 1);
        EXPECT_EQ(d.nports, 1);
        EXPECT_EQ(d.master->port, 1);
        EXPECT_EQ(d.master->pkey, 0xffff);
        EXPECT_EQ(d.master->prefix[0], 0xfe);
        EXPECT_EQ(d.host_order_atomics, be ? 0 : 1);
        EXPECT_EQ(qvmp_iba_self->live, 1);
        EXPECT_EQ(qvmp_iba_self->channels[0].up, 1);
        EXPECT_EQ(qvmp_iba_self->channels[0].inline_limit, 128u);
        EXPECT_EQ(qvmp_iba_finalize(), 0);
        // Removing the fabric object makes the second round create a new one instead of joining
        // the one left by the first.
        shm_unlink(fabric.c_str());
    }
}

TEST_F(RdmaIba, RegistrationOnEveryAdapterAndRefusalLeavesNothing) {
    setenv("IBAL_SI_CAS", "2x1", 1);
    ASSERT_EQ(qvmp_iba_init(1, 1, 0), 0);
    EXPECT_EQ(qvmp_rdma_globals.signalling, 0); // two adapters
    // Each adapter contributes a 16-byte key, so two adapters need 32 bytes.
    EXPECT_EQ(qvmp_iba_key_size(), 32);
    alignas(64) static char buf[8192];
    unsigned char h[152] = {};
    ASSERT_EQ(qvmp_iba_reg_mem(buf, sizeof buf, 0, QVMP_PIN_SEND, nullptr, h), 1);
    void *addr = nullptr;
    size_t len = 0;
    unsigned char key[32];
    qvmp_iba_handle_to_key(h, &addr, key, &len, nullptr);
    EXPECT_EQ(addr, buf);
    EXPECT_EQ(len, sizeof buf);
    unsigned char h2[152] = {};
    // Rebuilding a handle from address, key and length returns the length, not 1. The comparison
    // below covers the 24 bytes in front of the keys and the 32 bytes of the two keys.
    EXPECT_EQ(qvmp_iba_key_to_handle(h2, buf, key, len, 0), int(len));
    EXPECT_EQ(std::memcmp(h, h2, 24 + 32), 0);
    EXPECT_EQ(qvmp_iba_dereg_mem(h, 0), 0);
}

TEST_F(RdmaIba, RefusedRegistrationOnTheSecondAdapterUndoesTheFirst) {
    setenv("IBAL_SI_CAS", "2x1", 1);
    qvmp_rdma_globals.onesided = 0;
    // A call registers once per adapter. a takes two of the three registrations, b gets the third
    // on the first adapter and is refused on the second, so the whole call for b returns 0.
    setenv("IBAL_SI_MAX_MR", "3", 1);
    ASSERT_EQ(qvmp_iba_init(1, 1, 0), 0);
    alignas(64) static char a[4096], b[4096], c[4096];
    unsigned char ha[152] = {}, hb[152] = {}, hc[152] = {};
    ASSERT_EQ(qvmp_iba_reg_mem(a, 4096, 0, QVMP_PIN_SEND, nullptr, ha), 1);
    EXPECT_EQ(qvmp_iba_reg_mem(b, 4096, 0, QVMP_PIN_SEND, nullptr, hb), 0);
    ASSERT_EQ(qvmp_iba_dereg_mem(ha, 0), 0);
    // Both adapters' registrations are free again: three fit.
    EXPECT_EQ(qvmp_iba_reg_mem(c, 4096, 0, QVMP_PIN_SEND, nullptr, hc), 1);
}

TEST_F(RdmaIba, WrongMtuFailsStartUp) {
    // InfiniBand path MTUs end at 4096 bytes, so 8192 is rejected instead of being rounded down.
    setenv("MPI_IB_MTU", "8192", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_iba_init(1, 1, 0), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Wrong MPI_IB_MTU setting."), std::string::npos);
}

TEST_F(RdmaIba, CardOrderRotatesTheAdapterTable) {
    setenv("IBAL_SI_CAS", "3x2", 1);
    // Start with adapter 2, port 1. The adapters then follow as 2, 0, 1 and the leading port
    // alternates as 1, 0, 1, which gives the leading LIDs 1 + 8 + 1 = 10, 1 + 0 + 0 = 1 and 1 + 4
    // + 1 = 6.
    setenv("MPI_IB_CARD_ORDER", "2:1", 1);
    ASSERT_EQ(qvmp_iba_init(1, 1, 0), 0);
    const qvmp_iba_device &d = *qvmp_iba_dev;
    ASSERT_EQ(d.ncards, 3);
    EXPECT_EQ(d.nports, 6);
    // The stand-in numbers a port's LID 1 + 4 x adapter + port index.
    const int want[3][2] = {{10, 9}, {1, 2}, {6, 5}};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 2; k++) EXPECT_EQ(d.cards[i].ports[k].lid, want[i][k]) << i << ":" << k;
}

TEST_F(RdmaIba, CardOrderOutOfRangeWarnsAndUsesTheFirst) {
    // Adapter 5 does not exist on a fabric with one adapter. Start-up goes on with adapter 0 after
    // a warning on stdout, and the bind line shows the choice really in use.
    setenv("MPI_IB_CARD_ORDER", "5", 1);
    setenv("VXMPI_DUMP_IB_BIND", "1", 1);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(qvmp_iba_init(1, 1, 0), 0);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("warning: rank 0 selected interface 5:0 available: 1 interfaces with 0 ports, defaulting to 0"),
              std::string::npos);
    EXPECT_NE(out.find(" mylrank: 0 if: 0 sport: 0"), std::string::npos);
}

TEST_F(RdmaIba, CardOrderParseBoundsAndOverflow) {
    setenv("MPI_IB_CARD_ORDER", "0:0,1:0,300:1", 1);
    signed char c[4], p[4];
    ::testing::internal::CaptureStdout();
    // The limit of 2 stops the parse before the third entry; the two entries already read are kept
    // and counted.
    EXPECT_EQ(qvmp_ib_card_order_parse(c, p, 2), 2);
    std::fflush(stdout);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("too many IB devices MPI_IB_CARD_ORDER"), std::string::npos);
    EXPECT_EQ(c[1], 1);
    // With room for 4 all three entries count, including the one whose number is out of range: it
    // is stored as -1 because a signed char ends at 127.
    EXPECT_EQ(qvmp_ib_card_order_parse(c, p, 4), 3);
    EXPECT_EQ(c[2], -1); // 300 does not fit a card number
}

TEST_F(RdmaIba, PartitionKeyChoice) {
    // The top bit of a partition key marks full membership. Both keys have it, so start-up cannot
    // choose by itself and lists the candidates in its error.
    setenv("IBAL_SI_PKEYS", "0xffff:0x8001", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_iba_init(1, 1, 0), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("multiple full-membership pkey found in partition key table, please choose one via MPI_IB_PKEY"),
              std::string::npos);
    EXPECT_NE(err.find("0xffff"), std::string::npos);
    EXPECT_NE(err.find("0x8001"), std::string::npos);
    // A failed start-up is finalized and its fabric removed before the next attempt, which then
    // begins from nothing.
    qvmp_iba_finalize();
    shm_unlink(fabric.c_str());
    setenv("MPI_IB_PKEY", "0x8001", 1);
    ASSERT_EQ(qvmp_iba_init(1, 1, 0), 0);
    EXPECT_EQ(qvmp_iba_dev->master->pkey, 0x8001);
    // The index is the key's position in the port's table, where 0xffff comes first.
    EXPECT_EQ(qvmp_iba_dev->master->pkey_index, 1);
    qvmp_iba_finalize();
    shm_unlink(fabric.c_str());
    // 0x7fff is 0xffff without the membership bit, so naming it explicitly does not help.
    setenv("MPI_IB_PKEY", "0x7fff", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_iba_init(1, 1, 0), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "pkey specified by MPI_IB_PKEY is not a full-membership partition key"),
              std::string::npos);
}

TEST_F(RdmaIba, MissingLibraryIsReported) {
    // SetUp has already loaded with the valid path, yet this one takes effect: the library is
    // opened in qvmp_iba_init, which reads the variable then.
    setenv("MPI_ICLIB_IBAL", "/nonexistent/libibal.so", 1);
    unsetenv("MPI_IC_SUFFIXES");
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_iba_init(1, 1, 0), -1);
    std::fflush(stdout);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Fatal: LoadLibrary(/nonexistent/libibal.so) failed!"), std::string::npos);
    EXPECT_NE(err.find("iba_resolve_entrypoints() failed"), std::string::npos);
    unsetenv("MPI_IC_TOOVERBOSE");
}

} // namespace
