// Strangers on the ranks' listening ports during start-up.  Before its own
// MPI_Init, rank 0 reads the control segment like any local process could,
// waits for every other rank's published port and connects to it as an
// intruder; then it starts MPI.  The job must start, ignore the intruders and
// carry messages between every pair; each intruder's connection must have been
// closed by the rank it reached.
//
//   startup_intruder wrongkey | silent | short | junk | other-address | flood
//
// wrongkey       announces rank 0 with a key of zeros
// silent         connects and sends nothing
// short          sends the rank alone, as the announcement once was
// junk           sends a line of text and closes
// other-address  announces rank 0 from 127.0.0.2 with a wrong key
// flood          100 silent connections to each rank
//
// In every case a connection to the rank's port on another local address than
// the one it published must be refused: the ranks listen on the job's address.
#include "mpi.h"
#include "qvmp/startup/ctlseg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace qvmp::ctl;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "rank 0: %s: %s\n", what, std::strerror(errno));
    std::exit(3);
}

int connect_to(uint32_t local, uint32_t addr, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    if (local) {
        sockaddr_in l{};
        l.sin_family = AF_INET;
        l.sin_addr.s_addr = local;
        if (bind(fd, reinterpret_cast<sockaddr *>(&l), sizeof l) != 0) fail("bind");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// The published records of the job, read from its control segment.
const char *map_records(int *np) {
    const char *jobid = std::getenv("MPI_JOBID"), *proc = std::getenv("MPI_PROC");
    if (!jobid || !proc) {
        std::fprintf(stderr, "rank 0: run me through mpirun\n");
        std::exit(2);
    }
    char name[128];
    segment_name(name, sizeof name, jobid, unsigned(std::atoi(proc)));
    int fd = shm_open(name, O_RDONLY, 0);
    if (fd < 0) fail("shm_open");
    struct stat st{};
    if (fstat(fd, &st) != 0) fail("fstat");
    void *seg = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (seg == MAP_FAILED) fail("mmap");
    *np = get32(seg, NP);
    return static_cast<const char *>(seg) + HOSTREC_BASE + size_t(get32(seg, NCOMMDS)) * HOSTREC_SIZE +
           size_t(get32(seg, NNODEDS)) * NODEREC_SIZE;
}

// Waits (bounded) until rank k has published its port.
int published_port(const char *records, int k, uint32_t *addr) {
    const char *r = records + size_t(k) * IPROC_DEFAULT_SIZE;
    for (int i = 0; i < 60000; i++) {
        int port = get32(r, P_PORT);
        if (get64(r, P_PROCID) != 0 && port > 0) {
            *addr = getu32(r, P_IPV4);
            return port;
        }
        usleep(1000);
    }
    errno = ETIMEDOUT;
    fail("waiting for a published port");
}

} // namespace

int main(int argc, char **argv) {
    const std::string how = argc > 1 ? argv[1] : "wrongkey";
    const char *proc = std::getenv("MPI_PROC");
    const char *comma = proc ? std::strchr(proc, ',') : nullptr;
    const bool intruder = comma && std::atoi(comma + 1) == 0;
    std::vector<int> intruders;
    if (intruder) {
        int np = 0;
        const char *records = map_records(&np);
        const uint32_t other = inet_addr("127.0.0.2");
        for (int k = 1; k < np; k++) {
            uint32_t addr = 0;
            const int port = published_port(records, k, &addr);
            if (addr != other && connect_to(0, other, port) >= 0) {
                std::fprintf(stderr, "rank 0: rank %d accepts connections to 127.0.0.2\n", k);
                return 4;
            }
            unsigned char announce[ANNOUNCE_BYTES] = {};
            const uint32_t zero = htonl(0);
            std::memcpy(announce, &zero, 4);
            const int count = how == "flood" ? 100 : 1;
            for (int c = 0; c < count; c++) {
                int fd = connect_to(how == "other-address" ? other : 0, addr, port);
                if (fd < 0) fail("connect");
                if (how == "wrongkey" || how == "other-address") {
                    if (send(fd, announce, sizeof announce, MSG_NOSIGNAL) != ssize_t(sizeof announce)) fail("send");
                } else if (how == "short") {
                    if (send(fd, announce, 4, MSG_NOSIGNAL) != 4) fail("send");
                } else if (how == "junk") {
                    const char line[] = "GET / HTTP/1.0\r\n\r\n";
                    if (send(fd, line, sizeof line - 1, MSG_NOSIGNAL) < 0) fail("send");
                    close(fd);
                    continue;
                }
                intruders.push_back(fd);
            }
        }
    }

    MPI_Init(&argc, &argv);
    int rank = 0, np = 0, bad = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &np);
    // Every rank has finished its start-up: each intruder must find its
    // connection closed by now.
    for (int fd : intruders) {
        pollfd pf{fd, POLLIN, 0};
        char c;
        if (poll(&pf, 1, 30000) != 1 || recv(fd, &c, 1, 0) > 0) {
            std::fprintf(stderr, "rank 0: an intruder's connection is still open\n");
            bad++;
        }
        close(fd);
    }
    // Messages between every pair.
    for (int k = 0; k < np; k++) {
        if (k == rank) continue;
        int out = rank * 100 + k, in = -1;
        MPI_Sendrecv(&out, 1, MPI_INT, k, 7, &in, 1, MPI_INT, k, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        if (in != k * 100 + rank) {
            std::fprintf(stderr, "rank %d: from rank %d got %d\n", rank, k, in);
            bad++;
        }
    }
    if (rank == 0) std::printf("rank 0 of %d: %zu intruders ignored: %s\n", np, intruders.size(), bad ? "WRONG" : "ok");
    MPI_Finalize();
    return bad ? 1 : 0;
}
