// Reductions over point-to-point messages: reduce (combining wherever
// partial results meet for a commutative operator, strictly in rank order
// otherwise), allreduce and the reduce-scatters as a reduce to rank 0
// followed by a broadcast or a scatter, and scan and exscan as chains along
// the ranks.
//
// In the commutative reduce, a short contribution from an RDMA peer may be
// combined into the accumulator by the transport as it arrives (with
// VXMP_REDUCE_OP_FUNC set); the binomial phase among many masters always
// receives first and combines after.
#include "qvmp/alloc.h"
#include "qvmp/coll_pt2pt.h"
#include "qvmp/coll_pt2pt_util.h"
#include "qvmp/coll_shm.h"
#include "qvmp/comm.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/op.h"
#include "qvmp/rdma/rdma_combine.h"
#include "qvmp_codes.h"

using namespace qvmp::pt2ptcoll;

namespace {

// Folds in into inout with in as the left operand, as MPI reduction functions do. The ordered
// reduce and the scans depend on that side, so swapping the buffers would break operators that do
// not commute.
int apply(MPI_Op op, const void *in, void *inout, long count, MPI_Datatype type) {
    return qvmp_op_apply(op, const_cast<void *>(in), inout, count, type);
}

// Contributions climb in two stages: ranks on a host send to its master, or to the root on the
// root's own host, then the masters' partial results go to the root. The root takes the place of
// its host's master, so even that master is a plain sender when it is not the root.
int reduce_tree(const void *sbuf, void *rbuf, long count, MPI_Datatype type, MPI_Op op, int root,
                MPI_Comm comm) {
    const int me = comm->rank, t = tag(190);
    const bool in_root_client = qvmp::are_local(me, root, comm);
    if (me != root && (in_root_client || !qvmp::is_master(me, comm))) {
        int dest = in_root_client ? root : qvmp::local_master_rank(me, comm);
        return send1(sbuf, count, type, dest, t, comm);
    }
    Mem accm, scratchm;
    // Only the root accumulates in rbuf; other masters use a private buffer. Non-root callers may
    // therefore pass a null rbuf, as allreduce and reduce_then_scatter do.
    void *acc = rbuf, *scratch = nullptr;
    if (me != root)
        if (int rc = dtbuf(count, type, accm, &acc)) return rc;
    // The rank's own contribution has to be in acc before the first take(), which combines into
    // whatever acc holds.
    if (int rc = copy(sbuf, count, type, acc, count, type)) return rc;
    if (int rc = dtbuf(count, type, scratchm, &scratch)) return rc;

    // One contribution into the accumulator: combined by the transport when
    // it may, else received into the scratch buffer and combined here.
    const long bytes = count * type->dt_size;
    auto take = [&](int from) -> int {
        if (qvmp_rdma_may_combine(comm, from, bytes, type, op))
            return qvmp_rdma_combine_recv(acc, count, type, op, from, t, comm);
        if (int rc = recv1(scratch, count, type, from, t, comm)) return rc;
        return apply(op, scratch, acc, count, type);
    };

    int *list = qvmp::locals_to_master(qvmp::local_master_num(me, comm), comm);
    if (!list) return QVMP_ERR_MALLOC;
    int nlist = qvmp::num_local_to_rank(me, comm);
    int rc = 0;
    // A failure ends the loop instead of returning from it, so that list is freed on both paths.
    for (int i = 0; i < nlist && rc == 0; i++) {
        if (list[i] == me) continue;
        rc = take(list[i]);
    }
    QVMP_FREE(list);
    if (rc != 0) return rc;

    const int n = qvmp::num_masters(comm), rm = qvmp::local_master_num(root, comm);
    // With few masters each sends straight to the root. Number rm is skipped because the root's
    // host was already combined in the loop above, and its master is either the root or has
    // already sent.
    if (n <= coll_maxlinear()) {
        if (me != root) return send1(acc, count, type, root, t, comm);
        for (int i = 0; i < n; i++) {
            if (i == rm) continue;
            if (int rc2 = take(qvmp::master_rank(i, comm))) return rc2;
        }
        return 0;
    }
    const int mynum = me == root ? rm : qvmp::local_master_num(me, comm);
    // Distance from the root's master number, which makes the root 0 in the tree. With n = 5 and
    // rm = 3, master 1 gets (1 - 3 + 5) % 5 = 3.
    const int rel = (mynum - rm + n) % n;
    // Number rm has to map to the root itself, since the master of that host may be another rank
    // that has already left the reduce.
    auto peer = [&](int num) { return num == rm ? root : qvmp::master_rank(num, comm); };
    // Binomial tree: a master receives from rel + l while bit l of rel is clear, then sends to rel
    // - l at its lowest set bit and is done. With n = 5, rel 3 sends to 2 at l = 1, rel 2 sends to
    // 0 at l = 2, and rel 4 sends to 0 at l = 4. The root has no bit set, so it runs the loop to
    // its end.
    for (int l = 1; l < n; l <<= 1) {
        if (rel & l) return send1(acc, count, type, peer((rm + rel - l) % n), t, comm);
        if (rel + l < n) {
            if (int rc2 = recv1(scratch, count, type, peer((rm + rel + l) % n), t, comm)) return rc2;
            if (int rc2 = apply(op, scratch, acc, count, type)) return rc2;
        }
    }
    return 0;
}

// x0 op (x1 op (... op x(size-1))), gathered at the root.
int reduce_ordered(const void *sbuf, void *rbuf, long count, MPI_Datatype type, MPI_Op op,
                   int root, MPI_Comm comm) {
    const int me = comm->rank, size = comm->size, t = tag(190);
    if (me != root) return send1(sbuf, count, type, root, t, comm);
    if (size <= 1) return copy(sbuf, count, type, rbuf, count, type);
    Mem scratchm, savedm;
    void *scratch = nullptr;
    const void *own = sbuf;
    if (int rc = dtbuf(count, type, scratchm, &scratch)) return rc;
    if (root != size - 1) {
        // In place, the root's input lies in rbuf, which the receive from the last rank
        // overwrites, so it is saved first.
        if (sbuf == MPI_IN_PLACE) {
            void *saved = nullptr;
            if (int rc = dtbuf(count, type, savedm, &saved)) return rc;
            if (int rc = copy(rbuf, count, type, saved, count, type)) return rc;
            own = saved;
        }
        if (int rc = recv1(rbuf, count, type, size - 1, t, comm)) return rc;
    } else {
        // When the root is the last rank its own data is the starting value, and the loop below
        // never reads own.
        if (int rc = copy(sbuf, count, type, rbuf, count, type)) return rc;
    }
    for (int i = size - 2; i >= 0; i--) {
        const void *in = own;
        if (i != root) {
            if (int rc = recv1(scratch, count, type, i, t, comm)) return rc;
            in = scratch;
        }
        if (int rc = apply(op, in, rbuf, count, type)) return rc;
    }
    return 0;
}

// Reduce of total items to rank 0 and a scatter of counts[r] items to each r.
int reduce_then_scatter(const void *sbuf, void *rbuf, const long *counts, long total,
                        MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    const int me = comm->rank, size = comm->size;
    Mem bufm, displm;
    void *buf = nullptr;
    long *displs = nullptr;
    // Only rank 0 needs the full result and the displacements; the others pass null for both.
    // Counts 2, 3, 1 give displacements 0, 2, 5.
    if (me == 0) {
        if (int rc = dtbuf(total, type, bufm, &buf)) return rc;
        if (int rc = displm.alloc(sizeof(long) * size_t(size))) return rc;
        displs = static_cast<long *>(displm.p);
        long sum = 0;
        for (int i = 0; i < size; i++) {
            displs[i] = sum;
            sum += counts[i];
        }
    }
    // The reduce writes to buf and not to rbuf, so an in-place call becomes an ordinary one that
    // reads its input from rbuf on every rank.
    const void *from = sbuf == MPI_IN_PLACE ? rbuf : sbuf;
    if (int rc = qvmp_pt2pt_reduce(from, buf, total, type, op, 0, comm)) return rc;
    return qvmp_pt2pt_scatter(buf, counts, displs, type, rbuf, counts[me], type, 0, comm, 1);
}

} // namespace

