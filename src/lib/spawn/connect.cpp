// MPI_Comm_accept and MPI_Comm_connect: the intercommunicator of two groups
// whose roots met at a port, the group of remote processes built from the
// other root's description, and the TCP connections from every local process
// to every remote one.
#include "qvmp/envreg.h"
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/config.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/comm_build.h"
#include "qvmp/comm_setup.h"
#include "qvmp/dynproc.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/lockdown.h"
#include "qvmp/mt.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/tcp/sock.h"
#include "qvmp/tcp/sockutil.h"
#include "qvmp/state.h"
#include "qvmp/startup/world.h"
#include "qvmp/req/transport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace {

using qvmp::tcp::wait_readable;

using qvmp::kPeerEntryWords;
using qvmp::kPeerHeaderBytes;

// Orders the roots of a connect and an accept of one process (which the
// ordering refuses anyway) and keeps the context-id agreements of two
// concurrent pairs apart.
std::mutex intercomm_lock;

// Seconds a root waits for the other root's single-word steps.
constexpr int kStepSeconds = 60;

// The size of the local communicator of the connect or accept in progress
// on this thread (0 outside one): the device connections of the two sides
// are visited in an order that both sides derive from both sizes.
thread_local int connecting_local_size = 0;

const int32_t *entry_of(const void *desc, int i) {
    return reinterpret_cast<const int32_t *>(static_cast<const char *>(desc) + kPeerHeaderBytes) +
           size_t(kPeerEntryWords) * size_t(i);
}

int64_t pid_of(const int32_t *e) {
    return int64_t((uint64_t(uint32_t(e[13])) << 32) | uint32_t(e[12]));
}

// The two roots agree who goes first: the smaller process id, or for equal
// ids the greater address.  Equal identities cannot be ordered.
int order_roots(int sock, const void *remote, bool &locked) {
    const int32_t *e = entry_of(remote, static_cast<const int32_t *>(remote)[0]);
    const int64_t theirs = pid_of(e), mine = qvmp_myproc->pid;
    bool first;
    if (mine != theirs) {
        first = mine < theirs;
    } else {
        int c = std::memcmp(qvmp_myproc->addr, e + 14, 16);
        if (c == 0) {
            qvmp_printf("Cannot distiguish accepting process from connecting process.  Note that  "
                        "connect/accept between threads is not currently supported");
            return QVMP_ERR_INTERN;
        }
        first = c > 0;
    }
    int32_t word = 0;
    if (first) {
        intercomm_lock.lock();
        locked = true;
        if (qvmp::dyn::send_full(sock, &word, 4) != 4) {
            qvmp_printf("Cannot send lockdown to %d: %s", sock, std::strerror(errno));
            return QVMP_ERR_INTERN;
        }
        return 0;
    }
    long n;
    {
        qvmp::mt::OutsideWait out;
        n = qvmp::dyn::recv_full(sock, &word, 4, kStepSeconds);
    }
    if (n != 4) {
        qvmp_printf("Cannot recv lockdown from %d: %s", sock, n < 0 ? std::strerror(errno) : "closed");
        return QVMP_ERR_INTERN;
    }
    intercomm_lock.lock();
    locked = true;
    // The word is a mark of the step, always 0: anything else is a broken
    // stream, never a code to hand on.
    if (word != 0) {
        qvmp_printf("Invalid lockdown word from %d: %d", sock, word);
        return QVMP_ERR_INTERN;
    }
    return 0;
}

// A fresh entry for a process of another job, from its description.
void reset_entry(qvmp_proc *p, const int32_t *e) {
    qvmp_world *w = p->world;
    const int32_t rank = p->rank, ref = p->refcount;
    const uint32_t flags = p->flags & ~(QVMP_PROC_DEAD | QVMP_PROC_CONNECTED);
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->world = w;
    p->rank = rank;
    p->refcount = ref;
    p->flags = flags;
    p->rdma_bytes[0] = p->rdma_bytes[1] = 1;
    p->sock = -1;
    p->nenv = -1;
    p->port = e[6];
    p->hostid = e[7];
    p->shmdomain = e[9];
    p->hosttag = e[8];
    p->locality = e[10];
    p->icbits = e[11];
    p->pid = pid_of(e);
    std::memcpy(p->addr, e + 14, 16);
}

