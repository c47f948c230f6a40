// The by-reference recorders, which hand their recorder a private copy of
// the count or counts, and the mid-run report of one process.
#include "test_comm_fixture.h"

#include "qvmp/errors.h"
#include "qvmp/instrument.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Recorder = void (*)(int, void *, int, void *, const long *, void *);
using commtest::Job;

// The rows hold the recorders under another pointer type, so they are cast back to the signature
// used for the calls. The result is null where a row has no such recorder.
Recorder recorder_of(int code, bool by_ref) {
    const qvmp_ifilter_row &row = qvmp_ifilter[qvmp_code_index(code)];
    return reinterpret_cast<Recorder>(by_ref ? row.record_ref : row.record);
}

// Everything a recorder can change, as bytes.
std::string recorded() {
    // The four arrays are joined in a fixed order, so two equal strings mean equal totals, peers
    // and detail records. A new array that recorders write to must be added here, or the tests
    // below will miss its changes.
    const qvmp_instr_state &st = qvmp_instr_state_rec;
    std::string s(reinterpret_cast<const char *>(st.stats), QVMP_NROUTINES * sizeof *st.stats);
    s.append(reinterpret_cast<const char *>(st.peers), size_t(st.npeers) * sizeof *st.peers);
    s.append(reinterpret_cast<const char *>(st.detail_stat_all),
             size_t(st.detail_total) * sizeof *st.detail_stat_all);
    s.append(reinterpret_cast<const char *>(st.detail_peer_all),
             size_t(st.detail_total) * sizeof *st.detail_peer_all);
    return s;
}

// Runs as rank 1 of a job of four with api mode on, so that a recorder also fills the detail
// records.
class InstrRef : public ::testing::Test {
protected:
    Job job{4, 1};
    int saved_myrank = qvmp_myrank;
    void SetUp() override {
        qvmp_myrank = 1;
        // Api mode is switched on before fresh() builds the state, so that the state is made with
        // its detail records.
        instr_api = 1;
        fresh();
    }
    void TearDown() override {
        qvmp_instrument_destroy(&qvmp_instr_state_rec);
        instr_api = 0;
        // The tests call recorders without the timing call that would clear the chosen bin and
        // slots, so these would otherwise stay pending for the next test.
        instr_call_bin = -1;
        for (int &s : instr_slot) s = -1;
        qvmp_myrank = saved_myrank;
    }
    // Replaces the state by an empty one and clears the pending slots. The tests also call it
    // between recordings, so that each starts from the same bytes.
    static void fresh() {
        qvmp_instrument_destroy(&qvmp_instr_state_rec);
        for (int &s : instr_slot) s = -1;
        ASSERT_EQ(qvmp_instrument_init_state(&qvmp_instr_state_rec, 4), 0);
    }
};

TEST(InstrRefTable, RowsWithRecorders) {
    int recorders = 0, by_ref = 0;
    // Counting starts at 1 and leaves out row 0.
    for (int i = 1; i < QVMP_NROUTINES; i++) {
        recorders += qvmp_ifilter[i].record != nullptr;
        by_ref += qvmp_ifilter[i].record_ref != nullptr;
        // A row with a recorder needs the by-reference one too; the reverse doesn't hold, which is
        // why the second count is higher by one.
        if (qvmp_ifilter[i].record) {
            EXPECT_NE(qvmp_ifilter[i].record_ref, nullptr) << i;
        }
    }
    EXPECT_EQ(recorders, 33);
    EXPECT_EQ(by_ref, 34);
    // MPIQV_LP_Bcast has the broadcast's by-reference recorder, and no
    // recorder of its own.
    const qvmp_ifilter_row &lp = qvmp_ifilter[qvmp_code_index(MPIQV_LP_BCAST_CODE)];
    const qvmp_ifilter_row &bcast = qvmp_ifilter[qvmp_code_index(MPI_BCAST_CODE)];
    EXPECT_EQ(lp.record, nullptr);
    ASSERT_NE(bcast.record_ref, nullptr);
    EXPECT_EQ(lp.record_ref, bcast.record_ref);
    EXPECT_EQ(lp.enabled, 0);
    // and no other row shares it
    for (int i = 1; i < QVMP_NROUTINES; i++)
        if (&qvmp_ifilter[i] != &lp && &qvmp_ifilter[i] != &bcast) {
            // A shared pointer would make another routine's calls record as broadcasts.
            EXPECT_NE(qvmp_ifilter[i].record_ref, bcast.record_ref) << i;
        }
}

