// InfiniBand per-peer connections: the queue pairs made for a peer, the
// wire form of a process's ports, port matching into channels, the receive
// buffers of the send/receive modes, and the connection and disconnection
// of one peer after start-up over its TCP socket.
//
// Everything a peer sends (port-record counts, adapter indexes, queue-pair
// numbers, pin handles) is checked against the sizes of the per-peer record
// before it is stored.  The mode-2 identity handed to a peer is an index of
// the transport's peer table, never an address.
#include "qvmp/rdma/rdma_iba.h"

#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/startup/world.h"
#include "qvmp/tcp/sockutil.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The mode in this record steers the file. Mode 0 exchanges pin handles of receive slots, mode 1
// posts receive buffers on each queue pair, and mode 2 posts them on one shared receive queue per
// adapter.
qvmp_rdma_record &g() { return qvmp_rdma_globals; }
qvmp_iba_device &dev() { return *qvmp_iba_dev; }
const char *err(ib_api_status_t s) { return qvmp_iba_dev->ib.get_err_str(s); }

// The 8-byte prefix names the subnet, and ports are joined into a channel only when theirs are
// equal.
bool same_prefix(const qvmp_iba_port &a, const qvmp_iba_port &b) { return std::memcmp(a.prefix, b.prefix, 8) == 0; }

int my_rank() { return qvmp_myrank; }

// Two ports on one subnet whose partition keys differ are a fabric
// configuration error.
bool pkey_ok(const qvmp_iba_port &mine, const qvmp_iba_port &theirs, const qvmp_proc *peer) {
    // Callers ask this only after the prefixes matched. A false result ends the whole matching
    // with -1 instead of moving on to another port.
    if (mine.pkey == theirs.pkey) return true;
    qvmp_printf("partition key is not consistent among all ranks, IB fabric config error");
    qvmp_printf("rank %d pkey: %d, rank %d pkey: %d", my_rank(), mine.pkey, peer->rank, theirs.pkey);
    return false;
}

void add_channel(qvmp_iba_proc *P, int i, int k, int j, int l) {
    // The caller has already checked nchannels against QVMP_IBA_MAXCHANNELS; nothing here does.
    qvmp_iba_channel &c = P->channels[P->nchannels++];
    c = qvmp_iba_channel{};
    c.lcard = uint8_t(i);
    c.lport = uint8_t(k);
    c.rcard = uint8_t(j);
    c.rport = uint8_t(l);
    P->qps[i][k].used = 1;
    // On a peer's port init_depth serves as the mark that a channel has taken it, as used does for
    // a local port. qvmp_iba_match_multiport() reads both marks.
    P->peercards[j].ports[l].init_depth = 1;
}

// Whether local adapter i and peer adapter j may take part under the
// single-adapter flag.
bool allowed(const qvmp_iba_proc *P, int i, int j) {
    return !dev().singlehca || (i == dev().master_card && P->peercards[j].master);
}

void put_u32(unsigned char *p, uint32_t v) {
    // Least significant byte first whatever the host order: 0x01020304 goes out as 04 03 02 01.
    // get_u32() rebuilds it starting from the last byte.
    for (int b = 0; b < 4; b++) p[b] = uint8_t(v >> (8 * b));
}
uint32_t get_u32(const unsigned char *p) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; b--) v = (v << 8) | p[b];
    return v;
}

void destroy(ib_qp_handle_t &qp) {
    // The handle comes by reference and is cleared even when the call fails, so destroying the
    // same variable twice does nothing the second time.
    if (!qp) return;
    if (dev().ib.destroy_qp(qp, nullptr) != IB_SUCCESS) qvmp_printf("ib_destroy_qp() failed");
    qp = nullptr;
}

} // namespace

