// Start-up utilities: MPI_NETADDR, address selection, name expansion,
// fragment size and the integer helpers.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/store/envelope.h"
#include "qvmp/req/req.h"
#include "qvmp/tcp/sockutil.h"
#include "qvmp/startup/startutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace {

// One row gives the text to parse and the four strings expected back. An empty string means the
// parser must leave that output empty, not untouched.
struct NetaddrCase {
    const char *text;
    const char *launch_addr, *rank_addr, *launch_mask, *rank_mask;
};

TEST(Netaddr, Items) {
    // An item with no prefix sets both the launch and the rank side. A later item for the same
    // side replaces only what it carries: in the fourth row "launch:c" turns address a into c,
    // while mask m1 from "launch:a/m1" stays because c brings no mask.
    const NetaddrCase cases[] = {
        {"rank:10.1.0.0/16", "", "10.1.0.0", "", "16"},
        {"10.1.0.0/16", "10.1.0.0", "10.1.0.0", "16", "16"},
        {"mpirun:hostA,rank:hostB", "hostA", "hostB", "", ""},
        {"launch:a/m1,rank:b/m2,launch:c", "c", "b", "m1", "m2"},
        {"", "", "", "", ""},
    };
    for (const NetaddrCase &c : cases) {
        // The buffers start uninitialised, so the comparisons with "" hold only if the parser
        // writes a terminator into each output, even for an empty text.
        char la[QVMP_NETADDR_TEXT], ra[QVMP_NETADDR_TEXT], lm[QVMP_NETADDR_TEXT], rm[QVMP_NETADDR_TEXT];
        EXPECT_EQ(qvmp_netaddr_parse(c.text, la, ra, lm, rm), 0);
        EXPECT_STREQ(la, c.launch_addr) << c.text;
        EXPECT_STREQ(ra, c.rank_addr) << c.text;
        EXPECT_STREQ(lm, c.launch_mask) << c.text;
        EXPECT_STREQ(rm, c.rank_mask) << c.text;
    }
}

TEST(Netaddr, LongTextsAreCutAndNullOutputsAllowed) {
    // 400 characters are cut to 255, which leaves room for the terminator. The parse still returns
    // 0, so cutting is not an error.
    std::string longaddr(400, 'x');
    char ra[QVMP_NETADDR_TEXT];
    EXPECT_EQ(qvmp_netaddr_parse(("rank:" + longaddr).c_str(), nullptr, ra, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(ra), std::string(255, 'x'));
}

// Returns the address in network byte order, the form in which the selection tests pass local
// addresses and compare the result.
uint32_t ip(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

struct SelectCase {
    std::vector<const char *> local;
    const char *addr, *mask;
    int rc;
    const char *kept;     // null: nothing stored
    const char *message;  // expected on stderr, null: none
};

TEST(SelectIp, Table) {
    // Neither list position nor numeric distance picks between several matches. XOR of the last
    // byte with 7 gives 14 for .9 and 4 for .3, then 2 for .5 and 3 for .4, and the smaller is
    // kept. A mask may be a prefix length or dotted, and 200 acts as 32 bits. With an empty mask a
    // host with only loopback succeeds but stores nothing.
    const SelectCase cases[] = {
        {{"10.1.2.9", "10.1.2.3"}, "10.1.2.7", "24", 0, "10.1.2.3", "Warning, more than one IP matches using given mask 10.1.2.7/255.255.255.0"},
        {{"10.1.2.5", "10.1.2.4"}, "10.1.2.7", "24", 0, "10.1.2.5", "more than one IP"},
        {{"192.168.1.1"}, "10.1.2.7", "8", -1, nullptr, "IP selection: no addr matches using given mask 10.1.2.7/255.0.0.0"},
        {{"127.0.0.1"}, "10.1.2.7", "", 0, nullptr, nullptr},
        {{"127.0.0.1", "10.9.9.9", "10.1.2.200"}, "10.1.2.7", "", 0, "10.1.2.200", nullptr},
        {{"10.1.2.9"}, "10.1.2.7", "255.255.0.0", 0, "10.1.2.9", nullptr},
        {{"10.0.0.1"}, "10.1.2.7", "200", -1, nullptr, "no addr matches using given mask 10.1.2.7/255.255.255.255"},
    };
    for (const SelectCase &c : cases) {
        std::vector<uint32_t> local;
        for (const char *l : c.local) local.push_back(ip(l));
        // Zero marks an untouched result, which is what rows without a kept address expect.
        uint32_t out = 0;
        testing::internal::CaptureStderr();
        int rc = qvmp_select_ip(local.data(), int(local.size()), c.addr, c.mask, &out);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.addr << "/" << c.mask;
        EXPECT_EQ(out, c.kept ? ip(c.kept) : 0u) << c.addr << "/" << c.mask;
        // The message is searched as a substring, so a row may give only part of it. A row without
        // one demands that stderr stay empty.
        if (c.message) EXPECT_NE(err.find(c.message), std::string::npos) << err;
        else EXPECT_EQ(err, "");
    }
}

TEST(SelectIp, UnresolvableAddress) {
    uint32_t local = ip("10.0.0.1"), out = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_select_ip(&local, 1, "", "", &out), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("gethostbyname() failed"), std::string::npos);
}

TEST(ExpandName, Patterns) {
    // The calls pass rank 0, host h1 and process number 42. "%%" yields one percent sign and the
    // following h is then plain text, so "%%h" gives "%h" and not "%h1". An unknown letter or a
    // percent sign at the end is kept as written.
    const struct {
        const char *pattern;
        const char *expect;
    } cases[] = {
        {"out.%h.%p.%r", "out.h1.42.0"}, {"50%x", "50%x"}, {nullptr, "NUL"},
        {"%%h", "%h"},                   {"tail%", "tail%"}, {"", ""},
    };
    for (const auto &c : cases) {
        // The caller owns the returned string and must release it with QVMP_FREE, also when the
        // pattern was null or empty.
        char *s = qvmp_expand_name_with(c.pattern, 0, "h1", 42);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.expect);
        QVMP_FREE(s);
    }
    char *s = qvmp_expand_name("%r", 7);
    EXPECT_STREQ(s, "7");
    QVMP_FREE(s);
}

