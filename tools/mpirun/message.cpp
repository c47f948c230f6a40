// mpirun's messages on standard error.
#include "mpirun.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace mpirun {

std::string message_prefix;

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

int output_closed = 0;

void forward_output(int to, const char *p, size_t n) {
    if (to == output_closed) return;
    if (!write_all(to, p, n) && errno == EPIPE) output_closed = to;
}

std::string output_closed_text() {
    return std::string("the reader of standard ") + (output_closed == 2 ? "error" : "output") +
           " has gone (a closed pipe), ending the job";
}

// One message is one line written by one write(2): the daemons of several
// hosts share mpirun's standard error, and pieces written apart interleave.
void message(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vector<char> body(256);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(body.data(), body.size(), fmt, ap);
    if (n >= int(body.size())) {
        body.resize(size_t(n) + 1);
        std::vsnprintf(body.data(), body.size(), fmt, again);
    }
    va_end(again);
    va_end(ap);
    std::string line = "mpirun: " + message_prefix + (n > 0 ? body.data() : "");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    line += '\n';
    std::fflush(stdout);
    std::fflush(stderr);
    write_all(2, line.data(), line.size());
}

} // namespace mpirun
