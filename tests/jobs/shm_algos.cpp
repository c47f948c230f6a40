// Job test of the built-in collective algorithms called directly, as the
// collective entries call them: each call runs inside an outermost routine
// claimed the way an entry claims it.  Sizes lie on both sides of every
// switch point (64 KB shared-area limit, the single-copy threshold, the
// alltoall slot size), every rank is a root in turn, and each result is
// checked element by element; any wrong element exits non-zero.
//
// Usage: shm_algos section...   (fan bcast reduce ring ringgather alltoall
// alltoallw gather client), or "all" for every section but ringgather.
#include "algo_fixture.h"
#include "mpi.h"
#include "qvmp/coll_shm.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/mt.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- fans ---------------------------------------------------------------

void section_fan() {
    // a barrier from the one-level steps, many times over (seq stays in step)
    for (int k = 0; k < 20; k++) {
        // The fan-in climbs from LOCAL through NODE to HOST and the fan-out descends in reverse,
        // so a level is released only after the ones above it. The first non-zero rc skips the
        // remaining steps and is what check_rc gets.
        check_rc("barrier", as_routine(MPI_BARRIER_CODE, [] {
            int rc = qvmp_fanin_sync(world, QVMP_LEVEL_LOCAL, 0);
            if (!rc) rc = qvmp_fanin_sync(world, QVMP_LEVEL_NODE, 0);
            if (!rc) rc = qvmp_fanin_sync(world, QVMP_LEVEL_HOST, 0);
            if (!rc) rc = qvmp_fanout_sync(world, QVMP_LEVEL_HOST, 0, nullptr, 0, MPI_CHAR, 1);
            if (!rc) rc = qvmp_fanout_sync(world, QVMP_LEVEL_NODE, 0, nullptr, 0, MPI_CHAR, 1);
            if (!rc) rc = qvmp_fanout_sync(world, QVMP_LEVEL_LOCAL, 0, nullptr, 0, MPI_CHAR, 1);
            return rc;
        }));
    }
    // message-only fans with a tag of the caller's, from every root
    for (int root = 0; root < size_; root++) {
        // Ranks other than the root start from -1, so a word that never arrives is noticed. For
        // root 2 the expected words are 14, 11 and 2.
        int data[3] = {-1, -1, -1};
        if (rank_ == root) data[0] = root * 7, data[1] = 11, data[2] = root;
        // The fan-in carries no data and must come first: it gathers the ranks at the root, which
        // then sends the three ints outwards. Both halves use the same root and tag.
        check_rc("fanin_all", as_routine(MPI_BARRIER_CODE, [&] {
            int rc = qvmp_fanin_all(root, world, MPI_BARRIER_CODE + 2);
            if (!rc) rc = qvmp_fanout_all(data, 3, MPI_INT, root, world, MPI_BARRIER_CODE + 2);
            return rc;
        }));
        // The report shows data[0] only; if its two values agree, the wrong word is data[1] or
        // data[2].
        if (data[0] != root * 7 || data[1] != 11 || data[2] != root) fail("fanout_all", root, data[0], root * 7);
        check_rc("fan_barrier", as_routine(MPI_BARRIER_CODE,
                                           [] { return qvmp_fan_barrier(world, MPI_BARRIER_CODE + 2); }));
    }
}

// ---- broadcast ----------------------------------------------------------