extern "C" int qvmp_pt2pt_reduce(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                 MPI_Op op, int root, MPI_Comm comm) {
    if (op->flags & QVMP_OP_COMMUTE) return reduce_tree(sbuf, rbuf, count, type, op, root, comm);
    return reduce_ordered(sbuf, rbuf, count, type, op, root, comm);
}

extern "C" int qvmp_pt2pt_allreduce(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                    MPI_Op op, MPI_Comm comm) {
    const void *from = sbuf;
    void *to = rbuf;
    // MPI_IN_PLACE has a meaning only at the root of a reduce, so the other ranks name rbuf as
    // their input and give no result buffer. The broadcast then fills rbuf.
    if (sbuf == MPI_IN_PLACE && comm->rank != 0) {
        from = rbuf;
        to = nullptr;
    }
    if (int rc = qvmp_pt2pt_reduce(from, to, count, type, op, 0, comm)) return rc;
    return qvmp_pt2pt_bcast(rbuf, count, type, 0, comm);
}

extern "C" int qvmp_pt2pt_reduce_scatter(const void *sbuf, void *rbuf, const long *rcounts,
                                         MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    long total = 0;
    for (int i = 0; i < comm->size; i++) total += rcounts[i];
    return reduce_then_scatter(sbuf, rbuf, rcounts, total, type, op, comm);
}

