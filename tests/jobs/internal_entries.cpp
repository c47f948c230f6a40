// The internal entry "MPI Break Mesg": rank 0 posts break messages on
// MPI_COMM_WORLD (its own mark cleared); the entry returns 0, and the job
// still exchanges a message and finalizes.
#include "qvmp/comm.h"

#include <cstdio>
#include <cstdlib>

namespace {
int rank = -1;
void check(bool ok, int line) {
    if (ok) return;
    std::fprintf(stderr, "rank %d: internal_entries.cpp:%d: check failed\n", rank, line);
    std::exit(1);
}
} // namespace
#define CHECK(c) check((c), __LINE__)

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    int v = 0;
    if (rank == 0) {
        CHECK(qvmp_break_mesg(MPI_COMM_WORLD) == 0);
        CHECK(!(qvmp_comm_world.flags & QVMP_COMM_BROKEN));
        CHECK(MPI_Recv(&v, 1, MPI_INT, 1, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE) == MPI_SUCCESS);
        CHECK(v == 42);
    } else {
        v = 42;
        CHECK(MPI_Send(&v, 1, MPI_INT, 0, 7, MPI_COMM_WORLD) == MPI_SUCCESS);
    }
    CHECK(MPI_Finalize() == MPI_SUCCESS);
    if (rank == 0) std::printf("break message: ok\n");
    return 0;
}
