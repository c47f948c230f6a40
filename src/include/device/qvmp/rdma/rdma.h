// The RDMA transport's record, the device operation table, the descriptor of
// every RDMA operation and the pools of descriptors, pin nodes and
// pre-registered slot memory.
//
// Order of initialisation: a device's load operation fills the operation
// table (every slot; those it does not support keep the named "unsupported"
// functions of qvmp_rdmadev_none) and its defaults in qvmp_rdma_globals
// before anything else runs; the transport's start-up then reads its
// settings, starts the device and the registration cache.  The pools only
// grow until finalization, except private per-peer blocks.
//
// Ownership: region blocks belong to the region list and are freed only by
// qvmp_rdmaregion_freeone and qvmp_rdmaregion_freeall; descriptors and pin nodes
// are lent with qvmp_rdmaregion_get and come back with qvmp_rdmaregion_put.
//
// Threads: everything runs under the library's global lock at thread level
// 3; nothing here has a lock of its own and no device operation is ever
// called concurrently.
#pragma once
#include <cstddef>
#include <cstdint>

// The longest message the RDMA devices carry: their envelopes and segments
// hold 32-bit lengths.  A send of more fails, naming its length, before any
// of it is packed or sent.
constexpr int64_t QVMP_RDMA_MSG_MAXLEN = int64_t(UINT32_MAX);
// 0 when a message of len bytes fits the devices; else -1 after a message
// that names the length and the device (who).
int qvmp_rdma_len_check(int64_t len, const char *who);

struct qvmp_proc;
struct qvmp_req;
struct qvmp_comm;

// Pool types.
enum : int { QVMP_RDMAREGION_SLOTS = 1, QVMP_RDMAREGION_FRAGS = 2, QVMP_RDMAREGION_PINS = 3 };

// Pin types of the registration cache.
enum : int { QVMP_PIN_SLOTS = 1, QVMP_PIN_ONESIDED = 2, QVMP_PIN_SEND = 3, QVMP_PIN_RECV = 4 };

// Descriptor kinds.
enum : uint32_t {
    QVMP_RDMA_RECEIVED = 0x1,
    QVMP_RDMA_POSTED_RECV = 0x2,
    QVMP_RDMA_SLOT = 0x4,
    QVMP_RDMA_CREDIT = 0x8,
    QVMP_RDMA_LONGFRAG = 0x10,
    QVMP_RDMA_SHMFRAG = 0x20,
    QVMP_RDMA_SPLIT = 0x40,
    QVMP_RDMA_OS_READ = 0x80,
    QVMP_RDMA_OS_WRITE = 0x100,
    QVMP_RDMA_OS_CAS = 0x200,
    QVMP_RDMA_OS_FADD = 0x400,
};

struct qvmp_rdmaregion;

// The descriptor of one RDMA operation.
struct qvmp_rdmaslot {
    uint32_t kind;
    int32_t send_offset;   // envelope slot: first byte to transmit
    int32_t ncompletions;  // posted slots this completion accounts for; 0 unsignalled
    int32_t repeat;        // received slot: next coalesced copy to deliver
    int32_t refcount;      // received slot: buffered envelopes pointing into it
    int32_t nnotices;      // long fragment: fragment-done notices it needs
    int32_t fragstate;     // 2 once posted, counting down
    int64_t remote_offset; // mode-0 send slot: offset in the peer's area; received slot: cursor
    int64_t length;
    int32_t conn;          // device connection that carried it
    uint8_t seq;           // received slot: its sequence byte
    uint64_t remote_addr;
    char *buf;             // slot descriptors: pre-registered memory
    void *local_addr;      // fragment or transfer; send slot: last header written
    void *local_handle, *remote_handle;
    void *request;         // request; one-sided kinds: the window's pending count (int)
    qvmp_proc *peer;
    qvmp_rdmaslot *next, *prev;
    qvmp_rdmaregion *region;
};

// A pin node carries one pin handle for a registration the transport makes
// on its own.
struct qvmp_rdma_pinnode {
    void *handle;
    qvmp_rdma_pinnode *next;
    qvmp_rdmaregion *region;
    int64_t done; // bytes reported complete by fragment-done notices
};

