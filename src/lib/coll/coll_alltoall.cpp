// MPI_Alltoall, MPI_Alltoallv and MPI_Alltoallw: their implementation
// entries, the plain entries that copy their int arrays, and the built-in
// entries.  The in-place forms first copy the receive buffer's blocks into a
// byte scratch buffer that then serves as the send side.  The built-in
// alltoall exchanges small data on one host through the processes' shared
// collective areas.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/coll_entry.h"
#include "qvmp/coll_shm_util.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/dtype.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/mt_arrays.h"
#include "qvmp/pack.h"
#include "qvmp_codes.h"

#include <atomic>

using namespace qvmp::coll;

namespace {

// Allocations of one call, released on every way out.
struct Owned {
    // One object holds one block: a second alloc would overwrite the pointer to the first. Code
    // that needs several arrays declares several objects, as InPlace does.
    void *p = nullptr;
    ~Owned() {
        if (p) QVMP_FREE(p);
    }
    template <typename T> T *alloc(size_t n) {
        // A request for zero elements still asks for one, so a null result means that memory ran
        // out and nothing else.
        p = QVMP_MALLOC(sizeof(T) * (n > 0 ? n : 1));
        return static_cast<T *>(p);
    }
};

// A null or bad communicator counts as length 0, so that the int entries read none of the caller's
// arrays and leave the error to the long entry they call.
int array_len(MPI_Comm comm) { return comm && check_comm(comm) == 0 ? comm_size(comm) : 0; }

// The barrier of the shared-memory exchange: the one-level steps.
int shm_barrier(MPI_Comm comm) {
    // Arrivals are gathered at level 0 and then level 1, and the release goes back in the reverse
    // order. The fan-out carries zero elements, so only the synchronisation is left.
    if (int rc = qvmp_fanin_sync(comm, 0, 0)) return rc;
    if (int rc = qvmp_fanin_sync(comm, 1, 0)) return rc;
    if (int rc = qvmp_fanout_sync(comm, 1, 0, nullptr, 0, MPI_CHAR, 1)) return rc;
    return qvmp_fanout_sync(comm, 0, 0, nullptr, 0, MPI_CHAR, 1);
}

// Every member's shared collective area, or false when one is missing.
bool areas_reachable(MPI_Comm comm) {
    // shm_exchange reads each member's area without a test for null, so this must have returned
    // true first.
    for (int i = 0; i < comm_size(comm); i++)
        if (!qvmp::collshm::area_of(comm, i)) return false;
    return true;
}

// Each area is cut into one slot of s bytes per rank, and a sender puts the block for rank j at j
// * s. With s = 100 and four ranks, rank 2 reads bytes 200 to 299 of every area. This needs each
// packed block to fill exactly s bytes, because all p blocks are packed in one call.
int shm_exchange(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf, long rcount,
                 MPI_Datatype rtype, MPI_Comm comm, long s) {
    int p = comm_size(comm), me = comm_rank(comm);
    void *mine = qvmp::collshm::area_of(comm, me);
    long pos = 0;
    int rc = qvmp::collshm::claim_area(comm, -1);
    if (rc) return rc;
    // In place, the receive buffer is packed whole before the loop below writes to it, so the old
    // blocks are kept in the shared area and no scratch buffer is needed.
    if (sbuf == MPI_IN_PLACE)
        rc = TMPI_LONG_Pack(rbuf, rcount * p, rtype, mine, s * p, &pos, comm);
    else
        rc = TMPI_LONG_Pack(sbuf, scount * p, stype, mine, s * p, &pos, comm);
    if (rc) return rc;
    // The packed bytes must be visible before the barrier tells the other ranks that they may read
    // them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if ((rc = shm_barrier(comm))) return rc;
    long ext = type_extent(rtype);
    for (int i = 0; i < p; i++) {
        const char *area = qvmp::collshm::area_of(comm, i);
        long at = 0;
        // Received blocks lie rcount extents apart, gaps of the type included, while the slots in
        // the area are packed.
        char *dst = static_cast<char *>(rbuf) + long(i) * ext * rcount;
        if ((rc = TMPI_LONG_Unpack(area + long(me) * s, s, &at, dst, rcount, rtype, comm)))
            return rc;
    }
    // No rank may leave while others still read its area, since its next collective could
    // overwrite the slots.
    return shm_barrier(comm);
}

} // namespace