// Files a connected stream on an entry (qvmp_sock_file); -1 after a message.
int file_stream(qvmp_proc *p, int fd) {
    if (qvmp_sock_file(p, fd) == 0) return 0;
    qvmp_printf("malloc failed");
    return -1;
}

int position_of(const qvmp_group *g, const qvmp_proc *p) {
    for (int i = 0; i < g->size; i++)
        if (g->procs[i] == p) return i;
    return -1;
}

// The existence agreement of the two roots: whether each already knows the
// other's root as a connected process.  Both must say the same.
int agree_existence(int side, int sock, bool known) {
    unsigned char mine = known ? 1 : 0, theirs = 0;
    bool ok = side ? qvmp::dyn::send_full(sock, &mine, 1) == 1 &&
                         qvmp::dyn::recv_full(sock, &theirs, 1, kStepSeconds) == 1
                   : qvmp::dyn::recv_full(sock, &theirs, 1, kStepSeconds) == 1 &&
                         qvmp::dyn::send_full(sock, &mine, 1) == 1;
    if (!ok) {
        qvmp_printf("Active side failed to exchange existence agreement");
        return -1;
    }
    if (theirs != mine) {
        qvmp_printf("the two roots disagree on their existing connection (%d, %d)", mine, theirs);
        return -1;
    }
    return 0;
}

// VXMP_LOCAL_OFFWORLD=tcp (in any case) keeps the processes of other jobs
// on this host on TCP.
bool offworld_tcp() {
    static const bool forced = [] {
        const char *v = qvmp::env::text(qvmp::env::Var::VXMP_LOCAL_OFFWORLD);
        return v && strcasecmp(v, "tcp") == 0;
    }();
    return forced;
}

// Whether this process would reach p through the device: a device that can
// connect single processes is loaded and both interconnect words name the
// same device.  Both sides judge alike; agree_device then settles what only
// one side knows.
bool device_candidate(const qvmp_proc *p) {
    const qvmp_rdma_record &rd = qvmp_rdma_globals;
    const int32_t mine = qvmp_myproc->icbits;
    const int32_t devices = int32_t(qvmp::ctl::IC_DEVICE_MASK);
    return rd.inuse && rd.can_connect && mine != 0 && ((mine ^ p->icbits) & devices) == 0;
}

// Both sides of a pair say whether they want the device, on which fabric
// and with which slot layout (mode, envelopes per peer, slot size); the
// device is used only when both want it on one fabric with the same
// layout, since a side that went to TCP alone would read the other's
// device exchange as messages, and queue pairs of two fabrics would name
// unrelated processes.  1 device, 0 TCP, -1 when the stream failed.
int agree_device(qvmp_proc *p) {
    const qvmp_rdma_record &rd = qvmp_rdma_globals;
    const bool forced = offworld_tcp() && (p->flags & QVMP_PROC_SAMEHOST);
    const uint64_t fabric = qvmp_rdma_fabric_tag();
    const int32_t mine[6] = {forced ? 0 : 1, rd.mode, rd.nenvelope, rd.slotsize, int32_t(uint32_t(fabric)),
                             int32_t(uint32_t(fabric >> 32))};
    int32_t theirs[6] = {};
    if (qvmp_sock_exchange(p, mine, int(sizeof mine), theirs, int(sizeof theirs)) != 0) {
        qvmp_printf("Cannot agree on the connection to rank %d of another job", p->rank);
        return -1;
    }
    return mine[0] == 1 && theirs[0] == 1 && std::memcmp(mine + 1, theirs + 1, 5 * 4) == 0 ? 1 : 0;
}

