// Loading of the collective-algorithm library, its tables, the selection of
// the algorithm a collective runs, and the hooks that forward start-up,
// communicator and finalize events to the library.
#include "qvmp/algo.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

extern "C" {
// The tables and the state of the algorithm library, set once by MPI_Init.
qvmp_algo_fn qvmp_failsafeptrs[QVMP_NCOLL];
// Indexed by collective id. A non-null entry is the algorithm tried on attempt 0, ahead of
// whatever the library would pick itself.
qvmp_algo_fn qvmp_force_algov[QVMP_NCOLL];
// Stays 0 on every early return of qvmp_load_libalgo, and while it is 0 qvmp_get_libalgo_ptr hands
// out only failsafe entries.
int qvmp_libalgo_loaded = 0;
int qvmp_benchmarking_libalgo = 0;
libalgo_gendata_fn qvmp_libalgo_gendata = nullptr;
}

namespace {

// These pointers stay null until qvmp_load_libalgo resolves them. The forwarding hooks below test
// their own pointer rather than qvmp_libalgo_loaded, so a hook can be live even when a later
// lookup failed.
libalgo_get_func_ptr_fn get_func_ptr = nullptr;
libalgo_call_algo_inits_fn call_algo_inits = nullptr;
libalgo_load_data_table_fn load_data_table = nullptr;
libalgo_table_print_fn table_print = nullptr;
libalgo_build_algo_table_fn build_algo_table = nullptr;
libalgo_disable_unused_algos_fn disable_unused_algos = nullptr;

// Erases the signature so that functions with different parameter lists fit one table; an entry
// must be cast back to its real type before it is called.
template <typename F> qvmp_algo_fn slot(F *fn) { return reinterpret_cast<qvmp_algo_fn>(fn); }

// Position is the collective id, so the order must agree with the ids that callers pass: entry 0
// is Allgather, entry 7 is Bcast, entry 16 is Scatterv.
const qvmp_algo_fn builtins[QVMP_NCOLL] = {
    slot(QVMPI_Allgather_failsafe),   slot(QVMPI_Allgatherv_failsafe),
    slot(QVMPI_Allreduce_failsafe),   slot(QVMPI_Alltoall_failsafe),
    slot(QVMPI_Alltoallv_failsafe),   slot(QVMPI_Alltoallw_failsafe),
    slot(QVMPI_Barrier_failsafe),     slot(QVMPI_Bcast_failsafe),
    slot(QVMPI_Gather_failsafe),      slot(QVMPI_Gatherv_failsafe),
    slot(QVMPI_Reduce_failsafe),      slot(QVMPI_Reduce_scatter_failsafe),
    slot(QVMPI_Reduce_scatter_block_failsafe), slot(QVMPI_Scan_failsafe),
    slot(QVMPI_Exscan_failsafe),      slot(QVMPI_Scatter_failsafe),
    slot(QVMPI_Scatterv_failsafe),
};

void fill(qvmp_algo_fn *table) {
    for (int i = 0; i < QVMP_NCOLL; i++) table[i] = builtins[i];
}

// Looks an entry point up; a missing one is reported with the library's path.
template <typename F> bool lookup(void *handle, const char *name, const char *path, F *out) {
    *out = reinterpret_cast<F>(dlsym(handle, name));
    if (!*out) qvmp_printf("Unable to get address for %s in %s\n", name, path);
    return *out != nullptr;
}

const struct {
    int code;
    const char *name;
} interconnects[] = {
    {0, "Unknown"}, {1, "Mixed"}, {2, "TCP"}, {3, "IB"},    {4, "ELAN"}, {5, "MYRINET"},
    {6, "ZL2"},     {7, "Gige"},  {8, "10Gige"}, {9, "IBAL"}, {10, ""},
};

} // namespace

