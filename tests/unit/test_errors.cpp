// Error-code composition, message texts, the diagnostic prefix and the fatal
// report.
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/routines.h"
#include "qvmp_codes.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks how routine, system and error numbers are packed into one code, how codes become texts,
// when an error is returned, handed to a handler or made fatal, and how diagnostic lines are built
// and written. The tests drive library globals directly, so a StateGuard is constructed before
// they are changed and puts them back on scope exit. It does not cover qvmp_syserr,
// qvmp_current_routine or the world communicator's Fortran index, which tests reset by hand. Cases
// that end the process run in a child, so their changes never reach the parent.
struct StateGuard {
    int init = qvmp_has_been_initialized, cwid = qvmp_mycwid, rank = qvmp_myrank;
    int f = qvmp_flags.noerrhandler, ff = qvmp_flags.allfatal;
    qvmp_errhandler *eh = qvmp_comm_world.errhandler;
    ~StateGuard() {
        qvmp_has_been_initialized = init;
        qvmp_mycwid = cwid;
        qvmp_myrank = rank;
        qvmp_flags.noerrhandler = f;
        qvmp_flags.allfatal = ff;
        qvmp_comm_world.errhandler = eh;
        unsetenv("MPI_ERROR_LEVEL");
    }
};

TEST(MessageTable, TextsByCode) {
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "No error"},
        {399, "MPI calls must be made after MPI_Init and before MPI_Finalize"},
        {911, "Only the main thread can call MPI_Finalize"},
        {14, "Message truncated"},
        {32, "Out of \"special\" (shared) memory"},
        {54, "there is rank in communication exited"},
        // routine and system bits are ignored by the lookup
        {14 | (95 << 14) | (5 << 23), "Message truncated"},
    };
    for (const auto &c : cases) {
        const char *m = qvmp_getmsg(c.code);
        ASSERT_NE(m, nullptr) << c.code;
        EXPECT_STREQ(m, c.text);
    }
    // Both sides of the lookup are covered: a code with an entry gives its text, while 127 has
    // none and gives null, so callers must test the result.
    EXPECT_STREQ(qvmp_getmsg(179), "function timeout");
    EXPECT_EQ(qvmp_getmsg(127), nullptr);
    EXPECT_EQ(qvmp_getmsg(0x40000005), nullptr); // user code never handed out
}

TEST(MessageTable, UniqueCodes) {
    // The lookup goes by code alone, so two entries sharing a code would leave the text for it
    // ambiguous.
    for (int i = 0; i < QVMP_NMSG; i++)
        for (int j = i + 1; j < QVMP_NMSG; j++)
            EXPECT_NE(qvmp_msgtable[i].code, qvmp_msgtable[j].code) << qvmp_msgtable[i].text;
}

TEST(ErrorString, FullText) {
    char buf[MPI_MAX_ERROR_STRING];
    int len = -1;
    // The length leaves out the terminating null: 8 for the routine name, 2 for the colon and
    // blank and 12 for the text make 22.
    ASSERT_EQ(qvmp_errstring(6 | (95 << 14), buf, &len), 0);
    EXPECT_STREQ(buf, "MPI_Send: Invalid rank");
    EXPECT_EQ(len, 22);
    ASSERT_EQ(qvmp_errstring(6, buf, &len), 0);
    EXPECT_STREQ(buf, "Invalid rank");
    // System error 2 adds the platform's own wording after the colon, so the check stops at the
    // fixed prefix.
    ASSERT_EQ(qvmp_errstring(15 | (95 << 14) | (2 << 23), buf, &len), 0);
    EXPECT_EQ(std::string(buf).rfind("MPI_Send: Unclassified error: ", 0), 0u);
    strcpy(buf, "untouched");
    len = 7;
    // An unknown code returns 140 and writes neither the buffer nor the length, which is why both
    // are given recognisable values first.
    EXPECT_EQ(qvmp_errstring(127, buf, &len), 140);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(len, 7);
}

