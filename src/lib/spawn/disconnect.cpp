// MPI_Comm_disconnect, the closing of connections to other jobs that no
// group holds any more, their orderly shut-down at MPI_Finalize, and
// MPI_Comm_join.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/coll_pt2pt.h"
#include "qvmp/dynproc.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/f2c.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/lockdown.h"
#include "qvmp/mt.h"
#include "qvmp/parent.h"
#include "qvmp/platform.h"
#include "qvmp/req/progress.h"
#include "qvmp/tcp/sock.h"
#include "qvmp/state.h"
#include "qvmp/startup/world.h"
#include "qvmp/req/transport.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Bound of the finalize drain of one other job: its processes normally end
// their streams as soon as they finalize too.
constexpr double kDrainSeconds = 60.0;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// An entry of another job: its world is a listed world other than the
// start-up world.
bool foreign(const qvmp_proc *p) {
    qvmp_world *first = qvmp_world_first();
    if (!p->world || !first || p->world == first) return false;
    for (qvmp_world *w = first->next; w && w != &qvmp_worlds; w = w->next)
        if (w == p->world) return true;
    return false;
}

// Whether a request of comm waits on the engine's lists.
bool comm_pending(const qvmp_comm *c) {
    qvmp_engine &e = *qvmp_eng;
    for (qvmp_req *h : {&e.active, &e.posted})
        for (qvmp_req *r = h->rq_next; r && r != h; r = r->rq_next) {
            if (r->rq_comm == c) return true;
            if (c->local_comm && r->rq_comm == c->local_comm) return true;
        }
    return false;
}

int sync_members(qvmp_comm *c) {
    if (!(c->flags & QVMP_COMM_INTER)) return qvmp_pt2pt_barrier(c);
    void *buf = qvmp_flinteroperate ? static_cast<void *>(qvmp_f_mpi_bottom) : nullptr;
    const int tag = qvmp_current_routine & 0x3fffffff;
    MPI_Status st;
    const int n = c->size;
    if (c->rank != 0) {
        if (int rc = TMPI_Send(buf, 0, MPI_BYTE, 0, tag, c)) return rc;
        return TMPI_Recv(buf, 0, MPI_BYTE, 0, tag, c, &st);
    }
    for (int r = 1; r < n; r++)
        if (int rc = TMPI_Recv(buf, 0, MPI_BYTE, r, tag, c, &st)) return rc;
    if (int rc = TMPI_Sendrecv(buf, 0, MPI_BYTE, 0, tag, buf, 0, MPI_BYTE, 0, tag, c, &st)) return rc;
    for (int r = 1; r < n; r++)
        if (int rc = TMPI_Send(buf, 0, MPI_BYTE, r, tag, c)) return rc;
    return 0;
}

// The transport-wide closing steps of every method that has them.
void close_signals(bool on) {
    for (const qvmp_transport_ops &t : qvmp_transports)
        if (t.close_signals) t.close_signals(on);
}
int close_settle() {
    for (const qvmp_transport_ops &t : qvmp_transports)
        if (t.close_settle)
            if (int rc = t.close_settle()) return rc;
    return 0;
}

// The members of g whose row is t, of another job, that t may still reach
// (not dead) and that pass keep.
template <class Keep> std::vector<qvmp_proc *> foreign_of(const qvmp_group *g, const qvmp_transport_ops &t, Keep keep) {
    std::vector<qvmp_proc *> out;
    for (int i = 0; i < g->size; i++) {
        qvmp_proc *p = g->procs[i];
        if (qvmp::link::connected(p) && &qvmp_transport_of(p) == &t && foreign(p) && !(p->flags & QVMP_PROC_DEAD) &&
            keep(p))
            out.push_back(p);
    }
    return out;
}

