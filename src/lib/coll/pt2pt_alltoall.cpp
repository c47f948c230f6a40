// Alltoall, alltoallv and alltoallw over point-to-point messages, and the
// in-place alltoall.
//
// Blocks packing below the crossover size take the short form: a direct
// exchange inside each client, with everything between clients funnelled
// through the masters in packed aggregates.  Larger blocks, alltoallv and
// alltoallw are one direct exchange with every rank.  The in-place form is a
// pairwise exchange walking outward from the caller in both directions.
#include "qvmp/alloc.h"
#include "qvmp/coll_pt2pt.h"
#include "qvmp/coll_pt2pt_util.h"
#include "qvmp/coll_shm.h"
#include "qvmp/comm.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/mt.h"
#include "qvmp/startup/proc.h"
#include "qvmp_codes.h"

#include <cstring>

using namespace qvmp::pt2ptcoll;

namespace {

// Where block i lies and what it holds, for the three call forms.
struct Blocks {
    const void *buf;
    // The plain form reads counts[0] alone, so a pointer to a single long is enough there; the v
    // and w forms index this array by rank.
    const long *counts;
    // Counted in extents of type for the v form and in bytes for the w form; the plain form leaves
    // it null and computes positions instead.
    const long *displs;
    const MPI_Datatype *types; // w form: one per peer
    MPI_Datatype type;
    long ext;
    int form; // 0 plain, 1 v, 2 w
    // The const is cast away because one struct describes both the send and the receive side. In
    // the plain form with counts[0] = 3 and ext = 4, block 2 starts at byte 2 * 3 * 4 = 24; in the
    // v form a displacement of 5 with the same extent gives byte 20.
    char *at(int i) const {
        char *b = static_cast<char *>(const_cast<void *>(buf));
        if (form == 2) return b + displs[i];
        if (form == 1) return b + displs[i] * ext;
        return b + i * counts[0] * ext;
    }
    long count(int i) const { return form == 0 ? counts[0] : counts[i]; }
    MPI_Datatype dt(int i) const { return form == 2 ? types[i] : type; }
};

// The exchange with every rank in ranks[0 .. n-1]: receive, then send, per rank.
int direct(const Blocks &s, const Blocks &r, const int *ranks, int n, int t, MPI_Comm comm) {
    // A null ranks stands for the whole communicator, with k itself as the rank. The caller's own
    // rank is treated like the others, so its block travels as a message to itself and needs no
    // separate copy.
    Batch b;
    // Two slots per peer, one for the receive and one for the send added below.
    if (int rc = b.reserve(2 * n)) return rc;
    for (int k = 0; k < n; k++) {
        int i = ranks ? ranks[k] : k;
        if (int rc = b.recv(r.at(i), r.count(i), r.dt(i), i, t, comm)) return rc;
        if (int rc = b.send(s.at(i), s.count(i), s.dt(i), i, t, comm)) return rc;
    }
    return b.run();
}

// Unpacks the blocks of client c's members, in client order, into their
// places in the receive buffer.
int unpack_from(const Members &c, const char *in, long len, const Blocks &r, MPI_Comm comm) {
    // The position runs on from block to block, so the blocks must have been packed back to back
    // in the order of c.list. Both sides load the same client's member list, which is what keeps
    // the two orders equal.
    long pos = 0;
    for (int k = 0; k < c.count; k++) {
        int j = c.list[k];
        if (int rc = TMPI_LONG_Unpack(in, len, &pos, r.at(j), r.count(j), r.type, comm)) return rc;
    }
    return 0;
}

// The outer loop gives each client one turn: in turn c the members of client c send to the other
// clients, and the members of those clients receive from c. Each rank walks the clients in the
// same ascending order, so an aggregate being sent has its receiver waiting in the same turn. The
// first entry of a member list is used as that client's master throughout.
int alltoall_short_impl(const Blocks &s, const Blocks &r, MPI_Comm comm) {
    const int me = comm->rank, t = tag(170);
    const int mynum = qvmp::local_master_num(me, comm);
    const bool master = qvmp::is_master(me, comm);
    Members mine;
    if (int rc = mine.load(mynum, comm)) return rc;
    // Blocks between members of one client, the caller's own included, are finished here in the
    // user's datatypes, so the turns below deal with other clients alone.
    if (int rc = direct(s, r, mine.list, mine.count, t, comm)) return rc;
    const int n = qvmp::num_masters(comm);
    if (n == 1) return 0;

    long P = 0;
    // P is taken from the send side but also sizes the receives below, so the send and receive
    // blocks must pack to the same number of bytes on every rank.
    if (int rc = pack_size(s.counts[0], s.type, comm, &P)) return rc;
    const int g = mine.count;
    for (int c = 0; c < n; c++) {
        Members cm;
        if (int rc = cm.load(c, comm)) return rc;
        const int h = cm.count;
        if (c == mynum) {
            // Each member of the sending client goes through the destinations in the same order.
            // The messages from a local to its master share one tag, so this order is what tells
            // the master which destination a message is for.
            for (int c2 = 0; c2 < n; c2++) {
                if (c2 == c) continue;
                Members dm;
                if (int rc = dm.load(c2, comm)) return rc;
                Mem out;
                // One row of the aggregate: this rank's blocks for the members of c2, in their
                // list order.
                long cap = dm.count * P, pos = 0;
                if (int rc = out.alloc(size_t(cap))) return rc;
                for (int k = 0; k < dm.count; k++)
                    if (int rc = TMPI_LONG_Pack(s.at(dm.list[k]), s.count(0), s.type, out.p, cap,
                                                &pos, comm))
                        return rc;
                if (!master) {
                    if (int rc = send1(out.p, cap, MPI_BYTE, mine.list[0], t, comm)) return rc;
                    continue;
                }
                Mem agg;
                // The aggregate holds g rows of cap bytes, one per sending member, with the
                // master's own as row 0 and the row of mine.list[k] at k * cap. The receiving
                // master relies on this layout to regroup the blocks.
                if (int rc = agg.alloc(size_t(cap) * size_t(g))) return rc;
                std::memcpy(agg.p, out.p, size_t(cap));
                for (int k = 1; k < g; k++)
                    if (int rc = recv1(agg.bytes() + k * cap, cap, MPI_BYTE, mine.list[k], t, comm))
                        return rc;
                if (int rc = send1(agg.p, cap * g, MPI_BYTE, dm.list[0], t, comm)) return rc;
            }
            continue;
        }
        Mem in;
        // What one receiver gets from client c: a block of P bytes from each of its h members.
        const long len = h * P;
        if (int rc = in.alloc(size_t(len))) return rc;
        if (master) {
            Mem agg, scratch;
            if (int rc = agg.alloc(size_t(P) * size_t(g) * size_t(h))) return rc;
            if (int rc = scratch.alloc(size_t(len))) return rc;
            if (int rc = recv1(agg.p, P * g * h, MPI_BYTE, cm.list[0], t, comm)) return rc;
            for (int i = 0; i < g; i++) {
                // The master's own share is built directly in the buffer it unpacks from later;
                // the shares of the other locals pass through scratch, which is refilled for each
                // of them.
                char *dst = i == 0 ? in.bytes() : scratch.bytes();
                // This turns rows by sender into one run per receiver. Row k has g blocks, so the
                // block from sender k to local i is number i + k * g: with g = 2 and h = 3, local
                // 1 gets blocks 1, 3 and 5. The step counts on each block taking exactly P bytes.
                for (int k = 0; k < h; k++)
                    std::memcpy(dst + k * P, agg.bytes() + (i + long(k) * g) * P, size_t(P));
                if (i > 0)
                    if (int rc = send1(dst, len, MPI_BYTE, mine.list[i], t, comm)) return rc;
            }
        } else if (int rc = recv1(in.p, len, MPI_BYTE, mine.list[0], t, comm)) {
            return rc;
        }
        // Master and other locals hold the same layout by now, one block per member of client c in
        // list order, and unpack it the same way.
        if (int rc = unpack_from(cm, in.bytes(), len, r, comm)) return rc;
    }
    return 0;
}

} // namespace

