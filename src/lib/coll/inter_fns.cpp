// Collectives on intercommunicators: a few point-to-point messages across
// the two groups, addressed by rank in the remote group, combined with
// ordinary collectives over the local group's own communicator.
//
// Rooted collectives: the root passes MPI_ROOT, the rest of its group
// MPI_PROC_NULL, the other group the root's remote rank; local rank 0 of the
// other group speaks for it.  Symmetric collectives run one rooted operation
// in each direction, each group's last rank receiving for its group; the
// group with the side-order flag runs the inward one first and the other
// group the outward one first, so that the two pair up.
#include "qvmp/alloc.h"
#include "qvmp/coll_pt2pt.h"
#include "qvmp/coll_pt2pt_util.h"
#include "qvmp/coll_shm.h"
#include "qvmp/comm.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/req/req.h"
#include "qvmp_codes.h"

using namespace qvmp::pt2ptcoll;

namespace {

// Filled by sides(). me and L belong to this rank's own group, R is the size of the other, and t
// is the tag for the messages between them. local is borrowed from comm and not freed here.
struct Sides {
    MPI_Comm local;
    int me, L, R, t;
    bool first_inward; // the side-order flag
};

int sides(MPI_Comm comm, Sides &s) {
    if (!comm->local_comm) return QVMP_ERR_COMM;
    s.local = comm->local_comm;
    s.me = comm->rank;
    s.L = comm->local_comm->size;
    s.R = comm->size;
    s.t = tag(-1);
    // The two groups must have opposite values, or both would take the same direction first.
    s.first_inward = (comm->flags & QVMP_COMM_SIDE_LOW) != 0;
    return 0;
}

// Runs the two directions of a symmetric collective in the side order.
template <typename In, typename Out> int both_ways(const Sides &s, In inward, Out outward) {
    // One group's inward step is served by the other's outward step, so both must run the same
    // pair. If the first step fails, the second is not started.
    if (s.first_inward) {
        if (int rc = inward()) return rc;
        return outward();
    }
    if (int rc = outward()) return rc;
    return inward();
}

// Byte counts and running-sum displacements from n element counts of
// esize packed bytes each, as another process sent them; 16 when they do
// not describe a buffer.
int byte_layout(const long *counts, int n, long esize, long *bytes, long *displs, long *total) {
    // esize 8 with counts 3, 0, 2 gives bytes 24, 0, 16, displacements 0, 24, 24 and total 40.
    if (esize < 0) return QVMP_ERR_INTERN;
    long sum = 0;
    for (int i = 0; i < n; i++) {
        if (counts[i] < 0) return QVMP_ERR_INTERN;
        // Divides instead of multiplying, so that neither counts[i] * esize nor the sum can
        // overflow; esize 0 is tested first to avoid dividing by it.
        if (esize != 0 && counts[i] > (__LONG_MAX__ - sum) / esize) return QVMP_ERR_INTERN;
        bytes[i] = counts[i] * esize;
        displs[i] = sum;
        sum += bytes[i];
    }
    *total = sum;
    return 0;
}

// The root's side of a vector gather's or scatter's byte layout: the packed
// size of one element of type, then its R element counts, to remote rank 0.
int send_byte_layout(const Sides &s, MPI_Comm comm, MPI_Datatype type, const long *counts) {
    long esize = 0;
    if (int rc = pack_size(1, type, comm, &esize)) return rc;
    // Size first, then counts: recv_byte_layout reads them in this order with the same tag.
    if (int rc = TMPI_LONG_Send(&esize, 1, MPI_LONG, 0, s.t, comm)) return rc;
    return TMPI_LONG_Send(counts, s.R, MPI_LONG, 0, s.t, comm);
}

// The packed byte layout of a vector gather or scatter as the root sends it: the packed
// size of one element, then the L element counts. The counts live in `layout`.
int recv_byte_layout(const Sides &s, int root, MPI_Comm comm, Mem &layout, long **bytes,
                     long **bdispls, long *total) {
    MPI_Status st;
    long esize = 0;
    // One block cut in three: counts, then bytes, then displacements, L longs each. The pointers
    // handed back die with layout.
    if (int rc = layout.alloc(sizeof(long) * 3 * size_t(s.L))) return rc;
    long *counts = static_cast<long *>(layout.p);
    *bytes = counts + s.L;
    *bdispls = *bytes + s.L;
    if (int rc = TMPI_LONG_Recv(&esize, 1, MPI_LONG, root, s.t, comm, &st)) return rc;
    if (int rc = TMPI_LONG_Recv(counts, s.L, MPI_LONG, root, s.t, comm, &st)) return rc;
    return byte_layout(counts, s.L, esize, *bytes, *bdispls, total);
}

// A datatype covering R blocks of type: indexed over counts and displs, or
// contiguous R * counts[0] items.
int cover_type(int R, const long *counts, const long *displs, MPI_Datatype type, int vflag,
               MPI_Datatype *out) {
    // The type lets one receive, send or broadcast place all R blocks in the user's buffer and
    // leave the gaps of a vector layout untouched.
    int rc = vflag ? TMPI_LONG_Type_indexed(R, counts, displs, type, out)
                   : TMPI_LONG_Type_contiguous(long(R) * counts[0], type, out);
    // A type can carry messages only once committed. The caller owns it and frees it through a
    // TypeHolder.
    if (rc == 0) rc = TMPI_Type_commit(out);
    return rc;
}

// Frees the type on every way out; MPI_DATATYPE_NULL means that none was made.
struct TypeHolder {
    MPI_Datatype t = MPI_DATATYPE_NULL;
    ~TypeHolder() {
        if (t != MPI_DATATYPE_NULL) TMPI_Type_free(&t);
    }
};

char *at(const void *buf, long off) {
    return static_cast<char *>(const_cast<void *>(buf)) + off;
}

} // namespace

