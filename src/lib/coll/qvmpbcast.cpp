// The built-in broadcast, gather, scatter and allgather helpers over an
// intracommunicator: the hierarchical broadcast and the block scatter through
// the collective areas, the ring and direct allgathers, and the linear
// gather and scatter.
#include "qvmp/alloc.h"
#include "qvmp/coll_shm.h"
#include "qvmp/coll_shm_util.h"
#include "qvmp/errors.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/pack.h"
#include "qvmp/startup/proc.h"
#include "qvmp/shm/wake.h"
#include "qvmp/startup/hooks.h"
#include "qvmp/req/transport.h"
#include "qvmp_codes.h"

#include <cstring>

using namespace qvmp::collshm;

namespace {

// Block j of a buffer under the helpers' addressing (see coll_shm.h).
struct Blocks {
    char *base;
    const long *counts;
    const long *displs;
    long ext;
    long count(int j) const { return displs ? counts[j] : counts[0]; }
    char *at(int j) const { return base + (displs ? displs[j] : long(j) * counts[0]) * ext; }
};

// Up to 2 n requests: the communicator's collective array, or an array of
// this call's own; every request still held is freed on the way out.
struct RequestSet {
    MPI_Request *r = nullptr;
    int n = 0;
    bool owned = false;
    explicit RequestSet(MPI_Comm comm) {
        const size_t room = 2 * size_t(comm->size);
        if (comm->coll_requests) {
            r = comm->coll_requests;
        } else {
            r = static_cast<MPI_Request *>(QVMP_MALLOC(sizeof(MPI_Request) * room));
            owned = true;
        }
        if (r)
            for (size_t i = 0; i < room; i++) r[i] = MPI_REQUEST_NULL;
    }
    ~RequestSet() {
        if (!r) return;
        free_requests(r, n);
        if (owned) QVMP_FREE(r);
    }
    RequestSet(const RequestSet &) = delete;
    RequestSet &operator=(const RequestSet &) = delete;
    int wait_all() {
        if (n == 0) return 0;
        auto *st = static_cast<MPI_Status *>(QVMP_MALLOC(sizeof(MPI_Status) * size_t(n)));
        if (!st) return QVMP_ERR_MALLOC;
        int rc = TMPI_Startall(n, r);
        if (rc == 0) rc = TMPI_Waitall(n, r, st);
        QVMP_FREE(st);
        return rc;
    }
};

// Sends to a root reached by method 5 go synchronous once every threshold
// + 1 sends, so that no receiver is flooded; module-wide, used under the
// collective locks.
int ordinary_sends = 0;

// What this process left in each half of its process-wide collective area
// for the readers of a broadcast it rooted (t null: nothing).  Module-wide
// like the area itself, used under the global lock by the communicators
// without an area of their own, emptied by claim_area and, for a
// communicator being released, by area_drain.  A communicator's
// own area keeps its record in its collective record (loans).
using Lent = qvmp_arealoan;
Lent lent[2] = {{nullptr, 0, 0, 0}, {nullptr, 0, 0, 0}};

// What this process last handed up to a reduction parent in its
// process-wide area (t null: nothing); like lent, for the communicators
// without an area of their own.
qvmp_handup handed_area = {nullptr, nullptr, 0};

bool own_area(const qvmp_colltopo *t, int me) {
    return t && t->areas && me >= 0 && me < t->size && t->areas[me];
}

// The record of the area that member me writes for the communicator of t.
Lent *loans_of(const qvmp_colltopo *t, int me) { return own_area(t, me) ? t->loans : lent; }
qvmp_handup *handed_of(const qvmp_colltopo *t, int me) {
    return own_area(t, me) ? &t->handed[1] : &handed_area;
}

// Waits until the parent has read what h records, and forgets it.
int wait_taken(qvmp_handup &h) {
    if (!h.t) return 0;
    if (int rc = wait_reached(h.taken, h.seq)) return rc;
    h.t = nullptr;
    return 0;
}

// Waits until every other member has done call l.call.  The counts only
// grow, so the least one read covers later waits up to it without reading
// the other members' blocks again (each read would fetch a line another
// processor just wrote).
int wait_readers(const Lent &l) {
    if (count_reached(l.t->post_seen, l.call)) return 0;
    bool any = false;
    int32_t least = 0;
    for (int r = 0; r < l.n; r++) {
        if (r == l.me || !l.t->flagwords[r]) continue;
        const int32_t *done = l.t->flagwords[r] + QVMP_FLAGBLOCK_DONE;
        if (int rc = wait_reached(done, l.call)) return rc;
        const int32_t v = __atomic_load_n(done, __ATOMIC_RELAXED);
        if (!any || !count_reached(v, least)) least = v;
        any = true;
    }
    if (any) l.t->post_seen = least;
    return 0;
}

// Most members of the broadcast whose root posts once and returns: every
// reader watches the root's slot, and the root reads every member's done
// count before it writes a slot again.
constexpr int kPostMembers = 16;

// The flag blocks and areas stay as the set-up found them, so what every
// member offers is judged once per communicator (post_reach).
enum PostReach : int8_t { kUnjudged = 0, kNoPost, kSlotOnly, kSlotAndArea };

PostReach post_reach(const qvmp_colltopo *t, MPI_Comm comm) {
    if (t->post_reach != kUnjudged) return PostReach(t->post_reach);
    const int n = comm->size, me = comm->rank;
    PostReach reach = kSlotAndArea;
    // without an area of its own a member takes the roads of large data
    if (n > kPostMembers || t->size != n || t->cur->host.count != 1 || !area_of(comm, me))
        reach = kNoPost;
    for (int r = 0; r < n && reach != kNoPost; r++) {
        if (!flag_peer(t, me, r)) reach = kNoPost;
        else if (!area_of(comm, r)) reach = kSlotOnly;
    }
    t->post_reach = reach;
    return reach;
}

// Sizes of data that travel through the areas, where the members reach them.
bool small_size(long packed) {
    return packed <= QVMP_SHM_LIMIT && packed <= qvmp_shmset.p2p_threshold;
}

// Whether a broadcast of packed bytes takes the posted road: small data, one
// host, at most kPostMembers members, all with flag blocks, and data that fit
// a slot or half an area of every member (areas reach across one job only,
// and every member of a communicator that spans two sees one missing).  Every
// member judges alike.  The areas are judged once (post_reach), so this road
// looks up none.
bool posted_road(const qvmp_colltopo *t, MPI_Comm comm, long packed) {
    if (!small_size(packed) || packed > QVMP_AREA_HALF) return false;
    const PostReach reach = post_reach(t, comm);
    return reach == kSlotAndArea || (reach == kSlotOnly && packed <= QVMP_FLAGBLOCK_POSTBYTES);
}

// Data of a basic contiguous type are copied as they lie; others are packed.
bool plain(long count, MPI_Datatype type) {
    return type->dt_basic && contig(type) && extent_of(type) == type->dt_size && count >= 0;
}

// The posted broadcast: call n of it on the communicator uses slot n & 1 of
// the root's flag block and, past the slot's bytes, half n & 1 of the root's
// area.  The root first waits until every member has done call n - 2, the
// last that may have used that slot or half, then writes and posts n and
// returns; a reader waits for the post, copies and counts call n done.  So
// nobody waits for an acknowledgement within the call, and the readers of
// one call overlap the root's next.
//
// Where the ranks share processors every wait of the root costs a turn of
// every reader, so the root posts deeper: slot n modulo 8 of the block's
// second half, written once every member has done call n - 8, and a reader
// that gets its processor takes up to eight calls in one turn.  Data past
// the slot still alternate between the two halves of the area, which the
// root claims as before.  Only members of one job (kSlotAndArea) judge so,
// which all judge the sharing alike.
//
// Word 1 of a slot says how the post's data travel: 0, in the slot or the
// area; kByMessages, as point-to-point messages from the root, when the root
// could not claim its area (its pages refused: /dev/shm full).  The readers
// are waiting for the post by then, so the root posts all the same and each
// reader takes the data from a message: the call completes everywhere.
constexpr int32_t kByMessages = 1;

int bcast_posted(void *buffer, long count, MPI_Datatype type, int root, MPI_Comm comm,
                 const qvmp_colltopo *t, long packed, bool as_is) {
    const int n = comm->size, me = comm->rank;
    int32_t *mine = t->flagwords[me];
    const auto call = static_cast<int32_t>(
        static_cast<uint32_t>(__atomic_load_n(mine + QVMP_FLAGBLOCK_DONE, __ATOMIC_RELAXED)) + 1);
    const int s = call & 1;
    const bool deep = qvmp_shmset.shared_cores && post_reach(t, comm) == kSlotAndArea;
    const uint32_t depth = deep ? QVMP_FLAGBLOCK_DEEPSLOTS : 2;
    const int first = deep ? QVMP_FLAGBLOCK_DEEPPOST : QVMP_FLAGBLOCK_POST;
    const bool in_slot = packed <= QVMP_FLAGBLOCK_POSTBYTES;
    const int32_t *rb = t->flagwords[root];
    int32_t *slot = const_cast<int32_t *>(rb) + first +
                    int(static_cast<uint32_t>(call) & (depth - 1)) * QVMP_FLAGBLOCK_POSTWORDS;
    if (me == root) {
        const auto before = static_cast<int32_t>(static_cast<uint32_t>(call) - depth);
        if (int rc = wait_readers(Lent{t, me, n, before})) return rc;
        char *to = reinterpret_cast<char *>(slot + 2);
        if (!in_slot) {
            // A root without its area's pages can still tell the readers
            // (claim_area could not): it backs the area before claiming it.
            if (back_area(comm) != 0 || claim_area(comm, s) != 0) {
                __atomic_store_n(slot + 1, kByMessages, __ATOMIC_RELAXED);
                __atomic_store_n(slot, call, __ATOMIC_RELEASE);
                __atomic_store_n(mine + QVMP_FLAGBLOCK_DONE, call, __ATOMIC_RELEASE);
                // every reader is sent the data, whatever an earlier send answered
                int first = 0;
                for (int r = 0; r < n; r++) {
                    if (r == me) continue;
                    qvmp::wake::nudge(comm->procs[r]);
                    int rc = TMPI_LONG_Send(buffer, count, type, r, routine_tag(), comm);
                    if (first == 0) first = rc;
                }
                return first;
            }
            char *own = area_of(comm, me);
            if (!own) return QVMP_ERR_INTERN;
            to = own + s * QVMP_AREA_HALF;
        }
        if (as_is) {
            std::memcpy(to, buffer, size_t(packed));
        } else {
            long pos = 0;
            if (int rc = TMPI_LONG_Pack(buffer, count, type, to, packed, &pos, comm)) return rc;
        }
        if (!in_slot) lend_area(s, t, me, n, call);
        __atomic_store_n(slot + 1, 0, __ATOMIC_RELAXED);
        // A release store: a reader that sees the post sees the data.  No
        // fence, so the root goes on at once; a reader that may have parked
        // is woken by nudge.
        __atomic_store_n(slot, call, __ATOMIC_RELEASE);
        for (int r = 0; r < n; r++)
            if (r != me) qvmp::wake::nudge(comm->procs[r]);
        __atomic_store_n(mine + QVMP_FLAGBLOCK_DONE, call, __ATOMIC_RELEASE);
        return 0;
    }
    if (int rc = wait_flag(slot, call, t->dim)) return rc;
    if (__atomic_load_n(slot + 1, __ATOMIC_ACQUIRE) == kByMessages) {
        __atomic_store_n(mine + QVMP_FLAGBLOCK_DONE, call, __ATOMIC_RELEASE);
        MPI_Status st;
        return TMPI_LONG_Recv(buffer, count, type, root, routine_tag(), comm, &st);
    }
    const char *from = reinterpret_cast<const char *>(slot + 2);
    if (!in_slot) {
        const char *area = area_of(comm, root);
        if (!area || !in_area(s * QVMP_AREA_HALF, packed)) return QVMP_ERR_INTERN;
        from = area + s * QVMP_AREA_HALF;
    }
    if (as_is) {
        std::memcpy(buffer, from, size_t(packed));
    } else {
        long pos = 0;
        if (int rc = TMPI_LONG_Unpack(from, packed, &pos, buffer, count, type, comm)) return rc;
    }
    // A release store: the copy above is done before the root can see the
    // count.  No fence, as for the post.
    __atomic_store_n(mine + QVMP_FLAGBLOCK_DONE, call, __ATOMIC_RELEASE);
    qvmp::wake::nudge(comm->procs[root]);
    return 0;
}

} // namespace

