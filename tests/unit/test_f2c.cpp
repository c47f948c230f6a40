// The Fortran handle table: slot allocation and release, conversions of every
// object kind, the fixed indexes, statuses and blank-padded texts.
#include "test_comm_fixture.h"
#include "qvmp/alloc.h"
#include "qvmp/info.h"
#include "qvmp/win.h"
#include "fortran_ctypes.h"
#include "qvmp_codes.h"

#include <cstring>
#include <string>
#include <vector>

namespace {
using commtest::Job;

// Records that begin with their Fortran index, as every object record does.
struct Record {
    int fidx = -1;
    int payload = 0;
};

class F2c : public ::testing::Test {
  protected:
    Job job;
    std::vector<Record> records = std::vector<Record>(300);
    int map(int i) {
        int idx = -1, err = 0;
        qvmp_f2c_map(&idx, &err, &records[static_cast<size_t>(i)], MPI_INIT_CODE, &qvmp_comm_world);
        EXPECT_EQ(err, 0);
        return idx;
    }
    void release(int i) {
        qvmp_f2c_release(records[static_cast<size_t>(i)].fidx);
        records[static_cast<size_t>(i)].fidx = -1;
    }
};

TEST_F(F2c, SlotsAreHandedOutUpwardAndHolesWaitForTheTop) {
    ASSERT_EQ(qvmp_f2c_top, -1);
    struct Step {
        char what; // 'm': map record `arg`, expecting `index`; 'r': release index `arg`
        int arg, index, top, count;
    } steps[] = {
        {'m', 0, 0, 0, 1},  {'m', 1, 1, 1, 2}, {'m', 2, 2, 2, 3},
        {'r', 1, 0, 2, 2},  // a hole below the top
        {'m', 3, 3, 3, 3},  // not reused yet: the next slot above the top
        {'m', 3, 3, 3, 3},  // a mapped record keeps its index
        {'r', 3, 0, 2, 2},  {'r', 2, 0, 0, 1}, // the top falls past the hole
        {'r', 2, 0, 0, 1},  // releasing a free slot again changes nothing
        {'r', 7, 0, 0, 1},  // nor does an index above the top
        {'r', 0, 0, -1, 0},
    };
    for (const auto &s : steps) {
        if (s.what == 'm') {
            EXPECT_EQ(map(s.arg), s.index);
        } else {
            qvmp_f2c_release(s.arg);
        }
        EXPECT_EQ(qvmp_f2c_top, s.top);
        EXPECT_EQ(qvmp_f2c_count, s.count);
        EXPECT_EQ(qvmp_f2c_size, 128);
    }
}

TEST_F(F2c, GrowthByOneHundredTwentyEightAndReuseOfTheLowestHole) {
    for (int i = 0; i < 128; i++) ASSERT_EQ(map(i), i);
    EXPECT_EQ(qvmp_f2c_size, 128);
    release(9);
    release(5);
    EXPECT_EQ(map(200), 5); // the top is at the last slot: the lowest hole goes first
    EXPECT_EQ(map(201), 9);
    EXPECT_EQ(map(202), 128); // no hole left: the 129th index grows the table
    EXPECT_EQ(qvmp_f2c_size, 256);
    EXPECT_EQ(qvmp_f2c_count, 129);
}

TEST_F(F2c, ConversionsOfEveryObjectKind) {
    qvmp_win win{};
    win.comm.fidx = -1;
    Record type;
    MPI_Info info = MPI_INFO_NULL;
    ASSERT_EQ(TMPI_Info_create(&info), 0);
    MPI_Op op = MPI_OP_NULL;
    ASSERT_EQ(TMPI_Op_create([](void *, void *, int *, MPI_Datatype *) {}, 1, &op), 0);
    MPI_Group group = MPI_GROUP_NULL;
    int ranks[] = {0};
    ASSERT_EQ(TMPI_Group_incl(qvmp_comm_world.group, 1, ranks, &group), 0);

    auto check = [](auto c2f, auto f2c, auto handle) {
        MPI_Fint i = c2f(handle);
        EXPECT_GE(i, 0);
        EXPECT_EQ(c2f(handle), i); // stable
        EXPECT_EQ(f2c(i), handle);
        EXPECT_EQ(c2f(decltype(handle){}), -1);
        EXPECT_EQ(f2c(-1), decltype(handle){});
        EXPECT_EQ(f2c(qvmp_f2c_top + 1), decltype(handle){});
    };
    check(TMPI_Comm_c2f, TMPI_Comm_f2c, MPI_COMM_SELF);
    check(TMPI_Group_c2f, TMPI_Group_f2c, group);
    check(TMPI_Op_c2f, TMPI_Op_f2c, op);
    check(TMPI_Op_c2f, TMPI_Op_f2c, MPI_MAXLOC);
    check(TMPI_Info_c2f, TMPI_Info_f2c, info);
    check(TMPI_Errhandler_c2f, TMPI_Errhandler_f2c, MPI_ERRORS_RETURN);
    check(TMPI_Win_c2f, TMPI_Win_f2c, static_cast<MPI_Win>(&win));
    check(TMPI_Type_c2f, TMPI_Type_f2c, reinterpret_cast<MPI_Datatype>(&type));

    // the free routines give the slots back: stale indexes convert to null
    MPI_Fint gi = TMPI_Group_c2f(group), oi = TMPI_Op_c2f(op), ii = TMPI_Info_c2f(info);
    ASSERT_EQ(TMPI_Group_free(&group), 0);
    ASSERT_EQ(TMPI_Op_free(&op), 0);
    ASSERT_EQ(TMPI_Info_free(&info), 0);
    EXPECT_EQ(TMPI_Group_f2c(gi), MPI_GROUP_NULL);
    EXPECT_EQ(TMPI_Op_f2c(oi), MPI_OP_NULL);
    EXPECT_EQ(TMPI_Info_f2c(ii), MPI_INFO_NULL);
}

TEST_F(F2c, RequestsUseTheirFixedIndexInTheRequestMap) {
    Record reqs[3];
    qvmp_req *map[3];
    for (int i = 0; i < 3; i++) {
        reqs[i].fidx = i;
        map[i] = reinterpret_cast<qvmp_req *>(&reqs[i]);
    }
    // the request pool's own map, given back after
    qvmp_req **pool_map = qvmp_f2c_rqmap;
    const int pool_nmap = qvmp_f2c_nrqmap;
    qvmp_f2c_rqmap = map;
    qvmp_f2c_nrqmap = 3;
    for (int i = 0; i < 3; i++) {
        MPI_Request r = reinterpret_cast<MPI_Request>(&reqs[i]);
        EXPECT_EQ(TMPI_Request_c2f(r), i);
        EXPECT_EQ(TMPI_Request_f2c(i), r);
    }
    EXPECT_EQ(TMPI_Request_c2f(MPI_REQUEST_NULL), -1);
    EXPECT_EQ(TMPI_Request_f2c(3), MPI_REQUEST_NULL);
    EXPECT_EQ(TMPI_Request_f2c(-1), MPI_REQUEST_NULL);
    MPI_Fint idx[] = {2, 7, 0};
    qvmp_req **out = qvmp_f2c_fillreqs(3, idx);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0], map[2]);
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(out[2], map[0]);
    EXPECT_EQ(qvmp_f2c_fillreqs(0, idx), reinterpret_cast<qvmp_req **>(intptr_t{-1}));
    qvmp_f2c_rqmap = pool_map;
    qvmp_f2c_nrqmap = pool_nmap;
}

