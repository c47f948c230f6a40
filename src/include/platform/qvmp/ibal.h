// The InfiniBand access layer as the RDMA device calls it: status codes,
// handles, attribute, work-request and completion records, and the 24 entry
// points.  The device reaches the layer only through the entry points it
// resolves at run time (never by linking), so this header declares the
// function types as well as the functions; the stand-in library of this
// project implements exactly this interface between processes of one host.
//
// Conventions: every call returns an ib_api_status_t, 0 on success.  Handles
// are opaque pointers valid only in the process that made them.  Queue-pair
// numbers and memory keys are the only names that travel between processes.
// Completions are taken by polling; no call starts a thread or blocks.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

typedef int ib_api_status_t;
enum : int {
    IB_SUCCESS = 0,
    IB_INSUFFICIENT_RESOURCES = 1,
    IB_INSUFFICIENT_MEMORY = 2,
    IB_INVALID_PARAMETER = 3,
    IB_INVALID_STATE = 4,
    IB_NOT_FOUND = 5,
    IB_INVALID_HANDLE = 6,
    IB_INVALID_LKEY = 7,
    IB_INVALID_RKEY = 8,
    IB_OVERFLOW = 9,
    IB_ERROR = 10,
};

typedef struct ibal_al *ib_al_handle_t;
typedef struct ibal_ca *ib_ca_handle_t;
typedef struct ibal_pd *ib_pd_handle_t;
typedef struct ibal_cq *ib_cq_handle_t;
typedef struct ibal_srq *ib_srq_handle_t;
typedef struct ibal_qp *ib_qp_handle_t;
typedef struct ibal_mr *ib_mr_handle_t;

// Access rights of a registration and of a queue pair's remote peer.
enum : uint32_t {
    IB_AC_RDMA_READ = 0x1,
    IB_AC_RDMA_WRITE = 0x2,
    IB_AC_ATOMIC = 0x4,
    IB_AC_LOCAL_WRITE = 0x8,
};

// Port states; 4 is active.
enum : uint8_t { IB_LINK_DOWN = 1, IB_LINK_INIT = 2, IB_LINK_ARMED = 3, IB_LINK_ACTIVE = 4 };

// A GID as the table holds it: subnet prefix in bytes 0 to 7, interface
// identifier in bytes 8 to 15.
struct ib_gid_t {
    uint8_t raw[16];
};

struct ib_port_attr_t {
    uint8_t port_num;
    uint8_t link_state;
    uint8_t mtu;        // code 1 = 256 .. 5 = 4096
    uint16_t lid;
    uint16_t num_pkeys;
    uint16_t num_gids;
    uint16_t *p_pkey_table; // bit 15 set = full membership
    ib_gid_t *p_gid_table;
};

struct ib_ca_attr_t {
    uint64_t ca_guid;
    uint32_t max_qp_resp_res;
    uint32_t max_qp_init_depth;
    uint32_t path_mig_level; // non-zero: the adapter can keep an alternate path
    uint32_t atomicity;      // 0: no atomic operations
    uint8_t num_ports;
    ib_port_attr_t *p_port_attr;
};

enum : int { IB_PDT_NORMAL = 0 };

struct ib_cq_create_t {
    uint32_t size; // in: entries wanted; out: entries given
    void (*pfn_comp_cb)(ib_cq_handle_t, void *);
    void *h_wait_obj;
};

struct ib_srq_attr_t {
    uint32_t max_wr;
    uint32_t max_sge;
    uint32_t srq_limit;
};

enum : int { IB_QPT_RELIABLE_CONN = 0 };

struct ib_qp_create_t {
    int qp_type;
    uint32_t sq_depth;
    uint32_t rq_depth;
    uint32_t sq_sge;
    uint32_t rq_sge;
    int sq_signaled; // non-zero: every send asks for a completion
    ib_cq_handle_t h_sq_cq;
    ib_cq_handle_t h_rq_cq;
    ib_srq_handle_t h_srq;
};

enum : uint32_t {
    IB_QPS_RESET = 0,
    IB_QPS_INIT = 1,
    IB_QPS_RTR = 2,
    IB_QPS_RTS = 3,
    IB_QPS_ERROR = 4,
};

