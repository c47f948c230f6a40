// Where the library writes a report file another user might aim at: the
// MPI_INSTR reports.  The directory is reached one name at a time, and a
// symbolic link on the way is followed only when the rules below trust it;
// the file is then opened relative to that directory, never through a link.
#pragma once
#include <string>
#include <sys/types.h>

namespace qvmp::report {

// A directory in which another user could plant a name (a link to a file or
// directory of ours): one that every user may write into, one of another
// user that its group may write into, or one that belongs to another user
// other than root, who may write there whatever its mode says now.
constexpr bool open_to_others(mode_t mode, uid_t owner, uid_t me) {
    return (mode & 0002) != 0 || (owner != me && (owner != 0 || (mode & 0020) != 0));
}

enum class LinkUse {
    Follow,      // as trusted as the directory that holds it
    FollowFresh, // trusted, but others could replace it: the report only made new
    Refuse,      // planted by another user where anyone could have planted it
};

// How a symbolic link on the way to a report is taken, from its owner and
// the directory that holds it.  In a directory others may write, the link
// must be ours (or root's); it then stays ours only when the directory is
// sticky and belongs to us or root, since others can rename or remove
// names everywhere else there.
constexpr LinkUse link_use(uid_t link_owner, mode_t dir_mode, uid_t dir_owner, uid_t me) {
    if (!open_to_others(dir_mode, dir_owner, me)) return LinkUse::Follow;
    if (link_owner != me && link_owner != 0) return LinkUse::Refuse;
    const bool sticky = (dir_mode & 01000) != 0;
    return sticky && (dir_owner == me || dir_owner == 0) ? LinkUse::Follow : LinkUse::FollowFresh;
}

// The directory of a report, opened for openat.  fd is -1 on failure, with
// err the errno and, for a refused link, refused saying which and why.
// fresh is set when the file may only be created new: the directory is
// open to others, or a link on the way could have been replaced.
struct Dir {
    int fd = -1;
    int err = 0;
    bool fresh = false;
    std::string refused;
    Dir() = default;
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    ~Dir();
};
void open_dir(const std::string &path, Dir *out);

// Opens name in the directory for writing: a new file, or with fresh unset
// an existing one (not truncated here; the caller truncates it once every
// file of the report is open).  Never through a link.  made says whether
// the file was created by this call.  Returns the descriptor or -1 (errno).
int open_file(const Dir &dir, const char *name, bool fresh, bool *made);

} // namespace qvmp::report