TEST(ErrorRoad, OptionFReturnsComposedCode) {
    StateGuard g;
    // With this flag the composed code comes back to the caller and no handler is needed.
    qvmp_flags.noerrhandler = 1;
    qvmp_has_been_initialized = 1;
    // Routine codes hold their index from bit 16, composed codes from bit 14. Index 7 therefore
    // contributes 7 * 16384 = 114688, and with 399 the result is 115087.
    EXPECT_EQ(qvmp_uerror(7 << 16, nullptr, 399), 399 + 7 * 16384);
    // a composed code reported again gets the new routine's index, not both
    int c = qvmp_uerror(MPI_SEND_CODE, nullptr, 6);
    EXPECT_EQ(c, 6 | (95 << 14));
    EXPECT_EQ(qvmp_uerror(MPI_RECV_CODE, nullptr, c), 6 | (85 << 14));
    // the system error number lands in bits 23-29 and is consumed
    qvmp_syserr = 104;
    // 104 fits the seven bits from 23 to 29, which stop just below bit 30, the bit set in the
    // program's own codes. Clearing qvmp_syserr afterwards keeps it out of the next, unrelated
    // error.
    EXPECT_EQ(qvmp_uerror(MPI_SEND_CODE, nullptr, 15), 15 | (95 << 14) | (104 << 23));
    EXPECT_EQ(qvmp_syserr, 0);
    EXPECT_EQ(qvmp_current_routine, -1);
}

TEST(ErrorRoad, DeclinedAndUnchangedCodesPassThrough) {
    StateGuard g;
    // The declined value comes back unchanged although a routine code is given, which would
    // otherwise be merged in.
    EXPECT_EQ(qvmp_uerror(MPI_SEND_CODE, nullptr, QVMP_ALGO_DECLINED), QVMP_ALGO_DECLINED);
    // nothing to add: no handler runs, even before initialisation
    EXPECT_EQ(qvmp_uerror(0, nullptr, 14), 14);
}

// The handler signature has no room for a context pointer, so it reports through these globals. A
// test must set handler_fortran before the call, since it decides whether arg is read as a
// communicator handle or as an integer index.
int handler_calls;
int handler_code;
MPI_Comm handler_comm;
MPI_Fint handler_fidx;
bool handler_fortran;
void counting_handler(void *arg, int *code, ...) {
    handler_calls++;
    handler_code = *code;
    if (handler_fortran) handler_fidx = *static_cast<MPI_Fint *>(arg);
    else handler_comm = *static_cast<MPI_Comm *>(arg);
}

TEST(ErrorRoad, HandlerGetsHandleOrFortranIndex) {
    StateGuard g;
    qvmp_has_been_initialized = 1;
    qvmp_errhandler user = {-1, 1, QVMP_EH_COMM, counting_handler};
    // The record lives on this test's stack, so the guard must put the old handler back before the
    // pointer dangles.
    qvmp_comm_world.errhandler = &user;
    handler_calls = 0;
    EXPECT_EQ(qvmp_uerror(MPI_SEND_CODE, &qvmp_comm_world, 6), 6 | (95 << 14));
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(handler_code, 6 | (95 << 14));
    EXPECT_EQ(handler_comm, &qvmp_comm_world);
    // a handler made by a Fortran binding sees the Fortran index
    user.kind |= QVMP_EH_FORTRAN;
    handler_fortran = true;
    qvmp_comm_world.fidx = 0;
    // A null communicator falls back to the world communicator's handler, so the same counter goes
    // up.
    qvmp_uerror(MPI_SEND_CODE, nullptr, 6);
    EXPECT_EQ(handler_calls, 2);
    EXPECT_EQ(handler_fidx, 0);
    handler_fortran = false;
    qvmp_comm_world.fidx = -1;
    // a code of the program's own keeps its value and still reaches the
    // handler, system error pending or not
    qvmp_syserr = 104;
    EXPECT_EQ(qvmp_uerror(MPI_COMM_DUP_CODE, nullptr, 0x40000080), 0x40000080);
    EXPECT_EQ(handler_calls, 3);
    EXPECT_EQ(handler_code, 0x40000080);
    EXPECT_EQ(qvmp_syserr, 0);
}

// The exit status is 15, not the code itself: a status keeps eight bits, so 399 would show up as
// 143. The anchored pattern also proves that nothing else is printed.
TEST(ErrorRoadDeathTest, FatalBeforeInitExitsWithClass) {
    StateGuard g;
    qvmp_has_been_initialized = -1;
    EXPECT_EXIT(qvmp_uerror(MPI_COMM_RANK_CODE, nullptr, 399), testing::ExitedWithCode(15),
                "^<Vantrel-MPI>: MPI_Comm_rank: MPI calls must be made after MPI_Init and "
                "before MPI_Finalize\n$");
}

