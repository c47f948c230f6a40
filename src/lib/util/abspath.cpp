// Resolution of a program name to an absolute path.
#include "qvmp/alloc.h"
#include "qvmp/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char *copy_out(const std::string &s) {
    char *out = static_cast<char *>(QVMP_MALLOC(s.size() + 1));
    if (!out) {
        std::fprintf(stderr, "malloc failed: %s\n", std::strerror(errno));
        return nullptr;
    }
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// The current directory joined to a relative path; false after a message.
bool from_cwd(const std::string &rel, std::string *out) {
    char *cwd = getcwd(nullptr, 0);
    if (!cwd) {
        std::fprintf(stderr, "getcwd failed: %s\n", std::strerror(errno));
        return false;
    }
    *out = std::string(cwd) + "/" + (rel.rfind("./", 0) == 0 ? rel.substr(2) : rel);
    QVMP_FREE(cwd);
    return true;
}

bool is_program(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

extern "C" char *qvmp_set_absolute_path(const char *name) {
    if (!name) return nullptr;
    // A name handed over in double quotes loses them.
    std::string copy = name;
    if (!copy.empty() && copy[0] == '"') {
        copy.erase(0, 1);
        size_t q = copy.rfind('"');
        if (q != std::string::npos) copy.resize(q);
    }
    if (!copy.empty() && copy[0] == '/') return copy_out(copy);
    std::string path;
    if (copy.find('/') != std::string::npos) {
        if (!from_cwd(copy, &path)) return nullptr;
        return copy_out(path);
    }
    // Along PATH, then the current directory; an empty entry is the current
    // directory too.
    const char *env = std::getenv("PATH");
    std::string dirs = env ? std::string(env) + ":." : std::string(".");
    size_t start = 0;
    while (!copy.empty() && start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = end > start ? dirs.substr(start, end - start) : std::string(".");
        std::string candidate = dir + "/" + copy;
        if (is_program(candidate)) {
            if (candidate[0] == '/') return copy_out(candidate);
            if (!from_cwd(candidate, &path)) return nullptr;
            return copy_out(path);
        }
        start = end + 1;
    }
    return copy_out(copy);
}
