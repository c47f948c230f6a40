// Start-up and shut-down of the RDMA transport: choosing and starting the
// device, publishing its record, laying out the envelope slots of every
// peer, connecting and disconnecting single peers later, and the table of
// per-peer records.
//
// Envelope slots of mode 0 live in one registered block for the whole
// start-up world (receive half first, then the send half), or in a private
// block per peer (high-availability mode, MPI_RDMA_SINGLEPREPIN=0, and peers
// connected after start-up).  In the world block the k-th RDMA peer of this
// process, in process-table order, has receive and send slots k*n to
// k*n + n - 1 of each half; send slot i toward peer P lands in receive slot
// m*n + i of P's world block, m being the number of processes before this
// one in the table that are RDMA peers of P.  Both sides count the same set,
// the entries whose connection method between them is RDMA, so that the
// layouts agree also when processes of one host reach each other over RDMA.
#include "qvmp/envreg.h"
#include "qvmp/startup/ctlseg.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_iba.h"
#include "qvmp/mx.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/startup/world.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

qvmp_rdma_peertab qvmp_rdma_peers = {};
qvmp_rdmaregion *qvmp_rdma_world_block = nullptr;

namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

// The interconnect word of the job (its bit 0x40 asks for cache statistics).
uint32_t icbits_at_init = 0;

// The connection method between two entries of the process table, as each
// of them chooses it.
bool rdma_pair(const qvmp_proc &a, const qvmp_proc &b) {
    qvmp_method_inputs in;
    in.self = &a == &b;
    in.same_shmdomain = a.shmdomain == b.shmdomain;
    in.my_icbits = a.icbits;
    in.peer_icbits = b.icbits;
    return qvmp_choose_method(in) == QVMP_METHOD_RDMA;
}

void close_socket(qvmp_proc *p) {
    if (p->sock >= 0) close(p->sock);
    p->sock = -1;
}

// The RDMA peers of this process in process-table order.
int rdma_peers_in_table(qvmp_proc **out, int capacity) {
    qvmp_engine &e = *qvmp_eng;
    int k = 0;
    for (int i = 0; i < e.nptable; i++) {
        qvmp_proc *p = e.ptable[i];
        if (p == e.myproc || p->method != QVMP_METHOD_RDMA) continue;
        if (out && k < capacity) out[k] = p;
        k++;
    }
    return k;
}

// Send slots toward p start at remote_offset base; receive slots need only
// their peer.
void lay_out(qvmp_rdma_peer *P, qvmp_rdmaslot *recv, qvmp_rdmaslot *send, int64_t base) {
    const int n = g().nenvelope;
    for (int i = 0; i < n; i++) {
        recv[i].peer = P->proc;
        recv[i].next = recv[i].prev = nullptr;
        send[i].kind = QVMP_RDMA_SLOT;
        send[i].peer = P->proc;
        send[i].remote_offset = (base + i) * int64_t(g().slotsize);
        send[i].next = send[i].prev = nullptr;
    }
    P->recvring = recv;
    P->sendring = send;
    P->recvindex = P->ringindex = 0;
}

int make_proc_rdmaenvelope(qvmp_proc *p) {
    qvmp_rdma_peer *P = qvmp_rdma_peer_make(p);
    if (!P) return -1;
    const int n = g().nenvelope;
    qvmp_rdmaregion *blk = nullptr;
    if (n <= 0 || qvmp_rdmaregion_alloc(QVMP_RDMAREGION_SLOTS, 2 * n, &blk) != 0) {
        qvmp_printf("qvmp_rdmaregion_alloc() failed");
        return -1;
    }
    auto *slots = static_cast<qvmp_rdmaslot *>(blk->elements);
    lay_out(P, slots, slots + n, 0);
    P->block = blk;
    return 0;
}

