// InfiniBand start-up ring.  Every process of one fabric connects to its two
// ring neighbours from their published records, makes sure the right one is
// ready (sync), circulates its port descriptions, queue-pair numbers and
// envelope keys around the ring in both directions (all-to-all), connects
// its channels to every peer, meets the others in a barrier over the ring,
// and tears the ring down.
//
// Every ring message is checked before use: port-record counts, message and
// block sizes, the originator's rank.  Each wait has a time bound
// (qvmp_iba_ring_sync_limit), so that a neighbour that died or never comes
// fails start-up instead of hanging it.
#include "qvmp/rdma/rdma_iba.h"

#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/world.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

extern "C" {
// In seconds. ring_sync and ring_barrier each spend this bound once over their whole run, while
// ring_all2all takes a fresh deadline for every round of its loop, so a long ring may use more in
// total.
int qvmp_iba_ring_sync_limit = 60;
}

namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }
qvmp_iba_device &dev() { return *qvmp_iba_dev; }
const char *err(ib_api_status_t s) { return qvmp_iba_dev->ib.get_err_str(s); }

void trace(const char *line) {
    if (qvmp_iba_progression) qvmp_printf("%s", line);
}

using Clock = std::chrono::steady_clock;

Clock::time_point deadline() { return Clock::now() + std::chrono::seconds(qvmp_iba_ring_sync_limit); }

// Polls one ring queue until a completion arrives: 0 with the completion,
// -1 after a message on a failed poll, -2 when the time bound passed.
int wait_one(ib_cq_handle_t cq, ib_wc_t *wc, Clock::time_point until) {
    // A return of 0 means only that a completion was taken off the queue; the caller must still
    // look at wc->status. The lists are rebuilt on every pass, and because the zeroed entry has no
    // successor, one poll takes at most one completion.
    for (unsigned n = 0;; n++) {
        *wc = ib_wc_t{};
        ib_wc_t *free_list = wc, *done = nullptr;
        const ib_api_status_t s = dev().ib.poll_cq(cq, &free_list, &done);
        if (s == IB_SUCCESS) return 0;
        if (s != IB_NOT_FOUND) {
            qvmp_printf("ib_poll_cq() failed: %s", err(s));
            return -1;
        }
        // The clock is read and the thread sleeps only after each 256 empty polls (n = 255, 511,
        // ...), so a completion that comes quickly is picked up without a system call. The bound
        // can therefore be overrun by one such batch.
        if ((n & 255) == 255) {
            if (Clock::now() > until) return -2;
            usleep(50);
        }
    }
}

// One poll without waiting: 1 with a completion, 0 none, -1 failed.
int poll_once(ib_cq_handle_t cq, ib_wc_t *wc) {
    *wc = ib_wc_t{};
    ib_wc_t *free_list = wc, *done = nullptr;
    const ib_api_status_t s = dev().ib.poll_cq(cq, &free_list, &done);
    if (s == IB_SUCCESS) return 1;
    if (s == IB_NOT_FOUND) return 0;
    qvmp_printf("ib_poll_cq() failed: %s", err(s));
    return -1;
}

void timed_out(const char *what, int rank) {
    qvmp_printf("%s: no answer from rank %d within %d seconds", what, rank, qvmp_iba_ring_sync_limit);
}

// A null buf posts a receive without a data segment, which is enough for the zero-length sync and
// barrier messages. For real chunks the id is the chunk's own address, and that is how the
// completion handlers find the data again.
int post_recv(ib_qp_handle_t qp, uint64_t id, void *buf, uint32_t len, uint32_t lkey) {
    ib_local_ds_t ds{uint64_t(uintptr_t(buf)), len, lkey};
    ib_recv_wr_t wr{nullptr, id, buf ? 1u : 0u, buf ? &ds : nullptr};
    const ib_api_status_t s = dev().ib.post_recv(qp, &wr, nullptr);
    if (s != IB_SUCCESS) {
        qvmp_printf("ib_post_recv() failed: %s", err(s));
        return -1;
    }
    return 0;
}

// Every send is signaled, so each successful call puts one completion on ring_scq that somebody
// has to collect. The buffer must stay unchanged until then. imm carries the port count in the
// all-to-all exchange and a rank in sync and barrier.
int post_send(ib_qp_handle_t qp, uint64_t id, const void *buf, uint32_t len, uint32_t lkey, uint32_t imm) {
    ib_local_ds_t ds{uint64_t(uintptr_t(buf)), len, lkey};
    ib_send_wr_t wr{};
    wr.wr_id = id;
    wr.wr_type = WR_SEND;
    wr.send_opt = IB_SEND_OPT_SIGNALED | IB_SEND_OPT_IMMEDIATE;
    wr.num_ds = len ? 1 : 0;
    wr.ds_array = len ? &ds : nullptr;
    wr.immediate_data = imm;
    const ib_api_status_t s = dev().ib.post_send(qp, &wr, nullptr);
    if (s != IB_SUCCESS) {
        qvmp_printf("ib_post_send() failed: %s", err(s));
        return -1;
    }
    return 0;
}