extern "C" int qvmp_iba_wire_ports(unsigned char *out) {
    const qvmp_iba_device &D = dev();
    int n = 0;
    for (int i = 0; i < D.ncards; i++) {
        const qvmp_iba_card &c = D.cards[i];
        // Records run adapter by adapter, port by port. qvmp_iba_connectproc() walks the same
        // order to line up the queue-pair numbers, so the two loops must change together.
        for (int k = 0; k < c.nports && n < QVMP_IBA_MAXPORTRECS; k++, n++) {
            unsigned char *r = out + QVMP_IBA_WIREPORT * n;
            std::memset(r, 0, QVMP_IBA_WIREPORT);
            const qvmp_iba_port &p = c.ports[k];
            // The low six bits hold the adapter index, 0x40 path migration and 0x80 the master
            // adapter: master adapter 1 without migration gives 0x81. qvmp_iba_store_peer_ports()
            // takes the byte apart with the same masks.
            r[0] = uint8_t(i | (c.path_mig ? 0x40 : 0) | (i == D.master_card ? 0x80 : 0));
            r[1] = p.port;
            r[2] = p.rdatom;
            r[3] = p.mtu;
            // The two-byte fields travel low byte first, so a lid of 0x0123 is sent as 23 01.
            // Prefix and interface id are copied as they stand in memory.
            r[4] = uint8_t(p.lid);
            r[5] = uint8_t(p.lid >> 8);
            r[6] = uint8_t(p.pkey);
            r[7] = uint8_t(p.pkey >> 8);
            std::memcpy(r + 8, p.prefix, 8);
            std::memcpy(r + 16, p.iface, 8);
        }
    }
    return n;
}

extern "C" int qvmp_iba_store_peer_ports(qvmp_iba_proc *P, const unsigned char *recs, const uint32_t *qpns, int n,
                                    int lower_rdatom) {
    if (n < 0 || n > QVMP_IBA_MAXPORTRECS) {
        qvmp_printf("IBAL peer describes %d ports, at most %d are possible", n, QVMP_IBA_MAXPORTRECS);
        return -1;
    }
    // Cleared first, because nports counts up from zero below and the used and init_depth marks of
    // an earlier connection would hide ports from the matching.
    for (qvmp_iba_peercard &c : P->peercards) c = qvmp_iba_peercard{};
    P->npeercards = 0;
    for (int r = 0; r < n; r++) {
        const unsigned char *w = recs + QVMP_IBA_WIREPORT * r;
        const int j = w[0] & 0x3f;
        // The index is tested before it is used to reach the adapter's port count. Two ports are
        // the limit for each adapter, so a third record naming the same adapter is refused.
        if (j >= QVMP_IBA_MAXCARDS || P->peercards[j].nports >= 2) {
            qvmp_printf("IBAL peer port record %d names adapter %d beyond what a process may have", r, j);
            return -1;
        }
        qvmp_iba_peercard &c = P->peercards[j];
        qvmp_iba_port &p = c.ports[c.nports++];
        p = qvmp_iba_port{};
        p.port = w[1];
        p.rdatom = w[2];
        p.mtu = w[3];
        p.lid = uint16_t(w[4] | (w[5] << 8));
        p.pkey = uint16_t(w[6] | (w[7] << 8));
        std::memcpy(p.prefix, w + 8, 8);
        std::memcpy(p.iface, w + 16, 8);
        // resp_res carries the peer's queue-pair number for this port, which came in a separate
        // array indexed like the records.
        p.resp_res = qpns[r];
        p.init_depth = 0;
        c.master = (w[0] & 0x80) != 0;
        c.path_mig = (w[0] & 0x40) != 0;
        // This is the highest adapter index plus one, not a count of adapters seen. Records for
        // adapters 0 and 2 give 3, and the entry for 1 stays with no ports, which the matching
        // loops pass over.
        if (j + 1 > P->npeercards) P->npeercards = j + 1;
        // Lowers the process-wide limit to the smallest value a peer reports. After-start-up
        // connections pass 0 for lower_rdatom and leave it alone.
        if (lower_rdatom && p.rdatom < g().nrdatom) g().nrdatom = p.rdatom;
    }
    return 0;
}

