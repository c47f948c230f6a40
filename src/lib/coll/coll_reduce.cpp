// MPI_Allreduce, MPI_Reduce, MPI_Reduce_local, MPI_Scan and MPI_Exscan:
// their implementation entries and built-in algorithms.  The built-in
// allreduce and reduce choose by size between a ring for large contiguous
// data with a commutative operator and the hierarchical reduce (and
// broadcast); scan and exscan are linear chains along the ranks.
#include "qvmp/envreg.h"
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

#include <cstdio>
#include <cstdlib>

using namespace qvmp::coll;

namespace {

// All ranks of a chain must be in the same routine, since its code is the tag their messages match
// on; a negative code becomes 0.
int msg_tag() { return qvmp_current_routine >= 0 ? qvmp_current_routine : 0; }

bool commutative(MPI_Op op) { return (op->flags & QVMP_OP_COMMUTE) != 0; }

// A scratch block freed on every way out.
struct Scratch {
    void *block = nullptr;
    ~Scratch() {
        if (block) QVMP_FREE(block);
    }
};

// A reduction's input of its own: for MPI_IN_PLACE, a copy of rbuf in copy.
int own_input(const void **sbuf, void *rbuf, long count, MPI_Datatype type, Scratch &copy) {
    // Changes the caller's pointer only for MPI_IN_PLACE and only once the copy exists. The new
    // input belongs to copy, which must outlive every use of *sbuf.
    if (*sbuf != MPI_IN_PLACE) return 0;
    void *c = nullptr;
    if (int rc = scratch_copy(rbuf, count, type, &copy.block, &c)) return rc;
    *sbuf = c;
    return 0;
}

// Whether a reduction goes round the ring: a contiguous type, a commutative
// operator, and more than T bytes.
bool by_ring(MPI_Datatype type, MPI_Op op, long count, long T) {
    // Exactly T bytes stays off the ring: with T = 65536, 8192 doubles do not qualify and 8193 do.
    return qvmp_dtype_contig(type) && commutative(op) && count * type_size(type) > T;
}

// ---- the allreduce threshold
int threshold_setting = -1;
int remembered_size = -1;

long allreduce_threshold(MPI_Comm comm) {
    // -1 means that the setting has not been read, 0 that none is in force and the size table
    // decides, and a positive value replaces the table. The variable is read once.
    if (threshold_setting < 0) {
        // A bad value is reported by the row, and counts as unset.
        int value = 0;
        qvmp::env::get(qvmp::env::Var::MPI_ALLREDUCE_THRESHOLD, &value);
        // A negative value becomes 0, or it would look unread and be fetched on every call.
        threshold_setting = value < 0 ? 0 : value;
    }
    if (threshold_setting > 0) return threshold_setting;
    if (remembered_size < 8192) remembered_size = comm_size(comm);
    int n = remembered_size;
    if (n < 1024) return topo_hosts(comm) <= 1 ? single_copy_limit() : 0x10000;
    // For n = 1500 the limit is 0x20000 = 131072 bytes, so 16384 doubles stay off the ring and
    // 16385 can take it.
    if (n < 2048) return 0x20000;
    if (n < 4096) return 0x200000;
    if (n < 8192) return 0x400000;
    if (n < 16384) return 0x800000;
    return 0x2000000;
}

// Checks shared by the reductions without a root: 399, count, datatype,
// operator, communicator.
int check_reduction(long count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (count < 0) return QVMP_ERR_COUNT_NEG;
    if (int rc = check_type(type)) return rc;
    if (int rc = check_op(op, type)) return rc;
    return check_comm(comm);
}

} // namespace

// ---------------------------------------------------------------- Allreduce