// A transport may post without asking for completion, up to a post that
// asks for all before it.  The disconnect sync reaches only some of the
// remote processes, so toward the others the last posts may still be silent
// when their connections go: the transport makes them ask before the sync
// (the processes cannot have closed yet, since they wait in the sync).
int cover_silent_posts(qvmp_comm *c) {
    if (!(c->flags & QVMP_COMM_INTER) || !c->remote_group) return 0;
    for (const qvmp_transport_ops &t : qvmp_transports) {
        if (!t.close_quiesce) continue;
        const auto peers = foreign_of(c->remote_group, t, [](const qvmp_proc *) { return true; });
        if (peers.empty()) continue;
        if (int rc = t.close_quiesce(peers.data(), int(peers.size()))) return rc;
    }
    return 0;
}

int disconnect_impl(MPI_Comm *comm, bool outermost, bool met) {
    if (qvmp_checkerr) {
        if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    }
    if (!comm) return QVMP_ERR_ARG_NULL;
    qvmp_comm *c = *comm;
    if (c == MPI_COMM_NULL) return 0;
    if (int bad = qvmp_check_comm(c)) return bad;
    if (qvmp_checkerr) {
        if (c->flags & QVMP_COMM_FREEING) return QVMP_ERR_COMM;
        if (qvmp_current_routine == MPI_COMM_DISCONNECT_CODE &&
            ((c->flags & QVMP_COMM_PERMANENT) || !(c->flags & QVMP_COMM_USER)))
            return QVMP_ERR_COMM;
    }
    if (c->flags & QVMP_COMM_PERMANENT) return QVMP_ERR_COMM;
    qvmp_current_comm = c;
    if (outermost && qvmp_mtmix && !qvmp_hamode) {
        if (int rc = qvmp_lockdown(c)) return rc;
    }
    // Every post asks for its completion while the communicator goes, so
    // that what was posted toward its processes is seen to land.
    close_signals(true);
    if (int rc = cover_silent_posts(c)) return rc;
    if (!qvmp_hamode && !met) {
        if (int rc = sync_members(c)) return rc;
    }
    // Wait until no request of the communicator is in progress.  Requests
    // that have completed keep their reference until the application
    // completes or frees them; the record goes with the last of them.
    long passes = 0;
    while (c->ref_count > 1 && comm_pending(c)) {
        if (qvmp_progress(0) < 0) return QVMP_ERR_INTERN;
        if (++passes > 1000) qvmp_mt_yield(1);
    }
    // Nor while transfers of a transport are in flight.
    if (int rc = close_settle()) return rc;
    c->flags |= QVMP_COMM_FREEING;
    if (int rc = qvmp_comm_free(c)) {
        c->flags &= ~QVMP_COMM_FREEING;
        return rc;
    }
    *comm = MPI_COMM_NULL;
    close_signals(false);
    return 0;
}

// Reads what the peer still sends until its stream ends, fails or the
// bound runs out.
void drain_stream(qvmp_proc *p, double deadline) {
    if (p->sock < 0) return;
    qvmp::sock::set_mode(p, 0);
    char buf[4096];
    for (;;) {
        errno = 0;
        long n = qvmp_sockread_raw(p, buf, sizeof buf);
        if (n > 0) continue;
        if (n == 0 && errno == 0) break; // the end of the stream
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        if (now() > deadline) {
            qvmp_printf("finalize: rank %d of another job did not end its connection", p->rank);
            break;
        }
        pollfd pf{p->sock, POLLIN, 0};
        poll(&pf, 1, 10);
    }
    p->flags |= QVMP_PROC_RDMA; // the peer's direction is shut
}

void release_entry(qvmp_proc *p) {
    p->refcount = 0;
    if (!qvmp::link::connected(p)) return;
    if (!(p->flags & QVMP_PROC_DEAD) && qvmp_break_proc(p) < 0) qvmp_printf("qvmp_break_proc() failed");
    qvmp_disconnect_proc(p);
}

} // namespace

