// Reduction operator records: the predefined flags, user operators, and the
// one convention by which reductions call an operator's function.
#include "test_comm_fixture.h"
#include "qvmp_codes.h"

namespace {
using commtest::bare;
using commtest::Job;

// Pins each predefined record: its exact flag word, no Fortran index yet (-1), and the kernel
// stored as its function.
TEST(PredefinedOps, Flags) {
    Job job;
    struct {
        MPI_Op op;
        unsigned flags;
        qvmp_kernel_fn *kernel;
    } rows[] = {
        {MPI_MAX, 0x14000B, qvmp_op_max},     {MPI_MIN, 0x240013, qvmp_op_min},
        {MPI_SUM, 0x340023, qvmp_op_sum},     {MPI_PROD, 0x440043, qvmp_op_prod},
        {MPI_LAND, 0x540083, qvmp_op_land},   {MPI_LOR, 0x640103, qvmp_op_lor},
        {MPI_LXOR, 0x740203, qvmp_op_lxor},   {MPI_BAND, 0x840403, qvmp_op_band},
        {MPI_BOR, 0x940803, qvmp_op_bor},     {MPI_BXOR, 0xA41003, qvmp_op_bxor},
        {MPI_MAXLOC, 0x42003, qvmp_op_maxloc}, {MPI_MINLOC, 0x44003, qvmp_op_minloc},
        {MPI_REPLACE, 0x48003, qvmp_op_replace},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.op->flags, r.flags);
        EXPECT_EQ(r.op->fidx, -1);
        EXPECT_EQ(r.op->fn, reinterpret_cast<qvmp_op_fn>(r.kernel));
        // Starts at -1, so a call that returned 0 without writing the answer would be caught.
        int commute = -1;
        ASSERT_EQ(TMPI_Op_commutative(r.op, &commute), 0);
        EXPECT_EQ(commute, 1);
    }
}

// What the last operator call received. The three callbacks below overwrite the same record, so it
// must be read before the next qvmp_op_apply.
struct Seen {
    void *in = nullptr, *inout = nullptr;
    long len = -1;
    void *type = nullptr;
} seen;
void plain_fn(void *in, void *inout, int *len, MPI_Datatype *type) {
    seen = {in, inout, *len, *type};
}
void wide_fn(void *in, void *inout, long *len, MPI_Datatype *type) {
    seen = {in, inout, *len, *type};
}
// The Fortran form gets a pointer to an integer index instead of a handle. The index is widened
// into the pointer field so that one record serves all three forms.
void fortran_fn(void *in, void *inout, int *len, int *type) {
    seen = {in, inout, *len, reinterpret_cast<void *>(static_cast<intptr_t>(*type))};
}

class UserOps : public ::testing::Test {
  protected:
    Job job;
};

TEST_F(UserOps, CreateFreeAndCommutativity) {
    MPI_Op a = MPI_OP_NULL, b = MPI_OP_NULL;
    // Any nonzero commute argument becomes the single flag bit 1: 7 is passed and flags reads 1,
    // not 7.
    ASSERT_EQ(TMPI_Op_create(plain_fn, 7, &a), 0);
    EXPECT_EQ(a->flags, 1u);
    EXPECT_EQ(a->fidx, -1);
    ASSERT_EQ(TMPI_LONG_Op_create(wide_fn, 0, &b), 0);
    // The long-count form is marked by 0x40000, and with commute 0 the low bit stays clear.
    EXPECT_EQ(b->flags, 0x40000u);
    int commute = -1;
    ASSERT_EQ(TMPI_Op_commutative(b, &commute), 0);
    EXPECT_EQ(commute, 0);
    ASSERT_EQ(TMPI_Op_free(&a), 0);
    // Freeing nulls the caller's handle, which is why the second free below meets a null operator.
    EXPECT_EQ(a, MPI_OP_NULL);
    qvmp_checkerr = 1;
    EXPECT_EQ(bare(TMPI_Op_free(&a)), QVMP_ERR_OP_NULL);
    qvmp_checkerr = 0;
    ASSERT_EQ(TMPI_Op_free(&b), 0);
}