TEST(ErrorRoadDeathTest, FatalReportWithRankAndOptionf) {
    StateGuard g;
    qvmp_has_been_initialized = 1;
    qvmp_mycwid = 0;
    qvmp_myrank = 3;
    // The world handler would return the error, so exiting here shows that allfatal takes
    // precedence over it.
    qvmp_comm_world.errhandler = &qvmp_errors_return;
    qvmp_flags.allfatal = 1;
    EXPECT_EXIT(qvmp_uerror(MPI_SEND_CODE, nullptr, 6), testing::ExitedWithCode(6),
                ": Rank 0:3: MPI_Send: Invalid rank\n");
}

// The low bits of 0x40000000 are zero and would make the exit status report success, so 15 is used
// instead. With 0x40000003 the low bits give 3.
TEST(ErrorRoadDeathTest, UserClassZeroIsNotSuccess) {
    StateGuard g;
    qvmp_has_been_initialized = -1;
    EXPECT_EXIT(qvmp_uerror(MPI_SEND_CODE, nullptr, 0x40000000), testing::ExitedWithCode(15),
                "Error code: 0x");
    EXPECT_EXIT(qvmp_uerror(MPI_SEND_CODE, nullptr, 0x40000003), testing::ExitedWithCode(3),
                "");
}

TEST(Diagnostics, PrefixAtEachLevel) {
    StateGuard g;
    qvmp_mycwid = 0;
    qvmp_myrank = 3;
    qvmp_current_routine = MPI_SEND_CODE;
    testing::internal::CaptureStderr();
    // The first call has no newline and gets one; the second has its own and does not get another.
    qvmp_printf("hello %d", 5);
    qvmp_printf("with newline\n");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "<Vantrel-MPI>: Rank 0:3: MPI_Send: hello 5\n"
                   "<Vantrel-MPI>: Rank 0:3: MPI_Send: with newline\n");
    setenv("MPI_ERROR_LEVEL", "1", 1);
    testing::internal::CaptureStderr();
    qvmp_printf("x");
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("(pid-"), std::string::npos) << out;
    EXPECT_NE(out.find(") Rank 0:3: MPI_Send: x"), std::string::npos) << out;
    // Levels are clamped to 0 to 2, and text that is not a number counts as 0. Each change shows
    // at once, so the variable must be read again on every call.
    setenv("MPI_ERROR_LEVEL", "-1", 1);
    EXPECT_EQ(qvmp_errlevel(), 0);
    setenv("MPI_ERROR_LEVEL", "7", 1);
    EXPECT_EQ(qvmp_errlevel(), 2);
    setenv("MPI_ERROR_LEVEL", "junk", 1);
    EXPECT_EQ(qvmp_errlevel(), 0);
    // With no routine and no rank, the prefix keeps its separators around an empty middle. The
    // reset also matters to later tests, as the guard does not restore the routine.
    qvmp_current_routine = -1;
    qvmp_mycwid = -1;
    testing::internal::CaptureStderr();
    qvmp_printf("outside");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<Vantrel-MPI>: : outside\n");
}

TEST(Diagnostics, MarkedValue) {
    StateGuard g;
    qvmp_mycwid = -1;
    const char *v = "ct,bad";
    testing::internal::CaptureStderr();
    // The third argument points at the offending part, here "bad", which is marked up to the next
    // separator or the end.
    qvmp_vprintf("MPI_MT_FLAGS", v, v + 3, ",");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<Vantrel-MPI>: : MPI_MT_FLAGS=ct,<<<bad>>>\n");
    const char *w = "ct,";
    testing::internal::CaptureStderr();
    // Here the pointer is on the separator itself, so the comma is what gets marked.
    qvmp_vprintf("MPI_MT_FLAGS", w, w + 2, ",");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<Vantrel-MPI>: : MPI_MT_FLAGS=ct<<<,>>>\n");
}

TEST(DiagnosticsDeathTest, BugExitsOneOrAborts) {
    EXPECT_EXIT(qvmp_bug("broken %d", 7), testing::ExitedWithCode(1), "Internal Error: broken 7");
    // Level 2 needs EXPECT_DEATH because ExitedWithCode cannot match a process ended by a signal.
    setenv("MPI_ERROR_LEVEL", "2", 1);
    EXPECT_DEATH(qvmp_bug("again"), "Internal Error: again");
    unsetenv("MPI_ERROR_LEVEL");
}

// Turns a plain argument list into the va_list that qvmp_diag_line takes.
size_t diag_line(char *buf, size_t size, const char *head, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = qvmp_diag_line(buf, size, head, fmt, ap);
    va_end(ap);
    return n;
}

