// Gather, scatter and allgather over point-to-point messages.
//
// Two shapes: the flat one, in which the root exchanges with every rank at
// once through persistent requests, and the hierarchical one for per-rank
// blocks of at most the crossover size, in which data for other clients
// travels packed through the clients' masters.  In a job of one client the
// hierarchical shape is the root exchanging with every other rank one
// message at a time in rank order, in the user's datatypes.
#include "qvmp/alloc.h"
#include "qvmp/coll_pt2pt.h"
#include "qvmp/coll_pt2pt_util.h"
#include "qvmp/coll_shm.h"
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/pack.h"
#include "qvmp_codes.h"

#include <cstring>

using namespace qvmp::pt2ptcoll;

namespace {

// Ranks other than the root return after a single send and do not look at the receive arguments,
// which need to be valid at the root only.
int gather_linear(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                  const long *rcounts, const long *displs, MPI_Datatype rtype, int root,
                  MPI_Comm comm, int vflag) {
    const int me = comm->rank, size = comm->size, t = tag(vflag ? 140 : 130);
    if (me != root) return send1(sbuf, scount, stype, root, t, comm);
    const long ext = extent(rtype);
    Batch b;
    // The root's own block is copied locally, which leaves one receive for each other rank.
    if (int rc = b.reserve(size - 1)) return rc;
    for (int j = 0; j < size; j++) {
        char *blk = block(rbuf, j, rcounts, displs, ext, vflag);
        long n = block_count(j, rcounts, vflag);
        if (j == root) {
            if (int rc = copy(sbuf, scount, stype, blk, n, rtype)) return rc;
        } else if (int rc = b.recv(blk, n, rtype, j, t, comm)) {
            return rc;
        }
    }
    return b.run();
}

// The mirror of gather_linear: the root adds one send per other rank, and those ranks each post a
// single receive.
int scatter_linear(const void *sbuf, const long *scounts, const long *displs, MPI_Datatype stype,
                   void *rbuf, long rcount, MPI_Datatype rtype, int root, MPI_Comm comm,
                   int vflag) {
    const int me = comm->rank, size = comm->size, t = tag(vflag ? 160 : 150);
    if (me != root) return recv1(rbuf, rcount, rtype, root, t, comm);
    const long ext = extent(stype);
    Batch b;
    if (int rc = b.reserve(size - 1)) return rc;
    for (int j = 0; j < size; j++) {
        char *blk = block(sbuf, j, scounts, displs, ext, vflag);
        long n = block_count(j, scounts, vflag);
        if (j == root) {
            // With MPI_IN_PLACE the root's block stays in the send buffer and nothing is copied.
            if (rbuf != MPI_IN_PLACE)
                if (int rc = qvmp_sbuf2rbuf(blk, n, stype, rbuf, rcount, rtype)) return rc;
        } else if (int rc = b.send(blk, n, stype, j, t, comm)) {
            return rc;
        }
    }
    return b.run();
}

// The argument b is the upper bound in bytes for one rank's packed block and must be the same on
// all ranks. Members of the root's client send to the root directly and are done. Elsewhere each
// member packs its block, its master strings the blocks together, and the masters pass them on to
// the root, which unpacks them.
int gather_tree(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                const long *rcounts, const long *displs, MPI_Datatype rtype, int root,
                MPI_Comm comm, int vflag, long b) {
    const int me = comm->rank, size = comm->size, t = tag(vflag ? 140 : 130);
    const long ext = extent(rtype);
    const int rm = qvmp::local_master_num(root, comm);
    if (qvmp::are_local(me, root, comm)) {
        if (me != root) return send1(sbuf, scount, stype, root, t, comm);
        Members own;
        if (int rc = own.load(rm, comm)) return rc;
        for (int i = 0; i < own.count; i++) {
            int j = own.list[i];
            char *blk = block(rbuf, j, rcounts, displs, ext, vflag);
            long n = block_count(j, rcounts, vflag);
            int rc = j == root ? copy(sbuf, scount, stype, blk, n, rtype)
                               : recv1(blk, n, rtype, j, t, comm);
            if (rc) return rc;
        }
    }
    const int n = qvmp::num_masters(comm);
    if (n == 1) return 0;

    // several clients: the others' blocks travel packed through their masters
    Mem stagem;
    long used = 0;
    // The root stands in for the master of its own client even when it is not that client's
    // regular master. The regular one has then already returned above, as a local of the root.
    const bool master = me == root || qvmp::is_master(me, comm);
    if (master)
        if (int rc = stagem.alloc(size_t(b) * size_t(size))) return rc;
    // Staging has room for the whole communicator, because in the binomial form a master also
    // collects what other masters have gathered.
    const long room = b * size;
    if (me != root) {
        Mem packm;
        if (int rc = packm.alloc(size_t(b))) return rc;
        long pos = 0;
        if (int rc = TMPI_LONG_Pack(sbuf, scount, stype, packm.p, b, &pos, comm)) return rc;
        // The bytes really packed are sent, which may be fewer than b when the blocks differ in
        // size.
        if (!master)
            return send1(packm.p, pos, MPI_PACKED, qvmp::local_master_rank(me, comm), t, comm);
        Members mine;
        if (int rc = mine.load(qvmp::local_master_num(me, comm), comm)) return rc;
        std::memcpy(stagem.p, packm.p, size_t(pos));
        used = pos;
        for (int i = 1; i < mine.count; i++) {
            MPI_Status st;
            // The length is not known before the message arrives, so a full b bytes must still
            // fit.
            if (used + b > room) return QVMP_ERR_INTERN;
            if (int rc = recv1(stagem.bytes() + used, b, MPI_PACKED, mine.list[i], t, comm, &st))
                return rc;
            // The next block goes right behind the bytes that arrived, without padding up to b.
            // The root depends on this when it walks the staging area.
            long got = 0;
            TMPI_LONG_Get_count(&st, MPI_PACKED, &got);
            if (got < 0 || got > b) return QVMP_ERR_INTERN;
            used += got;
        }
    }
    // masters phase: the staging contents reach the root in ascending order
    // of master number (from rm + 1 on for the binomial form)
    auto peer = [&](int num) { return num == rm ? root : qvmp::master_rank(num, comm); };
    const int mynum = me == root ? rm : qvmp::local_master_num(me, comm);
    int first = 0;
    // With few clients each master sends straight to the root, which receives in ascending client
    // number, skipping its own. Unpacking then starts at client 0.
    if (n <= coll_maxlinear()) {
        if (me != root) return send1(stagem.p, used, MPI_BYTE, root, t, comm);
        for (int i = 0; i < n; i++) {
            if (i == rm) continue;
            MPI_Status st;
            long cap = b * qvmp::num_master_locals(i, comm);
            if (cap > room - used) return QVMP_ERR_INTERN;
            if (int rc = recv1(stagem.bytes() + used, cap, MPI_BYTE, peer(i), t, comm, &st))
                return rc;
            long got = 0;
            TMPI_LONG_Get_count(&st, MPI_BYTE, &got);
            if (got < 0 || got > cap) return QVMP_ERR_INTERN;
            used += got;
        }
    } else {
        // Clients are numbered relative to the root's, which becomes 0. A client sends at its
        // lowest set bit and receives before that. With n = 6 and rm = 4, client 1 has rel = 3 and
        // sends at u = 1 to rel 2, which is client 0; that one then forwards both at u = 2 to the
        // root.
        const int rel = (mynum - rm + n) % n;
        for (int u = 1; u < n; u <<= 1) {
            // Each nonzero rel has a set bit below n, so every master but the root leaves here.
            if (rel & u) return send1(stagem.p, used, MPI_BYTE, peer((rm + rel - u) % n), t, comm);
            if (rel + u < n) {
                MPI_Status st;
                if (int rc = recv1(stagem.bytes() + used, room - used, MPI_BYTE,
                                   peer((rm + rel + u) % n), t, comm, &st))
                    return rc;
                long got = 0;
                TMPI_LONG_Get_count(&st, MPI_BYTE, &got);
                if (got < 0 || got > room - used) return QVMP_ERR_INTERN;
                used += got;
            }
        }
        // The merged runs lie in ascending relative order, so the first block in staging belongs
        // to the client after the root's. In the example above the order is 5, 0, 1, 2, 3.
        first = rm + 1;
    }
    // the root unpacks every other client's blocks in arrival order
    long cursor = 0;
    // Here the root is alone, and the walk must repeat the order in which the data was staged:
    // clients from first on, wrapping around, and each client's members in list order.
    for (int k = 0; k < n; k++) {
        int num = (first + k) % n;
        if (num == rm) continue;
        Members c;
        if (int rc = c.load(num, comm)) return rc;
        for (int i = 0; i < c.count; i++) {
            int j = c.list[i];
            long pos = 0;
            if (cursor > used) return QVMP_ERR_INTERN;
            // The input is limited to one block or to what is left, whichever is less, so that
            // unpacking cannot read past the received bytes.
            long in = b < used - cursor ? b : used - cursor;
            if (int rc = TMPI_LONG_Unpack(stagem.bytes() + cursor, in, &pos,
                                          block(rbuf, j, rcounts, displs, ext, vflag),
                                          block_count(j, rcounts, vflag), rtype, comm))
                return rc;
            // Blocks may be shorter than b, so the cursor moves by what unpacking consumed.
            cursor += pos;
        }
    }
    return 0;
}

// The root packs one message per other client and sends it to that client's master, then serves
// its own locals one by one in the user's datatypes. A master cuts its message into shares, and
// each local first tells it how long its share is.
int scatter_tree(const void *sbuf, const long *scounts, const long *displs, MPI_Datatype stype,
                 void *rbuf, long rcount, MPI_Datatype rtype, int root, MPI_Comm comm, int vflag,
                 long b) {
    const int me = comm->rank, t = tag(vflag ? 160 : 150);
    const int n = qvmp::num_masters(comm), rm = qvmp::local_master_num(root, comm);
    if (me == root) {
        const long ext = extent(stype);
        long one = 0;
        if (int rc = pack_size(1, stype, comm, &one)) return rc;
        for (int num = 0; num < n; num++) {
            if (num == rm) continue;
            Members c;
            if (int rc = c.load(num, comm)) return rc;
            long total = 0;
            // In the v form the counts differ per rank and have to be summed over the client's
            // members; otherwise the shared count times the number of members will do.
            if (vflag) {
                if (int rc = qvmp_pt2pt_client_total(comm, scounts, &total, num)) return rc;
            } else {
                total = scounts[0] * c.count;
            }
            Mem packm;
            // With 10 elements for a client and 8 bytes per packed element, the buffer gets 80
            // bytes; the message carries just the bytes packed.
            long cap = total * one, pos = 0;
            if (int rc = packm.alloc(size_t(cap))) return rc;
            for (int i = 0; i < c.count; i++) {
                int j = c.list[i];
                if (int rc = TMPI_LONG_Pack(block(sbuf, j, scounts, displs, ext, vflag),
                                            block_count(j, scounts, vflag), stype, packm.p, cap,
                                            &pos, comm))
                    return rc;
            }
            if (int rc = send1(packm.p, pos, MPI_BYTE, qvmp::master_rank(num, comm), t, comm))
                return rc;
        }
        Members own;
        if (int rc = own.load(rm, comm)) return rc;
        for (int i = 0; i < own.count; i++) {
            int j = own.list[i];
            char *blk = block(sbuf, j, scounts, displs, ext, vflag);
            long cnt = block_count(j, scounts, vflag);
            int rc = 0;
            if (j != root)
                rc = send1(blk, cnt, stype, j, t, comm);
            else if (rbuf != MPI_IN_PLACE)
                rc = qvmp_sbuf2rbuf(blk, cnt, stype, rbuf, rcount, rtype);
            if (rc) return rc;
        }
        return 0;
    }
    // This also covers the regular master of the root's client, which has nothing to forward.
    if (qvmp::are_local(me, root, comm)) return recv1(rbuf, rcount, rtype, root, t, comm);

    long one = 0;
    if (int rc = pack_size(1, rtype, comm, &one)) return rc;
    // The size comes from the receive side, since a rank other than the root cannot count on the
    // send counts. It has to equal what the root packed for this rank: 3 elements of 8 packed
    // bytes make 24.
    long s = rcount * one;
    if (!qvmp::is_master(me, comm)) {
        int master = qvmp::local_master_rank(me, comm);
        // The size must go out before the data is awaited, because the master waits for it before
        // sending the share.
        if (int rc = send1(&s, 1, MPI_LONG, master, t, comm)) return rc;
        Mem m;
        if (int rc = m.alloc(size_t(s))) return rc;
        if (int rc = recv1(m.p, s, MPI_BYTE, master, t, comm)) return rc;
        long pos = 0;
        return TMPI_LONG_Unpack(m.p, s, &pos, rbuf, rcount, rtype, comm);
    }
    Members mine;
    if (int rc = mine.load(qvmp::local_master_num(me, comm), comm)) return rc;
    Mem m;
    // No block exceeds b, so this is enough for the client's whole message even when the counts
    // differ.
    const long room = b * mine.count;
    if (int rc = m.alloc(size_t(room))) return rc;
    MPI_Status st;
    if (int rc = recv1(m.p, room, MPI_BYTE, root, t, comm, &st)) return rc;
    long got = 0;
    TMPI_LONG_Get_count(&st, MPI_BYTE, &got);
    // The master's own share comes first in the message, so its size is checked against the
    // received length before unpacking.
    if (got < 0 || got > room || s > got) return QVMP_ERR_INTERN;
    long pos = 0;
    if (int rc = TMPI_LONG_Unpack(m.p, s, &pos, rbuf, rcount, rtype, comm)) return rc;
    long cursor = s;
    // Shares are handed out in list order, the order in which the root packed them, and the cursor
    // is the start of the next one.
    for (int i = 1; i < mine.count; i++) {
        long ls = 0;
        if (int rc = recv1(&ls, 1, MPI_LONG, mine.list[i], t, comm)) return rc;
        // a local's size decides how much of the root's bytes it gets
        if (ls < 0 || ls > got - cursor) return QVMP_ERR_INTERN;
        if (int rc = send1(m.bytes() + cursor, ls, MPI_BYTE, mine.list[i], t, comm)) return rc;
        cursor += ls;
    }
    return 0;
}

} // namespace