namespace qvmp::collshm {

int back_area(MPI_Comm comm) {
    return own_area(topo_of(comm), comm->rank) ? 0 : qvmp_coll_area_back();
}

int claim_area(MPI_Comm comm, int half) {
    const qvmp_colltopo *t = topo_of(comm);
    // Every writer of the process's area comes here first: its pages come
    // now (a communicator's own area has them).  When they cannot, the other
    // members already wait on this area and nothing tells them: returning
    // the error would leave them waiting for ever, so the process ends, the
    // error fatal whatever the handler, and the launcher ends the job.
    if (int rc = back_area(comm)) qvmp_errfatal(comm, &rc);
    if (int rc = wait_taken(*handed_of(t, comm->rank))) return rc;
    Lent *loans = loans_of(t, comm->rank);
    for (int h = 0; h < 2; h++) {
        if ((half >= 0 && h != half) || !loans[h].t) continue;
        if (int rc = wait_readers(loans[h])) return rc;
        loans[h].t = nullptr;
    }
    return 0;
}

void lend_area(int half, const qvmp_colltopo *t, int me, int n, int32_t call) {
    if (half < 0 || half > 1) return;
    loans_of(t, me)[half] = Lent{t, me, n, call};
}

void hand_up(const qvmp_colltopo *t, int me, const int32_t *taken, int32_t seq) {
    t->handed[0] = qvmp_handup{t, taken, seq};
    *handed_of(t, me) = qvmp_handup{t, taken, seq};
}

int claim_word(const qvmp_colltopo *t) { return wait_taken(t->handed[0]); }

void all_met(const qvmp_colltopo *t, int me) {
    if (!t || me < 0 || me >= t->size || !t->flagwords[me]) return;
    t->post_seen = __atomic_load_n(t->flagwords[me] + QVMP_FLAGBLOCK_DONE, __ATOMIC_RELAXED);
}

} // namespace qvmp::collshm