// Each case once through the recorder and once through the by-reference
// recorder: the records agree and are not empty.
TEST_F(InstrRef, SameRecordsAsTheRecorder) {
    // One type and one count for each of the four processes, as the calls with arrays need.
    MPI_Datatype types[4] = {MPI_INT, MPI_CHAR, MPI_DOUBLE, MPI_INT};
    const long counts[4] = {1, 20, 300, 4};
    const long one = 10;
    // The type is a void pointer because alltoallw passes an array of datatypes where the others
    // pass one handle. In the same way count points to a single number or to one per process. The
    // scatter cases name rank 1, this process, as root, because a process that isn't the root has
    // no send counts to record.
    const struct {
        const char *what;
        int code;
        MPI_Comm comm;
        int peer;
        void *type;
        const long *count;
        MPI_Op op;
    } cases[] = {
        {"send", MPI_SEND_CODE, MPI_COMM_WORLD, 2, MPI_INT, &one, nullptr},
        {"ssend", MPI_SSEND_CODE, MPI_COMM_WORLD, 3, MPI_DOUBLE, &one, nullptr},
        {"start", MPI_START_CODE, MPI_COMM_WORLD, 0, MPI_CHAR, &one, nullptr},
        {"put", MPI_PUT_CODE, MPI_COMM_WORLD, 0, MPI_INT, &one, nullptr},
        {"get", MPI_GET_CODE, MPI_COMM_WORLD, 2, MPI_INT, &one, nullptr},
        {"accumulate", MPI_ACCUMULATE_CODE, MPI_COMM_WORLD, 3, MPI_INT, &one, MPI_SUM},
        {"scatter", MPI_SCATTER_CODE, MPI_COMM_WORLD, 1, MPI_INT, &one, nullptr},
        {"scatterv", MPI_SCATTERV_CODE, MPI_COMM_WORLD, 1, MPI_INT, counts, nullptr},
        {"gather", MPI_GATHER_CODE, MPI_COMM_WORLD, 0, MPI_INT, &one, nullptr},
        {"gatherv", MPI_GATHERV_CODE, MPI_COMM_WORLD, 0, MPI_INT, &one, nullptr},
        {"allgather", MPI_ALLGATHER_CODE, MPI_COMM_WORLD, 0, MPI_INT, &one, nullptr},
        {"alltoall", MPI_ALLTOALL_CODE, MPI_COMM_WORLD, 0, MPI_CHAR, &one, nullptr},
        {"alltoallv", MPI_ALLTOALLV_CODE, MPI_COMM_WORLD, 0, MPI_DOUBLE, counts, nullptr},
        {"alltoallw", MPI_ALLTOALLW_CODE, MPI_COMM_WORLD, 0, types, counts, nullptr},
        {"scan", MPI_SCAN_CODE, MPI_COMM_WORLD, 0, MPI_INT, &one, MPI_MAX},
        {"exscan", MPI_EXSCAN_CODE, MPI_COMM_WORLD, 0, MPI_INT, &one, MPI_SUM},
        {"reduce", MPI_REDUCE_CODE, MPI_COMM_WORLD, 0, MPI_INT, &one, MPI_SUM},
        {"reduce alone", MPI_REDUCE_CODE, MPI_COMM_SELF, 0, MPI_INT, &one, MPI_SUM},
        {"bcast", MPI_BCAST_CODE, MPI_COMM_WORLD, 0, MPI_INT, &one, nullptr},
        {"bcast alone", MPI_BCAST_CODE, MPI_COMM_SELF, 0, MPI_DOUBLE, &one, nullptr},
        {"lp_bcast alone", MPIQV_LP_BCAST_CODE, MPI_COMM_SELF, 0, MPI_INT, &one, nullptr},
        {"allreduce", MPI_ALLREDUCE_CODE, MPI_COMM_WORLD, 0, MPI_INT, &one, MPI_PROD},
        {"barrier", MPI_BARRIER_CODE, MPI_COMM_WORLD, 0, MPI_CHAR, &one, nullptr},
        {"reduce_scatter", MPI_REDUCE_SCATTER_CODE, MPI_COMM_WORLD, 0, MPI_INT, counts, MPI_SUM},
        {"reduce_scatter_block", MPI_REDUCE_SCATTER_BLOCK_CODE, MPI_COMM_WORLD, 0, MPI_INT, &one,
         MPI_MIN},
    };
    // Taken from a state nothing was recorded in, as the measure for "not empty" below.
    const std::string empty = recorded();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // a row with only the by-reference recorder records as a broadcast
        Recorder rec = recorder_of(c.code, false);
        // Only the lp_bcast case gets here; its direct record comes from the broadcast's recorder,
        // called with the code of lp_bcast.
        if (!rec) rec = recorder_of(MPI_BCAST_CODE, false);
        ASSERT_NE(recorder_of(c.code, true), nullptr);
        rec(c.code, c.comm, c.peer, c.type, c.count, c.op);
        const std::string direct = recorded();
        // The second recording must start from an empty state too, or its totals would add to
        // those of the first.
        fresh();
        qvmp_instrument_record_ref(c.code, c.comm, c.peer, c.type, c.count, c.op);
        // Without this check, two recorders that both did nothing would pass the comparison that
        // follows.
        EXPECT_NE(recorded(), empty);
        // Compared inside EXPECT_TRUE so that a failure doesn't print the raw bytes of all
        // records.
        EXPECT_TRUE(recorded() == direct);
        fresh();
    }
}