extern "C" int qvmp_pt2pt_reduce_scatter_block(const void *sbuf, void *rbuf, long rcount,
                                               MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    // The table of equal counts has to outlive the call below, which reads it in both the reduce
    // and the scatter steps.
    Mem countm;
    if (int rc = countm.alloc(sizeof(long) * size_t(comm->size))) return rc;
    auto *counts = static_cast<long *>(countm.p);
    for (int i = 0; i < comm->size; i++) counts[i] = rcount;
    return reduce_then_scatter(sbuf, rbuf, counts, rcount * comm->size, type, op, comm);
}

// Each rank waits for the prefix of the ranks below, puts it to the left of its own data and
// passes the result on. Rank 2 receives x0 op x1 and sends x0 op x1 op x2.
extern "C" int qvmp_pt2pt_scan(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                               MPI_Op op, MPI_Comm comm) {
    const int me = comm->rank, size = comm->size, t = tag(200);
    if (int rc = copy(sbuf, count, type, rbuf, count, type)) return rc;
    if (me > 0) {
        Mem m;
        void *prev = nullptr;
        if (int rc = dtbuf(count, type, m, &prev)) return rc;
        if (int rc = recv1(prev, count, type, me - 1, t, comm)) return rc;
        if (int rc = apply(op, prev, rbuf, count, type)) return rc;
    }
    if (me < size - 1) return send1(rbuf, count, type, me + 1, t, comm);
    return 0;
}

extern "C" int qvmp_pt2pt_exscan(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                 MPI_Op op, MPI_Comm comm) {
    const int me = comm->rank, size = comm->size, t = tag(-1);
    if (int rc = copy(sbuf, count, type, rbuf, count, type)) return rc;
    if (size < 2) return 0;
    // Rank 0 has no lower ranks, so its rbuf is left with a copy of its own input and not a
    // prefix.
    if (me == 0) return send1(rbuf, count, type, 1, t, comm);
    // The last rank has no one to forward to, so the received prefix simply replaces the copy of
    // its input.
    if (me == size - 1) return recv1(rbuf, count, type, me - 1, t, comm);
    Mem m;
    void *own = nullptr;
    if (int rc = dtbuf(count, type, m, &own)) return rc;
    // The receive below overwrites rbuf, so the input moves to own first. The combined value is
    // built there for the next rank, while rbuf keeps the prefix that excludes this rank.
    if (int rc = copy(rbuf, count, type, own, count, type)) return rc;
    if (int rc = recv1(rbuf, count, type, me - 1, t, comm)) return rc;
    if (int rc = apply(op, rbuf, own, count, type)) return rc;
    return send1(own, count, type, me + 1, t, comm);
}
