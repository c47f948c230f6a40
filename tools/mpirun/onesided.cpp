// The launcher's one-sided service: put, get, accumulate, lock and unlock
// requests that ranks send in message form (fragment types 114 to 117) for
// targets whose memory they cannot reach themselves.  mpirun maps every
// rank's slice (in the control segment, or the rank's own slice segment in
// private-segment mode), so it applies the operation to the target's window
// memory directly and answers the origin with type-110 fragments (the data
// of a get, nothing otherwise).
//
// Trust: everything in a request comes from another process.  The origin and
// the target must be ranks of the job; the header, the signature and the
// data are checked as a whole, and every block the signature describes must
// lie inside the target's shared heap (where MPI_Alloc_mem memory and the
// lock objects live) before one byte is read or written.  A request that
// fails a check ends the job with a message naming the origin.
//
// Each world has its own queues: the job's, and every world that mpirun
// spawned (served in the same passes over their own segments).
//
// The service never blocks: a lock that is held, or an accumulate waiting for
// a target's reader mutex, stays queued and is retried on each pass; later
// requests of the same origin wait behind it, so each origin's requests are
// applied in the order it sent them.
#include "mpirun.h"
#include "onesided_hosts.h"

#include "qvmp/startup/ctlseg.h"
#include "qvmp/dtype.h"
#include "qvmp/onesided.h"
#include "qvmp/op.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qvmp::ctl;
using namespace qvmp::os;

// The reduction kernels linked into mpirun report an element type they do
// not handle through this; here it refuses the request.
extern "C" [[noreturn]] void qvmp_bug(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw std::runtime_error(buf);
}
extern "C" void qvmp_printf(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    mpirun::message("%s", buf);
}
extern "C" {
int QVMP_F_TRUE = 1;
int QVMP_F_FALSE = 0;
}

