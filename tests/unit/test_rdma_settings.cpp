// RDMA start-up settings: transport mode by variables and job size, message
// size switches, envelope counts and their refusals.
#include "qvmp/rdma/rdma_iba.h"
#include "qvmp/rdma/rdma_slots.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks how the start-up call turns environment variables and job shape into the global RDMA
// record. A table of cases drives one parameterised test: it sets a row's variables, loads the
// library, runs the settings call and compares the record with the row. Two further tests call the
// settings repeatedly in one body, to follow slot sizes and the coalescing switch from one call to
// the next. The record and the environment are process-wide, so the tests save the record first
// and put it back, and remove the variables they set.
struct SettingsCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
    int nprocs, maxpeers, universe;
    // Expected results. When rc is not 0 the fields after it are placeholders and are not
    // compared.
    int rc, mode, shortsize, readthreshold, fragsize, nenvelope, window;
    const char *message; // expected on standard error, or null
};

class RdmaSettings : public ::testing::TestWithParam<SettingsCase> {
  protected:
    qvmp_rdma_record saved{};
    void SetUp() override { saved = qvmp_rdma_globals; }
    void TearDown() override {
        // Runs after a failed ASSERT too, so a row's variables do not reach the next row.
        for (const auto &[k, v] : GetParam().env) unsetenv(k);
        qvmp_rdma_globals = saved;
    }
};

TEST_P(RdmaSettings, Reads) {
    const SettingsCase &c = GetParam();
    for (const auto &[k, v] : c.env) setenv(k, v, 1);
    qvmp_rdma_globals.pincache = 0;
    ASSERT_EQ(qvmp_iba_load(), 0);
    qvmp_rdma_startup in{0x400, 1, 0, c.maxpeers, 0, 0, c.universe, c.nprocs};
    int e = 0, b = 0, d = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_rdma_settings(&in, &e, &b, &d), c.rc);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A null message does not demand silence; such a row leaves standard error unchecked.
    if (c.message) {
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    if (c.rc != 0) return;
    const qvmp_rdma_record &r = qvmp_rdma_globals;
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.shortsize, c.shortsize);
    EXPECT_EQ(r.readthreshold, c.readthreshold);
    EXPECT_EQ(r.fragsize, c.fragsize);
    EXPECT_EQ(r.nenvelope, c.nenvelope);
    EXPECT_EQ(r.window, c.window);
    // Integer division: a window of 255 gives a half window of 127.
    EXPECT_EQ(r.halfwindow, c.window / 2);
}

// In the mode 2 rows the envelope count fits eight per universe process, held between 128 and
// 2048: 4 gives 128, 100 gives 800 and 1000 gives 2048. A fragment size of 100000 becomes 1562 *
// 64 = 99968. A value refused with a warning leaves the defaults and rc 0, while 256 envelopes in
// mode 0 fail the call.
const SettingsCase settings_cases[] = {
    {"Defaults", {}, 4, 3, 4, 0, 0, 16384, 131072, 1048576, 8, 8, nullptr},
    {"Jobs1024KeepMode0", {}, 1024, 3, 4, 0, 0, 8192, 8192, 1048576, 8, 8, nullptr},
    {"Jobs1025GoShared", {}, 1025, 4, 4, 0, 2, 16384, 131072, 1048576, 128, 64, nullptr},
    {"Jobs512FullSize", {}, 512, 3, 4, 0, 0, 16384, 131072, 1048576, 8, 8, nullptr},
    {"UseRdmaStillSharedAt2000", {{"VXMPI_USE_RDMA", "1"}}, 2000, 4, 100, 0, 2, 16384, 131072, 1048576, 800, 64,
     nullptr},
    {"SendRecvMode", {{"VXMPI_USE_SNDRCV", "1"}}, 4, 3, 4, 0, 1, 16384, 131072, 1048576, 8, 8, nullptr},
    {"SharedUniverse1000", {{"VXMPI_USE_SRQ", "1"}}, 4, 4, 1000, 0, 2, 16384, 131072, 1048576, 2048, 64, nullptr},
    {"MsgSizeFragmentTruncatedTo64", {{"MPI_RDMA_MSGSIZE", "1000,2000,100000"}}, 4, 3, 4, 0, 0, 1000, 2000, 99968,
     8, 8, nullptr},
    {"MsgSizeNegativeRefused", {{"MPI_RDMA_MSGSIZE", "-5,2000,100000"}}, 4, 3, 4, 0, 0, 16384, 131072, 1048576, 8, 8,
     "WARNING: MPI_RDMA_MSGSIZE set to illegal value -5,2000,100000. Ignoring."},
    {"Envelopes255", {{"MPI_RDMA_NENVELOPE", "255"}}, 4, 3, 4, 0, 0, 16384, 131072, 1048576, 255, 255, nullptr},
    {"Envelopes256Refused", {{"MPI_RDMA_NENVELOPE", "256"}}, 4, 3, 4, -1, 0, 0, 0, 0, 0, 0,
     "Less than 256 envelopes supported in rdma mode, current: 256"},
    {"EnvelopesOneRefused", {{"MPI_RDMA_NENVELOPE", "1"}}, 4, 3, 4, 0, 0, 16384, 131072, 1048576, 8, 8,
     "WARNING: MPI_RDMA_NENVELOPE set to illegal value 1. Ignoring."},
    {"EnvelopesZeroRefused", {{"MPI_RDMA_NENVELOPE", "0"}}, 4, 3, 4, 0, 0, 16384, 131072, 1048576, 8, 8,
     "WARNING: MPI_RDMA_NENVELOPE set to illegal value 0. Ignoring."},
    {"ThresholdsFromVariable", {{"VXMPI_RDMA_RANK_THRESHOLD", "2,3"}}, 4, 3, 4, 0, 2, 16384, 131072, 1048576, 128, 64,
     nullptr},
};
// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RdmaSettings, ::testing::ValuesIn(settings_cases),
                         [](const ::testing::TestParamInfo<SettingsCase> &i) { return std::string(i.param.name); });

