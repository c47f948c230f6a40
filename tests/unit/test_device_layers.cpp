// The device layer sits under every subsystem: no source of src/lib/qvmp/
// and no header of src/include/device/ includes a header of a subsystem
// above it.  A service the device needs
// from above reaches it through a hook the upper layer sets at start-up
// (qvmp/startup/hooks.h), never through an include.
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
const std::vector<std::string> kUpper = {"pt2pt", "coll", "context", "spawn", "mt"};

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

// Every include of an upper group by a source or header under dir, one
// "file: name (group)" line each.
std::vector<std::string> upward_includes(const fs::path &dir, const fs::path &include_root) {
    std::vector<std::string> found;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) {
            const auto name = included_name(line);
            if (!name) continue;
            const std::string group = group_of(include_root, *name);
            if (is_upper(group))
                found.push_back(e.path().string() + ": " + *name + " (" + group + ")");
        }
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
    EXPECT_FALSE(is_upper("device"));
    EXPECT_FALSE(is_upper("platform"));
}

// A planted upward include is caught: the scan is not blind.
TEST(DeviceLayers, PlantedUpwardIncludeIsCaught) {
    const fs::path dir = fs::temp_directory_path() / ("vxmpi_layers_" + std::to_string(::getpid()));
    fs::create_directories(dir / "req");
    {
        std::ofstream f(dir / "req" / "planted.cpp");
        f << "#include \"qvmp/errors.h\"\n#include \"qvmp/frame.h\"\n";
    }
    const auto found = upward_includes(dir, fs::path(VXMPI_SOURCE_DIR) / "src/include");
    fs::remove_all(dir);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find("qvmp/frame.h (mt)"), std::string::npos) << found[0];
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

} // namespace