namespace qvmp::pt2ptcoll {
int inter_alltoall_peer(int me, int L, int R, int i, int prev) {
    // With more local ranks than remote ones, each starts at its own rank and goes round: me = 2
    // with R = 2 meets 0, then 1.
    if (L > R) return (me + i) % R;
    if (i == 0) return me;
    // Steps by L, then drops to the next lower start: with L = 2 and R = 5, rank 0 meets 0, 2, 4,
    // 1, 3 and rank 1 meets 1, 3, 0, 2, 4, so both meet each peer once.
    if (prev + L < R) return prev + L;
    // prev = 0 is a case of its own because -1 % L would not be a valid rank.
    return prev == 0 ? L - 1 : (prev - 1) % L;
}
} // namespace qvmp::pt2ptcoll

extern "C" int qvmp_inter_bcast(void *buf, long count, MPI_Datatype type, int root,
                                MPI_Comm comm) {
    if (root == MPI_PROC_NULL) return 0;
    Sides s;
    if (int rc = sides(comm, s)) return rc;
    if (root == MPI_ROOT) return TMPI_LONG_Send(buf, count, type, 0, s.t, comm);
    if (s.me == 0) {
        MPI_Status st;
        if (int rc = TMPI_LONG_Recv(buf, count, type, root, s.t, comm, &st)) return rc;
    }
    return TMPI_LONG_Bcast(buf, count, type, 0, s.local);
}

extern "C" int qvmp_inter_barrier(MPI_Comm comm) {
    Sides s;
    if (int rc = sides(comm, s)) return rc;
    // The value sent is of no interest: local rank 0 can send only after its whole group has
    // joined the reduction, so the message's arrival shows that the other group has entered.
    int zero = 0, got = 0;
    int rc = both_ways(
        s,
        [&] {
            return s.me == s.L - 1
                       ? qvmp_inter_reduce(&zero, &got, 1, MPI_INT, MPI_SUM, MPI_ROOT, comm)
                       : 0;
        },
        [&] { return qvmp_inter_reduce(&zero, &got, 1, MPI_INT, MPI_SUM, s.R - 1, comm); });
    if (rc) return rc;
    // Keeps every rank here until the last rank has heard from the other group.
    return TMPI_Bcast(&got, 1, MPI_INT, s.L - 1, s.local);
}

