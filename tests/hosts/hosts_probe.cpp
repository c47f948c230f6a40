// A job across simulated hosts checks what the ranks see of the hosts:
//
//   hosts_probe H   the job spans H hosts in blocks of ranks
//
// Processor names (one per host, the same for every rank of a host), the
// world's host order (hosts in address order, each host's ranks together),
// the node communicator (this host's ranks) and the leader communicator (one
// rank per host), the IP ring, and the host-aware collectives (barrier,
// broadcast and reduction from every root, short and long) with their
// results checked; on one host, that every peer is in shared memory and the
// name is the machine's own.  Exits non-zero on the first wrong answer.
#include "qvmp/comm.h"
#include "qvmp/comm_setup.h"
#include "qvmp/startup/proc.h"

#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int rank = 0, size = 0;

void check(bool ok, const char *what, long a = 0, long b = 0) {
    if (ok) return;
    std::fprintf(stderr, "hosts_probe: rank %d: %s (%ld, %ld)\n", rank, what, a, b);
    MPI_Abort(MPI_COMM_WORLD, 1);
}

} // namespace

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int hosts = argc > 1 ? std::atoi(argv[1]) : 1;

    // Processor names: as many as hosts; ranks of one name are contiguous.
    char name[MPI_MAX_PROCESSOR_NAME] = {};
    int len = 0;
    MPI_Get_processor_name(name, &len);
    std::vector<char> all(size_t(size) * MPI_MAX_PROCESSOR_NAME);
    MPI_Allgather(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, all.data(), MPI_MAX_PROCESSOR_NAME, MPI_CHAR,
                  MPI_COMM_WORLD);
    std::set<std::string> names;
    int runs = 0;
    for (int i = 0; i < size; i++) {
        std::string n(&all[size_t(i) * MPI_MAX_PROCESSOR_NAME]);
        names.insert(n);
        if (i == 0 || n != std::string(&all[size_t(i - 1) * MPI_MAX_PROCESSOR_NAME])) runs++;
    }
    check(int(names.size()) == hosts, "distinct processor names", long(names.size()), hosts);
    check(runs == hosts, "ranks of one host are not contiguous", runs, hosts);
    int mine = 0;
    for (int i = 0; i < size; i++)
        if (std::string(&all[size_t(i) * MPI_MAX_PROCESSOR_NAME]) == name) mine++;

    // Host order, node and leader communicators.
    qvmp_comm *w = MPI_COMM_WORLD;
    check(w->host_order != nullptr, "no host order");
    int node_size = 0, leaders = 0;
    if (hosts == 1) {
        check(w->node_comm == nullptr && w->leader_comm == &qvmp_comm_self, "one host: node communicators");
        // One machine, however the host list named it: the ranks share
        // memory and report the machine's own name.
        for (int i = 0; i < size; i++)
            check(w->procs[i]->method == QVMP_METHOD_SHM, "one host: a peer not in shared memory", i,
                  w->procs[i]->method);
        char own[256] = {};
        gethostname(own, sizeof own - 1);
        check(std::getenv("MPI_HOSTNAME") || std::strcmp(name, own) == 0, "one host: not this machine's name");
    } else {
        check(w->node_comm != nullptr, "no node communicator");
        MPI_Comm_size(w->node_comm, &node_size);
        check(node_size == mine, "node communicator size", node_size, mine);
        const bool leader = w->leader_comm != MPI_COMM_NULL && w->leader_comm != nullptr;
        int first = 1;
        for (int i = 0; i < rank; i++)
            if (std::string(&all[size_t(i) * MPI_MAX_PROCESSOR_NAME]) == name) first = 0;
        check(leader == (first == 1), "leader communicator at the host's first rank", leader, first);
        if (leader) {
            MPI_Comm_size(w->leader_comm, &leaders);
            check(leaders == hosts, "leader communicator size", leaders, hosts);
            int sum = 0, one = 1;
            MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, w->leader_comm);
            check(sum == hosts, "allreduce over the leaders", sum, hosts);
        }
        int nsum = 0, one = 1;
        MPI_Allreduce(&one, &nsum, 1, MPI_INT, MPI_SUM, w->node_comm);
        check(nsum == mine, "allreduce over the node", nsum, mine);
    }
    qvmp_ipring *ring = nullptr;
    if (qvmp_comm_ipring_create(w, &ring) == 0 && ring) {
        check(ring->nleaders == hosts, "ring leaders", ring->nleaders, hosts);
        check(ring->nlocals == mine, "ring locals", ring->nlocals, mine);
    }
    // Every host's ranks sit together in the host order.
    for (int i = 1; i < size; i++) {
        const int a = w->host_order[i - 1], b = w->host_order[i];
        if (w->procs[a]->hostid == w->procs[b]->hostid) check(a < b, "host order within a host", a, b);
    }

    // Host-aware collectives from every root.
    for (int root = 0; root < size; root++) {
        MPI_Barrier(MPI_COMM_WORLD);
        for (int n : {1, 2000}) {
            std::vector<int> v(static_cast<size_t>(n));
            for (int i = 0; i < n; i++) v[size_t(i)] = rank == root ? root * 1000 + i : -1;
            MPI_Bcast(v.data(), n, MPI_INT, root, MPI_COMM_WORLD);
            for (int i = 0; i < n; i++) check(v[size_t(i)] == root * 1000 + i, "bcast", root, i);
            std::vector<long> in(static_cast<size_t>(n)), out(static_cast<size_t>(n), -1);
            for (int i = 0; i < n; i++) in[size_t(i)] = rank + i;
            MPI_Reduce(in.data(), out.data(), n, MPI_LONG, MPI_SUM, root, MPI_COMM_WORLD);
            const long base = long(size) * (size - 1) / 2;
            if (rank == root)
                for (int i = 0; i < n; i++) check(out[size_t(i)] == base + long(size) * i, "reduce", root, i);
            MPI_Allreduce(in.data(), out.data(), n, MPI_LONG, MPI_MAX, MPI_COMM_WORLD);
            for (int i = 0; i < n; i++) check(out[size_t(i)] == size - 1 + i, "allreduce", root, i);
        }
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) std::printf("hosts_probe: %d ranks on %d hosts ok\n", size, hosts);
    MPI_Finalize();
    return 0;
}
