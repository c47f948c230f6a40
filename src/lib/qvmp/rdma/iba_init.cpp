// InfiniBand device: choosing it, loading IBAL, opening adapters and ports,
// choosing partition key, subnet, card and port, creating the protection
// domains, completion and shared receive queues and the loopback
// connection, and shutting all of it down.
#include "qvmp/envreg.h"
#include "qvmp/rdma/rdma_iba.h"

#include "qvmp/config.h"
#include "qvmp/errors.h"
#include "qvmp/ic.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
// Both blocks are allocated by the init function and freed by finalize. qvmp_iba_procs has one
// record per world rank, and qvmp_iba_self points into that array, so it is never freed by itself.
qvmp_iba_device *qvmp_iba_dev = nullptr;
qvmp_iba_proc *qvmp_iba_procs = nullptr;
qvmp_iba_proc *qvmp_iba_self = nullptr;
qvmp_iba_params qvmp_iba_qpparams;
int qvmp_iba_progression = 0;
}

namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

// Goes through the loaded entry points, so it may be used only after they have been resolved.
const char *err(ib_api_status_t s) { return qvmp_iba_dev->ib.get_err_str(s); }

using qvmp::env::Var;
using qvmp::env::is_set;

int world_size() { return qvmp_launch.np > 0 ? qvmp_launch.np : 1; }

// Entry point table: the name and its decorated forms.
struct EntryName {
    // dec1 and dec2 are further spellings tried in order when the plain name is not exported; null
    // means there is none. missing is the text printed when no spelling is found.
    const char *name;
    const char *dec1, *dec2;
    const char *missing;
};
// The order must match the members of qvmp_ibal_entries, because each address is stored by its
// index in this table.
const EntryName entry_names[24] = {
    {"ib_open_al", nullptr, nullptr, "ib_open_al(): not found"},
    {"ib_close_al", nullptr, nullptr, "ib_close_al(): not found"},
    {"ib_get_ca_guids", nullptr, nullptr, "ib_get_ca_guids(): not found"},
    {"ib_open_ca", nullptr, nullptr, "ib_open_ca(): not found"},
    {"ib_close_ca", nullptr, nullptr, "ib_close_ca(): not found"},
    {"ib_query_ca", nullptr, nullptr, "ib_query_ca(): not found"},
    {"ib_alloc_pd", nullptr, nullptr, "ib_alloc_pd(): not found"},
    {"ib_create_cq", nullptr, nullptr, "ib_create_cq(): not found"},
    {"ib_create_srq", "_ib_create_srq@20", "@ib_create_srq@20", "ib_create_srq(): not found"},
    {"ib_create_qp", nullptr, nullptr, "ib_create_qp(): not found"},
    {"ib_query_qp", nullptr, nullptr, "ib_query_qp(): not found"},
    {"ib_modify_qp", nullptr, nullptr, "ib_modify_qp(): not found"},
    {"ib_destroy_qp", nullptr, nullptr, "ib_destroy_qp(): not found"},
    {"ib_destroy_srq", "_ib_destroy_srq@8", "@ib_destroy_srq@8", "ib_destroy_srq(): not found"},
    {"ib_destroy_cq", nullptr, nullptr, "ib_destroy_cq(): not found"},
    {"ib_dealloc_pd", nullptr, nullptr, "ib_destroy_pd(): not found"},
    {"ib_post_srq_recv", "_ib_post_srq_recv@12", "@ib_post_srq_recv@12", "ib_post_srq_recv(): not found"},
    {"ib_post_recv", nullptr, nullptr, "ib_post_recv(): not found"},
    {"ib_post_send", nullptr, nullptr, "ib_post_send(): not found"},
    {"ib_poll_cq", nullptr, nullptr, "ib_poll_cq(): not found"},
    {"ib_reg_mem", nullptr, nullptr, "ib_reg_mem(): not found"},
    {"ib_dereg_mr", nullptr, nullptr, "ib_dereg_mr(): not found"},
    {"ib_get_err_str", nullptr, nullptr, "ib_get_err_str(): not found"},
    {"ib_get_wc_status_str", nullptr, nullptr, "ib_get_wc_status_str(): not found"},
};
// This catches a changed number of entries but not a changed order, which has to be kept by hand.
static_assert(sizeof(qvmp_ibal_entries) == 24 * sizeof(void *));

// The code of an MTU of 256, 512, 1024, 2048 or 4096 bytes (1 to 5), by
// the row's words; 0 for any other text.
int mtu_code(const char *v) {
    // The parser yields the position of the matching word counted from 0, so the fourth word,
    // 2048, gives i = 3 and code 4.
    long i, clamped;
    return qvmp::env::parse(qvmp::env::row(qvmp::env::Var::MPI_IB_MTU), v, &i, &clamped) ? int(i) + 1 : 0;
}

void print_full_pkeys(const ib_port_attr_t *pa) {
    qvmp_printf("full-membership pkey in table: ");
    for (int i = 0; i < pa->num_pkeys; i++)
        if (pa->p_pkey_table[i] & 0x8000) qvmp_printf("0x%x ", pa->p_pkey_table[i]);
}

// A usable adapter as IBAL lists it, before rotation.
struct Found {
    // The handle stays open while the entry is in the list; it moves into the device once the
    // order of the cards is settled.
    ib_ca_handle_t ca;
    qvmp_iba_card card;
};