struct ib_qp_attr_t {
    uint32_t num; // queue-pair number
    uint32_t state;
    uint32_t sq_max_inline;
    uint32_t sq_depth;
    uint32_t rq_depth;
    uint32_t dest_num;
};

struct ib_av_attr_t {
    uint8_t port_num;
    uint8_t sl;
    uint16_t dlid;
    int grh_valid;
    uint8_t static_rate;
    uint8_t path_bits;
    struct {
        uint8_t path_mtu;
        uint8_t local_ack_timeout;
        uint8_t seq_err_retry_cnt;
        uint8_t rnr_retry_cnt;
    } conn;
};

struct ib_qp_mod_t {
    uint32_t req_state;
    union {
        struct {
            uint8_t primary_port;
            uint16_t pkey_index;
            uint32_t qkey;
            uint32_t access_ctrl;
        } init;
        struct {
            uint32_t rq_psn;
            uint32_t dest_qp;
            ib_av_attr_t primary_av;
            uint8_t resp_res;
            uint8_t rnr_nak_timeout;
        } rtr;
        struct {
            uint32_t sq_psn;
            uint8_t retry_cnt;
            uint8_t rnr_retry_cnt;
            uint8_t local_ack_timeout;
            uint8_t init_depth;
        } rts;
    } state;
};

struct ib_local_ds_t {
    uint64_t vaddr;
    uint32_t length;
    uint32_t lkey;
};

struct ib_recv_wr_t {
    ib_recv_wr_t *p_next;
    uint64_t wr_id;
    uint32_t num_ds;
    ib_local_ds_t *ds_array;
};

enum : uint32_t {
    WR_SEND = 1,
    WR_RDMA_WRITE = 2,
    WR_RDMA_READ = 3,
    WR_COMPARE_SWAP = 4,
    WR_FETCH_ADD = 5,
};

enum : uint32_t {
    IB_SEND_OPT_IMMEDIATE = 0x1,
    IB_SEND_OPT_FENCE = 0x2,
    IB_SEND_OPT_SIGNALED = 0x4,
    IB_SEND_OPT_SOLICITED = 0x8,
    IB_SEND_OPT_INLINE = 0x10,
};

struct ib_send_wr_t {
    ib_send_wr_t *p_next;
    uint64_t wr_id;
    uint32_t wr_type;
    uint32_t send_opt;
    uint32_t num_ds;
    ib_local_ds_t *ds_array;
    uint32_t immediate_data;
    struct {
        uint64_t vaddr;
        uint32_t rkey;
        uint64_t atomic1; // compare (compare-and-swap) or addend (fetch-and-add)
        uint64_t atomic2; // swap
    } remote_ops;
};

enum : uint32_t {
    IB_WC_SEND = 0,
    IB_WC_RDMA_WRITE = 1,
    IB_WC_RECV = 2,
    IB_WC_RDMA_READ = 3,
    IB_WC_COMPARE_SWAP = 4,
    IB_WC_FETCH_ADD = 5,
};

enum : uint32_t {
    IB_WCS_SUCCESS = 0,
    IB_WCS_LOCAL_LEN_ERR = 1,
    IB_WCS_LOCAL_OP_ERR = 2,
    IB_WCS_LOCAL_PROTECTION_ERR = 3,
    IB_WCS_WR_FLUSHED_ERR = 4,
    IB_WCS_REM_ACCESS_ERR = 5,
    IB_WCS_REM_OP_ERR = 6,
    IB_WCS_RNR_RETRY_ERR = 7,
    IB_WCS_TIMEOUT_RETRY_ERR = 8,
    IB_WCS_REM_INVALID_REQ_ERR = 9,
    IB_WCS_GENERAL_ERR = 10,
};

enum : uint32_t { IB_RECV_OPT_IMMEDIATE = 0x1 };

struct ib_wc_t {
    ib_wc_t *p_next;
    uint64_t wr_id;
    uint32_t wc_type;
    uint32_t length;
    uint32_t status;
    uint32_t qp_num; // the local queue pair the completion belongs to
    struct {
        uint32_t recv_opt;
        uint32_t immediate_data;
    } recv;
};