// Both ring queue pairs share ring_scq for sends, but each gets its own receive queue, so the
// queue a message is polled from tells which neighbour sent it. The number stored in qpn is read
// back with query_qp, since create_qp does not return it here.
ib_qp_handle_t ring_qp(ib_cq_handle_t rcq, uint32_t *qpn) {
    qvmp_iba_device &D = dev();
    const int mc = D.master_card;
    ib_qp_create_t c{IB_QPT_RELIABLE_CONN, 2, 4, 1, 1, 0, D.ring_scq, rcq, nullptr};
    ib_qp_handle_t qp = nullptr;
    ib_api_status_t s = D.ib.create_qp(D.pd[mc], &c, nullptr, nullptr, &qp);
    if (s != IB_SUCCESS) {
        qvmp_printf("ib_create_qp() failed: %s", err(s));
        return nullptr;
    }
    ib_qp_attr_t a{};
    if ((s = D.ib.query_qp(qp, &a)) != IB_SUCCESS) {
        qvmp_printf("ib_query_qp() failed: %s", err(s));
        return nullptr;
    }
    *qpn = a.num;
    return qp;
}

// msg is used as a printf format and must contain exactly one %s, which receives the error text.
int to_init(ib_qp_handle_t qp, const char *msg) {
    qvmp_iba_device &D = dev();
    ib_qp_mod_t m{};
    m.req_state = IB_QPS_INIT;
    m.state.init.primary_port = D.master->port;
    m.state.init.pkey_index = D.master->pkey_index;
    m.state.init.qkey = 0;
    m.state.init.access_ctrl = 0;
    const ib_api_status_t s = D.ib.modify_qp(qp, &m);
    if (s != IB_SUCCESS) {
        qvmp_printf(msg, err(s));
        return -1;
    }
    return 0;
}

// The ring members: processes whose fabric identity equals this process's.
struct Ring {
    qvmp_world *w = nullptr;
    int np = 0, me = 0;
    // Both lists hold the same members in opposite order, nearest first, so leftm[0] and rightm[0]
    // are the neighbours. With four members and me = 1, leftm is 0, 3, 2 and rightm is 2, 3, 0. In
    // a ring of two, both neighbours are the same process.
    std::vector<int> leftm, rightm; // walking down and up from this process
    bool member(int r) const { return r != me && w->entries[r].ibword == w->entries[me].ibword; }
};

// Whether a ring member is connected by the device at all.
bool wanted(const qvmp_proc &p) {
    return p.method != QVMP_METHOD_SHM || g().onesided || g().intralen;
}

// For a ring port the neighbour's queue-pair number is carried in resp_res. The caller must pass
// the number of the queue pair that faces this process: the right neighbour's left one, and the
// left neighbour's right one.
void port_from_pub(const qvmp_iba_pubinfo &pi, uint32_t qpn, qvmp_iba_port *p) {
    *p = qvmp_iba_port{};
    p->port = pi.port;
    p->rdatom = pi.rdatom;
    p->mtu = pi.mtu;
    p->lid = pi.lid;
    p->pkey = pi.pkey;
    std::memcpy(p->prefix, pi.prefix, 8);
    p->resp_res = qpn;
}

// A neighbour's master port against this process's.
int check_neighbour(qvmp_iba_port *nb, int rank) {
    const qvmp_iba_port &m = *dev().master;
    if (std::memcmp(nb->prefix, m.prefix, 8) != 0) {
        qvmp_printf("The IB ports chosen for IB connection setup do not have the same subnet_prefix. Please provide a "
                    "port GID that all nodes have IB path to it by MPI_IB_PORT_GID");
        qvmp_printf("You can get port GID using 'iba_devinfo -v'");
        return -1;
    }
    if (nb->pkey != m.pkey) {
        qvmp_printf("partition key is not consistent among all ranks, IB fabric config error");
        qvmp_printf("rank %d pkey: %d, rank %d pkey: %d", qvmp_myrank, m.pkey, rank, nb->pkey);
        return -1;
    }
    // The neighbour's values are lowered to the smaller of the two sides. The neighbour does the
    // same with this process's record, so both ends arrive at equal values. This has to happen
    // before the record is used to bring the ring queue pair up.
    if (m.mtu < nb->mtu) nb->mtu = m.mtu;
    if (m.rdatom < nb->rdatom) nb->rdatom = m.rdatom;
    return 0;
}

