// Interconnect choice of a job of one: the order list, the availability tests
// over the MPI_ICLIB/MPI_ICMOD variables with injected adapter names, suffixes,
// and loading.
#include "qvmp/ic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

// The table is walked directly because variables are matched by prefix, while getenv needs a full
// name.
extern "C" char **environ;

namespace {

const char *fake_adapters = "";
// Takes the place of the adapter query: it copies fake_adapters into the caller's buffer, cut to
// QVMP_NETADAPTERS_SIZE, and reports success with 0.
int inject(char *buf) {
    std::snprintf(buf, QVMP_NETADAPTERS_SIZE, "%s", fake_adapters);
    return 0;
}

// Clears every variable the choice reads or writes, and restores them after.
class Ic : public ::testing::Test {
  protected:
    void SetUp() override {
        static const char *prefixes[] = {"MPI_IC", "MPI_HASIC_", "MPIRUN_IC", "MPI_RANK_IC",
                                         "QVMP_MOD", "MPI_VERBOSE_IC_DLOPEN"};
        // The entries are copied into saved_ before the first unsetenv, because removing a
        // variable shifts the entries of environ and a walk in progress would skip some. The
        // prefix "MPI_IC" also covers MPI_ICLIB_, MPI_ICMOD_, MPI_IC_ORDER and MPI_IC_SUFFIX.
        for (char **e = environ; *e; e++)
            for (const char *p : prefixes)
                if (!std::strncmp(*e, p, std::strlen(p))) saved_.push_back(*e);
        for (const std::string &kv : saved_) unsetenv(kv.substr(0, kv.find('=')).c_str());
        qvmp_netadapters_source = inject;
        fake_adapters = "";
        // The choice is a global, so the result of an earlier test must be wiped before this one
        // reads it.
        qvmp_ic = {-1, "none", 0, 0, 0};
    }
    // Removes what the test or the tested code has set, then puts the saved values back. The
    // reverse order would delete the restored variables again.
    void TearDown() override {
        std::vector<std::string> now;
        for (char **e = environ; *e; e++)
            for (const char *p : {"MPI_IC", "MPI_HASIC_", "MPIRUN_IC", "MPI_RANK_IC", "QVMP_MOD"})
                if (!std::strncmp(*e, p, std::strlen(p))) now.push_back(*e);
        for (const std::string &kv : now) unsetenv(kv.substr(0, kv.find('=')).c_str());
        // The split is at the first '=', so a value that contains '=' itself comes back whole.
        for (const std::string &kv : saved_)
            setenv(kv.substr(0, kv.find('=')).c_str(), kv.substr(kv.find('=') + 1).c_str(), 1);
        // With the real query back in place, the free drops the injected list so that it can't
        // answer for a later test.
        qvmp_netadapters_source = qvmp_enabled_netadapters;
        qvmp_netadapters_free();
    }
    std::vector<std::string> saved_;
};

// Gives the parsed codes without the -1 that marks an unused place. The array is not initialised
// here, so this relies on qvmp_ic_order_parse writing all QVMP_IC_MAXLIST places.
std::vector<int> parse(const char *text) {
    int codes[QVMP_IC_MAXLIST];
    qvmp_ic_order_parse(text, codes);
    std::vector<int> v;
    for (int c : codes)
        if (c != -1) v.push_back(c);
    return v;
}

// An upper-case first letter makes an entry mandatory, as in "Elanx". Letters after a known name
// are accepted, so "IBVERBS" counts as IBV, while empty and unknown entries leave no place in the
// list.
TEST_F(Ic, OrderParse) {
    const int M = QVMP_IC_MANDATORY;
    EXPECT_EQ(parse("ibv:TCP"), (std::vector<int>{QVMP_IC_IBV, QVMP_IC_TCP | M}));
    EXPECT_EQ(parse("IBVERBS"), (std::vector<int>{QVMP_IC_IBV | M}));
    EXPECT_EQ(parse("::foo::mx:"), (std::vector<int>{QVMP_IC_MX}));
    EXPECT_EQ(parse("zlq:ibal:Elanx:gm"), (std::vector<int>{QVMP_IC_ZLQ, QVMP_IC_IBAL, QVMP_IC_ELAN | M, QVMP_IC_GM}));
    EXPECT_EQ(parse(""), std::vector<int>{});
    std::string forty;
    // Forty entries are more than the list holds. The surplus is dropped and the parser must not
    // write past the array.
    for (int i = 0; i < 40; i++) forty += (i % 2 ? "tcp:" : "mx:");
    EXPECT_EQ(parse(forty.c_str()).size(), size_t(QVMP_IC_MAXLIST));
}

TEST_F(Ic, NoVariablesChoosesMx) {
    qvmp_select_ic();
    EXPECT_EQ(qvmp_ic.chosen, QVMP_IC_MX);
    EXPECT_STREQ(qvmp_ic.name, "MX");
    EXPECT_EQ(std::getenv("MPI_RANK_IC"), nullptr);
    EXPECT_EQ(qvmp_ic.check_mark, 0);
}

TEST_F(Ic, OrderTcpChoosesTcp) {
    setenv("MPI_IC_ORDER", "TCP", 1);
    qvmp_select_ic();
    EXPECT_EQ(qvmp_ic.chosen, QVMP_IC_TCP);
}

TEST_F(Ic, HasIcIsAvailableWithoutSuffix) {
    // MPI_HASIC_GM alone makes GM available here, with no library or adapter variable set, and so
    // no suffix is written.
    setenv("MPI_HASIC_GM", "1", 1);
    setenv("MPI_IC_ORDER", "gm", 1);
    qvmp_select_ic();
    EXPECT_EQ(qvmp_ic.chosen, QVMP_IC_GM);
    EXPECT_EQ(std::getenv("MPI_IC_SUFFIX"), nullptr);
}

TEST_F(Ic, MandatoryMissingIsFatal) {
    setenv("MPI_IC_ORDER", "IBV", 1);
    // The death test runs the call in a child process, so its exit with code 1 doesn't end the
    // test program.
    EXPECT_EXIT(qvmp_select_ic(), ::testing::ExitedWithCode(1), "IBV requested on node .*, but not available");
}

TEST_F(Ic, MpirunIcNeedsTwelveIntegers) {
    // Three integers before the double colon and eight after it make eleven, one short. The empty
    // field between the colons doesn't count as an integer.
    setenv("MPIRUN_IC", "0:0:0::0:0:0:1:0:0:0:0", 1);
    EXPECT_EXIT(qvmp_select_ic(), ::testing::ExitedWithCode(1), "mpirun failed to export usable MPIRUN_IC setting");
}

TEST_F(Ic, MpirunIcFieldsAndRankIc) {
    setenv("MPIRUN_IC", "0:0:0::0:0:0:1:0:0:0:0:0", 1); // field 7: tcp
    qvmp_select_ic();
    EXPECT_EQ(qvmp_ic.chosen, QVMP_IC_TCP);
    ASSERT_NE(std::getenv("MPI_RANK_IC"), nullptr);
    EXPECT_STREQ(std::getenv("MPI_RANK_IC"), "TCP");
    EXPECT_EQ(qvmp_ic.check_mark, 1);
    // The first field asks for the check and raises check_mark from 1 to 2. The 2 in field 7 makes
    // TCP mandatory, where 1 made it merely available.
    setenv("MPIRUN_IC", "1:0:0::0:0:0:2:0:0:0:0:0", 1); // check requested, TCP mandatory
    qvmp_select_ic();
    EXPECT_EQ(qvmp_ic.chosen, QVMP_IC_TCP);
    EXPECT_EQ(qvmp_ic.check_mark, 2);
}

// A colon joins adapters that must all be present and "||" separates alternatives: "a" fails
// because b is missing, "b c" passes through c, and "A B" passes because case is ignored. The
// library is one that loads, so the adapters alone decide.
TEST_F(Ic, DriverAlternatives) {
    setenv("MPI_ICLIB_IBV", "libm.so.6", 1);
    setenv("MPI_ICMOD_IBV", "a:b||c", 1);
    const struct {
        const char *adapters;
        int expect;
    } cases[] = {{"a b", 1}, {"c", 1}, {"a", 0}, {"b c", 1}, {"", 0}, {"A B", 1}};
    for (const auto &c : cases) {
        // The list must be dropped before fake_adapters changes, or the test could still see the
        // adapters of the previous case.
        qvmp_netadapters_free();
        fake_adapters = c.adapters;
        EXPECT_EQ(qvmp_ic_test("IBV", ""), c.expect) << c.adapters;
    }
}

TEST_F(Ic, ModNameJoinsTheListAfterABlank) {
    setenv("MPI_ICLIB_IBV", "libm.so.6", 1);
    setenv("MPI_ICMOD_IBV", "x", 1);
    setenv("QVMP_MODIBV_NAME", "y", 1);
    fake_adapters = "x y";
    // The joining blank is part of the entry and doesn't separate two adapters, so "x" alone fails
    // below.
    EXPECT_EQ(qvmp_ic_test("IBV", ""), 1); // one entry "x y"
    qvmp_netadapters_free();
    fake_adapters = "x";
    EXPECT_EQ(qvmp_ic_test("IBV", ""), 0);
}

TEST_F(Ic, LibrariesMustLoad) {
    fake_adapters = "eth0";
    setenv("MPI_ICMOD_IBV", "eth0", 1);
    // The first library loads and the second doesn't, which is enough to fail the whole list.
    setenv("MPI_ICLIB_IBV", "libm.so.6:libvxmpi-none.so", 1);
    setenv("MPI_IC_TOOVERBOSE", "1", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_ic_test("IBV", ""), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "LoadLibrary test for MPI_ICLIB_IBV could not open libs in list libm.so.6:libvxmpi-none.so"),
              std::string::npos);
    // The library list still names a missing library, so the result 0 alone wouldn't show which
    // test failed; the message does.
    setenv("MPI_ICMOD_IBV", "ib0", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_ic_test("IBV", ""), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "driverquery test for MPI_ICMOD_IBV could not find driver in list ib0"),
              std::string::npos);
}

