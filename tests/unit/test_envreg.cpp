// The registry of environment variables: every row walked (names unique,
// defaults in range, the parser's round trip, one report of a bad value),
// the refresh on a changed value and the former name of VXMP_FRAGSIZE.
#include "qvmp/config.h"
#include "qvmp/envreg.h"
#include "qvmp/startutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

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
        if (r.type != Type::Integer) continue;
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

// A bad value of any Integer row is reported once, on standard error, in
// the one form (or the row's own message), and then does what its policy
// says; the read after a change parses the new value.
TEST(EnvRegistry, BadValuesReportedOneWay) {
    size_t n = 0;
    const Row *all = rows(&n);
    for (size_t i = 0; i < n; i++) {
        const Row &r = all[i];
        if (r.type != Type::Integer || r.bad == Bad::Fatal) continue;
        SCOPED_TRACE(r.name);
        // A text is reported the first time it is read: a good one first, in
        // place of whatever an earlier case left read ("junk" too).
        EnvGuard g(r.name, std::to_string(r.dflt).c_str());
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
            const std::string head = std::string("Warning: ") + r.name + "=junk: expected an integer";
            EXPECT_EQ(said.rfind(head, 0), 0u) << said;
            EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
        }
        EXPECT_EQ(used, r.bad == Bad::Clamp);
        EXPECT_EQ(integer(r.id), used ? out : r.dflt);
        // A good value set later is seen at the next read, without a report.
        setenv(r.name, std::to_string(r.dflt).c_str(), 1);
        testing::internal::CaptureStderr();
        long now = 0;
        EXPECT_TRUE(get(r.id, &now));
        EXPECT_EQ(now, r.dflt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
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
}

} // namespace
