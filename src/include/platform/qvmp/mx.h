// The Myrinet MX device: the MX calls as the device makes them (status
// codes, endpoint, address, segment and status records, the 15 entry points),
// the encoding of an envelope into MX match bits, and the device's records
// and operations.
//
// The device reaches MX only through entry points resolved at run time from
// libmyriexpress.so (never by linking); the stand-in library of this project
// implements exactly this interface between the processes of one host.
//
// Order: qvmp_mx_load fills the device table and sets the own-matching flag;
// the transport's start-up then calls init (open the endpoint, publish its
// address) and, once the process table exists, connect (one MX address per
// peer of the same fabric).  Every operation runs under the library's global
// lock; MX matches messages itself, so the device keeps no envelope slots.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {

typedef int mx_return_t;
enum : int {
    MX_SUCCESS = 0,
    MX_BAD_BAD_BAD = 1,
    MX_FAILURE = 2,
    MX_ALREADY_INITIALIZED = 3,
    MX_NOT_INITIALIZED = 4,
    MX_NO_DEV = 5,
    MX_NO_DRIVER = 6,
    MX_NO_PERM = 7,
    MX_BOARD_UNKNOWN = 8,
    MX_BAD_ENDPOINT = 9,
    MX_BAD_SEG_LIST = 10,
    MX_BAD_SEG_MEM = 11,
    MX_BAD_SEG_CNT = 12,
    MX_BAD_REQUEST = 13,
    MX_BAD_MATCH_MASK = 14,
    MX_NO_RESOURCES = 15, // no endpoint left on the fabric
    MX_BAD_ADDR_HANDLE = 16,
    MX_BAD_INFO_KEY = 17,
    MX_BAD_INFO_ADDR = 18,
    MX_CONNECTION_FAILED = 19,
    MX_BUSY = 20, // the board's endpoints are all in use
    MX_BAD_INFO_LENGTH = 21,
};

// Completion codes of a status record.
typedef int mx_status_code_t;
enum : int {
    MX_STATUS_SUCCESS = 0,
    MX_STATUS_PENDING = 1,
    MX_STATUS_BUFFERED = 2,
    MX_STATUS_REJECTED = 3,
    MX_STATUS_TIMEOUT = 4,
    MX_STATUS_TRUNCATED = 5, // a prefix was delivered; msg_length is the full length
    MX_STATUS_CANCELLED = 6,
    MX_STATUS_ENDPOINT_UNKNOWN = 7,
    MX_STATUS_ENDPOINT_CLOSED = 8, // the peer went away before the transfer ended
    MX_STATUS_BAD_LENGTH = 9,      // the sender's record was refused
};

enum : uint32_t { MX_API = 0x300, MX_ANY_ENDPOINT = 0xffffffffu, MX_NIC_COUNT = 1, MX_INFINITE = 0 };
constexpr uint64_t MX_MATCH_MASK_NONE = ~uint64_t(0);

typedef struct mx_endpoint *mx_endpoint_t;
typedef struct mx_request *mx_request_t;
typedef struct mx_param mx_param_t;

// An endpoint address: opaque to the caller, 16 bytes.
typedef struct {
    uint64_t stuff[2];
} mx_endpoint_addr_t;

typedef struct {
    void *segment_ptr;
    uint32_t segment_length;
} mx_segment_t;

typedef struct {
    mx_status_code_t code;
    mx_endpoint_addr_t source;
    uint64_t match_info;
    uint32_t msg_length;  // the sender's full length
    uint32_t xfer_length; // bytes delivered
    void *context;
} mx_status_t;

typedef mx_return_t mx__init_api_fn(int api);
typedef void mx_finalize_fn(void);
typedef mx_return_t mx_get_info_fn(mx_endpoint_t ep, uint32_t key, void *in, uint32_t in_len, void *out,
                                   uint32_t out_len);
typedef mx_return_t mx_open_endpoint_fn(uint32_t board, uint32_t endpoint_id, uint32_t filter,
                                        mx_param_t *params, uint32_t nparams, mx_endpoint_t *ep);
typedef mx_return_t mx_close_endpoint_fn(mx_endpoint_t ep);
typedef mx_return_t mx_connect_fn(mx_endpoint_t ep, uint64_t nic_id, uint32_t endpoint_id, uint32_t filter,
                                  uint32_t timeout, mx_endpoint_addr_t *addr);
typedef mx_return_t mx_get_endpoint_addr_fn(mx_endpoint_t ep, mx_endpoint_addr_t *addr);
typedef mx_return_t mx_decompose_endpoint_addr_fn(mx_endpoint_addr_t addr, uint64_t *nic_id,
                                                  uint32_t *endpoint_id);
typedef mx_return_t mx_isend_fn(mx_endpoint_t ep, mx_segment_t *segs, uint32_t nsegs, mx_endpoint_addr_t dest,
                                uint64_t match, void *context, mx_request_t *req);
typedef mx_return_t mx_irecv_fn(mx_endpoint_t ep, mx_segment_t *segs, uint32_t nsegs, uint64_t match,
                                uint64_t mask, void *context, mx_request_t *req);