TEST_F(UserOps, RefusedInput) {
    // The free call takes the address of a handle, so a local copy is passed; the refusal must
    // leave it unchanged.
    MPI_Op sum = MPI_SUM;
    // a predefined record is never freed, whatever the checking setting
    EXPECT_EQ(bare(TMPI_Op_free(&sum)), QVMP_ERR_OP);
    EXPECT_EQ(sum, MPI_SUM);
    qvmp_checkerr = 1;
    EXPECT_EQ(bare(TMPI_Op_free(&sum)), QVMP_ERR_OP);
    qvmp_checkerr = 0;
    MPI_Op op = MPI_OP_NULL;
    // Checking is off from here on, yet null pointers are still refused, and op keeps its null
    // value.
    EXPECT_EQ(bare(TMPI_Op_create(nullptr, 1, &op)), QVMP_ERR_ARG_NULL);
    EXPECT_EQ(bare(TMPI_Op_create(plain_fn, 1, nullptr)), QVMP_ERR_ARG_NULL);
    EXPECT_EQ(bare(TMPI_Op_free(nullptr)), QVMP_ERR_ARG_NULL);
    EXPECT_EQ(bare(TMPI_Op_commutative(MPI_SUM, nullptr)), QVMP_ERR_ARG_NULL);
    EXPECT_EQ(op, MPI_OP_NULL);
}

TEST_F(UserOps, CallingConvention) {
    int in[2], inout[2];
    // The handle aliases in, so in[0] is also the first integer of the fake record. The Fortran
    // case below reads the index from there.
    MPI_Datatype type = reinterpret_cast<MPI_Datatype>(in); // any record address
    MPI_Op plain, wide, fortran;
    ASSERT_EQ(TMPI_Op_create(plain_fn, 1, &plain), 0);
    ASSERT_EQ(TMPI_LONG_Op_create(wide_fn, 1, &wide), 0);
    ASSERT_EQ(TMPI_Op_create(reinterpret_cast<MPI_User_function *>(
                                 reinterpret_cast<void (*)(void)>(fortran_fn)),
                             1, &fortran),
              0);
    // The flag alone selects the Fortran call; the stored function pointer looks like that of a
    // plain operator.
    fortran->flags |= QVMP_OP_FORTRAN; // as the Fortran binding marks it

    ASSERT_EQ(qvmp_op_apply(plain, in, inout, 2, type), 0);
    EXPECT_EQ(seen.in, in);
    EXPECT_EQ(seen.inout, inout);
    EXPECT_EQ(seen.len, 2);
    EXPECT_EQ(seen.type, type);
    // 5000000000 exceeds the int maximum of 2147483647, so it arrives intact only through the long
    // form.
    ASSERT_EQ(qvmp_op_apply(wide, in, inout, 5000000000L, type), 0);
    EXPECT_EQ(seen.len, 5000000000L);
    // a count the plain width cannot hold is refused rather than truncated
    EXPECT_EQ(qvmp_op_apply(plain, in, inout, 5000000000L, type), QVMP_ERR_COUNT);
    // a Fortran function gets the datatype's Fortran index, mapped on the spot
    in[0] = -1;
    // in[0] was set to -1, meaning no index yet; the call assigns one and passes it on. The count
    // of 0 shows that the function is called even with no elements.
    ASSERT_EQ(qvmp_op_apply(fortran, in, inout, 0, type), 0);
    EXPECT_GE(in[0], 0);
    EXPECT_EQ(seen.type, reinterpret_cast<void *>(static_cast<intptr_t>(in[0])));
    EXPECT_EQ(seen.len, 0);
    // The assigned index must lead back to the same handle.
    EXPECT_EQ(TMPI_Type_f2c(in[0]), type);
    for (MPI_Op *op : {&plain, &wide, &fortran}) EXPECT_EQ(TMPI_Op_free(op), 0);
}

} // namespace
