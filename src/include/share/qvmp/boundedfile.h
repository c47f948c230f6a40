// Reading a file that a user names (a host file, a configuration file) in
// one piece, safely against whatever the name points at.
//
// Only a regular file is read, and only up to a bound: a device such as
// /dev/zero would otherwise be read until memory runs out, and a FIFO without
// a writer would block the open for ever (with mpirun's signals waiting in its
// signalfd, Ctrl-C could not end it).  The open is non-blocking, and the type
// is checked on the open descriptor before anything is read, so no step can
// wait.  Used by mpirun and by the library, so it lives here as an inline
// function of its own.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qvmp {

enum class FileRead {
    ok,
    cannot_open,   // errno-like reason in the text
    not_regular,   // a directory, device, FIFO or socket
    too_large,     // more than the bound
    read_error,
};

// Reads the regular file at path, of at most bound bytes, into out.  On a
// failure, why says what went wrong in words ("is not a regular file", "is
// larger than N bytes", or the system's reason).
inline FileRead read_bounded_file(const std::string &path, size_t bound, std::string &out, std::string &why) {
    out.clear();
    why.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return FileRead::cannot_open;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        close(fd);
        return FileRead::read_error;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        why = "is not a regular file";
        return FileRead::not_regular;
    }
    const std::string too_large = "is larger than " + std::to_string(bound) + " bytes";
    if (st.st_size > 0 && size_t(st.st_size) > bound) {
        close(fd);
        why = too_large;
        return FileRead::too_large;
    }
    // The file may grow while it is read: one byte past the bound tells.
    out.resize(bound + 1);
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = read(fd, &out[got], out.size() - got);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        why = std::strerror(errno);
        close(fd);
        out.clear();
        return FileRead::read_error;
    }
    close(fd);
    if (got > bound) {
        out.clear();
        why = too_large;
        return FileRead::too_large;
    }
    out.resize(got);
    return FileRead::ok;
}

} // namespace qvmp