TEST(Fragsize, Values) {
    // A valid VXMP_FRAGSIZE rounded up to pages, whatever the cache; else the
    // default of the cache given (1 MiB: 64 KiB).
    const struct {
        const char *value;
        long l2;
        // With 4096-byte pages, 5000 needs two pages and gives 8192, while 4096 stays as it is.
        // Zero, negative, non-numeric, partly numeric and oversized values all fall back to the
        // default, which is 16384 when the cache size is 0.
        int expect;
    } cases[] = {{"5000", 0, 8192},          {"5000", 1 << 20, 8192},  {nullptr, 0, 16384},
                 {nullptr, 1 << 20, 65536},  {"-1", 1 << 20, 65536},   {"0", 0, 16384},
                 {"abc", 0, 16384},          {"4096", 1 << 20, 4096},  {"12x", 1 << 20, 65536},
                 {"99999999999999", 0, 16384}};
    for (const auto &c : cases)
        EXPECT_EQ(qvmp_fragsize_for(c.value, 4096, c.l2), c.expect) << (c.value ? c.value : "unset") << " l2 " << c.l2;
    EXPECT_GT(qvmp_fragsize(), 0);
    EXPECT_EQ(qvmp_fragsize(), qvmp_fragsize()); // cached
}

TEST(IntegerHelpers, Log2ceilAndLowbit) {
    EXPECT_EQ(qvmp_log2ceil(5), 3);
    EXPECT_EQ(qvmp_log2ceil(8), 3);
    EXPECT_EQ(qvmp_log2ceil(1), 0);
    EXPECT_EQ(qvmp_log2ceil(0), -1);
    EXPECT_EQ(qvmp_log2ceil(-4), -1);
    // The largest int lies just below 2^31, so the result must be 31 without the search
    // overflowing a signed int.
    EXPECT_EQ(qvmp_log2ceil(0x7fffffff), 31);
    // The second argument caps the result: 12 is binary 1100 with its lowest set bit at 2, below
    // the cap of 10. Zero has no set bit and returns the cap itself, even one of 100.
    EXPECT_EQ(qvmp_lowbit(12, 10), 2);
    EXPECT_EQ(qvmp_lowbit(0, 6), 6);
    EXPECT_EQ(qvmp_lowbit(0, 100), 100);
    EXPECT_EQ(qvmp_lowbit(64, 3), 3);
    EXPECT_EQ(qvmp_lowbit(-1, 5), 0);
    EXPECT_EQ(qvmp_lowbit(8, 0), 0);
}

} // namespace

// The debugger's layout table: every one of its words is filled, and the
// request and envelope words describe the records as they are laid out.
TEST(DebuggerInterface, LayoutTableIsFilledAndDllNameFollowsTheSettings) {
    // Every word is set to -1 first, so a word that initialisation forgets fails the check for
    // non-negative values below.
    for (int &w : qvmp_tv_layout) w = -1;
    // The variable must be set before qvmp_tv_init runs, as the library name is expected to come
    // from it.
    setenv("MPI_TVSL", "/some/where/libqueue.so", 1);
    ASSERT_EQ(qvmp_tv_init(), 0);
    EXPECT_STREQ(MPIR_dll_name, "/some/where/libqueue.so");
    unsetenv("MPI_TVSL");
    for (int i = 0; i < QVMP_TV_LAYOUT_WORDS; i++) EXPECT_GE(qvmp_tv_layout[i], 0) << "word " << i;
    EXPECT_EQ(qvmp_tv_layout[0], static_cast<int>(sizeof(int)));
    EXPECT_EQ(qvmp_tv_layout[1], static_cast<int>(sizeof(void *)));
    EXPECT_EQ(qvmp_tv_layout[2], static_cast<int>(sizeof(qvmp_comm)));
    EXPECT_EQ(qvmp_tv_layout[8], static_cast<int>(offsetof(qvmp_comm, procs)));
    EXPECT_EQ(qvmp_tv_layout[9], static_cast<int>(sizeof(qvmp_req)));
    EXPECT_EQ(qvmp_tv_layout[17], static_cast<int>(offsetof(qvmp_req, rq_mtag)));
    EXPECT_EQ(qvmp_tv_layout[22], static_cast<int>(offsetof(qvmp_req, rq_cid)));
    EXPECT_EQ(qvmp_tv_layout[23], static_cast<int>(sizeof(qvmp_env)));
    // Word 28 is checked against the distance in bytes from the start of a real envelope object to
    // its env_len member.
    static const qvmp_env probe{};
    EXPECT_EQ(qvmp_tv_layout[28], static_cast<int>(reinterpret_cast<const char *>(&probe.env_len) -
                                                   reinterpret_cast<const char *>(&probe)));
}
