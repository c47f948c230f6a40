// Jobs across simulated hosts under faults that a hostile local user or an
// unlucky order of events brings, 4 ranks on 2 hosts (ranks 2 and 3 on the
// second):
//
//   hosts_hostile silent N   rank 2 opens N connections to its host daemon's
//                            listening port that never send a byte, then the
//                            ranks exchange messages across the hosts; then N
//                            more, one exchange, and rank 3 is killed by
//                            SIGKILL.  Neither the traffic nor the failure may
//                            wait for the silent connections: the row's
//                            time-out is far below what N of them cost a
//                            daemon that waits for each in turn.
//   hosts_hostile first exit|signal
//                            rank 3 fails first (exits with 3, or is killed
//                            by SIGKILL) while its host daemon is stopped;
//                            rank 0 then ends on a library error, as a rank
//                            that noticed its peer's end would, and its host
//                            reports first.  The job must end with rank 3's
//                            status all the same.
//   hosts_hostile kill exit|abort|term|kill
//                            rank 3 ends without MPI's end mark (exits with
//                            3, or raises SIGABRT, SIGTERM or SIGKILL) while
//                            ranks 0 and 1 on the other host wait for its
//                            message and end on a library error once its
//                            connections close.  The job must end with rank
//                            3's status, however the hosts' reports cross.
#include "qvmp/errors.h"

#include <mpi.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

int rank = 0, size = 0;

[[noreturn]] void fail(const char *what, long a = 0) {
    std::fprintf(stderr, "hosts_hostile: rank %d: %s (%ld)\n", rank, what, a);
    MPI_Abort(MPI_COMM_WORLD, 1);
    std::exit(1);
}

// The IPv4 address and port (network order) on which process pid listens,
// from its descriptors and this network namespace's TCP table.
bool listening_port(pid_t pid, uint32_t &addr, uint16_t &port) {
    std::set<unsigned long> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d) return false;
    while (dirent *e = readdir(d)) {
        char link[64] = {};
        if (readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1) <= 0) continue;
        unsigned long ino = 0;
        if (std::sscanf(link, "socket:[%lu]", &ino) == 1) inodes.insert(ino);
    }
    closedir(d);
    std::FILE *f = std::fopen("/proc/net/tcp", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        unsigned a = 0, p = 0, st = 0;
        unsigned long ino = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line, " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &a, &p, &st, &ino) != 4)
            continue;
        if (st == 0x0A && inodes.count(ino)) {
            addr = a;  // the table shows the address as the kernel holds it
            port = htons(uint16_t(p));
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

// Opens n connections to this rank's host daemon that never send anything;
// they stay open until the job ends.
void open_silent(int n, std::vector<int> &held) {
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!listening_port(getppid(), addr, port)) fail("cannot find the host daemon's listening port");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = port;
    for (int i = 0; i < n; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) fail("socket", errno);
        // Not waited for: once the daemon's queue of connections is full,
        // the rest complete as it takes them.
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS)
            fail("connect", errno);
        held.push_back(fd);
    }
}

// Rounds of messages between the two hosts (0 and 3, 1 and 2), checked.
void exchange(int rounds) {
    const int peer = size - 1 - rank;
    for (int r = 0; r < rounds; r++) {
        int out[64], in[64];
        for (int i = 0; i < 64; i++) out[i] = rank * 100000 + r * 100 + i;
        MPI_Sendrecv(out, 64, MPI_INT, peer, r, in, 64, MPI_INT, peer, r, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        for (int i = 0; i < 64; i++)
            if (in[i] != peer * 100000 + r * 100 + i) fail("wrong value from the other host", in[i]);
    }
    int sum = 0, one = rank + 1;
    MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (sum != size * (size + 1) / 2) fail("wrong sum", sum);
}

// Ended: gone, or a zombie that its (stopped) parent has not collected.
bool ended(pid_t pid) {
    char path[64], buf[256];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return true;
    buf[n] = '\0';
    const char *paren = std::strrchr(buf, ')');
    return paren && paren[1] == ' ' && paren[2] == 'Z';
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Bounded waits: 30 s, far above what the events take.
template <typename F> void wait_for(F done) {
    for (int i = 0; i < 30000 && !done(); i++) usleep(1000);
}

void silent(int n) {
    std::vector<int> held;
    if (rank == 2) open_silent(n, held);
    exchange(50);
    if (rank == 2) open_silent(n, held);
    // Whichever way the daemon takes the connections, a message from
    // another host reaches rank 2 only after its daemon has looked at them.
    exchange(1);
    if (rank == 2) {
        int word = 1;
        MPI_Send(&word, 1, MPI_INT, 3, 99, MPI_COMM_WORLD);  // same host
    } else if (rank == 3) {
        int word = 0;
        MPI_Recv(&word, 1, MPI_INT, 2, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        raise(SIGKILL);
    }
    // The others wait to be ended with the job (bounded).
    sleep(50);
    fail("the job did not end after rank 3 was killed");
}

void first(const std::string &how) {
    int mine[2] = {int(getpid()), int(getppid())};
    std::vector<int> all(size_t(size) * 2);
    MPI_Allgather(mine, 2, MPI_INT, all.data(), 2, MPI_INT, MPI_COMM_WORLD);
    const pid_t rank3 = pid_t(all[6]), daemon1 = pid_t(all[1]);
    // Rank 3 stops its daemon only once ranks 0 and 2 have their answers
    // (through the daemons, with --via-daemon): they tell it by a signal.
    if (rank == 0 || rank == 2) kill(rank3, rank == 0 ? SIGUSR1 : SIGUSR2);
    if (rank == 3) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGUSR2);
        const timespec bound{30, 0};
        for (int told = 0; told < 2;)
            if (sigtimedwait(&set, nullptr, &bound) < 0) {
                if (errno == EAGAIN) fail("ranks 0 and 2 did not answer");
            } else {
                told++;
            }
        kill(getppid(), SIGSTOP);  // its failure stays unseen by its host
        if (how == "signal") raise(SIGKILL);
        std::exit(3);
    }
    if (rank == 0) {
        wait_for([&] { return ended(rank3); });
        qvmp_bug("rank 3 is gone");
    }
    if (rank == 2) {
        // Once the first host's daemon is gone and collected, mpirun has
        // read its end and told this host to stop; only then does this
        // host's daemon go on and find rank 3 ended.
        wait_for([&] { return gone(daemon1); });
        kill(getppid(), SIGCONT);
    }
    sleep(50);
    fail("the job did not end after rank 3 failed");
}

// Rank 3 ends once the others have entered the barrier; the others then wait
// in a receive from it that never completes.
void end_without_mark(const std::string &how) {
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 3) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);  // no core file from SIGABRT
        if (how == "exit") std::_Exit(3);
        raise(how == "abort" ? SIGABRT : how == "term" ? SIGTERM : SIGKILL);
        fail("still running after raising a signal");
    }
    int word = 0;
    MPI_Recv(&word, 1, MPI_INT, 3, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    fail("a message from rank 3, which sent none");
}

} // namespace

int main(int argc, char **argv) {
    // Signals that rank 3 waits for in "first" (blocked in every thread).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (size != 4) fail("needs 4 ranks", size);
    if (mode == "silent" && argc > 2) silent(std::atoi(argv[2]));
    if (mode == "first" && argc > 2) first(argv[2]);
    if (mode == "kill" && argc > 2) end_without_mark(argv[2]);
    fail("usage: hosts_hostile silent N | first exit|signal | kill exit|abort|term|kill");
}
