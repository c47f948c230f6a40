// The first-fit heap over the last bytes of this process's shared slice.
//
// Every block, free or allocated, begins with two 32-bit words.  A free
// block holds its body size and the offset of the next free block (none:
// 0xFFFFFFFF); an allocated block holds the size asked for and the slack that
// follows the caller's bytes.  Allocations come from the high end of the
// first free block that can hold them.
#include "qvmp/errors.h"
#include "qvmp/shm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

qvmp_shregion_t qvmp_shregion = {};

namespace {
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uintptr_t kHeader = 8;
// Set once the process descriptor has been cleared by the first set-up.
bool shregion_cleared = false;

struct Header {
    uint32_t w0; // free: body size; allocated: size asked for
    uint32_t w1; // free: next offset; allocated: slack
};

inline Header *hdr(char *p) { return reinterpret_cast<Header *>(p); }
inline char *end_of(const qvmp_shregion_t *reg) { return reg->base + reg->size; }

// The next free block, or null at the end (or at a link that leaves the area).
char *next_free(const qvmp_shregion_t *reg, char *block) {
    uint32_t off = hdr(block)->w1;
    if (off == kNone || off > reg->size - kHeader) return nullptr;
    return reg->base + off;
}

inline uint32_t offset_of(const qvmp_shregion_t *reg, char *p) {
    return static_cast<uint32_t>(p - reg->base);
}

size_t page_size() {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

// The pages lying wholly inside [addr, addr + len) give their backing store
// back (the bytes read as zeros afterwards).
void release_pages(void *addr, size_t len) {
    const uintptr_t page = page_size();
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    const uintptr_t start = (a + page - 1) / page * page, end = (a + len) / page * page;
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_REMOVE);
}
} // namespace

namespace {
int back_pages(void *addr, size_t len, const char *fmt, va_list ap) {
    if (qvmp_shm_populate(addr, len) == 0) return 0;
    const int err = errno;
    char what[160];
    std::vsnprintf(what, sizeof what, fmt, ap);
    qvmp_printf("no room in /dev/shm for the %zu bytes of %s (backing its pages: %s)", len, what,
                std::strerror(err));
    errno = err;
    return QVMP_ERR_NO_MEM;
}
} // namespace

int qvmp_shm_back(void *addr, size_t len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = back_pages(addr, len, fmt, ap);
    va_end(ap);
    return rc;
}

namespace {
void back_or_end(void *addr, size_t len, const char *fmt, va_list ap) {
    int rc = back_pages(addr, len, fmt, ap);
    if (rc != 0) qvmp_errfatal(nullptr, &rc);
}
} // namespace

void qvmp_shm_back_or_end(void *addr, size_t len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    back_or_end(addr, len, fmt, ap);
    va_end(ap);
}

size_t qvmp_shm_back_front(void *base, size_t backed, size_t end, const char *fmt, ...) {
    if (end <= backed) return backed;
    const uintptr_t page = page_size(), b = reinterpret_cast<uintptr_t>(base);
    const uintptr_t to = (b + end + page - 1) / page * page;
    va_list ap;
    va_start(ap, fmt);
    back_or_end(reinterpret_cast<void *>(b + backed), to - b - backed, fmt, ap);
    va_end(ap);
    return to - b;
}

int qvmp_shregion_init(qvmp_shregion_t *reg, void *start, size_t size) {
    if (!start) return -1;
    size &= ~static_cast<size_t>(7);
    // offsets are 32 bits wide: a larger area cannot be linked
    if (size < 16 || size > 0xFFFFFFF8u || reg->active) return -1;
    char *base = static_cast<char *>(start);
    *hdr(base) = {static_cast<uint32_t>(size - kHeader), kNone};
    *reg = {1, static_cast<uint32_t>(size), base, base};
    return 0;
}

namespace {
// Where a block of size bytes would go: its header h inside the free block b
// (prev: the free block before b, null at the list's head).  Nothing is
// written, so the caller can give the pages their backing store first.
struct Place {
    char *prev, *b, *h;
    uint32_t body, slack;
};

bool find_place(const qvmp_shregion_t *reg, size_t size, size_t alignment, Place *out) {
    if (size == 0 || !reg->r_top || size > 0xFFFFFFFFu) return false;
    size_t align = alignment < 4 ? 4 : alignment;
    size_t page = page_size();
    if (align > page) align = page;
    align += align % 4;
    char *prev = nullptr;
    for (char *b = reg->r_top; b; prev = b, b = next_free(reg, b)) {
        uint32_t body = hdr(b)->w0;
        if (size > body) continue;
        uintptr_t want = reinterpret_cast<uintptr_t>(b) + kHeader + body - size;
        uintptr_t moved = want - want % align;
        uintptr_t slack = want - moved;
        if (size + slack > body) continue;
        char *h = reinterpret_cast<char *>(moved - kHeader);
        // an exact fit from the block's start takes it whole; otherwise the
        // rest must keep a body of its own
        if (h == b || h >= b + 16) {
            *out = {prev, b, h, body, static_cast<uint32_t>(slack)};
            return true;
        }
    }
    return false;
}

void *take_place(qvmp_shregion_t *reg, size_t size, const Place &pl) {
    if (pl.h == pl.b) {
        char *after = next_free(reg, pl.b);
        if (pl.prev) hdr(pl.prev)->w1 = hdr(pl.b)->w1;
        else reg->r_top = after;
        *hdr(pl.b) = {static_cast<uint32_t>(size), pl.body - static_cast<uint32_t>(size)};
        return pl.b + kHeader;
    }
    hdr(pl.b)->w0 = static_cast<uint32_t>(pl.h - pl.b - kHeader);
    *hdr(pl.h) = {static_cast<uint32_t>(size), pl.slack};
    return pl.h + kHeader;
}
} // namespace

