// libmyriexpress.so: MX between the processes of one host.
//
// The fabric is one shared segment (the registry) that every process of a
// job maps: simulated boards and a table of endpoints.  Each endpoint has an
// incoming queue of message records {match bits, length, sender's endpoint
// and identity, sync flag, state}.  A payload of up to EAGER bytes travels in
// the record (the send completes at once unless synchronous); a longer one
// stays in the sender's memory and the receiver pulls it with
// process_vm_readv from the sender's process, after checking that the sender
// named in the record is the live owner of its endpoint; the receiver then
// marks the record done and the sender's request completes.
//
// An endpoint's queue holds QDEPTH records not yet received; a send that
// finds it full waits at the sender (in order, per destination) and is
// placed by a later mx_test or mx_iprobe of the sender's endpoint.
//
// Matching happens in mx_test and mx_iprobe (no threads): the posted
// receives of an endpoint, in posting order, each take the earliest-arrived
// record whose match bits agree under the receive's mask, so messages from
// one sender are received in send order.  A robust process-shared mutex
// guards the registry, so a process that dies holding it stops no one.
//
// Everything read from the registry that another process wrote (endpoint
// numbers, generations, process ids, lengths, slot states) is checked before
// use; a sender's address is only ever handed to process_vm_readv.
//
// Configuration (environment, read at mx__init_api):
//   MX_SI_FABRIC     segment name; default "/<MPI_JOBID>_shmkey_mxfab", so the
//                    launcher's end-of-job sweep removes it
//   MX_SI_NICS       number of boards (default 1, at most 4)
//   MX_SI_ENDPOINTS  endpoints one board may have open (default 64)
#include "qvmp/mx.h"
#include "qvmp/giveway.h"
#include "../standin_registry.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <list>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define MX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t MAGIC = 0x3f1e0a7;
constexpr int MAX_NIC = 4;
constexpr int NEP = 128;
constexpr int QDEPTH = 4096;
constexpr uint32_t EAGER = 256;
constexpr uint64_t NIC_BASE = 0x0060dd4e0000ull;

enum : uint32_t { SLOT_FREE = 0, SLOT_QUEUED = 1, SLOT_DONE = 3 };

struct Msg {
    uint32_t state;
    uint32_t gen;     // slot generation, so a stale sender never frees a newer record
    uint64_t arrival; // order of arrival at this endpoint
    uint64_t match;
    uint32_t length;  // the sender's full length
    uint32_t waited;  // the sender waits for SLOT_DONE (synchronous or long); else the receiver frees
    int32_t src_ep;
    uint32_t src_gen;
    int32_t src_pid;
    uint32_t outcome; // completion code the receiver reports to a waiting sender
    uint64_t src_addr; // long payload: the sender's address, for process_vm_readv only
    uint8_t eager[EAGER];
};

struct Endpoint {
    int32_t pid; // 0 free
    uint32_t gen;
    uint32_t board;
    uint32_t filter;
    uint32_t hiwater; // slots below it have been used: the scans stop there
    uint64_t arrivals;
    Msg q[QDEPTH];
};

struct Registry {
    uint32_t magic;
    uint32_t nnics;
    uint32_t max_per_board;
    uint32_t gen;
    pthread_mutex_t lock;
    StandinUsers users;
    Endpoint ep[NEP];
};

Registry *reg = nullptr;
int inits = 0;
std::string reg_name;

// Holds the registry's lock for a scope.
struct Guard : StandinLock {
    Guard() : StandinLock(&reg->lock) {}
};


uint32_t env_u32(const char *name, uint32_t dflt, uint32_t lo, uint32_t hi) {
    const char *v = std::getenv(name);
    if (!v || !*v) return dflt;
    char *end = nullptr;
    unsigned long x = std::strtoul(v, &end, 0);
    if (!end || *end != '\0') return dflt;
    return uint32_t(std::clamp<unsigned long>(x, lo, hi));
}

