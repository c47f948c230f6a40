// Layout of the control segment that the launcher makes for each host, of the
// host, node and published records in it, of the daemon area with its fragment
// queues, and of one daemon fragment.  This header is the one description of
// that memory: the library (start-up, daemon transport) and mpirun both read
// and write it through these offsets.
//
// Every integer word is 32-bit little-endian at the offset given.  No record
// here holds an address of one process's memory, so nothing is widened: request
// handles in a fragment header already have 64 bits (56 and 64), process ids in
// published records and fragments are 64-bit, and sizes (slice size, heap,
// fragment area) stay 32-bit words, which bounds a slice below 4 GB.  The words
// at 52 and 60 that follow the slice size and the heap size are unused and
// zero.
//
// Concurrency: the lock word guards arrived, ready and the version word; a
// rank writes only its own published record, under the lock, before it
// increments arrived.  go is written only by the launcher, after a full
// barrier.  The queue headers of the daemon area are guarded by their own lock
// words (1 free, 0 held).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvmp::ctl {

// Header words (bytes 0 to 255).
constexpr size_t LOCK = 0;  // spin lock: 1 free, 0 held
constexpr size_t ARRIVED = 4;  // ranks that have published their record
constexpr size_t READY = 8;  // incremented twice by every rank in the start-up barrier
constexpr size_t GO = 12;  // non-zero releases the start-up barrier
constexpr size_t FRAGPOOL_PAGE = 16;  // page index of the fragment pool (job of one: byte offset of the segment in its allocation)
constexpr size_t NPAGES = 20;  // page index of the first per-rank slice
constexpr size_t NCOMMDS = 24;  // host records
constexpr size_t NNODEDS = 28;  // node records
constexpr size_t NP = 32;  // processes in the world
constexpr size_t ALL_DAEMONS = 40;  // every non-shared-memory peer goes through the daemons
constexpr size_t NENV = 44;  // ring slots of each shared-memory mailbox
constexpr size_t SLICE_SIZE = 48;  // bytes of one per-rank slice
constexpr size_t GEN = 56;  // bytes of the shared heap at the end of each slice
constexpr size_t FRAG = 64;  // bytes of the fragment area just below the heap
constexpr size_t SHARING = 68;  // sharing mode: 2 = processes share no memory
constexpr size_t KEY0 = 76;  // world key: IPv4 address
constexpr size_t KEY1 = 80;  //            port
constexpr size_t KEY2 = 84;  //            process id
constexpr size_t IO_HOST = 88;  // host id whose processes get the I/O flag
constexpr size_t DYNPROC = 92;  // dynamic processes allowed
constexpr size_t ONESIDED = 96;  // one-sided communication allowed
constexpr size_t IPROC_SIZE = 104;  // bytes of one published record, 0: no record table
constexpr size_t RDMA_LOCAL = 108;  // most-RDMA-peers count
constexpr size_t RANK_ADJUST = 112;  // np minus the ranks on this host
constexpr size_t FRAG_PAYLOAD = 128;  // largest payload of one daemon fragment
constexpr size_t TAG_UB = 132;  // MPI_TAG_UB
constexpr size_t COLL_XSIZE = 136;  // crossover size of the built-in collectives
constexpr size_t COLL_MAXLINEAR = 140;  // host leaders served linearly
constexpr size_t METHOD5 = 148;  // other peers get connection method 5
constexpr size_t IMPI_CLIENTS = 152;  // IMPI clients, at most 1
constexpr size_t IO_DESIG = 156;  // I/O designation of the MPI_IO attribute
constexpr size_t WORLD_ID = 160;  // 0 for the first world
constexpr size_t PARENT_SIZE = 164;  // bytes of the parent-connection block at the pool start
constexpr size_t UNIVERSE = 168;  // MPI_UNIVERSE_SIZE, non-zero
constexpr size_t APPNUM = 172;  // MPI_APPNUM, not -1
constexpr size_t VERSION = 176;  // library version code, written by the first rank
constexpr size_t HA_BITS = 180;  // bit 0 HA mode, bit 2 port failover, bit 5 HA 0x20
constexpr size_t IC_BITS = 184;  // interconnect bits of the job
constexpr size_t WAKE = 188;  // non-zero: the launcher sleeps until a rank wakes it (wake_launcher)
// The bits of the interconnect word (IC_BITS, and each published record's
// P_ICBITS), written by mpirun.  The device bits name the RDMA or matching
// device; the others ask things of the registration cache.
constexpr uint32_t IC_BIT_ZLQ = 0x2;
constexpr uint32_t IC_BIT_GM = 0x4;
constexpr uint32_t IC_BIT_IT = 0x8;
constexpr uint32_t IC_BIT_PINCACHE = 0x10;    // the registration cache may keep registrations
constexpr uint32_t IC_BIT_CACHE_STATS = 0x40; // each rank prints its cache statistics at MPI_Finalize
constexpr uint32_t IC_BIT_VAPI = 0x80;
constexpr uint32_t IC_BIT_UDPL = 0x100;
constexpr uint32_t IC_BIT_MX = 0x200;   // Myrinet MX, a device with its own matching
constexpr uint32_t IC_BIT_IBAL = 0x400; // the InfiniBand access layer
constexpr uint32_t IC_BIT_PSM = 0x800;  // a matching device too
constexpr uint32_t IC_BIT_IBV = 0x1000;
// The device bits and bit 0x1: a word masked with it below 2 names no RDMA
// device, and two processes whose words differ in it are not joined by RDMA.
constexpr uint32_t IC_DEVICE_MASK = 0x1 | IC_BIT_ZLQ | IC_BIT_GM | IC_BIT_IT | IC_BIT_VAPI | IC_BIT_UDPL |
                                    IC_BIT_MX | IC_BIT_IBAL | IC_BIT_PSM | IC_BIT_IBV;
