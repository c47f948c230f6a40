// MPI_Intercomm_create and MPI_Intercomm_merge.  Two disjoint
// intracommunicators are joined through one leader in each, who exchange
// descriptions of their groups over a peer communicator; a merge turns an
// intercommunicator back into one intracommunicator of both groups, in the
// order that the high flags give.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/routines.h"
#include "qvmp/comm_build.h"
#include "qvmp/comm_setup.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/lockdown.h"
#include "qvmp/mt.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/world.h"
#include "qvmp_codes.h"

#include <cstdint>
#include <cstring>

namespace {


bool is_inter(const qvmp_comm *c) { return (c->flags & QVMP_COMM_INTER) != 0; }

bool proc_failed(const qvmp_comm *c, int rank) {
    return (c->procs[rank] && (c->procs[rank]->flags & QVMP_PROC_DEAD)) ||
           c->world_ranks[rank] == -1;
}

// World key and world rank of a group's first member.
void first_ident(const qvmp_group *g, int out[5]) {
    if (g->size < 1 || qvmp_proc_identity(g->procs[0], out) != 0)
        for (int i = 0; i < 5; i++) out[i] = 0;
}

int create_checks(qvmp_comm *local, int lleader, qvmp_comm *peer, int rleader, int tag,
                  MPI_Comm *out) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(local)) return bad;
    if (is_inter(local)) return QVMP_ERR_COMM_INTER;
    if (tag < 0 && tag != -3) return QVMP_ERR_TAG;
    if (lleader < 0 || lleader >= local->size) {
        if (qvmp_checkerr) qvmp_printf("lleader = %d, size %d\n", lleader, local->size);
        return QVMP_ERR_RANK;
    }
    if (local->rank == lleader) {
        if (int bad = qvmp_check_comm(peer)) return bad;
        if (rleader < 0 || rleader >= peer->size) {
            if (qvmp_checkerr) qvmp_printf("pleader = %d, size %d\n", rleader, peer->size);
            return QVMP_ERR_RANK;
        }
    }
    if (!out) return QVMP_ERR_ARG_NULL;
    return 0;
}

// Every process this one knows of, in all worlds: a description cannot
// name more.
int known_procs() {
    long n = 0;
    if (qvmp_worlds.next)
        for (qvmp_world *w = qvmp_worlds.next; w != &qvmp_worlds; w = w->next) n += w->nprocs;
    return n > qvmp::kPeerMaxCount ? qvmp::kPeerMaxCount : int(n);
}

// At the local leader: the two descriptions cross over the peer
// communicator.  A received length or description that is not well formed
// gives back a null description and 0, so that the leader still tells its
// group (with a length of 0) and nobody waits.
int leaders_exchange(qvmp_comm *local, int lleader, qvmp_comm *peer, int rleader, int tag,
                     char **desc, int *len) {
    void *mine = nullptr;
    int mylen = 0;
    if (int rc = qvmp_peerinfo_make(lleader, local, &mine, &mylen)) return rc;
    MPI_Status st;
    int theirlen = 0;
    int rc = TMPI_Sendrecv(&mylen, 1, MPI_INT, rleader, tag, &theirlen, 1, MPI_INT, rleader, tag,
                           peer, &st);
    if (rc != 0) {
        QVMP_FREE(mine);
        return rc;
    }
    // The length is checked before anything is allocated for it; a bad one
    // still lets the other leader's description through (received and
    // dropped), so the other side does not wait.
    const bool len_ok = theirlen >= qvmp::kPeerHeaderBytes + qvmp::kPeerEntryBytes &&
                        (theirlen - qvmp::kPeerHeaderBytes) % qvmp::kPeerEntryBytes == 0 &&
                        (theirlen - qvmp::kPeerHeaderBytes) / qvmp::kPeerEntryBytes <= known_procs();
    char *buf = nullptr;
    if (len_ok) {
        buf = static_cast<char *>(QVMP_MALLOC(size_t(theirlen)));
        if (!buf) {
            QVMP_FREE(mine);
            return QVMP_ERR_MALLOC;
        }
    }
    rc = TMPI_Sendrecv(mine, mylen, MPI_CHAR, rleader, tag, buf, len_ok ? theirlen : 0, MPI_CHAR,
                       rleader, tag, peer, &st);
    QVMP_FREE(mine);
    if (rc == QVMP_ERR_TRUNCATE && !len_ok) rc = 0;
    if (rc != 0) {
        QVMP_FREE(buf);
        return rc;
    }
    int count = 0;
    if (!len_ok || qvmp::peerinfo_check(buf, theirlen, &count) != 0) {
        QVMP_FREE(buf);
        *desc = nullptr;
        *len = 0;
        return 0;
    }
    *desc = buf;
    *len = theirlen;
    return 0;
}