int map_registry() {
    const std::string name = standin_fabric_name(std::getenv("MX_SI_FABRIC"), std::getenv("MPI_JOBID"), "mxfab");
    Registry *r = standin_open<Registry>(name.c_str(), MAGIC, [](Registry *fresh) {
        fresh->nnics = env_u32("MX_SI_NICS", 1, 1, MAX_NIC);
        fresh->max_per_board = env_u32("MX_SI_ENDPOINTS", 64, 1, NEP);
        fresh->gen = 1;
    });
    if (!r) return -1;
    // Without a job or fabric name the segment is this process's alone.
    if (!std::getenv("MX_SI_FABRIC") && !std::getenv("MPI_JOBID")) shm_unlink(name.c_str());
    reg = r;
    reg_name = name;
    return 0;
}

// Reads len bytes at remote in process pid into local.  The sender's address
// is never dereferenced, not even when the record names this process: a bad
// one makes the read fail.
bool vm_read(int32_t pid, uint64_t remote, void *local, size_t len) {
    if (len == 0) return true;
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

uint64_t nic_of(uint32_t board) { return NIC_BASE + board; }

mx_endpoint_addr_t make_addr(int index) {
    const Endpoint &e = reg->ep[index];
    mx_endpoint_addr_t a;
    a.stuff[0] = nic_of(e.board);
    a.stuff[1] = uint64_t(uint32_t(index)) | (uint64_t(e.gen) << 32);
    return a;
}

// The endpoint an address names, when it is still the one the address was
// made for; -1 otherwise.  Called under the lock.
int ep_of_addr(const mx_endpoint_addr_t &a) {
    const uint64_t idx = a.stuff[1] & 0xffffffffu;
    if (idx >= uint64_t(NEP)) return -1;
    const Endpoint &e = reg->ep[idx];
    if (e.pid == 0 || e.gen != uint32_t(a.stuff[1] >> 32) || a.stuff[0] != nic_of(e.board) || !standin_alive(e.pid))
        return -1;
    return int(idx);
}

} // namespace

enum class Kind { send, recv };

struct mx_request {
    mx_endpoint *ep;
    Kind kind;
    bool done = false;
    bool placed = false;
    mx_status_t status{};
    void *context = nullptr;
    // send
    mx_endpoint_addr_t dest{};
    int dst = -1;
    uint32_t dst_gen = 0;
    int slot = -1;
    uint32_t slot_gen = 0;
    bool sync = false;
    uint64_t match = 0;
    const void *sbuf = nullptr;
    uint32_t len = 0;
    // receive
    void *rbuf = nullptr;
    uint32_t cap = 0;
    uint64_t mask = 0;
};

struct mx_endpoint {
    int index;
    uint32_t gen;
    uint32_t filter;
    std::list<mx_request *> recvs;     // posted, not yet matched, in posting order
    std::deque<mx_request *> unplaced; // sends waiting for room in the peer's queue, in order
    std::list<mx_request *> waiting;   // placed sends waiting for the receiver
    std::set<mx_request *> live;       // every request handle not yet completed and tested
    uint64_t seen = 0;                 // arrivals counted at the last matching pass
    bool dirty = false;                // a receive was posted since
};

