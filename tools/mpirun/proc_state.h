// What /proc/PID/stat tells of a process's end: whether it has begun to
// exit.  The kernel marks a process exiting before it closes the process's
// files, and makes it collectable (a zombie) only after: between the two, its
// peers see its connections close while its parent cannot collect it yet.
#pragma once
#include <string>
#include <sys/types.h>

namespace mpirun {

enum class ProcState {
    running,  // not ending, or nothing readable (the caller reads it again)
    exiting,  // in its exit: collectable soon
    gone,     // a zombie, or no such process
};

// The state of a process from the text of its /proc/PID/stat: the state
// letter after the command's closing parenthesis, and the flags word six
// fields later (the kernel's "exiting" flag, 0x4).
ProcState proc_state_of(const std::string &stat);

// The state of process pid, read from /proc.
ProcState proc_state(pid_t pid);

} // namespace mpirun
