// Every routine is exported under each of its names, and the names of one
// entry reach one address.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>

namespace {

const std::vector<std::vector<const char *>> kGroups = {
#include "exported_names.inc"
};

TEST(Exports, EveryNameResolvesAndAliasesShareAnAddress) {
    void *lib = dlopen(VXMPI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    size_t names = 0;
    for (const auto &group : kGroups) {
        void *first = dlsym(lib, group[0]);
        EXPECT_NE(first, nullptr) << group[0];
        for (const char *name : group) {
            void *sym = dlsym(lib, name);
            EXPECT_NE(sym, nullptr) << name;
            EXPECT_EQ(sym, first) << name << " is not an alias of " << group[0];
            names++;
        }
    }
    // 249 routines and 5 extensions under 4 names each, 61 wide entries under 7.
    EXPECT_EQ(names, 254u * 4 + 61u * 7);
    dlclose(lib);
}

TEST(Exports, PlainAndWideEntriesAreDistinctFunctions) {
    void *lib = dlopen(VXMPI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    // a plain entry widens its arguments: never an alias across widths
    EXPECT_NE(dlsym(lib, "MPI_Send"), dlsym(lib, "MPI_SendL"));
    EXPECT_EQ(dlsym(lib, "MPI_SendL"), dlsym(lib, "TMPI_SendL"));
    EXPECT_NE(dlsym(lib, "TMPI_SendL"), dlsym(lib, "TMPI_LONG_Send"));
    dlclose(lib);
}

} // namespace
