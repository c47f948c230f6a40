// What /proc/PID/stat tells mpirun of a process: its end, and which process
// a pid names (proc_state.h).
#include "proc_state.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mpirun;

// The state letter after the last ')', the exiting flag (0x4) in the
// flags word six fields later; anything unreadable reads as running.
TEST(ProcState, Table) {
    const struct {
        const char *stat;
        ProcState want;
    } rows[] = {
        {"12 (ring) S 1 12 12 0 -1 4194560 100 0 0 0", ProcState::running},
        {"12 (ring) R 1 12 12 0 -1 4194564 100 0 0 0", ProcState::exiting},   // 0x400104
        {"12 (ring) D 1 12 12 0 -1 4 100", ProcState::exiting},
        {"12 (ring) Z 1 12 12 0 -1 4194564 100 0 0 0", ProcState::gone},
        {"12 (ring) X 1 12 12 0 -1 0", ProcState::gone},
        {"12 (a) b) Z) S 1 12 12 0 -1 4194308 1", ProcState::exiting},        // ')' in the name
        {"12 (a) Z (b) S 1 12 12 0 -1 4194560 1", ProcState::running},        // the last ')' counts
        {"12 (ring) S 1 12 12 0 -1", ProcState::running},                    // no flags word
        {"12 (ring) S 1 12 12 0 -1 4x", ProcState::running},                 // not a number
        {"12 (ring) SS 1 12 12 0 -1 4", ProcState::running},                 // not a state letter
        {"12 ring S 1 12 12 0 -1 4", ProcState::running},                    // no command
        {"", ProcState::running},
    };
    for (const auto &r : rows) EXPECT_EQ(proc_state_of(r.stat), r.want) << r.stat;
}

// Read from /proc: this process runs; a child that has ended and is not
// collected is gone; a collected one no longer exists.
TEST(ProcState, LiveProcesses) {
    EXPECT_EQ(proc_state(getpid()), ProcState::running);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(3);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);  // ended, still a zombie
    EXPECT_EQ(proc_state(child), ProcState::gone);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_EQ(proc_state(child), ProcState::gone);
}

// The parent (second field after the last ')') and the start time
// (twentieth); a zombie or a text without them names no process.
TEST(ProcIdentity, Table) {
    const char *tail = " 0 -1 4194560 100 0 0 0 5 7 0 0 20 0 1 0 ";
    const struct {
        std::string stat;
        bool ok;
        pid_t parent;
        unsigned long long start;
    } rows[] = {
        {std::string("12 (ring) S 7 12 12") + tail + "88123", true, 7, 88123},
        {std::string("12 (a) b) S 1 12 12") + tail + "5", true, 1, 5},           // ')' in the name
        {std::string("12 (sh) R 4194303 12 12") + tail + "18446744073709551615", true, 4194303,
         18446744073709551615ULL},
        {std::string("12 (ring) Z 7 12 12") + tail + "88123", false, 0, 0},     // a zombie
        {std::string("12 (ring) S 7 12 12") + tail, false, 0, 0},               // no start time
        {std::string("12 (ring) S -7 12 12") + tail + "1", false, 0, 0},        // no parent
        {std::string("12 (ring) S 7 12 12") + tail + "1x", false, 0, 0},        // not a number
        {std::string("12 ring S 7 12 12") + tail + "1", false, 0, 0},           // no command
        {"", false, 0, 0},
    };
    for (const auto &r : rows) {
        ProcIdentity id;
        EXPECT_EQ(proc_identity_of(r.stat, id), r.ok) << r.stat;
        if (!r.ok) continue;
        EXPECT_EQ(id.parent, r.parent) << r.stat;
        EXPECT_EQ(id.start, r.start) << r.stat;
    }
}

// Read from /proc: a grandchild descends from its parent and from this
// process; this process descends from neither.  A process collected names
// nothing.
TEST(ProcIdentity, LiveProcesses) {
    int hold[2], up[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(up), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(hold[1]);
        close(up[0]);
        if (fork() == 0) {
            const pid_t me = getpid();
            char c;
            if (write(up[1], &me, sizeof me) != ssize_t(sizeof me)) _exit(1);
            while (read(hold[0], &c, 1) < 0) {}  // until the test closes its end
            _exit(0);
        }
        int st = 0;
        wait(&st);
        _exit(0);
    }
    close(hold[0]);
    close(up[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(read(up[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    close(up[0]);
    ProcIdentity me, kid, grand;
    ASSERT_TRUE(proc_identity(getpid(), me));
    EXPECT_EQ(me.parent, getppid());
    ASSERT_TRUE(proc_identity(child, kid));
    EXPECT_EQ(kid.parent, getpid());
    EXPECT_GE(kid.start, me.start);
    ASSERT_TRUE(proc_identity(grandchild, grand));
    EXPECT_EQ(grand.parent, child);
    EXPECT_TRUE(proc_descends(grandchild, child));
    EXPECT_TRUE(proc_descends(grandchild, getpid()));
    EXPECT_TRUE(proc_descends(child, getpid()));
    EXPECT_FALSE(proc_descends(getpid(), child));
    EXPECT_FALSE(proc_descends(child, grandchild));
    close(hold[1]);  // the grandchild ends, then the child
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_FALSE(proc_identity(child, kid));
    EXPECT_FALSE(proc_descends(child, getpid()));
}

// An entry counts only whole: between NULs (or at the end of a block whose
// last NUL is missing), never as a prefix, suffix or part of another.
TEST(EnvironHolds, Table) {
    using namespace std::string_literals;
    const struct {
        std::string block;
        bool want;
    } rows[] = {
        {"A=1\0MPI_JOBID=j1\0B=2\0"s, true},
        {"MPI_JOBID=j1\0"s, true},
        {"MPI_JOBID=j1"s, true},                 // the last entry without its NUL
        {"A=1\0MPI_JOBID=j12\0"s, false},        // a longer value
        {"A=1\0MPI_JOBID=j\0"s, false},          // a shorter one
        {"XMPI_JOBID=j1\0"s, false},             // another name ending the same
        {"A=MPI_JOBID=j1\0"s, false},            // inside another entry
        {"\0\0MPI_JOBID=j1\0\0"s, true},         // empty entries around it
        {""s, false},
    };
    for (const auto &r : rows) EXPECT_EQ(environ_holds(r.block, "MPI_JOBID=j1"), r.want) << r.block;
}

// A child started with the entry in its environment is found, this process
// (which has it too) and processes without it are not, nor one started
// before the tick given.
TEST(ProcWithEnv, LiveProcesses) {
    const std::string entry = "VXMPI_PROC_WITH_ENV_TEST=" + std::to_string(getpid());
    ProcIdentity me;
    ASSERT_TRUE(proc_identity(getpid(), me));
    ASSERT_EQ(setenv("VXMPI_PROC_WITH_ENV_TEST", std::to_string(getpid()).c_str(), 1), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
        execvp("sleep", argv);  // its environ is the one given at exec
        _exit(127);
    }
    unsetenv("VXMPI_PROC_WITH_ENV_TEST");
    std::vector<pid_t> found;
    for (int i = 0; i < 2000; i++) {  // until the exec has taken place
        found = proc_with_env(entry, me.start);
        if (!found.empty()) break;
        usleep(1000);
    }
    EXPECT_EQ(found, std::vector<pid_t>{child});
    EXPECT_TRUE(proc_with_env(entry + "0", me.start).empty());
    EXPECT_TRUE(proc_with_env(entry, ~0ULL).empty());
    kill(child, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(proc_with_env(entry, me.start).empty());
}
