// The lockdown token: the processes of a communicator (both groups of an
// intercommunicator) enter a collective or communicator-building routine in
// one global order, processes sorted by the world key of their job and then
// by world rank.  A process returns only after every process before it in
// that order has received the token and after all processes have entered.
//
// Why: at thread level 3 the body of a collective keeps its process's global
// lock while it waits inside nested calls.  A process with a second thread in
// the library could otherwise hold its lock in the body of X waiting for a
// member that has not entered X yet, or that holds its own lock in the body
// of Y, while the thread of Y in the first process waits for that lock: a
// cycle across processes.  The token makes every body start after all
// members have entered, and the processes take their locks for bodies in
// the one global order, so no such cycle closes.
//
// Every wait here polls and gives the global lock up between polls (at once
// while another thread is in the library or waits for the lock, otherwise
// after the spin period), and every send is a nonblocking one whose
// completion is awaited the same way, so that at thread level 3 two threads
// passing tokens of different communicators never hold each other up.  That
// is why the entry barrier is a fan-in of point-to-point messages to the
// first process of the ordered list rather than the shared-memory fan
// barrier, whose flag words a second thread's collective would share.  The
// token then starts at that first process once all have arrived, so every
// process that receives it knows that all have entered.
//
// The shared-memory road.  On a communicator whose members all have their
// flag blocks on this host, the pass is two words per member in its block,
// stored by that member only: entered (the number of passes it has begun on
// the communicator) and passed (the number it has completed).  Every member
// stores both for every pass, so nothing is decided per call and no member
// can take another road than the others.  What differs is the waiting:
//   - A process with no thread but the calling one (the C library's
//     __libc_single_threaded, which turns false before a second thread
//     exists and never back) stores entered and passed for pass n and goes
//     on at once.  Its lock can hold up no other thread of its own, and only
//     this thread, inside the routine, could start one, so for this call it
//     is a single-threaded process, whose collectives need no ordering.
//   - Any other process stores entered, then waits, giving its lock up
//     between polls, until every member has entered pass n and every member
//     before it in the global order has passed it, and stores passed with
//     the lock held, as it returns into the body.  That is what the token
//     hop tells a process: its predecessors have all entered their bodies
//     (a single-threaded one as it entered), in order.
// So every process that has another thread starts a body only after all
// members have entered and in the global order, as with the token, whether
// the other members are single-threaded or not, and whether the process
// turned multi-threaded just now or long ago; a single-threaded process
// makes no promise nobody relies on.  A barrier that was the pass alone
// waits in addition until every member has entered (qvmp_lockdown_meet),
// where the ranks share processors by the count of arrivals of the small
// allreduce (qvmp_barrier_counted), which every member judges alike.
// Communicators across hosts, intercommunicators and high-availability mode
// (no flag blocks) keep the messages.
//
// Why the road is sound:
//   - Same count, same call.  Every member passes once per collective or
//     building call on the communicator, outermost, and all make those calls
//     in one order; a fresh communicator's blocks start at 0 everywhere.  So
//     pass n is the same call on every member, and as each member's words
//     only grow (compared modulo 2^32, never 2^31 apart), "reached n" on a
//     word means its owner entered (passed) that call or a later one.
//   - The words stay the communicator's.  A member reads the others' words
//     only inside a call on the communicator, so it has not released its
//     record; a flag block returns to the heap only once every member of its
//     host has released its record (qvmpcoll_topo.cpp).  So a member that
//     raced ahead, freed the communicator and built the next one never has
//     its block zeroed or handed on under a waiter: the waiter still finds
//     its final counts there.
//   - No wait closes a cycle.  Entered is stored before any wait; a
//     single-threaded member stores passed at once; any other member waits
//     for entries, stored unconditionally, and for the passes of members
//     strictly before it in the one order, the first of which waits for
//     entries alone.  Every wait gives the global lock up between polls, so
//     no thread of the waiter's process is kept from reaching the calls the
//     others wait for, and moves the process's own sends on (the wait
//     policy), so that a member still receiving what this process queued
//     for it before it entered (buffered sends behind a full mailbox)
//     reaches the call at all.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/coll_shm.h"
#include "qvmp/routines.h"
#include "qvmp/comm_build.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/lockdown.h"
#include "qvmp/mt.h"
#include "qvmp/startup/proc.h"
#include "qvmp/pt2pt.h"
#include "qvmp/state.h"
#include "qvmp/req/waitpolicy.h"
#include "qvmp_codes.h"

