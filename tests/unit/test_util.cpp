// Utilities: the sort and its heap-sort fallback, program-path resolution,
// the per-thread slots and the small queries.
#include "qvmp/alloc.h"
#include "qvmp/dbmalloc.h"
#include "qvmp/flags.h"
#include "qvmp/util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Makes every sort's first checked allocation (its scratch area) fail.
struct NoScratch {
    // Read by the member initialiser, which runs before the constructor body overwrites the level.
    int level = qvmp_flmemleak;
    NoScratch() {
        qvmp_flmemleak = 1;
        setenv("MPI_MALLOC_TRIGGER", "1", 1);
    }
    // Starts the trigger's count again, so the next checked allocation is the one that fails. The
    // constructor does not do this: call it right before the sort, or an allocation in between
    // takes the failure.
    void arm() { qvmp_dbmalloc_trigger_reset(); }
    // The variable goes before the reset, so the trigger does not stay set for later tests.
    ~NoScratch() {
        qvmp_flmemleak = level;
        unsetenv("MPI_MALLOC_TRIGGER");
        qvmp_dbmalloc_trigger_reset();
    }
};

// The general form pads the key to N bytes. It cannot serve 4, where the pad would have no
// elements, nor 1, where N - sizeof(int) wraps, hence the two specialisations.
template <size_t N> struct Elem {
    int key;
    unsigned char pad[N - sizeof(int)];
};
template <> struct Elem<1> { unsigned char key; };
template <> struct Elem<4> { int key; };

template <class E> int by_key(const void *a, const void *b) {
    auto ka = static_cast<const E *>(a)->key, kb = static_cast<const E *>(b)->key;
    // The difference of two comparisons gives -1, 0 or 1 and cannot overflow, as a difference of
    // keys could.
    return (ka > kb) - (ka < kb);
}

// Sorts count random elements and compares the keys with std::sort's result. With heap set the
// scratch allocation fails, so data too large for the stack area take the heap sort.
template <class E> void check_sorts(size_t count, bool heap) {
    // The seed depends only on count and element size, so a failure can be repeated: 3001 elements
    // of 4 bytes give 93035.
    std::mt19937 rng(static_cast<unsigned>(count * 31 + sizeof(E)));
    std::vector<E> v(count);
    for (auto &e : v) {
        std::memset(&e, 0, sizeof e);
        // Keys below 200 fit the one-byte element and must repeat in the longer arrays, so ties
        // occur.
        e.key = static_cast<decltype(e.key)>(rng() % 200);
    }
    std::vector<int> want;
    for (auto &e : v) want.push_back(e.key);
    std::sort(want.begin(), want.end());
    // Built only for the heap case; its destructor restores the settings on each way out, a failed
    // ASSERT included.
    std::optional<NoScratch> ns;
    if (heap) {
        ns.emplace();
        ns->arm();
    }
    // Capturing keeps the forced failure's message out of the test output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_sort(v.data(), count, sizeof(E), by_key<E>), 0);
    testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < count; i++) ASSERT_EQ(v[i].key, want[i]) << count << " " << sizeof(E);
}

TEST(Sort, MatchesAReferenceSort) {
    for (bool heap : {false, true}) {
        // The forced failure matters only above 12000 bytes: 1023 elements of 12 bytes make 12276
        // and need scratch, while 100 of 40 bytes make 4000 and do not.
        for (size_t n : {2, 3, 5, 7, 8, 9, 16, 17, 100, 1023, 3001}) {
            check_sorts<Elem<1>>(n, heap);
            check_sorts<Elem<4>>(n, heap);
            check_sorts<Elem<12>>(n, heap);
            check_sorts<Elem<40>>(n, heap);
            // over 12000 bytes from 4 elements on: the heap sort even for few
            if (n <= 100) check_sorts<Elem<4000>>(n, heap);
        }
    }
}

TEST(Sort, TrivialCounts) {
    EXPECT_EQ(qvmp_sort(nullptr, 0, 4, by_key<Elem<4>>), 0);
    int one = 5;
    EXPECT_EQ(qvmp_sort(&one, 1, 4, by_key<Elem<4>>), 0);
    EXPECT_EQ(one, 5);
}

