// The IP ring of a communicator: its hosts' leaders in address order and the
// ranks on the caller's host, kept in an extension slot for companion
// libraries.
#include "qvmp/envreg.h"
#include "qvmp/alloc.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/comm_setup.h"
#include "qvmp/config.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The verbose switch of the printer: -1 until VXMP_VERBOSE_IPRING is read.
int ipring_verbose = -1;

// Adapts the typed free function to the untyped callback that the extension slot takes, dropping
// its int result.
void ipring_slot_dtor(void *ring) { qvmp_comm_ipring_free(static_cast<qvmp_ipring *>(ring)); }

// A linear scan that gives the first match, or -1 when v is absent or n is 0, in which case list
// is not read.
int position(const int *list, int n, int v) {
    for (int i = 0; i < n; i++)
        if (list[i] == v) return i;
    return -1;
}

} // namespace

extern "C" {

// Null is accepted, and so is a half-built ring: create calls this when an allocation failed and
// either array may be null. The communicator's slot is not touched here.
int qvmp_comm_ipring_free(qvmp_ipring *ring) {
    if (!ring) return 0;
    QVMP_FREE(ring->leaders);
    QVMP_FREE(ring->locals);
    QVMP_FREE(ring);
    return 0;
}

int qvmp_isIpRingLeader(int rank, const int *list, int count) {
    if (!list) return 0;
    return position(list, count, rank) >= 0 ? 1 : 0;
}

// A return of 0 does not promise a ring: without a host order or a topology record, *ring_out
// stays null, so callers must test the pointer. On success the slot owns the ring and *ring_out is
// only borrowed; another create on the same communicator frees it.
int qvmp_comm_ipring_create(qvmp_comm *comm, qvmp_ipring **ring_out) {
    if (ring_out) *ring_out = nullptr;
    if (!(comm->flags & QVMP_COMM_HOSTORDER) || !comm->host_order) return 0;
    auto *t = static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, comm));
    if (!t) return 0;

    const int nleaders = t->cur->host.count;
    const int nlocals = t->hostcount[t->myhost];
    // Zeroed memory matters: nleaders and nlocals serve as write indexes in the fill loops below
    // and must start at 0.
    auto *ring = static_cast<qvmp_ipring *>(QVMP_CALLOC(1, sizeof(qvmp_ipring)));
    if (!ring) return QVMP_ERR_MALLOC;
    ring->leaders = static_cast<int *>(QVMP_MALLOC(sizeof(int) * size_t(nleaders)));
    ring->locals = static_cast<int *>(QVMP_MALLOC(sizeof(int) * size_t(nlocals)));
    auto *pairs =
        static_cast<qvmp_hostpair *>(QVMP_MALLOC(sizeof(qvmp_hostpair) * size_t(nleaders)));
    // The scratch array does not belong to the ring, so it is released separately.
    if (!ring->leaders || !ring->locals || !pairs) {
        QVMP_FREE(pairs);
        qvmp_comm_ipring_free(ring);
        return QVMP_ERR_MALLOC;
    }

    for (int i = 0; i < nleaders; i++) {
        int r = t->cur->host.ranks[i];
        // Of the address, only these four bytes reach the comparator; the rank travels along so
        // that it can be recovered after sorting.
        std::memcpy(pairs[i].addr, comm->procs[r]->addr + 12, 4);
        pairs[i].rank = r;
    }
    qvmp_sort(pairs, size_t(nleaders), sizeof(qvmp_hostpair), qvmp_hostpair_cmp);
    for (int i = 0; i < nleaders; i++) ring->leaders[ring->nleaders++] = pairs[i].rank;
    QVMP_FREE(pairs);
    for (int i = 0; i < nlocals; i++) ring->locals[ring->nlocals++] = t->hostranks[t->myhost][i];
    if (ring->nleaders != t->cur->host.count)
        qvmp_bug("qvmp_comm_makeipring(): invalid leader ring count");
    if (ring->nlocals != t->hostcount[t->myhost])
        qvmp_bug("qvmp_comm_makeipring(): invalid local ring count");

    if (ring_out) *ring_out = ring;
    // The slot number is shared by all communicators: the first create registers it together with
    // the destructor, and later ones reuse it.
    if (qvmp_comm_ext_ipring_offset == -1 &&
        qvmp_comm_ext_new(comm, ipring_slot_dtor, &qvmp_comm_ext_ipring_offset) != 0)
        qvmp_bug("qvmp_comm_makeipring(): qvmp_comm_ext_new error");
    // a ring from an earlier call is replaced, not leaked
    qvmp_comm_ipring_free(
        static_cast<qvmp_ipring *>(qvmp_comm_ext_get(qvmp_comm_ext_ipring_offset, comm)));
    if (qvmp_comm_ext_set(qvmp_comm_ext_ipring_offset, comm, ring) != 0) {
        qvmp_comm_ext_ipring_offset = -1;
        qvmp_bug("qvmp_comm_makeipring(): qvmp_comm_ext_set error");
    }

    ring->leader_index = position(ring->leaders, ring->nleaders, comm->rank);
    ring->local_index = position(ring->locals, ring->nlocals, comm->rank);
    ring->leader_position = -1;
    // leader_index counts in address order, leader_position in host_order. With leaders {4, 0, 2}
    // and host_order {0, 1, 2, 3, 4, 5}, rank 4 has index 0, but the scan passes leaders 0 and 2
    // first, giving position 2. Ranks that lead no host keep -1 in both.
    if (ring->leader_index >= 0) {
        int seen = 0;
        for (int i = 0; i < comm->size; i++) {
            int r = comm->host_order[i];
            if (r == comm->rank) {
                ring->leader_position = seen;
                break;
            }
            if (position(ring->leaders, ring->nleaders, r) >= 0) seen++;
        }
    }
    return 0;
}

