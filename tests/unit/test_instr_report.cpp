// The profile's size bins, message and detail records, the option parser,
// report file names and the api line formatter.
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/instrument.h"
#include "qvmp/op.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// The upper edges belong to their bins and grow by a factor of four from 64, so 64 is in bin 0 and
// 65 in bin 1. Bin 8 ends at 4194304 and bin 9 takes everything larger, also past the 32-bit
// limit. A negative size falls into bin 0.
TEST(InstrBins, EdgesAndLargeSizes) {
    const struct {
        int64_t bytes;
        int bin;
    } cases[] = {{0, 0},       {64, 0},      {65, 1},           {256, 1},
                 {257, 2},     {1024, 2},    {1025, 3},         {4096, 3},
                 {4097, 4},    {4194304, 8}, {4194305, 9},      {2147483647, 9},
                 {2147483648LL, 9}, {5000000000LL, 9}, {-1, 0}};
    for (const auto &c : cases) EXPECT_EQ(qvmp_instr_bin_of(c.bytes), c.bin) << c.bytes;
    EXPECT_STREQ(instr_bins[0].label, "[0..64]");
    EXPECT_STREQ(instr_bins[9].label, "[4194305..infinity]");
}

// Builds a profile for four world ranks before each test and clears the pending slot and bin after
// it.
class InstrRecords : public ::testing::Test {
protected:
    // a process without a rank: no peer is this process itself
    int saved_myrank = qvmp_myrank;
    void SetUp() override {
        // Set before the state is made and before anything is recorded, so that rank 0 to 3 are
        // all other processes.
        qvmp_myrank = -1;
        ASSERT_EQ(qvmp_instrument_init_state(&qvmp_instr_state_rec, 4), 0);
    }
    void TearDown() override {
        qvmp_myrank = saved_myrank;
        qvmp_instrument_destroy(&qvmp_instr_state_rec);
        instr_api = 0;
        instr_call_bin = -1;
        for (int &s : instr_slot) s = -1;
    }
    // Entry 0 collects peers outside this world, whose rank is -1, so world rank r is found at r +
    // 1. Half 0 takes messages recorded with a positive code and half 1 those with a negated one.
    static qvmp_instr_peer_half &half(int world_rank, int h) {
        return qvmp_instr_state_rec.peers[world_rank + 1].half[h];
    }
};

TEST_F(InstrRecords, MessagesByDirectionAndPeer) {
    qvmp_instrument_m_recroder(MPI_SEND_CODE, 2, 64);
    qvmp_instrument_m_recroder(MPI_SEND_CODE, 2, 65);
    qvmp_instrument_m_recroder(-MPI_SSEND_CODE, 1, 0); // an acknowledgement from 1
    qvmp_instrument_m_recroder(MPI_SEND_CODE, -1, 8);  // a peer of another world
    qvmp_instrument_m_recroder(MPI_SEND_CODE, 4, 8);   // no such world rank: ignored
    qvmp_instrument_m_recroder(MPI_SEND_CODE, -2, 8);  // ignored
    EXPECT_EQ(half(2, 0).messages, 2);
    EXPECT_EQ(half(2, 0).bin_messages[0], 1);
    EXPECT_EQ(half(2, 0).bin_messages[1], 1);
    // 64 and 65 bytes add up to 129, and they fall on the two sides of the first bin edge.
    EXPECT_EQ(half(2, 0).bytes, 129);
    EXPECT_EQ(half(2, 0).smallest, 64);
    EXPECT_EQ(half(2, 0).largest, 65);
    EXPECT_EQ(half(1, 1).messages, 1);
    EXPECT_EQ(half(1, 0).messages, 0);
    EXPECT_EQ(qvmp_instr_state_rec.peers[0].half[0].messages, 1);
    // Summing over all peers and both halves shows that ranks 4 and -2 weren't counted under some
    // other entry: two messages to rank 2, one from rank 1 and one outside the world make 4.
    int64_t total = 0;
    for (int p = 0; p < qvmp_instr_state_rec.npeers; p++)
        for (const auto &h : qvmp_instr_state_rec.peers[p].half) total += h.messages;
    EXPECT_EQ(total, 4);
}

