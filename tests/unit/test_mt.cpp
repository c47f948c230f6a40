// The global lock, its release inside waits, collective locks, MPI_MT_FLAGS
// and the thread-level settlement of MPI_Init, MPI_Init_thread and
// MPI_Finalize.
#include "test_comm_fixture.h"

#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/mt_arrays.h"
#include "qvmp/platform.h"
#include "qvmp/state.h"
#include "qvmp/usererr.h"
#include "qvmp_codes.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/single_threaded.h>
#include <thread>
#include <vector>

namespace {

// An initialised library at level 3 with argument checking on; errors come
// back as codes.
struct Level3 : testing::Test {
    // the entries reach the predefined records: a job of one, set up here
    // rather than left behind by other suites
    commtest::Job job{1, 0};
    int init = qvmp_has_been_initialized, check = qvmp_checkerr, level = qvmp_threadlevel;
    int64_t spin = qvmp_flags.spin_ticks;
    qvmp_errhandler *world_eh = qvmp_comm_world.errhandler;
    void SetUp() override {
        qvmp_has_been_initialized = 1;
        qvmp_checkerr = 1;
        qvmp_threadlevel = MPI_THREAD_MULTIPLE;
        qvmp_flags.noerrhandler = 1;
        // A descheduling that an earlier wait saw stops spinning for a
        // second, and the poll cases count spins: one seen at the counter's
        // first hundredth of a second has long run out.
        const int64_t rate = qvmp_clockrate > 0 ? qvmp_clockrate : qvmp_get_clockrate();
        qvmp_spin_descheduled(0, static_cast<uint64_t>(rate / 100));
        qvmp_comm_world.errhandler = &qvmp_errors_return;
        qvmp_errors_return.refcount++;
        // the collective entries refuse a communicator that is not on the
        // list of live ones
        linked_world = !comm_listed(&qvmp_comm_world);
        if (linked_world) qvmp_comm_link(&qvmp_comm_world);
    }
    bool linked_world = false;
    static bool comm_listed(qvmp_comm *comm) {
        for (qvmp_comm *c = qvmp_comm_list; c; c = c->next)
            if (c == comm) return true;
        return false;
    }
    void TearDown() override {
        if (linked_world) qvmp_comm_unlink(&qvmp_comm_world);
        qvmp_errors_return.refcount--;
        qvmp_comm_world.errhandler = world_eh;
        qvmp_has_been_initialized = init;
        qvmp_checkerr = check;
        qvmp_threadlevel = level;
        qvmp_flags.noerrhandler = 0;
        qvmp_flags.spin_ticks = spin;
        qvmp_dlib_epilogue_fp = nullptr;
        qvmp_free_errstrings();
        EXPECT_EQ(qvmp_current_routine, -1);
        EXPECT_EQ(qvmp_mt_active_count(), 0);
    }
};

TEST_F(Level3, TokenNestingAndRelease) {
    int t = qvmp_mt_enter(MPI_SEND_CODE);
    EXPECT_EQ(t, MPI_SEND_CODE);
    EXPECT_EQ(qvmp_current_routine, MPI_SEND_CODE);
    EXPECT_EQ(qvmp_mt_active_count(), 1);
    // a nested call on the same thread takes nothing and leaves the lock held
    int nested = qvmp_mt_enter(MPI_COMM_RANK_CODE);
    EXPECT_EQ(nested, -1);
    qvmp_mt_leave(nested);
    EXPECT_EQ(qvmp_current_routine, MPI_SEND_CODE);
    // a release lets another thread in; the retake restores the routine
    qvmp_current_comm = &qvmp_comm_self;
    int saved = qvmp_mt_release();
    EXPECT_EQ(saved, MPI_SEND_CODE);
    EXPECT_EQ(qvmp_current_routine, -1);
    std::thread other([] {
        int tok = qvmp_mt_enter(MPI_RECV_CODE);
        EXPECT_EQ(tok, MPI_RECV_CODE);
        qvmp_current_comm = &qvmp_comm_world;
        qvmp_mt_leave(tok);
    });
    other.join();
    qvmp_mt_regain(saved);
    EXPECT_EQ(qvmp_current_routine, MPI_SEND_CODE);
    qvmp_current_comm = &qvmp_comm_self;
    qvmp_mt_yield(1); // yield saves and restores the communicator under construction
    EXPECT_EQ(qvmp_current_comm, &qvmp_comm_self);
    EXPECT_EQ(qvmp_mt_active_count(), 1);
    qvmp_mt_leave(t);
    qvmp_current_comm = nullptr;
}

void quiet_handler(MPI_Comm *, int *, ...) {}

// Many threads change library state through the entries at once: reference
// counts of a handler and the table of user codes lose no update.
TEST_F(Level3, ConcurrentEntriesLoseNoUpdate) {
    constexpr int kThreads = 8, kRounds = 2000, kCodes = 15;
    int cls = 0;
    ASSERT_EQ(MPI_Add_error_class(&cls), 0);
    MPI_Errhandler user = nullptr;
    ASSERT_EQ(MPI_Comm_create_errhandler(quiet_handler, &user), 0);
    ASSERT_EQ(MPI_Comm_set_errhandler(MPI_COMM_WORLD, user), 0);
    EXPECT_EQ(user->refcount, 2);
    std::vector<std::vector<int>> codes(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                MPI_Errhandler h = nullptr;
                if (MPI_Comm_get_errhandler(MPI_COMM_WORLD, &h) != 0 || h != user)
                    failures++;
                if (MPI_Errhandler_free(&h) != 0 || h != nullptr) failures++;
                if (i < kCodes) {
                    int code = 0;
                    if (MPI_Add_error_code(cls, &code) != 0) failures++;
                    codes[t].push_back(code);
                }
                int provided = -1;
                if (MPI_Query_thread(&provided) != 0 || provided != MPI_THREAD_MULTIPLE) failures++;
                // the barrier of level 3 is the lockdown pass under slot 5
                if (MPI_Barrier(MPI_COMM_WORLD) != 0) failures++;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(user->refcount, 2);
    ASSERT_EQ(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN), 0);
    EXPECT_EQ(user->refcount, 1);
    ASSERT_EQ(MPI_Errhandler_free(&user), 0);
    std::vector<int> all;
    for (auto &v : codes) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kCodes));
    for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i], cls + static_cast<int>(i + 1) * 128);
    EXPECT_EQ(qvmp_usererr_table.count, 1 + kThreads * kCodes);
}