// The unit (chunk size) of one direction covering c targets: it holds the
// largest record a process can build, 16 port records and c blocks.
int ring_unit(int c) {
    // A direction without targets gets no buffer at all. Otherwise the 512 bytes are 16 port
    // records of 32 bytes, and in mode 1 the "+ 4" stands for the same 512. For c = 4 the units
    // are 1632, 1024 and 1056 bytes, all multiples of 8 as qvmp_iba_gatherinfo() requires.
    if (c <= 0) return 0;
    switch (g().mode) {
    case 0: return c * 280 + 512;
    case 1: return (c + 4) * 128;
    default: return c * 136 + 512; // 8 queue-pair words per port and the identity per block
    }
}

// One registered allocation: four chunks of lunit for messages travelling left, then four of runit
// for those travelling right. Chunk 0 of a half first holds this process's own record and chunks 1
// to 3 start as receives. After that a chunk's role changes, but it never leaves its half, so its
// address alone tells the direction.
struct RingBuf {
    char *mem = nullptr;
    ib_mr_handle_t mr = nullptr;
    uint32_t lkey = 0;
    int lunit = 0, runit = 0;
    char *left(int i) const { return mem + size_t(i) * size_t(lunit); }
    char *right(int i) const { return mem + 4 * size_t(lunit) + size_t(i) * size_t(runit); }
    bool is_left(const void *p) const {
        const char *c = static_cast<const char *>(p);
        return c >= mem && c < mem + 4 * size_t(lunit);
    }
    bool is_right(const void *p) const {
        const char *c = static_cast<const char *>(p);
        return c >= right(0) && c < right(0) + 4 * size_t(runit);
    }
};

// Words are written byte by byte, lowest first, so the format does not depend on the host's byte
// order or on alignment: 0x01020304 goes out as 04 03 02 01.
void put_u32(unsigned char *p, uint32_t v) {
    for (int b = 0; b < 4; b++) p[b] = uint8_t(v >> (8 * b));
}
uint32_t get_u32(const unsigned char *p) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; b--) v = (v << 8) | p[b];
    return v;
}

// Eight bytes for each port, a queue-pair number and a zero word, followed by the envelope part.
int block_size(int n) { return 8 * n + qvmp_iba_envelope_size(); }

// Builds this process's record for the given targets, farthest first, into
// chunk; returns its length.
int build_record(const Ring &R, const std::vector<int> &targets, int count, unsigned char *chunk) {
    // The count must equal dev().nports, because ring_all2all() sends nports as immediate data and
    // the receiver computes every offset in the message from it.
    const int n = qvmp_iba_wire_ports(chunk);
    if (n != dev().nports) qvmp_bug("ring_all2all: inconsistent number of ports");
    const int B = block_size(n);
    unsigned char *at = chunk + 32 * n;
    for (int b = 0; b < count; b++, at += B) {
        // The nearest target's block goes last, so each receiver finds its own block at the end
        // and can forward the message just by shortening it. With count = 3 the blocks are for
        // targets[2], targets[1] and targets[0].
        const int t = targets[size_t(count - 1 - b)];
        const qvmp_iba_proc &P = qvmp_iba_procs[t];
        int r = 0;
        for (int i = 0; i < dev().ncards; i++)
            for (int k = 0; k < dev().cards[i].nports; k++, r++) {
                put_u32(at + 8 * r, P.qps[i][k].qpn);
                put_u32(at + 8 * r + 4, 0);
            }
        qvmp_iba_envelope_part(&R.w->entries[t], at + 8 * n);
    }
    return 32 * n + count * B;
}

