// Datatype records: predefined types, constructors, life, queries, envelope
// and contents, Fortran 90 parameterised types and element counts.
#include "test_dtype_fixture.h"

#include "qvmp/alloc.h"

#include <complex.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Maker = std::function<int(MPI_Datatype *)>;

// ---- predefined records

struct PredefRow {
    MPI_Datatype type;
    const char *name;
    // size counts the data bytes and extent the distance between consecutive items, padding
    // included. extsize is checked against dt_extsize, which can differ from the native size: it
    // is 4 for MPI_LONG whatever sizeof(long) is.
    long size, extent, extsize, nelem;
    bool contig;
    // Expected dt_basic. It does not identify a record by itself, as two of the rows share code 43
    // and two share code 50.
    int code;
};

TEST_F(DtypeTest, PredefinedTypesHaveNativeSizesAndStandardNames) {
    // Lets the compiler work out the padded extent of a long and int pair, so the row holds on any
    // ABI.
    struct LI {
        long v;
        int i;
    };
    struct LDI {
        long double v;
        int i;
    };
    // MPI_SHORT_INT shows how the columns differ: 2 + 4 gives size 6, but the int must start at
    // byte 4, so the extent is 8 and the type is not contiguous. MPI_FLOAT_INT has no such gap.
    // The records given by address at the end share standard names with other records but can have
    // larger sizes, such as 8 for MPI_INTEGER.
    const PredefRow rows[] = {
        {MPI_UB, "MPI_UB", 0, 0, 0, 0, true, 1},
        {MPI_LB, "MPI_LB", 0, 0, 0, 0, true, 2},
        {MPI_PACKED, "MPI_PACKED", 1, 1, 1, 1, true, 3},
        {MPI_CHAR, "MPI_CHAR", 1, 1, 1, 1, true, 5},
        {MPI_WCHAR, "MPI_WCHAR", sizeof(wchar_t), sizeof(wchar_t), 2, 1, true, 6},
        {MPI_SHORT, "MPI_SHORT", 2, 2, 2, 1, true, 8},
        {MPI_INT, "MPI_INT", 4, 4, 4, 1, true, 9},
        {MPI_LONG_LONG, "MPI_INT8", 8, 8, 8, 1, true, 10},
        {MPI_LONG, "MPI_LONG", sizeof(long), sizeof(long), 4, 1, true, 11},
        {MPI_DOUBLE, "MPI_DOUBLE", 8, 8, 8, 1, true, 13},
        {MPI_LONG_DOUBLE, "MPI_LONG_DOUBLE", sizeof(long double), sizeof(long double), 16, 1, true, 14},
        {MPI_UNSIGNED_LONG, "MPI_UNSIGNED_LONG", sizeof(unsigned long), sizeof(unsigned long), 4, 1,
         true, 19},
        {MPI_2INT, "MPI_2INT", 8, 8, 8, 2, true, 20},
        {MPI_SHORT_INT, "MPI_SHORT_INT", 6, 8, 6, 2, false, 23},
        {MPI_LONG_INT, "MPI_LONG_INT", sizeof(long) + 4, sizeof(LI), 8, 2, false, 24},
        {MPI_FLOAT_INT, "MPI_FLOAT_INT", 8, 8, 8, 2, true, 26},
        {MPI_DOUBLE_INT, "MPI_DOUBLE_INT", 12, 16, 12, 2, false, 27},
        {MPI_LONG_DOUBLE_INT, "MPI_LONG_DOUBLE_INT", sizeof(long double) + 4, sizeof(LDI), 20, 2,
         false, 28},
        {MPI_LOGICAL, "MPI_LOGICAL", 4, 4, 4, 1, true, 30},
        {MPI_COMPLEX, "MPI_COMPLEX", 8, 8, 8, 1, true, 34},
        {MPI_REAL16, "MPI_REAL16", 16, 16, 16, 1, true, 43},
        {MPI_2DOUBLE_PRECISION, "MPI_2DOUBLE_PRECISION", 16, 16, 16, 2, true, 47},
        {MPI_AINT, "MPI_AINT", sizeof(MPI_Aint), sizeof(MPI_Aint), 8, 1, true, 51},
        {MPI_OFFSET, "MPI_OFFSET", sizeof(MPI_Offset), sizeof(MPI_Offset), 8, 1, true, 52},
        {MPI_C_BOOL, "MPI_C_BOOL", sizeof(bool), sizeof(bool), 1, 1, true, 53},
        {MPI_UINT64_T, "MPI_UINT64_T", 8, 8, 8, 1, true, 61},
        {MPI_C_COMPLEX, "MPI_C_COMPLEX", sizeof(float _Complex), sizeof(float _Complex), 8, 1, true, 62},
        {MPI_C_LONG_DOUBLE_COMPLEX, "MPI_C_LONG_DOUBLE_COMPLEX", sizeof(long double _Complex),
         sizeof(long double _Complex), 32, 1, true, 64},
        {MPI_COMPLEX8, "MPI_COMPLEX8", 8, 8, 8, 1, true, 65},
        {MPI_COMPLEX16, "MPI_COMPLEX16", 16, 16, 16, 1, true, 66},
        {MPI_COMPLEX32, "MPI_COMPLEX32", 32, 32, 32, 1, true, 67},
        {&qvmp_adinteger, "MPI_INTEGER", 8, 8, 8, 1, true, 39},
        {&qvmp_adlogical, "MPI_LOGICAL", 8, 8, 8, 1, true, 40},
        {&qvmp_addoubleprec, "MPI_DOUBLE_PRECISION", 16, 16, 16, 1, true, 43},
        {&qvmp_ad2doubleprec, "MPI_2DOUBLE_PRECISION", 32, 32, 32, 2, true, 48},
        {&qvmp_ad2integer, "MPI_2INTEGER", 16, 16, 16, 2, true, 45},
        {&qvmp_2doublecomplex, "MPI_2DOUBLE_COMPLEX", 32, 32, 32, 2, true, 50},
        {&qvmp_ad2complex, "MPI_2COMPLEX", 32, 32, 32, 2, true, 50},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        MPI_Datatype t = r.type;
        EXPECT_EQ(t->dt_size, r.size);
        EXPECT_EQ(extent(t), r.extent);
        EXPECT_EQ(t->dt_extsize, r.extsize);
        EXPECT_EQ(t->dt_nelem, r.nelem);
        EXPECT_EQ(contiguous(t), r.contig);
        EXPECT_EQ(t->dt_basic, r.code);
        // Only a lower bound, because pair types hold further references to the types they are
        // built from.
        EXPECT_GE(t->dt_refcount, 1);
        // Masking first keeps other bits, such as the sticky bounds of MPI_UB and MPI_LB, out of
        // the comparison.
        EXPECT_EQ(t->dt_flags & (QVMP_DT_PREDEF | QVMP_DT_COMMITTED | QVMP_DT_NAMED), 0x405);
        char name[MPI_MAX_OBJECT_NAME];
        int len = -1;
        ASSERT_EQ(TMPI_Type_get_name(t, name, &len), 0);
        EXPECT_STREQ(name, r.name);
        EXPECT_EQ(len, static_cast<int>(std::strlen(r.name)));
        int ni, na, nd, comb;
        ASSERT_EQ(TMPI_Type_get_envelope(t, &ni, &na, &nd, &comb), 0);
        EXPECT_EQ(comb, MPI_COMBINER_NAMED);
    }
    EXPECT_EQ(MPI_UB->dt_flags & QVMP_DT_STICKY_UB, QVMP_DT_STICKY_UB);
    EXPECT_EQ(MPI_LB->dt_flags & QVMP_DT_STICKY_LB, QVMP_DT_STICKY_LB);
    EXPECT_EQ(MPI_UB->dt_align, 1);
    // complex values align as their parts
    EXPECT_EQ(MPI_C_DOUBLE_COMPLEX->dt_align, static_cast<int>(alignof(double _Complex)));
}