void section_bcast() {
    // ints: 1, 100 bytes, just below and above the single-copy threshold,
    // just below and above 64 KB
    const long thr = qvmp_shmset.p2p_threshold > 0 ? qvmp_shmset.p2p_threshold : 4096;
    // The threshold is in bytes and these counts are in ints. With the fallback of 4096, thr / 4
    // is 1024 ints (4096 bytes, exactly the threshold) and the next entry is 4100 bytes; likewise
    // 16384 ints are exactly 64 KB and 16385 are just over it.
    const long counts[] = {1, 25, thr / 4, thr / 4 + 1, 16384, 16385, 25000};
    MPI_Datatype vec; // every other int: not contiguous
    // One item holds 1000 ints and spans 999 * 2 + 1 = 1999 of them, since the extent ends at the
    // last int and not after its gap.
    MPI_Type_vector(1000, 1, 2, MPI_INT, &vec);
    MPI_Type_commit(&vec);
    for (int root = 0; root < size_; root++) {
        for (long count : counts) {
            // The pattern is offset by count, so values belonging to a broadcast of another length
            // would not match at the same index.
            std::vector<int> buf(static_cast<size_t>(count), -1);
            if (rank_ == root)
                for (long i = 0; i < count; i++) buf[size_t(i)] = val(root, 0, i + count);
            check_rc("bcast_hier", as_routine(MPI_BCAST_CODE, [&] {
                return qvmp_bcast_hier(buf.data(), count, MPI_INT, root, world);
            }));
            // Setting i to count after a failure ends the loop, which limits each buffer to one
            // report.
            for (long i = 0; i < count; i++)
                if (buf[size_t(i)] != val(root, 0, i + count))
                    fail("bcast_hier", i, buf[size_t(i)], val(root, 0, i + count)), i = count;
        }
        // non-contiguous: 2 and 20 vectors (8 KB and 80 KB packed); item k
        // starts at int k * 1999 (the vector's extent) and holds every other int
        for (long count : {2L, 20L}) {
            // One int more than the items cover: for 2 items the buffer has 3999 ints and the type
            // reaches index 3997, which leaves the last int to show a write past the end.
            const long span = count * 1999 + 1;
            std::vector<int> buf(static_cast<size_t>(span), -1);
            // Marks the ints the type really covers. As the extent is odd, item 0 uses even
            // indices and item 1 odd ones, so indices 1998 and 1999 are both data; testing whether
            // i is even would not do.
            std::vector<char> data(static_cast<size_t>(span), 0);
            for (long k = 0; k < count; k++)
                for (long e = 0; e < 1000; e++) data[size_t(k * 1999 + 2 * e)] = 1;
            if (rank_ == root)
                for (size_t i = 0; i < buf.size(); i++) buf[i] = val(root, 1, long(i));
            check_rc("bcast_hier vector", as_routine(MPI_BCAST_CODE, [&] {
                return qvmp_bcast_hier(buf.data(), count, vec, root, world);
            }));
            for (size_t i = 0; i < buf.size(); i++) {
                // The root filled its gaps as well and must find its whole buffer unchanged; on
                // the other ranks the gaps must still hold -1, which proves that the unpacking did
                // not write between the elements.
                int want = data[i] || rank_ == root ? val(root, 1, long(i)) : -1;
                if (buf[i] != want) {
                    fail("bcast_hier vector", long(i), buf[i], want);
                    break;
                }
            }
        }
    }
    MPI_Type_free(&vec);
}

// ---- reductions ---------------------------------------------------------

void sum_ints(void *in, void *inout, int *len, MPI_Datatype *) {
    // Follows the MPI user function convention: the result replaces inout, and len counts elements
    // of the datatype. The datatype argument can be ignored because this operation is only used
    // with MPI_INT.
    for (int i = 0; i < *len; i++) static_cast<int *>(inout)[i] += static_cast<int *>(in)[i];
}
void sum_doubles(void *in, void *inout, int *len, MPI_Datatype *) {
    for (int i = 0; i < *len; i++)
        static_cast<double *>(inout)[i] += static_cast<double *>(in)[i];
}
// 2x2 integer matrices (four ints each) multiplied modulo 1000003:
// associative, not commutative.
constexpr long MOD = 1000003;
// All four results are computed into r before out is written, so out may be the same array as a or
// b; mat_op and the expected-value loop both rely on this. Reduced entries stay below 1000003, so
// a sum of two products is around 2e12 at most, which is too big for int and hence done in long.
void matmul(const int *a, const int *b, int *out) {
    long r[4] = {(long(a[0]) * b[0] + long(a[1]) * b[2]) % MOD, (long(a[0]) * b[1] + long(a[1]) * b[3]) % MOD,
                 (long(a[2]) * b[0] + long(a[3]) * b[2]) % MOD, (long(a[2]) * b[1] + long(a[3]) * b[3]) % MOD};
    for (int i = 0; i < 4; i++) out[i] = int(r[i]);
}
// The order matters: in is the left factor and inout the right one. Since the data travel as
// MPI_INT, len counts ints, not matrices; a trailing group of fewer than four is left untouched,
// so the result is right only if each call gets whole matrices.
void mat_op(void *in, void *inout, int *len, MPI_Datatype *) {
    for (int i = 0; i + 3 < *len; i += 4)
        matmul(static_cast<int *>(in) + i, static_cast<int *>(inout) + i, static_cast<int *>(inout) + i);
}
// Depends on nothing but the rank and the matrix index, so each rank can work out the matrices of
// all others without communication. Rank 1, k = 2 gives {2, 3, 1, 4}.
void mat_of(int r, long k, int *m) {
    m[0] = 1 + r, m[1] = int((k + r) % 5), m[2] = r % 3, m[3] = 2 + int(k % 7);
}