// ---------------------------------------------------------------- Alltoall

extern "C" int QVMPI_Alltoall_failsafe(const void *sbuf, long scount, MPI_Datatype stype,
                                       void *rbuf, long rcount, MPI_Datatype rtype,
                                       MPI_Comm comm) {
    // The single counts are passed by address to routines that take arrays. The null displacements
    // and the final 0 go with that regular form; the vector entries pass arrays and a different
    // number.
    if (is_inter(comm))
        return qvmp_inter_alltoall(sbuf, &scount, nullptr, &stype, rbuf, &rcount, nullptr, &rtype,
                                   comm, 0);
    if (qvmp_usept2pt)
        return qvmp_pt2pt_alltoall(sbuf, &scount, nullptr, stype, rbuf, &rcount, nullptr, rtype,
                                   comm, 0);
    // The slot size comes from the receive side. All ranks have to arrive at the same choice
    // below, or some would wait in shm_barrier while the rest exchange messages.
    long s = 0;
    if (int rc = TMPI_LONG_Pack_size(rcount, rtype, comm, &s)) return rc;
    int p = comm_size(comm);
    // Both limits must hold: one block within the single-copy limit, and all blocks together
    // within one area. For example, 8 ranks with 1000-byte blocks need 8000 bytes of
    // QVMP_COLLDATA_SIZE.
    if (topo_hosts(comm) <= 1 && s <= single_copy_limit() && s * p <= QVMP_COLLDATA_SIZE &&
        areas_reachable(comm))
        return shm_exchange(sbuf, scount, stype, rbuf, rcount, rtype, comm, s);
    return qvmp_alltoall_smp(sbuf, &scount, nullptr, stype, rbuf, &rcount, nullptr, rtype, comm, 0);
}

extern "C" int TMPI_LONG_Alltoall(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                  long rcount, MPI_Datatype rtype, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_ALLTOALL_CODE);
    if (must_check(MPI_ALLTOALL_CODE)) {
        int rc = qvmp_outside_init() ? QVMP_ERR_NOT_INIT : check_comm(comm);
        if (!rc) rc = check_type(rtype);
        if (!rc && rcount < 0) rc = QVMP_ERR_COUNT_NEG;
        // In place, the send count and type are ignored and so go unchecked. MPI does not allow
        // the in-place form on an intercommunicator.
        if (!rc && sbuf == MPI_IN_PLACE) {
            if (is_inter(comm)) rc = QVMP_ERR_BUFFER;
        } else if (!rc) {
            rc = check_type(stype);
            if (!rc && scount < 0) rc = QVMP_ERR_COUNT_NEG;
        }
        if (rc) return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    bool inter = is_inter(comm);
    // The null tests on the types matter when full checking is off, since nothing has looked at
    // them by then.
    bool recv_empty = rcount == 0 || !rtype || type_size(rtype) == 0;
    bool send_empty = sbuf == MPI_IN_PLACE || scount == 0 || !stype || type_size(stype) == 0;
    // Leaving early takes both sides to be empty. On an intercommunicator data may flow in one
    // direction only, and such a call must go on.
    if (recv_empty && send_empty) return f.leave(comm, 0);
    // A lone rank exchanges with itself: in place the data is already where it belongs, otherwise
    // one local copy does it.
    if (!inter && comm_size(comm) < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, scount, stype, rbuf, rcount, rtype));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    // Declared outside the in-place branch because the exchange below still reads the scratch
    // buffer; it is freed when the function returns.
    Owned scratch;
    int p = comm_size(comm);
    // A block in data bytes, without the type's gaps. Ten elements of a 4-byte type give 40, so
    // four ranks need a scratch buffer of 160 and block 3 starts at 120.
    long blk = rcount * type_size(rtype);
    if (sbuf == MPI_IN_PLACE) {
        char *s = scratch.alloc<char>(size_t(blk) * size_t(p));
        if (!s) return f.leave(comm, QVMP_ERR_MALLOC);
        long ext = type_extent(rtype);
        for (int i = 0; i < p; i++) {
            // The source steps by extent and the scratch buffer by size. For two elements of a
            // type with extent 16 and size 12, blocks are 32 bytes apart here but 24 apart in the
            // scratch buffer.
            const char *from = static_cast<const char *>(rbuf) + long(i) * rcount * ext;
            if (int rc = qvmp_sbuf2rbuf(from, rcount, rtype, s + long(i) * blk, blk, MPI_BYTE))
                return f.leave(comm, rc);
        }
        // From here on the call looks like an ordinary one that sends blk bytes to each rank, so
        // whatever run_choice calls is not handed MPI_IN_PLACE.
        sbuf = s;
        scount = blk;
        stype = MPI_BYTE;
    }
    // The block size is passed along for the choice, but as 0 on an intercommunicator, where the
    // two directions may carry different amounts.
    int rc = run_choice<int(const void *, long, MPI_Datatype, void *, long, MPI_Datatype, MPI_Comm)>(
        QVMP_COLL_ALLTOALL, comm, inter ? 0 : blk, sbuf, scount, stype, rbuf, rcount, rtype, comm);
    return f.leave(comm, rc);
}