namespace {

std::set<mx_endpoint *> endpoints;

bool valid_ep(mx_endpoint *ep) { return ep && endpoints.count(ep) && reg && reg->ep[ep->index].gen == ep->gen; }

void finish(mx_request *r, mx_status_code_t code, uint32_t msg_len, uint32_t xfer, uint64_t match) {
    r->done = true;
    r->status.code = code;
    r->status.msg_length = msg_len;
    r->status.xfer_length = xfer;
    r->status.match_info = match;
    r->status.context = r->context;
}

// Puts a send into the receiver's queue; false when the queue has no room.
// Called under the lock.
bool place(mx_request *s) {
    Endpoint &d = reg->ep[s->dst];
    if (d.pid == 0 || d.gen != s->dst_gen || !standin_alive(d.pid)) {
        finish(s, MX_STATUS_ENDPOINT_CLOSED, s->len, 0, s->match);
        return true;
    }
    int k = -1;
    for (int i = 0; i < QDEPTH && k < 0; i++) {
        Msg &m = d.q[i];
        if (m.state == SLOT_FREE) k = i;
        // A record done for a sender that died before it took the result.
        else if (m.state == SLOT_DONE && !standin_alive(m.src_pid)) k = i;
    }
    if (k < 0) return false;
    if (uint32_t(k) >= d.hiwater) d.hiwater = uint32_t(k) + 1;
    Msg &m = d.q[k];
    const Endpoint &me = reg->ep[s->ep->index];
    m.gen++;
    m.arrival = d.arrivals;
    m.match = s->match;
    m.length = s->len;
    m.waited = (s->sync || s->len > EAGER) ? 1 : 0;
    m.src_ep = s->ep->index;
    m.src_gen = me.gen;
    m.src_pid = getpid();
    m.outcome = MX_STATUS_PENDING;
    m.src_addr = s->len > EAGER ? uint64_t(reinterpret_cast<uintptr_t>(s->sbuf)) : 0;
    if (s->len <= EAGER && s->len > 0) std::memcpy(m.eager, s->sbuf, s->len);
    __atomic_store_n(&m.state, SLOT_QUEUED, __ATOMIC_RELEASE);
    __atomic_store_n(&d.arrivals, d.arrivals + 1, __ATOMIC_RELEASE);
    s->placed = true;
    s->slot = k;
    s->slot_gen = m.gen;
    if (!m.waited) finish(s, MX_STATUS_SUCCESS, s->len, s->len, s->match);
    else s->ep->waiting.push_back(s);
    return true;
}

// Places the sends waiting for room, in order per destination: a full queue
// holds back the later sends to it, never those to other endpoints.
// Called under the lock.
void place_waiting(mx_endpoint *ep) {
    std::set<int> full;
    for (auto it = ep->unplaced.begin(); it != ep->unplaced.end();) {
        mx_request *s = *it;
        if (full.count(s->dst) || !place(s)) {
            full.insert(s->dst);
            ++it;
        } else {
            it = ep->unplaced.erase(it);
        }
    }
}

// The earliest-arrived queued record of endpoint e that agrees with bits
// under mask; -1 when none.  Called under the lock.
int find_queued(const Endpoint &e, uint64_t bits, uint64_t mask) {
    int best = -1;
    const int n = e.hiwater < uint32_t(QDEPTH) ? int(e.hiwater) : QDEPTH;
    for (int i = 0; i < n; i++) {
        const Msg &m = e.q[i];
        if (m.state != SLOT_QUEUED || ((m.match ^ bits) & mask) != 0) continue;
        if (best < 0 || m.arrival < e.q[best].arrival) best = i;
    }
    return best;
}

// Delivers record m into receive r: the eager copy, or a checked pull from
// the sender's process.  Called under the lock.
void deliver(mx_request *r, Msg &m) {
    const uint32_t len = m.length;
    const uint32_t n = std::min(len, r->cap);
    mx_status_code_t code = len > r->cap ? MX_STATUS_TRUNCATED : MX_STATUS_SUCCESS;
    uint32_t xfer = n;
    const bool in_record = len <= EAGER;
    if (in_record) {
        if (n) std::memcpy(r->rbuf, m.eager, n);
    } else {
        // The sender must be the live owner of the endpoint it names.
        const bool known = m.src_ep >= 0 && m.src_ep < NEP && reg->ep[m.src_ep].pid == m.src_pid &&
                           reg->ep[m.src_ep].gen == m.src_gen && m.src_pid > 0 && standin_alive(m.src_pid);
        if (!known) {
            code = MX_STATUS_ENDPOINT_CLOSED;
            xfer = 0;
        } else if (!m.waited) {
            // A long record whose sender would not wait for it: refused.
            code = MX_STATUS_BAD_LENGTH;
            xfer = 0;
        } else if (!vm_read(m.src_pid, m.src_addr, r->rbuf, n)) {
            code = MX_STATUS_ENDPOINT_CLOSED;
            xfer = 0;
        }
    }
    r->status.source.stuff[0] = m.src_ep >= 0 && m.src_ep < NEP ? nic_of(reg->ep[m.src_ep].board) : 0;
    r->status.source.stuff[1] = uint64_t(uint32_t(m.src_ep)) | (uint64_t(m.src_gen) << 32);
    finish(r, code, len, xfer, m.match);
    if (m.waited) {
        m.outcome = uint32_t(code == MX_STATUS_TRUNCATED ? MX_STATUS_SUCCESS : code);
        __atomic_store_n(&m.state, SLOT_DONE, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&m.state, SLOT_FREE, __ATOMIC_RELEASE);
    }
}

// One pass of the endpoint's work: place waiting sends, match posted
// receives, collect finished sends.
void progress(mx_endpoint *ep) {
    Endpoint &mine = reg->ep[ep->index];
    const uint64_t arrivals = __atomic_load_n(&mine.arrivals, __ATOMIC_ACQUIRE);
    const bool match_work = !ep->recvs.empty() && (ep->dirty || arrivals != ep->seen);
    bool send_work = !ep->unplaced.empty();
    for (mx_request *s : ep->waiting) {
        const Msg &m = reg->ep[s->dst].q[s->slot];
        if (__atomic_load_n(&m.state, __ATOMIC_ACQUIRE) != SLOT_QUEUED || m.gen != s->slot_gen) send_work = true;
    }
    // A waiting sender notices a receiver that went away.
    if (!send_work && !ep->waiting.empty()) {
        for (mx_request *s : ep->waiting) {
            const Endpoint &d = reg->ep[s->dst];
            if (d.gen != s->dst_gen || !standin_alive(d.pid)) send_work = true;
        }
    }
    if (!match_work && !send_work) return;
    Guard g;
    place_waiting(ep);
    for (auto it = ep->waiting.begin(); it != ep->waiting.end();) {
        mx_request *s = *it;
        Endpoint &d = reg->ep[s->dst];
        Msg &m = d.q[s->slot];
        // A receiver may close its endpoint as soon as it has taken the
        // message: a done record counts before the endpoint's state.
        if (m.gen == s->slot_gen && m.state == SLOT_DONE) {
            const mx_status_code_t code = mx_status_code_t(m.outcome);
            finish(s, code, s->len, code == MX_STATUS_SUCCESS ? s->len : 0, s->match);
            m.state = SLOT_FREE;
        } else if (d.gen != s->dst_gen || m.gen != s->slot_gen || !standin_alive(d.pid)) {
            finish(s, MX_STATUS_ENDPOINT_CLOSED, s->len, 0, s->match);
        } else {
            ++it;
            continue;
        }
        it = ep->waiting.erase(it);
    }
    if (!ep->recvs.empty()) {
        ep->seen = mine.arrivals;
        ep->dirty = false;
        for (auto it = ep->recvs.begin(); it != ep->recvs.end();) {
            mx_request *r = *it;
            const int k = find_queued(mine, r->match, r->mask);
            if (k < 0) {
                ++it;
                continue;
            }
            deliver(r, mine.q[k]);
            it = ep->recvs.erase(it);
        }
    }
}

mx_return_t post_send(mx_endpoint_t ep, mx_segment_t *segs, uint32_t nsegs, mx_endpoint_addr_t dest,
                      uint64_t match, void *context, mx_request_t *req, bool sync) {
    if (!valid_ep(ep)) return MX_BAD_ENDPOINT;
    if (!req) return MX_BAD_REQUEST;
    if (nsegs > 1) return MX_BAD_SEG_CNT;
    if (nsegs == 1 && !segs) return MX_BAD_SEG_LIST;
    const uint32_t len = nsegs ? segs[0].segment_length : 0;
    if (len && !segs[0].segment_ptr) return MX_BAD_SEG_MEM;
    int dst;
    uint32_t dst_gen;
    {
        Guard g;
        dst = ep_of_addr(dest);
        if (dst < 0) return MX_BAD_ADDR_HANDLE;
        dst_gen = reg->ep[dst].gen;
    }
    mx_request *s = new mx_request{};
    s->ep = ep;
    s->kind = Kind::send;
    s->context = context;
    s->dest = dest;
    s->dst = dst;
    s->dst_gen = dst_gen;
    s->sync = sync;
    s->match = match;
    s->sbuf = len ? segs[0].segment_ptr : nullptr;
    s->len = len;
    ep->live.insert(s);
    ep->unplaced.push_back(s);
    {
        Guard g;
        place_waiting(ep);
    }
    *req = s;
    return MX_SUCCESS;
}

} // namespace