void section_reduce() {
    MPI_Op sum_i, sum_d, mat;
    MPI_Op_create(sum_ints, 1, &sum_i);
    MPI_Op_create(sum_doubles, 1, &sum_d);
    // The 0 declares the operation non-commutative: operands may be grouped freely but must stay
    // in rank order. The two sums above pass 1 and may be combined in any order.
    MPI_Op_create(mat_op, 0, &mat);
    // doubles: 10 (through the areas), 8192 (64 KB exactly) and 10000 (80 KB, by message)
    for (long count : {10L, 8192L, 10000L}) {
        for (int root = 0; root < size_; root++) {
            std::vector<double> in(static_cast<size_t>(count)), out(static_cast<size_t>(count), -1.0);
            // All values are multiples of 0.5 and small, so their sums are exact in a double
            // whatever order the ranks are combined in. That is why the check below can compare
            // with != and needs no tolerance.
            for (long i = 0; i < count; i++) in[size_t(i)] = rank_ * 1.5 + double(i % 101);
            check_rc("reduce_hier", as_routine(MPI_REDUCE_CODE, [&] {
                return qvmp_reduce_hier(in.data(), out.data(), count, MPI_DOUBLE, sum_d, root, world);
            }));
            // The result is defined at the root alone; the other ranks have done their part by
            // making the call.
            if (rank_ != root) continue;
            for (long i = 0; i < count; i++) {
                // The sum over ranks of rank * 1.5, plus the shared term once per rank. With 4
                // ranks and i = 3 this is 9 + 12 = 21.
                double want = 1.5 * size_ * (size_ - 1) / 2 + double(size_) * double(i % 101);
                if (out[size_t(i)] != want) {
                    fail("reduce_hier doubles", i, long(out[size_t(i)]), long(want));
                    break;
                }
            }
        }
    }
    // in place at the root, ints
    for (int root = 0; root < size_; root++) {
        // At the root buf is both input and result; elsewhere it is only the input, and dummy
        // stands in as the receive buffer. With 4 ranks, element 10 must become 6 + 40 = 46.
        std::vector<int> buf(100);
        for (int i = 0; i < 100; i++) buf[size_t(i)] = rank_ + i;
        std::vector<int> dummy(100);
        check_rc("reduce_hier in place", as_routine(MPI_REDUCE_CODE, [&] {
            return qvmp_reduce_hier(rank_ == root ? MPI_IN_PLACE : buf.data(),
                                    rank_ == root ? buf.data() : dummy.data(), 100, MPI_INT,
                                    sum_i, root, world);
        }));
        if (rank_ == root)
            for (int i = 0; i < 100; i++)
                if (buf[size_t(i)] != size_ * (size_ - 1) / 2 + size_ * i)
                    fail("reduce_hier in place", i, buf[size_t(i)], size_ * (size_ - 1) / 2 + size_ * i);
    }
    // non-commutative: the product in rank order, small and large, any root
    for (long mats : {3L, 5000L}) {
        // Four ints per matrix: 3 matrices are 48 bytes, 5000 are 80000 bytes and so lie beyond 64
        // KB.
        const long count = mats * 4;
        std::vector<int> want(static_cast<size_t>(count));
        // Builds the reference product M0 * M1 * ... strictly from left to right. Grouping does
        // not change it, but swapping two ranks generally does, so a reduction that starts at the
        // root instead of at rank 0 is caught.
        for (long k = 0; k < mats; k++) {
            int acc[4];
            mat_of(0, k, acc);
            for (int r = 1; r < size_; r++) {
                int m[4];
                mat_of(r, k, m);
                matmul(acc, m, acc);
            }
            std::memcpy(&want[size_t(k * 4)], acc, sizeof acc);
        }
        for (int root = 0; root < size_; root++) {
            std::vector<int> in(static_cast<size_t>(count)), out(static_cast<size_t>(count), -1);
            for (long k = 0; k < mats; k++) mat_of(rank_, k, &in[size_t(k * 4)]);
            check_rc("reduce_hier noncommutative", as_routine(MPI_REDUCE_CODE, [&] {
                return qvmp_reduce_hier(in.data(), out.data(), count, MPI_INT, mat, root, world);
            }));
            if (rank_ == root)
                for (long i = 0; i < count; i++)
                    if (out[size_t(i)] != want[size_t(i)]) {
                        // i counts ints, so i / 4 is the matrix and i % 4 the entry within it.
                        fail("reduce_hier noncommutative", i, out[size_t(i)], want[size_t(i)]);
                        break;
                    }
        }
    }
    MPI_Op_free(&sum_i);
    MPI_Op_free(&sum_d);
    MPI_Op_free(&mat);
}

