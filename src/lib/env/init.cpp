// MPI_Init: the sequence that takes a process from loaded to initialised.
// Runs on one thread under the global lock the entry took; collective over
// MPI_COMM_WORLD (the device start-up, the predefined communicators and the
// shared collective areas exchange data with the other processes).
#include "qvmp/envreg.h"
#include "qvmp/algo.h"
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/comm_setup.h"
#include "qvmp/config.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/dtype.h"
#include "qvmp/f2c.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/instrument.h"
#include "qvmp/mt.h"
#include "qvmp/op.h"
#include "qvmp/parent.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/req.h"
#include "qvmp/shm.h"
#include "qvmp/topo.h"
#include "qvmp/startup/world.h"
#include "qvmp_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
int qvmp_set_names(char **argv);
int qvmp_setautodouble(void);
int qvmp_init(void);
int qvmp_init_print_protocols(void);
// The LOGICAL values the bindings store: gfortran's .TRUE. is 1.
int QVMP_F_TRUE = 1;
int QVMP_F_FALSE = 0;
}

namespace {
using qvmp::env::Var;

[[noreturn]] void fatal(const char *text) { qvmp_bug("%s", text); }

void set_tmpdir() {
    if (qvmp_set_tmpdir() == 0) return;
    const char *t = qvmp::env::text(Var::MPI_TMPDIR);
    if (t && *t) {
        qvmp_printf("Cannot set temporary directory: %s", std::strerror(errno));
        qvmp_bug("MPI_TMPDIR=%s", t);
    }
    fatal("Cannot set temporary directory");
}

// A process started without the launcher and without MPI_ROOT takes the
// installation root from where this library was loaded (its lib/ directory's
// parent), so that a job of one runs wherever the library lives.
void default_root() {
    if (qvmp::env::is_set(Var::MPI_ROOT_ENV)) return;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&default_root), &info) || !info.dli_fname) return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s", info.dli_fname);
    for (int cut = 0; cut < 2; cut++) {
        char *slash = std::strrchr(path, '/');
        if (!slash) {
            std::strcpy(path, ".");
            break;
        }
        *slash = '\0';
    }
    setenv("MPI_ROOT", path[0] ? path : "/", 0);
}

void load_algorithm_library() {
    char *path = qvmp_create_libalgo_path(qvmp::env::text(Var::MPI_ROOT_ENV), qvmp_mt);
    if (path) {
        qvmp_load_libalgo(path);
        QVMP_FREE(path);
    }
}

int32_t ctl_word(size_t off, int32_t dflt) {
    if (!qvmp_shmem.ctl) return dflt;
    int32_t v;
    std::memcpy(&v, static_cast<const char *>(qvmp_shmem.ctl) + off, sizeof v);
    return v;
}

int predef_comms() {
    qvmp_world *w = qvmp_world_first();
    if (!w) return -1;
    qvmp_predef_job job{};
    job.world_size = w->nprocs;
    job.entries = w->entries;
    job.myrank = qvmp_myrank;
    job.universe_size = ctl_word(qvmp::ctl::UNIVERSE, w->nprocs);
    if (job.universe_size < 1) job.universe_size = w->nprocs;
    // A spawned rank takes its command line's number from the parent block;
    // a rank of a launch of several programs is told its program's by mpirun.
    int32_t appnum = ctl_word(qvmp::ctl::APPNUM, 0);
    if (long v = 0; qvmp::env::get(Var::MPI_APPNUM_ENV, &v)) appnum = int32_t(v);
    job.appnum = qvmp::ctl::parent_appnum(qvmp_launch.parent_block, qvmp_launch.parent_size, qvmp_myrank, appnum);
    return qvmp_init_predef_comms(&job);
}

// The HA failure generator's file handshake: announce that the job runs and
// wait until the generator says it is generating failures.
void failgen_handshake() {
    const char *dir = qvmp::env::text(Var::VXMP_HA_FAILGEN);
    if (!dir) return;
    char path[4096];
    std::snprintf(path, sizeof path, "%s/mpi.job.running", dir);
    if (std::FILE *f = std::fopen(path, "w")) std::fclose(f);
    std::snprintf(path, sizeof path, "%s/generating.failures", dir);
    struct stat st;
    while (stat(path, &st) != 0) qvmp_usleep(10000);
}

void feature_check() {
    if (!qvmp::env::is_set(Var::RMS_RANK) && !qvmp::env::is_set(Var::MPI_RANK_IC)) return;
    qvmp_world *w = qvmp_world_first();
    int n = w ? w->nprocs : 1;
    uint32_t mine = 0;
    qvmp_feature_flags(&mine);
    auto *words = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * static_cast<size_t>(n)));
    if (!words) qvmp_bug("Malloc failed: %s", std::strerror(errno));
    if (TMPI_Allgather(&mine, 1, MPI_UNSIGNED, words, 1, MPI_UNSIGNED, MPI_COMM_WORLD) != 0)
        fatal("MPI_Gather failed");
    if (qvmp_validate_images(words, n) != 0) fatal("qvmp_validate_images failed");
    QVMP_FREE(words);
}

// MPI_FLAGS t: the leaders of the hosts pass one zero-byte message around
// their ring, so that every host's pages have been touched before the
// application runs.  0 or the exchange's code.
int node_ring_touch() {
    auto *topo = static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, &qvmp_comm_world));
    if (!topo || !topo->cur) return 0;
    const qvmp_hcube &level = topo->cur->host;
    if (level.count <= 1 || level.myidx < 0) return 0;
    int p = level.myidx, n = level.count;
    int to = level.ranks[(p + 1) % n], from = level.ranks[(p - 1 + n) % n];
    return TMPI_Sendrecv(nullptr, 0, MPI_CHAR, to, 0, nullptr, 0, MPI_CHAR, from, 0, MPI_COMM_WORLD,
                         MPI_STATUS_IGNORE);
}
} // namespace