int create_intercomm_impl(int side, const char *port, MPI_Info info, int root, qvmp_comm *comm,
                          MPI_Comm *out, bool outermost) {
    const bool am_root = comm->rank == root;
    int err = 0;
    void *remote = nullptr;
    int rlen = 0, sock = -1;
    bool locked = false;
    if (am_root) {
        void *own = nullptr;
        int ownlen = 0;
        err = qvmp_peerinfo_make(root, comm, &own, &ownlen);
        if (err == 0) {
            err = side ? qvmp_port_connect(port, own, ownlen, &remote, &rlen, &sock)
                       : qvmp_port_accept(port, own, ownlen, MPI_INFO_NULL, &remote, &rlen, &sock);
            QVMP_FREE(own);
        }
        if (err == 0) err = order_roots(sock, remote, locked);
    }
    auto unlock = [&] {
        if (locked) intercomm_lock.unlock();
        locked = false;
    };
    auto root_drop = [&] {
        unlock();
        QVMP_FREE(remote);
        remote = nullptr;
        if (sock >= 0) close(sock);
        sock = -1;
    };
    if (outermost && qvmp_mtmix) {
        if (int rc = qvmp_lockdown(comm)) {
            root_drop();
            return rc;
        }
    }
    // Every root-side failure reaches every member through the error word.
    int rc = TMPI_Bcast(&err, 1, MPI_INT, root, comm);
    if (rc == 0 && err != 0) rc = err;
    if (rc == 0) rc = TMPI_Bcast(&rlen, 1, MPI_INT, root, comm);
    if (rc == 0 && !am_root) {
        if (rlen < kPeerHeaderBytes) rc = QVMP_ERR_PEER_EXITED;
        else if (!(remote = QVMP_MALLOC(size_t(rlen)))) rc = QVMP_ERR_MALLOC;
    }
    if (rc == 0) rc = TMPI_Bcast(remote, rlen, MPI_CHAR, root, comm);
    if (rc == 0) rc = qvmp::dyn::remote_desc_check(remote, rlen);
    if (rc != 0) {
        root_drop();
        QVMP_FREE(remote);
        return rc;
    }

    int cids[8], ncids = 0;
    rc = qvmp_cid_alloc(comm, root, nullptr, -1, side, 2, 1, am_root ? sock : 1, cids, &ncids);
    unlock();
    if (rc == 0 && ncids < 2) rc = QVMP_ERR_INTERN;
    if (rc != 0) {
        root_drop();
        QVMP_FREE(remote);
        return rc;
    }
    const int32_t *head = static_cast<const int32_t *>(remote);
    qvmp_group *g = nullptr;
    connecting_local_size = comm->size;
    rc = qvmp_create_remote_group(side, info, comm->rank, am_root ? sock : -1, head[0], head[1],
                                  entry_of(remote, 0), &g);
    connecting_local_size = 0;
    sock = -1; // the group took it, or closed it
    QVMP_FREE(remote);
    if (rc != 0) {
        qvmp::cids_release(cids, ncids);
        return rc;
    }
    const int flags = QVMP_COMM_INTER | QVMP_COMM_USER | (side ? QVMP_COMM_SIDE_HIGH : QVMP_COMM_SIDE_LOW);
    qvmp_comm *c = qvmp::comm_record_new(comm, flags, &rc);
    if (!c) {
        qvmp_freegroup(g);
        qvmp::cids_release(cids, ncids);
        return rc;
    }
    comm->group->ref_count++;
    return qvmp::comm_complete(c, comm->group, g, cids, ncids, qvmp_current_routine, out);
}

int entry_checks(const char *port, int root, qvmp_comm *comm, MPI_Comm *out) {
    if (!qvmp_checkerr) return qvmp_check_comm(comm);
    if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(comm)) return bad;
    if (comm->flags & QVMP_COMM_INTER) return QVMP_ERR_COMM_INTER;
    if (root < 0 || root >= comm->size) return QVMP_ERR_ROOT;
    if (!out) return QVMP_ERR_ARG_NULL;
    if (comm->rank == root && (!port || strnlen(port, 64) >= 64)) return QVMP_ERR_PORT;
    return 0;
}