// The counts are indexed by rank in the communicator, not by position within the client. The
// result is written only when the member list could be loaded.
extern "C" int qvmp_pt2pt_client_total(MPI_Comm comm, const long *counts, long *result, int num) {
    Members c;
    if (int rc = c.load(num, comm)) return rc;
    long sum = 0;
    for (int i = 0; i < c.count; i++) sum += counts[c.list[i]];
    *result = sum;
    return 0;
}

// Yields the packed size of a rank's block, or 0 to select the linear shape; empty blocks
// therefore go linear too. In the v form this is a collective call, since it ends in a broadcast
// from the root. In the plain form no message is sent, and the ranks must agree through matching
// counts and types.
extern "C" int qvmp_pt2pt_xsize(long *result, MPI_Datatype type, int root, int vflag,
                                const long *counts, MPI_Comm comm) {
    const long limit = coll_xsize();
    long one = 0;
    if (!vflag) {
        if (int rc = pack_size(1, type, comm, &one)) return rc;
        long v = counts[0] * one;
        *result = v > limit ? 0 : v;
        return 0;
    }
    long v = 0;
    // The counts are read at the root alone, and the largest block decides for everyone. Counts of
    // 2, 7 and 4 with 8 packed bytes per element give 56, which is kept under a limit of 64 and
    // becomes 0 under a limit of 32.
    if (comm->rank == root) {
        if (int rc = pack_size(1, type, comm, &one)) return rc;
        long most = 0;
        for (int i = 0; i < comm->size; i++)
            if (counts[i] > most) most = counts[i];
        v = most * one;
        if (v > limit) v = 0;
    }
    // Without a common value some ranks could choose the tree and others the linear shape, and
    // their messages would not fit together.
    if (int rc = qvmp_pt2pt_bcast(&v, 1, MPI_LONG, root, comm)) return rc;
    // the root's choice arrives as a message: keep it within the limit
    *result = v < 0 || v > limit ? 0 : v;
    return 0;
}

