// The device layer sits under every subsystem: no source of src/lib/qvmp/
// and no header of src/include/device/ includes a header of a subsystem
// above it (of env, it reads the exported state words, qvmp/state.h, only).
// A service the device needs from above reaches it through a hook the upper
// layer sets at start-up (qvmp/startup/hooks.h), never through an include.
// The platform sits under
// the device and everything else: its sources and headers include their own
// group's headers and the shared messages and registry (share) only; what its
// waits need from the engine is a hook the device sets (qvmp::wordwait).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The header groups above the device layer.
const std::vector<std::string> kUpper = {"pt2pt", "coll", "context", "spawn", "mt", "1sided", "topol", "dynamic"};

// The quoted name of an include line, or nothing for any other line.
std::optional<std::string> included_name(const std::string &line) {
    static const std::regex re(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::smatch m;
    if (!std::regex_search(line, m, re)) return std::nullopt;
    return m[1].str();
}

// The header group that holds an included name, or "" when none does (a
// header beside the source, a generated one, mpi.h).
std::string group_of(const fs::path &include_root, const std::string &name) {
    for (const auto &g : fs::directory_iterator(include_root))
        if (g.is_directory() && fs::exists(g.path() / name)) return g.path().filename().string();
    return "";
}

bool is_upper(const std::string &group) {
    for (const std::string &u : kUpper)
        if (group == u) return true;
    return false;
}

// An include above the device: a header of an upper group, or of env but
// for its exported state words (qvmp/state.h), which every layer reads.
bool is_above_device(const std::string &group, const std::string &name) {
    return is_upper(group) || (group == "env" && name != "qvmp/state.h");
}

// The groups a platform file may include: its own and share.
bool is_above_platform(const std::string &group, const std::string &) {
    return !group.empty() && group != "platform" && group != "share";
}

using AboveTest = bool (*)(const std::string &group, const std::string &name);

// The includes of one file that are of an upper group, one
// "file: name (group)" line each, added to found.
void upward_includes_of(const fs::path &file, const fs::path &include_root,
                        AboveTest upper, std::vector<std::string> &found) {
    const std::string ext = file.extension().string();
    if (ext != ".cpp" && ext != ".h") return;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto name = included_name(line);
        if (!name) continue;
        const std::string group = group_of(include_root, *name);
        if (upper(group, *name)) found.push_back(file.string() + ": " + *name + " (" + group + ")");
    }
}

// Every include of an upper group by a source or header under dir, the
// folders below it too when recursive.
std::vector<std::string> upward_includes(const fs::path &dir, const fs::path &include_root,
                                         AboveTest upper = is_above_device,
                                         bool recursive = true) {
    std::vector<std::string> found;
    if (recursive) {
        for (const auto &e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) upward_includes_of(e.path(), include_root, upper, found);
    } else {
        for (const auto &e : fs::directory_iterator(dir))
            if (e.is_regular_file()) upward_includes_of(e.path(), include_root, upper, found);
    }
    return found;
}

// Whether a line's code (what stands before a comment) calls a routine of
// the library's inner level (TMPI_X), which the device reaches through its
// hooks (qvmp::hooks::messages, types) only.
bool calls_inner_routine(const std::string &line) {
    static const std::regex re(R"re(\bTMPI_\w+\s*\()re");
    return std::regex_search(line.substr(0, line.find("//")), re);
}

// Every line under dir that calls an inner routine, as "file:line: text".
std::vector<std::string> inner_routine_calls(const fs::path &dir) {
    std::vector<std::string> found;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(e.path());
        std::string line;
        for (int n = 1; std::getline(in, line); n++)
            if (calls_inner_routine(line))
                found.push_back(e.path().string() + ":" + std::to_string(n) + ": " + line);
    }
    return found;
}

struct LineCase {
    const char *line;
    const char *name; // null: not an include of a quoted name
};

TEST(DeviceLayers, IncludeLinesAreRead) {
    const LineCase cases[] = {
        {"#include \"qvmp/comm.h\"", "qvmp/comm.h"},
        {"  #  include \"qvmp/shm/mailbox.h\"  // why", "qvmp/shm/mailbox.h"},
        {"#include <cstdio>", nullptr},
        {"// #include is mentioned here", nullptr},
        {"int x = 1;", nullptr},
    };
    for (const LineCase &c : cases) {
        const auto got = included_name(c.line);
        if (!c.name) {
            EXPECT_FALSE(got) << c.line;
        } else {
            ASSERT_TRUE(got) << c.line;
            EXPECT_EQ(*got, c.name) << c.line;
        }
    }
}

