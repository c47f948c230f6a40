// Job test of the point-to-point collective algorithms called directly, as
// the collective entries call them under MPI_FLAGS P: each call runs inside
// an outermost routine claimed the way an entry claims it.  Every rank is a
// root in turn, sizes lie on both sides of the crossover size (1024 packed
// bytes per block), and every result is checked element by element; a wrong
// element or a non-zero code exits non-zero.
//
// Usage: pt2pt_algos section...  (barrier bcast reduce gather alltoall
// inplace), or "all".
#include "algo_fixture.h"
#include "mpi.h"
#include "qvmp/coll_pt2pt.h"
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

// ---- barrier ------------------------------------------------------------

void section_barrier() {
    // A barrier returns no data to compare, so only the return code of each of the ten
    // back-to-back calls is checked.
    for (int k = 0; k < 10; k++)
        check_rc("barrier", as_routine(MPI_BARRIER_CODE, [] { return qvmp_pt2pt_barrier(world); }));
}

// ---- broadcast ----------------------------------------------------------

void section_bcast() {
    // With 4-byte ints, 1 int lies below the crossover, while 300 ints (1200 bytes) and 5000 ints
    // lie above it. A count of 0 must also return cleanly and touch nothing.
    for (long n : {0L, 1L, 300L, 5000L}) {
        for (int root = 0; root < size_; root++) {
            // One int more than is sent: the last one stays -1 as a guard against writes past the
            // end, and it keeps the buffer from being empty when n is 0.
            std::vector<int> b(size_t(n) + 1, -1);
            // Only the root holds the data beforehand. The other ranks start with -1 throughout,
            // so an element that did not arrive still shows its fill.
            if (rank_ == root)
                for (long i = 0; i < n; i++) b[size_t(i)] = val(root, 0, i);
            check_rc("bcast", as_routine(MPI_BCAST_CODE, [&] {
                return qvmp_pt2pt_bcast(b.data(), n, MPI_INT, root, world);
            }));
            for (long i = 0; i < n; i++)
                if (b[size_t(i)] != val(root, 0, i)) fail("bcast", i, b[size_t(i)], val(root, 0, i));
            // The guard is checked on the root too, where the call has nothing to write at all.
            if (b[size_t(n)] != -1) fail("bcast beyond", n, b[size_t(n)], -1);
        }
    }
    // a strided type: every other int
    MPI_Datatype vec;
    // 40 blocks of one int, two ints apart: the type touches indices 0, 2, ... 78 and packs to 40
    // ints, so a buffer of 80 holds one item of it.
    MPI_Type_vector(40, 1, 2, MPI_INT, &vec);
    MPI_Type_commit(&vec);
    std::vector<int> b(80, -1);
    // The root is rank 1, or rank 0 when the job has a single rank, since 1 % 1 is 0.
    if (rank_ == 1 % size_)
        for (int i = 0; i < 80; i += 2) b[size_t(i)] = i;
    check_rc("bcast vector", as_routine(MPI_BCAST_CODE, [&] {
        return qvmp_pt2pt_bcast(b.data(), 1, vec, 1 % size_, world);
    }));
    for (int i = 0; i < 80; i++) {
        // Odd indices lie in the gaps of the type and must still be -1 on every rank. The root
        // left them at -1 as well, so one rule serves for all ranks.
        int want = i % 2 ? -1 : i;
        if (b[size_t(i)] != want) fail("bcast vector", i, b[size_t(i)], want);
    }
    MPI_Type_free(&vec);
}

// ---- reductions ---------------------------------------------------------

// Affine maps t -> a t + b modulo a prime; composition is associative and
// not commutative.  invec op inoutvec = invec composed after inoutvec.
constexpr long PRIME = 1000003;
// Each element is a pair (a, b) of longs, and len counts pairs. With x outside, x(y(t)) = xa * ya
// * t + xa * yb + xb: x = (2, 1) and y = (3, 4) give (6, 9), that is 2(3t + 4) + 1. Results are
// reduced below PRIME, which keeps the next product near 10^12 at most; that needs a 64-bit long.
void compose(void *in, void *inout, int *len, MPI_Datatype *) {
    auto *x = static_cast<long *>(in), *y = static_cast<long *>(inout);
    for (int i = 0; i < *len; i++) {
        long a = x[2 * i] * y[2 * i] % PRIME;
        long b = (x[2 * i] * y[2 * i + 1] + x[2 * i + 1]) % PRIME;
        y[2 * i] = a;
        y[2 * i + 1] = b;
    }
}
// The map that rank r contributes for item i, with a in 2..12 and b in 0..16. Rank 0 has (2, 0)
// and rank 1 has (9, 13) for item 0. Composed as x0 o x1 they give (18, 26), the other way round
// (18, 13), so a reduction that swaps the two ranks is seen in b. The factors a alone commute and
// would not show it.
void map_of(int r, long i, long *m) {
    m[0] = 2 + (r * 7 + i) % 11;
    m[1] = (r * 13 + i * 3) % 17;
}