struct qvmp_rdmaregion {
    int32_t type;
    int32_t listed; // elements given to the free list; 0 for a private block
    int32_t nfree;
    void *elements; // qvmp_rdmaslot[] or qvmp_rdma_pinnode[]
    char *memory;   // type 1: the registered slot memory
    size_t memsize;
    char *handles;  // pin-handle storage
    qvmp_rdmaregion *next;
    int32_t count;
};

// The device operation table.  Every slot is filled; see qvmp_rdmadev_none.
struct qvmp_rdmadev_ops {
    int (*init)(int nhost, int nlocal, int maxpeers);
    int (*finalize)(void);
    int (*gatherinfo)(void *first_area, int stride);
    int (*connectproc)(qvmp_proc *peer);
    int (*disconnectproc)(qvmp_proc *peer);
    int (*pinhandle_size)(void);
    int (*key_size)(void);
    int (*key_to_handle)(void *handle, void *addr, const void *key, size_t len, int card);
    int (*handle_to_key)(const void *handle, void **addr, void *key, size_t *len, int *card);
    int (*reg)(void *addr, size_t len, int card, int type, qvmp_proc *peer, void *handle);
    int (*dereg)(void *handle, int card);
    int (*cansend)(qvmp_proc *peer);
    int (*send_longfrag)(qvmp_rdmaslot *d);
    int (*send_short)(qvmp_rdmaslot *d);
    int (*putget)(qvmp_rdmaslot *d);
    int (*atomic)(qvmp_rdmaslot *d);
    int (*poll)(int arg);
    int (*post_recv)(qvmp_rdmaslot *d);
    int (*send)(qvmp_req *r);
    int (*recv)(qvmp_req *r);
    int (*test)(qvmp_req *r, int clear, int *cancelled);
    int (*xfer)(void *buf, long count, void *dtype, int rank, int tag, qvmp_comm *comm, int dir, void *status);
    int (*sendrecv)(const void *sbuf, long scount, void *sdtype, int dest, int stag, void *rbuf, long rcount,
                    void *rdtype, int source, int rtag, qvmp_comm *comm, void *status);
};

// A table whose every slot is a named function that refuses (-1, or 0 for
// cansend and the sizes): the state before a device is loaded.
extern const qvmp_rdmadev_ops qvmp_rdmadev_none;

// The transport's global record.
struct qvmp_rdma_record {
    int32_t ondemand;
    int32_t inuse;
    int32_t slotsize;
    int32_t pinhandle_size;
    int32_t key_size;
    int32_t fragwindow;
    int32_t pincache;
    int32_t nenvelope;
    int32_t halfwindow;
    int32_t window;
    int32_t nrdatom;
    int32_t nfragment;
    int32_t maxbufmsg;
    int32_t intralen;
    int32_t onesided;
    int32_t nsendslots;
    int32_t nrecvslots;
    int32_t blocksize;
    int32_t rdmaread;
    int32_t nwaiting;
    int32_t nregions;
    int32_t nfree_slots;
    int32_t nfree_frags;
    int32_t nfree_pins;
    qvmp_rdmaregion *regions;
    qvmp_rdmaslot *free_slots;
    qvmp_rdmaslot *free_frags;
    qvmp_rdma_pinnode *free_pins;
    qvmp_rdmaslot arrived;
    int32_t narrived;
    qvmp_rdmaslot pending;
    int32_t npending;
    int32_t active;
    qvmp_rdmadev_ops ops;
    int32_t mode;
    int32_t signalling;
    int32_t can_read;
    int32_t can_connect;
    int32_t can_atomic;
    int32_t shortsize;
    int32_t readthreshold;
    int32_t fragsize;
};

