// Layouts of one-sided communication that cross a process boundary, and the
// reader of a datatype signature.  Both the library and the launcher's
// one-sided service include this header, so the two sides agree on every
// offset; nothing here depends on the library's records.
//
// Per-rank window record (exchanged as bytes at window creation): addresses
// are 64-bit, so the record is 56 bytes.  Request header to the launcher's
// service: 64 bytes, little-endian, then (put, get, accumulate) the target
// datatype's signature and, for put and accumulate, the packed origin data.
// Addresses the service receives are offsets from the address at which the
// target mapped the control segment.
//
// Signature: 64-bit words describing a datatype tree with byte
// displacements.  A node is {code word, size, extent} then a body by format;
// see sig_reader below for the exact forms.  The reader checks every length,
// count and nesting against the words it was given and against a step
// budget, so a signature from another process cannot make it read outside
// its words or loop without end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qvmp::os {

// --- Per-rank window record ---------------------------------------------
struct rank_info {
    int64_t ri_ctlpage; // origin of the offsets the launcher's service reads (qvmp_launch.ctl_origin)
    int64_t ri_shmbase; // base of the owner's shared slice, in the owner's space
    int64_t ri_ctl;     // control area (RDMA mode only), else 0
    int64_t ri_lock;    // lock object in the owner's space, 0 without locks
    int64_t ri_base;    // window base in the owner's space
    int64_t ri_size;    // window bytes
    int32_t ri_dispunit;
    int32_t ri_inshm;   // 1 when the window starts inside the owner's slice
};
static_assert(sizeof(rank_info) == 56, "the per-rank record is exchanged as 56 bytes");

// --- Lock object: 128 bytes in the owner's shared heap --------------------
constexpr size_t LOCK_MAIN = 0;    // spin word, 1 free: one writer or the readers
constexpr size_t LOCK_WIN_BASE = 8;  // 64-bit: the window's offset from the owner's control segment
constexpr size_t LOCK_WIN_SIZE = 16; // 64-bit: the window's bytes
constexpr size_t LOCK_RMUTEX = 64; // spin word guarding the reader count
constexpr size_t LOCK_READERS = 68;
constexpr size_t LOCK_OBJECT_SIZE = 128;

// --- Request header ---------------------------------------------------------
constexpr size_t MH_OP = 0;      // accumulate: the operator's kind bits, else 0
constexpr size_t MH_LOCK = 4;    // lock type; accumulate: 2 = serialise on the reader mutex
constexpr size_t MH_LOCKOFF = 8; // lock object offset (0: the target has none)
constexpr size_t MH_ADDR = 16;   // target address offset
constexpr size_t MH_COUNT = 24;  // target count
constexpr size_t MH_SIGLEN = 32; // bytes of the signature area
constexpr size_t MH_DEPTH = 40;  // target datatype depth
constexpr size_t MH_SIZE = 64;

// Fixed tags of the one-sided messages.
constexpr int TAG_GET = 1, TAG_PUT = 2, TAG_LOCK = 5, TAG_UNLOCK = 6, TAG_POST = 7,
              TAG_COMPLETE = 8;
// Lock types.
constexpr int LOCK_EXCLUSIVE = 1, LOCK_SHARED = 2;

// Signature modes: 2 for put and get (contiguous subtrees are leaves), 1 for
// accumulate (a contiguous type is a count of its one basic element).
constexpr int SIG_PUTGET = 2, SIG_ACCUMULATE = 1;
// Code word of the mode-1 "n elements of B" node.
constexpr int64_t SIG_ELEMENTS = 0x10001;

// Native extents of the basic element codes (0: a code with no element of
// its own): the stride of consecutive elements, which for a value-index pair
// is the size of the matching C struct.
inline int basic_extent(int code) {
    static const signed char sizes[68] = {
        0,                                      // 0 derived
        0,  0,  1,  1,  1,  4,  1,  2,  4,  8,  // 1 UB .. 10 long long
        8,  4,  8,  16, 1,  2,  4,  8,  8,      // 11 long .. 19 unsigned long
        8,  8,  16, 8,  16, 16, 8,  16, 32,     // 20 2int .. 28 long double int
        1,  4,  4,  4,  8,  8,  16,             // 29 character .. 35 double complex
        1,  2,  4,  8,  8,  4,  8,  16,         // 36 integer1 .. 43 real16
        8,  16, 8,  16, 32, 16, 32,             // 44 2integer .. 50 2double complex
        8,  8,  1,  1,  2,  4,  8,  1,  2,  4,  8, // 51 aint .. 61 uint64_t
        8,  16, 32,                             // 62 .. 64 C complex types
        8,  16, 32,                             // 65 complex8 .. 67 complex32
    };
    return (code >= 0 && code <= 67) ? sizes[code] : 0;
}

