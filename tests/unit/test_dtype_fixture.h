// Common set-up of the datatype and pack tests: the predefined records are
// filled once per process, and every test runs the implementation entries as
// nested calls, so that they return their raw codes instead of reaching an
// error handler.
#pragma once
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <gtest/gtest.h>

class DtypeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const int filled = qvmp_init_predef_types();
        ASSERT_EQ(filled, 0);
    }
    void SetUp() override {
        saved_routine_ = qvmp_current_routine;
        saved_init_ = qvmp_has_been_initialized;
        qvmp_current_routine = MPI_INIT_CODE;
        qvmp_has_been_initialized = 1;
        qvmp_checkerr = 0;
    }
    void TearDown() override {
        qvmp_current_routine = saved_routine_;
        qvmp_has_been_initialized = saved_init_;
        qvmp_checkerr = 0;
    }

private:
    int saved_routine_ = -1;
    int saved_init_ = -1;
};

// Extent and true extent of a type.
inline long extent(MPI_Datatype t) { return t->dt_ub - t->dt_lb; }
inline long true_extent(MPI_Datatype t) { return t->dt_dev->dev_true_ub - t->dt_dev->dev_true_lb; }
inline bool contiguous(MPI_Datatype t) { return (t->dt_flags & QVMP_DT_CONTIG) != 0; }

// Frees a derived type made by a test (predefined ones are left alone).
inline void free_type(MPI_Datatype &t) {
    if (t && !(t->dt_flags & QVMP_DT_PREDEF)) {
        EXPECT_EQ(TMPI_Type_free(&t), 0);
    }
}