// Destroys a queue pair, printing the failure.
void destroy_qp(ib_qp_handle_t &qp) {
    // A null handle is skipped, and the handle is cleared afterwards even if destroying it failed,
    // so a second call does nothing.
    if (!qp) return;
    ib_api_status_t s = qvmp_iba_dev->ib.destroy_qp(qp, nullptr);
    if (s != IB_SUCCESS) qvmp_printf("ib_destroy_qp() failed: %s", err(s));
    qp = nullptr;
}

// Creates one end of the loopback pair on the master card and leaves it in the INIT state. The
// caller connects it later, once both queue pair numbers are known.
ib_qp_handle_t loopback_qp(uint32_t *qpn) {
    qvmp_iba_device &d = *qvmp_iba_dev;
    const int mc = d.master_card;
    ib_qp_create_t c{IB_QPT_RELIABLE_CONN, uint32_t(g().nrdatom > 0 ? g().nrdatom : 1), 0, 1, 0, 0,
                     d.cq[mc], d.cq[mc], nullptr};
    ib_qp_handle_t qp = nullptr;
    ib_api_status_t s = d.ib.create_qp(d.pd[mc], &c, nullptr, nullptr, &qp);
    if (s != IB_SUCCESS) {
        qvmp_printf("ib_create_qp() failed: %s", err(s));
        return nullptr;
    }
    ib_qp_mod_t m{};
    m.req_state = IB_QPS_INIT;
    m.state.init.primary_port = d.master->port;
    m.state.init.pkey_index = d.master->pkey_index;
    m.state.init.qkey = 0;
    // The peer end reads, writes and runs atomics on this side, so all of these rights are granted
    // before the connection is made.
    m.state.init.access_ctrl = IB_AC_RDMA_READ | IB_AC_RDMA_WRITE | IB_AC_ATOMIC | IB_AC_LOCAL_WRITE;
    if ((s = d.ib.modify_qp(qp, &m)) != IB_SUCCESS) {
        qvmp_printf("ib_modify_qp() failed: %s", err(s));
        return nullptr;
    }
    // The number of the queue pair is read back because the other end needs it as its destination.
    ib_qp_attr_t a{};
    if ((s = d.ib.query_qp(qp, &a)) != IB_SUCCESS) {
        qvmp_printf("ib_query_qp() failed: %s", err(s));
        return nullptr;
    }
    *qpn = a.num;
    return qp;
}

} // namespace

// Sets the defaults of this device and fills its operation table without touching the hardware.
// The init function runs later through that table and may still change some of these values, such
// as signalling.
extern "C" int qvmp_iba_load(void) {
    qvmp_rdma_record &r = g();
    r.mode = 0;
    r.signalling = 1;
    r.can_read = 1;
    r.can_connect = 1;
    r.can_atomic = is_set(Var::MPI_RDMA_NOATOMIC) ? 0 : 1;
    // One-sided transfers up to this size use the descriptor's own buffer; larger ones need
    // registered user memory.
    r.shortsize = 16384;
    r.readthreshold = r.pincache ? 16384 : 131072;
    r.fragsize = 1048576;
    // Starting from the empty table keeps its entries for operations that are not set below.
    r.ops = qvmp_rdmadev_none;
    r.ops.init = qvmp_iba_init;
    r.ops.finalize = qvmp_iba_finalize;
    r.ops.gatherinfo = qvmp_iba_gatherinfo;
    r.ops.connectproc = qvmp_iba_connectproc;
    r.ops.disconnectproc = qvmp_iba_disconnectproc;
    r.ops.pinhandle_size = qvmp_iba_pinhandle_size;
    r.ops.key_size = qvmp_iba_key_size;
    r.ops.key_to_handle = qvmp_iba_key_to_handle;
    r.ops.handle_to_key = qvmp_iba_handle_to_key;
    r.ops.reg = qvmp_iba_reg_mem;
    r.ops.dereg = qvmp_iba_dereg_mem;
    r.ops.cansend = qvmp_iba_conn_check;
    r.ops.send_longfrag = qvmp_iba_send_longfrag;
    r.ops.send_short = qvmp_iba_send_short;
    r.ops.putget = qvmp_iba_putget;
    r.ops.atomic = qvmp_iba_atomic;
    r.ops.poll = qvmp_iba_poll;
    r.ops.post_recv = qvmp_iba_post_recv;
    return 0;
}

// Returns 0 when all entry points were found, the number of missing ones otherwise, or -1 when the
// library cannot be loaded. The caller treats anything but 0 as failure.
extern "C" int qvmp_iba_resolve_entrypoints(void) {
    void *lib = qvmp_ic_load("IBAL", nullptr, 0);
    if (!lib) {
        char path[1024] = "";
        if (!is_set(Var::MPI_IC_TOOVERBOSE)) {
            // The first attempt is quiet. The second repeats the load with the loader's verbose
            // setting switched on, and its result is used if it succeeds.
            setenv("MPI_IC_TOOVERBOSE", "1", 1);
            lib = qvmp_ic_load("IBAL", path, sizeof path);
        }
        if (!lib) {
            // The loader names no library on failure: show the list asked for.
            const char *list = qvmp::env::text(Var::MPI_ICLIB_IBAL);
            // The loader's per-module name of the same list (MPI_ICLIB_<IC>__<MODULE>).
            if (!list) list = qvmp::env::text(Var::MPI_ICLIB_IBAL__IBAL_MAIN);
            qvmp_printf("Fatal: LoadLibrary(%s) failed! error (%X)\n", list ? list : "IBAL", unsigned(errno));
            return -1;
        }
    }
    // The structure of entry points is filled as a plain array of 24 pointers, in the order of the
    // table above.
    void **slots = reinterpret_cast<void **>(&qvmp_iba_dev->ib);
    int missing = 0;
    for (int i = 0; i < 24; i++) {
        const EntryName &e = entry_names[i];
        void *p = dlsym(lib, e.name);
        if (!p && e.dec1) p = dlsym(lib, e.dec1);
        if (!p && e.dec2) p = dlsym(lib, e.dec2);
        slots[i] = p;
        // The loop goes on after a miss, so one run names every entry point that is absent.
        if (!p) {
            qvmp_printf("%s", e.missing);
            missing++;
        }
    }
    return missing;
}