extern "C" int QVMPI_Allreduce_failsafe(const void *sbuf, void *rbuf, long count,
                                        MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    // The first two routes get sbuf as it came, MPI_IN_PLACE included. Below them the algorithms
    // are tried in turn: ring, lines, counted, then a reduction to rank 0 with a broadcast.
    if (is_inter(comm)) return qvmp_inter_allreduce(sbuf, rbuf, count, type, op, comm);
    if (qvmp_usept2pt) return qvmp_pt2pt_allreduce(sbuf, rbuf, count, type, op, comm);
    long T = allreduce_threshold(comm);
    Scratch copy;
    // An in-place input is copied before any algorithm below writes rbuf.
    if (int rc = own_input(&sbuf, rbuf, count, type, copy)) return rc;
    if (by_ring(type, op, count, T))
        return qvmp_allreduce_ring(sbuf, rbuf, count, type, op, comm);
    // A return of 0 with lines still 0 means that the job was not done, and the next method runs.
    // counted works the same way.
    int lines = 0;
    if (int rc = qvmp_allreduce_lines(sbuf, rbuf, count, type, op, comm, &lines)) return rc;
    if (lines) return 0;
    int counted = 0;
    if (int rc = qvmp_allreduce_counted(sbuf, rbuf, count, type, op, comm, &counted)) return rc;
    if (counted) return 0;
    // On the other ranks rbuf is final only after the broadcast.
    if (int rc = qvmp_reduce_hier(sbuf, rbuf, count, type, op, 0, comm)) return rc;
    // rank 0 now holds every member's data
    if (comm->rank == 0) qvmp_bcast_met(comm);
    return qvmp_bcast_hier(rbuf, count, type, 0, comm);
}

extern "C" int TMPI_LONG_Allreduce(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                   MPI_Op op, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_ALLREDUCE_CODE);
    if (must_check(MPI_ALLREDUCE_CODE)) {
        int rc = check_reduction(count, type, op, comm);
        // is_inter reads comm, so it waits until the checks have passed it. In place is refused on
        // an intercommunicator.
        if (rc == 0 && sbuf == MPI_IN_PLACE && is_inter(comm)) rc = QVMP_ERR_BUFFER;
        if (rc) return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    // With checking off a negative count or a null type can get here, and counts as nothing to do.
    if (count <= 0 || !type || type_size(type) == 0) return f.leave(comm, 0);
    // One rank's result is its own input, so the operator is not applied.
    if (!is_inter(comm) && comm_size(comm) < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, count, type, rbuf, count, type));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    int rc = run_choice<int(const void *, void *, long, MPI_Datatype, MPI_Op, MPI_Comm)>(
        QVMP_COLL_ALLREDUCE, comm, count * type_size(type), sbuf, rbuf, count, type, op, comm);
    return f.leave(comm, rc);
}

// ---------------------------------------------------------------- Reduce

extern "C" int QVMPI_Reduce_failsafe(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                     MPI_Op op, int root, MPI_Comm comm) {
    if (is_inter(comm)) return qvmp_inter_reduce(sbuf, rbuf, count, type, op, root, comm);
    if (qvmp_usept2pt) return qvmp_pt2pt_reduce(sbuf, rbuf, count, type, op, root, comm);
    // Every rank must come to the same T, or some would enter the ring and others the hierarchical
    // reduction.
    long T = topo_hosts(comm) <= 1 ? single_copy_limit() : 65536;
    Scratch copy;
    if (int rc = own_input(&sbuf, rbuf, count, type, copy)) return rc;
    if (by_ring(type, op, count, T))
        return qvmp_reduce_ring(sbuf, rbuf, count, type, op, root, comm);
    int lines = 0;
    if (int rc = qvmp_reduce_lines(sbuf, rbuf, count, type, op, root, comm, &lines)) return rc;
    if (lines) return 0;
    return qvmp_reduce_hier(sbuf, rbuf, count, type, op, root, comm);
}

namespace {
// On an intercommunicator root says what this rank does: MPI_ROOT receives, MPI_PROC_NULL stands
// by, and any other value is a rank in the remote group.
int check_reduce(const void *sbuf, long count, MPI_Datatype type, MPI_Op op, int root,
                 MPI_Comm comm) {
    if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int rc = check_comm(comm)) return rc;
    // Kept apart so that a bad root is reported before bad data, and so that MPI_PROC_NULL ranks,
    // whose count, type and operator go unused, skip these tests.
    auto data = [&]() -> int {
        if (int rc = check_type(type)) return rc;
        if (int rc = check_op(op, type)) return rc;
        return count < 0 ? QVMP_ERR_COUNT_NEG : 0;
    };
    bool inter = is_inter(comm);
    if (!inter) {
        if (root < 0 || root >= comm_size(comm)) return QVMP_ERR_ROOT;
        if (int rc = data()) return rc;
    } else if (root == MPI_ROOT) {
        if (int rc = data()) return rc;
    } else if (root != MPI_PROC_NULL) {
        // comm_size is the remote group's size here, so with 4 remote ranks root = 3 is valid and
        // 4 is not.
        if (root < 0 || root >= comm_size(comm)) return QVMP_ERR_ROOT;
        if (int rc = data()) return rc;
    }
    // Only the root of a single group may pass MPI_IN_PLACE.
    if (sbuf == MPI_IN_PLACE && (inter || root != comm_rank(comm))) return QVMP_ERR_BUFFER;
    return 0;
}
} // namespace

