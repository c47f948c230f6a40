// Device start-up: from a loaded library to a process that reaches every
// peer.  Runs once, on the thread that calls MPI_Init, before any other
// library thread exists.
#include "qvmp/state.h"
#include "qvmp/errors.h"
#include "qvmp/envreg.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/alloc.h"
#include "qvmp/config.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/req/engine.h"
#include "qvmp/flags.h"
#include "qvmp/giveway.h"
#include "qvmp/instrument.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/shm.h"
#include "qvmp/tcp/sockutil.h"
#include "qvmp/startup/startutil.h"
#include "qvmp/util.h"
#include "qvmp/startup/world.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/single_threaded.h>
#include <unistd.h>

extern "C" {
char qvmp_pathname_buf[4096];
char *qvmp_pathname = nullptr;
int qvmp_reduce_op_flag = 0;
int qvmp_starttime = 0;
int qvmp_tcp_lsize = 16384;
int qvmp_sock_exw = 1000000000;
int qvmp_sock_anysrc[4] = {10000, 8, 16, 8};
int qvmp_accept_factor = 10;
int qvmp_tcp_corecvlimit = 0;
int qvmp_a2a_sends = 4, qvmp_a2a_recvs = 1;
int qvmp_elan_sync_threshold = 20;
int qvmp_listen_sock = -1;
int qvmp_listen_port = -1;
extern char qvmp_hostname[256];
}