// Two threads each wait for what the other does under the lock: both finish
// only because every wait gives the lock up.
void wait_for_each_other(int64_t spin_ticks) {
    qvmp_flags.spin_ticks = spin_ticks;
    std::atomic<int> flags[2] = {0, 0};
    auto body = [&](int me) {
        int tok = qvmp_mt_enter(MPI_WAIT_CODE);
        flags[me].store(1);
        struct Arg {
            std::atomic<int> *other;
        } arg{&flags[1 - me]};
        int rc = qvmp_mt_poll(
            [](void *a, int *done) {
                *done = static_cast<Arg *>(a)->other->load();
                return 0;
            },
            &arg);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(qvmp_current_routine, MPI_WAIT_CODE);
        qvmp_mt_leave(tok);
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
}

TEST_F(Level3, WaitsOnEachOtherComplete) {
    wait_for_each_other(LLONG_MAX); // spinning: the lock goes every 21 misses
    wait_for_each_other(0);         // oversubscribed: every miss yields
}

int releases;
void count_release(int) { releases++; }

TEST_F(Level3, PollPolicy) {
    qvmp_dlib_epilogue_fp = count_release;
    qvmp_flags.spin_ticks = LLONG_MAX;
    int tok = qvmp_mt_enter(MPI_WAIT_CODE);
    struct Arg {
        int polls, until, fail_at;
    } arg{0, 1, 0};
    auto poll = [](void *p, int *done) {
        auto *a = static_cast<Arg *>(p);
        a->polls++;
        if (a->polls == a->fail_at) return 19;
        *done = a->polls >= a->until;
        return 0;
    };
    // done at the first poll: the lock is never given up
    releases = 0;
    EXPECT_EQ(qvmp_mt_poll(poll, &arg), 0);
    EXPECT_EQ(releases, 0);
    // 43 misses while spinning in a process that has had a second thread
    // (one alone keeps the lock: nobody could want it): given up on the 21st
    // and the 42nd, for a thread that may want in
    std::thread([] {}).join();
    arg = {0, 44, 0};
    EXPECT_EQ(qvmp_mt_poll(poll, &arg), 0);
    EXPECT_EQ(releases, 2);
    // past the spin period every miss gives it up (5 misses)
    qvmp_flags.spin_ticks = 0;
    arg = {0, 6, 0};
    releases = 0;
    EXPECT_EQ(qvmp_mt_poll(poll, &arg), 0);
    EXPECT_EQ(releases, 5);
    // a failing test ends the wait with its code, lock held
    arg = {0, 100, 3};
    EXPECT_EQ(qvmp_mt_poll(poll, &arg), 19);
    EXPECT_EQ(qvmp_current_routine, MPI_WAIT_CODE);
    qvmp_mt_leave(tok);
}

// A process of one thread takes no collective lock: it has no thread to keep
// apart.  Once a second thread has existed it takes one.
TEST_F(Level3, CollectiveLockOnlyOnceASecondThreadExists) {
    qvmp_comm comm{};
    comm.fidx = -1;
    qvmp_comm_link(&comm);
    pthread_mutex_t *held = nullptr;
    if (__libc_single_threaded) {
        int tok = qvmp_mt_enter(MPI_ALLREDUCE_CODE);
        ASSERT_EQ(qvmp_coll_enter(tok, &comm, 2, &held), 0);
        EXPECT_EQ(held, nullptr);
        qvmp_coll_leave(held);
        qvmp_mt_leave(tok);
    }
    std::thread([] {}).join(); // glibc keeps __libc_single_threaded false from here
    int tok = qvmp_mt_enter(MPI_ALLREDUCE_CODE);
    ASSERT_EQ(qvmp_coll_enter(tok, &comm, 2, &held), 0);
    EXPECT_NE(held, nullptr);
    qvmp_coll_leave(held);
    qvmp_mt_leave(tok);
    qvmp_comm_unlink(&comm);
    qvmp_comm_ext_destroy(&comm.ext);
}

// A thread waiting for a collective lock does not keep its holder out of the
// library; the holder's release lets it in.
TEST_F(Level3, CollectiveLockWaiterYieldsGlobalLock) {
    qvmp_comm comm{};
    comm.fidx = -1;
    qvmp_comm_link(&comm);
    std::thread([] {}).join(); // a second thread has existed: the lock is taken
    int tok = qvmp_mt_enter(MPI_ALLREDUCE_CODE);
    pthread_mutex_t *held = nullptr;
    ASSERT_EQ(qvmp_coll_enter(tok, &comm, 2, &held), 0);
    ASSERT_NE(held, nullptr);
    // re-entrant for its holder
    qvmp_mt_comm_coll_lock(held);
    qvmp_mt_comm_coll_unlock(held);
    qvmp_mt_leave(tok);

    std::atomic<int> stage{0};
    std::thread waiter([&] {
        int t = qvmp_mt_enter(MPI_ALLREDUCE_CODE);
        pthread_mutex_t *h = nullptr;
        stage.store(1);
        EXPECT_EQ(qvmp_coll_enter(t, &comm, 2, &h), 0);
        EXPECT_EQ(stage.load(), 2); // only after the holder let go
        // another slot of the same communicator is free at once
        pthread_mutex_t *other = nullptr;
        EXPECT_EQ(qvmp_coll_enter(t, &comm, 6, &other), 0);
        qvmp_coll_leave(other);
        qvmp_coll_leave(h);
        qvmp_mt_leave(t);
    });
    while (stage.load() == 0) std::this_thread::yield();
    // the holder still gets the global lock while the waiter waits
    tok = qvmp_mt_enter(MPI_ALLREDUCE_CODE);
    ASSERT_EQ(tok, MPI_ALLREDUCE_CODE);
    stage.store(2);
    qvmp_coll_leave(held);
    qvmp_mt_leave(tok);
    waiter.join();
    // nested calls take no collective lock; a null object takes none either
    EXPECT_EQ(qvmp_coll_enter(-1, &comm, 2, &held), 0);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(qvmp_coll_enter(MPI_ALLREDUCE_CODE, nullptr, 2, &held), 0);
    EXPECT_EQ(held, nullptr);
    qvmp_comm_unlink(&comm);
    qvmp_comm_ext_destroy(&comm.ext);
}

// The datatype records are not part of this build: any handle will do where
// nothing is sent.
const MPI_Datatype kInt = reinterpret_cast<MPI_Datatype>(&qvmp_comm_self);

// Level-3 roads that need no peer: MPI_PROC_NULL and null communicators.
TEST_F(Level3, ProcNullRoadsAndBarrier) {
    MPI_Status st;
    st.MPI_ERROR = 7;
    st.st_cancelled = 1;
    int buf = 0;
    EXPECT_EQ(MPI_Send(&buf, 1, kInt, MPI_PROC_NULL, 0, MPI_COMM_WORLD), 0);
    EXPECT_EQ(MPI_SsendL(&buf, 1, kInt, MPI_PROC_NULL, 0, MPI_COMM_WORLD), 0);
    EXPECT_EQ(MPI_Recv(&buf, 1, kInt, MPI_PROC_NULL, 0, MPI_COMM_WORLD, &st), 0);
    EXPECT_EQ(st.MPI_SOURCE, MPI_PROC_NULL);
    EXPECT_EQ(st.MPI_TAG, MPI_ANY_TAG);
    EXPECT_EQ(st.st_count, 0);
    EXPECT_EQ(st.MPI_ERROR, 7); // left as it was
    EXPECT_EQ(st.st_cancelled, 1);
    EXPECT_EQ(MPI_Recv(&buf, 1, kInt, MPI_PROC_NULL, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE), 0);
    st.MPI_SOURCE = 3;
    EXPECT_EQ(MPI_Probe(MPI_PROC_NULL, 0, MPI_COMM_WORLD, &st), 0);
    EXPECT_EQ(st.MPI_SOURCE, MPI_PROC_NULL);
    st.MPI_SOURCE = 3;
    EXPECT_EQ(MPI_Sendrecv(&buf, 1, kInt, MPI_PROC_NULL, 0, &buf, 1, kInt, MPI_PROC_NULL, 0,
                           MPI_COMM_WORLD, &st),
              0);
    EXPECT_EQ(st.MPI_SOURCE, MPI_PROC_NULL);
    // checked whatever the argument checking says
    qvmp_checkerr = 0;
    EXPECT_EQ(MPI_Sendrecv_replace(&buf, 1, MPI_DATATYPE_NULL, 0, 0, 0, 0, MPI_COMM_WORLD, &st) &
                  QVMP_MSG_MASK,
              QVMP_ERR_TYPE_NULL);
    EXPECT_EQ(MPI_Barrier(MPI_COMM_WORLD), 0);
    // a barrier on the null communicator is refused, never a silent success
    EXPECT_EQ(MPI_Barrier(MPI_COMM_NULL) & QVMP_MSG_MASK, QVMP_ERR_COMM_NULL);
    // a null communicator of an array-copying entry is refused before any read
    int counts[2] = {1, 1};
    EXPECT_EQ(MPI_Allgatherv(&buf, 1, kInt, &buf, counts, counts, kInt, MPI_COMM_NULL) &
                  QVMP_MSG_MASK,
              QVMP_ERR_COMM_NULL);
    EXPECT_EQ(MPI_Intercomm_merge(MPI_COMM_NULL, 0, nullptr) & QVMP_MSG_MASK, QVMP_ERR_COMM_NULL);
    EXPECT_EQ(qvmp_current_comm, MPI_COMM_NULL);
    // the lock of a freed handle's slot is not taken on a null handle pointer
    qvmp_checkerr = 1;
    EXPECT_NE(MPI_Comm_free(nullptr), 0);
    qvmp_current_comm = nullptr;
}

TEST(WideCopies, CopyNullAndEmpty) {
    const int a[3] = {1, -2, 0x7fffffff};
    const int b[3] = {4, 5, 6};
    qvmp::WideCopies w("test");
    long *x = reinterpret_cast<long *>(1), *y = x, *z = x;
    ASSERT_EQ(w.copy(3, 1, {{a, &x}, {nullptr, &y}, {b, &z}}), 0);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(y, nullptr);
    EXPECT_EQ(x[1], -2);
    EXPECT_EQ(x[2], 0x7fffffffL);
    EXPECT_EQ(z[2], 6);
    qvmp::WideCopies none("test");
    ASSERT_EQ(none.copy(0, 1, {{a, &x}}), 0);
    EXPECT_EQ(x, nullptr);
    ASSERT_EQ(none.copy(-4, 1, {{a, &x}}), 0);
    EXPECT_EQ(x, nullptr);
    int n = 5;
    EXPECT_EQ(qvmp::comm_entries(nullptr, qvmp::Group::Local, &n), QVMP_ERR_COMM_NULL);
    EXPECT_EQ(n, 0);
}

TEST(MtFlags, Parse) {
    struct Case {
        const char *value;
        int rc, level, progress;
        const char *err; // expected stderr, "" for none
    } cases[] = {
        {nullptr, 0, -1, 0, ""},
        {"serial", 0, 2, 0, ""},
        {"single,ct", 0, 0, 1, ""},
        {"ct,fun,mult", 0, 3, 1, ""},
        {"", -1, -1, 0, "<Vantrel-MPI>: : MPI_MT_FLAGS: No options provided\n"},
        {"mult2", -1, -1, 0,
         "<Vantrel-MPI>: : MPI_MT_FLAGS: Unknown option\n<Vantrel-MPI>: : MPI_MT_FLAGS=mult<<<2>>>\n"},
        {"ct,", -1, -1, 0,
         "<Vantrel-MPI>: : MPI_MT_FLAGS: Unknown option\n<Vantrel-MPI>: : MPI_MT_FLAGS=ct<<<,>>>\n"},
        {"ct,,mult", -1, -1, 0,
         "<Vantrel-MPI>: : MPI_MT_FLAGS: Unknown option\n<Vantrel-MPI>: : MPI_MT_FLAGS=ct,<<<,mult>>>\n"},
        {"fun,bogus", -1, -1, 0,
         "<Vantrel-MPI>: : MPI_MT_FLAGS: Unknown option\n<Vantrel-MPI>: : MPI_MT_FLAGS=fun,<<<bogus>>>\n"},
    };
    // a process that has no rank yet: the messages carry none
    const int saved_rank = qvmp_myrank, saved_cwid = qvmp_mycwid;
    qvmp_myrank = qvmp_mycwid = -1;
    for (const auto &c : cases) {
        int level = 9, progress = 9;
        testing::internal::CaptureStderr();
        EXPECT_EQ(qvmp_mt_parse_flags(c.value, &level, &progress), c.rc) << c.value;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << (c.value ? c.value : "(unset)");
        if (c.rc == 0) {
            EXPECT_EQ(level, c.level) << c.value;
            EXPECT_EQ(progress, c.progress) << c.value;
        }
    }
    qvmp_myrank = saved_rank;
    qvmp_mycwid = saved_cwid;
}

// ---- MPI_Init, MPI_Init_thread and MPI_Finalize, each in a process of its own

// Initialises (with MPI_Init_thread when required >= 0), then exits with
// provided * 10 + level, or 99 when something was inconsistent.
[[noreturn]] void init_and_report(int required) {
    int provided = -1, rc;
    if (required >= 0) rc = MPI_Init_thread(nullptr, nullptr, required, &provided);
    else rc = MPI_Init(nullptr, nullptr);
    int level = -1, main_flag = -1;
    if (rc != 0 || MPI_Query_thread(&level) != 0 || MPI_Is_thread_main(&main_flag) != 0 ||
        main_flag != 1)
        std::_Exit(99);
    std::thread([] {
        int flag = -1;
        MPI_Is_thread_main(&flag);
        if (flag != 0) std::_Exit(98);
    }).join();
    if (MPI_Finalize() != 0) std::_Exit(97);
    std::_Exit((required >= 0 ? provided : 0) * 10 + level);
}

struct EnvCase {
    const char *mt_flags; // null: unset
    const char *mpi_flags;
    int required; // -1: MPI_Init
    int status;
    const char *err;
};

// Each start-up in a process started afresh, not a copy of this one with
// whatever the cases before left behind.
TEST(MtInitDeathTest, ThreadLevelSettlement) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *warn = "WARNING: libmtdarv should be used with thread level MPI_THREAD_MULTIPLE";
    EnvCase cases[] = {
        {nullptr, nullptr, -1, 3, "^$"},
        {"serial", nullptr, -1, 2, warn},
        {"single,ct", nullptr, -1, 3, "^$"},
        {nullptr, nullptr, 1, 11, warn},
        {nullptr, nullptr, 3, 33, "^$"},
        {"single", nullptr, 3, 33, "^$"},
        {"ct", nullptr, 0, 0, warn},
        {nullptr, "s", 0, 33, "^$"},
        {nullptr, "y5,s", 1, 33, "^$"},
        {"mult2", nullptr, -1, 1, "MPI_MT_FLAGS=mult<<<2>>>"},
        {"", nullptr, 2, 1, "MPI_MT_FLAGS: No options provided"},
    };
    for (const auto &c : cases) {
        auto set = [](const char *name, const char *v) {
            if (v) setenv(name, v, 1);
            else unsetenv(name);
        };
        set("MPI_MT_FLAGS", c.mt_flags);
        set("MPI_FLAGS", c.mpi_flags);
        EXPECT_EXIT(init_and_report(c.required), testing::ExitedWithCode(c.status), c.err)
            << (c.mt_flags ? c.mt_flags : "-") << " " << (c.mpi_flags ? c.mpi_flags : "-") << " "
            << c.required;
    }
    unsetenv("MPI_MT_FLAGS");
    unsetenv("MPI_FLAGS");
}