extern "C" int qvmp_pt2pt_alltoall(const void *sbuf, const long *scounts, const long *sdispls,
                                   MPI_Datatype stype, void *rbuf, const long *rcounts,
                                   const long *rdispls, MPI_Datatype rtype, MPI_Comm comm,
                                   int vflag) {
    if (vflag)
        return qvmp_pt2pt_alltoallv(sbuf, scounts, sdispls, stype, rbuf, rcounts, rdispls, rtype,
                                    comm);
    // Each rank picks the form from its own count and type without asking the others. The two
    // forms exchange different messages, so all ranks must arrive at the same P and the same
    // crossover size. A block packing to exactly the crossover size takes the long form.
    long P = 0;
    if (int rc = pack_size(scounts[0], stype, comm, &P)) return rc;
    if (P < coll_xsize())
        return qvmp_pt2pt_alltoall_short(sbuf, scounts[0], stype, rbuf, rcounts[0], rtype, comm);
    return qvmp_pt2pt_alltoall_long(comm, sbuf, scounts[0], stype, rbuf, rcounts[0], rtype);
}

extern "C" int qvmp_pt2pt_alltoall_short(const void *sbuf, long scount, MPI_Datatype stype,
                                         void *rbuf, long rcount, MPI_Datatype rtype,
                                         MPI_Comm comm) {
    // The block description points at the by-value count parameter, which stays valid because the
    // exchange finishes before this function returns.
    Blocks s{sbuf, &scount, nullptr, nullptr, stype, extent(stype), 0};
    Blocks r{rbuf, &rcount, nullptr, nullptr, rtype, extent(rtype), 0};
    return alltoall_short_impl(s, r, comm);
}

