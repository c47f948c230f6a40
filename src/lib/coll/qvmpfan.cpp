// Fan-in and fan-out steps over the trees of a communicator's collective
// topology.  Within a host a step is a flag-word store or wait, the data
// staying in the members' collective areas; between hosts it is a message
// tagged with the routine in progress.
#include "qvmp/alloc.h"
#include "qvmp/coll_shm.h"
#include "qvmp/coll_shm_util.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/mt.h"
#include "qvmp/op.h"
#include "qvmp/pack.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_combine.h"
#include "qvmp/req/progress.h"
#include "qvmp/routines.h"
#include "qvmp/shm.h"
#include "qvmp/state.h"
#include "qvmp/req/waitpolicy.h"
#include "qvmp/shm/wake.h"
#include "qvmp/startup/world.h"
#include "qvmp_codes.h"

#include <cstring>
#include <sys/single_threaded.h>
#include <utility>

namespace qvmp::collshm {

char *area_of(MPI_Comm comm, int rank) {
    if (!comm || rank < 0 || rank >= comm->size || !comm->procs) return nullptr;
    if (const qvmp_colltopo *t = topo_of(comm); t && t->areas && t->areas[rank]) return t->areas[rank];
    if (!qvmp_colldata) return nullptr;
    const qvmp_proc *p = comm->procs[rank];
    const qvmp_proc *own = comm->procs[comm->rank];
    // qvmp_colldata is indexed by world rank of the own job
    if (!p || !own || p->world != own->world || p->rank < 0 || p->rank >= qvmp_comm_world.size)
        return nullptr;
    return static_cast<char *>(qvmp_colldata[p->rank]);
}

namespace {
// A flag wait of a member's word, at the pace of the wait policy.
struct FlagWait {
    const int32_t *word;
    int32_t value;
    bool at_least; // a count that has reached value, rather than value itself
    bool holds() const {
        const int32_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        return at_least ? count_reached(v, value) : v == value;
    }
    // The word a parked wait looks at once more before it sleeps: none for a
    // count, which wakes at the latest after the longest park.
    const int32_t *park_word() const { return at_least ? nullptr : word; }
};
int poll_flag(void *arg, int *done) {
    auto *w = static_cast<FlagWait *>(arg);
    if (w->holds()) {
        *done = 1;
        return 0;
    }
    if (int rc = qvmp::wait::keep_moving()) return rc;
    *done = w->holds();
    return 0;
}

// The wait of a thread among others at level 3: the global lock is given up
// whenever it gives way.
int wait_shared(const FlagWait &w) {
    return qvmp_mt_poll(poll_flag, const_cast<FlagWait *>(&w), w.park_word(), w.value);
}

// The wait of a thread alone in its process, by the wait policy: it spins
// holding the global lock, which nobody else could want.
int wait_alone(const FlagWait &w) {
    return qvmp::wait::until([&w] { return w.holds(); }, qvmp::wait::Lock::keep, w.park_word(),
                             w.value);
}
} // namespace

int wait_flag(const int32_t *word, int32_t value, int dim) {
    int rc = 0;
    if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != value) {
        // A thread alone in its process (the C library's __libc_single_threaded
        // turns false before a second thread exists) waits as a process below
        // level 3 does: nobody could take the global lock it would give up, and
        // only this thread, busy here, could start one that would want it.  So
        // the default level and the single level take one road.
        if (qvmp_threadlevel != MPI_THREAD_MULTIPLE || __libc_single_threaded) {
            int64_t spin = qvmp_spin_period();
            if (spin > 0) spin *= dim > 1 ? dim : 1;
            rc = qvmp_waitflag(word, value, spin < 0 ? 0 : spin);
        } else {
            rc = wait_shared(FlagWait{word, value, false});
        }
    }
    full_barrier();
    return rc;
}

int wait_reached(const int32_t *word, int32_t value) {
    const FlagWait w{word, value, true};
    int rc = 0;
    if (!w.holds()) rc = qvmp_threadlevel == MPI_THREAD_MULTIPLE && !__libc_single_threaded ? wait_shared(w) : wait_alone(w);
    full_barrier();
    return rc;
}

namespace {
// The host-level steps under way and the spin period before the first.
int host_spins = 0;
int64_t host_spin_saved = 0;
} // namespace

