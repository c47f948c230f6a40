// The collective-algorithm library frame over the stand-in library and over
// the test variants built beside it (decline, force, wrong version, missing
// entry point).  Each load runs in a child process of its own, because a
// loaded library stays loaded for the life of the process.
#include "qvmp/algo.h"
#include "qvmp/alloc.h"
#include "qvmp/flags.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string lib_dir() {
    std::string p = VXMPI_LIBRARY_PATH;
    return p.substr(0, p.rfind('/'));
}
std::string standin() { return lib_dir() + "/libmtalgo.so"; }
std::string variant(const char *name) { return lib_dir() + "/mtalgo-test/libmtalgo_" + name + ".so"; }

// Runs the checks in a child; each failing check is named on stderr.
struct Checks {
    bool ok = true;
    // A failed check does not stop the body. It clears ok for good, so one run can report several
    // failures and the child still ends with a failing status.
    void operator()(bool cond, const char *what) {
        if (!cond) {
            std::fprintf(stderr, "check failed: %s\n", what);
            ok = false;
        }
    }
};
// Needs a Checks object named check in scope, which is why each body takes its parameter under
// that name. The text of the condition becomes the message.
#define CHECK(c) check((c), #c)

// EXPECT_EXIT runs the block in a child process, so loaded libraries and changed globals end with
// it. The parent sees only the exit status and stderr: the status must be 0 and stderr must match
// the pattern, where the empty default matches anything. A crash in the body fails the test too,
// since it is no normal exit.
void in_child(const std::function<void(Checks &)> &body, const char *stderr_regex = "") {
    EXPECT_EXIT(
        {
            Checks check;
            body(check);
            std::fflush(stdout);
            std::exit(check.ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), stderr_regex);
}

// The position in the table is the collective's id, so the order here must follow the QVMP_COLL
// numbering. The index is not checked and must lie in 0 to QVMP_NCOLL - 1. The casts drop the real
// signatures, so the entries serve for comparing addresses and not for calling.
qvmp_algo_fn builtin(int id) {
    static const qvmp_algo_fn table[QVMP_NCOLL] = {
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Allgather_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Allgatherv_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Allreduce_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Alltoall_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Alltoallv_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Alltoallw_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Barrier_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Bcast_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Gather_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Gatherv_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Reduce_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Reduce_scatter_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Reduce_scatter_block_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Scan_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Exscan_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Scatter_failsafe),
        reinterpret_cast<qvmp_algo_fn>(QVMPI_Scatterv_failsafe),
    };
    return table[id];
}

bool tables_hold_builtins(const qvmp_algo_fn *t) {
    for (int i = 0; i < QVMP_NCOLL; i++)
        if (t[i] != builtin(i)) return false;
    return true;
}

// The selection loop of a collective entry: asks again while the chosen
// function declines.  Returns how many functions were called.
int run_bcast(int intercomm) {
    // The count goes up before the built-in is recognised, so the built-in counts as one call
    // although it is not run here. One declining algorithm followed by the built-in therefore
    // gives 2.
    int calls = 0;
    for (int attempt = 0;; attempt++) {
        qvmp_algo_fn fn = qvmp_get_libalgo_ptr(QVMP_COLL_BCAST, intercomm, attempt, 4, 64);
        calls++;
        // The algorithm is called with null and zero arguments, as only its return code matters.
        // The built-in would need real ones, so the loop returns before calling it.
        auto algo = reinterpret_cast<int (*)(void *, long, MPI_Datatype, int, MPI_Comm)>(fn);
        if (fn == builtin(QVMP_COLL_BCAST)) return calls; // the built-in never declines
        if (algo(nullptr, 0, nullptr, 0, nullptr) != QVMP_ALGO_DECLINED) return calls;
    }
}

TEST(LibalgoPath, RootAndLibraryName) {
    char *p = qvmp_create_libalgo_path("/opt/vxmpi", 1);
    EXPECT_STREQ(p, "/opt/vxmpi/lib/libmtalgo.so");
    QVMP_FREE(p);
    p = qvmp_create_libalgo_path("/opt/vxmpi", 0);
    EXPECT_STREQ(p, "/opt/vxmpi/lib/libalgo.so");
    QVMP_FREE(p);
    // without a root: the installation root this library was loaded from
    p = qvmp_create_libalgo_path(nullptr, 1);
    // A null root must lead to the same file that standin() derives from the build's library path.
    EXPECT_EQ(std::string(p), standin());
    QVMP_FREE(p);
}

