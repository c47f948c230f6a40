// Two ranks end at once, and mpirun must name the one that failed first.
// Rank 1 stops mpirun, then ends (by a signal, MPI_Abort or a plain exit);
// rank 0 waits until rank 1 has ended and ends too, as a rank that noticed its
// peer's end would; rank 2 then lets mpirun go on, which finds both ended in
// one look.
//
//   fail_order signal   rank 1 is killed by SIGKILL, rank 0 exits with 5
//   fail_order abort    rank 1 calls MPI_Abort with 7, rank 0 exits with 5
//   fail_order error    rank 1 exits with 3, rank 0 is ended by the library
//                       on an error
//   fail_order unfinalized        rank 1 exits with 0 without MPI_Finalize,
//                                 rank 0 is ended by the library on an error
//   fail_order unfinalized-abort  rank 1 exits with 0 without MPI_Finalize,
//                                 rank 0 calls MPI_Abort with 7: the abort
//                                 is named
#include "mpi.h"
#include "qvmp/errors.h"
#include "qvmp/startup/world.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Ended: gone, or a zombie that its stopped parent has not collected.
bool ended(pid_t pid) {
    char path[64], buf[256];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return true;
    buf[n] = '\0';
    const char *paren = std::strrchr(buf, ')');
    return paren && paren[1] == ' ' && paren[2] == 'Z';
}

void wait_ended(pid_t pid) {
    for (int i = 0; i < 30000 && !ended(pid); i++) usleep(1000);
}

} // namespace

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    const std::string how = argc > 1 ? argv[1] : "signal";
    int rank = 0, np = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &np);
    qvmp_world *w = qvmp_world_first();
    if (np != 3 || !w) {
        std::fprintf(stderr, "fail_order: needs 3 ranks\n");
        return 2;
    }
    const pid_t mpirun = getppid();
    if (rank == 1) {
        kill(mpirun, SIGSTOP);
        if (how == "signal") raise(SIGKILL);
        if (how == "abort") MPI_Abort(MPI_COMM_WORLD, 7);
        std::exit(how.rfind("unfinalized", 0) == 0 ? 0 : 3);
    }
    if (rank == 0) {
        wait_ended(pid_t(w->entries[1].pid));
        if (how == "error" || how == "unfinalized") qvmp_bug("rank 1 is gone");
        if (how == "unfinalized-abort") MPI_Abort(MPI_COMM_WORLD, 7);
        std::exit(5);
    }
    wait_ended(pid_t(w->entries[0].pid));
    kill(mpirun, SIGCONT);
    sleep(60);
    return 0;
}