// Fills the arrays with card and port pairs and returns how many were stored, at most capacity.
// Numbers 1, 0, 0, 1 give card 1 port 0, then card 0 port 1.
extern "C" int qvmp_ib_card_order_parse(signed char *cards, signed char *ports, int capacity) {
    long pair[qvmp::env::kMaxNumbers];
    // The division drops an odd last number: five numbers give two pairs.
    const int items = qvmp::env::list(Var::MPI_IB_CARD_ORDER, pair, qvmp::env::kMaxNumbers) / 2;
    const int n = items < capacity ? items : capacity;
    for (int i = 0; i < n; i++) {
        const long card = pair[2 * i], port = pair[2 * i + 1];
        // Out-of-range numbers become -1, which the choice refuses with its warning.
        cards[i] = static_cast<signed char>(card >= 0 && card < 128 ? card : -1);
        ports[i] = static_cast<signed char>(port >= 0 && port < 128 ? port : -1);
    }
    if (items > capacity) std::printf("too many IB devices MPI_IB_CARD_ORDER\n");
    if (qvmp::env::integer(Var::VXMPI_DUMP_IB_BIND_READ)) {
        for (int i = 0; i < n; i++) std::printf(" %d:%d ", cards[i], ports[i]);
        std::printf("\n");
    }
    return n;
}

// Chooses the partition key of a port. A key named in MPI_IB_PKEY must be a full-membership key in
// the table; without one, the table must hold exactly one such key. For a table of 0x7fff and
// 0x8001, index 1 and key 0x8001 are returned.
extern "C" int qvmp_iba_get_pkey(const ib_port_attr_t *pa, uint16_t *index, uint16_t *pkey) {
    int full = 0, first_full = -1;
    for (int i = 0; i < pa->num_pkeys; i++)
        if (pa->p_pkey_table[i] & 0x8000) {
            if (first_full < 0) first_full = i;
            full++;
        }
    if (full == 0) {
        qvmp_printf("no full-membership pkey found in partition key table, config error.");
        return -1;
    }
    // The requested key is searched for in the whole table, so this setting is what resolves a
    // port with several full-membership keys.
    if (long want = 0; qvmp::env::get(Var::MPI_IB_PKEY, &want)) {
        if (!(want & 0x8000)) {
            qvmp_printf("pkey specified by MPI_IB_PKEY is not a full-membership partition key");
            print_full_pkeys(pa);
            return -1;
        }
        for (int i = 0; i < pa->num_pkeys; i++)
            if (pa->p_pkey_table[i] == want) {
                *index = uint16_t(i);
                *pkey = uint16_t(want);
                return 0;
            }
        qvmp_printf("pkey specified by MPI_IB_PKEY is not in partition key table");
        print_full_pkeys(pa);
        return -1;
    }
    // Several candidates are refused rather than taking the first, since processes that chose
    // different partitions could not reach each other.
    if (full > 1) {
        qvmp_printf("multiple full-membership pkey found in partition key table, please choose one via MPI_IB_PKEY");
        print_full_pkeys(pa);
        return -1;
    }
    *index = uint16_t(first_full);
    *pkey = pa->p_pkey_table[first_full];
    return 0;
}

// Takes the first identifier whose interface half, bytes 8 to 15, is not all zero. Bytes 0 to 7
// become the subnet prefix, which is later compared to find ports on the ring's subnet.
extern "C" int qvmp_iba_get_gid(const ib_port_attr_t *pa, uint8_t iface[8], uint8_t prefix[8]) {
    for (int i = 0; i < pa->num_gids; i++) {
        const ib_gid_t &gid = pa->p_gid_table[i];
        bool zero = true;
        for (int b = 8; b < 16; b++)
            if (gid.raw[b]) zero = false;
        if (zero) continue;
        std::memcpy(prefix, gid.raw, 8);
        std::memcpy(iface, gid.raw + 8, 8);
        return 0;
    }
    qvmp_printf("Find zero non-NULL gid in gid table, config error.");
    return -1;
}