struct Pair {
    int key;
    char tag;
};
int pair_cmp(const void *a, const void *b) {
    return static_cast<const Pair *>(a)->key - static_cast<const Pair *>(b)->key;
}

// The sort is not stable: of two equal elements the right one comes out first, so callers cannot
// count on input order.
TEST(Sort, TiesTakeTheRightRunFirst) {
    Pair p[] = {{1, 'a'}, {1, 'b'}};
    qvmp_sort(p, 2, sizeof(Pair), pair_cmp);
    EXPECT_EQ(p[0].tag, 'b');
    EXPECT_EQ(p[1].tag, 'a');
}

// Up to 12000 bytes of data need no allocation: with every first allocation
// failing, 3000 ints sort silently and 3001 make (and lose) the attempt.
TEST(Sort, ScratchOnTheStackUpToTwelveThousandBytes) {
    NoScratch ns;
    // 3000 ints are exactly 12000 bytes, 3001 are 12004.
    for (size_t n : {3000, 3001}) {
        std::vector<int> v(n);
        for (size_t i = 0; i < n; i++) v[i] = static_cast<int>(n - i);
        // Armed anew for each size, after the vector is filled, so both sorts start from the same
        // trigger count.
        ns.arm();
        testing::internal::CaptureStdout();
        qvmp_sort(v.data(), n, sizeof(int), by_key<Elem<4>>);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("Forced malloc failure") != std::string::npos, n == 3001) << n;
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << n;
    }
}

TEST(Sort, ElementsLargerThanTheLocalArea) {
    // One element is 12008 bytes, so not even a single one fits the 12000-byte area and the heap
    // sort must allocate its temporary.
    struct Big {
        int key;
        char body[12004];
    };
    std::vector<Big> v(3);
    for (int i = 0; i < 3; i++) {
        v[i].key = 3 - i;
        std::memset(v[i].body, 'a' + i, sizeof v[i].body);
    }
    long live = qvmp_dbmalloc_live();
    NoScratch ns;
    ns.arm(); // scratch fails; the heap sort's temporary is the next allocation
    testing::internal::CaptureStdout();
    qvmp_sort(v.data(), v.size(), sizeof(Big), by_key<Big>);
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(v[i].key, i + 1);
        // Key i + 1 began at index 2 - i: key 1 came from index 2, filled with 'c'. The last byte
        // shows that the whole element moved along with its key.
        EXPECT_EQ(v[i].body[12003], 'a' + 2 - i);
    }
    // The heap sort's temporary must have been released again.
    EXPECT_EQ(qvmp_dbmalloc_live(), live);
}

// ---- program paths ----

struct PathDirs {
    fs::path top;
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::path saved_cwd = fs::current_path();
    PathDirs() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvpath.XXXXXX";
        // mkdtemp fills in the X's in place, so it needs the writable buffer. The canonical form
        // has no symbolic links, so it can match paths built from the current directory.
        top = fs::canonical(mkdtemp(pattern.data()));
    }
    ~PathDirs() {
        // Leaves the tree before removing it, so the process does not stay in a deleted directory.
        fs::current_path(saved_cwd);
        setenv("PATH", saved_path.c_str(), 1);
        fs::remove_all(top);
    }
    void file(const fs::path &p, bool exec) const {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read);
    }
};

// Copies the result into a string and frees it, as the caller owns what qvmp_set_absolute_path
// returns.
std::string resolve(const char *name) {
    char *p = qvmp_set_absolute_path(name);
    std::string s = p ? p : "<null>";
    QVMP_FREE(p);
    return s;
}

