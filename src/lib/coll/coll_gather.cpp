// MPI_Allgather, MPI_Allgatherv, MPI_Gather, MPI_Gatherv, MPI_Scatter and
// MPI_Scatterv: their implementation entries, the plain entries that copy
// their int arrays, and the built-in entries, which hand over to the ring,
// direct, linear and point-to-point algorithms.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/coll_entry.h"
#include "qvmp/comm.h"
#include "qvmp/dtype.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/pack.h"
#include "qvmp_codes.h"

using namespace qvmp::coll;

namespace {

// Wide copies of int arrays, released on every way out.
struct WideArray {
    // Stays null until copy() has allocated, so the destructor can tell whether there is anything
    // to free.
    long *p = nullptr;
    ~WideArray() {
        if (p) QVMP_FREE(p);
    }
    // A null source counts as success and leaves p null, so the long entry sees the missing array
    // and can report it. With n = 0 one element is still allocated, giving a non-null p for a
    // non-null source. Call it once per object, because a second call would overwrite p without
    // freeing the first block.
    int copy(const int *src, int n) {
        if (!src) return 0;
        p = static_cast<long *>(QVMP_MALLOC(sizeof(long) * size_t(n > 0 ? n : 1)));
        if (!p) return QVMP_ERR_MALLOC;
        for (int i = 0; i < n; i++) p[i] = src[i];
        return 0;
    }
};

// The entries of a per-process array: the remote group's size for an
// intercommunicator; 0 for a communicator that cannot be read.
int array_len(MPI_Comm comm) { return comm && check_comm(comm) == 0 ? comm_size(comm) : 0; }

// The type is judged before the count, so a call with both wrong reports the type.
int check_side(long count, MPI_Datatype type) {
    if (int rc = check_type(type)) return rc;
    return count < 0 ? QVMP_ERR_COUNT_NEG : 0;
}

// A null type counts as empty. A negative count does not, so rejecting it is left to the argument
// checks.
bool empty(long count, MPI_Datatype type) { return count == 0 || !type || type_size(type) == 0; }

// Picks the algorithm in a fixed order: intercommunicator, forced point-to-point, single host,
// ring. The first two are told by vflag whether rcounts is an array or one count; the direct and
// ring algorithms get no flag, and an Allgather reaches them with displs null and rcounts pointing
// at a single value.
int allgather_road(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                   const long *rcounts, const long *displs, MPI_Datatype rtype, MPI_Comm comm,
                   int vflag) {
    if (is_inter(comm))
        return qvmp_inter_allgather(sbuf, scount, stype, rbuf, rcounts, displs, rtype, comm, vflag);
    if (qvmp_usept2pt)
        return qvmp_pt2pt_allgather(sbuf, scount, stype, rbuf, rcounts, displs, rtype, comm, vflag);
    bool single_host = (comm->flags & QVMP_COMM_ALLSHM) != 0;
    if (single_host)
        return qvmp_allgather_direct(sbuf, scount, stype, rbuf, rcounts, displs, rtype, comm);
    return qvmp_allgather_ring(sbuf, scount, stype, rbuf, rcounts, displs, rtype, comm);
}

} // namespace

// ---------------------------------------------------------------- Allgather

extern "C" int QVMPI_Allgather_failsafe(const void *sbuf, long scount, MPI_Datatype stype,
                                        void *rbuf, long rcount, MPI_Datatype rtype,
                                        MPI_Comm comm) {
    // The address of the parameter serves as a one-element count array. It is valid only during
    // this call, and only entry 0 may be read.
    return allgather_road(sbuf, scount, stype, rbuf, &rcount, nullptr, rtype, comm, 0);
}

extern "C" int QVMPI_Allgatherv_failsafe(const void *sbuf, long scount, MPI_Datatype stype,
                                         void *rbuf, const long *rcounts, const long *displs,
                                         MPI_Datatype rtype, MPI_Comm comm) {
    return allgather_road(sbuf, scount, stype, rbuf, rcounts, displs, rtype, comm, 1);
}

