// mpirun's interconnect choice: the --ic keywords, the default (the best
// library installed under the root's lib directory), --rdma-local, and the
// control-segment words and environment that carry the choice to the ranks.
#include "interconnect.h"
#include "mpirun.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace mpirun;

namespace {

// A root directory with lib/ holding the named (empty) libraries.
struct FakeRoot {
    std::string dir;
    explicit FakeRoot(std::initializer_list<const char *> libs) {
        char tmpl[] = "/tmp/vxic.XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/lib").c_str(), 0700);
        for (const char *l : libs) {
            FILE *f = std::fopen((dir + "/lib/" + l).c_str(), "w");
            if (f) std::fclose(f);
        }
    }
    ~FakeRoot() { std::system(("rm -rf " + dir).c_str()); }
};

} // namespace

TEST(MpirunIc, KeywordsInAnyCase) {
    int ic = -5;
    EXPECT_TRUE(parse_ic("ibal", ic));
    EXPECT_EQ(ic, IC_IBAL);
    EXPECT_TRUE(parse_ic("MX", ic));
    EXPECT_EQ(ic, IC_MX);
    EXPECT_TRUE(parse_ic("Tcp", ic));
    EXPECT_EQ(ic, IC_TCP);
    for (const char *bad : {"", "ib", "ibalx", "myrinet", "gm"}) EXPECT_FALSE(parse_ic(bad, ic)) << bad;
}

TEST(MpirunIc, DefaultIsTheBestInstalled) {
    struct Row {
        std::initializer_list<const char *> libs;
        int expect;
    };
    const Row rows[] = {
        {{"libibal.so", "libmyriexpress.so"}, IC_IBAL},
        {{"libmyriexpress.so"}, IC_MX},
        {{}, IC_TCP},
    };
    for (const Row &r : rows) {
        FakeRoot root(r.libs);
        Options o;
        std::string error;
        ASSERT_TRUE(choose_ic(o, root.dir, error)) << error;
        EXPECT_EQ(o.ic, r.expect);
    }
    Options o;
    std::string error;
    ASSERT_TRUE(choose_ic(o, "", error));
    EXPECT_EQ(o.ic, IC_TCP);
}

TEST(MpirunIc, AskedForButNotInstalledOrUnusable) {
    FakeRoot root({});
    std::string error;
    Options o;
    o.ic = IC_IBAL;
    EXPECT_FALSE(choose_ic(o, root.dir, error));
    EXPECT_NE(error.find("libibal.so is not installed"), std::string::npos) << error;
    Options local;
    local.rdma_local = true;
    EXPECT_FALSE(choose_ic(local, root.dir, error));
    EXPECT_NE(error.find("--rdma-local needs an RDMA interconnect"), std::string::npos) << error;
    FakeRoot ib({"libibal.so"});
    Options both;
    both.rdma_local = true;
    both.via_daemon = true;
    EXPECT_FALSE(choose_ic(both, ib.dir, error));
    Options tcp_local;
    tcp_local.ic = IC_TCP;
    tcp_local.rdma_local = true;
    EXPECT_FALSE(choose_ic(tcp_local, ib.dir, error));
}

TEST(MpirunIc, SegmentWordsFollowTheChoice) {
    Options o;
    o.ic = IC_IBAL;
    // One host without --rdma-local: the ranks share memory, no device.
    EXPECT_EQ(ic_bits(o, false), 0u);
    EXPECT_EQ(iproc_size(o, false), 128u);
    EXPECT_EQ(rdma_peers(o, false, 4, 4), 0u);
    // Several hosts: the device's word and room for its area.
    EXPECT_EQ(ic_bits(o, true), 0x410u);
    EXPECT_EQ(iproc_size(o, true), 192u);
    EXPECT_EQ(rdma_peers(o, true, 6, 2), 4u);
    o.rdma_local = true;
    EXPECT_EQ(ic_bits(o, false), 0x410u);
    // --cache-stats: bit 0x40 with any device, never without one.
    o.cache_stats = true;
    EXPECT_EQ(ic_bits(o, false), 0x450u);
    o.ic = IC_MX;
    EXPECT_EQ(ic_bits(o, false), 0x240u);
    o.cache_stats = false;
    EXPECT_EQ(ic_bits(o, false), 0x200u);
    o.ic = IC_TCP;
    o.cache_stats = true;
    EXPECT_EQ(ic_bits(o, true), 0u);
    o.ic = IC_IBAL;
    o.rdma_local = false;
    EXPECT_EQ(ic_bits(o, false), 0u);
    o.via_daemon = true;
    EXPECT_EQ(ic_bits(o, true), 0u);
}

TEST(MpirunIc, RanksAreToldWhereTheLibraryLies) {
    Options o;
    o.ic = IC_IBAL;
    std::vector<std::string> env{"PATH=/bin"};
    ic_env(o, "/opt/vx", env);
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[1], "MPI_ICLIB_IBAL=libibal.so");
    EXPECT_EQ(env[2], "MPI_ICLIB_IBALDIR=/opt/vx/lib");
    // The user's own setting stays alone.
    std::vector<std::string> own{"MPI_ICLIB_IBAL=/x/libibal.so"};
    ic_env(o, "/opt/vx", own);
    EXPECT_EQ(own.size(), 1u);
    o.ic = IC_TCP;
    std::vector<std::string> none;
    ic_env(o, "/opt/vx", none);
    EXPECT_TRUE(none.empty());
}