// Checks the reductions against results worked out locally, with no communication. The
// non-commutative op covers reduce, scan and exscan, where the order of ranks matters; integer
// sums with closed formulas cover reduce, allreduce and the two reduce-scatter forms.
void section_reduce() {
    MPI_Op op_nc;
    // The 0 declares the op non-commutative, so the operands must be combined in rank order. With
    // 1 an algorithm could reorder them and the expected values below would no longer hold.
    MPI_Op_create(compose, 0, &op_nc);
    MPI_Datatype pair;
    // One item is a whole map of two longs. Reducing plain longs instead could split a map between
    // two calls of compose, which reads a and b together.
    MPI_Type_contiguous(2, MPI_LONG, &pair);
    MPI_Type_commit(&pair);
    const long n = 5;
    // expected x0 o x1 o ... o x(size-1)
    std::vector<long> want(2 * n);
    // Works from the highest rank down: acc starts as the identity (1, 0), and each step puts the
    // map of rank r outside what is already there. For two ranks item 0 goes from (9, 13) to (18,
    // 26), which is x0 o x1.
    for (long i = 0; i < n; i++) {
        long acc[2] = {1, 0};
        for (int r = size_ - 1; r >= 0; r--) {
            long m[2];
            map_of(r, i, m);
            // compose takes its length by pointer, as an MPI op must, so the 1 needs a variable.
            // The datatype argument is not read, hence the nullptr.
            int one = 1;
            compose(m, acc, &one, nullptr);
        }
        want[size_t(2 * i)] = acc[0];
        want[size_t(2 * i + 1)] = acc[1];
    }
    for (int root = 0; root < size_; root++) {
        for (int inplace = 0; inplace < 2; inplace++) {
            std::vector<long> s(2 * n), r(2 * n, -1);
            // map_of writes two longs, so item i starts at index 2 * i.
            for (long i = 0; i < n; i++) map_of(rank_, i, &s[size_t(2 * i)]);
            // For a rooted reduction only the root may pass MPI_IN_PLACE; in the second pass the
            // other ranks still send from s.
            bool ip = inplace && rank_ == root;
            // In place, the root's own operand is read from the receive buffer, so it must be
            // there before the call.
            if (ip) r = s;
            check_rc("reduce ordered", as_routine(MPI_REDUCE_CODE, [&] {
                return qvmp_pt2pt_reduce(ip ? MPI_IN_PLACE : s.data(), r.data(), n, pair, op_nc,
                                         root, world);
            }));
            if (rank_ == root)
                for (long i = 0; i < 2 * n; i++)
                    if (r[size_t(i)] != want[size_t(i)]) fail("reduce ordered", i, r[size_t(i)], want[size_t(i)]);
        }
    }
    // commutative sums, rooted and all
    for (long cnt : {0L, 1L, 1000L}) {
        // The sum of all rank numbers. Rank q contributes q + i to element i, so the result is
        // total + size_ * i: with 4 ranks, element 2 is 2 + 3 + 4 + 5 = 14 = 6 + 4 * 2.
        long total = long(size_) * (size_ - 1) / 2;
        for (int root = 0; root < size_; root++) {
            // The extra int keeps both vectors non-empty when cnt is 0, so data() still points at
            // storage.
            std::vector<int> s(size_t(cnt) + 1), r(size_t(cnt) + 1, -1);
            for (long i = 0; i < cnt; i++) s[size_t(i)] = rank_ + int(i);
            check_rc("reduce", as_routine(MPI_REDUCE_CODE, [&] {
                return qvmp_pt2pt_reduce(s.data(), r.data(), cnt, MPI_INT, MPI_SUM, root, world);
            }));
            if (rank_ == root)
                for (long i = 0; i < cnt; i++)
                    if (r[size_t(i)] != total + size_ * i) fail("reduce", i, r[size_t(i)], total + size_ * i);
        }
        for (int inplace = 0; inplace < 2; inplace++) {
            std::vector<int> s(size_t(cnt) + 1), r(size_t(cnt) + 1, -1);
            for (long i = 0; i < cnt; i++) s[size_t(i)] = rank_ + int(i);
            // Unlike the rooted case, an in-place allreduce is in place on every rank, so each
            // rank puts its operand into r.
            if (inplace) r = s;
            check_rc("allreduce", as_routine(MPI_ALLREDUCE_CODE, [&] {
                return qvmp_pt2pt_allreduce(inplace ? MPI_IN_PLACE : s.data(), r.data(), cnt,
                                            MPI_INT, MPI_SUM, world);
            }));
            for (long i = 0; i < cnt; i++)
                if (r[size_t(i)] != total + size_ * i) fail("allreduce", i, r[size_t(i)], total + size_ * i);
        }
    }
    // reduce-scatter: rank j gets j + 1 items
    {
        std::vector<long> counts(static_cast<size_t>(size_));
        long tot = 0;
        // Sets the count of rank j and adds it to the total in one statement; for 3 ranks the
        // counts are 1, 2, 3 and tot is 6.
        for (int j = 0; j < size_; j++) tot += counts[size_t(j)] = j + 1;
        for (int inplace = 0; inplace < 2; inplace++) {
            std::vector<int> s(static_cast<size_t>(tot)), r(static_cast<size_t>(tot), -1);
            // Rank q contributes i * (q + 1) at global index i, so the sum over the ranks is i *
            // (1 + ... + size_), which is the factor f below.
            for (long i = 0; i < tot; i++) s[size_t(i)] = int(i) * (rank_ + 1);
            if (inplace) r = s;
            check_rc("reduce_scatter", as_routine(MPI_REDUCE_SCATTER_CODE, [&] {
                return qvmp_pt2pt_reduce_scatter(inplace ? MPI_IN_PLACE : s.data(), r.data(),
                                                 counts.data(), MPI_INT, MPI_SUM, world);
            }));
            // off is the number of items that belong to lower ranks. Rank 2 of 3 has off = 3 and f
            // = 6 and expects 18, 24, 30 for the global items 3, 4 and 5.
            long off = long(rank_) * (rank_ + 1) / 2, f = long(size_) * (size_ + 1) / 2;
            // This rank owns rank_ + 1 items, hence the <=. They are looked for at the start of r,
            // in place or not; the rest of r is not compared.
            for (long i = 0; i <= rank_; i++)
                if (r[size_t(i)] != (off + i) * f) fail("reduce_scatter", i, r[size_t(i)], (off + i) * f);
        }
        // Three results per rank, so the send buffer holds 3 * size_ operands while the receive
        // buffer needs only 3.
        std::vector<int> s(size_t(3 * size_)), r(3, -1);
        for (int i = 0; i < 3 * size_; i++) s[size_t(i)] = i + rank_;
        check_rc("reduce_scatter_block", as_routine(MPI_REDUCE_SCATTER_BLOCK_CODE, [&] {
            return qvmp_pt2pt_reduce_scatter_block(s.data(), r.data(), 3, MPI_INT, MPI_SUM, world);
        }));
        for (int i = 0; i < 3; i++) {
            // The global index 3 * rank_ + i is added once per rank, plus the sum of the rank
            // numbers. Rank 1 of 2 expects 3 * 2 + 1 = 7 for its first item, from 3 and 4.
            long w = long(3 * rank_ + i) * size_ + long(size_) * (size_ - 1) / 2;
            if (r[size_t(i)] != w) fail("reduce_scatter_block", i, r[size_t(i)], w);
        }
    }
    // scan and exscan with the non-commutative op: prefix maps
    for (int ex = 0; ex < 2; ex++) {
        // r starts at -7, which no composed map contains since the remainders are not negative, so
        // an unwritten result stands out.
        std::vector<long> s(2 * n), r(2 * n, -7);
        for (long i = 0; i < n; i++) map_of(rank_, i, &s[size_t(2 * i)]);
        check_rc(ex ? "exscan" : "scan", as_routine(ex ? MPI_EXSCAN_CODE : MPI_SCAN_CODE, [&] {
            return ex ? qvmp_pt2pt_exscan(s.data(), r.data(), n, pair, op_nc, world)
                      : qvmp_pt2pt_scan(s.data(), r.data(), n, pair, op_nc, world);
        }));
        // The highest rank whose map belongs to the prefix: scan includes the caller, exscan stops
        // one before it. On rank 0 of an exscan this is -1, an empty prefix.
        int last = ex ? rank_ - 1 : rank_;
        for (long i = 0; i < n; i++) {
            long acc[2] = {1, 0};
            if (last < 0) {
                map_of(0, i, acc); // exscan leaves rank 0 with its own input
            } else {
                // Same downward composition as for the reduce, but started at last. Rank 2 in an
                // exscan expects x0 o x1, (18, 26) for item 0.
                for (int q = last; q >= 0; q--) {
                    long m[2];
                    map_of(q, i, m);
                    int one = 1;
                    compose(m, acc, &one, nullptr);
                }
            }
            for (int k = 0; k < 2; k++)
                if (r[size_t(2 * i + k)] != acc[k]) fail(ex ? "exscan" : "scan", 2 * i + k, r[size_t(2 * i + k)], acc[k]);
        }
    }
    // The type and the op are shared by the reduce, scan and exscan checks, so they may be freed
    // only here.
    MPI_Type_free(&pair);
    MPI_Op_free(&op_nc);
}

