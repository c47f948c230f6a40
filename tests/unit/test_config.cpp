// The compatibility mode, qvmp_getenv's fallback to former names, the value
// tokenizer and the configuration files.
#include "qvmp/alloc.h"
#include "qvmp/config.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The value is copied into a string, so a saved value survives later setenv and unsetenv calls on
// the same name. An unset variable gives nullopt and one set to nothing gives an empty string;
// several tests depend on that difference.
std::optional<std::string> env(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Inverse of env(): nullopt removes the variable, while an empty string leaves it set and empty.
// The tests also use it to put a variable into a chosen state, unset included.
void restore(const char *name, const std::optional<std::string> &v) {
    if (v)
        setenv(name, v->c_str(), 1);
    else
        unsetenv(name);
}

// Restores the mode, HOME and every variable a test may set.
struct EnvGuard {
    // Entry 0 must be VXMPI_QVCOMPAT, because the destructor picks it out by index. The names are
    // kept as bare pointers, so they have to outlive the guard; the string literals passed here
    // do.
    std::vector<std::pair<const char *, std::optional<std::string>>> saved;
    explicit EnvGuard(std::initializer_list<const char *> names) {
        for (const char *n : {"VXMPI_QVCOMPAT", "HOME"}) saved.emplace_back(n, env(n));
        // A name listed twice does no harm: both entries are taken before the test changes
        // anything, so they hold the same value.
        for (const char *n : names) saved.emplace_back(n, env(n));
    }
    // The variables go back first. The mode variable is then cleared so that
    // qvmp_compat_init(nullptr) puts the in-process mode back to none, whatever the test left
    // behind.
    ~EnvGuard() {
        for (auto &[n, v] : saved) restore(n, v);
        unsetenv("VXMPI_QVCOMPAT");
        qvmp_compat_init(nullptr);
        // Initialising with the variable unset writes "none" into it, so the saved state has to be
        // put back a second time.
        restore("VXMPI_QVCOMPAT", saved[0].second);
    }
};

// Changes both the in-process mode and VXMPI_QVCOMPAT, so callers hold an EnvGuard first. What the
// call prints is swallowed, to keep it out of the stderr a test captures afterwards.
void set_mode(const char *word) {
    testing::internal::CaptureStderr();
    qvmp_compat_init(word);
    testing::internal::GetCapturedStderr();
}

TEST(CompatMode, FromTheEnvironment) {
    EnvGuard g({});
    unsetenv("VXMPI_QVCOMPAT");
    // A null word means the mode comes from the environment. With the variable unset that is none,
    // and the default is written back, as the next two checks show.
    qvmp_compat_init(nullptr);
    EXPECT_EQ(qvmp_compat_mode(), QVMP_COMPAT_NONE);
    EXPECT_EQ(env("VXMPI_QVCOMPAT"), "none");

    // A word counts by its beginning: "warnings" means warn, "nonesuch" none and "errors-please"
    // error, all without a message. The variable keeps the longer word instead of being rewritten
    // to the short one.
    struct {
        const char *word;
        int mode;
    } cases[] = {{"none", QVMP_COMPAT_NONE},     {"warn", QVMP_COMPAT_WARN},
                 {"nowarn", QVMP_COMPAT_NOWARN}, {"pedantic", QVMP_COMPAT_PEDANTIC},
                 {"error", QVMP_COMPAT_ERROR},   {"warnings", QVMP_COMPAT_WARN},
                 {"nonesuch", QVMP_COMPAT_NONE}, {"errors-please", QVMP_COMPAT_ERROR}};
    for (const auto &c : cases) {
        setenv("VXMPI_QVCOMPAT", c.word, 1);
        testing::internal::CaptureStderr();
        qvmp_compat_init(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.word;
        EXPECT_EQ(qvmp_compat_mode(), c.mode) << c.word;
        EXPECT_EQ(env("VXMPI_QVCOMPAT"), c.word) << "left as given";
    }
}

TEST(CompatMode, UnknownWordWarnsAndMeansWarn) {
    EnvGuard g({});
    // An empty value is not the same as an unset one: it warns, where unset quietly means none.
    // "WARN" shows that case matters, and "no" that a beginning shared by none and nowarn is too
    // short to choose either.
    for (const char *bad : {"loud", "", "WARN", "no"}) {
        setenv("VXMPI_QVCOMPAT", bad, 1);
        testing::internal::CaptureStderr();
        qvmp_compat_init(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Warning: unknown value for VXMPI_QVCOMPAT (") + bad +
                      "), using warn\n");
        EXPECT_EQ(qvmp_compat_mode(), QVMP_COMPAT_WARN);
        // Unlike an accepted word, a rejected one is replaced in the environment, so whoever reads
        // the variable next finds a word that is accepted without a message.
        EXPECT_EQ(env("VXMPI_QVCOMPAT"), "warn");
    }
    qvmp_compat_init("pedantic"); // a given word goes into the environment first
    EXPECT_EQ(qvmp_compat_mode(), QVMP_COMPAT_PEDANTIC);
    EXPECT_EQ(env("VXMPI_QVCOMPAT"), "pedantic");
}

TEST(CompatMode, OldNamesFallBackAsTheModeSays) {
    const char *warning = "WARNING: Old QV-MPI environment variable QVMP_FRAGSIZE found.\n";
    // Mode none ignores the former name. Modes warn and nowarn look at it when the new name is
    // unset, differing in the message. Pedantic reports the former name even when the new one is
    // set, yet returns the new value. In mode error a former name ends the process, so the rows
    // here leave it unset and the death test below covers it.
    struct {
        const char *mode;
        const char *new_value, *old_value;
        const char *expect; // null: no value
        bool warns;
    } cases[] = {
        {"none", nullptr, "old", nullptr, false},    {"none", "new", "old", "new", false},
        {"warn", nullptr, "old", "old", true},       {"warn", "new", "old", "new", false},
        {"warn", nullptr, nullptr, nullptr, false},  {"nowarn", nullptr, "old", "old", false},
        {"pedantic", "new", "old", "new", true},     {"pedantic", nullptr, "old", "old", true},
        {"pedantic", "new", nullptr, "new", false},  {"error", "new", nullptr, "new", false},
        {"error", nullptr, nullptr, nullptr, false},
    };
    for (const auto &c : cases) {
        // Made anew for each row, so its destructor undoes one row's mode and variables before the
        // next begins. It has to come before set_mode, which already changes the environment.
        EnvGuard g({"VXMP_FRAGSIZE", "QVMP_FRAGSIZE"});
        set_mode(c.mode);
        restore("VXMP_FRAGSIZE",
                c.new_value ? std::optional<std::string>(c.new_value) : std::nullopt);
        restore("QVMP_FRAGSIZE",
                c.old_value ? std::optional<std::string>(c.old_value) : std::nullopt);
        testing::internal::CaptureStderr();
        const char *v = qvmp_getenv("VXMP_FRAGSIZE");
        std::string err = testing::internal::GetCapturedStderr();
        if (c.expect)
            EXPECT_STREQ(v, c.expect) << c.mode;
        else
            EXPECT_EQ(v, nullptr) << c.mode;
        // Compares the whole output, so a row without a warning also fails on any other text.
        EXPECT_EQ(err, c.warns ? warning : "") << c.mode;
    }
}

// VXMPI_QVT_X finds its value under QVMPI_QVT_X. MPI_QVT_Y has neither VXMPI_ nor VXMP_ in front,
// so QVMP_QVT_Y is not tried for it although it is set. The exact match on stderr proves that the
// second lookup prints nothing.
TEST(CompatMode, OnlyProductPrefixesFallBack) {
    EnvGuard g({"VXMPI_QVT_X", "QVMPI_QVT_X", "MPI_QVT_Y", "QVMP_QVT_Y"});
    set_mode("warn");
    setenv("QVMPI_QVT_X", "1", 1);
    setenv("QVMP_QVT_Y", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_STREQ(qvmp_getenv("VXMPI_QVT_X"), "1");
    EXPECT_EQ(qvmp_getenv("MPI_QVT_Y"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: Old QV-MPI environment variable QVMPI_QVT_X found.\n");
}

TEST(CompatModeDeath, ErrorModeEndsOnAnOldName) {
    EnvGuard g({"VXMP_FRAGSIZE", "QVMP_FRAGSIZE"});
    // The statement runs in a child process, so its mode and variables do not reach the other
    // tests. Both names are set there: in mode error the former name is fatal even when the new
    // one has a value.
    EXPECT_EXIT(
        {
            qvmp_compat_init("error");
            setenv("VXMP_FRAGSIZE", "new", 1);
            setenv("QVMP_FRAGSIZE", "old", 1);
            qvmp_getenv("VXMP_FRAGSIZE");
        },
        testing::ExitedWithCode(255),
        "ERROR: Old QV-MPI environment variable QVMP_FRAGSIZE found.");
}

// ---- the tokenizer ----

TEST(ConfTokenizer, OneLineValues) {
    EnvGuard g({"QVT_HOME"});
    setenv("QVT_HOME", "/h", 1);
    unsetenv("QVT_UNSET");
    // Unquoted blanks shrink to one TAB, also at the end of the line, while quoted ones stay. A
    // doubled quote stands for one quote character, inside quotes or out. References expand bare
    // and in double quotes but not in single quotes, and an unset variable gives nothing. A
    // closing brace right after a name is dropped even without an opening one, so "$QVT_HOME}x"
    // gives "/hx".
    struct {
        const char *text, *value;
    } cases[] = {
        {"a   b\n", "a\tb"},
        {"'a   b'\n", "a   b"},
        {"a \t  b  c\n", "a\tb\tc"},
        {"a b \n", "a\tb\t"},
        {"\"x\"\"y\"\n", "x\"y"},
        {"a''b\n", "a'b"},
        {"\"it's\"\n", "it's"},
        {"'say \"hi\"'\n", "say \"hi\""},
        {"' a ' b\n", " a \tb"},
        {"$QVT_HOME\n", "/h"},
        {"'$QVT_HOME'\n", "$QVT_HOME"},
        {"\"$QVT_HOME/x\"\n", "/h/x"},
        {"${QVT_HOME}x\n", "/hx"},
        {"$QVT_HOME}x\n", "/hx"},
        {"[$QVT_UNSET]\n", "[]"},
        {"$QVT_HOME:$QVT_HOME\n", "/h:/h"},
        // references that name nothing stay as written
        {"cost $ 5\n", "cost\t$\t5"},
        {"${QVT_HOME\n", "${QVT_HOME"},
        {"$(touch /tmp/qvt)\n", "$(touch\t/tmp/qvt)"},
        // an unclosed quote ends with the line
        {"'a  b\n", "a  b"},
        {"x\r\n", "x"},
    };
    for (const auto &c : cases) {
        // A first argument of 0 starts a new value, so the old content must be gone afterwards. A
        // result of 0 says the value is complete.
        std::string v = "stale";
        EXPECT_EQ(qvmp::conf_parse_value(0, c.text, &v), 0) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(ConfTokenizer, ContinuationAndEmptyText) {
    std::string v = "untouched";
    // Empty text is the exception to starting afresh: the call reports completion but leaves the
    // string as it was.
    EXPECT_EQ(qvmp::conf_parse_value(0, "", &v), 0);
    EXPECT_EQ(v, "untouched");

    // A result of 1 asks for another piece, and passing 1 with that piece appends to the same
    // string. The blank before the backslash has already become the TAB, so "def" joins directly
    // to give "abc\tdef".
    EXPECT_EQ(qvmp::conf_parse_value(0, "abc \\\n", &v), 1);
    EXPECT_EQ(qvmp::conf_parse_value(1, "def\n", &v), 0);
    EXPECT_EQ(v, "abc\tdef");

    // A run of blanks across the join is still one TAB.
    EXPECT_EQ(qvmp::conf_parse_value(0, "abc \\\n", &v), 1);
    // The value already ends in a TAB from the first piece, so the three leading blanks here add
    // nothing.
    EXPECT_EQ(qvmp::conf_parse_value(1, "   def\n", &v), 0);
    EXPECT_EQ(v, "abc\tdef");

    // A backslash continues even inside quotes; what follows it is dropped.
    EXPECT_EQ(qvmp::conf_parse_value(0, "C:\\dir\n", &v), 1);
    EXPECT_EQ(qvmp::conf_parse_value(1, "next\n", &v), 0);
    EXPECT_EQ(v, "C:next");
    // The closing quote lies after the backslash and is dropped with the rest of the line. The
    // blank before the backslash was read inside the quotes, so it stays a blank and does not
    // become a TAB.
    EXPECT_EQ(qvmp::conf_parse_value(0, "'a \\ b'\n", &v), 1);
    EXPECT_EQ(v, "a ");

    // Text without a newline goes on in the next piece.
    EXPECT_EQ(qvmp::conf_parse_value(0, "ab", &v), 1);
    EXPECT_EQ(qvmp::conf_parse_value(1, "cd\n", &v), 0);
    EXPECT_EQ(v, "abcd");
}

TEST(ConfTokenizer, SelfReference) {
    EnvGuard g({"QVT_PATHISH"});
    // A reference is a percent sign and the exact name, with no check of what follows:
    // "%QVT_PATHISHX" gives "aX". With "%%QVT_PATHISH" the first percent sign stays and the second
    // starts the reference, giving "%a". An unset variable expands to nothing, and the match
    // depends on case.
    struct {
        const char *current; // null: unset
        const char *value, *setting;
    } cases[] = {
        {"a", "%QVT_PATHISH;x", "QVT_PATHISH=a;x"},
        {nullptr, "%QVT_PATHISH;x", "QVT_PATHISH=;x"},
        {"a", "%QVT_PATHISH:%QVT_PATHISH", "QVT_PATHISH=a:a"},
        {"a", "%QVT_PATHISHX", "QVT_PATHISH=aX"},
        {"a", "%%QVT_PATHISH", "QVT_PATHISH=%a"},
        {"%QVT_PATHISH", "%QVT_PATHISH!", "QVT_PATHISH=%QVT_PATHISH!"}, // not rescanned
        {"a", "%qvt_pathish", "QVT_PATHISH=%qvt_pathish"},
    };
    for (const auto &c : cases) {
        restore("QVT_PATHISH", c.current ? std::optional<std::string>(c.current) : std::nullopt);
        // The result is a complete NAME=value string that belongs to the caller, who releases it
        // with QVMP_FREE.
        char *s = qvmp_env_expand("QVT_PATHISH", c.value);
        EXPECT_STREQ(s, c.setting);
        QVMP_FREE(s);
    }
}

// ---- the files ----

// A root, a system directory and a HOME of their own for each test.
struct ConfDirs {
    fs::path top, root, etc, home;
    // As a member with an initialiser, the guard takes its snapshot before the constructor body
    // changes HOME. The list includes the interconnect variables that reading sets when it finds
    // no file; a variable a test sets outside this list has to be cleared by that test.
    EnvGuard g{{"QVT_A", "QVT_B", "QVT_C", "QVT_LONG", "QVT_GONE", "MPI_IC_SUFFIXES",
                "MPI_ICLIB_IBAL__IBAL_MAIN", "MPI_ICMOD_IBAL__IBAL_MAIN",
                "MPI_ICLIB_IBAL__IBAL_MAIN2", "MPI_ICMOD_IBAL__IBAL_MAIN2",
                "VXMPI_IGNORE_002_007_001"}};
    ConfDirs() {
        const char *tmp = std::getenv("TMPDIR");
        // mkdtemp writes the unique name over the X characters, so the pattern must be a
        // modifiable string. An empty TMPDIR counts as unset.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvconf.XXXXXX";
        top = mkdtemp(pattern.data());
        root = top / "root";
        etc = top / "etc";
        home = top / "home";
        fs::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        for (const char *n : {"QVT_A", "QVT_B", "QVT_C", "QVT_LONG", "QVT_GONE", "MPI_IC_SUFFIXES"})
            unsetenv(n);
        // The tests of former names set this variable after construction and do not call
        // qvmp_compat_init, so the reader must take the mode from here. Unset, it means none.
        unsetenv("VXMPI_QVCOMPAT");
    }
    // This body runs before the members are destroyed, so the tree goes first and the guard then
    // brings back HOME and the other variables.
    ~ConfDirs() { fs::remove_all(top); }
    // Files are read in the order installation, all users, user. Each place has a current path and
    // a former one, the latter with a suffix _old here.
    fs::path install() const { return root / "etc/vxmpi.conf"; }
    fs::path install_old() const { return root / "etc/qvmpi.conf"; }
    fs::path all_users() const { return etc / "vantrel-mpi/vxmpi.conf"; }
    fs::path all_users_old() const { return etc / "qv-mpi/qvmpi.conf"; }
    fs::path user() const { return home / ".config/vantrel-mpi/vxmpi.conf"; }
    fs::path user_old() const { return home / ".config/qv-mpi/qvmpi.conf"; }
    // Creates missing parent directories. The stream is a temporary that closes at the end of its
    // statement, so the text is in the file before a reader opens it.
    static void write(const fs::path &p, const std::string &text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // Reads the files; returns the count, with what was printed.
    int read(std::string *out = nullptr, std::string *err = nullptr) const {
        // Both streams are captured even when the caller wants neither, and both captures end
        // before returning, so a test can call this repeatedly.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int n = qvmp::conf_read_files(root.c_str(), etc.c_str());
        std::string o = testing::internal::GetCapturedStdout();
        std::string e = testing::internal::GetCapturedStderr();
        if (out) *out = o;
        if (err) *err = e;
        return n;
    }
};

TEST(ConfFiles, SettingsAndTheirSyntax) {
    ConfDirs d;
    // Set beforehand so that the checks can tell a removal from a variable that was absent all
    // along, and so that %QVT_C has a value to extend.
    setenv("QVT_GONE", "inherited", 1);
    setenv("QVT_C", "base", 1);
    std::string long_value(600, 'v');
    // Blanks before the name and around the equals sign are dropped, and a line may end in CR LF.
    // Lines without a name, without an equals sign or with two names set nothing, and the lines
    // after them still apply. The last setting continues over two lines and ends without a
    // newline.
    ConfDirs::write(d.install(), "# a comment line\n"
                                 "\n"
                                 "#" +
                                     std::string(400, 'c') +
                                     " QVT_B=not-a-setting\n"
                                     "   QVT_A = a   b\n"
                                     "QVT_B='one  two'\r\n"
                                     "QVT_C=%QVT_C:more\n"
                                     "QVT_LONG=" +
                                     long_value +
                                     "\n"
                                     "QVT_GONE=\n"
                                     "=nameless\n"
                                     "JUSTANAME\n"
                                     "QVT_X QVT_Y=1\n"
                                     "QVT_D=never \\\n"
                                     "  ended");
    std::string out;
    EXPECT_EQ(d.read(&out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(env("QVT_A"), "a\tb");
    EXPECT_EQ(env("QVT_B"), "one  two");
    EXPECT_EQ(env("QVT_C"), "base:more");
    EXPECT_EQ(env("QVT_LONG"), long_value);
    EXPECT_EQ(env("QVT_GONE"), std::nullopt) << "an empty value removes the variable";
    EXPECT_EQ(env("QVT_D"), "never\tended");
    EXPECT_EQ(env("JUSTANAME"), std::nullopt);
    EXPECT_EQ(env("QVT_X"), std::nullopt);
    EXPECT_EQ(env("QVT_Y"), std::nullopt);
    EXPECT_EQ(env("MPI_IC_SUFFIXES"), std::nullopt) << "no defaults when a file was read";
    // QVT_D is not in the guard's list, so it is removed by hand.
    unsetenv("QVT_D");
}

// Lines that double a variable stop at the longest value a setting may have,
// with a message, instead of growing without bound; later lines still apply.
TEST(ConfFiles, DoublingValuesAreCapped) {
    EnvGuard guard({"CONF_DOUBLE", "CONF_SELF", "CONF_AFTER"});
    std::string text = "CONF_DOUBLE = ab\nCONF_SELF = cd\n";
    // The value starts at 2 bytes, so 15 doublings make 65536 and the 16th would make 131072, one
    // past the cap of 131071. That and the later doublings are refused and the value stays at
    // 65536, which meets both bounds below. Uncapped, 26 doublings would reach 128 MiB.
    for (int i = 0; i < 26; i++) text += "CONF_DOUBLE = $CONF_DOUBLE$CONF_DOUBLE\n";
    for (int i = 0; i < 26; i++) text += "CONF_SELF = %CONF_SELF%CONF_SELF\n";
    text += "CONF_AFTER = done\n";
    // The stream reads straight from the string's buffer, so text must stay alive and unchanged
    // until fclose.
    std::FILE *fp = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(fp, nullptr);
    testing::internal::CaptureStderr();
    qvmp::conf_read_stream(fp);
    std::string err = testing::internal::GetCapturedStderr();
    std::fclose(fp);
    for (const char *n : {"CONF_DOUBLE", "CONF_SELF"}) {
        auto v = env(n);
        ASSERT_TRUE(v.has_value()) << n;
        EXPECT_LE(v->size(), 128u * 1024 - 1) << n;
        EXPECT_GE(v->size(), 64u * 1024) << n << ": doubled until the cap";
    }
    EXPECT_EQ(env("CONF_AFTER"), std::optional<std::string>("done"));
    EXPECT_NE(err.find("the value of CONF_DOUBLE expands to more than 131071 bytes; the setting is "
                       "ignored"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("the value of CONF_SELF expands to more than"), std::string::npos) << err;
}

TEST(ConfFiles, NothingInAFileRuns) {
    ConfDirs d;
    fs::path marker = d.top / "ran";
    ConfDirs::write(d.install(), "QVT_A=$(touch " + marker.string() +
                                     ")\n"
                                     "QVT_B=`touch " +
                                     marker.string() + "`\n");
    d.read();
    EXPECT_FALSE(fs::exists(marker));
    // The command text is kept as an ordinary value, with its unquoted blank turned into a TAB
    // like any other.
    EXPECT_EQ(env("QVT_A"), "$(touch\t" + marker.string() + ")");
}

// Files override each other by variable, not as a whole: QVT_A, named in the first file alone,
// keeps that file's value.
TEST(ConfFiles, LaterFilesWin) {
    ConfDirs d;
    ConfDirs::write(d.install(), "QVT_A=install\nQVT_B=install\nQVT_C=install\n");
    ConfDirs::write(d.all_users(), "QVT_B=all\nQVT_C=all\n");
    ConfDirs::write(d.user(), "QVT_C=user\n");
    EXPECT_EQ(d.read(), 3);
    EXPECT_EQ(env("QVT_A"), "install");
    EXPECT_EQ(env("QVT_B"), "all");
    EXPECT_EQ(env("QVT_C"), "user");
}

TEST(ConfFiles, NoFileSetsTheInterconnectDefaults) {
    ConfDirs d;
    // Creates a directory at the very path of the configuration file. It must not count as read,
    // since a count of 0 is what brings in the defaults.
    fs::create_directories(d.install()); // a directory is not a file
    std::string out;
    EXPECT_EQ(d.read(&out), 0);
    EXPECT_EQ(out, "warning: no vxmpi.conf found - setting default IC variables.\n");
    // The suffixes are separated by a TAB, the same separator the tokenizer puts between words.
    // Each one ends the names of a library variable and a module variable checked below.
    EXPECT_EQ(env("MPI_IC_SUFFIXES"), "IBAL_MAIN\tIBAL_MAIN2");
    EXPECT_EQ(env("MPI_ICLIB_IBAL__IBAL_MAIN"), "libibal.so");
    EXPECT_EQ(env("MPI_ICMOD_IBAL__IBAL_MAIN"), "^ipoib ");
    EXPECT_EQ(env("MPI_ICLIB_IBAL__IBAL_MAIN2"), "libibal.so");
    EXPECT_EQ(env("MPI_ICMOD_IBAL__IBAL_MAIN2"), "^ipoib ");
    EXPECT_EQ(env("VXMPI_IGNORE_002_007_001"), "1");
}

TEST(ConfFiles, FormerNamesFollowTheMode) {
    struct {
        const char *mode;
        bool with_current;
        int nread;
        const char *a; // QVT_A afterwards
        bool warns;
    } cases[] = {
        {nullptr, false, 0, nullptr, false}, // mode none: never examined
        {"warn", false, 1, "old", true},
        {"nowarn", false, 1, "old", false},
        {"pedantic", false, 1, "old", true},
        {"warn", true, 1, "new", false}, // a current file was opened first
        {"nowarn", true, 1, "new", false},
        {"pedantic", true, 1, "new", true}, // examined and reported, not read
    };
    for (const auto &c : cases) {
        ConfDirs d;
        // Has to follow the ConfDirs constructor, which clears the mode variable.
        if (c.mode) setenv("VXMPI_QVCOMPAT", c.mode, 1);
        ConfDirs::write(d.all_users_old(), "QVT_A=old\n");
        // The current file lies in the installation directory and the former one in the directory
        // for all users, so a current file in one place also keeps a former file in another from
        // being read.
        if (c.with_current) ConfDirs::write(d.install(), "QVT_A=new\n");
        std::string err;
        EXPECT_EQ(d.read(nullptr, &err), c.nread) << c.mode;
        EXPECT_EQ(env("QVT_A"), c.a ? std::optional<std::string>(c.a) : std::nullopt) << c.mode;
        std::string warning =
            "WARNING: qvmpi.conf file was found at: " + d.all_users_old().string();
        EXPECT_EQ(err.find(warning) != std::string::npos, c.warns) << c.mode << err;
    }
}

TEST(ConfFiles, WithoutHomeTheOtherFilesAreStillRead) {
    ConfDirs d;
    ConfDirs::write(d.install(), "QVT_A=install\n");
    ConfDirs::write(d.all_users(), "QVT_B=all\n");
    // Comes after construction, which sets HOME; the guard puts the original back. Without it
    // there is no path for the user's file, and the count covers the other two.
    unsetenv("HOME");
    EXPECT_EQ(d.read(), 2);
    EXPECT_EQ(env("QVT_A"), "install");
    EXPECT_EQ(env("QVT_B"), "all");
}

TEST(ConfFilesDeath, ErrorModeRefusesAFormerFile) {
    ConfDirs d;
    ConfDirs::write(d.install_old(), "QVT_A=old\n");
    // A current file is present as well, so mode error ends the process for a former file even
    // when there are current settings to read.
    ConfDirs::write(d.user(), "QVT_B=new\n");
    EXPECT_EXIT(
        {
            setenv("VXMPI_QVCOMPAT", "error", 1);
            qvmp::conf_read_files(d.root.c_str(), d.etc.c_str());
        },
        testing::ExitedWithCode(255),
        "ERROR:   qvmpi.conf file wasfound at: " + d.install_old().string());
}

} // namespace

// Only regular files of at most 4 MiB are read: a FIFO without a writer or
// a device at a file's path is reported and passed over, as is a file past
// the bound.  The reads run in a child with an alarm, so a read that blocks
// fails instead of hanging the test.
TEST(ConfFilesDeath, OnlyBoundedRegularFiles) {
    // The text in why is part of a regular expression matched against the child's stderr, hence
    // the escaped parentheses.
    struct Case {
        const char *kind, *why;
    } cases[] = {
        {"fifo", "is not a regular file; it is not read"},
        {"device", "is not a regular file; it is not read"},
        {"large", "is larger than 4194304 bytes \\(the bound of a configuration file\\); it is not read"},
    };
    for (const Case &c : cases) {
        ConfDirs d;
        // A good file in a later place shows that reading goes on after the refusal: the child
        // expects a count of 1 and this value.
        ConfDirs::write(d.user(), "QVT_B=user\n");
        fs::create_directories(d.install().parent_path());
        const std::string kind = c.kind;
        if (kind == "fifo") {
            ASSERT_EQ(mkfifo(d.install().c_str(), 0600), 0);
        }
        // The check has to look at what the link leads to; reading this device would not come to
        // an end.
        if (kind == "device") fs::create_symlink("/dev/zero", d.install());
        // The setting takes 10 bytes and the filler 4194304, so the file is 10 bytes past the
        // bound. Its first line is a valid setting, and the child's check that QVT_A is unset
        // proves that no leading part of the file was applied.
        if (kind == "large") ConfDirs::write(d.install(), "QVT_A=big\n" + std::string(4u << 20, '#'));
        // If a read blocks, the alarm's signal kills the child, which is not an exit with code 0,
        // so the test fails. std::exit does not destroy local objects, so the directories stay for
        // the parent to remove.
        EXPECT_EXIT(
            {
                alarm(20);
                const int n = qvmp::conf_read_files(d.root.c_str(), d.etc.c_str());
                const char *b = std::getenv("QVT_B");
                std::exit(n == 1 && !std::getenv("QVT_A") && b && std::string(b) == "user" ? 0 : 1);
            },
            testing::ExitedWithCode(0), "configuration file " + d.install().string() + " " + c.why)
            << c.kind;
    }
}

// A file of 200,000 settings is read in time linear in its lines (setting
// each line into the environment as it comes costs their square: minutes),
// and the settings see each other as they did line by line.  In a child with
// an alarm far above the linear cost.
TEST(ConfFilesDeath, ManySettingsInLinearTime) {
    ConfDirs d;
    setenv("QVT_GONE", "inherited", 1);
    std::string text;
    constexpr int kMany = 200000;
    // These names are in no guard's list; the file is read in the child, so they do not enter this
    // process's environment.
    for (int i = 0; i < kMany; i++) text += "QVT_M" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
    // The second line sees the first and gives "first-second"; QVT_B then takes that and QVT_M7
    // from the same file to give "first-second/v7". The rest cover a variable set and removed
    // within the file, an inherited one removed, and one that is set again after its removal.
    text += "QVT_A = first\n"
            "QVT_A = %QVT_A-second\n"
            "QVT_B = $QVT_A/$QVT_M7\n"
            "QVT_C = set\n"
            "QVT_C =\n"
            "QVT_GONE =\n"
            "QVT_LONG = gone\n"
            "QVT_LONG =\n"
            "QVT_LONG = back\n";
    ConfDirs::write(d.install(), text);
    EXPECT_EXIT(
        {
            alarm(60);
            qvmp::conf_read_files(d.root.c_str(), d.etc.c_str());
            auto is = [](const char *name, const char *want) {
                const char *v = std::getenv(name);
                // A null want demands that the variable be unset; an empty value would not do.
                return want ? v && std::string(v) == want : v == nullptr;
            };
            const bool ok = is("QVT_M0", "v0") && is("QVT_M199999", "v199999") && is("QVT_A", "first-second") &&
                            is("QVT_B", "first-second/v7") && is("QVT_C", nullptr) && is("QVT_GONE", nullptr) &&
                            is("QVT_LONG", "back");
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