int make_world_rdmaenvelope() {
    qvmp_engine &e = *qvmp_eng;
    const int n = g().nenvelope;
    const int k = rdma_peers_in_table(nullptr, 0);
    if (k == 0) return 0;
    qvmp_rdmaregion *blk = nullptr;
    if (n <= 0 || qvmp_rdmaregion_alloc(QVMP_RDMAREGION_SLOTS, 2 * k * n, &blk) != 0) {
        qvmp_printf("qvmp_rdmaregion_alloc() failed");
        qvmp_printf("qvmp_rdmahdr_get() failed");
        return -1;
    }
    auto *slots = static_cast<qvmp_rdmaslot *>(blk->elements);
    int j = 0;
    for (int t = 0; t < e.nptable; t++) {
        qvmp_proc *p = e.ptable[t];
        if (p == e.myproc || p->method != QVMP_METHOD_RDMA) continue;
        qvmp_rdma_peer *P = qvmp_rdma_peer_make(p);
        if (!P) return -1;
        int m = 0;
        for (int q = 0; q < e.nptable && e.ptable[q] != e.myproc; q++)
            if (e.ptable[q] != p && rdma_pair(*e.ptable[q], *p)) m++;
        lay_out(P, slots + size_t(j) * size_t(n), slots + size_t(k + j) * size_t(n), int64_t(m) * n);
        j++;
    }
    qvmp_rdma_world_block = blk;
    return 0;
}

} // namespace

qvmp_rdma_peer *qvmp_rdma_peer_by_ident(uint32_t ident0, uint32_t ident1) {
    const qvmp_rdma_peertab &t = qvmp_rdma_peers;
    if (ident1 != 0 || ident0 >= uint32_t(t.count)) return nullptr;
    return t.peers[ident0];
}

qvmp_rdma_peer *qvmp_rdma_peer_make(qvmp_proc *p) {
    if (qvmp_rdma_peer *P = qvmp_rdma_peer_of(p)) return P;
    qvmp_rdma_peertab &t = qvmp_rdma_peers;
    if (t.count == t.capacity) {
        const int cap = t.capacity ? 2 * t.capacity : 64;
        void *grown = std::realloc(t.peers, size_t(cap) * sizeof(qvmp_rdma_peer *));
        if (!grown) {
            qvmp_printf("malloc failed: %s", std::strerror(errno));
            return nullptr;
        }
        t.peers = static_cast<qvmp_rdma_peer **>(grown);
        t.capacity = cap;
    }
    auto *P = static_cast<qvmp_rdma_peer *>(std::calloc(1, sizeof(qvmp_rdma_peer)));
    if (!P) {
        qvmp_printf("malloc failed: %s", std::strerror(errno));
        return nullptr;
    }
    P->proc = p;
    P->index = t.count;
    // Sequences start at 1 on both sides: a receive slot that was never
    // written holds 0 and so is never taken for the first slot.
    P->nextseq = P->expectseq = 1;
    t.peers[t.count++] = P;
    p->rdma_slots = P;
    return P;
}

extern "C" int qvmp_rdma_init(void *ctl) {
    using namespace qvmp::ctl;
    qvmp_rdma_startup in{};
    in.icbits = getu32(ctl, IC_BITS);
    if ((in.icbits & IC_DEVICE_MASK) < 2) return 0;
    const bool mx = (in.icbits & IC_BIT_MX) != 0;
    if (mx) {
        if (qvmp_mx_load() != 0) {
            qvmp_printf("Can't load MX device");
            return -1;
        }
    } else if (in.icbits & IC_BIT_IBAL) {
        if (qvmp_iba_load() != 0) {
            qvmp_printf("Can't load IBAL device");
            return -1;
        }
    } else {
        qvmp_printf("qvmp_rdma_init(): wrong device number");
        return -1;
    }
    icbits_at_init = in.icbits;
    in.nranks = get32(ctl, NP);
    in.reserved = get32(ctl, RANK_ADJUST);
    in.maxpeers = get32(ctl, RDMA_LOCAL);
    in.placement = qvmp_launch.sharing_mode;
    in.onesided_word = get32(ctl, ONESIDED);
    in.universe = get32(ctl, UNIVERSE);
    in.nprocs = get32(ctl, NP);
    int e = 0, b = 0, d = 0;
    if (mx) {
        // The MX device keeps no envelope slots: only the counts it starts with.
        e = in.nranks - in.reserved;
        d = in.maxpeers;
        b = e;
        if (in.placement == 2) {
            d = d + e - 1;
            b = 1;
        }
        int onesided = g().can_read && in.onesided_word ? 1 : 0;
        if (qvmp::env::integer(qvmp::env::Var::MPI_1SIDED_MODE) == 2) onesided = 0;
        g().onesided = onesided;
        g().inuse = 1;
        if (g().ops.init(e, b, d) != 0) {
            qvmp_printf("Can't initialize RDMA device");
            return -1;
        }
        return 0;
    }
    if (qvmp_rdma_settings(&in, &e, &b, &d) != 0) return -1;
    if (g().ops.init(e, b, d) != 0) {
        qvmp_printf("Can't initialize RDMA device");
        return -1;
    }
    qvmp_rdma_settings_after_device();
    qvmp_launch.rdma_sendrecv_mode = g().mode != 0;
    g().pincache = (in.icbits & IC_BIT_PINCACHE) && !qvmp::env::is_set(qvmp::env::Var::MPI_NDD) ? 1 : 0;
    if (qvmp_dereg_init(d, g().fragsize, 0, e, g().pincache) != 0) {
        qvmp_printf("Error initializing pin/unpin structures");
        return -1;
    }
    return 0;
}