// ---- constructors

struct Geometry {
    const char *what;
    // Builds the type into its argument and returns the constructor's code, so the loop can treat
    // all rows alike.
    Maker make;
    // lb and ub are the bounds that set the extent, ub - lb. The true values cover only the bytes
    // that hold data, so padding, bound markers and resizing leave them alone.
    long size, lb, ub, true_lb, true_extent, nelem;
    bool contig;
};

// Data at bytes 0 to 3 inside bounds -2 to 6. It is used both as a row of its own and as the old
// type of a contiguous type.
int resized_int(MPI_Datatype *t) { return TMPI_Type_create_resized(MPI_INT, -2, 8, t); }

TEST_F(DtypeTest, ConstructorsComputeSizesBoundsAndContiguity) {
    // In the vector rows the stride counts items of the old type. With stride 3 the last block
    // starts at 2 * 3 * 4 = 24 and ends at 32; with stride -3 the blocks start at 0, -12 and -24,
    // giving bounds -24 and 8. Blocks of length 0 still move the upper bound to 16, though they
    // carry no data.
    const std::vector<Geometry> rows = {
        {"struct int@0 char@4",
         [](MPI_Datatype *t) {
             // The data ends at byte 5, and the upper bound is rounded up to the int's alignment
             // of 4, giving 8.
             int bl[2] = {1, 1};
             MPI_Aint d[2] = {0, 4};
             MPI_Datatype ty[2] = {MPI_INT, MPI_CHAR};
             return TMPI_Type_create_struct(2, bl, d, ty, t);
         },
         5, 0, 8, 0, 5, 2, false},
        {"struct int@0 char@4 ub@5",
         [](MPI_Datatype *t) {
             // The explicit MPI_UB at 5 fixes the upper bound, so no padding is added and the 5
             // data bytes fill the whole extent.
             int bl[3] = {1, 1, 1};
             MPI_Aint d[3] = {0, 4, 5};
             MPI_Datatype ty[3] = {MPI_INT, MPI_CHAR, MPI_UB};
             return TMPI_Type_struct(3, bl, d, ty, t);
         },
         5, 0, 5, 0, 5, 2, true},
        {"struct int@8",
         [](MPI_Datatype *t) {
             // Size and extent are both 4, yet the type is not expected to be contiguous, as its
             // data starts at byte 8 and not at 0.
             int bl = 1;
             MPI_Aint d = 8;
             MPI_Datatype ty = MPI_INT;
             return TMPI_Type_create_struct(1, &bl, &d, &ty, t);
         },
         4, 8, 12, 8, 4, 1, false},
        {"vector 3x2 stride 2", [](MPI_Datatype *t) { return TMPI_Type_vector(3, 2, 2, MPI_INT, t); },
         24, 0, 24, 0, 24, 6, true},
        {"vector 3x2 stride 3", [](MPI_Datatype *t) { return TMPI_Type_vector(3, 2, 3, MPI_INT, t); },
         24, 0, 32, 0, 32, 6, false},
        {"vector 3x2 stride -3", [](MPI_Datatype *t) { return TMPI_Type_vector(3, 2, -3, MPI_INT, t); },
         24, -24, 8, -24, 32, 6, false},
        {"vector 3x0 stride 2", [](MPI_Datatype *t) { return TMPI_Type_vector(3, 0, 2, MPI_INT, t); },
         0, 0, 16, 0, 16, 0, false},
        {"hvector 2x1 stride 4", [](MPI_Datatype *t) { return TMPI_Type_hvector(2, 1, 4, MPI_INT, t); },
         8, 0, 8, 0, 8, 2, true},
        {"hvector 2x1 stride 8",
         [](MPI_Datatype *t) { return TMPI_Type_create_hvector(2, 1, 8, MPI_INT, t); }, 8, 0, 12, 0,
         12, 2, false},
        {"contiguous 0 of ub", [](MPI_Datatype *t) { return TMPI_Type_contiguous(0, MPI_UB, t); }, 0,
         0, 0, 0, 0, 0, true},
        {"contiguous 5 of double", [](MPI_Datatype *t) { return TMPI_Type_contiguous(5, MPI_DOUBLE, t); },
         40, 0, 40, 0, 40, 5, true},
        {"indexed one empty block",
         [](MPI_Datatype *t) {
             // The displacement of an empty block has no effect: with d = 3 both bounds still stay
             // at 0.
             int bl = 0, d = 3;
             return TMPI_Type_indexed(1, &bl, &d, MPI_INT, t);
         },
         0, 0, 0, 0, 0, 0, true},
        {"indexed {2@1, 1@0}",
         [](MPI_Datatype *t) {
             // The blocks cover bytes 0 to 11 without a hole, but the one at byte 4 comes first.
             // Data out of address order does not count as contiguous.
             int bl[2] = {2, 1}, d[2] = {1, 0};
             return TMPI_Type_indexed(2, bl, d, MPI_INT, t);
         },
         12, 0, 12, 0, 12, 3, false},
        {"indexed block 3x2 at 0,3,6",
         [](MPI_Datatype *t) {
             // Displacements count shorts, so the blocks start at bytes 0, 6 and 12 and hold 4
             // bytes each: 12 bytes of data in an extent of 16.
             int d[3] = {0, 3, 6};
             return TMPI_Type_create_indexed_block(3, 2, d, MPI_SHORT, t);
         },
         12, 0, 16, 0, 16, 6, false},
        {"hindexed doubles at 16, 0",
         [](MPI_Datatype *t) {
             // Displacements are in bytes here. The double at 16 comes before the two at 0, so
             // again the range is full but out of order.
             int bl[2] = {1, 2};
             MPI_Aint d[2] = {16, 0};
             return TMPI_Type_hindexed(2, bl, d, MPI_DOUBLE, t);
         },
         24, 0, 24, 0, 24, 3, false},
        {"struct lb@-4 ub@12",
         [](MPI_Datatype *t) {
             // Markers alone set the bounds to -4 and 12 without adding data, so size, element
             // count and true extent stay 0.
             int bl[2] = {1, 1};
             MPI_Aint d[2] = {-4, 12};
             MPI_Datatype ty[2] = {MPI_LB, MPI_UB};
             return TMPI_Type_struct(2, bl, d, ty, t);
         },
         0, -4, 12, -4, 0, 0, true},
        {"resized int lb -2 extent 8", resized_int, 4, -2, 6, 0, 4, 1, false},
        {"resized int lb 0 extent 4",
         [](MPI_Datatype *t) { return TMPI_Type_create_resized(MPI_INT, 0, 4, t); }, 4, 0, 4, 0, 4, 1,
         true},
        {"contiguous 2 of resized",
         [](MPI_Datatype *t) {
             // The items lie 8 bytes apart, the resized extent, so the bounds are -2 and -2 + 16 =
             // 14. The data sits at bytes 0 to 3 and 8 to 11, a true extent of 12.
             MPI_Datatype r;
             if (int rc = resized_int(&r)) return rc;
             int rc = TMPI_Type_contiguous(2, r, t);
             // Gives up only this handle. The contiguous type holds its own reference to r, so the
             // checks that follow can still use it.
             TMPI_Type_free(&r);
             return rc;
         },
         8, -2, 14, 0, 12, 2, false},
        {"struct of no blocks",
         [](MPI_Datatype *t) { return TMPI_Type_create_struct(0, nullptr, nullptr, nullptr, t); }, 0,
         0, 0, 0, 0, 0, true},
        {"struct double@0 char@8 pads to 16",
         [](MPI_Datatype *t) {
             // The data ends at 9, and the double's alignment of 8 rounds the upper bound up to
             // 16, while the true extent stays 9.
             int bl[2] = {1, 1};
             MPI_Aint d[2] = {0, 8};
             MPI_Datatype ty[2] = {MPI_DOUBLE, MPI_CHAR};
             return TMPI_Type_create_struct(2, bl, d, ty, t);
         },
         9, 0, 16, 0, 9, 2, false},
        {"dup of vector",
         [](MPI_Datatype *t) {
             // The doubles sit at bytes 0 and 24, so the bounds are 0 and 32. The duplicate must
             // keep them after the vector's handle is freed.
             MPI_Datatype v;
             if (int rc = TMPI_Type_vector(2, 1, 3, MPI_DOUBLE, &v)) return rc;
             int rc = TMPI_Type_dup(v, t);
             TMPI_Type_free(&v);
             return rc;
         },
         16, 0, 32, 0, 32, 2, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        MPI_Datatype t = nullptr;
        ASSERT_EQ(r.make(&t), 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->dt_size, r.size);
        EXPECT_EQ(t->dt_lb, r.lb);
        EXPECT_EQ(t->dt_ub, r.ub);
        EXPECT_EQ(t->dt_dev->dev_true_lb, r.true_lb);
        EXPECT_EQ(true_extent(t), r.true_extent);
        EXPECT_EQ(t->dt_nelem, r.nelem);
        EXPECT_EQ(contiguous(t), r.contig);
        // Constructing a type does not commit it; that takes a call of TMPI_Type_commit.
        EXPECT_EQ(t->dt_flags & QVMP_DT_COMMITTED, 0);
        // The query routines read the same values.
        MPI_Aint lb, ext, tlb, text;
        int size;
        ASSERT_EQ(TMPI_Type_get_extent(t, &lb, &ext), 0);
        ASSERT_EQ(TMPI_Type_get_true_extent(t, &tlb, &text), 0);
        ASSERT_EQ(TMPI_Type_size(t, &size), 0);
        EXPECT_EQ(lb, r.lb);
        EXPECT_EQ(ext, r.ub - r.lb);
        EXPECT_EQ(tlb, r.true_lb);
        EXPECT_EQ(text, r.true_extent);
        EXPECT_EQ(size, r.size);
        free_type(t);
    }
}

TEST_F(DtypeTest, StickyBoundsAndAlignment) {
    MPI_Datatype ub0 = nullptr;
    // The sticky upper bound passes to the new type even though a count of 0 takes no item of
    // MPI_UB.
    ASSERT_EQ(TMPI_Type_contiguous(0, MPI_UB, &ub0), 0);
    EXPECT_TRUE(ub0->dt_flags & QVMP_DT_STICKY_UB);
    free_type(ub0);
    int bl[2] = {1, 1};
    MPI_Aint d[2] = {0, 4};
    MPI_Datatype ty[2] = {MPI_INT, MPI_CHAR};
    MPI_Datatype s = nullptr;
    ASSERT_EQ(TMPI_Type_create_struct(2, bl, d, ty, &s), 0);
    // The struct takes the strictest alignment among its members, here the int's 4 over the char's
    // 1.
    EXPECT_EQ(s->dt_align, 4);
    EXPECT_EQ(s->dt_depth, 2);
    free_type(s);
}

// ---- bad arguments

struct BadCall {
    const char *what;
    // Value given to qvmp_checkerr before the call. Rows with false expect the refusal even when
    // that setting is off.
    bool checking;
    std::function<int()> call;
    int code;
};

TEST_F(DtypeTest, BadArgumentsGiveTheirCodesAndNoType) {
    // Static, so the lambdas without a capture list can name it too.
    static MPI_Datatype out = nullptr;
    // Only the second block length is negative, so a check that looked at the first entry alone
    // would miss it.
    int bl[2] = {1, -1}, disp[2] = {0, 1};
    MPI_Aint adisp[2] = {0, 8};
    MPI_Datatype types[2] = {MPI_INT, nullptr};
    const std::vector<BadCall> rows = {
        {"vector negative block", true, [] { return TMPI_Type_vector(2, -1, 1, MPI_INT, &out); },
         QVMP_ERR_ARG},
        {"hvector negative block", false, [] { return TMPI_Type_hvector(2, -1, 1, MPI_INT, &out); },
         QVMP_ERR_ARG},
        {"indexed negative block", true,
         [&] { return TMPI_Type_indexed(2, bl, disp, MPI_INT, &out); }, QVMP_ERR_ARG_NEG_BLOCK},
        {"indexed negative count", false,
         [&] { return TMPI_Type_indexed(-1, bl, disp, MPI_INT, &out); }, QVMP_ERR_COUNT_NEG},
        {"indexed null arrays", false,
         [&] { return TMPI_Type_indexed(2, nullptr, disp, MPI_INT, &out); }, QVMP_ERR_ARG_NULL},
        {"struct null block lengths", true,
         [&] { return TMPI_Type_struct(2, nullptr, adisp, types, &out); }, QVMP_ERR_ARG_NULL},
        {"struct null type", false,
         [&] {
             // Valid block lengths leave the null second type as the only error in this call.
             int ok[2] = {1, 1};
             return TMPI_Type_create_struct(2, ok, adisp, types, &out);
         },
         QVMP_ERR_TYPE_NULL},
        {"contiguous negative count", false, [] { return TMPI_Type_contiguous(-3, MPI_INT, &out); },
         QVMP_ERR_COUNT_NEG},
        {"contiguous null oldtype", false, [] { return TMPI_Type_contiguous(3, nullptr, &out); },
         QVMP_ERR_TYPE_NULL},
        {"contiguous null newtype", false, [] { return TMPI_Type_contiguous(3, MPI_INT, nullptr); },
         QVMP_ERR_ARG_NULL},
        {"indexed block negative block", false,
         [&] { return TMPI_Type_create_indexed_block(2, -2, disp, MPI_INT, &out); },
         QVMP_ERR_ARG_NEG_BLOCK},
        {"resized negative extent", true,
         [] { return TMPI_Type_create_resized(MPI_INT, 0, -4, &out); }, QVMP_ERR_ARG},
        {"contiguous size overflow", false,
         [] {
             // 2^40 doubles take 2^43 bytes, which still fits. Taking 2^30 of those would need
             // 2^73 bytes, more than a 64-bit size holds, so the second constructor must refuse.
             // The -1 tells a failed first step from the expected code.
             MPI_Datatype big = nullptr;
             if (TMPI_LONG_Type_contiguous(1L << 40, MPI_DOUBLE, &big)) return -1;
             int rc = TMPI_LONG_Type_contiguous(1L << 30, big, &out);
             TMPI_Type_free(&big);
             return rc;
         },
         QVMP_ERR_ARG},
        {"commit null pointer", false, [] { return TMPI_Type_commit(nullptr); }, QVMP_ERR_ARG_NULL},
        {"size null result", false, [] { return TMPI_Type_size(MPI_INT, nullptr); },
         QVMP_ERR_ARG_NULL},
        {"extent of null", false,
         [] {
             MPI_Aint e;
             return TMPI_Type_extent(nullptr, &e);
         },
         QVMP_ERR_TYPE_NULL},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        qvmp_checkerr = r.checking;
        // Cleared before each call, so the check below sees whether a refused constructor stored a
        // type all the same.
        out = nullptr;
        EXPECT_EQ(r.call(), r.code);
        EXPECT_EQ(out, nullptr);
    }
}

// ---- commit, dup, free and references

TEST_F(DtypeTest, FreeDropsReferencesDownTheTree) {
    // Compared as a difference, because predefined pair types hold references to MPI_INT as well.
    const int int_refs = MPI_INT->dt_refcount;
    MPI_Datatype v = nullptr, c = nullptr;
    ASSERT_EQ(TMPI_Type_vector(3, 1, 2, MPI_INT, &v), 0);
    EXPECT_EQ(MPI_INT->dt_refcount, int_refs + 1);
    ASSERT_EQ(TMPI_Type_contiguous(2, v, &c), 0);
    // One reference belongs to the user's handle and one to the contiguous type built on it.
    EXPECT_EQ(v->dt_refcount, 2);
    // freeing the inner type leaves it alive for the outer one
    MPI_Datatype vh = v;
    // The free sets the handle it is given to MPI_DATATYPE_NULL. Passing a copy keeps v usable for
    // looking at the record, which c still holds.
    ASSERT_EQ(TMPI_Type_free(&vh), 0);
    EXPECT_EQ(vh, MPI_DATATYPE_NULL);
    EXPECT_EQ(v->dt_refcount, 1);
    EXPECT_EQ(c->dt_size, 24);
    // Releasing c drops the last reference to v, and that in turn drops v's reference to MPI_INT.
    // From here on v must not be read.
    ASSERT_EQ(TMPI_Type_free(&c), 0);
    EXPECT_EQ(MPI_INT->dt_refcount, int_refs);
}

TEST_F(DtypeTest, PredefinedTypesAreNeverFreed) {
    for (int checking : {0, 1}) {
        qvmp_checkerr = checking;
        MPI_Datatype t = MPI_INT;
        EXPECT_EQ(TMPI_Type_free(&t), QVMP_ERR_TYPE);
        EXPECT_EQ(t, MPI_INT);
        t = MPI_SHORT_INT;
        EXPECT_EQ(TMPI_Type_free(&t), QVMP_ERR_TYPE);
        EXPECT_EQ(t, MPI_SHORT_INT);
        t = nullptr;
        // A null handle gives the same code as a predefined type here, not the QVMP_ERR_TYPE_NULL
        // that the constructors and queries return.
        EXPECT_EQ(TMPI_Type_free(&t), QVMP_ERR_TYPE);
    }
    EXPECT_EQ(MPI_SHORT_INT->dt_size, 6);
    // an unbalanced release cannot take a predefined record apart
    ASSERT_EQ(MPI_DOUBLE_INT->dt_refcount, 1);
    // The count is 1, so an ordinary release would bring it to 0 and take the record apart. The
    // call must refuse and leave the count as it was.
    EXPECT_EQ(qvmp_dtype_release(MPI_DOUBLE_INT), QVMP_ERR_TYPE);
    EXPECT_EQ(MPI_DOUBLE_INT->dt_refcount, 1);
    EXPECT_EQ(MPI_DOUBLE_INT->dt_size, 12);
}

TEST_F(DtypeTest, CommitDupAndResizedFlags) {
    MPI_Datatype v = nullptr, d1 = nullptr, d2 = nullptr;
    ASSERT_EQ(TMPI_Type_vector(2, 2, 3, MPI_INT, &v), 0);
    ASSERT_EQ(TMPI_Type_dup(v, &d1), 0);
    // A duplicate takes over the commit state of its source at the moment of the call, so d1 is
    // uncommitted and d2, made after the commit, is committed.
    EXPECT_EQ(d1->dt_flags & QVMP_DT_COMMITTED, 0);
    ASSERT_EQ(TMPI_Type_commit(&v), 0);
    // Committing a type that is already committed succeeds and changes nothing that is checked
    // here.
    ASSERT_EQ(TMPI_Type_commit(&v), 0);
    EXPECT_TRUE(v->dt_flags & QVMP_DT_COMMITTED);
    ASSERT_EQ(TMPI_Type_dup(v, &d2), 0);
    EXPECT_TRUE(d2->dt_flags & QVMP_DT_COMMITTED);
    EXPECT_TRUE(d2->dt_flags & QVMP_DT_DUP);
    EXPECT_EQ(d2->dt_size, v->dt_size);
    EXPECT_EQ(extent(d2), extent(v));
    free_type(d1);
    free_type(d2);
    free_type(v);
}

// ---- names

TEST_F(DtypeTest, NamesAreCutTo63Characters) {
    MPI_Datatype t = nullptr;
    ASSERT_EQ(TMPI_Type_contiguous(2, MPI_INT, &t), 0);
    char name[MPI_MAX_OBJECT_NAME];
    int len = -1;
    ASSERT_EQ(TMPI_Type_get_name(t, name, &len), 0);
    // A derived type starts with an empty name, which is returned as a success with length 0.
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(name, "");
    // Seven characters over the limit: setting the name still succeeds, and the tail is dropped
    // without an error.
    std::string longname(70, 'x');
    ASSERT_EQ(TMPI_Type_set_name(t, longname.c_str()), 0);
    ASSERT_EQ(TMPI_Type_get_name(t, name, &len), 0);
    EXPECT_EQ(len, 63);
    EXPECT_EQ(std::string(name), longname.substr(0, 63));
    EXPECT_EQ(TMPI_Type_set_name(t, nullptr), QVMP_ERR_ARG_NULL);
    EXPECT_EQ(TMPI_Type_get_name(nullptr, name, &len), QVMP_ERR_TYPE_NULL);
    free_type(t);
}

// ---- envelope and contents

struct EnvelopeRow {
    const char *what;
    Maker make;
    // Numbers of integers, addresses and datatypes that the envelope reports. They are also the
    // array sizes passed when the contents are read.
    int ni, na, nd, combiner;
    std::vector<int> ints;
    std::vector<MPI_Aint> addrs;
};

TEST_F(DtypeTest, EnvelopeAndContentsReturnTheConstructionArguments) {
    const std::vector<EnvelopeRow> rows = {
        {"contiguous", [](MPI_Datatype *t) { return TMPI_Type_contiguous(7, MPI_INT, t); }, 1, 0, 1,
         MPI_COMBINER_CONTIGUOUS, {7}, {}},
        {"vector", [](MPI_Datatype *t) { return TMPI_Type_vector(3, 2, -4, MPI_INT, t); }, 3, 0, 1,
         MPI_COMBINER_VECTOR, {3, 2, -4}, {}},
        {"hvector", [](MPI_Datatype *t) { return TMPI_Type_hvector(3, 2, 40, MPI_INT, t); }, 2, 1, 1,
         MPI_COMBINER_HVECTOR, {3, 2}, {40}},
        {"create_hvector",
         [](MPI_Datatype *t) { return TMPI_Type_create_hvector(3, 2, 40, MPI_INT, t); }, 2, 1, 1,
         MPI_COMBINER_HVECTOR, {3, 2}, {40}},
        {"indexed",
         [](MPI_Datatype *t) {
             // The integers come back as the count, then the block lengths, then the
             // displacements: 1 + 3 + 3 = 7.
             int bl[3] = {1, 2, 3}, d[3] = {10, 20, 30};
             return TMPI_Type_indexed(3, bl, d, MPI_INT, t);
         },
         7, 0, 1, MPI_COMBINER_INDEXED, {3, 1, 2, 3, 10, 20, 30}, {}},
        {"indexed block",
         [](MPI_Datatype *t) {
             // The single block length is stored once after the count, so three displacements give
             // 1 + 1 + 3 = 5 integers.
             int d[3] = {5, 0, 9};
             return TMPI_Type_create_indexed_block(3, 2, d, MPI_INT, t);
         },
         5, 0, 1, MPI_COMBINER_INDEXED_BLOCK, {3, 2, 5, 0, 9}, {}},
        {"indexed block of none",
         [](MPI_Datatype *t) { return TMPI_Type_create_indexed_block(0, 4, nullptr, MPI_INT, t); },
         2, 0, 1, MPI_COMBINER_INDEXED_BLOCK, {0, 4}, {}},
        {"hindexed",
         [](MPI_Datatype *t) {
             int bl[2] = {2, 1};
             // Byte displacements go to the address array, which leaves only the count and the two
             // lengths, 3 integers.
             MPI_Aint d[2] = {64, 8};
             return TMPI_Type_create_hindexed(2, bl, d, MPI_INT, t);
         },
         3, 2, 1, MPI_COMBINER_HINDEXED, {2, 2, 1}, {64, 8}},
        {"resized", [](MPI_Datatype *t) { return TMPI_Type_create_resized(MPI_INT, -2, 8, t); }, 0,
         2, 1, MPI_COMBINER_RESIZED, {}, {-2, 8}},
        {"dup", [](MPI_Datatype *t) { return TMPI_Type_dup(MPI_INT, t); }, 0, 0, 1,
         MPI_COMBINER_DUP, {}, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        MPI_Datatype t = nullptr;
        ASSERT_EQ(r.make(&t), 0);
        int ni, na, nd, comb;
        ASSERT_EQ(TMPI_Type_get_envelope(t, &ni, &na, &nd, &comb), 0);
        EXPECT_EQ(ni, r.ni);
        EXPECT_EQ(na, r.na);
        EXPECT_EQ(nd, r.nd);
        EXPECT_EQ(comb, r.combiner);
        // Read after the type is built, so the difference below is due to reading the contents
        // alone.
        const int int_refs = MPI_INT->dt_refcount;
        // One spare entry keeps data() from being null when a count is 0, as for dup. The resize
        // below drops it before the comparison.
        std::vector<int> ints(ni + 1);
        std::vector<MPI_Aint> addrs(na + 1);
        MPI_Datatype types[2] = {};
        ASSERT_EQ(TMPI_Type_get_contents(t, ni, na, nd, ints.data(), addrs.data(), types), 0);
        ints.resize(ni);
        addrs.resize(na);
        EXPECT_EQ(ints, r.ints);
        EXPECT_EQ(addrs, r.addrs);
        EXPECT_EQ(types[0], MPI_INT);
        EXPECT_EQ(MPI_INT->dt_refcount, int_refs + 1);
        // Reading the contents adds a reference to each type it returns. TMPI_Type_free refuses a
        // predefined type, so the count is put back by hand.
        MPI_INT->dt_refcount--;
        free_type(t);
    }
}

TEST_F(DtypeTest, ContentsOfStructsAndRefusals) {
    int bl[2] = {1, 3};
    MPI_Aint d[2] = {0, 8};
    MPI_Datatype ty[2] = {MPI_DOUBLE, MPI_CHAR}, s = nullptr, v = nullptr;
    ASSERT_EQ(TMPI_Type_struct(2, bl, d, ty, &s), 0);
    int ni, na, nd, comb;
    ASSERT_EQ(TMPI_Type_get_envelope(s, &ni, &na, &nd, &comb), 0);
    EXPECT_EQ(comb, MPI_COMBINER_STRUCT);
    int ints[3];
    MPI_Aint addrs[2];
    MPI_Datatype types[2];
    // Three integers are the count and the two block lengths, so ints[2] is the length of the char
    // block.
    ASSERT_EQ(TMPI_Type_get_contents(s, 3, 2, 2, ints, addrs, types), 0);
    EXPECT_EQ(ints[0], 2);
    EXPECT_EQ(ints[2], 3);
    EXPECT_EQ(addrs[1], 8);
    EXPECT_EQ(types[1], MPI_CHAR);
    // Undoes the references that the contents call added to both predefined member types.
    MPI_DOUBLE->dt_refcount--;
    MPI_CHAR->dt_refcount--;
    free_type(s);

    // a named type has no contents; arrays smaller than the envelope are refused
    EXPECT_EQ(TMPI_Type_get_contents(MPI_INT, 0, 0, 0, nullptr, nullptr, nullptr), QVMP_ERR_TYPE);
    EXPECT_EQ(TMPI_Type_get_contents(MPI_SHORT_INT, 0, 0, 0, nullptr, nullptr, nullptr),
              QVMP_ERR_TYPE);
    ASSERT_EQ(TMPI_Type_vector(2, 1, 2, MPI_INT, &v), 0);
    // A vector's envelope has 3 integers, so room for 1 is too little and the call is refused
    // rather than cut short.
    EXPECT_EQ(TMPI_Type_get_contents(v, 1, 0, 1, ints, addrs, types), QVMP_ERR_ARG);
    EXPECT_EQ(TMPI_Type_get_contents(v, -1, 0, 1, ints, addrs, types), QVMP_ERR_ARG_NEG);
    EXPECT_EQ(TMPI_Type_get_contents(v, 3, 0, 1, nullptr, addrs, types), QVMP_ERR_ARG_NULL);
    free_type(v);
}

// ---- Fortran 90 parameterised types

TEST_F(DtypeTest, Fortran90TypesAreCachedPerParameterSet) {
    MPI_Datatype a = nullptr, b = nullptr, c = nullptr;
    // Six digits with a range of 37 still fit a 4-byte real. One more digit or one more power of
    // ten, as in the next two calls, moves the choice to 8 bytes.
    ASSERT_EQ(TMPI_Type_create_f90_real(6, 37, &a), 0);
    EXPECT_EQ(a->dt_size, 4);
    ASSERT_EQ(TMPI_Type_create_f90_real(7, 37, &a), 0);
    EXPECT_EQ(a->dt_size, 8);
    ASSERT_EQ(TMPI_Type_create_f90_real(6, 38, &a), 0);
    EXPECT_EQ(a->dt_size, 8);
    ASSERT_EQ(TMPI_Type_create_f90_real(15, MPI_UNDEFINED, &a), 0);
    ASSERT_EQ(TMPI_Type_create_f90_real(15, MPI_UNDEFINED, &b), 0);
    // Equal parameters give the same record, not just an equal one. The parameter set is the key:
    // (15, 300) below has the same size but gets another record.
    EXPECT_EQ(a, b);
    ASSERT_EQ(TMPI_Type_create_f90_real(15, 300, &c), 0);
    EXPECT_NE(a, c);
    EXPECT_EQ(c->dt_size, 8);
    // Each refused request also writes a message to stderr. It is captured to check the wording
    // and keep it out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(TMPI_Type_create_f90_real(34, 10, &a), QVMP_ERR_ARG);
    EXPECT_EQ(TMPI_Type_create_f90_complex(20, 100, &a), QVMP_ERR_ARG);
    EXPECT_EQ(TMPI_Type_create_f90_integer(19, &a), QVMP_ERR_ARG);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Either precision(34) or range(10) is not supported for real"), std::string::npos);
    EXPECT_NE(err.find("Kind 16 is not supported for complex"), std::string::npos);
    EXPECT_NE(err.find("Range(19) is not supported for integer"), std::string::npos);

    ASSERT_EQ(TMPI_Type_create_f90_real(15, 307, &a), 0);
    EXPECT_EQ(a->dt_basic, QVMP_B_REAL8);
    EXPECT_EQ(a->dt_extsize, 8);
    int ni, na, nd, comb, ints[2];
    ASSERT_EQ(TMPI_Type_get_envelope(a, &ni, &na, &nd, &comb), 0);
    EXPECT_EQ(comb, MPI_COMBINER_F90_REAL);
    // The contents are the two parameters asked for, precision and range. There is no old type, so
    // null address and type arrays are accepted with counts of 0.
    ASSERT_EQ(TMPI_Type_get_contents(a, 2, 0, 0, ints, nullptr, nullptr), 0);
    EXPECT_EQ(ints[0], 15);
    EXPECT_EQ(ints[1], 307);
    // committed from the start, never freed
    EXPECT_TRUE(a->dt_flags & QVMP_DT_COMMITTED);
    MPI_Datatype h = a;
    EXPECT_EQ(TMPI_Type_free(&h), QVMP_ERR_TYPE);

    // All 9-digit numbers fit in 4 bytes, whose largest value is 2147483647. Ten digits do not, so
    // the next call gives 8 bytes.
    ASSERT_EQ(TMPI_Type_create_f90_integer(9, &a), 0);
    EXPECT_EQ(a->dt_size, 4);
    ASSERT_EQ(TMPI_Type_create_f90_integer(10, &a), 0);
    EXPECT_EQ(a->dt_size, 8);
    ASSERT_EQ(TMPI_Type_get_envelope(a, &ni, &na, &nd, &comb), 0);
    EXPECT_EQ(comb, MPI_COMBINER_F90_INTEGER);
    ASSERT_EQ(TMPI_Type_create_f90_complex(6, 30, &a), 0);
    // The size covers both parts, each a 4-byte real.
    EXPECT_EQ(a->dt_size, 8);
    EXPECT_EQ(a->dt_basic, QVMP_B_COMPLEX);
}

TEST_F(DtypeTest, MatchSizeGivesPredefinedTypes) {
    struct Row {
        int cls, size;
        // Null marks a class and size pair with no matching type, for which the call must return
        // QVMP_ERR_ARG and leave t null.
        MPI_Datatype expect;
    } rows[] = {
        {MPI_TYPECLASS_INTEGER, 1, MPI_INTEGER1}, {MPI_TYPECLASS_INTEGER, 8, MPI_INTEGER8},
        {MPI_TYPECLASS_REAL, 4, MPI_REAL4},       {MPI_TYPECLASS_REAL, 16, MPI_REAL16},
        {MPI_TYPECLASS_COMPLEX, 8, MPI_COMPLEX},  {MPI_TYPECLASS_COMPLEX, 16, MPI_DOUBLE_COMPLEX},
        {MPI_TYPECLASS_COMPLEX, 32, MPI_COMPLEX32},
        {MPI_TYPECLASS_INTEGER, 3, nullptr},      {MPI_TYPECLASS_COMPLEX, 4, nullptr},
        {99, 4, nullptr},
    };
    for (const auto &r : rows) {
        MPI_Datatype t = nullptr;
        int rc = TMPI_Type_match_size(r.cls, r.size, &t);
        EXPECT_EQ(rc, r.expect ? 0 : QVMP_ERR_ARG) << r.cls << " " << r.size;
        EXPECT_EQ(t, r.expect);
        if (t) {
            EXPECT_EQ(t->dt_size, r.size);
        }
    }
}

// ---- element counts and buffer sizes

TEST_F(DtypeTest, ElementCountsOfPartialItems) {
    MPI_Datatype s = nullptr, v = nullptr, c = nullptr;
    int bl[2] = {1, 1};
    MPI_Aint d[2] = {0, 8};
    MPI_Datatype ty[2] = {MPI_INT, MPI_DOUBLE};
    // One item holds an int at 0 and a double at 8, so 12 data bytes. The gap between them is not
    // part of any byte count below.
    ASSERT_EQ(TMPI_Type_create_struct(2, bl, d, ty, &s), 0);
    ASSERT_EQ(TMPI_Type_vector(3, 1, 2, MPI_2INT, &v), 0);
    ASSERT_EQ(TMPI_Type_contiguous(3, MPI_2INT, &c), 0);
    struct Row {
        long bytes;
        MPI_Datatype t;
        // Basic elements covered by that many data bytes, or MPI_UNDEFINED if the count ends
        // inside an element. For s, 4 bytes are just the int, while 8 bytes stop halfway through
        // the double.
        long elems;
    } rows[] = {
        {8, MPI_INT, 2}, {6, MPI_INT, MPI_UNDEFINED}, {0, MPI_INT, 0}, {4, s, 1},
        {8, s, MPI_UNDEFINED}, {0, s, 0}, {12, v, 3}, {10, v, MPI_UNDEFINED},
        {6, MPI_SHORT_INT, 2}, {2, MPI_SHORT_INT, 1}, {1, MPI_UB, MPI_UNDEFINED},
    };
    for (const auto &r : rows) EXPECT_EQ(qvmp_dtype_bytes2elems(r.bytes, r.t), r.elems) << r.bytes;
    // Elements are the ints inside the pairs, not the pairs, so 3 of them take 12 bytes and end in
    // the middle of the second pair.
    EXPECT_EQ(qvmp_dtype_elems2bytes(3, c), 12);
    EXPECT_EQ(qvmp_dtype_elems2bytes(1, s), 4);
    // The sizes are added in type order, 4 for the int and 8 for the double, without the gap.
    EXPECT_EQ(qvmp_dtype_elems2bytes(2, s), 12);
    EXPECT_EQ(qvmp_dtype_elems2bytes(5, MPI_INT), 20);
    free_type(s);
    free_type(v);
    free_type(c);
}

TEST_F(DtypeTest, ScratchBufferSpansEveryItem) {
    long span = 0, off = 0;
    qvmp_long_dtbufsize(10, MPI_DOUBLE, &span, &off);
    EXPECT_EQ(span, 80);
    EXPECT_EQ(off, 0);
    // data at bytes -8..7 of an item of extent 16 starting at -8
    MPI_Datatype two = nullptr, r = nullptr, neg = nullptr;
    int bl[2] = {1, 1};
    MPI_Aint d[2] = {-8, 0};
    MPI_Datatype ty[2] = {MPI_DOUBLE, MPI_DOUBLE};
    ASSERT_EQ(TMPI_Type_create_struct(2, bl, d, ty, &two), 0);
    ASSERT_EQ(TMPI_Type_create_resized(two, -8, 16, &r), 0);
    // Items start 16 bytes apart, so the data of three runs from -8 to 39, a span of 48. The
    // offset of 8 is what has to be added to a buffer's start to bring the lowest byte to 0.
    qvmp_long_dtbufsize(3, r, &span, &off);
    EXPECT_EQ(span, 48);
    EXPECT_EQ(off, 8);
    // A negative extent places later items at lower addresses: they start at 0, -16 and -32. The
    // data runs from -32 to 7, so the span is 40 and the offset 32.
    ASSERT_EQ(TMPI_Type_create_resized(MPI_DOUBLE, 0, -16, &neg), 0);
    int ispan = 0, ioff = 0;
    qvmp_dtbufsize(3, neg, &ispan, &ioff);
    EXPECT_EQ(ispan, 40);
    EXPECT_EQ(ioff, 32);
    free_type(two);
    free_type(r);
    free_type(neg);
}

} // namespace

namespace {

// Filling the records again releases what they held and gives the same
// values; the settings that would change element codes leave LP64 alone.
TEST_F(DtypeTest, RefillingThePredefinedRecords) {
    MPI_Datatype f = nullptr;
    // Puts an entry in the cache before the refill, so the refill has something to release.
    ASSERT_EQ(TMPI_Type_create_f90_real(3, 3, &f), 0);
    setenv("MPI_LONG_ISADDRSIZE", "", 1);
    setenv("MPI_LONG_DOUBLE_IS8", "1", 1);
    ASSERT_EQ(qvmp_init_predef_types(), 0);
    // The settings matter only during the fill above, and are removed so that later tests do not
    // see them.
    unsetenv("MPI_LONG_ISADDRSIZE");
    unsetenv("MPI_LONG_DOUBLE_IS8");
    EXPECT_EQ(MPI_LONG->dt_basic, QVMP_B_LONG);
    EXPECT_EQ(MPI_LONG_DOUBLE->dt_basic, QVMP_B_LONG_DOUBLE);
    EXPECT_EQ(MPI_LONG_DOUBLE_INT->dt_basic, QVMP_B_LONG_DOUBLE_INT);
    // The first 1 is the record's own reference. A higher count would mean that the refill added
    // references without releasing the earlier ones.
    EXPECT_EQ(MPI_INT->dt_refcount, 1 + 1 + 6); // MPI_2INT and every value-and-index pair
    EXPECT_STREQ(MPI_DOUBLE_INT->dt_name, "MPI_DOUBLE_INT");
    // The device record must point back at the datatype that holds it, also after the second fill.
    EXPECT_EQ(MPI_DOUBLE_INT->dt_dev->dev_owner, MPI_DOUBLE_INT);
    // the cache starts empty again: the same parameters give a fresh record
    MPI_Datatype g = nullptr;
    ASSERT_EQ(TMPI_Type_create_f90_real(3, 3, &g), 0);
    EXPECT_EQ(g->dt_size, 4);
    EXPECT_EQ(g->dt_f90p, 3);
}

TEST_F(DtypeTest, DeviceRecordCopyKeepsItsOwnRecord) {
    qvmp_dtype a{}, b{};
    // Neither record has a device record yet, so there is nothing to copy into and the call is
    // refused.
    EXPECT_EQ(qvmp_dtype_dev_copy(&a, &b), QVMP_ERR_ARG);
    ASSERT_EQ(qvmp_dtype_dev_new(&a), 0);
    qvmp_dtype_dev *own = a.dt_dev;
    // The destination comes first. The values of MPI_DOUBLE are copied into the device record that
    // a already has, so neither that pointer nor its owner may change.
    ASSERT_EQ(qvmp_dtype_dev_copy(&a, MPI_DOUBLE), 0);
    EXPECT_EQ(a.dt_dev, own);
    EXPECT_EQ(own->dev_owner, &a);
    EXPECT_EQ(own->dev_true_ub, 8);
    EXPECT_EQ(a.dt_size, 8);
    // a lives on the stack and is never passed to a datatype free, so its device record has to be
    // released by hand.
    QVMP_FREE(own);
}

} // namespace
