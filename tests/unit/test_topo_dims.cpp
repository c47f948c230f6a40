// MPI_Dims_create: the extents it chooses, the requests it refuses, and
// counts too large for any table of primes.
#include "test_comm_fixture.h"
#include "qvmp/topo_reorder.h"
#include "qvmp_codes.h"

#include <climits>
#include <ostream>
#include <string>
#include <vector>

namespace {
using commtest::bare;
using commtest::Job;

// One table row. In dims a 0 marks an extent to be chosen, while any other value is fixed by the
// caller.
struct DimsCase {
    const char *name;
    int nnodes;
    std::vector<int> dims;     // in
    int code;                  // bare result
    std::vector<int> expected; // out (unchanged on an error)
};

// Free extents share what the fixed ones leave and come out largest first: 12 with a fixed 3
// leaves 4, split as 2 and 2. Fixed extents must divide the count, and with none free their
// product must equal it, so {4, 2} gives 8 and is refused for 12.
const DimsCase kCases[] = {
    {"twelve_in_two", 12, {0, 0}, 0, {4, 3}},
    {"six_in_three", 6, {0, 0, 0}, 0, {3, 2, 1}},
    {"sixteen_in_three", 16, {0, 0, 0}, 0, {4, 2, 2}},
    {"seven_in_two", 7, {0, 0}, 0, {7, 1}},
    {"fixed_middle", 12, {0, 3, 0}, 0, {2, 3, 2}},
    {"one_in_three", 1, {0, 0, 0}, 0, {1, 1, 1}},
    {"four_in_three", 4, {0, 0, 0}, 0, {2, 2, 1}},
    {"all_fixed_exact", 12, {4, 3}, 0, {4, 3}},
    {"fixed_leaves_one", 12, {0, 12}, 0, {1, 12}},
    {"one_dimension", 30, {0}, 0, {30}},
    {"thirty_in_four", 30, {0, 0, 0, 0}, 0, {5, 3, 2, 1}},
    {"seventytwo_in_three", 72, {0, 0, 0}, 0, {6, 4, 3}},
    {"largest_prime_int", INT_MAX, {0, 0}, 0, {INT_MAX, 1}},
    {"power_of_two", 1 << 30, {0, 0, 0}, 0, {1024, 1024, 1024}},
    {"large_prime_squared", 46337 * 46337, {0, 0}, 0, {46337, 46337}},
    {"fixed_not_divisor", 12, {5, 0}, QVMP_ERR_DIMS, {5, 0}},
    {"fixed_product_short", 12, {4, 2}, QVMP_ERR_DIMS, {4, 2}},
    {"fixed_product_over", 12, {4, 6}, QVMP_ERR_DIMS, {4, 6}},
    {"negative_fixed", 12, {0, -3}, QVMP_ERR_DIMS, {0, -3}},
    {"zero_nodes", 0, {0, 0}, QVMP_ERR_ARG, {0, 0}},
    {"negative_nodes", -4, {0, 0}, QVMP_ERR_ARG, {0, 0}},
};

// Names the case in test listings instead of its raw bytes.
void PrintTo(const DimsCase &c, std::ostream *os) { *os << c.name; }

class DimsCreate : public ::testing::TestWithParam<DimsCase> {
  protected:
    Job job{1, 0};
    // Set before each case, because another test in this file ends with checking turned off.
    void SetUp() override { qvmp_checkerr = 1; }
};

TEST_P(DimsCreate, Fills) {
    const DimsCase &c = GetParam();
    // The call writes into its array, so it works on a copy and the table row stays intact for
    // comparison.
    std::vector<int> dims = c.dims;
    int rc = TMPI_Dims_create(c.nnodes, int(dims.size()), dims.data());
    EXPECT_EQ(bare(rc), c.code);
    EXPECT_EQ(dims, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, DimsCreate, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DimsCreateArgs, NoDimensionsAndNullArray) {
    Job job{1, 0};
    qvmp_checkerr = 1;
    int d[2] = {0, 0};
    EXPECT_EQ(bare(TMPI_Dims_create(4, 0, d)), QVMP_ERR_DIMS);
    EXPECT_EQ(bare(TMPI_Dims_create(4, -1, d)), QVMP_ERR_DIMS);
    EXPECT_EQ(bare(TMPI_Dims_create(4, 2, nullptr)), QVMP_ERR_ARG_NULL);
    // without checking a null array is still refused, never read
    qvmp_checkerr = 0;
    // The checking switch also changes which error a bad count gives: 0 nodes is QVMP_ERR_ARG in
    // the table above, with checking on, but QVMP_ERR_DIMS here.
    EXPECT_EQ(bare(TMPI_Dims_create(4, 2, nullptr)), QVMP_ERR_ARG_NULL);
    // and a count below 1 has no free extents to give
    EXPECT_EQ(bare(TMPI_Dims_create(0, 2, d)), QVMP_ERR_DIMS);
    EXPECT_EQ(d[0], 0);
}

TEST(DimsFactor, PrimesAndPowers) {
    // Room for 32 is ample: the product of the ten smallest primes already exceeds an int, so at
    // most nine distinct primes can occur.
    int primes[32], exps[32], n = 0;
    // 360 is 2^3 * 3^2 * 5, so n counts three distinct primes, listed in ascending order with
    // their exponents alongside.
    qvmp::topo::dims_factor(360, primes, exps, &n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(primes[0], 2);
    EXPECT_EQ(exps[0], 3);
    EXPECT_EQ(primes[1], 3);
    EXPECT_EQ(exps[1], 2);
    EXPECT_EQ(primes[2], 5);
    EXPECT_EQ(exps[2], 1);
    // 1 has no prime factors, so n must be reset to 0 and not keep the 3 from before.
    qvmp::topo::dims_factor(1, primes, exps, &n);
    EXPECT_EQ(n, 0);
    qvmp::topo::dims_factor(2147483646, primes, exps, &n); // 2 * 3^2 * 7 * 11 * 31 * 151 * 331
    EXPECT_EQ(n, 7);
    EXPECT_EQ(primes[n - 1], 331);
}

} // namespace