// Each way out passes through f.leave. The order is argument checks, empty call, lone process,
// lockdown and then the chosen algorithm, so the short cuts return before the lockdown step.
extern "C" int TMPI_LONG_Allgather(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                   long rcount, MPI_Datatype rtype, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_ALLGATHER_CODE);
    if (must_check(MPI_ALLGATHER_CODE)) {
        // The checks form a chain: once rc is set, the later ones are skipped and the first error
        // is the one reported. check_comm must succeed before is_inter reads the handle.
        int rc = qvmp_outside_init() ? QVMP_ERR_NOT_INIT : check_comm(comm);
        if (!rc) rc = check_side(rcount, rtype);
        // With MPI_IN_PLACE the send count and type are ignored, so they are not checked. An
        // intercommunicator has no own block in rbuf to take the data from, hence the refusal.
        if (!rc && sbuf == MPI_IN_PLACE) {
            if (is_inter(comm)) rc = QVMP_ERR_BUFFER;
        } else if (!rc) {
            rc = check_side(scount, stype);
        }
        // The failure may be the communicator itself, so err_comm decides whether it can be handed
        // on.
        if (rc) return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    bool inter = is_inter(comm);
    // Within one group the receive side alone tells whether data moves. Between two groups each
    // direction has its own amount, so both sides must be empty before the call may end here.
    if (empty(rcount, rtype) && (!inter || empty(scount, stype))) return f.leave(comm, 0);
    // A lone process copies its own block from sbuf to rbuf, converting between the two types.
    // With MPI_IN_PLACE the data already lies where it belongs.
    if (!inter && comm_size(comm) < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, scount, stype, rbuf, rcount, rtype));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    // The size given for the choice is one process's block, not the whole result: rcount = 100 of
    // an 8-byte type gives 800, however many processes there are.
    int rc = run_choice<int(const void *, long, MPI_Datatype, void *, long, MPI_Datatype, MPI_Comm)>(
        QVMP_COLL_ALLGATHER, comm, rcount * type_size(rtype), sbuf, scount, stype, rbuf, rcount,
        rtype, comm);
    return f.leave(comm, rc);
}

extern "C" int TMPI_LONG_Allgatherv(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                    const long *rcounts, const long *displs, MPI_Datatype rtype,
                                    MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_ALLGATHERV_CODE);
    if (must_check(MPI_ALLGATHERV_CODE)) {
        int rc = qvmp_outside_init() ? QVMP_ERR_NOT_INIT : check_comm(comm);
        // Must come before the loop, which reads rcounts; the loop runs only while rc is still 0.
        if (!rc && !rcounts) rc = QVMP_ERR_ARG_NULL;
        for (int i = 0; !rc && i < comm_size(comm); i++)
            if (rcounts[i] < 0) rc = QVMP_ERR_COUNT_NEG;
        if (!rc && !displs) rc = QVMP_ERR_ARG_NULL;
        if (!rc) rc = check_type(rtype);
        if (!rc && sbuf == MPI_IN_PLACE) {
            if (is_inter(comm)) rc = QVMP_ERR_BUFFER;
        } else if (!rc) {
            rc = scount < 0 ? QVMP_ERR_COUNT_NEG : check_type(stype);
        }
        if (rc) return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    bool inter = is_inter(comm);
    // Only zero-size types end the call here. Counts that are all zero go on, so the arrays are
    // still read below.
    if ((!rtype || type_size(rtype) == 0) && (sbuf == MPI_IN_PLACE || !stype || type_size(stype) == 0))
        return f.leave(comm, 0);
    int n = comm_size(comm);
    long total = 0;
    // Summed in long, as the total over many processes may exceed an int.
    for (int i = 0; i < n; i++) total += rcounts[i];
    if (!inter && n < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        // Displacements count in extents of the receive type, not bytes: displs[0] = 3 with an
        // extent of 8 places the block 24 bytes into rbuf.
        char *at = static_cast<char *>(rbuf) + displs[0] * type_extent(rtype);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, scount, stype, at, rcounts[0], rtype));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    // The average block, since the counts may differ: rcounts 10, 20 and 30 of a 4-byte type give
    // 60 * 4 / 3 = 80. The local scount would not do, as it can differ from process to process.
    long bytes = total * type_size(rtype) / n;
    int rc = run_choice<int(const void *, long, MPI_Datatype, void *, const long *, const long *,
                            MPI_Datatype, MPI_Comm)>(QVMP_COLL_ALLGATHERV, comm, bytes, sbuf,
                                                     scount, stype, rbuf, rcounts, displs, rtype,
                                                     comm);
    return f.leave(comm, rc);
}

