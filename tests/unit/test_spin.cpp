// The spin period in force: the setting, or a brief spin (none in a threaded
// process) once a spinning wait has found the process descheduled; and how a wait gives the processor up once
// it no longer spins.  Counter and clock readings are passed in, so no case
// depends on how fast it runs.
#include "qvmp/fixture.h"
#include "qvmp/flags.h"
#include "qvmp/giveway.h"
#include "qvmp/req/engine.h"
#include "qvmp/req/waitpolicy.h"
#include "qvmp/platform.h"
#include "qvmp/state.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/single_threaded.h>
#include <thread>
#include <unistd.h>

namespace {

struct SpinPeriod : ::testing::Test {
    int64_t saved = qvmp_flags.spin_ticks;
    int64_t rate = qvmp_clockrate > 0 ? qvmp_clockrate : qvmp_get_clockrate();
    // A descheduling seen by an earlier wait holds for a second: one seen at
    // the counter's first hundredth of a second has long run out.
    void forget_descheduling() const { qvmp_spin_descheduled(0, static_cast<uint64_t>(rate / 100)); }
    void SetUp() override { forget_descheduling(); }
    void TearDown() override {
        qvmp_flags.spin_ticks = saved;
        forget_descheduling();
    }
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

TEST_F(SpinPeriod, ADescheduledSpinCutsTheSpinOfLaterWaitsShort) {
    ASSERT_GT(rate, 0);
    qvmp_flags.spin_ticks = 10 * rate; // ten seconds
    // A gap of 10 ms ending far in the future: the second of brief spins
    // cannot run out while the case runs.
    const uint64_t far = qvmp_citread() + static_cast<uint64_t>(rate) * 1000000;
    EXPECT_TRUE(qvmp_spin_descheduled(far - static_cast<uint64_t>(rate / 100), far));
    // In a process of one thread: a spin for what is about to arrive, well
    // under a time slice, and a shorter setting kept.  (Once a thread has
    // existed, as where other cases of this program ran first, the process
    // counts as threaded for good.)
    if (__libc_single_threaded) {
        const int64_t brief = qvmp_spin_period();
        EXPECT_GT(brief, 0);
        EXPECT_LT(brief, rate / 1000);
        qvmp_flags.spin_ticks = brief / 2;
        EXPECT_EQ(qvmp_spin_period(), brief / 2);
        qvmp_flags.spin_ticks = 10 * rate;
    }
    // In a threaded process: no spin, the threads would spin one after another.
    std::thread([] {}).join();
    ASSERT_FALSE(__libc_single_threaded);
    EXPECT_EQ(qvmp_spin_period(), 0);
    // Settings of no spin and of endless spin are kept as they are.
    qvmp_flags.spin_ticks = -1;
    EXPECT_EQ(qvmp_spin_period(), -1);
    qvmp_flags.spin_ticks = 0;
    EXPECT_EQ(qvmp_spin_period(), 0);
}

// A yield that came back within a millisecond (the others only polled)
// marks nothing; a longer one (a busy neighbour ran out its time slice)
// makes waits sleep for the next second.
TEST(GiveWay, OnlyASlowYieldMakesWaitsSleep) {
    namespace g = qvmp::giveway;
    g::sleep_until.store(0);
    const int64_t t = 5000000000;
    EXPECT_FALSE(g::note_yield(t, t));
    EXPECT_FALSE(g::note_yield(t, t + 100000)); // 0.1 ms
    EXPECT_FALSE(g::note_yield(t, t + 1000000)); // 1 ms
    EXPECT_FALSE(g::sleeping(t + 1000000));
    const int64_t back = t + 4000000; // 4 ms
    EXPECT_TRUE(g::note_yield(t, back));
    EXPECT_TRUE(g::sleeping(back));
    EXPECT_TRUE(g::sleeping(back + 999000000));
    EXPECT_FALSE(g::sleeping(back + 1000000000));
    // A rank of an oversubscribed job only yields, marked or not.
    g::may_sleep.store(false);
    EXPECT_FALSE(g::sleeping(back));
    g::may_sleep.store(true);
    g::sleep_until.store(0);
}

// A rank leading a session of its own marks the second of sleeps when a spin
// finds it sharing its processor, as its yields never come back slow; any
// other process leaves that to its yields.
TEST(GiveWay, ASharedProcessorMakesARankOfItsOwnSessionSleep) {
    namespace g = qvmp::giveway;
    const int64_t t = 5000000000;
    for (bool own : {false, true}) {
        g::sleep_until.store(0);
        g::own_session.store(own);
        g::note_shared(t);
        EXPECT_EQ(g::sleeping(t + 1000), own);
        EXPECT_FALSE(g::sleeping(t + g::kSleepForNs));
    }
    g::own_session.store(false);
    g::sleep_until.store(0);
}

// While marked, giving way sleeps: each call lasts at least the sleep, and
// the thread blocks (a voluntary context switch, which a yield never is).
// Not one switch per call: a loaded machine may preempt the thread between
// arming the timer and blocking, and a sleep whose timer has fired by then
// returns without one.
TEST(GiveWay, SleepsWhileMarkedAndYieldsOtherwise) {
    namespace g = qvmp::giveway;
    auto voluntary = [] {
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);
        return ru.ru_nvcsw;
    };
    g::sleep_until.store(g::now_ns() + 3600 * g::kSleepForNs);
    long before = voluntary();
    const int64_t start = g::now_ns();
    for (int i = 0; i < 5; i++) qvmp_give_way();
    EXPECT_GE(g::now_ns() - start, 5 * g::kSleepNs);
    EXPECT_GE(voluntary() - before, 1);
    g::sleep_until.store(0);
    before = voluntary();
    qvmp_give_way();
    EXPECT_EQ(voluntary() - before, 0);
    g::sleep_until.store(0);
}

// A wait's spin counts from its start or from the last pass that moved data
// (the engine's activity flag, which the pace takes): a spin of one tick is
// over at the next look, unless something moved in between.
TEST_F(SpinPeriod, MovementStartsTheSpinOfAWaitAgain) {
    qvmp_engine e{};
    qvmp_engine_init(&e);
    qvmp_engine *saved_engine = qvmp_engine_select(&e);
    qvmp_flags.spin_ticks = 1;
    qvmp::wait::Pace pace(qvmp::wait::Lock::keep);
    EXPECT_FALSE(pace.spinning());
    EXPECT_FALSE(pace.spinning());
    e.activity = 1;
    EXPECT_TRUE(pace.spinning());
    EXPECT_EQ(e.activity, 0);
    EXPECT_FALSE(pace.spinning());
    // No spin at all (processors shared by the job's own ranks): movement
    // does not make one.
    qvmp_flags.spin_ticks = 0;
    qvmp::wait::Pace none(qvmp::wait::Lock::keep);
    e.activity = 1;
    EXPECT_FALSE(none.spinning());
    qvmp_engine_select(saved_engine);
}

// The device's answer to whether a peer shares this process's processor, for
// the cases below.
bool peer_answer = false;
bool answer_peer_here() { return peer_answer; }

struct PeerHere : SpinPeriod {
    bool (*saved_hook)() = qvmp_spin_peer_here;
    void TearDown() override {
        qvmp_spin_peer_here = saved_hook;
        SpinPeriod::TearDown();
    }
};

// A spin found descheduled while a peer sits on this processor gives no
// brief spin: what it waits for comes only once it gives the processor up.
TEST_F(PeerHere, APeerOnThisProcessorLeavesNoBriefSpin) {
    if (!__libc_single_threaded) GTEST_SKIP() << "a threaded process never spins briefly";
    qvmp_flags.spin_ticks = 10 * rate;
    qvmp_spin_peer_here = answer_peer_here;
    const uint64_t far = qvmp_citread() + static_cast<uint64_t>(rate) * 1000000;
    const uint64_t gap = static_cast<uint64_t>(rate / 100);
    peer_answer = true;
    EXPECT_TRUE(qvmp_spin_descheduled(far - gap, far));
    EXPECT_EQ(qvmp_spin_period(), 0);
    // Asked again at the next descheduling: the peer has gone elsewhere.
    peer_answer = false;
    EXPECT_TRUE(qvmp_spin_descheduled(far - gap, far));
    EXPECT_GT(qvmp_spin_period(), 0);
    EXPECT_LT(qvmp_spin_period(), rate / 1000);
}

// A wait loses its processor between two looks and the look after the gap
// finds data moved.  With a peer on this processor (which ran meanwhile) the
// wait gives way and spins no more, nor do the waits that start after it,
// instead of spinning on for its whole period with the peer queued behind
// it.  With none (the peer runs elsewhere, a busy program took the time) it
// spins on from the movement, as before.  A sleep makes the gap: it lasts at
// least as long as asked, however loaded the machine.
TEST_F(PeerHere, ADescheduledWaitBesideItsPeerGivesWayThoughDataMoved) {
    if (!__libc_single_threaded) GTEST_SKIP() << "a threaded process never spins briefly";
    qvmp_engine e{};
    qvmp_engine_init(&e);
    qvmp_engine *saved_engine = qvmp_engine_select(&e);
    qvmp_flags.spin_ticks = 10 * rate;
    qvmp_spin_peer_here = answer_peer_here;
    for (bool here : {false, true}) {
        peer_answer = here;
        qvmp::wait::Pace pace(qvmp::wait::Lock::keep);
        EXPECT_TRUE(pace.spinning());
        usleep(5000);
        e.activity = 1;
        EXPECT_EQ(pace.spinning(), !here);
        e.activity = 1;
        EXPECT_EQ(pace.spinning(), !here);
        qvmp::wait::Pace later(qvmp::wait::Lock::keep);
        EXPECT_EQ(later.spinning(), !here);
    }
    qvmp_engine_select(saved_engine);
}

// The device's answer: a shared-memory peer whose process the kernel placed
// on this processor (here the test's own process, held on one processor),
// and none for a process that does not exist.
TEST(PeerPlacement, APeerIsFoundOnThisProcessor) {
    ASSERT_NE(qvmp_spin_peer_here, nullptr);
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    qvmp_engine e{};
    qvmp_engine_init(&e);
    qvmp_engine *saved_engine = qvmp_engine_select(&e);
    qvmp_proc *me = qvmp::fixture::make_proc(0, QVMP_METHOD_SHM);
    qvmp_proc *peer = qvmp::fixture::make_proc(1, QVMP_METHOD_SHM);
    qvmp_proc *peers[] = {peer};
    e.myproc = me;
    e.shmpeers = peers;
    e.nshmpeers = 1;
    qvmp::fixture::place_proc(peer, nullptr, 0, getpid());
    EXPECT_TRUE(qvmp_spin_peer_here());
    qvmp::fixture::place_proc(peer, nullptr, 0, 0x7ffffffe);
    EXPECT_FALSE(qvmp_spin_peer_here());
    e.nshmpeers = 0;
    EXPECT_FALSE(qvmp_spin_peer_here());
    qvmp_engine_select(saved_engine);
    qvmp::fixture::free_proc(me);
    qvmp::fixture::free_proc(peer);
    sched_setaffinity(0, sizeof saved, &saved);
}

} // namespace
