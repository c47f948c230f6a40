// Agreement on context ids: the spares a communicator keeps, the combined
// bitmap of ids 0 to 1023 and the counter from which ids 1024 and up come.
//
// At thread level 3 several threads of a process may agree on ids for
// different communicators at once, and every agreement gives up the global
// lock while it waits for its peers.  Two agreements that read the same map
// or counter would hand the same ids to two live communicators, whose
// messages would then reach each other.  So the map and the counter belong
// to one agreement of the process at a time: an agreement that does not hold
// them offers no free id and says so in an extra word of the combined map,
// and every member then tries again.  Among the agreements waiting in a
// process the one with the lowest key (the context id of the communicator
// its members share) takes them first; as every process follows the same
// order, the lowest agreement of all ends up holding them everywhere.
#include "qvmp/coll_pt2pt.h"
#include "qvmp/comm.h"
#include "qvmp/comm_setup.h"
#include "qvmp/errors.h"
#include "qvmp/mt.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp_codes.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int kMapWords = QVMP_CID_MAP_BITS / 32;
constexpr int kMapBytes = QVMP_CID_MAP_BITS / 8;
constexpr int kSpares = QVMP_MAX_SPARE_CIDS;
// The combined map: the bitmap words, then a word that is not 0 when some
// member did not hold its process's map.
constexpr int kLackWord = kMapWords;
constexpr int kRoundWords = kMapWords + 1;

// One agreement value: every member's contribution combined by op (a bitwise
// or of the map words, or the maximum of one int) over comm, and with the
// other group through the leaders when there is one.  A communicator of one
// member combines nothing among its members.  The combining runs over
// point-to-point messages, which the communicator's context id keeps apart
// from every other thread's traffic; the shared-memory collectives work in
// each process's one collective area, which a collective of another thread
// may be using at the same time.
struct Road {
    qvmp_comm *comm;
    int leader;
    qvmp_comm *peer;
    int remote_leader;
    int tag;
    int sock;
};

void combine_into(unsigned *acc, const unsigned *in, int count, bool is_or) {
    for (int i = 0; i < count; i++) {
        if (is_or) {
            acc[i] |= in[i];
        } else if (static_cast<int>(in[i]) > static_cast<int>(acc[i])) {
            acc[i] = in[i];
        }
    }
}

int agree(const Road &rd, const unsigned *mine, unsigned *out, int count, MPI_Datatype type,
          MPI_Op op) {
    const bool is_or = op == MPI_BOR;
    const bool alone = rd.comm->size == 1;
    if (rd.sock == 0 && rd.leader < 0) {
        if (alone) {
            for (int i = 0; i < count; i++) out[i] = mine[i];
            return 0;
        }
        return qvmp_pt2pt_allreduce(mine, out, count, type, op, rd.comm);
    }
    int rc = 0;
    if (alone) {
        for (int i = 0; i < count; i++) out[i] = mine[i];
    } else if ((rc = qvmp_pt2pt_reduce(mine, out, count, type, op, rd.leader, rd.comm)) != 0) {
        return rc;
    }
    if (rd.comm->rank == rd.leader) {
        unsigned theirs[kRoundWords] = {};
        const size_t bytes = sizeof(unsigned) * size_t(count);
        if (rd.sock != 0) {
            const long n = long(bytes);
            bool ok = rd.tag == 0 ? qvmp_sock_read(rd.sock, theirs, n) == n &&
                                        qvmp_sock_write(rd.sock, out, n) == n
                                  : qvmp_sock_write(rd.sock, out, n) == n &&
                                        qvmp_sock_read(rd.sock, theirs, n) == n;
            if (!ok) return QVMP_ERR_PEER_EXITED;
        } else {
            MPI_Status st;
            rc = TMPI_Sendrecv(out, count, type, rd.remote_leader, rd.tag, theirs, count, type,
                               rd.remote_leader, rd.tag, rd.peer, &st);
            if (rc != 0) return rc;
        }
        combine_into(out, theirs, count, is_or);
    }
    if (alone) return 0;
    return qvmp_pt2pt_bcast(out, count, type, rd.leader, rd.comm);
}

int pop_spare(qvmp_comm *h) { return h->spare_cids[--h->spare_count]; }
void push_spare(qvmp_comm *h, int cid) { h->spare_cids[h->spare_count++] = cid; }

// An agreement in flight in this process, from its first round to its end.
struct Claim {
    int key;
    Claim *next;
};
Claim *claims = nullptr;            // every agreement in flight here
const Claim *map_holder = nullptr;  // the one that holds the map and counter

// Chooser: whether c may take the map now, being free and c first in line.
bool may_take(const Claim *c) {
    if (map_holder) return false;
    for (const Claim *o = claims; o; o = o->next)
        if (o->key < c->key) return false;
    return true;
}

// One agreement's place in line, given up whatever way the agreement ends.
class Place {
  public:
    explicit Place(int key) : c_{key, claims} { claims = &c_; }
    ~Place() {
        drop();
        for (Claim **p = &claims; *p; p = &(*p)->next)
            if (*p == &c_) {
                *p = c_.next;
                break;
            }
    }
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;
    bool take() {
        if (may_take(&c_)) map_holder = &c_;
        return holds();
    }
    bool holds() const { return map_holder == &c_; }
    void drop() {
        if (holds()) map_holder = nullptr;
    }

  private:
    Claim c_;
};