TEST(MtInitDeathTest, WrongCallsOfInitAndFinalize) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Finalize from another thread: 911 to the fatal handler of MPI_COMM_WORLD
    EXPECT_EXIT(
        {
            MPI_Init(nullptr, nullptr);
            std::thread([] { MPI_Finalize(); }).join();
            std::_Exit(0);
        },
        testing::ExitedWithCode(15), "MPI_Finalize: Only the main thread can call MPI_Finalize");
    EXPECT_EXIT(
        {
            MPI_Init(nullptr, nullptr);
            MPI_Init(nullptr, nullptr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(15), "MPI_Init: Cannot call MPI_Init twice");
    EXPECT_EXIT(
        {
            MPI_Init(nullptr, nullptr);
            MPI_Finalize();
            MPI_Init_thread(nullptr, nullptr, 3, nullptr);
        },
        testing::ExitedWithCode(1), "Internal Error: Cannot call MPI_Init_thread after MPI_Finalize");
    EXPECT_EXIT(
        {
            int provided;
            MPI_Init_thread(nullptr, nullptr, 4, &provided);
            std::_Exit(0);
        },
        testing::ExitedWithCode(12), "MPI_Init_thread: Invalid argument");
    // a progress thread asked for with ct is stopped and joined by MPI_Finalize
    EXPECT_EXIT(
        {
            setenv("MPI_MT_FLAGS", "ct", 1);
            MPI_Init(nullptr, nullptr);
            std::_Exit(MPI_Finalize() == 0 && qvmp_flheartbeat == 1 ? 0 : 5);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("MPI_MT_FLAGS");
}

} // namespace
