// The host list of mpirun (-hosts, -hostfile) and the placement of ranks on
// the hosts in blocks.
#include "hosts.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace mpirun;

namespace {

std::string placed(const std::vector<HostEntry> &hosts, int np) {
    std::vector<HostPlace> out;
    std::string error;
    if (!place_ranks(hosts, np, out, error)) return "error: " + error;
    std::string s;
    for (const HostPlace &p : out) s += p.name + ":" + std::to_string(p.first) + "+" + std::to_string(p.nranks) + " ";
    return s;
}

// An IPv4 address in network order.
uint32_t addr(const char *text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

std::vector<HostEntry> list(std::initializer_list<std::pair<const char *, int>> l) {
    std::vector<HostEntry> v;
    for (auto &[n, s] : l) v.push_back(HostEntry{n, s});
    return v;
}

} // namespace

TEST(HostList, CommaSeparated) {
    std::vector<HostEntry> h;
    std::string error;
    ASSERT_TRUE(parse_host_list("a,b.example,user@c", h, error)) << error;
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].name, "a");
    EXPECT_EQ(h[2].name, "user@c");
    EXPECT_EQ(h[1].slots, 0);
}

// "name:N" gives slots in a list and in a host file alike.
TEST(HostList, SlotsAfterColon) {
    std::vector<HostEntry> h;
    std::string error;
    ASSERT_TRUE(parse_host_list("a:2,b,user@c:16", h, error)) << error;
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].name, "a");
    EXPECT_EQ(h[0].slots, 2);
    EXPECT_EQ(h[1].slots, 0);
    EXPECT_EQ(h[2].name, "user@c");
    EXPECT_EQ(h[2].slots, 16);
    ASSERT_TRUE(parse_host_file("n1:4\nn2\n", "f", h, error)) << error;
    EXPECT_EQ(h[0].name, "n1");
    EXPECT_EQ(h[0].slots, 4);
}

TEST(HostList, BadNamesRefused) {
    struct Case {
        const char *text, *why;
    } cases[] = {
        {"", "empty host name"},
        {"a,,b", "empty host name"},
        {"a,", "empty host name"},
        {"-oProxyCommand=x", "begins with '-'"},
        {"a;rm", "holds ';'"},
        {"a b", "holds ' '"},
        {"a:0", "bad slot count '0' of host 'a'"},
        {"a:,b", "bad slot count '' of host 'a'"},
        {"a:b:2", "holds ':'"},
    };
    for (const Case &c : cases) {
        std::vector<HostEntry> h;
        std::string error;
        EXPECT_FALSE(parse_host_list(c.text, h, error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
        EXPECT_TRUE(h.empty());
    }
}

// A name listed again is one host, in the place of its first listing, with
// the slots of all (a listing without a count counting one), in a list and
// in a host file alike.
TEST(HostList, RepeatedNamesAddSlots) {
    auto listed = [](const std::string &list, bool file) {
        std::vector<HostEntry> h;
        std::string error;
        if (!(file ? parse_host_file(list, "f", h, error) : parse_host_list(list, h, error))) return "error: " + error;
        std::string s;
        for (const HostEntry &e : h) s += e.name + ":" + std::to_string(e.slots) + " ";
        return s;
    };
    const struct {
        const char *text;
        bool file;
        const char *want;
    } rows[] = {
        {"a,a", false, "a:2 "},
        {"a:2,a:3", false, "a:5 "},
        {"a,b,a:3,a", false, "a:5 b:0 "},
        {"b,a,b:1048576", false, "b:1048576 a:0 "},
        {"n1\n\nn1 2\n", true, "n1:3 "},
        {"n1 slots=2\nn2\nn1:4\n", true, "n1:6 n2:0 "},
        {"a,a,-b", false, "error: -hosts a,a,-b: host name '-b' begins with '-'"},
    };
    for (const auto &r : rows) EXPECT_EQ(listed(r.text, r.file), r.want) << r.text;
}

TEST(HostFile, LinesCountsAndComments) {
    std::vector<HostEntry> h;
    std::string error;
    ASSERT_TRUE(parse_host_file("# cluster\n\nn1 4\n  n2 slots=2  # two\nn3\n", "f", h, error)) << error;
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].slots, 4);
    EXPECT_EQ(h[1].slots, 2);
    EXPECT_EQ(h[2].slots, 0);
}