// Takes a queue pair that is already in INIT through ready-to-receive to ready-to-send. InfiniBand
// demands this order, and the other end has to make the same steps toward this one.
extern "C" int qvmp_iba_modify_qpstate(ib_qp_handle_t qp, const qvmp_iba_port *local, const qvmp_iba_port *peer) {
    qvmp_iba_device &d = *qvmp_iba_dev;
    const qvmp_iba_params &p = qvmp_iba_qpparams;
    ib_qp_mod_t m{};
    m.req_state = IB_QPS_RTR;
    m.state.rtr.rq_psn = 0;
    // In the peer record resp_res carries the destination queue pair number, while in the local
    // record it is the responder depth. Callers must overwrite it in their copy of the peer's port
    // before the call.
    m.state.rtr.dest_qp = peer->resp_res;
    m.state.rtr.primary_av.port_num = local->port;
    m.state.rtr.primary_av.dlid = peer->lid;
    m.state.rtr.primary_av.static_rate = 3;
    // The path MTU follows the smaller of the two sides' codes.
    m.state.rtr.primary_av.conn.path_mtu = peer->mtu >= 1 && peer->mtu <= 5 ? peer->mtu : 4;
    m.state.rtr.primary_av.conn.local_ack_timeout = uint8_t(p.ack_timeout);
    m.state.rtr.primary_av.conn.seq_err_retry_cnt = uint8_t(p.retry);
    m.state.rtr.primary_av.conn.rnr_retry_cnt = uint8_t(p.rnr_retry);
    m.state.rtr.resp_res = uint8_t(local->resp_res);
    m.state.rtr.rnr_nak_timeout = uint8_t(p.rnr_timer);
    ib_api_status_t s = d.ib.modify_qp(qp, &m);
    if (s != IB_SUCCESS) {
        qvmp_printf("ib_modify_qp(2rtr) failed: %s", err(s));
        return -1;
    }
    // Cleared so that nothing of the previous transition is carried into the next one.
    m = ib_qp_mod_t{};
    m.req_state = IB_QPS_RTS;
    m.state.rts.retry_cnt = uint8_t(p.retry);
    m.state.rts.rnr_retry_cnt = uint8_t(p.rnr_retry);
    m.state.rts.local_ack_timeout = uint8_t(p.ack_timeout);
    m.state.rts.init_depth = uint8_t(local->init_depth);
    if ((s = d.ib.modify_qp(qp, &m)) != IB_SUCCESS) {
        qvmp_printf("ib_modify_qp(2rts) failed: %s", err(s));
        return -1;
    }
    return 0;
}

// Connects this process to itself with two queue pairs on the master port, fills its own record
// with one channel over them, and then probes the atomics. It needs the master port, its
// protection domain and its completion queue to exist.
extern "C" int qvmp_iba_loopback_setup(void) {
    qvmp_iba_device &d = *qvmp_iba_dev;
    qvmp_iba_proc &self = *qvmp_iba_self;
    const int mc = d.master_card, mp = d.master_port;
    d.loopback_qp = loopback_qp(&d.loopback_qpn);
    if (!d.loopback_qp) return -1;
    uint32_t own = 0;
    ib_qp_handle_t qp = loopback_qp(&own);
    if (!qp) return -1;
    self.qps[mc][mp] = qvmp_iba_localqp{0, own, qp, 1};
    self.card_used[mc] = 1;
    // Both ends sit on the same port, so each peer record is a copy of the master port with only
    // the destination number replaced: qp points at the loopback end and the loopback end at qp.
    qvmp_iba_port peer = *d.master;
    peer.resp_res = d.loopback_qpn;
    qvmp_iba_port toward_own = *d.master;
    toward_own.resp_res = own;
    if (qvmp_iba_modify_qpstate(qp, d.master, &peer) != 0 ||
        qvmp_iba_modify_qpstate(d.loopback_qp, d.master, &toward_own) != 0) {
        qvmp_printf("iba_modify_qpstate() failed");
        return -1;
    }
    ib_qp_attr_t a{};
    d.ib.query_qp(qp, &a);
    qvmp_iba_channel &ch = self.channels[0];
    ch.up = 1;
    ch.lcard = ch.rcard = uint8_t(mc);
    ch.lport = ch.rport = uint8_t(mp);
    // The smaller value wins: with a setting of 128 and 64 reported by the queue pair, the limit
    // is 64.
    ch.inline_limit = uint32_t(qvmp_iba_qpparams.max_inline) < a.sq_max_inline ? uint32_t(qvmp_iba_qpparams.max_inline)
                                                                                : a.sq_max_inline;
    ch.qp = qp;
    self.live = 1;
    self.nchannels = 1;
    self.atomic_channel = 0;
    self.credit_cursor = self.slot_cursor = self.xfer_cursor = 0;
    // From here on the data path finds a record for the own process as it does for any other peer.
    if (qvmp_myproc) qvmp_myproc->rdma = &self;

    // Probe the byte order of atomic operands: compare 0, swap 1.
    auto *buf = static_cast<unsigned char *>(std::calloc(1, 4096));
    if (!buf) {
        qvmp_printf("malloc failed.");
        return -1;
    }
    ib_mr_create_t mr{uint64_t(uintptr_t(buf)), 4096, 15};
    uint32_t lkey = 0, rkey = 0;
    ib_mr_handle_t h = nullptr;
    ib_api_status_t s = d.ib.reg_mem(d.pd[mc], &mr, &lkey, &rkey, &h);
    if (s != IB_SUCCESS) {
        qvmp_printf("ib_reg_mem() failed: %s", err(s));
        std::free(buf);
        return -1;
    }
    ib_local_ds_t ds{uint64_t(uintptr_t(buf + 8)), 8, lkey};
    ib_send_wr_t wr{};
    wr.wr_type = WR_COMPARE_SWAP;
    wr.send_opt = IB_SEND_OPT_SIGNALED;
    wr.num_ds = 1;
    wr.ds_array = &ds;
    wr.remote_ops.vaddr = uint64_t(uintptr_t(buf));
    wr.remote_ops.rkey = rkey;
    // Zero reads the same in either byte order, so the compare succeeds on any adapter. The swap
    // operand 1 does not, and its position in memory afterwards shows the order used.
    wr.remote_ops.atomic1 = 0;
    wr.remote_ops.atomic2 = 1;
    int rc = 0;
    if ((s = d.ib.post_send(d.loopback_qp, &wr, nullptr)) != IB_SUCCESS) {
        qvmp_printf("ib_post_send() failed: %s", err(s));
        rc = -1;
    } else {
        ib_wc_t wc{};
        // Nothing else has been posted to this queue yet, so the first completion taken belongs to
        // the probe.
        for (;;) {
            ib_wc_t *free_list = &wc, *done = nullptr;
            s = d.ib.poll_cq(d.cq[mc], &free_list, &done);
            if (s != IB_NOT_FOUND) break;
        }
        if (s != IB_SUCCESS) {
            qvmp_printf("ib_poll_cq() failed: %s", err(s));
            rc = -1;
        } else if (wc.status != IB_WCS_SUCCESS) {
            qvmp_printf("iba_loopback_setup(): ib_poll_cq() failed: %d", int(wc.status));
            rc = -1;
        } else {
            uint64_t v = 0;
            // The bytes are put together with buf[0] as the lowest. If the 1 arrived in buf[0], v
            // is 1 and operands are passed unchanged. If it arrived in buf[7], v is
            // 0x0100000000000000 and the atomic path swaps its operands.
            for (int b = 7; b >= 0; b--) v = (v << 8) | buf[b];
            d.host_order_atomics = v == 1;
        }
    }
    // The registration has to go before the memory is freed, as the adapter could otherwise still
    // reach it.
    if ((s = d.ib.dereg_mr(h)) != IB_SUCCESS) {
        qvmp_printf("ib_dereg_mr() failed");
        rc = -1;
    }
    std::free(buf);
    return rc;
}

