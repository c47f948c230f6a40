// MPI_Reduce_scatter and MPI_Reduce_scatter_block: their implementation
// entries, the plain entry that copies its int array, the built-in entries
// and the recursive-halving algorithm they use for commutative operators.
// A non-commutative operator (or a datatype that is not contiguous) reduces
// at rank 0 in rank order and scatters the blocks from there.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/coll_entry.h"
#include "qvmp/comm.h"
#include "qvmp/dtype.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/op.h"
#include "qvmp/pack.h"
#include "qvmp_codes.h"

using namespace qvmp::coll;

namespace {

int msg_tag() { return qvmp_current_routine >= 0 ? qvmp_current_routine : 0; }

// Owns one allocation, freed on every way out. A second call to longs or items would overwrite p
// and lose the first block.
struct Block {
    void *p = nullptr;
    ~Block() {
        if (p) QVMP_FREE(p);
    }
    // One element at least, so null means only that the allocation failed.
    long *longs(size_t n) {
        p = QVMP_MALLOC(sizeof(long) * (n > 0 ? n : 1));
        return static_cast<long *>(p);
    }
    // Room for count items of type; the items' address.
    char *items(long count, MPI_Datatype type) {
        long span = 0, offset = 0;
        qvmp_long_dtbufsize(count, type, &span, &offset);
        // p keeps the address to free; the caller gets it moved by offset, so the two can differ.
        p = QVMP_MALLOC(static_cast<size_t>(span > 0 ? span : 1));
        return p ? static_cast<char *>(p) + offset : nullptr;
    }
};

// Doubles while the result still fits: n = 6 goes 1, 2, 4 and stops before 8.
int pow2_floor(int n) {
    int p = 1;
    while (p * 2 <= n) p *= 2;
    return p;
}

// The halving algorithm over per-rank block lengths; sbuf is never in place.
int halving(const void *sbuf, void *rbuf, const long *rcounts, MPI_Datatype type, MPI_Op op,
            MPI_Comm comm) {
    // Each rank starts with the whole vector in res. Ranks beyond a power of two fold into a
    // neighbour; the others swap halves round by round and combine what they keep, until each
    // holds its own finished range.
    int r = comm_rank(comm), n = comm_size(comm), tag = msg_tag();
    long ext = type_extent(type);
    Block ob;
    long *offs = ob.longs(size_t(n));
    if (!offs) return QVMP_ERR_MALLOC;
    long total = 0;
    // Counts 3, 0, 2 give offsets 0, 3, 3 and total 5.
    for (int i = 0; i < n; i++) {
        offs[i] = total;
        total += rcounts[i];
    }
    // rcounts must be the same on all ranks, so they all leave here together, before any message.
    if (total == 0) return 0;
    Block ib, rb;
    char *in = ib.items(total, type), *res = rb.items(total, type);
    if (!in || !res) return QVMP_ERR_MALLOC;
    if (int rc = qvmp_sbuf2rbuf(sbuf, total, type, res, total, type)) return rc;
    int pof2 = pow2_floor(n), rem = n - pof2;
    MPI_Status st;
    int newrank;
    // The first 2 * rem ranks pair up to leave a power of two. With n = 6, ranks 0 and 2 send
    // everything to 1 and 3 and drop out with newrank -1; 1 and 3 become 0 and 1, and 4 and 5
    // become 2 and 3.
    if (r < 2 * rem) {
        if (r % 2 == 0) {
            if (int rc = TMPI_LONG_Send(res, total, type, r + 1, tag, comm)) return rc;
            newrank = -1;
        } else {
            if (int rc = TMPI_LONG_Recv(in, total, type, r - 1, tag, comm, &st)) return rc;
            if (int rc = qvmp_op_apply(op, in, res, total, type)) return rc;
            newrank = r / 2;
        }
    } else {
        newrank = r - rem;
    }
    if (newrank != -1) {
        Block cb, db;
        long *ncnt = cb.longs(size_t(pof2)), *ndisp = db.longs(size_t(pof2));
        if (!ncnt || !ndisp) return QVMP_ERR_MALLOC;
        long run = 0;
        // A folded pair counts as one block: with n = 6 and one element per rank, ncnt is 2, 2, 1,
        // 1 and ndisp is 0, 2, 4, 5. Pairs are neighbours, so ndisp agrees with offs.
        for (int i = 0; i < pof2; i++) {
            int old = i < rem ? 2 * i + 1 : i + rem;
            ncnt[i] = old < 2 * rem ? rcounts[old] + rcounts[old - 1] : rcounts[old];
            ndisp[i] = run;
            run += ncnt[i];
        }
        int send_idx = 0, recv_idx = 0, last_idx = pof2;
        // At the top of each round send_idx and recv_idx both mark the start of the range still
        // held and last_idx its end. New rank 2 of 4 goes from blocks 0-3 to 2-3, then to 2 alone.
        for (int mask = pof2 / 2; mask > 0; mask >>= 1) {
            int newdst = newrank ^ mask;
            // Must stay the inverse of the numbering above: with rem = 2, 1 gives 3 and 3 gives 5.
            int dst = newdst < rem ? 2 * newdst + 1 : newdst + rem;
            long send_cnt = 0, recv_cnt = 0;
            // The lower partner keeps the lower half and sends the upper; one side's send count is
            // the other's receive count.
            if (newrank < newdst) {
                send_idx = recv_idx + mask;
                for (int i = send_idx; i < last_idx; i++) send_cnt += ncnt[i];
                for (int i = recv_idx; i < send_idx; i++) recv_cnt += ncnt[i];
            } else {
                recv_idx = send_idx + mask;
                for (int i = send_idx; i < recv_idx; i++) send_cnt += ncnt[i];
                for (int i = recv_idx; i < last_idx; i++) recv_cnt += ncnt[i];
            }
            char *sfrom = res + ndisp[send_idx] * ext;
            char *rinto = in + ndisp[recv_idx] * ext;
            int rc = 0;
            // The partner sums the same counts, so both skip an empty half and no call is left
            // unmatched.
            if (send_cnt && recv_cnt)
                rc = TMPI_LONG_Sendrecv(sfrom, send_cnt, type, dst, tag, rinto, recv_cnt, type, dst,
                                        tag, comm, &st);
            else if (send_cnt)
                rc = TMPI_LONG_Send(sfrom, send_cnt, type, dst, tag, comm);
            else if (recv_cnt)
                rc = TMPI_LONG_Recv(rinto, recv_cnt, type, dst, tag, comm, &st);
            if (rc) return rc;
            if (recv_cnt) {
                // Partners are not met in rank order, which is why the operator has to be
                // commutative.
                if ((rc = qvmp_op_apply(op, rinto, res + ndisp[recv_idx] * ext, recv_cnt, type)))
                    return rc;
            }
            send_idx = recv_idx;
            last_idx = recv_idx + mask;
        }
        // An odd rank of a folded pair also holds its neighbour's block, so the copy starts at
        // offs[r] and not at the start of the range.
        if (rcounts[r]) {
            if (int rc = qvmp_sbuf2rbuf(res + offs[r] * ext, rcounts[r], type, rbuf, rcounts[r], type))
                return rc;
        }
    }
    // The even ranks that dropped out get their finished block from the odd neighbour; both test
    // the same count, so an empty block needs no message.
    if (r < 2 * rem) {
        if (r % 2 == 0) {
            if (rcounts[r]) return TMPI_LONG_Recv(rbuf, rcounts[r], type, r + 1, tag, comm, &st);
        } else if (rcounts[r - 1]) {
            return TMPI_LONG_Send(res + offs[r - 1] * ext, rcounts[r - 1], type, r - 1, tag, comm);
        }
    }
    return 0;
}

// Reduction at rank 0 in rank order, then a scatter of the blocks.
int reduce_then_scatter(const void *sbuf, void *rbuf, const long *rcounts, MPI_Datatype type,
                        MPI_Op op, MPI_Comm comm, bool block) {
    int r = comm_rank(comm), n = comm_size(comm);
    long total = 0;
    for (int i = 0; i < n; i++) total += rcounts[i];
    Block acc, disp;
    char *all = nullptr;
    long *displs = nullptr;
    // Other ranks pass null for the full vector and the displacements.
    if (r == 0) {
        all = acc.items(total, type);
        displs = disp.longs(size_t(n));
        if (!all || !displs) return QVMP_ERR_MALLOC;
        long run = 0;
        for (int i = 0; i < n; i++) {
            displs[i] = run;
            run += rcounts[i];
        }
    }
    if (int rc = qvmp_reduce_hier(sbuf, all, total, type, op, 0, comm)) return rc;
    if (block)
        return qvmp_scatter_block_shm(all, rcounts[0], type, rbuf, rcounts[0], type, 0, comm);
    return qvmp_scatter_linear(all, rcounts, displs, type, rbuf, rcounts[r], type, 0, comm);
}

// The built-in body shared by both forms once the in-place input is copied.
int builtin_red_scat(const void *sbuf, void *rbuf, const long *rcounts, MPI_Datatype type,
                     MPI_Op op, MPI_Comm comm, bool block) {
    int n = comm_size(comm);
    long total = 0;
    for (int i = 0; i < n; i++) total += rcounts[i];
    Block tmp;
    // In place, rbuf is both the input for all blocks and the place of the result, so the
    // algorithms read a copy that tmp owns.
    if (sbuf == MPI_IN_PLACE) {
        void *c = nullptr;
        if (int rc = scratch_copy(rbuf, total, type, &tmp.p, &c)) return rc;
        sbuf = c;
    }
    if (qvmp_dtype_contig(type) && (op->flags & QVMP_OP_COMMUTE)) {
        long bytes = total * type_size(type);
        // The limit is on the whole vector: 8 ranks with 1024 doubles each make exactly 65536
        // bytes and use halving, 1025 each make 65600 and use the ring.
        if (bytes > 65536) {
            if (block)
                return qvmp_reduce_scatter_block_ring(sbuf, rbuf, rcounts[0], type, op, comm);
            return qvmp_reduce_scatter_ring(sbuf, rbuf, rcounts, type, op, comm);
        }
        return halving(sbuf, rbuf, rcounts, type, op, comm);
    }
    return reduce_then_scatter(sbuf, rbuf, rcounts, type, op, comm, block);
}

} // namespace

