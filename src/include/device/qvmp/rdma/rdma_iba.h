// The InfiniBand device over the access layer IBAL: its process record, the
// adapter and port records, the per-peer record, the pin handle, and the
// operations it puts into the RDMA device table.
//
// Order: qvmp_iba_load fills the table and the device defaults; the
// transport's start-up calls qvmp_iba_init through the table, which loads
// IBAL (qvmp_iba_resolve_entrypoints), opens the adapters and ports, chooses the
// card and port, and creates the protection domains, completion queues and
// shared receive queues; qvmp_iba_finalize releases everything.  All of it
// runs on the thread of MPI_Init and MPI_Finalize, unlocked.
#pragma once
#include "qvmp/rdma/rdma.h"
#include "qvmp/ibal.h"

#include <cstdint>

constexpr int QVMP_IBA_MAXCARDS = 8;
constexpr int QVMP_IBA_MAXCHANNELS = 16;
constexpr int QVMP_IBA_PINHANDLE = 152;

struct qvmp_iba_port {
    uint8_t port;
    uint8_t rdatom;
    uint8_t mtu;
    uint16_t lid;
    uint16_t pkey;
    uint8_t prefix[8];
    uint8_t iface[8];
    uint16_t pkey_index;
    uint32_t inline_limit;
    uint32_t resp_res; // own port: responder resources; peer port: its queue-pair number
    uint32_t init_depth; // own port: initiator depth; peer port: used flag
};

struct qvmp_iba_card {
    qvmp_iba_port ports[2];
    int nports;
    uint32_t path_mig;
    uint32_t atomicity;
    int reserved;
};

struct qvmp_iba_channel {
    int up;
    uint8_t lcard, lport, rcard, rport;
    uint32_t inline_limit;
    ib_qp_handle_t qp;
};

struct qvmp_iba_localqp {
    int reserved;
    uint32_t qpn;
    ib_qp_handle_t qp;
    int used;
};

// One adapter of a peer as the peer described it: its ports (each carrying
// the peer's queue-pair number for this process in resp_res and the used
// flag of port matching in init_depth), their count, and its flags.
struct qvmp_iba_peercard {
    qvmp_iba_port ports[2];
    int nports;
    int master;
    int path_mig;
    int used;
};

struct qvmp_iba_proc {
    int live;
    int credit_cursor, slot_cursor, xfer_cursor;
    int posted, unsignalled;
    unsigned char remote_env[QVMP_IBA_PINHANDLE];
    int atomic_channel;
    int nchannels;
    qvmp_iba_channel channels[QVMP_IBA_MAXCHANNELS];
    qvmp_iba_localqp qps[QVMP_IBA_MAXCARDS][2];
    int card_used[QVMP_IBA_MAXCARDS];
    int32_t pub_lrank, pub_hostword;
    int npeercards;
    qvmp_iba_peercard peercards[QVMP_IBA_MAXCARDS];
    int foreign; // allocated by qvmp_iba_connectproc for a peer of another job
};

// The pin handle as this device lays it out (152 bytes): meaningful length
// 24 + key size, reserved, registered length and address, then per adapter
// of the registering process {memory-region handle, remote key, local key}.
struct qvmp_iba_keyentry {
    uint64_t mr;
    uint32_t rkey, lkey;
};
struct qvmp_iba_pinhandle {
    uint32_t used;
    uint32_t reserved;
    int64_t len;
    uint64_t addr;
    qvmp_iba_keyentry keys[QVMP_IBA_MAXCARDS];
};
static_assert(sizeof(qvmp_iba_pinhandle) == QVMP_IBA_PINHANDLE);

// The 31-byte record every process publishes for the start-up ring:
// little-endian and packed.
struct __attribute__((packed)) qvmp_iba_pubinfo {
    int32_t lrank;
    int32_t hostword;
    uint8_t port;
    uint8_t rdatom;
    uint8_t mtu;
    uint16_t lid;
    uint16_t pkey;
    uint8_t prefix[8];
    uint32_t left_qpn;
    uint32_t right_qpn;
};
static_assert(sizeof(qvmp_iba_pubinfo) == 31);