// ---------------------------------------------------------------- Alltoallv, Alltoallw

extern "C" int QVMPI_Alltoallv_failsafe(const void *sbuf, const long *scounts, const long *sdispls,
                                        MPI_Datatype stype, void *rbuf, const long *rcounts,
                                        const long *rdispls, MPI_Datatype rtype, MPI_Comm comm) {
    // The final 1 goes with real count and displacement arrays, where the alltoall entry passes 0
    // with the addresses of single counts.
    return qvmp_alltoall_smp(sbuf, scounts, sdispls, stype, rbuf, rcounts, rdispls, rtype, comm, 1);
}

extern "C" int QVMPI_Alltoallw_failsafe(const void *sbuf, const long *scounts, const long *sdispls,
                                        const MPI_Datatype *stypes, void *rbuf,
                                        const long *rcounts, const long *rdispls,
                                        const MPI_Datatype *rtypes, MPI_Comm comm) {
    // Types differ from block to block here, so this form has an exchange of its own and does not
    // share qvmp_alltoall_smp.
    return qvmp_alltoallw_ring(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls, rtypes,
                               comm);
}

namespace {

// Checks of the v (types null) and w (types given) forms.
int check_alltoallvw(const void *sbuf, const long *scounts, const long *sdispls,
                     MPI_Datatype stype, const MPI_Datatype *stypes, const long *rcounts,
                     const long *rdispls, MPI_Datatype rtype, const MPI_Datatype *rtypes, bool w,
                     MPI_Comm comm) {
    if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int rc = check_comm(comm)) return rc;
    int n = comm_size(comm);
    // Checks one direction. The pointer to the type table is tested before its entries are read,
    // and likewise both arrays before the loop over the counts. Displacements may have any value,
    // negative ones included.
    auto side = [&](MPI_Datatype t, const MPI_Datatype *ts, const long *d, const long *c) -> int {
        if (w) {
            if (!ts) return QVMP_ERR_ARG_NULL;
            for (int i = 0; i < n; i++)
                if (int rc = check_type(ts[i])) return rc;
        } else if (int rc = check_type(t)) {
            return rc;
        }
        if (!d || !c) return QVMP_ERR_ARG_NULL;
        for (int i = 0; i < n; i++)
            if (c[i] < 0) return QVMP_ERR_COUNT_NEG;
        return 0;
    };
    // The receive side is checked first because it is needed in every form. In place, the send
    // arguments carry no meaning, so the checks end there and null send arrays are accepted.
    if (int rc = side(rtype, rtypes, rdispls, rcounts)) return rc;
    if (sbuf == MPI_IN_PLACE) return is_inter(comm) ? QVMP_ERR_BUFFER : 0;
    return side(stype, stypes, sdispls, scounts);
}

