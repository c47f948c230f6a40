// The registry of environment variables: every row walked (names unique,
// defaults in range, the parser's round trip, one report of a bad value),
// a table of cases for the parser of each kind, the refresh on a changed
// value and the former name of VXMP_FRAGSIZE.
#include "qvmp/config.h"
#include "qvmp/envreg.h"
#include "qvmp/startup/startutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace qvmp::env;

// Sets a variable for the life of the guard, then puts back what it was.
struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    EnvGuard(const char *n, const char *value) : name(n) {
        if (const char *v = std::getenv(n)) old = v;
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~EnvGuard() {
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
};

TEST(EnvRegistry, RowsAreWellFormed) {
    size_t n = 0;
    const Row *all = rows(&n);
    ASSERT_EQ(n, size_t(kCount));
    std::set<std::string> names;
    for (size_t i = 0; i < n; i++) {
        const Row &r = all[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(static_cast<size_t>(r.id), i);
        EXPECT_EQ(&row(r.id), &r);
        EXPECT_EQ(find(r.name), &r);
        EXPECT_TRUE(names.insert(r.name).second) << "name repeated";
        if (r.old_name) {
            EXPECT_TRUE(names.insert(r.old_name).second) << "former name repeated";
        }
        EXPECT_TRUE(r.text && *r.text);
        if (r.type == Type::Choice) {
            ASSERT_NE(r.words, nullptr);
            EXPECT_NE(r.words[r.dflt], nullptr);
        }
        if (r.type == Type::List) {
            EXPECT_GE(r.min_items, 1);
            EXPECT_LE(r.max_items, kMaxItems);
            EXPECT_NE(r.sep, '\0');
            EXPECT_LE(r.lo, r.hi);
        }
        if (r.type != Type::Integer && r.type != Type::Size && r.type != Type::Choice) continue;
        EXPECT_LE(r.lo, r.hi);
        EXPECT_GE(r.dflt, r.lo);
        EXPECT_LE(r.dflt, r.hi);
    }
    EXPECT_EQ(find("NO_SUCH_VARIABLE"), nullptr);
}

// Every Integer row: its default and bounds parse back to themselves; text
// that is no whole number, or lies past a bound, is bad, and what Clamp
// makes of it lies in range.
TEST(EnvRegistry, ParserRoundTrip) {
    size_t n = 0;
    const Row *all = rows(&n);
    for (size_t i = 0; i < n; i++) {
        const Row &r = all[i];
        if (r.type != Type::Integer) continue;
        SCOPED_TRACE(r.name);
        for (long v : {r.dflt, r.lo, r.hi}) {
            long out = 0, clamped = 0;
            EXPECT_TRUE(parse(r, std::to_string(v).c_str(), &out, &clamped));
            EXPECT_EQ(out, v);
        }
        std::vector<std::string> bad = {"abc", "12x", "1 2", ""};
        if (r.lo > LONG_MIN) bad.push_back(std::to_string(r.lo - 1));
        if (r.hi < LONG_MAX) bad.push_back(std::to_string(r.hi + 1));
        bad.push_back("99999999999999999999999");
        for (const std::string &b : bad) {
            long out = 0, clamped = 0;
            EXPECT_FALSE(parse(r, b.c_str(), &out, &clamped)) << b;
            EXPECT_GE(clamped, r.lo) << b;
            EXPECT_LE(clamped, r.hi) << b;
        }
    }
}

// A bad value of any row of one number is reported once, on standard error, in
// the one form (or the row's own message), and then does what its policy
// says; the read after a change parses the new value.
TEST(EnvRegistry, BadValuesReportedOneWay) {
    size_t n = 0;
    const Row *all = rows(&n);
    for (size_t i = 0; i < n; i++) {
        const Row &r = all[i];
        const bool number = r.type == Type::Integer || r.type == Type::Size || r.type == Type::Choice;
        if (!number || r.bad == Bad::Fatal || r.bad == Bad::Reader) continue;
        SCOPED_TRACE(r.name);
        // A text is reported the first time it is read: a good one first, in
        // place of whatever an earlier case left read ("junk" too).
        // The default as the row spells it: a Choice row's word, else its number.
        const std::string good = r.type == Type::Choice ? r.words[r.dflt] : std::to_string(r.dflt);
        EnvGuard g(r.name, good.c_str());
        long out = -12345;
        get(r.id, &out);
        setenv(r.name, "junk", 1);
        testing::internal::CaptureStderr();
        out = -12345;
        const bool used = get(r.id, &out);
        get(r.id, &out); // the same value: no second report
        const std::string said = testing::internal::GetCapturedStderr();
        if (r.bad_msg) {
            char expect[512];
            std::snprintf(expect, sizeof expect, r.bad_msg, "junk");
            EXPECT_EQ(said, expect);
        } else {
            const std::string head = std::string("Warning: ") + r.name + "=junk: expected " +
                                     (r.type == Type::Integer ? "an integer" : "");
            EXPECT_EQ(said.rfind(head, 0), 0u) << said;
            EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
        }
        EXPECT_EQ(used, r.bad == Bad::Clamp);
        EXPECT_EQ(integer(r.id), used ? out : r.dflt);
        // A good value set later is seen at the next read, without a report.
        setenv(r.name, good.c_str(), 1);
        testing::internal::CaptureStderr();
        long now = 0;
        EXPECT_TRUE(get(r.id, &now));
        EXPECT_EQ(now, r.dflt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// One number by its row's kind: whole numbers, sizes with K, M or G, words.
TEST(EnvRegistry, ParseOneNumberByKind) {
    const struct {
        Var var;
        const char *text;
        bool good;
        long value; // when good: the value; when bad: what Clamp makes of it
    } cases[] = {
        // Integer: base 10, the range checked, nothing after the digits
        {Var::MPI_ERROR_LEVEL, "0", true, 0},
        {Var::MPI_ERROR_LEVEL, "2", true, 2},
        {Var::MPI_ERROR_LEVEL, "3", false, 2},
        {Var::MPI_ERROR_LEVEL, "-1", false, 0},
        {Var::MPI_ERROR_LEVEL, "1x", false, 1},
        {Var::MPI_ERROR_LEVEL, "", false, 0},
        {Var::MPI_IB_MAX_SQE, "64", true, 64},
        {Var::MPI_IB_MAX_SQE, "0", false, 1},
        {Var::MPI_IB_MAX_SQE, "abc", false, 1},
        {Var::MPI_IB_MAX_SQE, "2147483648", false, INT_MAX},
        {Var::MPI_RDMA_NENVELOPE, "2", true, 2},
        {Var::MPI_RDMA_NENVELOPE, "1", false, 2},
        {Var::MPI_ALLREDUCE_THRESHOLD, "-5", true, -5},
        {Var::MPI_ALLREDUCE_THRESHOLD, "1k", false, 1},
        // Size: bytes, or K, M, G (either case) as powers of 1024
        {Var::MPI_SHMEMSIZE, "131072", true, 131072},
        {Var::MPI_SHMEMSIZE, "128K", true, 131072},
        {Var::MPI_SHMEMSIZE, "128k", true, 131072},
        {Var::MPI_SHMEMSIZE, "2M", true, 2L << 20},
        {Var::MPI_SHMEMSIZE, "1G", true, 1L << 30},
        {Var::MPI_SHMEMSIZE, "1g", true, 1L << 30},
        {Var::MPI_SHMEMSIZE, "1024m", true, 1L << 30},
        {Var::MPI_SHMEMSIZE, "127K", false, 1L << 17},
        {Var::MPI_SHMEMSIZE, "2G", false, 1L << 30},
        {Var::MPI_SHMEMSIZE, "-1M", false, 1L << 17},
        {Var::MPI_SHMEMSIZE, "1T", false, 1L << 30},
        {Var::MPI_SHMEMSIZE, "1MB", false, 1L << 30},
        {Var::MPI_SHMEMSIZE, "M", false, 1L << 30},
        {Var::MPI_SHMEMSIZE, "99999999999999999G", false, 1L << 30},
        {Var::MPI_SHMEMSIZE, "99999999999999999999", false, 1L << 30},
        // Choice: the word's index; exact, or by prefix where the row says so
        {Var::MPI_IB_MTU, "256", true, 0},
        {Var::MPI_IB_MTU, "4096", true, 4},
        {Var::MPI_IB_MTU, "4096x", false, 0},
        {Var::MPI_IB_MTU, "300", false, 0},
        {Var::VXMPI_QVCOMPAT, "none", true, 0},
        {Var::VXMPI_QVCOMPAT, "nowarn", true, 2},
        {Var::VXMPI_QVCOMPAT, "warnings", true, 1},
        {Var::VXMPI_QVCOMPAT, "error", true, 4},
        {Var::VXMPI_QVCOMPAT, "loud", false, 0},
        {Var::MP_GANG, "ON", true, 0},
        {Var::MP_GANG, "OFF", true, 1},
        {Var::MP_GANG, "maybe", false, 0},
        // Integer with a word for the top of its range
        {Var::MPI_TEST_COUNT, "4", true, 4},
        {Var::MPI_TEST_COUNT, "max", true, INT_MAX},
        {Var::MPI_TEST_COUNT, "maximum", true, INT_MAX},
        {Var::MPI_TEST_COUNT, "-1", true, -1},
        {Var::MPI_TEST_COUNT, "4peers", false, 4},
        {Var::MPI_TEST_COUNT, "all", false, 1},
        // Integer in base 0: 0x for hexadecimal, decimal otherwise
        {Var::MPI_IB_PKEY, "0x8001", true, 0x8001},
        {Var::MPI_IB_PKEY, "32769", true, 32769},
        {Var::MPI_IB_PKEY, "0100", true, 100}, // a leading 0 is decimal, not octal
        {Var::MPI_IB_PKEY, "0x10000", false, 0xffff},
        {Var::MPI_IB_PKEY, "key", false, 0},
        {Var::MPI_APPNUM_ENV, "3", true, 3},
        {Var::MPI_APPNUM_ENV, "-1", false, 0},
        {Var::MPI_MALLOC_TRIGGER, "-2", true, -2},
        {Var::MPI_MALLOC_TRIGGER, "3rd", false, 3},
        {Var::VXMPI_COLLECTIVE_TESTS, "3", true, 3},
        {Var::VXMPI_COLLECTIVE_TESTS, "7", false, 3},
        {Var::VXMPI_COLLECTIVE_TESTS, "2x", false, 2},
    };
    for (const auto &c : cases) {
        const Row &r = row(c.var);
        long out = -7, clamped = -7;
        const bool good = parse(r, c.text, &out, &clamped);
        EXPECT_EQ(good, c.good) << r.name << "=" << c.text;
        EXPECT_EQ(good ? out : clamped, c.value) << r.name << "=" << c.text;
    }
}

// Lists: the numbers in order, their count within the row's, each in range,
// only the row's separator between them.
TEST(EnvRegistry, ParseListByKind) {
    const struct {
        Var var;
        const char *text;
        std::vector<long> items; // empty: bad
    } cases[] = {
        {Var::MPI_SHMEMCNTL, "16", {16}},
        {Var::MPI_SHMEMCNTL, "16,2048", {16, 2048}},
        {Var::MPI_SHMEMCNTL, "16,2048,3", {}},
        {Var::MPI_SHMEMCNTL, "0,8", {}},
        {Var::MPI_SHMEMCNTL, "16,", {}},
        {Var::MPI_SHMEMCNTL, ",16", {}},
        {Var::MPI_SHMEMCNTL, "16;8", {}},
        {Var::MPI_SHMEMCNTL, "", {}},
        {Var::VXMP_ALLTOALL_SRLIMIT, "4,3", {4, 3}},
        {Var::VXMP_ALLTOALL_SRLIMIT, "4", {}},
        {Var::VXMP_ALLTOALL_SRLIMIT, "4,0", {}},
        {Var::MPI_RDMA_MSGSIZE, "8192", {8192}},
        {Var::MPI_RDMA_MSGSIZE, "8192,16384,65536", {8192, 16384, 65536}},
        {Var::MPI_RDMA_MSGSIZE, "-5,2000,100000", {}},
        {Var::MPI_RDMA_MSGSIZE, "abc", {}},
        {Var::MPI_SOCK_ANYSRC, "10000.8.16.8", {10000, 8, 16, 8}},
        {Var::MPI_SOCK_ANYSRC, "5.3", {5, 3}},
        {Var::MPI_SOCK_ANYSRC, "5,3", {}},
        {Var::MPI_SOCK_ANYSRC, "1.2.3.4.5", {}},
        {Var::MPI_IB_QPPARAMS, "14,7,12,7,64", {14, 7, 12, 7, 64}},
        {Var::MPI_IB_QPPARAMS, "14,x", {}},
        {Var::MPI_IB_QPPARAMS, "99999999999999999999", {}},
        // Pairs: CARD[:PORT], the port 0 when left out
        {Var::MPI_IB_CARD_ORDER, "2:1", {2, 1}},
        {Var::MPI_IB_CARD_ORDER, "0:0,1,300:1", {0, 0, 1, 0, 300, 1}},
        {Var::MPI_IB_CARD_ORDER, "1:", {}},
        {Var::MPI_IB_CARD_ORDER, "1:2:3", {}},
        {Var::MPI_IB_CARD_ORDER, "a:1", {}},
        {Var::MPI_IB_CARD_ORDER, "1,,2", {}},
        // Hexadecimal groups, exactly four
        {Var::MPI_IB_PORT_GID, "fe80:0:0:1", {0xfe80, 0, 0, 1}},
        {Var::MPI_IB_PORT_GID, "FE80:0:0:0", {0xfe80, 0, 0, 0}},
        {Var::MPI_IB_PORT_GID, "fe80:0:0", {}},
        {Var::MPI_IB_PORT_GID, "fe80:0:0:1:2", {}},
        {Var::MPI_IB_PORT_GID, "10000:0:0:1", {}},
        {Var::MPI_IB_PORT_GID, "fe80:g:0:1", {}},
    };
    for (const auto &c : cases) {
        const Row &r = row(c.var);
        long out[kMaxNumbers] = {};
        const int n = parse_list(r, c.text, out, kMaxNumbers);
        if (c.items.empty()) {
            EXPECT_EQ(n, -1) << r.name << "=" << c.text;
            continue;
        }
        ASSERT_EQ(n, int(c.items.size())) << r.name << "=" << c.text;
        EXPECT_EQ(std::vector<long>(out, out + n), c.items) << r.name << "=" << c.text;
    }
    // A caller's room shorter than the list gets the first numbers.
    long two[2] = {};
    EXPECT_EQ(parse_list(row(Var::MPI_SOCK_ANYSRC), "1.2.3", two, 2), 2);
    EXPECT_EQ(two[1], 2);
}

// A list read through its row: numbers when good; a bad one reported once
// in the one form and read as unset.
TEST(EnvRegistry, ListReadReportsBadOnce) {
    EnvGuard g("MPI_SOCK_ANYSRC", "1.2.x");
    long out[kMaxItems] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(list(Var::MPI_SOCK_ANYSRC, out, kMaxItems), 0);
    EXPECT_EQ(list(Var::MPI_SOCK_ANYSRC, out, kMaxItems), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: MPI_SOCK_ANYSRC=1.2.x: expected 1 to 4 integers separated by '.'; ignored\n");
    setenv("MPI_SOCK_ANYSRC", "7.8", 1);
    EXPECT_EQ(list(Var::MPI_SOCK_ANYSRC, out, kMaxItems), 2);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
}

// A row whose reader has its own message is not reported by the registry.
TEST(EnvRegistry, ReaderRowsAreNotReported) {
    EnvGuard g("MPI_RDMA_NENVELOPE", "1");
    testing::internal::CaptureStderr();
    long out = 5;
    EXPECT_FALSE(get(Var::MPI_RDMA_NENVELOPE, &out));
    EXPECT_EQ(out, 5);
    EXPECT_EQ(qvmp_env_load(int(Side::Library)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EnvRegistry, EmptyIsUnset) {
    EnvGuard g("MPI_BIND0THRESH", "");
    long out = 7;
    EXPECT_FALSE(get(Var::MPI_BIND0THRESH, &out));
    EXPECT_EQ(out, 7);
    EXPECT_EQ(integer(Var::MPI_BIND0THRESH), 64);
    EXPECT_TRUE(is_set(Var::MPI_BIND0THRESH));
    EXPECT_FALSE(given(Var::MPI_BIND0THRESH));
}

TEST(EnvRegistry, ClampToTheNearerBound) {
    const struct {
        const char *value;
        long expect;
    } cases[] = {{"-3", 0}, {"7", 2}, {"1", 1}, {"2x", 2}, {"-99999999999999999999", 0}};
    for (const auto &c : cases) {
        EnvGuard g("MPI_ERROR_LEVEL", c.value);
        testing::internal::CaptureStderr();
        EXPECT_EQ(integer(Var::MPI_ERROR_LEVEL), c.expect) << c.value;
        testing::internal::GetCapturedStderr();
    }
}

// mpirun and the library read the fragment size through the same row, so
// the former name reaches both (the compatibility mode allowing).
TEST(EnvRegistry, FragsizeFormerName) {
    EnvGuard n("VXMP_FRAGSIZE", nullptr);
    EnvGuard o("QVMP_FRAGSIZE", "8192");
    EnvGuard m("VXMPI_QVCOMPAT", nullptr);
    long out = 0;
    qvmp_compat_init("none");
    EXPECT_FALSE(get(Var::VXMP_FRAGSIZE, &out));
    qvmp_compat_init("nowarn");
    EXPECT_TRUE(get(Var::VXMP_FRAGSIZE, &out));
    EXPECT_EQ(out, 8192);
    qvmp_compat_init("none");
    EXPECT_EQ(qvmp_fragsize_for("5000", 4096, 0), 8192);
    EXPECT_EQ(qvmp_fragsize_for("2000000000", 4096, 0), 16384);
}

TEST(EnvRegistry, HelpListsEveryRow) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    ASSERT_NE(fp, nullptr);
    print_help(fp);
    std::fclose(fp);
    const std::string text(buf, len);
    std::free(buf);
    size_t n = 0;
    const Row *all = rows(&n);
    for (size_t i = 0; i < n; i++) EXPECT_NE(text.find(std::string("\n") + all[i].name + " "), std::string::npos) << all[i].name;
    // The option letters of MPI_FLAGS, each on a line of its own.
    size_t nl = 0;
    const Letter *ls = letters(&nl);
    EXPECT_GE(nl, 23u);
    for (size_t i = 0; i < nl; i++)
        EXPECT_NE(text.find(std::string(" ") + ls[i].form + " "), std::string::npos) << ls[i].form;
}

// Calls look(path from the root, text) for every C and C++ source of the
// library and the launcher but the registry's own; returns how many.
template <typename Look>
size_t each_source(Look look) {
    namespace fs = std::filesystem;
    const fs::path root = VXMPI_SOURCE_DIR;
    size_t files = 0;
    for (const char *top : {"src", "tools"}) {
        for (const auto &e : fs::recursive_directory_iterator(root / top)) {
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
            const std::string rel = fs::relative(e.path(), root).generic_string();
            if (rel == "src/share/misc/qvmpenv.cpp") continue;
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            look(rel, text.str());
            files++;
        }
    }
    return files;
}

// Every registered name is read through its row: no source of the library
// or the launcher calls getenv (or a look-alike) on a registered name
// outside the registry.  The stand-in device libraries (the folders under
// src/platform), which stand for outside libraries, read their own names:
// the rows of the Platform side.
TEST(EnvRegistry, RegisteredNamesAreReadOnlyThroughTheRegistry) {
    size_t n = 0;
    const Row *all = rows(&n);
    const std::regex call(R"(getenv\s*\(\s*"([A-Za-z0-9_]+)\")");
    std::vector<std::string> found;
    const size_t files = each_source([&](const std::string &rel, const std::string &body) {
        const bool standin = rel.rfind("src/platform/", 0) == 0 &&
                             rel.find('/', std::string("src/platform/").size()) != std::string::npos;
        for (std::sregex_iterator m(body.begin(), body.end(), call), end; m != end; ++m) {
            const Row *r = find((*m)[1].str().c_str());
            if (!r) {
                for (size_t i = 0; i < n && !r; i++)
                    if (all[i].old_name && (*m)[1].str() == all[i].old_name) r = &all[i];
            }
            if (!r || (standin && r->side == Side::Platform)) continue;
            found.push_back(rel + ": " + (*m)[1].str());
        }
    });
    EXPECT_GT(files, 100u);
    EXPECT_EQ(found, std::vector<std::string>{});
}

// A bad value of a row read by its kind is reported by the registry in
// one line that names the variable, the value and what was expected, and is
// then ignored: the reader sees the row unset.
TEST(EnvRegistry, BadValuesOfEveryKindGetOneClearMessage) {
    const struct {
        Var var;
        const char *value;
        const char *said;
    } cases[] = {
        {Var::MPI_TEST_COUNT, "4peers", "Warning: MPI_TEST_COUNT=4peers: expected an integer or max; ignored\n"},
        {Var::MPI_APPNUM_ENV, "one", "Warning: MPI_APPNUM=one: expected an integer from 0; ignored\n"},
        {Var::MPI_MALLOC_TRIGGER, "3rd", "Warning: MPI_MALLOC_TRIGGER=3rd: expected an integer from -9223372036854775807; ignored\n"},
        {Var::MPI_IB_PKEY, "key", "Warning: MPI_IB_PKEY=key: expected an integer from 0 to 65535; ignored\n"},
        {Var::MP_GANG, "on", "Warning: MP_GANG=on: expected one of ON, OFF; ignored\n"},
        {Var::MPI_IB_MAX_SQE, "many", "Warning: MPI_IB_MAX_SQE=many: expected an integer from 1; ignored\n"},
        {Var::MPI_SHMEMSIZE, "1T", nullptr}, // its reader reports it
        {Var::MPI_IB_CARD_ORDER, "0:0,x", "Warning: MPI_IB_CARD_ORDER=0:0,x: expected 1 to 64 items N or N:M separated by ','; ignored\n"},
        {Var::MPI_IB_PORT_GID, "fe80:0:0", "Warning: MPI_IB_PORT_GID=fe80:0:0: expected 4 hexadecimal integers from 0 to 65535 separated by ':'; ignored\n"},
        {Var::MPI_SOCK_ANYSRC, "1..2", "Warning: MPI_SOCK_ANYSRC=1..2: expected 1 to 4 integers separated by '.'; ignored\n"},
    };
    for (const auto &c : cases) {
        const Row &r = row(c.var);
        SCOPED_TRACE(r.name);
        EnvGuard g(r.name, c.value);
        testing::internal::CaptureStderr();
        long out[kMaxNumbers] = {};
        const bool read = r.type == Type::List ? list(c.var, out, kMaxNumbers) > 0 : get(c.var, out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said ? c.said : "");
        EXPECT_FALSE(read);
    }
}

// The rows of kind Text hold text that is really text: paths, names,
// records that mpirun writes and one reader parses, or forms of several
// parts.  A row of numbers is given a kind instead; this list changes only
// with a reason.
TEST(EnvRegistry, TextRowsAreReallyText) {
    const std::set<std::string> text_rows = {
        "MPI_PROC",              // mpirun's launch record for the rank
        "MPI_JOBID",             // the name of the job's segments
        "MPI_ROOT",              // a path
        "MPI_WORKDIR",           // a path
        "MPI_HOSTNAME",          // a host name
        "MPI_APATH",             // a path
        "MPI_NETADDR",           // an address or host name, and a mask
        "MPIRUN_IC",             // mpirun's record of interconnect fields (with an empty field)
        "MPIRUN_JOBID",          // a name
        "MPIRUN_RSH",            // a command
        "MPI_TMPDIR",            // a path
        "MPI_TVSL",              // a path
        "MPI_MT_FLAGS",          // words of the thread options, parsed by their own parser
        "MPI_2BCOPY",            // set and not empty
        "MPI_INSTR",             // a path prefix and options
        "VXMPI_SYSTEM_CHECK",    // a mode word
        "VXMP_SPAWN_ENVCOMPARE", // a path
        "VXMP_LOCAL_OFFWORLD",   // a word
        "VXMP_HA_FAILGEN",       // a path
        "VXMP_SINGLETON_HA",     // set or not
        "MPI_IC_ORDER",          // interconnect names
        "MPI_IC_SUFFIXES",       // file name suffixes
        "MPI_ICLIB_IBAL",        // a library path
        "MPI_ICLIB_IBAL__IBAL_MAIN", // a library path
        "IBAL_SI_FABRIC",        // a name
        "MX_SI_FABRIC",          // a name
        "VXMP_RDMA_MSGSIZE",     // compared whole between jobs that connect (port.cpp)
        "MPI_ABORT_SIGNUM",      // a signal, name or number, reported as written
        "MPI_ABORT_SRUN_SIGNUM", // the same under SLURM
    };
    size_t n = 0;
    const Row *all = rows(&n);
    std::set<std::string> found;
    for (size_t i = 0; i < n; i++)
        if (all[i].type == Type::Text) found.insert(all[i].name);
    EXPECT_EQ(found, text_rows);
}

// No reader parses a registered value it took as text with the C library's
// number parsers: a number is read through its row's kind.
TEST(EnvRegistry, NoReaderParsesARegisteredTextAsANumber) {
    // const char *NAME = ...text(...Var::ROW...), then a parser call on NAME.
    const std::regex taken(R"(const\s+char\s*\*\s*(\w+)\s*=\s*[\w:]*\btext\s*\(\s*[\w:]*Var::(\w+)\s*\))");
    std::vector<std::string> found;
    const size_t files = each_source([&](const std::string &rel, const std::string &body) {
        for (std::sregex_iterator m(body.begin(), body.end(), taken), end; m != end; ++m) {
            const std::string name = (*m)[1].str(), var = (*m)[2].str();
            if (var == "MPIRUN_IC") continue; // mpirun's own record (see TextRowsAreReallyText)
            const std::regex parsed("\\b(atoi|atol|atoll|atof|strtol|strtoll|strtoul|strtoull|strtod|sscanf)"
                                    "\\s*\\(\\s*" + name + "\\b");
            // The parse follows the read within the same function: look at the next lines.
            const size_t from = size_t((*m).position() + (*m).length());
            const std::string after = body.substr(from, 1500);
            if (std::regex_search(after, parsed)) found.push_back(rel + ": " + var);
        }
    });
    EXPECT_GT(files, 100u);
    EXPECT_EQ(found, std::vector<std::string>{});
}

// MPI_FLAGS read by the Letters kind's parser: the options in order with
// their arguments, or the first error with the character it marks (the
// options before it kept).
TEST(EnvRegistry, LettersParseToOptions) {
    const struct {
        const char *text;
        const char *options; // the options' letters in order
        int sub;             // of the last option
        long number;         // of the last option, -1: none
        const char *name;    // of the last option, or null
        const char *what;    // the error, or null
        int mark;            // the marked character's offset
    } cases[] = {
        {"", "", 0, -1, nullptr, nullptr, 0},
        {"v,,z", "vz", 0, -1, nullptr, nullptr, 0},
        {"Eon", "E", 1, -1, nullptr, nullptr, 0},
        {"EOFF", "E", 0, -1, nullptr, nullptr, 0},
        {"E", "E", 0, -1, nullptr, nullptr, 0},
        {"Ex", "", 0, -1, nullptr, "MPI_FLAGS: Unknown option", 0},
        {"v,eddt,z", "vez", 0, -1, nullptr, nullptr, 0},
        {"eddt", "e", 0, -1, "ddt", nullptr, 0},
        {"v,e", "v", 0, -1, nullptr, "MPI_FLAGS: Option %c: Missing argument string", 2},
        {"sa5", "s", 'a', 5, nullptr, nullptr, 0},
        {"sp", "s", 'p', -1, nullptr, nullptr, 0},
        {"s7", "s", 0, 7, nullptr, nullptr, 0},
        {"sq", "", 0, -1, nullptr, "MPI_FLAGS: Flag 's': Invalid signal type", 0},
        {"sa99999999999", "", 0, -1, nullptr, "MPI_FLAGS: Flag 's': Invalid timeout value", 0},
        {"y0x10", "y", 0, 16, nullptr, nullptr, 0},
        {"y", "y", 0, -1, nullptr, nullptr, 0},
        {"y10001", "", 0, -1, nullptr, "MPI_FLAGS: Flag 'y': Invalid spin value", 0},
        {"yq", "y", 0, -1, nullptr, "MPI_FLAGS: Missing comma delimiter", 1},
        {"+e2,v", "+v", 0, -1, nullptr, nullptr, 0},
        {"+", "", 0, -1, nullptr, "MPI_FLAGS: Missing comma delimiter", 0},
        {"+X", "", 0, -1, nullptr, "MPI_FLAGS: Missing comma delimiter", 1},
        {"vz", "v", 0, -1, nullptr, "MPI_FLAGS: Missing comma delimiter", 1},
        {"v,Q", "v", 0, -1, nullptr, "MPI_FLAGS: Unknown option", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Option> got;
        LettersError err{};
        const int rc = parse_letters(c.text, &got, &err);
        std::string letters;
        for (const Option &o : got) letters += o.letter->form[0];
        EXPECT_EQ(letters, c.options);
        EXPECT_EQ(rc, c.what ? -1 : 0);
        if (c.what) {
            EXPECT_STREQ(err.what, c.what);
            EXPECT_EQ(err.mark - c.text, c.mark);
        }
        if (c.what || got.empty()) continue;
        const Option &last = got.back();
        EXPECT_EQ(last.sub, c.sub);
        EXPECT_EQ(last.has_number, c.number >= 0);
        if (c.number >= 0) {
            EXPECT_EQ(last.number, c.number);
        }
        if (c.name) {
            EXPECT_EQ(std::string(last.name, last.name_len), c.name);
        }
    }
}

} // namespace