TEST(Diagnostics, LineFormatting) {
    const struct {
        const char *head, *fmt;
        int arg;
        size_t size;
        const char *line;
        // The length of the whole line before any cut, without the terminating null. For "x 123"
        // after a six-character head it is 12, although a size of 10 holds nine characters, the
        // last of them the newline.
        size_t length;
    } cases[] = {
        {"p: R: ", "x %d", 5, 64, "p: R: x 5\n", 10},
        {"p: R: ", "x %d\n", 5, 64, "p: R: x 5\n", 10},   // its own newline kept
        {"p: R: ", "", 0, 64, "p: R: \n", 7},
        {"", "%d", 12345, 64, "12345\n", 6},
        {"p: R: ", "x %d", 5, 11, "p: R: x 5\n", 10},     // just fits
        {"p: R: ", "x %d", 123, 10, "p: R: x \n", 12},    // cut, still a line
        {"head: ", "message", 0, 4, "he\n", 14},          // cut inside the head
        {"h", "m", 0, 2, "\n", 3},
    };
    for (const auto &c : cases) {
        char buf[64];
        // Filler instead of zeros, so that a missing terminator is not hidden.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(diag_line(buf, c.size, c.head, c.fmt, c.arg), c.length) << c.fmt << " " << c.size;
        EXPECT_STREQ(buf, c.line) << c.fmt << " " << c.size;
    }
}

// The records that a call wrote to standard error, one per write: fd 2 is a
// packet socket while it runs.  In a child process when the call ends it.
std::vector<std::string> stderr_writes(const std::function<void()> &call, bool ends) {
    int sv[2];
    // Sequenced packets keep the boundary of each write; a stream socket would merge them. A
    // failure returns no records, which the caller reports.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return {};
    // Text still buffered would otherwise land in the socket, or be copied into the child.
    std::fflush(stderr);
    if (ends) {
        pid_t pid = fork();
        if (pid == 0) {
            dup2(sv[1], STDERR_FILENO);
            call();
            // If the call returns after all, the child must not go on to run the remaining tests.
            _exit(0);
        }
        close(sv[1]);
        int status = 0;
        // The records stay queued in the socket after the child ends, so reading can wait until
        // then.
        waitpid(pid, &status, 0);
    } else {
        int saved = dup(STDERR_FILENO);
        dup2(sv[1], STDERR_FILENO);
        call();
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(sv[1]);
    }
    std::vector<std::string> out;
    // Must exceed the longest record, because the rest of a longer packet is dropped by recv.
    static char buf[1 << 16];
    ssize_t n;
    while ((n = recv(sv[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.emplace_back(buf, size_t(n));
    close(sv[0]);
    return out;
}

TEST(Diagnostics, EachLineIsOneWrite) {
    StateGuard g;
    qvmp_mycwid = 0;
    qvmp_myrank = 1;
    qvmp_current_routine = MPI_SEND_CODE;
    const std::string head = "<Vantrel-MPI>: Rank 0:1: MPI_Send: ";
    // Long enough to show a message being cut or split by a buffer of a few kilobytes.
    const std::string big(10000, 'x');
    const struct {
        const char *what;
        std::function<void()> call;
        bool ends;
        std::string line;
    } cases[] = {
        {"printf", [] { qvmp_printf("hello %d", 5); }, false, head + "hello 5\n"},
        {"long printf", [&big] { qvmp_printf("%s", big.c_str()); }, false, head + big + "\n"},
        {"marked value",
         [] {
             const char *v = "ct,bad";
             qvmp_vprintf("MPI_MT_FLAGS", v, v + 3, ",");
         },
         false, head + "MPI_MT_FLAGS=ct,<<<bad>>>\n"},
        {"bug", [] { qvmp_bug("broken %d", 7); }, true, head + "Internal Error: broken 7\n"},
        {"fatal report",
         [] {
             qvmp_has_been_initialized = -1;
             qvmp_uerror(MPI_SEND_CODE, nullptr, 0x40000003);
         },
         true, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> writes = stderr_writes(c.call, c.ends);
        ASSERT_FALSE(writes.empty()) << c.what;
        if (!c.line.empty()) {
            EXPECT_EQ(writes[0], c.line) << c.what;
        }
        // The first newline must be the last character, so a record holds exactly one complete
        // line.
        EXPECT_EQ(writes[0].find('\n'), writes[0].size() - 1) << c.what << ": " << writes[0];
        // A call that ends the process may write further records, so the count is checked just for
        // those that return.
        if (!c.ends) {
            EXPECT_EQ(writes.size(), 1u) << c.what;
        }
    }
    qvmp_current_routine = -1;
}

} // namespace