int accept_or_connect(int code, int side, const char *port, MPI_Info info, int root, MPI_Comm comm,
                      MPI_Comm *out) {
    qvmp::ImplFrame f(code);
    int rc = entry_checks(port, root, comm, out);
    if (rc == 0 && (root < 0 || root >= comm->size)) rc = QVMP_ERR_ROOT;
    if (rc != 0) return f.leave(rc == QVMP_ERR_COMM_NULL ? nullptr : comm, rc);
    *out = MPI_COMM_NULL;
    qvmp_current_comm = comm;
    rc = qvmp_create_intercomm(side, port, info, root, comm, out);
    return f.leave(comm, rc);
}

} // namespace

namespace qvmp::dyn {

int visit_order(int side, int rank, int i, int m) {
    return side ? (rank + i) % m : (m + rank % m - i % m) % m;
}

} // namespace qvmp::dyn

extern "C" {

// The description of a communicator for another job: its header and one
// entry per member; word 11 of an entry is the member's interconnect word,
// by which the other job decides whether the device reaches it.
int qvmp_peerinfo_make(int leader, qvmp_comm *comm, void **buf, int *len) {
    const int n = comm->size;
    const size_t bytes = size_t(kPeerHeaderBytes) + size_t(qvmp::kPeerEntryBytes) * size_t(n);
    auto *w = static_cast<int32_t *>(QVMP_CALLOC(1, bytes));
    if (!w) return QVMP_ERR_MALLOC;
    w[0] = leader;
    w[1] = n;
    w[2] = 0;
    for (int i = 0; i < n; i++) {
        int32_t *e = w + 3 + kPeerEntryWords * i;
        const qvmp_proc *p = comm->procs[i];
        if (!p) continue;
        if (p->world) {
            for (int k = 0; k < 4; k++) e[k] = p->world->key[k];
            e[4] = p->world->nprocs;
        }
        e[5] = p->rank;
        e[6] = p->port;
        e[7] = p->hostid;
        e[8] = p->hosttag;
        e[9] = p->shmdomain;
        e[10] = p->locality;
        e[11] = p->icbits;
        e[12] = int32_t(uint64_t(p->pid) & 0xffffffffu);
        e[13] = int32_t(uint64_t(p->pid) >> 32);
        std::memcpy(e + 14, p->addr, 16);
    }
    *buf = w;
    *len = int(bytes);
    return 0;
}

int qvmp_create_intercomm(int side, const char *port, MPI_Info info, int root, qvmp_comm *comm,
                          MPI_Comm *out) {
    const bool outermost = qvmp_current_routine == MPI_COMM_ACCEPT_CODE ||
                           qvmp_current_routine == MPI_COMM_CONNECT_CODE;
    return create_intercomm_impl(side, port, info, root, comm, out, outermost);
}

int qvmp_create_remote_group(int side, void *info, int rank, int sock, int leader, int count,
                             const int *records, qvmp_group **out) {
    auto close_sock = [&] {
        if (sock >= 0) close(sock);
        sock = -1;
    };
    if (count < 1 || count > qvmp::dyn::kMaxRemote || leader < 0 || leader >= count) {
        close_sock();
        return QVMP_ERR_PEER_EXITED;
    }
    // Every entry names a world rank inside its world before anything is
    // made from it.
    for (int i = 0; i < count; i++) {
        const int32_t *e = records + size_t(kPeerEntryWords) * size_t(i);
        if (e[4] < 1 || e[4] > qvmp::dyn::kMaxRemote || e[5] < 0 || e[5] >= e[4]) {
            qvmp_printf("peer description names rank %d of a world of %d", e[5], e[4]);
            close_sock();
            return QVMP_ERR_PEER_EXITED;
        }
    }
    qvmp_group *g = qvmp_creategroup(count);
    if (!g) {
        qvmp_printf("qvmp_creategroup() failed");
        close_sock();
        return QVMP_ERR_MALLOC;
    }
    g->size = 0;
    auto fail = [&](int rc) {
        close_sock();
        qvmp_freegroup(g);
        return rc;
    };
    if (sock >= 0) {
        const int32_t *e = records + size_t(kPeerEntryWords) * size_t(leader);
        qvmp_proc *p = qvmp_world_findproc(e[0], e[1], e[2], e[3], e[4], e[5], e[12], e[13]);
        if (agree_existence(side, sock, qvmp::link::connected(p)) != 0)
            return fail(QVMP_ERR_INTERN);
    }
    for (int i = 0; i < count; i++) {
        const int32_t *e = records + size_t(kPeerEntryWords) * size_t(i);
        qvmp_proc *p = qvmp_world_findproc(e[0], e[1], e[2], e[3], e[4], e[5], e[12], e[13]);
        if (!p) {
            qvmp_world *w = qvmp_create_world(e[0], e[1], e[2], e[3], e[4]);
            if (!w) {
                qvmp_printf("qvmp_create_world() failed");
                return fail(QVMP_ERR_MALLOC);
            }
            p = &w->entries[e[5]];
        }
        if (!qvmp::link::connected(p) && p->sock < 0) {
            reset_entry(p, e);
            if (i == leader && sock >= 0) {
                if (file_stream(p, sock) != 0) return fail(QVMP_ERR_MALLOC);
                sock = -1;
            }
        }
        g->procs[i] = p;
        g->world_ranks[i] = p->rank;
        g->size = i + 1;
        qvmp_proc_group_hold(p);
        if (!qvmp::link::connected(p)) {
            if (side) p->flags |= QVMP_PROC_ACTIVE;
            else p->flags &= ~QVMP_PROC_ACTIVE;
        }
    }
    g->rank = MPI_UNDEFINED;
    close_sock(); // a handshake socket no entry took
    if (int rc = qvmp_connect_procs(side, static_cast<MPI_Info>(info), rank, g)) {
        qvmp_freegroup(g);
        return rc;
    }
    *out = g;
    return 0;
}

int qvmp_connect_procs(int side, MPI_Info, int rank, qvmp_group *g) {
    const int n = g->size;
    for (int i = 0; i < n; i++) {
        int idx = side ? (rank + i) % n : (n + rank - (i % n)) % n;
        qvmp_proc *p = g->procs[idx];
        // An accept takes whichever remote process connects next: accept
        // until this member has its stream.
        while (!qvmp::link::connected(p) && p->sock < 0)
            if (qvmp_sockconnect_proc(p, rank, g) != 0) return QVMP_ERR_INTERN;
    }
    // The device connections talk over each pair's stream, one pair at a
    // time: both sides visit their pairs in one order (qvmp::dyn::visit_order).
    const int local = connecting_local_size > 0 ? connecting_local_size : n;
    const int m = local > n ? local : n;
    for (int i = 0; i < m; i++) {
        const int idx = qvmp::dyn::visit_order(side, rank, i, m);
        if (idx >= n) continue;
        qvmp_proc *p = g->procs[idx];
        if (qvmp::link::connected(p)) continue;
        if (p->sock < 0) return QVMP_ERR_INTERN;
        if (std::memcmp(p->addr, qvmp_myproc->addr, 16) == 0) p->flags |= QVMP_PROC_SAMEHOST;
        int how = 0;
        if (device_candidate(p)) {
            how = agree_device(p);
            if (how < 0) return QVMP_ERR_INTERN;
        }
        if (int rc = qvmp_transport_attach(p, how == 1)) return rc;
        if (p->world) p->world->nlive++;
    }
    return 0;
}

int qvmp_sockconnect_proc(qvmp_proc *p, int rank, qvmp_group *g) {
    const int n = g->size;
    const int bound = n * (qvmp_accept_factor > 0 ? qvmp_accept_factor : 10);
    const int32_t myid[2] = {rank, int32_t(uint64_t(qvmp_myproc->pid) & 0xffffffffu)};
    if (p->flags & QVMP_PROC_ACTIVE) {
        int fd = qvmp_mkcltsock_bind0(qvmp_proc_ipv4(qvmp_myproc), qvmp_proc_ipv4(p), p->port, 1);
        if (fd < 0) {
            qvmp_printf("Cannot make new connect: %s", std::strerror(errno));
            return -1;
        }
        if (qvmp_setnodelay(fd) != 0) {
            qvmp_printf("qvmp_setnodelay failed: %s", std::strerror(errno));
            close(fd);
            return -1;
        }
        int32_t id[2] = {0, 0};
        if (qvmp::dyn::send_full(fd, myid, 8) != 8) {
            qvmp_printf("Cannot send id to %d: %s", p->rank, std::strerror(errno));
            close(fd);
            return -1;
        }
        if (!wait_readable(fd, bound) || qvmp::dyn::recv_full(fd, id, 8, bound) != 8) {
            qvmp_printf("Cannot receive id from %d: %s", p->rank, std::strerror(errno));
            close(fd);
            return -1;
        }
        if (id[0] != position_of(g, p)) {
            qvmp_printf("Invalid accept rank: %d", id[0]);
            close(fd);
            return -1;
        }
        if (id[1] != int32_t(uint64_t(p->pid) & 0xffffffffu)) {
            qvmp_printf("Invalid accept pid: %d", id[1]);
            close(fd);
            return -1;
        }
        if (file_stream(p, fd) != 0) {
            close(fd);
            return -1;
        }
        return 0;
    }
    // Accept side: one incoming connection, whichever remote process made it.
    int fd = wait_readable(qvmp_listen_sock, bound) ? qvmp_accept_timeout(qvmp_listen_sock, 0) : -1;
    if (fd < 0) {
        qvmp_printf("Cannot accept new connect: %s", std::strerror(errno));
        return -1;
    }
    qvmp_setnodelay(fd);
    int32_t id[2] = {0, 0};
    if (qvmp::dyn::recv_full(fd, id, 8, bound) != 8) {
        qvmp_printf("Cannot receive id: %s", std::strerror(errno));
        close(fd);
        return -1;
    }
    if (id[0] < 0 || id[0] >= n) {
        qvmp_printf("Invalid connect rank: %d", id[0]);
        close(fd);
        return -1;
    }
    qvmp_proc *m = g->procs[id[0]];
    if (id[1] != int32_t(uint64_t(m->pid) & 0xffffffffu) || qvmp::link::connected(m) ||
        m->sock >= 0 || (m->flags & QVMP_PROC_ACTIVE)) {
        qvmp_printf("Invalid connect pid: %d", id[1]);
        close(fd);
        return -1;
    }
    if (qvmp::dyn::send_full(fd, myid, 8) != 8) {
        qvmp_printf("Cannot send id to %d: %s", m->rank, std::strerror(errno));
        close(fd);
        return -1;
    }
    if (file_stream(m, fd) != 0) {
        close(fd);
        return -1;
    }
    return 0;
}

int TMPI_Comm_accept(const char *port_name, MPI_Info info, int root, MPI_Comm comm,
                     MPI_Comm *newcomm) {
    return accept_or_connect(MPI_COMM_ACCEPT_CODE, 0, port_name, info, root, comm, newcomm);
}

int TMPI_Comm_connect(const char *port_name, MPI_Info info, int root, MPI_Comm comm,
                      MPI_Comm *newcomm) {
    return accept_or_connect(MPI_COMM_CONNECT_CODE, 1, port_name, info, root, comm, newcomm);
}

} // extern "C"