void section_ring() {
    MPI_Op sum_i;
    MPI_Op_create(sum_ints, 1, &sum_i);
    // reduce-scatter with uneven counts, zeros included
    std::vector<long> counts(static_cast<size_t>(size_));
    long total = 0;
    // Ranks 1, 4, 7 and so on receive nothing. With 4 ranks the counts are 1000, 0, 1014 and 1021,
    // and total is 3035.
    for (int i = 0; i < size_; i++) total += counts[size_t(i)] = i % 3 == 1 ? 0 : 1000 + i * 7;
    std::vector<int> in(static_cast<size_t>(total));
    for (long i = 0; i < total; i++) in[size_t(i)] = rank_ * 3 + int(i % 50);
    // The extra int serves as a guard behind the result and also keeps the vector non-empty on
    // ranks whose count is zero.
    std::vector<int> out(static_cast<size_t>(counts[size_t(rank_)]) + 1, -1);
    check_rc("reduce_scatter_ring", as_routine(MPI_REDUCE_SCATTER_CODE, [&] {
        return qvmp_reduce_scatter_ring(in.data(), out.data(), counts.data(), MPI_INT, sum_i, world);
    }));
    // The input pattern follows the index in the full vector, so the check needs the start of this
    // rank's block. With 4 ranks, rank 3 starts at 2014 and its first element must be 18 + 4 * 14
    // = 74.
    long off = 0;
    for (int i = 0; i < rank_; i++) off += counts[size_t(i)];
    for (long i = 0; i < counts[size_t(rank_)]; i++) {
        int want = 3 * size_ * (size_ - 1) / 2 + size_ * int((off + i) % 50);
        if (out[size_t(i)] != want) {
            fail("reduce_scatter_ring", i, out[size_t(i)], want);
            break;
        }
    }
    // On a rank with a zero count the guard is out[0], so this also verifies that nothing at all
    // was delivered there.
    if (out[size_t(counts[size_t(rank_)])] != -1) fail("reduce_scatter_ring overrun", 0, 0, -1);
    // the block form, in place
    const long rc_count = 333;
    // In place, the one buffer holds the input for all ranks, and the result for this rank
    // replaces its first rc_count ints, not the ints at its own block's position.
    std::vector<int> buf(static_cast<size_t>(rc_count * size_));
    for (size_t i = 0; i < buf.size(); i++) buf[i] = rank_ + int(i % 7);
    check_rc("reduce_scatter_block_ring", as_routine(MPI_REDUCE_SCATTER_BLOCK_CODE, [&] {
        return qvmp_reduce_scatter_block_ring(MPI_IN_PLACE, buf.data(), rc_count, MPI_INT, sum_i, world);
    }));
    for (long i = 0; i < rc_count; i++) {
        // The index into the input is that of this rank's block, although the result sits at the
        // front. With 4 ranks, rank 2 starts at 666, 666 % 7 is 1, and its first element must be 6
        // + 4 = 10.
        int want = size_ * (size_ - 1) / 2 + size_ * int((rank_ * rc_count + i) % 7);
        if (buf[size_t(i)] != want) {
            fail("reduce_scatter_block_ring", i, buf[size_t(i)], want);
            break;
        }
    }
    MPI_Op_free(&sum_i);
}

// The long-message reduce and allreduce gather through the Gatherv and
// Allgather(v) entries.
void section_ringgather() {
    MPI_Op sum_i;
    MPI_Op_create(sum_ints, 1, &sum_i);
    // A count that divides evenly by the ranks, one with a remainder of 1, and a fixed 10, which
    // gives fewer elements than ranks once there are more than ten. With 4 ranks: 12, 13 and 10.
    for (long count : {long(size_) * 3, long(size_) * 3 + 1, 10L}) {
        std::vector<int> in(static_cast<size_t>(count)), out(static_cast<size_t>(count), -1);
        for (long i = 0; i < count; i++) in[size_t(i)] = rank_ + int(i);
        check_rc("allreduce_ring", as_routine(MPI_ALLREDUCE_CODE, [&] {
            return qvmp_allreduce_ring(in.data(), out.data(), count, MPI_INT, sum_i, world);
        }));
        for (long i = 0; i < count; i++)
            if (out[size_t(i)] != size_ * (size_ - 1) / 2 + size_ * int(i))
                fail("allreduce_ring", i, out[size_t(i)], size_ * (size_ - 1) / 2 + size_ * int(i));
        for (int root = 0; root < size_; root++) {
            // out still holds the allreduce result or that of an earlier root, which is the very
            // answer expected here. Without this reset a reduce that wrote nothing would pass.
            std::fill(out.begin(), out.end(), -1);
            check_rc("reduce_ring", as_routine(MPI_REDUCE_CODE, [&] {
                return qvmp_reduce_ring(in.data(), out.data(), count, MPI_INT, sum_i, root, world);
            }));
            if (rank_ == root)
                for (long i = 0; i < count; i++)
                    if (out[size_t(i)] != size_ * (size_ - 1) / 2 + size_ * int(i))
                        fail("reduce_ring", i, out[size_t(i)], size_ * (size_ - 1) / 2 + size_ * int(i));
        }
    }
    MPI_Op_free(&sum_i);
}

// ---- alltoall -----------------------------------------------------------

void check_alltoall(const char *what, const std::vector<int> &out, const std::vector<long> &rcounts,
                    const std::vector<long> &rdispls) {
    // Block j must hold what rank j addressed to this rank. Displacements and counts are in ints,
    // and empty blocks are passed over.
    for (int j = 0; j < size_; j++)
        for (long i = 0; i < rcounts[size_t(j)]; i++) {
            int got = out[size_t(rdispls[size_t(j)] + i)], want = val(j, rank_, i);
            if (got != want) {
                // Packs sender and element into one number: element 5 from rank 2 is reported as
                // 2000005.
                fail(what, j * 1000000L + i, got, want);
                return;
            }
        }
}