extern "C" {

void qvmp_disconnect_proc(qvmp_proc *p) {
    qvmp_transport_detach(p);
    QVMP_FREE(p->sockring);
    p->sockring = nullptr;
    p->flags &= ~QVMP_PROC_CONNECTED;
    if (p->world && p->world->nlive > 0) p->world->nlive--;
}

void qvmp_disconnect_group(qvmp_group *g) {
    const bool disconnecting = (qvmp_current_routine & ~0xffff) == (MPI_COMM_DISCONNECT_CODE & ~0xffff);
    if (disconnecting) {
        // The connections about to go of a transport that closes in a batch
        // are closed together in one exchange with their processes, which
        // disconnect too: once it ends nothing more arrives from them nor
        // goes to them.
        for (const qvmp_transport_ops &t : qvmp_transports) {
            if (!t.close_batch) continue;
            const auto closing = foreign_of(g, t, [](const qvmp_proc *p) { return p->refcount == 0; });
            if (!closing.empty() && t.close_batch(closing.data(), int(closing.size())) != 0)
                qvmp_printf("the closing exchange with the other job failed");
        }
    }
    for (int i = 0; i < g->size; i++) {
        qvmp_proc *p = g->procs[i];
        if (!qvmp::link::connected(p) || !foreign(p) || p->refcount != 0) continue;
        if (disconnecting || (p->flags & QVMP_PROC_DEAD)) release_entry(p);
        qvmp_world *w = p->world;
        if (w->refcount == 0 && w->nlive == 0) {
            // Later members of this group may sit in the same world.
            for (int k = i + 1; k < g->size; k++)
                if (g->procs[k] && g->procs[k]->world == w) g->procs[k] = nullptr;
            qvmp_world_free(w);
        }
    }
}

int qvmp_disconnect_worlds(void) {
    qvmp_world *own = qvmp_world_first();
    // Announce: this side sends nothing more.
    for (qvmp_world *w = qvmp_worlds.prev; w && w != &qvmp_worlds && w != own; w = w->prev)
        for (int i = 0; i < w->nprocs; i++) {
            qvmp_proc *p = &w->entries[i];
            if (!qvmp::link::tcp(p) || (p->flags & QVMP_PROC_DEAD) || p->sock < 0) continue;
            p->flags |= QVMP_PROC_DISCONNECT;
            if (shutdown(p->sock, SHUT_WR) != 0) {
                qvmp_printf("shutdown() failed");
                p->flags &= ~QVMP_PROC_DISCONNECT;
            }
        }
    // Peers of a transport with a closing notice of its own are told by it;
    // every post asks for its completion meanwhile.  Nothing follows the
    // notice toward the peer: once the peer's own notice has arrived and
    // this side's posts have completed, its connection may go.
    close_signals(true);
    std::vector<qvmp_proc *> notified;
    for (qvmp_world *w = qvmp_worlds.prev; w && w != &qvmp_worlds && w != own; w = w->prev)
        for (int i = 0; i < w->nprocs; i++) {
            qvmp_proc *p = &w->entries[i];
            const qvmp_transport_ops &t = qvmp_transport_of(p);
            if (!t.close_notify || (p->flags & QVMP_PROC_DEAD)) continue;
            if (int rc = t.close_notify(p)) return rc;
            if (p->flags & QVMP_PROC_DISCONNECT) notified.push_back(p);
        }
    // Drain: wait for the other side's end of each stream, bounded; for a
    // peer told by a notice, for its own and the completion of what went to
    // it.
    int rc = 0;
    for (qvmp_world *w = qvmp_worlds.prev; rc == 0 && w && w != &qvmp_worlds && w != own; w = w->prev) {
        const double deadline = now() + kDrainSeconds;
        for (int i = 0; rc == 0 && i < w->nprocs; i++) {
            qvmp_proc *p = &w->entries[i];
            if (!(p->flags & QVMP_PROC_DISCONNECT)) continue;
            const qvmp_transport_ops &t = qvmp_transport_of(p);
            if (qvmp::link::tcp(p)) drain_stream(p, deadline);
            if (t.close_await) rc = t.close_await(p, deadline);
        }
    }
    for (qvmp_proc *p : notified)
        if (auto end = qvmp_transport_of(p).close_end) end(p);
    close_signals(false);
    if (rc != 0) return rc;
    // Release every other world, the newest first.
    while (qvmp_nworlds > 1) {
        qvmp_world *w = qvmp_worlds.prev;
        if (w == own) break;
        for (int i = 0; i < w->nprocs; i++) release_entry(&w->entries[i]);
        qvmp_world_free(w);
    }
    return 0;
}

int TMPI_Comm_disconnect(MPI_Comm *comm) {
    qvmp::ImplFrame f(MPI_COMM_DISCONNECT_CODE);
    int rc = disconnect_impl(comm, f.token != -1, false);
    return f.leave(&qvmp_comm_world, rc);
}

int qvmp_comm_disconnect_met(MPI_Comm *comm) {
    qvmp::ImplFrame f(MPI_COMM_DISCONNECT_CODE);
    int rc = disconnect_impl(comm, f.token != -1, true);
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Comm_join(int fd, MPI_Comm *intercomm) {
    qvmp::ImplFrame f(MPI_COMM_JOIN_CODE);
    auto done = [&](int rc) { return f.leave(&qvmp_comm_self, rc); };
    if (qvmp_checkerr) {
        if (qvmp_outside_init()) return done(QVMP_ERR_NOT_INIT);
        struct stat st{};
        if (fstat(fd, &st) != 0) return done(QVMP_ERR_ARG);
        if (!intercomm) return done(QVMP_ERR_ARG_NULL);
    }
    if (!intercomm) return done(QVMP_ERR_ARG_NULL);
    *intercomm = MPI_COMM_NULL;
    int32_t mine[5] = {0, 0, 0, qvmp_mycwid, qvmp_myrank}, theirs[5] = {};
    if (qvmp_world *w = qvmp_world_first())
        for (int k = 0; k < 3; k++) mine[k] = w->key[k];
    if (qvmp::dyn::send_full(fd, mine, sizeof mine) != long(sizeof mine)) return done(QVMP_ERR_OTHER);
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        int r = poll(&pf, 1, 10);
        if (r < 0 && errno != EINTR) return done(QVMP_ERR_OTHER);
        if (r > 0) break;
        qvmp_mt_yield(1);
    }
    if (qvmp::dyn::recv_full(fd, theirs, sizeof theirs, 60) != long(sizeof theirs))
        return done(QVMP_ERR_OTHER);
    int cmp = 0;
    for (int k = 0; k < 5 && cmp == 0; k++)
        if (mine[k] != theirs[k]) cmp = mine[k] < theirs[k] ? -1 : 1;
    if (cmp == 0) {
        qvmp_printf("MPI_Comm_join: both ends of the socket are this process");
        return done(QVMP_ERR_OTHER);
    }
    char port[MPI_MAX_PORT_NAME + 1] = {};
    int rc = 0;
    if (cmp < 0) {
        // The other identity is greater: this side opens the port and accepts.
        if ((rc = TMPI_Open_port(MPI_INFO_NULL, port)) != 0) return done(rc);
        int32_t len = int32_t(std::strlen(port)) + 1;
        if (qvmp::dyn::send_full(fd, &len, 4) != 4 || qvmp::dyn::send_full(fd, port, len) != len) {
            TMPI_Close_port(port);
            return done(QVMP_ERR_OTHER);
        }
        rc = TMPI_Comm_accept(port, MPI_INFO_NULL, 0, &qvmp_comm_self, intercomm);
        int crc = TMPI_Close_port(port);
        return done(rc ? rc : crc);
    }
    int32_t len = 0;
    if (qvmp::dyn::recv_full(fd, &len, 4, 60) != 4 || len <= 1 || len > 64) return done(QVMP_ERR_OTHER);
    if (qvmp::dyn::recv_full(fd, port, len, 60) != len || port[len - 1] != '\0')
        return done(QVMP_ERR_OTHER);
    rc = TMPI_Comm_connect(port, MPI_INFO_NULL, 0, &qvmp_comm_self, intercomm);
    return done(rc);
}

} // extern "C"
