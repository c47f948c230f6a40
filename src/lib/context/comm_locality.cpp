// Where a communicator's processes run: the all-shared-memory bit and the
// host order (ranks sorted by their host's IPv4 address, then by rank).
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/comm_setup.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/transport.h"
#include "qvmp/util.h"

#include <cstring>

extern "C" {

int qvmp_hostpair_cmp(const void *a, const void *b) {
    const auto *x = static_cast<const qvmp_hostpair *>(a);
    const auto *y = static_cast<const qvmp_hostpair *>(b);
    for (int i = 0; i < 4; i++)
        if (x->addr[i] != y->addr[i]) return x->addr[i] < y->addr[i] ? -1 : 1;
    return x->rank < y->rank ? -1 : x->rank > y->rank;
}

int qvmp_comm_locality(qvmp_comm *comm) {
    bool allshm = comm->size > 0;
    for (int r = 0; r < comm->size; r++)
        if (!qvmp::link::shm(comm->procs[r])) allshm = false;
    if (allshm) comm->flags |= QVMP_COMM_ALLSHM;
    if (comm->flags & QVMP_COMM_INTER) return 0;
    if (comm->size < 1 || comm->rank < 0 || comm->rank >= comm->size) return 0;

    // Members of another job (after connect or spawn) leave the communicator
    // without a host order.
    const qvmp_world *mine = comm->procs[comm->rank] ? comm->procs[comm->rank]->world : nullptr;
    auto *pairs =
        static_cast<qvmp_hostpair *>(QVMP_MALLOC(sizeof(qvmp_hostpair) * size_t(comm->size)));
    if (!pairs) return QVMP_ERR_MALLOC;
    for (int r = 0; r < comm->size; r++) {
        const qvmp_proc *p = comm->procs[r];
        if (!p || p->world != mine) {
            QVMP_FREE(pairs);
            return 0;
        }
        std::memcpy(pairs[r].addr, p->addr + 12, 4);
        pairs[r].rank = r;
    }
    qvmp_sort(pairs, size_t(comm->size), sizeof(qvmp_hostpair), qvmp_hostpair_cmp);

    int *order = static_cast<int *>(QVMP_MALLOC(sizeof(int) * size_t(comm->size)));
    if (!order) {
        QVMP_FREE(pairs);
        return QVMP_ERR_MALLOC;
    }
    for (int i = 0; i < comm->size; i++) {
        order[i] = pairs[i].rank;
        if (order[i] == comm->rank) comm->host_index = i;
    }
    QVMP_FREE(pairs);
    QVMP_FREE(comm->host_order); // a second computation replaces the first
    comm->host_order = order;
    comm->flags |= QVMP_COMM_HOSTORDER;
    return 0;
}

} // extern "C"
