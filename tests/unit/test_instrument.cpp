// The profile's per-routine table and the accumulation of timed calls.
#include "qvmp/instrument.h"
#include "qvmp/mt.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <cfloat>
#include <gtest/gtest.h>

namespace {

// Exercises the profile's routine table and the adding up of timed calls, all held in the
// process-wide record qvmp_instr_state_rec. The fixture creates that record before a test and
// destroys it afterwards, clearing the global switches as well. A timing test sets the
// blocked-time mark qvmp_blktime, calls qvmp_instrument_time, and reads the routine's row back
// through stat(). The mark has to be set before the timed call, because blocking is measured from
// the call's start to the mark.
class InstrTime : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qvmp_instrument_init_state(&qvmp_instr_state_rec, 4), 0); }
    void TearDown() override {
        qvmp_instrument_destroy(&qvmp_instr_state_rec);
        // These switches are globals that outlive the record, so a test that enables profiling
        // would otherwise change how the next one accumulates.
        instr_thread_blktime = 0;
        instr_blocking_only = 0;
        qvmp_instrument_on = 0;
        qvmp_instrument_configured = 0;
    }
    // Returns a reference into the live table, so it has to be fetched again after the record is
    // destroyed and initialised anew.
    static qvmp_instr_stat &stat(int code) {
        return qvmp_instr_state_rec.stats[qvmp_code_index(code)];
    }
};

TEST(InstrFilter, EnabledRoutinesAndRowOrder) {
    int enabled = 0;
    for (int i = 0; i < QVMP_NROUTINES; i++) {
        enabled += qvmp_ifilter[i].enabled;
        // From row 1 on, a row's code must lead back to its own position, because lookups by code
        // index the table directly.
        if (i > 0) {
            EXPECT_EQ(qvmp_code_index(qvmp_ifilter[i].code), i);
        }
    }
    EXPECT_EQ(enabled, 111);
    EXPECT_EQ(qvmp_ifilter[qvmp_code_index(MPI_SEND_CODE)].enabled, 1);
    EXPECT_EQ(qvmp_ifilter[qvmp_code_index(MPI_COMM_RANK_CODE)].enabled, 0);
    EXPECT_EQ(qvmp_ifilter[qvmp_code_index(MPIQV_TRACE_ON_CODE)].enabled, 0);
    EXPECT_EQ(qvmp_ifilter[qvmp_code_index(MPIQV_COMM_ID_CODE)].enabled, 0);
}

TEST_F(InstrTime, NeverCalledKeepsInitialState) {
    const qvmp_instr_stat &s = stat(MPI_RECV_CODE);
    EXPECT_EQ(s.calls, 0u);
    // The minima start at the largest double and the maxima at zero, so the first measured value
    // can replace a minimum without a special case.
    EXPECT_EQ(s.overhead_min, DBL_MAX);
    EXPECT_EQ(s.blocking_min, DBL_MAX);
    EXPECT_EQ(s.cpu_min, DBL_MAX);
    EXPECT_EQ(s.overhead_max, 0.0);
    // The row holds the table index in its upper bits, not the routine code itself.
    EXPECT_EQ(s.code, qvmp_code_index(MPI_RECV_CODE) << 16);
    EXPECT_EQ(s.marker, 0xdeadbeefu);
}

// Five inputs, then three expected sums. Overhead is the elapsed time less blocking: in the first
// row 13 - 10 = 3 elapsed, 11 - 10 = 1 blocking, which leaves 2.
struct TimeCase {
    double start, end, cpu_start, cpu_end, blk;
    double overhead, blocking, cpu;
};

// Blocking is the advance of the blocked-time mark; an end before the start
// is a zero-length call; a CPU end before the start gives no CPU time; a CPU
// start of exactly -1 counts as 0.
const TimeCase kTimes[] = {
    {10.0, 13.0, 1.0, 1.5, 11.0, 2.0, 1.0, 0.5},
    {10.0, 9.0, 1.0, 0.5, 10.0, 0.0, 0.0, 0.0},
    {5.0, 6.0, -1.0, 0.25, 5.0, 1.0, 0.0, 0.25},
    {0.0, 4.0, 2.0, 2.0, 4.0, 0.0, 4.0, 0.0},
};

TEST_F(InstrTime, OneCallCases) {
    for (const TimeCase &c : kTimes) {
        // SetUp has already made a record; a new one for each case keeps calls at 1 and the
        // minimum equal to the maximum.
        qvmp_instrument_destroy(&qvmp_instr_state_rec);
        ASSERT_EQ(qvmp_instrument_init_state(&qvmp_instr_state_rec, 2), 0);
        qvmp_blktime = c.blk;
        qvmp_instrument_time(MPI_SEND_CODE, c.start, c.end, c.cpu_start, c.cpu_end);
        const qvmp_instr_stat &s = stat(MPI_SEND_CODE);
        EXPECT_EQ(s.calls, 1u);
        EXPECT_DOUBLE_EQ(s.overhead_sum, c.overhead);
        EXPECT_DOUBLE_EQ(s.blocking_sum, c.blocking);
        EXPECT_DOUBLE_EQ(s.cpu_sum, c.cpu);
        // a first call leaves minimum equal to maximum
        EXPECT_EQ(s.overhead_min, s.overhead_max);
        EXPECT_EQ(s.blocking_min, s.blocking_max);
        EXPECT_EQ(s.cpu_min, s.cpu_max);
    }
}