MX_EXPORT mx_return_t mx__init_api(int api) {
    if (api < int(MX_API)) return MX_BAD_BAD_BAD;
    if (!reg) {
        // Sibling processes read each other's send buffers.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        if (map_registry() != 0) return MX_NO_DEV;
    }
    inits++;
    return MX_SUCCESS;
}

MX_EXPORT mx_return_t mx_get_info(mx_endpoint_t, uint32_t key, void *, uint32_t, void *out, uint32_t out_len) {
    if (!reg) return MX_NOT_INITIALIZED;
    if (key != MX_NIC_COUNT) return MX_BAD_INFO_KEY;
    if (!out) return MX_BAD_INFO_ADDR;
    if (out_len < 4) return MX_BAD_INFO_LENGTH;
    const uint32_t n = reg->nnics;
    std::memcpy(out, &n, 4);
    return MX_SUCCESS;
}

MX_EXPORT mx_return_t mx_open_endpoint(uint32_t board, uint32_t endpoint_id, uint32_t filter, mx_param_t *,
                                       uint32_t, mx_endpoint_t *out) {
    if (!reg) return MX_NOT_INITIALIZED;
    if (!out) return MX_BAD_ENDPOINT;
    if (board >= reg->nnics) return MX_BOARD_UNKNOWN;
    Guard g;
    uint32_t on_board = 0;
    for (int i = 0; i < NEP; i++) {
        Endpoint &e = reg->ep[i];
        if (e.pid != 0 && !standin_alive(e.pid)) e.pid = 0; // its owner died
        if (e.pid != 0 && e.board == board) on_board++;
    }
    if (on_board >= reg->max_per_board) return MX_BUSY;
    int k = -1;
    if (endpoint_id != MX_ANY_ENDPOINT) {
        if (endpoint_id >= uint32_t(NEP)) return MX_BAD_ENDPOINT;
        if (reg->ep[endpoint_id].pid != 0) return MX_BUSY;
        k = int(endpoint_id);
    } else {
        for (int i = 0; i < NEP && k < 0; i++)
            if (reg->ep[i].pid == 0) k = i;
    }
    if (k < 0) return MX_NO_RESOURCES;
    Endpoint &e = reg->ep[k];
    reg->gen = reg->gen + 1 ? reg->gen + 1 : 1;
    e.gen = reg->gen;
    e.board = board;
    e.filter = filter;
    e.hiwater = 0;
    e.arrivals = 0;
    for (Msg &m : e.q) {
        m.state = SLOT_FREE;
        m.gen++;
    }
    e.pid = getpid();
    mx_endpoint *ep = new mx_endpoint{};
    ep->index = k;
    ep->gen = e.gen;
    ep->filter = filter;
    endpoints.insert(ep);
    *out = ep;
    return MX_SUCCESS;
}