// Takes one all-to-all message that arrived with `remaining` blocks from
// originator `from`; forwards it on `fwd` when blocks remain.  0, or -1.
int take_message(const Ring &R, const ib_wc_t &wc, int from, int remaining, ib_qp_handle_t fwd, uint32_t lkey,
                 int *outstanding) {
    if (wc.wc_type != IB_WC_RECV) {
        qvmp_printf("ring all2all wc_type error");
        return -1;
    }
    if (!(wc.recv.recv_opt & IB_RECV_OPT_IMMEDIATE)) {
        qvmp_printf("ring all2all recv_opt error");
        return -1;
    }
    // The immediate data is the originator's port count, and the block size is derived from the
    // length. With n = 2, remaining = 3 and S = 64 + 3 * B, this process's block starts at 64 + 2
    // * B and S - B bytes go on to the next member.
    const uint32_t n = wc.recv.immediate_data;
    const int64_t S = wc.length;
    // n is bounded before anything is computed from it, which keeps 32 * n from overflowing and
    // the loop below within qpns. remaining must be positive because it is the divisor in the next
    // steps.
    if (n == 0 || n > uint32_t(QVMP_IBA_MAXPORTRECS) || S < int64_t(32 * n) || remaining <= 0)
        qvmp_bug("ring all2all data corrupted");
    const int64_t rest = S - 32 * int64_t(n);
    if (rest % remaining != 0) qvmp_bug("ring all2all data corrupted");
    const int64_t B = rest / remaining;
    if (B < block_size(int(n))) qvmp_bug("ring all2all data corrupted");
    auto *msg = reinterpret_cast<unsigned char *>(uintptr_t(wc.wr_id));
    const unsigned char *mine = msg + 32 * n + (remaining - 1) * B;
    uint32_t qpns[QVMP_IBA_MAXPORTRECS];
    for (uint32_t i = 0; i < n; i++) qpns[i] = get_u32(mine + 8 * i);
    qvmp_iba_proc *P = &qvmp_iba_procs[from];
    if (qvmp_iba_store_peer_ports(P, msg, qpns, int(n), 1) != 0) return -1;
    if (qvmp_iba_take_envelope_part(&R.w->entries[from], P, mine + 8 * n) != 0) return -1;
    // The port records and the other blocks go on unchanged from the same chunk, so nothing is
    // copied. The chunk is busy until that send completes, and only then does ring_all2all() post
    // it as a receive again. When a single block is left it was this process's, and the message
    // ends here.
    if (remaining > 1) {
        if (post_send(fwd, wc.wr_id, msg, uint32_t(S - B), lkey, n) != 0) return -1;
        (*outstanding)++;
    }
    return 0;
}

int ring_all2all(const Ring &R, int L, int Rn, RingBuf &buf) {
    qvmp_iba_device &D = dev();
    trace("entering ring all2all...");
    // Messages travelling left arrive from the right neighbour on ring_rqp and leave on ring_lqp;
    // those travelling right do the reverse. Three receives per used direction are posted before
    // this process sends its own record, leaving chunk 0 for that record.
    for (int i = 1; i <= 3; i++) {
        if (L > 0 && post_recv(D.ring_rqp, uint64_t(uintptr_t(buf.left(i))), buf.left(i), uint32_t(buf.lunit),
                               buf.lkey) != 0)
            return -1;
        if (Rn > 0 && post_recv(D.ring_lqp, uint64_t(uintptr_t(buf.right(i))), buf.right(i), uint32_t(buf.runit),
                                buf.lkey) != 0)
            return -1;
    }
    int llen = 0, rlen = 0;
    if (L > 0) llen = build_record(R, R.leftm, L, reinterpret_cast<unsigned char *>(buf.left(0)));
    if (Rn > 0) rlen = build_record(R, R.rightm, Rn, reinterpret_cast<unsigned char *>(buf.right(0)));
    if (qvmp_iba_progression) qvmp_printf("ring all2all: post initial data: %d %d", llen, rlen);
    const uint32_t n = D.nports;
    int outstanding = 0;
    if (L > 0) {
        if (post_send(D.ring_lqp, uint64_t(uintptr_t(buf.left(0))), buf.left(0), uint32_t(llen), buf.lkey, n) != 0)
            return -1;
        outstanding++;
    }
    if (Rn > 0) {
        if (post_send(D.ring_rqp, uint64_t(uintptr_t(buf.right(0))), buf.right(0), uint32_t(rlen), buf.lkey, n) != 0)
            return -1;
        outstanding++;
    }
    // lleft and rleft count the messages still to come and are at the same time the number of
    // blocks in the next one: the neighbour's own record arrives with all its blocks, the one from
    // the member behind it with one fewer. lfrom and rfrom step through the originators in that
    // order.
    int lleft = L, rleft = Rn, lfrom = 0, rfrom = 0;
    // Takes the next message arriving from one direction: from the member that
    // sent it, into the half of the buffer that direction fills, forwarding
    // what goes on through qp.
    auto take_side = [&](int from, int &left, const char *what, ib_cq_handle_t cq, bool lefthalf, ib_qp_handle_t qp,
                         Clock::time_point until) {
        if (qvmp_iba_progression && left % 100 == 0) qvmp_printf("ring all2all: %s = %d", what, left);
        ib_wc_t wc;
        const int rc = wait_one(cq, &wc, until);
        if (rc == -2) timed_out("ring all2all", from);
        if (rc != 0) return -1;
        // Status comes first, since the other fields of a failed completion carry no usable
        // message data.
        if (wc.status != IB_WCS_SUCCESS) {
            qvmp_printf("ib_poll_cq(): wrong status %d", int(wc.status));
            qvmp_iba_print_conn_error(wc.status, &R.w->entries[from]);
            return -1;
        }
        void *at = reinterpret_cast<void *>(uintptr_t(wc.wr_id));
        if (!(lefthalf ? buf.is_left(at) : buf.is_right(at))) qvmp_bug("ring all2all data corrupted");
        if (take_message(R, wc, from, left, qp, buf.lkey, &outstanding) != 0) return -1;
        left--;
        return 0;
    };
    // Each round first drains all sends and then takes at most one message per direction, so no
    // more than two sends are ever outstanding, which is the size of ring_scq. With L = 2 and Rn =
    // 1, the first round takes one message from each side and forwards one; the second drains that
    // send and takes the last.
    while (lleft > 0 || rleft > 0 || outstanding > 0) {
        const auto until = deadline();
        while (outstanding > 0) {
            ib_wc_t wc;
            const int rc = wait_one(D.ring_scq, &wc, until);
            if (rc == -2) timed_out("ring all2all", R.leftm.empty() ? -1 : R.leftm[0]);
            if (rc != 0) return -1;
            if (wc.status != IB_WCS_SUCCESS) {
                qvmp_printf("ib_poll_cq(): wrong status %d", int(wc.status));
                return -1;
            }
            outstanding--;
            void *chunk = reinterpret_cast<void *>(uintptr_t(wc.wr_id));
            // A chunk whose send has completed goes back to the queue pair on which its direction
            // arrives, not the one it was sent on. Reposting it on the other side would put
            // messages of one direction into the other half, which take_side treats as corruption.
            if (buf.is_left(chunk)) {
                if (post_recv(D.ring_rqp, wc.wr_id, chunk, uint32_t(buf.lunit), buf.lkey) != 0) return -1;
            } else if (buf.is_right(chunk)) {
                if (post_recv(D.ring_lqp, wc.wr_id, chunk, uint32_t(buf.runit), buf.lkey) != 0) return -1;
            }
        }
        // Messages travelling left come from members to the right, so the originator is looked up
        // in rightm although the count is L.
        if (lleft > 0 && take_side(R.rightm[size_t(lfrom++)], lleft, "lsize", D.ring_rcq_right, true, D.ring_lqp, until) != 0)
            return -1;
        if (rleft > 0 && take_side(R.leftm[size_t(rfrom++)], rleft, "rsize", D.ring_rcq_left, false, D.ring_rqp, until) != 0)
            return -1;
    }
    trace("exiting ring all2all...");
    return 0;
}