typedef mx_return_t mx_test_fn(mx_endpoint_t ep, mx_request_t *req, mx_status_t *status, uint32_t *result);
typedef mx_return_t mx_wait_fn(mx_endpoint_t ep, mx_request_t *req, uint32_t timeout, mx_status_t *status,
                               uint32_t *result);
typedef mx_return_t mx_iprobe_fn(mx_endpoint_t ep, uint64_t match, uint64_t mask, mx_status_t *status,
                                 uint32_t *result);
typedef mx_return_t mx_cancel_fn(mx_endpoint_t ep, mx_request_t *req, uint32_t *result);

// The 15 entry points in the order the device record keeps them.
struct qvmp_mx_entries {
    mx__init_api_fn *init_api;
    mx_finalize_fn *finalize;
    mx_get_info_fn *get_info;
    mx_open_endpoint_fn *open_endpoint;
    mx_close_endpoint_fn *close_endpoint;
    mx_connect_fn *connect;
    mx_get_endpoint_addr_fn *get_endpoint_addr;
    mx_decompose_endpoint_addr_fn *decompose_endpoint_addr;
    mx_isend_fn *isend;
    mx_isend_fn *issend;
    mx_irecv_fn *irecv;
    mx_test_fn *test;
    mx_wait_fn *wait;
    mx_iprobe_fn *iprobe;
    mx_cancel_fn *cancel;
};

// The device record, one per process (qvmp_mx_init to qvmp_mx_finalize).
struct qvmp_mx_device {
    mx_endpoint_t endpoint;
    void *reserved0;
    mx_endpoint_addr_t addr;
    qvmp_mx_entries mx;
    void *reserved1;
};

// One entry per process of the job: the peer's MX address once connected.
struct qvmp_mx_proc {
    unsigned char reserved[16];
    mx_endpoint_addr_t addr;
    int connected; // mx_connect succeeded
};

// The 12-byte record every process publishes in its device area.
constexpr size_t QVMP_MX_PUBLISHED = 12;

// Largest job MX can tell ranks apart in: the match bits hold 14 bits of rank.
constexpr int QVMP_MX_MAXRANKS = 16384;

extern qvmp_mx_device *qvmp_mx_dev;
extern qvmp_mx_proc *qvmp_mx_procs;
extern int qvmp_mx_nprocs;
extern uint32_t qvmp_mx_filter;

// Fills the device table (slots 0-2, 16 and 18-22) and sets the engine's flag
// for a device with its own matching.  0.
int qvmp_mx_load(void);
// Opens libmyriexpress.so (beside this library, else by name) and resolves
// the 15 entry points into qvmp_mx_dev: -1 when the library cannot be
// loaded, else the number of entry points not found.
int qvmp_mx_resolve_entrypoints(void);

int qvmp_mx_init(int nhost, int nlocal, int maxpeers);
int qvmp_mx_finalize(void);
int qvmp_mx_connect(void *first_area, int stride);
// Connects (disconnects) one process of another job over its socket: 0 or -1.
struct qvmp_proc;
int qvmp_mx_connectproc(qvmp_proc *p);
int qvmp_mx_disconnectproc(qvmp_proc *p);
int qvmp_mx_poll(int blocking);
}

struct qvmp_req;
struct qvmp_comm;
extern "C" {
int qvmp_mx_send(qvmp_req *r);
int qvmp_mx_recv(qvmp_req *r);
int qvmp_mx_test(qvmp_req *r, int clear, int *cancelled);
int qvmp_mx_xfer(void *buf, long count, void *dtype, int rank, int tag, qvmp_comm *comm, int dir, void *status);
int qvmp_mx_sendrecv(const void *sbuf, long scount, void *sdtype, int dest, int stag, void *rbuf, long rcount,
                     void *rdtype, int source, int rtag, qvmp_comm *comm, void *status);
}

// Match bits: bits 0-19 (context id x 2 + class flag) mod 2^20, bits 20-33
// rank mod 2^14, bits 34-63 tag mod 2^30.  The class flag is 1 for any
// message class but the user's (0).
namespace qvmp::mx {
inline uint64_t match_bits(int cid, int msgclass, int rank, int tag) {
    const uint64_t low = (uint64_t(uint32_t(cid)) * 2 + (msgclass != 0 ? 1 : 0)) & 0xfffff;
    const uint64_t r = uint64_t(uint32_t(rank)) & 0x3fff;
    const uint64_t t = uint64_t(uint32_t(tag)) & 0x3fffffff;
    return low | (r << 20) | (t << 34);
}
// Receive mask: all bits, less the rank field for any source (rank < 0) and
// the tag field for any tag (tag < 0).
inline uint64_t recv_mask(int rank, int tag) {
    uint64_t m = ~uint64_t(0);
    if (rank < 0) m &= ~(uint64_t(0x3fff) << 20);
    if (tag < 0) m &= ~(uint64_t(0x3fffffff) << 34);
    return m;
}
// Receive bits: as match_bits with 0 in a wildcard field.
inline uint64_t recv_bits(int cid, int msgclass, int rank, int tag) {
    return match_bits(cid, msgclass, rank < 0 ? 0 : rank, tag < 0 ? 0 : tag);
}
inline int source_of(uint64_t bits) { return int((bits >> 20) & 0x3fff); }
inline int tag_of(uint64_t bits) { return int((bits >> 34) & 0x3fffffff); }
} // namespace qvmp::mx