void section_alltoall() {
    // Asked of the library for this number of ranks, so the sizes below keep straddling the slot
    // limit if that limit changes.
    const long S = qvmp::collshm::alltoall_slot_size(size_);
    const long thr = qvmp_shmset.p2p_threshold > 0 ? qvmp_shmset.p2p_threshold : 4096;
    // block sizes in ints around the single-copy threshold and the slot size
    std::vector<long> blocks = {1, thr / 4, thr / 4 + 1, S / 4, S / 4 + 1, 0};
    for (long b : blocks) {
        if (b < 0) continue;
        // The int behind the last block must stay -1. For b = 0 it is the only element of out, and
        // in is empty, so its data() may be null.
        std::vector<int> in(static_cast<size_t>(b * size_)), out(static_cast<size_t>(b * size_) + 1, -1);
        for (int j = 0; j < size_; j++)
            for (long i = 0; i < b; i++) in[size_t(j * b + i)] = val(rank_, j, i);
        check_rc("alltoall_smp", as_routine(MPI_ALLTOALL_CODE, [&] {
            // Here the count arguments point to a single value shared by all blocks and the
            // displacements are null; the final 0 goes with this form. The alltoallv call further
            // down passes full arrays and 1.
            return qvmp_alltoall_smp(in.data(), &b, nullptr, MPI_INT, out.data(), &b, nullptr,
                                     MPI_INT, world, 0);
        }));
        // The call needs no arrays, but check_alltoall does, so the regular layout is spelled out
        // for it.
        std::vector<long> rc(static_cast<size_t>(size_), b), rd(static_cast<size_t>(size_));
        for (int j = 0; j < size_; j++) rd[size_t(j)] = j * b;
        check_alltoall("alltoall_smp", out, rc, rd);
        if (out.back() != -1) fail("alltoall_smp overrun", b, out.back(), -1);
    }
    // alltoallv: sizes vary by pair, some empty, some above the slot size
    std::vector<long> sc(static_cast<size_t>(size_)), sd(static_cast<size_t>(size_)), rc(static_cast<size_t>(size_)), rd(static_cast<size_t>(size_));
    // Sender and receiver both evaluate this with the sender first, which is what makes their
    // counts agree. It is not symmetric: 1 to 2 gives 13 % 5 = 3, a block above the slot size,
    // while 2 to 1 gives 17 % 5 = 2, one just above the threshold.
    auto pair_count = [&](int from, int to) -> long {
        int k = (from * 7 + to * 3) % 5;
        return k == 0 ? 0 : k == 1 ? 3 : k == 2 ? thr / 4 + 5 : k == 3 ? S / 4 + 3 : 17;
    };
    long st = 0, rt = 0;
    for (int j = 0; j < size_; j++) {
        // Each displacement is taken before the running total advances. Two unused ints precede
        // each send block and one precedes each receive block, so the layouts differ on the two
        // sides and st and rt include the gaps.
        sc[size_t(j)] = pair_count(rank_, j), sd[size_t(j)] = st + 2, st += sc[size_t(j)] + 2;
        rc[size_t(j)] = pair_count(j, rank_), rd[size_t(j)] = rt + 1, rt += rc[size_t(j)] + 1;
    }
    std::vector<int> in(static_cast<size_t>(st)), out(static_cast<size_t>(rt), -1);
    for (int j = 0; j < size_; j++)
        for (long i = 0; i < sc[size_t(j)]; i++) in[size_t(sd[size_t(j)] + i)] = val(rank_, j, i);
    // The second pass runs on whatever shared state the first one left behind.
    for (int rep = 0; rep < 2; rep++) {
        check_rc("alltoallv smp", as_routine(MPI_ALLTOALLV_CODE, [&] {
            return qvmp_alltoall_smp(in.data(), sc.data(), sd.data(), MPI_INT, out.data(), rc.data(),
                                     rd.data(), MPI_INT, world, 1);
        }));
        check_alltoall("alltoallv smp", out, rc, rd);
        // The int just before each receive block belongs to no block, so a changed value means
        // that a neighbour overran or a displacement was off.
        for (int j = 0; j < size_; j++)
            if (out[size_t(rd[size_t(j)] - 1)] != -1) fail("alltoallv gap written", j, 0, -1);
    }
}