// The in-place send side: every block of the receive buffer as bytes.
struct InPlace {
    // The four owners free the memory; c, d, t and buf below only point into it. The object must
    // therefore outlive the exchange that reads them, which is why the callers declare it at
    // function level.
    Owned counts, displs, types, data;
    long *c = nullptr, *d = nullptr;
    MPI_Datatype *t = nullptr;
    char *buf = nullptr;
    int build(void *rbuf, const long *rcounts, const long *rdispls, MPI_Datatype rtype,
              const MPI_Datatype *rtypes, int n) {
        c = counts.alloc<long>(size_t(n));
        d = displs.alloc<long>(size_t(n));
        if (!c || !d) return QVMP_ERR_MALLOC;
        // Only the w form needs a table of types. In the v form t stays null and the caller passes
        // MPI_BYTE as the one send type.
        if (rtypes) {
            t = types.alloc<MPI_Datatype>(size_t(n));
            if (!t) return QVMP_ERR_MALLOC;
        }
        long total = 0;
        // Blocks are laid end to end in rank order. Receive counts 2, 0 and 3 of a 4-byte type
        // give c = 8, 0, 12 and d = 0, 8, 8 with a total of 20; the empty block shares its offset
        // with the next one and does no harm.
        for (int i = 0; i < n; i++) {
            MPI_Datatype ti = rtypes ? rtypes[i] : rtype;
            c[i] = rcounts[i] * type_size(ti);
            d[i] = total;
            total += c[i];
            if (t) t[i] = MPI_BYTE;
        }
        // When every block is empty the total is 0, and the allocation still yields a valid
        // pointer.
        buf = data.alloc<char>(size_t(total));
        if (!buf) return QVMP_ERR_MALLOC;
        for (int i = 0; i < n; i++) {
            MPI_Datatype ti = rtypes ? rtypes[i] : rtype;
            // MPI counts displacements in bytes for alltoallw but in extents of the type for
            // alltoallv. A displacement of 3 with an extent of 8 means byte 3 in the first and
            // byte 24 in the second.
            long off = rtypes ? rdispls[i] : rdispls[i] * type_extent(rtype);
            // The copy turns each block into plain bytes, so c[i] is both the room in the scratch
            // buffer and the count sent later.
            if (int rc = qvmp_sbuf2rbuf(static_cast<char *>(rbuf) + off, rcounts[i], ti, buf + d[i],
                                        c[i], MPI_BYTE))
                return rc;
        }
        return 0;
    }
};

} // namespace