// The recorder reads a copy, never the caller's array past what the call
// gives: no count, an array where only the root has one, an intercommunicator.
TEST_F(InstrRef, NothingRecordedWithoutCounts) {
    // The counts are real where they are passed, so an empty record there comes from the
    // communicator, the root or the peer and not from a missing array.
    const long counts[4] = {1, 2, 3, 4};
    const std::string empty = recorded();
    qvmp_instrument_record_ref(MPI_SEND_CODE, MPI_COMM_WORLD, 2, MPI_INT, nullptr, nullptr);
    qvmp_instrument_record_ref(MPI_ALLTOALLV_CODE, MPI_COMM_WORLD, 0, MPI_INT, nullptr, nullptr);
    // A missing communicator gives no group size, so there is no telling how many counts to copy.
    qvmp_instrument_record_ref(MPI_ALLTOALLV_CODE, nullptr, 0, MPI_INT, counts, nullptr);
    // rank 1 is not the root: its send counts are not read
    qvmp_instrument_record_ref(MPI_SCATTERV_CODE, MPI_COMM_WORLD, 0, MPI_INT, nullptr, nullptr);
    // Rank 0 is the root here, so even a valid array must be left alone by rank 1.
    qvmp_instrument_record_ref(MPI_SCATTERV_CODE, MPI_COMM_WORLD, 0, MPI_INT, counts, nullptr);
    // a send to the null process
    qvmp_instrument_record_ref(MPI_SEND_CODE, MPI_COMM_WORLD, -1, MPI_INT, counts, nullptr);
    // The flag is set on a copy, which leaves MPI_COMM_WORLD an intracommunicator for the other
    // tests.
    qvmp_comm inter = *MPI_COMM_WORLD;
    inter.flags |= QVMP_COMM_INTER;
    qvmp_instrument_record_ref(MPI_REDUCE_SCATTER_CODE, &inter, 0, MPI_INT, counts, MPI_SUM);
    EXPECT_TRUE(recorded() == empty);
}

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test writes its report in a temporary directory of its own, as world rank 2 of 4.
class InstrSnapshot : public ::testing::Test {
protected:
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[64] = "/tmp/instr_snapXXXXXX";
    std::string path;
    int saved_myrank = qvmp_myrank;
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/snap.instr";
        // The prefix lives on the heap because TearDown gives it to free. The report's name is
        // this prefix with ".instr" added, which is what path holds.
        instr_prefix = strdup((std::string(dir) + "/snap").c_str());
        qvmp_instrument_configured = 1;
        qvmp_myrank = 2;
        ASSERT_EQ(qvmp_instrument_init_state(&qvmp_instr_state_rec, 4), 0);
    }
    void TearDown() override {
        qvmp_instrument_destroy(&qvmp_instr_state_rec);
        std::free(instr_prefix);
        instr_prefix = nullptr;
        qvmp_instrument_configured = 0;
        qvmp_instrument_on = 0;
        instr_noclobber = 0;
        qvmp_myrank = saved_myrank;
        // The file has to go first, since rmdir removes only an empty directory. If no report was
        // written, unlink fails without harm.
        unlink(path.c_str());
        rmdir(dir);
    }
};

