// The built-in reductions: the hierarchical reduce through the collective
// areas and the three-level trees, and for long messages a ring
// reduce-scatter followed by a gather to the root or an allgather.
#include "qvmp/alloc.h"
#include "qvmp/coll_shm.h"
#include "qvmp/coll_shm_util.h"
#include "qvmp/errors.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/op.h"
#include "qvmp/pack.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/startutil.h"
#include "qvmp/shm/wake.h"
#include "qvmp_codes.h"

#include <cstring>

using namespace qvmp::collshm;

namespace qvmp::collshm {

void block_split(long count, int n, long *counts, long *displs) {
    if (n < 1) return;
    const long each = count / n;
    for (int i = 0; i < n; i++) counts[i] = i < n - 1 ? each : count - each * (n - 1);
    displs[0] = 0;
    for (int i = 0; i < n; i++) displs[i + 1] = displs[i] + counts[i];
}

RingStep ring_step(int r, int n, int s) {
    const int b = ((r - 1 - s) % n + n) % n;
    return {b, (b - 1 + n) % n};
}

int wake_children(int rel, int n, int *out) {
    if (rel < 0 || rel >= n) return 0;
    long k = 1;
    while (k <= rel) k <<= 1;
    int count = 0;
    for (; rel + k < n && count < 31; k <<= 1) out[count++] = int(rel + k);
    return count;
}

} // namespace qvmp::collshm