// The key that orders an agreement: the context id of a communicator that
// every member of the agreement shares (the intercommunicator when the
// agreement runs across one), else that of the members' own communicator.
int claim_key(const qvmp_comm *comm, int leader, const qvmp_comm *peer, int mode) {
    return (mode == 0 && leader >= 0 && peer) ? peer->cid : comm->cid;
}

} // namespace

int qvmp_cid_ceiling(void) { return qvmp_cid_limited ? 0x7ff0 : 0x100000; }

int qvmp_cid_collect(const unsigned map[32], int out[21]) {
    int n = 0;
    for (int byte = 0; byte < kMapBytes && n < 14; byte++) {
        unsigned bits = (map[byte / 4] >> (8 * (byte % 4))) & 0xffu;
        if (bits == 0xffu) continue;
        for (int bit = 0; bit < 8; bit++)
            if (!(bits & (1u << bit))) out[n++] = 8 * byte + bit;
    }
    return n;
}

extern "C" {

void qvmp_cid_recount(void) {
    int top = -1;
    for (qvmp_comm *c = qvmp_comm_list; c; c = c->next) {
        if (c->cid > top) top = c->cid;
        for (int i = 0; i < c->spare_count; i++)
            if (c->spare_cids[i] > top) top = c->spare_cids[i];
    }
    qvmp_cid_next = top + 1 < QVMP_CID_MAP_BITS ? QVMP_CID_MAP_BITS : top + 1;
}

int qvmp_cid_alloc(qvmp_comm *comm, int leader, qvmp_comm *peer, int remote_leader, int tag,
                   int mode, int two, int sock, int *cids, int *count) {
    if (mode < 0) qvmp_bug("qvmp_cid_alloc(): wrong calling syntax");
    const int k = two ? 2 : 1;
    qvmp_comm *holder = (mode == 0 && peer) ? peer : comm;
    // a holder's count comes from its own record; never trust it beyond the array
    if (holder->spare_count < 0 || holder->spare_count > kSpares) holder->spare_count = 0;

    // Spares: every member holds the same ones and takes the same ones.
    bool one_spare_left = false;
    if (mode == 0) {
        if (k == 1 && holder->spare_count >= 1) {
            cids[0] = pop_spare(holder);
            *count = 1;
            return 0;
        }
        if (k == 2 && holder->spare_count >= 2) {
            cids[1] = pop_spare(holder);
            cids[0] = pop_spare(holder);
            *count = 2;
            return 0;
        }
        one_spare_left = k == 2 && holder->spare_count == 1;
    }

    const Road rd{comm, leader, peer, remote_leader, tag, sock};
    // Rounds until every member held its process's map in the same round;
    // the map and the counter stay this agreement's until it returns.  With
    // another job's leader on a socket, whose side expects the bare map once,
    // this side's members hold their maps first and the leaders then cross
    // the combined map alone.
    Place place(claim_key(comm, leader, peer, mode));
    const Road members = sock != 0 ? Road{comm, -1, nullptr, -1, 0, 0} : rd;
    unsigned combined[kRoundWords];
    for (;;) {
        unsigned mine[kRoundWords];
        const bool held = place.take();
        for (int i = 0; i < kMapWords; i++) mine[i] = held ? qvmp_cid_map[i] : ~0u;
        mine[kLackWord] = held ? 0u : 1u;
        if (int rc = agree(members, mine, combined, kRoundWords, MPI_UNSIGNED, MPI_BOR)) return rc;
        if (combined[kLackWord] == 0) break;
        place.drop();
        qvmp_mt_yield(1);
    }
    if (sock != 0) {
        unsigned ours[kMapWords];
        for (int i = 0; i < kMapWords; i++) ours[i] = combined[i];
        if (int rc = agree(rd, ours, combined, kMapWords, MPI_UNSIGNED, MPI_BOR)) return rc;
    }

    int freeids[21];
    int nfree = qvmp_cid_collect(combined, freeids);
    if (nfree >= k) {
        int used = 0, n = 0;
        for (; used < k + kSpares && used < nfree; used++) {
            cids[n++] = freeids[used];
            qvmp_cid_mark(freeids[used]);
        }
        while (used < nfree && holder->spare_count < kSpares) {
            push_spare(holder, freeids[used]);
            qvmp_cid_mark(freeids[used++]);
        }
        *count = n;
        return 0;
    }
    if (k == 2 && nfree == 1 && one_spare_left) {
        cids[0] = freeids[0];
        qvmp_cid_mark(freeids[0]);
        cids[1] = pop_spare(holder);
        *count = 2;
        return 0;
    }

    // Counter: the largest of every member's next id.
    bool recounted = false;
    int e = 0;
    for (;;) {
        unsigned next = static_cast<unsigned>(qvmp_cid_next), agreed = 0;
        if (int rc = agree(rd, &next, &agreed, 1, MPI_INT, MPI_MAX)) return rc;
        e = static_cast<int>(agreed);
        if (e <= qvmp_cid_ceiling() || recounted) break;
        qvmp_cid_recount();
        recounted = true;
    }
    if (e > qvmp_cid_ceiling()) qvmp_bug("All available cid's have been allocated\n");
    // ids below 1024 belong to the bitmap; every member clamps alike
    if (e < QVMP_CID_MAP_BITS) e = QVMP_CID_MAP_BITS;
    int n = 0, id = e;
    for (; n < k + kSpares; n++) cids[n] = id++;
    while (holder->spare_count < kSpares) push_spare(holder, id++);
    qvmp_cid_next = id;
    *count = n;
    return 0;
}

} // extern "C"
