// High-availability mode: the marking of communicators that hold a failed
// process, the agreement of the survivors on who is alive, and the context
// ids of a communicator rebuilt over them.  Every exchange is pairwise: in
// pass s a process receives from the member s places below it and sends to
// the member s places above it.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/routines.h"
#include "qvmp/comm_build.h"
#include "qvmp/comm_setup.h"
#include "qvmp/errors.h"
#include "qvmp/group.h"
#include "qvmp/startup/proc.h"
#include "qvmp/state.h"
#include "qvmp_codes.h"

#include <cstring>

namespace {

constexpr int kMapBytes = QVMP_CID_MAP_BITS / 8;

bool holds(const qvmp_group *g, const qvmp_proc *p) {
    if (!g) return false;
    for (int i = 0; i < g->size; i++)
        if (g->procs[i] == p) return true;
    return false;
}

bool known_dead(const qvmp_comm *comm, int j) {
    const qvmp_group *g = comm->group;
    return (g->procs[j] && (g->procs[j]->flags & QVMP_PROC_DEAD)) || g->world_ranks[j] == -1;
}

} // namespace

extern "C" {

bool qvmp_ha_rebuilds(const qvmp_comm *comm) {
    const int routine = qvmp_code_index(qvmp_current_routine);
    return (qvmp_hamode & 0x20) && comm && !(comm->flags & QVMP_COMM_INTER) &&
           (routine == qvmp_code_index(MPI_COMM_DUP_CODE) || routine == qvmp_code_index(MPI_FINALIZE_CODE));
}

void qvmp_comm_mark_failed(qvmp_proc *proc) {
    for (qvmp_comm *c = qvmp_comm_list; c; c = c->next) {
        if (c->flags & QVMP_COMM_FAILED) continue;
        const bool inter = (c->flags & QVMP_COMM_INTER) != 0;
        if (holds(c->group, proc) || (inter && holds(c->remote_group, proc))) {
            c->flags |= QVMP_COMM_FAILED;
            if (c->local_comm) c->local_comm->flags |= QVMP_COMM_FAILED;
        }
    }
}

int qvmp_ha_cid_gather(qvmp_comm *comm, int tag, unsigned char *maps, int *counters) {
    const int n = comm->size, me = comm->rank;
    MPI_Status st;
    if (comm->spare_count > 0) {
        for (int s = 1; s < n; s++)
            TMPI_Sendrecv(nullptr, 0, MPI_BYTE, (me + s) % n, tag, nullptr, 0, MPI_BYTE,
                          (me - s + n) % n, tag, comm, &st);
        return comm->spare_cids[--comm->spare_count];
    }
    qvmp_cid_recount();
    for (int s = 1; s < n; s++) {
        const int to = (me + s) % n, from = (me - s + n) % n;
        TMPI_Sendrecv(qvmp_cid_map, 32, MPI_UNSIGNED, to, tag, maps + size_t(from) * kMapBytes, 32,
                      MPI_UNSIGNED, from, tag, comm, &st);
        TMPI_Sendrecv(&qvmp_cid_next, 1, MPI_INT, to, tag, &counters[from], 1, MPI_INT, from, tag,
                      comm, &st);
    }
    counters[me] = qvmp_cid_next;
    std::memcpy(maps + size_t(me) * kMapBytes, qvmp_cid_map, kMapBytes);
    return 0;
}

int qvmp_ha_livegroup(qvmp_comm *comm, qvmp_group **out) {
    const int n = comm->size, me = comm->rank, tag = qvmp_current_routine;
    auto *mat = static_cast<int *>(QVMP_CALLOC(size_t(n) * size_t(n), sizeof(int)));
    auto *a = static_cast<int *>(QVMP_CALLOC(size_t(n), sizeof(int)));
    auto *b = static_cast<int *>(QVMP_CALLOC(size_t(n), sizeof(int)));
    if (!mat || !a || !b) {
        QVMP_FREE(mat);
        QVMP_FREE(a);
        QVMP_FREE(b);
        return QVMP_ERR_MALLOC;
    }
    auto at = [&](int i, int j) -> int & { return mat[size_t(i) * size_t(n) + size_t(j)]; };
    // The rows go round twice.  A member lost during the first round may have
    // given its row to some members and not to others; in the second round
    // each row also names the members whose first row its sender missed, and
    // the lost member sends none, so every survivor ends with the same rows.
    MPI_Status st;
    for (int j = 0; j < n; j++) a[j] = 0;
    for (int round = 0; round < 2; round++) {
        for (int j = 0; j < n; j++) at(me, j) = (a[j] || known_dead(comm, j)) ? 1 : 0;
        for (int s = 1; s < n; s++) {
            const int to = (me + s) % n, from = (me - s + n) % n;
            for (int j = 0; j < n; j++) b[j] = 1;
            TMPI_Sendrecv(&at(me, 0), n, MPI_INT, to, tag, b, n, MPI_INT, from, tag, comm, &st);
            // a row that came has its sender alive in it
            if (b[from] != 0) a[from] = 1;
            for (int j = 0; j < n; j++) at(from, j) = b[j] ? 1 : 0;
        }
    }
    // Greedy cliques in member order.
    bool placed = false;
    int mysize = 0, largest = 0;
    for (int i = 0; i < n; i++) {
        int members = 0;
        b[members++] = i;
        if (i == me) placed = true;
        for (int j = i + 1; j < n; j++) {
            bool ok = true;
            for (int k = 0; k < members && ok; k++)
                ok = at(b[k], j) == 0 && at(j, b[k]) == 0;
            if (ok) {
                b[members++] = j;
                if (j == me) placed = true;
            }
        }
        if (members > largest) largest = members;
        if (placed && mysize == 0) {
            mysize = members;
            for (int k = 0; k < members; k++) a[k] = b[k];
        }
        for (int k = 0; k < members; k++)
            for (int x = 0; x < n; x++) at(b[k], x) = at(x, b[k]) = 1;
    }
    bool failed = largest > mysize;
    for (int k = mysize; k < n; k++) a[k] = -1;
    auto alive = [&](int r) { return !known_dead(comm, r); };
    auto in_clique = [&](int r) {
        for (int k = 0; k < mysize; k++)
            if (a[k] == r) return true;
        return false;
    };
    // Check pass: my clique-mates must name the same clique.
    for (int s = 1; s < n; s++) {
        const int to = (me + s) % n, from = (me - s + n) % n;
        MPI_Request req = MPI_REQUEST_NULL;
        bool posted = alive(from) && TMPI_Irecv(b, n, MPI_INT, from, tag, comm, &req) == 0;
        if (alive(to)) TMPI_Send(a, n, MPI_INT, to, tag, comm);
        if (posted && TMPI_Wait(&req, &st) == 0 && !failed && in_clique(from)) {
            for (int k = 0; k < mysize && !failed; k++) {
                bool found = false;
                for (int x = 0; x < n && !found; x++) found = b[x] == a[k];
                if (!found) failed = true;
            }
        }
    }
    qvmp_group *live = nullptr;
    int rc = TMPI_Group_incl(comm->group, mysize, a, &live);
    if (rc != 0) failed = true;
    // Verdict pass: members that failed the agreement are marked dead in
    // the live group.
    int verdict = failed ? 1 : 0;
    for (int s = 1; s < n; s++) {
        const int to = (me + s) % n, from = (me - s + n) % n;
        MPI_Request req = MPI_REQUEST_NULL;
        int theirs = 0;
        bool posted = alive(from) && TMPI_Irecv(&theirs, 1, MPI_INT, from, tag, comm, &req) == 0;
        if (alive(to)) TMPI_Send(&verdict, 1, MPI_INT, to, tag, comm);
        if (posted && TMPI_Wait(&req, &st) == 0 && theirs == 1 && live) {
            for (int k = 0; k < live->size; k++)
                if (live->procs[k] == comm->group->procs[from]) live->world_ranks[k] = -1;
        }
    }
    QVMP_FREE(mat);
    QVMP_FREE(a);
    QVMP_FREE(b);
    if (failed) {
        if (live) TMPI_Group_free(&live);
        return QVMP_ERR_GROUP_NULL;
    }
    *out = live;
    return 0;
}

int qvmp_ha_cid_pick(qvmp_comm *comm, qvmp_comm *newcomm, int cid, const unsigned char *maps,
                     const int *counters) {
    newcomm->spare_count = 0;
    if (cid != 0) {
        newcomm->cid = cid;
        return 0;
    }
    // the rows of the new communicator's members, found in comm
    auto row_of = [&](int k) {
        for (int r = 0; r < comm->size; r++)
            if (comm->group->procs[r] == newcomm->group->procs[k]) return r;
        return -1;
    };
    unsigned char combined[kMapBytes] = {};
    for (int k = 0; k < newcomm->group->size; k++) {
        int r = row_of(k);
        if (r < 0) continue;
        for (int i = 0; i < kMapBytes; i++) combined[i] |= maps[size_t(r) * kMapBytes + size_t(i)];
    }
    int found[16], nfound = 0;
    for (int byte = 0; byte < kMapBytes && nfound < 7; byte++) {
        if (combined[byte] == 0xff) continue;
        for (int bit = 0; bit < 8; bit++)
            if (!(combined[byte] & (1u << bit))) found[nfound++] = 8 * byte + bit;
    }
    if (nfound > 0) {
        newcomm->cid = found[0];
        qvmp_cid_mark(found[0]);
        for (int i = 1; i < nfound && newcomm->spare_count < QVMP_MAX_SPARE_CIDS; i++) {
            qvmp_cid_mark(found[i]);
            newcomm->spare_cids[newcomm->spare_count++] = found[i];
        }
        return 0;
    }
    int e = 0;
    for (int k = 0; k < newcomm->group->size; k++) {
        int r = row_of(k);
        if (r >= 0 && counters[r] > e) e = counters[r];
    }
    if (e < QVMP_CID_MAP_BITS) e = QVMP_CID_MAP_BITS;
    newcomm->cid = e++;
    while (newcomm->spare_count < QVMP_MAX_SPARE_CIDS) newcomm->spare_cids[newcomm->spare_count++] = e++;
    qvmp_cid_next = e;
    return 0;
}

} // extern "C"