int intercomm_create_impl(qvmp_comm *local, int lleader, qvmp_comm *peer, int rleader, int tag,
                          MPI_Comm *out, bool outermost) {
    if (int rc = create_checks(local, lleader, peer, rleader, tag, out)) return rc;
    qvmp_current_comm = peer;
    if (outermost && qvmp_mtmix) {
        if (int rc = qvmp_ilockdown(local, lleader, peer, rleader, tag)) return rc;
    }
    const bool leader = local->rank == lleader;
    if (qvmp_hamode) {
        if (local->flags & QVMP_COMM_FAILED) return QVMP_ERR_PEER_EXITED;
        if (leader && proc_failed(peer, rleader)) return QVMP_ERR_PEER_EXITED;
    }
    int cids[8], ncids = 0;
    if (int rc = qvmp_cid_alloc(local, lleader, peer, rleader, tag, 1, 1, 0, cids, &ncids))
        return rc;
    auto fail = [&](int rc) {
        qvmp::cids_release(cids, ncids);
        return rc;
    };

    char *desc = nullptr;
    int len = 0;
    if (leader) {
        if (int rc = leaders_exchange(local, lleader, peer, rleader, tag, &desc, &len))
            return fail(rc);
    }
    if (int rc = TMPI_Bcast(&len, 1, MPI_INT, lleader, local)) {
        QVMP_FREE(desc);
        return fail(rc);
    }
    if (len == 0) return fail(QVMP_ERR_ARG); // the other side's description was malformed
    int count = 0;
    if (!leader) {
        if (len < qvmp::kPeerHeaderBytes + qvmp::kPeerEntryBytes) return fail(QVMP_ERR_ARG);
        desc = static_cast<char *>(QVMP_MALLOC(size_t(len)));
        if (!desc) return fail(QVMP_ERR_MALLOC);
    }
    int rc = TMPI_Bcast(desc, len, MPI_CHAR, lleader, local);
    if (rc == 0 && qvmp::peerinfo_check(desc, len, &count) != 0) rc = QVMP_ERR_ARG;
    if (rc != 0) {
        QVMP_FREE(desc);
        return fail(rc);
    }
    int32_t words[9];
    std::memcpy(words, desc, sizeof words);
    int mine[5], theirs[5] = {words[3], words[4], words[5], words[6], words[8]};
    first_ident(local->group, mine);
    const bool high = qvmp::ident_cmp(mine, theirs) > 0;
    qvmp_group *remote = nullptr;
    rc = qvmp_create_remote_group(high, nullptr, local->rank, -1, words[0], count,
                                  reinterpret_cast<const int *>(desc + qvmp::kPeerHeaderBytes),
                                  &remote);
    QVMP_FREE(desc);
    if (rc != 0) return fail(rc);

    int flags = QVMP_COMM_INTER | (high ? QVMP_COMM_SIDE_HIGH : QVMP_COMM_SIDE_LOW);
    if (qvmp_current_routine == MPI_INTERCOMM_CREATE_CODE) flags |= QVMP_COMM_USER;
    qvmp_comm *c = qvmp::comm_record_new(local, flags, &rc);
    if (!c) {
        TMPI_Group_free(&remote);
        return fail(rc);
    }
    local->group->ref_count++;
    return qvmp::comm_complete(c, local->group, remote, cids, ncids, MPI_INTERCOMM_CREATE_CODE, out);
}