// Widens the int arrays and calls the long entry, which does the argument checks. The copies live
// in c and d until this function returns, so they outlast the inner call.
extern "C" int TMPI_Allgatherv(const void *sbuf, int scount, MPI_Datatype stype, void *rbuf,
                               const int *rcounts, const int *displs, MPI_Datatype rtype,
                               MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_ALLGATHERV_CODE);
    // For a bad communicator n is 0 and no entry of the caller's arrays is read; the long entry
    // then refuses the handle before it looks at the copies.
    int n = array_len(comm);
    WideArray c, d;
    if (int rc = c.copy(rcounts, n)) return f.leave(err_comm(comm), rc);
    if (int rc = d.copy(displs, n)) return f.leave(err_comm(comm), rc);
    // n is above 0 only for a communicator that passed check_comm, so a bad handle does not reach
    // the lockdown step.
    if (comm && n > 0) {
        if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    }
    int rc = TMPI_LONG_Allgatherv(sbuf, scount, stype, rbuf, c.p, d.p, rtype, comm);
    // The communicator may have been refused inside the call, so it goes through err_comm again.
    return f.leave(err_comm(comm), rc);
}

// ---------------------------------------------------------------- Gather

extern "C" int QVMPI_Gather_failsafe(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                     long rcount, MPI_Datatype rtype, int root, MPI_Comm comm) {
    // Goes straight to the linear algorithm, because TMPI_LONG_Gather has already taken out
    // intercommunicators and the forced point-to-point case before it makes its choice.
    return qvmp_gather_linear(sbuf, scount, stype, rbuf, &rcount, nullptr, rtype, root, comm);
}

extern "C" int QVMPI_Gatherv_failsafe(const void *sbuf, long scount, MPI_Datatype stype,
                                      void *rbuf, const long *rcounts, const long *displs,
                                      MPI_Datatype rtype, int root, MPI_Comm comm) {
    return qvmp_gather_linear(sbuf, scount, stype, rbuf, rcounts, displs, rtype, root, comm);
}

namespace {

// The checks of Gather (v false) and Gatherv (v true).
int check_gather(bool v, const void *sbuf, long scount, MPI_Datatype stype, long rcount,
                 const long *rcounts, const long *displs, MPI_Datatype rtype, int root,
                 MPI_Comm comm) {
    if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int rc = check_comm(comm)) return rc;
    int n = comm_size(comm);
    // Checks what only the receiving process supplies. For Gatherv the arrays are tested for null
    // before the loop reads one count per sender; for Gather a single rcount is enough.
    auto recv_side = [&]() -> int {
        if (int rc = check_type(rtype)) return rc;
        if (!v) return rcount < 0 ? QVMP_ERR_COUNT_NEG : 0;
        if (!displs || !rcounts) return QVMP_ERR_ARG_NULL;
        for (int i = 0; i < n; i++)
            if (rcounts[i] < 0) return QVMP_ERR_COUNT_NEG;
        return 0;
    };
    // Here the count comes first and the type second, the reverse of the receive side, which
    // decides the code returned when both are wrong.
    auto send_side = [&]() -> int {
        if (scount < 0) return QVMP_ERR_COUNT_NEG;
        return check_type(stype);
    };
    bool inter = is_inter(comm);
    if (!inter) {
        if (root < 0 || root >= n) return QVMP_ERR_ROOT;
        // Receive arguments have a meaning only at the root. Checking them elsewhere would reject
        // valid programs that pass null or leftovers there.
        if (root == comm_rank(comm)) {
            if (int rc = recv_side()) return rc;
        }
        if (sbuf != MPI_IN_PLACE) {
            if (int rc = send_side()) return rc;
        }
    } else if (root == MPI_ROOT) {
        if (int rc = recv_side()) return rc;
    } else if (root != MPI_PROC_NULL) {
        // On an intercommunicator n is the size of the remote group, so a sender's root must be a
        // rank of that group.
        if (root < 0 || root >= n) return QVMP_ERR_ROOT;
        if (int rc = send_side()) return rc;
    }
    // Only the root of an intracommunicator may gather in place, since its block already sits in
    // rbuf. For other processes the send checks were skipped above, and this line turns them away.
    if (sbuf == MPI_IN_PLACE && (inter || root != comm_rank(comm))) return QVMP_ERR_BUFFER;
    return 0;
}

} // namespace

