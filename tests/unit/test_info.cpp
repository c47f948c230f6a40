// Info objects: insertion order, the cursor, the limits, duplication and the
// boolean reader.
#include "test_comm_fixture.h"
#include "qvmp/info.h"
#include "qvmp_codes.h"

#include <string>
#include <vector>

namespace {
using commtest::bare;
using commtest::Job;

// Gives each test an empty info object. The helpers check the return codes themselves, so the
// tests can compare plain keys and values.
class Infos : public ::testing::Test {
  protected:
    Job job;
    MPI_Info info = MPI_INFO_NULL;
    void SetUp() override { ASSERT_EQ(TMPI_Info_create(&info), 0); }
    void TearDown() override {
        // The handle is still null if the creation in SetUp failed, and freeing it then would add
        // a second, misleading failure.
        if (info) {
            EXPECT_EQ(TMPI_Info_free(&info), 0);
        }
    }
    // ASSERT_EQ leaves this helper only; the calling test goes on after a failure.
    void set(const std::string &k, const std::string &v) {
        ASSERT_EQ(TMPI_Info_set(info, k.c_str(), v.c_str()), 0) << k;
    }
    std::vector<std::string> keys(MPI_Info i) {
        // Starting at -1 means a failed count gives an empty list and not a loop over a random
        // number. EXPECT is used because ASSERT can't return from a function that has a result.
        int n = -1;
        EXPECT_EQ(TMPI_Info_get_nkeys(i, &n), 0);
        std::vector<std::string> out;
        char k[MPI_MAX_INFO_KEY + 1];
        for (int j = 0; j < n; j++) {
            EXPECT_EQ(TMPI_Info_get_nthkey(i, j, k), 0);
            out.push_back(k);
        }
        return out;
    }
    std::string get(MPI_Info i, const std::string &k, int valuelen = MPI_MAX_INFO_VAL) {
        // One byte more than valuelen leaves room for the terminator, and the '#' fill makes
        // unwritten bytes visible.
        std::string buf(static_cast<size_t>(valuelen) + 1, '#');
        int flag = -1;
        EXPECT_EQ(TMPI_Info_get(i, k.c_str(), valuelen, buf.data(), &flag), 0);
        // The marker keeps a missing key apart from a key whose value is empty.
        return flag ? std::string(buf.c_str()) : "<absent>";
    }
};

TEST_F(Infos, InsertionOrderReplacementAndDeletion) {
    set("host", "a");
    set("wdir", "/tmp");
    set("path", "/bin");
    set("Host", "b"); // keys differ by case
    EXPECT_EQ(keys(info), (std::vector<std::string>{"host", "wdir", "path", "Host"}));
    set("wdir", "/var"); // a key set again keeps its place
    EXPECT_EQ(keys(info), (std::vector<std::string>{"host", "wdir", "path", "Host"}));
    EXPECT_EQ(get(info, "wdir"), "/var");
    EXPECT_EQ(get(info, "Host"), "b");
    // The deletions take the first entry, then the last, then the first again, so both ends of the
    // order are relinked before a single entry remains.
    ASSERT_EQ(TMPI_Info_delete(info, "host"), 0);
    EXPECT_EQ(keys(info), (std::vector<std::string>{"wdir", "path", "Host"}));
    ASSERT_EQ(TMPI_Info_delete(info, "Host"), 0);
    ASSERT_EQ(TMPI_Info_delete(info, "wdir"), 0);
    EXPECT_EQ(keys(info), (std::vector<std::string>{"path"}));
    // Deleting a missing key is an error, while reading one succeeds and reports the absence
    // through the flag.
    EXPECT_EQ(bare(TMPI_Info_delete(info, "wdir")), QVMP_ERR_INFO_NOKEY);
    EXPECT_EQ(get(info, "wdir"), "<absent>");
}

TEST_F(Infos, CursorWalksAndDeletionsKeepPositionsRight) {
    // Nine entries give the cursor room to move both ways from the middle; each value carries the
    // number of its key, so a mixed-up entry shows.
    for (int i = 0; i < 9; i++) set("k" + std::to_string(i), "v" + std::to_string(i));
    // random access in every direction from every cursor position
    for (int n : {8, 0, 4, 3, 5, 1, 7, 2, 6, 6, 0}) {
        char k[MPI_MAX_INFO_KEY + 1];
        ASSERT_EQ(TMPI_Info_get_nthkey(info, n, k), 0);
        EXPECT_EQ(std::string(k), "k" + std::to_string(n));
        // The lookup by key comes between two positional reads, so it must not leave the cursor
        // with a wrong position.
        EXPECT_EQ(get(info, k), "v" + std::to_string(n));
    }
    // deleting below, at and above the cursor
    char k[MPI_MAX_INFO_KEY + 1];
    // The cursor stands on k4 at position 4. Removing k1 and k3 moves k4 down to position 2, and
    // removing k8 leaves it there. A position that wasn't lowered would make the next walk count
    // from the wrong place.
    ASSERT_EQ(TMPI_Info_get_nthkey(info, 4, k), 0);
    ASSERT_EQ(TMPI_Info_delete(info, "k1"), 0);
    ASSERT_EQ(TMPI_Info_delete(info, "k3"), 0); // both below the cursor
    ASSERT_EQ(TMPI_Info_delete(info, "k8"), 0); // above it
    ASSERT_EQ(TMPI_Info_get_nthkey(info, 0, k), 0);
    // The cursor was just moved to k0, so this removes the very entry it points to; it must not be
    // left on freed memory.
    ASSERT_EQ(TMPI_Info_delete(info, "k0"), 0); // the cursor entry at position 0
    EXPECT_EQ(keys(info), (std::vector<std::string>{"k2", "k4", "k5", "k6", "k7"}));
}

TEST_F(Infos, ValueLengthsAndTruncation) {
    set("key", "abcdef");
    std::string buf(8, '#');
    int flag = 0, len = -1;
    // A valuelen of 3 excludes the terminator: four bytes are written, "abc" and the zero, and the
    // fifth keeps its '#'.
    ASSERT_EQ(TMPI_Info_get(info, "key", 3, buf.data(), &flag), 0);
    EXPECT_EQ(flag, 1);
    // The explicit length 4 keeps the zero byte in the comparison, which a plain literal would
    // lose.
    EXPECT_EQ(buf.substr(0, 4), std::string("abc\0", 4));
    EXPECT_EQ(buf[4], '#');
    ASSERT_EQ(TMPI_Info_get_valuelen(info, "key", &len, &flag), 0);
    // The length is that of the stored value without terminator, whatever an earlier read cut off.
    EXPECT_EQ(len, 6);
    ASSERT_EQ(TMPI_Info_get_valuelen(info, "none", &len, &flag), 0);
    EXPECT_EQ(flag, 0);
    set("key", std::string(100, 'x')); // longer, then shorter: the entry keeps its room
    set("key", "y");
    int pos;
    qvmp_info_entry *e = qvmp_info_find(info, "key", 3, &pos);
    ASSERT_NE(e, nullptr);
    // The capacity stays at the 100 of the longer value while the length follows the current one,
    // so value_cap must not be read as the length.
    EXPECT_EQ(e->value_cap, 100);
    EXPECT_EQ(e->value_len, 1);
    EXPECT_EQ(get(info, "key"), "y");
    set("empty", "");
    EXPECT_EQ(get(info, "empty"), "");
}

TEST_F(Infos, LimitsAndRefusedInput) {
    // Each pair holds a string exactly at the limit and one a single character past it.
    std::string k255(MPI_MAX_INFO_KEY, 'k'), k256(MPI_MAX_INFO_KEY + 1, 'k');
    std::string vmax(MPI_MAX_INFO_VAL, 'v'), vover(MPI_MAX_INFO_VAL + 1, 'v');
    EXPECT_EQ(TMPI_Info_set(info, k255.c_str(), vmax.c_str()), 0);
    EXPECT_EQ(keys(info), std::vector<std::string>{k255});
    EXPECT_EQ(get(info, k255), vmax);
    char key[MPI_MAX_INFO_KEY + 1];
    int flag, n;
    // The calls run while the table is being built, from top to bottom, and the loop below only
    // compares their codes. The object holds one key throughout, so position 1 is already out of
    // range.
    struct {
        const char *what;
        int rc, code;
    } cases[] = {
        {"key too long", TMPI_Info_set(info, k256.c_str(), "v"), QVMP_ERR_INFO_KEY},
        {"empty key", TMPI_Info_set(info, "", "v"), QVMP_ERR_INFO_KEY},
        {"value too long", TMPI_Info_set(info, "k", vover.c_str()), QVMP_ERR_INFO_VALUE},
        {"null key", TMPI_Info_set(info, nullptr, "v"), QVMP_ERR_ARG_NULL},
        {"null value", TMPI_Info_set(info, "k", nullptr), QVMP_ERR_ARG_NULL},
        {"null info", TMPI_Info_set(MPI_INFO_NULL, "k", "v"), QVMP_ERR_INFO_NULL},
        {"get key too long", TMPI_Info_get(info, k256.c_str(), 4, key, &flag), QVMP_ERR_INFO_KEY},
        {"negative valuelen", TMPI_Info_get(info, "k", -1, key, &flag), QVMP_ERR_ARG_NEG},
        {"nthkey n = nkeys", TMPI_Info_get_nthkey(info, 1, key), QVMP_ERR_ARG},
        {"nthkey negative", TMPI_Info_get_nthkey(info, -1, key), QVMP_ERR_ARG},
        {"nkeys null", TMPI_Info_get_nkeys(info, nullptr), QVMP_ERR_ARG_NULL},
        {"delete null info", TMPI_Info_delete(MPI_INFO_NULL, "k"), QVMP_ERR_INFO_NULL},
        {"valuelen null", TMPI_Info_get_valuelen(info, "k", nullptr, &flag), QVMP_ERR_ARG_NULL},
        {"dup null result", TMPI_Info_dup(info, nullptr), QVMP_ERR_ARG_NULL},
        {"create null", TMPI_Info_create(nullptr), QVMP_ERR_ARG_NULL},
        {"free null", TMPI_Info_free(nullptr), QVMP_ERR_ARG_NULL},
    };
    for (const auto &c : cases) EXPECT_EQ(bare(c.rc), c.code) << c.what;
    ASSERT_EQ(TMPI_Info_get_nkeys(info, &n), 0);
    // The count is still 1, so no refused set left an entry behind.
    EXPECT_EQ(n, 1);
}

// The keys are set out of alphabetical order, so a copy that sorted them would fail.
TEST_F(Infos, DupKeepsOrderAndIsIndependent) {
    set("c", "3");
    set("a", "1");
    set("b", "2");
    MPI_Info copy = MPI_INFO_NULL;
    ASSERT_EQ(TMPI_Info_dup(info, &copy), 0);
    EXPECT_EQ(keys(copy), (std::vector<std::string>{"c", "a", "b"}));
    ASSERT_EQ(TMPI_Info_set(copy, "a", "changed"), 0);
    ASSERT_EQ(TMPI_Info_delete(copy, "c"), 0);
    // One value was changed and one key deleted in the copy; neither may reach the original, so
    // the two can't share entries.
    EXPECT_EQ(get(info, "a"), "1");
    EXPECT_EQ(keys(info), (std::vector<std::string>{"c", "a", "b"}));
    ASSERT_EQ(TMPI_Info_free(&copy), 0);
    EXPECT_EQ(copy, MPI_INFO_NULL);
    // The first free set the handle to null, which turns a second free into an error code and
    // keeps it from freeing twice.
    EXPECT_EQ(bare(TMPI_Info_free(&copy)), QVMP_ERR_INFO_NULL);
}

// Case and surrounding blanks are ignored, so " TRUE " reads as 1. The result has three values: -1
// stands for a missing key and for text that is neither true nor false, so a caller must not use
// it as a plain condition.
TEST_F(Infos, BooleanReader) {
    set("up", " TRUE ");
    set("down", "False");
    set("other", "yes");
    set("blank", "   ");
    set("empty", "");
    struct {
        const char *key;
        int result;
    } cases[] = {{"up", 1}, {"down", 0}, {"other", -1}, {"blank", -1}, {"empty", -1}, {"none", -1}};
    for (const auto &c : cases) EXPECT_EQ(qvmp_info_getbool(info, c.key), c.result) << c.key;
    EXPECT_EQ(qvmp_info_getbool(MPI_INFO_NULL, "up"), -1);
    EXPECT_EQ(qvmp_info_getbool(info, nullptr), -1);
}

} // namespace