TEST_F(Ic, SuffixThatPassesIsWritten) {
    fake_adapters = "lo";
    // X has no variables and fails, so the search goes on to Y. Two underscores stand between the
    // interconnect name and the suffix.
    setenv("MPI_IC_SUFFIXES", "X Y", 1);
    setenv("MPI_ICLIB_IBV__Y", "libm.so.6", 1);
    setenv("MPI_ICMOD_IBV__Y", "lo", 1);
    EXPECT_EQ(qvmp_ic_test_suffixes("IBV"), 1);
    ASSERT_NE(std::getenv("MPI_IC_SUFFIX"), nullptr);
    EXPECT_STREQ(std::getenv("MPI_IC_SUFFIX"), "Y");
    // Once the plain variables pass, the "Y" left from the call above must be replaced by an empty
    // suffix.
    setenv("MPI_ICLIB_IBV", "libm.so.6", 1);
    setenv("MPI_ICMOD_IBV", "lo", 1);
    EXPECT_EQ(qvmp_ic_test_suffixes("IBV"), 1);
    EXPECT_STREQ(std::getenv("MPI_IC_SUFFIX"), ""); // none was needed
    setenv("MPI_IC_ORDER", "ibv", 1);
    qvmp_select_ic();
    EXPECT_EQ(qvmp_ic.chosen, QVMP_IC_IBV);
}