extern "C" int qvmp_rdma_publish_info(const void *rec, int len) {
    using namespace qvmp::ctl;
    if (!qvmp_shmem.ctl || !qvmp_shmem.iprocs) return -1;
    const int size = get32(qvmp_shmem.ctl, IPROC_SIZE);
    const int np = get32(qvmp_shmem.ctl, NP);
    if (len < 0 || int64_t(IPROC_DEFAULT_SIZE) + len > size || qvmp_myrank < 0 || qvmp_myrank >= np) {
        qvmp_printf("RDMA device record of %d bytes does not fit a published record of %d bytes", len, size);
        return -1;
    }
    char *own = static_cast<char *>(qvmp_shmem.iprocs) + size_t(qvmp_myrank) * size_t(size);
    std::memcpy(own + IPROC_DEFAULT_SIZE, rec, size_t(len));
    return 0;
}

extern "C" int qvmp_rdma_setup_envelopes(void) {
    const int block = g().blocksize > 0 ? g().blocksize : 128;
    if (qvmp_rdmaregion_alloc(QVMP_RDMAREGION_FRAGS, block, nullptr) != 0 ||
        qvmp_rdmaregion_alloc(QVMP_RDMAREGION_PINS, block, nullptr) != 0) {
        qvmp_printf("qvmp_rdmaregion_alloc() failed");
        return -1;
    }
    // Every RDMA peer has its per-peer record from here on.
    qvmp_engine &e = *qvmp_eng;
    for (int i = 0; i < e.nptable; i++) {
        qvmp_proc *p = e.ptable[i];
        if (p != e.myproc && p->method == QVMP_METHOD_RDMA && !qvmp_rdma_peer_make(p)) return -1;
    }
    const int k = rdma_peers_in_table(nullptr, 0);
    if (g().nrecvslots == 0 && k == 0) return 0;
    if (g().mode != 0) {
        const int total = g().nsendslots + g().nrecvslots;
        if (total <= 0 || qvmp_rdmaregion_alloc(QVMP_RDMAREGION_SLOTS, total, nullptr) != 0) {
            qvmp_printf("qvmp_rdmaregion_alloc() failed");
            qvmp_printf("make_world_srqenvelope() failed");
            return -1;
        }
        return 0;
    }
    if (g().ondemand) return 0;
    if (qvmp_hamode || qvmp::env::integer(qvmp::env::Var::MPI_RDMA_SINGLEPREPIN) == 0) {
        for (int i = 0; i < e.nptable; i++) {
            qvmp_proc *p = e.ptable[i];
            if (p == e.myproc || p->method != QVMP_METHOD_RDMA) continue;
            if (make_proc_rdmaenvelope(p) != 0) {
                qvmp_printf("make_proc_rdmaenvelope() failed");
                return -1;
            }
        }
        return 0;
    }
    if (make_world_rdmaenvelope() != 0) {
        qvmp_printf("make_world_rdmaenvelope() failed");
        return -1;
    }
    return 0;
}