MX_EXPORT mx_return_t mx_close_endpoint(mx_endpoint_t ep) {
    if (!valid_ep(ep)) return MX_BAD_ENDPOINT;
    {
        Guard g;
        Endpoint &e = reg->ep[ep->index];
        e.pid = 0;
        e.gen = 0;
        // Records this endpoint still waits on at a peer are left to the
        // peer, which frees a done record of a sender that has gone.
    }
    for (mx_request *r : ep->live) delete r;
    endpoints.erase(ep);
    delete ep;
    return MX_SUCCESS;
}

MX_EXPORT void mx_finalize(void) {
    if (inits > 0 && --inits == 0 && reg) {
        while (!endpoints.empty()) {
            mx_endpoint *e = *endpoints.begin();
            mx_close_endpoint(e);
        }
        standin_leave(&reg->lock, &reg->users, reg_name.c_str());
        munmap(reg, sizeof(Registry));
        reg = nullptr;
    }
}

MX_EXPORT mx_return_t mx_get_endpoint_addr(mx_endpoint_t ep, mx_endpoint_addr_t *addr) {
    if (!valid_ep(ep)) return MX_BAD_ENDPOINT;
    if (!addr) return MX_BAD_ADDR_HANDLE;
    *addr = make_addr(ep->index);
    return MX_SUCCESS;
}