extern "C" int TMPI_LONG_Reduce(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                MPI_Op op, int root, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_REDUCE_CODE);
    if (must_check(MPI_REDUCE_CODE)) {
        if (int rc = check_reduce(sbuf, count, type, op, root, comm))
            return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    bool inter = is_inter(comm);
    // An MPI_PROC_NULL rank's count and type carry no meaning, so they must not end its call
    // early; it goes on to run_choice with the others of its group.
    if (!(inter && root == MPI_PROC_NULL)) {
        if (count <= 0 || !type || type_size(type) == 0) return f.leave(comm, 0);
    }
    if (!inter && comm_size(comm) < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, count, type, rbuf, count, type));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    // inter is tested first, so a null type from an MPI_PROC_NULL rank is not read.
    long bytes = inter ? 0 : count * type_size(type);
    int rc = run_choice<int(const void *, void *, long, MPI_Datatype, MPI_Op, int, MPI_Comm)>(
        QVMP_COLL_REDUCE, comm, bytes, sbuf, rbuf, count, type, op, root, comm);
    return f.leave(comm, rc);
}

// ---------------------------------------------------------------- Reduce_local

extern "C" int TMPI_LONG_Reduce_local(const void *inbuf, void *inoutbuf, long count,
                                      MPI_Datatype type, MPI_Op op) {
    qvmp::ImplFrame f(MPI_REDUCE_LOCAL_CODE);
    if (must_check(MPI_REDUCE_LOCAL_CODE)) {
        int rc = 0;
        // The first check that sets rc ends the chain; the empty branches only stop it.
        if (qvmp_outside_init()) rc = QVMP_ERR_NOT_INIT;
        else if ((rc = check_type(type)) != 0) {
        } else if ((rc = check_op(op, type)) != 0) {
        } else if (count < 0) rc = QVMP_ERR_COUNT_NEG;
        else if (inbuf == MPI_IN_PLACE) rc = QVMP_ERR_BUFFER;
        if (rc) return f.leave(nullptr, rc);
    } else if (!op || !type || count < 0) {
        return f.leave(nullptr, !op ? QVMP_ERR_OP_NULL : !type ? QVMP_ERR_TYPE_NULL
                                                              : QVMP_ERR_COUNT_NEG);
    }
    // inbuf is the left operand; inoutbuf is the right one and takes the result.
    return f.leave(nullptr, qvmp_op_apply(op, const_cast<void *>(inbuf), inoutbuf, count, type));
}

// ---------------------------------------------------------------- Scan

extern "C" int QVMPI_Scan_failsafe(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                   MPI_Op op, MPI_Comm comm) {
    int r = comm_rank(comm), n = comm_size(comm);
    int tag = msg_tag();
    bool in_place = sbuf == MPI_IN_PLACE;
    bool commute = commutative(op);
    Scratch tmp;
    void *t = nullptr;
    // After rank 0, t is needed when rbuf cannot take the incoming result: in place, or with a
    // non-commutative operator, rbuf holds this rank's own input.
    if ((in_place && r > 0) || (!in_place && (r == 0 || !commute))) {
        long span = 0, offset = 0;
        qvmp_long_dtbufsize(count, type, &span, &offset);
        tmp.block = QVMP_MALLOC(static_cast<size_t>(span > 0 ? span : 1));
        if (!tmp.block) return QVMP_ERR_MALLOC;
        t = static_cast<char *>(tmp.block) + offset;
    }
    MPI_Status st;
    if (r == 0) {
        if (!in_place) {
            if (int rc = qvmp_sbuf2rbuf(sbuf, count, type, rbuf, count, type)) return rc;
        }
    } else if (commute) {
        // Out of place, the lower ranks' result lands in rbuf and sbuf is applied to it, which
        // saves a copy but swaps the operands; only a commutative operator allows that.
        void *into = in_place ? t : rbuf;
        if (int rc = TMPI_LONG_Recv(into, count, type, r - 1, tag, comm, &st)) return rc;
        const void *in = in_place ? t : sbuf;
        if (int rc = qvmp_op_apply(op, const_cast<void *>(in), rbuf, count, type)) return rc;
    } else {
        if (!in_place) {
            // Own input goes to rbuf as the right operand: with a, b, c on ranks 0 to 2, rank 2
            // receives a op b in t and gets (a op b) op c.
            if (int rc = qvmp_sbuf2rbuf(sbuf, count, type, rbuf, count, type)) return rc;
        }
        if (int rc = TMPI_LONG_Recv(t, count, type, r - 1, tag, comm, &st)) return rc;
        // the lower ranks' partial result is the left operand
        if (int rc = qvmp_op_apply(op, t, rbuf, count, type)) return rc;
    }
    if (r < n - 1) return TMPI_LONG_Send(rbuf, count, type, r + 1, tag, comm);
    return 0;
}