// ---- gather, scatter, allgather -----------------------------------------

void section_gather() {
    // 1024 bytes per block takes the packed shape, 1025 the flat one
    for (long n : {0L, 1L, 1024L, 1025L, 3000L}) {
        // Gather and scatter are tested in the same pass, so each block size meets each root both
        // with and without MPI_IN_PLACE.
        for (int root = 0; root < size_; root++) {
            for (int inplace = 0; inplace < 2; inplace++) {
                bool ip = inplace && rank_ == root;
                std::vector<char> s(size_t(n) + 1), r(size_t(n * size_) + 1, 'x');
                // val gives an int that is narrowed to char. The expected values are narrowed the
                // same way, so the comparison holds whatever the range of val.
                for (long i = 0; i < n; i++) s[size_t(i)] = char(val(rank_, root, i));
                // The in-place root's own block is marked with 'k' rather than with the value in
                // s. It has to come through the gather unchanged while the other blocks are filled
                // around it.
                if (ip)
                    for (long i = 0; i < n; i++) r[size_t(root * n + i)] = 'k';
                // The receive count goes in by address because the same parameter takes a whole
                // array of counts in the v forms. Here the displacements are nullptr and the last
                // argument is 0; the v calls below pass arrays and 1.
                long rc_n = n;
                check_rc("gather", as_routine(MPI_GATHER_CODE, [&] {
                    return qvmp_pt2pt_gather(ip ? MPI_IN_PLACE : s.data(), n, MPI_CHAR, r.data(),
                                             &rc_n, nullptr, MPI_CHAR, root, world, 0);
                }));
                if (rank_ == root)
                    for (int j = 0; j < size_; j++)
                        for (long i = 0; i < n; i++) {
                            char w = ip && j == root ? 'k' : char(val(j, root, i));
                            if (r[size_t(j * n + i)] != w) fail("gather", j * n + i, r[size_t(j * n + i)], w);
                        }
                // scatter back what root holds
                std::vector<char> all(size_t(n * size_) + 1), got(size_t(n) + 1, 'y');
                // Every rank fills this buffer, though in a scatter the send side matters only at
                // the root. Block j is the one meant for rank j.
                for (int j = 0; j < size_; j++)
                    for (long i = 0; i < n; i++) all[size_t(j * n + i)] = char(val(root, j, i));
                // An in-place root does not hand got to the call, so the 'q' written here is what
                // the check expects to find again.
                if (ip)
                    for (long i = 0; i < n; i++) got[size_t(i)] = 'q';
                check_rc("scatter", as_routine(MPI_SCATTER_CODE, [&] {
                    return qvmp_pt2pt_scatter(all.data(), &rc_n, nullptr, MPI_CHAR,
                                              ip ? MPI_IN_PLACE : got.data(), n, MPI_CHAR, root,
                                              world, 0);
                }));
                for (long i = 0; i < n; i++) {
                    // The first argument of val is the sender and the second the receiver: this
                    // rank expects the root's block number rank_.
                    char w = ip ? 'q' : char(val(root, rank_, i));
                    if (got[size_t(i)] != w) fail("scatter", i, got[size_t(i)], w);
                }
            }
        }
    }
    // v forms: rank j has (j + 1) * unit ints, placed with a gap of 3 ints
    for (long unit : {2L, 300L}) {
        // For 3 ranks and unit 2 the counts are 2, 4, 6, the displacements 0, 5, 12, and pos ends
        // at 21. pos includes the gap after the last block, so that one can be checked too.
        std::vector<long> counts(static_cast<size_t>(size_)), displs(static_cast<size_t>(size_));
        long pos = 0;
        for (int j = 0; j < size_; j++) {
            counts[size_t(j)] = (j + 1) * unit;
            displs[size_t(j)] = pos;
            pos += counts[size_t(j)] + 3;
        }
        for (int root = 0; root < size_; root++) {
            // The -5 fill marks the gaps between blocks, which no call may overwrite.
            std::vector<int> s(size_t(counts[size_t(rank_)])), r(static_cast<size_t>(pos), -5);
            for (size_t i = 0; i < s.size(); i++) s[i] = val(rank_, root, long(i));
            check_rc("gatherv", as_routine(MPI_GATHERV_CODE, [&] {
                return qvmp_pt2pt_gather(s.data(), long(s.size()), MPI_INT, r.data(), counts.data(),
                                         displs.data(), MPI_INT, root, world, 1);
            }));
            if (rank_ == root)
                for (int j = 0; j < size_; j++)
                    for (long i = 0; i < counts[size_t(j)] + 3; i++) {
                        // i runs three ints past each block, so the same loop compares the data
                        // and then the gap behind it.
                        int w = i < counts[size_t(j)] ? val(j, root, i) : -5;
                        size_t at = size_t(displs[size_t(j)] + i);
                        if (r[at] != w) fail("gatherv", long(at), r[at], w);
                    }
            std::vector<int> back(size_t(counts[size_t(rank_)]), -9);
            // The root scatters from the buffer it has just gathered, with the same counts and
            // displacements, so the block each rank gets back is the one it sent. A wrong gatherv
            // can therefore show up here again.
            check_rc("scatterv", as_routine(MPI_SCATTERV_CODE, [&] {
                return qvmp_pt2pt_scatter(r.data(), counts.data(), displs.data(), MPI_INT,
                                          back.data(), long(back.size()), MPI_INT, root, world, 1);
            }));
            if (rank_ == root)
                for (size_t i = 0; i < back.size(); i++)
                    if (back[i] != val(rank_, root, long(i))) fail("scatterv", long(i), back[i], val(rank_, root, long(i)));
        }
        // allgatherv with gaps (packed road) and in place
        for (int inplace = 0; inplace < 2; inplace++) {
            std::vector<int> s(size_t(counts[size_t(rank_)])), r(static_cast<size_t>(pos), -5);
            for (size_t i = 0; i < s.size(); i++) s[i] = val(rank_, 0, long(i));
            // For the in-place pass each rank's contribution must already lie at its own
            // displacement in r, since the send arguments no longer name it.
            if (inplace)
                for (size_t i = 0; i < s.size(); i++) r[size_t(displs[size_t(rank_)]) + i] = s[i];
            check_rc("allgatherv", as_routine(MPI_ALLGATHERV_CODE, [&] {
                return qvmp_pt2pt_allgather(inplace ? MPI_IN_PLACE : s.data(), long(s.size()),
                                            MPI_INT, r.data(), counts.data(), displs.data(),
                                            MPI_INT, world, 1);
            }));
            for (int j = 0; j < size_; j++)
                for (long i = 0; i < counts[size_t(j)] + 3; i++) {
                    int w = i < counts[size_t(j)] ? val(j, 0, i) : -5;
                    // Every rank holds the full result here, so all ranks check all blocks and
                    // gaps, not just a root.
                    size_t at = size_t(displs[size_t(j)] + i);
                    if (r[at] != w) fail("allgatherv gaps", long(at), r[at], w);
                }
        }
        // allgatherv with contiguous blocks starting at an offset: what lies
        // before the first block stays as it is on every rank
        {
            std::vector<long> d(static_cast<size_t>(size_));
            long p = 4;
            for (int j = 0; j < size_; j++) {
                // The blocks follow each other without gaps but start at index 4: for unit 2 the
                // displacements are 4, 6, 10. The last block ends exactly at the end of r.
                d[size_t(j)] = p;
                p += counts[size_t(j)];
            }
            // The fill differs from rank to rank (-1, -2, ...), so a prefix copied over from
            // another rank is noticed. With one common fill such a copy would look untouched.
            std::vector<int> s(size_t(counts[size_t(rank_)])), r(static_cast<size_t>(p), -rank_ - 1);
            for (size_t i = 0; i < s.size(); i++) s[i] = val(rank_, 1, long(i));
            check_rc("allgatherv contiguous", as_routine(MPI_ALLGATHERV_CODE, [&] {
                return qvmp_pt2pt_allgather(s.data(), long(s.size()), MPI_INT, r.data(),
                                            counts.data(), d.data(), MPI_INT, world, 1);
            }));
            for (int i = 0; i < 4; i++)
                if (r[size_t(i)] != -rank_ - 1) fail("allgatherv prefix", i, r[size_t(i)], -rank_ - 1);
            for (int j = 0; j < size_; j++)
                for (long i = 0; i < counts[size_t(j)]; i++)
                    if (r[size_t(d[size_t(j)] + i)] != val(j, 1, i))
                        fail("allgatherv contiguous", d[size_t(j)] + i, r[size_t(d[size_t(j)] + i)], val(j, 1, i));
        }
    }
    // plain allgather, in place and not
    for (long n : {1L, 700L}) {
        // With 4-byte ints the two sizes are 4 and 2800 bytes per block, one on each side of the
        // crossover.
        for (int inplace = 0; inplace < 2; inplace++) {
            std::vector<int> s(static_cast<size_t>(n)), r(size_t(n * size_), -1);
            for (long i = 0; i < n; i++) s[size_t(i)] = val(rank_, 2, i);
            // In place, the rank's own block is taken from position rank_ of the receive buffer.
            if (inplace)
                for (long i = 0; i < n; i++) r[size_t(rank_ * n + i)] = s[size_t(i)];
            check_rc("allgather", as_routine(MPI_ALLGATHER_CODE, [&] {
                return qvmp_pt2pt_allgather(inplace ? MPI_IN_PLACE : s.data(), n, MPI_INT,
                                            r.data(), &n, nullptr, MPI_INT, world, 0);
            }));
            for (int j = 0; j < size_; j++)
                for (long i = 0; i < n; i++)
                    if (r[size_t(j * n + i)] != val(j, 2, i)) fail("allgather", j * n + i, r[size_t(j * n + i)], val(j, 2, i));
        }
    }
}

