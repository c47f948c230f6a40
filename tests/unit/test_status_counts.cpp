// Status arithmetic: counts and elements from bytes, bytes from elements.
#include "qvmp/pt2pt.h"

#include <gtest/gtest.h>

namespace {
namespace st = qvmp::status;
constexpr long U = MPI_UNDEFINED;

// A derived type of one int followed by one double: 12 bytes, 2 elements.
long int_double_b2e(long bytes) {
    if (bytes == 0) return 0;
    if (bytes == 4) return 1;
    if (bytes == 12) return 2;
    return U;
}
long int_double_e2b(long n) { return n == 1 ? 4 : n == 2 ? 12 : 0; }

TEST(StatusCounts, WholeItems) {
    struct Row {
        long bytes, size, expect;
    } rows[] = {
        {12, 4, 3}, {10, 4, U}, {0, 4, 0},
        {0, 0, 0},  {8, 0, U},  {1L << 40, 8, 1L << 37}, // wide counts keep their 64 bits
    };
    for (const Row &r : rows) EXPECT_EQ(st::count_of(r.bytes, r.size), r.expect) << r.bytes;
}

TEST(StatusCounts, ElementsOfBasicAndDerivedTypes) {
    auto none = [](long) -> long {
        ADD_FAILURE() << "leftover asked for a basic type";
        return U;
    };
    EXPECT_EQ(st::elements_of(12, 4, 1, true, none), 3);
    EXPECT_EQ(st::elements_of(10, 4, 1, true, none), U);
    struct Row {
        long bytes, expect;
    } rows[] = {{0, 0}, {12, 2}, {16, 3}, {14, U}, {24, 4}, {28, 5}};
    for (const Row &r : rows)
        EXPECT_EQ(st::elements_of(r.bytes, 12, 2, false, int_double_b2e), r.expect) << r.bytes;
    // a datatype of size 0
    EXPECT_EQ(st::elements_of(0, 0, 0, false, int_double_b2e), 0);
    EXPECT_EQ(st::elements_of(4, 0, 0, false, int_double_b2e), U);
}

TEST(StatusCounts, BytesOfElements) {
    long b = -1;
    ASSERT_TRUE(st::bytes_of(3, 4, 1, true, int_double_e2b, &b));
    EXPECT_EQ(b, 12);
    ASSERT_TRUE(st::bytes_of(3, 12, 2, false, int_double_e2b, &b));
    EXPECT_EQ(b, 16); // one whole item and the int of the next
    ASSERT_TRUE(st::bytes_of(4, 12, 2, false, int_double_e2b, &b));
    EXPECT_EQ(b, 24);
    // count 0 never consults the element count
    ASSERT_TRUE(st::bytes_of(0, 0, 0, false, int_double_e2b, &b));
    EXPECT_EQ(b, 0);
    // no count but 0 describes a datatype without basic elements
    b = 77;
    EXPECT_FALSE(st::bytes_of(2, 8, 0, false, int_double_e2b, &b));
    EXPECT_EQ(b, 77);
    // round trip through the query
    ASSERT_TRUE(st::bytes_of(5, 12, 2, false, int_double_e2b, &b));
    EXPECT_EQ(st::elements_of(b, 12, 2, false, int_double_b2e), 5);
}

TEST(StatusCounts, EmptyAndProcNullStatuses) {
    MPI_Status s;
    s.MPI_ERROR = 99;
    s.st_reserved[0] = 5;
    st::set_proc_null(&s);
    EXPECT_EQ(s.MPI_SOURCE, MPI_PROC_NULL);
    EXPECT_EQ(s.MPI_TAG, MPI_ANY_TAG);
    EXPECT_EQ(s.MPI_ERROR, 99);
    EXPECT_EQ(s.st_count, 0);
    EXPECT_EQ(s.st_reserved[0], 5);
    st::set_empty(&s);
    EXPECT_EQ(s.MPI_SOURCE, MPI_ANY_SOURCE);
    EXPECT_EQ(s.MPI_TAG, MPI_ANY_TAG);
    EXPECT_EQ(s.MPI_ERROR, 0);
    EXPECT_EQ(s.st_cancelled, 0);
    EXPECT_EQ(s.st_reserved[0], 5);
    static_assert(sizeof(MPI_Status) == 32);
}

} // namespace
