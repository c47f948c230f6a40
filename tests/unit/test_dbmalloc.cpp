// The checking allocator: block layout, guard checks, the leak report, the
// forced failure, and the allocation sites that choose between it and the C
// run-time allocator.
#include "qvmp/alloc.h"
#include "qvmp/dbmalloc.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/routines.h"
#include "qvmp_codes.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Byte = unsigned char;

// Saves the leak level and current routine when built and puts them back when the test ends, even
// after a failed ASSERT. The trigger variable is removed before the reset, so a forced failure set
// up by one test cannot carry over into the next.
struct LevelGuard {
    int level = qvmp_flmemleak;
    int routine = qvmp_current_routine;
    ~LevelGuard() {
        qvmp_flmemleak = level;
        qvmp_current_routine = routine;
        unsetenv("MPI_MALLOC_TRIGGER");
        qvmp_dbmalloc_trigger_reset();
    }
};

// Writes an address as the report does, "0x" and lower-case digits without padding. A 64-bit
// address needs at most 19 characters with its terminator, so 32 are enough.
std::string hex(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// Pins down the layout around the returned address p: the block begins at p - 192, the file name
// sits at p - 128, 64 guard bytes end at p - 1, and 64 more follow the last byte asked for.
TEST(CheckingAllocator, BlockLayout) {
    long live = qvmp_dbmalloc_live();
    auto *p = static_cast<Byte *>(qvmp_dbmalloc(10, 77, "/src/lib/util/some_file.cpp"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(qvmp_dbmalloc_live(), live + 1);
    EXPECT_EQ(qvmp_dbmalloc_size(p), 10);
    // The fill is the low byte of the offset from the block's start, so the data begins with 192
    // and byte 9 holds 201.
    for (int i = 0; i < 10; i++) EXPECT_EQ(p[i], (192 + i) & 0xff) << "position pattern";
    for (int i = 1; i <= 64; i++) EXPECT_EQ(p[-i], 0x79) << "front guard";
    for (int i = 10; i < 74; i++) EXPECT_EQ(p[i], 0x7a) << "back guard";
    // The site was given with its directories, but the block holds just the last path component.
    EXPECT_STREQ(reinterpret_cast<char *>(p - 192 + 64), "some_file.cpp");
    qvmp_dbfree(p, 1, "x");
    EXPECT_EQ(qvmp_dbmalloc_live(), live);
    EXPECT_EQ(qvmp_dbmalloc_size(p), -1);

    // 33 is no multiple of 16, so a zero fill that stopped at a rounded-down size would leave the
    // last byte with the pattern.
    auto *z = static_cast<Byte *>(qvmp_dbcalloc(33, 1, "f"));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 33; i++) EXPECT_EQ(z[i], 0);
    qvmp_dbfree(z, 1, "f");
}

TEST(CheckingAllocator, Reallocation) {
    // Reallocating a null address works as a plain allocation.
    auto *p = static_cast<Byte *>(qvmp_dbrealloc(nullptr, 100, 5, "r.cpp"));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++) p[i] = static_cast<Byte>(i + 1);
    auto *q = static_cast<Byte *>(qvmp_dbrealloc(p, 50, 6, "r.cpp"));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(qvmp_dbmalloc_size(q), 50);
    for (int i = 0; i < 50; i++) EXPECT_EQ(q[i], i + 1);
    auto *r = static_cast<Byte *>(qvmp_dbrealloc(q, 100, 7, "r.cpp"));
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 50; i++) EXPECT_EQ(r[i], i + 1);
    // Only the 50 bytes of the old block are carried over. The rest is filled by position as in a
    // new block: byte 50 holds 242, and byte 64 wraps round to 0.
    for (int i = 50; i < 100; i++) EXPECT_EQ(r[i], (192 + i) & 0xff) << "rest holds the pattern";
    qvmp_dbfree(r, 8, "r.cpp");
}