namespace mpirun {
namespace {

constexpr uint32_t FRAG_DAEMON_BODY = 110;
constexpr uint32_t FRAG_DAEMON_ACK = 113;
constexpr uint32_t FRAG_OS_LOCK = 114, FRAG_OS_UNLOCK = 115, FRAG_OS_GET = 116, FRAG_OS_PUT = 117;
constexpr int64_t MAX_REQUEST = int64_t(1) << 30; // bytes of one request message
constexpr int64_t MAX_REPLY = int64_t(1) << 30;
constexpr int MAX_DEPTH = 64;

struct Request {
    uint32_t type = 0;
    int origin = -1, target = -1;
    uint64_t reply = 0;             // the origin's reply request
    std::vector<unsigned char> msg; // header, signature, data
};

// A fragment to be queued inbound for a rank once a slot is free.
struct Outgoing {
    int rank;
    std::vector<unsigned char> frag; // header and payload
};

struct Reassembly {
    Request req;
    int64_t total = 0;
};

struct State {
    std::deque<Request> work;
    std::deque<Outgoing> out;
    std::map<uint64_t, Reassembly> partial; // by reassembly id
    uint64_t next_id = 1;
    int64_t held = -1; // a free slot taken while the inbound queue was busy
    // Slices that ranks keep in segments of their own, mapped on first use,
    // by control segment and rank.
    std::map<std::pair<const void *, int>, char *> private_slices;
};
// One state per world: the job's own and every spawned world's segment.
std::map<const Segment *, State> states;
State &state_of(const Segment &seg) { return states[&seg]; }

char *base(Segment &seg) { return static_cast<char *>(seg.base); }

// Rank whose published record names this process id and address, or -1.
int rank_of(Segment &seg, int np, int64_t pid, const char *addr) {
    for (int r = 0; r < np; r++) {
        const char *rec = base(seg) + seg.records + size_t(r) * seg.iproc;
        if (get64(rec, P_PROCID) == pid && std::memcmp(rec + P_ADDR, addr, 16) == 0) return r;
    }
    return -1;
}

// Whether a rank of the job runs on this host: only its slice is in the
// segment (in a job across hosts the others are served by their own host's
// daemon).
bool is_local(const Segment &seg, int rank) {
    return rank >= seg.first_rank && rank - seg.first_rank < int(seg.local_ranks);
}

// The target's shared heap as offsets from the segment start (a rank of this
// host).
void heap_of(Segment &seg, int rank, int64_t *lo, int64_t *hi) {
    const int64_t slice = int64_t(seg.slices) + int64_t(rank - seg.first_rank) * seg.slice_size;
    *hi = slice + seg.slice_size;
    *lo = *hi - seg.heap;
}

// The address that a target's request offsets count from.  A rank whose
// published record names a slice segment of its own (private-segment mode)
// has its slice there: that segment is mapped once and placed where the
// slice would lie in the control segment, so that the checked offsets stay
// the same.  Null, with the reason, when the segment cannot be mapped.
char *origin_of(Segment &seg, int rank, const char *&why) {
    const char *rec = base(seg) + seg.records + size_t(rank) * seg.iproc;
    const int32_t id = seg.iproc >= P_SHMID + 4 ? get32(rec, P_SHMID) : 0;
    if (id == 0 || seg.slice_size == 0) return base(seg);
    State &st = state_of(seg);
    const auto key = std::make_pair(static_cast<const void *>(seg.base), rank);
    auto it = st.private_slices.find(key);
    if (it != st.private_slices.end()) return it->second;
    static std::string kept;
    if (id < 0 || id == seg.segid) {
        kept = "the target names slice segment " + std::to_string(id) + ", not one of its own";
        why = kept.c_str();
        return nullptr;
    }
    const std::string name = "/" + seg.jobid + "_shmkey_" + std::to_string(id);
    int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    struct stat sb{};
    void *p = MAP_FAILED;
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else if (fstat(fd, &sb) != 0) {
        err = errno;
    } else if (sb.st_size < off_t(seg.slice_size)) {
        err = EINVAL;
    } else {
        p = mmap(nullptr, seg.slice_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) err = errno;
    }
    if (fd >= 0) close(fd);
    if (p == MAP_FAILED) {
        kept = "cannot map the target's slice segment /dev/shm" + name + ": " +
               (err == EINVAL ? "smaller than a slice" : std::strerror(err));
        why = kept.c_str();
        return nullptr;
    }
    const size_t at = seg.slices + size_t(rank - seg.first_rank) * seg.slice_size;
    char *origin = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(p) - at);
    st.private_slices[key] = origin;
    return origin;
}

bool inside_heap(Segment &seg, int rank, int64_t off, int64_t len) {
    int64_t lo, hi, end;
    heap_of(seg, rank, &lo, &hi);
    if (len < 0 || __builtin_add_overflow(off, len, &end)) return false;
    return off >= lo && end <= hi;
}

std::atomic_ref<uint32_t> sword(char *p) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(p)); }

bool try_take(char *w) {
    auto a = sword(w);
    return a.load(std::memory_order_relaxed) != 0 && a.exchange(0, std::memory_order_acquire) != 0;
}
void release(char *w) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    sword(w).store(1, std::memory_order_release);
}

// Bounded-try queue lock, as the relay takes it.
bool qlock(char *q) {
    for (int i = 0; i < 20000; i++) {
        if (try_take(q + Q_LOCK)) return true;
        if (i % 64 == 63) sched_yield();
    }
    return false;
}

void queue_reply(Segment &seg, int origin, uint64_t handle, const unsigned char *data, int64_t len) {
    State &st = state_of(seg);
    const uint32_t P = FRAG_DEFAULT_PAYLOAD;
    const char *rec = base(seg) + seg.records + size_t(origin) * seg.iproc;
    int64_t done = 0;
    do {
        const int64_t n = len - done < int64_t(P) ? len - done : int64_t(P);
        Outgoing o{origin, std::vector<unsigned char>(FRAG_HEADER + size_t(n))};
        char *f = reinterpret_cast<char *>(o.frag.data());
        put32(f, F_TYPE, int32_t(FRAG_DAEMON_BODY));
        put32(f, F_PAYLOAD, int32_t(n));
        std::memcpy(f + F_SRC_ADDR, base(seg) + HOSTREC_BASE + H_ADDR, 16);
        put64(f, F_SRC_PID, getpid());
        std::memcpy(f + F_DST_ADDR, rec + P_ADDR, 16);
        put64(f, F_DST_PID, get64(rec, P_PROCID));
        put64(f, F_RECEIVER_REQ, int64_t(handle));
        put64(f, F_TOTAL_LEN, len);
        if (n > 0) std::memcpy(f + FRAG_HEADER, data + done, size_t(n));
        st.out.push_back(std::move(o));
        done += n;
    } while (done < len);
}