extern "C" int qvmp_iba_create_procqp(qvmp_iba_proc *P) {
    qvmp_iba_device &D = dev();
    const int mode = g().mode;
    for (int i = 0; i < D.ncards; i++) {
        qvmp_iba_card &card = D.cards[i];
        for (int k = 0; k < card.nports; k++) {
            // Only mode 1 gives the queue pair receive entries of its own, nenvelope of them. Mode
            // 2 attaches the adapter's shared receive queue instead, and mode 0 has neither. Send
            // and receive completions both go to the adapter's one completion queue.
            ib_qp_create_t c{IB_QPT_RELIABLE_CONN,
                             uint32_t(D.sqdepth > 0 ? D.sqdepth : 1),
                             uint32_t(mode == 1 ? g().nenvelope : 0),
                             1,
                             uint32_t(mode == 1 ? 1 : 0),
                             0,
                             D.cq[i],
                             D.cq[i],
                             mode == 2 ? D.srq[i] : nullptr};
            ib_qp_handle_t qp = nullptr;
            ib_api_status_t s = D.ib.create_qp(D.pd[i], &c, nullptr, nullptr, &qp);
            if (s != IB_SUCCESS) {
                qvmp_printf("ib_create_qp() failed: %s", err(s));
                return -1;
            }
            qvmp_iba_port &port = card.ports[k];
            ib_qp_mod_t m{};
            // A queue pair is made for each local port before the matching is known, since its
            // number must reach the peer first. It goes no further than INIT here;
            // qvmp_iba_conn_proc() moves on those that get a channel.
            m.req_state = IB_QPS_INIT;
            m.state.init.primary_port = port.port;
            m.state.init.pkey_index = port.pkey_index;
            m.state.init.qkey = 0;
            m.state.init.access_ctrl = IB_AC_RDMA_READ | IB_AC_RDMA_WRITE | IB_AC_ATOMIC | IB_AC_LOCAL_WRITE;
            if ((s = D.ib.modify_qp(qp, &m)) != IB_SUCCESS) {
                qvmp_printf("ib_modify_qp(rst2init) failed: %s", err(s));
                return -1;
            }
            ib_qp_attr_t a{};
            if ((s = D.ib.query_qp(qp, &a)) != IB_SUCCESS) {
                qvmp_printf("ib_query_qp() failed: %s", err(s));
                return -1;
            }
            // Zero means not yet decided, so the first queue pair on a port settles the limit for
            // later peers. It is the smaller of the configured size and what the queue pair
            // reports: 128 wanted and 64 offered gives 64.
            if (port.inline_limit == 0) {
                const uint32_t want = uint32_t(qvmp_iba_qpparams.max_inline);
                port.inline_limit = want < a.sq_max_inline ? want : a.sq_max_inline;
            }
            P->qps[i][k] = qvmp_iba_localqp{0, a.num, qp, 0};
        }
    }
    return 0;
}

extern "C" int qvmp_iba_match_singleport(qvmp_iba_proc *P, qvmp_proc *peer) {
    const qvmp_iba_device &D = dev();
    // Both processes run this matching separately and must arrive at the same channels. When the
    // flag is set on one side only, both walk the same side's adapters in the outer loop: for X
    // with adapters 0 and 1 and Y with adapter 0, each tries X0-Y0 and then X1-Y0.
    const bool peer_first = (peer->flags & QVMP_PROC_ACTIVE) != 0;
    const int A = D.ncards, B = P->npeercards;
    // One candidate pair of adapters: the first matching pair of ports makes
    // the channel.  Returns 1 made, 0 none, -1 on a partition-key mismatch.
    auto try_pair = [&](int i, int j) -> int {
        if (P->card_used[i] || P->peercards[j].used || !allowed(P, i, j)) return 0;
        // Master pairs only with master, which gives qvmp_iba_conn_proc() the channel it needs for
        // atomic_channel.
        if ((i == D.master_card) != (P->peercards[j].master != 0)) return 0;
        const qvmp_iba_card &mc = D.cards[i];
        const qvmp_iba_peercard &pc = P->peercards[j];
        for (int a = 0; a < (peer_first ? pc.nports : mc.nports); a++)
            for (int b = 0; b < (peer_first ? mc.nports : pc.nports); b++) {
                // The outer index belongs to the side that goes first, so a and b are turned back
                // into local port k and peer port l here.
                const int k = peer_first ? b : a, l = peer_first ? a : b;
                if (!same_prefix(mc.ports[k], pc.ports[l])) continue;
                if (!pkey_ok(mc.ports[k], pc.ports[l], peer)) return -1;
                if (P->nchannels >= QVMP_IBA_MAXCHANNELS) return 0;
                add_channel(P, i, k, j, l);
                P->card_used[i] = 1;
                P->peercards[j].used = 1;
                return 1;
            }
        return 0;
    };
    if (!peer_first) {
        for (int i = 0; i < A; i++)
            for (int j = 0; j < B; j++) {
                const int rc = try_pair(i, j);
                if (rc < 0) return -1;
                // An adapter takes part in one channel at most in this pass, so the search moves
                // on to the next outer adapter.
                if (rc > 0) break;
            }
    } else {
        for (int j = 0; j < B; j++)
            for (int i = 0; i < A; i++) {
                const int rc = try_pair(i, j);
                if (rc < 0) return -1;
                if (rc > 0) break;
            }
    }
    return 0;
}