// A zero-length ring message: status, kind, immediate data and length.
int check_plain(const ib_wc_t &wc, const char *what, qvmp_proc *from) {
    // Only the form of the message is checked here. What the immediate data should be differs
    // between sync and barrier, so the callers compare it themselves.
    if (wc.status != IB_WCS_SUCCESS) {
        qvmp_printf("ib_poll_cq(): wrong status %d", int(wc.status));
        qvmp_iba_print_conn_error(wc.status, from);
        return -1;
    }
    if (wc.wc_type != IB_WC_RECV) {
        qvmp_printf("%s wc_type error", what);
        return -1;
    }
    if (!(wc.recv.recv_opt & IB_RECV_OPT_IMMEDIATE)) {
        qvmp_printf("%s recv_opt error", what);
        return -1;
    }
    if (wc.length != 0) {
        qvmp_printf("%s length error", what);
        return -1;
    }
    return 0;
}

int ring_sync(const Ring &R, int left) {
    qvmp_iba_device &D = dev();
    // The receive for the left neighbour's message is posted before this process starts its own,
    // possibly long, wait for the right one; otherwise neighbours waiting on each other around the
    // ring would find no receive posted. No receive goes on ring_rqp yet, because the retry below
    // resets that queue pair and would discard it.
    if (post_recv(D.ring_lqp, 0, nullptr, 0, 0) != 0) return -1;
    const auto until = deadline();
    for (;;) {
        // On a reliable connection a successful completion means that the right neighbour's queue
        // pair has accepted the message, so this one send proves that side is up.
        if (post_send(D.ring_rqp, 0, nullptr, 0, 0, uint32_t(qvmp_myrank)) != 0) return -1;
        ib_wc_t wc;
        const int rc = wait_one(D.ring_scq, &wc, until);
        if (rc == -2) timed_out("iba_ring_sync()", R.rightm[0]);
        if (rc != 0) return -1;
        if (wc.status == IB_WCS_SUCCESS) break;
        // The neighbour was not ready and the queue pair went to the error
        // state: re-enable it and send again, within the time bound.
        if (qvmp_iba_ring_reenableqp(D.ring_rqp, &D.right, D.master) != 0) {
            qvmp_printf("iba_ring_reenableqp() failed");
            return -1;
        }
        if (Clock::now() > until) {
            timed_out("iba_ring_sync()", R.rightm[0]);
            return -1;
        }
        usleep(1000);
    }
    ib_wc_t wc;
    const int rc = wait_one(D.ring_rcq_left, &wc, until);
    if (rc == -2) timed_out("iba_ring_sync()", left);
    if (rc != 0) return -1;
    if (check_plain(wc, "ring sync", &R.w->entries[left]) != 0) return -1;
    // Each process sends its own rank to the right, so the message from the left must carry the
    // left neighbour's rank. Any other value means that the queue pairs are wired to the wrong
    // process.
    if (wc.recv.immediate_data != uint32_t(left)) {
        qvmp_printf("ring sync immediate_data error");
        return -1;
    }
    return 0;
}