// ---- alltoall family ----------------------------------------------------

void section_alltoall() {
    // 255 ints pack below 1024 bytes (short form), 256 exactly to it (long)
    for (long n : {0L, 1L, 255L, 256L, 600L}) {
        // r has one int more than the result as a guard, checked after the blocks. For n = 0 the
        // send vector is empty and its data() may be null, so the call must cope with a zero count
        // from such a buffer.
        std::vector<int> s(size_t(n * size_)), r(size_t(n * size_) + 1, -1);
        for (int j = 0; j < size_; j++)
            for (long i = 0; i < n; i++) s[size_t(j * n + i)] = val(rank_, j, i);
        // The same count serves both directions and is passed by address, with nullptr
        // displacements for the plain form.
        check_rc("alltoall", as_routine(MPI_ALLTOALL_CODE, [&] {
            return qvmp_pt2pt_alltoall(s.data(), &n, nullptr, MPI_INT, r.data(), &n, nullptr,
                                       MPI_INT, world, 0);
        }));
        for (int j = 0; j < size_; j++)
            for (long i = 0; i < n; i++)
                if (r[size_t(j * n + i)] != val(j, rank_, i)) fail("alltoall", j * n + i, r[size_t(j * n + i)], val(j, rank_, i));
        if (r[size_t(n * size_)] != -1) fail("alltoall beyond", n * size_, r[size_t(n * size_)], -1);
    }
    // alltoallv: rank a sends (a + b) % 3 * 5 ints to b (zero blocks included)
    auto cnt = [](int a, int b) { return long((a + b) % 3) * 5; };
    std::vector<long> sc(static_cast<size_t>(size_)), sd(static_cast<size_t>(size_)), rc(static_cast<size_t>(size_)), rd(static_cast<size_t>(size_));
    long sp = 0, rp = 0;
    for (int j = 0; j < size_; j++) {
        // cnt is symmetric in its arguments, so what rank a sends to b has the length that b
        // expects from a. The layouts differ on purpose: one int of gap between send blocks, two
        // between receive blocks. Rank 0 of 3 has counts 0, 5, 10, send displacements 0, 1, 7 and
        // receive displacements 0, 2, 9.
        sc[size_t(j)] = cnt(rank_, j);
        sd[size_t(j)] = sp;
        sp += sc[size_t(j)] + 1;
        rc[size_t(j)] = cnt(j, rank_);
        rd[size_t(j)] = rp;
        rp += rc[size_t(j)] + 2;
    }
    std::vector<int> s(size_t(sp) + 1), r(size_t(rp) + 1, -1);
    for (int j = 0; j < size_; j++)
        for (long i = 0; i < sc[size_t(j)]; i++) s[size_t(sd[size_t(j)] + i)] = val(rank_, j, i);
    check_rc("alltoallv", as_routine(MPI_ALLTOALLV_CODE, [&] {
        return qvmp_pt2pt_alltoall(s.data(), sc.data(), sd.data(), MPI_INT, r.data(), rc.data(),
                                   rd.data(), MPI_INT, world, 1);
    }));
    // The loop covers the two gap ints after each block as well. For a zero-length block only
    // those are compared, and they must still be -1.
    for (int j = 0; j < size_; j++)
        for (long i = 0; i < rc[size_t(j)] + 2; i++) {
            int w = i < rc[size_t(j)] ? val(j, rank_, i) : -1;
            if (r[size_t(rd[size_t(j)] + i)] != w) fail("alltoallv", rd[size_t(j)] + i, r[size_t(rd[size_t(j)] + i)], w);
        }
    // alltoallw: byte displacements, ints to even peers, doubles to odd ones
    std::vector<MPI_Datatype> st(static_cast<size_t>(size_)), rt(static_cast<size_t>(size_));
    std::vector<long> wsc(static_cast<size_t>(size_)), wsd(static_cast<size_t>(size_)), wrc(static_cast<size_t>(size_)), wrd(static_cast<size_t>(size_));
    for (int j = 0; j < size_; j++) {
        // Two ranks of equal parity exchange ints, others doubles. The rule gives both ends of a
        // pair the same type, which the exchange needs: ranks 0 and 1 both choose double for each
        // other.
        st[size_t(j)] = rt[size_t(j)] = j % 2 == rank_ % 2 ? MPI_INT : MPI_DOUBLE;
        wsc[size_t(j)] = wrc[size_t(j)] = 3;
        // These displacements are bytes, not items. A slot of 32 bytes holds three doubles (24
        // bytes) with room to spare, and as a multiple of 8 it keeps them aligned.
        wsd[size_t(j)] = wrd[size_t(j)] = j * 32;
    }
    std::vector<char> ws(size_t(32 * size_)), wr(size_t(32 * size_), 0);
    for (int j = 0; j < size_; j++)
        for (int i = 0; i < 3; i++) {
            if (st[size_t(j)] == MPI_INT)
                reinterpret_cast<int *>(&ws[size_t(j * 32)])[i] = val(rank_, j, i);
            else
                reinterpret_cast<double *>(&ws[size_t(j * 32)])[i] = val(rank_, j, i);
        }
    check_rc("alltoallw", as_routine(MPI_ALLTOALLW_CODE, [&] {
        return qvmp_pt2pt_alltoallw(ws.data(), wsc.data(), wsd.data(), st.data(), wr.data(),
                                    wrc.data(), wrd.data(), rt.data(), world);
    }));
    for (int j = 0; j < size_; j++)
        for (int i = 0; i < 3; i++) {
            // A double represents each 32-bit int exactly, so turning it back into a long loses
            // nothing and both types can share one comparison.
            long got = rt[size_t(j)] == MPI_INT ? reinterpret_cast<int *>(&wr[size_t(j * 32)])[i]
                                               : long(reinterpret_cast<double *>(&wr[size_t(j * 32)])[i]);
            if (got != val(j, rank_, i)) fail("alltoallw", j * 3 + i, got, val(j, rank_, i));
        }
}

