// Every routine is exported under each of its names, and the names of one
// entry reach one address.
#include <elf.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::vector<std::vector<const char *>> kGroups = {
#include "exported_names.inc"
};

// The defined global and weak symbols of a shared object's dynamic symbol
// table with their addresses, read from the file.
std::map<std::string, uint64_t> exported_symbols(const char *path) {
    std::map<std::string, uint64_t> names;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return names;
    struct stat st{};
    fstat(fd, &st);
    void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return names;
    const char *base = static_cast<const char *>(map);
    const size_t size = size_t(st.st_size);
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
    if (size >= sizeof *eh && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
        eh->e_shoff + size_t(eh->e_shnum) * sizeof(Elf64_Shdr) <= size) {
        const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
        for (int i = 0; i < eh->e_shnum; i++) {
            if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum) continue;
            const Elf64_Shdr &strs = sh[sh[i].sh_link];
            const auto *sym = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
            const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
            for (size_t k = 0; k < n; k++) {
                const int bind = ELF64_ST_BIND(sym[k].st_info);
                if (sym[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
                if (sym[k].st_name >= strs.sh_size) continue;
                names.emplace(base + strs.sh_offset + sym[k].st_name, sym[k].st_value);
            }
        }
    }
    munmap(map, size);
    return names;
}

// The shipped library's exported names, read from its file and never
// loaded into this process: its start-up would bind to this program's own
// copies of the exported state words (the instrumentation table, the rank)
// and fill them in for itself, under the tests that come after.
const std::map<std::string, uint64_t> &shipped() {
    static const std::map<std::string, uint64_t> names = exported_symbols(VXMPI_LIBRARY_PATH);
    return names;
}

// The address of an exported name, 0 for a name not exported.
uint64_t address(const char *name) {
    auto it = shipped().find(name);
    return it == shipped().end() ? 0 : it->second;
}

TEST(Exports, EveryNameResolvesAndAliasesShareAnAddress) {
    ASSERT_GT(shipped().size(), 1000u) << "cannot read the symbols of " << VXMPI_LIBRARY_PATH;
    size_t names = 0;
    for (const auto &group : kGroups) {
        const uint64_t first = address(group[0]);
        EXPECT_NE(first, 0u) << group[0];
        for (const char *name : group) {
            const uint64_t sym = address(name);
            EXPECT_NE(sym, 0u) << name;
            EXPECT_EQ(sym, first) << name << " is not an alias of " << group[0];
            names++;
        }
    }
    // 249 routines and 5 extensions under 4 names each, 61 wide entries under 7.
    EXPECT_EQ(names, 254u * 4 + 61u * 7);
}

TEST(Exports, PlainAndWideEntriesAreDistinctFunctions) {
    ASSERT_GT(shipped().size(), 1000u);
    // a plain entry widens its arguments: never an alias across widths
    EXPECT_NE(address("MPI_Send"), address("MPI_SendL"));
    EXPECT_EQ(address("MPI_SendL"), address("TMPI_SendL"));
    EXPECT_NE(address("TMPI_SendL"), address("TMPI_LONG_Send"));
}

// The names and patterns of the export list, comments dropped.
std::vector<std::string> export_list() {
    std::vector<std::string> out;
    std::ifstream in(VXMPI_EXPORT_LIST);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        size_t a = line.find_first_not_of(" \t"), b = line.find_last_not_of(" \t");
        if (a != std::string::npos) out.push_back(line.substr(a, b - a + 1));
    }
    return out;
}

bool allowed(const std::string &name, const std::vector<std::string> &list) {
    for (const std::string &p : list)
        if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

TEST(Exports, OnlyListedNamesAreExported) {
    const std::vector<std::string> list = export_list();
    ASSERT_GT(list.size(), 50u) << "cannot read " << VXMPI_EXPORT_LIST;
    const std::map<std::string, uint64_t> &names = shipped();
    ASSERT_GT(names.size(), 1000u) << "cannot read the symbols of " << VXMPI_LIBRARY_PATH;
    for (const auto &entry : names) {
        const std::string &n = entry.first;
        EXPECT_TRUE(allowed(n, list)) << n << " is exported but not in the export list";
        EXPECT_NE(n.rfind("_Z", 0), 0u) << n << ": a C++ symbol is exported";
    }
    // Every entry name of the routine table is among them.
    for (const auto &group : kGroups)
        for (const char *name : group) EXPECT_TRUE(names.count(name)) << name << " is not exported";
}

// Functions that once leaked out of the library stay inside it, so that a
// program's function of the same name cannot replace them.
TEST(Exports, InternalHelpersAreLocal) {
    ASSERT_GT(shipped().size(), 1000u);
    for (const char *name : {"attach_commd", "attach_noded", "send_multi", "recv_multi", "connect_sockprocs",
                             "sockread_raw", "validate_image", "init_shm_mailboxes", "qvmp_launch",
                             "qvmp_engine_init", "qvmp_mksrvsock"})
        EXPECT_EQ(address(name), 0u) << name << " is exported";
    EXPECT_NE(address("qvmp_comm_world"), 0u);
    EXPECT_NE(address("qvmp_getenv"), 0u);
}

} // namespace
