// The transport table's rows, and the rule that the connection methods are
// named only by the device layer (and mpirun's interconnect choice): every
// other caller asks a peer's row or the qvmp::link predicates.
#include "qvmp/req/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {
namespace fs = std::filesystem;

// The folders, relative to the source root, where a connection method may be
// named.
bool may_name_methods(const std::string &rel) {
    // The prefixes end in a slash, so a sibling folder such as src/lib/qvmpx/ does not match.
    for (const char *dir : {"src/lib/qvmp/", "src/include/device/qvmp/", "tools/mpirun/"})
        if (rel.rfind(dir, 0) == 0) return true;
    return false;
}

// The sources under src/ and tools/ of root that name a connection method
// outside those folders, relative to root.
std::vector<std::string> method_names_outside(const fs::path &root, size_t *scanned) {
    std::vector<std::string> found;
    *scanned = 0;
    for (const char *top : {"src", "tools"}) {
        // recursive_directory_iterator throws on a path that does not exist, so a root without one
        // of the two folders has it passed over.
        if (!fs::exists(root / top)) continue;
        for (const auto &e : fs::recursive_directory_iterator(root / top)) {
            const std::string ext = e.path().extension().string();
            // The filter runs before the count, so a file such as notes.txt is neither counted nor
            // read.
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".cc")) continue;
            // Files in the exempt folders are counted too: the number tells how many sources were
            // met, not how many were searched.
            ++*scanned;
            // The generic form has forward slashes, which the prefixes in may_name_methods need.
            const std::string rel = fs::relative(e.path(), root).generic_string();
            if (may_name_methods(rel)) continue;
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            // A plain text search: the prefix counts in comments and strings as well, and a file
            // is listed once however often it occurs there.
            if (text.str().find("QVMP_METHOD_") != std::string::npos) found.push_back(rel);
        }
    }
    return found;
}

// A scratch source tree, removed at the end of the test.
struct ScratchTree {
    // The process id keeps test programs that run at the same time out of each other's trees.
    fs::path root = fs::temp_directory_path() / ("vxmpi-scan-" + std::to_string(::getpid()));
    ScratchTree() { fs::create_directories(root); }
    ~ScratchTree() {
        std::error_code ec;
        // The overload with an error code reports a failed removal instead of throwing, and an
        // exception leaving a destructor would end the program.
        fs::remove_all(root, ec);
    }
    void put(const std::string &rel, const std::string &text) const {
        fs::create_directories((root / rel).parent_path());
        // The temporary stream closes at the end of the statement, so the text has been written
        // out before a scan opens the file.
        std::ofstream(root / rel) << text;
    }
};

TEST(TransportScan, FindsAMethodNamedOutsideTheDeviceLayer) {
    struct Case {
        const char *path;
        const char *text;
        bool reported;
    };
    // The exemption goes by the leading path: src/include/spawn/qvmp/y.h lies in a folder named
    // qvmp and is still reported, while z.cpp, one level deeper in src/lib/qvmp/, is not.
    const Case cases[] = {
        {"src/lib/pt2pt/send.cpp", "if (m == QVMP_METHOD_SHM) {}", true},
        {"src/lib/spawn/x.h", "int m = QVMP_METHOD_TCP;", true},
        {"src/include/spawn/qvmp/y.h", "QVMP_METHOD_RDMA", true},
        {"tools/wrappers/w.c", "QVMP_METHOD_NONE", true},
        {"src/lib/qvmp/rdma/z.cpp", "QVMP_METHOD_RDMA", false},
        {"src/include/device/qvmp/t.h", "QVMP_METHOD_RDMA_MATCH", false},
        {"tools/mpirun/ic.cpp", "QVMP_METHOD_RDMA", false},
        {"src/lib/pt2pt/quiet.cpp", "qvmp::link::shm(p)", false},
        {"src/lib/pt2pt/notes.txt", "QVMP_METHOD_SHM", false},
    };
    ScratchTree t;
    std::vector<std::string> want;
    for (const Case &c : cases) {
        t.put(c.path, c.text);
        if (c.reported) want.push_back(c.path);
    }
    size_t scanned = 0;
    std::vector<std::string> got = method_names_outside(t.root, &scanned);
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Nine files are written and eight counted: notes.txt falls to the extension filter.
    EXPECT_EQ(scanned, std::size(cases) - 1);
}