// sbuf must be a real input buffer here, and the operator commutative, since halving tests
// neither.
extern "C" int qvmp_reduce_scatter_halving(const void *sbuf, void *rbuf, const long *rcounts,
                                           MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    return halving(sbuf, rbuf, rcounts, type, op, comm);
}

extern "C" int qvmp_reduce_scatter_block_halving(const void *sbuf, void *rbuf, long rcount,
                                                 MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    Block b;
    int n = comm_size(comm);
    long *counts = b.longs(size_t(n));
    if (!counts) return QVMP_ERR_MALLOC;
    for (int i = 0; i < n; i++) counts[i] = rcount;
    return halving(sbuf, rbuf, counts, type, op, comm);
}

// Intercommunicators leave first: below, comm's size is taken as the number of blocks, which is
// true only within one group.
extern "C" int QVMPI_Reduce_scatter_failsafe(const void *sbuf, void *rbuf, const long *rcounts,
                                             MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    if (is_inter(comm)) return qvmp_inter_reduce_scatter(sbuf, rbuf, rcounts, type, op, comm);
    if (qvmp_usept2pt) return qvmp_pt2pt_reduce_scatter(sbuf, rbuf, rcounts, type, op, comm);
    return builtin_red_scat(sbuf, rbuf, rcounts, type, op, comm, false);
}