extern "C" int qvmp_iba_match_multiport(qvmp_iba_proc *P, qvmp_proc *peer) {
    const qvmp_iba_device &D = dev();
    const bool peer_first = (peer->flags & QVMP_PROC_ACTIVE) != 0;
    // Joins ports the first pass left free. Adapters already in use may take part again through
    // another port, and the master need not meet the master, unless the single-adapter flag
    // restricts it.
    auto try_ports = [&](int i, int k, int j, int l) -> int {
        if (!allowed(P, i, j)) return 0;
        qvmp_iba_port &pp = P->peercards[j].ports[l];
        // Both marks were set by add_channel(), either in the single-port pass or earlier in this
        // one, so no port ends up in two channels.
        if (P->qps[i][k].used || pp.init_depth) return 0;
        const qvmp_iba_port &mp = D.cards[i].ports[k];
        if (!same_prefix(mp, pp)) return 0;
        if (!pkey_ok(mp, pp, peer)) return -1;
        if (P->nchannels >= QVMP_IBA_MAXCHANNELS) return 0;
        add_channel(P, i, k, j, l);
        return 1;
    };
    if (!peer_first) {
        for (int i = 0; i < D.ncards; i++)
            for (int k = 0; k < D.cards[i].nports; k++) {
                // Stops both inner loops once the outer port has its channel; a port with no free
                // partner is left without one.
                bool made = false;
                for (int j = 0; j < P->npeercards && !made; j++)
                    for (int l = 0; l < P->peercards[j].nports && !made; l++) {
                        const int rc = try_ports(i, k, j, l);
                        if (rc < 0) return -1;
                        made = rc > 0;
                    }
            }
    } else {
        for (int j = 0; j < P->npeercards; j++)
            for (int l = 0; l < P->peercards[j].nports; l++) {
                bool made = false;
                for (int i = 0; i < D.ncards && !made; i++)
                    for (int k = 0; k < D.cards[i].nports && !made; k++) {
                        const int rc = try_ports(i, k, j, l);
                        if (rc < 0) return -1;
                        made = rc > 0;
                    }
            }
    }
    return 0;
}

extern "C" int qvmp_iba_conn_proc(qvmp_iba_proc *P, qvmp_proc *peer) {
    qvmp_iba_device &D = dev();
    P->nchannels = 0;
    // Clears marks on the local side only. Those of the peer's adapters and ports are reset when
    // its port records are stored, so that has to come before this call.
    for (auto &card : P->qps)
        for (auto &q : card) q.used = 0;
    for (int &u : P->card_used) u = 0;
    if (qvmp_iba_match_singleport(P, peer) != 0) {
        qvmp_printf("iba_match_singleport() failed");
        return -1;
    }
    // Checked before the multi-port pass, which only adds channels to those already found.
    if (P->nchannels == 0) {
        qvmp_printf("NO path find between rank %d and rank %d", my_rank(), peer->rank);
        return -1;
    }
    if (!D.singleport && qvmp_iba_match_multiport(P, peer) != 0) {
        qvmp_printf("iba_match_multiport() failed");
        return -1;
    }
    P->live = P->nchannels;
    P->atomic_channel = -1;
    for (int c = 0; c < P->nchannels; c++) {
        qvmp_iba_channel &ch = P->channels[c];
        qvmp_iba_port &local = D.cards[ch.lcard].ports[ch.lport];
        qvmp_iba_port &remote = P->peercards[ch.rcard].ports[ch.rport];
        ch.inline_limit = local.inline_limit;
        // The channel holds a copy of the handle in qps, so both places must be cleared when the
        // queue pair goes.
        ch.qp = P->qps[ch.lcard][ch.lport].qp;
        if (!ch.qp) {
            qvmp_printf("iba_modify_qpstate() failed");
            return -1;
        }
        // The peer's record takes the smaller of the two values before the queue pair is moved on,
        // so a local mtu of 3 against a remote 4 connects with 3.
        if (local.mtu < remote.mtu) remote.mtu = local.mtu;
        if (local.rdatom < remote.rdatom) remote.rdatom = local.rdatom;
        if (qvmp_iba_modify_qpstate(ch.qp, &local, &remote) != 0) {
            qvmp_printf("iba_modify_qpstate() failed");
            return -1;
        }
        // With more than one channel to the peer's master adapter, the last one is kept.
        if (P->peercards[ch.rcard].master) P->atomic_channel = c;
        ch.up = 1;
    }
    if (P->atomic_channel < 0) qvmp_bug("iba_conn_proc(%d): atomic_index not set", peer->rank);
    const int n = P->nchannels;
    const int pr = peer->rank >= 0 ? peer->rank : 0, me = my_rank() >= 0 ? my_rank() : 0;
    // The cursors are crossed so that one side's slot cursor starts where the other's credit
    // cursor does. With two channels, rank 3 facing rank 4 starts slots at 4 % 2 = 0, and rank 4
    // starts credits at its own 4 % 2 = 0. Negative ranks count as 0.
    P->slot_cursor = pr % n;
    P->credit_cursor = me % n;
    P->xfer_cursor = pr % n;
    for (int i = 0; i < QVMP_IBA_MAXCARDS; i++)
        for (int k = 0; k < 2; k++) {
            qvmp_iba_localqp &q = P->qps[i][k];
            // Queue pairs of ports that got no channel are given back. Afterwards each handle left
            // in qps belongs to a channel, which lets qvmp_iba_disconnectproc() destroy through
            // the channels alone.
            if (!q.qp || q.used) continue;
            if (D.ib.destroy_qp(q.qp, nullptr) != IB_SUCCESS) qvmp_printf("iba_destroy_qp() failed");
            q.qp = nullptr;
        }
    return 0;
}