MX_EXPORT mx_return_t mx_decompose_endpoint_addr(mx_endpoint_addr_t addr, uint64_t *nic_id, uint32_t *endpoint_id) {
    if (!nic_id || !endpoint_id) return MX_BAD_ADDR_HANDLE;
    *nic_id = addr.stuff[0];
    *endpoint_id = uint32_t(addr.stuff[1] & 0xffffffffu);
    return MX_SUCCESS;
}

MX_EXPORT mx_return_t mx_connect(mx_endpoint_t ep, uint64_t nic_id, uint32_t endpoint_id, uint32_t filter, uint32_t,
                                 mx_endpoint_addr_t *addr) {
    if (!valid_ep(ep)) return MX_BAD_ENDPOINT;
    if (!addr) return MX_BAD_ADDR_HANDLE;
    if (endpoint_id >= uint32_t(NEP)) return MX_CONNECTION_FAILED;
    Guard g;
    const Endpoint &e = reg->ep[endpoint_id];
    if (e.pid == 0 || !standin_alive(e.pid) || nic_of(e.board) != nic_id || e.filter != filter) return MX_CONNECTION_FAILED;
    *addr = make_addr(int(endpoint_id));
    return MX_SUCCESS;
}

MX_EXPORT mx_return_t mx_isend(mx_endpoint_t ep, mx_segment_t *segs, uint32_t nsegs, mx_endpoint_addr_t dest,
                               uint64_t match, void *context, mx_request_t *req) {
    return post_send(ep, segs, nsegs, dest, match, context, req, false);
}

MX_EXPORT mx_return_t mx_issend(mx_endpoint_t ep, mx_segment_t *segs, uint32_t nsegs, mx_endpoint_addr_t dest,
                                uint64_t match, void *context, mx_request_t *req) {
    return post_send(ep, segs, nsegs, dest, match, context, req, true);
}

MX_EXPORT mx_return_t mx_irecv(mx_endpoint_t ep, mx_segment_t *segs, uint32_t nsegs, uint64_t match, uint64_t mask,
                               void *context, mx_request_t *req) {
    if (!valid_ep(ep)) return MX_BAD_ENDPOINT;
    if (!req) return MX_BAD_REQUEST;
    if (nsegs > 1) return MX_BAD_SEG_CNT;
    if (nsegs == 1 && !segs) return MX_BAD_SEG_LIST;
    const uint32_t cap = nsegs ? segs[0].segment_length : 0;
    if (cap && !segs[0].segment_ptr) return MX_BAD_SEG_MEM;
    if ((match & ~mask) != 0) return MX_BAD_MATCH_MASK;
    mx_request *r = new mx_request{};
    r->ep = ep;
    r->kind = Kind::recv;
    r->context = context;
    r->rbuf = cap ? segs[0].segment_ptr : nullptr;
    r->cap = cap;
    r->match = match;
    r->mask = mask;
    ep->live.insert(r);
    ep->recvs.push_back(r);
    ep->dirty = true;
    *req = r;
    return MX_SUCCESS;
}