void queue_ack(Segment &seg, int origin, uint64_t sender, uint64_t id) {
    State &st = state_of(seg);
    const char *rec = base(seg) + seg.records + size_t(origin) * seg.iproc;
    Outgoing o{origin, std::vector<unsigned char>(FRAG_HEADER)};
    char *f = reinterpret_cast<char *>(o.frag.data());
    put32(f, F_TYPE, int32_t(FRAG_DAEMON_ACK));
    std::memcpy(f + F_SRC_ADDR, base(seg) + HOSTREC_BASE + H_ADDR, 16);
    put64(f, F_SRC_PID, getpid());
    std::memcpy(f + F_DST_ADDR, rec + P_ADDR, 16);
    put64(f, F_DST_PID, get64(rec, P_PROCID));
    put64(f, F_SENDER_REQ, int64_t(sender));
    put64(f, F_RECEIVER_REQ, int64_t(id));
    st.out.push_back(std::move(o));
}

} // namespace

void queue_fragment(Segment &seg, int rank, std::vector<unsigned char> frag) {
    state_of(seg).out.push_back(Outgoing{rank, std::move(frag)});
}

namespace {

// Moves queued fragments into free slots and queues them inbound: the
// number sent, or -1 after a queue fault.
int flush_out(Segment &seg, std::string &error) {
    State &st = state_of(seg);
    char *b = base(seg);
    char *outq = b + seg.daemon + D_OUTQ, *inq = b + seg.daemon + D_INQ;
    auto *outfree = reinterpret_cast<uint32_t *>(b + seg.outfree);
    auto *inqueued = reinterpret_cast<uint32_t *>(b + seg.inqueued);
    int sent = 0;
    while (!st.out.empty()) {
        uint32_t idx = 0;
        if (st.held >= 0) {
            idx = uint32_t(st.held);
        } else {
            if (sword(outq + Q_FREE).load(std::memory_order_acquire) == 0 || !qlock(outq)) break;
            uint32_t n = getu32(outq, Q_FREE);
            if (n == 0 || n > seg.slots) {
                release(outq + Q_LOCK);
                if (n == 0) break;
                error = "outbound free array holds " + std::to_string(n) + " slots, capacity " +
                        std::to_string(seg.slots);
                return -1;
            }
            idx = outfree[n - 1];
            std::atomic_thread_fence(std::memory_order_seq_cst);
            put32(outq, Q_FREE, int32_t(n - 1));
            release(outq + Q_LOCK);
            if (idx >= seg.slots) {
                error = "outbound free array names slot " + std::to_string(idx);
                return -1;
            }
        }
        Outgoing &o = st.out.front();
        if (!back_segment(seg, seg.pool + size_t(idx) * FRAG_SLOT, o.frag.size(),
                          "a daemon fragment (pool slot " + std::to_string(idx) + ")", error))
            return -1;
        std::memcpy(b + seg.pool + size_t(idx) * FRAG_SLOT, o.frag.data(), o.frag.size());
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // A rank that died holding the queue's lock must not stop mpirun,
        // which notices the death in its loop: keep the slot for later.
        if (!qlock(inq)) {
            st.held = idx;
            break;
        }
        st.held = -1;
        const uint32_t q = getu32(inq, Q_QUEUED);
        if (q >= seg.slots) {
            release(inq + Q_LOCK);
            error = "inbound queue overflow";
            return -1;
        }
        inqueued[q] = idx;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        shared_word(b, seg.pairs + PAIR_STRIDE * size_t(o.rank - seg.first_rank) + PAIR_IN).fetch_add(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        put32(inq, Q_QUEUED, int32_t(q + 1));
        release(inq + Q_LOCK);
        st.out.pop_front();
        sent++;
    }
    return sent;
}

// --- Request checks and application --------------------------------------

struct Header {
    int32_t op, lock;
    int64_t lockoff, addr, count, siglen;
    int32_t depth;
};

Header header_of(const Request &r) {
    const unsigned char *m = r.msg.data();
    return {get32(m, MH_OP), get32(m, MH_LOCK), get64(m, MH_LOCKOFF), get64(m, MH_ADDR),
            get64(m, MH_COUNT), get64(m, MH_SIGLEN), get32(m, MH_DEPTH)};
}

qvmp_kernel_fn *kernel_of(int32_t kind) {
    switch (kind) {
    case QVMP_OP_MAX: return qvmp_op_max;
    case QVMP_OP_MIN: return qvmp_op_min;
    case QVMP_OP_SUM: return qvmp_op_sum;
    case QVMP_OP_PROD: return qvmp_op_prod;
    case QVMP_OP_LAND: return qvmp_op_land;
    case QVMP_OP_LOR: return qvmp_op_lor;
    case QVMP_OP_LXOR: return qvmp_op_lxor;
    case QVMP_OP_BAND: return qvmp_op_band;
    case QVMP_OP_BOR: return qvmp_op_bor;
    case QVMP_OP_BXOR: return qvmp_op_bxor;
    case QVMP_OP_MAXLOC: return qvmp_op_maxloc;
    case QVMP_OP_MINLOC: return qvmp_op_minloc;
    case QVMP_OP_REPLACE: return qvmp_op_replace;
    default: return nullptr;
    }
}

// Checks a put, get or accumulate and walks its blocks with fn (offsets from
// the target's origin b) once every block has passed.  Null, or the reason.
template <typename Fn>
const char *walk_request(Segment &seg, char *b, const Request &r, const Header &h, int64_t *data_bytes, Fn &&fn) {
    const int64_t total = int64_t(r.msg.size());
    const bool get = r.type == FRAG_OS_GET;
    const bool acc = !get && h.op != 0;
    if (h.siglen < 32 || h.siglen % 8 != 0 || h.siglen > total - int64_t(MH_SIZE)) return "signature length out of range";
    if (!get && h.siglen % 32 != 0) return "signature area not a multiple of 32 bytes";
    if (get && h.siglen != total - int64_t(MH_SIZE)) return "a get carries data";
    if (h.depth < 1 || h.depth > MAX_DEPTH) return "datatype depth out of range";
    if (h.count < 0 || h.count > (int64_t(1) << 40)) return "count out of range";
    if (acc && (!kernel_of(h.op) || (h.lock != 0 && h.lock != LOCK_SHARED))) return "unknown accumulate operator or lock";
    if (!acc && h.op != 0) return "operator given to a put or get";
    const int64_t D = total - int64_t(MH_SIZE) - h.siglen;
    *data_bytes = D;
    // The window's bounds, when the target has a lock object to hold them;
    // otherwise the target's heap, where every window of positive size lies.
    int64_t lo = 0, hi = 0;
    heap_of(seg, r.target, &lo, &hi);
    if (h.lockoff != 0) {
        if (h.lockoff % 8 != 0 || !inside_heap(seg, r.target, h.lockoff, LOCK_OBJECT_SIZE))
            return "lock object outside the target's heap";
        const char *obj = b + h.lockoff;
        const int64_t wbase = get64(obj, LOCK_WIN_BASE), wsize = get64(obj, LOCK_WIN_SIZE);
        if (!inside_heap(seg, r.target, wbase, wsize)) return "the target's window record is damaged";
        lo = wbase;
        hi = wbase + wsize;
    }
    const size_t nwords = size_t(h.siglen / 8);
    std::vector<int64_t> words(nwords);
    std::memcpy(words.data(), r.msg.data() + MH_SIZE, nwords * 8);
    const int64_t budget = (int64_t(1) << 24) + (get ? MAX_REPLY : D);
    sig_reader sig(words.data(), nwords, acc ? SIG_ACCUMULATE : SIG_PUTGET, h.depth, budget);
    size_t used = 0;
    if (const char *why = sig.parse(&used)) return why;
    if (used >= nwords || words[used] != -1) return "signature does not end with its marker";
    // First pass: every block inside the target's heap, the data accounted.
    int64_t bytes = 0, bad_off = 0, bad_len = 0;
    bool elem_ok = true;
    const char *why = sig.walk(h.addr, h.count, [&](const sig_block &blk) {
        int64_t end = 0;
        if (__builtin_add_overflow(blk.offset, blk.len, &end) || blk.offset < lo || end > hi) {
            bad_off = blk.offset;
            bad_len = blk.len;
            return false;
        }
        if (acc && (blk.elem_size <= 0 || blk.elem_size != basic_size(blk.elem_code) ||
                    blk.elem_span != basic_extent(blk.elem_code) || blk.len % blk.elem_span != 0))
            elem_ok = false;
        bytes += blk.len;
        return bytes <= (get ? MAX_REPLY : D);
    });
    if (why && std::strcmp(why, "refused") == 0 && bad_len > 0) {
        static char text[160];
        std::snprintf(text, sizeof text,
                      "a block lies outside the target's window memory (%lld bytes at %lld, window %lld to %lld)",
                      (long long)bad_len, (long long)bad_off, (long long)lo, (long long)hi);
        return text;
    }
    if (why) return std::strcmp(why, "refused") == 0 ? "the data are longer than the message" : why;
    if (!elem_ok) return "accumulate block is not whole elements";
    if (!get && bytes != D) return "data length does not match the signature";
    if (get) *data_bytes = bytes;
    sig_reader again(words.data(), nwords, acc ? SIG_ACCUMULATE : SIG_PUTGET, h.depth, budget);
    again.parse(&used);
    if (const char *w2 = again.walk(h.addr, h.count, [&](const sig_block &blk) { return fn(blk); })) return w2;
    return nullptr;
}

// Fake datatype records for the kernels: only the fields they read.
qvmp_dtype element_type(int code, int64_t size) {
    qvmp_dtype t{};
    t.dt_flags = QVMP_DT_PREDEF | QVMP_DT_COMMITTED;
    t.dt_basic = code;
    t.dt_size = size;
    t.dt_name = nullptr;
    return t;
}

// The reply to a request: queued for an origin of this host, carried back to
// the daemon of the origin's host otherwise.  A failure to carry sets why.
void answer(Segment &seg, const Request &r, const unsigned char *data, int64_t len, const char *&why) {
    if (is_local(seg, r.origin)) {
        queue_reply(seg, r.origin, r.reply, data, len);
        return;
    }
    static std::string kept;
    if (!carry_reply(r.origin, r.reply, data, len, kept)) why = kept.c_str();
}

// Applies one request; true when done (reply queued), false when it must
// wait.  A malformed request sets why.
bool apply(Segment &seg, Request &r, const char *&why) {
    why = nullptr;
    char *b = origin_of(seg, r.target, why);
    if (!b) return true;
    const Header h = header_of(r);
    if (r.type == FRAG_OS_LOCK || r.type == FRAG_OS_UNLOCK) {
        if (r.msg.size() != MH_SIZE) return why = "lock request of a wrong length", true;
        if (h.lock != LOCK_EXCLUSIVE && h.lock != LOCK_SHARED) return why = "unknown lock type", true;
        if (h.lockoff % 8 != 0 || !inside_heap(seg, r.target, h.lockoff, LOCK_OBJECT_SIZE))
            return why = "lock object outside the target's heap", true;
        char *obj = b + h.lockoff;
        char *main = obj + LOCK_MAIN, *mutex = obj + LOCK_RMUTEX;
        auto readers = std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(obj + LOCK_READERS));
        if (r.type == FRAG_OS_LOCK) {
            if (h.lock == LOCK_EXCLUSIVE) {
                if (!try_take(main)) return false;
            } else {
                if (!try_take(mutex)) return false;
                if (readers.load() == 0 && !try_take(main)) {
                    release(mutex);
                    return false;
                }
                readers.fetch_add(1);
                release(mutex);
            }
            answer(seg, r, nullptr, 0, why);
            return true;
        }
        if (h.lock == LOCK_EXCLUSIVE) {
            release(main);
        } else {
            if (!try_take(mutex)) return false;
            if (readers.fetch_sub(1) == 1) release(main);
            release(mutex);
        }
        // The origin waits for this answer, so that nothing it does after
        // the unlock (freeing the window, whose memory a new window may
        // reuse) can overtake the unlock on its way here.
        if (r.reply != 0) answer(seg, r, nullptr, 0, why);
        return true;
    }
    int64_t D = 0;
    const bool acc = r.type == FRAG_OS_PUT && h.op != 0;
    char *mutex = nullptr;
    if (acc && h.lock == LOCK_SHARED) {
        if (h.lockoff % 8 != 0 || !inside_heap(seg, r.target, h.lockoff, LOCK_OBJECT_SIZE))
            return why = "lock object outside the target's heap", true;
        mutex = b + h.lockoff + LOCK_RMUTEX;
        if (!try_take(mutex)) return false;
    }
    const unsigned char *data = r.msg.data() + MH_SIZE + (h.siglen > 0 ? h.siglen : 0);
    std::vector<unsigned char> out;
    int64_t pos = 0;
    try {
        if (r.type == FRAG_OS_GET) {
            why = walk_request(seg, b, r, h, &D, [&](const sig_block &blk) {
                out.insert(out.end(), b + blk.offset, b + blk.offset + blk.len);
                return true;
            });
        } else if (!acc) {
            why = walk_request(seg, b, r, h, &D, [&](const sig_block &blk) {
                std::memcpy(b + blk.offset, data + pos, size_t(blk.len));
                pos += blk.len;
                return true;
            });
        } else {
            qvmp_kernel_fn *k = kernel_of(h.op);
            why = walk_request(seg, b, r, h, &D, [&](const sig_block &blk) {
                qvmp_dtype t = element_type(blk.elem_code, blk.elem_size);
                MPI_Datatype tp = &t;
                long n = long(blk.len / blk.elem_span);
                k(const_cast<unsigned char *>(data + pos), b + blk.offset, &n, &tp);
                pos += blk.len;
                return true;
            });
        }
    } catch (const std::exception &e) {
        static std::string kept;
        kept = e.what();
        why = kept.c_str();
    }
    if (mutex) release(mutex);
    if (why) return true;
    answer(seg, r, out.data(), int64_t(out.size()), why);
    return true;
}

} // namespace