void section_alltoallw() {
    // rank j's block: counts vary, types alternate between ints and a
    // strided vector of ints; displacements in bytes
    MPI_Datatype pairs; // two ints with a gap of one
    // An item covers ints 0 and 2 and has an extent of 3, so the next item starts at int 3 with no
    // gap between the two.
    MPI_Type_vector(2, 1, 2, MPI_INT, &pairs);
    MPI_Type_commit(&pairs);
    // Arguments are sender, then receiver. The result is 50, 100, 150 or 200; being even, it can
    // be halved exactly when the block is sent as pairs. For 1 to 2 it is 100.
    auto items = [](int a, int b) { return long(1 + (a + 2 * b) % 4) * 50; }; // ints per block
    std::vector<long> sc(static_cast<size_t>(size_)), sd(static_cast<size_t>(size_)), rc(static_cast<size_t>(size_)), rd(static_cast<size_t>(size_));
    std::vector<MPI_Datatype> stypes(static_cast<size_t>(size_)), rtypes(static_cast<size_t>(size_));
    long soff = 0, roff = 0;
    for (int j = 0; j < size_; j++) {
        // blocks with an odd partner go as 'pairs' (two ints per item, 3 ints of extent)
        bool strided = (j + rank_) % 2 == 1;
        long n_s = items(rank_, j), n_r = items(j, rank_);
        // The parity of j + rank_ is the same seen from either partner, so both ends of an
        // exchange pick the same type.
        stypes[size_t(j)] = rtypes[size_t(j)] = strided ? pairs : MPI_INT;
        sc[size_t(j)] = strided ? n_s / 2 : n_s;
        rc[size_t(j)] = strided ? n_r / 2 : n_r;
        // The displacement is in bytes, soff in ints. A block of n ints takes n ints when
        // contiguous and 3 * n / 2 when strided, so reserving 3 * n + 4 is enough for either and
        // keeps blocks apart.
        sd[size_t(j)] = soff * 4, soff += 3 * n_s + 4;
        rd[size_t(j)] = roff * 4, roff += 3 * n_r + 4;
    }
    // Maps the i-th int in type order to its place in the buffer. For a strided block, i = 5 is
    // the second int of item 2 and lies at 2 * 3 + 2 = 8; contiguous, it lies at 5. check_block
    // uses the same mapping.
    auto fill_block = [&](std::vector<int> &buf, long disp_bytes, long n, bool strided, int from, int to) {
        for (long i = 0; i < n; i++) {
            long at = disp_bytes / 4 + (strided ? (i / 2) * 3 + (i % 2) * 2 : i);
            buf[size_t(at)] = val(from, to, i);
        }
    };
    auto check_block = [&](const char *what, const std::vector<int> &buf, long disp_bytes, long n,
                           bool strided, int from, int to) {
        for (long i = 0; i < n; i++) {
            long at = disp_bytes / 4 + (strided ? (i / 2) * 3 + (i % 2) * 2 : i);
            if (buf[size_t(at)] != val(from, to, i)) {
                fail(what, from * 100000L + i, buf[size_t(at)], val(from, to, i));
                return;
            }
        }
    };
    std::vector<int> in(static_cast<size_t>(soff), -7), out(static_cast<size_t>(roff), -7);
    for (int j = 0; j < size_; j++)
        fill_block(in, sd[size_t(j)], items(rank_, j), stypes[size_t(j)] == pairs, rank_, j);
    check_rc("alltoallw_ring", as_routine(MPI_ALLTOALLW_CODE, [&] {
        return qvmp_alltoallw_ring(in.data(), sc.data(), sd.data(), stypes.data(), out.data(),
                                   rc.data(), rd.data(), rtypes.data(), world);
    }));
    for (int j = 0; j < size_; j++)
        check_block("alltoallw_ring", out, rd[size_t(j)], items(j, rank_), rtypes[size_t(j)] == pairs, j, rank_);

    // in place: the send and receive blocks share the buffer, so every pair
    // exchanges blocks of equal size
    std::vector<long> c(static_cast<size_t>(size_)), d(static_cast<size_t>(size_));
    std::vector<MPI_Datatype> types(static_cast<size_t>(size_));
    long off = 0;
    // Symmetric in its arguments, so the block that arrives fits exactly where the outgoing one
    // was. The sizes 40, 80 and 120 are even, as halving for pairs requires.
    auto sym = [](int a, int b) { return long(1 + (a + b) % 3) * 40; };
    for (int j = 0; j < size_; j++) {
        bool strided = (j + rank_) % 2 == 1;
        types[size_t(j)] = strided ? pairs : MPI_INT;
        c[size_t(j)] = strided ? sym(rank_, j) / 2 : sym(rank_, j);
        d[size_t(j)] = off * 4, off += 3 * sym(rank_, j) + 2;
    }
    std::vector<int> buf(static_cast<size_t>(off), -7);
    // Before the call slot j holds this rank's data for j; afterwards it must hold j's data for
    // this rank. Hence the last two arguments are swapped in the check below.
    for (int j = 0; j < size_; j++) fill_block(buf, d[size_t(j)], sym(rank_, j), types[size_t(j)] == pairs, rank_, j);
    // With MPI_IN_PLACE the send counts, displacements and types are left null, and the
    // receive-side arrays describe both directions.
    check_rc("alltoallw in place", as_routine(MPI_ALLTOALLW_CODE, [&] {
        return qvmp_alltoallw_ring(MPI_IN_PLACE, nullptr, nullptr, nullptr, buf.data(), c.data(),
                                   d.data(), types.data(), world);
    }));
    for (int j = 0; j < size_; j++)
        check_block("alltoallw in place", buf, d[size_t(j)], sym(rank_, j), types[size_t(j)] == pairs, j, rank_);
    MPI_Type_free(&pairs);
}