extern "C" int QVMPI_Reduce_scatter_block_failsafe(const void *sbuf, void *rbuf, long rcount,
                                                   MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    if (is_inter(comm))
        return qvmp_inter_reduce_scatter_block(sbuf, rbuf, rcount, type, op, comm);
    if (qvmp_usept2pt) return qvmp_pt2pt_reduce_scatter_block(sbuf, rbuf, rcount, type, op, comm);
    Block b;
    int n = comm_size(comm);
    long *counts = b.longs(size_t(n));
    if (!counts) return QVMP_ERR_MALLOC;
    for (int i = 0; i < n; i++) counts[i] = rcount;
    return builtin_red_scat(sbuf, rbuf, counts, type, op, comm, true);
}

namespace {
// Entries of recvcounts: the local group's size.
int local_size(MPI_Comm comm) {
    // An intercommunicator's own size counts the remote group, so the local communicator is asked;
    // without one the answer is 0 and no counts are read.
    if (is_inter(comm)) return comm->local_comm ? comm_size(comm->local_comm) : 0;
    return comm_size(comm);
}

int check_red_scat(const void *sbuf, const long *rcounts, long rcount, bool block,
                   MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int rc = check_type(type)) return rc;
    if (int rc = check_op(op, type)) return rc;
    // Has to pass before local_size reads the communicator.
    if (int rc = check_comm(comm)) return rc;
    if (block) {
        if (rcount < 0) return QVMP_ERR_COUNT_NEG;
    } else {
        if (!rcounts) return QVMP_ERR_ARG_NULL;
        int n = local_size(comm);
        for (int i = 0; i < n; i++)
            if (rcounts[i] < 0) return QVMP_ERR_COUNT_NEG;
    }
    if (sbuf == MPI_IN_PLACE && is_inter(comm)) return QVMP_ERR_BUFFER;
    return 0;
}

} // namespace