TEST(ProgramPath, Resolution) {
    PathDirs d;
    d.file(d.top / "bin1/qvtprog", false); // not executable: passed over
    d.file(d.top / "bin2/qvtprog", true);
    d.file(d.top / "here/qvtlocal", true);
    // The double colon makes an empty entry between the missing folder and bin1.
    setenv("PATH",
           ("/nonexistent::" + (d.top / "bin1").string() + ":" + (d.top / "bin2").string()).c_str(),
           1);
    fs::current_path(d.top / "here");
    std::string cwd = (d.top / "here").string();

    EXPECT_EQ(resolve("/usr/bin/env"), "/usr/bin/env");
    EXPECT_EQ(resolve("\"/opt/my app/run\""), "/opt/my app/run");
    // A name with a slash is joined to the current directory without a search; the file need not
    // exist, and a leading ./ is dropped.
    EXPECT_EQ(resolve("sub/prog"), cwd + "/sub/prog");
    EXPECT_EQ(resolve("./sub/prog"), cwd + "/sub/prog");
    EXPECT_EQ(resolve("qvtprog"), (d.top / "bin2/qvtprog").string());
    EXPECT_EQ(resolve("qvtlocal"), cwd + "/qvtlocal")
        << "an empty PATH entry is the current directory";
    // A name found nowhere comes back as given, less its quotes.
    EXPECT_EQ(resolve("qvt-nowhere"), "qvt-nowhere");
    EXPECT_EQ(resolve("\"qvt nowhere\""), "qvt nowhere");

    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(resolve("qvtlocal"), cwd + "/qvtlocal") << "the current directory is searched last";
    unsetenv("PATH");
    EXPECT_EQ(resolve("qvtlocal"), cwd + "/qvtlocal");
    EXPECT_EQ(qvmp_set_absolute_path(nullptr), nullptr);
}

// ---- per-thread slots and small queries ----

TEST(ThreadSlots, EachThreadHasItsOwn) {
    int a = 1, b = 2;
    EXPECT_NE(qvmp_tsd_set_cksum(&a), 0);
    EXPECT_NE(qvmp_tsd_set_blktime(&b), 0);
    // The first two start non-null, so the nulls expected below prove that the thread stored what
    // it read.
    void *seen_cksum = &a, *seen_blktime = &a, *after = nullptr;
    std::thread t([&] {
        seen_cksum = qvmp_tsd_get_cksum();
        seen_blktime = qvmp_tsd_get_blktime();
        qvmp_tsd_set_cksum(&b);
        after = qvmp_tsd_get_cksum();
    });
    // The join also orders the thread's writes before the reads that follow.
    t.join();
    EXPECT_EQ(seen_cksum, nullptr);
    EXPECT_EQ(seen_blktime, nullptr);
    EXPECT_EQ(after, &b);
    EXPECT_EQ(qvmp_tsd_get_cksum(), &a);
    EXPECT_EQ(qvmp_tsd_get_blktime(), &b);
    // a and b are locals, so the slots must not keep pointing at them.
    qvmp_tsd_set_cksum(nullptr);
    qvmp_tsd_set_blktime(nullptr);
}

TEST(ThreadSlots, FreeReleasesThroughTheSites) {
    int level = qvmp_flmemleak;
    qvmp_flmemleak = 1;
    long live = qvmp_dbmalloc_live();
    void *p = QVMP_MALLOC(24);
    EXPECT_EQ(qvmp_dbmalloc_live(), live + 1);
    // The level drops between allocation and release: a block counted when it was made must still
    // be counted out.
    qvmp_flmemleak = 0;
    qvmp_tsd_free(p);
    EXPECT_EQ(qvmp_dbmalloc_live(), live);
    qvmp_tsd_free(QVMP_MALLOC(24));
    qvmp_flmemleak = level;
}

TEST(SmallQueries, WideCountsAndAutoDouble) {
    EXPECT_EQ(qvmp_is_long_ext(), 1);
    EXPECT_EQ(qvmp_get_autodbl_i8(), 0);
    // Three different values, so a getter that reads the wrong variable shows up.
    qvmp_autodbl_i8 = 1;
    qvmp_autodbl_r16 = 2;
    qvmp_autodbl_r8 = 3;
    EXPECT_EQ(qvmp_get_autodbl_i8(), 1);
    EXPECT_EQ(qvmp_get_autodbl_r16(), 2);
    EXPECT_EQ(qvmp_get_autodbl_r8(), 3);
    qvmp_autodbl_i8 = qvmp_autodbl_r16 = qvmp_autodbl_r8 = 0;
}

} // namespace
