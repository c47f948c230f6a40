// The process entry, the connection methods, and the launch contract as the
// library sees it: MPI_PROC, the control segment, this rank's published record,
// the arrival of every rank and the process table.
//
// Order of use by the device start-up, on the thread that calls MPI_Init and
// before any other library thread exists:
//   1. qvmp_worlds_init()                       (empty list of known worlds)
//   2. qvmp_parse_mpi_proc(&segid, &fl_over)    (-1: print done, start-up fails)
//   3. set qvmp_launch.private_segments, .port, .rdma_* as the options say
//   4. qvmp_attach_commd(segid, 0)                   (every failure is fatal)
//   5. ... mailboxes, sockets, RDMA connections ...
//   6. qvmp_startup_barrier(poll)               (ready, go, ready)
// After step 4 the process table (qvmp_world_first()->entries), qvmp_myproc,
// the slice base and sizes and the per-method peer counts are set, and every
// rank's published record may be read.  The control segment stays mapped for
// the life of the process.
#pragma once
#include <cstddef>
#include <cstdint>

struct qvmp_world;
struct qvmp_req;

typedef void *(*qvmp_copyfn)(void *dst, const void *src, size_t n);

// Connection method of a peer.
enum qvmp_method : int32_t {
    QVMP_METHOD_NONE = 0,       // not yet connected
    QVMP_METHOD_SHM = 1,        // shared memory (the process itself, and its shared-memory domain)
    QVMP_METHOD_RDMA = 2,       // RDMA device with envelope slots
    QVMP_METHOD_TCP = 3,        // TCP socket
    QVMP_METHOD_DAEMON = 4,     // through the daemons
    QVMP_METHOD_CTLNET = 5,     // the network the control segment names; no transport serves it
    QVMP_METHOD_RDMA_MATCH = 6, // RDMA device with its own matching
    QVMP_METHOD_RDMA_LAZY = 7,  // RDMA peer connected on demand
};
constexpr int QVMP_NMETHODS = 8;

// Flag bits of a process entry.
enum : uint32_t {
    QVMP_PROC_SAMEHOST = 0x1,   // on this process's host
    QVMP_PROC_SAMELOC = 0x2,    // on this host and in this locality domain
    QVMP_PROC_IOHOST = 0x4,     // on the I/O host of the control segment
    QVMP_PROC_OWNSLICE = 0x20,  // own entry, slice mapped
    QVMP_PROC_DEAD = 0x40,      // connection broke, or finalize has begun
    QVMP_PROC_ACTIVE = 0x80,    // active side of the connection set-up
    QVMP_PROC_DISCONNECT = 0x100, // set by the dynamic-process and RDMA layers
    QVMP_PROC_RDMA = 0x200,     // set by the RDMA device
    QVMP_PROC_CONNECTED = 0x400,// transport ready; joins the pending-peer list
    QVMP_PROC_QUIETEND = 0x800, // TCP: its stream ended or failed at a read made while no
                                // receive named it; such reads stop (qvmp_check_sock_ready)
    QVMP_PROC_TCPHELD = 0x1000, // TCP: such a read stopped at a unit header that only a
                                // read for a receive takes (in tcp_rhdr, read whole)
};