// ---- gather, scatter, allgather -----------------------------------------

void section_gather() {
    const long per = 37;
    // A one-element array, because the receive counts are passed by pointer; with null
    // displacements this single count applies to all blocks.
    std::vector<long> one = {per};
    std::vector<long> vc(static_cast<size_t>(size_)), vd(static_cast<size_t>(size_));
    long vt = 0;
    // One gap int precedes each block. With 4 ranks the counts are 5, 8, 11 and 14, the
    // displacements 1, 7, 16 and 28, and vt ends at 42.
    for (int j = 0; j < size_; j++) vc[size_t(j)] = 5 + j * 3, vd[size_t(j)] = vt + 1, vt += vc[size_t(j)] + 1;
    std::vector<int> mine(static_cast<size_t>(per)), minev(static_cast<size_t>(vc[size_t(rank_)]));
    // The 9 here and the 8 below take the place of a destination rank in val and label the
    // fixed-size and the v data sets.
    for (long i = 0; i < per; i++) mine[size_t(i)] = val(rank_, 9, i);
    for (long i = 0; i < vc[size_t(rank_)]; i++) minev[size_t(i)] = val(rank_, 8, i);

    for (int ring = 0; ring < 2; ring++) {
        // Both functions take the same arguments, so one set of checks serves the ring and the
        // direct form.
        auto ag = ring ? qvmp_allgather_ring : qvmp_allgather_direct;
        std::vector<int> out(static_cast<size_t>(per * size_), -1);
        check_rc("allgather", as_routine(MPI_ALLGATHER_CODE, [&] {
            return ag(mine.data(), per, MPI_INT, out.data(), one.data(), nullptr, MPI_INT, world);
        }));
        for (int j = 0; j < size_; j++)
            for (long i = 0; i < per; i++)
                if (out[size_t(j * per + i)] != val(j, 9, i)) {
                    fail(ring ? "allgather_ring" : "allgather_direct", j * 1000 + i, out[size_t(j * per + i)], val(j, 9, i));
                    // Ends both loops, so one wrong block yields one report.
                    j = size_, i = per;
                }
        // v form, in place
        std::vector<int> outv(static_cast<size_t>(vt), -1);
        // For the in-place call this rank's contribution must already be in its own slot; the send
        // count and type passed below carry no information.
        for (long i = 0; i < vc[size_t(rank_)]; i++) outv[size_t(vd[size_t(rank_)] + i)] = minev[size_t(i)];
        check_rc("allgatherv", as_routine(MPI_ALLGATHERV_CODE, [&] {
            return ag(MPI_IN_PLACE, 0, MPI_INT, outv.data(), vc.data(), vd.data(), MPI_INT, world);
        }));
        for (int j = 0; j < size_; j++) {
            if (outv[size_t(vd[size_t(j)] - 1)] != -1) fail("allgatherv gap", j, 0, -1);
            for (long i = 0; i < vc[size_t(j)]; i++)
                if (outv[size_t(vd[size_t(j)] + i)] != val(j, 8, i)) {
                    fail("allgatherv", j * 1000 + i, outv[size_t(vd[size_t(j)] + i)], val(j, 8, i));
                    break;
                }
        }
    }
    for (int root = 0; root < size_; root++) {
        // gather and gatherv
        std::vector<int> out(static_cast<size_t>(per * size_), -1), outv(static_cast<size_t>(vt), -1);
        // All ranks pass a full-size receive buffer, but only the root's is examined.
        check_rc("gather_linear", as_routine(MPI_GATHER_CODE, [&] {
            return qvmp_gather_linear(mine.data(), per, MPI_INT, out.data(), one.data(), nullptr, MPI_INT, root, world);
        }));
        check_rc("gatherv_linear", as_routine(MPI_GATHERV_CODE, [&] {
            return qvmp_gather_linear(minev.data(), vc[size_t(rank_)], MPI_INT, outv.data(), vc.data(), vd.data(), MPI_INT, root, world);
        }));
        if (rank_ == root) {
            for (int j = 0; j < size_; j++) {
                for (long i = 0; i < per; i++)
                    if (out[size_t(j * per + i)] != val(j, 9, i)) {
                        fail("gather_linear", j * 1000 + i, out[size_t(j * per + i)], val(j, 9, i));
                        break;
                    }
                for (long i = 0; i < vc[size_t(j)]; i++)
                    if (outv[size_t(vd[size_t(j)] + i)] != val(j, 8, i)) {
                        fail("gatherv_linear", j * 1000 + i, outv[size_t(vd[size_t(j)] + i)], val(j, 8, i));
                        break;
                    }
            }
        }
        // scatter: linear and through the root's area (small and too large
        // for the area, which falls back to the linear form)
        for (long blk : {per, 65536L / 4 / size_ + 1}) {
            // The second size is chosen so that all blocks together just exceed 64 KB: with 4
            // ranks it is 4097 ints per block, 65552 bytes in total.
            std::vector<int> src(static_cast<size_t>(blk * size_)), got(static_cast<size_t>(blk), -1);
            for (int j = 0; j < size_; j++)
                for (long i = 0; i < blk; i++) src[size_t(j * blk + i)] = val(root, j, i);
            for (int shm = 0; shm < 2; shm++) {
                // Both forms must deliver the same values, so without clearing, the second pass
                // could succeed on what the linear scatter left in got.
                std::fill(got.begin(), got.end(), -1);
                check_rc("scatter", as_routine(MPI_SCATTER_CODE, [&] {
                    if (shm)
                        return qvmp_scatter_block_shm(src.data(), blk, MPI_INT, got.data(), blk, MPI_INT, root, world);
                    // The linear form takes its counts by pointer; c1 lives until the call
                    // returns, which is long enough.
                    long c1 = blk;
                    return qvmp_scatter_linear(src.data(), &c1, nullptr, MPI_INT, got.data(), blk, MPI_INT, root, world);
                }));
                for (long i = 0; i < blk; i++)
                    if (got[size_t(i)] != val(root, rank_, i)) {
                        fail(shm ? "scatter_block_shm" : "scatter_linear", i, got[size_t(i)], val(root, rank_, i));
                        break;
                    }
            }
        }
    }
}