static_assert(IC_DEVICE_MASK == 0x1f8f);
// The job's connection key: 16 bytes that mpirun fills from the kernel's
// random source.  Every TCP stream between two ranks begins with the
// connecting rank's announcement: its world rank as 4 bytes in network byte
// order, then these 16 bytes unchanged (ANNOUNCE_BYTES in all).  The accepting
// rank closes and ignores a connection whose key differs, so only a process
// that can read this segment takes part in the job's mesh.
constexpr size_t CONNECT_KEY = 192;
constexpr size_t CONNECT_KEY_BYTES = 16;
constexpr size_t ANNOUNCE_BYTES = 4 + CONNECT_KEY_BYTES;
constexpr size_t HEADER_SIZE = 256;

// Host record (qvmp_commdinfo), ncommds of them from byte 256.
constexpr size_t HOSTREC_BASE = 256;
constexpr size_t HOSTREC_SIZE = 640;
constexpr size_t H_PID = 0;  // daemon process id
constexpr size_t H_SEGID = 4;  // segment id of the daemon's control segment
constexpr size_t H_ADDR = 8;  // 16 bytes, IPv4-mapped
constexpr size_t H_IPV4 = 20;  // the IPv4 part of H_ADDR
constexpr size_t H_TAG = 24;  // host tag
constexpr size_t H_IMPI_HOST = 28;
constexpr size_t H_PORT = 36;  // daemon TCP port
constexpr size_t H_LOCALITY = 40;
constexpr size_t H_DAEMON_MULT = 44;  // per-rank multiplier of the daemon area
constexpr size_t H_NRANKS = 48;  // ranks on this host
constexpr size_t H_FIRST_RANK = 52;  // world rank of the first rank on this host
constexpr size_t H_ACK_THRESHOLD = 580;  // daemon transport: credit threshold
constexpr size_t H_FLOW_LIMIT = 584;  // daemon transport: fragments in flight per peer

// Node record (qvmp_nodedinfo), nnodeds of them after the host records.
constexpr size_t NODEREC_SIZE = 640;
constexpr size_t N_SEGID = 4;
constexpr size_t N_NRANKS = 48;
constexpr size_t N_FIRST_RANK = 52;