TEST(TransportScan, OnlyTheDeviceLayerNamesConnectionMethods) {
    size_t scanned = 0;
    const std::vector<std::string> found = method_names_outside(VXMPI_SOURCE_DIR, &scanned);
    // With a wrong source root the list would be empty and the loop below would pass, so the scan
    // must also have met a plausible number of files.
    EXPECT_GT(scanned, 100u) << "the scan saw almost no sources";
    // One failure per file, so a single run names them all.
    for (const std::string &f : found)
        ADD_FAILURE() << f << " names a connection method: ask the peer's transport row or qvmp::link";
}

// What each method's row says to the callers outside the device layer.
TEST(TransportTable, RowsAnswerTheCallers) {
    // blocking stands for two function pointers of the table's row, xfer and sendrecv, expected to
    // be both set or both null.
    struct Row {
        int method;
        bool cancels, stream, keyed_windows, on_demand, own_matching, blocking;
        qvmp_coll_class coll;
    };
    using C = qvmp_coll_class;
    const Row rows[] = {
        {QVMP_METHOD_NONE, false, false, false, false, false, false, C::plain},
        {QVMP_METHOD_SHM, true, false, true, false, false, false, C::plain},
        {QVMP_METHOD_RDMA, true, false, true, false, false, false, C::plain},
        {QVMP_METHOD_TCP, true, true, false, false, false, false, C::plain},
        {QVMP_METHOD_DAEMON, true, false, false, false, false, false, C::plain},
        {QVMP_METHOD_CTLNET, false, false, true, false, false, false, C::paced},
        {QVMP_METHOD_RDMA_MATCH, false, false, false, false, true, true, C::plain},
        {QVMP_METHOD_RDMA_LAZY, true, false, true, true, false, false, C::plain},
    };
    // A method added to the table without a row here stops the build.
    static_assert(std::size(rows) == QVMP_NMETHODS);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.method);
        const qvmp_transport_ops &t = qvmp_transport(r.method);
        EXPECT_EQ(t.cancels, r.cancels);
        EXPECT_EQ(t.stream, r.stream);
        EXPECT_EQ(t.keyed_windows, r.keyed_windows);
        EXPECT_EQ(t.on_demand, r.on_demand);
        EXPECT_EQ(t.own_matching, r.own_matching);
        EXPECT_EQ(t.xfer != nullptr, r.blocking);
        EXPECT_EQ(t.sendrecv != nullptr, r.blocking);
        EXPECT_EQ(t.coll, r.coll);
    }
}

// The predicates: a null entry is not connected and of no method.
TEST(TransportTable, LinkPredicates) {
    qvmp_proc p{};
    EXPECT_FALSE(qvmp::link::connected(nullptr));
    EXPECT_FALSE(qvmp::link::shm(nullptr));
    // A null entry gets the row of QVMP_METHOD_NONE, so callers can read a row without testing the
    // entry first.
    EXPECT_EQ(qvmp_transport_of(nullptr).name, qvmp_transport(QVMP_METHOD_NONE).name);
    p.method = QVMP_METHOD_NONE;
    EXPECT_FALSE(qvmp::link::connected(&p));
    p.method = QVMP_METHOD_SHM;
    EXPECT_TRUE(qvmp::link::connected(&p) && qvmp::link::shm(&p) && !qvmp::link::tcp(&p));
    p.method = QVMP_METHOD_RDMA;
    EXPECT_TRUE(qvmp::link::rdma_slots(&p) && !qvmp::link::xfer(&p));
    // q is a copy of p with another method, so the sendrecv results below turn on the method
    // alone.
    qvmp_proc q = p;
    q.method = QVMP_METHOD_RDMA_MATCH;
    EXPECT_TRUE(qvmp::link::xfer(&q));
    EXPECT_FALSE(qvmp::link::sendrecv(&p, &q)) << "partners of two methods exchange through requests";
    EXPECT_TRUE(qvmp::link::sendrecv(&q, &q));
}

} // namespace