extern "C" int qvmp_inter_reduce(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                 MPI_Op op, int root, MPI_Comm comm) {
    if (root == MPI_PROC_NULL) return 0;
    // The root tests the same product, so neither side waits for a message when there is no data.
    if (count * type->dt_size == 0) return 0;
    Sides s;
    if (int rc = sides(comm, s)) return rc;
    if (root == MPI_ROOT) {
        MPI_Status st;
        return TMPI_LONG_Recv(rbuf, count, type, 0, s.t, comm, &st);
    }
    Mem m;
    void *buf = nullptr;
    if (s.me == 0)
        if (int rc = dtbuf(count, type, m, &buf)) return rc;
    if (int rc = TMPI_LONG_Reduce(sbuf, buf, count, type, op, 0, s.local)) return rc;
    if (s.me == 0) return TMPI_LONG_Send(buf, count, type, root, s.t, comm);
    return 0;
}

extern "C" int qvmp_inter_allreduce(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                    MPI_Op op, MPI_Comm comm) {
    Sides s;
    if (int rc = sides(comm, s)) return rc;
    // Each group ends with the other's data: with 1, 2 on one side and 10, 20, 30 on the other, a
    // sum gives 60 to the first and 3 to the second.
    int rc = both_ways(
        s,
        [&] {
            return s.me == s.L - 1
                       ? qvmp_inter_reduce(sbuf, rbuf, count, type, op, MPI_ROOT, comm)
                       : 0;
        },
        [&] { return qvmp_inter_reduce(sbuf, rbuf, count, type, op, s.R - 1, comm); });
    if (rc) return rc;
    return TMPI_LONG_Bcast(rbuf, count, type, s.L - 1, s.local);
}

extern "C" int qvmp_inter_gather(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                 const long *rcounts, const long *displs, MPI_Datatype rtype,
                                 int root, MPI_Comm comm, int vflag) {
    if (root == MPI_PROC_NULL) return 0;
    Sides s;
    if (int rc = sides(comm, s)) return rc;
    MPI_Status st;
    if (root == MPI_ROOT) {
        // Must go out before the receive: the gathering side needs these sizes to pack, and would
        // not send data without them.
        if (vflag)
            if (int rc = send_byte_layout(s, comm, rtype, rcounts)) return rc;
        TypeHolder all;
        if (int rc = cover_type(s.R, rcounts, displs, rtype, vflag, &all.t)) return rc;
        // The other side skips its send when the total is 0, so waiting here would hang.
        if (all.t->dt_size == 0) return 0;
        return TMPI_LONG_Recv(rbuf, 1, all.t, 0, s.t, comm, &st);
    }
    if (s.me != 0) {
        if (vflag)
            return TMPI_LONG_Gatherv(sbuf, scount, stype, rbuf, rcounts, displs, rtype, 0, s.local);
        return TMPI_LONG_Gather(sbuf, scount, stype, rbuf, rcounts[0], rtype, 0, s.local);
    }
    long per = 0, total = 0;
    Mem layout, stage;
    long *bytes = nullptr, *bdispls = nullptr;
    if (vflag) {
        if (int rc = recv_byte_layout(s, root, comm, layout, &bytes, &bdispls, &total)) return rc;
    } else {
        if (int rc = pack_size(scount, stype, comm, &per)) return rc;
        // Every local rank must contribute the same packed size in this form: 4 ranks with 100
        // bytes each stage 400.
        total = per * s.L;
    }
    void *sbufp = rbuf;
    // With nothing to stage, the gather below still has to run, because the other local ranks take
    // part in it.
    if (total != 0) {
        if (int rc = stage.alloc(size_t(total))) return rc;
        sbufp = stage.p;
    }
    int rc = vflag ? TMPI_LONG_Gatherv(sbuf, scount, stype, sbufp, bytes, bdispls, MPI_PACKED, 0,
                                       s.local)
                   : TMPI_LONG_Gather(sbuf, scount, stype, sbufp, per, MPI_PACKED, 0, s.local);
    if (rc) return rc;
    if (total == 0) return 0;
    return TMPI_LONG_Send(sbufp, total, MPI_PACKED, root, s.t, comm);
}