TEST_F(InstrTime, SumsMinimaMaximaOverCalls) {
    qvmp_blktime = 1.0;
    qvmp_instrument_time(MPI_RECV_CODE, 0.0, 3.0, 0.0, 1.0); // overhead 2, blocking 1
    qvmp_blktime = 13.0;
    qvmp_instrument_time(MPI_RECV_CODE, 10.0, 14.0, 0.0, 3.0); // overhead 1, blocking 3
    // a negative token counts as its absolute value
    qvmp_blktime = 20.0;
    qvmp_instrument_time(-MPI_RECV_CODE, 20.0, 25.0, 0.0, 2.0); // overhead 5, blocking 0
    const qvmp_instr_stat &s = stat(MPI_RECV_CODE);
    EXPECT_EQ(s.calls, 3u);
    // The three calls add up to 2 + 1 + 5 overhead, 1 + 3 + 0 blocking and 1 + 3 + 2 CPU.
    EXPECT_DOUBLE_EQ(s.overhead_sum, 8.0);
    EXPECT_DOUBLE_EQ(s.blocking_sum, 4.0);
    EXPECT_DOUBLE_EQ(s.cpu_sum, 6.0);
    EXPECT_DOUBLE_EQ(s.overhead_min, 1.0);
    EXPECT_DOUBLE_EQ(s.overhead_max, 5.0);
    EXPECT_DOUBLE_EQ(s.blocking_min, 0.0);
    EXPECT_DOUBLE_EQ(s.blocking_max, 3.0);
    EXPECT_DOUBLE_EQ(s.cpu_min, 1.0);
    EXPECT_DOUBLE_EQ(s.cpu_max, 3.0);
    EXPECT_EQ(stat(MPI_SEND_CODE).calls, 0u);
}

TEST_F(InstrTime, WaitCountsAsBlocking) {
    // the mark is overwritten during the wait; the restore puts it back and
    // adds the time spent
    qvmp_blktime = 100.0;
    double saved[2];
    qvmp_instrument_blk_save(saved);
    // saved[0] is the clock reading at the save; it bounds from above what the restore may add.
    double before = saved[0];
    qvmp_blktime = -7.0;
    qvmp_instrument_blk_restore(saved);
    EXPECT_GE(qvmp_blktime, 100.0);
    EXPECT_LE(qvmp_blktime - 100.0, qvmp_wtime() - before + 1e-9);
}

TEST_F(InstrTime, BlockingOnlyKeepsThreadRecord) {
    EXPECT_EQ(qvmp_instrument_enable(1), 0);
    EXPECT_EQ(instr_blocking_only, 1);
    EXPECT_EQ(qvmp_instrument_on, 1);
    qvmp_blktime = 2.0;
    // Elapsed 3 with the mark 1 past the start gives blocking 1 and overhead 2, which go to the
    // thread record while the table row stays untouched.
    qvmp_instrument_time(MPI_WAIT_CODE, 1.0, 4.0, 0.0, 1.0);
    EXPECT_EQ(stat(MPI_WAIT_CODE).calls, 0u);
    double blk = -1, ovh = -1;
    EXPECT_EQ(qvmp_get_thread_blktime(&blk, &ovh), 0);
    EXPECT_DOUBLE_EQ(blk, 1.0);
    EXPECT_DOUBLE_EQ(ovh, 2.0);
    // read once: the record is zeroed
    EXPECT_EQ(qvmp_get_thread_blktime(&blk, &ovh), 0);
    EXPECT_EQ(blk, 0.0);
    // With profiling off the getter reports 1 instead of 0.
    qvmp_instrument_on = 0;
    EXPECT_EQ(qvmp_get_thread_blktime(&blk, &ovh), 1);
}

TEST_F(InstrTime, PeerRecordsStartEmpty) {
    // Initialising for 4 gives 5 peer entries.
    EXPECT_EQ(qvmp_instr_state_rec.npeers, 5);
    for (int p = 0; p < 5; p++)
        for (const auto &h : qvmp_instr_state_rec.peers[p].half) {
            EXPECT_EQ(h.messages, 0);
            // The largest 32-bit int, so that the first message size can lower it.
            EXPECT_EQ(h.smallest, 2147483647);
        }
}

} // namespace