namespace {

// A receive slot from the pool, for peer p (null: the shared receive queue)
// on channel or adapter conn, and *wr over its buffer (*ds) with the lkey of
// adapter card.  Null, with the failure printed, when the pool has none.
qvmp_rdmaslot *recv_slot(qvmp_proc *p, int conn, int card, ib_local_ds_t *ds, ib_recv_wr_t *wr) {
    void *e = nullptr;
    if (qvmp_rdmaregion_get(QVMP_RDMAREGION_SLOTS, &e) != 0 || !e) {
        qvmp_printf("qvmp_rdmaregion_alloc() failed");
        return nullptr;
    }
    auto *s = static_cast<qvmp_rdmaslot *>(e);
    // The slot is tagged before it is posted, because its address travels as the work request's id
    // and is all a completion brings back.
    s->kind = QVMP_RDMA_POSTED_RECV;
    s->peer = p;
    s->conn = conn;
    // A buffer has a separate lkey for each adapter, so card must be the adapter whose queue
    // receives the request. The request points at the caller's *ds, which has to live until the
    // post returns.
    const auto *h = reinterpret_cast<const qvmp_iba_pinhandle *>(s->region ? s->region->handles : nullptr);
    *ds = ib_local_ds_t{uint64_t(uintptr_t(s->buf)), uint32_t(g().slotsize), h ? h->keys[card].lkey : 0};
    *wr = ib_recv_wr_t{nullptr, uint64_t(uintptr_t(s)), 1, ds};
    return s;
}

// Posts n receive buffers toward one peer over its channels in turn, from
// channel 0; the credit cursor becomes the channel after the last one used.
int post_peer_recvs(qvmp_proc *p, int n) {
    auto *P = static_cast<qvmp_iba_proc *>(p->rdma);
    if (!P || P->nchannels <= 0) return -1;
    int d = 0;
    for (int i = 0; i < n; i++) {
        const qvmp_iba_channel &ch = P->channels[d];
        ib_local_ds_t ds{};
        ib_recv_wr_t wr{};
        if (!recv_slot(p, d, ch.lcard, &ds, &wr)) return -1;
        if (dev().ib.post_recv(ch.qp, &wr, nullptr) != IB_SUCCESS) {
            qvmp_printf("ib_post_recv() failed");
            return -1;
        }
        // Five buffers over two channels land on 0, 1, 0, 1, 0 and leave the cursor at 1. This
        // replaces the starting credit cursor set by qvmp_iba_conn_proc().
        d = (d + 1) % P->nchannels;
    }
    P->credit_cursor = d;
    return 0;
}

} // namespace