// Brings the device up in a fixed order: entry points, settings, adapters and ports, subnet, card
// choice, then the queues and connections. Later steps use what earlier ones store, for example
// the read depth that enters the queue sizes. The first argument is not used.
extern "C" int qvmp_iba_init(int, int nlocal, int maxpeers) {
    const int np = world_size();
    qvmp_iba_dev = static_cast<qvmp_iba_device *>(std::calloc(1, sizeof(qvmp_iba_device)));
    qvmp_iba_procs = static_cast<qvmp_iba_proc *>(std::calloc(size_t(np), sizeof(qvmp_iba_proc)));
    if (!qvmp_iba_dev || !qvmp_iba_procs) {
        qvmp_printf("Can't allocate memory for IBA device");
        return -1;
    }
    // A rank outside the world falls back to record 0, which keeps qvmp_iba_self inside the array.
    const int me = qvmp_myrank >= 0 && qvmp_myrank < np ? qvmp_myrank : 0;
    qvmp_iba_self = &qvmp_iba_procs[me];
    qvmp_iba_device &d = *qvmp_iba_dev;
    if (qvmp_iba_resolve_entrypoints() != 0) {
        qvmp_printf("iba_resolve_entrypoints() failed");
        return -1;
    }
    d.singlehca = is_set(Var::MPI_IB_SINGLEHCA);
    d.singleport = is_set(Var::MPI_IB_SINGLEPORT);
    int mtu = 0;
    // An empty setting counts as not given. mtu then stays 0 and each port keeps the value it
    // reports.
    if (const char *v = qvmp::env::text(Var::MPI_IB_MTU); v && *v) {
        mtu = mtu_code(v);
        if (mtu == 0) {
            qvmp_printf("Wrong MPI_IB_MTU setting.");
            return -1;
        }
    }
    qvmp_iba_params &p = qvmp_iba_qpparams;
    p = qvmp_iba_params{};
    // Small requests go inline up to 128 bytes for at most 1024 processes and up to 16 bytes from
    // 1025 on, unless the setting below replaces the value.
    p.max_inline = np <= 1024 ? 128 : 16;
    {
        // Numbers not given keep their defaults.
        long q[5];
        // This is the order of the numbers in MPI_IB_QPPARAMS. Three numbers set the acknowledge
        // timeout, the retry count and the receiver-not-ready timer, and leave the other two
        // alone.
        int *fields[5] = {&p.ack_timeout, &p.retry, &p.rnr_timer, &p.rnr_retry, &p.max_inline};
        const int n = qvmp::env::list(Var::MPI_IB_QPPARAMS, q, 5);
        for (int i = 0; i < n; i++) *fields[i] = int(q[i]);
    }
    qvmp_iba_progression = 0;
    // A negative number switches it on in every process, and any other number only in the process
    // of that rank.
    if (int n; qvmp::env::get(Var::MPI_IB_PROGRESSION, &n)) qvmp_iba_progression = n < 0 || n == qvmp_myrank ? 1 : 0;

    ib_api_status_t s = d.ib.open_al(&d.al);
    if (s != IB_SUCCESS) {
        qvmp_printf("ib_open_al() failed: %s", err(s));
        return -1;
    }
    size_t nguids = 0;
    // Asked without a buffer, the access layer reports how many adapters there are, and
    // insufficient memory is the expected answer.
    s = d.ib.get_ca_guids(d.al, nullptr, &nguids);
    if (s != IB_INSUFFICIENT_MEMORY) {
        qvmp_printf("ib_get_ca_guids() failed: %s", err(s));
        return -1;
    }
    if (nguids == 0) {
        qvmp_printf("no IBA interfaces available");
        return -1;
    }
    if (nguids > QVMP_IBA_MAXCARDS) nguids = QVMP_IBA_MAXCARDS;
    std::vector<uint64_t> guids(nguids);
    if ((s = d.ib.get_ca_guids(d.al, guids.data(), &nguids)) != IB_SUCCESS) {
        qvmp_printf("ib_get_ca_guids() failed: %s", err(s));
        return -1;
    }
    std::vector<Found> found;
    // Starts high and falls to the smallest depth among the active ports, so the final value suits
    // each port that is kept.
    uint32_t rdatom = 1048576;
    // The attribute buffer serves every adapter, grown when one needs more.
    struct AttrBuf {
        void *p = nullptr;
        uint32_t size = 0;
        // The destructor releases the buffer on every way out of the function, including the early
        // returns in the loop.
        ~AttrBuf() { std::free(p); }
    } attr;
    // An adapter that cannot be opened or queried is passed over, and the search goes on. An
    // active port with an unusable key or identifier table ends the start-up instead.
    for (size_t i = 0; i < nguids && i < QVMP_IBA_MAXCARDS; i++) {
        ib_ca_handle_t ca = nullptr;
        if ((s = d.ib.open_ca(d.al, guids[i], nullptr, nullptr, &ca)) != IB_SUCCESS) {
            qvmp_printf("ib_open_ca() failed: %s", err(s));
            continue;
        }
        // Asked without a buffer, the access layer names the size it needs.
        uint32_t size = 0;
        s = d.ib.query_ca(ca, nullptr, &size);
        if (s != IB_INSUFFICIENT_MEMORY || size == 0) {
            if (s != IB_INSUFFICIENT_MEMORY) qvmp_printf("ib_query_ca() failed: %s", err(s));
            else qvmp_printf("ib_query_ca(): return 0 size");
            d.ib.close_ca(ca, nullptr);
            continue;
        }
        if (size > attr.size) {
            // The old pointer is replaced only after success, so a failed growth still leaves the
            // old buffer to be freed.
            void *grown = std::realloc(attr.p, size);
            if (!grown) {
                qvmp_printf("malloc failed: %s", std::strerror(errno));
                d.ib.close_ca(ca, nullptr);
                return -1;
            }
            attr.p = grown;
            attr.size = size;
        }
        if ((s = d.ib.query_ca(ca, static_cast<ib_ca_attr_t *>(attr.p), &size)) != IB_SUCCESS) {
            qvmp_printf("ib_query_ca() failed: %s", err(s));
            d.ib.close_ca(ca, nullptr);
            continue;
        }
        const auto *a = static_cast<const ib_ca_attr_t *>(attr.p);
        int nports = a->num_ports;
        if (nports > 2) {
            qvmp_printf("warning, too many port %d", nports);
            nports = 2;
        }
        Found f{ca, qvmp_iba_card{}};
        for (int k = 0; k < nports; k++) {
            const ib_port_attr_t &pa = a->p_port_attr[k];
            // Inactive ports are left out, so positions in the card's list are not hardware port
            // numbers. If only the second port is active, it is entry 0 with port number 2.
            if (pa.link_state != IB_LINK_ACTIVE) continue;
            if (pa.num_pkeys == 0) {
                qvmp_printf("ib_query_ca(): Zero pkey table size");
                return -1;
            }
            if (pa.num_gids == 0) {
                qvmp_printf("ib_query_ca(): Zero gid table size");
                return -1;
            }
            qvmp_iba_port port{};
            if (qvmp_iba_get_pkey(&pa, &port.pkey_index, &port.pkey) != 0) {
                qvmp_printf("iba_get_pkey() failed");
                return -1;
            }
            if (qvmp_iba_get_gid(&pa, port.iface, port.prefix) != 0) {
                qvmp_printf("iba_get_gid() failed");
                return -1;
            }
            port.port = uint8_t(k + 1);
            // A port can be requester and responder, so the smaller of the two depths counts. The
            // stored copy is capped at 255 to fit its byte, while the overall minimum uses the
            // uncapped value.
            const uint32_t depth = a->max_qp_resp_res < a->max_qp_init_depth ? a->max_qp_resp_res : a->max_qp_init_depth;
            port.rdatom = uint8_t(depth > 255 ? 255 : depth);
            port.mtu = uint8_t(mtu ? mtu : pa.mtu);
            port.lid = pa.lid;
            port.resp_res = a->max_qp_resp_res;
            port.init_depth = a->max_qp_init_depth;
            if (depth < rdatom) rdatom = depth;
            f.card.ports[f.card.nports++] = port;
        }
        // An adapter without an active port is closed again and takes no place in the numbering of
        // cards.
        if (f.card.nports == 0) {
            d.ib.close_ca(ca, nullptr);
            continue;
        }
        f.card.path_mig = a->path_mig_level;
        f.card.atomicity = a->atomicity;
        found.push_back(f);
    }
    if (found.empty()) {
        qvmp_printf("didn't find active interface/port");
        d.ib.close_al(d.al);
        d.al = nullptr;
        return -1;
    }
    // Must be set before the queue depth and the loopback queue pairs are worked out, because both
    // read it.
    g().nrdatom = int(rdatom);

    // Subnet of the ring.
    uint8_t prefix[8];
    // By default the ring uses the subnet of the first active port found, taken before the cards
    // are rotated for this process.
    std::memcpy(prefix, found[0].card.ports[0].prefix, 8);
    if (long grp[4]; qvmp::env::list(Var::MPI_IB_PORT_GID, grp, 4) == 4) {
        for (int i = 0; i < 4; i++) {
            // The groups are put in network byte order to match the raw prefix bytes: 0xfe80
            // becomes fe followed by 80.
            const uint16_t n = htons(uint16_t(grp[i]));
            std::memcpy(prefix + 2 * i, &n, 2);
        }
        // Checked here so that a wrong setting gives a plain error; otherwise the search for the
        // master port below would end in a fatal one.
        bool any = false;
        for (const Found &f : found)
            for (int k = 0; k < f.card.nports; k++)
                if (std::memcmp(f.card.ports[k].prefix, prefix, 8) == 0) any = true;
        if (!any) {
            qvmp_printf("Can not find the subnet provided by MPI_IB_PORT_GID");
            return -1;
        }
    }

    // Card and port of this process.
    const int A = int(found.size());
    std::vector<signed char> ocards(static_cast<size_t>(np)), oports(static_cast<size_t>(np));
    const int D = qvmp_ib_card_order_parse(ocards.data(), oports.data(), np);
    int x = 0, y = 0;
    const int lrank = qvmp_launch.mylrank >= 0 ? qvmp_launch.mylrank : 0;
    if (D > 0) {
        const int rank = qvmp_myrank >= 0 ? qvmp_myrank : 0;
        // The list is used in turn by world rank: with two entries, rank 5 takes entry 1. Cards
        // and ports count from 0 among the active ones.
        x = ocards[size_t(rank % D)];
        y = oports[size_t(rank % D)];
        // The -1 that the parser stores for a number out of range is caught here as well. The
        // process then goes on with interface 0:0.
        if (x < 0 || x >= A || y < 0 || y >= found[size_t(x)].card.nports) {
            const int nports = x >= 0 && x < A ? found[size_t(x)].card.nports : 0;
            std::printf("warning: rank %d selected interface %d:%d available: %d interfaces with %d ports, "
                        "defaulting to 0\n",
                        rank, x, y, A, nports);
            x = y = 0;
        }
    } else {
        int l = lrank;
        // Separate jobs of one process would all have local rank 0 and crowd onto the same port. A
        // random number seeded with the process id spreads them.
        if (qvmp_launch.job_of_one) {
            qvmp_rand_seed = int(getpid());
            l = qvmp_rand();
            if (l < 0) l = -l;
        }
        // Local ranks go over the cards first and then over the ports. With two cards of two ports
        // each, ranks 0 to 3 get 0:0, 1:0, 0:1 and 1:1.
        x = l % A;
        y = (l / A) % found[size_t(x)].card.nports;
    }
    if (qvmp::env::integer(Var::VXMPI_DUMP_IB_BIND))
        std::printf(" rank: %d mylrank: %d if: %d sport: %d\n", qvmp_myrank, lrank, x, y);
    d.ncards = uint8_t(A);
    d.nports = 0;
    // The cards are rotated so that the chosen one becomes card 0 with the chosen port first. With
    // two cards of two ports, x = 1 and y = 0, card 0 is the second adapter with ports 0, 1 and
    // card 1 the first with ports 1, 0. All later card indexes, also those of the memory keys,
    // follow this order.
    for (int i = 0; i < A; i++) {
        const Found &f = found[size_t((x + i) % A)];
        qvmp_iba_card &c = d.cards[i];
        c = f.card;
        const int m = f.card.nports;
        for (int k = 0; k < m; k++) c.ports[k] = f.card.ports[(k + y + i) % m];
        d.ca[i] = f.ca;
        d.nports = uint8_t(d.nports + m);
    }

    // Master port: first port on the ring's subnet.
    d.master = nullptr;
    // The inner loop breaks at the first match, and the test of d.master then ends the outer one.
    // The match need not be the chosen card, as that may be on another subnet.
    for (int i = 0; i < A && !d.master; i++)
        for (int k = 0; k < d.cards[i].nports; k++)
            if (std::memcmp(d.cards[i].ports[k].prefix, prefix, 8) == 0) {
                d.master_card = i;
                d.master_port = k;
                d.master = &d.cards[i].ports[k];
                break;
            }
    if (!d.master) qvmp_bug("Can not find master card");
    if (g().onesided && d.cards[d.master_card].atomicity == 0) {
        qvmp_printf("atomic operation is requested but not available");
        return -1;
    }
    // Cleared when a peer may be reached over several channels or in high-availability mode. More
    // ports than cards means that at least one card has two active ports.
    if ((!d.singlehca && A > 1) || (!d.singleport && d.nports > A) || qvmp_hamode) g().signalling = 0;
    // These values replace the defaults and also what MPI_IB_QPPARAMS gave.
    if (qvmp_hamode) {
        p.ack_timeout = 12;
        p.retry = 3;
    }
    for (int i = 0; i < A; i++) {
        if ((s = d.ib.alloc_pd(d.ca[i], IB_PDT_NORMAL, nullptr, &d.pd[i])) != IB_SUCCESS) {
            qvmp_printf("ib_alloc_pd() failed: %s", err(s));
            return -1;
        }
    }
    // The sum covers envelopes, long fragments and outstanding reads toward one peer. The can-send
    // check holds each peer's posted count against this number.
    d.sqdepth = g().window + g().nfragment + g().nrdatom;
    qvmp::env::get(Var::MPI_IB_MAX_SQE, &d.sqdepth);
    // The product is formed in long and capped: 16 processes with depth 100 give 1600, and 200
    // processes would give 20000 but get 16384. A value from MPI_IB_MAX_CQE is applied after the
    // cap and only raised to at least 1.
    long cqdepth = long(nlocal + maxpeers) * long(d.sqdepth);
    if (cqdepth > 16384) cqdepth = 16384;
    qvmp::env::get(Var::MPI_IB_MAX_CQE, &cqdepth);
    if (cqdepth < 1) cqdepth = 1;
    d.cqdepth = int(cqdepth);
    for (int i = 0; i < A; i++) {
        // Outside mode 0 receives complete on the same queue, so their slots are added here. They
        // stay out of d.cqdepth, which the can-send check compares with sends alone.
        ib_cq_create_t c{uint32_t(d.cqdepth + (g().mode != 0 ? g().nrecvslots : 0)), nullptr, nullptr};
        if ((s = d.ib.create_cq(d.ca[i], &c, nullptr, nullptr, &d.cq[i])) != IB_SUCCESS) {
            qvmp_printf("ib_create_cq() failed: %s", err(s));
            return -1;
        }
        // Each adapter gets its own shared receive queue, the one that posting a receive in mode 2
        // selects by card index.
        if (g().mode == 2 && g().nrecvslots > 0) {
            ib_srq_attr_t sa{uint32_t(g().nrecvslots), 1, 0};
            if ((s = d.ib.create_srq(d.pd[i], &sa, nullptr, nullptr, &d.srq[i])) != IB_SUCCESS) {
                qvmp_printf("ib_create_srq() failed: %s", err(s));
                return -1;
            }
        }
    }
    if (g().onesided && qvmp_iba_loopback_setup() != 0) {
        qvmp_printf("iba_loopback_setup() failed");
        return -1;
    }
    int l = nlocal, m = maxpeers;
    // With connections on demand no remote peers are prepared. Local ones are dropped too, unless
    // one-sided traffic or intralen calls for them.
    if (g().ondemand) {
        m = 0;
        if (!g().onesided && !g().intralen) l = 1;
    }
    // One is subtracted for this process itself. Four local processes and 12 others give 15; on
    // demand, with l = 1 and m = 0, the result is 0 and no ring is built.
    d.nring = l + m - 1;
    if (d.nring <= 0) {
        d.nring = 0;
        return 0;
    }
    if (qvmp_iba_ring_createqp() != 0) {
        qvmp_printf("iba_ring_createqp() failed");
        return -1;
    }
    // Published only after the ring's queue pairs exist, because the neighbours need their numbers
    // to connect. The address data comes from the master port.
    qvmp_iba_pubinfo pi{};
    pi.lrank = lrank;
    pi.hostword = 0; // receivers store this word and never use it
    pi.port = d.master->port;
    pi.rdatom = d.master->rdatom;
    pi.mtu = d.master->mtu;
    pi.lid = d.master->lid;
    pi.pkey = d.master->pkey;
    std::memcpy(pi.prefix, d.master->prefix, 8);
    pi.left_qpn = d.ring_lqpn;
    pi.right_qpn = d.ring_rqpn;
    if (qvmp_rdma_publish_info(&pi, int(sizeof pi)) != 0) {
        qvmp_printf("qvmp_rdma_publish_info() failed");
        return -1;
    }
    if (qvmp_iba_progression) qvmp_printf("exiting qvmp_iba_init()...");
    return 0;
}