extern "C" {
extern qvmp_rdma_record qvmp_rdma_globals;

// Pools.  alloc: 0 or -1; with priv given the block's elements stay off
// every list and the block is returned there.
int qvmp_rdmaregion_alloc(int type, int count, qvmp_rdmaregion **priv);
int qvmp_rdmaregion_get(int type, void **element);
void qvmp_rdmaregion_put(void *element, int type);
void qvmp_rdmaregion_freeone(qvmp_rdmaregion *r);
void qvmp_rdmaregion_freeall(void);

// Registration cache.
int qvmp_dereg_init(int maxpeers, long fragsize, int unused, int nlocal, int caching);
int qvmp_rdma_pin(void *addr, size_t len, int card, int type, qvmp_proc *peer, void *handle);
int qvmp_rdma_unpin(void *handle, int type);
void qvmp_dereg_finalize(int verbose);
void qvmp_dereg_dump(void);
// The hook of an outside allocator for memory the application frees: marks
// the registrations that overlap [addr, addr + len) stale; 1 when one did.
// With record set the range is also remembered by every region in use that
// overlaps it, for as long as that region stays in use (an allocator that
// holds such memory back until the transfer is over may get a registration
// made meanwhile over the same range): when the region goes idle, every idle
// region that overlaps a remembered range becomes stale too.
int qvmp_dereg_freeunused_withregion(void *addr, size_t len, int record);
}

// State of the registration cache (owned by its source file; read by the
// statistics and by tests).
struct qvmp_dereg_range {
    uint64_t addr;
    int64_t len;
};

struct qvmp_dereg_entry {
    uint64_t addr;   // 0: empty
    int64_t len;     // empty entry: redirect hint (-1 or an entry index)
    int32_t use;     // 0: on the idle list
    int64_t lastuse; // seconds
    // Freed ranges remembered while in use: the first here, the others in
    // more (the cache's own memory, nfreed - 1 of them, room for moreroom).
    qvmp_dereg_range freed;
    int32_t nfreed, moreroom;
    qvmp_dereg_range *more;
    int32_t stale;
    int32_t next, prev; // idle-list links
};

struct qvmp_dereg_state_t {
    int on, finalized, warned, repin, pinall, agelimit;
    int64_t phys, limit, prepinned, minimum;
    int pct, nlocal;
    int64_t bytes_slots, bytes_onesided, bytes_send, bytes_recv, total;
    int hits, misses, forceouts, fullouts, fullretries, ageouts, clock_reads;
    int size, nregions, idle_head, idle_tail;
    qvmp_dereg_entry *table;
    char *keys;
    int keysize, keyroom, maxcard;
    char *scratch_key[2];
    void *scratch_handle;
    int64_t (*clock)(void); // seconds; null for the monotonic clock (tests set it)
};
extern qvmp_dereg_state_t qvmp_dereg_state;

// Start-up settings.  The words the control segment gives, and the number
// of processes in the job's process table.
struct qvmp_rdma_startup {
    uint32_t icbits;   // interconnect word
    int nranks;        // rank count of this host
    int reserved;      // reserved count
    int maxpeers;      // most RDMA peers
    int placement;     // 2: peers of this host over RDMA too; 1: intra-host RDMA for long data
    int onesided_word; // non-zero: one-sided communication is on
    int universe;
    int nprocs;
};

extern "C" {
// Reads the mode and every setting into qvmp_rdma_globals after the device's
// load operation set its defaults; gives the device's three start-up counts
// (processes of this host, local processes handed to the device, most RDMA
// peers).  0, or -1 after a message.
int qvmp_rdma_settings(const qvmp_rdma_startup *in, int *e, int *b, int *d);
// The settings that follow the device's start-up: read and atomic depth,
// pin-handle and key sizes, the short size raised to the pin-handle size.
void qvmp_rdma_settings_after_device(void);
}

extern "C" {
// Start-up and shut-down of the transport (the slot layer's source files).
// init: 0, or -1 after a message; publish_info copies a device record of len
// bytes to this process's device area (byte 128 on of its published record):
// 0, or -1 when it does not fit.
int qvmp_rdma_init(void *ctl);
int qvmp_rdma_publish_info(const void *rec, int len);
int qvmp_rdma_setup_envelopes(void);
int qvmp_rdma_connectproc(qvmp_proc *p);
int qvmp_rdma_disconnectproc(qvmp_proc *p);
// A tag of the device fabric this process is attached to: two processes of
// different jobs reach each other through the device only when their tags
// are equal.
uint64_t qvmp_rdma_fabric_tag(void);
int qvmp_rdma_finalize(void);
}
