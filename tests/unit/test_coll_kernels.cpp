// Reduction kernels of the predefined operators and the operator check:
// integer wrap, NaN, MAXLOC/MINLOC ties, the complex product, logical
// results, C _Bool, the three-buffer forms, and which pairs the check admits.
#include "test_comm_fixture.h"
#include "qvmp/coll_entry.h"
#include "qvmp/op.h"
#include "qvmp_codes.h"

#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>

extern "C" {
// MPI_LOGICAL results below are compared with these two variables, not with literal 1 and 0, so
// the tests follow whatever values the library holds for true and false.
extern int QVMP_F_TRUE;
extern int QVMP_F_FALSE;
}

namespace {
using commtest::Job;

// Calls a kernel the way the library's own signature wants it: count and datatype go by pointer,
// and the result lands in inout. T is only deduced from the buffers and nothing ties it to dt, so
// each caller must pass a dt whose layout matches T.
template <typename T> void run(qvmp_kernel_fn *k, const T *in, T *inout, long n, MPI_Datatype dt) {
    k(const_cast<T *>(in), inout, &n, &dt);
}

TEST(CollKernels, IntegerWrapAndCompare) {
    Job job;
    unsigned umax[1] = {UINT_MAX}, one_u[1] = {1};
    // As a signed value UINT_MAX would be -1 and lose to 1, so this holds only if the kernel
    // compares unsigned. The int case after it is the reverse: there -1 must lose.
    run(qvmp_op_max, one_u, umax, 1, MPI_UNSIGNED);
    EXPECT_EQ(umax[0], UINT_MAX);
    int a[1] = {-1}, b[1] = {1};
    run(qvmp_op_max, a, b, 1, MPI_INT);
    EXPECT_EQ(b[0], 1);
    short s_in[1] = {1}, s_io[1] = {32767};
    // 32767 + 1 = 32768, which stored back in 16 bits is -32768.
    run(qvmp_op_sum, s_in, s_io, 1, MPI_SHORT);
    EXPECT_EQ(s_io[0], -32768);
    long l_in[1] = {LONG_MAX}, l_io[1] = {2};
    run(qvmp_op_prod, l_in, l_io, 1, MPI_LONG);
    EXPECT_EQ(l_io[0], -2); // wraps at 64 bits
    signed char c_in[1] = {100}, c_io[1] = {100};
    // 100 + 100 = 200, and 200 - 256 = -56 in a signed byte.
    run(qvmp_op_sum, c_in, c_io, 1, MPI_SIGNED_CHAR);
    EXPECT_EQ(c_io[0], -56);
    unsigned long long u8_in[1] = {~0ULL}, u8_io[1] = {1};
    // Read as signed, ~0 would be -1 and win the minimum; unsigned, 1 wins.
    run(qvmp_op_min, u8_in, u8_io, 1, MPI_UNSIGNED_LONG_LONG);
    EXPECT_EQ(u8_io[0], 1ULL);
    // a count of 0 or below touches nothing
    int z[1] = {7};
    // a still holds -1, so a single element processed by mistake would turn 7 into 6.
    run(qvmp_op_sum, a, z, 0, MPI_INT);
    run(qvmp_op_sum, a, z, -3, MPI_INT);
    EXPECT_EQ(z[0], 7);
}

TEST(CollKernels, RealsAndNaN) {
    Job job;
    double nan_in[1] = {NAN}, two[1] = {2.0};
    // A comparison with NaN is false, which leaves inout as it was. The result therefore depends
    // on the side the NaN is on: in = NaN keeps 2.0, while inout = NaN stays NaN.
    run(qvmp_op_max, nan_in, two, 1, MPI_DOUBLE);
    EXPECT_EQ(two[0], 2.0);
    double two_in[1] = {2.0}, nan_io[1] = {NAN};
    run(qvmp_op_max, two_in, nan_io, 1, MPI_DOUBLE);
    EXPECT_TRUE(std::isnan(nan_io[0]));
    float f_in[5] = {1, 2, 3, 4, 5}, f_io[5] = {10, 20, 30, 40, 50};
    run(qvmp_op_sum, f_in, f_io, 5, MPI_FLOAT);
    EXPECT_EQ(f_io[4], 55.0f);
    long double ld_in[2] = {1.5L, -2}, ld_io[2] = {2, 3};
    run(qvmp_op_prod, ld_in, ld_io, 2, MPI_LONG_DOUBLE);
    EXPECT_EQ(ld_io[0], 3.0L);
    EXPECT_EQ(ld_io[1], -6.0L);
}

TEST(CollKernels, ComplexProductAndSum) {
    Job job;
    float in[2] = {3, 4}, io[2] = {1, 2}; // (1,2) x (3,4)
    // A count of 1 covers two floats. Real part 1*3 - 2*4 = -5, imaginary part 1*4 + 2*3 = 10.
    // Both need the old real part of inout: with -5 already stored, the imaginary part would come
    // out as -5*4 + 2*3 = -14.
    run(qvmp_op_prod, in, io, 1, MPI_COMPLEX);
    EXPECT_EQ(io[0], -5.0f);
    EXPECT_EQ(io[1], 10.0f);
    std::complex<double> din[1] = {{1, 1}}, dio[1] = {{2, -3}};
    run(qvmp_op_sum, din, dio, 1, MPI_C_DOUBLE_COMPLEX);
    EXPECT_EQ(dio[0], std::complex<double>(3, -2));
}

// The sized complex types: parts of 4, 8 and 16 bytes (REAL*16 is binary128).
template <typename R> void sized_complex(MPI_Datatype dt) {
    SCOPED_TRACE(dt->dt_name);
    // The ASSERT leaves this helper before any kernel runs, because a dt of another size would
    // make the kernels step through in and io wrongly.
    ASSERT_EQ(dt->dt_size, long(2 * sizeof(R)));
    EXPECT_EQ(qvmp_verify_op(MPI_SUM, dt), 0);
    EXPECT_EQ(qvmp_verify_op(MPI_PROD, dt), 0);
    // Complex numbers have no order, so the check refuses max with code 3.
    EXPECT_EQ(qvmp_verify_op(MPI_MAX, dt), 3);
    R in[4] = {3, 4, 1, -1}, io[4] = {1, 2, 0.5, 2}; // (1,2) x (3,4), (0.5,2) x (1,-1)
    // The second product is 0.5*1 - 2*(-1) = 2.5 and 0.5*(-1) + 2*1 = 1.5. All these values are
    // exact in binary, so == is a fair comparison even for float.
    run(qvmp_op_prod, in, io, 2, dt);
    EXPECT_TRUE(io[0] == R(-5) && io[1] == R(10) && io[2] == R(2.5) && io[3] == R(1.5));
    // Adds in to the products left in io by the call above, so the order matters: -5 + 3 = -2, 10
    // + 4 = 14, 2.5 + 1 = 3.5, 1.5 - 1 = 0.5.
    run(qvmp_op_sum, in, io, 2, dt);
    EXPECT_TRUE(io[0] == R(-2) && io[1] == R(14) && io[2] == R(3.5) && io[3] == R(0.5));
}

TEST(CollKernels, SizedComplexTypes) {
    Job job;
    sized_complex<float>(MPI_COMPLEX8);
    sized_complex<double>(MPI_COMPLEX16);
    sized_complex<__float128>(MPI_COMPLEX32);
}

TEST(CollKernels, Logicals) {
    Job job;
    int in[1] = {5}, io[1] = {-3};
    // Both operands are nonzero, so the result is exactly 1; a bitwise 5 & -3 would give 5.
    run(qvmp_op_land, in, io, 1, MPI_INT);
    EXPECT_EQ(io[0], 1);
    long long lin[1] = {0}, lio[1] = {0};
    run(qvmp_op_lor, lin, lio, 1, MPI_LONG_LONG);
    EXPECT_EQ(lio[0], 0);
    int flin[1] = {2}, flio[1] = {0}; // bit 0 clear in both: false
    // C truth would take 2 as true; a Fortran logical is judged by its lowest bit here.
    run(qvmp_op_lor, flin, flio, 1, MPI_LOGICAL);
    EXPECT_EQ(flio[0], QVMP_F_FALSE);
    int fxin[1] = {1}, fxio[1] = {3};
    // 1 and 3 both have bit 0 set, so both count as true though the words differ, and true xor
    // true is false.
    run(qvmp_op_lxor, fxin, fxio, 1, MPI_LOGICAL);
    EXPECT_EQ(fxio[0], QVMP_F_FALSE);
    int ftin[1] = {1}, ftio[1] = {0};
    run(qvmp_op_lor, ftin, ftio, 1, MPI_LOGICAL);
    EXPECT_EQ(ftio[0], QVMP_F_TRUE);
}

TEST(CollKernels, CBoolIsOneByte) {
    Job job;
    // four one-byte values: the kernel must read and write only four bytes
    unsigned char buf_in[8] = {1, 0, 1, 0, 0xee, 0xee, 0xee, 0xee};
    unsigned char buf_io[8] = {1, 1, 0, 0, 0xdd, 0xdd, 0xdd, 0xdd};
    // If elements were taken as 4-byte ints, a count of 4 would span 16 bytes and run past both
    // 8-byte buffers. The 0xdd bytes checked below show any write beyond the fourth element.
    run(qvmp_op_land, buf_in, buf_io, 4, MPI_C_BOOL);
    EXPECT_EQ(buf_io[0], 1);
    EXPECT_EQ(buf_io[1], 0);
    EXPECT_EQ(buf_io[2], 0);
    EXPECT_EQ(buf_io[3], 0);
    for (int i = 4; i < 8; i++) EXPECT_EQ(buf_io[i], 0xdd);
    unsigned char x_in[2] = {1, 1}, x_io[2] = {0, 1};
    run(qvmp_op_lxor, x_in, x_io, 2, MPI_C_BOOL);
    EXPECT_EQ(x_io[0], 1);
    EXPECT_EQ(x_io[1], 0);
}

TEST(CollKernels, Bitwise) {
    Job job;
    MPI_Aint a_in[1] = {0x0ff0}, a_io[1] = {0x00ff};
    run(qvmp_op_band, a_in, a_io, 1, MPI_AINT);
    EXPECT_EQ(a_io[0], 0x00f0);
    unsigned char b_in[2] = {0xf0, 0x0f}, b_io[2] = {0x3c, 0x3c};
    // 0xf0 ^ 0x3c = 0xcc and 0x0f ^ 0x3c = 0x33.
    run(qvmp_op_bxor, b_in, b_io, 2, MPI_BYTE);
    EXPECT_EQ(b_io[0], 0xcc);
    EXPECT_EQ(b_io[1], 0x33);
}

TEST(CollKernels, MaxlocMinlocTies) {
    Job job;
    int in[2] = {5, 3}, io[2] = {5, 7};
    // One MPI_2INT element is a value followed by its index. The values tie at 5, so the smaller
    // index, 3, replaces 7.
    run(qvmp_op_maxloc, in, io, 1, MPI_2INT);
    EXPECT_EQ(io[0], 5);
    EXPECT_EQ(io[1], 3);
    int in2[2] = {4, 1}, io2[2] = {5, 7};
    // 5 beats 4, so inout keeps its whole pair; the smaller index 1 counts only in a tie.
    run(qvmp_op_maxloc, in2, io2, 1, MPI_2INT);
    EXPECT_EQ(io2[0], 5);
    EXPECT_EQ(io2[1], 7);
    struct {
        double v;
        int i;
    } di_in[1] = {{1.5, 9}}, di_io[1] = {{2.0, 2}};
    // The index travels with the winning value: 1.5 is smaller than 2.0, so 9 replaces 2. The
    // struct gives the kernel the C layout of a double followed by an int.
    run(qvmp_op_minloc, di_in, di_io, 1, MPI_DOUBLE_INT);
    EXPECT_EQ(di_io[0].v, 1.5);
    EXPECT_EQ(di_io[0].i, 9);
    struct {
        long v;
        int i;
    } li_in[2] = {{-4, 8}, {9, 1}}, li_io[2] = {{-4, 3}, {2, 0}};
    // With two elements the kernel must also step over the padding after the int to reach the
    // second pair.
    run(qvmp_op_minloc, li_in, li_io, 2, MPI_LONG_INT);
    EXPECT_EQ(li_io[0].i, 3); // tie keeps the smaller index
    EXPECT_EQ(li_io[1].v, 2);
    struct {
        short v;
        int i;
    } si_in[1] = {{7, 2}}, si_io[1] = {{7, 5}};
    // Maxloc breaks ties by the smaller index too, not the larger: 2 replaces 5.
    run(qvmp_op_maxloc, si_in, si_io, 1, MPI_SHORT_INT);
    EXPECT_EQ(si_io[0].i, 2);
    // complex pairs: |(3,4)| == |(5,0)|, the smaller real index wins, imaginary 0
    float c_in[4] = {3, 4, 2, 9}, c_io[4] = {5, 0, 6, 7};
    MPI_Datatype t2c = &qvmp_2complex;
    long n = 1;
    // Both magnitudes are 5, and inout's own value (5,0) stays. The indices are compared by real
    // part, 2 against 6, and the imaginary part of the stored index becomes 0 instead of 9 or 7.
    qvmp_op_maxloc(c_in, c_io, &n, &t2c);
    EXPECT_EQ(c_io[0], 5.0f);
    EXPECT_EQ(c_io[2], 2.0f);
    EXPECT_EQ(c_io[3], 0.0f);
    // NaN keeps inout
    struct {
        float v;
        int i;
    } fn_in[1] = {{NAN, 1}}, fn_io[1] = {{2.0f, 4}};
    // NaN is neither greater than nor equal to 2.0, so there is no tie either, and the smaller
    // index 1 is not taken.
    run(qvmp_op_maxloc, fn_in, fn_io, 1, MPI_FLOAT_INT);
    EXPECT_EQ(fn_io[0].i, 4);
}

TEST(CollKernels, Replace) {
    Job job;
    double in[3] = {1, 2, 3}, io[3] = {0, 0, 0};
    run(qvmp_op_replace, in, io, 3, MPI_DOUBLE);
    EXPECT_EQ(io[2], 3.0);
    MPI_Offset o_in[1] = {77}, o_io[1] = {1};
    run(qvmp_op_replace, o_in, o_io, 1, MPI_OFFSET);
    EXPECT_EQ(o_io[0], 77);
}

TEST(CollKernels, ThreeBufferForms) {
    Job job;
    int a[2] = {1, 2}, b[2] = {10, 20}, out[2] = {0, 0};
    long n = 2;
    MPI_Datatype t = MPI_INT;
    // The result goes to out, and both inputs must come back unchanged, since the calls below
    // reuse them.
    qvmp_op_sum3(a, b, out, &n, &t);
    EXPECT_EQ(out[0], 11);
    EXPECT_EQ(out[1], 22);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(b[1], 20);
    qvmp_op_max3(a, b, out, &n, &t);
    EXPECT_EQ(out[1], 20);
    // 1 ^ 10 = 11 equals the earlier sum, but max3 has left 10 in out[0] since then, so 11 shows
    // that this call wrote it.
    qvmp_op_bxor3(a, b, out, &n, &t);
    EXPECT_EQ(out[0], 11);
    float c1[2] = {3, 4}, c2[2] = {1, 2}, co[2] = {0, 0};
    MPI_Datatype ct = MPI_COMPLEX;
    // One complex element spans both floats; leaving n at 2 would overrun the arrays.
    n = 1;
    qvmp_op_prod3(c1, c2, co, &n, &ct);
    EXPECT_EQ(co[0], -5.0f);
    EXPECT_EQ(co[1], 10.0f);
}

int user_fn_called = 0;
// Only serves as a function for TMPI_Op_create. An MPI user function takes its count as int *,
// whereas the built-in kernels take long *.
void user_fn(void *, void *, int *, MPI_Datatype *) { user_fn_called++; }

TEST(CollKernels, VerifyOp) {
    Job job;
    // The check returns 0 for an admitted pair and 3 for a refused one.
    EXPECT_EQ(qvmp_verify_op(MPI_SUM, MPI_LOGICAL), 3);
    EXPECT_EQ(qvmp_verify_op(MPI_LAND, MPI_INTEGER), 3);
    EXPECT_EQ(qvmp_verify_op(MPI_MAXLOC, MPI_INT), 3);
    EXPECT_EQ(qvmp_verify_op(MPI_SUM, MPI_CHAR), 3);
    EXPECT_EQ(qvmp_verify_op(MPI_SUM, MPI_PACKED), 3);
    // Replace only copies, so it needs no arithmetic meaning and even packed data is admitted.
    EXPECT_EQ(qvmp_verify_op(MPI_REPLACE, MPI_PACKED), 0);
    EXPECT_EQ(qvmp_verify_op(MPI_SUM, MPI_INT), 0);
    EXPECT_EQ(qvmp_verify_op(MPI_PROD, MPI_DOUBLE_COMPLEX), 0);
    EXPECT_EQ(qvmp_verify_op(MPI_MAX, MPI_COMPLEX), 3);
    EXPECT_EQ(qvmp_verify_op(MPI_BOR, MPI_BYTE), 0);
    EXPECT_EQ(qvmp_verify_op(MPI_LXOR, MPI_C_BOOL), 0);
    EXPECT_EQ(qvmp_verify_op(MPI_MINLOC, MPI_2DOUBLE_PRECISION), 0);
    MPI_Op user = nullptr;
    ASSERT_EQ(TMPI_Op_create(user_fn, 0, &user), 0);
    // A user operator is admitted for types the predefined ones refuse: MPI_CHAR here, a derived
    // type below.
    EXPECT_EQ(qvmp_verify_op(user, MPI_CHAR), 0);
    MPI_Datatype derived = nullptr;
    ASSERT_EQ(TMPI_Type_contiguous(2, MPI_INT, &derived), 0);
    EXPECT_EQ(qvmp_verify_op(MPI_MAX, derived), 3);
    EXPECT_EQ(qvmp_verify_op(user, derived), 0);
    TMPI_Type_free(&derived);
    TMPI_Op_free(&user);
    // every class, every operator: the check and the kernel agree
    struct {
        MPI_Op op;
        const char *name;
    } ops[] = {{MPI_MAX, "max"},   {MPI_MIN, "min"},   {MPI_SUM, "sum"},   {MPI_PROD, "prod"},
               {MPI_LAND, "land"}, {MPI_LOR, "lor"},   {MPI_LXOR, "lxor"}, {MPI_BAND, "band"},
               {MPI_BOR, "bor"},   {MPI_BXOR, "bxor"}, {MPI_MAXLOC, "maxloc"},
               {MPI_MINLOC, "minloc"}, {MPI_REPLACE, "replace"}};
    MPI_Datatype types[] = {MPI_INT, MPI_UNSIGNED_LONG, MPI_INTEGER8, MPI_REAL16, MPI_LOGICAL,
                            MPI_C_BOOL, MPI_C_LONG_DOUBLE_COMPLEX, MPI_BYTE, MPI_LONG_DOUBLE_INT,
                            MPI_2INTEGER, MPI_INT64_T, MPI_UINT16_T};
    for (auto &o : ops) {
        for (MPI_Datatype t2 : types) {
            if (qvmp_verify_op(o.op, t2) != 0) continue;
            // Large enough for one element of each type listed, and aligned for the 16-byte reals
            // among them.
            alignas(16) unsigned char x[64] = {}, y[64] = {};
            long one = 1;
            MPI_Datatype tt = t2;
            // No result is compared; the loop only runs the kernel of each pair the check admits.
            // The count must be a long, because the kernel reads it through long *.
            reinterpret_cast<qvmp_kernel_fn *>(o.op->fn)(x, y, &one, &tt);
            SUCCEED() << o.name;
        }
    }
}

TEST(CollKernels, DtypeClass) {
    Job job;
    EXPECT_EQ(qvmp::get_dtypeclass(MPI_PACKED), 0);
    EXPECT_EQ(qvmp::get_dtypeclass(MPI_LONG), 1);
    EXPECT_EQ(qvmp::get_dtypeclass(MPI_AINT), 2);
    EXPECT_EQ(qvmp::get_dtypeclass(MPI_REAL8), 3);
    EXPECT_EQ(qvmp::get_dtypeclass(MPI_C_BOOL), 4);
    EXPECT_EQ(qvmp::get_dtypeclass(MPI_C_COMPLEX), 5);
    EXPECT_EQ(qvmp::get_dtypeclass(MPI_BYTE), 6);
    EXPECT_EQ(qvmp::get_dtypeclass(MPI_2INT), 7);
    // -1 marks a type outside the classes. It differs from 0, the class of MPI_PACKED, so a caller
    // cannot test for zero to find an unclassified type.
    EXPECT_EQ(qvmp::get_dtypeclass(MPI_WCHAR), -1);
}

} // namespace