TEST_F(F2c, FixedIndexesOfThePredefinedObjects) {
    int rc = qvmp_init_fortran_handles();
    struct {
        void *record;
        int index;
    } rows[] = {
        {MPI_COMM_WORLD, 0}, {MPI_COMM_SELF, 1},  {MPI_GROUP_EMPTY, 2}, {MPI_MAX, 3},
        {MPI_BAND, 8},       {MPI_LOR, 9},        {MPI_MINLOC, 14},
    };
    ASSERT_EQ(rc, 0);
    for (const auto &r : rows) EXPECT_EQ(*static_cast<int *>(r.record), r.index);
    EXPECT_EQ(TMPI_Type_c2f(MPI_INTEGER), 15);
    EXPECT_EQ(TMPI_Type_c2f(MPI_REAL16), 37);
    EXPECT_EQ(TMPI_Type_f2c(39), &qvmp_2complex);
    EXPECT_EQ(TMPI_Type_c2f(MPI_OFFSET), 42);
    EXPECT_EQ(TMPI_Errhandler_c2f(MPI_ERRORS_ARE_FATAL), 34);
    EXPECT_EQ(TMPI_Op_c2f(MPI_REPLACE), 38);
    // after the parent's slot 43, free here, the datatypes added since
    const struct {
        MPI_Datatype type;
        int index;
    } later[] = {
        {MPI_COMPLEX8, 44},   {MPI_COMPLEX32, 46},          {MPI_C_BOOL, 47},
        {MPI_INT8_T, 48},     {MPI_UINT64_T, 55},           {MPI_C_FLOAT_COMPLEX, 56},
        {MPI_C_COMPLEX, 56},  {MPI_C_LONG_DOUBLE_COMPLEX, 58},
        // then the C datatypes, in the order of mpi.h's table (mpif.h's numbers)
        {MPI_CHAR, 59},       {MPI_INT, 63},                {MPI_LONG_LONG_INT, 64},
        {MPI_LONG_LONG, 64},  {MPI_DOUBLE, 67},             {MPI_2INT, 74},
        {MPI_LONG_DOUBLE_INT, 82},
    };
    for (const auto &r : later) {
        EXPECT_EQ(TMPI_Type_c2f(r.type), r.index);
        EXPECT_EQ(TMPI_Type_f2c(r.index), r.type);
    }
    EXPECT_EQ(TMPI_Comm_f2c(43), MPI_COMM_NULL);
    EXPECT_EQ(qvmp_f2c_top, 82);
    EXPECT_EQ(qvmp_f2c_count, 82);
    EXPECT_EQ(qvmp::fortran::kFixedHandles, 83);
    EXPECT_EQ(qvmp_f_mpi_in_place, &MPI_F_IN_PLACE);
    EXPECT_EQ(qvmp_f_mpi_bottom, &MPI_F_BOTTOM);
    // a spawned job's parent takes index 43; without one, start-up fails
    qvmp_f2c_finalize();
    qvmp_mycwid = 1;
    EXPECT_EQ(qvmp_init_fortran_handles(), -1);
    qvmp_mycwid = 0;
}

