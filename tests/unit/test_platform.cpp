// The operating-system layer and the clocks: shared-memory segments between
// processes, socket helpers, system information, text helpers, the random
// generator, timers and sleeps.
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/platform.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Drives the platform calls against the real operating system and checks what it then shows: names
// under /dev/shm, descriptor flags, exit statuses and clock readings. Segment names are built from
// the MPI_JOBID environment variable, so the shared-memory tests hold a guard object that sets it
// for their scope. Calls expected to end the process run in a child through EXPECT_EXIT.
// Environment variables, the random seed and the library's flags are shared by the whole test
// process, so tests that change them put them back or unset them at their end.
void *const SHM_FAILED = reinterpret_cast<void *>(-1L);

// A job id of the test's own, so that no other job's segments are met.
struct JobGuard {
    // Filled before the constructor body runs, so setenv sees the finished text. A forked child
    // inherits both the string and the variable and therefore names the same segments as its
    // parent.
    std::string job = "qvt" + std::to_string(getpid());
    JobGuard() { setenv("MPI_JOBID", job.c_str(), 1); }
    // Also runs when an ASSERT leaves the test early, and does no harm where a test has already
    // unset the variable itself.
    ~JobGuard() { unsetenv("MPI_JOBID"); }
    // Must follow the library's own naming: in process 4321, key 12 gives "/qvt4321_shmkey_12".
    std::string name(int key) const { return "/" + job + "_shmkey_" + std::to_string(key); }
    // On Linux a shm_open object shows up as a file in /dev/shm. F_OK asks only whether the name
    // is there, not whether it may be opened.
    bool exists(int key) const { return access(("/dev/shm" + name(key)).c_str(), F_OK) == 0; }
};

// An interrupted nanosleep writes the time still to go back into t, so the loop sleeps only the
// rest. 1500 ms becomes 1 s and 500000000 ns. ms must not be negative, since nanosleep would
// refuse it on every turn.
void sleep_ms(long ms) {
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0) {
    }
}

// ---- shared memory ----