extern "C" int qvmp_pt2pt_alltoall_long(MPI_Comm comm, const void *sbuf, long scount,
                                        MPI_Datatype stype, void *rbuf, long rcount,
                                        MPI_Datatype rtype) {
    Blocks s{sbuf, &scount, nullptr, nullptr, stype, extent(stype), 0};
    Blocks r{rbuf, &rcount, nullptr, nullptr, rtype, extent(rtype), 0};
    return direct(s, r, nullptr, comm->size, tag(170), comm);
}

extern "C" int qvmp_pt2pt_alltoallv(const void *sbuf, const long *scounts, const long *sdispls,
                                    MPI_Datatype stype, void *rbuf, const long *rcounts,
                                    const long *rdispls, MPI_Datatype rtype, MPI_Comm comm) {
    Blocks s{sbuf, scounts, sdispls, nullptr, stype, extent(stype), 1};
    Blocks r{rbuf, rcounts, rdispls, nullptr, rtype, extent(rtype), 1};
    return direct(s, r, nullptr, comm->size, tag(180), comm);
}

extern "C" int qvmp_pt2pt_alltoallw(const void *sbuf, const long *scounts, const long *sdispls,
                                    const MPI_Datatype *stypes, void *rbuf, const long *rcounts,
                                    const long *rdispls, const MPI_Datatype *rtypes,
                                    MPI_Comm comm) {
    // The byte displacements make an extent unnecessary, so ext is 0, and the datatype comes from
    // the per-peer array, so the single type stays null.
    Blocks s{sbuf, scounts, sdispls, stypes, nullptr, 0, 2};
    Blocks r{rbuf, rcounts, rdispls, rtypes, nullptr, 0, 2};
    return direct(s, r, nullptr, comm->size, tag(-1), comm);
}

// The in-place exchange takes per-rank counts and displacements. The v form already has them and
// passes straight through; the plain form gets them spelled out here.
extern "C" int qvmp_pt2pt_alltoall_inplace_check(const void *sbuf, const long *, const long *,
                                                 MPI_Datatype, void *buf, const long *counts,
                                                 const long *displs, MPI_Datatype type,
                                                 MPI_Comm comm, int vflag) {
    if (sbuf != MPI_IN_PLACE) qvmp_bug("Alltoall IN PLACE called with incorrect params");
    if (vflag) return qvmp_pt2pt_alltoall_inplace(comm, type, buf, counts, displs);
    const int size = comm->size;
    Mem m;
    if (int rc = m.alloc(sizeof(long) * 2 * size_t(size))) return rc;
    // One allocation holds both arrays, counts first and displacements after them. With three
    // ranks and counts[0] = 5 they become 5, 5, 5 and 0, 5, 10.
    long *c = static_cast<long *>(m.p), *d = c + size;
    for (int i = 0; i < size; i++) {
        c[i] = counts[0];
        d[i] = i * counts[0];
    }
    return qvmp_pt2pt_alltoall_inplace(comm, type, buf, c, d);
}

namespace {

// Frees started requests of a failed in-place step (cancelling them first in
// high availability).
void drop(MPI_Request *reqs, int n) {
    for (int i = 0; i < n; i++) {
        // After a failed wait some requests may have completed already, and those have been set to
        // null.
        if (reqs[i] == MPI_REQUEST_NULL) continue;
        if (qvmp_hamode) TMPI_Cancel(&reqs[i]);
        TMPI_Request_free(&reqs[i]);
    }
}

} // namespace

