// The state of a process, from /proc/PID/stat (proc_state.h).
#include "proc_state.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace mpirun {
namespace {

constexpr unsigned long PROC_FLAG_EXITING = 0x4;  // PF_EXITING
constexpr int FLAGS_AFTER_STATE = 6;              // ppid pgrp session tty tpgid flags
constexpr int STARTTIME_AFTER_STATE = 19;         // ppid ... num_threads itrealvalue starttime
constexpr int MAX_GENERATIONS = 8;                // of proc_descends

} // namespace

// A verdict other than running needs positive evidence: text that is cut short or does not parse
// counts as running, so a caller does not take a live process for a finished one.
ProcState proc_state_of(const std::string &stat) {
    // The command may hold blanks and parentheses: the fields start after the
    // last ')'.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return ProcState::running;
    // Searching from the end matters: in "7 (a) b) S 1" the first ')' would leave "b)" as the
    // state, while the last leaves "S".
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    if (!(fields >> state) || state.size() != 1) return ProcState::running;
    if (state[0] == 'Z' || state[0] == 'X' || state[0] == 'x') return ProcState::gone;
    std::string word;
    // Leaves word at the sixth field after the state. For "S 1 7 7 0 -1 4194308" that is 4194308,
    // or 0x400004, whose bit 0x4 makes the result exiting.
    for (int i = 0; i < FLAGS_AFTER_STATE; i++)
        if (!(fields >> word)) return ProcState::running;
    char *end = nullptr;
    errno = 0;
    const unsigned long flags = std::strtoul(word.c_str(), &end, 10);
    if (errno || end == word.c_str() || *end) return ProcState::running;
    return flags & PROC_FLAG_EXITING ? ProcState::exiting : ProcState::running;
}

namespace {

// The text of /proc/PID/stat; false when there is none (no such process).
bool read_stat(pid_t pid, std::string &text, int &err) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    char buf[1024];
    ssize_t n;
    // One read suffices: text past 1023 bytes is dropped, and the parsers use nothing beyond the
    // start time.
    do n = read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    // Saved before close, which may change errno. An empty read gives false with err 0, which
    // proc_state takes as gone.
    err = n < 0 ? errno : 0;
    close(fd);
    if (n <= 0) return false;
    text.assign(buf, size_t(n));
    return true;
}

} // namespace

ProcState proc_state(pid_t pid) {
    std::string text;
    int err = 0;
    if (read_stat(pid, text, err)) return proc_state_of(text);
    // ESRCH comes when the process ends between open and read. Other errors, such as a lack of
    // descriptors, say nothing about the process, so it counts as running.
    return err == 0 || err == ENOENT || err == ESRCH ? ProcState::gone : ProcState::running;
}

// Unlike proc_state_of, this fails on anything it cannot parse, and on a zombie or dead process;
// out is written only on success.
bool proc_identity_of(const std::string &stat, ProcIdentity &out) {
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return false;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state, word;
    if (!(fields >> state) || state.size() != 1 || state[0] == 'Z' || state[0] == 'X' || state[0] == 'x') return false;
    auto number = [](const std::string &w, unsigned long long &v) {
        char *end = nullptr;
        errno = 0;
        v = std::strtoull(w.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps the value, so the sign is refused here.
        return !w.empty() && w[0] != '-' && !errno && end != w.c_str() && !*end;
    };
    unsigned long long parent = 0, start = 0;
    // i is the field's position after the state: 1 is the parent, and word still holds field 19,
    // the start time, when the loop ends.
    for (int i = 1; i <= STARTTIME_AFTER_STATE; i++) {
        if (!(fields >> word)) return false;
        if (i == 1 && !number(word, parent)) return false;
    }
    if (!number(word, start) || parent > 0x7fffffffULL) return false;
    out.parent = pid_t(parent);
    out.start = start;
    return true;
}

bool proc_identity(pid_t pid, ProcIdentity &out) {
    std::string text;
    int err = 0;
    return pid > 0 && read_stat(pid, text, err) && proc_identity_of(text, out);
}

// Climbs parent by parent, so with 50 under 40 under 30, proc_descends(50, 30) is true in the
// second round. A process is not its own descendant, and an ancestor more than eight levels up is
// not found.
bool proc_descends(pid_t pid, pid_t ancestor) {
    for (int g = 0; g < MAX_GENERATIONS && pid > 1; g++) {
        ProcIdentity id;
        if (!proc_identity(pid, id)) return false;
        if (id.parent == ancestor) return true;
        pid = id.parent;
    }
    return false;
}

// Direct children only, without zombies, since proc_identity refuses them. The list is empty too
// when /proc cannot be opened.
std::vector<pid_t> proc_children(pid_t parent) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips names that are not wholly a number, such as "self", and process 1.
        if (end == e->d_name || *end || pid <= 1 || pid > 0x7fffffffL) continue;
        ProcIdentity id;
        if (proc_identity(pid_t(pid), id) && id.parent == parent) out.push_back(pid_t(pid));
    }
    closedir(d);
    return out;
}

// Compares whole NUL-separated entries, so "A=1" matches neither "A=12" nor "BA=1".
bool environ_holds(const std::string &block, const std::string &entry) {
    for (size_t at = 0; at < block.size();) {
        size_t end = block.find('\0', at);
        // The last entry may lack its NUL, as when reading stopped at the size limit.
        if (end == std::string::npos) end = block.size();
        if (end - at == entry.size() && block.compare(at, entry.size(), entry) == 0) return true;
        at = end + 1;
    }
    return false;
}

// since is in the unit of the stat start time, clock ticks since boot. The calling process is left
// out even if its own environment holds the entry.
std::vector<pid_t> proc_with_env(const std::string &entry, unsigned long long since) {
    constexpr size_t MAX_ENVIRON = 1 << 20;  // an environment larger than this is not read further
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    const pid_t self = getpid();
    std::string block;
    char buf[16384];
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || pid <= 1 || pid > 0x7fffffffL || pid == self) continue;
        const std::string path = "/proc/" + std::to_string(pid) + "/environ";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // The process has ended or its environment may not be read by this user; either way it is
        // passed over.
        if (fd < 0) continue;
        block.clear();
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            block.append(buf, size_t(n));
            if (block.size() >= MAX_ENVIRON) break;
        }
        close(fd);
        ProcIdentity id;
        if (environ_holds(block, entry) && proc_identity(pid_t(pid), id) && id.start >= since)
            out.push_back(pid_t(pid));
    }
    closedir(d);
    return out;
}

} // namespace mpirun