TEST_F(InstrRecords, LargeMessagesKeepTheirBytes) {
    // A single message is already too large for a signed 32-bit integer, and the sum of 6000000000
    // is too large for an unsigned one.
    const int64_t big = 3000000000LL;
    qvmp_instrument_m_recroder(MPI_SEND_CODE, 0, big);
    qvmp_instrument_m_recroder(MPI_SEND_CODE, 0, big);
    EXPECT_EQ(half(0, 0).bin_messages[9], 2);
    EXPECT_EQ(half(0, 0).bin_bytes[9], 2 * big);
    EXPECT_EQ(half(0, 0).bytes, 2 * big);
    EXPECT_EQ(half(0, 0).largest, big);
    // A null datatype and operator are accepted; the size alone decides the bin.
    qvmp_instrument_dtops_recroder(MPI_SEND_CODE, nullptr, nullptr, nullptr, big);
    EXPECT_EQ(instr_call_bin, 9);
}

// Hand-made datatypes and operators that need no library start. Fields not set here are zero:
// derived has no contiguous flag, and user is commutative but not predefined.
struct FakeTypes {
    qvmp_dtype intt{}, derived{};
    qvmp_op sum{}, max{}, replace{}, user{};
    FakeTypes() {
        intt.dt_flags = QVMP_DT_CONTIG;
        intt.dt_format = QVMP_FMT_BASIC;
        intt.dt_basic = QVMP_B_INT;
        intt.dt_size = 4;
        derived.dt_format = QVMP_FMT_STRUCT;
        derived.dt_size = 12;
        sum.flags = QVMP_OP_PREDEF | QVMP_OP_SUM;
        max.flags = QVMP_OP_PREDEF | QVMP_OP_MAX;
        replace.flags = QVMP_OP_PREDEF | QVMP_OP_REPLACE;
        user.flags = QVMP_OP_COMMUTE;
    }
};

// A detail slot is operator * 50 + datatype class. Fifteen operators times 50 classes give the 750
// slots of allreduce; send has classes only, scan operators only, and barrier a single slot.
TEST(InstrSlots, OperatorAndDatatypeSlots) {
    FakeTypes t;
    int allreduce = qvmp_code_index(MPI_ALLREDUCE_CODE);
    int send = qvmp_code_index(MPI_SEND_CODE);
    int barrier = qvmp_code_index(MPI_BARRIER_CODE);
    EXPECT_EQ(qvmp_instr_slot_count(allreduce), 750);
    EXPECT_EQ(qvmp_instr_slot_count(send), 50);
    EXPECT_EQ(qvmp_instr_slot_count(barrier), 1);
    EXPECT_EQ(qvmp_instr_slot_count(qvmp_code_index(MPI_SCAN_CODE)), 15);
    // Outside api mode the slot is 0 whatever the operator and datatype.
    instr_api = 0;
    EXPECT_EQ(qvmp_instr_api_slot(&t.sum, allreduce, &t.intt), 0);
    instr_api = 1;
    // Sum is operator 4 and int is class 9, which gives slot 209.
    EXPECT_EQ(qvmp_instr_api_slot(&t.sum, allreduce, &t.intt), 4 * 50 + 9);
    EXPECT_EQ(qvmp_instr_api_slot(&t.max, allreduce, &t.derived), 2 * 50 + 1);
    // A null datatype counts as class 0, so replace, operator 14, gives slot 700.
    EXPECT_EQ(qvmp_instr_api_slot(&t.replace, allreduce, nullptr), 14 * 50);
    // An operator that isn't predefined goes to operator 1, giving slot 59.
    EXPECT_EQ(qvmp_instr_api_slot(&t.user, allreduce, &t.intt), 50 + 9);
    // Send has no operator part, so the operator passed is ignored and the class alone is the
    // slot.
    EXPECT_EQ(qvmp_instr_api_slot(&t.sum, send, &t.intt), 9);
    EXPECT_EQ(qvmp_instr_api_slot(nullptr, barrier, &t.intt), 0);
    EXPECT_STREQ(instr_op_names[4], "sum");
    EXPECT_STREQ(instr_op_names[14], "replace");
    EXPECT_STREQ(qvmp_instr_datatype_class_name(9), "int");
    EXPECT_STREQ(qvmp_instr_datatype_class_name(31), "fortran integer");
    // A class number outside the table gets a name and not a read past its end.
    EXPECT_STREQ(qvmp_instr_datatype_class_name(65), "unknown");
    // No fixture cleans up here, so the mode must be switched off by hand for later tests.
    instr_api = 0;
}