TEST(SharedMemory, KeysCountUpAndSkipTakenNames) {
    JobGuard j;
    int a = qvmp_shmget(0, 4096, QVMP_IPC_CREAT | 0600);
    int b = qvmp_shmget(0, 4096, QVMP_IPC_CREAT);
    ASSERT_GT(a, 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(qvmp_shmget(a, 0, 0), a) << "found again by key without the create bit";
    EXPECT_EQ(qvmp_shmsize(a), 4096u);

    // Another process of the job already holds the name of key k.
    int k = b + 100;
    // Made behind the library's back, so the library has no record of k. O_EXCL makes the open
    // fail if the name already exists, which proves that this test owns it.
    int fd = shm_open(j.name(k).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // A create on a taken key moves on to the next one instead of joining the existing segment.
    int c = qvmp_shmget(k, 4096, QVMP_IPC_CREAT);
    EXPECT_EQ(c, k + 1);
    EXPECT_EQ(qvmp_shmget(k, 0, 0), -1) << "never made by this process";

    // ... and attaching id k still maps that segment by name.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    // The object has been empty until the ftruncate above; touching a mapping beyond its end would
    // raise SIGBUS.
    void *other = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(other, MAP_FAILED);
    static_cast<char *>(other)[7] = 'q';
    char *p = static_cast<char *>(qvmp_shmat(k, nullptr, 0));
    ASSERT_NE(p, SHM_FAILED);
    EXPECT_EQ(p[7], 'q');
    munmap(p, 4096);
    munmap(other, 4096);
    close(fd);
    // The library did not create k, so its name is removed by hand, while a, b and c go through
    // qvmp_shmrm.
    shm_unlink(j.name(k).c_str());
    for (int id : {a, b, c}) EXPECT_EQ(qvmp_shmrm(id), 0);
    for (int id : {a, b, c}) EXPECT_FALSE(j.exists(id));
    EXPECT_EQ(qvmp_shmrm(a), -1) << "already removed";
}

TEST(SharedMemory, TwoAttachesSeeTheSameMemory) {
    JobGuard j;
    int id = qvmp_shmget(0, 8192, QVMP_IPC_CREAT);
    ASSERT_GT(id, 0);
    auto *x = static_cast<volatile int *>(qvmp_shmat(id, nullptr, 0));
    auto *y = static_cast<volatile int *>(qvmp_shmat(id, nullptr, 0));
    ASSERT_NE(x, SHM_FAILED);
    ASSERT_NE(y, SHM_FAILED);
    // Two separate mappings are required; with one shared address the checks below would prove
    // nothing.
    EXPECT_NE(x, y);
    // The last int of the segment: 8192 / 4 = 2048 ints, so the whole size is mapped.
    EXPECT_EQ(x[2047], 0) << "a new segment is zero-filled";
    x[2047] = 12345;
    EXPECT_EQ(y[2047], 12345);
    // Takes the id, not an address as the System V call does, and the id can still be given to
    // qvmp_shmrm afterwards.
    EXPECT_EQ(qvmp_shmdt(id), 0);
    y[0] = 7; // the views stay mapped
    EXPECT_EQ(x[0], 7);
    EXPECT_EQ(qvmp_shmrm(id), 0);
}

// Parent and child exchange one value each way through one segment; the
// child opens it by name.  Afterwards no name is left in /dev/shm.
TEST(SharedMemory, TwoProcessesShareASegment) {
    JobGuard j;
    int id = qvmp_shmget(0, 4096, QVMP_IPC_CREAT);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(j.exists(id));
    auto *mem = static_cast<volatile int *>(qvmp_shmat(id, nullptr, 0));
    ASSERT_NE(mem, SHM_FAILED);
    // One pipe per direction orders the accesses: each side stores its value before it writes a
    // byte, and the other reads the value only after that byte has arrived.
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qvmp_shmdt(id); // forget the inherited descriptor: attach by name
        auto *m = static_cast<volatile int *>(qvmp_shmat(id, nullptr, 0));
        // Statuses 2, 3 and 4 tell the parent which step failed. _exit skips the exit handlers the
        // child inherited from the test process.
        if (m == SHM_FAILED) _exit(2);
        m[0] = 42;
        char c = 1;
        if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(3);
        _exit(m[1] == 43 ? 0 : 4);
    }
    char c;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    EXPECT_EQ(mem[0], 42);
    mem[1] = 43;
    ASSERT_EQ(write(to_child[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
    EXPECT_EQ(qvmp_shmrm(id), 0);
    EXPECT_FALSE(j.exists(id));
    EXPECT_EQ(mem[0], 42) << "the view outlives the name";
}

TEST(SharedMemory, TheCreatorRemovesItsNamesAtExit) {
    JobGuard j;
    int mine = qvmp_shmget(0, 4096, QVMP_IPC_CREAT);
    ASSERT_GT(mine, 0);
    int k = mine + 1000;
    // The child must leave through std::exit, because the removal happens in exit handling that
    // _exit would skip. Status 0 also confirms that the child got exactly key k and that its name
    // existed before the exit.
    EXPECT_EXIT(
        {
            if (qvmp_shmget(k, 4096, QVMP_IPC_CREAT) != k || !j.exists(k)) std::exit(1);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_FALSE(j.exists(k)) << "the child removed what it created";
    EXPECT_TRUE(j.exists(mine)) << "but not what its parent created";
    EXPECT_EQ(qvmp_shmrm(mine), 0);
}

TEST(SharedMemory, FailuresAreReported) {
    JobGuard j;
    // These reports go to stdout, so each failing call gets a capture of its own and its text can
    // be checked alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_shmat(999999, nullptr, 0), SHM_FAILED);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("shm_open(" + j.name(999999) + ") failed"), std::string::npos) << out;

    // Without a job id there is no name to try, so the same attach now fails with a different
    // message.
    unsetenv("MPI_JOBID");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_shmat(999999, nullptr, 0), SHM_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to locate shmid\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_shmget(5, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MPI_JOBID is undefined!\n");

    // Without a job id the segment still works, known to this process only.
    testing::internal::CaptureStdout();
    // Creating prints the same complaint as the lookup above but still yields a usable id.
    int id = qvmp_shmget(0, 4096, QVMP_IPC_CREAT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "MPI_JOBID is undefined!\n");
    ASSERT_GT(id, 0);
    auto *m = static_cast<int *>(qvmp_shmat(id, nullptr, 0));
    ASSERT_NE(m, SHM_FAILED);
    m[0] = 1;

    // A shared-memory name may hold no slash after its leading one, so this job id is refused. The
    // guard's destructor clears the value.
    setenv("MPI_JOBID", "a/b", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_shmget(7, 0, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("MPI_JOBID cannot name"),
              std::string::npos);
}

TEST(SharedMemory, TooLittleRoomIsAClearError) {
    JobGuard j;
    struct statvfs vfs;
    // A tmpfs mounted without a size limit reports zero blocks, and then no size could be called
    // too large.
    if (statvfs("/dev/shm", &vfs) != 0 || vfs.f_blocks == 0) GTEST_SKIP() << "no size limit";
    // Twice the file system's size is refused at once, before any page is
    // taken.
    size_t size = static_cast<size_t>(vfs.f_blocks) * vfs.f_frsize * 2;
    int k = 424242;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_shmget(k, size, QVMP_IPC_CREAT), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Not enough room in /dev/shm for a shared-memory segment of " +
                       std::to_string(size) + " bytes"),
              std::string::npos)
        << err;
    // The name must not stay behind when the segment cannot be given its size.
    EXPECT_FALSE(j.exists(k));
}

TEST(SharedMemoryDeath, AttachWithAddressOrFlags) {
    // A non-zero flag alone is enough for the refusal. "(nil)" is how glibc prints a null pointer,
    // and the backslashes keep the brackets and the dot literal in the pattern.
    EXPECT_EXIT(qvmp_shmat(1, nullptr, 1), testing::ExitedWithCode(1),
                "qvmp_shmat: shmaddr=\\(nil\\), shmflg=1, expecting 0 for both\\.");
}

// ---- sockets and hosts ----

TEST(Sockets, CloseAndBlockingMode) {
    EXPECT_EQ(qvmp_closesocket(-1), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(qvmp_closesocket(p[0]), 0);
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1) << "a plain descriptor is closed too";
    close(p[1]);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The second argument is the blocking mode: 0 sets O_NONBLOCK and 1 clears it, which reads
    // opposite to the function's name.
    EXPECT_EQ(qvmp_set_nonblocking(sv[0], 0), 0);
    EXPECT_TRUE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(qvmp_set_nonblocking(sv[0], 1), 0);
    EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(qvmp_set_nonblocking(-1, 0), -1);
    qvmp_closesocket(sv[0]);
    qvmp_closesocket(sv[1]);
}

TEST(Sockets, WriteAndWait) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A timeout of 0 looks once and returns no events, as nothing has been written yet.
    EXPECT_EQ(qvmp_sock_wait(sv[1], POLLIN, 0), 0);
    EXPECT_EQ(qvmp_sock_write(sv[0], "hello", 5), 5);
    EXPECT_TRUE(qvmp_sock_wait(sv[1], POLLIN, 1000) & POLLIN);
    char buf[8];
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 5);
    // A peer that has gone: EPIPE, and no SIGPIPE ends the process.
    close(sv[1]);
    // Cleared first, so that EPIPE below can only come from this write.
    errno = 0;
    EXPECT_EQ(qvmp_sock_write(sv[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);
}

TEST(Sockets, HostAddresses) {
    uint32_t all[256], one[1];
    int n = qvmp_gethostaddrs(256, all);
    ASSERT_GE(n, 1);
    for (int i = 0; i < n; i++)
        for (int k = i + 1; k < n; k++) EXPECT_NE(all[i], all[k]) << "no address twice";
    // A smaller limit cuts the list short and returns the limit, keeping the same first address.
    EXPECT_EQ(qvmp_gethostaddrs(1, one), 1);
    EXPECT_EQ(one[0], all[0]);
    if (n > 1) {
        EXPECT_EQ(qvmp_gethostaddrs(n - 1, all), n - 1);
    }
    EXPECT_EQ(qvmp_gethostaddrs(0, one), 0);
}

TEST(ExitDeath, StatusesThatWouldReadAsSuccess) {
    EXPECT_EXIT(__qvmp_exit(3), testing::ExitedWithCode(3), "");
    // An exit status keeps only its low 8 bits, so 256 would reach the parent as 0; it is turned
    // into 1. A real 0 stays 0.
    EXPECT_EXIT(__qvmp_exit(256), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(__qvmp_exit(0), testing::ExitedWithCode(0), "");
}

// ---- system information ----

TEST(SystemInfo, Queries) {
    EXPECT_EQ(qvmp_getpagesize(), sysconf(_SC_PAGESIZE));
    int n = 0;
    EXPECT_EQ(qvmp_getncpus(0, 1, &n), 0);
    EXPECT_GE(n, 1);
    EXPECT_GE(qvmp_physmem(), static_cast<uint64_t>(64) << 20);
    EXPECT_EQ(qvmp_locality_id(), 0);
    EXPECT_EQ(qvmp_ccnuma_init("1", 0), 1);
    EXPECT_EQ(qvmp_ccnuma_init("", 0), 1);
    EXPECT_EQ(qvmp_ccnuma_init("1", 1), 0);
    EXPECT_EQ(qvmp_ccnuma_init(nullptr, 0), 0);
}

TEST(SystemInfoDeath, MoreThanOneNode) {
    int n;
    EXPECT_EXIT(qvmp_getncpus(0, 2, &n), testing::ExitedWithCode(1),
                "qvmp_getncpus nnodes > 1 \\(2\\)");
}

TEST(SystemInfo, TemporaryDirectory) {
    const char *saved = std::getenv("TMPDIR");
    // Copied because the setenv calls below may invalidate the text that saved points to;
    // afterwards saved is only compared with null.
    std::string keep = saved ? saved : "";
    setenv("MPI_TMPDIR", "/old", 1);
    setenv("TMPDIR", "/scratch/t", 1);
    EXPECT_EQ(qvmp_set_tmpdir(), 0);
    EXPECT_STREQ(std::getenv("MPI_TMPDIR"), "/scratch/t");
    unsetenv("TMPDIR");
    // The fallback replaces the value left by the first call; an MPI_TMPDIR already set is not
    // kept.
    EXPECT_EQ(qvmp_set_tmpdir(), 0);
    EXPECT_STREQ(std::getenv("MPI_TMPDIR"), "/tmp");
    if (saved) setenv("TMPDIR", keep.c_str(), 1);
    unsetenv("MPI_TMPDIR");
}

// ---- text and numbers ----

int format(char *buf, int len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = qvmp_vsnprintf(buf, len, fmt, ap);
    va_end(ap);
    return n;
}

TEST(TextHelpers, BoundedFormatting) {
    char buf[4] = "xyz";
    EXPECT_EQ(format(buf, 0, "%s", "a"), -1);
    EXPECT_STREQ(buf, "xyz") << "size 0 leaves the buffer alone";
    EXPECT_EQ(format(buf, 4, "%s", "abc"), 3);
    EXPECT_STREQ(buf, "abc");
    // Four characters and the terminator need 5 bytes. The standard vsnprintf would return 4 and
    // leave "abc"; this one returns -1 and empties the buffer.
    EXPECT_EQ(format(buf, 4, "%s", "abcd"), -1);
    EXPECT_STREQ(buf, "") << "nothing half-written";
    EXPECT_EQ(format(buf, 4, "%d", 42), 2);
}

TEST(TextHelpers, SprintfLeavesTheEmptyStringWhenTheTextDoesNotFit) {
    char buf[8] = "abcdefg";
    EXPECT_EQ(qvmp_sprintf(buf, 0, "%s", "a"), -1);
    EXPECT_STREQ(buf, "abcdefg") << "size 0 leaves the buffer alone";
    EXPECT_EQ(qvmp_sprintf(buf, 8, "Rank %d:%d", 0, 12), -1); // 9 characters
    EXPECT_STREQ(buf, "") << "nothing truncated";
    // Seven characters and the terminator fill the 8 bytes exactly; one more character fails
    // below.
    EXPECT_EQ(qvmp_sprintf(buf, 8, "%s", "1234567"), 7);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(qvmp_sprintf(buf, 8, "%s", "12345678"), -1);
    EXPECT_STREQ(buf, "");
}

TEST(TextHelpers, NumbersAndComparisons) {
    EXPECT_STREQ(qvmp_ltoa(-42), "-42");
    // Negating LONG_MIN overflows a long, so this value breaks a conversion that simply flips the
    // sign first.
    EXPECT_STREQ(qvmp_ltoa(LONG_MIN), "-9223372036854775808");
    struct {
        const char *a, *b;
        size_t n;
        int sign;
    } cases[] = {
        {"ABC", "abd", 2, 0}, {"abc", "ABD", 3, -1}, {"abd", "abc", 3, 1}, {"x", "y", 0, 0},
        {"ab", "abc", 5, -1}, {"AB", "ab", 5, 0},    {"b", "A", 1, 1},
    };
    for (const auto &c : cases) {
        // Only the sign is compared here, reduced to -1, 0 or 1.
        int r = qvmp_strncasecmp(c.a, c.b, c.n);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b << " " << c.n;
    }
    // The result is the difference of the lower-cased letters, 99 - 100 = -1; without folding it
    // would be 99 - 68 = 31.
    EXPECT_EQ(qvmp_strncasecmp("abc", "ABD", 3), 'c' - 'd');
    char z[5] = "abcd";
    qvmp_bzero(z, 3);
    EXPECT_EQ(z[2], 0);
    EXPECT_EQ(z[3], 'd');
}

TEST(TextHelpers, RandomNumbers) {
    int saved = qvmp_rand_seed;
    // The minimal standard generator: from seed 1 the first value is 16807
    // and the 10000th 1043618065.
    qvmp_srand(1);
    EXPECT_EQ(qvmp_rand(), 16807);
    // The second state is 16807 * 16807 = 282475249, and a draw returns only its low 15 bits, here
    // 15089.
    EXPECT_EQ(qvmp_rand(), 282475249 & 0x7fff);
    // Two draws are already done, so these 9998 bring the count to 10000. The seed is checked next
    // because it holds the full state, not just 15 bits.
    for (int i = 2; i < 10000; i++) qvmp_rand();
    EXPECT_EQ(qvmp_rand_seed, 1043618065);
    // Seed 0 stands for 0x12345987; equal seeds draw equal numbers.
    int a[5], b[5];
    // A multiplicative generator started at 0 would stay at 0, hence the substitute seed.
    qvmp_srand(0);
    for (int &v : a) v = qvmp_rand();
    qvmp_srand(0x12345987);
    for (int &v : b) v = qvmp_rand();
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(a[i], b[i]);
        EXPECT_GE(a[i], 0);
        EXPECT_LE(a[i], 0x7fff);
    }
    qvmp_rand_seed = saved;
}

// ---- clocks ----

TEST(Clocks, WallClockAndTicks) {
    int64_t rate = qvmp_get_clockrate();
    ASSERT_GT(rate, 0);
    EXPECT_EQ(qvmp_get_clockrate(), rate) << "measured once";
    double w0 = qvmp_wtime();
    // The tick readings lie inside the two wall-clock readings, so the tick interval cannot be the
    // longer one apart from rate error. A wall time of 0.020 s allows at most 0.022 s by ticks.
    uint64_t c0 = qvmp_citread();
    sleep_ms(20);
    uint64_t c1 = qvmp_citread();
    double w1 = qvmp_wtime();
    EXPECT_GE(w1 - w0, 0.019);
    double by_ticks = static_cast<double>(c1 - c0) / static_cast<double>(rate);
    EXPECT_GE(by_ticks, 0.018);
    EXPECT_LE(by_ticks, (w1 - w0) * 1.05 + 0.001) << "the two clocks agree";
    int tv[2];
    EXPECT_EQ(qvmp_gettimeofday(tv, nullptr), 0);
    EXPECT_GE(tv[1], 0);
    EXPECT_LT(tv[1], 1000000);
    // Both calls must count from the same epoch for this to hold.
    EXPECT_NEAR(tv[0] + tv[1] * 1e-6, qvmp_wtime(), 1.0);
}

TEST(Clocks, TickIsTheMonotonicResolution) {
    timespec res;
    ASSERT_EQ(clock_getres(CLOCK_MONOTONIC, &res), 0);
    EXPECT_DOUBLE_EQ(qvmp_wtick(), res.tv_sec + res.tv_nsec * 1e-9);
    EXPECT_GT(qvmp_wtick(), 0.0);
}

TEST(Clocks, CpuTimes) {
    // volatile keeps the loop from being optimised away, so the process has used some CPU time by
    // the time it is measured.
    volatile double x = 0;
    for (int i = 0; i < 2000000; i++) x = x + i;
    double u = -1, s = -1;
    double total = qvmp_ptime(&u, &s);
    EXPECT_GE(u, 0.0);
    EXPECT_GE(s, 0.0);
    EXPECT_DOUBLE_EQ(total, u + s);
    EXPECT_GT(qvmp_ptime(nullptr, nullptr), 0.0);
    double tu = -1, ts = -1;
    double thread_total = qvmp_rtime(&tu, &ts);
    EXPECT_DOUBLE_EQ(thread_total, tu + ts);
    // One thread cannot have used more than its whole process. The process time is read second and
    // can only have grown; the extra millisecond allows for differing clock granularity.
    EXPECT_LE(thread_total, qvmp_ptime(nullptr, nullptr) + 1e-3);
}

TEST(Clocks, Sleeps) {
    // Whole milliseconds are slept.
    double t0 = qvmp_wtime();
    // 1999 microseconds hold one whole millisecond, so only 1 ms is guaranteed.
    qvmp_usleep(1999);
    EXPECT_GE(qvmp_wtime() - t0, 0.001);
    t0 = qvmp_wtime();
    qvmp_usleep(5000);
    EXPECT_GE(qvmp_wtime() - t0, 0.005);
    // 10000 and anything below a millisecond only yield: twenty of them take
    // far less than the 200 ms that twenty sleeps of 10 ms would.
    t0 = qvmp_wtime();
    for (int i = 0; i < 10; i++) {
        qvmp_usleep(10000);
        qvmp_usleep(999);
    }
    EXPECT_LT(qvmp_wtime() - t0, 0.2);
}

TEST(Clocks, WtickChecksInitialisation) {
    int init = qvmp_has_been_initialized, check = qvmp_checkerr, f = qvmp_flags.noerrhandler;
    // State 2 is refused only while checking is on; with qvmp_checkerr at 0 the tick is returned
    // as usual.
    qvmp_has_been_initialized = 2;
    qvmp_checkerr = 0;
    EXPECT_EQ(TMPI_Wtick(), qvmp_wtick());
    qvmp_checkerr = 1;
    qvmp_flags.noerrhandler = 1; // the report returns the code
    double code = TMPI_Wtick();
    // The error class sits in the low 14 bits and the routine's index above them: an index of 3
    // would add 3 * 16384 = 49152. The code comes back as a double because that is the routine's
    // return type.
    int composed = QVMP_ERR_NOT_INIT | (qvmp_code_index(MPI_WTICK_CODE) << 14);
    EXPECT_EQ(code, static_cast<double>(composed));
    // Checking is still on here, so this shows that state 1 passes it.
    qvmp_has_been_initialized = 1;
    EXPECT_EQ(TMPI_Wtick(), qvmp_wtick());
    EXPECT_GT(TMPI_Wtime(), 0.0);
    qvmp_has_been_initialized = init;
    qvmp_checkerr = check;
    qvmp_flags.noerrhandler = f;
}

} // namespace