HostSpin::HostSpin(bool active) : active_(active && qvmp_flags.spin_ticks > 0) {
    if (!active_ || host_spins++ > 0) return;
    host_spin_saved = qvmp_flags.spin_ticks;
    int64_t rate = qvmp_clockrate > 0 ? qvmp_clockrate : qvmp_get_clockrate();
    qvmp_flags.spin_ticks = rate / 1000 * 10000;
}

HostSpin::~HostSpin() {
    if (active_ && --host_spins == 0) qvmp_flags.spin_ticks = host_spin_saved;
}

int routine_tag() { return qvmp_current_routine >= 0 ? qvmp_current_routine : 0; }

int pack_size(long count, MPI_Datatype type, MPI_Comm comm, long *size) {
    *size = 0;
    return TMPI_LONG_Pack_size(count, type, comm, size);
}

void free_requests(MPI_Request *reqs, int n) {
    for (int i = 0; i < n; i++)
        if (reqs[i] != MPI_REQUEST_NULL) TMPI_Request_free(&reqs[i]);
}

} // namespace qvmp::collshm

using namespace qvmp::collshm;

namespace {

const qvmp_hcube *level_of(const qvmp_colltopo *t, int level) {
    switch (level) {
    case QVMP_LEVEL_LOCAL:
        return &t->cur->local;
    case QVMP_LEVEL_NODE:
        return &t->cur->node;
    case QVMP_LEVEL_HOST:
        return &t->cur->host;
    case QVMP_LEVEL_FLAT:
        return &t->flat;
    default:
        return nullptr;
    }
}

const qvmp_hcube *layout_level(const qvmp_colllayout *l, int level) {
    return level == QVMP_LEVEL_LOCAL ? &l->local : level == QVMP_LEVEL_NODE ? &l->node : &l->host;
}

bool takes_part(const qvmp_hcube *h) { return h->count > 1 && h->myidx >= 0 && h->myidx < h->count; }

int parent_of(const qvmp_hcube *h) {
    return h->myidx > 0 ? h->ranks[h->myidx & (h->myidx - 1)] : -1;
}

// Children in order of increasing k: positions myidx + 2^k below count.
template <typename F> int for_children_up(const qvmp_hcube *h, F f) {
    for (int k = 0; k < h->mylevel && k < 30; k++) {
        long idx = long(h->myidx) + (1L << k);
        if (idx >= h->count) break;
        if (int rc = f(h->ranks[idx])) return rc;
    }
    return 0;
}

// Children from the highest k down to 0.
template <typename F> int for_children_down(const qvmp_hcube *h, F f) {
    for (int k = (h->mylevel < 30 ? h->mylevel : 30) - 1; k >= 0; k--) {
        long idx = long(h->myidx) + (1L << k);
        if (idx >= h->count) continue;
        if (int rc = f(h->ranks[idx])) return rc;
    }
    return 0;
}

int32_t *word_of(const qvmp_colltopo *t, int rank, int column) {
    return t->flagwords[rank] + (column ? 1 : 0);
}

// Stores a flag that member waiter waits for, and wakes it if it parked.
void signal_flag(MPI_Comm comm, int32_t *word, int32_t value, int waiter) {
    store_flag(word, value);
    qvmp::wake::nudge(comm->procs[waiter]);
}

// A nonblocking operation waited for; in high-availability mode a failed
// wait cancels the request first, and every failed wait frees it.
int wait_or_drop(MPI_Request *req) {
    MPI_Status st;
    int rc = TMPI_Wait(req, &st);
    if (rc != 0 && *req != MPI_REQUEST_NULL) {
        if (qvmp_hamode) TMPI_Cancel(req);
        TMPI_Request_free(req);
    }
    return rc;
}

int fanin_level(const qvmp_hcube *h, MPI_Comm comm, int tag) {
    if (!takes_part(h)) return 0;
    int rc = for_children_up(h, [&](int child) {
        MPI_Request r = MPI_REQUEST_NULL;
        if (int e = TMPI_Irecv(nullptr, 0, MPI_CHAR, child, tag, comm, &r)) return e;
        return wait_or_drop(&r);
    });
    if (rc) return rc;
    int parent = parent_of(h);
    if (parent < 0) return 0;
    MPI_Request r = MPI_REQUEST_NULL;
    if (int e = TMPI_Isend(nullptr, 0, MPI_CHAR, parent, tag, comm, &r)) return e;
    return wait_or_drop(&r);
}

int fanout_level(const qvmp_hcube *h, MPI_Comm comm, void *buf, long count, MPI_Datatype type,
                 int tag) {
    if (!takes_part(h)) return 0;
    int parent = parent_of(h);
    if (parent >= 0) {
        MPI_Request r = MPI_REQUEST_NULL;
        if (int e = TMPI_LONG_Irecv(buf, count, type, parent, tag, comm, &r)) return e;
        if (int e = wait_or_drop(&r)) return e;
    }
    return for_children_down(h, [&](int child) {
        MPI_Request r = MPI_REQUEST_NULL;
        if (int e = TMPI_LONG_Isend(buf, count, type, child, tag, comm, &r)) return e;
        return wait_or_drop(&r);
    });
}

int exchange_leaders(int tag, MPI_Comm comm, int peer) {
    MPI_Request r[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    MPI_Status st[2];
    if (int e = TMPI_Isend(nullptr, 0, MPI_CHAR, peer, tag, comm, &r[0])) return e;
    if (int e = TMPI_Irecv(nullptr, 0, MPI_CHAR, peer, tag, comm, &r[1])) {
        TMPI_Request_free(&r[0]);
        return e;
    }
    int rc = TMPI_Waitall(2, r, st);
    if (rc != 0) {
        for (MPI_Request &q : r) {
            if (q == MPI_REQUEST_NULL) continue;
            if (qvmp_hamode) TMPI_Cancel(&q);
            TMPI_Request_free(&q);
        }
    }
    return rc;
}

} // namespace

extern "C" {

int qvmp_fanin_sync(MPI_Comm comm, int level, int column) {
    qvmp_colltopo *t = topo_of(comm);
    if (!t) return 0;
    if (level < QVMP_LEVEL_LOCAL || level > QVMP_LEVEL_HOST) return QVMP_ERR_INTERN;
    const int seq = ++t->seq;
    const qvmp_hcube *h = level_of(t, level);
    if (!takes_part(h)) return 0;
    const int me = comm->rank, tag = routine_tag();
    HostSpin spin(level == QVMP_LEVEL_HOST);
    int rc = for_children_up(h, [&](int child) {
        if (level == QVMP_LEVEL_HOST || !flag_peer(t, me, child)) {
            MPI_Status st;
            return TMPI_Recv(nullptr, 0, MPI_CHAR, child, tag, comm, &st);
        }
        return wait_flag(word_of(t, child, column), seq, t->dim);
    });
    if (rc) return rc;
    int parent = parent_of(h);
    if (parent < 0) return 0;
    if (level == QVMP_LEVEL_HOST || !flag_peer(t, me, parent))
        return TMPI_Send(nullptr, 0, MPI_CHAR, parent, tag, comm);
    if (column == 0)
        if (int rc = claim_word(t)) return rc;
    signal_flag(comm, word_of(t, me, column), seq, parent);
    return 0;
}

int qvmp_fanout_sync(MPI_Comm comm, int level, int column, void *buffer, long count,
                     MPI_Datatype type, int use_flags) {
    qvmp_colltopo *t = topo_of(comm);
    if (!t) return 0;
    if (level < QVMP_LEVEL_LOCAL || level > QVMP_LEVEL_FLAT) return QVMP_ERR_INTERN;
    const int me = comm->rank;
    HostSpin spin(level == QVMP_LEVEL_HOST);

    // Leader hand-over: when the host's leader changes after a fan-out that
    // left column 1 waiting for acknowledgements, the new leader waits for
    // the old one, which signals only once its host has acknowledged.
    const int h = t->cur->node.ranks[0];
    if (h != t->leader) {
        const int old = t->leader;
        t->leader = h;
        if (column == 1 && t->lastcol == 1) {
            const int seq = ++t->seq;
            if (me == old) {
                if (t->flagwords[me]) signal_flag(comm, word_of(t, me, 1), seq, h);
            } else if (t->cur->node.myidx == 0 && old >= 0 && old < comm->size &&
                       t->flagwords[old]) {
                if (int rc = wait_flag(word_of(t, old, 1), seq, t->dim)) return rc;
            }
        }
    }

    const int seq = ++t->seq;
    if (level == QVMP_LEVEL_FLAT || level == QVMP_LEVEL_LOCAL) t->lastcol = column;
    const qvmp_hcube *lv = level_of(t, level);
    if (!takes_part(lv)) return 0;
    const int tag = routine_tag();

    const int parent = parent_of(lv);
    if (parent >= 0) {
        if (level != QVMP_LEVEL_HOST && use_flags && flag_peer(t, me, parent)) {
            if (int rc = wait_flag(word_of(t, me, column), seq, t->dim)) return rc;
        } else {
            MPI_Status st;
            if (int rc = TMPI_LONG_Recv(buffer, count, type, parent, tag, comm, &st)) return rc;
        }
    }
    return for_children_down(lv, [&](int child) {
        if (level != QVMP_LEVEL_HOST && use_flags && flag_peer(t, me, child)) {
            signal_flag(comm, word_of(t, child, column), seq, child);
            return 0;
        }
        return TMPI_LONG_Send(buffer, count, type, child, tag, comm);
    });
}

int qvmp_fanin_reduce(MPI_Comm comm, int level, MPI_Datatype type, long count, long bytes,
                      MPI_Op op, const void *sendbuf, void **pbuf, void **ptmp, int *phave) {
    qvmp_colltopo *t = topo_of(comm);
    if (!t) return QVMP_ERR_INTERN;
    if (level < QVMP_LEVEL_LOCAL || level > QVMP_LEVEL_FLAT || !op) return QVMP_ERR_INTERN;
    const int seq = ++t->seq;
    const qvmp_hcube *h = level_of(t, level);
    if (!takes_part(h)) return 0;
    const int me = comm->rank, tag = routine_tag();
    const bool commute = (op->flags & QVMP_OP_COMMUTE) != 0;
    const bool is_contig = contig(type);
    const bool shm_size = bytes <= QVMP_SHM_LIMIT;
    HostSpin spin(level == QVMP_LEVEL_HOST);
    // The host level always crosses hosts; elsewhere a member of the host
    // with flag blocks is reached through the shared areas.
    auto via_shm = [&](int peer) {
        return level != QVMP_LEVEL_HOST && shm_size && flag_peer(t, me, peer);
    };
    // A short contribution from an RDMA peer is combined into the
    // accumulator by the transport as it arrives.
    auto in_transport = [&](int peer) {
        return commute && qvmp_rdma_may_combine(comm, peer, bytes, type, op);
    };

    bool read_shared = false; // a child's word and area were read
    int rc = for_children_up(h, [&](int child) -> int {
        if (commute && !*phave) {
            if (int e = qvmp_sbuf2rbuf(sendbuf, count, type, *ptmp, count, type)) return e;
            *phave = 1;
        }
        const char *shared = nullptr; // the child's contribution in its area
        if (via_shm(child)) {
            if (int e = wait_flag(word_of(t, child, 0), seq, t->dim)) return e;
            read_shared = true;
            const char *area = area_of(comm, child);
            if (!area || !in_area(0, bytes)) return QVMP_ERR_INTERN;
            if (is_contig && commute) {
                shared = area;
            } else {
                long pos = 0;
                if (int e = TMPI_LONG_Unpack(area, bytes, &pos, *pbuf, count, type, comm)) return e;
            }
        } else if (in_transport(child)) {
            return qvmp_rdma_combine_recv(*ptmp, count, type, op, child, tag, comm);
        } else {
            MPI_Status st;
            if (int e = TMPI_LONG_Recv(*pbuf, count, type, child, tag, comm, &st)) return e;
        }
        if (commute) {
            void *in = shared ? const_cast<char *>(shared) : *pbuf;
            return qvmp_op_apply(op, in, *ptmp, count, type);
        }
        // non-commutative: mine (accumulated so far) on the left, the child's
        // subtree on the right, the result becoming the accumulator
        const void *left = *phave ? *ptmp : sendbuf;
        if (int e = qvmp_op_apply(op, const_cast<void *>(left), *pbuf, count, type)) return e;
        *phave = 1;
        std::swap(*pbuf, *ptmp);
        return 0;
    });
    if (rc) return rc;
    if (read_shared) {
        // Every read of the children's words and areas is done before the
        // count: a child may then write them again.
        __atomic_store_n(t->flagwords[me] + QVMP_FLAGBLOCK_TAKEN, seq, __ATOMIC_RELEASE);
        for_children_up(h, [&](int child) {
            if (via_shm(child)) qvmp::wake::nudge(comm->procs[child]);
            return 0;
        });
    }

    const int parent = parent_of(h);
    if (parent < 0) return 0;
    const void *result = *phave ? *ptmp : sendbuf;
    if (via_shm(parent)) {
        char *own = area_of(comm, me);
        if (!own || !in_area(0, bytes)) return QVMP_ERR_INTERN;
        if (!(is_contig && *phave && commute && result == own)) {
            long pos = 0;
            if (int e = TMPI_LONG_Pack(result, count, type, own, bytes, &pos, comm)) return e;
        }
        if (int e = claim_word(t)) return e;
        signal_flag(comm, word_of(t, me, 0), seq, parent);
        // the caller returns at once; its next writer of the word or the
        // area waits for the parent's count instead
        hand_up(t, me, t->flagwords[parent] + QVMP_FLAGBLOCK_TAKEN, seq);
        return 0;
    }
    return TMPI_LONG_Send(result, count, type, parent, tag, comm);
}

int qvmp_fanout_bcast(MPI_Comm comm, int level, void *buffer, long count, MPI_Datatype type) {
    qvmp_colltopo *t = topo_of(comm);
    if (!t || level < QVMP_LEVEL_LOCAL || level > QVMP_LEVEL_HOST) return 0;
    return fanout_level(level_of(t, level), comm, buffer, count, type, routine_tag());
}

int qvmp_fanin_all(int root, MPI_Comm comm, int tag) {
    qvmp_colltopo *t = topo_of(comm);
    if (!t) return 0;
    if (root < 0 || root >= comm->size) return QVMP_ERR_ROOT;
    const qvmp_colllayout *l = qvmp_colltopo_layout(t, root);
    for (int level = QVMP_LEVEL_LOCAL; level <= QVMP_LEVEL_HOST; level++)
        if (int rc = fanin_level(layout_level(l, level), comm, tag)) return rc;
    return 0;
}

int qvmp_fanout_all(void *buffer, long count, MPI_Datatype type, int root, MPI_Comm comm,
                    int tag) {
    qvmp_colltopo *t = topo_of(comm);
    if (!t) return 0;
    if (root < 0 || root >= comm->size) return QVMP_ERR_ROOT;
    const qvmp_colllayout *l = qvmp_colltopo_layout(t, root);
    for (int level = QVMP_LEVEL_HOST; level >= QVMP_LEVEL_LOCAL; level--)
        if (int rc = fanout_level(layout_level(l, level), comm, buffer, count, type, tag))
            return rc;
    return 0;
}

int qvmp_fan_barrier(MPI_Comm comm, int tag) {
    if (!comm) return QVMP_ERR_COMM_NULL;
    const bool inter = (comm->flags & QVMP_COMM_INTER) != 0;
    MPI_Comm local = inter ? comm->local_comm : comm;
    qvmp_colltopo *t = local ? topo_of(local) : nullptr;
    if (!t) {
        if (inter && (!local || local->rank == 0)) return exchange_leaders(tag, comm, 0);
        return 0;
    }
    const qvmp_colllayout *l = qvmp_colltopo_layout(t, 0);
    for (int level = QVMP_LEVEL_LOCAL; level <= QVMP_LEVEL_HOST; level++)
        if (int rc = fanin_level(layout_level(l, level), local, tag)) return rc;
    if (inter && local->rank == 0)
        if (int rc = exchange_leaders(tag, comm, 0)) return rc;
    for (int level = QVMP_LEVEL_HOST; level >= QVMP_LEVEL_LOCAL; level--)
        if (int rc = fanout_level(layout_level(l, level), local, nullptr, 0, MPI_CHAR, tag))
            return rc;
    return 0;
}

} // extern "C"