int ring_barrier(const Ring &R, int left, int right) {
    qvmp_iba_device &D = dev();
    // After the exchange, three chunk receives are still posted for each direction that was used,
    // and a zero-length barrier message simply consumes one of them. The receive added here brings
    // the queue to four. It is the one that counts when Rn is 0, where nothing was posted on
    // ring_lqp.
    if (post_recv(D.ring_lqp, 0, nullptr, 0, 0) != 0 || post_recv(D.ring_rqp, 0, nullptr, 0, 0) != 0) return -1;
    const int me = qvmp_myrank;
    // The neighbours are the next members by rank, wrapping around, so only the smallest rank is
    // below both. With members 0, 2 and 5, rank 2 has 0 on its left, rank 5 has 2, and rank 0
    // alone starts the barrier.
    const bool lowest = me < left && me < right;
    // Each process sends exactly twice: the lowest one starts a token in each direction, and the
    // others pass each token on.
    int sends = 2;
    bool from_left = false, from_right = false;
    if (lowest) {
        if (post_send(D.ring_rqp, 0, nullptr, 0, 0, uint32_t(me)) != 0) return -1;
        if (post_send(D.ring_lqp, 0, nullptr, 0, 0, uint32_t(me)) != 0) return -1;
    }
    const auto until = deadline();
    // The token from the left shows that all members from the lowest up to this one have entered,
    // and the token from the right shows the same for the rest of the ring, so both are needed.
    // Waiting for the two sends as well keeps teardown() from destroying a queue pair with a token
    // still on its way.
    while (sends > 0 || !from_left || !from_right) {
        ib_wc_t wc;
        int rc = poll_once(D.ring_scq, &wc);
        if (rc < 0) return -1;
        if (rc > 0) {
            if (wc.status != IB_WCS_SUCCESS) {
                qvmp_printf("ib_poll_cq(): wrong status %d", int(wc.status));
                return -1;
            }
            sends--;
        }
        if (!from_right) {
            if ((rc = poll_once(D.ring_rcq_right, &wc)) < 0) return -1;
            if (rc > 0) {
                if (check_plain(wc, "ring barrier", &R.w->entries[right]) != 0) return -1;
                from_right = true;
                if (lowest) {
                    // The others forward the immediate data untouched, so the lowest rank must get
                    // its own number back from both directions.
                    if (wc.recv.immediate_data != uint32_t(me)) {
                        qvmp_printf("ring barrier immediate_data error");
                        return -1;
                    }
                } else if (post_send(D.ring_lqp, 0, nullptr, 0, 0, wc.recv.immediate_data) != 0) {
                    return -1;
                }
            }
        }
        if (!from_left) {
            if ((rc = poll_once(D.ring_rcq_left, &wc)) < 0) return -1;
            if (rc > 0) {
                if (check_plain(wc, "ring barrier", &R.w->entries[left]) != 0) return -1;
                from_left = true;
                if (lowest) {
                    if (wc.recv.immediate_data != uint32_t(me)) {
                        qvmp_printf("ring barrier immediate_data error");
                        return -1;
                    }
                } else if (post_send(D.ring_rqp, 0, nullptr, 0, 0, wc.recv.immediate_data) != 0) {
                    return -1;
                }
            }
        }
        if (Clock::now() > until) {
            timed_out("iba_ring_barrier()", from_left ? right : left);
            return -1;
        }
    }
    return 0;
}

int teardown(RingBuf &buf) {
    qvmp_iba_device &D = dev();
    // The order matters: queue pairs go before the completion queues they are attached to, and
    // both before the memory, since receives into the chunks are still posted at this point. A
    // queue pair that cannot be destroyed is only reported, whereas a later failure returns with
    // the memory still allocated.
    for (ib_qp_handle_t *qp : {&D.ring_lqp, &D.ring_rqp}) {
        if (*qp && D.ib.destroy_qp(*qp, nullptr) != IB_SUCCESS) qvmp_printf("ib_destroy_qp() failed");
        *qp = nullptr;
    }
    for (ib_cq_handle_t *cq : {&D.ring_rcq_left, &D.ring_rcq_right, &D.ring_scq}) {
        if (*cq && D.ib.destroy_cq(*cq, nullptr) != IB_SUCCESS) {
            qvmp_printf("ib_destroy_cq() failed");
            return -1;
        }
        *cq = nullptr;
    }
    if (buf.mr && D.ib.dereg_mr(buf.mr) != IB_SUCCESS) {
        qvmp_printf("ib_dereg_mr() failed");
        return -1;
    }
    buf.mr = nullptr;
    std::free(buf.mem);
    buf.mem = nullptr;
    return 0;
}

} // namespace