// Bytes of data of one element: the extent, less the padding of the pairs
// that have some.  The library's datatype table agrees; a unit test compares
// the two.
inline int basic_size(int code) {
    switch (code) {
    case 23: return 6;  // short, int
    case 24: return 12; // long, int
    case 25: return 12; // long long, int
    case 27: return 12; // double, int
    case 28: return 20; // long double, int
    default: return basic_extent(code);
    }
}

// --- Signature reader ---------------------------------------------------------

// One leaf block found by the reader: bytes at offset from the walk's origin.
// elem_code and elem_size describe its elements (accumulate walks).
struct sig_block {
    int64_t offset;
    int64_t len;
    int elem_code;
    int64_t elem_size;
    int64_t elem_span; // stride of consecutive elements in the block
};

// Walks count instances of the signature's datatype and calls fn(block) for
// each leaf block, in datatype order.  In accumulate mode a node marked
// predefined is one element even when it has holes (a value-index pair).
// Returns null when done, else a short reason; fn returning false stops the
// walk with "refused".
class sig_reader {
public:
    sig_reader(const int64_t *words, size_t nwords, int mode, int max_depth, int64_t budget)
        : w_(words), n_(nwords), mode_(mode), max_depth_(max_depth), budget_(budget) {}

    // Checks the signature's form: one node that uses exactly `used` words.
    const char *parse(size_t *used) {
        size_t end = 0;
        if (const char *why = check(0, 0, &end)) return why;
        *used = end;
        return nullptr;
    }

    // Size and extent of the top node (after parse).
    int64_t size() const { return w_[1]; }
    int64_t extent() const { return w_[2]; }

    template <typename Fn> const char *walk(int64_t origin, int64_t count, Fn &&fn) {
        return walk_node(0, origin, count, fn);
    }

private:
    const int64_t *w_;
    size_t n_;
    int mode_;
    int max_depth_;
    int64_t budget_;
    static constexpr int64_t LIMIT = int64_t(1) << 52; // bound of every byte quantity

    static bool in_range(int64_t v) { return v > -LIMIT && v < LIMIT; }
    // a + i * b, or false when it leaves the range of byte quantities.
    static bool mad(int64_t a, int64_t i, int64_t b, int64_t *out) {
        int64_t m;
        if (__builtin_mul_overflow(i, b, &m) || __builtin_add_overflow(a, m, out)) return false;
        return in_range(*out);
    }
    int fmt(size_t at) const { return int(w_[at] & 0xff); }
    int code(size_t at) const { return int((w_[at] >> 8) & 0xff); }
    bool contig(size_t at) const { return ((w_[at] >> 16) & 0xff) != 0; }
    bool predef(size_t at) const { return ((w_[at] >> 24) & 0xff) != 0; }
    // Leaf: the node describes itself with no body.
    bool leaf(size_t at) const {
        if (w_[at] == SIG_ELEMENTS) return false;
        if (mode_ == SIG_PUTGET) return contig(at);
        return contig(at) && predef(at);
    }
    bool elem_node(size_t at) const { return mode_ == SIG_ACCUMULATE && predef(at) && !leaf(at); }

    // Checks the node at word `at` and sets *end past it.
    const char *check(size_t at, int depth, size_t *end) {
        if (depth > max_depth_) return "signature nested deeper than the datatype depth";
        if (at + 3 > n_) return "signature ends inside a node header";
        const int64_t sz = w_[at + 1], ext = w_[at + 2];
        if (sz < 0 || !in_range(sz) || !in_range(ext)) return "node size or extent out of range";
        if (w_[at] != SIG_ELEMENTS && (uint64_t(w_[at]) >> 32) != 0) return "bad node code word";
        size_t p = at + 3;
        if (w_[at] == SIG_ELEMENTS) {
            if (mode_ != SIG_ACCUMULATE) return "element node outside an accumulate";
            if (p + 4 > n_) return "signature ends inside an element node";
            const int64_t m = w_[p], bsz = w_[p + 2];
            const int bcode = int((w_[p + 1] >> 8) & 0xff);
            if (m < 0 || !in_range(m) || bsz <= 0 || bsz != basic_size(bcode) || m * bsz != sz)
                return "element node does not describe its elements";
            *end = p + 4;
            return nullptr;
        }
        if (leaf(at) || fmt(at) == 0) {
            if (mode_ == SIG_ACCUMULATE && sz > 0 && (basic_size(code(at)) != sz))
                return "accumulate leaf is not one basic element";
            *end = p;
            return nullptr;
        }
        if (elem_node(at) && (basic_size(code(at)) != sz || basic_extent(code(at)) != ext))
            return "pair element of a wrong size";
        if (p >= n_) return "signature ends before a node body";
        const int64_t c = w_[p++];
        if (c < 0 || !in_range(c)) return "node count out of range";
        switch (fmt(at)) {
        case 1: return check(p, depth + 1, end);
        case 2:
        case 3:
            if (p + 2 > n_) return "signature ends inside a vector node";
            if (w_[p] < 0 || !in_range(w_[p]) || !in_range(w_[p + 1])) return "vector block out of range";
            return check(p + 2, depth + 1, end);
        case 4:
        case 5: {
            if (uint64_t(c) > (n_ - p) / 2) return "signature ends inside an indexed node";
            for (int64_t j = 0; j < c; j++)
                if (w_[p + j] < 0 || !in_range(w_[p + j]) || !in_range(w_[p + c + j]))
                    return "indexed block out of range";
            return check(p + 2 * size_t(c), depth + 1, end);
        }
        case 6: {
            if (uint64_t(c) > n_ - p) return "signature ends inside a struct table";
            const size_t table = p, first = p + size_t(c);
            size_t q = first;
            for (int64_t j = 0; j < c; j++) {
                if (w_[table + j] != int64_t(q - first)) return "struct offset table does not match";
                if (q + 2 > n_) return "signature ends inside a struct member";
                if (w_[q] < 0 || !in_range(w_[q]) || !in_range(w_[q + 1])) return "struct member out of range";
                if (const char *why = check(q + 2, depth + 1, &q)) return why;
            }
            *end = q;
            return nullptr;
        }
        default: return "unknown node format";
        }
    }