// The 32-byte wire port record of the ring exchange and the TCP exchange.
constexpr int QVMP_IBA_WIREPORT = 32;
constexpr int QVMP_IBA_MAXPORTRECS = 16;

// The IBAL entry points the device resolved.
struct qvmp_ibal_entries {
    decltype(&ib_open_al) open_al;
    decltype(&ib_close_al) close_al;
    decltype(&ib_get_ca_guids) get_ca_guids;
    decltype(&ib_open_ca) open_ca;
    decltype(&ib_close_ca) close_ca;
    decltype(&ib_query_ca) query_ca;
    decltype(&ib_alloc_pd) alloc_pd;
    decltype(&ib_create_cq) create_cq;
    decltype(&ib_create_srq) create_srq;
    decltype(&ib_create_qp) create_qp;
    decltype(&ib_query_qp) query_qp;
    decltype(&ib_modify_qp) modify_qp;
    decltype(&ib_destroy_qp) destroy_qp;
    decltype(&ib_destroy_srq) destroy_srq;
    decltype(&ib_destroy_cq) destroy_cq;
    decltype(&ib_dealloc_pd) dealloc_pd;
    decltype(&ib_post_srq_recv) post_srq_recv;
    decltype(&ib_post_recv) post_recv;
    decltype(&ib_post_send) post_send;
    decltype(&ib_poll_cq) poll_cq;
    decltype(&ib_reg_mem) reg_mem;
    decltype(&ib_dereg_mr) dereg_mr;
    decltype(&ib_get_err_str) get_err_str;
    decltype(&ib_get_wc_status_str) get_wc_status_str;
};

struct qvmp_iba_device {
    uint8_t ncards;
    uint8_t nports;
    qvmp_iba_card cards[QVMP_IBA_MAXCARDS];
    ib_al_handle_t al;
    ib_ca_handle_t ca[QVMP_IBA_MAXCARDS];
    ib_pd_handle_t pd[QVMP_IBA_MAXCARDS];
    ib_cq_handle_t cq[QVMP_IBA_MAXCARDS];
    ib_srq_handle_t srq[QVMP_IBA_MAXCARDS];
    int singleport, singlehca;
    int nring;
    int sqdepth, cqdepth;
    int posted;
    int master_card, master_port;
    qvmp_iba_port *master;
    ib_qp_handle_t loopback_qp;
    uint32_t loopback_qpn;
    int host_order_atomics;
    qvmp_ibal_entries ib;
    // The start-up ring: neighbour port records (each with the neighbour's
    // ring queue-pair number in resp_res), completion and queue pairs.
    qvmp_iba_port left, right;
    ib_cq_handle_t ring_scq, ring_rcq_right, ring_rcq_left;
    ib_qp_handle_t ring_lqp, ring_rqp;
    uint32_t ring_lqpn, ring_rqpn;
};

// Queue-pair parameters (MPI_IB_QPPARAMS) and the progress trace flag.
struct qvmp_iba_params {
    int ack_timeout = 18, retry = 7, rnr_timer = 24, rnr_retry = 7, max_inline = 128;
};