extern "C" int qvmp_inter_scatter(const void *sbuf, const long *scounts, const long *displs,
                                  MPI_Datatype stype, void *rbuf, long rcount, MPI_Datatype rtype,
                                  int root, MPI_Comm comm, int vflag) {
    if (root == MPI_PROC_NULL) return 0;
    Sides s;
    if (int rc = sides(comm, s)) return rc;
    MPI_Status st;
    if (root == MPI_ROOT) {
        // A one-integer message goes first; rank 0 has to receive it, or it would be taken for the
        // layout or the data, which use the same tag.
        int zero = 0;
        if (int rc = TMPI_LONG_Send(&zero, 1, MPI_INT, 0, s.t, comm)) return rc;
        if (vflag)
            if (int rc = send_byte_layout(s, comm, stype, scounts)) return rc;
        TypeHolder all;
        if (int rc = cover_type(s.R, scounts, displs, stype, vflag, &all.t)) return rc;
        if (all.t->dt_size == 0) return 0;
        return TMPI_LONG_Send(sbuf, 1, all.t, 0, s.t, comm);
    }
    long per = 0, total = 0;
    Mem layout, stage;
    long *bytes = nullptr, *bdispls = nullptr;
    if (s.me == 0) {
        int zero = 0;
        if (int rc = TMPI_LONG_Recv(&zero, 1, MPI_INT, root, s.t, comm, &st)) return rc;
        if (vflag) {
            if (int rc = recv_byte_layout(s, root, comm, layout, &bytes, &bdispls, &total))
                return rc;
        } else {
            if (int rc = pack_size(rcount, rtype, comm, &per)) return rc;
            total = per * s.L;
        }
        if (int rc = stage.alloc(size_t(total))) return rc;
        if (total != 0)
            if (int rc = TMPI_LONG_Recv(stage.p, total, MPI_PACKED, root, s.t, comm, &st)) return rc;
    } else if (!vflag) {
        // The other ranks need the packed block size too, as an argument to the scatter.
        if (int rc = pack_size(rcount, rtype, comm, &per)) return rc;
    }
    if (!vflag) return TMPI_LONG_Scatter(stage.p, per, MPI_PACKED, rbuf, rcount, rtype, 0, s.local);
    return qvmp_scatter_linear(stage.p, bytes, bdispls, MPI_PACKED, rbuf, rcount, rtype, 0,
                               s.local);
}

extern "C" int qvmp_inter_allgather(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                    const long *rcounts, const long *displs, MPI_Datatype rtype,
                                    MPI_Comm comm, int vflag) {
    Sides s;
    if (int rc = sides(comm, s)) return rc;
    int rc = both_ways(
        s,
        [&] {
            return s.me == s.L - 1 ? qvmp_inter_gather(sbuf, scount, stype, rbuf, rcounts, displs,
                                                       rtype, MPI_ROOT, comm, vflag)
                                   : 0;
        },
        [&] {
            return qvmp_inter_gather(sbuf, scount, stype, rbuf, rcounts, displs, rtype, s.R - 1,
                                     comm, vflag);
        });
    if (rc) return rc;
    TypeHolder all;
    // Every rank builds the type, as the broadcast carries s.R blocks laid out as the caller
    // asked.
    if (int rc2 = cover_type(s.R, rcounts, displs, rtype, vflag, &all.t)) return rc2;
    return TMPI_LONG_Bcast(rbuf, 1, all.t, s.L - 1, s.local);
}