int qvmp_comm_ipring_print(qvmp_comm *comm) {
    // The setting is reduced to 0 or 1 before it is cached, since a raw negative value would look
    // unread and be fetched on every call.
    if (ipring_verbose < 0) {
        ipring_verbose = qvmp::env::integer(qvmp::env::Var::VXMP_VERBOSE_IPRING) != 0;
    }
    if (!ipring_verbose) return 0;
    const int r = comm->rank;
    // These two lines label the output with the world rank; the ring lines further down use the
    // rank in comm.
    std::printf("IPRING Data for rank [%d] of %d:\n", qvmp_myrank, qvmp_comm_world.size);
    std::printf("\tRank [%d] Current comm rank [%d] of %d\n", qvmp_myrank, r, comm->size);
    auto *ring =
        qvmp_comm_ext_ipring_offset < 0
            ? nullptr
            : static_cast<qvmp_ipring *>(qvmp_comm_ext_get(qvmp_comm_ext_ipring_offset, comm));
    if (!ring) return std::printf("\tring  info not available!");

    std::printf("\tRank [%d] IPRING #leaders = %d, #locals = %d\n", r, ring->nleaders,
                ring->nlocals);
    std::printf("\tRank [%d] IPRING_LEADER_RING: ", r);
    for (int i = 0; i < ring->nleaders; i++) std::printf(" [%d] ", ring->leaders[i]);
    std::printf("\n");
    int e = position(ring->leaders, ring->nleaders, r);
    std::printf("\tRank [%d] Leader Ring rank {%d} of %d\n", r, e, ring->nleaders);
    if (ring->nleaders > 0) {
        int left = -1, right = -1;
        // Neighbours wrap around: in {4, 0, 2}, rank 4 has left 2 and right 0. A sole leader is
        // its own neighbour on both sides, and a rank outside the ring prints -1 twice.
        if (e >= 0) {
            left = ring->leaders[e == 0 ? ring->nleaders - 1 : e - 1];
            right = ring->leaders[e == ring->nleaders - 1 ? 0 : e + 1];
        }
        std::printf("\tRank [%d] Leader Ring: left [%d], right [%d]\n", r, left, right);
    }
    std::printf("\tRank [%d] Local rank {%d} of %d\n", r, position(ring->locals, ring->nlocals, r),
                ring->nlocals);
    std::printf("\tRank [%d] IPRING LOCAL_MAP: ", r);
    for (int i = 0; i < ring->nlocals; i++) std::printf(" [%d] ", ring->locals[i]);
    std::printf("\n");
    std::fflush(stdout);
    // Each verbose print that finds a ring delays its caller by about 50 ms after the flush.
    timespec pause{0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    return 0;
}

} // extern "C"