// In an in-place alltoall one buffer is both source and destination: block j leaves for rank j and
// is replaced by what rank j sent. The algorithm must therefore not overwrite a block before its
// old contents are sent or saved.
void section_inplace() {
    // plain in-place alltoall with a contiguous and with a strided type
    MPI_Datatype vec;
    MPI_Type_vector(3, 1, 2, MPI_INT, &vec);
    MPI_Type_commit(&vec);
    MPI_Datatype vr;
    // The plain vector type ends at its last int, an extent of 5. Widened to 6, consecutive items
    // start at 0, 6, 12 and each ends in a gap, which keeps the spacing even across items.
    MPI_Type_create_resized(vec, 0, 6 * sizeof(int), &vr);
    MPI_Type_commit(&vr);
    for (int strided = 0; strided < 2; strided++) {
        const long n = 4; // items per block
        const long per = strided ? 6 : 1; // ints of extent per item
        // The -3 fill shows through in the gaps of the strided type; the contiguous pass
        // overwrites all of it.
        std::vector<int> b(size_t(n * per * size_), -3);
        for (int j = 0; j < size_; j++)
            for (long i = 0; i < n; i++) {
                // Item i carries three ints at every other place. For j = 1, i = 2, k = 1 the
                // index is (4 + 2) * 6 + 2 = 38 and the value is number 2 * 3 + 1 = 7 of that
                // block.
                if (strided)
                    for (int k = 0; k < 3; k++) b[size_t((j * n + i) * 6 + 2 * k)] = val(rank_, j, i * 3 + k);
                else
                    b[size_t(j * n + i)] = val(rank_, j, i);
            }
        long cnt = n;
        check_rc("alltoall in place", as_routine(MPI_ALLTOALL_CODE, [&] {
            // The send counts, displacements and type have no meaning with MPI_IN_PLACE, so they
            // are null; the receive side alone describes both what is sent and what arrives.
            return qvmp_pt2pt_alltoall_inplace_check(MPI_IN_PLACE, nullptr, nullptr, MPI_DATATYPE_NULL,
                                                     b.data(), &cnt, nullptr,
                                                     strided ? vr : MPI_INT, world, 0);
        }));
        for (int j = 0; j < size_; j++)
            for (long i = 0; i < n; i++) {
                if (strided) {
                    for (int k = 0; k < 3; k++) {
                        size_t at = size_t((j * n + i) * 6 + 2 * k);
                        if (b[at] != val(j, rank_, i * 3 + k)) fail("alltoall in place strided", long(at), b[at], val(j, rank_, i * 3 + k));
                        // For k = 2 the index at + 1 is the sixth int of the item, still inside
                        // its resized extent, so the check stays within b even for the last item.
                        if (b[at + 1] != -3) fail("alltoall in place gap", long(at + 1), b[at + 1], -3);
                    }
                } else if (b[size_t(j * n + i)] != val(j, rank_, i)) {
                    fail("alltoall in place", j * n + i, b[size_t(j * n + i)], val(j, rank_, i));
                }
            }
    }
    // in-place alltoallv: the pair (a, b) exchanges 1 + (a + b) % 4 ints both ways
    std::vector<long> c(static_cast<size_t>(size_)), d(static_cast<size_t>(size_));
    long p = 0;
    for (int j = 0; j < size_; j++) {
        // The count must be the same seen from either rank, because one array describes both
        // directions. (rank_ + j) is symmetric, so ranks 1 and 2 both use 1 + 3 % 4 = 4 for each
        // other. No block is empty.
        c[size_t(j)] = 1 + (rank_ + j) % 4;
        d[size_t(j)] = p;
        p += c[size_t(j)] + 1;
    }
    std::vector<int> b(static_cast<size_t>(p), -4);
    for (int j = 0; j < size_; j++)
        for (long i = 0; i < c[size_t(j)]; i++) b[size_t(d[size_t(j)] + i)] = val(rank_, j, i);
    check_rc("alltoallv in place", as_routine(MPI_ALLTOALLV_CODE, [&] {
        return qvmp_pt2pt_alltoall_inplace_check(MPI_IN_PLACE, nullptr, nullptr, MPI_DATATYPE_NULL,
                                                 b.data(), c.data(), d.data(), MPI_INT, world, 1);
    }));
    // The <= takes in the single gap int after each block, which must still hold -4.
    for (int j = 0; j < size_; j++)
        for (long i = 0; i <= c[size_t(j)]; i++) {
            int w = i < c[size_t(j)] ? val(j, rank_, i) : -4;
            if (b[size_t(d[size_t(j)] + i)] != w) fail("alltoallv in place", d[size_t(j)] + i, b[size_t(d[size_t(j)] + i)], w);
        }
    MPI_Type_free(&vr);
    MPI_Type_free(&vec);
}

} // namespace