namespace {

// The entries of Scan and Exscan: checks, the one-rank answer, then the point-to-point
// algorithm or the chosen one. A one-rank scan copies its own contribution; a one-rank
// exscan leaves the receive buffer alone.
using ScanFn = int(const void *, void *, long, MPI_Datatype, MPI_Op, MPI_Comm);

int scan_entry(int code, int coll, ScanFn *pt2pt, bool exclusive, const void *sbuf, void *rbuf,
               long count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    qvmp::ImplFrame f(code);
    if (must_check(code)) {
        int rc = check_reduction(count, type, op, comm);
        if (rc == 0 && is_inter(comm)) rc = QVMP_ERR_COMM_INTER;
        if (rc) return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    if (count <= 0 || !type || type_size(type) == 0) return f.leave(comm, 0);
    if (comm_size(comm) < 2) {
        if (exclusive || sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, count, type, rbuf, count, type));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    int rc;
    // The switch is tested here because the chain algorithms, unlike the built-in reduce and
    // allreduce, do not look at it.
    if (qvmp_usept2pt) {
        rc = pt2pt(sbuf, rbuf, count, type, op, comm);
    } else {
        rc = run_choice<ScanFn>(coll, comm, count * type_size(type), sbuf, rbuf, count, type, op,
                                comm);
    }
    return f.leave(comm, rc);
}

} // namespace

extern "C" int TMPI_LONG_Scan(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                              MPI_Op op, MPI_Comm comm) {
    return scan_entry(MPI_SCAN_CODE, QVMP_COLL_SCAN, qvmp_pt2pt_scan, false, sbuf, rbuf, count,
                      type, op, comm);
}

// ---------------------------------------------------------------- Exscan

extern "C" int QVMPI_Exscan_failsafe(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                     MPI_Op op, MPI_Comm comm) {
    int r = comm_rank(comm), n = comm_size(comm);
    int tag = msg_tag();
    const void *mine = sbuf == MPI_IN_PLACE ? rbuf : sbuf;
    // Ranks between the ends need the lower ranks' result for themselves and its combination with
    // their own input for the next rank. Rank 0 only sends and the last rank only receives.
    bool middle = r > 0 && r < n - 1;
    Scratch work;
    void *w = nullptr;
    if (middle) {
        long span = 0, offset = 0;
        qvmp_long_dtbufsize(count, type, &span, &offset);
        work.block = QVMP_MALLOC(static_cast<size_t>(span > 0 ? span : 1));
        if (!work.block) return QVMP_ERR_MALLOC;
        w = static_cast<char *>(work.block) + offset;
        // Has to come before the receive, which overwrites rbuf and with it an in-place input.
        if (int rc = qvmp_sbuf2rbuf(mine, count, type, w, count, type)) return rc;
    }
    MPI_Status st;
    if (r > 0) {
        if (int rc = TMPI_LONG_Recv(rbuf, count, type, r - 1, tag, comm, &st)) return rc;
    }
    if (r == n - 1) return 0;
    if (middle) {
        // The received result is the left operand, so rank order is kept. Summing 1, 2, 3, 4, rank
        // 1 receives 1 and sends 3, rank 2 receives 3 and sends 6, and rank 3 receives 6.
        if (int rc = qvmp_op_apply(op, rbuf, w, count, type)) return rc;
        return TMPI_LONG_Send(w, count, type, r + 1, tag, comm);
    }
    // Only rank 0 gets here; its rbuf is never written.
    return TMPI_LONG_Send(mine, count, type, r + 1, tag, comm);
}

extern "C" int TMPI_LONG_Exscan(const void *sbuf, void *rbuf, long count, MPI_Datatype type,
                                MPI_Op op, MPI_Comm comm) {
    return scan_entry(MPI_EXSCAN_CODE, QVMP_COLL_EXSCAN, qvmp_pt2pt_exscan, true, sbuf, rbuf,
                      count, type, op, comm);
}