extern "C" int qvmp_iba_post_recvwr(void) {
    qvmp_iba_device &D = dev();
    if (g().mode == 2) {
        // The buffers belong to no peer, so they are dealt to the adapters in turn: five slots
        // over two adapters give three and two.
        int card = 0;
        for (int i = 0; i < g().nrecvslots; i++) {
            ib_local_ds_t ds{};
            ib_recv_wr_t wr{};
            if (!recv_slot(nullptr, card, card, &ds, &wr)) return -1;
            if (!D.srq[card] || D.ib.post_srq_recv(D.srq[card], &wr, nullptr) != IB_SUCCESS) {
                qvmp_printf("ib_post_srq_recv() failed");
                return -1;
            }
            card = (card + 1) % (D.ncards > 0 ? D.ncards : 1);
        }
        return 0;
    }
    // Mode 0 posts no receives.
    if (g().mode != 1) return 0;
    qvmp_world *w = qvmp_world_first();
    if (!w) return 0;
    for (int r = 0; r < w->nprocs; r++) {
        qvmp_proc *p = &w->entries[r];
        // Skips this process itself, peers reached by another transport and peers without a
        // connection record.
        if (p == qvmp_myproc || p->method != QVMP_METHOD_RDMA || !p->rdma) continue;
        if (post_peer_recvs(p, g().nenvelope) != 0) return -1;
    }
    return 0;
}

extern "C" void qvmp_iba_print_conn_error(uint32_t status, qvmp_proc *peer) {
    char peername[NI_MAXHOST] = "unknown";
    if (peer) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // The IPv4 address sits in the last four bytes of the 16-byte form.
        std::memcpy(&sa.sin_addr, peer->addr + 12, 4);
        // NI_NAMEREQD makes the lookup fail when the address has no name, and the numeric form is
        // printed instead.
        if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof sa, peername, sizeof peername, nullptr, 0,
                        NI_NAMEREQD) != 0)
            inet_ntop(AF_INET, &sa.sin_addr, peername, sizeof peername);
    }
    char self[256] = "";
    // One byte is held back so the zeroed buffer stays terminated even if the name is cut.
    gethostname(self, sizeof self - 1);
    qvmp_printf("self %s peer %s (rank: %d)", self, peername, peer ? peer->rank : -1);
    qvmp_printf("error message: %s", dev().ib.get_wc_status_str(status));
}

namespace {

// The envelope part of this process's description for a peer: mode 0 the
// pin handle of the receive slots kept for it (first word 0 when it has
// none), mode 2 the identity the peer is to write into its slots.
void envelope_part(qvmp_proc *p, unsigned char *out) {
    if (g().mode == 0) {
        // The zeroed first word doubles as the length the receiver reads, so a peer without slots
        // sends a valid handle of length 0.
        std::memset(out, 0, size_t(qvmp_iba_pinhandle_size()));
        qvmp_rdma_peer *R = qvmp_rdma_peer_of(p);
        if (R && R->recvring && R->recvring->region && R->recvring->region->handles)
            std::memcpy(out, R->recvring->region->handles, size_t(qvmp_iba_pinhandle_size()));
    } else if (g().mode == 2) {
        // The index of the peer in the transport's peer table: the peer
        // writes it into every slot, and arrivals look it up there only.
        qvmp_rdma_peer *R = qvmp_rdma_peer_of(p);
        if (!R) R = qvmp_rdma_peer_make(p);
        // All ones tells the peer that no index could be given. The second word is always sent as
        // 0.
        put_u32(out, R ? uint32_t(R->index) : 0xffffffffu);
        put_u32(out + 4, 0);
    }
}

// Both sides size their messages with their own result, so they must run in the same mode with
// equal pin handle sizes. Mode 1 adds nothing.
int envelope_size() { return g().mode == 0 ? qvmp_iba_pinhandle_size() : g().mode == 2 ? 8 : 0; }

// Takes the envelope part a peer sent: mode 0 its pin handle (no longer
// than its own length word says and the handle holds), mode 2 its identity.
int take_envelope_part(qvmp_proc *p, qvmp_iba_proc *P, const unsigned char *in) {
    if (g().mode == 0) {
        // The length is checked before the copy because it is also the number of bytes taken. The
        // rest of remote_env is zeroed, so nothing of an earlier handle remains.
        const uint32_t used = get_u32(in);
        if (used > uint32_t(qvmp_iba_pinhandle_size())) {
            qvmp_printf("IBAL peer %d sent an envelope handle of %u bytes", p->rank, used);
            return -1;
        }
        std::memset(P->remote_env, 0, sizeof P->remote_env);
        std::memcpy(P->remote_env, in, used);
    } else if (g().mode == 2) {
        qvmp_rdma_peer *R = qvmp_rdma_peer_of(p);
        if (!R) R = qvmp_rdma_peer_make(p);
        if (!R) {
            qvmp_printf("IBAL peer %d has no slot state for its identity", p->rank);
            return -1;
        }
        // The words are kept as sent. The index means something only in the peer's own table.
        R->ident[0] = get_u32(in);
        R->ident[1] = get_u32(in + 4);
    }
    return 0;
}

} // namespace