// Runs the sections named on the command line in the fixed order below, so the order of the
// arguments does not matter. All ranks must get the same arguments, since the sections consist of
// collective calls. The verdict is taken from failures only after MPI_Finalize.
int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    // rank_ and size_ must be set before any section starts: they size the buffers and give the
    // expected values.
    MPI_Comm_rank(world, &rank_);
    MPI_Comm_size(world, &size_);
    // Without arguments the list is empty, no section runs, and only the final barrier is left.
    std::vector<std::string> secs(argv + 1, argv + argc);
    auto want = [&](const char *s) {
        for (auto &x : secs)
            if (x == s || x == "all") return true;
        return false;
    };
    if (want("barrier")) section_barrier();
    if (want("bcast")) section_bcast();
    if (want("reduce")) section_reduce();
    if (want("gather")) section_gather();
    if (want("alltoall")) section_alltoall();
    if (want("inplace")) section_inplace();
    // Runs whichever sections were chosen, so that all ranks make one more matching call after the
    // last section and before MPI_Finalize.
    check_rc("final barrier", as_routine(MPI_BARRIER_CODE, [] { return qvmp_pt2pt_barrier(world); }));
    MPI_Finalize();
    // Each rank judges only the elements it compared itself and sets its own exit code.
    if (failures) {
        std::fprintf(stderr, "rank %d: %d wrong elements\n", rank_, failures);
        return 1;
    }
    if (rank_ == 0) std::printf("pt2pt algorithms: ok on %d ranks\n", size_);
    return 0;
}