struct ib_mr_create_t {
    uint64_t vaddr;
    uint64_t length;
    uint32_t access_ctrl;
};

// The entry points.  The device resolves them at run time and keeps them as
// pointers of the types decltype(&name) gives.
ib_api_status_t ib_open_al(ib_al_handle_t *ph_al);
ib_api_status_t ib_close_al(ib_al_handle_t h_al);
// With p_guids null: returns IB_INSUFFICIENT_MEMORY and the count.
ib_api_status_t ib_get_ca_guids(ib_al_handle_t h_al, uint64_t *p_guids, size_t *p_count);
ib_api_status_t ib_open_ca(ib_al_handle_t h_al, uint64_t guid, void (*pfn_event)(void *), void *ctx,
                           ib_ca_handle_t *ph_ca);
ib_api_status_t ib_close_ca(ib_ca_handle_t h_ca, void (*pfn_destroy)(void *));
// With p_attr null or *p_size too small: returns IB_INSUFFICIENT_MEMORY and
// the size needed; the tables follow the record inside the same buffer.
ib_api_status_t ib_query_ca(ib_ca_handle_t h_ca, ib_ca_attr_t *p_attr, uint32_t *p_size);
ib_api_status_t ib_alloc_pd(ib_ca_handle_t h_ca, int type, void *ctx, ib_pd_handle_t *ph_pd);
ib_api_status_t ib_create_cq(ib_ca_handle_t h_ca, ib_cq_create_t *p_create, void *ctx,
                             void (*pfn_event)(void *), ib_cq_handle_t *ph_cq);
ib_api_status_t ib_create_srq(ib_pd_handle_t h_pd, const ib_srq_attr_t *p_attr, void *ctx,
                              void (*pfn_event)(void *), ib_srq_handle_t *ph_srq);
ib_api_status_t ib_create_qp(ib_pd_handle_t h_pd, const ib_qp_create_t *p_create, void *ctx,
                             void (*pfn_event)(void *), ib_qp_handle_t *ph_qp);
ib_api_status_t ib_query_qp(ib_qp_handle_t h_qp, ib_qp_attr_t *p_attr);
ib_api_status_t ib_modify_qp(ib_qp_handle_t h_qp, const ib_qp_mod_t *p_mod);
ib_api_status_t ib_destroy_qp(ib_qp_handle_t h_qp, void (*pfn_destroy)(void *));
ib_api_status_t ib_destroy_srq(ib_srq_handle_t h_srq, void (*pfn_destroy)(void *));
ib_api_status_t ib_destroy_cq(ib_cq_handle_t h_cq, void (*pfn_destroy)(void *));
ib_api_status_t ib_dealloc_pd(ib_pd_handle_t h_pd, void (*pfn_destroy)(void *));
ib_api_status_t ib_post_srq_recv(ib_srq_handle_t h_srq, ib_recv_wr_t *p_wr, ib_recv_wr_t **pp_failed);
ib_api_status_t ib_post_recv(ib_qp_handle_t h_qp, ib_recv_wr_t *p_wr, ib_recv_wr_t **pp_failed);
ib_api_status_t ib_post_send(ib_qp_handle_t h_qp, ib_send_wr_t *p_wr, ib_send_wr_t **pp_failed);
// Moves completions from the free list to the done list, one record each;
// IB_NOT_FOUND when the queue holds none.
ib_api_status_t ib_poll_cq(ib_cq_handle_t h_cq, ib_wc_t **pp_free, ib_wc_t **pp_done);
// IB_INSUFFICIENT_RESOURCES or IB_INSUFFICIENT_MEMORY when registrations run
// short; the caller may release others and try again.
ib_api_status_t ib_reg_mem(ib_pd_handle_t h_pd, const ib_mr_create_t *p_create, uint32_t *p_lkey,
                           uint32_t *p_rkey, ib_mr_handle_t *ph_mr);
ib_api_status_t ib_dereg_mr(ib_mr_handle_t h_mr);
const char *ib_get_err_str(ib_api_status_t status);
const char *ib_get_wc_status_str(uint32_t wc_status);

} // extern "C"
