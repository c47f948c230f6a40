// MPI_Comm_split: every process gives a colour and a key; each gets a
// communicator over the processes of its colour ordered by key and then by
// old rank.  Over an intercommunicator the result joins the colour class of
// each side.  Every process takes part in the context-id agreement, so all
// the communicators of one split carry the same context id.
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
#include "qvmp/util.h"
#include "qvmp_codes.h"

#include <vector>

namespace {

constexpr int kTag = MPI_COMM_SPLIT_CODE;

struct Entry {
    int colour, key, rank;
};

int entry_cmp(const void *a, const void *b) {
    const auto *x = static_cast<const Entry *>(a);
    const auto *y = static_cast<const Entry *>(b);
    if (x->colour != y->colour) return x->colour < y->colour ? -1 : 1;
    if (x->key != y->key) return x->key < y->key ? -1 : 1;
    if (x->rank != y->rank) return x->rank < y->rank ? -1 : 1;
    return 0;
}

// Over an intercommunicator: the two ranks 0 gather their groups' entries
// and hand every process of both groups the whole table.  In the table a
// process holds its own group's entries first.
int exchange_inter(qvmp_comm *comm, std::vector<Entry> &table, int n, int m) {
    MPI_Status st;
    Entry *local = table.data(), *remote = table.data() + n;
    const Entry self = local[comm->rank];
    if (comm->rank == 0) {
        if (int rc = TMPI_Sendrecv(&self, 3, MPI_INT, 0, kTag, &remote[0], 3, MPI_INT, 0, kTag,
                                   comm, &st))
            return rc;
        for (int r = 1; r < m; r++)
            if (int rc = TMPI_Recv(&remote[r], 3, MPI_INT, r, kTag, comm, &st)) return rc;
        if (int rc = TMPI_Sendrecv(remote, 3 * m, MPI_INT, 0, kTag, local, 3 * n, MPI_INT, 0, kTag,
                                   comm, &st))
            return rc;
        // the other leader hands back our own entry as gathered: keep ours
        local[0] = self;
        std::vector<Entry> whole(size_t(n + m));
        for (int i = 0; i < n; i++) whole[size_t(i)] = local[i];
        for (int i = 0; i < m; i++) whole[size_t(n + i)] = remote[i];
        for (int r = 1; r < m; r++)
            if (int rc = TMPI_Send(whole.data(), 3 * (n + m), MPI_INT, r, kTag, comm)) return rc;
        return 0;
    }
    // the other leader sends its own group first, then ours
    std::vector<Entry> whole(size_t(n + m));
    if (int rc = TMPI_Sendrecv(&self, 3, MPI_INT, 0, kTag, whole.data(), 3 * (n + m), MPI_INT, 0,
                               kTag, comm, &st))
        return rc;
    for (int i = 0; i < m; i++) remote[i] = whole[size_t(i)];
    for (int i = 0; i < n; i++) local[i] = whole[size_t(m + i)];
    local[comm->rank] = self;
    return 0;
}

// The run of one colour in a sorted part of the table, as ranks of that
// part's group.  Ranks that another process wrote are checked before they
// name a member.
int colour_run(const Entry *part, int count, int colour, std::vector<int> &ranks) {
    ranks.clear();
    int i = 0;
    while (i < count && part[i].colour != colour) i++;
    std::vector<char> seen(size_t(count), 0);
    for (; i < count && part[i].colour == colour; i++) {
        int r = part[i].rank;
        if (r < 0 || r >= count || seen[size_t(r)]) return QVMP_ERR_INTERN;
        seen[size_t(r)] = 1;
        ranks.push_back(r);
    }
    return 0;
}

int split_impl(qvmp_comm *comm, int colour, int key, MPI_Comm *newcomm, bool outermost) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!newcomm) return QVMP_ERR_ARG_NULL;
    if (int bad = qvmp_check_comm(comm)) return bad;
    qvmp_current_comm = comm;
    if (outermost && qvmp_mtmix) {
        if (int rc = qvmp_lockdown(comm)) return rc;
    }
    if (qvmp_hamode && (comm->flags & QVMP_COMM_FAILED)) return QVMP_ERR_PEER_EXITED;
    const bool inter = (comm->flags & QVMP_COMM_INTER) != 0;
    if (inter && !comm->local_comm) return QVMP_ERR_COMM;
    const int n = comm->group->size, m = inter ? comm->remote_group->size : 0;

    std::vector<Entry> table;
    try {
        table.assign(size_t(n + m), Entry{0, 0, 0});
    } catch (...) {
        return QVMP_ERR_MALLOC;
    }
    table[size_t(comm->rank)] = Entry{colour, key, comm->rank};
    if (inter) {
        if (int rc = exchange_inter(comm, table, n, m)) return rc;
    } else if (int rc = TMPI_Allgather(MPI_IN_PLACE, 3, MPI_INT, table.data(), 3, MPI_INT,
                                       comm)) {
        return rc;
    }
    // The local part's ranks are its positions: never trust a written rank.
    for (int i = 0; i < n; i++) table[size_t(i)].rank = i;
    for (int i = 0; i < m; i++) table[size_t(n + i)].rank = i;
    // A bad colour anywhere is seen by every process alike, so all of them
    // report it and none waits for the others.
    if (qvmp_checkerr) {
        for (const Entry &e : table)
            if (e.colour < 0 && e.colour != MPI_UNDEFINED) return QVMP_ERR_ARG_NEG;
    }

    int cids[8], ncids = 0;
    int rc = inter ? qvmp_cid_alloc(comm->local_comm, 0, comm, 0, kTag, 0, 1, 0, cids, &ncids)
                   : qvmp_cid_alloc(comm, -1, nullptr, -1, kTag, 0, 0, 0, cids, &ncids);
    if (rc != 0) return rc;
    auto outside = [&]() {
        qvmp::cids_release(cids, ncids);
        *newcomm = MPI_COMM_NULL;
        return 0;
    };
    if (colour == MPI_UNDEFINED) return outside();

    qvmp_sort(table.data(), size_t(n), sizeof(Entry), entry_cmp);
    if (m > 0) qvmp_sort(table.data() + n, size_t(m), sizeof(Entry), entry_cmp);
    std::vector<int> lranks, rranks;
    if ((rc = colour_run(table.data(), n, colour, lranks)) != 0 || lranks.empty()) {
        qvmp::cids_release(cids, ncids);
        return rc ? rc : QVMP_ERR_INTERN;
    }
    if (inter) {
        if ((rc = colour_run(table.data() + n, m, colour, rranks)) != 0) {
            qvmp::cids_release(cids, ncids);
            return rc;
        }
        if (rranks.empty()) return outside();
    }
    qvmp_group *lg = nullptr, *rg = nullptr;
    if ((rc = TMPI_Group_incl(comm->group, int(lranks.size()), lranks.data(), &lg)) != 0) {
        qvmp::cids_release(cids, ncids);
        return rc;
    }
    if (inter &&
        (rc = TMPI_Group_incl(comm->remote_group, int(rranks.size()), rranks.data(), &rg)) != 0) {
        TMPI_Group_free(&lg);
        qvmp::cids_release(cids, ncids);
        return rc;
    }
    int flags = inter ? (comm->flags & (QVMP_COMM_SIDE_LOW | QVMP_COMM_SIDE_HIGH)) | QVMP_COMM_INTER
                      : 0;
    if (qvmp_current_routine == MPI_COMM_SPLIT_CODE) flags |= QVMP_COMM_USER;
    qvmp_comm *c = qvmp::comm_record_new(comm, flags, &rc);
    if (!c) {
        TMPI_Group_free(&lg);
        if (rg) TMPI_Group_free(&rg);
        qvmp::cids_release(cids, ncids);
        return rc;
    }
    return qvmp::comm_complete(c, lg, rg, cids, ncids, MPI_COMM_SPLIT_CODE, newcomm);
}

} // namespace

extern "C" int TMPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm *newcomm) {
    qvmp::ImplFrame f(MPI_COMM_SPLIT_CODE);
    int rc = split_impl(comm, color, key, newcomm, f.token != -1);
    return f.leave(comm, rc);
}
