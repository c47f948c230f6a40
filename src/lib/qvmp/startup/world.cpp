// World records, the lookup of an entry by world key and the daemon's entry.
#include "qvmp/store/envelope.h"
#include "qvmp/req/transport.h"
#include "qvmp/startup/world.h"

#include "qvmp/alloc.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
// This head is the sentinel of a circular doubly linked list: when the list is empty both links
// point back at the head, so appending and unlinking need no null checks. Until the first
// initialisation next is null, which qvmp_create_world and qvmp_world_findproc test before they
// follow a link.
qvmp_world qvmp_worlds;
int qvmp_nworlds = 0;
qvmp_proc *qvmp_mpidproc = nullptr;
}

namespace {

void list_make_empty() {
    qvmp_worlds = qvmp_world{};
    qvmp_worlds.next = qvmp_worlds.prev = &qvmp_worlds;
    qvmp_nworlds = 0;
}

} // namespace

extern "C" void qvmp_worlds_init(void) { list_make_empty(); }

extern "C" qvmp_world *qvmp_create_world(int32_t key0, int32_t key1, int32_t key2, int32_t key3,
                                          int nprocs) {
    // A negative count would become a huge size_t below; zero is accepted and gives a world
    // without entries.
    if (nprocs < 0) return nullptr;
    if (!qvmp_worlds.next) list_make_empty();
    // The record and its entries share one zeroed block, so the single QVMP_FREE in
    // qvmp_world_free releases both and an entry must never be freed by itself.
    size_t bytes = sizeof(qvmp_world) + size_t(nprocs) * sizeof(qvmp_proc);
    auto *w = static_cast<qvmp_world *>(QVMP_CALLOC(1, bytes));
    if (!w) return nullptr;
    w->entries = reinterpret_cast<qvmp_proc *>(w + 1);
    w->key[0] = key0;
    w->key[1] = key1;
    w->key[2] = key2;
    w->key[3] = key3;
    w->nprocs = nprocs;
    // Append at the tail (the first world makes the list hold only it).
    w->prev = qvmp_worlds.prev;
    w->next = &qvmp_worlds;
    // The old tail is reached through the head's prev, so this must run before that link is
    // overwritten. In an empty list the tail is the head itself, and its next becomes w.
    qvmp_worlds.prev->next = w;
    qvmp_worlds.prev = w;
    qvmp_nworlds++;
    for (int i = 0; i < nprocs; i++) {
        qvmp_proc &p = w->entries[i];
        p.rank = i;
        p.world = w;
        // Zero from the allocation would be a valid descriptor, so "no socket" has to be set
        // explicitly.
        p.sock = -1;
        p.nenv = -1;
    }
    return w;
}

extern "C" qvmp_proc *qvmp_world_findproc(int32_t key0, int32_t key1, int32_t key2, int32_t key3,
                                           int nprocs, int rank, int32_t pidlo, int32_t pidhi) {
    if (!qvmp_worlds.next) return nullptr;
    // Both halves pass through uint32_t so that a negative pidlo cannot sign-extend over the high
    // half: pidhi 1 and pidlo -1 give 0x1FFFFFFFF.
    int64_t pid = int64_t((uint64_t(uint32_t(pidhi)) << 32) | uint32_t(pidlo));
    for (qvmp_world *w = qvmp_worlds.next; w != &qvmp_worlds; w = w->next) {
        if (w->key[0] != key0 || w->key[1] != key1 || w->key[2] != key2 || w->key[3] != key3 ||
            w->nprocs != nprocs)
            continue;
        if (rank < 0 || rank >= w->nprocs) continue; // a rank outside the world matches nothing
        qvmp_proc *p = &w->entries[rank];
        // The pid decides only for a connected entry; an unconnected one matches by key, size and
        // rank alone. A pid mismatch moves on to later worlds with the same key.
        if (!qvmp::link::connected(p) || p->pid == pid) return p;
    }
    return nullptr;
}

extern "C" void qvmp_world_free(qvmp_world *w) {
    if (!w) return;
    // Stored envelopes point at these entries through env_proc, so they must leave the store
    // before the block is freed.
    for (int i = 0; i < w->nprocs; i++)
        if (w->entries[i].p_nbufenv != 0) qvmp_bufrem_proc(&w->entries[i]);
    if (--qvmp_nworlds == 0) {
        list_make_empty();
    } else {
        w->prev->next = w->next;
        w->next->prev = w->prev;
    }
    QVMP_FREE(w);
}

// Connection state is reset first, then the identity is read from the record r. Without
// private_segments the entry's shmid is left as it was.
void qvmp_proc_fill(qvmp_proc *p, qvmp_world *w, const void *r, int nenv, bool sharing_none,
                    bool private_segments) {
    using namespace qvmp::ctl;
    p->sock = -1;
    p->outbox = p->inbox = nullptr;
    p->sendowner = nullptr;
    p->refcount = 0;
    p->flags = 0;
    p->sendseq = p->recvseq = p->nsend = p->nrecv = p->ncredit = p->nfragin = 0;
    p->tcp_rbody = nullptr;
    p->tcp_rcount = 0;
    p->tcp_rreq = nullptr;
    p->tcp_rseq = 0;
    p->tcp_ssent = 0;
    p->sockring = nullptr;
    p->world = w;
    p->nenv = nenv;
    p->rdma_bytes[0] = p->rdma_bytes[1] = 1;
    p->rank = get32(r, P_RANK);
    p->pid = get64(r, P_PROCID);
    std::memcpy(p->addr, static_cast<const char *>(r) + P_ADDR, sizeof p->addr);
    p->hosttag = get32(r, P_HOSTTAG);
    p->locality = get32(r, P_LOCALITY);
    p->hostid = get32(r, P_HOSTID);
    // With sharing_none ranks 0 and 1 on host id 5 get domains 0 and 1; otherwise both get 5.
    p->shmdomain = sharing_none ? p->rank : p->hostid;
    p->impihost = get32(r, P_IMPI_HOST);
    p->impiclient = get32(r, P_IMPI_CLIENT);
    p->port = get32(r, P_PORT);
    p->icbits = get32(r, P_ICBITS);
    p->features = get32(r, P_FEATURES);
    if (private_segments) p->shmid = get32(r, P_SHMID);
}

// The entry is published in qvmp_mpidproc only after it is filled and the transport has set it up,
// and a repeated call returns 0 without allocating.
int qvmp_create_mpidproc_from(const void *h) {
    using namespace qvmp::ctl;
    if (qvmp_mpidproc) return 0;
    auto *p = static_cast<qvmp_proc *>(QVMP_CALLOC(1, sizeof(qvmp_proc)));
    if (!p) return QVMP_ERR_MALLOC;
    p->refcount = -1;
    p->world = nullptr;
    p->rank = -1;
    p->sock = -1;
    p->nenv = -1;
    p->hostid = -1;
    p->impiclient = -1;
    p->features = -1;
    p->pid = get32(h, H_PID);
    std::memcpy(p->addr, static_cast<const char *>(h) + H_ADDR, sizeof p->addr);
    p->hosttag = get32(h, H_TAG);
    p->impihost = get32(h, H_IMPI_HOST);
    p->port = get32(h, H_PORT);
    p->locality = get32(h, H_LOCALITY);
    qvmp_transport_daemon_entry(p);
    qvmp_mpidproc = p;
    return 0;
}

extern "C" int qvmp_create_mpidproc(void) {
    if (qvmp_mpidproc) return 0;
    if (!qvmp_shmem.hosts) return QVMP_ERR_INTERN;
    return qvmp_create_mpidproc_from(qvmp_shmem.hosts);
}