void *qvmp_shregion_alloc(qvmp_shregion_t *reg, size_t size, size_t alignment) {
    Place pl;
    return find_place(reg, size, alignment, &pl) ? take_place(reg, size, pl) : nullptr;
}

// Addresses outside the area, inside the first header, or within a block
// that is already free (a double free) are ignored.
void qvmp_shregion_free(qvmp_shregion_t *reg, void *addr) {
    char *x = static_cast<char *>(addr);
    if (!reg->active || x < reg->base + kHeader || x >= end_of(reg)) return;
    char *h = x - kHeader;
    uint64_t total = static_cast<uint64_t>(hdr(h)->w0) + hdr(h)->w1;
    if (total > static_cast<uint64_t>(end_of(reg) - x)) return;
    char *p = nullptr, *n = nullptr;
    for (char *b = reg->r_top; b; b = next_free(reg, b)) {
        if (b <= h && h < b + kHeader + hdr(b)->w0) return;
        if (b < h) p = b;
        else if (!n) n = b;
    }
    hdr(h)->w0 = static_cast<uint32_t>(total);
    hdr(h)->w1 = n ? offset_of(reg, n) : kNone;
    if (p) hdr(p)->w1 = offset_of(reg, h);
    else reg->r_top = h;
    if (n && h + kHeader + hdr(h)->w0 == n) {
        hdr(h)->w0 += hdr(n)->w0 + kHeader;
        hdr(h)->w1 = hdr(n)->w1;
    }
    if (p && p + kHeader + hdr(p)->w0 == h) {
        hdr(p)->w0 += hdr(h)->w0 + kHeader;
        hdr(p)->w1 = hdr(h)->w1;
    }
}

int qvmp_shregion_free_blocks(const qvmp_shregion_t *reg, uint64_t *bytes) {
    int nodes = 0;
    uint64_t sum = 0;
    for (char *b = reg->r_top; b; b = next_free(reg, b)) {
        nodes++;
        sum += hdr(b)->w0;
    }
    if (bytes) *bytes = sum;
    return nodes;
}

extern "C" int qvmp_shmalloc_init(void *start, size_t size) {
    if (size == 0 || size == 0xFFFFFFFFu) return 0;
    if (!shregion_cleared) {
        qvmp_shregion = {};
        shregion_cleared = true;
    }
    return qvmp_shregion_init(&qvmp_shregion, start, size);
}

namespace {
// A block gets the pages of its header (the whole block when back) before
// the header is written: the heap lies over tmpfs pages that cost nothing
// until first written, and a full /dev/shm must fail the allocation rather
// than end the process with a SIGBUS.  Pages of the block's body that a
// failed attempt took are given back; nothing of the heap has changed then.
void *shm_take(size_t size, size_t alignment, bool back) {
    if (!shregion_cleared) return nullptr;
    if (!qvmp_shregion.active) qvmp_bug("shmalloc called before setup\n");
    Place pl;
    if (!find_place(&qvmp_shregion, size, alignment, &pl)) return nullptr;
    if (qvmp_shm_populate(pl.h, back ? size + kHeader : kHeader) != 0) {
        if (back) release_pages(pl.h + kHeader, size);
        return nullptr;
    }
    return take_place(&qvmp_shregion, size, pl);
}
} // namespace

extern "C" void *qvmp_shmalloc(size_t size, size_t alignment) { return shm_take(size, alignment, true); }

void *qvmp_shmalloc_unbacked(size_t size, size_t alignment) { return shm_take(size, alignment, false); }

extern "C" void qvmp_shfree(void *addr) {
    if (!shregion_cleared) return;
    qvmp_shregion_free(&qvmp_shregion, addr);
}

extern "C" void qvmp_shdiag(void) {
    if (!qvmp_shregion.active) {
        std::printf("qvmp_shdiag - shmem region not yet setup\n");
    } else if (!qvmp_shregion.r_top) {
        std::printf("qvmp_shdiag - reg->r_top == NULL ... No free space?\n");
    } else {
        uint64_t bytes = 0;
        int nodes = qvmp_shregion_free_blocks(&qvmp_shregion, &bytes);
        std::printf("qvmp_shdiag - Free: [%3d nodes] [%8u bytes]\n", nodes,
                    static_cast<unsigned>(bytes));
    }
    std::fflush(stdout);
}