// One known process.  Process-local: native pointers.  Entries never move
// while their world exists.
struct qvmp_proc {
    void *slice;          // mapped base of the peer's slice, or null
    void *outbox;         // mailbox in the peer's slice kept for this process
    void *inbox;          // mailbox in this process's slice kept for the peer
    qvmp_world *world;    // null for the daemon's entry
    qvmp_req *sendowner;  // send that waits for room, or the socket send in progress
    int32_t refcount;     // groups holding the entry; -1 for the daemon's entry
    int32_t rank;         // world rank; -1 for the daemon's entry
    int64_t pid;
    unsigned char addr[16]; // IPv4-mapped, IPv4 at 12..15 in network order
    int32_t hosttag;
    int32_t locality;
    int32_t shmdomain;    // equal values share memory
    int32_t hostid;
    int32_t impihost;
    int32_t impiclient;
    int32_t port;
    int32_t sock;         // -1 when none
    int32_t shmid;        // private slice segment
    int32_t nenv;         // -1 for entries not made from a control segment
    uint32_t flags;
    int32_t method;       // qvmp_method
    int32_t sendseq, recvseq;
    int32_t nsend, nrecv;
    int32_t p_nbufenv;
    int32_t ncredit, nfragin;
    int32_t ibword;
    int32_t icbits;
    // RDMA device per-peer state.
    unsigned char rdma_bytes[2]; // set to 1 at start-up
    void *rdma;
    void *rdma_slots;            // the slot layer's per-peer record (qvmp_rdma_peer)
    // Links in the list of peers with posted receives.
    qvmp_proc *pend_next, *pend_prev;
    int32_t features;     // -1 for the daemon's entry
    int32_t readable, writable;
    // TCP state.
    int32_t tcp_blocking;
    unsigned char tcp_rhdr[40];
    void *tcp_rbody;
    int64_t tcp_rcount;
    int32_t tcp_rseq;
    qvmp_req *tcp_rreq;
    unsigned char tcp_shdr[40];
    int64_t tcp_ssent;
    qvmp_copyfn copyto, copyfrom;
    int64_t hproc;        // handle for single-copy reads
    void *sockring;
    qvmp_req *rdma_nextstart; // RDMA: the send whose envelope goes next toward the peer
    // Shared memory: a run of sends queued behind sendowner, consecutive on
    // the active list from queue_first to queue_end, each flagged RQ_INRUN;
    // a progress pass steps over the run at once (null: no run).
    qvmp_req *queue_first, *queue_end;
    // Shared memory, sending side: the outbox's consumed count as last read.
    // It only lags the receiver's, so the room it shows is never more than
    // there is; the word (on the receiver's cache line) is read again only
    // when the ring looks full.
    uint32_t shm_consumed_seen;
    // Set when this sender posts into the outbox's fast slot once the pair
    // is steady (qvmp::shm::SHM_STEADY): it then takes the slot for busy,
    // and reads the busy word (written by the receiver) again only with the
    // consumed count.
    uint32_t shm_fast_held;
    // The mailbox rings with this peer whose pages this process has touched
    // all at once (qvmp::shm::warm_ring): SHM_WARM_OUT, SHM_WARM_IN.
    uint32_t shm_warm;
    // Receiving side: the ring slots taken since the last hand-back (rindex
    // and consumed lag by them until qvmp::shm::hand_back).
    uint32_t shm_taken;
    // Shared memory: the bytes from the start of the outbox and of the inbox
    // whose pages this process has backed (qvmp::shm::back_mailbox).
    uint32_t shm_out_backed, shm_in_backed;
    // Shared memory: this process's number for the peer among its
    // shared-memory peers (its index in the engine's peer table).
    int32_t shm_peerno;
};

// Pointers to the regions of this host's control segment; daemon-area members
// are null without a daemon area.
struct qvmp_shmem_rec {
    void *ctl;
    void *hosts;
    void *nodes;
    void *iprocs;
    void *outq;
    void *inq;
    void *pairs;
    uint32_t *outfree, *outqueued, *infree, *inqueued;
    void *pool;
    size_t pool_slots;    // slot indexes read from the queues are checked against it
};

// Launch state of the library, set by qvmp_parse_mpi_proc and qvmp_attach_commd;
// defined with the other start-up words in qvmplaunch_state.cpp.
struct qvmp_launch_state {
    int job_of_one = 0;        // started without a launcher
    int segid = 0;             // from MPI_PROC
    int segid_own = 0;         // this rank's private slice segment (private-segment mode)
    int fl_over = 0;           // oversubscribed host
    int own_group = 0;         // mpirun left the rank in its process group: it makes its own
    int threads_asked = 0;     // MPI_Init_thread asked for MPI_THREAD_MULTIPLE
    int private_segments = 0;  // each rank makes its own slice segment (set by the caller)
    int port = 0;              // listening TCP port to publish (set by the caller)
    int sharing_mode = 0;      // header word 68 after the HA bits
    int mylrank = -1;           // index among the ranks of this host, -1 until set
    int np = 0;
    int nenv = 0;
    uint32_t slice_size = 0, frag = 0, gen = 0;
    void *slice_base = nullptr;      // own slice
    // Where the offsets that the launcher's one-sided service reads count
    // from: the control segment, or in private-segment mode the address at
    // which the own slice would lie at its place in the control segment.
    intptr_t ctl_origin = 0;
    int rank_adjust = 0;       // header word 112
    size_t segsize = 0;        // bytes of the own control segment
    void *singleton_alloc = nullptr; // the allocation that holds a job of one's segment
    void **seglist = nullptr;        // control segments of this host, by host record; freed by the barrier
    int nseglist = 0;
    void *parent_block = nullptr;    // private copy of the parent-connection block
    uint32_t parent_size = 0;
    int count[QVMP_NMETHODS] = {}; // peers by connection method
    // Set by the RDMA device start-up before the table is filled.
    int rdma_own_matching = 0;  // the device does its own matching
    int rdma_sendrecv_mode = 0; // send/receive or shared-receive-queue mode
    int rdma_atomics = 0;       // cleared when some rank lacks feature bit 0x800
};

