// The built-in alltoall machinery: blocks within a host through the
// collective areas, small blocks between hosts aggregated per host pair by
// the hosts' lowest ranks, large blocks by persistent requests started in
// staggered windows; and the alltoallw ring with its in-place form.
//
// Alltoall layout of a collective area for n members and slot size S:
//   [0, 8n)            packed size of the block received from each rank (int64)
//   [8n, 16n)          packed size of the block sent to each rank (int64)
//   [16n + S j, +S)    slot j: the block for rank j; after aggregation, the
//                      block from rank j
// The tables and slots are valid only between the call's host barriers.
#include "qvmp/alloc.h"
#include "qvmp/coll_pt2pt.h"
#include "qvmp/coll_shm.h"
#include "qvmp/coll_shm_util.h"
#include "qvmp/errors.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/pack.h"
#include "qvmp/startup/proc.h"
#include "qvmp_codes.h"

#include <cstdint>
#include <cstring>

extern "C" {
extern int qvmp_a2a_sends, qvmp_a2a_recvs;
}

using namespace qvmp::collshm;

namespace qvmp::collshm {
long alltoall_slot_size(int n) {
    if (n < 1 || 16L * n > QVMP_COLLDATA_SIZE) return -1;
    return (QVMP_COLLDATA_SIZE - 16L * n) / n;
}
} // namespace qvmp::collshm

namespace {

struct Alloc {
    void *p = nullptr;
    explicit Alloc(size_t n) : p(QVMP_MALLOC(n ? n : 1)) {}
    ~Alloc() { QVMP_FREE(p); }
    Alloc(const Alloc &) = delete;
    Alloc &operator=(const Alloc &) = delete;
    template <typename T> T *as() const { return static_cast<T *>(p); }
};

// The caller's view of one alltoall call.
struct A2A {
    MPI_Comm comm;
    qvmp_colltopo *t;
    int n, me;
    long S;
    const char *sbuf;
    const long *scounts, *sdispls;
    MPI_Datatype stype;
    char *rbuf;
    const long *rcounts, *rdispls;
    MPI_Datatype rtype;
    int vflag;
    long sext, rext;

    const char *sblock(int j) const {
        return sbuf + (vflag ? sdispls[j] : long(j) * scounts[0]) * sext;
    }
    long scount(int j) const { return vflag ? scounts[j] : scounts[0]; }
    char *rblock(int j) const { return rbuf + (vflag ? rdispls[j] : long(j) * rcounts[0]) * rext; }
    long rcount(int j) const { return vflag ? rcounts[j] : rcounts[0]; }

