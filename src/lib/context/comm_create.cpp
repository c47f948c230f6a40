// MPI_Comm_create: a communicator over a subgroup of a communicator's group.
// Processes of different groups may pass different (disjoint) groups; all
// of them agree on one context id together.  Over an intercommunicator the
// two sides exchange their subgroups through their ranks 0.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/routines.h"
#include "qvmp/comm_build.h"
#include "qvmp/comm_setup.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/lockdown.h"
#include "qvmp/mt.h"
#include "qvmp_codes.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int kTag = MPI_COMM_CREATE_CODE;

bool is_inter(const qvmp_comm *c) { return (c->flags & QVMP_COMM_INTER) != 0; }

// The ranks in the local group of comm of every member of group, in group
// order; false when some member is not in comm's local group.
bool ranks_in(const qvmp_comm *comm, const qvmp_group *group, std::vector<int> &ranks) {
    const qvmp_group *lg = comm->group;
    ranks.assign(size_t(group->size), -1);
    for (int i = 0; i < group->size; i++) {
        for (int j = 0; j < lg->size; j++) {
            if (lg->procs[j] == group->procs[i]) {
                ranks[size_t(i)] = j;
                break;
            }
        }
        if (ranks[size_t(i)] < 0) return false;
    }
    return true;
}

// With checking on, over an intracommunicator: every process's group must
// be the same list as its group-mates'.  The verdict is combined over the
// communicator so that every process reports the error, none waits for
// the others.
int check_groups(qvmp_comm *comm, bool subgroup, const std::vector<int> &mine) {
    const int n = comm->size;
    int bad = subgroup ? 0 : 1;
    std::vector<int> sizes(size_t(n), 0);
    int gs = subgroup ? int(mine.size()) : 0;
    if (int rc = TMPI_Allgather(&gs, 1, MPI_INT, sizes.data(), 1, MPI_INT, comm)) return rc;
    std::vector<int> displs(size_t(n), 0);
    long total = 0;
    for (int r = 0; r < n; r++) {
        if (sizes[size_t(r)] < 0 || sizes[size_t(r)] > n) bad = 1;
        displs[size_t(r)] = int(total);
        total += std::clamp(sizes[size_t(r)], 0, n);
    }
    if (!bad) {
        std::vector<int> all(size_t(total) + 1, -1);
        if (int rc = TMPI_Allgatherv(mine.data(), gs, MPI_INT, all.data(), sizes.data(),
                                     displs.data(), MPI_INT, comm))
            return rc;
        // compare with every member of my group except its first member that
        // passed a non-empty list (each list is compared against its own).
        bool skipped = false;
        for (int m : mine) {
            if (sizes[size_t(m)] == 0) continue;
            if (!skipped) {
                skipped = true;
                continue;
            }
            if (sizes[size_t(m)] != gs ||
                !std::equal(mine.begin(), mine.end(), all.begin() + displs[size_t(m)]))
                bad = 1;
        }
        if (gs > 0 && !skipped) bad = 1;
    }
    int anybad = 0;
    if (int rc = TMPI_Allreduce(&bad, &anybad, 1, MPI_INT, MPI_MAX, comm)) return rc;
    return anybad ? QVMP_ERR_GROUP : 0;
}

// Over an intercommunicator: the other side's subgroup, as ranks of its
// group, through the two ranks 0.  A list received from the other side is
// checked before it names anything: ranks within the remote group, each at
// most once.
int exchange_subgroups(qvmp_comm *comm, const std::vector<int> &mine, std::vector<int> &theirs) {
    const int lsize = comm->group->size, rsize = comm->size;
    std::vector<int> out(size_t(lsize), -1), in(size_t(rsize), -1);
    std::copy(mine.begin(), mine.end(), out.begin());
    MPI_Status st;
    if (comm->rank == 0) {
        if (int rc = TMPI_Sendrecv(out.data(), lsize, MPI_INT, 0, kTag, in.data(), rsize, MPI_INT,
                                   0, kTag, comm, &st))
            return rc;
        for (int r = 1; r < rsize; r++)
            if (int rc = TMPI_Send(out.data(), lsize, MPI_INT, r, kTag, comm)) return rc;
    } else if (int rc = TMPI_Recv(in.data(), rsize, MPI_INT, 0, kTag, comm, &st)) {
        return rc;
    }
    theirs.clear();
    std::vector<char> seen(size_t(rsize), 0);
    for (int v : in) {
        if (v < 0) break;
        if (v >= rsize || seen[size_t(v)]) return QVMP_ERR_GROUP;
        seen[size_t(v)] = 1;
        theirs.push_back(v);
    }
    return 0;
}