// In api mode the recorder chooses the slot and the size bin; the call's
// timing then goes into that slot's record and bin and both are cleared.
TEST_F(InstrRecords, DetailSlotGetsTheCallsTimes) {
    // SetUp built the state with api mode off, so it is made again to have detail records.
    qvmp_instrument_destroy(&qvmp_instr_state_rec);
    instr_api = 1;
    ASSERT_EQ(qvmp_instrument_init_state(&qvmp_instr_state_rec, 4), 0);
    FakeTypes t;
    int i = qvmp_code_index(MPI_ALLREDUCE_CODE);
    qvmp_instrument_dtops_recroder(MPI_ALLREDUCE_CODE, &t.intt, nullptr, &t.sum, 400);
    const int slot = 4 * 50 + 9;
    EXPECT_EQ(instr_slot[i], slot);
    // 400 bytes lie between 257 and 1024, which is bin 2.
    EXPECT_EQ(instr_call_bin, 2);
    qvmp_blktime = 10.5;
    // The call lasts from 10.0 to 12.0. Blocking starts at the call's start and ends at 10.5,
    // giving 0.5, and the remaining 1.5 is overhead, which is also what the size bin receives.
    qvmp_instrument_time(MPI_ALLREDUCE_CODE, 10.0, 12.0, 1.0, 1.25);
    const qvmp_instr_stat &d = qvmp_instr_state_rec.detail_stats[i][slot];
    EXPECT_EQ(d.calls, 1u);
    EXPECT_EQ(d.contiguous, 1u);
    EXPECT_DOUBLE_EQ(d.overhead_sum, 1.5);
    EXPECT_DOUBLE_EQ(d.blocking_sum, 0.5);
    EXPECT_DOUBLE_EQ(d.bin_time[2], 1.5);
    // The value -1 means nothing is pending. If slot and bin stayed set, a later call that records
    // no message would be charged to them.
    EXPECT_EQ(instr_slot[i], -1);
    EXPECT_EQ(instr_call_bin, -1);
    EXPECT_EQ(qvmp_instr_state_rec.detail_peers[i][slot].half[0].bytes, 400);
    // The routine's own totals count the call as well, so detail and totals must not be added
    // together.
    EXPECT_EQ(qvmp_instr_state_rec.stats[i].calls, 1u);
    EXPECT_EQ(qvmp_instr_state_rec.stats[i].contiguous, 1u);
}

// Returns the formatted line, taking its length from the formatter's result and not from a
// terminator. A negative result becomes a marker that no real line equals.
std::string api_line(const std::string &text, const char *suffix = " api") {
    char out[300];
    int n = qvmp_instr_api_format(out, sizeof out, text.data(), text.size(), suffix);
    return n < 0 ? std::string("<too small>") : std::string(out, size_t(n));
}

TEST(InstrApiLine, PaddingAndDropping) {
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"", std::string(95, ' ') + " api\n"},
        {"-", " " + std::string(94, '-') + " api\n"},
        {"#", " " + std::string(94, '#') + " api\n"},
        {"ab", "ab" + std::string(93, ' ') + " api\n"},
        {std::string(95, 'x'), std::string(95, 'x') + " api\n"},
        {std::string(100, 'y'), std::string(100, 'y') + " api\n"},
        {std::string(127, 'z'), std::string(127, 'z') + " api\n"},
        {std::string(128, 'w'), " api\n"},
    };
    // Text is padded to 95 columns before the suffix, and a single '-' or '#' becomes a rule of 94
    // after one blank. Text of 96 to 127 characters is kept whole without padding, and from 128 on
    // it is dropped, leaving the suffix alone.
    for (const auto &c : cases) EXPECT_EQ(api_line(c.text), c.line) << c.text.size();
    EXPECT_EQ(api_line("ab", " API"), "ab" + std::string(93, ' ') + " API\n");
    char small[10];
    // The two characters would fit, but the padded line doesn't, so the size needed depends on the
    // 95 columns and not on the text.
    EXPECT_EQ(qvmp_instr_api_format(small, sizeof small, "ab", 2, " api"), -1);
}