extern "C" int TMPI_LONG_Alltoallv(const void *sbuf, const long *scounts, const long *sdispls,
                                   MPI_Datatype stype, void *rbuf, const long *rcounts,
                                   const long *rdispls, MPI_Datatype rtype, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_ALLTOALLV_CODE);
    if (must_check(MPI_ALLTOALLV_CODE)) {
        if (int rc = check_alltoallvw(sbuf, scounts, sdispls, stype, nullptr, rcounts, rdispls,
                                      rtype, nullptr, false, comm))
            return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    // No rank leaves early because its own blocks are empty: the peers'
    // blocks can be described by counts of a type with data, and every rank
    // must take the same road through the exchange.
    bool inter = is_inter(comm);
    if (!inter && comm_size(comm) < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        // Even a lone rank's block may sit at an offset, so both displacements are applied, each
        // scaled by its own type's extent.
        const char *from = static_cast<const char *>(sbuf) + sdispls[0] * type_extent(stype);
        char *to = static_cast<char *>(rbuf) + rdispls[0] * type_extent(rtype);
        return f.leave(comm, qvmp_sbuf2rbuf(from, scounts[0], stype, to, rcounts[0], rtype));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    InPlace ip;
    bool in_place = sbuf == MPI_IN_PLACE;
    if (in_place) {
        // This must come before any exchange, as the receive buffer is overwritten there and its
        // old contents are what has to be sent.
        if (int rc = ip.build(rbuf, rcounts, rdispls, rtype, nullptr, comm_size(comm)))
            return f.leave(comm, rc);
    }
    int rc;
    if (inter) {
        // The one type of each side is passed by address to fit a routine that takes type tables;
        // the final 1 marks the vector form, 2 the form with a type per block.
        rc = qvmp_inter_alltoall(sbuf, scounts, sdispls, &stype, rbuf, rcounts, rdispls, &rtype,
                                 comm, 1);
    } else if (qvmp_usept2pt) {
        rc = in_place ? qvmp_pt2pt_alltoall(ip.buf, ip.c, ip.d, MPI_BYTE, rbuf, rcounts, rdispls,
                                            rtype, comm, 1)
                      : qvmp_pt2pt_alltoall(sbuf, scounts, sdispls, stype, rbuf, rcounts, rdispls,
                                            rtype, comm, 1);
    } else if (in_place) {
        // In place goes directly to the built-in exchange with the byte copy, so run_choice below
        // is reached only with the caller's own send arrays.
        rc = QVMPI_Alltoallv_failsafe(ip.buf, ip.c, ip.d, MPI_BYTE, rbuf, rcounts, rdispls, rtype,
                                      comm);
    } else {
        // The size argument is 0 because block lengths vary by rank, and no single number would
        // describe the call.
        rc = run_choice<int(const void *, const long *, const long *, MPI_Datatype, void *,
                            const long *, const long *, MPI_Datatype, MPI_Comm)>(
            QVMP_COLL_ALLTOALLV, comm, 0, sbuf, scounts, sdispls, stype, rbuf, rcounts, rdispls,
            rtype, comm);
    }
    return f.leave(comm, rc);
}

extern "C" int TMPI_LONG_Alltoallw(const void *sbuf, const long *scounts, const long *sdispls,
                                   const MPI_Datatype *stypes, void *rbuf, const long *rcounts,
                                   const long *rdispls, const MPI_Datatype *rtypes,
                                   MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_ALLTOALLW_CODE);
    if (must_check(MPI_ALLTOALLW_CODE)) {
        if (int rc = check_alltoallvw(sbuf, scounts, sdispls, nullptr, stypes, rcounts, rdispls,
                                      nullptr, rtypes, true, comm))
            return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    bool inter = is_inter(comm);
    if (!inter && comm_size(comm) < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        // Displacements of this form are already bytes and must not be scaled by an extent, unlike
        // those in TMPI_LONG_Alltoallv.
        const char *from = static_cast<const char *>(sbuf) + sdispls[0];
        char *to = static_cast<char *>(rbuf) + rdispls[0];
        return f.leave(comm, qvmp_sbuf2rbuf(from, scounts[0], stypes[0], to, rcounts[0], rtypes[0]));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    InPlace ip;
    bool in_place = sbuf == MPI_IN_PLACE;
    if (in_place) {
        // The null single type and the given table select the w rules in build: byte
        // displacements, and a table of MPI_BYTE entries in ip.t.
        if (int rc = ip.build(rbuf, rcounts, rdispls, nullptr, rtypes, comm_size(comm)))
            return f.leave(comm, rc);
    }
    int rc;
    if (inter) {
        rc = qvmp_inter_alltoall(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls, rtypes,
                                 comm, 2);
    } else if (qvmp_usept2pt) {
        // The in-place call passes ip.t and not a single MPI_BYTE, since this routine reads one
        // send type per rank.
        rc = in_place ? qvmp_pt2pt_alltoallw(ip.buf, ip.c, ip.d, ip.t, rbuf, rcounts, rdispls,
                                             rtypes, comm)
                      : qvmp_pt2pt_alltoallw(sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls,
                                             rtypes, comm);
    } else if (in_place) {
        rc = QVMPI_Alltoallw_failsafe(ip.buf, ip.c, ip.d, ip.t, rbuf, rcounts, rdispls, rtypes,
                                      comm);
    } else {
        rc = run_choice<int(const void *, const long *, const long *, const MPI_Datatype *, void *,
                            const long *, const long *, const MPI_Datatype *, MPI_Comm)>(
            QVMP_COLL_ALLTOALLW, comm, 0, sbuf, scounts, sdispls, stypes, rbuf, rcounts, rdispls,
            rtypes, comm);
    }
    return f.leave(comm, rc);
}

namespace {

// The int entries of the vector exchanges: widen the count and displacement arrays (nothing
// for the send side of an in-place exchange), take the lockdown token when outermost, then
// run the long entry.
template <typename Run>
int int_vector_entry(qvmp::ImplFrame &f, MPI_Comm comm, bool in_place, const int *scounts,
                     const int *sdispls, const int *rcounts, const int *rdispls, Run run) {
    // The length is 0 for a bad communicator. The call still goes through to the long entry, which
    // finds the error and returns it.
    int n = array_len(comm);
    // The widened arrays belong to this object, so it has to stay alive until run has returned.
    qvmp::WideCopies w(__FILE__);
    long *sc, *sd, *rc, *rd;
    if (w.copy(n, __LINE__,
               {{in_place ? nullptr : scounts, &sc},
                {in_place ? nullptr : sdispls, &sd},
                {rcounts, &rc},
                {rdispls, &rd}}))
        return f.leave(err_comm(comm), QVMP_ERR_MALLOC);
    // The lockdown is taken with this frame's token, because the long entry opens a frame nested
    // in this one. With n = 0 there is no usable communicator to lock.
    if (n > 0) {
        if (int e = lockdown_if_outermost(f.token, comm)) return f.leave(comm, e);
    }
    // err_comm is used here because the communicator may still be a bad one, which the branch
    // above has ruled out for its own return.
    return f.leave(err_comm(comm), run(sc, sd, rc, rd));
}

} // namespace

extern "C" int TMPI_Alltoallv(const void *sbuf, const int *scounts, const int *sdispls,
                              MPI_Datatype stype, void *rbuf, const int *rcounts,
                              const int *rdispls, MPI_Datatype rtype, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_ALLTOALLV_CODE);
    return int_vector_entry(f, comm, sbuf == MPI_IN_PLACE, scounts, sdispls, rcounts, rdispls,
                            [&](long *sc, long *sd, long *rc, long *rd) {
                                // In this lambda rc and rd are the widened receive counts and
                                // displacements, not a return code. The buffers and types are
                                // captured by reference, which is sound because run is called
                                // before this entry returns.
                                return TMPI_LONG_Alltoallv(sbuf, sc, sd, stype, rbuf, rc, rd,
                                                           rtype, comm);
                            });
}

extern "C" int TMPI_Alltoallw(const void *sbuf, const int *scounts, const int *sdispls,
                              const MPI_Datatype *stypes, void *rbuf, const int *rcounts,
                              const int *rdispls, const MPI_Datatype *rtypes, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_ALLTOALLW_CODE);
    return int_vector_entry(f, comm, sbuf == MPI_IN_PLACE, scounts, sdispls, rcounts, rdispls,
                            [&](long *sc, long *sd, long *rc, long *rd) {
                                // Only counts and displacements are widened; the type tables go
                                // through as the caller gave them.
                                return TMPI_LONG_Alltoallw(sbuf, sc, sd, stypes, rbuf, rc, rd,
                                                           rtypes, comm);
                            });
}