int create_impl(qvmp_comm *comm, qvmp_group *group, MPI_Comm *newcomm, bool outermost) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!newcomm) return QVMP_ERR_ARG_NULL;
    if (int bad = qvmp_check_comm(comm)) return bad;
    // A group handle is looked up before anything in it is read: a forged or
    // freed one is refused whatever the checking setting.
    if (int bad = qvmp_check_group(group)) return bad;
    qvmp_current_comm = comm;
    if (outermost && qvmp_mtmix) {
        if (int rc = qvmp_lockdown(comm)) return rc;
    }
    if (qvmp_hamode && (comm->flags & QVMP_COMM_FAILED)) return QVMP_ERR_PEER_EXITED;
    const bool inter = is_inter(comm);
    if (inter && !comm->local_comm) return QVMP_ERR_COMM;

    // Members of the group as ranks of comm's local group.  A group that is
    // not a subgroup never names a member: without checking it is refused
    // here, with checking the verdict is shared first.
    std::vector<int> mine;
    const bool subgroup = ranks_in(comm, group, mine);
    if (qvmp_checkerr && !inter) {
        if (int rc = check_groups(comm, subgroup, mine)) return rc;
    } else if (!subgroup) {
        return QVMP_ERR_GROUP;
    }
    const bool member = group->rank != MPI_UNDEFINED && group->size > 0;

    // Over an intracommunicator every process takes part in the agreement,
    // even with an empty group, so that all members take the same spares.
    qvmp_group *remote = nullptr;
    bool empty = false;
    if (inter) {
        empty = group->size == 0;
        std::vector<int> theirs;
        if (int rc = exchange_subgroups(comm, mine, theirs)) return rc;
        if (theirs.empty()) {
            empty = true;
        } else if (member) {
            if (int rc = TMPI_Group_incl(comm->remote_group, int(theirs.size()), theirs.data(),
                                         &remote))
                return rc;
        }
    }
    if (empty) {
        if (remote) TMPI_Group_free(&remote);
        *newcomm = MPI_COMM_NULL;
        return 0;
    }

    int cids[8], ncids = 0;
    int rc = inter ? qvmp_cid_alloc(comm->local_comm, 0, comm, 0, kTag, 0, 1, 0, cids, &ncids)
                   : qvmp_cid_alloc(comm, -1, nullptr, -1, kTag, 0, 0, 0, cids, &ncids);
    if (rc != 0) {
        if (remote) TMPI_Group_free(&remote);
        return rc;
    }
    if (!member) {
        qvmp::cids_release(cids, ncids);
        if (remote) TMPI_Group_free(&remote);
        *newcomm = MPI_COMM_NULL;
        return 0;
    }
    int flags = inter ? (comm->flags & (QVMP_COMM_SIDE_LOW | QVMP_COMM_SIDE_HIGH)) | QVMP_COMM_INTER
                      : 0;
    if (qvmp_current_routine == MPI_COMM_CREATE_CODE) flags |= QVMP_COMM_USER;
    qvmp_comm *c = qvmp::comm_record_new(comm, flags, &rc);
    if (!c) {
        qvmp::cids_release(cids, ncids);
        if (remote) TMPI_Group_free(&remote);
        return rc;
    }
    group->ref_count++;
    return qvmp::comm_complete(c, group, remote, cids, ncids, MPI_COMM_CREATE_CODE, newcomm);
}

} // namespace

extern "C" int TMPI_Comm_create(MPI_Comm comm, MPI_Group group, MPI_Comm *newcomm) {
    qvmp::ImplFrame f(MPI_COMM_CREATE_CODE);
    int rc = create_impl(comm, group, newcomm, f.token != -1);
    return f.leave(comm, rc);
}