extern "C" int TMPI_LONG_Gather(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                long rcount, MPI_Datatype rtype, int root, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_GATHER_CODE);
    if (must_check(MPI_GATHER_CODE)) {
        if (int rc = check_gather(false, sbuf, scount, stype, rcount, nullptr, nullptr, rtype,
                                  root, comm))
            return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    bool inter = is_inter(comm);
    // Emptiness is judged from the arguments that mean something in this process: the receive side
    // for MPI_ROOT or an in-place root, the send side otherwise. An MPI_PROC_NULL process has
    // neither and goes on.
    if ((inter && root == MPI_ROOT) || sbuf == MPI_IN_PLACE) {
        if (empty(rcount, rtype)) return f.leave(comm, 0);
    } else if (!(inter && root == MPI_PROC_NULL)) {
        if (empty(scount, stype)) return f.leave(comm, 0);
    }
    // With one process the root is also the only sender, so the gather is a local copy, or nothing
    // when in place.
    if (!inter && comm_size(comm) < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, scount, stype, rbuf, rcount, rtype));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    int rc;
    if (inter) {
        // A single count is passed by address with null displacements; the closing 0 marks the
        // plain form, where Gatherv passes 1.
        rc = qvmp_inter_gather(sbuf, scount, stype, rbuf, &rcount, nullptr, rtype, root, comm, 0);
    } else if (qvmp_usept2pt) {
        rc = qvmp_pt2pt_gather(sbuf, scount, stype, rbuf, &rcount, nullptr, rtype, root, comm, 0);
    } else {
        // Each process reads only its significant side, yet matching arguments lead to the same
        // number: 50 elements of 4 bytes give 200 at the root and at the senders. The root uses
        // the receive side because its send type may be meaningless when it gathers in place.
        long bytes = root == comm_rank(comm) ? rcount * type_size(rtype)
                                             : scount * type_size(stype);
        rc = run_choice<int(const void *, long, MPI_Datatype, void *, long, MPI_Datatype, int,
                            MPI_Comm)>(QVMP_COLL_GATHER, comm, bytes, sbuf, scount, stype, rbuf,
                                       rcount, rtype, root, comm);
    }
    return f.leave(comm, rc);
}