#include <cstdint>
#include <cstring>
#include <sys/single_threaded.h>

namespace {

// Whether a token send waits for its receive to match it.
constexpr bool kTokenSync = false;

// One entry of the lockdown list; also the wire format between the leaders
// of an intercommunicator under construction (28 bytes, no header).
struct LdEntry {
    int32_t key[4];
    int32_t wrank;
    int32_t rank; // rank in the communicator (remote group: rank in that group)
    int32_t flag; // how the process is reached, below
};
static_assert(sizeof(LdEntry) == 28, "the list entry is a wire format of 28 bytes");

enum : int32_t {
    kFlagDirect = 0, // on the communicator itself (intra, or an intercommunicator's remote group)
    kFlagLocal = 1,  // on the intercommunicator's local_comm
    kFlagOther = 2,  // the other group of an intercommunicator under construction: via the leader
    kFlagSelf = 3,
};

int ident_of(const LdEntry &e, int out[5]) {
    for (int i = 0; i < 4; i++) out[i] = e.key[i];
    out[4] = e.wrank;
    return 0;
}

bool orders_after(const LdEntry &a, const LdEntry &b) {
    int x[5], y[5];
    ident_of(a, x);
    ident_of(b, y);
    return qvmp::ident_cmp(x, y) > 0;
}

void ldlist_sort(LdEntry *list, int n) {
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (orders_after(list[i], list[j])) {
                LdEntry t = list[i];
                list[i] = list[j];
                list[j] = t;
            }
}

void fill_entry(LdEntry &e, qvmp_proc *p, int rank, int32_t flag) {
    int id[5] = {0, 0, 0, 0, 0};
    qvmp_proc_identity(p, id);
    for (int k = 0; k < 4; k++) e.key[k] = id[k];
    e.wrank = id[4];
    e.rank = rank;
    e.flag = flag;
}

LdEntry *ldlist_build(qvmp_comm *comm, int n) {
    auto *list = static_cast<LdEntry *>(QVMP_MALLOC(sizeof(LdEntry) * size_t(n)));
    if (!list) return nullptr;
    const bool inter = (comm->flags & QVMP_COMM_INTER) != 0;
    const qvmp_group *g = comm->group;
    for (int i = 0; i < g->size; i++)
        fill_entry(list[i], g->procs[i], i,
                   i == comm->rank ? kFlagSelf : (inter ? kFlagLocal : kFlagDirect));
    if (inter) {
        const qvmp_group *rg = comm->remote_group;
        for (int i = 0; i < rg->size; i++) fill_entry(list[g->size + i], rg->procs[i], i, kFlagDirect);
    }
    ldlist_sort(list, n);
    return list;
}

struct Target {
    qvmp_comm *comm;
    int rank;
};

Target map2commrank(qvmp_comm *comm, const LdEntry &e, int leader) {
    switch (e.flag) {
    case kFlagDirect:
        return {comm, e.rank};
    case kFlagLocal:
        return {comm->local_comm, e.rank};
    case kFlagOther:
        if (leader < 0) qvmp_bug("map2commrank: bad flag %d", e.flag);
        return {comm, leader};
    default:
        qvmp_bug("dmap2commrank: bad flag %d", e.flag);
    }
}

// Every wait here paces itself by the wait policy (qvmp/req/waitpolicy.h), whose
// pace gives the global lock up when it gives way; the waits for messages
// move the engine on through the probe or test they repeat, the waits for
// flag words through the policy's own progress pass.
using qvmp::wait::Pace;

// Waits until a message from source with tag is there; does not receive it.
int lockdown_wait(int source, int tag, qvmp_comm *comm, int *bytes) {
    Pace pace;
    for (;;) {
        int flag = 0;
        MPI_Status st;
        if (int rc = TMPI_Iprobe(source, tag, comm, &flag, &st)) return rc;
        if (flag) {
            if (bytes) *bytes = static_cast<int>(st.st_count & 0xffffffffLL);
            return 0;
        }
        pace.idle();
    }
}

// A request of this file's own that failed: cancelled in high-availability
// mode (its peer may be gone) and freed.
void drop(MPI_Request *req) {
    if (*req == MPI_REQUEST_NULL) return;
    if (qvmp_hamode) TMPI_Cancel(req);
    TMPI_Request_free(req);
}

// A zero-byte receive.  The receive is posted at once and polled, one
// matching instead of a probe's and then a receive's; in high-availability
// mode the wait probes first, so that nothing stays posted for a peer that
// may have gone.
int recv_token(const Target &t, int tag, MPI_Datatype type) {
    MPI_Status st;
    if (qvmp_hamode) {
        if (int rc = lockdown_wait(t.rank, tag, t.comm, nullptr)) return rc;
        return TMPI_Recv(nullptr, 0, type, t.rank, tag, t.comm, &st);
    }
    MPI_Request req = MPI_REQUEST_NULL;
    if (int rc = TMPI_Irecv(nullptr, 0, type, t.rank, tag, t.comm, &req)) return rc;
    Pace pace;
    for (;;) {
        int done = 0;
        if (int rc = qvmp_test_checked(&req, &done, &st)) {
            drop(&req);
            return rc;
        }
        if (done) return 0;
        pace.idle();
    }
}

// A zero-byte send whose completion is awaited with the lock given up now
// and then; sync asks for the receive to have matched it.  A short send is
// complete as soon as it is posted and is finished without a poll.
int send_token(const Target &t, int tag, MPI_Datatype type, bool sync) {
    MPI_Request req = MPI_REQUEST_NULL;
    int rc = sync ? TMPI_Issend(nullptr, 0, type, t.rank, tag, t.comm, &req)
                  : TMPI_Isend(nullptr, 0, type, t.rank, tag, t.comm, &req);
    if (rc != 0) return rc;
    rc = qvmp_mt_wait_own(&req, nullptr);
    if (rc != 0) drop(&req);
    return rc;
}

int self_index(const LdEntry *list, int n) {
    for (int i = 0; i < n; i++)
        if (list[i].flag == kFlagSelf) return i;
    return -1;
}

// The entry barrier: every process but the first of the ordered list sends
// a zero-byte message to the first, which receives them all.  The token
// leaves the first process only after that, so a process that receives it
// knows that all have entered.
int fanin_first(qvmp_comm *comm, const LdEntry *list, int n, int self, int tag) {
    if (self != 0) return send_token(map2commrank(comm, list[0], -1), tag, MPI_INT, false);
    for (int j = 1; j < n; j++)
        if (int rc = recv_token(map2commrank(comm, list[j], -1), tag, MPI_INT)) return rc;
    return 0;
}

// The ordered list of a communicator, built on its first lockdown and kept
// with it (freed with its extension slots).  It is rebuilt should the groups
// or the rank it was built from ever differ.
struct LdList {
    const qvmp_group *group;
    const qvmp_group *remote;
    int rank;
    int n;
    int self;
    // the collective record and flag-block table the road was judged for,
    // and that table when every member has a block on this host (else null)
    const qvmp_colltopo *topo;
    int32_t *const *table;
    int32_t *const *blocks;
    LdEntry entry[1];
};

int ldlist_slot = -1;

void ldlist_free(void *p) { QVMP_FREE(p); }

LdList *ldlist_of(qvmp_comm *comm, int n) {
    const qvmp_group *remote = (comm->flags & QVMP_COMM_INTER) ? comm->remote_group : nullptr;
    auto *kept = ldlist_slot < 0 ? nullptr : static_cast<LdList *>(qvmp_comm_ext_get(ldlist_slot, comm));
    if (kept && kept->group == comm->group && kept->remote == remote && kept->rank == comm->rank &&
        kept->n == n)
        return kept;
    LdEntry *list = ldlist_build(comm, n);
    if (!list) return nullptr;
    const int self = self_index(list, n);
    if (self < 0) qvmp_bug("qvmp_ilockdown: can't find self");
    auto *l = static_cast<LdList *>(
        QVMP_MALLOC(sizeof(LdList) + sizeof(LdEntry) * size_t(n - 1)));
    if (l) {
        l->group = comm->group;
        l->remote = remote;
        l->rank = comm->rank;
        l->n = n;
        l->self = self;
        l->topo = nullptr;
        l->table = nullptr;
        l->blocks = nullptr;
        std::memcpy(l->entry, list, sizeof(LdEntry) * size_t(n));
    }
    QVMP_FREE(list);
    if (!l) return nullptr;
    if ((ldlist_slot < 0 && qvmp_comm_ext_new(comm, ldlist_free, &ldlist_slot) != 0) ||
        qvmp_comm_ext_set(ldlist_slot, comm, l) != 0) {
        QVMP_FREE(l);
        return nullptr;
    }
    QVMP_FREE(kept);
    return l;
}

// ---- the shared-memory road

constexpr int kEntered = QVMP_FLAGBLOCK_LOCKDOWN;
constexpr int kPassed = QVMP_FLAGBLOCK_LOCKDOWN + 1;

// The members' flag blocks when every member of the intracommunicator has
// one on this host; null otherwise (across hosts, no flag blocks at all).
// Judged again whenever the collective record changes.
int32_t *const *shm_blocks(qvmp_comm *comm, LdList *l) {
    if (comm->flags & QVMP_COMM_INTER) return nullptr;
    auto *t = comm->ext ? static_cast<const qvmp_colltopo *>(qvmp_comm_ext_get(1, comm)) : nullptr;
    int32_t *const *table = t ? t->flagwords : nullptr;
    if (t == l->topo && table == l->table) return l->blocks;
    l->topo = t;
    l->table = table;
    l->blocks = nullptr;
    if (!table || t->size != comm->size) return nullptr;
    for (int r = 0; r < comm->size; r++)
        if (!t->flagwords[r]) return nullptr;
    l->blocks = t->flagwords;
    return l->blocks;
}

bool reached(const int32_t *word, uint32_t n) {
    auto v = static_cast<uint32_t>(__atomic_load_n(word, __ATOMIC_ACQUIRE));
    return static_cast<int32_t>(v - n) >= 0;
}

void publish(int32_t *word, uint32_t n) {
    __atomic_store_n(word, static_cast<int32_t>(n), __ATOMIC_SEQ_CST);
}

// Waits until every member has entered pass n and those before this process
// in the ordered list have passed it.
int shm_wait(int32_t *const *blocks, const LdList *l, uint32_t n) {
    int i = 0;
    return qvmp::wait::until([&] {
        for (; i < l->n; i++)
            if (!reached(blocks[l->entry[i].rank] + (i < l->self ? kPassed : kEntered), n))
                return false;
        return true;
    });
}

int shm_pass(int32_t *const *blocks, const LdList *l, int me) {
    int32_t *mine = blocks[me];
    const uint32_t n = static_cast<uint32_t>(__atomic_load_n(mine + kEntered, __ATOMIC_RELAXED)) + 1;
    if (__libc_single_threaded) {
        // Nothing to wait for between the two: plain release stores, which
        // the collective that follows does not stall on (the line is read
        // by every member's barrier, and a fenced store would wait for it).
        __atomic_store_n(mine + kEntered, static_cast<int32_t>(n), __ATOMIC_RELEASE);
        __atomic_store_n(mine + kPassed, static_cast<int32_t>(n), __ATOMIC_RELEASE);
        return 0;
    }
    publish(mine + kEntered, n);
    if (int rc = shm_wait(blocks, l, n)) return rc;
    publish(mine + kPassed, n);
    return 0;
}

int lockdown_pass(qvmp_comm *comm, const LdEntry *list, int n, int leader) {
    const int tag = qvmp_current_routine | 1;
    const int i = self_index(list, n);
    if (i < 0) qvmp_bug("qvmp_ilockdown: can't find self");
    if (i > 0) {
        if (int rc = recv_token(map2commrank(comm, list[i - 1], leader), tag, MPI_INT)) return rc;
    }
    if (i < n - 1) return send_token(map2commrank(comm, list[i + 1], leader), tag, MPI_INT, kTokenSync);
    return 0;
}

// One relay by a leader: the token from one side handed on to the other.
int leader_relay(const Target &from, int ftag, const Target &to, int ttag) {
    if (int rc = recv_token(from, ftag, MPI_INT)) return rc;
    return send_token(to, ttag, MPI_INT, kTokenSync);
}

int leader_lockdown(qvmp_comm *local, const LdEntry *list, int n, int rleader, int utag,
                    qvmp_comm *peer) {
    const int tag = qvmp_current_routine | 1;
    const Target remote{peer, rleader};
    for (int i = 0; i < n; i++) {
        const LdEntry &e = list[i];
        int rc = 0;
        if (e.flag == kFlagSelf) {
            if (i > 0) {
                rc = list[i - 1].flag == kFlagOther
                         ? recv_token(remote, utag, MPI_CHAR)
                         : recv_token(Target{local, list[i - 1].rank}, tag, MPI_CHAR);
            }
            if (rc == 0 && i < n - 1) {
                rc = list[i + 1].flag == kFlagOther
                         ? send_token(remote, utag, MPI_CHAR, kTokenSync)
                         : send_token(Target{local, list[i + 1].rank}, tag, MPI_CHAR, kTokenSync);
            }
        } else if (e.flag == kFlagOther) {
            if (i > 0 && list[i - 1].flag == kFlagDirect)
                rc = leader_relay(Target{local, list[i - 1].rank}, tag, remote, utag);
        } else if (e.flag == kFlagDirect) {
            if (i > 0 && list[i - 1].flag == kFlagOther)
                rc = leader_relay(remote, utag, Target{local, e.rank}, tag);
        } else {
            qvmp_bug("leader_lockdown: bad flag %d", e.flag);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

bool failed_peer(const qvmp_comm *c, int rank) {
    return (c->procs[rank] && (c->procs[rank]->flags & QVMP_PROC_DEAD)) ||
           (c->world_ranks && c->world_ranks[rank] == -1);
}

// The entries of a list that another process sent, from the length of the
// message that carries it (what the receive will write): whole entries, at
// least one, and few enough that with more entries of this process's own
// the list's bytes still count in an int; -1 otherwise.  The length is the
// bound, not the worlds this process knows: the other group may hold
// processes of worlds that only its members have met (a world that one
// rank alone spawned), and a member receives the list from its leader
// before it has met any of them.
int entries_in(int bytes, int more) {
    constexpr int size = int(sizeof(LdEntry));
    if (bytes <= 0 || bytes % size != 0 || more < 0) return -1;
    const int n = bytes / size;
    return n > 0x7fffffff / size - more ? -1 : n;
}

// The linear fan of the local group around its leader, with yielding waits:
// fan-in (everyone has arrived), then the leader hands out the list.
int local_fanin(qvmp_comm *local, int lleader, int tag) {
    if (local->rank != lleader) return send_token(Target{local, lleader}, tag, MPI_INT, false);
    for (int r = 0; r < local->size; r++) {
        if (r == lleader) continue;
        if (int rc = recv_token(Target{local, r}, tag, MPI_INT)) return rc;
    }
    return 0;
}

int local_fanout(qvmp_comm *local, int lleader, int tag, LdEntry **list, int *n) {
    if (local->rank == lleader) {
        for (int r = 0; r < local->size; r++) {
            if (r == lleader) continue;
            MPI_Request req = MPI_REQUEST_NULL;
            MPI_Status st;
            if (int rc = TMPI_Isend(n, 1, MPI_INT, r, tag, local, &req)) return rc;
            if (int rc = qvmp_mt_wait(&req, &st)) return rc;
            if (int rc = TMPI_Isend(*list, 28 * *n, MPI_CHAR, r, tag, local, &req)) return rc;
            if (int rc = qvmp_mt_wait(&req, &st)) return rc;
        }
        return 0;
    }
    MPI_Status st;
    if (int rc = lockdown_wait(lleader, tag, local, nullptr)) return rc;
    if (int rc = TMPI_Recv(n, 1, MPI_INT, lleader, tag, local, &st)) return rc;
    // The count must be the list's own length, and the list holds the whole
    // local group and one process of the other group at least.
    int bytes = 0;
    if (int rc = lockdown_wait(lleader, tag, local, &bytes)) return rc;
    if (*n <= local->size || entries_in(bytes, 0) != *n) qvmp_bug("qvmp_ilockdown: bad rsize %d", *n);
    *list = static_cast<LdEntry *>(QVMP_MALLOC(sizeof(LdEntry) * size_t(*n)));
    if (!*list) return QVMP_ERR_MALLOC;
    return TMPI_Recv(*list, bytes, MPI_CHAR, lleader, tag, local, &st);
}

// At the local leader: the two leaders' lists cross over the peer
// communicator and are joined, the other side's entries marked as reached
// through the leader.
int leaders_lists(qvmp_comm *local, qvmp_comm *peer, int rleader, int utag, LdEntry **out,
                  int *count) {
    const int nl = local->group->size;
    auto *mine = static_cast<LdEntry *>(QVMP_MALLOC(sizeof(LdEntry) * size_t(nl)));
    if (!mine) return QVMP_ERR_MALLOC;
    for (int i = 0; i < nl; i++) fill_entry(mine[i], local->group->procs[i], i, kFlagDirect);
    MPI_Request req = MPI_REQUEST_NULL;
    if (int rc = TMPI_Isend(mine, 28 * nl, MPI_CHAR, rleader, utag, peer, &req)) {
        QVMP_FREE(mine);
        return rc;
    }
    int rbytes = 0;
    int rc = lockdown_wait(rleader, utag, peer, &rbytes);
    const int nr = rc == 0 ? entries_in(rbytes, nl) : 0;
    if (nr < 0) qvmp_bug("qvmp_ilockdown: bad rsize %d", rbytes);
    LdEntry *all = nullptr;
    if (rc == 0) {
        all = static_cast<LdEntry *>(QVMP_MALLOC(sizeof(LdEntry) * size_t(nl + nr)));
        if (!all) rc = QVMP_ERR_MALLOC;
    }
    MPI_Status st;
    if (rc == 0) {
        std::memcpy(all, mine, sizeof(LdEntry) * size_t(nl));
        rc = TMPI_Recv(all + nl, rbytes, MPI_CHAR, rleader, utag, peer, &st);
    }
    int wrc = qvmp_mt_wait(&req, &st);
    if (wrc != 0 && req != MPI_REQUEST_NULL) {
        if (qvmp_hamode) TMPI_Cancel(&req);
        TMPI_Request_free(&req);
    }
    QVMP_FREE(mine);
    if (rc == 0) rc = wrc;
    if (rc != 0) {
        QVMP_FREE(all);
        return rc;
    }
    for (int i = nl; i < nl + nr; i++) all[i].flag = kFlagOther;
    ldlist_sort(all, nl + nr);
    *out = all;
    *count = nl + nr;
    return 0;
}

} // namespace

extern "C" int qvmp_lockdown(MPI_Comm comm) {
    if (!comm) return QVMP_ERR_COMM_NULL;
    // A free waits for no other member (a process may free a communicator
    // that still has a receive posted and meet the others elsewhere first),
    // so it needs no token.
    if (qvmp_current_routine == MPI_COMM_FREE_CODE) return 0;
    if (qvmp_hamode && (comm->flags & QVMP_COMM_FAILED)) return QVMP_ERR_PEER_EXITED;
    const bool inter = (comm->flags & QVMP_COMM_INTER) != 0;
    // a record without its groups has no other member to meet
    if (!comm->group || (inter && !comm->remote_group)) return 0;
    if (inter && !comm->local_comm) return QVMP_ERR_COMM;
    const int n = comm->group->size + (inter ? comm->remote_group->size : 0);
    if (n <= 1) return 0;
    LdList *l = ldlist_of(comm, n);
    if (!l) return QVMP_ERR_MALLOC;
    if (int32_t *const *blocks = shm_blocks(comm, l)) return shm_pass(blocks, l, comm->rank);
    if (int rc = fanin_first(comm, l->entry, n, l->self, qvmp_current_routine | 2)) return rc;
    return lockdown_pass(comm, l->entry, n, -1);
}

extern "C" bool qvmp_lockdown_synchronises(MPI_Comm comm) {
    return comm && comm->group && (!(comm->flags & QVMP_COMM_INTER) || comm->remote_group);
}

extern "C" int qvmp_lockdown_meet(MPI_Comm comm) {
    if (!comm || !comm->group || (comm->flags & QVMP_COMM_INTER) || comm->size <= 1 ||
        ldlist_slot < 0)
        return 0;
    auto *l = static_cast<LdList *>(qvmp_comm_ext_get(ldlist_slot, comm));
    if (!l) return 0;
    int32_t *const *blocks = shm_blocks(comm, l);
    if (!blocks) return 0;
    // Where the ranks share processors, one wait for the last to arrive
    // rather than a look at every member's entry in turn.
    int counted = 0;
    if (int rc = qvmp_barrier_counted(comm, &counted)) return rc;
    if (counted) return 0;
    const auto n = static_cast<uint32_t>(__atomic_load_n(blocks[comm->rank] + kEntered, __ATOMIC_RELAXED));
    int r = 0;
    return qvmp::wait::until([&] {
        for (; r < comm->size; r++)
            if (!reached(blocks[r] + kEntered, n)) return false;
        return true;
    });
}

extern "C" int qvmp_ilockdown(MPI_Comm local_comm, int local_leader, MPI_Comm peer_comm,
                              int remote_leader, int tag) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!local_comm) return QVMP_ERR_COMM_NULL;
    if (local_comm->flags & QVMP_COMM_INTER) return QVMP_ERR_COMM_INTER;
    if (tag > 0x3fffffff || (tag < 0 && tag != -3)) return QVMP_ERR_TAG;
    if (local_leader < 0 || local_leader >= local_comm->size) return QVMP_ERR_RANK;
    const bool leader = local_comm->rank == local_leader;
    if (leader) {
        if (!peer_comm) return QVMP_ERR_COMM_NULL;
        if (remote_leader < 0 || remote_leader >= peer_comm->size) return QVMP_ERR_RANK;
    }
    if (qvmp_hamode) {
        if (local_comm->flags & QVMP_COMM_FAILED) return QVMP_ERR_PEER_EXITED;
        if (leader && failed_peer(peer_comm, remote_leader)) return QVMP_ERR_PEER_EXITED;
    }
    const int btag = qvmp_current_routine | 2;
    if (int rc = local_fanin(local_comm, local_leader, btag)) return rc;
    LdEntry *list = nullptr;
    int n = 0;
    if (leader) {
        if (int rc = leaders_lists(local_comm, peer_comm, remote_leader, tag, &list, &n)) return rc;
    }
    int rc = local_fanout(local_comm, local_leader, btag, &list, &n);
    if (rc == 0) {
        int me[5] = {0, 0, 0, 0, 0};
        qvmp_proc_identity(qvmp_myproc, me);
        int found = -1;
        for (int i = 0; i < n && found < 0; i++) {
            int id[5];
            ident_of(list[i], id);
            if (qvmp::ident_cmp(id, me) == 0) found = i;
        }
        if (found < 0) qvmp_bug("qvmp_ilockdown: can't find self");
        list[found].flag = kFlagSelf;
        rc = leader ? leader_lockdown(local_comm, list, n, remote_leader, tag, peer_comm)
                    : lockdown_pass(local_comm, list, n, local_leader);
    }
    QVMP_FREE(list);
    return rc;
}
