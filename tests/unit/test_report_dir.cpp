// A report's directory: which links on the way are followed, the walk that
// opens it name by name, and the report files opened relative to it.
#include "qvmp/report_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using qvmp::report::LinkUse;

TEST(ReportDir, LinkUse) {
    const uid_t me = 1000, other = 2000;
    const struct {
        uid_t link_owner;
        mode_t dir_mode;
        uid_t dir_owner;
        LinkUse use;
    } cases[] = {
        {me, 0755, me, LinkUse::Follow},
        {other, 0755, me, LinkUse::Follow},         // only we write there
        {other, 0755, other, LinkUse::Refuse},      // its owner planted it
        {other, 0555, other, LinkUse::Refuse},      // its owner may make it writable
        {0, 0755, other, LinkUse::FollowFresh},     // root's, but its owner may replace it
        {me, 0755, other, LinkUse::FollowFresh},
        {other, 0755, 0, LinkUse::Follow},          // only root writes there
        {other, 0775, me, LinkUse::Follow},         // our group's directory
        {other, 0775, 0, LinkUse::Refuse},          // root's group writes there
        {other, 0775, other, LinkUse::Refuse},      // another user's group writes there
        {other, 01777, 0, LinkUse::Refuse},
        {other, 0777, me, LinkUse::Refuse},
        {me, 01777, 0, LinkUse::Follow},            // nobody else may rename it
        {me, 01777, me, LinkUse::Follow},
        {0, 01777, 0, LinkUse::Follow},
        {me, 0777, 0, LinkUse::FollowFresh},        // anyone may replace it
        {me, 01777, other, LinkUse::FollowFresh},   // the directory's owner may
        {me, 01775, other, LinkUse::FollowFresh},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qvmp::report::link_use(c.link_owner, c.dir_mode, c.dir_owner, me), c.use)
            << c.link_owner << " " << std::oct << c.dir_mode << " " << std::dec << c.dir_owner;
}

class ReportDirWalk : public ::testing::Test {
protected:
    std::string top;
    void SetUp() override {
        char tmpl[] = "/tmp/report_dir_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        mk("mine", 0755);
        mk("mine/sub", 0755);
        mk("sticky", 01777);
        mk("open", 0777);
        ASSERT_EQ(symlink("../mine", (top + "/sticky/rel").c_str()), 0);
        ASSERT_EQ(symlink((top + "/mine").c_str(), (top + "/open/abs").c_str()), 0);
        ASSERT_EQ(symlink("loop", (top + "/mine/loop").c_str()), 0);
        int fd = open((top + "/mine/file").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + top + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void mk(const char *name, mode_t mode) {
        std::string p = top + "/" + name;
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        ASSERT_EQ(chmod(p.c_str(), mode), 0);
    }
    static ino_t inode(int fd) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? st.st_ino : 0;
    }
    static ino_t inode(const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(ReportDirWalk, OpensTheDirectoryTheLinksTrustedLeadTo) {
    const struct {
        const char *path;
        const char *lands;  // the directory opened, or null
        bool fresh;
        int err;
    } cases[] = {
        {"/mine", "/mine", false, 0},
        {"/mine/./sub/", "/mine/sub", false, 0},
        {"/mine/sub/..", "/mine", false, 0},
        {"/sticky/rel", "/mine", false, 0},          // our link, sticky: as it was
        {"/sticky/rel/sub", "/mine/sub", false, 0},
        {"/open/abs", "/mine", true, 0},             // replaceable: only a new file
        {"/sticky", "/sticky", true, 0},             // others write here
        {"/mine/none", nullptr, false, ENOENT},
        {"/mine/file", nullptr, false, ENOTDIR},
        {"/mine/loop", nullptr, false, ELOOP},
    };
    for (const auto &c : cases) {
        qvmp::report::Dir dir;
        qvmp::report::open_dir(top + c.path, &dir);
        if (!c.lands) {
            EXPECT_EQ(dir.fd, -1) << c.path;
            EXPECT_EQ(dir.err, c.err) << c.path;
            continue;
        }
        ASSERT_GE(dir.fd, 0) << c.path << ": " << std::strerror(dir.err);
        EXPECT_EQ(inode(dir.fd), inode(top + c.lands)) << c.path;
        EXPECT_EQ(dir.fresh, c.fresh) << c.path;
        EXPECT_TRUE(dir.refused.empty()) << c.path;
    }
}

TEST_F(ReportDirWalk, RelativePath) {
    char *cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(chdir(top.c_str()), 0);
    qvmp::report::Dir dir;
    qvmp::report::open_dir("sticky/rel/sub", &dir);
    EXPECT_EQ(inode(dir.fd), inode(top + "/mine/sub"));
    ASSERT_EQ(chdir(cwd), 0);
    std::free(cwd);
}

TEST_F(ReportDirWalk, AnotherUsersLinkWhereAnyoneWritesIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    std::string link = top + "/sticky/planted";
    ASSERT_EQ(symlink((top + "/mine").c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    qvmp::report::Dir dir;
    qvmp::report::open_dir(link + "/sub", &dir);
    EXPECT_EQ(dir.fd, -1);
    EXPECT_EQ(dir.err, EACCES);
    EXPECT_NE(dir.refused.find("/sticky/planted is a link of uid 65534"), std::string::npos)
        << dir.refused;
    // the same link in a directory only we write is as trusted as the directory
    std::string kept = top + "/mine/theirs";
    ASSERT_EQ(symlink("sub", kept.c_str()), 0);
    ASSERT_EQ(lchown(kept.c_str(), 65534, 65534), 0);
    qvmp::report::Dir ok;
    qvmp::report::open_dir(kept, &ok);
    EXPECT_EQ(inode(ok.fd), inode(top + "/mine/sub"));
    // a directory of another user, closed to everyone else: its owner's link
    // is refused, and a report straight in it may only be made new
    mk("theirs", 0755);
    std::string theirs = top + "/theirs/link";
    ASSERT_EQ(symlink((top + "/mine").c_str(), theirs.c_str()), 0);
    ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((top + "/theirs").c_str(), 65534, 65534), 0);
    qvmp::report::Dir refused;
    qvmp::report::open_dir(theirs, &refused);
    EXPECT_EQ(refused.fd, -1);
    EXPECT_EQ(refused.err, EACCES);
    EXPECT_NE(refused.refused.find("/theirs/link is a link of uid 65534"), std::string::npos)
        << refused.refused;
    qvmp::report::Dir fresh;
    qvmp::report::open_dir(top + "/theirs", &fresh);
    EXPECT_GE(fresh.fd, 0);
    EXPECT_TRUE(fresh.fresh);
}

TEST_F(ReportDirWalk, FilesOpenedInTheDirectory) {
    qvmp::report::Dir dir;
    qvmp::report::open_dir(top + "/mine", &dir);
    ASSERT_GE(dir.fd, 0);
    ASSERT_EQ(symlink("file", (top + "/mine/link").c_str()), 0);
    bool made = true;
    int fd = qvmp::report::open_file(dir, "file", false, &made);
    EXPECT_GE(fd, 0);
    EXPECT_FALSE(made);
    close(fd);
    errno = 0;
    EXPECT_EQ(qvmp::report::open_file(dir, "file", true, &made), -1);
    EXPECT_EQ(errno, EEXIST);
    fd = qvmp::report::open_file(dir, "new", true, &made);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(made);
    close(fd);
    EXPECT_EQ(qvmp::report::open_file(dir, "link", false, &made), -1);
    EXPECT_EQ(errno, ELOOP);
}

} // namespace