// Marks in this rank's published record how it is about to end
// (qvmp::ctl::ENDED_*), for the launcher's report; nothing without a record.
extern "C" void qvmp_mark_ended(int how);
// Marks ENDED_IN_MPI (not in high-availability mode) and installs, once, the
// exit handler that marks ENDED_UNFINALIZED when this process ends (exit, or
// a return from main) initialised and not finalized.
extern "C" void qvmp_mark_unfinalized_exit(void);
// The mark of MPI_Init alone (qvmp_mark_unfinalized_exit's first half):
// ENDED_IN_MPI, not in high-availability mode, and this process as the one
// whose MPI_Finalize clears it.  1 the first time in this process, else 0.
extern "C" int qvmp_mark_in_mpi(void);
// The exit handler's mark, ENDED_UNFINALIZED, made only in the process that
// marked MPI_Init (not a child forked after it) and not in high-availability
// mode.
extern "C" void qvmp_mark_unfinalized(void);
// Removes either mark, once MPI_Finalize is done: an exit handler that
// finalizes may run after the one that marked.
extern "C" void qvmp_clear_unfinalized_mark(void);

extern "C" {
extern qvmp_shmem_rec qvmp_shmem;
extern qvmp_launch_state qvmp_launch;
extern qvmp_proc *qvmp_myproc;
extern int qvmp_nhosts;
extern int qvmp_nclients;
extern int qvmp_hamode;
extern int qvmp_cid_limited;
// Where MPI_Finalize stands: 0 before it, 1 once the worlds are disconnected,
// 2 once every pending request has been drained.  Set by MPI_Finalize; the
// device's transports read it to tell a peer's normal end from a failure.
extern int qvmp_shutdown_phase;

// 1 when the IPv4 address (4 bytes, network order) with the host tag names
// this process's host.
int qvmp_samehost(const void *addr, int32_t tag);
// 1 when the address lies in this process's own shared slice.
int qvmp_inmyshm(const void *addr);
}

// Version code every rank of one build stores in, or compares with, word 176.
constexpr uint32_t QVMP_VERSION_CODE = 0x01000000;

// Feature bits of a published record.
enum : uint32_t {
    QVMP_FEAT_INSTR = 0x1,
    QVMP_FEAT_DLIB = 0x8,
    QVMP_FEAT_THREAD3 = 0x10,
    QVMP_FEAT_BIGENDIAN = 0x20,
    QVMP_FEAT_ALWAYS = 0x40,
    QVMP_FEAT_CPUTIME = 0x80,
    QVMP_FEAT_INTEROP = 0x100,
    QVMP_FEAT_PROTOCOL = 0x200,
    QVMP_FEAT_MT = 0x400,
    QVMP_FEAT_RDMA_ATOMICS = 0x800,
};

// What one comparison of feature words asks the caller to change.
struct qvmp_image_verdict {
    bool clear_rdma_atomics = false;
    bool set_mtmix = false;
    bool cputime_off = false;   // option T switched off (IMPI)
    bool protocol_off = false;  // option c switched off (IMPI)
};

// Inputs of the choice of one peer's connection method.
struct qvmp_method_inputs {
    bool self = false;
    bool same_shmdomain = false;
    bool all_daemons = false;     // header word 40
    bool method5 = false;         // header word 148
    int32_t my_icbits = 0, peer_icbits = 0;
    bool rdma_own_matching = false;
    bool rdma_ondemand = false;   // first word of qvmp_rdma_globals
};

// Pure choice: the method of one peer.
qvmp_method qvmp_choose_method(const qvmp_method_inputs &in);
// Flags of one peer's entry given its method (the host, locality and I/O
// flags, and 0x400 for a connected transport).
uint32_t qvmp_peer_flags(const qvmp_proc &me, const qvmp_proc &peer, int32_t io_host,
                         qvmp_method m, bool rdma_sendrecv_mode);
// Compares feature words; 0 or -1 after printing the reason.
int qvmp_validate_images_into(const uint32_t *words, int n, int nclients,
                              qvmp_image_verdict &v);

// Maps a control segment by its id under MPI_JOBID; null with errno set on
// failure.  The one place the library maps a launcher's segment, so that the
// runtime's shared-memory calls can replace it.
void *qvmp_map_segment(int shmid, size_t *size);

// The index-0 and index-i work of qvmp_attach_commd on a segment already mapped
// (the in-process fixture of the tests calls it directly).
void qvmp_attach_mapped(void *seg, size_t size, int shmid, int index);
// Forgets the launch state and the known worlds (tests only; leaks nothing
// that a process would still use).
void qvmp_launch_reset(void);

extern "C" {
int qvmp_parse_mpi_proc(int *segid, int *fl_over);
void qvmp_attach_commd(int shmid, int index);
void qvmp_attach_noded(const void *noderec, uint32_t slice_size);
int qvmp_validate_image(int iproc_size, const void *records);
void qvmp_feature_flags(uint32_t *out);
int qvmp_validate_images(const uint32_t *words, int n);
// The start-up barrier of the host daemons: ready + 1, wait for go in every
// listed segment (poll, when given, is called each round and a negative
// result is fatal), free the list, ready + 1.
int qvmp_startup_barrier(int (*poll)(void));
// Spin lock of a control segment: 1 free, 0 held.
int qvmp_ctl_lock(void *word);
void qvmp_ctl_unlock(void *word);
}
