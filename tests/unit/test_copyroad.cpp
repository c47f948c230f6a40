// The copy road chooser: which long messages to a process of this host the
// receiver reads from the sender's buffer (single copy) and which go through
// the shared-memory fragments (two copies).
#include "qvmp/copyroad.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qvmp::copy_road;

struct RoadCase {
    const char *name;
    long bytes;
    bool readable, contiguous, cancellable, shared_cores;
    long user_above;
    copy_road road;
};

class CopyRoad : public ::testing::TestWithParam<RoadCase> {};

TEST_P(CopyRoad, Chosen) {
    const RoadCase &c = GetParam();
    qvmp::copy_traffic t;
    t.bytes = c.bytes;
    t.readable = c.readable;
    t.contiguous = c.contiguous;
    t.cancellable = c.cancellable;
    t.shared_cores = c.shared_cores;
    t.user_above = c.user_above;
    EXPECT_EQ(qvmp::choose_copy_road(t), c.road);
}

constexpr copy_road ONE = copy_road::single_copy, TWO = copy_road::two_copies;
constexpr long KiB = 1024, MiB = 1024 * 1024;

// Ranks on cores of their own: two copies at every size.  Sharing cores:
// single copy from 128 KiB.  MPI_P2PCNTL: single copy above its size, shared
// cores or not.  Whatever the settings, a peer that cannot read us, a
// non-contiguous buffer or a cancellable message goes in fragments.
INSTANTIATE_TEST_SUITE_P(
    Table, CopyRoad,
    ::testing::Values(RoadCase{"own_cores_8k", 8 * KiB, true, true, false, false, -1, TWO},
                      RoadCase{"own_cores_256k", 256 * KiB, true, true, false, false, -1, TWO},
                      RoadCase{"own_cores_64m", 64 * MiB, true, true, false, false, -1, TWO},
                      RoadCase{"shared_below", 128 * KiB - 1, true, true, false, true, -1, TWO},
                      RoadCase{"shared_from_128k", 128 * KiB, true, true, false, true, -1, ONE},
                      RoadCase{"shared_64m", 64 * MiB, true, true, false, true, -1, ONE},
                      RoadCase{"user_at", 4097, true, true, false, false, 4097, TWO},
                      RoadCase{"user_above", 4098, true, true, false, false, 4097, ONE},
                      RoadCase{"user_above_shared_small", 8 * KiB, true, true, false, true, 4096, ONE},
                      RoadCase{"user_below_shared", 256 * KiB, true, true, false, true, MiB, TWO},
                      RoadCase{"refused", 256 * KiB, false, true, false, true, 4096, TWO},
                      RoadCase{"strided", 256 * KiB, true, false, false, true, 4096, TWO},
                      RoadCase{"cancellable", 256 * KiB, true, true, true, true, 4096, TWO}),
    [](const ::testing::TestParamInfo<RoadCase> &i) { return std::string(i.param.name); });

} // namespace