TEST(CheckingAllocator, LeakReport) {
    LevelGuard g;
    // The report covers the whole live list, so a block left by an earlier test would change both
    // the count of 2 and the total of 30.
    ASSERT_EQ(qvmp_dbmalloc_live(), 0) << "earlier tests leaked";
    qvmp_current_routine = -1;
    void *a = qvmp_dbmalloc(10, 77, "/x/y/first.cpp");
    // The routine is recorded with the block when it is allocated. This value is still set when
    // the report runs, yet the line for a must name no routine.
    qvmp_current_routine = MPI_SEND_CODE;
    void *b = qvmp_dbmalloc(20, 88, "second.cpp");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_dbmalloc_report(), 2);
    std::string out = testing::internal::GetCapturedStdout();
    std::string prog = qvmp_progname;
    // Newest first; the block made outside any routine names none.
    std::string second = "MPI_Send: Memory leak: Block " + hex(b) + ": Size 20 (second.cpp, 88)\n";
    std::string first = "Memory leak: Block " + hex(a) + ": Size 10 (first.cpp, 77)\n";
    size_t at_second = out.find(second), at_first = out.find(first);
    ASSERT_NE(at_second, std::string::npos) << out;
    ASSERT_NE(at_first, std::string::npos) << out;
    EXPECT_LT(at_second, at_first);
    // Steps back to the start of the line. If it is the first line, rfind gives npos, and adding 1
    // wraps to 0.
    size_t line_start = out.rfind('\n', at_first) + 1;
    std::string line_a = out.substr(line_start, out.find('\n', at_first) - line_start);
    EXPECT_EQ(line_a.rfind(prog + ": ", 0), 0u) << line_a;
    EXPECT_EQ(line_a.find("MPI_"), std::string::npos) << line_a;
    EXPECT_NE(out.find(": Total memory leak: 30 bytes\n"), std::string::npos) << out;
    // Reporting also empties the live list, so a and b are not freed here and a second report
    // prints nothing.
    EXPECT_EQ(qvmp_dbmalloc_live(), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_dbmalloc_report(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing to report";
}

// Each statement runs in a child process that must exit with code 1, so the damaged blocks never
// touch the live list of the test process itself.
TEST(CheckingAllocatorDeath, GuardsAndInvalidAddresses) {
    // One byte past the end, one byte before the start: the free that follows
    // names the freeing site.
    EXPECT_EXIT(
        {
            auto *p = static_cast<Byte *>(qvmp_dbmalloc(16, 1, "a.cpp"));
            p[16] = 0;
            qvmp_dbfree(p, 4321, "/some/dir/freer.cpp");
        },
        testing::ExitedWithCode(1), "Illegal write detected: 0x[0-9a-f]+ \\(freer.cpp, 4321\\)");
    EXPECT_EXIT(
        {
            auto *p = static_cast<Byte *>(qvmp_dbmalloc(16, 1, "a.cpp"));
            p[-1] = 0;
            qvmp_dbfree(p, 12, "freer.cpp");
        },
        testing::ExitedWithCode(1), "Illegal write detected: 0x[0-9a-f]+ \\(freer.cpp, 12\\)");
    EXPECT_EXIT(
        {
            void *p = qvmp_dbmalloc(16, 1, "a.cpp");
            qvmp_dbfree(p, 1, "a.cpp");
            qvmp_dbfree(p, 2, "twice.cpp");
        },
        testing::ExitedWithCode(1), "Invalid buffer: 0x[0-9a-f]+ \\(twice.cpp, 2\\)");
    EXPECT_EXIT(
        {
            int local[64];
            qvmp_dbfree(local + 48, 3, "stack.cpp");
        },
        testing::ExitedWithCode(1), "Invalid buffer: 0x[0-9a-f]+ \\(stack.cpp, 3\\)");
    // The checking free refuses null, unlike QVMP_FREE, which accepts it at either level.
    EXPECT_EXIT(qvmp_dbfree(nullptr, 4, "null.cpp"), testing::ExitedWithCode(1),
                "Invalid buffer: 0x0 \\(null.cpp, 4\\)");
    EXPECT_EXIT(
        {
            int local[64];
            qvmp_dbrealloc(local + 48, 10, 5, "re.cpp");
        },
        testing::ExitedWithCode(1), "Invalid buffer: 0x[0-9a-f]+ \\(re.cpp, 5\\)");
}

TEST(CheckingAllocator, TriggerFailsTheNthAllocation) {
    LevelGuard g;
    setenv("MPI_MALLOC_TRIGGER", "3", 1);
    // The reset makes the new setting take effect and starts the count again, so the next call is
    // number 1.
    qvmp_dbmalloc_trigger_reset();
    void *p[4];
    testing::internal::CaptureStdout();
    p[0] = qvmp_dbmalloc(8, 1, "t.cpp");
    p[1] = qvmp_dbmalloc(8, 2, "t.cpp");
    errno = 0;
    p[2] = qvmp_dbmalloc(8, 3, "t.cpp");
    // Saved at once, because the next allocation or the output capture could change errno.
    int err = errno;
    p[3] = qvmp_dbmalloc(8, 4, "t.cpp");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(p[0], nullptr);
    EXPECT_NE(p[1], nullptr);
    EXPECT_EQ(p[2], nullptr);
    EXPECT_EQ(err, ENOMEM);
    EXPECT_NE(p[3], nullptr) << "later calls succeed again";
    char line[128];
    std::snprintf(line, sizeof line,
                  "pull_trigger: [rank:%d:%d] Forced malloc failure: line=3 file=t.cpp\n",
                  qvmp_mycwid, qvmp_myrank);
    // The whole output is compared, so a positive trigger must print nothing for the calls that
    // succeed.
    EXPECT_EQ(out, line);
    // p[2] is left out because it is null, and qvmp_dbfree ends the process on null.
    for (void *q : {p[0], p[1], p[3]}) qvmp_dbfree(q, 9, "t.cpp");

    // A negative value traces every call.
    setenv("MPI_MALLOC_TRIGGER", "-2", 1);
    qvmp_dbmalloc_trigger_reset();
    testing::internal::CaptureStdout();
    void *a = qvmp_dbmalloc(8, 1, "t.cpp");
    void *b = qvmp_dbmalloc(8, 2, "t.cpp");
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(out.find("call number 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("call number 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Forced malloc failure: line=2 file=t.cpp\n"), std::string::npos) << out;
    qvmp_dbfree(a, 9, "t.cpp");
}

TEST(CheckingAllocator, FailedReallocationKeepsTheOldBlock) {
    LevelGuard g;
    auto *p = static_cast<Byte *>(qvmp_dbmalloc(4, 1, "k.cpp"));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    setenv("MPI_MALLOC_TRIGGER", "1", 1);
    // Reset after the first allocation, so the reallocation counts as call 1 and is the one that
    // fails.
    qvmp_dbmalloc_trigger_reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_dbrealloc(p, 400, 2, "k.cpp"), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(qvmp_dbmalloc_size(p), 4);
    EXPECT_STREQ(reinterpret_cast<char *>(p), "abc");
    qvmp_dbfree(p, 3, "k.cpp");
    // The trigger has already fired on call 1, so null comes from the size here: 192 bytes in
    // front and 64 behind would take the sum past SIZE_MAX, wrapping it to 155.
    EXPECT_EQ(qvmp_dbmalloc(SIZE_MAX - 100, 1, "huge.cpp"), nullptr);
}

TEST(CheckingAllocator, ThreadsShareTheLiveList) {
    long live = qvmp_dbmalloc_live();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([] {
            std::vector<void *> mine;
            // Sizes run from 0 to 63. A block of size 0 must also have a real address, since the
            // free below would end the process on null.
            for (int i = 0; i < 500; i++) mine.push_back(qvmp_dbmalloc(i % 64, i, "thr.cpp"));
            for (void *p : mine) qvmp_dbfree(p, 0, "thr.cpp");
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(qvmp_dbmalloc_live(), live);
}

// ---- allocation sites ----

TEST(AllocationSites, FollowTheLeakLevel) {
    LevelGuard g;
    long live = qvmp_dbmalloc_live();
    qvmp_flmemleak = 0;
    void *plain = QVMP_MALLOC(32);
    ASSERT_NE(plain, nullptr);
    // A size of -1 shows that the block is unknown to the checking allocator and came from the C
    // run-time.
    EXPECT_EQ(qvmp_dbmalloc_size(plain), -1);
    qvmp_flmemleak = 1;
    void *checked = QVMP_MALLOC(32);
    ASSERT_NE(checked, nullptr);
    EXPECT_EQ(qvmp_dbmalloc_size(checked), 32);
    auto *zeroed = static_cast<Byte *>(QVMP_CALLOC(4, 8));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 32; i++) EXPECT_EQ(zeroed[i], 0);
    EXPECT_EQ(qvmp_dbmalloc_live(), live + 2);

    // Each block goes back to the allocator that made it, whatever the level
    // is now.
    QVMP_FREE(plain);
    EXPECT_EQ(qvmp_dbmalloc_live(), live + 2);
    qvmp_flmemleak = 0;
    QVMP_FREE(checked);
    QVMP_FREE(zeroed);
    EXPECT_EQ(qvmp_dbmalloc_live(), live);
    QVMP_FREE(nullptr);
    qvmp_flmemleak = 1;
    QVMP_FREE(nullptr);

    errno = 0;
    // The product does not fit in size_t, so the request must fail instead of returning a block of
    // the wrapped size.
    EXPECT_EQ(QVMP_CALLOC(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(AllocationSites, ReallocationMovesBetweenAllocators) {
    LevelGuard g;
    long live = qvmp_dbmalloc_live();
    qvmp_flmemleak = 0;
    auto *p = static_cast<char *>(QVMP_REALLOC(nullptr, 8));
    ASSERT_NE(p, nullptr);
    std::strcpy(p, "payload");
    p = static_cast<char *>(QVMP_REALLOC(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "payload");

    qvmp_flmemleak = 2; // now checked: the block moves into a checked block
    // The new block is smaller than the 4096 bytes it replaces, so the copy must stop at 16. The
    // text needs 8 of them with its terminator.
    p = static_cast<char *>(QVMP_REALLOC(p, 16));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "payload");
    EXPECT_EQ(qvmp_dbmalloc_size(p), 16);
    p = static_cast<char *>(QVMP_REALLOC(p, 32));
    EXPECT_EQ(qvmp_dbmalloc_size(p), 32);

    qvmp_flmemleak = 0; // and back
    p = static_cast<char *>(QVMP_REALLOC(p, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "payload");
    EXPECT_EQ(qvmp_dbmalloc_size(p), -1);
    // The count is back where it began, so the checked block was released when its contents moved
    // out.
    EXPECT_EQ(qvmp_dbmalloc_live(), live);
    QVMP_FREE(p);
}

TEST(AllocationSitesDeath, CheckingCatchesMisuseThroughTheSites) {
    // AddressSanitizer sees the second free's look at the released block
    // before the checking allocator can report it.
    EXPECT_DEATH(
        {
            qvmp_flmemleak = 1;
            void *p = QVMP_MALLOC(8);
            QVMP_FREE(p);
            QVMP_FREE(p);
        },
        "Invalid buffer: 0x[0-9a-f]+ \\(test_dbmalloc.cpp, [0-9]+\\)|heap-use-after-free");
    EXPECT_EXIT(
        {
            qvmp_flmemleak = 1;
            auto *p = static_cast<char *>(QVMP_MALLOC(8));
            p[8] = 'x';
            QVMP_FREE(p);
        },
        testing::ExitedWithCode(1), "Illegal write detected");
}

} // namespace