// At distance d the caller's left neighbour sees the caller as its right neighbour at the same
// distance, so both ends of each pair meet in the same step. The caller's own block stays where it
// is. Both directions use one count per peer, so counts[i] here must match the count that rank i
// holds for the caller.
extern "C" int qvmp_pt2pt_alltoall_inplace(MPI_Comm comm, MPI_Datatype type, void *buf,
                                           const long *counts, const long *displs) {
    const int r = comm->rank, n = comm->size, t = tag(-1);
    const long ext = extent(type);
    const bool contig = qvmp_dtype_contig(type);
    long M = 0;
    for (int i = 0; i < n; i++) {
        if (i == r) continue;
        long b = 0;
        if (int rc = pack_size(counts[i], type, comm, &b)) return rc;
        // Contiguous blocks are staged as raw bytes and not packed, so a staging slot must fit
        // whichever of the two sizes is larger.
        if (contig && counts[i] * type->dt_size > b) b = counts[i] * type->dt_size;
        if (b > M) M = b;
    }
    // Four slots of M bytes, an outgoing and an incoming one for each direction. When all blocks
    // are empty one byte is still requested, so that a null result can mean only that memory ran
    // out.
    auto *stage = static_cast<char *>(QVMP_MALLOC(size_t(4 * M > 0 ? 4 * M : 1)));
    if (!stage) return QVMP_ERR_NO_MEM;
    struct Free {
        char *p;
        ~Free() { QVMP_FREE(p); }
    } guard{stage};
    if (n <= 1) return 0;
    char *send_l = stage, *recv_l = stage + M, *send_r = stage + 2 * M, *recv_r = stage + 3 * M;
    char *base = static_cast<char *>(buf);
    int left = (r + n - 1) % n, right = (r + 1) % n;
    // A step covers two peers, hence the stride of 2. With n = 5 there are two steps, at distances
    // 1 and 2; with n = 4 the second step has left and right on the same rank, which must then be
    // exchanged with just once.
    for (int step = 1; step < n; step += 2) {
        char *blk_l = base + displs[left] * ext, *blk_r = base + displs[right] * ext;
        long len_l = 0, len_r = 0;
        // the outgoing copies first: the receives land in the same blocks
        if (contig) {
            len_l = counts[left] * type->dt_size;
            std::memcpy(send_l, blk_l, size_t(len_l));
            len_r = counts[right] * type->dt_size;
            if (left != right) std::memcpy(send_r, blk_r, size_t(len_r));
        } else {
            // The length doubles as the pack position: it starts at 0 and ends as the number of
            // bytes packed.
            if (int rc = TMPI_LONG_Pack(blk_l, counts[left], type, send_l, M, &len_l, comm))
                return rc;
            if (left != right)
                if (int rc = TMPI_LONG_Pack(blk_r, counts[right], type, send_r, M, &len_r, comm))
                    return rc;
        }
        MPI_Request reqs[4] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL, MPI_REQUEST_NULL,
                               MPI_REQUEST_NULL};
        int nreq = 0, rc = 0;
        // The counter moves on only after a request has started, so on failure drop() is handed
        // just the started ones. Contiguous data is received straight into the user's block, whose
        // old contents are already staged. Other data arrives packed, and its expected length is
        // that of the caller's own outgoing block.
        auto start_pair = [&](int peer, char *blk, long cnt, char *sbuf, char *rbuf, long len) {
            if (contig) {
                rc = TMPI_LONG_Irecv(blk, cnt, type, peer, t, comm, &reqs[nreq]);
                if (rc == 0) nreq++;
                if (rc == 0) rc = TMPI_LONG_Isend(sbuf, cnt, type, peer, t, comm, &reqs[nreq]);
            } else {
                rc = TMPI_LONG_Irecv(rbuf, len, MPI_CHAR, peer, t, comm, &reqs[nreq]);
                if (rc == 0) nreq++;
                if (rc == 0) rc = TMPI_LONG_Isend(sbuf, len, MPI_CHAR, peer, t, comm, &reqs[nreq]);
            }
            if (rc == 0) nreq++;
        };
        start_pair(left, blk_l, counts[left], send_l, recv_l, len_l);
        if (rc == 0 && left != right)
            start_pair(right, blk_r, counts[right], send_r, recv_r, len_r);
        if (rc != 0) {
            drop(reqs, nreq);
            return rc;
        }
        MPI_Status st[4];
        if (int wrc = TMPI_Waitall(nreq, reqs, st)) {
            drop(reqs, nreq);
            return wrc;
        }
        // Unpacking has to wait until the step's requests are complete, since the incoming slots
        // are filled until then.
        if (!contig) {
            long pos = 0;
            if (int urc = TMPI_LONG_Unpack(recv_l, len_l, &pos, blk_l, counts[left], type, comm))
                return urc;
            if (left != right) {
                pos = 0;
                if (int urc = TMPI_LONG_Unpack(recv_r, len_r, &pos, blk_r, counts[right], type, comm))
                    return urc;
            }
        }
        left = (left + n - 1) % n;
        right = (right + 1) % n;
    }
    return 0;
}
