// The spawn request: the text lines the job daemon parses (items, quoting,
// info keys in info order, the local host when none is given, the line
// separator) and the header of the request block; values that would change
// the text's shape are refused.
#include "test_comm_fixture.h"
#include "qvmp/alloc.h"
#include "qvmp/dynproc.h"
#include "qvmp/errors.h"
#include "qvmp_codes.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {
using commtest::Job;
using qvmp::dyn::spawn_cmd;

// Infos made by a test are collected and freed in the destructor body, which runs while the job
// member still exists.
class SpawnText : public ::testing::Test {
  protected:
    Job job;
    std::vector<MPI_Info> infos;
    ~SpawnText() override {
        for (MPI_Info &i : infos) TMPI_Info_free(&i);
    }
    // The pairs come as a vector because the order of setting matters to the tests; a map would
    // sort the keys.
    MPI_Info info(std::vector<std::pair<std::string, std::string>> kv) {
        MPI_Info i = MPI_INFO_NULL;
        EXPECT_EQ(TMPI_Info_create(&i), 0);
        for (auto &[k, v] : kv) EXPECT_EQ(TMPI_Info_set(i, k.c_str(), v.c_str()), 0);
        infos.push_back(i);
        return i;
    }
    // The text, or "<error N>".
    std::string text(const std::vector<spawn_cmd> &cmds, const char *host = "h1") {
        // On success the caller owns the text and releases it with QVMP_FREE. Its length leaves
        // out the terminating zero, and the comparison with strlen also rules out a zero byte
        // inside.
        char *t = nullptr;
        size_t len = 0;
        int rc = qvmp::dyn::build_spawn_text(cmds.data(), int(cmds.size()), host, &t, &len);
        if (rc != 0) return "<error " + std::to_string(rc) + ">";
        std::string s(t, len);
        EXPECT_EQ(std::strlen(t), len);
        QVMP_FREE(t);
        return s;
    }
};

// Writable arrays, because argv holds char pointers and a string literal does not convert to one.
char x[] = "x", yz[] = "y z", empty[] = "", quote[] = "say \"hi\"", nl[] = "two\nlines";
char tab[] = "a\tb";

TEST_F(SpawnText, OneLineQuotesArgumentsWithBlanks) {
    char *argv[] = {x, yz, nullptr};
    EXPECT_EQ(text({{"a.out", argv, 4, MPI_INFO_NULL}}), "-host=h1 -np=4 a.out x \"y z\"");
}

TEST_F(SpawnText, InfoKeysComeInInfoOrderAndReplaceTheLocalHost) {
    // The host key takes the place of h1 instead of adding a second host item, and the unknown key
    // leaves no trace in the text.
    MPI_Info i = info({{"wdir", "/tmp"}, {"other", "ignored"}, {"host", "nodeb"}});
    EXPECT_EQ(text({{"a.out", nullptr, 4, i}}), "-wdir=/tmp -host=nodeb -np=4 a.out");
}

TEST_F(SpawnText, OnlyOtherKeysUseTheLocalHost) {
    MPI_Info i = info({{"soft", "1"}});
    EXPECT_EQ(text({{"prog", nullptr, 1, i}}), "-host=h1 -np=1 prog");
}

TEST_F(SpawnText, TwoCommandsAreTwoLinesWithoutTrailingNewline) {
    MPI_Info i = info({{"path", "/opt/bin"}, {"appnum", "3"}});
    char *argv[] = {x, nullptr};
    EXPECT_EQ(text({{"a", argv, 2, i}, {"b", nullptr, 1, MPI_INFO_NULL}}),
              "-path=/opt/bin -appnum=3 -host=h1 -np=2 a x\n-host=h1 -np=1 b");
}

TEST_F(SpawnText, EmptyArgumentsAndValuesWithBlanksAreKept) {
    MPI_Info i = info({{"wdir", "/tmp/a b"}});
    // An empty argument has to be written as a pair of quotes, or it would vanish between the
    // blanks. A tab alone does not cause quoting.
    char *argv[] = {empty, tab, nullptr};
    EXPECT_EQ(text({{"p", argv, 1, i}}), "-wdir=\"/tmp/a b\" -host=h1 -np=1 p \"\" a\tb");
}

TEST_F(SpawnText, ValuesThatWouldResplitTheTextAreRefused) {
    char *q[] = {quote, nullptr}, *n[] = {nl, nullptr};
    EXPECT_EQ(text({{"p", q, 1, MPI_INFO_NULL}}), "<error 12>");
    EXPECT_EQ(text({{"p", n, 1, MPI_INFO_NULL}}), "<error 12>");
    // Written out as it is, this value would end the line after h1 and start another command line
    // with a process count of its own.
    EXPECT_EQ(text({{"p", nullptr, 1, info({{"host", "h1\n-np=1000"}})}}), "<error 12>");
    EXPECT_EQ(text({{"p", nullptr, 1, info({{"wdir", "a\"b"}})}}), "<error 12>");
    EXPECT_EQ(text({{"", nullptr, 1, MPI_INFO_NULL}}), "<error 12>");
}

TEST_F(SpawnText, RequestBlockCarriesHeaderPortAndText) {
    spawn_cmd c{"a.out", nullptr, 2, MPI_INFO_NULL};
    void *req = nullptr;
    int len = 0;
    ASSERT_EQ(qvmp::dyn::build_spawn_request(&c, 1, "127.0.0.1:5000", "h1", &req, &len), 0);
    const std::string t = "-host=h1 -np=2 a.out";
    // The text begins at 84: five 32-bit words take 20 bytes and the port field the next 64. Here
    // the text has 20 characters, so with its terminating zero the block is 105 bytes long.
    ASSERT_EQ(len, int(84 + t.size() + 1));
    const char *b = static_cast<const char *>(req);
    int32_t w[5];
    std::memcpy(w, b, sizeof w);
    EXPECT_EQ(w[2], -1);
    EXPECT_EQ(w[3], -1);
    EXPECT_EQ(w[4], 0);
    EXPECT_STREQ(b + 20, "127.0.0.1:5000");
    EXPECT_EQ(std::string(b + 84), t);
    QVMP_FREE(req);
}

} // namespace
