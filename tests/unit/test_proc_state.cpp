// What /proc/PID/stat tells mpirun of a process's end (proc_state.h).
#include "proc_state.h"

#include <csignal>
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