extern "C" int TMPI_LONG_Reduce_scatter(const void *sbuf, void *rbuf, const long *rcounts,
                                        MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_REDUCE_SCATTER_CODE);
    if (must_check(MPI_REDUCE_SCATTER_CODE)) {
        if (int rc = check_red_scat(sbuf, rcounts, 0, false, type, op, comm))
            return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    int n = local_size(comm);
    long total = 0;
    for (int i = 0; i < n; i++) total += rcounts[i];
    // type is tested before type_size because the full checks may have been skipped.
    if (total == 0 || !type || type_size(type) == 0) return f.leave(comm, 0);
    if (!is_inter(comm) && comm_size(comm) < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, total, type, rbuf, total, type));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    // The average block size: counts 100 and 300 of an 8-byte type on 2 ranks give 400 * 8 / 2 =
    // 1600.
    long bytes = is_inter(comm) ? 0 : total * type_size(type) / comm_size(comm);
    int rc = run_choice<int(const void *, void *, const long *, MPI_Datatype, MPI_Op, MPI_Comm)>(
        QVMP_COLL_REDUCE_SCATTER, comm, bytes, sbuf, rbuf, rcounts, type, op, comm);
    return f.leave(comm, rc);
}

extern "C" int TMPI_Reduce_scatter(const void *sbuf, void *rbuf, const int *rcounts,
                                   MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_REDUCE_SCATTER_CODE);
    // Runs even with full checking off, because local_size and the copy loop read comm and
    // rcounts. With both bad, the communicator's error wins.
    if (!comm || check_comm(comm) != 0 || !rcounts)
        return f.leave(nullptr, !comm ? QVMP_ERR_COMM_NULL
                                      : !rcounts && check_comm(comm) == 0 ? QVMP_ERR_ARG_NULL
                                                                          : QVMP_ERR_COMM);
    int n = local_size(comm);
    // Holds the widened counts until the inner call has returned.
    Block b;
    long *counts = b.longs(size_t(n));
    if (!counts) return f.leave(comm, QVMP_ERR_MALLOC);
    for (int i = 0; i < n; i++) counts[i] = rcounts[i];
    return f.leave(comm, TMPI_LONG_Reduce_scatter(sbuf, rbuf, counts, type, op, comm));
}

extern "C" int TMPI_LONG_Reduce_scatter_block(const void *sbuf, void *rbuf, long rcount,
                                              MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_REDUCE_SCATTER_BLOCK_CODE);
    if (must_check(MPI_REDUCE_SCATTER_BLOCK_CODE)) {
        if (int rc = check_red_scat(sbuf, nullptr, rcount, true, type, op, comm))
            return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    int n = local_size(comm);
    if (rcount * n == 0 || !type || type_size(type) == 0) return f.leave(comm, 0);
    if (!is_inter(comm) && comm_size(comm) < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, rcount * n, type, rbuf, rcount * n, type));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    // One rank's block, comparable to the vector form's average: 100 elements of 8 bytes on each
    // of 4 ranks give 800 either way.
    long bytes = is_inter(comm) ? 0 : rcount * type_size(type);
    int rc = run_choice<int(const void *, void *, long, MPI_Datatype, MPI_Op, MPI_Comm)>(
        QVMP_COLL_REDUCE_SCATTER_BLOCK, comm, bytes, sbuf, rbuf, rcount, type, op, comm);
    return f.leave(comm, rc);
}
