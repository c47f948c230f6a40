// Opening a report's directory name by name, with the link rules of
// report_dir.h, and its files relative to it.
#include "qvmp/report_dir.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qvmp::report {

namespace {

constexpr int kMaxLinks = 40; // as the kernel allows on one path

// Pushes the names of path so that the first one is on top; "" and "." name
// no step.
void push_names(std::vector<std::string> *todo, const std::string &path) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(at, slash - at);
        if (!name.empty() && name != ".") names.push_back(name);
        at = slash + 1;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) todo->push_back(*it);
}

// Moves the walk to a newly opened directory.
void step_to(int *cur, int next) {
    close(*cur);
    *cur = next;
}

} // namespace

Dir::~Dir() {
    if (fd >= 0) close(fd);
}

void open_dir(const std::string &path, Dir *out) {
    const uid_t me = geteuid();
    std::vector<std::string> todo;
    push_names(&todo, path);
    int cur = open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string walked = !path.empty() && path[0] == '/' ? "" : ".";
    int links = 0;
    auto fail = [&](int err) {
        if (cur >= 0) close(cur);
        out->fd = -1;
        out->err = err;
    };
    if (cur < 0) return fail(errno);
    while (!todo.empty()) {
        std::string name = todo.back();
        todo.pop_back();
        struct stat st;
        if (fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
        if (S_ISLNK(st.st_mode)) {
            struct stat dir;
            if (fstat(cur, &dir) != 0) return fail(errno);
            if (++links > kMaxLinks) return fail(ELOOP);
            switch (link_use(st.st_uid, dir.st_mode, dir.st_uid, me)) {
            case LinkUse::Refuse: {
                char why[160];
                std::snprintf(why, sizeof why,
                              " is a link of uid %u in a directory others may write",
                              unsigned(st.st_uid));
                out->refused = walked + "/" + name + why;
                return fail(EACCES);
            }
            case LinkUse::FollowFresh:
                out->fresh = true;
                break;
            case LinkUse::Follow:
                break;
            }
            char target[PATH_MAX];
            ssize_t n = readlinkat(cur, name.c_str(), target, sizeof target - 1);
            if (n < 0) return fail(errno);
            target[n] = '\0';
            push_names(&todo, target);
            if (target[0] == '/') {
                int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return fail(errno);
                step_to(&cur, root);
                walked.clear();
            }
            continue;
        }
        // Not a link when looked at: a link put there since is not followed.
        int next = openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(errno);
        if (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
            close(next);
            return fail(ENOTDIR);
        }
        step_to(&cur, next);
        walked += "/" + name;
    }
    struct stat st;
    if (fstat(cur, &st) != 0) return fail(errno);
    if (open_to_others(st.st_mode, st.st_uid, me)) out->fresh = true;
    out->fd = cur;
    out->err = 0;
}

int open_file(const Dir &dir, const char *name, bool fresh, bool *made) {
    *made = false;
    // An existing file may go between the two opens; a few rounds settle it.
    for (int round = 0; round < 3; round++) {
        int fd = openat(dir.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *made = true;
            return fd;
        }
        if (errno != EEXIST || fresh) return -1;
        fd = openat(dir.fd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace qvmp::report