namespace {
char progname_buf[512];

// Connects every RDMA peer of the start-up world: the envelope slots (not for
// a device that does its own matching), then the device's connect-all
// operation over the device areas of the published records (from byte 128 of
// each, one record size apart).
int init_rdma_connect() {
    if (!qvmp_rdma_globals.inuse) return 0;
    if (!qvmp_launch.rdma_own_matching) {
        if (int rc = qvmp_rdma_setup_envelopes(); rc < 0) return rc;
    }
    const int stride = qvmp::ctl::get32(qvmp_shmem.ctl, qvmp::ctl::IPROC_SIZE);
    if (!qvmp_shmem.iprocs || stride <= int(qvmp::ctl::IPROC_DEFAULT_SIZE)) {
        qvmp_printf("the control segment's published records (%d bytes) leave no room for the RDMA device", stride);
        return -1;
    }
    char *first = static_cast<char *>(qvmp_shmem.iprocs) + qvmp::ctl::IPROC_DEFAULT_SIZE;
    int rc = qvmp_rdma_globals.ops.gatherinfo(first, stride);
    return rc < 0 ? rc : 0;
}

using qvmp::env::Var;

void read_settings() {
    int v;
    qvmp::env::get(Var::MPI_TCP_LSIZE, &qvmp_tcp_lsize);
    qvmp::env::get(Var::MPI_SOCK_EXW, &qvmp_sock_exw);
    {
        // Numbers not given keep their defaults.
        long a[4];
        const int n = qvmp::env::list(Var::MPI_SOCK_ANYSRC, a, 4);
        for (int i = 0; i < n; i++) qvmp_sock_anysrc[i] = int(a[i]);
    }
    // Each rank keeps its slice in a segment of its own, placed by its own
    // first touch, unless MPI_FLAGS option C cancels it.
    qvmp_launch.private_segments =
        qvmp_ccnuma_init(qvmp::env::text(Var::MPI_CCNUMA_SHMLOCAL), qvmp_flags.nonuma);
    qvmp::env::get(Var::TDTOQWERTYHACK, &qvmp_accept_factor);
    qvmp::env::get(Var::MPI_ELAN_SYNC_THRESHOLD, &qvmp_elan_sync_threshold);
    qvmp::env::get(Var::MPI_TCP_CORECVLIMIT, &qvmp_tcp_corecvlimit);
    qvmp::hooks::tests.delay_init();
    if (qvmp::env::get(Var::MPI_RDMA_ORDERMODE, &v) && v == 2)
        qvmp_printf("this feature (MPI_RDMA_ORDERMODE=2) not yet implement for windows");
}

// The all-to-all windows: from VXMP_ALLTOALL_SRLIMIT, or from the job's
// interconnect bits.
void alltoall_limits() {
    if (const char *v = qvmp::env::text(Var::VXMP_ALLTOALL_SRLIMIT)) {
        long sr[2];
        if (qvmp::env::parse_list(qvmp::env::row(Var::VXMP_ALLTOALL_SRLIMIT), v, sr, 2) != 2)
            qvmp_bug("Invalid value of QVMP_ALLTOALL_SRLIMIT");
        qvmp_a2a_sends = int(sr[0]);
        qvmp_a2a_recvs = int(sr[1]);
        return;
    }
    int32_t bits = 0;
    if (qvmp_shmem.ctl) std::memcpy(&bits, static_cast<char *>(qvmp_shmem.ctl) + qvmp::ctl::IC_BITS, 4);
    using namespace qvmp::ctl;
    if (bits & (IC_BIT_ZLQ | IC_BIT_GM | IC_BIT_IT | IC_BIT_VAPI | IC_BIT_UDPL | IC_BIT_MX | IC_BIT_IBV)) {
        qvmp_a2a_sends = 4, qvmp_a2a_recvs = 3;
    } else if (qvmp_launch.count[QVMP_METHOD_CTLNET] > 0) {
        qvmp_a2a_sends = 5, qvmp_a2a_recvs = 5;
    } else if (bits & IC_BIT_PSM) {
        qvmp_a2a_sends = 1, qvmp_a2a_recvs = 1;
    } else {
        qvmp_a2a_sends = 4, qvmp_a2a_recvs = 1;
    }
}

// Single copy is used only when this kernel lets a process read another's
// memory; every peer is also allowed to read this one.  A read that a peer is
// later refused falls back to fragments for that peer.
void single_copy_probe() {
    qvmp_p2p_allow();
    static const char pattern[16] = "vxmpi-p2p-probe";
    if (!qvmp_p2p_probe(getpid(), reinterpret_cast<uint64_t>(pattern), pattern, sizeof pattern)) {
        char reason[160];
        std::snprintf(reason, sizeof reason, "process_vm_readv refused: %s", std::strerror(errno));
        qvmp_p2p_setup(0, 0, reason);
    }
}

// A rank that mpirun left in its process group leads a session of its own
// when it has one thread and asked for no thread support: threads of a rank
// alone in its session would yield to one another only, never to a peer rank
// sharing their processor.  Any other makes the group of its own that mpirun
// makes for the ranks of every other job.
void take_own_group() {
    if (!qvmp_launch.threads_asked && __libc_single_threaded && setsid() >= 0) {
        qvmp::giveway::own_session.store(true, std::memory_order_relaxed);
        return;
    }
    setpgid(0, 0);
}

void init_device_defaults(int oversubscribed) {
    if (!qvmp_flags.spin_given && oversubscribed) qvmp_flags.spin_ticks = 0;
    if (oversubscribed) qvmp::giveway::may_sleep.store(false, std::memory_order_relaxed);
    else if (qvmp_launch.own_group) take_own_group();
}

int init_shm_heap() {
    if (!qvmp_launch.slice_base) return 0;
    char *heap = static_cast<char *>(qvmp_launch.slice_base) + qvmp_launch.slice_size - qvmp_launch.gen;
    // The heap's pages come as blocks are handed out; only its first header
    // is written now.
    if (qvmp_launch.gen > 0 && qvmp_shm_populate(heap, 8) != 0) {
        qvmp_printf("no room in /dev/shm for the shared heap: %s", std::strerror(errno));
        qvmp_printf("Cannot complete shared memory setup");
        return -1;
    }
    if (qvmp_shmalloc_init(heap, qvmp_launch.gen) != 0) {
        qvmp_printf("Cannot complete shared memory setup");
        return -1;
    }
    return qvmp_engine_fragarea(heap, static_cast<long>(qvmp_launch.frag));
}

void init_workdir() {
    const char *dir = qvmp::env::text(Var::MPI_WORKDIR);
    if (!dir || chdir(dir) == 0) return;
    if (*dir) {
        qvmp_printf("Cannot set work directory: %s", std::strerror(errno));
        qvmp_printf("MPI_WORKDIR=%s", dir);
        qvmp_bug(nullptr);
    }
    qvmp_bug("Cannot set work directory");
}

void test_count() {
    if (int n; qvmp::env::get(Var::MPI_TEST_COUNT, &n)) {
        qvmp_test_count = n < 1 ? 0x7fffffff : n; // "max" reads as the top of the range
        return;
    }
    qvmp_world *w = qvmp_world_first();
    int np = w ? w->nprocs : 1;
    qvmp_test_count = qvmp_launch.count[QVMP_METHOD_TCP] > np / 8 ? 8 : 1;
}
} // namespace

extern "C" int qvmp_setautodouble(void) {
    return (qvmp_autodbl_i8 ? 1 : 0) | (qvmp_autodbl_r8 ? 2 : 0) | (qvmp_autodbl_r16 ? 4 : 0);
}