TEST(HostFile, BadLinesNamed) {
    struct Case {
        const char *text, *why;
    } cases[] = {
        {"n1\nn2 0\n", "f line 2: bad slot count '0'"},
        {"n1 slots=0\n", "f line 1: bad slot count 'slots=0'"},
        {"n1 -3\n", "line 1: bad slot count"},
        {"n1 4x\n", "line 1: bad slot count"},
        {"n1 99999999999\n", "line 1: bad slot count"},
        {"n1 2 3\n", "line 1: expected 'host'"},
        {"n1:2 3\n", "line 1: expected 'host'"},
        {"n1:x\n", "line 1: bad slot count 'x'"},
        {"bad|name\n", "line 1: host name"},
        {"# nothing\n\n", "f: no host listed"},
        {"", "f: no host listed"},
    };
    for (const Case &c : cases) {
        std::vector<HostEntry> h;
        std::string error;
        EXPECT_FALSE(parse_host_file(c.text, "f", h, error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
    }
}

TEST(HostFile, MissingFile) {
    std::vector<HostEntry> h;
    std::string error;
    EXPECT_FALSE(read_host_file("/nonexistent/hosts", h, error));
    EXPECT_NE(error.find("cannot read host file /nonexistent/hosts"), std::string::npos);
}

// What a host file's name may point at.  Only a regular file of at most
// 1 MiB is read, in time linear in its lines; a FIFO without a writer must
// not block and a device must not be read without end.  Each case runs in a
// child under a memory bound and an alarm far above its cost, so a reader
// that blocks or never ends fails instead of hanging the test.
TEST(HostFileDeath, OnlyBoundedRegularFiles) {
    namespace fs = std::filesystem;
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hostfile.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string fifo = dir / "fifo", big = dir / "big", many = dir / "many";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(big) << "a\n" << std::string(1u << 20, '#') << "\n";
    {
        std::ofstream f(many);
        for (int i = 0; i < 100000; i++) f << "n" << i << "\n";
    }
    struct Case {
        std::string path;
        int status;
        std::string err;
    } cases[] = {
        {"/dev/zero", 1, "host file /dev/zero is not a regular file"},
        {fifo, 1, "host file " + fifo + " is not a regular file"},
        {dir.string(), 1, "is not a regular file"},
        {big, 1, "host file " + big + " is larger than 1048576 bytes \\(the bound of a host file\\)"},
        {many, 0, "100000 hosts"},
    };
    // The read in the child: the error or the host count on stderr.
    auto read_in_child = [](const std::string &path) {
        alarm(20);
#ifndef __SANITIZE_ADDRESS__
        const rlimit mem{size_t(2) << 30, size_t(2) << 30};
        setrlimit(RLIMIT_AS, &mem);
#endif
        std::vector<HostEntry> h;
        std::string error;
        const bool ok = read_host_file(path, h, error);
        std::fprintf(stderr, "%s %zu hosts\n", error.c_str(), h.size());
        std::exit(ok ? 0 : 1);
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(read_in_child(c.path), testing::ExitedWithCode(c.status), c.err) << c.path;
    }
    fs::remove_all(dir);
}

TEST(Placement, Table) {
    struct Case {
        std::vector<HostEntry> hosts;
        int np;
        const char *want;
    } cases[] = {
        {list({{"a", 0}, {"b", 0}}), 4, "a:0+2 b:2+2 "},
        {list({{"a", 0}, {"b", 0}}), 8, "a:0+4 b:4+4 "},
        {list({{"a", 0}, {"b", 0}, {"c", 0}}), 5, "a:0+2 b:2+2 c:4+1 "},
        {list({{"a", 0}, {"b", 0}, {"c", 0}}), 2, "a:0+1 b:1+1 "},
        {list({{"a", 0}}), 3, "a:0+3 "},
        {list({{"a", 2}, {"b", 4}}), 5, "a:0+2 b:2+3 "},
        {list({{"a", 2}, {"b", 4}}), 2, "a:0+2 "},
        {list({{"a", 2}, {"b", 4}}), 6, "a:0+2 b:2+4 "},
        {list({{"a", 1}, {"b", 3}}), 8, "a:0+2 b:2+6 "},
        {list({{"a", 2}, {"b", 2}}), 5, "a:0+3 b:3+2 "},
        {list({{"a", 3}, {"b", 0}}), 4, "a:0+3 b:3+1 "},
        {list({}), 4, "error: no host listed"},
        {list({{"a", 0}}), 0, "error: no rank to place"},
    };
    for (const Case &c : cases) EXPECT_EQ(placed(c.hosts, c.np), c.want) << "np " << c.np;
}

TEST(Placement, EveryRankOnceInOrder) {
    for (int nh = 1; nh <= 5; nh++)
        for (int np = 1; np <= 17; np++) {
            std::vector<HostEntry> hosts;
            for (int i = 0; i < nh; i++) hosts.push_back(HostEntry{"h" + std::to_string(i), (i * 7 + np) % 3});
            std::vector<HostPlace> out;
            std::string error;
            ASSERT_TRUE(place_ranks(hosts, np, out, error));
            int next = 0;
            for (const HostPlace &p : out) {
                EXPECT_EQ(p.first, next);
                EXPECT_GT(p.nranks, 0);
                next += p.nranks;
            }
            EXPECT_EQ(next, np) << nh << " hosts";
        }
}

TEST(HostList, LocalHost) {
    EXPECT_TRUE(is_local_host("localhost"));
    EXPECT_FALSE(is_local_host("no-such-host.invalid"));
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_TRUE(is_local_host(name));
    // Addresses: the loopback network is always this host's.
    EXPECT_TRUE(is_local_host("127.0.0.1"));
    EXPECT_TRUE(is_local_host("127.3.2.1"));
}

// The names of one machine, whatever its host name looks like: the host
// name, the fully qualified name and the short form of either, letter case
// aside, localhost, the loopback network and its interfaces' addresses.
// Names of other machines, and simulated hosts of this one (network
// namespaces reached through --rsh, named on their own), are not.
TEST(HostList, NamesOfThisMachine) {
    const ThisMachine shortname{"node7", "node7.lab.example", {addr("127.0.0.1"), addr("10.1.2.3")}};
    const ThisMachine longname{"node7.lab.example", "", {addr("127.0.0.1"), addr("10.1.2.3")}};
    const ThisMachine bare{"vm", "", {}};
    const struct {
        const char *name;
        bool short_self, long_self, bare_self;
    } rows[] = {
        {"localhost", true, true, true},
        {"LocalHost", true, true, true},
        {"node7", true, true, false},
        {"NODE7", true, true, false},
        {"node7.lab.example", true, true, false},
        {"Node7.Lab.Example", true, true, false},
        {"node7.other.example", false, false, false},
        {"node", false, false, false},
        {"node77", false, false, false},
        {"127.0.0.1", true, true, true},
        {"127.0.1.1", true, true, true},
        {"10.1.2.3", true, true, false},
        {"10.1.2.4", false, false, false},
        {"vm", false, false, true},
        {"vm.lab.example", false, false, false},
        {"vx1234abh1", false, false, false},
        {"user@node7", false, false, false},
        {"", false, false, false},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(names_machine(r.name, shortname), r.short_self) << r.name << " (host name node7)";
        EXPECT_EQ(names_machine(r.name, longname), r.long_self) << r.name << " (host name node7.lab.example)";
        EXPECT_EQ(names_machine(r.name, bare), r.bare_self) << r.name << " (host name vm)";
    }
}

// Names of this machine in a host list are one host, in the place of the
// first of them, with the slots of all (a name without slots counting one);
// the other hosts keep their order and slots.
TEST(HostList, MergesNamesOfThisMachine) {
    bool (*is_local)(const std::string &) = [](const std::string &n) {
        return n == "localhost" || n == "me" || n == "127.0.0.1";
    };
    auto merged = [is_local](const char *list) {
        std::vector<HostEntry> h;
        std::string error;
        if (!parse_host_list(list, h, error)) return "error: " + error;
        merge_local_hosts(h, is_local);
        std::string s;
        for (const HostEntry &e : h) s += e.name + ":" + std::to_string(e.slots) + (e.local ? "L " : " ");
        return s;
    };
    const struct {
        const char *list, *want;
    } rows[] = {
        {"localhost", "localhost:0L "},
        {"me:3", "me:3L "},
        {"me,localhost", "me:2L "},
        {"localhost,me", "localhost:2L "},
        {"localhost:2,me:2", "localhost:4L "},
        {"me:3,127.0.0.1", "me:4L "},
        {"a,me,b,localhost", "a:0 me:2L b:0 "},
        {"a:2,localhost,b:1,me:4", "a:2 localhost:5L b:1 "},
        {"a,b", "a:0 b:0 "},
        {"me,me", "me:2L "},
        {"localhost,a,localhost:3", "localhost:4L a:0 "},
    };
    for (const auto &r : rows) EXPECT_EQ(merged(r.list), r.want) << r.list;
    // Placed as before the merge: two names of this machine without slots
    // take the ranks that two hosts would.
    std::vector<HostEntry> h;
    std::string error;
    ASSERT_TRUE(parse_host_list("me,localhost,a", h, error));
    merge_local_hosts(h, is_local);
    EXPECT_EQ(placed(h, 2), "me:0+2 ");
    EXPECT_EQ(placed(h, 3), "me:0+2 a:2+1 ");
    EXPECT_EQ(placed(h, 6), "me:0+4 a:4+2 ");
}

// An address is this host's on the loopback network or on one of its
// interfaces, and nowhere else.
TEST(HostList, LocalAddressTable) {
    const std::vector<uint32_t> own = {addr("127.0.0.1"), addr("10.77.0.2"), addr("192.168.5.9")};
    const struct {
        const char *text;
        bool local;     // with the interfaces of own
        bool loopback;  // with no interface at all
    } rows[] = {
        {"127.0.0.1", true, true},   {"127.255.255.254", true, true}, {"10.77.0.2", true, false},
        {"192.168.5.9", true, false}, {"10.77.0.3", false, false},    {"128.0.0.1", false, false},
        {"0.0.0.0", false, false},   {"126.0.0.1", false, false},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(is_local_address(addr(r.text), own), r.local) << r.text;
        EXPECT_EQ(is_local_address(addr(r.text), {}), r.loopback) << r.text << " without interfaces";
    }
}

namespace mpirun {
extern std::string message_prefix;
void message(const char *fmt, ...);
}

// The daemons of several hosts share mpirun's standard error: every message
// of each must arrive as one whole line, never run into another's.
TEST(MpirunMessage, ConcurrentWritersKeepWholeLines) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr int writers = 4, each = 300;
    std::vector<pid_t> kids;
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], 2);
            message_prefix = "host h" + std::to_string(w) + ": ";
            for (int i = 0; i < each; i++) message("rank %d (pid %d) exited with status %d", w, i, 15);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(fds[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    close(fds[0]);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    std::istringstream in(all);
    int lines = 0;
    for (std::string line; std::getline(in, line); lines++)
        ASSERT_TRUE(std::regex_match(line, std::regex("mpirun: host h[0-3]: rank [0-3] \\(pid [0-9]+\\) exited with status 15")))
            << line;
    EXPECT_EQ(lines, writers * each);
}