// Which group comes first in a merge: true when the local one does.
bool local_first(const qvmp_comm *ic, int myhigh, int theirhigh) {
    if (myhigh && !theirhigh) return false;
    if (!myhigh && theirhigh) return true;
    const qvmp_group *lg = ic->group, *rg = ic->remote_group;
    const qvmp_proc *a = lg->size ? lg->procs[0] : nullptr;
    const qvmp_proc *b = rg->size ? rg->procs[0] : nullptr;
    if (a && b && a->world == b->world) return a->rank < b->rank;
    int x[5], y[5];
    first_ident(lg, x);
    first_ident(rg, y);
    for (int i = 0; i < 4; i++)
        if (x[i] != y[i]) return x[i] < y[i];
    return false;
}

int merge_impl(qvmp_comm *ic, int high, MPI_Comm *out, bool outermost) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(ic)) return bad;
    if (!is_inter(ic) || !ic->local_comm) return QVMP_ERR_COMM_INTRA;
    if (!out) return QVMP_ERR_ARG_NULL;
    qvmp_current_comm = ic;
    if (outermost && qvmp_mtmix) {
        if (int rc = qvmp_lockdown(ic)) return rc;
    }
    if (qvmp_hamode && (ic->flags & QVMP_COMM_FAILED)) return QVMP_ERR_PEER_EXITED;
    const int tag = qvmp_current_routine;
    qvmp_comm *lc = ic->local_comm;
    // Every process of a group must pass what its rank 0 passes.  The
    // verdict travels with the high value, so that every process of both
    // groups reports a mismatch and none waits for the others.
    int rootval = high;
    if (int rc = TMPI_Bcast(&rootval, 1, MPI_INT, 0, lc)) return rc;
    int bad = rootval != high, anybad = 0;
    if (int rc = TMPI_Allreduce(&bad, &anybad, 1, MPI_INT, MPI_MAX, lc)) return rc;
    int pair[2] = {rootval, anybad}, other[2] = {0, 0};
    if (lc->rank == 0) {
        MPI_Status st;
        if (int rc = TMPI_Sendrecv(pair, 2, MPI_INT, 0, tag, other, 2, MPI_INT, 0, tag, ic, &st))
            return rc;
    }
    if (int rc = TMPI_Bcast(other, 2, MPI_INT, 0, lc)) return rc;
    if (anybad || other[1]) return QVMP_ERR_ARG;

    const bool first = local_first(ic, rootval, other[0]);
    qvmp_group *un = nullptr;
    int rc = first ? TMPI_Group_union(ic->group, ic->remote_group, &un)
                   : TMPI_Group_union(ic->remote_group, ic->group, &un);
    if (rc != 0) return rc;
    int cids[8], ncids = 0;
    if ((rc = qvmp_cid_alloc(lc, 0, ic, 0, tag, 0, 0, 0, cids, &ncids)) != 0) {
        TMPI_Group_free(&un);
        return rc;
    }
    const int flags = qvmp_current_routine == MPI_INTERCOMM_MERGE_CODE ? QVMP_COMM_USER : 0;
    qvmp_comm *c = qvmp::comm_record_new(ic, flags, &rc);
    if (!c) {
        TMPI_Group_free(&un);
        qvmp::cids_release(cids, ncids);
        return rc;
    }
    return qvmp::comm_complete(c, un, nullptr, cids, ncids, MPI_INTERCOMM_MERGE_CODE, out);
}

} // namespace

extern "C" {

int TMPI_Intercomm_create(MPI_Comm local_comm, int local_leader, MPI_Comm peer_comm,
                          int remote_leader, int tag, MPI_Comm *newintercomm) {
    qvmp::ImplFrame f(MPI_INTERCOMM_CREATE_CODE);
    int rc = intercomm_create_impl(local_comm, local_leader, peer_comm, remote_leader, tag,
                                   newintercomm, f.token != -1);
    return f.leave(local_comm, rc);
}

int TMPI_Intercomm_merge(MPI_Comm intercomm, int high, MPI_Comm *newintracomm) {
    qvmp::ImplFrame f(MPI_INTERCOMM_MERGE_CODE);
    int rc = merge_impl(intercomm, high, newintracomm, f.token != -1);
    return f.leave(intercomm, rc);
}

} // extern "C"
