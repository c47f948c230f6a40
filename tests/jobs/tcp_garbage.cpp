// A TCP peer that misbehaves: after MPI_Init, rank 0 writes something that is
// not a valid unit onto its stream to rank 1 (or closes the stream) and then
// waits; rank 1 receives from rank 0 and must end the job with a message
// naming rank 0, never hang and never take the bytes for a message.
//
//   tcp_garbage flags | length | ack | source | close
#include "mpi.h"
#include "qvmp/comm.h"
#include "qvmp/tcp/sock.h"
#include "qvmp/startup/world.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank = 0, np = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &np);
    const std::string what = argc > 1 ? argv[1] : "flags";
    qvmp_world *w = qvmp_world_first();
    if (np < 2 || !w || w->entries[1 - (rank & 1)].method != QVMP_METHOD_TCP) {
        std::fprintf(stderr, "rank %d: needs two ranks joined by TCP (--no-shm)\n", rank);
        return 2;
    }
    if (rank == 0) {
        qvmp_proc *p = &w->entries[1];
        qvmp_sockhdr h;
        h.src = 0;
        h.cid = qvmp_comm_world.cid;
        h.tag = 5;
        h.len = 4;
        if (what == "flags") {
            h.flags = 0x0102; // kind bits no unit has
        } else if (what == "length") {
            h.len = int64_t(1) << 40;
        } else if (what == "ack") {
            h.flags = SOCKHDR_ACK;
            h.sreq = 0x12345678; // no request of rank 1
        } else if (what == "source") {
            h.src = 1; // rank 1 itself: not the sender in MPI_COMM_WORLD
        }
        if (what == "close") {
            shutdown(p->sock, SHUT_RDWR);
        } else {
            unsigned char raw[QVMP_SOCKHDR_BYTES];
            qvmp_sockhdr_encode(h, raw);
            if (send(p->sock, raw, sizeof raw, MSG_NOSIGNAL) != ssize_t(sizeof raw)) return 3;
        }
        // Wait for the job to end around us.
        for (;;) pause();
    }
    if (rank == 1) {
        int v = 0;
        MPI_Recv(&v, 1, MPI_INT, 0, 5, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        std::printf("rank 1 received %d: the malformed unit was taken for a message\n", v);
        return 4;
    }
    for (;;) pause();
}