extern "C" int qvmp_iba_ring_createqp(void) {
    qvmp_iba_device &D = dev();
    const int mc = D.master_card;
    // The completion queues come first because ring_qp() attaches them. Two entries cover the
    // sends, as at most two are outstanding, and four cover each receive side, one for each chunk
    // of a direction.
    ib_cq_handle_t *cqs[3] = {&D.ring_scq, &D.ring_rcq_right, &D.ring_rcq_left};
    const uint32_t sizes[3] = {2, 4, 4};
    for (int i = 0; i < 3; i++) {
        ib_cq_create_t c{sizes[i], nullptr, nullptr};
        const ib_api_status_t s = D.ib.create_cq(D.ca[mc], &c, nullptr, nullptr, cqs[i]);
        if (s != IB_SUCCESS) {
            qvmp_printf("ib_create_cq() failed: %s", err(s));
            return -1;
        }
    }
    if (!(D.ring_lqp = ring_qp(D.ring_rcq_left, &D.ring_lqpn))) return -1;
    if (to_init(D.ring_lqp, "ib_modify_qp(rst2init) failed: %s") != 0) return -1;
    if (!(D.ring_rqp = ring_qp(D.ring_rcq_right, &D.ring_rqpn))) return -1;
    if (to_init(D.ring_rqp, "ib_modify_qp(rst2init) failed: %s") != 0) return -1;
    return 0;
}

extern "C" int qvmp_iba_ring_reenableqp(ib_qp_handle_t qp, const qvmp_iba_port *remote, const qvmp_iba_port *local) {
    ib_qp_mod_t m{};
    // A queue pair in the error state can only be used again by going through reset, which drops
    // whatever was queued on it, and then through the whole sequence of states.
    m.req_state = IB_QPS_RESET;
    const ib_api_status_t s = dev().ib.modify_qp(qp, &m);
    if (s != IB_SUCCESS) {
        qvmp_printf("ib_modify_qp(err2rst) failed: %s", err(s));
        return -1;
    }
    if (to_init(qp, "iba_modify_qp(rst2init) failed: %s") != 0) return -1;
    // The argument order changes here: this function takes remote before local,
    // qvmp_iba_modify_qpstate() takes local before remote.
    if (qvmp_iba_modify_qpstate(qp, local, remote) != 0) {
        qvmp_printf("iba_modify_qpstate() failed");
        return -1;
    }
    return 0;
}

