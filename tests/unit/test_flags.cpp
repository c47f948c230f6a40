// The MPI_FLAGS parser: options, their settings, and the messages of bad
// values with the offending option marked.
#include "qvmp/flags.h"
#include "qvmp/envreg.h"
#include "qvmp/platform.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <cctype>
#include <string>

namespace {

// Keeps every setting the parser may write and the variables it reads.
struct FlagsGuard {
    // The initialisers copy the live globals when the guard is built, so a test declares the guard
    // before its first change. A setting that a test alters but that is missing here would leak
    // into the tests that run after it.
    qvmp_flag_settings flags = qvmp_flags;
    int checkerr = qvmp_checkerr, memleak = qvmp_flmemleak, interop = qvmp_flinteroperate,
        mtmix = qvmp_mtmix, pt2pt = qvmp_usept2pt, sig = qvmp_flsig, sigto = qvmp_flsigto,
        heartbeat = qvmp_flheartbeat, dlib = qvmp_dlib;
    // Runs on an early return from a failed ASSERT as well as at the normal end of a scope. The
    // settings get their saved values back, while the two environment variables are simply
    // removed, whatever they held before.
    ~FlagsGuard() {
        qvmp_flags = flags;
        qvmp_checkerr = checkerr;
        qvmp_flmemleak = memleak;
        qvmp_flinteroperate = interop;
        qvmp_mtmix = mtmix;
        qvmp_usept2pt = pt2pt;
        qvmp_flsig = sig;
        qvmp_flsigto = sigto;
        qvmp_flheartbeat = heartbeat;
        qvmp_dlib = dlib;
        unsetenv("MPI_FLAGS");
        unsetenv("MPI_USETV");
    }
};

struct Parsed {
    int rc;
    std::string err;
};

// Runs the parser once on the given value and returns its code with everything it wrote to stderr.
// The globals it changed stay changed, so the caller inspects them afterwards and needs a
// FlagsGuard in scope.
Parsed parse(const std::string &value) {
    setenv("MPI_FLAGS", value.c_str(), 1);
    // The capture has to start before the parser runs, and GetCapturedStderr ends it. Googletest
    // allows one stderr capture at a time, so calls to parse cannot be nested.
    testing::internal::CaptureStderr();
    int rc = qvmp_parse_mpi_flags();
    return {rc, testing::internal::GetCapturedStderr()};
}

// Divides before multiplying, so the fraction of a tick per millisecond is dropped first: a rate
// of 2,500,500 gives 2,500 per millisecond and 25,000 for 10 ms, not 25,005. The exact comparisons
// below rely on the parser rounding in the same order.
int64_t ticks(long ms) { return qvmp_get_clockrate() / 1000 * ms; }

TEST(MpiFlags, UnsetGivesEveryResetValue) {
    FlagsGuard g;
    // These five values all differ from the reset values, so the checks below cannot pass unless
    // the parser really writes them.
    qvmp_flmemleak = 2;
    qvmp_flags.banner = 1;
    qvmp_flsig = 14;
    qvmp_checkerr = 1;
    std::strcpy(qvmp_flags.debugger, "ddt");
    unsetenv("MPI_FLAGS");
    ASSERT_EQ(qvmp_parse_mpi_flags(), 0);
    EXPECT_EQ(qvmp_flmemleak, 0);
    EXPECT_EQ(qvmp_flags.banner, 0);
    EXPECT_EQ(qvmp_flsig, -1);
    EXPECT_EQ(qvmp_flsigto, -1);
    EXPECT_EQ(qvmp_checkerr, 0);
    EXPECT_STREQ(qvmp_flags.debugger, "");
    EXPECT_GT(qvmp_flags.spin_ticks, 0);
    EXPECT_EQ(qvmp_flags.spin_ticks, ticks(10000));
    EXPECT_EQ(qvmp_flags.fixed_ticks, ticks(10000));

    qvmp_dlib = 1; // a diagnostic library turns checking on by default
    // The reset picks the default of qvmp_checkerr from qvmp_dlib at the time of the call, which
    // is why the same setting came out as 0 above and is 1 here.
    EXPECT_EQ(parse("").rc, 0);
    EXPECT_EQ(qvmp_checkerr, 1);
}

TEST(MpiFlags, LettersSetTheirSettings) {
    struct {
        const char *value;
        // The address of the global itself. It stays valid for the whole loop because the guard
        // restores values in place.
        int *setting;
        int expect;
    } cases[] = {
        {"b", &qvmp_flags.b, 1},
        {"C", &qvmp_flags.nonuma, 1},
        {"c", &qvmp_flags.protocol, 1},
        {"D", &qvmp_flags.D, 1},
        {"d", &qvmp_flags.debug, 1},
        {"F", &qvmp_flags.noerrhandler, 1},
        {"f", &qvmp_flags.allfatal, 1},
        {"H", &qvmp_flags.mode, 2},
        {"h", &qvmp_flags.mode, 4},
        {"i", &qvmp_flinteroperate, 1},
        {"j", &qvmp_flags.j, 1},
        {"L", &qvmp_flmemleak, 2},
        {"l", &qvmp_flmemleak, 1},
        {"M", &qvmp_mtmix, 1},
        {"o", &qvmp_flags.topo_report, 1},
        {"P", &qvmp_usept2pt, 1},
        {"p", &qvmp_flags.transport_trace, 1},
        {"S", &qvmp_flags.noprogress_thread, 1},
        {"T", &qvmp_flags.cputime, 1},
        {"t", &qvmp_flags.touch_pages, 1},
        {"U", &qvmp_flags.keep_done, 1},
        {"v", &qvmp_flags.banner, 1},
        {"z", &qvmp_flags.sync_sends, 1},
        // later options override earlier ones, commas may run and trail
        {",,l,,L,", &qvmp_flmemleak, 2},
        {"L,l", &qvmp_flmemleak, 1},
        {"E", &qvmp_checkerr, 0},
        {"Eon", &qvmp_checkerr, 1},
        {"EON", &qvmp_checkerr, 1},
        {"Eon,E", &qvmp_checkerr, 0},
        {"Eon,Eoff", &qvmp_checkerr, 0},
        {"s", &qvmp_flheartbeat, 1},
    };
    for (const auto &c : cases) {
        // One guard for each row, because some settings, such as the mode set by H, outlive the
        // parser's own reset and would otherwise carry over into the next row.
        FlagsGuard g;
        Parsed p = parse(c.value);
        EXPECT_EQ(p.rc, 0) << c.value << p.err;
        EXPECT_EQ(p.err, "") << c.value;
        // Must be read while the guard is alive, since its destructor puts the old value back. For
        // \",,l,,L,\" the empty items are skipped, l stores 1 and L then replaces it with 2.
        EXPECT_EQ(*c.setting, c.expect) << c.value;
    }
}

TEST(MpiFlags, SomeSettingsSurviveTheReset) {
    FlagsGuard g;
    // The first parse sets the values and the second names none of these options, so whatever
    // still holds afterwards was left alone by the reset.
    ASSERT_EQ(parse("H,M,s,y5,+E2").rc, 0);
    ASSERT_EQ(parse("").rc, 0);
    EXPECT_EQ(qvmp_flags.mode, 2);
    EXPECT_EQ(qvmp_mtmix, 1);
    EXPECT_EQ(qvmp_flheartbeat, 1);
    // spin_given remembers that some earlier parse saw a y option. It does not show that the
    // current spin_ticks came from one: y5 set it, yet the period is back at 10000 ms.
    EXPECT_EQ(qvmp_flags.spin_given, 1);
    EXPECT_EQ(qvmp_flags.spin_ticks, ticks(10000)); // the period itself is reset
    EXPECT_STREQ(qvmp_flags.f_true, "-1");
}

TEST(MpiFlags, SpinPeriod) {
    struct {
        const char *value;
        long ms;
    } cases[] = {{"y", 10000}, {"y0", 0},     {"y0x10", 16},
                 {"y010", 8},  {"y250", 250}, {"y10000", 10000}};
    // The digits follow the C prefixes, so 0x10 is 16 and 010 is 8. A bare y means 10000 ms, which
    // is also the largest period accepted: y10001 is among the bad values below.
    for (const auto &c : cases) {
        FlagsGuard g;
        // The reset does not clear this flag, so it is cleared by hand; otherwise a 1 left from
        // before could satisfy the check.
        qvmp_flags.spin_given = 0;
        ASSERT_EQ(parse(c.value).rc, 0) << c.value;
        EXPECT_EQ(qvmp_flags.spin_ticks, ticks(c.ms)) << c.value;
        EXPECT_EQ(qvmp_flags.spin_given, 1) << c.value;
        // The y option changes spin_ticks only; this second period keeps its default in each row.
        EXPECT_EQ(qvmp_flags.fixed_ticks, ticks(10000)) << c.value;
    }
}

TEST(MpiFlags, HeartbeatSignalAndPeriod) {
    struct {
        const char *value;
        // -1 is the reset value of both. The signal letter takes effect only with a period above
        // 0: sa alone changes neither, and sa-3 stores the period but no signal. A later option
        // updates what it names, so sa5,s9 keeps signal 14 with period 9, while sa5,sp0 takes the
        // signal back to -1.
        int sig, period;
    } cases[] = {
        {"s", -1, -1},     {"sa", -1, -1},     {"sp", -1, -1},   {"sa5", 14, 5},
        {"sp7", 27, 7},    {"s5", -1, 5},      {"sp0", -1, 0},   {"sa-3", -1, -3},
        {"sa5,s9", 14, 9}, {"sa5,sp0", -1, 0}, {"sa5,s", 14, 5},
    };
    for (const auto &c : cases) {
        FlagsGuard g;
        ASSERT_EQ(parse(c.value).rc, 0) << c.value;
        // The heartbeat is on even in the rows that leave both the signal and the period at -1.
        EXPECT_EQ(qvmp_flheartbeat, 1) << c.value;
        EXPECT_EQ(qvmp_flsig, c.sig) << c.value;
        EXPECT_EQ(qvmp_flsigto, c.period) << c.value;
    }
}

TEST(MpiFlags, DebuggerName) {
    FlagsGuard g;
    // The name ends at the comma, so the l after it is parsed as an option of its own.
    ASSERT_EQ(parse("eddt,l").rc, 0);
    EXPECT_STREQ(qvmp_flags.debugger, "ddt");
    EXPECT_EQ(qvmp_flmemleak, 1);
    // 511 characters is the longest name accepted; the table of bad values refuses 512.
    std::string longest(511, 'x');
    ASSERT_EQ(parse("e" + longest).rc, 0);
    EXPECT_EQ(qvmp_flags.debugger, longest);
}

TEST(MpiFlags, FortranLogicals) {
    for (const char *v : {"+E2", "+e2", "l,+E2,L"}) {
        FlagsGuard g;
        // Cleared because these strings survive the reset, so an earlier +E2 could otherwise make
        // the checks pass.
        qvmp_flags.f_true = qvmp_flags.f_false = nullptr;
        ASSERT_EQ(parse(v).rc, 0) << v;
        EXPECT_STREQ(qvmp_flags.f_true, "-1") << v;
        EXPECT_STREQ(qvmp_flags.f_false, "0") << v;
    }
}

// Each bad value: the message, then MPI_FLAGS with the offending option
// marked.
TEST(MpiFlags, BadValuesReportAndFail) {
    const std::string e512 = "e" + std::string(512, 'x');
    struct {
        std::string value;
        const char *message;
        std::string marked;
    } cases[] = {
        {"lL", "MPI_FLAGS: Missing comma delimiter", "MPI_FLAGS=l<<<L>>>"},
        {"l,vx,c", "MPI_FLAGS: Missing comma delimiter", "MPI_FLAGS=l,v<<<x>>>,c"},
        {"Q", "MPI_FLAGS: Unknown option", "MPI_FLAGS=<<<Q>>>"},
        {"l,1", "MPI_FLAGS: Unknown option", "MPI_FLAGS=l,<<<1>>>"},
        {" l", "MPI_FLAGS: Unknown option", "MPI_FLAGS=<<< l>>>"},
        {"Ex", "MPI_FLAGS: Unknown option", "MPI_FLAGS=<<<Ex>>>"},
        {"Eo", "MPI_FLAGS: Unknown option", "MPI_FLAGS=<<<Eo>>>"},
        {"Eonx", "MPI_FLAGS: Missing comma delimiter", "MPI_FLAGS=Eon<<<x>>>"},
        {"e", "MPI_FLAGS: Option e: Missing argument string", "MPI_FLAGS=<<<e>>>"},
        {"l,e,c", "MPI_FLAGS: Option e: Missing argument string", "MPI_FLAGS=l,<<<e>>>,c"},
        {e512, "MPI_FLAGS: Option e: Argument string too long", "MPI_FLAGS=<<<" + e512 + ">>>"},
        {"sx", "MPI_FLAGS: Flag 's': Invalid signal type", "MPI_FLAGS=<<<sx>>>"},
        {"saq", "MPI_FLAGS: Flag 's': Invalid timeout value", "MPI_FLAGS=<<<saq>>>"},
        {"s99999999999", "MPI_FLAGS: Flag 's': Invalid timeout value",
         "MPI_FLAGS=<<<s99999999999>>>"},
        {"y10001", "MPI_FLAGS: Flag 'y': Invalid spin value", "MPI_FLAGS=<<<y10001>>>"},
        {"y-1", "MPI_FLAGS: Flag 'y': Invalid spin value", "MPI_FLAGS=<<<y-1>>>"},
        {"y99999999999999999999", "MPI_FLAGS: Flag 'y': Invalid spin value",
         "MPI_FLAGS=<<<y99999999999999999999>>>"},
        {"yq", "MPI_FLAGS: Missing comma delimiter", "MPI_FLAGS=y<<<q>>>"},
        {"+x", "MPI_FLAGS: Missing comma delimiter", "MPI_FLAGS=+<<<x>>>"},
        {"l,+", "MPI_FLAGS: Missing comma delimiter", "MPI_FLAGS=l,<<<+>>>"},
        {"+E2x", "MPI_FLAGS: Missing comma delimiter", "MPI_FLAGS=+E2<<<x>>>"},
    };
    for (const auto &c : cases) {
        FlagsGuard g;
        Parsed p = parse(c.value);
        EXPECT_EQ(p.rc, -1) << c.value;
        EXPECT_NE(p.err.find(std::string(c.message) + "\n"), std::string::npos) << c.value << "\n"
                                                                                << p.err;
        // The newline in the search pins the end of the marked line. For a missing comma the mark
        // covers only the surplus, so in l,vx,c the v is accepted and x is marked; for a bad
        // argument it covers the whole option, as in <<<sx>>>.
        EXPECT_NE(p.err.find(c.marked + "\n"), std::string::npos) << c.value << "\n" << p.err;
    }
}

TEST(MpiFlags, SettingsBeforeAnErrorStay) {
    FlagsGuard g;
    // Options take effect from left to right as they are read, and parsing stops at the first bad
    // one: l and v are stored, Q fails, and c is never reached, so protocol keeps its reset value.
    EXPECT_EQ(parse("l,v,Q,c").rc, -1);
    EXPECT_EQ(qvmp_flmemleak, 1);
    EXPECT_EQ(qvmp_flags.banner, 1);
    EXPECT_EQ(qvmp_flags.protocol, 0);
}

TEST(MpiFlags, TotalviewRequest) {
    FlagsGuard g;
    // With MPI_USETV set, the debugger becomes tv without any e option. Naming tv again in
    // MPI_FLAGS agrees with that, while naming another debugger is a conflict and fails.
    setenv("MPI_USETV", "", 1);
    Parsed p = parse("");
    EXPECT_EQ(p.rc, 0);
    EXPECT_STREQ(qvmp_flags.debugger, "tv");
    p = parse("etv");
    EXPECT_EQ(p.rc, 0);
    EXPECT_STREQ(qvmp_flags.debugger, "tv");
    p = parse("eddt");
    EXPECT_EQ(p.rc, -1);
    EXPECT_NE(p.err.find("Cannot use both totalview and ddt\n"), std::string::npos) << p.err;
    // The conflict lies between two variables, so there is no single option in MPI_FLAGS to mark.
    EXPECT_EQ(p.err.find("<<<"), std::string::npos) << "no marked line";
}

// The letters mpirun --help-env lists are the letters the parser takes:
// each listed form parses, and no other letter does.
TEST(MpiFlags, ListedLettersAreTheParsersLetters) {
    FlagsGuard g;
    size_t n = 0;
    const qvmp::env::Letter *all = qvmp::env::letters(&n);
    std::string listed;
    for (size_t i = 0; i < n; i++) {
        std::string form = all[i].form;
        listed += form[0];
        // A form's bracketed or capitalised argument is left out: the bare
        // option parses.
        const std::string bare = form.substr(0, form.find_first_of("[N"));
        // The cut at the first [ or N leaves the option without its argument. The e option cannot
        // stand bare, so it gets a name, and a form that is empty after the cut is tried whole.
        const std::string value = bare == "e" ? "etv" : bare == "" ? form : bare;
        const Parsed p = parse(value);
        EXPECT_EQ(p.rc, 0) << value << ": " << p.err;
    }
    for (char c = 'A'; c <= 'z'; c++) {
        // In ASCII the range from A to z also holds six punctuation characters, which isalpha
        // filters out. The cast keeps its argument within the range isalpha is defined for.
        if (!std::isalpha(static_cast<unsigned char>(c)) || listed.find(c) != std::string::npos) continue;
        EXPECT_EQ(parse(std::string(1, c)).rc, -1) << c;
    }
}

// Every option without an argument in the registry's table of letters has
// a setting here, which the option sets to its row's value; an option with
// an argument has none.
TEST(MpiFlags, EveryPlainLetterSetsItsSetting) {
    // A single guard covers the whole loop, so settings that survive the reset pass from row to
    // row; each one is zeroed before its own parse.
    FlagsGuard g;
    size_t n = 0;
    const qvmp::env::Letter *all = qvmp::env::letters(&n);
    for (size_t i = 0; i < n; i++) {
        const qvmp::env::Letter &l = all[i];
        SCOPED_TRACE(l.form);
        int *setting = qvmp_flag_setting(l.form[0]);
        if (l.arg != qvmp::env::Arg::None) {
            EXPECT_EQ(setting, nullptr);
            continue;
        }
        // Has to stop the test here, because the pointer is written through on the next line.
        ASSERT_NE(setting, nullptr);
        *setting = 0;
        ASSERT_EQ(parse(l.form).rc, 0);
        EXPECT_EQ(*setting, l.value);
    }
}

} // namespace