TEST(LibalgoLoad, AbsentLibraryLeavesTheBuiltInSet) {
    in_child(
        [](Checks &check) {
            CHECK(qvmp_load_libalgo("/nonexistent/lib/libmtalgo.so") == nullptr);
            CHECK(qvmp_libalgo_loaded == 0);
            CHECK(tables_hold_builtins(qvmp_failsafeptrs));
            // Without a library the forced table holds the built-ins as well. After a successful
            // load its entries are null unless the library forces an algorithm.
            CHECK(tables_hold_builtins(qvmp_force_algov));
            for (int id = 0; id < QVMP_NCOLL; id++)
                CHECK(qvmp_get_libalgo_ptr(id, 0, 0, 8, 100) == builtin(id));
            CHECK(qvmp_libalgo_algo_inits(nullptr, 1) == 0); // nothing to tell
            testing::internal::CaptureStdout();
            qvmp_libalgo_table_print(2);
            CHECK(testing::internal::GetCapturedStdout() == "Cannot Print Requested Libalgo Table\n");
        },
        "Loadlibrary\\(/nonexistent/lib/libmtalgo.so\\) failed [0-9]+: .* - running without mpi "
        "collective algorithms.");
}

TEST(LibalgoLoad, StandInAlwaysChoosesTheBuiltIn) {
    in_child([](Checks &check) {
        void *h = qvmp_load_libalgo(standin().c_str());
        CHECK(h != nullptr);
        CHECK(qvmp_libalgo_loaded == 1);
        CHECK(tables_hold_builtins(qvmp_failsafeptrs));
        bool none_forced = true;
        // A null entry means nothing is forced for that collective, so the choice is left to the
        // library.
        for (auto fn : qvmp_force_algov) none_forced = none_forced && !fn;
        CHECK(none_forced);
        for (int id = 0; id < QVMP_NCOLL; id++)
            for (int attempt = 0; attempt < 3; attempt++)
                CHECK(qvmp_get_libalgo_ptr(id, 0, attempt, 8, 100) == builtin(id));
        CHECK(qvmp_libalgo_gendata != nullptr);
        // the hooks reach the library
        auto *inits = static_cast<int *>(dlsym(h, "mtalgo_inits_calls"));
        CHECK(inits != nullptr);
        qvmp_libalgo_algo_inits(nullptr, 1);
        qvmp_libalgo_algo_inits(nullptr, 3);
        qvmp_libalgo_algo_inits(nullptr, 3);
        // The pointer is tested again because a failed CHECK does not end the body, and a missing
        // symbol would otherwise crash the child.
        CHECK(inits && inits[1] == 1 && inits[3] == 2);
        // the table printer: header alone, or header and one call per collective
        testing::internal::CaptureStdout();
        qvmp_libalgo_table_print(1);
        std::string one = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        qvmp_libalgo_table_print(2);
        std::string two = testing::internal::GetCapturedStdout();
        // Output is compared by its number of newlines: two for the header, and at level 2 one
        // more for each of the QVMP_NCOLL collectives.
        auto lines = [](const std::string &s) { return std::count(s.begin(), s.end(), '\n'); };
        CHECK(lines(one) == 2);
        CHECK(lines(two) == 2 + QVMP_NCOLL);
    });
}

TEST(LibalgoLoad, DecliningAlgorithmIsAskedAgain) {
    in_child([](Checks &check) {
        void *h = qvmp_load_libalgo(variant("decline").c_str());
        CHECK(h != nullptr);
        // Looked up through the handle that the loader returned, so the address can be compared
        // with what the selection hands out.
        auto decline = reinterpret_cast<qvmp_algo_fn>(dlsym(h, "mtalgo_decline"));
        CHECK(qvmp_get_libalgo_ptr(QVMP_COLL_BCAST, 0, 0, 4, 64) == decline);
        CHECK(qvmp_get_libalgo_ptr(QVMP_COLL_BCAST, 0, 1, 4, 64) == builtin(QVMP_COLL_BCAST));
        CHECK(run_bcast(0) == 2);
        // intercommunicators and option P never ask the library
        CHECK(run_bcast(1) == 1);
        qvmp_usept2pt = 1;
        CHECK(run_bcast(0) == 1);
        // The option is switched off again so that the next check reaches the attempt limit. Left
        // on, it would yield the built-in without testing that limit.
        qvmp_usept2pt = 0;
        // a library that declines forever still ends on the built-in
        CHECK(qvmp_get_libalgo_ptr(QVMP_COLL_BCAST, 0, QVMP_LIBALGO_MAX_ATTEMPTS, 4, 64) ==
              builtin(QVMP_COLL_BCAST));
    });
}

