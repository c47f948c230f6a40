// Reads refused for want of socket buffers: rank 1 has its reads from the TCP
// stream refused (ENOBUFS) when they ask for more than a limit, and in the
// partial mode also cut short after a block, while rank 0 sends it messages
// of every protocol; they must arrive whole through the retry in smaller
// blocks of VXMPI_WINBUFFIXSIZE bytes.
//
//   tcp_enobufs above|partial LIMIT
#include "mpi.h"
#include "qvmp/startup/world.h"
#include "read_refusal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank = 0, np = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &np);
    qvmp_world *w = qvmp_world_first();
    if (np != 2 || argc < 3 || !w || w->entries[1 - rank].method != QVMP_METHOD_TCP) {
        std::fprintf(stderr, "rank %d: needs two ranks joined by TCP (--no-shm) and: above|partial LIMIT\n", rank);
        return 2;
    }
    if (rank == 1) read_refusal::start(std::atol(argv[2]), std::strcmp(argv[1], "partial") == 0);
    const long sizes[] = {5, 16384, 16385, 200000, 4 << 20};
    int whole = 0;
    for (long len : sizes) {
        std::vector<unsigned char> buf(static_cast<size_t>(len));
        if (rank == 0) {
            for (long i = 0; i < len; i++) buf[size_t(i)] = static_cast<unsigned char>(i * 7 + len);
            MPI_Send(buf.data(), int(len), MPI_BYTE, 1, 3, MPI_COMM_WORLD);
        } else {
            MPI_Status st;
            MPI_Recv(buf.data(), int(len), MPI_BYTE, 0, 3, MPI_COMM_WORLD, &st);
            int count = 0;
            MPI_Get_count(&st, MPI_BYTE, &count);
            bool ok = count == len;
            for (long i = 0; ok && i < len; i++) ok = buf[size_t(i)] == static_cast<unsigned char>(i * 7 + len);
            if (ok) whole++;
            else std::printf("rank 1: message of %ld bytes arrived damaged\n", len);
        }
    }
    if (rank == 1) {
        read_refusal::stop();
        std::printf("rank 1: %d of %d messages whole, %ld reads refused: %s\n", whole, int(std::size(sizes)),
                    read_refusal::refused, whole == int(std::size(sizes)) && read_refusal::refused > 0 ? "ok" : "FAILED");
        std::fflush(stdout);
    }
    MPI_Finalize();
    return 0;
}