    bool local(int j) const { return t->tags[j] != QVMP_TAG_REMOTE; }
    // A block travels through the slots when it is not empty and fits the
    // limit, lowered to the single-copy threshold within a host.
    long limit(int j) const {
        return local(j) && qvmp_shmset.p2p_threshold >= 0 && qvmp_shmset.p2p_threshold < S
                   ? qvmp_shmset.p2p_threshold
                   : S;
    }
    bool small(long size, int j) const { return S >= 0 && size != 0 && size <= limit(j); }
    bool by_request(long size, int j) const { return S < 0 ? size > 0 : size > limit(j); }
};

// The exchange as one rank of comm sees it, for the shared-area alltoall roads.
A2A make_a2a(MPI_Comm comm, qvmp_colltopo *t, const void *sendbuf, const long *sendcounts,
             const long *sdispls, MPI_Datatype sendtype, void *recvbuf, const long *recvcounts,
             const long *rdispls, MPI_Datatype recvtype, int vflag) {
    return A2A{comm, t, comm->size, comm->rank, alltoall_slot_size(comm->size),
               static_cast<const char *>(sendbuf), sendcounts, sdispls, sendtype,
               static_cast<char *>(recvbuf), recvcounts, rdispls, recvtype, vflag,
               extent_of(sendtype), extent_of(recvtype)};
}

// The size tables of a member's area.
int64_t table(const char *area, int n, int which, int j) {
    int64_t v;
    std::memcpy(&v, area + 8L * (long(which) * n + j), 8);
    return v;
}
void set_table(char *area, int n, int which, int j, int64_t v) {
    std::memcpy(area + 8L * (long(which) * n + j), &v, 8);
}
enum { RECV_SIZES = 0, SEND_SIZES = 1 };
char *slot(char *area, const A2A &a, int j) { return area + 16L * a.n + a.S * j; }

// The fan steps that make a barrier of the host.
int host_barrier(MPI_Comm comm) {
    if (int rc = qvmp_fanin_sync(comm, QVMP_LEVEL_LOCAL, 0)) return rc;
    if (int rc = qvmp_fanin_sync(comm, QVMP_LEVEL_NODE, 0)) return rc;
    if (int rc = qvmp_fanout_sync(comm, QVMP_LEVEL_NODE, 0, nullptr, 0, MPI_CHAR, 1)) return rc;
    return qvmp_fanout_sync(comm, QVMP_LEVEL_LOCAL, 0, nullptr, 0, MPI_CHAR, 1);
}

// Persistent requests: made[j] receives from j, made[n + j] sends to j;
// live holds those started and not yet finished.  Everything still held is
// freed on the way out.
struct Requests {
    int n;
    MPI_Request *made = nullptr, *live = nullptr;
    explicit Requests(int members) : n(members) {
        made = static_cast<MPI_Request *>(QVMP_MALLOC(sizeof(MPI_Request) * 4 * size_t(n)));
        if (!made) return;
        live = made + 2 * n;
        for (int i = 0; i < 4 * n; i++) made[i] = MPI_REQUEST_NULL;
    }
    ~Requests() {
        if (!made) return;
        for (int i = 0; i < 2 * n; i++) {
            if (made[i] == MPI_REQUEST_NULL) continue;
            if (live[i] != MPI_REQUEST_NULL) TMPI_Cancel(&made[i]);
            TMPI_Request_free(&made[i]);
        }
        QVMP_FREE(made);
    }
    Requests(const Requests &) = delete;
    Requests &operator=(const Requests &) = delete;
    int start(int i) {
        live[i] = made[i];
        return TMPI_Start(&live[i]);
    }
};

} // namespace