TEST(LibalgoLoad, ForcedAlgorithmIsTheLibrarysFirstChoice) {
    in_child([](Checks &check) {
        void *h = qvmp_load_libalgo(variant("force").c_str());
        CHECK(h != nullptr);
        auto forced = reinterpret_cast<qvmp_algo_fn>(dlsym(h, "mtalgo_forced_bcast"));
        // The library records the attempt number it was last asked with. It still reads -1 after
        // the forced choice, which shows that attempt 0 was answered from the forced table alone.
        auto *last = static_cast<int *>(dlsym(h, "mtalgo_last_attempt"));
        CHECK(qvmp_force_algov[QVMP_COLL_BCAST] == forced);
        CHECK(qvmp_get_libalgo_ptr(QVMP_COLL_BCAST, 0, 0, 4, 64) == forced);
        CHECK(*last == -1); // the library was not consulted
        qvmp_get_libalgo_ptr(QVMP_COLL_BCAST, 0, 1, 4, 64);
        CHECK(*last == 0); // attempt 1 is the library's attempt 0
        qvmp_get_libalgo_ptr(QVMP_COLL_ALLREDUCE, 0, 1, 4, 64);
        CHECK(*last == 1); // no forced Allreduce: attempts pass unchanged
        // An intercommunicator gets the built-in even where an algorithm is forced.
        CHECK(qvmp_get_libalgo_ptr(QVMP_COLL_BCAST, 1, 0, 4, 64) == builtin(QVMP_COLL_BCAST));
    });
}

TEST(LibalgoLoad, WrongVersionIsRefused) {
    in_child(
        [](Checks &check) {
            // A refused version must leave the state of a run without a library: the flag is 0 and
            // selection gives the built-in. The message names the library's version first, then
            // the expected one.
            CHECK(qvmp_load_libalgo(variant("version3").c_str()) == nullptr);
            CHECK(qvmp_libalgo_loaded == 0);
            CHECK(tables_hold_builtins(qvmp_failsafeptrs));
            CHECK(qvmp_get_libalgo_ptr(QVMP_COLL_SCAN, 0, 0, 4, 8) == builtin(QVMP_COLL_SCAN));
        },
        "library .*libmtalgo_version3.so uses incompatible library version. 3 != 2");
}

TEST(LibalgoLoad, MissingEntryPointLeavesTheStoredOnesReachable) {
    in_child(
        [](Checks &check) {
            // RTLD_NOLOAD loads nothing and returns a handle only for a library already in the
            // process. Null here shows that the variant was not resident before the load under
            // test.
            void *h = dlopen(variant("notableprint").c_str(), RTLD_NOW | RTLD_NOLOAD);
            CHECK(h == nullptr);
            CHECK(qvmp_load_libalgo(variant("notableprint").c_str()) == nullptr);
            CHECK(qvmp_libalgo_loaded == 0);
            CHECK(qvmp_get_libalgo_ptr(QVMP_COLL_BCAST, 0, 0, 4, 8) == builtin(QVMP_COLL_BCAST));
            // The same probe now has to find the library: the failed load returned null but left
            // it resident, so its call counter can be read.
            h = dlopen(variant("notableprint").c_str(), RTLD_NOW | RTLD_NOLOAD);
            auto *inits = static_cast<int *>(dlsym(h, "mtalgo_inits_calls"));
            qvmp_libalgo_algo_inits(nullptr, 1); // stored before the failure: still forwarded
            CHECK(inits && inits[1] == 1);
            testing::internal::CaptureStdout();
            qvmp_libalgo_table_print(1);
            CHECK(testing::internal::GetCapturedStdout() == "Cannot Print Requested Libalgo Table\n");
        },
        "Unable to get address for libalgo_table_print in .*libmtalgo_notableprint.so");
}

TEST(LibalgoInterconnects, NamesAndCodes) {
    struct {
        const char *name;
        int code;
    } cases[] = {{"IBAL", 9}, {"ibal", 0}, {"", 0}, {"TCP", 2}, {"10Gige", 8}, {"Unknown", 0}};
    // Names are matched with regard to case, so "IBAL" gives 9 and "ibal" gives 0. Code 0 is the
    // answer for every name that is not known, for the empty one and for null.
    for (const auto &c : cases) EXPECT_EQ(qvmp_coll_str_to_interconnect(c.name), c.code) << c.name;
    EXPECT_EQ(qvmp_coll_str_to_interconnect(nullptr), 0);
    EXPECT_STREQ(qvmp_coll_interconnect_str(3), "IB");
    // Codes without a name, whether too large or negative, give "Unknown" and not a null pointer.
    EXPECT_STREQ(qvmp_coll_interconnect_str(10), "Unknown");
    EXPECT_STREQ(qvmp_coll_interconnect_str(-1), "Unknown");
}

} // namespace