extern "C" {

// With a null root, a library loaded as /opt/q/lib/libx.so is cut twice, to /opt/q/lib and then
// /opt/q, and the result is /opt/q/lib/libalgo.so, or libmtalgo.so when mt is nonzero. The caller
// owns the returned buffer.
char *qvmp_create_libalgo_path(const char *root, int mt) {
    char derived[4096];
    if (!root) {
        // the installation root is the parent of the directory this library
        // was loaded from
        Dl_info info{};
        derived[0] = '\0';
        if (dladdr(reinterpret_cast<void *>(&qvmp_create_libalgo_path), &info) && info.dli_fname) {
            std::snprintf(derived, sizeof derived, "%s", info.dli_fname);
            for (int up = 0; up < 2; up++) {
                char *slash = std::strrchr(derived, '/');
                if (slash) *slash = '\0';
                else derived[0] = '\0';
            }
        }
        root = derived;
    }
    // The 40 spare bytes cover the longest suffix, "/lib/libmtalgo.so", which takes 18 with its
    // terminator.
    size_t n = std::strlen(root) + 40;
    auto *path = static_cast<char *>(QVMP_MALLOC(n));
    if (!path) {
        std::printf("malloc returned NULL... exiting.\n");
        std::fflush(stdout);
        std::exit(144);
    }
    std::snprintf(path, n, "%s/lib/%s", root, mt ? "libmtalgo.so" : "libalgo.so");
    return path;
}

void *qvmp_load_libalgo(const char *path) {
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a collective;
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so they are reached through
    // dlsym on this handle.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        int err = errno;
        const char *text = dlerror();
        qvmp_printf("Loadlibrary(%s) failed %d: %s - running without mpi collective algorithms.",
                    path, err, text ? text : "unknown error");
        fill(qvmp_failsafeptrs);
        fill(qvmp_force_algov);
        return nullptr;
    }
    libalgo_get_api_version_fn version;
    // The version is settled before any other entry point is looked up, because the signatures
    // assumed for those hold only for a matching version.
    if (!lookup(handle, "libalgo_get_api_version", path, &version)) {
        fill(qvmp_failsafeptrs);
        return nullptr;
    }
    int v = version();
    if (v != QVMP_LIBALGO_API_VERSION) {
        qvmp_printf("library %s uses incompatible library version. %d != %d\n", path, v,
                    QVMP_LIBALGO_API_VERSION);
        fill(qvmp_failsafeptrs);
        return nullptr;
    }
    if (!lookup(handle, "libalgo_get_func_ptr", path, &get_func_ptr) ||
        !lookup(handle, "libalgo_call_algo_inits", path, &call_algo_inits) ||
        !lookup(handle, "libalgo_load_data_table", path, &load_data_table)) {
        fill(qvmp_failsafeptrs);
        return nullptr;
    }
    // Must come before the initialize call, which receives this table and should find a built-in
    // in each slot.
    fill(qvmp_failsafeptrs);
    auto init = reinterpret_cast<libalgo_initialize_fn>(dlsym(handle, "libalgo_initialize"));
    if (!init) {
        std::printf("failed to load libalgo_initialize from libalgo.\n");
        std::fflush(stdout);
    } else if (init(qvmp_force_algov, qvmp_failsafeptrs) != 0) {
        std::printf("Libalgo Initialization failed.  Exiting\n");
        std::fflush(stdout);
        std::exit(1);
    }
    if (!lookup(handle, "libalgo_table_print", path, &table_print) ||
        !lookup(handle, "libalgo_gendata", path, &qvmp_libalgo_gendata) ||
        !lookup(handle, "libalgo_build_algo_table", path, &build_algo_table) ||
        !lookup(handle, "libalgo_disable_unused_algos", path, &disable_unused_algos))
        return nullptr;
    // Set last, once get_func_ptr and the other looked-up pointers are known to be non-null;
    // qvmp_get_libalgo_ptr relies on this and calls get_func_ptr without a test.
    qvmp_libalgo_loaded = 1;
    return handle;
}

qvmp_algo_fn qvmp_get_libalgo_ptr(int collid, int intercomm, int attempt, int comm_size,
                                  int bytes) {
    if (collid < 0 || collid >= QVMP_NCOLL) qvmp_bug("qvmp_get_libalgo_ptr: bad collective id %d", collid);
    // Falls back to the static table when the slot is still null, for instance before any load has
    // filled it.
    qvmp_algo_fn builtin = qvmp_failsafeptrs[collid] ? qvmp_failsafeptrs[collid] : builtins[collid];
    // Intercommunicators, the point-to-point setting and an exhausted attempt count all bypass the
    // library, so a caller that keeps raising attempt ends at the built-in.
    if (!qvmp_libalgo_loaded || intercomm || qvmp_usept2pt || attempt >= QVMP_LIBALGO_MAX_ATTEMPTS)
        return builtin;
    qvmp_algo_fn forced = qvmp_force_algov[collid];
    if (forced && attempt == 0) return forced;
    // A forced algorithm uses up attempt 0, so the library's own numbering shifts by one: with one
    // set, attempt 1 asks for choice 0 and attempt 2 for choice 1. Without one, attempt is passed
    // unchanged.
    qvmp_algo_fn chosen = get_func_ptr(collid, forced ? attempt - 1 : attempt, comm_size, bytes);
    // a library that has no function to offer gets the built-in one in its place
    return chosen ? chosen : builtin;
}

int qvmp_libalgo_algo_inits(qvmp_comm *comm, int phase) {
    // An unresolved entry point counts as success, so start-up and communicator code can call this
    // hook without knowing whether a library is present.
    return call_algo_inits ? call_algo_inits(comm, phase) : 0;
}

int qvmp_libalgo_load_data_table(qvmp_comm *comm, int flag) {
    return load_data_table ? load_data_table(comm, flag) : 0;
}

int qvmp_libalgo_build_algo_table(void) { return build_algo_table ? build_algo_table() : 0; }

void qvmp_libalgo_disable_unused_algos(void) {
    if (disable_unused_algos) disable_unused_algos();
}

void qvmp_libalgo_table_print(int level) {
    if (!table_print) {
        std::printf("Cannot Print Requested Libalgo Table\n");
        std::fflush(stdout);
        return;
    }
    std::printf("\n");
    std::fflush(stdout);
    // This general call is made at any level; the loop over single collectives follows only from
    // level 2 up, and passes the level on.
    table_print(0, -1);
    if (level >= 2) {
        for (int id = 0; id < QVMP_NCOLL; id++) table_print(id, level);
    }
}

// The match is exact and case-sensitive: "Gige" gives 7 but "gige" gives 0. Null and unrecognised
// names also give 0, the code of "Unknown".
int qvmp_coll_str_to_interconnect(const char *name) {
    if (!name) return 0;
    for (const auto &ic : interconnects) {
        if (ic.name[0] && std::strcmp(ic.name, name) == 0) return ic.code;
    }
    return 0;
}

// Returns static strings that the caller must not free; 3 gives "IB", and a code outside the
// table, such as 42, gives "Unknown".
const char *qvmp_coll_interconnect_str(int code) {
    for (const auto &ic : interconnects) {
        if (ic.code == code && ic.name[0]) return ic.name;
    }
    return "Unknown";
}

} // extern "C"
