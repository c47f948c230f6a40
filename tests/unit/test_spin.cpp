// The spin period in force: the setting, or none once a spinning wait has
// found the process descheduled.  Counter readings are passed in, so no case
// depends on how fast it runs.
#include "qvmp/flags.h"
#include "qvmp/platform.h"
#include "qvmp/state.h"

#include <gtest/gtest.h>

namespace {

struct SpinPeriod : ::testing::Test {
    int64_t saved = qvmp_flags.spin_ticks;
    int64_t rate = qvmp_clockrate > 0 ? qvmp_clockrate : qvmp_get_clockrate();
    void TearDown() override { qvmp_flags.spin_ticks = saved; }
};

TEST_F(SpinPeriod, SettingHoldsWhileNoSpinWasDescheduled) {
    qvmp_flags.spin_ticks = 12345;
    EXPECT_EQ(qvmp_spin_period(), 12345);
    qvmp_flags.spin_ticks = 0;
    EXPECT_EQ(qvmp_spin_period(), 0);
    qvmp_flags.spin_ticks = -1; // spin without end
    EXPECT_EQ(qvmp_spin_period(), -1);
}

TEST_F(SpinPeriod, GapsOfOnePollAreNoDescheduling) {
    qvmp_flags.spin_ticks = 12345;
    const uint64_t t = 1000000;
    EXPECT_FALSE(qvmp_spin_descheduled(t, t));
    EXPECT_FALSE(qvmp_spin_descheduled(t, t + static_cast<uint64_t>(rate / 10000))); // 0.1 ms
    EXPECT_FALSE(qvmp_spin_descheduled(t + 100, t)); // a counter going back
    EXPECT_EQ(qvmp_spin_period(), 12345);
}

TEST_F(SpinPeriod, ADescheduledSpinStopsTheSpinningOfLaterWaits) {
    ASSERT_GT(rate, 0);
    qvmp_flags.spin_ticks = 12345;
    // A gap of 10 ms ending far in the future: the second of no spinning
    // cannot run out while the case runs.
    const uint64_t far = qvmp_citread() + static_cast<uint64_t>(rate) * 1000000;
    EXPECT_TRUE(qvmp_spin_descheduled(far - static_cast<uint64_t>(rate / 100), far));
    EXPECT_EQ(qvmp_spin_period(), 0);
    // Settings of no spin and of endless spin are kept as they are.
    qvmp_flags.spin_ticks = -1;
    EXPECT_EQ(qvmp_spin_period(), -1);
    qvmp_flags.spin_ticks = 0;
    EXPECT_EQ(qvmp_spin_period(), 0);
}

} // namespace