// Takes the device down from the dependent objects to the ones they depend on: queue pairs,
// completion and shared receive queues, protection domains, adapters, access layer. A failing step
// is printed and the rest still runs. Without a device, also on a second call, it returns at once.
extern "C" int qvmp_iba_finalize(void) {
    if (!qvmp_iba_dev) return 0;
    qvmp_iba_device &d = *qvmp_iba_dev;
    const int np = world_size();
    for (int r = 0; r < np && qvmp_iba_procs; r++) {
        // The own record is left to the next block, since its queue pair comes from the loopback
        // setup.
        if (&qvmp_iba_procs[r] == qvmp_iba_self) continue;
        for (auto &card : qvmp_iba_procs[r].qps)
            for (auto &q : card) destroy_qp(q.qp);
    }
    if (g().onesided && qvmp_iba_self) {
        for (auto &card : qvmp_iba_self->qps)
            for (auto &q : card) destroy_qp(q.qp);
        destroy_qp(d.loopback_qp);
    }
    // A ring that start-up left behind after a failure.
    destroy_qp(d.ring_lqp);
    destroy_qp(d.ring_rqp);
    ib_api_status_t s;
    for (ib_cq_handle_t cq : {d.ring_rcq_left, d.ring_rcq_right, d.ring_scq})
        if (cq && (s = d.ib.destroy_cq(cq, nullptr)) != IB_SUCCESS) qvmp_printf("ib_destroy_cq() failed: %s", err(s));
    for (int i = 0; i < d.ncards; i++)
        if (d.srq[i] && (s = d.ib.destroy_srq(d.srq[i], nullptr)) != IB_SUCCESS)
            qvmp_printf("ib_destroy_srq() failed: %s", err(s));
    for (int i = 0; i < d.ncards; i++)
        if (d.cq[i] && (s = d.ib.destroy_cq(d.cq[i], nullptr)) != IB_SUCCESS)
            qvmp_printf("ib_destroy_cq() failed: %s", err(s));
    for (int i = 0; i < d.ncards; i++)
        if (d.pd[i] && (s = d.ib.dealloc_pd(d.pd[i], nullptr)) != IB_SUCCESS)
            qvmp_printf("ib_dealloc_pd() failed: %s", err(s));
    for (int i = 0; i < d.ncards; i++)
        if (d.ca[i] && (s = d.ib.close_ca(d.ca[i], nullptr)) != IB_SUCCESS)
            qvmp_printf("ib_close_ca() failed: %s", err(s));
    if (d.al && (s = d.ib.close_al(d.al)) != IB_SUCCESS) qvmp_printf("ib_close_al() failed: %s", err(s));
    // The process entry must let go of the record before the array that contains it is freed.
    if (qvmp_myproc && qvmp_myproc->rdma == qvmp_iba_self) qvmp_myproc->rdma = nullptr;
    std::free(qvmp_iba_procs);
    std::free(qvmp_iba_dev);
    qvmp_iba_procs = qvmp_iba_self = nullptr;
    qvmp_iba_dev = nullptr;
    return 0;
}