MX_EXPORT mx_return_t mx_test(mx_endpoint_t ep, mx_request_t *req, mx_status_t *status, uint32_t *result) {
    if (!valid_ep(ep)) return MX_BAD_ENDPOINT;
    if (!req || !ep->live.count(*req) || !result) return MX_BAD_REQUEST;
    mx_request *r = *req;
    if (!r->done) progress(ep);
    *result = r->done ? 1 : 0;
    if (!r->done) return MX_SUCCESS;
    if (status) *status = r->status;
    ep->live.erase(r);
    delete r;
    return MX_SUCCESS;
}

MX_EXPORT mx_return_t mx_wait(mx_endpoint_t ep, mx_request_t *req, uint32_t timeout, mx_status_t *status,
                              uint32_t *result) {
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        mx_return_t rc = mx_test(ep, req, status, result);
        if (rc != MX_SUCCESS || *result) return rc;
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        const int64_t ms = (t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
        if (timeout != MX_INFINITE && ms >= int64_t(timeout)) return MX_SUCCESS;
        qvmp_give_way();
    }
}

MX_EXPORT mx_return_t mx_iprobe(mx_endpoint_t ep, uint64_t match, uint64_t mask, mx_status_t *status,
                                uint32_t *result) {
    if (!valid_ep(ep)) return MX_BAD_ENDPOINT;
    if (!result) return MX_BAD_REQUEST;
    if ((match & ~mask) != 0) return MX_BAD_MATCH_MASK;
    progress(ep);
    Guard g;
    const Endpoint &mine = reg->ep[ep->index];
    const int k = find_queued(mine, match, mask);
    *result = k >= 0 ? 1 : 0;
    if (k >= 0 && status) {
        const Msg &m = mine.q[k];
        *status = mx_status_t{};
        status->code = MX_STATUS_SUCCESS;
        status->match_info = m.match;
        status->msg_length = m.length;
        status->source.stuff[0] = m.src_ep >= 0 && m.src_ep < NEP ? nic_of(reg->ep[m.src_ep].board) : 0;
        status->source.stuff[1] = uint64_t(uint32_t(m.src_ep)) | (uint64_t(m.src_gen) << 32);
    }
    return MX_SUCCESS;
}

MX_EXPORT mx_return_t mx_cancel(mx_endpoint_t ep, mx_request_t *req, uint32_t *result) {
    if (!valid_ep(ep)) return MX_BAD_ENDPOINT;
    if (!req || !ep->live.count(*req) || !result) return MX_BAD_REQUEST;
    mx_request *r = *req;
    *result = 0;
    if (r->kind != Kind::recv || r->done) return MX_SUCCESS;
    ep->recvs.remove(r);
    ep->live.erase(r);
    delete r;
    *result = 1;
    return MX_SUCCESS;
}

// Test aid, the stand-in's own: writes a raw record into an endpoint's queue
// as a faulty or hostile peer would, with no check at all.  0, or -1 when
// the endpoint or its queue has no room.
MX_EXPORT int mx__si_inject(uint32_t endpoint_id, uint64_t match, uint32_t length, int32_t src_ep, uint32_t src_gen,
                            int32_t src_pid, uint64_t src_addr, uint32_t waited) {
    if (!reg || endpoint_id >= uint32_t(NEP)) return -1;
    Guard g;
    Endpoint &d = reg->ep[endpoint_id];
    if (d.pid == 0) return -1;
    for (int i = 0; i < QDEPTH; i++) {
        Msg &m = d.q[i];
        if (m.state != SLOT_FREE) continue;
        if (uint32_t(i) >= d.hiwater) d.hiwater = uint32_t(i) + 1;
        m.gen++;
        m.arrival = d.arrivals;
        m.match = match;
        m.length = length;
        m.waited = waited;
        m.src_ep = src_ep;
        m.src_gen = src_gen;
        m.src_pid = src_pid;
        m.outcome = MX_STATUS_PENDING;
        m.src_addr = src_addr;
        std::memset(m.eager, 0x5a, EAGER);
        m.state = SLOT_QUEUED;
        d.arrivals++;
        return 0;
    }
    return -1;
}