namespace {

// Items of a datatype in memory of their own, freed on every way out; base
// is where item 0 lies (the block may start below it).
struct TypedBuf {
    void *raw = nullptr;
    char *base = nullptr;
    TypedBuf() = default;
    TypedBuf(const TypedBuf &) = delete;
    TypedBuf &operator=(const TypedBuf &) = delete;
    ~TypedBuf() { QVMP_FREE(raw); }
    int alloc(long count, MPI_Datatype type) {
        if (count <= 0) return 0;
        long span = 0, offset = 0;
        qvmp_long_dtbufsize(count, type, &span, &offset);
        raw = QVMP_MALLOC(size_t(span > 0 ? span : 1));
        if (!raw) return QVMP_ERR_MALLOC;
        base = static_cast<char *>(raw) + offset;
        return 0;
    }
};

// The pool buffers of the hierarchical reduce: P bytes for a contiguous
// type, otherwise room for count items addressed from their first item.
int borrow(qvmp_scratch &b, long count, MPI_Datatype type, long packed, char **typed) {
    long span = packed, offset = 0;
    if (!contig(type) && count > 0) qvmp_long_dtbufsize(count, type, &span, &offset);
    if (int rc = b.take(size_t(span > 0 ? span : 0))) return rc;
    *typed = static_cast<char *>(b.buffer()) + offset;
    return 0;
}

struct Requests {
    MPI_Request r[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    int n = 0;
    ~Requests() { free_requests(r, n); }
};

// The ring shared by both reduce-scatter forms: counts[i] items of block i
// at displs[i] items.
int ring(const void *sendbuf, void *recvbuf, const long *counts, const long *displs,
         MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    const int n = comm->size, r = comm->rank;
    const long ext = extent_of(type);
    if (n == 1) return counts[0] > 0 ? qvmp_sbuf2rbuf(sendbuf, counts[0], type, recvbuf,
                                                       counts[0], type)
                                     : 0;
    TypedBuf scratch;
    if (int rc = scratch.alloc(displs[n], type)) return rc;
    auto block = [&](const void *buf, int i) {
        return static_cast<char *>(const_cast<void *>(buf)) + displs[i] * ext;
    };
    const int left = (r - 1 + n) % n, right = (r + 1) % n;
    for (int s = 0; s < n - 1; s++) {
        const RingStep st = ring_step(r, n, s);
        const int b = st.send_block, q = st.recv_block;
        char *into = q == r ? static_cast<char *>(recvbuf) : block(scratch.base, q);
        Requests rq;
        if (counts[q] > 0) {
            if (int rc = TMPI_LONG_Irecv(into, counts[q], type, left, q, comm, &rq.r[rq.n]))
                return rc;
            rq.n++;
        }
        if (counts[b] > 0) {
            const char *from = b == left ? block(sendbuf, b) : block(scratch.base, b);
            if (int rc = TMPI_LONG_Isend(from, counts[b], type, right, b, comm, &rq.r[rq.n]))
                return rc;
            rq.n++;
        }
        if (rq.n > 0) {
            MPI_Status sts[2];
            if (int rc = TMPI_Waitall(rq.n, rq.r, sts)) return rc;
        }
        if (counts[q] > 0)
            if (int rc = qvmp_op_apply(op, block(sendbuf, q), into, counts[q], type)) return rc;
    }
    return 0;
}

struct Longs {
    long *p = nullptr;
    explicit Longs(size_t n) : p(static_cast<long *>(QVMP_MALLOC(sizeof(long) * (n ? n : 1)))) {}
    ~Longs() { QVMP_FREE(p); }
    Longs(const Longs &) = delete;
    Longs &operator=(const Longs &) = delete;
};

// With MPI_IN_PLACE the input lies in recvbuf, which the ring overwrites
// with the caller's block: it works on a copy of the input.
int in_place_input(const void **sendbuf, void *recvbuf, long total, MPI_Datatype type,
                   TypedBuf &copy) {
    if (*sendbuf != MPI_IN_PLACE) return 0;
    if (int rc = copy.alloc(total, type)) return rc;
    if (total > 0)
        if (int rc = qvmp_sbuf2rbuf(recvbuf, total, type, copy.base, total, type)) return rc;
    *sendbuf = copy.base;
    return 0;
}

// The result of the binomial tree over ranks[0..count) as the hierarchical
// reduce forms it: at each position the member's own contribution, then each
// child's subtree, children in increasing distance, combined with the child's
// subtree as the left operand of a commutative op, as the right one of any
// other (whose tree runs in rank order).  Positions are taken from the last
// down, so every child's subtree is complete before its parent folds it; each
// one is formed in place, over the member's contribution in in[].
int fold_tree(MPI_Op op, MPI_Datatype type, long count, const int *ranks, int n, int dim,
              char (*in)[QVMP_FLAGBLOCK_SLOTBYTES]) {
    const bool commute = (op->flags & QVMP_OP_COMMUTE) != 0;
    for (int idx = n - 1; idx >= 0; idx--) {
        const int level = qvmp_lowbit(idx, dim);
        for (int k = 0; k < level && k < 30; k++) {
            const long child = long(idx) + (1L << k);
            if (child >= n) break;
            char *sub = in[ranks[child]], *acc = in[ranks[idx]];
            if (commute) {
                if (int rc = qvmp_op_apply(op, sub, acc, count, type)) return rc;
            } else {
                if (int rc = qvmp_op_apply(op, acc, sub, count, type)) return rc;
                std::memcpy(acc, sub, QVMP_FLAGBLOCK_SLOTBYTES);
            }
        }
    }
    return 0;
}

// The number of a member's next call of the lines or counted roads, counted
// in its flag block.
int32_t next_line_call(int32_t *mine) {
    const auto call = static_cast<int32_t>(
        static_cast<uint32_t>(__atomic_load_n(mine + QVMP_FLAGBLOCK_LINECALL, __ATOMIC_RELAXED)) + 1);
    // after every read of the call before: a member that waits for this
    // count to begin a call knows the slots of the last one read
    __atomic_store_n(mine + QVMP_FLAGBLOCK_LINECALL, call, __ATOMIC_RELEASE);
    return call;
}

// The first word of the line slot of a call: the two slots serve in turn.
int line_slot(int32_t call) { return QVMP_FLAGBLOCK_LINESLOT + (call & 1) * QVMP_FLAGBLOCK_SLOTWORDS; }

// Who reads a member's line slot of a call (qvmp_colltopo::line_reader).
constexpr int32_t kReadWhenDone = 0; // nobody once the call is done here
constexpr int32_t kReadByAll = -1;   // every other member, at its own pace
// (r + 1: the root r of a reduce.)

// Waits until member me may write its slot of call call again.  The slot
// last served call - 2.  Where this process waited in call - 1 for every
// member's store of it (an allreduce of the lines road, the root of a reduce,
// a counted call), each of them had finished call - 2 before, and with it
// every read of that slot; so too where nobody reads the slot.  Otherwise,
// after a reduce it did not root, it waits for the readers of call - 2 to
// have begun call - 1 (their count of lines calls), which each does only
// once it has finished call - 2.
int line_slot_free(const qvmp_colltopo *t, int me, int n, int32_t call) {
    const int32_t prev = t->line_reader[(call - 1) & 1], old = t->line_reader[call & 1];
    if (prev == kReadWhenDone || prev == kReadByAll || prev == me + 1) return 0;
    if (old == kReadWhenDone || old == me + 1) return 0;
    const int32_t target = call - 1;
    if (old != kReadByAll) {
        // One reader, the root of that reduce: its count as last seen often
        // covers this call already, and its line need not cross again.
        const int root = old - 1;
        if (root == t->line_seen_rank && count_reached(t->line_seen_call, target)) return 0;
        const int32_t *begun = t->flagwords[root] + QVMP_FLAGBLOCK_LINECALL;
        if (int rc = wait_reached(begun, target)) return rc;
        t->line_seen_rank = root;
        t->line_seen_call = __atomic_load_n(begun, __ATOMIC_ACQUIRE);
        return 0;
    }
    for (int r = 0; r < n; r++)
        if (r != me)
            if (int rc = wait_reached(t->flagwords[r] + QVMP_FLAGBLOCK_LINECALL, target)) return rc;
    return 0;
}

// After a store of the lines road that other members may wait for: where
// this process's own waits park, theirs may have parked too, and each is
// woken, as a store that ends a wait must.  Elsewhere nobody parks and the
// nudges' loads of every member's word are spared.
void wake_members(MPI_Comm comm) {
    if (!qvmp_park_due()) return;
    for (int r = 0; r < comm->size; r++)
        if (r != comm->rank) qvmp::wake::nudge(comm->procs[r]);
}

// Stores a member's contribution to a small reduction through the flag
// blocks in the line slot of its next call, numbered with that call, which
// *call gets, once the slot is free; *slot gets the slot's first word.
int store_line(const qvmp_colltopo *t, int me, int n, const void *sendbuf, long bytes, int32_t *call,
               int *slot) {
    int32_t *mine = t->flagwords[me];
    *call = next_line_call(mine);
    *slot = line_slot(*call);
    if (int rc = line_slot_free(t, me, n, *call)) return rc;
    std::memcpy(mine + *slot + 2, sendbuf, size_t(bytes));
    // the data before the number; the readers' wake-up fences on its own
    __atomic_store_n(mine + *slot, *call, __ATOMIC_RELEASE);
    return 0;
}

// Whether a small reduction of count items of type with op may go through
// the flag blocks' line slots on comm: one node, at most kLinesMembers
// members each with a flag block, a commutative op on a basic contiguous
// type of at most a slot's bytes, and processors of their own (where ranks
// share processors every member waiting for every other costs a turn of
// every rank per call).  Every member judges alike.
constexpr int kLinesMembers = 16;
bool lines_reach(const qvmp_colltopo *t, MPI_Comm comm, long count, MPI_Datatype type, MPI_Op op) {
    const int n = comm->size, me = comm->rank;
    if (!t || n < 2 || n > kLinesMembers || qvmp_shmset.shared_cores || !op ||
        !(op->flags & QVMP_OP_COMMUTE) || count <= 0 || !type || !type->dt_basic || !contig(type) ||
        t->cur->host.count != 1 || t->cur->node.count != 1)
        return false;
    const long bytes = count * type->dt_size;
    if (bytes <= 0 || bytes > QVMP_FLAGBLOCK_SLOTBYTES || extent_of(type) != type->dt_size) return false;
    for (int r = 0; r < n; r++)
        if (!flag_peer(t, me, r)) return false;
    return qvmp_colltopo_layout(t, 0)->local.count == n;
}

// Folds call call of the lines road into recvbuf: every other member's
// contribution from its slot, once stored, and the caller's own from its send
// buffer, along the tree of the hierarchical reduce to rank 0 on one node
// (so bit for bit that road's result), and records that the caller met
// every member.
int fold_lines(const qvmp_colltopo *t, int me, int n, int32_t call, const void *sendbuf, void *recvbuf,
               long count, MPI_Datatype type, MPI_Op op) {
    const long bytes = count * type->dt_size;
    const int slot = line_slot(call);
    alignas(16) char in[kLinesMembers][QVMP_FLAGBLOCK_SLOTBYTES];
    // every member's line is asked for at once, so that their crossings overlap
    for (int r = 0; r < n; r++)
        if (r != me) __builtin_prefetch(t->flagwords[r] + slot);
    for (int r = 0; r < n; r++) {
        if (r == me) {
            std::memcpy(in[r], sendbuf, size_t(bytes));
            continue;
        }
        const int32_t *theirs = t->flagwords[r];
        if (int rc = wait_flag(theirs + slot, call, t->dim)) return rc;
        std::memcpy(in[r], theirs + slot + 2, size_t(bytes));
    }
    const qvmp_hcube &cube = qvmp_colltopo_layout(t, 0)->local;
    if (int rc = fold_tree(op, type, count, cube.ranks, n, qvmp_hcube_dim(n), in)) return rc;
    std::memcpy(recvbuf, in[cube.ranks[0]], size_t(bytes));
    all_met(t, me);
    return 0;
}

// Most members of the counted allreduce: the last to arrive folds every
// member's slot, copied into an array on its stack.
constexpr int kCountedMembers = 64;

// The nudges a member of the counted allreduce owes once it has the result
// that member pub published (wake_children): a parked member wakes in
// log2(n) steps, the publisher and the first woken nudging in parallel,
// not after n - 1 wake-ups in a row by the publisher.
void wake_after(MPI_Comm comm, int pub) {
    const int n = comm->size;
    if (pub < 0 || pub >= n) return; // the word is another process's
    int rel[31];
    const int k = wake_children((comm->rank - pub + n) % n, n, rel);
    for (int i = 0; i < k; i++) qvmp::wake::nudge(comm->procs[(pub + rel[i]) % n]);
}

// The members a small reduction of a few bytes can be left to the last to
// arrive: all on this host, with flag blocks, and of this job, so that every
// one judges the sharing of processors alike.
bool counted_reach(const qvmp_colltopo *t, MPI_Comm comm) {
    const int n = comm->size, me = comm->rank;
    if (n < 2 || n > kCountedMembers || t->size != n || t->cur->host.count != 1 || !comm->procs)
        return false;
    const qvmp_proc *own = comm->procs[me];
    for (int r = 0; r < n; r++) {
        const qvmp_proc *p = comm->procs[r];
        if (!flag_peer(t, me, r) || !p || !own || p->world != own->world) return false;
    }
    return true;
}

// Adds the caller's arrival at counted call call to the count in rank 0's
// block: true when it completed the count, which makes the caller the
// publisher.  Every member adds once a call, and none adds for the next
// before all added for this one: the count completes at call times n,
// modulo 2^32.
bool counted_last(const qvmp_colltopo *t, int n, int32_t call) {
    auto *arrived = reinterpret_cast<uint32_t *>(t->flagwords[0] + QVMP_FLAGBLOCK_ARRIVED);
    return __atomic_add_fetch(arrived, 1u, __ATOMIC_SEQ_CST) == uint32_t(call) * uint32_t(n);
}

// A member that did not complete counted call call: waits once for its
// publication in result, takes the bytes published beside it, and passes
// the wake-up on down the tree from the publisher.
int counted_await(MPI_Comm comm, const qvmp_colltopo *t, const int32_t *result, int32_t call, void *recvbuf,
                  long bytes) {
    if (int rc = wait_shared(result, call, t->dim)) return rc;
    if (bytes > 0) std::memcpy(recvbuf, result + 2, size_t(bytes));
    wake_after(comm, __atomic_load_n(result + 1, __ATOMIC_RELAXED));
    return 0;
}

// The member me that completed counted call call publishes it in result
// (the bytes beside it already stored) with its rank, and wakes the tree.
void counted_publish(MPI_Comm comm, int32_t *result, int me, int32_t call) {
    __atomic_store_n(result + 1, me, __ATOMIC_RELAXED);
    store_flag(result, call);
    wake_after(comm, me);
}

// Reduce and allreduce by the ring: the count split into one block per
// rank, this rank's block reduced by the ring into a buffer of its own, and
// then gather(mine, its count, counts, displs) brings the blocks together.
template <class Gather>
int ring_blocks(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type, MPI_Op op, MPI_Comm comm,
                Gather gather) {
    const int n = comm->size, r = comm->rank;
    if (sendbuf == MPI_IN_PLACE) sendbuf = recvbuf; // read only by the ring
    Longs split{2 * size_t(n) + 1};
    if (!split.p) return QVMP_ERR_MALLOC;
    long *counts = split.p, *displs = split.p + n;
    block_split(count, n, counts, displs);
    TypedBuf mine;
    if (int rc = mine.alloc(counts[r], type)) return rc;
    if (int rc = ring(sendbuf, mine.base, counts, displs, type, op, comm)) return rc;
    return gather(mine.base, counts[r], counts, displs);
}

} // namespace

extern "C" {

// Every member stores its contribution and the call's number in a slot of
// its own flag block's first line, then waits for every other member's slot
// and folds them all itself: one line from each member crosses once, and
// nothing waits for a fan-out or an acknowledgement.  The fold follows the
// tree of the hierarchical reduce to rank 0 on one node, so the result is
// bit for bit the one of that road, and the same on every member.  The two
// slots serve in turn (line_slot_free says when one is free again).
int qvmp_allreduce_lines(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type,
                         MPI_Op op, MPI_Comm comm, int *done) {
    *done = 0;
    qvmp_colltopo *t = topo_of(comm);
    if (!lines_reach(t, comm, count, type, op)) return 0;
    *done = 1;
    const int n = comm->size, me = comm->rank;
    const long bytes = count * type->dt_size;
    int32_t call = 0;
    int slot = 0;
    if (int rc = store_line(t, me, n, sendbuf, bytes, &call, &slot)) return rc;
    t->line_reader[call & 1] = kReadByAll;
    wake_members(comm); // they may have parked for this slot
    return fold_lines(t, me, n, call, sendbuf, recvbuf, count, type, op);
}

// The reduce of the lines road: every member but the root stores its
// contribution in its slot and returns at once; the root waits for every
// slot and folds them along the tree of the allreduce above, so that a
// reduce gives the bytes an allreduce of the same contributions gives.
int qvmp_reduce_lines(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type, MPI_Op op,
                      int root, MPI_Comm comm, int *done) {
    *done = 0;
    qvmp_colltopo *t = topo_of(comm);
    if (root < 0 || root >= comm->size || !lines_reach(t, comm, count, type, op)) return 0;
    *done = 1;
    const int n = comm->size, me = comm->rank;
    if (me != root) {
        const long bytes = count * type->dt_size;
        int32_t call = 0;
        int slot = 0;
        if (int rc = store_line(t, me, n, sendbuf, bytes, &call, &slot)) return rc;
        t->line_reader[call & 1] = root + 1;
        // the root may have parked waiting for this slot
        qvmp::wake::nudge(comm->procs[root]);
        return 0;
    }
    // The root stores no slot: its own part comes from its send buffer.
    const int32_t call = next_line_call(t->flagwords[me]);
    t->line_reader[call & 1] = root + 1;
    // A member two calls ahead waits for this count before it writes its
    // slot again (line_slot_free).
    wake_members(comm);
    return fold_lines(t, me, n, call, sendbuf, recvbuf, count, type, op);
}

// Where the ranks share processors every wait costs a turn of the
// processor, and the road with the fewest waits wins: every member stores
// its contribution in a slot of its own flag block (the slots of the lines
// road) and adds one to the count of arrivals in rank 0's block; the member
// whose addition completes the call's count folds every slot, along the tree
// of the hierarchical reduce, and publishes the result and its own rank
// beside the count; the others wait once, for the publication, with the
// pace of shared processors (wait_shared), and then nudge their part of the
// wake tree.  So every member gets the same bytes, those of the hierarchical
// road on one node.  Nobody stores a slot or the result of the next call
// before every member has arrived at it, which each does after it read the
// result of this one (and the publisher's rank with it).
int qvmp_allreduce_counted(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type,
                           MPI_Op op, MPI_Comm comm, int *done) {
    *done = 0;
    qvmp_colltopo *t = topo_of(comm);
    if (!qvmp_shmset.shared_cores || !t || !op || count <= 0 || !type || !type->dt_basic ||
        !contig(type) || extent_of(type) != type->dt_size)
        return 0;
    const long bytes = count * type->dt_size;
    if (bytes <= 0 || bytes > QVMP_FLAGBLOCK_SLOTBYTES || !counted_reach(t, comm)) return 0;
    *done = 1;

    const int n = comm->size, me = comm->rank;
    int32_t call = 0;
    int slot = 0;
    if (int rc = store_line(t, me, n, sendbuf, bytes, &call, &slot)) return rc;
    t->line_reader[call & 1] = kReadWhenDone;

    int32_t *result = t->flagwords[0] + QVMP_FLAGBLOCK_RESULT;
    if (!counted_last(t, n, call)) return counted_await(comm, t, result, call, recvbuf, bytes);
    alignas(16) char in[kCountedMembers][QVMP_FLAGBLOCK_SLOTBYTES];
    for (int r = 0; r < n; r++) std::memcpy(in[r], t->flagwords[r] + slot + 2, size_t(bytes));
    // the tree of the hierarchical road: root 0's when one node holds every
    // member and the op commutes, else the whole communicator in rank order
    const qvmp_hcube &cube = qvmp_colltopo_layout(t, 0)->local;
    const int *ranks = (op->flags & QVMP_OP_COMMUTE) && cube.count == n ? cube.ranks : t->flat.ranks;
    if (int rc = fold_tree(op, type, count, ranks, n, qvmp_hcube_dim(n), in)) return rc;
    const char *acc = in[ranks[0]];
    std::memcpy(result + 2, acc, size_t(bytes));
    counted_publish(comm, result, me, call);
    std::memcpy(recvbuf, acc, size_t(bytes));
    return 0;
}

// The counted allreduce without data: its calls are numbered and counted
// with the allreduce's, so that the members may mix the two in any order,
// all alike, as collectives are called.
int qvmp_barrier_counted(MPI_Comm comm, int *done) {
    *done = 0;
    if (!qvmp_shmset.shared_cores || (comm->flags & QVMP_COMM_INTER)) return 0;
    qvmp_colltopo *t = topo_of(comm);
    if (!t || !counted_reach(t, comm)) return 0;
    *done = 1;
    const int n = comm->size, me = comm->rank;
    const int32_t call = next_line_call(t->flagwords[me]);
    t->line_reader[call & 1] = kReadWhenDone;
    int32_t *result = t->flagwords[0] + QVMP_FLAGBLOCK_RESULT;
    if (!counted_last(t, n, call)) return counted_await(comm, t, result, call, nullptr, 0);
    counted_publish(comm, result, me, call);
    return 0;
}

int qvmp_reduce_hier(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type,
                     MPI_Op op, int root, MPI_Comm comm) {
    qvmp_colltopo *t = topo_of(comm);
    const int me = comm->rank;
    if (sendbuf == MPI_IN_PLACE) sendbuf = recvbuf; // only the root may pass it
    if (!t) {
        if (comm->size == 1)
            return sendbuf == recvbuf ? 0 : qvmp_sbuf2rbuf(sendbuf, count, type, recvbuf, count, type);
        return QVMP_ERR_INTERN;
    }
    if (root < 0 || root >= comm->size || !op) return QVMP_ERR_INTERN;
    long packed = 0;
    if (int rc = pack_size(count, type, comm, &packed)) return rc;
    qvmp_scratch b1, b2;
    char *scratch_p = nullptr, *second = nullptr;
    if (int rc = borrow(b1, count, type, packed, &scratch_p)) return rc;
    if (int rc = borrow(b2, count, type, packed, &second)) return rc;
    void *scratch = scratch_p;
    const bool fits = contig(type) && packed <= QVMP_SHM_LIMIT;

    if (!(op->flags & QVMP_OP_COMMUTE)) {
        // along the flat tree in rank order to rank 0; a member with a parent
        // may hand its part up in its area
        if (me != 0)
            if (int rc = claim_area(comm, -1)) return rc;
        void *acc = second;
        int have = 0;
        if (int rc = qvmp_fanin_reduce(comm, QVMP_LEVEL_FLAT, type, count, packed, op, sendbuf,
                                       &scratch, &acc, &have))
            return rc;
        if (me == 0) {
            const void *result = have ? acc : sendbuf;
            if (root == 0) {
                if (result != recvbuf)
                    if (int rc = qvmp_sbuf2rbuf(result, count, type, recvbuf, count, type))
                        return rc;
            } else if (int rc = TMPI_LONG_Send(result, count, type, root, routine_tag(), comm)) {
                return rc;
            }
        } else if (me == root) {
            MPI_Status st;
            if (int rc = TMPI_LONG_Recv(recvbuf, count, type, 0, routine_tag(), comm, &st))
                return rc;
        }
        return 0;
    }

    qvmp_colltopo_switch_root(t, root);
    const bool intra = t->cur->host.count != comm->size;
    char *own = area_of(comm, me);
    void *acc;
    // A member hands its partial result up in its area; the root, which
    // hands nothing up, keeps it in memory of its own, so that it need not
    // claim an area that the readers of a broadcast it rooted may still read.
    if (me != root && own)
        if (int rc = claim_area(comm, -1)) return rc;
    const bool shared = (t->cur->local.count > 1 || t->cur->node.count > 1) && fits && own &&
                        t->flagwords[me];
    if (shared && me != root) {
        acc = own;
    } else {
        acc = me == root && !shared ? recvbuf : second;
    }
    int have = 0;
    if (intra) {
        for (int level = QVMP_LEVEL_LOCAL; level <= QVMP_LEVEL_NODE; level++)
            if (int rc = qvmp_fanin_reduce(comm, level, type, count, packed, op,
                                           have ? acc : sendbuf, &scratch, &acc, &have))
                return rc;
    }
    if (me == root) {
        if (fits || !have) {
            const void *from = have ? acc : sendbuf;
            if (from != recvbuf)
                if (int rc = qvmp_sbuf2rbuf(from, count, type, recvbuf, count, type)) return rc;
            have = 1;
        }
        acc = recvbuf;
    }
    if (int rc = qvmp_fanin_reduce(comm, QVMP_LEVEL_HOST, type, count, packed, op,
                                   have ? acc : sendbuf, &scratch, &acc, &have))
        return rc;
    // No release: a member that handed its part up writes its word or area
    // again only once its parent has read them (hand_up).
    return 0;
}

int qvmp_reduce_scatter_ring(const void *sendbuf, void *recvbuf, const long *recvcounts,
                             MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    const int n = comm->size;
    Longs d{size_t(n) + 1};
    if (!d.p) return QVMP_ERR_MALLOC;
    d.p[0] = 0;
    for (int i = 0; i < n; i++) d.p[i + 1] = d.p[i] + recvcounts[i];
    TypedBuf copy;
    if (int rc = in_place_input(&sendbuf, recvbuf, d.p[n], type, copy)) return rc;
    return ring(sendbuf, recvbuf, recvcounts, d.p, type, op, comm);
}

int qvmp_reduce_scatter_block_ring(const void *sendbuf, void *recvbuf, long recvcount,
                                   MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    const int n = comm->size;
    Longs c{size_t(n)}, d{size_t(n) + 1};
    if (!c.p || !d.p) return QVMP_ERR_MALLOC;
    d.p[0] = 0;
    for (int i = 0; i < n; i++) {
        c.p[i] = recvcount;
        d.p[i + 1] = d.p[i] + recvcount;
    }
    TypedBuf copy;
    if (int rc = in_place_input(&sendbuf, recvbuf, d.p[n], type, copy)) return rc;
    return ring(sendbuf, recvbuf, c.p, d.p, type, op, comm);
}

int qvmp_reduce_ring(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type,
                     MPI_Op op, int root, MPI_Comm comm) {
    return ring_blocks(sendbuf, recvbuf, count, type, op, comm,
                       [&](const void *mine, long n, const long *counts, const long *displs) {
                           return TMPI_LONG_Gatherv(mine, n, type, recvbuf, counts, displs, type, root, comm);
                       });
}

int qvmp_allreduce_ring(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type,
                        MPI_Op op, MPI_Comm comm) {
    const int n = comm->size;
    return ring_blocks(sendbuf, recvbuf, count, type, op, comm,
                       [&](const void *mine, long own, const long *counts, const long *displs) {
                           if (counts[0] == counts[n - 1])
                               return TMPI_LONG_Allgather(mine, own, type, recvbuf, own, type, comm);
                           return TMPI_LONG_Allgatherv(mine, own, type, recvbuf, counts, displs, type, comm);
                       });
}

} // extern "C"
