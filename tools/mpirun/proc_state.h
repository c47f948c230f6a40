// What /proc/PID/stat tells of a process: whether it has begun to exit, and
// which process a pid names.  The kernel marks a process exiting before it closes the process's
// files, and makes it collectable (a zombie) only after: between the two, its
// peers see its connections close while its parent cannot collect it yet.
#pragma once
#include <string>
#include <vector>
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

// Which process a pid names: its parent and its start time (clock ticks after
// boot).  A pid is reused once its process is gone, the pair with the start
// time is not.
struct ProcIdentity {
    pid_t parent = 0;
    unsigned long long start = 0;
};
// From the text of /proc/PID/stat: the parent is the second field after the
// command's closing parenthesis, the start time the twentieth.  False when
// the text does not hold them.
bool proc_identity_of(const std::string &stat, ProcIdentity &out);
// Read from /proc; false when pid names no process (or one that has ended).
bool proc_identity(pid_t pid, ProcIdentity &out);
// Whether process pid descends from ancestor, within a few generations (a
// wrapper or two between mpirun's child and the program it starts).
bool proc_descends(pid_t pid, pid_t ancestor);
// The live children of process parent (zombies left out), read from /proc.
std::vector<pid_t> proc_children(pid_t parent);
// Whether an environment block as /proc/PID/environ holds it (entries each
// ended by a NUL, the last one perhaps not) holds entry ("NAME=value") whole.
bool environ_holds(const std::string &block, const std::string &entry);
// The live processes (other than this one) whose environment holds entry and
// that started at or after the clock tick `since` (ProcIdentity::start),
// read from /proc; those of other users are not readable and left out.
std::vector<pid_t> proc_with_env(const std::string &entry, unsigned long long since);

} // namespace mpirun