extern "C" int qvmp_rdma_connectproc(qvmp_proc *p) {
    if (g().mode == 0 && make_proc_rdmaenvelope(p) != 0) {
        close_socket(p);
        qvmp_printf("make_proc_rdmaenvelope() failed");
        return -1;
    }
    if (g().mode != 0 && !qvmp_rdma_peer_make(p)) {
        close_socket(p);
        return -1;
    }
    if (g().ops.connectproc(p) != 0) {
        close_socket(p);
        qvmp_printf("qvmp_rdmadev_connectproc() failed");
        return -1;
    }
    if (!g().ondemand) close_socket(p);
    return 0;
}

// The devices of this machine keep one fabric per name: the name the
// process gives it (IBAL_SI_FABRIC, MX_SI_FABRIC), else one per job id, so
// that spawned worlds, which share their parents' job id, share their
// fabric, and two jobs started apart share one only when they name it.  A
// process without either has a fabric of its own.
extern "C" uint64_t qvmp_rdma_fabric_tag(void) {
    const bool mx = (icbits_at_init & qvmp::ctl::IC_BIT_MX) != 0;
    std::string name = mx ? "mx:" : "ibal:";
    using qvmp::env::Var;
    const Var fabric = mx ? Var::MX_SI_FABRIC : Var::IBAL_SI_FABRIC;
    if (qvmp::env::given(fabric)) {
        const char *named = qvmp::env::text(fabric);
        name += named[0] == '/' ? named + 1 : named;
    } else if (qvmp::env::given(Var::MPI_JOBID)) {
        name += std::string(qvmp::env::text(Var::MPI_JOBID)) + "/job";
    } else {
        name += "pid:" + std::to_string(getpid());
    }
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

extern "C" int qvmp_rdma_disconnectproc(qvmp_proc *p) {
    qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
    if (P && P->queued > 0) qvmp_bug("un-flushed sending message....");
    if (P && P->narrived > 0) qvmp_bug("un-flushed receiving message....");
    if (g().ops.disconnectproc(p) != 0) {
        qvmp_printf("qvmp_rdmadev_disconnectproc() failed");
        return -1;
    }
    if (!P) return 0;
    // The world block is shared by every peer: only a private block goes.
    // The per-peer record stays (completions may still name the peer) and
    // is freed with the transport.
    if (P->block) qvmp_rdmaregion_freeone(P->block);
    P->block = nullptr;
    P->sendring = P->recvring = nullptr;
    P->current = P->consuming = nullptr;
    P->nextseq = P->expectseq = 1;
    P->consumed = P->owed = P->inflight = 0;
    P->fin_sent = P->fin_got = P->closing = 0;
    if (P->waiting) {
        P->waiting = 0;
        P->npending--;
        qvmp_rdma_nwaitpeers--;
    }
    // A process of another job (an entry not made from the control
    // segment) goes with its world record: the per-peer record must not
    // point at it any more.  A later connection to the same process makes
    // a new one.
    if (p->nenv < 0) {
        P->proc = nullptr;
        p->rdma_slots = nullptr;
    }
    return 0;
}

namespace {

// Seconds the closing exchange waits for a peer that sends no notice.
constexpr int CLOSE_LIMIT = 60;

// The peers of the start-up job reached through envelope slots.
std::vector<qvmp_rdma_peer *> slot_peers() {
    std::vector<qvmp_rdma_peer *> out;
    qvmp_world *w = qvmp_world_first();
    if (!w || !qvmp_eng) return out;
    for (int i = 0; i < w->nprocs; i++) {
        qvmp_proc *p = &w->entries[i];
        if (p == qvmp_eng->myproc || p->method != QVMP_METHOD_RDMA) continue;
        qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
        if (P && (g().mode != 0 || (P->sendring && P->recvring))) out.push_back(P);
    }
    return out;
}

// The last exchange before connections close: the whole transport's at the
// finalize (whole: every peer of the start-up job), or those to some
// processes of another job at a disconnect.  A peer may tear down its queue
// pairs as soon as nothing more can arrive from this process, so the
// processes tell each other in two notices per peer: the first when closing
// starts, the second once the peer's first has been consumed.  Credits go
// back as usual (the notices need them) until the second notice is placed,
// which returns every credit owed when it is posted; after it, only a peer
// that cannot post its own last notice without one gets another (see
// qvmp_rdma_may_credit), and such a peer cannot have closed.  A process
// closes when it has consumed the second notice of every peer and its own
// posts have completed: at the finalize every post of the transport, at a
// disconnect those toward the closing peers (the others go on).
int close_exchange(const std::vector<qvmp_rdma_peer *> &peers, bool whole) {
    if (peers.empty()) return 0;
    if (whole) qvmp_rdma_closing = 1;
    // Pending work makes the slot walk consume eagerly.
    for (qvmp_rdma_peer *P : peers) {
        P->npending++;
        P->closing = whole ? 0 : 1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(CLOSE_LIMIT);
    int rc = 0;
    for (unsigned n = 1;; n++) {
        bool done = true;
        for (qvmp_rdma_peer *P : peers) {
            // A credit the walk could not return when it became due.
            if (qvmp_rdma_may_credit(P) && P->queued == 0 && qvmp_rdma_nop_due(P) && qvmp_rdma_send_nop(P) < 0) {
                rc = -1;
                break;
            }
            if (P->fin_sent == 0 || (P->fin_sent == 1 && P->fin_got >= 1)) {
                const int s = qvmp_rdma_send_ctl(P, QVMP_RH_DISCONNECT);
                if (s < 0) {
                    rc = s;
                    break;
                }
                P->fin_sent += s;
            }
            done = done && P->fin_sent >= 2 && P->fin_got >= 2 && (whole || (P->queued == 0 && P->inflight == 0));
        }
        // Only what this pass placed is still to be posted and completed.
        if (rc < 0 || (done && (!whole || (g().npending == 0 && g().nwaiting == 0)))) break;
        if ((rc = qvmp_rdma_progress(0)) < 0) break;
        for (size_t i = 0; g().mode == 0 && i < peers.size() && rc >= 0; i++)
            rc = qvmp_rdma_proc_progress(peers[i]->proc);
        if (rc < 0) break;
        rc = 0;
        if (n % 64 == 0) {
            if (std::chrono::steady_clock::now() > until) {
                for (qvmp_rdma_peer *P : peers)
                    if (P->fin_got < 2)
                        qvmp_printf("RDMA shut-down: rank %d sent no closing notice", P->proc->rank);
                if (!whole) rc = -1;
                break;
            }
            sched_yield();
        }
    }
    for (qvmp_rdma_peer *P : peers) P->npending--;
    qvmp_rdma_closing = 0;
    return rc;
}

} // namespace

int qvmp_rdma_close_procs(qvmp_proc *const *procs, int n) {
    std::vector<qvmp_rdma_peer *> peers;
    for (int i = 0; i < n; i++) {
        qvmp_proc *p = procs[i];
        if (!p || p->method != QVMP_METHOD_RDMA || (p->flags & QVMP_PROC_DEAD)) continue;
        qvmp_rdma_peer *P = qvmp_rdma_peer_of(p);
        if (P && (g().mode != 0 || (P->sendring && P->recvring))) peers.push_back(P);
    }
    return close_exchange(peers, false);
}

extern "C" int qvmp_rdma_finalize(void) {
    if (close_exchange(slot_peers(), true) < 0) qvmp_printf("RDMA shut-down: the closing exchange failed");
    qvmp_rdmaregion_freeall();
    qvmp_rdma_world_block = nullptr;
    qvmp_dereg_finalize(int(icbits_at_init & qvmp::ctl::IC_BIT_CACHE_STATS));
    g().ops.finalize();
    qvmp_rdma_peertab &t = qvmp_rdma_peers;
    for (int i = 0; i < t.count; i++) {
        if (t.peers[i]->proc) t.peers[i]->proc->rdma_slots = nullptr;
        std::free(t.peers[i]);
    }
    std::free(t.peers);
    t = {};
    g().pending = {};
    g().arrived = {};
    g().npending = g().narrived = 0;
    qvmp_rdma_nwaitpeers = 0;
    return 0;
}