extern "C" int TMPI_Init(int *, char ***argv) {
    qvmp::ImplFrame frame(MPI_INIT_CODE);
    qvmp_compat_init(nullptr);
    // Every variable once, so that bad values are reported before start-up.
    qvmp_env_load(int(qvmp::env::Side::Library));
    if (!qvmp::env::is_set(Var::MPI_IBV_NO_FORK_SAFE)) {
        setenv("RDMAV_FORK_SAFE", "1", 1);
        setenv("IBV_FORK_SAFE", "1", 1);
    }
    if (qvmp_has_been_initialized >= 2) {
        qvmp_printf("Cannot call MPI_Init after MPI_Finalize");
        std::exit(1);
    }
    if (qvmp_has_been_initialized != -1) return frame.leave(&qvmp_comm_world, QVMP_ERR_INIT_TWICE);
    qvmp_has_been_initialized = 0;
    if (!qvmp::env::is_set(Var::MPI_PROC) && !qvmp::env::is_set(Var::MPI_MPIRUN)) {
        setenv("MPI_PROC", "-1,0,0", 1);
        default_root();
    }
    qvmp_set_names(argv ? *argv : nullptr);
    set_tmpdir();
    if (qvmp_init() != 0) qvmp_bug(nullptr);
    qvmp_mark_unfinalized_exit();
    if (qvmp_flags.debug) qvmp_printf("qvmp_init done");
    load_algorithm_library();
    if (qvmp_instrument_init() != 0) fatal("Failed to initialize instrumentation");
    if (qvmp_reqgrow() != 0) fatal("Cannot preallocate request storage");
    if (qvmp_autodouble == 8) qvmp_autodouble = qvmp_setautodouble();
    if (qvmp_init_predef_keys() != 0) fatal("Cannot initialize predefined keys");
    if (qvmp_init_predef_ops() != 0) fatal("Cannot initialize predefined operators");
    if (qvmp_init_predef_types() != 0) fatal("Cannot initialize predefined datatypes");
    if (predef_comms() != 0) fatal("Cannot initialize predefined communicators");
    if (qvmp_flags.f_true) {
        QVMP_F_FALSE = std::atoi(qvmp_flags.f_false);
        QVMP_F_TRUE = std::atoi(qvmp_flags.f_true);
    }
    if (MPI_Pcontrol(1) != 0) fatal("Cannot initialize 3rd-party profiling package");
    if (qvmp_topo_keyval_init() != 0) fatal("Cannot initialize topology attribute cache");
    if (qvmp_flags.touch_pages && node_ring_touch() != 0) fatal("Cannot touch memory pages");
    if (qvmp::env::is_set(Var::MP_GANG) && !qvmp::env::given(Var::MP_GANG)) {
        qvmp_printf("MP_GANG: No option provided: Use ON or OFF");
        std::exit(1);
    }
    if (qvmp_comm_makepouch() != 0) fatal("Collective data pouch creation failed");
    if (qvmp_flags.debug) qvmp_printf("qvmp_comm_makepouch done");
    qvmp_libalgo_build_algo_table();
    qvmp_libalgo_disable_unused_algos();
    qvmp_libalgo_algo_inits(&qvmp_comm_world, 1);
    qvmp_libalgo_load_data_table(&qvmp_comm_world, 1);
    if (int v; qvmp::env::get(Var::MPI_COLL_PRINT, &v) && qvmp_myrank == 0) qvmp_libalgo_table_print(v);
    qvmp_comm_make_nodecomms(&qvmp_comm_world);
    if (qvmp_parent_connect(qvmp_mycwid) != 0) fatal("Cannot initialize parent communicator");
    qvmp_has_been_initialized = 1;
    if (qvmp_init_fortran_handles() != 0) fatal("Fortran initialization failed");
    if (qvmp_flags.banner) {
        char name[256];
        int len = 0;
        TMPI_Get_processor_name(name, &len);
        std::printf("%s: rank %d:%d: host %s pid %d\n", qvmp_progname, qvmp_mycwid, qvmp_myrank,
                    name, int(getpid()));
    }
    failgen_handshake();
    if (qvmp_flags.protocol && qvmp_init_print_protocols() != 0) qvmp_bug(nullptr);
    feature_check();
    unsetenv("MPI_PROC");
    if (qvmp_hamode) TMPI_Barrier(MPI_COMM_WORLD);
    if (qvmp_flags.debug) qvmp_printf("initialization done");
    return frame.leave(&qvmp_comm_world, 0);
}

// For callers of the implementation entries: maps the requested level, then
// initialises.  A request for MPI_THREAD_MULTIPLE keeps level 3.
extern "C" int TMPI_Init_thread(int *, char ***, int required, int *provided) {
    qvmp::ImplFrame frame(MPI_INIT_THREAD_CODE);
    if (qvmp_has_been_initialized >= 2) qvmp_bug("Cannot call MPI_Init_thread after MPI_Finalize");
    if (qvmp_has_been_initialized != -1)
        return frame.leave(&qvmp_comm_world, QVMP_ERR_INIT_TWICE);
    if (qvmp_checkerr && !provided) return frame.leave(nullptr, QVMP_ERR_ARG_NULL);
    if (static_cast<unsigned>(required) > 3) return frame.leave(nullptr, QVMP_ERR_ARG);
    qvmp_threadlevel = required;
    qvmp_launch.threads_asked = required == MPI_THREAD_MULTIPLE;
    int rc = TMPI_Init(nullptr, nullptr);
    if (rc != 0) return frame.leave(nullptr, rc);
    if (provided) *provided = qvmp_threadlevel;
    return frame.leave(nullptr, 0);
}