// Published record (qvmp_iproc), np of them after the node records.
constexpr size_t P_PROCID = 0;  // 64-bit, sign-extended
constexpr size_t P_RANK = 8;
constexpr size_t P_HOSTTAG = 12;  // daemon
constexpr size_t P_LOCALITY = 16;
constexpr size_t P_HOSTID = 20;  // daemon: equal for ranks that share memory
constexpr size_t P_MINUS1 = 24;  // always -1
constexpr size_t P_PORT = 28;  // listening TCP port
constexpr size_t P_ICBITS = 40;  // daemon
constexpr size_t P_ADDR = 44;  // 16 bytes IPv4-mapped, daemon
constexpr size_t P_IPV4 = 56;  // the IPv4 part of P_ADDR
constexpr size_t P_FEATURES = 60;
constexpr size_t P_IMPI_HOST = 68;  // daemon: host index 0..H-1
constexpr size_t P_IMPI_CLIENT = 72;  // daemon
constexpr size_t P_ENDED = 80;  // the rank, just before it ends on its own: ENDED_*
constexpr size_t P_SHMID = 84;  // private slice segment (private-segment mode)
constexpr size_t IPROC_MIN_SIZE = 88;      // every field above fits
constexpr size_t IPROC_DEFAULT_SIZE = 128; // bytes from 128 on belong to an RDMA device

// Daemon area: at the first page boundary after the published records.
constexpr size_t D_OUTQ = 0;  // outbound queue header (64 bytes)
constexpr size_t D_INQ = 64;  // inbound queue header (64 bytes)
constexpr size_t D_PAIRS = 128;  // per-rank area: mult x np x 64 bytes; pair of rank k at +8k
// Queue header words: lock, free-slot count, queued count, capacity.
constexpr size_t Q_LOCK = 0;
constexpr size_t Q_FREE = 4;
constexpr size_t Q_QUEUED = 8;
constexpr size_t Q_CAPACITY = 12;
// Pair words: fragments this rank queued outbound, fragments waiting for it.
constexpr size_t PAIR_OUT = 0;
constexpr size_t PAIR_IN = 4;
constexpr size_t PAIR_STRIDE = 8;

// Fragment pool slot and header.
constexpr size_t FRAG_SLOT = 16384;
constexpr size_t FRAG_HEADER = 128;
constexpr uint32_t FRAG_DEFAULT_PAYLOAD = FRAG_SLOT - FRAG_HEADER; // 16256
constexpr size_t F_TYPE = 0;
constexpr size_t F_PAYLOAD = 4;
constexpr size_t F_SRC_ADDR = 8;  // 16 bytes
constexpr size_t F_SRC_PID = 24;  // 64-bit
constexpr size_t F_DST_ADDR = 32;  // 16 bytes
constexpr size_t F_DST_PID = 48;  // 64-bit
constexpr size_t F_SENDER_REQ = 56;  // 64-bit handle
constexpr size_t F_RECEIVER_REQ = 64;  // 64-bit handle
constexpr size_t F_TOTAL_LEN = 72;  // 64-bit
constexpr size_t F_RANK = 80;
constexpr size_t F_TAG = 84;
constexpr size_t F_CID = 88;  // 64-bit
constexpr size_t F_CLASS = 96;

// Shared-memory mailbox sizes, for sizing a slice: one mailbox per
// shared-memory peer, each a 1600-byte head and nenv slots of 1152 bytes.
constexpr size_t MAILBOX_HEAD = 1600;
constexpr size_t MAILBOX_SLOT = 1152;
constexpr size_t mailbox_bytes(uint32_t nenv) { return MAILBOX_HEAD + MAILBOX_SLOT * size_t(nenv); }

// The fewest fragments in a rank's slice unless MPI_SHMEMCNTL gives their
// number (the launcher gives more to a slice with a longer mailbox ring).
constexpr uint32_t SLICE_FRAGS = 32;

// Fragments of the default size that fill a core's second-level cache.
constexpr long L2_FRAGS = 16;