namespace {
// Before the device releases a collective topology record: waits until
// every member has read what this process left in its collective area for
// a broadcast on that communicator (qvmp/coll_shm_util.h, area_claim).
void area_drain(const qvmp_colltopo *t) {
    // The communicator's own area goes back to the heap only with its flag
    // block, once every member of the host has released its record, and so
    // has read what it reads there: nothing to wait for.
    for (Lent &l : t->loans) l.t = nullptr;
    for (qvmp_handup &h : t->handed) h.t = nullptr;
    if (handed_area.t == t) {
        // the parent's block stays until every member has released its
        // record, and the parent reads before it gets to its release
        wait_taken(handed_area);
        handed_area.t = nullptr;
    }
    for (Lent &l : lent) {
        if (l.t != t) continue;
        // a failed progress pass leaves nothing to wait for that the release
        // could still spare
        wait_readers(l);
        l.t = nullptr;
    }
}

const bool hooks_set = (qvmp::hooks::areas = {.drain = area_drain}, true);
} // namespace

extern "C" {
extern int qvmp_elan_sync_threshold;

void qvmp_bcast_met(MPI_Comm comm) {
    if (comm && !(comm->flags & QVMP_COMM_INTER)) all_met(topo_of(comm), comm->rank);
}

int qvmp_bcast_hier(void *buffer, long count, MPI_Datatype type, int root, MPI_Comm comm) {
    qvmp_colltopo *t = topo_of(comm);
    if (!t) return comm->size == 1 ? 0 : QVMP_ERR_INTERN;
    if (root < 0 || root >= comm->size) return QVMP_ERR_INTERN;
    const int me = comm->rank;
    // a basic contiguous type packs to its bytes as they lie
    const bool as_is = plain(count, type);
    long packed = as_is ? count * type->dt_size : 0;
    if (packed == 0)
        if (int rc = pack_size(count, type, comm, &packed)) return rc;
    if (posted_road(t, comm, packed))
        return bcast_posted(buffer, count, type, root, comm, t, packed, as_is);
    // Small data travel through the leaders' areas; every member of a host
    // decides alike (the sizes, the settings and the flag blocks agree).
    char *own = area_of(comm, me);
    const bool small = small_size(packed) && t->flagwords[me] && own;
    const qvmp_colllayout *cur = nullptr;
    if (small)
        if (int rc = claim_area(comm, -1)) return rc;

    qvmp_scratch pool;
    qvmp_colltopo_switch_root(t, root);
    cur = t->cur;
    if (cur->local.count > 1 && !contig(type) && !small && qvmp_shmset.p2p) {
        if (int rc = pool.take(size_t(packed))) return rc;
    }

    if (int rc = qvmp_fanout_sync(comm, QVMP_LEVEL_HOST, 1, buffer, count, type, small)) return rc;
    const bool host_leader = cur->node.myidx == 0;
    if ((cur->node.count > 1 || cur->local.count > 1) && host_leader && small) {
        long pos = 0;
        if (int rc = TMPI_LONG_Pack(buffer, count, type, own, packed, &pos, comm)) return rc;
        full_barrier();
    }

    if (int rc = qvmp_fanout_sync(comm, QVMP_LEVEL_NODE, 1, buffer, count, type, small)) return rc;
    if (cur->node.count > 1 && cur->node.myidx > 0 && small) {
        full_barrier();
        const char *from = area_of(comm, cur->node.ranks[0]);
        if (!from) return QVMP_ERR_INTERN;
        std::memcpy(own, from, size_t(packed));
        long pos = 0;
        if (int rc = TMPI_LONG_Unpack(own, packed, &pos, buffer, count, type, comm)) return rc;
    }

    const bool local_root = cur->local.myidx == 0;
    void *data = buffer;
    long dcount = count;
    MPI_Datatype dtype = type;
    if (pool.buffer()) {
        data = pool.buffer();
        dcount = packed;
        dtype = MPI_PACKED;
        if (local_root) {
            long pos = 0;
            if (int rc = TMPI_LONG_Pack(buffer, count, type, data, packed, &pos, comm)) return rc;
            full_barrier();
        }
    }
    if (int rc = qvmp_fanout_sync(comm, QVMP_LEVEL_LOCAL, 1, data, dcount, dtype, small))
        return rc;
    if (cur->local.count > 1 && !local_root) {
        full_barrier();
        const char *from = nullptr;
        if (small) {
            from = area_of(comm, cur->local.ranks[0]);
            if (!from) return QVMP_ERR_INTERN;
        } else if (pool.buffer()) {
            from = static_cast<const char *>(data);
        }
        if (from) {
            long pos = 0;
            if (int rc = TMPI_LONG_Unpack(from, packed, &pos, buffer, count, type, comm)) return rc;
        }
    }

    // Acknowledge, so that no leader rewrites its area before its readers
    // are done.
    if (int rc = qvmp_fanin_sync(comm, QVMP_LEVEL_LOCAL, 1)) return rc;
    return qvmp_fanin_sync(comm, QVMP_LEVEL_NODE, 1);
}

int qvmp_scatter_block_shm(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                           void *recvbuf, long recvcount, MPI_Datatype recvtype, int root,
                           MPI_Comm comm) {
    qvmp_colltopo *t = topo_of(comm);
    const int n = comm->size, me = comm->rank;
    if (root < 0 || root >= n) return QVMP_ERR_INTERN;
    long packed = 0;
    if (me == root) {
        if (int rc = pack_size(sendcount, sendtype, comm, &packed)) return rc;
    } else if (int rc = pack_size(recvcount, recvtype, comm, &packed)) {
        return rc;
    }
    // The whole send must fit the root's area and every member must reach
    // it; otherwise every member takes the linear scatter (they all decide
    // alike: one host, equal block sizes).
    const bool usable = t && t->cur->host.count == 1 && t->flagwords[me] &&
                        packed <= QVMP_SHM_LIMIT / n && area_of(comm, root);
    if (!usable)
        return qvmp_scatter_linear(sendbuf, &sendcount, nullptr, sendtype, recvbuf, recvcount,
                                   recvtype, root, comm);
    qvmp_colltopo_switch_root(t, root);
    char *area = area_of(comm, root);
    if (me == root) {
        if (int rc = claim_area(comm, -1)) return rc;
        long pos = 0;
        if (int rc = TMPI_LONG_Pack(sendbuf, sendcount * n, sendtype, area, packed * n, &pos, comm))
            return rc;
        full_barrier();
    }
    if (int rc = qvmp_fanout_sync(comm, QVMP_LEVEL_NODE, 1, nullptr, 0, MPI_CHAR, 1)) return rc;
    if (int rc = qvmp_fanout_sync(comm, QVMP_LEVEL_LOCAL, 1, nullptr, 0, MPI_CHAR, 1)) return rc;
    full_barrier();
    if (!(me == root && recvbuf == MPI_IN_PLACE)) {
        long pos = 0;
        if (int rc = TMPI_LONG_Unpack(area + long(me) * packed, packed, &pos, recvbuf, recvcount,
                                      recvtype, comm))
            return rc;
    }
    if (int rc = qvmp_fanin_sync(comm, QVMP_LEVEL_LOCAL, 1)) return rc;
    return qvmp_fanin_sync(comm, QVMP_LEVEL_NODE, 1);
}

int qvmp_allgather_ring(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                        void *recvbuf, const long *recvcounts, const long *displs,
                        MPI_Datatype recvtype, MPI_Comm comm) {
    const int n = comm->size, me = comm->rank, tag = routine_tag();
    const Blocks b{static_cast<char *>(recvbuf), recvcounts, displs, extent_of(recvtype)};
    if (sendbuf != MPI_IN_PLACE)
        if (int rc = qvmp_typecopy(sendbuf, sendcount, sendtype, b.at(me), b.count(me), recvtype))
            return rc;
    if (n == 1) return 0;
    // positions in host order when the communicator has one
    const bool ordered = comm->host_order && comm->host_index >= 0 && comm->host_index < n &&
                         comm->host_order[comm->host_index] == me;
    auto at = [&](int pos) { return ordered ? comm->host_order[pos % n] : pos % n; };
    const int pos = ordered ? comm->host_index : me;
    const int left = at(pos + n - 1), right = at(pos + 1);
    int sending = me;
    for (int i = 1; i < n; i++) {
        const int arriving = at(pos + i);
        if (arriving < 0 || arriving >= n) return QVMP_ERR_INTERN;
        MPI_Status st;
        if (int rc = TMPI_LONG_Sendrecv(b.at(sending), b.count(sending), recvtype, left, tag,
                                        b.at(arriving), b.count(arriving), recvtype, right, tag,
                                        comm, &st))
            return rc;
        sending = arriving;
    }
    return 0;
}

int qvmp_allgather_direct(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                          void *recvbuf, const long *recvcounts, const long *displs,
                          MPI_Datatype recvtype, MPI_Comm comm) {
    const int n = comm->size, me = comm->rank, tag = routine_tag();
    const Blocks b{static_cast<char *>(recvbuf), recvcounts, displs, extent_of(recvtype)};
    const bool in_place = sendbuf == MPI_IN_PLACE;
    const void *mine = in_place ? b.at(me) : sendbuf;
    const long mycount = in_place ? b.count(me) : sendcount;
    MPI_Datatype mytype = in_place ? recvtype : sendtype;
    RequestSet rq(comm);
    if (!rq.r) return QVMP_ERR_MALLOC;
    for (int j = 0; j < n; j++) {
        if (j == me) continue;
        if (int rc = TMPI_LONG_Send_init(mine, mycount, mytype, j, tag, comm, &rq.r[rq.n])) return rc;
        rq.n++;
        if (int rc = TMPI_LONG_Recv_init(b.at(j), b.count(j), recvtype, j, tag, comm, &rq.r[rq.n]))
            return rc;
        rq.n++;
    }
    if (!in_place)
        if (int rc = qvmp_typecopy(sendbuf, sendcount, sendtype, b.at(me), b.count(me), recvtype))
            return rc;
    return rq.wait_all();
}

int qvmp_gather_linear(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                       void *recvbuf, const long *recvcounts, const long *displs,
                       MPI_Datatype recvtype, int root, MPI_Comm comm) {
    const int n = comm->size, me = comm->rank, tag = routine_tag();
    if (root < 0 || root >= n) return QVMP_ERR_ROOT;
    if (me != root) {
        const qvmp_proc *rp = comm->procs ? comm->procs[root] : nullptr;
        bool sync = false;
        if (rp && qvmp_transport_of(rp).coll == qvmp_coll_class::paced) {
            if (ordinary_sends < qvmp_elan_sync_threshold) {
                ordinary_sends++;
            } else {
                sync = true;
                ordinary_sends = 0;
            }
        }
        return sync ? TMPI_LONG_Ssend(sendbuf, sendcount, sendtype, root, tag, comm)
                    : TMPI_LONG_Send(sendbuf, sendcount, sendtype, root, tag, comm);
    }
    const Blocks b{static_cast<char *>(recvbuf), recvcounts, displs, extent_of(recvtype)};
    RequestSet rq(comm);
    if (!rq.r) return QVMP_ERR_MALLOC;
    for (int j = 0; j < n; j++) {
        if (j == me) continue;
        if (int rc = TMPI_LONG_Recv_init(b.at(j), b.count(j), recvtype, j, tag, comm, &rq.r[rq.n]))
            return rc;
        rq.n++;
    }
    if (sendbuf != MPI_IN_PLACE)
        if (int rc = qvmp_sbuf2rbuf(sendbuf, sendcount, sendtype, b.at(me), b.count(me), recvtype))
            return rc;
    return rq.wait_all();
}

int qvmp_scatter_linear(const void *sendbuf, const long *sendcounts, const long *displs,
                        MPI_Datatype sendtype, void *recvbuf, long recvcount,
                        MPI_Datatype recvtype, int root, MPI_Comm comm) {
    const int n = comm->size, me = comm->rank, tag = routine_tag();
    if (root < 0 || root >= n) return QVMP_ERR_ROOT;
    if (me != root) {
        MPI_Status st;
        return TMPI_LONG_Recv(recvbuf, recvcount, recvtype, root, tag, comm, &st);
    }
    const Blocks b{static_cast<char *>(const_cast<void *>(sendbuf)), sendcounts, displs,
                   extent_of(sendtype)};
    RequestSet rq(comm);
    if (!rq.r) return QVMP_ERR_MALLOC;
    for (int j = 0; j < n; j++) {
        if (j == me) continue;
        if (int rc = TMPI_LONG_Send_init(b.at(j), b.count(j), sendtype, j, tag, comm, &rq.r[rq.n]))
            return rc;
        rq.n++;
    }
    if (recvbuf != MPI_IN_PLACE)
        if (int rc = qvmp_sbuf2rbuf(b.at(me), b.count(me), sendtype, recvbuf, recvcount, recvtype))
            return rc;
    return rq.wait_all();
}

} // extern "C"
