// The installation self-test: every rank says hello, the ranks measure
// latency and bandwidth around a ring, or the collective-algorithm library
// runs its benchmarks.  It runs at the end of MPI_Init when
// VXMPI_SYSTEM_CHECK (or VXMPI_PDM_COLLECTIVE_TESTS) is set and ends the
// process; the program's own code after MPI_Init never runs.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpi.h"
#include "qvmp/envreg.h"
#include "qvmp/algo.h"
#include "qvmp/config.h"
#include "qvmp/errors.h"
#include "qvmp/instrument.h"

namespace {
constexpr int kText = 1024;
constexpr int kWarmup = 5;
constexpr int kTimed = 1000;
constexpr size_t kSlack = 0x80fff;  // alignment room plus the 0x80000 offset
// Larger sizes would overflow the buffer arithmetic: refused.
constexpr long kMaxSize = long(INT_MAX) - 0x81000;

enum Mode { ALL = 0, HW = 1, PPR = 2, BM = 3, BAD = -1 };

// Compares prefixes, so hwx also selects HW, while a mixed-case Hw gives BAD. Null selects ALL; an
// empty string matches nothing and gives BAD.
Mode mode_of(const char *v) {
    if (!v) return ALL;
    if (!std::strncmp(v, "all", 3) || !std::strncmp(v, "ALL", 3)) return ALL;
    if (!std::strncmp(v, "hw", 2) || !std::strncmp(v, "HW", 2)) return HW;
    if (!std::strncmp(v, "ppr", 3) || !std::strncmp(v, "PPR", 3)) return PPR;
    if (!std::strncmp(v, "bm", 2) || !std::strncmp(v, "BM", 2)) return BM;
    return BAD;
}

void hello() {
    int rank = 0, size = 0, len = 0;
    char name[MPI_MAX_PROCESSOR_NAME] = "";
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Get_processor_name(name, &len);
    std::printf("Hello world! I'm %d of %d on %s\n", rank, size, name);
    std::fflush(stdout);
}

// Measures the ring pair by pair: in round b, rank b exchanges messages with its successor s while
// the other ranks wait in the broadcast. The successor is the next round's sender and must first
// receive round b's text, so the pairs do not overlap in time. A lone rank has no partner and
// returns.
void ping_pong(int argc, char **argv) {
    int rank = 0, size = 0, len = 0;
    char name[MPI_MAX_PROCESSOR_NAME] = "";
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Get_processor_name(name, &len);
    if (size < 2) return;
    long msg = 4096;
    // atol turns text without a leading number into 0, which is a valid size: latency is then
    // measured and the bandwidth line left out.
    if (argc > 1 && argv && argv[1]) {
        msg = std::atol(argv[1]);
        if (msg < 0) msg = 4096;
    }
    if (msg > kMaxSize) {
        if (rank == 0)
            std::printf("ERROR:  ping-pong size %ld is too large (at most %ld bytes).\n", msg,
                        kMaxSize);
        std::fflush(stdout);
        std::exit(1);
    }
    int n = int(msg);
    char *raw = static_cast<char *>(std::malloc(size_t(n) + kSlack));
    if (!raw) {
        MPI_Abort(MPI_COMM_WORLD, 1);
        std::exit(1);
    }
    // Rounds up to a 4096-byte boundary; ranks other than 0 start 0x80000 bytes further, still on
    // such a boundary. The worst case, 4095 + 0x80000, is exactly kSlack.
    auto at = (reinterpret_cast<uintptr_t>(raw) + 4095) & ~uintptr_t(4095);
    char *buf = reinterpret_cast<char *>(at) + (rank == 0 ? 0 : 0x80000);
    std::memset(buf, 0, size_t(n));
    char text[kText];
    for (int b = 0; b < size; b++) {
        int s = (b + 1) % size;
        text[0] = '\0';
        if (rank == b) {
            // snprintf returns the length it wanted, which may exceed the buffer; the tests on
            // used keep sizeof text - used from wrapping.
            int used = std::snprintf(text, sizeof text, "[%d:%s] ping-pong %d bytes ...\n", b,
                                     name, n);
            for (int j = 0; j < kWarmup; j++) {
                MPI_Send(buf, n, MPI_CHAR, s, 1, MPI_COMM_WORLD);
                MPI_Recv(buf, n, MPI_CHAR, s, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            }
            double t0 = MPI_Wtime();
            for (int j = 0; j < kTimed; j++) {
                // The tags pair the messages of one iteration: 1000 to 1999 going out and 2000 to
                // 2999 coming back, apart from the warm-up's tag 1. The partner's loop must use
                // the same numbers.
                MPI_Send(buf, n, MPI_CHAR, s, 1000 + j, MPI_COMM_WORLD);
                MPI_Recv(buf, n, MPI_CHAR, s, 2000 + j, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            }
            // Half the mean round trip. If 1000 round trips take 0.002 s, t is 1e-6 s: 1.00
            // usec/msg, and at 4096 bytes 3906.25 MB/sec, with a MB of 1048576 bytes.
            double t = (MPI_Wtime() - t0) / kTimed * 0.5;
            if (used > 0 && used < kText)
                used += std::snprintf(text + used, sizeof text - size_t(used),
                                      "%d bytes: %.2f usec/msg\n", n, t * 1e6);
            if (n > 0 && used > 0 && used < kText)
                std::snprintf(text + used, sizeof text - size_t(used), "%d bytes: %.2f MB/sec\n",
                              n, n / 1048576.0 / (t > 0 ? t : 1e-12));
            std::fflush(stdout);
        } else if (rank == s) {
            // Receives before sending, the mirror of rank b's order; if both sides sent first,
            // blocking sends could wait for each other.
            for (int j = 0; j < kWarmup; j++) {
                MPI_Recv(buf, n, MPI_CHAR, b, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                MPI_Send(buf, n, MPI_CHAR, b, 1, MPI_COMM_WORLD);
            }
            for (int j = 0; j < kTimed; j++) {
                MPI_Recv(buf, n, MPI_CHAR, b, 1000 + j, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                MPI_Send(buf, n, MPI_CHAR, b, 2000 + j, MPI_COMM_WORLD);
            }
        }
        // All ranks must make this call. The fixed count of kText spares the receivers from
        // knowing the text's length, and rank 0 alone prints, which keeps the reports in ring
        // order.
        MPI_Bcast(text, kText, MPI_CHAR, b, MPI_COMM_WORLD);
        text[kText - 1] = '\0';
        if (rank == 0) {
            std::fputs(text, stdout);
            std::fflush(stdout);
        }
    }
    std::free(raw);
}

void benchmarks(int *argc, char ***argv) {
    int mode = 1;
    // A bad mode ends the run with this message of its own (the row leaves it to here).
    using qvmp::env::Var;
    if (const char *v = qvmp::env::text(Var::VXMPI_COLLECTIVE_TESTS); v && *v) {
        long m = 0, clamped;
        if (!qvmp::env::parse(qvmp::env::row(Var::VXMPI_COLLECTIVE_TESTS), v, &m, &clamped)) {
            std::printf("Unrecognized setting of VXMPI_COLLECTIVE_TESTS (rc=1) (%s), aborting\n", v);
            std::fflush(stdout);
            std::exit(1);
        }
        mode = int(m);
    }
    if (!qvmp_libalgo_gendata) {
        std::printf("ERR: libalgo_gendata function not loaded.\n");
        std::fflush(stdout);
        std::exit(1);
    }
    qvmp_libalgo_gendata(argc, argv, mode);
}
} // namespace

extern "C" {
int qvmp_system_check_wanted(void) {
    return qvmp::env::is_set(qvmp::env::Var::VXMPI_SYSTEM_CHECK) ||
           qvmp::env::is_set(qvmp::env::Var::VXMPI_PDM_COLLECTIVE_TESTS);
}

// Returns 0 after MPI_Finalize, so the caller must not communicate afterwards. With a null argc or
// argv, ping_pong uses its default size.
int qvmp_system_check_run(int *argc, char ***argv) {
    const char *v = qvmp::env::text(qvmp::env::Var::VXMPI_SYSTEM_CHECK);
    Mode mode = mode_of(v);
    if (mode == BAD) {
        qvmp_printf("ERROR:  VXMPI_SYSTEM_CHECK value %s not allowed.", v);
        std::exit(1);
    }
    int ac = argc ? *argc : 0;
    char **av = argv ? *argv : nullptr;
    if (mode == ALL || mode == HW) hello();
    if (mode == ALL || mode == PPR) ping_pong(ac, av);
    if (mode == BM) benchmarks(argc, argv);
    MPI_Finalize();
    return 0;
}

int VXMPI_System_Check(int argc, char **argv) {
    int flag = 0;
    MPI_Initialized(&flag);
    if (flag) {
        std::printf("ERROR:   VXMPI_System_Check can not be called after MPI_Init.\n");
        std::fflush(stdout);
        std::exit(1);
    }
    qvmp_compat_init(nullptr);
    // A value the user has set stands. The default must be in the environment before MPI_Init,
    // which runs the check at its end; all selects hello and ping_pong.
    if (!qvmp::env::is_set(qvmp::env::Var::VXMPI_SYSTEM_CHECK)) setenv("VXMPI_SYSTEM_CHECK", "all", 1);
    MPI_Init(&argc, &argv);
    return 0;
}
}