namespace {

int inter_reduce_scatter_impl(const void *sbuf, void *rbuf, const long *counts, long total,
                              MPI_Datatype type, MPI_Op op, MPI_Comm comm, const Sides &s) {
    long chunk = 1;
    // Finds the slice size: the first power of two that reaches 0x3fffffff, either itself or in
    // the bytes its buffer spans. At 4 bytes an element that is 2^28 elements.
    for (;; chunk <<= 1) {
        long span = 0, off = 0;
        qvmp_long_dtbufsize(chunk, type, &span, &off);
        if (span >= 0x3fffffff || chunk >= 0x3fffffff) break;
    }
    const long ext = extent(type);
    Mem bufm, displm;
    void *buf = nullptr;
    long *displs = nullptr;
    // Only the last rank receives the other group's reduced vector and scatters it, so only it has
    // a buffer and displacements.
    if (s.me == s.L - 1) {
        if (int rc = dtbuf(total, type, bufm, &buf)) return rc;
        if (int rc = displm.alloc(sizeof(long) * size_t(s.L))) return rc;
        displs = static_cast<long *>(displm.p);
        long sum = 0;
        for (int i = 0; i < s.L; i++) {
            displs[i] = sum;
            sum += counts[i];
        }
    }
    long done = 0;
    auto step = [&](long n) {
        long off = done * ext;
        return both_ways(
            s,
            [&] {
                return s.me == s.L - 1
                           ? qvmp_inter_reduce(at(sbuf, off), at(buf, off), n, type, op, MPI_ROOT,
                                               comm)
                           : 0;
            },
            [&] {
                return qvmp_inter_reduce(at(sbuf, off), nullptr, n, type, op, s.R - 1, comm);
            });
    };
    // The remainder is always done by the step after the loop, and for total = 0 that step moves
    // nothing. With chunk 8 and total 20 the steps are 8, 8 and 4.
    while (chunk < total - done) {
        if (int rc = step(chunk)) return rc;
        done += chunk;
    }
    if (int rc = step(total - done)) return rc;
    return qvmp_scatter_linear(buf, counts, displs, type, rbuf, counts[s.me], type, s.L - 1,
                               s.local);
}

} // namespace

extern "C" int qvmp_inter_reduce_scatter(const void *sbuf, void *rbuf, const long *rcounts,
                                         MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    Sides s;
    if (int rc = sides(comm, s)) return rc;
    long total = 0;
    // rcounts has one entry per local rank. Both groups must reach the same total, since their
    // slices are matched one by one.
    for (int i = 0; i < s.L; i++) total += rcounts[i];
    return inter_reduce_scatter_impl(sbuf, rbuf, rcounts, total, type, op, comm, s);
}

extern "C" int qvmp_inter_reduce_scatter_block(const void *sbuf, void *rbuf, long rcount,
                                               MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    Sides s;
    if (int rc = sides(comm, s)) return rc;
    Mem m;
    if (int rc = m.alloc(sizeof(long) * size_t(s.L))) return rc;
    long *counts = static_cast<long *>(m.p);
    for (int i = 0; i < s.L; i++) counts[i] = rcount;
    return inter_reduce_scatter_impl(sbuf, rbuf, counts, rcount * s.L, type, op, comm, s);
}

// Returns the error of the first request still set, cleaning and clearing that one so that a later
// release does not clean it twice. 0 means that none was left.
extern "C" int qvmp_inter_status_error(int count, MPI_Status *statuses, MPI_Request *requests) {
    for (int i = 0; i < count; i++) {
        if (requests[i] == MPI_REQUEST_NULL) continue;
        int err = statuses[i].MPI_ERROR;
        qvmp_reqclean(requests[i]);
        requests[i] = MPI_REQUEST_NULL;
        return err;
    }
    return 0;
}

