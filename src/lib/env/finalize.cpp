// MPI_Finalize: synchronises with every other process, drains and completes
// all traffic, reports leaks when asked, releases what the predefined objects
// hold and shuts the device down.  Runs on the main thread once no other
// thread is inside the library; collective over MPI_COMM_WORLD.
#include "qvmp/envreg.h"
#include "qvmp/algo.h"
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/coll_pt2pt.h"
#include "qvmp/coll_shm.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/commd/commd.h"
#include "qvmp/comm.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/comm_setup.h"
#include "qvmp/dbmalloc.h"
#include "qvmp/dtype.h"
#include "qvmp/req/engine.h"
#include "qvmp/store/envelope.h"
#include "qvmp/f2c.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/instrument.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/parent.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp/req/progress.h"
#include "qvmp/req/req.h"
#include "qvmp/tcp/sockutil.h"
#include "qvmp/req/transport.h"
#include "qvmp/usererr.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/startup/world.h"
#include "qvmp_codes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <vector>

extern "C" {
extern int qvmp_a2a_sends, qvmp_a2a_recvs;
extern int qvmp_listen_sock;
}

namespace {
int finalize_mode = -1; // 0 ring, 2 tree

bool tree_mode() {
    if (finalize_mode < 0) {
        finalize_mode = qvmp::env::integer(qvmp::env::Var::MPI_FINALIZE_MODE) == 2 ? 2 : 0;
    }
    return finalize_mode == 2;
}

qvmp_world *world() { return qvmp_world_first(); }

// Zero-byte handshake around the world ring (tag 666), keeping at most the
// all-to-all windows of sends and receives open.
int finalize_ring_sync() {
    qvmp_world *w = world();
    int n = w ? w->nprocs : 1, r = qvmp_myrank;
    if (n <= 1) return 0;
    std::vector<MPI_Request> req(static_cast<size_t>(2 * n), MPI_REQUEST_NULL);
    int created = 0;
    for (int j = 0; j < n; j++) {
        if (j == r || qvmp_transport_of(&w->entries[j]).on_demand) continue;
        int rc = TMPI_Send_init(nullptr, 0, MPI_BYTE, j, 666, MPI_COMM_WORLD, &req[n + j]);
        if (rc == 0) rc = TMPI_Recv_init(nullptr, 0, MPI_BYTE, j, 666, MPI_COMM_WORLD, &req[j]);
        if (rc != 0) return rc;
        created += 2;
    }
    int up = (r + 1) % n, down = (r - 1 + n) % n;
    auto start_next_send = [&]() {
        while (up != r) {
            int j = up;
            up = (up + 1) % n;
            if (req[n + j] != MPI_REQUEST_NULL) return TMPI_Start(&req[n + j]);
        }
        return 0;
    };
    auto start_next_recv = [&]() {
        while (down != r) {
            int j = down;
            down = (down - 1 + n) % n;
            if (req[j] != MPI_REQUEST_NULL) return TMPI_Start(&req[j]);
        }
        return 0;
    };
    for (int i = 0; i < qvmp_a2a_sends; i++)
        if (int rc = start_next_send()) return rc;
    for (int i = 0; i < qvmp_a2a_recvs; i++)
        if (int rc = start_next_recv()) return rc;
    for (int done = 0; done < created; done++) {
        int idx = MPI_UNDEFINED;
        MPI_Status st;
        int rc = TMPI_Waitany(2 * n, req.data(), &idx, &st);
        if (rc != 0) return rc;
        if (idx == MPI_UNDEFINED) break;
        TMPI_Request_free(&req[idx]);
        req[idx] = MPI_REQUEST_NULL;
        rc = idx < n ? start_next_recv() : start_next_send();
        if (rc != 0) return rc;
    }
    return 0;
}

// High-availability mode: every process sends its world rank to every peer
// not known to have failed and receives one word from each, with the routine
// code less its class for tag.  Unlike the ring handshake it never stops at
// a peer that has gone: a failed send or receive is let be, and what the
// peers' failures leave of the sends is cancelled and freed.
int finalize_ha_sync() {
    qvmp_ha_class_scope cls;
    const int tag = cls.saved & ~QVMP_CLASS_COLLECTIVE;
    MPI_Errhandler previous = nullptr;
    TMPI_Comm_get_errhandler(MPI_COMM_WORLD, &previous);
    TMPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    qvmp_world *w = world();
    int n = w ? w->nprocs : 1, me = qvmp_myrank;
    auto *reqs = static_cast<MPI_Request *>(std::malloc(sizeof(MPI_Request) * static_cast<size_t>(n)));
    if (!reqs) qvmp_bug("malloc() failed");
    auto live_peer = [&](int j) { return j != me && !(w->entries[j].flags & QVMP_PROC_DEAD); };
    for (int j = 0; j < n; j++) {
        reqs[j] = MPI_REQUEST_NULL;
        if (live_peer(j)) TMPI_Isend(&me, 1, MPI_INT, j, tag, MPI_COMM_WORLD, &reqs[j]);
    }
    for (int j = 0; j < n; j++) {
        int scratch = 0;
        if (live_peer(j)) TMPI_Recv(&scratch, 1, MPI_INT, j, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
    if (TMPI_Waitall(n, reqs, MPI_STATUSES_IGNORE) != 0) {
        for (int j = 0; j < n; j++) {
            if (reqs[j] == MPI_REQUEST_NULL) continue;
            if (qvmp_hamode) TMPI_Cancel(&reqs[j]);
            TMPI_Request_free(&reqs[j]);
        }
    }
    std::free(reqs);
    int rc = TMPI_Comm_set_errhandler(MPI_COMM_WORLD, previous);
    if (previous) TMPI_Errhandler_free(&previous); // the reference the get took
    return rc;
}

// Receives one unexpected user message per communicator, and makes a pass.
int finalize_drain() {
    int saved = qvmp_current_routine;
    qvmp_current_routine &= ~QVMP_CLASS_COLLECTIVE;
    for (qvmp_comm *c = qvmp_comm_list; c; c = c->next) {
        int flag = 0;
        MPI_Status st;
        if (TMPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, c, &flag, &st) != 0 || !flag) continue;
        long len = 0;
        TMPI_LONG_Get_count(&st, MPI_CHAR, &len);
        void *buf = std::malloc(len > 0 ? static_cast<size_t>(len) : 1);
        TMPI_LONG_Recv(buf, len, MPI_CHAR, st.MPI_SOURCE, st.MPI_TAG, c, MPI_STATUS_IGNORE);
        QVMP_FREE(buf);
    }
    sched_yield();
    qvmp_progress(0);
    qvmp_current_routine = saved;
    return 0;
}

// Waits until no peer holds what its transport must return before the
// process leaves (the daemons' slots of the fragments this process sent
// through them).  Bounded, so that a peer that ended without returning them
// cannot hold the process here.
void transport_drain() {
    qvmp_world *w = world();
    if (!w) return;
    const double t0 = TMPI_Wtime();
    for (int i = 0; i < w->nprocs; i++) {
        qvmp_proc &p = w->entries[i];
        const qvmp_transport_ops &t = qvmp_transport_of(&p);
        while (TMPI_Wtime() - t0 < 10.0 && t.drain(&p) > 0) {
        }
    }
}

// Zero-byte binary tree over MPI_COMM_WORLD (tag 99).
void finalize_tree_sync() {
    int r = qvmp_myrank, n = world() ? world()->nprocs : 1;
    auto step = [](bool send, int peer) {
        MPI_Request q = MPI_REQUEST_NULL;
        int rc = send ? TMPI_LONG_Isend(nullptr, 0, MPI_INT, peer, 99, MPI_COMM_WORLD, &q)
                      : TMPI_LONG_Irecv(nullptr, 0, MPI_INT, peer, 99, MPI_COMM_WORLD, &q);
        if (rc != 0) return;
        for (int flag = 0; !flag;) {
            finalize_drain();
            if (TMPI_Test(&q, &flag, MPI_STATUS_IGNORE) != 0) return;
        }
    };
    for (int c : {2 * r + 1, 2 * r + 2})
        if (c < n) step(false, c);
    if (r > 0) {
        step(true, (r - 1) / 2);
        step(false, (r - 1) / 2);
    }
    for (int c : {2 * r + 1, 2 * r + 2})
        if (c < n) step(true, c);
}

int finalize_print_cputimes() {
    if (qvmp_mycwid != 0) return 0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double t[2] = {static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec * 1e-6,
                   static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec * 1e-6};
    int n = world() ? world()->nprocs : 1;
    if (qvmp_myrank != 0) return TMPI_Send(t, 2, MPI_DOUBLE, 0, 0, MPI_COMM_WORLD);
    std::printf("MPI Rank        User (seconds)      System (seconds)\n");
    double total = 0;
    for (int i = 0; i < n; i++) {
        std::printf("%5d     %20.2f\n", i, t[0]);
        total += t[0];
        if (i + 1 < n) {
            int rc = TMPI_Recv(t, 2, MPI_DOUBLE, i + 1, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            if (rc != 0) return rc;
        }
    }
    std::printf("              ----------------      ----------------\n");
    std::printf("Total:    %20.2f\n", total);
    return 0;
}

// Leak reports of MPI_FLAGS l and L; true when something leaked.
bool leak_reports() {
    bool leaked = false;
    if (int n = qvmp_freelist_count()) {
        std::printf("%d shared memory fragments leaked\n", n);
        leaked = true;
    }
    for (qvmp_comm *c = qvmp_comm_list; c; c = c->next) {
        if ((c->flags & QVMP_COMM_PERMANENT) || (c->flags & QVMP_COMM_FREEING) ||
            !(c->flags & QVMP_COMM_USER))
            continue;
        qvmp_printf("user's communicator isn't freed by user: cid %d, size %d", c->cid, c->size);
        leaked = true;
    }
    int orphans = 0;
    bool printed = false;
    for (qvmp_req *head : {&qvmp_eng->posted, &qvmp_eng->active, &qvmp_eng->done}) {
        for (qvmp_req *r = head->rq_next; r && r != head; r = r->rq_next) {
            if (r->rq_flags & RQ_AUTOFREE) {
                orphans++;
                continue;
            }
            if (!printed) qvmp_print_reqs();
            printed = true;
            leaked = true;
            if (qvmp_flmemleak == 1) break;
        }
    }
    if (qvmp_reqleaks(orphans) != 0) leaked = true;
    if (qvmp_bufcheck() != 0) leaked = true;
    return leaked;
}

void qvmp_final() {
    qvmp_has_been_initialized = 2;
    qvmp_buffree();
    qvmp_freelist_free();
    if (qvmp_listen_sock >= 0) qvmp_closesocket(qvmp_listen_sock);
    qvmp_listen_sock = -1;
    // The daemon's entry and the start-up world: nothing uses them any more.
    QVMP_FREE(qvmp_mpidproc);
    qvmp_mpidproc = nullptr;
    if (qvmp_rdma_globals.inuse) qvmp_rdma_finalize();
    if (qvmp_nworlds != 0) {
        qvmp_world *w = qvmp_world_first();
        // The sockets' pre-read areas go with their entries.
        for (int i = 0; i < w->nprocs; i++) {
            QVMP_FREE(w->entries[i].sockring);
            w->entries[i].sockring = nullptr;
        }
        qvmp_world_free(w);
    }
}
} // namespace

extern "C" int TMPI_Finalize(void) {
    qvmp::ImplFrame frame(MPI_FINALIZE_CODE);
    if (qvmp_checkerr && qvmp_has_been_initialized != 1 && qvmp_has_been_initialized != 0)
        return frame.leave(nullptr, QVMP_ERR_NOT_INIT);
    int rc = 0;
    // a low-priority broadcast's sends or acknowledgements still pending
    if ((rc = qvmp_lp_bcast_drain()) != 0) return frame.leave(nullptr, rc);
    if (qvmp_hamode) {
        finalize_ha_sync(); // result ignored
    } else if (tree_mode()) {
        QVMPI_Barrier_failsafe(MPI_COMM_WORLD); // result ignored
    } else if ((rc = finalize_ring_sync()) != 0) {
        return frame.leave(nullptr, rc);
    }
    for (qvmp_comm **slot : {&qvmp_comm_world.node_comm, &qvmp_comm_world.leader_comm}) {
        qvmp_comm *c = *slot;
        if (c && c != &qvmp_comm_self) {
            c->flags |= QVMP_COMM_FREEING;
            qvmp_comm_free(c);
        }
        *slot = nullptr;
    }
    qvmp_libalgo_algo_inits(&qvmp_comm_world, 3);
    if (qvmp_nworlds > 1 && (rc = qvmp_disconnect_worlds()) != 0) return frame.leave(nullptr, rc);
    qvmp_shutdown_phase = 1;
    // the profile report, once every process has come this far; a writer
    // that cannot open its files ends it on every rank
    if (qvmp_instrument_configured &&
        (rc = qvmp_instrument_finalize(instr_finalize_wall, instr_finalize_cpu)) != 0 && rc != -1)
        return frame.leave(nullptr, rc);
    if (qvmp_flags.cputime && (rc = finalize_print_cputimes()) != 0) return frame.leave(nullptr, rc);
    if (tree_mode() && !qvmp_hamode) {
        double t0 = TMPI_Wtime();
        while (qvmp_progress_pending_nb()) {
            finalize_drain();
            double dt = TMPI_Wtime() - t0;
            if ((qvmp_nactive == 0 && dt > 30.0) || dt > 300.0) break;
        }
        finalize_tree_sync();
        TMPI_Barrier(MPI_COMM_WORLD);
    }
    if (!qvmp_flmemleak && qvmp_nstart != 0) {
        qvmp_printf("Warning: you have left-over receiving request!");
        while (qvmp_eng->posted.rq_next && qvmp_eng->posted.rq_next != &qvmp_eng->posted) {
            MPI_Request q = qvmp_eng->posted.rq_next;
            if ((rc = TMPI_Cancel(&q)) != 0) return frame.leave(nullptr, rc);
        }
    }
    // Receives a device with its own matching holds for one of its peers sit
    // on the active list, where the drain below would wait for them for ever.
    if (qvmp_eng->ndevice > 0 && qvmp_nactive > 0) {
        bool warned = !qvmp_flmemleak && qvmp_nstart != 0;
        qvmp_req *head = &qvmp_eng->active;
        for (qvmp_req *q = head->rq_next, *next; q && q != head; q = next) {
            next = q->rq_next;
            if (q->rq_kind != RQ_KIND_RECV || !q->rq_devreq || !q->rq_proc ||
                !qvmp_transport_of(q->rq_proc).own_matching)
                continue;
            if (!warned) qvmp_printf("Warning: you have left-over receiving request!");
            warned = true;
            MPI_Request h = q;
            if ((rc = TMPI_Cancel(&h)) != 0) return frame.leave(nullptr, rc);
        }
    }
    if (qvmp_hamode) finalize_ha_sync(); // result ignored
    else if (!tree_mode() && (rc = finalize_ring_sync()) != 0) return frame.leave(nullptr, rc);
    if (qvmp_world *w = world())
        for (int i = 0; i < w->nprocs; i++) w->entries[i].flags |= QVMP_PROC_DEAD;
    transport_drain();
    // A send to itself that the process never received (an erroneous
    // program) waits for a receive that can no longer come: the drain below
    // would wait for it for ever.  Its message is reported as left over with
    // its communicator, as a short one is.
    qvmp_shm_end_self_sends();
    while (qvmp_progress_pending_nb())
        if (qvmp_progress(0) < 0) qvmp_bug("Error: Cannot finish pending works");
    qvmp_shutdown_phase = 2;
    qvmp_membuf_freeall(); // the collectives' scratch pool, before the leak report
    if (qvmp_flmemleak && leak_reports() && qvmp_flmemleak == 2)
        TMPI_Abort(MPI_COMM_WORLD, 16);
    qvmp_libalgo_algo_inits(nullptr, 2);
    if (qvmp_finalize_predef_comms() != 0)
        qvmp_bug("Error: Cannot deallocate MPI_COMM_SELF/WORLD structures");
    qvmp_comm_freepouch();
    qvmp_keytable_free();
    qvmp_free_errstrings();
    qvmp_finalize_free_predef_types();
    qvmp_final();
    qvmp_reqfree_all();
    qvmp_f2c_finalize();
    qvmp_comm_ext_registry_free();
    if (qvmp_flmemleak && qvmp_dbmalloc_report() > 0 && qvmp_flmemleak == 2) qvmp_bug(nullptr);
    qvmp_has_been_initialized = 2;
    qvmp_clear_unfinalized_mark();
    return frame.leave(nullptr, 0);
}