extern "C" int qvmp_pt2pt_gather(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                 const long *rcounts, const long *displs, MPI_Datatype rtype,
                                 int root, MPI_Comm comm, int vflag) {
    long b = 0;
    int rc;
    // The size must come from arguments that mean something on the calling rank: the receive
    // counts for the v form, where the root alone evaluates them, and for an in-place root, which
    // has no send count. All others use their send count.
    if (vflag) {
        rc = qvmp_pt2pt_xsize(&b, rtype, root, 1, rcounts, comm);
    } else if (sbuf == MPI_IN_PLACE) {
        rc = qvmp_pt2pt_xsize(&b, rtype, root, 0, rcounts, comm);
    } else {
        rc = qvmp_pt2pt_xsize(&b, stype, root, 0, &scount, comm);
    }
    if (rc) return rc;
    if (b == 0)
        return gather_linear(sbuf, scount, stype, rbuf, rcounts, displs, rtype, root, comm, vflag);
    return gather_tree(sbuf, scount, stype, rbuf, rcounts, displs, rtype, root, comm, vflag, b);
}

extern "C" int qvmp_pt2pt_scatter(const void *sbuf, const long *scounts, const long *displs,
                                  MPI_Datatype stype, void *rbuf, long rcount, MPI_Datatype rtype,
                                  int root, MPI_Comm comm, int vflag) {
    long b = 0;
    int rc;
    // The same choice as in gather with the sides exchanged: an in-place root has no receive count
    // and falls back on the send side.
    if (vflag) {
        rc = qvmp_pt2pt_xsize(&b, stype, root, 1, scounts, comm);
    } else if (rbuf == MPI_IN_PLACE) {
        rc = qvmp_pt2pt_xsize(&b, stype, root, 0, scounts, comm);
    } else {
        rc = qvmp_pt2pt_xsize(&b, rtype, root, 0, &rcount, comm);
    }
    if (rc) return rc;
    if (b == 0)
        return scatter_linear(sbuf, scounts, displs, stype, rbuf, rcount, rtype, root, comm, vflag);
    return scatter_tree(sbuf, scounts, displs, stype, rbuf, rcount, rtype, root, comm, vflag, b);
}

