// Client-master helpers: the ranks of a communicator grouped by the client id
// of their processes, each client led by its lowest rank (its master).  The
// point-to-point collectives route traffic between clients through the
// masters.  A job has one client, where rank 0 is the only master; the
// helpers still answer for several.
#include "qvmp/alloc.h"
#include "qvmp/coll_shm.h"
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/util.h"

namespace {

bool in_comm(int rank, MPI_Comm comm) { return comm && rank >= 0 && rank < comm->size; }

int client_of(MPI_Comm comm, int rank) {
    const qvmp_proc *p = comm->procs ? comm->procs[rank] : nullptr;
    return p ? p->impiclient : 0;
}

// The lowest rank with the client of rank.
int master_of(MPI_Comm comm, int rank) {
    const int c = client_of(comm, rank);
    for (int a = 0; a < rank; a++)
        if (client_of(comm, a) == c) return a;
    return rank;
}

bool master(MPI_Comm comm, int rank) { return master_of(comm, rank) == rank; }

// The num-th master counting from 0, or -1.
int nth_master(MPI_Comm comm, int num) {
    if (num < 0) return -1;
    for (int a = 0; a < comm->size; a++)
        if (master(comm, a) && num-- == 0) return a;
    return -1;
}

// Masters below rank.
int masters_below(MPI_Comm comm, int rank) {
    int k = 0;
    for (int a = 0; a < rank; a++)
        if (master(comm, a)) k++;
    return k;
}

int members_of_client(MPI_Comm comm, int c) {
    int k = 0;
    for (int a = 0; a < comm->size; a++)
        if (client_of(comm, a) == c) k++;
    return k;
}

} // namespace

namespace qvmp {

int is_master(int rank, MPI_Comm comm) {
    if (!in_comm(rank, comm)) {
        qvmp_printf("is_master: Rank %d is not in comm", rank);
        return 0;
    }
    return master(comm, rank);
}

int are_local(int a, int b, MPI_Comm comm) {
    if (!in_comm(a, comm) || !in_comm(b, comm)) {
        qvmp_printf("are_local: Rank %d is not in comm", in_comm(a, comm) ? b : a);
        return 0;
    }
    return client_of(comm, a) == client_of(comm, b);
}

int master_num(int rank, MPI_Comm comm) {
    if (!in_comm(rank, comm)) {
        qvmp_printf("master_num: Rank %d is not in comm", rank);
        return -1;
    }
    if (!master(comm, rank)) {
        qvmp_printf("master_num: Rank %d is not a master", rank);
        return -1;
    }
    return masters_below(comm, rank);
}

int master_rank(int num, MPI_Comm comm) {
    int r = comm ? nth_master(comm, num) : -1;
    if (r < 0) qvmp_printf("master_rank: Can't find the rank for num %d", num);
    return r;
}

int local_master_num(int rank, MPI_Comm comm) {
    if (!in_comm(rank, comm)) {
        qvmp_printf("local_master_num: Rank %d is not in comm", rank);
        return -1;
    }
    return masters_below(comm, master_of(comm, rank));
}

int local_master_rank(int rank, MPI_Comm comm) {
    if (!in_comm(rank, comm)) {
        qvmp_printf("local_master_rank: Rank %d is not in comm", rank);
        return -1;
    }
    return master_of(comm, rank);
}

int num_masters(MPI_Comm comm) {
    int k = 0;
    for (int a = 0; comm && a < comm->size; a++)
        if (master(comm, a)) k++;
    if (k == 0) qvmp_bug("num_masters: Number of masters is 0");
    return k;
}

int num_master_locals(int num, MPI_Comm comm) {
    int m = comm ? nth_master(comm, num) : -1;
    return m < 0 ? -1 : members_of_client(comm, client_of(comm, m));
}

int num_local_to_rank(int rank, MPI_Comm comm) {
    if (!in_comm(rank, comm)) {
        qvmp_printf("num_local_to_rank: Rank %d is not in comm", rank);
        return -1;
    }
    return members_of_client(comm, client_of(comm, rank));
}

int *locals_to_master(int num, MPI_Comm comm) {
    int m = comm ? nth_master(comm, num) : -1;
    if (m < 0) return nullptr;
    const int c = client_of(comm, m);
    auto *list = static_cast<int *>(QVMP_MALLOC(sizeof(int) * size_t(members_of_client(comm, c))));
    if (!list) {
        qvmp_printf("locals_to_master: QVMP_MALLOC failed");
        return nullptr;
    }
    // the master is the client's lowest rank, so ascending order puts it first
    int k = 0;
    for (int a = 0; a < comm->size; a++)
        if (client_of(comm, a) == c) list[k++] = a;
    return list;
}

} // namespace qvmp