TEST(DeviceLayers, UpperHeadersAreFoundByGroup) {
    const fs::path root = fs::path(VXMPI_SOURCE_DIR) / "src/include";
    EXPECT_EQ(group_of(root, "qvmp/comm.h"), "context");
    EXPECT_EQ(group_of(root, "qvmp/pt2pt.h"), "pt2pt");
    EXPECT_EQ(group_of(root, "qvmp/mt.h"), "mt");
    EXPECT_EQ(group_of(root, "qvmp/no_such_header.h"), "");
    EXPECT_TRUE(is_upper("spawn"));
    EXPECT_TRUE(is_upper("coll"));
    EXPECT_TRUE(is_upper("1sided"));
    EXPECT_EQ(group_of(root, "qvmp/win.h"), "1sided");
    EXPECT_EQ(group_of(root, "qvmp/ibal.h"), "platform");
    EXPECT_FALSE(is_upper("device"));
    EXPECT_FALSE(is_upper("platform"));
    EXPECT_EQ(group_of(root, "qvmp/errhandler.h"), "env");
    EXPECT_TRUE(is_above_device("coll", "qvmp/op.h"));
    EXPECT_TRUE(is_above_device("env", "qvmp/errhandler.h"));
    EXPECT_FALSE(is_above_device("env", "qvmp/state.h"));
    EXPECT_FALSE(is_above_device("device", "qvmp/req/req.h"));
    EXPECT_TRUE(is_above_platform("device", "qvmp/req/progress.h"));
    EXPECT_TRUE(is_above_platform("env", "qvmp/state.h"));
    EXPECT_TRUE(is_above_platform("mt", "qvmp/mt.h"));
    EXPECT_FALSE(is_above_platform("platform", "qvmp/shm.h"));
    EXPECT_FALSE(is_above_platform("share", "qvmp/errors.h"));
    EXPECT_FALSE(is_above_platform("", "qvmp_codes.h"));
}

TEST(DeviceLayers, InnerRoutineCallsAreSeen) {
    const struct {
        const char *line;
        bool call;
    } cases[] = {
        {"    int rc = TMPI_Send(buf, 1, MPI_INT, 0, 0, comm);", true},
        {"if (TMPI_Get_count (&st, MPI_INT, &n) != 0)", true},
        {"    int rc = messages.send(buf, 1, MPI_INT, 0, 0, comm);", false},
        {"// as TMPI_Wait(req) would", false},
        {"QVMPI_TMPI_Send(1);", false},
    };
    for (const auto &c : cases) EXPECT_EQ(calls_inner_routine(c.line), c.call) << c.line;
}

// A planted upward include is caught: the scan is not blind.
TEST(DeviceLayers, PlantedUpwardIncludeIsCaught) {
    const fs::path dir = fs::temp_directory_path() / ("vxmpi_layers_" + std::to_string(::getpid()));
    fs::create_directories(dir / "req");
    {
        std::ofstream f(dir / "req" / "planted.cpp");
        f << "#include \"qvmp/errors.h\"\n#include \"qvmp/frame.h\"\n";
    }
    const fs::path root = fs::path(VXMPI_SOURCE_DIR) / "src/include";
    const auto found = upward_includes(dir, root);
    const auto by_platform = upward_includes(dir / "req", root, is_above_platform);
    const auto top_only = upward_includes(dir, root, is_above_platform, false);
    fs::remove_all(dir);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("qvmp/frame.h (mt)"), std::string::npos) << found[0];
    ASSERT_EQ(by_platform.size(), 1u);
    EXPECT_NE(by_platform[0].find("qvmp/frame.h (mt)"), std::string::npos) << by_platform[0];
    EXPECT_TRUE(top_only.empty());
}

// The device's sources and its headers: what a device header includes, every
// includer of it includes too.
TEST(DeviceLayers, NoDeviceSourceIncludesAnUpperSubsystem) {
    const fs::path src = fs::path(VXMPI_SOURCE_DIR);
    std::string upward;
    for (const char *dir : {"src/lib/qvmp", "src/include/device"})
        for (const std::string &s : upward_includes(src / dir, src / "src/include"))
            upward += "\n  " + s.substr(src.string().size() + 1);
    EXPECT_TRUE(upward.empty()) << "upward includes:" << upward;
}

// The device calls no routine of the layers above by name: what it needs of
// them is a slot of its hooks.
TEST(DeviceLayers, NoDeviceSourceCallsAnInnerRoutine) {
    const fs::path src = fs::path(VXMPI_SOURCE_DIR);
    std::string calls;
    for (const char *dir : {"src/lib/qvmp", "src/include/device"})
        for (const std::string &s : inner_routine_calls(src / dir))
            calls += "\n  " + s.substr(src.string().size() + 1);
    EXPECT_TRUE(calls.empty()) << "inner routines called:" << calls;
}

// The platform's sources and headers, the stand-in device libraries in the
// folders below src/platform too: those implement the vendor interfaces that
// the platform's header group declares (qvmp/ibal.h, qvmp/mx.h) and the
// device calls.
TEST(DeviceLayers, NoPlatformSourceIncludesALayerAbove) {
    const fs::path src = fs::path(VXMPI_SOURCE_DIR);
    const fs::path root = src / "src/include";
    std::string upward;
    for (const char *dir : {"src/platform", "src/include/platform"})
        for (const std::string &s : upward_includes(src / dir, root, is_above_platform))
            upward += "\n  " + s.substr(src.string().size() + 1);
    EXPECT_TRUE(upward.empty()) << "upward includes:" << upward;
}

} // namespace