TEST_F(Ic, LoadKeepsLibrariesAndNamesTheLast) {
    setenv("MPI_ICLIB_IBV", "libdl.so.2:libm.so.6", 1);
    char path[256] = "";
    void *h = qvmp_ic_load("IBV", path, sizeof path);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(path, "libm.so.6");
    // Finding cos through the handle shows that it belongs to the math library, the last in the
    // list.
    EXPECT_NE(dlsym(h, "cos"), nullptr);
    // The directory applies to the listed names, so libraries that loaded a moment ago can't be
    // found now.
    setenv("MPI_ICLIB_IBVDIR", "/nonexistent", 1);
    EXPECT_EQ(qvmp_ic_load("IBV", path, sizeof path), nullptr);
    unsetenv("MPI_ICLIB_IBV");
    unsetenv("MPI_ICLIB_IBVDIR");
    // With no library variable set there is nothing to load, and a null path of size 0 is
    // accepted.
    EXPECT_EQ(qvmp_ic_load("IBV", nullptr, 0), nullptr);
}

// Uses no fixture, so the real query runs on the machine's own interfaces and needs a loopback
// named "lo".
TEST(NetAdapters, ListsTheLoopbackInterface) {
    char buf[QVMP_NETADAPTERS_SIZE];
    EXPECT_EQ(qvmp_enabled_netadapters(buf), 0);
    EXPECT_NE(std::strstr(buf, "lo"), nullptr) << buf;
}

} // namespace
