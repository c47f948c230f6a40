// Attributes on datatypes: the kind rules, and the copy and delete callbacks
// that MPI_Type_dup and MPI_Type_free run.
#include "test_comm_fixture.h"
#include "qvmp/dtype.h"
#include "qvmp_codes.h"

#include <vector>

namespace {
using commtest::bare;
using commtest::Job;

// Plain globals, because the callbacks are ordinary functions without access to the fixture. SetUp
// resets them for the next test.
int copies, deletes;
std::vector<MPI_Datatype> deleted_from;
int copy_cb(MPI_Datatype, int, void *, void *in, void *out, int *flag) {
    copies++;
    *static_cast<void **>(out) = in;
    *flag = 1;
    return 0;
}
int delete_cb(MPI_Datatype t, int, void *, void *) {
    deletes++;
    // Keeps the order of the calls, which the first test uses to see which datatype was released
    // first.
    deleted_from.push_back(t);
    return 0;
}

class TypeAttrs : public ::testing::Test {
  protected:
    Job job;
    void SetUp() override {
        copies = deletes = 0;
        deleted_from.clear();
    }
};

TEST_F(TypeAttrs, DupCopiesAndFreeDeletes) {
    int k = -1;
    ASSERT_EQ(TMPI_Type_create_keyval(copy_cb, delete_cb, &k, nullptr), 0);
    EXPECT_EQ(qvmp_keyget(k)->flags, QVMP_KEY_TYPE);
    MPI_Datatype t = MPI_DATATYPE_NULL, d = MPI_DATATYPE_NULL;
    ASSERT_EQ(TMPI_Type_contiguous(4, MPI_INT, &t), 0);
    int value = 5;
    ASSERT_EQ(TMPI_Type_set_attr(t, k, &value), 0);
    ASSERT_EQ(TMPI_Type_dup(t, &d), 0);
    EXPECT_EQ(copies, 1);
    void *got = nullptr;
    int flag = 0;
    ASSERT_EQ(TMPI_Type_get_attr(d, k, &got, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(got, &value);
    // Two attributes still refer to the key, so its delete callback must keep working for the two
    // type frees below.
    ASSERT_EQ(TMPI_Type_free_keyval(&k), 0);
    EXPECT_EQ(k, MPI_KEYVAL_INVALID);
    // Freeing resets the handle variable to MPI_DATATYPE_NULL, so the value is saved for the
    // comparison at the end.
    MPI_Datatype dd = d;
    ASSERT_EQ(TMPI_Type_free(&d), 0);
    ASSERT_EQ(TMPI_Type_free(&t), 0);
    EXPECT_EQ(deletes, 2);
    EXPECT_EQ(deleted_from.front(), dd);
}

TEST_F(TypeAttrs, KindsAndDeadKeys) {
    int tk = -1, ck = -1;
    ASSERT_EQ(TMPI_Type_create_keyval(nullptr, nullptr, &tk, nullptr), 0);
    // One key of each kind, both live, so a refusal below is due to the mismatch with the object.
    ASSERT_EQ(TMPI_Comm_create_keyval(nullptr, nullptr, &ck, nullptr), 0);
    void *v;
    int flag;
    // a datatype key on a communicator and the other way round: 33
    EXPECT_EQ(bare(TMPI_Comm_set_attr(MPI_COMM_WORLD, tk, nullptr)), QVMP_ERR_KEYVAL);
    EXPECT_EQ(bare(TMPI_Type_set_attr(MPI_INT, ck, nullptr)), QVMP_ERR_KEYVAL);
    // a keyval that is not live: 12 for datatypes, 33 for communicators
    EXPECT_EQ(bare(TMPI_Type_get_attr(MPI_INT, 40, &v, &flag)), QVMP_ERR_ARG);
    // Neither 40 nor -2 is live, and the datatype calls report both with the same code.
    EXPECT_EQ(bare(TMPI_Type_get_attr(MPI_INT, -2, &v, &flag)), QVMP_ERR_ARG);
    EXPECT_EQ(bare(TMPI_Comm_get_attr(MPI_COMM_WORLD, 40, &v, &flag)), QVMP_ERR_KEYVAL);
    int dead = 40;
    EXPECT_EQ(bare(TMPI_Type_free_keyval(&dead)), QVMP_ERR_ARG);
    EXPECT_EQ(bare(TMPI_Type_set_attr(MPI_DATATYPE_NULL, tk, nullptr)), QVMP_ERR_TYPE_NULL);
    EXPECT_EQ(bare(TMPI_Type_delete_attr(MPI_INT, tk)), QVMP_ERR_OTHER); // not present
    // a predefined datatype holds attributes until they are deleted
    ASSERT_EQ(TMPI_Type_set_attr(MPI_INT, tk, &flag), 0);
    ASSERT_EQ(TMPI_Type_get_attr(MPI_INT, tk, &v, &flag), 0);
    EXPECT_EQ(flag, 1);
    // The test cannot free a predefined datatype, and MPI_INT outlives it, so the attributes are
    // released directly. That also returns the reference on tk.
    EXPECT_EQ(qvmp_attr_free_type(MPI_INT), 0);
    EXPECT_EQ(MPI_INT->attr, nullptr);
    EXPECT_EQ(qvmp_keyget(tk)->ref_count, 1);
}

} // namespace