// The default size of a shared-memory fragment (VXMP_FRAGSIZE unset) on a
// core whose second-level cache holds l2 bytes (0: not known): L2_FRAGS
// of them fill that cache, in whole pages, from 4 to 16 of them.
// A long message then crosses in fewer, larger fragments (each one a
// hand-over between the sender's copy in and the receiver's copy out, whose
// fixed cost showed against the copies at half this size in two-way
// streams), and what the sender copied in is still in cache when the
// receiver copies it out.  The launcher sizes the slices and the ranks cut the fragment area
// with the same answer, both on the host itself.
constexpr long default_fragsize(long l2, long page) {
    const long lo = 4 * page, hi = 16 * page;
    const long f = l2 > 0 && page > 0 ? l2 / L2_FRAGS / page * page : lo;
    return f < lo ? lo : f > hi ? hi : f;
}

// The most bytes of fragments in a rank's slice by default.
constexpr uint64_t SLICE_FRAG_BYTES = uint64_t(4) << 20;

// The default number of fragments in a rank's slice (MPI_SHMEMCNTL gives no
// NFRAG) for a mailbox ring of nenv slots and fragments of fragsize bytes:
// a window of nenv mid-size sends to one peer, one fragment each, finds its
// fragments (one that finds none left goes one at a time through the
// acknowledgement pair) with room for the next window while the receiver
// still empties the last, so 2.5 per slot; within SLICE_FRAG_BYTES, and
// SLICE_FRAGS at least.
constexpr uint32_t default_nfrag(uint32_t nenv, uint64_t fragsize) {
    const uint64_t want = uint64_t(nenv) * 5 / 2;
    const uint64_t fit = SLICE_FRAG_BYTES / (fragsize > 0 ? fragsize : 1);
    const uint64_t n = want < fit ? want : fit;
    return n < SLICE_FRAGS ? SLICE_FRAGS : uint32_t(n);
}

// The second-level cache of this host's cores in bytes, 0 when not known.
inline long l2_cache_bytes() {
    const long v = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return v > 0 ? v : 0;
}

// The launcher's values of words that this library only copies or checks.
constexpr uint32_t TAG_UB_VALUE = 0x3fffffff;
constexpr uint32_t SHARING_SHARED = 1;
constexpr uint32_t SHARING_NONE = 2;
// How a rank ended, in its record's P_ENDED word, so that the launcher can
// name the cause: 0 running or ended by the program.
constexpr int32_t ENDED_ABORT = 1;  // the program called MPI_Abort
constexpr int32_t ENDED_ERROR = 2;  // the library ended it on an error
constexpr int32_t ENDED_UNFINALIZED = 3;  // it exited after MPI_Init without MPI_Finalize
// Set by MPI_Init and cleared by MPI_Finalize: a rank found ended with it did
// not finalize, however it left (_exit skips the exit handler that marks
// ENDED_UNFINALIZED).  It names no cause yet: any mark above replaces it.
constexpr int32_t ENDED_IN_MPI = 4;
// Whether a P_ENDED word names how the rank ended (not 0 or ENDED_IN_MPI).
inline bool ended_marked(int32_t v) { return v != 0 && v != ENDED_IN_MPI; }

// --- Access ---------------------------------------------------------------

inline int32_t get32(const void *base, size_t off) {
    int32_t v;
    std::memcpy(&v, static_cast<const char *>(base) + off, sizeof v);
    return v;
}
inline uint32_t getu32(const void *base, size_t off) { return static_cast<uint32_t>(get32(base, off)); }
inline void put32(void *base, size_t off, int32_t v) {
    std::memcpy(static_cast<char *>(base) + off, &v, sizeof v);
}
inline int64_t get64(const void *base, size_t off) {
    int64_t v;
    std::memcpy(&v, static_cast<const char *>(base) + off, sizeof v);
    return v;
}
inline void put64(void *base, size_t off, int64_t v) {
    std::memcpy(static_cast<char *>(base) + off, &v, sizeof v);
}
// A word that another process changes concurrently (lock, counters, go).
inline std::atomic_ref<uint32_t> shared_word(void *base, size_t off) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(static_cast<char *>(base) + off));
}