namespace {
// Room for the longest path and its NUL: the file name at its end is the
// program's name.
constexpr size_t kCommandWord = sizeof qvmp_pathname_buf + 1;

// The first word of this process's command line, the name it was started
// under: the program's name where MPI_Init was given no argument vector (a
// Fortran program, MPI_Init(NULL, NULL)).  False when it cannot be read.
bool command_word(char *out, size_t size) {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t n = 0;
    while (n < size - 1) {
        ssize_t r = read(fd, out + n, size - 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
        if (std::memchr(out, '\0', n)) break;
    }
    close(fd);
    out[n] = '\0';
    return out[0] != '\0';
}

// What fits of text in out (size bytes, the last always 0): the cut is
// meant, where snprintf would be warned of it.
void keep_what_fits(char *out, size_t size, const char *text) {
    const size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}
} // namespace

extern "C" int qvmp_set_names(char **argv) {
    __init_WSAEnvironment();
    const char *h = qvmp::env::text(Var::MPI_HOSTNAME);
    if (h) {
        std::snprintf(qvmp_hostname, sizeof qvmp_hostname, "%s", h);
    } else if (gethostname(qvmp_hostname, sizeof qvmp_hostname - 1) != 0) {
        qvmp_hostname[0] = '\0';
    }
    qvmp_hostname[sizeof qvmp_hostname - 1] = '\0';
    const char *path = qvmp::env::text(Var::MPI_APATH);
    char started_as[kCommandWord];
    if (!path || !*path) {
        if (argv && argv[0])
            path = argv[0];
        else
            path = command_word(started_as, sizeof started_as) ? started_as : "qvmpi_exelink";
    }
    // Any length starts: what does not fit is cut from the stored path (the
    // name diagnostics print is its file name, which fits).
    char *abs = qvmp_set_absolute_path(path);
    keep_what_fits(qvmp_pathname_buf, sizeof qvmp_pathname_buf, abs ? abs : path);
    QVMP_FREE(abs);
    qvmp_pathname = qvmp_pathname_buf;
    const char *slash = std::strrchr(path, '/');
    const char *base = (slash && slash[1]) ? slash + 1 : path;
    keep_what_fits(progname_buf, sizeof progname_buf, base);
    qvmp_progname = progname_buf;
    setenv("MPI_PROGNAME", path, 1);
    return 0;
}

namespace {
// True for this library loaded under one of its former file names, with or
// without a version suffix.
bool former_library_name(const char *base) {
    for (const char *old : {"libqvmpi.so", "libmtdarv.so"}) {
        size_t n = std::strlen(old);
        if (std::strncmp(base, old, n) == 0 && (base[n] == '\0' || base[n] == '.')) return true;
    }
    return false;
}

// The old-name check: a program still linked against a former name is told
// to relink; in the error mode start-up fails.  -1 in that case, else 0.
int old_name_check() {
    int mode = qvmp_compat_mode();
    if (mode == QVMP_COMPAT_NONE || mode == QVMP_COMPAT_NOWARN) return 0;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&former_library_name), &info) || !info.dli_fname) return 0;
    const char *slash = std::strrchr(info.dli_fname, '/');
    if (!former_library_name(slash ? slash + 1 : info.dli_fname)) return 0;
    std::fputs("Warning: using (deprecated) 'libqvmpi.so'.  Please relink\n"
               "         your application with 'libmtvxmpi.so' moving forward.\n"
               "         See Velmora Release Notes for more information.\n",
               stderr);
    if (mode != QVMP_COMPAT_ERROR) return 0;
    std::fputs("Error: 'libmtvxmpi.so' library compatibility error detected, failing.\n", stderr);
    return -1;
}
} // namespace

extern "C" int qvmp_init(void) {
    qvmp_compat_init(nullptr);
    if (old_name_check() != 0) return -1;
    if (qvmp_tv_init() != 0) return -1;
    qvmp_reduce_op_flag = 0;
    qvmp::env::get(Var::VXMP_REDUCE_OP_FUNC, &qvmp_reduce_op_flag);
    qvmp_starttime = static_cast<int>(qvmp_wtime());
    qvmp_clockrate = qvmp_get_clockrate();
    qvmp_worlds_init();
    qvmp_engine_init(qvmp_eng);
    std::fflush(stdout);
    std::fflush(stderr);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (qvmp_parse_mpi_flags() != 0) return -1;
    read_settings();
    if (qvmp_instrument_flags() != 0) return -1;

    // The listening socket is opened once the job's address is known, when
    // the control segment is attached.
    if (!qvmp::env::is_set(Var::MPI_PROC)) qvmp_bug("Wrong startup protocol");
    int segid = 0, fl_over = 0;
    if (qvmp_parse_mpi_proc(&segid, &fl_over) != 0) {
        qvmp_printf("Cannot set mpirun startup protocol");
        return -1;
    }
    if (qvmp_flags.debug)
        qvmp_printf("qvmp_init: pid %d, shmid %d, fl_over %d, port %d\n", static_cast<int>(getpid()),
                    segid, fl_over, qvmp_listen_port);
    qvmp_attach_commd(segid, 0);

    qvmp_world *w = qvmp_world_first();
    qvmp_engine_settings(w ? w->nprocs : 1, fl_over);
    if (qvmp_engine_attach() != 0 || qvmp_init_shm_mailboxes() != 0)
        qvmp_bug("Processes cannot connect to shared memory");
    if (qvmp_connect_sockprocs() != 0) qvmp_bug("Processes cannot connect to sockets");
    if (init_rdma_connect() != 0) qvmp_bug("Processes cannot connect to rdma device");
    alltoall_limits();
    init_device_defaults(fl_over);
    single_copy_probe();
    if (qvmp_startup_barrier(nullptr) != 0) qvmp_bug("Cannot lock MPI device");
    if (init_shm_heap() != 0) qvmp_bug(nullptr);
    init_workdir();
    test_count();
    if (qvmp_flags.debug)
        qvmp_printf("qvmp_init: short=%d p2p=%ld[%d]\n", 1024, qvmp_shmset.p2p_threshold,
                    qvmp_shmset.p2p);
    return 0;
}
