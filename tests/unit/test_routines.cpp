// Routine codes, classes and the lookups over the routine table.
#include "qvmp/routines.h"
#include "qvmp_codes.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Checks the routine table in both directions, name to code and code to name, and walks its rows
// to check their layout. A code carries the row index from bit 16 up, flag bits above that and a
// class digit just above the low 12 bits, which stay zero: 0x10b3000 is row 0x10b (267), class 3.
// The expected codes and counts are written out here, so a change to the table must be matched in
// them.
struct CodeCase {
    const char *name;
    int code;
};

// Codes given as examples, and one row of every class and flag combination.
const CodeCase kCodes[] = {
    {"MPI_Send", 0x5f0000},        {"MPI_Allreduce", 0x81000},
    {"MPI_Win_create", 0x10b3000}, {"MPI_Test", 0x66a0000},
    {"MPI_Comm_accept", 0x92c5000}, {"MPI_Comm_connect", 0x8a35000},
    {"MPI_Isend", 0x24c0000},      {"MPI_Test_cancelled", 0x6d0000},
    {"MPI_Wait", 0x7b0000},        {"MPI_Init", 0x481000},
    {"MPI_Init_thread", 0xea1000}, {"MPI_Finalize", 0x2d1000},
    {"MPI_Comm_dup", 0x1d1000},    {"MPI_Reduce_scatter_block", 0x1511000},
    {"MPIQV_LP_Bcast", 0x1461000}, {"MPI_Put", 0xef2000},
    {"MPI_Open_port", 0xec4000},   {"MPI_Comm_spawn", 0xb05000},
    {"MPI_Initialized", 0x30000},  {"MPI_Get_version", 0x880000},
};

TEST(RoutineTable, CodesOfNamedRoutines) {
    for (const auto &c : kCodes) {
        EXPECT_EQ(qvmp_mpiname_lookup(c.name), c.code) << c.name;
        EXPECT_EQ(std::string(qvmp_mpiname(c.code)), c.name);
    }
    EXPECT_EQ(MPI_SEND_CODE, 0x5f0000);
    EXPECT_EQ(MPI_TESTSOME_CODE, 0x66e0000);
}

TEST(RoutineTable, ClassCounts) {
    int per_class[16] = {};
    int starts = 0, tests = 0;
    // Starts at 1 because row 0 is a placeholder. Each row's index must equal its position, since
    // lookups by code depend on it; class 0 is tallied but not compared.
    for (int i = 1; i < QVMP_NROUTINES; i++) {
        int code = static_cast<int>(qvmp_mpinames[i].code);
        EXPECT_EQ(qvmp_code_index(code), i);
        EXPECT_EQ(code & 0xfff, 0);
        per_class[qvmp_code_class(code)]++;
        starts += (code & QVMP_FLAG_START) != 0;
        tests += (code & QVMP_FLAG_TEST) != 0;
    }
    EXPECT_EQ(per_class[1], 32);
    EXPECT_EQ(per_class[2], 24);
    EXPECT_EQ(per_class[3], 2);
    EXPECT_EQ(per_class[4], 7);
    EXPECT_EQ(per_class[5], 5);
    EXPECT_EQ(starts, 12);
    EXPECT_EQ(tests, 4);
    qvmp_mpiname_check(); // ends the process on a mismatch
}

// A code without a row gives an empty string, not null, so callers can print the result directly.
TEST(RoutineTable, NameOfCodesWithoutRow) {
    EXPECT_STREQ(qvmp_mpiname(0), "");
    EXPECT_STREQ(qvmp_mpiname(-1), "");
    for (int index : {339, 400, 511}) EXPECT_STREQ(qvmp_mpiname(index << 16), "");
    // class and flag bits are ignored
    EXPECT_STREQ(qvmp_mpiname(0x66a0000), "MPI_Test");
    EXPECT_STREQ(qvmp_mpiname(0x6a0000), "MPI_Test");
    EXPECT_STREQ(qvmp_mpinames[0].name, "not used");
}

TEST(RoutineTable, Lookup) {
    EXPECT_EQ(qvmp_mpiname_lookup("mpi_send"), 0x5f0000);
    EXPECT_EQ(qvmp_mpiname_lookup(nullptr), -1);
    EXPECT_EQ(qvmp_mpiname_lookup("MPI_No_such_routine"), -1);
    // The longer name must not stop at the shorter one that begins it; the two still differ within
    // the 25 characters compared.
    EXPECT_EQ(qvmp_code_index(qvmp_mpiname_lookup("MPI_Dist_graph_create")), 332);
    EXPECT_EQ(qvmp_code_index(qvmp_mpiname_lookup("MPI_Dist_graph_create_adjacent")), 333);
    EXPECT_EQ(qvmp_code_index(qvmp_mpiname_lookup("MPI Signal Handler")), 330);
    EXPECT_EQ(qvmp_code_index(qvmp_mpiname_lookup("mpi break mesg")), 331);
    // only the first 25 characters count
    EXPECT_EQ(qvmp_code_index(qvmp_mpiname_lookup("MPI_Type_create_indexed_bXYZ")), 248);
}

// Row 0 is included, as its text sits in the same field.
TEST(RoutineTable, NamesFitTheirField) {
    for (int i = 0; i < QVMP_NROUTINES; i++)
        EXPECT_LE(std::string(qvmp_mpinames[i].name).size(), 30u) << i;
}

} // namespace
