// The state of a process, from /proc/PID/stat (proc_state.h).
#include "proc_state.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace mpirun {
namespace {

constexpr unsigned long PROC_FLAG_EXITING = 0x4;  // PF_EXITING
constexpr int FLAGS_AFTER_STATE = 6;              // ppid pgrp session tty tpgid flags

} // namespace

ProcState proc_state_of(const std::string &stat) {
    // The command may hold blanks and parentheses: the fields start after the
    // last ')'.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return ProcState::running;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    if (!(fields >> state) || state.size() != 1) return ProcState::running;
    if (state[0] == 'Z' || state[0] == 'X' || state[0] == 'x') return ProcState::gone;
    std::string word;
    for (int i = 0; i < FLAGS_AFTER_STATE; i++)
        if (!(fields >> word)) return ProcState::running;
    char *end = nullptr;
    errno = 0;
    const unsigned long flags = std::strtoul(word.c_str(), &end, 10);
    if (errno || end == word.c_str() || *end) return ProcState::running;
    return flags & PROC_FLAG_EXITING ? ProcState::exiting : ProcState::running;
}

ProcState proc_state(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? ProcState::gone : ProcState::running;
    char buf[1024];
    ssize_t n;
    do n = read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return n == 0 ? ProcState::gone : ProcState::running;
    return proc_state_of(std::string(buf, size_t(n)));
}

} // namespace mpirun