extern "C" int qvmp_inter_alltoall(const void *sbuf, const long *scounts, const long *sdispls,
                                   const MPI_Datatype *stypes, void *rbuf, const long *rcounts,
                                   const long *rdispls, const MPI_Datatype *rtypes,
                                   MPI_Comm comm, int form) {
    Sides s;
    if (int rc = sides(comm, s)) return rc;
    const int R = s.R;
    // Entries 0 to R - 1 of each array belong to receives and R to 2R - 1 to sends.
    Mem reqm, statm, codem;
    if (int rc = reqm.alloc(sizeof(MPI_Request) * 2 * size_t(R))) return rc;
    if (int rc = statm.alloc(sizeof(MPI_Status) * 2 * size_t(R))) return rc;
    if (int rc = codem.alloc(sizeof(int) * 2 * size_t(R))) return rc;
    auto *reqs = static_cast<MPI_Request *>(reqm.p);
    auto *stats = static_cast<MPI_Status *>(statm.p);
    int *rcodes = static_cast<int *>(codem.p), *scodes = rcodes + R;
    // Null marks a request not posted, which Waitall ignores and release skips.
    for (int i = 0; i < 2 * R; i++) {
        reqs[i] = MPI_REQUEST_NULL;
        rcodes[i] = 0;
    }
    // Form 0 has equal blocks side by side, form 2 a type per peer and displacements in bytes, and
    // any other form counts and displacements per peer in units of the type's extent.
    const long sext = form == 2 ? 1 : extent(stypes[0]);
    const long rext = form == 2 ? 1 : extent(rtypes[0]);
    auto blk = [form](const void *buf, const long *counts, const long *displs, long ext, int p) {
        // In form 0, peer 3 with count 10 and extent 4 starts at byte 120.
        long off = form == 0 ? p * counts[0] * ext : displs[p] * ext;
        return at(buf, off);
    };
    int p = 0;
    for (int i = 0; i < R; i++) {
        // p must be carried over, as the next peer is worked out from the last.
        p = inter_alltoall_peer(s.me, s.L, R, i, p);
        const long sc = form == 0 ? scounts[0] : scounts[p];
        const long rc = form == 0 ? rcounts[0] : rcounts[p];
        MPI_Datatype st = form == 2 ? stypes[p] : stypes[0];
        MPI_Datatype rt = form == 2 ? rtypes[p] : rtypes[0];
        // A failed call is only noted, and all peers are tried before the codes are read below.
        auto recv = [&] {
            rcodes[p] = TMPI_LONG_Irecv(blk(rbuf, rcounts, rdispls, rext, p), rc, rt, p, s.t, comm,
                                        &reqs[p]);
        };
        auto send = [&] {
            scodes[p] = TMPI_LONG_Isend(blk(sbuf, scounts, sdispls, sext, p), sc, st, p, s.t, comm,
                                        &reqs[R + p]);
        };
        if (s.first_inward) {
            recv();
            send();
        } else {
            send();
            recv();
        }
    }
    auto release = [&] {
        for (int i = 0; i < 2 * R; i++)
            if (reqs[i] != MPI_REQUEST_NULL) qvmp_reqclean(reqs[i]);
    };
    for (int q = 0; q < R; q++)
        if (scodes[q]) {
            release();
            return scodes[q];
        }
    for (int q = 0; q < R; q++)
        if (rcodes[q]) {
            release();
            return rcodes[q];
        }
    int rc = TMPI_Waitall(2 * R, reqs, stats);
    if (rc == 0) return 0;
    // The real codes are in the statuses: sends are searched first, then receives, and
    // QVMP_ERR_INTERN stands in when neither holds one.
    if (rc == QVMP_ERR_IN_STATUS) {
        int err = qvmp_inter_status_error(R, stats + R, reqs + R);
        if (err == 0) err = qvmp_inter_status_error(R, stats, reqs);
        rc = err ? err : QVMP_ERR_INTERN;
    }
    release();
    return rc;
}