// Sleeps until the word at off no longer holds seen, or for at most ns
// nanoseconds (a bound, so that a writer that does not wake the sleepers
// only slows them down).  The segment is shared between processes, so the
// waits and wakes are the kernel's shared ones, keyed on the page.
inline void wait_word(void *base, size_t off, uint32_t seen, long ns) {
    timespec ts{ns / 1000000000L, ns % 1000000000L};
    syscall(SYS_futex, static_cast<char *>(base) + off, FUTEX_WAIT, seen, &ts, nullptr, 0);
}
// Wakes every process sleeping on the word at off.
inline void wake_word(void *base, size_t off) {
    syscall(SYS_futex, static_cast<char *>(base) + off, FUTEX_WAKE, 0x7fffffff, nullptr, nullptr, 0);
}

// The launcher sleeps between its passes over the segment; before a long
// sleep it sets WAKE and then looks once more.  A rank that has just changed
// what the launcher watches there (arrived, ready, the daemon queues) takes
// the word back and, when it was set, signals the launcher (the daemon of host
// record 0) with SIGCHLD, which the launcher reads as "look again".  Both
// sides write before they read, with full barriers, so one of them sees the
// other's change.
// The launcher's half: sets WAKE before its last look ahead of a sleep.
inline void arm_launcher_wake(void *base) {
    shared_word(base, WAKE).store(1, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
// The rank's half.
inline void wake_launcher(void *base) {
    if (!base) return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    auto w = shared_word(base, WAKE);
    if (w.load(std::memory_order_seq_cst) == 0 || w.exchange(0, std::memory_order_seq_cst) == 0) return;
    int32_t pid;
    std::memcpy(&pid, static_cast<const char *>(base) + HOSTREC_BASE + H_PID, sizeof pid);
    if (pid > 1) kill(pid, SIGCHLD);
}

inline size_t round_up(size_t n, size_t to) { return to ? (n + to - 1) / to * to : n; }

// --- Parent-connection block of a spawned world ---------------------------
//
// PARENT_SIZE bytes at the start of the fragment pool, copied by every rank
// at attach: the requester's world id and rank, the number L of command lines,
// the port name with its NUL from PB_PORT, then L pairs of words
// {processes, application number}, one per line in line order.  The ranks of
// line i follow those of lines 0 to i-1; their MPI_APPNUM is its pair's.
constexpr size_t PB_WORLD = 0;
constexpr size_t PB_RANK = 4;
constexpr size_t PB_LINES = 8;
constexpr size_t PB_PORT = 12;
constexpr size_t PB_PAIR = 8;  // bytes of one {processes, appnum} pair

// MPI_APPNUM of a rank from a parent block of size bytes; dflt when the
// block holds no table that covers the rank (every count and sum checked).
inline int32_t parent_appnum(const void *block, size_t size, int32_t rank, int32_t dflt) {
    if (!block || size <= PB_PORT || rank < 0) return dflt;
    const char *b = static_cast<const char *>(block);
    const void *nul = std::memchr(b + PB_PORT, '\0', size - PB_PORT);
    if (!nul) return dflt;
    const size_t table = size_t(static_cast<const char *>(nul) - b) + 1;
    const int32_t lines = get32(b, PB_LINES);
    if (lines <= 0 || size_t(lines) > (size - table) / PB_PAIR) return dflt;
    int64_t end = 0;
    for (int32_t i = 0; i < lines; i++) {
        const int32_t np = get32(b, table + size_t(i) * PB_PAIR);
        if (np <= 0) return dflt;
        end += np;
        if (rank < end) {
            const int32_t appnum = get32(b, table + size_t(i) * PB_PAIR + 4);
            return appnum >= 0 ? appnum : dflt;
        }
    }
    return dflt;
}

// --- Layout ---------------------------------------------------------------

// The counts of the header that decide where every region lies.
struct Counts {
    uint32_t ncommds = 0, nnodeds = 0, np = 0, iproc_size = 0;
    uint32_t npages = 0, fragpool_page = 0, slice_size = 0;
    bool daemon_area = false;  // word 40, 92 or 96 non-zero in a launcher's segment
    uint32_t daemon_mult = 0;  // host record 0, word 44
    uint32_t outq_cap = 0, inq_cap = 0;
    uint32_t local_ranks = 0;  // host record 0, word 48
};

// Byte offsets of the regions from the segment start; 0 where absent.
struct Layout {
    size_t hosts = 0, nodes = 0, records = 0, records_end = 0;
    size_t daemon = 0, pairs = 0, outfree = 0, outqueued = 0, infree = 0, inqueued = 0,
           daemon_end = 0;
    size_t pool = 0, pool_end = 0, slices = 0, slices_end = 0;
};

// Upper bounds that keep every product below in 64 bits with room to spare.
constexpr uint32_t MAX_RECORDS = 1u << 20;
constexpr uint32_t MAX_IPROC = 1u << 16;

// Computes the layout and checks it against the segment size.  Returns null
// when it fits, otherwise a short text naming what does not; the caller turns
// that into its fatal message.  slices_in_segment is false in private-segment
// mode, where slices live in segments of their own.
inline const char *compute_layout(const Counts &c, size_t pagesize, size_t segsize,
                                  bool slices_in_segment, Layout &l) {
    l = Layout{};
    if (c.ncommds > MAX_RECORDS || c.nnodeds > MAX_RECORDS || c.np > MAX_RECORDS)
        return "record counts out of range";
    if (c.iproc_size > MAX_IPROC) return "published record size out of range";
    if (c.iproc_size != 0 && c.iproc_size < IPROC_MIN_SIZE) return "published record size too small";
    if (pagesize == 0) return "page size 0";
    l.hosts = HOSTREC_BASE;
    l.nodes = l.hosts + size_t(c.ncommds) * HOSTREC_SIZE;
    l.records = l.nodes + size_t(c.nnodeds) * NODEREC_SIZE;
    l.records_end = l.records + size_t(c.np) * c.iproc_size;
    if (l.records_end > segsize) return "host, node and published records extend beyond the segment";
    if (c.daemon_area) {
        if (c.daemon_mult == 0 || c.daemon_mult > 64) return "daemon area multiplier out of range";
        if (c.outq_cap > MAX_RECORDS || c.inq_cap > MAX_RECORDS) return "queue capacity out of range";
        l.daemon = round_up(l.records_end, pagesize);
        l.pairs = l.daemon + D_PAIRS;
        l.outfree = l.pairs + size_t(c.daemon_mult) * c.np * 64;
        l.outqueued = l.outfree + size_t(c.outq_cap) * 4;
        l.infree = l.outqueued + size_t(c.outq_cap) * 4;
        l.inqueued = l.infree + size_t(c.inq_cap) * 4;
        l.daemon_end = l.inqueued + size_t(c.inq_cap) * 4;
        if (l.daemon_end > segsize) return "daemon area extends beyond the segment";
        l.pool = size_t(c.fragpool_page) * pagesize;
        if (l.pool < l.daemon_end || l.pool > segsize) return "fragment pool outside the segment";
    }
    if (slices_in_segment && c.slice_size != 0) {
        l.slices = size_t(c.npages) * pagesize;
        size_t before = c.daemon_area ? l.daemon_end : l.records_end;
        if (l.slices < before) return "slices overlap the records";
        l.slices_end = l.slices + size_t(c.local_ranks) * c.slice_size;
        if (l.slices_end > segsize) return "slices extend beyond the segment";
    }
    if (c.daemon_area) {
        l.pool_end = (l.slices > l.pool) ? l.slices : segsize;
        size_t slots = (l.pool_end - l.pool) / FRAG_SLOT;
        if (c.outq_cap > slots || c.inq_cap > slots) return "queue capacity exceeds the fragment pool";
    }
    return nullptr;
}

// Number of whole slots in the fragment pool; every slot index read from a
// queue array is checked against it.
inline size_t pool_slots(const Layout &l) { return l.pool ? (l.pool_end - l.pool) / FRAG_SLOT : 0; }

// Segment name: "/" + "%s_shmkey_%u" with the job id and the segment id.
inline int segment_name(char *buf, size_t len, const char *jobid, unsigned id) {
    return __builtin_snprintf(buf, len, "/%s_shmkey_%u", jobid, id);
}

} // namespace qvmp::ctl