TEST_F(F2c, PromotedFortranTypesFollowTheAutodoubleBits) {
    int saved = qvmp_autodouble;
    qvmp_autodouble = 1 | 4; // integer and double precision promoted
    ASSERT_EQ(qvmp_init_fortran_handles(), 0);
    EXPECT_EQ(TMPI_Type_f2c(15), &qvmp_adinteger);
    EXPECT_EQ(TMPI_Type_f2c(16), MPI_REAL);
    EXPECT_EQ(TMPI_Type_f2c(17), &qvmp_addoubleprec);
    EXPECT_EQ(TMPI_Type_f2c(27), &qvmp_ad2integer);
    EXPECT_EQ(TMPI_Type_f2c(39), &qvmp_2complex); // never promoted
    qvmp_autodouble = saved;
}

TEST(F2cStatus, BothIntegerWidths) {
    MPI_Status c{};
    c.MPI_SOURCE = -1;
    c.MPI_TAG = 17;
    c.MPI_ERROR = 14;
    c.st_cancelled = 1;
    c.st_count = 5000000000LL;
    c.st_reserved[0] = 3;
    MPI_Fint f4[8] = {};
    ASSERT_EQ(TMPI_Status_c2f(&c, f4), 0);
    EXPECT_EQ(std::memcmp(f4, &c, sizeof c), 0);
    MPI_Status back{};
    ASSERT_EQ(TMPI_Status_f2c(f4, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
    EXPECT_EQ(TMPI_Status_c2f(nullptr, f4), 0);

    long f8[8];
    for (long &e : f8) e = 99;
    qvmp_status_c2f_mode(&c, f8, 1);
    EXPECT_EQ(std::vector<long>(f8, f8 + 8),
              (std::vector<long>{-1, 17, 14, 5000000000L, 1, 99, 99, 99}));
    MPI_Status b8{};
    b8.st_reserved[1] = 7;
    qvmp_status_f2c_mode(f8, &b8, 1);
    EXPECT_EQ(b8.MPI_SOURCE, -1);
    EXPECT_EQ(b8.MPI_TAG, 17);
    EXPECT_EQ(b8.MPI_ERROR, 14);
    EXPECT_EQ(b8.st_count, 5000000000LL);
    EXPECT_EQ(b8.st_cancelled, 1);
    EXPECT_EQ(b8.st_reserved[1], 7); // the reserved words stay as they were
}

TEST(F2cStrings, StripPadAndCopies) {
    struct {
        std::string text;
        size_t offset, len;
    } cases[] = {
        {"   ", 2, 1}, {"  ab  ", 2, 2}, {"", 0, 0}, {"x", 0, 1}, {"a b ", 0, 3}, {"\tb ", 0, 2},
    };
    for (const auto &c : cases) {
        size_t n = 99;
        const char *p = qvmp_f2c_strip(c.text.data(), c.text.size(), &n);
        EXPECT_EQ(static_cast<size_t>(p - c.text.data()), c.offset) << '"' << c.text << '"';
        EXPECT_EQ(n, c.len) << '"' << c.text << '"';
    }
    char buf[8];
    std::memcpy(buf, "abc#####", 8);
    qvmp_c2f_pad(buf, 8, 3);
    EXPECT_EQ(std::string(buf, 8), "abc     ");
    qvmp_c2f_pad(buf, 8, 8); // nothing left to fill
    qvmp_c2f_strcpy("longer than eight", buf, 8);
    EXPECT_EQ(std::string(buf, 8), "longer t");
    qvmp_c2f_strcpy("hi", buf, 8);
    EXPECT_EQ(std::string(buf, 8), "hi      ");
    char *copy = qvmp_f2c_strdup("  name   ", 9);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "name");
    QVMP_FREE(copy);
}

} // namespace