extern "C" int qvmp_iba_envelope_size(void) { return envelope_size(); }
extern "C" void qvmp_iba_envelope_part(qvmp_proc *p, unsigned char *out) { envelope_part(p, out); }
extern "C" int qvmp_iba_take_envelope_part(qvmp_proc *p, qvmp_iba_proc *P, const unsigned char *in) {
    return take_envelope_part(p, P, in);
}

extern "C" int qvmp_iba_connectproc(qvmp_proc *peer) {
    qvmp_iba_device &D = dev();
    const int np = qvmp_launch.np > 0 ? qvmp_launch.np : 1;
    qvmp_iba_proc *P = nullptr;
    bool fresh = false;
    // Ranks of the first world have a permanent record in qvmp_iba_procs. Other peers get one from
    // the heap, marked foreign so that qvmp_iba_disconnectproc() knows to free it.
    if (peer->world == qvmp_world_first() && peer->rank >= 0 && peer->rank < np && qvmp_iba_procs) {
        P = &qvmp_iba_procs[peer->rank];
    } else {
        P = static_cast<qvmp_iba_proc *>(std::calloc(1, sizeof(qvmp_iba_proc)));
        if (!P) {
            qvmp_printf("Can't allocate memory for iba device");
            return -1;
        }
        P->foreign = 1;
        fresh = true;
    }
    peer->rdma = P;
    // Undoes a failed connection only for a heap record: its queue pairs are destroyed first,
    // since the handles are lost with the record.
    auto fail = [&](const char *msg) {
        if (msg) qvmp_printf("%s", msg);
        if (fresh) {
            for (auto &card : P->qps)
                for (auto &q : card) destroy(q.qp);
            std::free(P);
            peer->rdma = nullptr;
        }
        return -1;
    };
    unsigned char mine[QVMP_IBA_MAXPORTRECS * QVMP_IBA_WIREPORT];
    const int n = qvmp_iba_wire_ports(mine);
    uint8_t count = uint8_t(n), theirs = 0;
    // The counts go first, on their own, because each side needs the other's to size the buffer
    // for the next exchange.
    if (qvmp_sock_exchange(peer, &count, 1, &theirs, 1) != 0) return fail("qvmp_sock_exchange() failed");
    if (theirs == 0) qvmp_bug("qvmp_iba_connectproc(): no peer port(not use IBAL ?)");
    if (theirs > QVMP_IBA_MAXPORTRECS) {
        qvmp_printf("IBAL peer %d describes %d ports, at most %d are possible", peer->rank, theirs,
                    QVMP_IBA_MAXPORTRECS);
        return fail(nullptr);
    }
    // Must come before the second exchange, which carries the numbers of these queue pairs.
    if (qvmp_iba_create_procqp(P) != 0) return fail("iba_create_procqp() failed");
    const int es = envelope_size();
    // The message is n port records of 32 bytes, then n queue-pair numbers of 4, then the envelope
    // part. Two ports in mode 2 make 64 + 8 + 8 = 80 bytes. The literal 32 has to agree with
    // QVMP_IBA_WIREPORT.
    std::vector<unsigned char> out(size_t(36 * n + es)), in(size_t(36 * theirs + es));
    std::memcpy(out.data(), mine, size_t(32 * n));
    int r = 0;
    for (int i = 0; i < D.ncards; i++)
        for (int k = 0; k < D.cards[i].nports && r < n; k++, r++) put_u32(out.data() + 32 * n + 4 * r, P->qps[i][k].qpn);
    envelope_part(peer, out.data() + 36 * n);
    if (qvmp_sock_exchange(peer, out.data(), int(out.size()), in.data(), int(in.size())) != 0)
        return fail("qvmp_sock_exchange() failed");
    std::vector<uint32_t> qpns(theirs);
    // The offsets use the peer's count, which may differ from n.
    for (int i = 0; i < theirs; i++) qpns[size_t(i)] = get_u32(in.data() + 32 * theirs + 4 * i);
    if (qvmp_iba_store_peer_ports(P, in.data(), qpns.data(), theirs, 0) != 0) return fail(nullptr);
    if (take_envelope_part(peer, P, in.data() + 36 * theirs) != 0) return fail(nullptr);
    if (qvmp_iba_conn_proc(P, peer) != 0) return fail("iba_connect_proc() failed");
    // Receives are posted before the last exchange, so the peer's first send finds a buffer
    // waiting.
    if (g().mode == 1 && post_peer_recvs(peer, g().nenvelope) != 0) return -1;
    // The value is not looked at. The exchange only holds each side until the other has its queue
    // pairs connected.
    uint32_t stored = uint32_t(theirs), ignored = 0;
    if (qvmp_sock_exchange(peer, &stored, 4, &ignored, 4) != 0)
        return fail("Syncronizing qvmp_sock_exchange() failed");
    return 0;
}