TEST_F(InstrSnapshot, WritesThisProcessAndMayStartAnew) {
    // The blocking time equals the start of the call, so nothing counts as blocked and the whole
    // half second from 1.0 to 1.5 is overhead. The report shows it as 500.000000.
    qvmp_blktime = 1.0;
    qvmp_instrument_time(MPI_SEND_CODE, 1.0, 1.5, 0.0, 0.1);
    qvmp_instrument_m_recroder(MPI_SEND_CODE, 3, 100);
    ASSERT_EQ(qvmp_instrument_snapshot(0), 0);
    std::string first = read_all(path);
    // The state covers four ranks, yet the report counts one process and lists it under its rank,
    // 2.
    EXPECT_NE(first.find(" Processes: 1\n"), std::string::npos);
    EXPECT_NE(first.find("\n    2\n        MPI_Send                             1 500.000000"),
              std::string::npos);
    // One message of 100 bytes went to rank 3, so the smallest and largest size in the brackets
    // are equal.
    EXPECT_NE(first.find("\n    2\n             3              1                    (100, 100)"),
              std::string::npos);
    // An argument of 0 leaves the records as they are, so the next report still holds this call.
    EXPECT_EQ(qvmp_instr_state_rec.stats[qvmp_code_index(MPI_SEND_CODE)].calls, 1u);

    // With 1 the report is written first and the records are cleared after it: the file still
    // shows the send while the counters already read zero.
    ASSERT_EQ(qvmp_instrument_snapshot(1), 0);
    EXPECT_EQ(read_all(path).find("MPI_Send"), first.find("MPI_Send"));
    EXPECT_EQ(qvmp_instr_state_rec.stats[qvmp_code_index(MPI_SEND_CODE)].calls, 0u);
    // Peer entries are shifted by one, so entry 4 belongs to world rank 3, the receiver above.
    EXPECT_EQ(qvmp_instr_state_rec.peers[4].half[0].messages, 0);
    // This report replaces the file and comes from the cleared records, which is why the send has
    // gone from it.
    ASSERT_EQ(qvmp_instrument_snapshot(0), 0);
    EXPECT_EQ(read_all(path).find("MPI_Send"), std::string::npos);
    EXPECT_NE(read_all(path).find("no message is sent out from this rank"), std::string::npos);
}

TEST_F(InstrSnapshot, NoClobberAndNoProfile) {
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the snapshot looks for the file.
        std::ofstream(path) << "keep\n";
    }
    instr_noclobber = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_instrument_snapshot(0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    char host[256] = "";
    // One byte is held back because gethostname need not terminate a name it cuts; the array's
    // last zero then ends it.
    gethostname(host, sizeof host - 1);
    EXPECT_NE(err.find("MPI_INSTR: Output file already exists"), std::string::npos);
    EXPECT_NE(err.find("File: " + std::string(host) + ":" + path), std::string::npos);
    EXPECT_EQ(read_all(path), "keep\n");
    // The old file is removed so that the access check below can show that no new one was written.
    unlink(path.c_str());
    qvmp_instrument_configured = 0;
    // Without a configured profile the snapshot succeeds and does nothing, so a caller need not
    // test for it first.
    EXPECT_EQ(qvmp_instrument_snapshot(0), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

} // namespace
