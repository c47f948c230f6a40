// libibal.so: an InfiniBand access layer between the processes of one host.
//
// The fabric is one shared segment (the registry) that every process of a
// job maps: simulated adapters and ports, a table of queue pairs, shared
// receive queues, completion queues and memory registrations.  Work requests
// run synchronously inside ib_post_send and ib_poll_cq; data move with
// process_vm_readv/process_vm_writev to the process that owns the remote key,
// after the key, the bounds and the access rights have been checked in the
// owner's registration.  A robust process-shared mutex guards the registry,
// so a process that dies holding it does not stop the others.
//
// Configuration (environment, read at ib_open_al):
//   IBAL_SI_FABRIC   segment name; default "/<MPI_JOBID>_shmkey_ibalfab", so
//                    the launcher's end-of-job sweep removes it
//   IBAL_SI_CAS      "AxP": A adapters with P active ports each (default 1x1)
//   IBAL_SI_PREFIX   subnet prefixes (hex) of the ports in adapter-port order,
//                    comma-separated; missing ones repeat the last
//   IBAL_SI_PKEYS    partition-key tables per port, comma-separated, keys of
//                    one table separated by ':' (default 0xffff)
//   IBAL_SI_INLINE   inline capacity of a queue pair (default 256)
//   IBAL_SI_MAX_MR, IBAL_SI_MAX_MR_BYTES   registration caps per process
//   IBAL_SI_ATOMIC_BE=1  atomic operands are taken byte-swapped
//   IBAL_SI_NOATOMIC=1   adapters report no atomicity
//   IBAL_SI_FAIL     "post:qp=<k>:after=<n>": the post after the n-th on the
//                    k-th queue pair this process creates fails, and the
//                    queue pair goes to the error state;
//                    "query_ca:ca=<k>:size=0": ib_query_ca of the k-th
//                    adapter (from 0), asked for the size it needs, says 0
#include "qvmp/ibal.h"
#include "qvmp/giveway.h"
#include "../standin_registry.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#define IBAL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t MAGIC = 0x1ba15a1e;
constexpr int MAX_CA = 8;
constexpr int MAX_PORT = 4;
constexpr int MAX_PKEY = 8;
// NQP must not exceed 1 << QP_IDX_BITS, nor NMR 1 << MR_IDX_BITS, because a queue pair number and
// a memory key carry the slot index in their low bits. Both are at the limit: 1024 = 2^10 and 8192
// = 2^13.
constexpr int NQP = 1024;
constexpr int QP_RQ = 512;
constexpr int NSRQ = 32;
constexpr int SRQ_RING = 8192;
constexpr int NCQ = 64;
constexpr int CQ_RING = 24576;
constexpr int NMR = 8192;
constexpr uint32_t QP_IDX_BITS = 10;
constexpr uint32_t MR_IDX_BITS = 13;

// One posted receive. It has room for a single data segment, which is why posting refuses more
// than one. vaddr is an address in the poster's process and means nothing in the others.
struct RecvEnt {
    uint64_t wr_id;
    uint64_t vaddr;
    uint32_t length;
    uint32_t lkey;
    uint32_t num_ds; // 0 or 1
    uint32_t pad;
};

// The code fills this by position, as in WcEnt{id, type, length, status, ...}, so the order of the
// fields matters.
struct WcEnt {
    uint64_t wr_id;
    uint32_t type, length, status, qp_num, recv_opt, imm;
};

// A queue pair's shared half. It refers to its completion and receive queues by table index, since
// a pointer would hold in one process alone. rq_head and rq_tail run freely and are reduced modulo
// rq_cap when the ring is indexed; their difference is the number of posted receives.
struct QpEnt {
    int32_t pid; // 0 free
    uint32_t qpn;
    uint32_t state;
    uint32_t dest_qpn;
    uint32_t port;
    uint32_t access;
    int32_t send_cq, recv_cq, srq; // indices, -1 none
    uint32_t rq_depth;
    uint64_t rq_head, rq_tail;
    RecvEnt rq[QP_RQ];
};

struct SrqEnt {
    int32_t pid;
    uint32_t max_wr;
    uint64_t head, tail;
    RecvEnt ring[SRQ_RING];
};

// size limits how many completions may wait, while the ring is indexed modulo CQ_RING; this works
// because creation keeps size at or below CQ_RING. overrun stays set until the slot is created
// anew.
struct CqEnt {
    int32_t pid;
    uint32_t size;
    uint32_t overrun;
    uint32_t pad;
    uint64_t head, tail;
    WcEnt ring[CQ_RING];
};

// addr is a virtual address of the owner pid. key is both the local and the remote key of the
// registration; access decides what it may be used for.
struct MrEnt {
    int32_t pid;
    uint32_t key;
    uint32_t access;
    uint32_t pad;
    uint64_t addr, length;
};

struct PortCfg {
    uint64_t prefix; // host order; stored big-endian in the GID
    uint16_t npkeys;
    uint16_t pkeys[MAX_PKEY];
};

struct Registry {
    uint32_t magic;
    uint32_t gen;
    pthread_mutex_t lock;
    StandinUsers users;
    uint32_t ncas, nports;
    PortCfg ports[MAX_CA][MAX_PORT];
    QpEnt qp[NQP];
    SrqEnt srq[NSRQ];
    CqEnt cq[NCQ];
    MrEnt mr[NMR];
};

// Process-local records behind the handles.
struct Pending {
    // wr.ds_array still points into the caller's memory, which may be gone when the request runs;
    // execution therefore reads the copies in ds and inline_data.
    ib_send_wr_t wr;
    std::vector<ib_local_ds_t> ds;
    std::vector<uint8_t> inline_data;
};

} // namespace

struct ibal_al {
    int dummy;
};
struct ibal_ca {
    int index;
};
struct ibal_pd {
    ibal_ca *ca;
};
struct ibal_cq {
    int index;
};
struct ibal_srq {
    int index;
};
// A queue pair's private half. Waiting sends live here and not in the registry, so no other
// process can run or flush them; the owner does so from run_qp. qpn is kept to notice that the
// slot has passed to another queue pair.
struct ibal_qp {
    int index;
    uint32_t qpn;
    int signal_all;
    uint64_t posts;
    int fail_armed;
    uint64_t fail_after;
    std::deque<Pending> pending; // work requests not yet executed, in post order
};
struct ibal_mr {
    int index;
    uint32_t key;
    uint64_t length;
};