extern "C" {
extern qvmp_iba_device *qvmp_iba_dev;
extern qvmp_iba_proc *qvmp_iba_procs; // one per process of the job
extern qvmp_iba_proc *qvmp_iba_self;  // this process's own record (loopback)
extern qvmp_iba_params qvmp_iba_qpparams;
extern int qvmp_iba_progression;

int qvmp_iba_load(void);
int qvmp_iba_resolve_entrypoints(void);
int qvmp_iba_init(int nhost, int nlocal, int maxpeers);
int qvmp_iba_finalize(void);
int qvmp_ib_card_order_parse(signed char *cards, signed char *ports, int capacity);
int qvmp_iba_get_pkey(const ib_port_attr_t *pa, uint16_t *index, uint16_t *pkey);
int qvmp_iba_get_gid(const ib_port_attr_t *pa, uint8_t iface[8], uint8_t prefix[8]);
int qvmp_iba_loopback_setup(void);
int qvmp_iba_modify_qpstate(ib_qp_handle_t qp, const qvmp_iba_port *local, const qvmp_iba_port *peer);

// Pin handles and registration.
int qvmp_iba_pinhandle_size(void);
int qvmp_iba_key_size(void);
int qvmp_iba_key_to_handle(void *handle, void *addr, const void *key, size_t len, int card);
int qvmp_iba_handle_to_key(const void *handle, void **addr, void *key, size_t *len, int *card);
int qvmp_iba_reg_mem(void *addr, size_t len, int card, int type, qvmp_proc *peer, void *handle);
int qvmp_iba_dereg_mem(void *handle, int card);

// Data path (device table slots 11 to 17).
int qvmp_iba_conn_check(qvmp_proc *peer);
int qvmp_iba_send_longfrag(qvmp_rdmaslot *d);
int qvmp_iba_send_short(qvmp_rdmaslot *d);
int qvmp_iba_putget(qvmp_rdmaslot *d);
int qvmp_iba_atomic(qvmp_rdmaslot *d);
int qvmp_iba_poll(int arg);
int qvmp_iba_post_recv(qvmp_rdmaslot *d);
int qvmp_iba_post_longfrag(qvmp_rdmaslot *d);
int qvmp_iba_send_completion(qvmp_rdmaslot *d);
int qvmp_iba_error_completion(qvmp_rdmaslot *d, const ib_wc_t *wc);

// Per-peer connections.
int qvmp_iba_connectproc(qvmp_proc *peer);
int qvmp_iba_disconnectproc(qvmp_proc *peer);
int qvmp_iba_create_procqp(qvmp_iba_proc *P);
int qvmp_iba_conn_proc(qvmp_iba_proc *P, qvmp_proc *peer);
int qvmp_iba_match_singleport(qvmp_iba_proc *P, qvmp_proc *peer);
int qvmp_iba_match_multiport(qvmp_iba_proc *P, qvmp_proc *peer);
int qvmp_iba_post_recvwr(void);
void qvmp_iba_print_conn_error(uint32_t status, qvmp_proc *peer);
// This process's wire port records (N = the device's port count) into out
// (room for 16); returns N.
int qvmp_iba_wire_ports(unsigned char *out);
// Stores a peer's N wire port records with their queue-pair numbers into
// its per-peer record; lowers the read and atomic depth when asked.  -1
// (with a message) when a record names an adapter or port the per-peer
// record cannot hold.
int qvmp_iba_store_peer_ports(qvmp_iba_proc *P, const unsigned char *recs, const uint32_t *qpns, int n,
                              int lower_rdatom);

// The envelope part of a process's description for one peer (mode 0 the
// pin handle of the receive slots kept for it, mode 2 its identity, mode 1
// nothing): its size, building it, and taking a peer's (checked).
int qvmp_iba_envelope_size(void);
void qvmp_iba_envelope_part(qvmp_proc *p, unsigned char *out);
int qvmp_iba_take_envelope_part(qvmp_proc *p, qvmp_iba_proc *P, const unsigned char *in);

// The start-up ring.
int qvmp_iba_gatherinfo(void *first_area, int stride);
int qvmp_iba_ring_createqp(void);
int qvmp_iba_ring_reenableqp(ib_qp_handle_t qp, const qvmp_iba_port *remote, const qvmp_iba_port *local);
// Seconds the ring sync keeps resending to a right neighbour that is not
// ready before start-up fails (a dead neighbour must not hang start-up).
extern int qvmp_iba_ring_sync_limit;
}