extern "C" int TMPI_LONG_Gatherv(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                 const long *rcounts, const long *displs, MPI_Datatype rtype,
                                 int root, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_GATHERV_CODE);
    if (must_check(MPI_GATHERV_CODE)) {
        // The 0 stands in the place of rcount, which check_gather does not read when v is true.
        if (int rc = check_gather(true, sbuf, scount, stype, 0, rcounts, displs, rtype, root, comm))
            return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    bool inter = is_inter(comm);
    // Only the type size is tested, not the count. A root that contributes nothing may still have
    // blocks to receive from others, so a zero scount must not end the call.
    if ((inter && root == MPI_ROOT) || sbuf == MPI_IN_PLACE) {
        if (!rtype || type_size(rtype) == 0) return f.leave(comm, 0);
    } else if (!(inter && root == MPI_PROC_NULL)) {
        if (!stype || type_size(stype) == 0) return f.leave(comm, 0);
    }
    if (!inter && comm_size(comm) < 2) {
        if (sbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        // Even a lone root honours its displacement: the block goes displs[0] extents into rbuf,
        // not to its start.
        char *at = static_cast<char *>(rbuf) + displs[0] * type_extent(rtype);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, scount, stype, at, rcounts[0], rtype));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    int rc;
    if (inter) {
        rc = qvmp_inter_gather(sbuf, scount, stype, rbuf, rcounts, displs, rtype, root, comm, 1);
    } else if (qvmp_usept2pt) {
        rc = qvmp_pt2pt_gather(sbuf, scount, stype, rbuf, rcounts, displs, rtype, root, comm, 1);
    } else {
        // The size for the choice is a constant 0. Block sizes may differ, and the count array has
        // a meaning only at the root, so the processes have no common figure to compute from their
        // own arguments.
        rc = run_choice<int(const void *, long, MPI_Datatype, void *, const long *, const long *,
                            MPI_Datatype, int, MPI_Comm)>(QVMP_COLL_GATHERV, comm, 0, sbuf, scount,
                                                          stype, rbuf, rcounts, displs, rtype,
                                                          root, comm);
    }
    return f.leave(comm, rc);
}

// The root side of a rooted collective: the root of an intracommunicator,
// the MPI_ROOT process of an intercommunicator.
static bool at_root_side(MPI_Comm comm, int root) {
    // A null or refused communicator answers false. The callers then leave the arrays alone, and
    // the long entry reports the bad handle.
    if (!comm || check_comm(comm) != 0) return false;
    return is_inter(comm) ? root == MPI_ROOT : root == comm_rank(comm);
}

// Only the root side copies its arrays. Elsewhere c.p and d.p stay null, because the caller's
// pointers have no meaning there and must not be followed.
extern "C" int TMPI_Gatherv(const void *sbuf, int scount, MPI_Datatype stype, void *rbuf,
                            const int *rcounts, const int *displs, MPI_Datatype rtype, int root,
                            MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_GATHERV_CODE);
    WideArray c, d;
    if (at_root_side(comm, root)) {
        // For an intercommunicator this is the number of remote processes, which is the number of
        // blocks the MPI_ROOT process receives.
        int n = comm_size(comm);
        if (int rc = c.copy(rcounts, n)) return f.leave(comm, rc);
        if (int rc = d.copy(displs, n)) return f.leave(comm, rc);
    }
    // Outside the root test on purpose of order: the copies concern one process, but the lockdown
    // step concerns each member with a valid communicator.
    if (comm && check_comm(comm) == 0) {
        if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    }
    int rc = TMPI_LONG_Gatherv(sbuf, scount, stype, rbuf, c.p, d.p, rtype, root, comm);
    return f.leave(err_comm(comm), rc);
}

// ---------------------------------------------------------------- Scatter

extern "C" int QVMPI_Scatter_failsafe(const void *sbuf, long scount, MPI_Datatype stype,
                                      void *rbuf, long rcount, MPI_Datatype rtype, int root,
                                      MPI_Comm comm) {
    // scount is passed by address as a one-element array with null displacements, so only entry 0
    // may be read.
    return qvmp_scatter_linear(sbuf, &scount, nullptr, stype, rbuf, rcount, rtype, root, comm);
}

extern "C" int QVMPI_Scatterv_failsafe(const void *sbuf, const long *scounts, const long *displs,
                                       MPI_Datatype stype, void *rbuf, long rcount,
                                       MPI_Datatype rtype, int root, MPI_Comm comm) {
    // Takes intercommunicators itself, so it also works when it is entered by another way than
    // TMPI_LONG_Scatterv, which sorts them out beforehand.
    if (is_inter(comm))
        return qvmp_inter_scatter(sbuf, scounts, displs, stype, rbuf, rcount, rtype, root, comm, 1);
    return qvmp_scatter_linear(sbuf, scounts, displs, stype, rbuf, rcount, rtype, root, comm);
}