// A relative prefix is placed under the current directory and an absolute one is used as it is.
// The suffix is a printf format with its arguments after it.
TEST(InstrFileName, PrefixesAndRoom) {
    char buf[513];
    char cwd[400];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(qvmp_mkfname(buf, sizeof buf, "prof", ".instr"), 0);
    EXPECT_EQ(std::string(buf), std::string(cwd) + "/prof.instr");
    ASSERT_EQ(qvmp_mkfname(buf, sizeof buf, "/tmp/abs", ".reorder"), 0);
    EXPECT_STREQ(buf, "/tmp/abs.reorder");
    EXPECT_EQ(qvmp_mkfname(buf, 1, "/p", ".instr"), -1);
    // "/tmp/abs" has 8 characters and needs 9 bytes with its terminator. A size of 9 therefore
    // fails at the suffix, while 8 below fails at the prefix itself.
    EXPECT_EQ(qvmp_mkfname(buf, 9, "/tmp/abs", ".instr"), -1); // prefix fits, suffix not
    EXPECT_EQ(qvmp_mkfname(buf, 8, "/tmp/abs", "%s", ""), -1); // prefix does not fit
    // The full name needs 14 characters and a terminator, 15 bytes in all, so 16 is enough.
    EXPECT_EQ(qvmp_mkfname(buf, 16, "/tmp/abs", ".instr"), 0);
}

class InstrFlags : public ::testing::Test {
protected:
    // Puts the options back to their resting values; blocking times are shown by default, so that
    // one returns to 1 and the others to 0.
    void TearDown() override {
        unsetenv("MPI_INSTR");
        qvmp_instrument_configured = 0;
        qvmp_instrument_on = 0;
        instr_show_cpu = 0;
        instr_show_blocking = 1;
        instr_reorder = 0;
        instr_noclobber = 0;
        instr_api = 0;
        std::free(instr_prefix);
        // Cleared after the free so that the next parse or TearDown doesn't free the same string
        // again.
        instr_prefix = nullptr;
    }
    static int parse(const char *value) {
        setenv("MPI_INSTR", value, 1);
        return qvmp_instrument_flags();
    }
};

TEST_F(InstrFlags, OptionsSetTheirWords) {
    ASSERT_EQ(parse("run:cpu:nb:rd:nc:api:off"), 0);
    EXPECT_STREQ(instr_prefix, "run");
    EXPECT_EQ(qvmp_instrument_configured, 1);
    // "off" stops recording at the start but leaves the profile configured, so the two flags must
    // be tested separately.
    EXPECT_EQ(qvmp_instrument_on, 0);
    EXPECT_EQ(instr_show_cpu, 1);
    EXPECT_EQ(instr_show_blocking, 0);
    EXPECT_EQ(instr_reorder, 1);
    EXPECT_EQ(instr_noclobber, 1);
    EXPECT_EQ(instr_api, 1);
}

TEST_F(InstrFlags, NamesExpand) {
    ASSERT_EQ(parse("r%r"), 0);
    // "%r" becomes the rank, which is 0 here, "%%" a single percent sign and "%p" the process id.
    EXPECT_STREQ(instr_prefix, "r0");
    EXPECT_EQ(qvmp_instrument_on, 1);
    // An option given twice is accepted.
    ASSERT_EQ(parse("a%%b:cpu:cpu"), 0);
    EXPECT_STREQ(instr_prefix, "a%b");
    ASSERT_EQ(parse("/x/p%p"), 0);
    EXPECT_EQ(std::string(instr_prefix), "/x/p" + std::to_string(getpid()));
}

TEST_F(InstrFlags, RefusedValues) {
    testing::internal::CaptureStderr();
    // The first two values have an empty prefix. The others have an empty option between or after
    // the colons, or a word that isn't an exact match in length and case.
    for (const char *bad : {"", ":cpu", "p:", "p:cpux", "p:cpu:", "p::cpu", "p:CPU", "p:offx"})
        EXPECT_EQ(parse(bad), -1) << bad;
    // The output of all eight values is captured together, so this shows that each message
    // appears, not which value caused it.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("MPI_INSTR: Missing output file prefix"), std::string::npos);
    EXPECT_NE(err.find("MPI_INSTR: Unknown option"), std::string::npos);
    unsetenv("MPI_INSTR");
    // An unset variable is no error, unlike an empty one: the result is 0 and the profile stays
    // unconfigured.
    EXPECT_EQ(qvmp_instrument_flags(), 0);
    EXPECT_EQ(qvmp_instrument_configured, 0);
}

} // namespace