void section_client() {
    // The expected answers in this section describe a job whose ranks all share one host with rank
    // 0 as its only master. The list then names each rank in order and is owned by the caller.
    int *list = qvmp::locals_to_master(0, world);
    if (!list) fail("locals_to_master", 0, 0, 1);
    for (int i = 0; list && i < size_; i++)
        if (list[i] != i) fail("locals_to_master", i, list[i], i);
    // Freeing a null list is harmless, so the failure case needs no branch.
    std::free(list);
    if (qvmp::is_master(0, world) != 1) fail("is_master(0)", 0, 0, 1);
    if (size_ > 1 && qvmp::is_master(1, world) != 0) fail("is_master(1)", 1, 1, 0);
    if (qvmp::master_rank(0, world) != 0) fail("master_rank(0)", 0, -1, 0);
    // With a single master there is no master of index 1, and -1 is the answer for that.
    if (qvmp::master_rank(1, world) != -1) fail("master_rank(1)", 1, 0, -1);
    if (qvmp::num_masters(world) != 1) fail("num_masters", 0, 0, 1);
    if (qvmp::num_local_to_rank(rank_, world) != size_) fail("num_local_to_rank", 0, 0, size_);
    if (qvmp::local_master_rank(rank_, world) != 0) fail("local_master_rank", 0, 1, 0);
    if (qvmp::are_local(0, size_ - 1, world) != 1) fail("are_local", 0, 0, 1);
}

} // namespace

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(world, &rank_);
    MPI_Comm_size(world, &size_);
    // Taken after MPI_Init, which receives argc and argv by address and may change them.
    std::vector<std::string> want(argv + 1, argv + argc);
    // "all" does not cover ringgather, which runs only when named; giving both words runs
    // everything.
    auto on = [&](const char *s) {
        for (auto &w : want)
            if (w == s || (w == "all" && std::strcmp(s, "ringgather") != 0)) return true;
        return false;
    };
    // Sections run in this fixed order whatever the order of the arguments, so all ranks started
    // with the same words make the same collective calls in step.
    if (on("fan")) section_fan();
    if (on("bcast")) section_bcast();
    if (on("reduce")) section_reduce();
    if (on("ring")) section_ring();
    if (on("ringgather")) section_ringgather();
    if (on("alltoall")) section_alltoall();
    if (on("alltoallw")) section_alltoallw();
    if (on("gather")) section_gather();
    if (on("client")) section_client();
    int bad = failures;
    // The topology hangs off the communicator, so the host count is copied out before
    // MPI_Finalize. A communicator without one counts as a single host.
    auto *t = static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, world));
    const int hosts = t ? t->cur->host.count : 1;
    // every rank reports before any leaves
    MPI_Finalize();
    if (bad) {
        std::fprintf(stderr, "rank %d: %d wrong results\n", rank_, bad);
        return 1;
    }
    if (rank_ == 0) std::printf("rank 0 of %d: shm algorithms ok, %d hosts\n", size_, hosts);
    return 0;
}