namespace {
// The mirror image of check_gather: the root supplies the send side, and each receiver supplies
// rbuf, rcount and rtype. With v false the two arrays are not read, with v true scount is not
// read.
int check_scatter(bool v, long scount, const long *scounts, const long *displs,
                  MPI_Datatype stype, void *rbuf, long rcount, MPI_Datatype rtype, int root,
                  MPI_Comm comm) {
    if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int rc = check_comm(comm)) return rc;
    int n = comm_size(comm);
    // The null test must precede the loop over scounts, which reads one count for each of the n
    // receivers.
    auto send_side = [&]() -> int {
        if (int rc = check_type(stype)) return rc;
        if (!v) return scount < 0 ? QVMP_ERR_COUNT_NEG : 0;
        if (!displs || !scounts) return QVMP_ERR_ARG_NULL;
        for (int i = 0; i < n; i++)
            if (scounts[i] < 0) return QVMP_ERR_COUNT_NEG;
        return 0;
    };
    auto recv_side = [&]() -> int {
        if (rcount < 0) return QVMP_ERR_COUNT_NEG;
        return check_type(rtype);
    };
    bool inter = is_inter(comm);
    if (inter) {
        // MPI_ROOT only sends and the processes naming a remote rank only receive, so each is
        // checked on one side. MPI_PROC_NULL is checked on neither.
        if (root == MPI_ROOT) {
            if (int rc = send_side()) return rc;
        } else if (root != MPI_PROC_NULL) {
            if (root < 0 || root >= n) return QVMP_ERR_ROOT;
            if (int rc = recv_side()) return rc;
        }
    } else {
        if (root < 0 || root >= n) return QVMP_ERR_ROOT;
        // The root of an intracommunicator is sender and receiver at once: its send side is
        // checked here and, unless it works in place, its receive side below.
        if (root == comm_rank(comm)) {
            if (int rc = send_side()) return rc;
        }
        if (rbuf != MPI_IN_PLACE) {
            if (int rc = recv_side()) return rc;
        }
    }
    // In place means the root leaves its own block in sbuf, so the marker is accepted only from
    // the root of an intracommunicator.
    if (rbuf == MPI_IN_PLACE && (inter || root != comm_rank(comm))) return QVMP_ERR_BUFFER;
    return 0;
}
} // namespace

