// The commands and argument vectors that the Fortran spawn bindings make of
// blank-padded CHARACTER arrays.
#include "qvmp/alloc.h"
#include "qvmp/fbind.h"
#include "qvmp/errors.h"
#include "qvmp/fspawn.h"
#include "param_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using qvmp::fbind::first_word;
using qvmp::fbind::spawn_argv;
using qvmp::fbind::spawn_command;
using qvmp::fbind::spawn_commands;

namespace {

// A Fortran CHARACTER*len array: each element blank-padded (or cut) to len.
std::string fortran_array(const std::vector<std::string> &elements, size_t len) {
    std::string out;
    for (std::string e : elements) {
        e.resize(len, ' ');
        out += e;
    }
    return out;
}

std::vector<std::string> strings_of(char **argv) {
    std::vector<std::string> out;
    for (char **p = argv; p && *p; p++) out.emplace_back(*p);
    return out;
}

struct ArgvCase {
    const char *label;
    std::vector<std::string> elements;  // as the program declares them
    size_t len;                         // declared element length
    size_t first, stride;               // the column read
    std::vector<std::string> expect;    // empty: the null vector
};

class SpawnArgv : public ::testing::TestWithParam<ArgvCase> {};

TEST_P(SpawnArgv, ReadsTheColumnUpToTheBlankElement) {
    const ArgvCase &c = GetParam();
    std::string a = fortran_array(c.elements, c.len);
    char **argv = reinterpret_cast<char **>(1);
    ASSERT_EQ(spawn_argv(a.data(), c.len, c.first, c.stride, &argv), 0);
    if (c.expect.empty()) {
        EXPECT_EQ(argv, nullptr);
        return;
    }
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(strings_of(argv), c.expect);
    EXPECT_EQ(argv[c.expect.size()], nullptr);
    // the strings follow the pointers in the one block
    EXPECT_EQ(argv[0], reinterpret_cast<char *>(argv + c.expect.size() + 1));
    QVMP_FREE(argv);
}

std::string argv_case_name(const ::testing::TestParamInfo<ArgvCase> &info) {
    return param_names::name(info.index, {{"", info.param.label}});
}

// A 2 x 3 array (COUNT = 2) in Fortran order: element (i, j) at i + 2j.
const std::vector<std::string> kColumns = {"-a", "x y", "1", " ", " ", "zz"};

INSTANTIATE_TEST_SUITE_P(
    Table, SpawnArgv,
    ::testing::Values(
        ArgvCase{"words", {"-v", "a b", " "}, 5, 0, 1, {"-v", "a"}},
        ArgvCase{"leading_blanks", {"  -v  ", "   x", ""}, 8, 0, 1, {"-v", "x"}},
        ArgvCase{"element_filled", {"abcdef", "gh", " "}, 6, 0, 1, {"abcdef", "gh"}},
        ArgvCase{"first_blank", {" ", "never"}, 4, 0, 1, {}},
        ArgvCase{"length_zero", {"", ""}, 0, 0, 1, {}},
        ArgvCase{"one_char", {"q", " "}, 1, 0, 1, {"q"}},
        ArgvCase{"column_0", kColumns, 3, 0, 2, {"-a", "1"}},
        ArgvCase{"column_1", kColumns, 3, 1, 2, {"x"}},
        ArgvCase{"stops_at_first_blank", {"a", " ", "b", " "}, 2, 0, 1, {"a"}}),
    argv_case_name);

TEST(SpawnWords, FirstWordSkipsLeadingBlanksAndStopsAtABlank) {
    size_t n = 99;
    const char s[] = "  prog extra";
    const char *w = first_word(s, sizeof s - 1, &n);
    EXPECT_EQ(std::string(w, n), "prog");
    first_word("    ", 4, &n);
    EXPECT_EQ(n, 0u);
    first_word("abc", 3, &n);
    EXPECT_EQ(n, 3u);
    first_word("", 0, &n);
    EXPECT_EQ(n, 0u);
}

TEST(SpawnWords, CommandIsTheFirstWordInABufferOfTheDeclaredLength) {
    const char s[] = "  prog extra";
    char *cmd = spawn_command(s, sizeof s - 1);
    ASSERT_NE(cmd, nullptr);
    EXPECT_STREQ(cmd, "prog");
    QVMP_FREE(cmd);
    cmd = spawn_command("", 0);
    ASSERT_NE(cmd, nullptr);
    EXPECT_STREQ(cmd, "");
    QVMP_FREE(cmd);
}

TEST(SpawnWords, CommandsMakeOneBlockOfPointersAndStrings) {
    std::string a = fortran_array({" ./one", "two 2", "three"}, 6);
    char **cmds = spawn_commands(a.data(), 6, 3);
    ASSERT_NE(cmds, nullptr);
    EXPECT_STREQ(cmds[0], "./one");
    EXPECT_STREQ(cmds[1], "two");
    EXPECT_STREQ(cmds[2], "three");
    EXPECT_EQ(cmds[0], reinterpret_cast<char *>(cmds + 3));
    EXPECT_EQ(cmds[1], cmds[0] + 7);
    QVMP_FREE(cmds);
    EXPECT_EQ(spawn_commands(a.data(), 6, 0), nullptr);
    EXPECT_EQ(spawn_commands(a.data(), 6, -2), nullptr);
}

// The 8-byte mode: n 32-bit codes at the start of an array of 8-byte
// INTEGERs become n 8-byte values in place; the elements after them stay.
TEST(SpawnCodes, WidenedInPlaceFromTheLast) {
    int64_t cells[4] = {0, 0, 0, 99};
    const int32_t codes[3] = {0, -5, 7};
    std::memcpy(cells, codes, sizeof codes);
    qvmp::fbind::widen_codes(cells, 3);
    EXPECT_EQ(cells[0], 0);
    EXPECT_EQ(cells[1], -5);
    EXPECT_EQ(cells[2], 7);
    EXPECT_EQ(cells[3], 99);
    qvmp::fbind::widen_codes(cells, 0);
    EXPECT_EQ(cells[2], 7);
}

} // namespace