bool onesided_take(Segment &seg, int np, uint32_t idx, std::string &error) {
    State &st = state_of(seg);
    const char *f = base(seg) + seg.pool + size_t(idx) * FRAG_SLOT;
    const uint32_t type = getu32(f, F_TYPE), payload = getu32(f, F_PAYLOAD);
    const int origin = rank_of(seg, np, get64(f, F_SRC_PID), f + F_SRC_ADDR);
    const int target = rank_of(seg, np, get64(f, F_DST_PID), f + F_DST_ADDR);
    const int64_t total = get64(f, F_TOTAL_LEN);
    const uint64_t rreq = uint64_t(get64(f, F_RECEIVER_REQ)), sreq = uint64_t(get64(f, F_SENDER_REQ));
    auto refuse = [&](const char *why) {
        error = "a one-sided request of type " + std::to_string(type) + " from " +
                (origin >= 0 ? "rank " + std::to_string(origin) : std::string("an unknown process")) +
                " was refused: " + why;
        return false;
    };
    if (origin < 0) return refuse("the sender is not a rank of this job");
    if (!is_local(seg, origin)) return refuse("the sender is not a rank of this host");
    if (target < 0) return refuse("the target is not a rank of this job");
    if (payload > FRAG_DEFAULT_PAYLOAD) return refuse("payload larger than a fragment");
    if (type != FRAG_OS_PUT && type != FRAG_OS_GET && type != FRAG_OS_LOCK && type != FRAG_OS_UNLOCK)
        return refuse("unknown type");
    // A body fragment of a message being reassembled.
    if (rreq != 0) {
        auto it = st.partial.find(rreq);
        if (it == st.partial.end()) return refuse("body fragment for no message");
        Reassembly &ra = it->second;
        if (ra.req.origin != origin || ra.req.type != type || ra.total != total)
            return refuse("body fragment does not continue its message");
        const int64_t left = ra.total - int64_t(ra.req.msg.size());
        if (int64_t(payload) != (left < int64_t(FRAG_DEFAULT_PAYLOAD) ? left : int64_t(FRAG_DEFAULT_PAYLOAD)))
            return refuse("body fragment of a wrong length");
        ra.req.msg.insert(ra.req.msg.end(), f + FRAG_HEADER, f + FRAG_HEADER + payload);
        if (int64_t(ra.req.msg.size()) == ra.total) {
            ra.req.reply = sreq;
            st.work.push_back(std::move(ra.req));
            st.partial.erase(it);
        }
        return true;
    }
    if (total < int64_t(MH_SIZE) || total > MAX_REQUEST) return refuse("request length out of range");
    const int64_t first = total < int64_t(FRAG_DEFAULT_PAYLOAD) ? total : int64_t(FRAG_DEFAULT_PAYLOAD);
    if (int64_t(payload) != first) return refuse("first fragment of a wrong length");
    Request r;
    r.type = type;
    r.origin = origin;
    r.target = target;
    r.msg.assign(f + FRAG_HEADER, f + FRAG_HEADER + payload);
    if (total > int64_t(payload)) {
        const uint64_t id = st.next_id++;
        st.partial[id] = Reassembly{std::move(r), total};
        queue_ack(seg, origin, sreq, id);
        return true;
    }
    r.reply = sreq;
    st.work.push_back(std::move(r));
    return true;
}