extern "C" int qvmp_iba_gatherinfo(void *first_area, int stride) {
    qvmp_iba_device &D = dev();
    trace("entering qvmp_iba_gatherinfo()...");
    // Mode 2 posts its receives here, ahead of the early return, so it does so even without a
    // ring. Mode 1 waits until the peers are connected.
    if (g().mode == 2 && qvmp_iba_post_recvwr() != 0) {
        qvmp_printf("iba_post_recvwr() failed");
        return -1;
    }
    if (D.nring == 0) return 0;

    Ring R;
    R.w = qvmp_world_first();
    if (!R.w || !qvmp_iba_procs) return -1;
    R.np = R.w->nprocs;
    R.me = qvmp_myrank;
    // The rank is used as an index into the entries and np as a divisor below, so both are checked
    // first.
    if (R.me < 0 || R.me >= R.np || (qvmp_launch.np > 0 && R.np > qvmp_launch.np)) {
        qvmp_printf("qvmp_iba_gatherinfo(): rank %d outside the job of %d", R.me, R.np);
        return -1;
    }
    for (int i = 1; i < R.np; i++) {
        // The remainder of a negative number is negative in C++, hence the second addition: for me
        // = 1, i = 2 and np = 4, -1 + 4 gives rank 3.
        const int down = ((R.me - i) % R.np + R.np) % R.np, up = (R.me + i) % R.np;
        if (R.member(down)) R.leftm.push_back(down);
        if (R.member(up)) R.rightm.push_back(up);
    }
    // The ring covers the members there are: the count the device was
    // started with is only an upper bound that the launcher's words give.
    const int e = int(R.leftm.size());
    if (e == 0) return 0;
    // The left direction serves the nearest L members on the left and the right direction the
    // nearest Rn on the right, which together reach each member once. Five others split into 3 and
    // 2; a single one gives 1 and 0, and the right direction then stays unused.
    const int L = e - e / 2, Rn = e / 2;
    if (R.leftm.empty() || R.rightm.empty()) qvmp_bug("qvmp_iba_gatherinfo(): can not find left/right");
    const int left = R.leftm[0], right = R.rightm[0];

    for (int r = 0; r < R.np; r++) {
        qvmp_proc &p = R.w->entries[r];
        p.rdma = &qvmp_iba_procs[r];
        qvmp_iba_pubinfo pi;
        // The records lie stride bytes apart, one per rank. Copying them out means that stride
        // does not have to respect the alignment of the structure.
        std::memcpy(&pi, static_cast<const char *>(first_area) + size_t(r) * size_t(stride), sizeof pi);
        qvmp_iba_procs[r].pub_lrank = pi.lrank;
        qvmp_iba_procs[r].pub_hostword = pi.hostword;
        // Two separate tests rather than an else, because in a ring of two the same rank is both
        // neighbours and fills both ports.
        if (r == right) port_from_pub(pi, pi.left_qpn, &D.right);
        if (r == left) port_from_pub(pi, pi.right_qpn, &D.left);
    }
    if (check_neighbour(&D.left, left) != 0 || check_neighbour(&D.right, right) != 0) return -1;

    trace("Move ring QP from INIT to RTS.");
    if (qvmp_iba_modify_qpstate(D.ring_lqp, D.master, &D.left) != 0 ||
        qvmp_iba_modify_qpstate(D.ring_rqp, D.master, &D.right) != 0) {
        qvmp_printf("iba_modify_qpstate() failed");
        return -1;
    }

    trace("Create QPs for each connection.");
    // These queue pairs must exist before the exchange, because build_record() reads their numbers
    // from qps.
    for (int i = 1; i < R.np; i++) {
        const int t = (R.me + i) % R.np;
        if (!R.member(t) || !wanted(R.w->entries[t])) continue;
        if (qvmp_iba_create_procqp(&qvmp_iba_procs[t]) != 0) {
            qvmp_printf("iba_create_procqp() failed");
            return -1;
        }
    }

    RingBuf buf;
    buf.lunit = ring_unit(L);
    buf.runit = ring_unit(Rn);
    if (buf.lunit % 8 || buf.runit % 8) qvmp_bug("ring buffer size: not align on 8");
    const size_t total = 4 * size_t(buf.lunit) + 4 * size_t(buf.runit);
    buf.mem = static_cast<char *>(std::calloc(1, total));
    if (!buf.mem) {
        qvmp_printf("malloc failed: %s", std::strerror(errno));
        return -1;
    }
    // Local write is needed for incoming messages to be placed in the chunks. No remote access is
    // granted, since the ring uses only sends and receives.
    ib_mr_create_t mc{uint64_t(uintptr_t(buf.mem)), total, IB_AC_LOCAL_WRITE};
    uint32_t rkey = 0;
    if (ib_api_status_t s = D.ib.reg_mem(D.pd[D.master_card], &mc, &buf.lkey, &rkey, &buf.mr); s != IB_SUCCESS) {
        qvmp_printf("ib_reg_mem() failed: %s", err(s));
        std::free(buf.mem);
        return -1;
    }

    trace("Sync the ring channel.");
    if (ring_sync(R, left) != 0) {
        qvmp_printf("iba_ring_sync() failed");
        return -1;
    }
    trace("Ring connection all2all exchange.");
    if (ring_all2all(R, L, Rn, buf) != 0) {
        qvmp_printf("iba_ring_all2all() failed");
        return -1;
    }
    trace("Make connection for all rdma procs.");
    // This has to follow the exchange, which stored the peers' port descriptions, queue-pair
    // numbers and envelope parts.
    for (int i = 1; i < R.np; i++) {
        const int t = (R.me + i) % R.np;
        qvmp_proc &p = R.w->entries[t];
        if (!R.member(t) || !wanted(p)) continue;
        // Within a pair only the higher rank sets the flag, on its entry for the lower one: of
        // ranks 2 and 5, rank 5 marks its entry for 2, and rank 2 leaves its entry for 5 as it
        // was.
        if (t < R.me) p.flags |= QVMP_PROC_ACTIVE;
        if (qvmp_iba_conn_proc(&qvmp_iba_procs[t], &p) != 0) {
            qvmp_printf("iba_connect_proc() failed");
            return -1;
        }
    }
    // Posted before the barrier, so that once any process leaves the barrier, all ring members
    // have their receives in place.
    if (g().mode == 1 && qvmp_iba_post_recvwr() != 0) {
        qvmp_printf("iba_post_recvwr() failed");
        return -1;
    }
    trace("Make a barrier over the ring.");
    if (ring_barrier(R, left, right) != 0) {
        qvmp_printf("iba_ring_barrier() failed");
        return -1;
    }
    if (teardown(buf) != 0) return -1;
    trace("exiting qvmp_iba_getherinfo()...");
    return 0;
}