extern "C" {

int qvmp_alltoall_smp(const void *sendbuf, const long *sendcounts, const long *sdispls,
                      MPI_Datatype sendtype, void *recvbuf, const long *recvcounts,
                      const long *rdispls, MPI_Datatype recvtype, MPI_Comm comm, int vflag) {
    if (sendbuf == MPI_IN_PLACE) {
        return qvmp_pt2pt_alltoall_inplace_check(sendbuf, sendcounts, sdispls, sendtype, recvbuf,
                                                 recvcounts, rdispls, recvtype, comm, vflag);
    }
    qvmp_colltopo *t = topo_of(comm);
    if (!t && comm->size == 1) {
        const long rext = extent_of(recvtype), sext = extent_of(sendtype);
        return qvmp_sbuf2rbuf(static_cast<const char *>(sendbuf) + (vflag ? sdispls[0] * sext : 0),
                              sendcounts[0], sendtype,
                              static_cast<char *>(recvbuf) + (vflag ? rdispls[0] * rext : 0),
                              recvcounts[0], recvtype);
    }
    if (!t) return QVMP_ERR_INTERN;
    A2A a = make_a2a(comm, t, sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts,
                     rdispls, recvtype, vflag);
    const int n = a.n, me = a.me;
    char *own = area_of(comm, me);
    // without an area of its own a member cannot take part in the slots;
    // every member of a job launched with shared memory has one
    if (!own) a.S = -1;
    if (own)
        if (int rc = claim_area(comm, -1)) return rc;
    const bool aggregator = t->hostranks[t->myhost][0] == me;
    const int tag = routine_tag();

    Alloc sizes(sizeof(long) * 2 * size_t(n));
    if (!sizes.p) return QVMP_ERR_MALLOC;
    long *ssize = sizes.as<long>(), *rsize = ssize + n;
    Requests rq(n);
    if (!rq.made) return QVMP_ERR_MALLOC;
    int made = 0;
    // A size from another member that disagrees with the caller's own is
    // reported after the call's barriers, so that no member is left waiting.
    int late = 0;

    for (int j = 0; j < n; j++) {
        if (j == me) {
            if (int rc = qvmp_sbuf2rbuf(a.sblock(j), a.scount(j), sendtype, a.rblock(j),
                                        a.rcount(j), recvtype))
                return rc;
            ssize[j] = rsize[j] = 0;
            continue;
        }
        if (int rc = pack_size(a.scount(j), sendtype, comm, &ssize[j])) return rc;
        if (int rc = pack_size(a.rcount(j), recvtype, comm, &rsize[j])) return rc;
        if (a.S >= 0) {
            set_table(own, n, RECV_SIZES, j, rsize[j]);
            set_table(own, n, SEND_SIZES, j, ssize[j]);
        }
        if (a.by_request(ssize[j], j)) {
            if (int rc = TMPI_LONG_Send_init(a.sblock(j), a.scount(j), sendtype, j, tag, comm,
                                             &rq.made[n + j]))
                return rc;
            made++;
        } else if (a.small(ssize[j], j) && (a.local(j) || !aggregator)) {
            long pos = 0;
            if (int rc = TMPI_LONG_Pack(a.sblock(j), a.scount(j), sendtype, slot(own, a, j), a.S,
                                        &pos, comm))
                return rc;
        }
        if (a.by_request(rsize[j], j)) {
            if (int rc = TMPI_LONG_Recv_init(a.rblock(j), a.rcount(j), recvtype, j, tag, comm,
                                             &rq.made[j]))
                return rc;
            made++;
        }
    }
    if (a.S >= 0) set_table(own, n, RECV_SIZES, me, 0), set_table(own, n, SEND_SIZES, me, 0);

    full_barrier();
    if (int rc = host_barrier(comm)) return rc;

    // Blocks from the other members of the host, out of their slots.
    const int *mates = t->hostranks[t->myhost];
    const int nmates = t->hostcount[t->myhost];
    for (int i = 0; i < nmates && a.S >= 0; i++) {
        const int f = mates[i];
        if (f == me || f < 0 || f >= n || !a.small(rsize[f], f)) continue;
        const char *area = area_of(comm, f);
        if (!area || table(area, n, SEND_SIZES, me) != rsize[f]) {
            if (!late) late = QVMP_ERR_TRUNCATE;
            continue;
        }
        long pos = 0;
        int rc = TMPI_LONG_Unpack(slot(const_cast<char *>(area), a, me), rsize[f], &pos,
                                  a.rblock(f), a.rcount(f), recvtype, comm);
        if (rc && !late) late = rc;
    }

    // Large blocks: windows of sends to ranks above and receives from ranks
    // below, each completion starting the next in its direction.
    int send_off = 1, recv_off = 1;
    auto next_send = [&]() -> int {
        while (send_off < n) {
            const int j = (me + send_off++) % n;
            if (rq.made[n + j] != MPI_REQUEST_NULL) return rq.start(n + j);
        }
        return 0;
    };
    auto next_recv = [&]() -> int {
        while (recv_off < n) {
            const int j = ((me - recv_off++) % n + n) % n;
            if (rq.made[j] != MPI_REQUEST_NULL) return rq.start(j);
        }
        return 0;
    };
    // Receives first: a send that starts with a receive under way is part of
    // an exchange, which the copy road weighs.
    for (int k = 0; k < qvmp_a2a_recvs; k++)
        if (int rc = next_recv()) return rc;
    for (int k = 0; k < qvmp_a2a_sends; k++)
        if (int rc = next_send()) return rc;
    for (int done = 0; done < made; done++) {
        int idx = MPI_UNDEFINED;
        MPI_Status st;
        if (int rc = TMPI_Waitany(2 * n, rq.live, &idx, &st)) return rc;
        if (idx < 0 || idx >= 2 * n) return QVMP_ERR_INTERN;
        rq.live[idx] = MPI_REQUEST_NULL;
        TMPI_Request_free(&rq.made[idx]);
        if (int rc = idx < n ? next_recv() : next_send()) return rc;
    }

    if (t->cur->host.count > 1 && a.S >= 0) {
        if (aggregator) {
            int rc = qvmp_alltoall_hostagg(comm, sendbuf, sendcounts, sdispls, sendtype, recvbuf,
                                           recvcounts, rdispls, recvtype, tag, vflag);
            if (rc && !late) late = rc;
        }
        full_barrier();
        if (int rc = host_barrier(comm)) return rc;
        if (!aggregator) {
            for (int j = 0; j < n; j++) {
                if (a.local(j) || !a.small(rsize[j], j)) continue;
                long pos = 0;
                int rc = TMPI_LONG_Unpack(slot(own, a, j), rsize[j], &pos, a.rblock(j),
                                          a.rcount(j), recvtype, comm);
                if (rc && !late) late = rc;
            }
        }
    }
    if (int rc = host_barrier(comm)) return rc;
    return late;
}

int qvmp_alltoall_hostagg(MPI_Comm comm, const void *sendbuf, const long *sendcounts,
                          const long *sdispls, MPI_Datatype sendtype, void *recvbuf,
                          const long *recvcounts, const long *rdispls, MPI_Datatype recvtype,
                          int tag, int vflag) {
    qvmp_colltopo *t = topo_of(comm);
    if (!t) return QVMP_ERR_INTERN;
    A2A a = make_a2a(comm, t, sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts,
                     rdispls, recvtype, vflag);
    const int n = a.n, me = a.me, nh = t->nhosts, mine = t->myhost;
    if (a.S < 0) return 0;
    const int *mates = t->hostranks[mine];
    const int nmates = t->hostcount[mine];

    // The members' areas, and the totals exchanged with every other host.
    Alloc areas_a(sizeof(char *) * size_t(nmates));
    Alloc totals_a(sizeof(int64_t) * 2 * size_t(nh));
    Alloc bufs_a(sizeof(char *) * 2 * size_t(nh));
    if (!areas_a.p || !totals_a.p || !bufs_a.p) return QVMP_ERR_MALLOC;
    char **areas = areas_a.as<char *>();
    int64_t *rtotal = totals_a.as<int64_t>(), *stotal = rtotal + nh;
    char **rbufs = bufs_a.as<char *>(), **sbufs = rbufs + nh;
    for (int h = 0; h < 2 * nh; h++) rbufs[h] = nullptr;
    struct FreeAll {
        char **b;
        int n;
        ~FreeAll() {
            for (int i = 0; i < n; i++) QVMP_FREE(b[i]);
        }
    } free_bufs{rbufs, 2 * nh};

    for (int i = 0; i < nmates; i++) {
        areas[i] = area_of(comm, mates[i]);
        if (!areas[i]) return QVMP_ERR_INTERN;
    }
    // Sizes read from the members' tables count only when they describe a
    // slot-sized block; anything else was not placed in a slot.
    auto slot_size = [&](int64_t v) { return v > 0 && v <= a.S ? v : 0; };
    bool any = false;
    for (int h = 0; h < nh; h++) {
        rtotal[h] = stotal[h] = 0;
        if (h == mine) continue;
        for (int i = 0; i < nmates; i++) {
            for (int k = 0; k < t->hostcount[h]; k++) {
                const int x = t->hostranks[h][k];
                rtotal[h] += slot_size(table(areas[i], n, RECV_SIZES, x));
                stotal[h] += slot_size(table(areas[i], n, SEND_SIZES, x));
            }
        }
        if (rtotal[h] > 0 && !(rbufs[h] = static_cast<char *>(QVMP_MALLOC(size_t(rtotal[h])))))
            return QVMP_ERR_MALLOC;
        if (stotal[h] > 0 && !(sbufs[h] = static_cast<char *>(QVMP_MALLOC(size_t(stotal[h])))))
            return QVMP_ERR_MALLOC;
        any = any || rtotal[h] > 0 || stotal[h] > 0;
    }
    if (!any) return 0;

    // Pack: for each member of this host, its blocks for each member of h.
    for (int h = 0; h < nh; h++) {
        if (h == mine || stotal[h] == 0) continue;
        long pos = 0;
        for (int i = 0; i < nmates; i++) {
            for (int k = 0; k < t->hostcount[h]; k++) {
                const int y = t->hostranks[h][k];
                const int64_t size = slot_size(table(areas[i], n, SEND_SIZES, y));
                if (size == 0) continue;
                if (mates[i] == me) {
                    long at = pos;
                    if (int rc = TMPI_LONG_Pack(a.sblock(y), a.scount(y), sendtype, sbufs[h],
                                                stotal[h], &at, comm))
                        return rc;
                    if (at - pos != size) return QVMP_ERR_INTERN;
                } else {
                    std::memcpy(sbufs[h] + pos, slot(areas[i], a, y), size_t(size));
                }
                pos += size;
            }
        }
    }

    // One message each way per host pair, between the aggregators.
    {
        Alloc req_a(sizeof(MPI_Request) * 2 * size_t(nh));
        Alloc st_a(sizeof(MPI_Status) * 2 * size_t(nh));
        if (!req_a.p || !st_a.p) return QVMP_ERR_MALLOC;
        MPI_Request *req = req_a.as<MPI_Request>();
        int nreq = 0;
        struct FreeReq {
            MPI_Request *r;
            int *n;
            ~FreeReq() { free_requests(r, *n); }
        } free_req{req, &nreq};
        for (int h = 0; h < nh; h++) {
            if (h == mine) continue;
            const int peer = t->hostranks[h][0];
            if (stotal[h] > 0) {
                if (int rc = TMPI_LONG_Send_init(sbufs[h], stotal[h], MPI_PACKED, peer, tag, comm,
                                                 &req[nreq]))
                    return rc;
                nreq++;
            }
            if (rtotal[h] > 0) {
                if (int rc = TMPI_LONG_Recv_init(rbufs[h], rtotal[h], MPI_PACKED, peer, tag, comm,
                                                 &req[nreq]))
                    return rc;
                nreq++;
            }
        }
        if (nreq > 0) {
            HostSpin spin(true);
            if (int rc = TMPI_Startall(nreq, req)) return rc;
            if (int rc = TMPI_Waitall(nreq, req, st_a.as<MPI_Status>())) return rc;
        }
    }

    // Unpack: for each member x of h, its blocks for each member of this
    // host, into the caller's receive buffer or the member's slot x.
    for (int h = 0; h < nh; h++) {
        if (h == mine || rtotal[h] == 0) continue;
        long pos = 0;
        for (int k = 0; k < t->hostcount[h]; k++) {
            const int x = t->hostranks[h][k];
            for (int i = 0; i < nmates; i++) {
                const int64_t size = slot_size(table(areas[i], n, RECV_SIZES, x));
                if (size == 0) continue;
                if (pos + size > rtotal[h]) return QVMP_ERR_INTERN;
                if (mates[i] == me) {
                    long at = pos;
                    if (int rc = TMPI_LONG_Unpack(rbufs[h], rtotal[h], &at, a.rblock(x),
                                                  a.rcount(x), recvtype, comm))
                        return rc;
                } else {
                    std::memcpy(slot(areas[i], a, x), rbufs[h] + pos, size_t(size));
                }
                pos += size;
            }
        }
    }
    return 0;
}

int qvmp_alltoallw_ring(const void *sendbuf, const long *sendcounts, const long *sdispls,
                        const MPI_Datatype *sendtypes, void *recvbuf, const long *recvcounts,
                        const long *rdispls, const MPI_Datatype *recvtypes, MPI_Comm comm) {
    if (sendbuf == MPI_IN_PLACE)
        return qvmp_alltoallw_inplace(comm, recvbuf, recvcounts, rdispls, recvtypes);
    const int n = comm->size, me = comm->rank, tag = routine_tag();
    const char *sb = static_cast<const char *>(sendbuf);
    char *rb = static_cast<char *>(recvbuf);
    if (int rc = qvmp_sbuf2rbuf(sb + sdispls[me], sendcounts[me], sendtypes[me], rb + rdispls[me],
                                recvcounts[me], recvtypes[me]))
        return rc;
    for (int i = 1; i < n; i++) {
        const int left = ((me - i) % n + n) % n, right = (me + i) % n;
        MPI_Request r = MPI_REQUEST_NULL;
        if (int rc = TMPI_LONG_Irecv(rb + rdispls[left], recvcounts[left], recvtypes[left], left,
                                     tag, comm, &r))
            return rc;
        int rc = TMPI_LONG_Send(sb + sdispls[right], sendcounts[right], sendtypes[right], right,
                                tag, comm);
        MPI_Status st;
        if (rc == 0) rc = TMPI_Wait(&r, &st);
        if (rc != 0) {
            if (r != MPI_REQUEST_NULL) {
                if (qvmp_hamode) TMPI_Cancel(&r);
                TMPI_Request_free(&r);
            }
            return rc;
        }
    }
    return 0;
}

int qvmp_alltoallw_inplace(MPI_Comm comm, void *buffer, const long *counts, const long *displs,
                           const MPI_Datatype *types) {
    const int n = comm->size, me = comm->rank, tag = routine_tag();
    char *buf = static_cast<char *>(buffer);
    long most = 0;
    for (int j = 0; j < n; j++) {
        if (j == me) continue;
        long p = 0;
        if (int rc = pack_size(counts[j], types[j], comm, &p)) return rc;
        if (p > most) most = p;
    }
    Alloc regions_a(4 * size_t(most));
    if (!regions_a.p) return QVMP_ERR_NO_MEM;
    if (n == 1) return 0;
    char *region[4];
    for (int i = 0; i < 4; i++) region[i] = regions_a.as<char>() + long(i) * most;

    // Copies a block out of the buffer; the size of its packed form.
    auto stage = [&](int j, char *into, long *size) -> int {
        *size = 0;
        if (contig(types[j])) {
            *size = counts[j] * types[j]->dt_size;
            if (*size > 0) std::memcpy(into, buf + displs[j], size_t(*size));
            return 0;
        }
        return TMPI_LONG_Pack(buf + displs[j], counts[j], types[j], into, most, size, comm);
    };
    int left = (me - 1 + n) % n, right = (me + 1) % n;
    for (int served = 0; served < n - 1; served += 2) {
        const bool two = right != left;
        const int peers[2] = {left, right};
        MPI_Request r[4] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL, MPI_REQUEST_NULL, MPI_REQUEST_NULL};
        int nr = 0, rc = 0;
        long out[2] = {0, 0};
        for (int s = 0; s < (two ? 2 : 1) && rc == 0; s++) {
            const int j = peers[s];
            char *send_region = region[2 * s], *recv_region = region[2 * s + 1];
            rc = stage(j, send_region, &out[s]);
            if (rc) break;
            if (contig(types[j]))
                rc = TMPI_LONG_Irecv(buf + displs[j], counts[j], types[j], j, tag, comm, &r[nr]);
            else
                rc = TMPI_LONG_Irecv(recv_region, most, MPI_PACKED, j, tag, comm, &r[nr]);
            if (rc) break;
            nr++;
            rc = TMPI_LONG_Isend(send_region, out[s], MPI_PACKED, j, tag, comm, &r[nr]);
            if (rc) break;
            nr++;
        }
        MPI_Status st[4];
        if (rc == 0) rc = TMPI_Waitall(nr, r, st);
        if (rc != 0) {
            for (int i = 0; i < nr; i++) {
                if (r[i] == MPI_REQUEST_NULL) continue;
                if (qvmp_hamode) TMPI_Cancel(&r[i]);
                TMPI_Request_free(&r[i]);
            }
            return rc;
        }
        for (int s = 0; s < (two ? 2 : 1); s++) {
            const int j = peers[s];
            if (contig(types[j])) continue;
            long pos = 0, size = 0;
            if (int e = pack_size(counts[j], types[j], comm, &size)) return e;
            if (int e = TMPI_LONG_Unpack(region[2 * s + 1], size, &pos, buf + displs[j], counts[j],
                                         types[j], comm))
                return e;
        }
        left = (left - 1 + n) % n;
        right = (right + 1) % n;
    }
    return 0;
}

} // extern "C"