extern "C" int TMPI_LONG_Scatter(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                                 long rcount, MPI_Datatype rtype, int root, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_SCATTER_CODE);
    if (must_check(MPI_SCATTER_CODE)) {
        if (int rc = check_scatter(false, scount, nullptr, nullptr, stype, rbuf, rcount, rtype,
                                   root, comm))
            return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    bool inter = is_inter(comm);
    // For MPI_ROOT or an in-place root the send side tells whether there is data; rcount and rtype
    // carry no meaning there and must not be used. Other processes, apart from MPI_PROC_NULL,
    // judge by what they receive.
    if ((inter && root == MPI_ROOT) || rbuf == MPI_IN_PLACE) {
        if (empty(scount, stype)) return f.leave(comm, 0);
    } else if (!(inter && root == MPI_PROC_NULL)) {
        if (empty(rcount, rtype)) return f.leave(comm, 0);
    }
    if (!inter && comm_size(comm) < 2) {
        if (rbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        return f.leave(comm, qvmp_sbuf2rbuf(sbuf, scount, stype, rbuf, rcount, rtype));
    }
    // Comes after the empty and lone-process exits, so those calls return without the lockdown
    // step.
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    int rc;
    if (inter) {
        rc = qvmp_inter_scatter(sbuf, &scount, nullptr, stype, rbuf, rcount, rtype, root, comm, 0);
    } else if (qvmp_usept2pt) {
        rc = qvmp_pt2pt_scatter(sbuf, &scount, nullptr, stype, rbuf, rcount, rtype, root, comm, 0);
    } else {
        // The size of one process's block, taken from the side that is significant here: scount =
        // 25 of an 8-byte type gives 200 at the root, and a receiver with matching arguments also
        // gets 200.
        long bytes = root == comm_rank(comm) ? scount * type_size(stype)
                                             : rcount * type_size(rtype);
        rc = run_choice<int(const void *, long, MPI_Datatype, void *, long, MPI_Datatype, int,
                            MPI_Comm)>(QVMP_COLL_SCATTER, comm, bytes, sbuf, scount, stype, rbuf,
                                       rcount, rtype, root, comm);
    }
    return f.leave(comm, rc);
}

extern "C" int TMPI_LONG_Scatterv(const void *sbuf, const long *scounts, const long *displs,
                                  MPI_Datatype stype, void *rbuf, long rcount, MPI_Datatype rtype,
                                  int root, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_SCATTERV_CODE);
    if (must_check(MPI_SCATTERV_CODE)) {
        // The 0 fills the place of scount, which is not read when v is true.
        if (int rc = check_scatter(true, 0, scounts, displs, stype, rbuf, rcount, rtype, root, comm))
            return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    bool inter = is_inter(comm);
    // As in Gatherv, a zero count does not end the call: a root that keeps nothing for itself may
    // still have to send to the others. Only a null or zero-size type does.
    if ((inter && root == MPI_ROOT) || rbuf == MPI_IN_PLACE) {
        if (!stype || type_size(stype) == 0) return f.leave(comm, 0);
    } else if (!(inter && root == MPI_PROC_NULL)) {
        if (!rtype || type_size(rtype) == 0) return f.leave(comm, 0);
    }
    if (!inter && comm_size(comm) < 2) {
        if (rbuf == MPI_IN_PLACE) return f.leave(comm, 0);
        // The lone process takes block 0, which starts displs[0] extents of the send type into
        // sbuf: a displacement of 2 with an extent of 16 means 32 bytes.
        const char *at = static_cast<const char *>(sbuf) + displs[0] * type_extent(stype);
        return f.leave(comm, qvmp_sbuf2rbuf(at, scounts[0], stype, rbuf, rcount, rtype));
    }
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    int rc;
    if (inter) {
        rc = qvmp_inter_scatter(sbuf, scounts, displs, stype, rbuf, rcount, rtype, root, comm, 1);
    } else if (qvmp_usept2pt) {
        rc = qvmp_pt2pt_scatter(sbuf, scounts, displs, stype, rbuf, rcount, rtype, root, comm, 1);
    } else {
        // The size is given as 0 for the same reason as in Gatherv: receivers do not know the
        // count array, so no shared figure is at hand.
        rc = run_choice<int(const void *, const long *, const long *, MPI_Datatype, void *, long,
                            MPI_Datatype, int, MPI_Comm)>(QVMP_COLL_SCATTERV, comm, 0, sbuf,
                                                          scounts, displs, stype, rbuf, rcount,
                                                          rtype, root, comm);
    }
    return f.leave(comm, rc);
}

extern "C" int TMPI_Scatterv(const void *sbuf, const int *scounts, const int *displs,
                             MPI_Datatype stype, void *rbuf, int rcount, MPI_Datatype rtype,
                             int root, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_SCATTERV_CODE);
    WideArray c, d;
    // Receivers may pass null or stale arrays. They are not touched, and the long entry gets null
    // for both.
    if (at_root_side(comm, root)) {
        int n = comm_size(comm);
        if (int rc = c.copy(scounts, n)) return f.leave(comm, rc);
        if (int rc = d.copy(displs, n)) return f.leave(comm, rc);
    }
    // The handle is tested again because at_root_side also answers false for a valid communicator
    // in a process that is not the root.
    if (comm && check_comm(comm) == 0) {
        if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    }
    int rc = TMPI_LONG_Scatterv(sbuf, c.p, d.p, stype, rbuf, rcount, rtype, root, comm);
    // A bad handle comes this far without being read, is refused by the long entry, and err_comm
    // turns it into null for the report.
    return f.leave(err_comm(comm), rc);
}