    // The child node of a node with a body (parse has checked the form).
    size_t child(size_t at, size_t member) const {
        const size_t p = at + 3;
        const int64_t c = w_[p];
        switch (fmt(at)) {
        case 1: return p + 1;
        case 2:
        case 3: return p + 3;
        case 4:
        case 5: return p + 1 + 2 * size_t(c);
        default: return p + 1 + size_t(c) + size_t(w_[p + 1 + member]) + 2;
        }
    }

    template <typename Fn>
    const char *emit(int64_t off, int64_t len, int ecode, int64_t esize, int64_t espan, Fn &fn) {
        if (--budget_ < 0) return "signature walk exceeds its step budget";
        if (len <= 0) return nullptr;
        if (!in_range(off)) return "block offset out of range";
        if (!fn(sig_block{off, len, ecode, esize, espan})) return "refused";
        return nullptr;
    }

    template <typename Fn> const char *walk_node(size_t at, int64_t base, int64_t count, Fn &fn) {
        const int64_t sz = w_[at + 1], ext = w_[at + 2];
        const char *range = "block offset out of range";
        if (count <= 0) return nullptr;
        int64_t inst = 0, len = 0;
        if (w_[at] == SIG_ELEMENTS || leaf(at) || fmt(at) == 0 || elem_node(at)) {
            int ecode = code(at);
            int64_t esz = sz, span = sz;
            if (w_[at] == SIG_ELEMENTS) {
                esz = w_[at + 5];
                ecode = int((w_[at + 4] >> 8) & 0xff);
            } else if (elem_node(at)) {
                span = ext; // an element with holes spans its extent
            }
            const int64_t espan = elem_node(at) ? ext : esz;
            if (sz == 0) return emit(base, 0, 0, 0, 0, fn);
            if (ext == span) {
                if (!mad(0, count, span, &len)) return range;
                return emit(base, len, ecode, esz, espan, fn);
            }
            for (int64_t i = 0; i < count; i++) {
                if (!mad(base, i, ext, &inst)) return range;
                if (const char *why = emit(inst, span, ecode, esz, espan, fn)) return why;
            }
            return nullptr;
        }
        const size_t p = at + 3;
        const int64_t c = w_[p];
        int64_t at_off = 0;
        for (int64_t i = 0; i < count; i++) {
            if (--budget_ < 0) return "signature walk exceeds its step budget";
            if (!mad(base, i, ext, &inst)) return range;
            switch (fmt(at)) {
            case 1:
                if (const char *why = walk_node(child(at, 0), inst, c, fn)) return why;
                break;
            case 2:
            case 3:
                for (int64_t j = 0; j < c; j++) {
                    if (!mad(inst, j, w_[p + 2], &at_off)) return range;
                    if (const char *why = walk_node(child(at, 0), at_off, w_[p + 1], fn)) return why;
                }
                break;
            case 4:
            case 5:
                for (int64_t j = 0; j < c; j++) {
                    if (!mad(inst, 1, w_[p + 1 + c + j], &at_off)) return range;
                    if (const char *why = walk_node(child(at, 0), at_off, w_[p + 1 + j], fn)) return why;
                }
                break;
            default:
                for (int64_t j = 0; j < c; j++) {
                    const size_t m = p + 1 + size_t(c) + size_t(w_[p + 1 + j]);
                    if (!mad(inst, 1, w_[m + 1], &at_off)) return range;
                    if (const char *why = walk_node(m + 2, at_off, w_[m], fn)) return why;
                }
                break;
            }
        }
        return nullptr;
    }
};

} // namespace qvmp::os
