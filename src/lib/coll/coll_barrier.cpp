// MPI_Barrier and MPI_Bcast: their implementation entries and built-in
// algorithms.  The built-in barrier is the counted one where the ranks of
// one host share processors (qvmp_barrier_counted), one exchange for two
// processes, and otherwise the shared-memory fan-in of each host, a
// recursive-doubling exchange among the host leaders, and the fan-out.
#include "qvmp/handle_check.h"
#include "qvmp/coll_entry.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/dtype.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/lockdown.h"
#include "qvmp_codes.h"

using namespace qvmp::coll;

namespace {

// The tag of the built-in algorithms' messages: the code of the routine in
// progress.
int routine_tag() { return qvmp_current_routine >= 0 ? qvmp_current_routine : MPI_BARRIER_CODE; }

// Largest power of two not above n (n >= 1).
int pow2_floor(int n) {
    // Doubling stops before p would pass n: for n = 6, p goes 1, 2, 4 and stays at 4 because 8 is
    // above 6.
    int p = 1;
    while (p * 2 <= n) p *= 2;
    return p;
}

} // namespace

// Synchronises the host leaders with empty messages. With H = 6 leaders, P = 4 and E = 2: leaders
// 4 and 5 report to 0 and 1, leaders 0 to 3 exchange in two rounds, then 0 and 1 release 4 and 5.
// Returns 0 without a message when the communicator has no topology record.
extern "C" int qvmp_barrier_leaders(MPI_Comm comm, int tag) {
    auto *t = comm->ext ? static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, comm)) : nullptr;
    if (!t) return 0;
    // Counted before the early return below, so a process that is no leader, or the sole leader,
    // still advances its sequence number.
    t->seq++;
    const qvmp_hcube &h = t->cur->host;
    int H = h.count, m = h.myidx;
    if (H <= 1 || m < 0) return 0;
    int P = pow2_floor(H), E = H - P;
    const int *L = h.ranks;
    MPI_Status st;
    // A leader beyond the power of two only talks to its partner. Its receive ends when the
    // partner sends after the rounds, so this one call is both the report and the wait.
    if (m >= P)
        return TMPI_Sendrecv(nullptr, 0, MPI_INT, L[m - P], tag, nullptr, 0, MPI_INT, L[m - P], tag,
                             comm, &st);
    // The partner's arrival must be taken in before the rounds start. Otherwise the other leaders
    // could leave while leader m + P has not yet entered.
    if (m < E) {
        if (int rc = TMPI_Recv(nullptr, 0, MPI_INT, L[m + P], tag, comm, &st)) return rc;
    }
    // Each round doubles the number of leaders known to have arrived. With P = 4, leader 1 meets
    // leader 0 (mask 1) and then leader 3 (mask 2), which by then speaks for leader 2 as well.
    for (int mask = 1; mask < P; mask <<= 1) {
        int peer = L[m ^ mask];
        if (int rc = TMPI_Sendrecv(nullptr, 0, MPI_INT, peer, tag, nullptr, 0, MPI_INT, peer, tag,
                                   comm, &st))
            return rc;
    }
    // Only now have all leaders been heard of, so the extra partner may be let go.
    if (m < E) return TMPI_Send(nullptr, 0, MPI_INT, L[m + P], tag, comm);
    return 0;
}

extern "C" int QVMPI_Barrier_failsafe(MPI_Comm comm) {
    if (is_inter(comm)) return qvmp_inter_barrier(comm);
    if (qvmp_usept2pt) return qvmp_pt2pt_barrier(comm);
    int tag = routine_tag();
    int size = comm_size(comm);
    if (size < 2) return 0;
    // Set by the counted barrier when it has done the whole job; while it stays 0, the message and
    // shared-memory steps below still have to run.
    int counted = 0;
    if (int rc = qvmp_barrier_counted(comm, &counted)) return rc;
    if (counted) return 0;
    if (size == 2) {
        int other = comm_rank(comm) == 0 ? 1 : 0;
        MPI_Status st;
        return TMPI_Sendrecv(nullptr, 0, MPI_INT, other, tag, nullptr, 0, MPI_INT, other, tag, comm,
                             &st);
    }
    // The two fan-in steps run 0 then 1, and the fan-out steps run 1 then 0. The leaders' exchange
    // must sit between them, since releasing a process earlier would let it go before the other
    // hosts have arrived.
    if (int rc = qvmp_fanin_sync(comm, 0, 0)) return rc;
    if (int rc = qvmp_fanin_sync(comm, 1, 0)) return rc;
    if (int rc = qvmp_barrier_leaders(comm, tag)) return rc;
    if (int rc = qvmp_fanout_sync(comm, 1, 0, nullptr, 0, MPI_CHAR, 1)) return rc;
    return qvmp_fanout_sync(comm, 0, 0, nullptr, 0, MPI_CHAR, 1);
}