bool onesided_idle(const Segment &seg) {
    const auto it = states.find(&seg);
    if (!seg.child && carried_waiting()) return false;
    if (it == states.end()) return true;
    const State &st = it->second;
    return st.work.empty() && st.out.empty() && st.held < 0;
}

int onesided_pass(Segment &seg, int np, std::string &error) {
    State &st = state_of(seg);
    int done = 0;
    // What the daemons of other hosts carried here: requests for this host's
    // ranks join the work behind the earlier ones of their origin, replies go
    // to their origins here.  They are the job's: a spawned world's pass
    // leaves them.
    for (CarriedRequest c; !seg.child && take_carried_request(c);) {
        Request r;
        r.type = c.type;
        r.origin = c.origin;
        r.target = c.target;
        r.reply = c.reply;
        r.msg = std::move(c.msg);
        st.work.push_back(std::move(r));
        done++;
    }
    for (CarriedReply c; !seg.child && take_carried_reply(c);) {
        queue_reply(seg, c.origin, c.reply, c.data.data(), int64_t(c.data.size()));
        done++;
    }
    std::vector<bool> blocked(size_t(np), false);
    for (auto it = st.work.begin(); it != st.work.end();) {
        if (blocked[size_t(it->origin)]) {
            ++it;
            continue;
        }
        // A target of another host: the request leaves whole for the daemon
        // there, which applies it and carries the reply back.
        if (!is_local(seg, it->target)) {
            if (!carry_request(it->type, it->origin, it->target, it->reply, it->msg, error)) return -1;
            it = st.work.erase(it);
            done++;
            continue;
        }
        const char *why = nullptr;
        if (!apply(seg, *it, why)) {
            blocked[size_t(it->origin)] = true;
            ++it;
            continue;
        }
        if (why) {
            error = "a one-sided request of type " + std::to_string(it->type) + " from rank " +
                    std::to_string(it->origin) + " to rank " + std::to_string(it->target) +
                    " was refused: " + why;
            return -1;
        }
        it = st.work.erase(it);
        done++;
    }
    int sent = flush_out(seg, error);
    if (sent < 0) return -1;
    return done + sent;
}

} // namespace mpirun