namespace {

Registry *reg = nullptr;
std::string reg_name;
int opens = 0;
int inline_cap = 256;
bool atomic_be = false;
bool no_atomic = false;
uint64_t max_mr = 0, max_mr_bytes = 0;
uint64_t mr_count = 0, mr_bytes = 0;
int fail_qp = -1;
uint64_t fail_after = 0;
int fail_query_ca = -1;
int qps_created = 0;
// Lets run_all reach the waiting sends of this process, and execute find the handle of a local
// peer.
std::vector<ibal_qp *> local_qps;

// Holds the registry's lock for a scope.
struct Guard : StandinLock {
    Guard() : StandinLock(&reg->lock) {}
};

// An entry whose owner has died counts as free.
template <typename T> int take_slot(T *table, int n) {
    // Returns the lowest free index without marking it, so the registry lock must be held until
    // the caller has written its pid. A reclaimed slot still holds the dead owner's values;
    // callers set the fields they rely on.
    for (int i = 0; i < n; i++)
        if (table[i].pid == 0 || !standin_alive(table[i].pid)) return i;
    return -1;
}

// Cycles through 1 to 0x3ffff and skips 0, so a number built from it is not zero; 0 can then stand
// for no key and no destination. Eighteen bits shifted by MR_IDX_BITS make 31, which still fits
// 32.
uint32_t next_gen() {
    reg->gen = (reg->gen + 1) & 0x3ffff;
    if (reg->gen == 0) reg->gen = 1;
    return reg->gen;
}


// Base 0 takes decimal, 0x hex and leading-zero octal. Trailing text rejects the value as a whole:
// 12k yields dflt, not 12.
uint64_t env_u64(const char *name, uint64_t dflt) {
    const char *v = std::getenv(name);
    if (!v || !*v) return dflt;
    char *end = nullptr;
    unsigned long long x = std::strtoull(v, &end, 0);
    return end && *end == '\0' ? uint64_t(x) : dflt;
}

// Clamps the topology to the table sizes, then deals prefixes and key tables out to the ports. 2x9
// gives 2 adapters with 4 ports; text that does not match the pattern gives 1 and 1.
void configure(Registry *r) {
    unsigned a = 1, p = 1;
    if (const char *c = std::getenv("IBAL_SI_CAS")) {
        if (std::sscanf(c, "%ux%u", &a, &p) != 2) a = p = 1;
    }
    r->ncas = a < 1 ? 1 : a > MAX_CA ? MAX_CA : a;
    r->nports = p < 1 ? 1 : p > MAX_PORT ? MAX_PORT : p;
    std::vector<uint64_t> prefixes;
    if (const char *s = std::getenv("IBAL_SI_PREFIX")) {
        std::string t = s;
        size_t pos = 0;
        while (pos <= t.size()) {
            size_t e = t.find(',', pos);
            if (e == std::string::npos) e = t.size();
            if (e > pos) prefixes.push_back(std::strtoull(t.substr(pos, e - pos).c_str(), nullptr, 16));
            pos = e + 1;
        }
    }
    std::vector<std::vector<uint16_t>> pkeys;
    if (const char *s = std::getenv("IBAL_SI_PKEYS")) {
        std::string t = s;
        size_t pos = 0;
        while (pos <= t.size()) {
            size_t e = t.find(',', pos);
            if (e == std::string::npos) e = t.size();
            std::vector<uint16_t> table;
            std::string one = t.substr(pos, e - pos);
            size_t q = 0;
            // Keys past MAX_PKEY are dropped to fit PortCfg::pkeys. An empty item between commas
            // counts here, unlike an empty prefix: it makes a table without keys.
            while (q <= one.size() && table.size() < MAX_PKEY) {
                size_t f = one.find(':', q);
                if (f == std::string::npos) f = one.size();
                if (f > q) table.push_back(uint16_t(std::strtoul(one.substr(q, f - q).c_str(), nullptr, 0)));
                q = f + 1;
            }
            pkeys.push_back(table);
            pos = e + 1;
        }
    }
    // k numbers the ports across adapters. With 2x2 ports and three prefixes, k = 0, 1 and 2 take
    // their own and k = 3 repeats the third.
    int k = 0;
    for (unsigned c = 0; c < r->ncas; c++)
        for (unsigned q = 0; q < r->nports; q++, k++) {
            PortCfg &pc = r->ports[c][q];
            pc.prefix = prefixes.empty() ? 0xfe80000000000000ull
                                         : prefixes[size_t(k) < prefixes.size() ? size_t(k) : prefixes.size() - 1];
            std::vector<uint16_t> table{0xffff};
            if (!pkeys.empty()) table = pkeys[size_t(k) < pkeys.size() ? size_t(k) : pkeys.size() - 1];
            pc.npkeys = uint16_t(table.size());
            for (size_t i = 0; i < table.size(); i++) pc.pkeys[i] = table[i];
        }
}

int map_registry() {
    reg_name = standin_fabric_name(std::getenv("IBAL_SI_FABRIC"), std::getenv("MPI_JOBID"), "ibalfab");
    Registry *r = standin_open<Registry>(reg_name.c_str(), MAGIC, [](Registry *fresh) {
        fresh->gen = 1;
        configure(fresh);
    });
    if (!r) return -1;
    // Without a job or fabric name the segment is this process's alone.
    if (!std::getenv("IBAL_SI_FABRIC") && !std::getenv("MPI_JOBID")) shm_unlink(reg_name.c_str());
    reg = r;
    return 0;
}

// The ring size of a queue pair's receive queue: its depth, at most QP_RQ.
// Posting and consuming must index the ring alike.
uint64_t rq_cap(const QpEnt &q) { return q.rq_depth && q.rq_depth < uint32_t(QP_RQ) ? q.rq_depth : uint64_t(QP_RQ); }

// Finds a live queue pair from its number. With generation 2 and slot 5 the number is 2 * 1024 + 5
// = 2053, whose low ten bits give 5 again. The whole number is then compared, so one left over
// from an earlier use of the slot finds nothing.
QpEnt *qp_by_num(uint32_t qpn) {
    const uint32_t idx = qpn & ((1u << QP_IDX_BITS) - 1);
    if (idx >= uint32_t(NQP)) return nullptr;
    QpEnt &q = reg->qp[idx];
    if (q.pid == 0 || q.qpn != qpn || !standin_alive(q.pid)) return nullptr;
    return &q;
}

// Works as qp_by_num does, with 13 index bits: generation 3 in slot 7 gives key 24583. The caller
// must compare the owner, as covers does.
MrEnt *mr_by_key(uint32_t key) {
    const uint32_t idx = key & ((1u << MR_IDX_BITS) - 1);
    if (key == 0 || idx >= uint32_t(NMR)) return nullptr;
    MrEnt &m = reg->mr[idx];
    if (m.pid == 0 || m.key != key) return nullptr;
    return &m;
}

// A registered range of process pid with the given rights covers [addr, addr+len).
bool covers(uint32_t key, int32_t pid, uint64_t addr, uint64_t len, uint32_t need) {
    // An empty range needs no key at all. For a registration of 0x100 bytes at 0x1000, 8 bytes at
    // 0x10f8 end at 0x1100 and pass, while 9 fail. Testing addr + len < addr first keeps a wrapped
    // sum from looking small enough.
    if (len == 0) return true;
    MrEnt *m = mr_by_key(key);
    if (!m || m->pid != pid) return false;
    if ((m->access & need) != need) return false;
    if (addr < m->addr || addr + len < addr) return false;
    return addr + len <= m->addr + m->length;
}

// Appends a completion; the registry lock must be held. A missing or freed queue swallows it. A
// full one, say size 4 with head 10 and tail 14, drops it and sets overrun, after which ib_poll_cq
// reports IB_OVERFLOW.
void push_wc(int cq, const WcEnt &wc) {
    if (cq < 0 || cq >= NCQ) return;
    CqEnt &c = reg->cq[cq];
    if (c.pid == 0) return;
    if (c.tail - c.head >= c.size) {
        c.overrun = 1;
        return;
    }
    c.ring[c.tail % CQ_RING] = wc;
    // The entry is written before tail is released; the acquire load in ib_poll_cq pairs with this
    // store, so a reader that sees the new tail sees the entry too.
    __atomic_store_n(&c.tail, c.tail + 1, __ATOMIC_RELEASE);
}

// Consumes the oldest posted receive of the destination, from its shared queue if it has one and
// otherwise from its own ring. False leaves the queues untouched, which lets execute try again
// later.
bool pop_recv(QpEnt &dst, RecvEnt *out) {
    if (dst.srq >= 0) {
        SrqEnt &s = reg->srq[dst.srq];
        if (s.pid == 0 || s.head == s.tail) return false;
        *out = s.ring[s.head % s.max_wr];
        s.head++;
        return true;
    }
    if (dst.rq_head == dst.rq_tail) return false;
    *out = dst.rq[dst.rq_head % rq_cap(dst)];
    dst.rq_head++;
    return true;
}

bool vm_write(int32_t pid, uint64_t remote, const void *local, size_t len) {
    if (len == 0) return true;
    if (pid == getpid()) {
        std::memmove(reinterpret_cast<void *>(remote), local, len);
        return true;
    }
    // The body first, then the last 8 bytes apart, so that a reader that
    // polls the end of the range sees it last.
    size_t body = len > 8 ? len - 8 : 0;
    // process_vm_writev may move fewer bytes than asked, so the loop goes on from done. For 20
    // bytes the body is 12: bytes 0 to 11 go in one call if it is not cut short, then the last 8.
    // Up to 8 bytes go as a single piece.
    size_t done = 0;
    while (done < len) {
        size_t part = done < body ? body - done : len - done;
        iovec l{const_cast<char *>(static_cast<const char *>(local)) + done, part};
        iovec r{reinterpret_cast<void *>(remote + done), part};
        ssize_t n = process_vm_writev(pid, &l, 1, &r, 1, 0);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool vm_read(int32_t pid, uint64_t remote, void *local, size_t len) {
    if (len == 0) return true;
    if (pid == getpid()) {
        std::memmove(local, reinterpret_cast<const void *>(remote), len);
        return true;
    }
    size_t done = 0;
    while (done < len) {
        iovec l{static_cast<char *>(local) + done, len - done};
        iovec r{reinterpret_cast<void *>(remote + done), len - done};
        ssize_t n = process_vm_readv(pid, &l, 1, &r, 1, 0);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

uint32_t wc_type_of(uint32_t wr_type) {
    switch (wr_type) {
    case WR_SEND: return IB_WC_SEND;
    case WR_RDMA_WRITE: return IB_WC_RDMA_WRITE;
    case WR_RDMA_READ: return IB_WC_RDMA_READ;
    case WR_COMPARE_SWAP: return IB_WC_COMPARE_SWAP;
    default: return IB_WC_FETCH_ADD;
    }
}

// Moves a queue pair to the error state: posted receives and waiting sends
// complete with the flush status.
void to_error(ibal_qp *lq, QpEnt &q) {
    q.state = IB_QPS_ERROR;
    // Receives in a shared queue also serve other queue pairs and are left there.
    if (q.srq < 0) {
        while (q.rq_head != q.rq_tail) {
            RecvEnt &r = q.rq[q.rq_head % rq_cap(q)];
            push_wc(q.recv_cq, WcEnt{r.wr_id, IB_WC_RECV, 0, IB_WCS_WR_FLUSHED_ERR, q.qpn, 0, 0});
            q.rq_head++;
        }
    }
    // lq is null when the queue pair belongs to another process, whose waiting sends cannot be
    // reached from here. Its own run_qp finds the error state and flushes them. A repeated call
    // finds the queues empty and adds nothing.
    if (lq) {
        while (!lq->pending.empty()) {
            const Pending &p = lq->pending.front();
            push_wc(q.send_cq, WcEnt{p.wr.wr_id, wc_type_of(p.wr.wr_type), 0, IB_WCS_WR_FLUSHED_ERR, q.qpn, 0, 0});
            lq->pending.pop_front();
        }
    }
}

uint64_t bswap(uint64_t x) { return __builtin_bswap64(x); }

enum class Step { done, wait };

// Executes one work request; returns wait when the peer has no receive
// posted (it is tried again later, as an endless RNR retry does).
Step execute(ibal_qp *lq, QpEnt &q, Pending &p) {
    // Step::wait comes from WR_SEND alone and leaves both queues as they were. Any other outcome
    // removes the request from pending, so p and wr must not be used after pop_front.
    const ib_send_wr_t &wr = p.wr;
    const int32_t me = getpid();
    uint32_t status = IB_WCS_SUCCESS;
    uint32_t length = 0;
    uint64_t total = 0;
    for (const ib_local_ds_t &d : p.ds) total += d.length;
    QpEnt *dst = qp_by_num(q.dest_qpn);
    const bool inl = (wr.send_opt & IB_SEND_OPT_INLINE) != 0;
    // need is 0 where local memory is merely read, and IB_AC_LOCAL_WRITE where the result is
    // written to it. Inline requests skip the test: their data were copied at posting, so the keys
    // no longer matter.
    auto local_ok = [&](uint32_t need) {
        if (inl) return true;
        for (const ib_local_ds_t &d : p.ds)
            if (!covers(d.lkey, me, d.vaddr, d.length, need)) return false;
        return true;
    };
    // Gathers the local pieces (or the inline copy) into one buffer.
    auto gather = [&](std::vector<uint8_t> &buf) {
        if (inl) {
            buf = p.inline_data;
            return;
        }
        buf.resize(size_t(total));
        size_t off = 0;
        for (const ib_local_ds_t &d : p.ds) {
            std::memcpy(buf.data() + off, reinterpret_cast<const void *>(d.vaddr), d.length);
            off += d.length;
        }
    };
    // The injected failure disarms itself, so it strikes once; to_error then flushes whatever is
    // left.
    if (lq->fail_armed && lq->posts > lq->fail_after) {
        lq->fail_armed = 0;
        status = IB_WCS_TIMEOUT_RETRY_ERR;
    } else if (!dst || (dst->state != IB_QPS_RTR && dst->state != IB_QPS_RTS) || dst->dest_qpn != q.qpn) {
        // The peer must be ready to receive and must name this queue pair as its own destination.
        // A peer that exists but fails this makes the request invalid; one that is gone or dead
        // looks like a timeout.
        status = dst && dst->pid ? IB_WCS_REM_INVALID_REQ_ERR : IB_WCS_TIMEOUT_RETRY_ERR;
    } else {
        switch (wr.wr_type) {
        case WR_SEND: {
            // Checked before pop_recv, so a bad local key does not use up one of the peer's
            // receives.
            if (!local_ok(0)) {
                status = IB_WCS_LOCAL_PROTECTION_ERR;
                break;
            }
            RecvEnt r;
            if (!pop_recv(*dst, &r)) return Step::wait;
            WcEnt rwc{r.wr_id, IB_WC_RECV, uint32_t(total), IB_WCS_SUCCESS, dst->qpn,
                      (wr.send_opt & IB_SEND_OPT_IMMEDIATE) ? IB_RECV_OPT_IMMEDIATE : 0u, wr.immediate_data};
            // A receive without a data segment accepts empty messages alone. Sending 100 bytes to
            // a 64-byte receive gives the receiver a length error and the sender a remote one.
            if (total > (r.num_ds ? r.length : 0)) {
                rwc.status = IB_WCS_LOCAL_LEN_ERR;
                rwc.length = 0;
                status = IB_WCS_REM_INVALID_REQ_ERR;
            } else if (total && !covers(r.lkey, dst->pid, r.vaddr, total, IB_AC_LOCAL_WRITE)) {
                // The receive's key was checked when it was posted and is checked again now,
                // because the registration may have been removed in between.
                rwc.status = IB_WCS_LOCAL_PROTECTION_ERR;
                rwc.length = 0;
                status = IB_WCS_REM_OP_ERR;
            } else {
                std::vector<uint8_t> buf;
                gather(buf);
                if (!vm_write(dst->pid, r.vaddr, buf.data(), buf.size())) {
                    rwc.status = IB_WCS_LOCAL_PROTECTION_ERR;
                    status = IB_WCS_REM_OP_ERR;
                }
            }
            // Pushed after the data are written, so that a receiver that sees the completion finds
            // the message in place.
            push_wc(dst->recv_cq, rwc);
            // A failed receive breaks the peer's queue pair as well. Its handle is found when the
            // peer lives in this process; otherwise owner stays null and the other process flushes
            // its own sends.
            if (rwc.status != IB_WCS_SUCCESS) {
                ibal_qp *owner = nullptr;
                for (ibal_qp *x : local_qps)
                    if (x->qpn == dst->qpn) owner = x;
                to_error(owner, *dst);
            }
            length = uint32_t(total);
            break;
        }
        case WR_RDMA_WRITE: {
            if (!local_ok(0)) {
                status = IB_WCS_LOCAL_PROTECTION_ERR;
                break;
            }
            // A zero-length write needs no remote key.
            if (total == 0) break;
            // The bounds are tested against the peer's registration, and the peer's pid must own
            // it: a key of a third process is refused.
            if (!covers(wr.remote_ops.rkey, dst->pid, wr.remote_ops.vaddr, total, IB_AC_RDMA_WRITE)) {
                status = IB_WCS_REM_ACCESS_ERR;
                break;
            }
            std::vector<uint8_t> buf;
            gather(buf);
            if (!vm_write(dst->pid, wr.remote_ops.vaddr, buf.data(), buf.size())) status = IB_WCS_REM_OP_ERR;
            length = uint32_t(total);
            break;
        }
        case WR_RDMA_READ: {
            if (inl || !local_ok(IB_AC_LOCAL_WRITE)) {
                status = IB_WCS_LOCAL_PROTECTION_ERR;
                break;
            }
            if (total == 0) break;
            if (!covers(wr.remote_ops.rkey, dst->pid, wr.remote_ops.vaddr, total, IB_AC_RDMA_READ)) {
                status = IB_WCS_REM_ACCESS_ERR;
                break;
            }
            // The remote range is contiguous and is scattered over the local pieces: with lengths
            // 16 and 8, the second reads from vaddr + 16.
            uint64_t off = 0;
            for (const ib_local_ds_t &d : p.ds) {
                if (!vm_read(dst->pid, wr.remote_ops.vaddr + off, reinterpret_cast<void *>(d.vaddr), d.length)) {
                    status = IB_WCS_REM_OP_ERR;
                    break;
                }
                off += d.length;
            }
            length = uint32_t(total);
            break;
        }
        case WR_COMPARE_SWAP:
        case WR_FETCH_ADD: {
            // Atomics work on one 8-byte word. The old value goes back into the single local
            // segment, hence the need for local write access.
            if (inl || p.ds.size() != 1 || p.ds[0].length != 8 || !local_ok(IB_AC_LOCAL_WRITE)) {
                status = IB_WCS_LOCAL_PROTECTION_ERR;
                break;
            }
            if ((wr.remote_ops.vaddr & 7) != 0 ||
                !covers(wr.remote_ops.rkey, dst->pid, wr.remote_ops.vaddr, 8, IB_AC_ATOMIC)) {
                status = IB_WCS_REM_ACCESS_ERR;
                break;
            }
            uint64_t a1 = wr.remote_ops.atomic1, a2 = wr.remote_ops.atomic2;
            if (atomic_be) {
                a1 = bswap(a1);
                a2 = bswap(a2);
            }
            // The read and the write are separate calls; the registry lock held by the caller
            // keeps other requests of this layer from coming between them.
            uint64_t old = 0;
            if (!vm_read(dst->pid, wr.remote_ops.vaddr, &old, 8)) {
                status = IB_WCS_REM_OP_ERR;
                break;
            }
            // With old = 5, a fetch-add of 3 gives 8. Compare-swap with a1 = 5 and a2 = 9 gives 9;
            // with a1 = 4 the value stays 5, and an unchanged value is not written back.
            uint64_t next = wr.wr_type == WR_FETCH_ADD ? old + a1 : (old == a1 ? a2 : old);
            if (next != old && !vm_write(dst->pid, wr.remote_ops.vaddr, &next, 8)) {
                status = IB_WCS_REM_OP_ERR;
                break;
            }
            std::memcpy(reinterpret_cast<void *>(p.ds[0].vaddr), &old, 8);
            length = 8;
            break;
        }
        default: status = IB_WCS_LOCAL_OP_ERR; break;
        }
    }
    const bool signalled = lq->signal_all || (wr.send_opt & IB_SEND_OPT_SIGNALED);
    if (status != IB_WCS_SUCCESS || signalled)
        push_wc(q.send_cq, WcEnt{wr.wr_id, wc_type_of(wr.wr_type), length, status, q.qpn, 0, 0});
    if (status != IB_WCS_SUCCESS) {
        // Popped before to_error, which would otherwise report the same request a second time as
        // flushed.
        lq->pending.pop_front();
        to_error(lq, q);
        return Step::done;
    }
    lq->pending.pop_front();
    return Step::done;
}

// Runs the waiting work requests of one queue pair in post order.
void run_qp(ibal_qp *lq) {
    QpEnt &q = reg->qp[lq->index];
    if (q.pid != getpid() || q.qpn != lq->qpn) return;
    while (!lq->pending.empty()) {
        // Another process may have set this state when a message to this queue pair failed; the
        // private sends are flushed here.
        if (q.state == IB_QPS_ERROR) {
            to_error(lq, q);
            return;
        }
        if (execute(lq, q, lq->pending.front()) == Step::wait) {
            // Nobody will ever post the receive when the peer has died.
            QpEnt *dst = qp_by_num(q.dest_qpn);
            if (!dst) {
                const Pending &p = lq->pending.front();
                push_wc(q.send_cq,
                        WcEnt{p.wr.wr_id, wc_type_of(p.wr.wr_type), 0, IB_WCS_RNR_RETRY_ERR, q.qpn, 0, 0});
                lq->pending.pop_front();
                to_error(lq, q);
            }
            // Post order is kept: a send that waits holds back the requests behind it.
            return;
        }
    }
}

// Called when receives are posted and when a completion queue is polled; a waiting send has no
// other trigger than these and the next post on its queue pair.
void run_all() {
    for (ibal_qp *lq : local_qps) run_qp(lq);
}

} // namespace

IBAL_EXPORT ib_api_status_t ib_open_al(ib_al_handle_t *ph_al) {
    if (!ph_al) return IB_INVALID_PARAMETER;
    // The environment is read and the counters are reset when the segment is mapped; further opens
    // just raise opens.
    if (!reg) {
        mr_count = mr_bytes = 0;
        qps_created = 0;
        fail_qp = -1;
        fail_query_ca = -1;
        // Sibling processes read and write each other's registered memory.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        if (map_registry() != 0) return IB_ERROR;
        inline_cap = int(env_u64("IBAL_SI_INLINE", 256));
        atomic_be = env_u64("IBAL_SI_ATOMIC_BE", 0) != 0;
        no_atomic = env_u64("IBAL_SI_NOATOMIC", 0) != 0;
        max_mr = env_u64("IBAL_SI_MAX_MR", 0);
        max_mr_bytes = env_u64("IBAL_SI_MAX_MR_BYTES", 0);
        if (const char *f = std::getenv("IBAL_SI_FAIL")) {
            int k = -1;
            unsigned long long n = 0;
            if (std::sscanf(f, "post:qp=%d:after=%llu", &k, &n) == 2) {
                fail_qp = k;
                fail_after = n;
            } else if (std::sscanf(f, "query_ca:ca=%d:size=%llu", &k, &n) == 2 && n == 0) {
                fail_query_ca = k;
            }
        }
    }
    opens++;
    *ph_al = new ibal_al{0};
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_close_al(ib_al_handle_t h_al) {
    if (!h_al) return IB_INVALID_HANDLE;
    delete h_al;
    // The last close leaves and unmaps the segment. Pointers into it die here, and a null reg
    // makes a later ib_open_al start afresh.
    if (--opens == 0 && reg) {
        standin_leave(&reg->lock, &reg->users, reg_name.c_str());
        munmap(reg, sizeof(Registry));
        reg = nullptr;
    }
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_get_ca_guids(ib_al_handle_t h_al, uint64_t *p_guids, size_t *p_count) {
    if (!h_al || !p_count || !reg) return IB_INVALID_PARAMETER;
    const size_t n = reg->ncas;
    if (!p_guids || *p_count < n) {
        *p_count = n;
        return IB_INSUFFICIENT_MEMORY;
    }
    for (size_t i = 0; i < n; i++) p_guids[i] = 0x0002c90300000000ull + i + 1;
    *p_count = n;
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_open_ca(ib_al_handle_t h_al, uint64_t guid, void (*)(void *), void *,
                                       ib_ca_handle_t *ph_ca) {
    if (!h_al || !ph_ca || !reg) return IB_INVALID_PARAMETER;
    // Undoes the numbering of ib_get_ca_guids. The subtraction is unsigned, so a GUID below the
    // base wraps to a huge value and fails the range test.
    const uint64_t i = guid - 0x0002c90300000001ull;
    if (i >= reg->ncas) return IB_NOT_FOUND;
    *ph_ca = new ibal_ca{int(i)};
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_close_ca(ib_ca_handle_t h_ca, void (*)(void *)) {
    if (!h_ca) return IB_INVALID_HANDLE;
    delete h_ca;
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_query_ca(ib_ca_handle_t h_ca, ib_ca_attr_t *p_attr, uint32_t *p_size) {
    if (!h_ca || !p_size || !reg) return IB_INVALID_PARAMETER;
    if (!p_attr && h_ca->index == fail_query_ca) {
        *p_size = 0;
        return IB_INSUFFICIENT_MEMORY;
    }
    const uint32_t np = reg->nports;
    // Room for one block that holds the attributes, the ports, the key tables at MAX_PKEY entries
    // per port, up to 8 bytes of alignment and two GIDs per port. The pointers set below lead into
    // this block, so a plain copy of it would still point at the first one.
    const uint32_t need = uint32_t(sizeof(ib_ca_attr_t) + np * sizeof(ib_port_attr_t) +
                                   np * MAX_PKEY * sizeof(uint16_t) + 8 + np * sizeof(ib_gid_t) * 2);
    if (!p_attr || *p_size < need) {
        *p_size = need;
        return IB_INSUFFICIENT_MEMORY;
    }
    char *base = reinterpret_cast<char *>(p_attr);
    std::memset(base, 0, need);
    p_attr->ca_guid = 0x0002c90300000001ull + uint64_t(h_ca->index);
    p_attr->max_qp_resp_res = 4;
    p_attr->max_qp_init_depth = 4;
    p_attr->path_mig_level = 1;
    p_attr->atomicity = no_atomic ? 0 : 1;
    p_attr->num_ports = uint8_t(np);
    auto *ports = reinterpret_cast<ib_port_attr_t *>(base + sizeof(ib_ca_attr_t));
    p_attr->p_port_attr = ports;
    auto *pk = reinterpret_cast<uint16_t *>(ports + np);
    uintptr_t g = reinterpret_cast<uintptr_t>(pk + np * MAX_PKEY);
    g = (g + 7) & ~uintptr_t(7);
    auto *gids = reinterpret_cast<ib_gid_t *>(g);
    for (uint32_t q = 0; q < np; q++) {
        const PortCfg &pc = reg->ports[h_ca->index][q];
        ib_port_attr_t &a = ports[q];
        a.port_num = uint8_t(q + 1);
        a.link_state = IB_LINK_ACTIVE;
        a.mtu = 4;
        // MAX_PORT numbers are set aside per adapter, which keeps them distinct: the second port
        // of adapter 1 gets 1 + 4 + 1 = 6.
        a.lid = uint16_t(1 + h_ca->index * MAX_PORT + q);
        a.num_pkeys = pc.npkeys;
        a.p_pkey_table = pk + q * MAX_PKEY;
        for (int i = 0; i < pc.npkeys; i++) a.p_pkey_table[i] = pc.pkeys[i];
        // Two GIDs: an empty one first, as tables often begin, then the port's.
        a.num_gids = 2;
        a.p_gid_table = gids + 2 * q;
        ib_gid_t &gid = a.p_gid_table[1];
        for (int b = 0; b < 8; b++) gid.raw[b] = uint8_t(pc.prefix >> (56 - 8 * b));
        const uint64_t iface = p_attr->ca_guid * 4 + q;
        for (int b = 0; b < 8; b++) gid.raw[8 + b] = uint8_t(iface >> (56 - 8 * b));
        // Entry 0 thus carries the port's prefix over a zero interface part, while entry 1 has one
        // built from the GUID and the port.
        for (int b = 0; b < 8; b++) a.p_gid_table[0].raw[b] = gid.raw[b];
    }
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_alloc_pd(ib_ca_handle_t h_ca, int, void *, ib_pd_handle_t *ph_pd) {
    if (!h_ca || !ph_pd) return IB_INVALID_PARAMETER;
    *ph_pd = new ibal_pd{h_ca};
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_dealloc_pd(ib_pd_handle_t h_pd, void (*)(void *)) {
    if (!h_pd) return IB_INVALID_HANDLE;
    delete h_pd;
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_create_cq(ib_ca_handle_t h_ca, ib_cq_create_t *p_create, void *, void (*)(void *),
                                         ib_cq_handle_t *ph_cq) {
    if (!h_ca || !p_create || !ph_cq || !reg) return IB_INVALID_PARAMETER;
    if (p_create->size == 0) return IB_INVALID_PARAMETER;
    // A larger request is cut down, and the caller can read the size it got from p_create.
    if (p_create->size > uint32_t(CQ_RING)) p_create->size = CQ_RING;
    Guard g;
    int i = take_slot(reg->cq, NCQ);
    if (i < 0) return IB_INSUFFICIENT_RESOURCES;
    CqEnt &c = reg->cq[i];
    c.pid = getpid();
    c.size = p_create->size;
    c.overrun = 0;
    c.head = c.tail = 0;
    *ph_cq = new ibal_cq{i};
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_destroy_cq(ib_cq_handle_t h_cq, void (*)(void *)) {
    if (!h_cq || !reg) return IB_INVALID_HANDLE;
    Guard g;
    reg->cq[h_cq->index].pid = 0;
    delete h_cq;
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_create_srq(ib_pd_handle_t h_pd, const ib_srq_attr_t *p_attr, void *,
                                          void (*)(void *), ib_srq_handle_t *ph_srq) {
    if (!h_pd || !p_attr || !ph_srq || !reg) return IB_INVALID_PARAMETER;
    // At most one segment per receive, which is what RecvEnt can hold. A max_wr above the ring is
    // refused, not cut down as in ib_create_cq.
    if (p_attr->max_wr == 0 || p_attr->max_sge > 1) return IB_INVALID_PARAMETER;
    if (p_attr->max_wr > uint32_t(SRQ_RING)) return IB_INSUFFICIENT_RESOURCES;
    Guard g;
    int i = take_slot(reg->srq, NSRQ);
    if (i < 0) return IB_INSUFFICIENT_RESOURCES;
    SrqEnt &s = reg->srq[i];
    s.pid = getpid();
    s.max_wr = p_attr->max_wr;
    s.head = s.tail = 0;
    *ph_srq = new ibal_srq{i};
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_destroy_srq(ib_srq_handle_t h_srq, void (*)(void *)) {
    if (!h_srq || !reg) return IB_INVALID_HANDLE;
    Guard g;
    reg->srq[h_srq->index].pid = 0;
    delete h_srq;
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_create_qp(ib_pd_handle_t h_pd, const ib_qp_create_t *p_create, void *,
                                         void (*)(void *), ib_qp_handle_t *ph_qp) {
    if (!h_pd || !p_create || !ph_qp || !reg) return IB_INVALID_PARAMETER;
    if (p_create->qp_type != IB_QPT_RELIABLE_CONN || !p_create->h_sq_cq || !p_create->h_rq_cq)
        return IB_INVALID_PARAMETER;
    // A depth of 0 passes and means the full QP_RQ entries, by way of rq_cap. With a shared queue
    // the depth is not checked, as the queue pair's own ring goes unused.
    if (!p_create->h_srq && p_create->rq_depth > uint32_t(QP_RQ)) return IB_INSUFFICIENT_RESOURCES;
    Guard g;
    int i = take_slot(reg->qp, NQP);
    if (i < 0) return IB_INSUFFICIENT_RESOURCES;
    QpEnt &q = reg->qp[i];
    q.pid = getpid();
    // The new generation in the high bits gives a reused slot a different number, so peers still
    // holding the old one no longer reach it.
    q.qpn = (next_gen() << QP_IDX_BITS) | uint32_t(i);
    q.state = IB_QPS_RESET;
    q.dest_qpn = 0;
    q.port = 0;
    q.access = 0;
    q.send_cq = p_create->h_sq_cq->index;
    q.recv_cq = p_create->h_rq_cq->index;
    q.srq = p_create->h_srq ? p_create->h_srq->index : -1;
    q.rq_depth = p_create->rq_depth;
    q.rq_head = q.rq_tail = 0;
    auto *lq = new ibal_qp{i, q.qpn, p_create->sq_signaled, 0, 0, 0, {}};
    if (qps_created++ == fail_qp) {
        lq->fail_armed = 1;
        lq->fail_after = fail_after;
    }
    local_qps.push_back(lq);
    *ph_qp = lq;
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_query_qp(ib_qp_handle_t h_qp, ib_qp_attr_t *p_attr) {
    if (!h_qp || !p_attr || !reg) return IB_INVALID_PARAMETER;
    Guard g;
    const QpEnt &q = reg->qp[h_qp->index];
    p_attr->num = h_qp->qpn;
    p_attr->state = q.state;
    p_attr->sq_max_inline = uint32_t(inline_cap);
    p_attr->sq_depth = 0;
    p_attr->rq_depth = q.rq_depth;
    p_attr->dest_num = q.dest_qpn;
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_modify_qp(ib_qp_handle_t h_qp, const ib_qp_mod_t *p_mod) {
    if (!h_qp || !p_mod || !reg) return IB_INVALID_PARAMETER;
    Guard g;
    QpEnt &q = reg->qp[h_qp->index];
    if (q.qpn != h_qp->qpn) return IB_INVALID_HANDLE;
    const uint32_t to = p_mod->req_state;
    // The way up is RESET, INIT, RTR, RTS, one step at a time, with INIT also allowed from INIT.
    // RESET and ERROR can be entered from any state.
    switch (to) {
    case IB_QPS_RESET:
        // Unlike to_error, a reset discards waiting sends and the queue pair's own posted receives
        // without completions.
        h_qp->pending.clear();
        q.rq_head = q.rq_tail = 0;
        q.state = IB_QPS_RESET;
        return IB_SUCCESS;
    case IB_QPS_INIT:
        if (q.state != IB_QPS_RESET && q.state != IB_QPS_INIT) return IB_INVALID_STATE;
        if (p_mod->state.init.primary_port < 1 || p_mod->state.init.primary_port > reg->nports)
            return IB_INVALID_PARAMETER;
        q.port = p_mod->state.init.primary_port;
        q.access = p_mod->state.init.access_ctrl;
        q.state = IB_QPS_INIT;
        return IB_SUCCESS;
    case IB_QPS_RTR:
        if (q.state != IB_QPS_INIT) return IB_INVALID_STATE;
        if (p_mod->state.rtr.dest_qp == 0) return IB_INVALID_PARAMETER;
        q.dest_qpn = p_mod->state.rtr.dest_qp;
        q.state = IB_QPS_RTR;
        return IB_SUCCESS;
    case IB_QPS_RTS:
        if (q.state != IB_QPS_RTR) return IB_INVALID_STATE;
        q.state = IB_QPS_RTS;
        return IB_SUCCESS;
    case IB_QPS_ERROR: to_error(h_qp, q); return IB_SUCCESS;
    default: return IB_INVALID_PARAMETER;
    }
}

IBAL_EXPORT ib_api_status_t ib_destroy_qp(ib_qp_handle_t h_qp, void (*)(void *)) {
    if (!h_qp || !reg) return IB_INVALID_HANDLE;
    Guard g;
    QpEnt &q = reg->qp[h_qp->index];
    // The slot is freed if it is still this handle's. The handle must leave local_qps before it is
    // deleted, or run_all would follow a dangling pointer. Sends still waiting are dropped without
    // completions.
    if (q.qpn == h_qp->qpn && q.pid == getpid()) q.pid = 0;
    for (size_t i = 0; i < local_qps.size(); i++)
        if (local_qps[i] == h_qp) {
            local_qps.erase(local_qps.begin() + long(i));
            break;
        }
    delete h_qp;
    return IB_SUCCESS;
}

namespace {

ib_api_status_t post_recv_into(RecvEnt *ring, uint64_t &head, uint64_t &tail, uint64_t cap, ib_recv_wr_t *p_wr,
                               ib_recv_wr_t **pp_failed, QpEnt *flushed) {
    // Works through the list until one entry fails; those before it stay posted and pp_failed
    // names the one that failed. head and tail are references into the registry, so tail++ takes
    // effect there.
    for (ib_recv_wr_t *w = p_wr; w; w = w->p_next) {
        auto fail = [&](ib_api_status_t s) {
            if (pp_failed) *pp_failed = w;
            return s;
        };
        if (w->num_ds > 1 || (w->num_ds == 1 && !w->ds_array)) return fail(IB_INVALID_PARAMETER);
        if (w->num_ds == 1 && !covers(w->ds_array[0].lkey, getpid(), w->ds_array[0].vaddr,
                                      w->ds_array[0].length, IB_AC_LOCAL_WRITE))
            return fail(IB_INVALID_LKEY);
        // For a queue pair in the error state the receive is completed as flushed at once and
        // takes no ring entry.
        if (flushed) {
            push_wc(flushed->recv_cq, WcEnt{w->wr_id, IB_WC_RECV, 0, IB_WCS_WR_FLUSHED_ERR, flushed->qpn, 0, 0});
            continue;
        }
        // Head and tail run freely: with cap 4, head 6 and tail 9 there is room for one more, at
        // index 9 % 4 = 1.
        if (tail - head >= cap) return fail(IB_INSUFFICIENT_RESOURCES);
        RecvEnt &r = ring[tail % cap];
        r.wr_id = w->wr_id;
        r.num_ds = w->num_ds;
        r.vaddr = w->num_ds ? w->ds_array[0].vaddr : 0;
        r.length = w->num_ds ? w->ds_array[0].length : 0;
        r.lkey = w->num_ds ? w->ds_array[0].lkey : 0;
        tail++;
    }
    return IB_SUCCESS;
}

} // namespace

IBAL_EXPORT ib_api_status_t ib_post_recv(ib_qp_handle_t h_qp, ib_recv_wr_t *p_wr, ib_recv_wr_t **pp_failed) {
    if (!h_qp || !p_wr || !reg) return IB_INVALID_PARAMETER;
    Guard g;
    QpEnt &q = reg->qp[h_qp->index];
    if (q.qpn != h_qp->qpn || q.srq >= 0) return IB_INVALID_HANDLE;
    if (q.state == IB_QPS_RESET) return IB_INVALID_STATE;
    const uint64_t cap = rq_cap(q);
    ib_api_status_t s = post_recv_into(q.rq, q.rq_head, q.rq_tail, cap, p_wr, pp_failed,
                                       q.state == IB_QPS_ERROR ? &q : nullptr);
    // A new receive may be what a waiting send of this process needs. Sends that wait in other
    // processes are retried there.
    run_all();
    return s;
}

IBAL_EXPORT ib_api_status_t ib_post_srq_recv(ib_srq_handle_t h_srq, ib_recv_wr_t *p_wr,
                                             ib_recv_wr_t **pp_failed) {
    if (!h_srq || !p_wr || !reg) return IB_INVALID_PARAMETER;
    Guard g;
    SrqEnt &s = reg->srq[h_srq->index];
    if (s.pid != getpid()) return IB_INVALID_HANDLE;
    ib_api_status_t st = post_recv_into(s.ring, s.head, s.tail, s.max_wr, p_wr, pp_failed, nullptr);
    run_all();
    return st;
}

IBAL_EXPORT ib_api_status_t ib_post_send(ib_qp_handle_t h_qp, ib_send_wr_t *p_wr, ib_send_wr_t **pp_failed) {
    if (!h_qp || !p_wr || !reg) return IB_INVALID_PARAMETER;
    Guard g;
    QpEnt &q = reg->qp[h_qp->index];
    if (q.qpn != h_qp->qpn) return IB_INVALID_HANDLE;
    // The error state accepts requests; run_qp then completes them as flushed.
    if (q.state != IB_QPS_RTS && q.state != IB_QPS_ERROR) {
        if (pp_failed) *pp_failed = p_wr;
        return IB_INVALID_STATE;
    }
    for (ib_send_wr_t *w = p_wr; w; w = w->p_next) {
        // A refused request stops the list; those ahead of it are already in pending and run with
        // the next run_qp.
        if (w->num_ds > 2 || (w->num_ds && !w->ds_array) || w->wr_type < WR_SEND || w->wr_type > WR_FETCH_ADD) {
            if (pp_failed) *pp_failed = w;
            return IB_INVALID_PARAMETER;
        }
        Pending p;
        p.wr = *w;
        p.wr.p_next = nullptr;
        p.ds.assign(w->ds_array, w->ds_array + w->num_ds);
        if (w->send_opt & IB_SEND_OPT_INLINE) {
            // Inline data are copied now: the buffer may be reused at once.
            uint64_t total = 0;
            for (const ib_local_ds_t &d : p.ds) total += d.length;
            // The inline limit applies to the sum over the segments. Reads and atomics bring data
            // back, so inline is refused for them.
            if (total > uint64_t(inline_cap) || (w->wr_type != WR_SEND && w->wr_type != WR_RDMA_WRITE)) {
                if (pp_failed) *pp_failed = w;
                return IB_INVALID_PARAMETER;
            }
            for (const ib_local_ds_t &d : p.ds) {
                const uint8_t *src = reinterpret_cast<const uint8_t *>(d.vaddr);
                p.inline_data.insert(p.inline_data.end(), src, src + d.length);
            }
        }
        h_qp->posts++;
        h_qp->pending.push_back(std::move(p));
    }
    // Success here means the requests were queued; execution errors arrive as completions.
    run_qp(h_qp);
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_poll_cq(ib_cq_handle_t h_cq, ib_wc_t **pp_free, ib_wc_t **pp_done) {
    if (!h_cq || !pp_free || !pp_done || !reg) return IB_INVALID_PARAMETER;
    Guard g;
    // Polling also drives the waiting sends, so a process that polls for their completion makes
    // them progress.
    run_all();
    CqEnt &c = reg->cq[h_cq->index];
    if (c.pid != getpid()) return IB_INVALID_HANDLE;
    if (c.overrun) return IB_OVERFLOW;
    *pp_done = nullptr;
    ib_wc_t **tail = pp_done;
    int n = 0;
    // Moves items from the caller's free list to the done list, oldest completion first. With five
    // completions waiting and three free items, three are returned and two stay for the next poll.
    while (*pp_free && c.head != __atomic_load_n(&c.tail, __ATOMIC_ACQUIRE)) {
        const WcEnt &e = c.ring[c.head % CQ_RING];
        ib_wc_t *w = *pp_free;
        *pp_free = w->p_next;
        w->p_next = nullptr;
        w->wr_id = e.wr_id;
        w->wc_type = e.type;
        w->length = e.length;
        w->status = e.status;
        w->qp_num = e.qp_num;
        w->recv.recv_opt = e.recv_opt;
        w->recv.immediate_data = e.imm;
        c.head++;
        *tail = w;
        tail = &w->p_next;
        n++;
    }
    if (n == 0) {
        // Give a sibling sharing this core the chance to post.
        qvmp_give_way();
        return IB_NOT_FOUND;
    }
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_reg_mem(ib_pd_handle_t h_pd, const ib_mr_create_t *p_create, uint32_t *p_lkey,
                                       uint32_t *p_rkey, ib_mr_handle_t *ph_mr) {
    if (!h_pd || !p_create || !p_lkey || !p_rkey || !ph_mr || !reg) return IB_INVALID_PARAMETER;
    if (p_create->length == 0 || p_create->vaddr + p_create->length < p_create->vaddr) return IB_INVALID_PARAMETER;
    if (max_mr && mr_count >= max_mr) return IB_INSUFFICIENT_RESOURCES;
    if (max_mr_bytes && mr_bytes + p_create->length > max_mr_bytes) return IB_INSUFFICIENT_MEMORY;
    Guard g;
    int i = take_slot(reg->mr, NMR);
    if (i < 0) return IB_INSUFFICIENT_RESOURCES;
    MrEnt &m = reg->mr[i];
    m.pid = getpid();
    // One key serves as both lkey and rkey. A reused slot gets a new generation, so an old key no
    // longer matches in mr_by_key.
    m.key = (next_gen() << MR_IDX_BITS) | uint32_t(i);
    m.access = p_create->access_ctrl;
    m.addr = p_create->vaddr;
    m.length = p_create->length;
    *p_lkey = *p_rkey = m.key;
    *ph_mr = new ibal_mr{i, m.key, p_create->length};
    mr_count++;
    mr_bytes += p_create->length;
    return IB_SUCCESS;
}

IBAL_EXPORT ib_api_status_t ib_dereg_mr(ib_mr_handle_t h_mr) {
    if (!h_mr || !reg) return IB_INVALID_HANDLE;
    Guard g;
    MrEnt &m = reg->mr[h_mr->index];
    if (m.key == h_mr->key && m.pid == getpid()) {
        m.pid = 0;
        m.key = 0;
    }
    // The totals go down whether or not the slot was still this handle's, by the length kept in
    // the handle.
    mr_count--;
    mr_bytes -= h_mr->length;
    delete h_mr;
    return IB_SUCCESS;
}

IBAL_EXPORT const char *ib_get_err_str(ib_api_status_t status) {
    static const char *const texts[] = {"IB_SUCCESS",           "IB_INSUFFICIENT_RESOURCES",
                                        "IB_INSUFFICIENT_MEMORY", "IB_INVALID_PARAMETER",
                                        "IB_INVALID_STATE",     "IB_NOT_FOUND",
                                        "IB_INVALID_HANDLE",    "IB_INVALID_LKEY",
                                        "IB_INVALID_RKEY",      "IB_OVERFLOW",
                                        "IB_ERROR"};
    // The text is picked by the numeric status, so a new status value needs its text at the same
    // position in the table.
    if (status < 0 || size_t(status) >= sizeof texts / sizeof texts[0]) return "IB_UNKNOWN_ERROR";
    return texts[status];
}

IBAL_EXPORT const char *ib_get_wc_status_str(uint32_t wc_status) {
    static const char *const texts[] = {"IB_WCS_SUCCESS",
                                        "IB_WCS_LOCAL_LEN_ERR",
                                        "IB_WCS_LOCAL_OP_ERR",
                                        "IB_WCS_LOCAL_PROTECTION_ERR",
                                        "IB_WCS_WR_FLUSHED_ERR",
                                        "IB_WCS_REM_ACCESS_ERR",
                                        "IB_WCS_REM_OP_ERR",
                                        "IB_WCS_RNR_RETRY_ERR",
                                        "IB_WCS_TIMEOUT_RETRY_ERR",
                                        "IB_WCS_REM_INVALID_REQ_ERR",
                                        "IB_WCS_GENERAL_ERR"};
    if (wc_status >= sizeof texts / sizeof texts[0]) return "IB_WCS_UNKNOWN";
    return texts[wc_status];
}