// Gathers to rank 0 and then broadcasts the result. How the broadcast is done depends on whether
// the blocks lie end to end in the receive buffer.
extern "C" int qvmp_pt2pt_allgather(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                    const long *rcounts, const long *displs, MPI_Datatype rtype,
                                    MPI_Comm comm, int vflag) {
    const int me = comm->rank, size = comm->size;
    const long ext = extent(rtype);
    const void *from = sbuf;
    long fcount = scount;
    MPI_Datatype ftype = stype;
    // The gather takes MPI_IN_PLACE at its root alone, so the other ranks name their own block in
    // the receive buffer as the send data. Rank 0 passes the marker on unchanged.
    if (sbuf == MPI_IN_PLACE && me != 0) {
        from = block(rbuf, me, rcounts, displs, ext, vflag);
        fcount = block_count(me, rcounts, vflag);
        ftype = rtype;
    }
    if (int rc = qvmp_pt2pt_gather(from, fcount, ftype, rbuf, rcounts, displs, rtype, 0, comm, vflag))
        return rc;
    // Plain blocks are adjacent by construction, so the whole buffer goes out in one broadcast.
    if (!vflag) return qvmp_pt2pt_bcast(rbuf, size * rcounts[0], rtype, 0, comm);

    // Contiguous means that each block starts where the previous rank's ends. Displacements 2, 5,
    // 9 with counts 3, 4, 1 qualify, and the broadcast covers 9 + 1 - 2 = 8 elements starting at
    // element 2.
    bool contiguous = true;
    for (int j = 1; j < size && contiguous; j++)
        contiguous = displs[j] == displs[j - 1] + rcounts[j - 1];
    if (contiguous) {
        // from the first block on: what lies before it is not the receive
        // buffer's and stays as it is
        long n = displs[size - 1] + rcounts[size - 1] - displs[0];
        return qvmp_pt2pt_bcast(static_cast<char *>(rbuf) + displs[0] * ext, n, rtype, 0, comm);
    }
    // With gaps or another order, the blocks travel packed in rank order, so the parts of the
    // receive buffer between them are not overwritten. Each rank works out the same byte count
    // from its own copy of the counts.
    long total = 0, one = 0;
    for (int j = 0; j < size; j++) total += rcounts[j];
    if (int rc = pack_size(1, rtype, comm, &one)) return rc;
    const long bytes = total * one;
    Mem m;
    if (int rc = m.alloc(size_t(bytes))) return rc;
    // Serves as the pack position on rank 0 and as the unpack position on the others.
    long pos = 0;
    if (me == 0)
        for (int j = 0; j < size; j++)
            if (int rc = TMPI_LONG_Pack(block(rbuf, j, rcounts, displs, ext, 1), rcounts[j], rtype,
                                        m.p, bytes, &pos, comm))
                return rc;
    if (int rc = qvmp_pt2pt_bcast(m.p, bytes, MPI_BYTE, 0, comm)) return rc;
    // Rank 0 has held all blocks in place since the gather.
    if (me != 0)
        for (int j = 0; j < size; j++)
            if (int rc = TMPI_LONG_Unpack(m.p, bytes, &pos, block(rbuf, j, rcounts, displs, ext, 1),
                                          rcounts[j], rtype, comm))
                return rc;
    return 0;
}