extern "C" int TMPI_Barrier(MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_BARRIER_CODE);
    if (must_check(MPI_BARRIER_CODE)) {
        if (qvmp_outside_init()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (int rc = check_comm(comm)) return f.leave(nullptr, rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    // A lone process has nobody to wait for and skips the lockdown step as well.
    if (!is_inter(comm) && comm_size(comm) < 2) return f.leave(comm, 0);
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    // a token pass that met every member has been the barrier; otherwise the
    // barrier runs, so that success always means every member has entered
    if (f.token != -1 && qvmp_mtmix && qvmp_lockdown_synchronises(comm))
        return f.leave(comm, qvmp_lockdown_meet(comm));
    // Calls made by the chosen algorithm run with qvmp_checkerr at 0; the old value comes back
    // when this object goes out of scope.
    CheckingOff off;
    int rc = run_choice<int(MPI_Comm)>(QVMP_COLL_BARRIER, comm, 0, comm);
    return f.leave(comm, rc);
}

extern "C" int QVMPI_Bcast_failsafe(void *buf, long count, MPI_Datatype type, int root,
                                    MPI_Comm comm) {
    if (is_inter(comm)) return qvmp_inter_bcast(buf, count, type, root, comm);
    if (qvmp_usept2pt) return qvmp_pt2pt_bcast(buf, count, type, root, comm);
    return qvmp_bcast_hier(buf, count, type, root, comm);
}

namespace {
// The communicator is checked first because size, kind and root range are read from it.
int check_bcast(void *buf, long count, MPI_Datatype type, int root, MPI_Comm comm) {
    if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int rc = check_comm(comm)) return rc;
    int size = comm_size(comm);
    if (is_inter(comm)) {
        // On an intercommunicator the MPI_ROOT process needs a type and count but no root rank; an
        // MPI_PROC_NULL process takes no part, so its type and count are not looked at.
        if (root == MPI_ROOT) {
            if (int rc = check_type(type)) return rc;
            if (count < 0) return QVMP_ERR_COUNT_NEG;
        } else if (root != MPI_PROC_NULL) {
            if (root < 0 || root >= size) return QVMP_ERR_ROOT;
            if (int rc = check_type(type)) return rc;
            if (count < 0) return QVMP_ERR_COUNT_NEG;
        }
    } else {
        if (root < 0 || root >= size) return QVMP_ERR_ROOT;
        if (int rc = check_type(type)) return rc;
        if (count < 0) return QVMP_ERR_COUNT_NEG;
    }
    // A broadcast has a single buffer, so MPI_IN_PLACE is refused for every kind of process.
    if (buf == MPI_IN_PLACE) return QVMP_ERR_BUFFER;
    return 0;
}
} // namespace

extern "C" int TMPI_LONG_Bcast(void *buf, long count, MPI_Datatype type, int root, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_BCAST_CODE);
    if (must_check(MPI_BCAST_CODE)) {
        if (int rc = check_bcast(buf, count, type, root, comm))
            return f.leave(err_comm(comm), rc);
    } else if (int bad = qvmp_check_comm(comm)) {
        return f.leave(nullptr, bad);
    }
    bool inter = is_inter(comm);
    // An MPI_PROC_NULL process goes on whatever its type and count are, since those arguments mean
    // nothing there and cannot show that the broadcast is empty.
    if (!(inter && root == MPI_PROC_NULL)) {
        if (!type || count <= 0 || type_size(type) == 0) return f.leave(comm, 0);
    }
    if (!inter && comm_size(comm) < 2) return f.leave(comm, 0);
    if (int rc = lockdown_if_outermost(f.token, comm)) return f.leave(comm, rc);
    CheckingOff off;
    // For an intracommunicator this is the message size, for example 1000 elements of 8 bytes give
    // 8000. An intercommunicator passes 0, which also keeps type from being read in an
    // MPI_PROC_NULL process, where it may be null.
    long bytes = inter ? 0 : count * type_size(type);
    int rc = run_choice<int(void *, long, MPI_Datatype, int, MPI_Comm)>(QVMP_COLL_BCAST, comm, bytes,
                                                                         buf, count, type, root,
                                                                         comm);
    return f.leave(comm, rc);
}