extern "C" int qvmp_iba_disconnectproc(qvmp_proc *peer) {
    auto *P = static_cast<qvmp_iba_proc *>(peer->rdma);
    if (!P) return 0;
    // Unsignalled requests produce no completion of their own, so the wait ends when they are the
    // only ones still counted in posted.
    while (P->posted != P->unsignalled) {
        g().active = 0;
        if (qvmp_iba_poll(0) < 0) {
            qvmp_printf("qvmp_iba_sendwait() failed");
            break;
        }
    }
    if (P->unsignalled > 0) {
        if (qvmp_hamode || g().mode == 2) qvmp_bug("there is unsignaled IBAL WR when disconnecting");
        qvmp_printf("there is unsignaled IBAL WR when disconnecting");
    }
    if (g().mode == 2) {
        // The channels share the adapters' receive queues: flush their queue
        // pairs with one marker each before they go.
        // The marker outlives this call when a poll fails before every one
        // flushed: a late completion must still find it.
        auto *marker = static_cast<qvmp_rdmaslot *>(std::calloc(1, sizeof(qvmp_rdmaslot)));
        if (!marker) qvmp_bug("malloc failed: %s", std::strerror(errno));
        marker->kind = 0xffffffffu;
        marker->peer = peer;
        for (int c = 0; c < P->nchannels; c++) {
            qvmp_iba_channel &ch = P->channels[c];
            if (!ch.qp) continue;
            ib_qp_mod_t m{};
            // In the error state, requests are completed as flushed instead of being carried out.
            // The marker posted next therefore touches no remote memory and needs no data, yet its
            // completion comes back.
            m.req_state = IB_QPS_ERROR;
            if (dev().ib.modify_qp(ch.qp, &m) != IB_SUCCESS) {
                qvmp_printf("ib_modify_qp() failed");
                continue;
            }
            ib_send_wr_t wr{};
            wr.wr_id = uint64_t(uintptr_t(marker));
            wr.wr_type = WR_RDMA_WRITE;
            wr.send_opt = IB_SEND_OPT_SIGNALED;
            if (dev().ib.post_send(ch.qp, &wr, nullptr) != IB_SUCCESS) {
                qvmp_printf("ib_post_send() failed");
                continue;
            }
            // Counted only after a successful post, in the peer's and the device's totals alike,
            // so the loop below waits for exactly the markers that went out.
            P->posted++;
            dev().posted++;
        }
        bool flushed = true;
        while (P->posted > 0)
            if (qvmp_iba_poll(0) < 0) {
                flushed = false;
                break;
            }
        if (flushed) std::free(marker);
    }
    // This clears the handle in the channel; the copies in qps name the same queue pairs and are
    // only set to null, not destroyed again.
    for (int c = 0; c < P->nchannels; c++) destroy(P->channels[c].qp);
    for (auto &card : P->qps)
        for (auto &q : card) q.qp = nullptr;
    P->nchannels = 0;
    P->live = 0;
    // A record from qvmp_iba_procs stays in its table with no channels, ready for another
    // connection.
    if (P->foreign) std::free(P);
    peer->rdma = nullptr;
    return 0;
}