TEST(RdmaSettingsSlots, SlotSizeAndRaiseToPinHandle) {
    const qvmp_rdma_record saved = qvmp_rdma_globals;
    ASSERT_EQ(qvmp_iba_load(), 0);
    qvmp_rdma_startup in{0x400, 1, 0, 3, 0, 0, 4, 4};
    int e, b, d;
    ASSERT_EQ(qvmp_rdma_settings(&in, &e, &b, &d), 0);
    // Fits 16384 payload bytes, the 48-byte header and a marker byte, 16433 in total, rounded up
    // to a multiple of 128.
    EXPECT_EQ(qvmp_rdma_globals.slotsize, 16512);
    setenv("MPI_RDMA_MSGSIZE", "100,50,100000", 1);
    ASSERT_EQ(qvmp_rdma_settings(&in, &e, &b, &d), 0);
    unsetenv("MPI_RDMA_MSGSIZE");
    // Must follow the settings call, whose sizes it raises: short size 100 and threshold 50 both
    // become 152.
    qvmp_rdma_settings_after_device();
    EXPECT_EQ(qvmp_rdma_globals.shortsize, 152);
    EXPECT_EQ(qvmp_rdma_globals.readthreshold, 152);
    // A short size far below the pin handle: the slot grows with it.
    setenv("MPI_RDMA_MSGSIZE", "16,50,100000", 1);
    ASSERT_EQ(qvmp_rdma_settings(&in, &e, &b, &d), 0);
    unsetenv("MPI_RDMA_MSGSIZE");
    EXPECT_EQ(qvmp_rdma_globals.slotsize, 128);
    qvmp_rdma_settings_after_device();
    EXPECT_EQ(qvmp_rdma_globals.shortsize, 152);
    // 152 + 48 + 1 = 201 no longer fits the 128-byte slot, and rounds up to 256.
    EXPECT_EQ(qvmp_rdma_globals.slotsize, 256);
    // Placement 2: the other processes of the host are RDMA peers too.
    in = qvmp_rdma_startup{0x400, 4, 0, 3, 2, 0, 4, 4};
    ASSERT_EQ(qvmp_rdma_settings(&in, &e, &b, &d), 0);
    EXPECT_EQ(e, 4);
    EXPECT_EQ(b, 1);
    // Fits the 3 peers passed in plus the 3 other processes of a host with 4.
    EXPECT_EQ(d, 6);
    qvmp_rdma_globals = saved;
}

// Coalescing: on unless the variable says 0; a value that is no number, or
// a negative one, is refused and leaves it on.
TEST(RdmaSettingsCoalescing, ReadAtStartUp) {
    const qvmp_rdma_record saved = qvmp_rdma_globals;
    // Kept apart from the record, so restoring the record would not bring it back.
    const int saved_coalescing = qvmp_rdma_coalescing;
    ASSERT_EQ(qvmp_iba_load(), 0);
    const qvmp_rdma_startup in{0x400, 1, 0, 3, 0, 0, 4, 4};
    int e, b, d;
    const struct {
        const char *value; // null: unset
        int expect;
        bool warns;
    } cases[] = {{nullptr, 1, false}, {"0", 0, false}, {"1", 1, false}, {"5", 5, false},
                 {"-1", 1, true},     {"off", 1, true}, {"", 1, false}};
    for (const auto &c : cases) {
        // A call that left the switch untouched would fail here: rows expecting 1 start from 0,
        // the others from 1. A refused value must therefore still write 1.
        qvmp_rdma_coalescing = c.expect == 1 ? 0 : 1; // start from the other value
        if (c.value)
            setenv("MPI_RDMA_COALESCING", c.value, 1);
        else
            unsetenv("MPI_RDMA_COALESCING");
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(qvmp_rdma_settings(&in, &e, &b, &d), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(qvmp_rdma_coalescing, c.expect) << (c.value ? c.value : "(unset)");
        // Compares both ways, so an accepted value that warns fails as well as a refused one that
        // stays silent.
        EXPECT_EQ(err.find("WARNING: MPI_RDMA_COALESCING set to illegal value") != std::string::npos, c.warns)
            << err;
    }
    unsetenv("MPI_RDMA_COALESCING");
    qvmp_rdma_coalescing = saved_coalescing;
    qvmp_rdma_globals = saved;
}

} // namespace
