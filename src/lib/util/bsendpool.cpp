// The buffered-send pool: first fit over an address-ordered free list,
// splitting from the tail and merging with both neighbours on free.
#include "qvmp/bsend.h"

#include <cstdint>

qvmp_bsend_pool qvmp_bsend_state = {nullptr, 0, 0, nullptr};

namespace {

char *bytes(void *p) { return static_cast<char *>(p); }
uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// First address of the tiled area.
char *base_of(const qvmp_bsend_pool &p) {
    uintptr_t a = addr(p.buffer);
    uintptr_t pad = (QVMP_BSEND_ALIGN - a % QVMP_BSEND_ALIGN) % QVMP_BSEND_ALIGN;
    return bytes(p.buffer) + pad;
}
char *end_of(const qvmp_bsend_pool &p) { return base_of(p) + QVMP_BSEND_HDR + p.poolsize; }
char *block_end(const qvmp_bsend_block *b) {
    return const_cast<char *>(reinterpret_cast<const char *>(b)) + QVMP_BSEND_HDR + b->size;
}

} // namespace

namespace qvmp::bsend {

int attach(qvmp_bsend_pool &p, void *buf, long size) {
    if (p.buffer != nullptr || buf == nullptr) return ATTACH_BUSY;
    if (size < 0) return ATTACH_SIZE;
    long pad =
        static_cast<long>((QVMP_BSEND_ALIGN - addr(buf) % QVMP_BSEND_ALIGN) % QVMP_BSEND_ALIGN);
    long usable = (size - pad) / QVMP_BSEND_ALIGN * QVMP_BSEND_ALIGN;
    if (size - pad < 0 || usable < QVMP_BSEND_HDR) return ATTACH_SIZE;
    p.buffer = buf;
    p.size = size;
    p.poolsize = usable - QVMP_BSEND_HDR;
    auto *b = reinterpret_cast<qvmp_bsend_block *>(bytes(buf) + pad);
    b->next = nullptr;
    b->size = p.poolsize;
    p.head = b;
    return ATTACH_OK;
}

void *take(qvmp_bsend_pool &p, long len) {
    if (len < 0 || len > p.poolsize) return nullptr;
    long n = (len + QVMP_BSEND_ALIGN - 1) / QVMP_BSEND_ALIGN * QVMP_BSEND_ALIGN;
    qvmp_bsend_block *prev = nullptr;
    qvmp_bsend_block *b = p.head;
    while (b != nullptr && b->size < n) {
        prev = b;
        b = b->next;
    }
    if (b == nullptr) return nullptr;
    if (b->size - n < QVMP_BSEND_MINSPLIT) {
        // The rest could not hold a block of its own: hand out the whole.
        (prev ? prev->next : p.head) = b->next;
        b->next = nullptr;
        return bytes(b) + QVMP_BSEND_HDR;
    }
    // Split from the tail, so the new data area ends where b's did.
    auto *nb = reinterpret_cast<qvmp_bsend_block *>(block_end(b) - n - QVMP_BSEND_HDR);
    nb->next = nullptr;
    nb->size = n;
    b->size -= n + QVMP_BSEND_HDR;
    return bytes(nb) + QVMP_BSEND_HDR;
}

bool give(qvmp_bsend_pool &p, void *data) {
    if (p.buffer == nullptr || data == nullptr) return false;
    char *base = base_of(p);
    char *end = end_of(p);
    char *qa = bytes(data) - QVMP_BSEND_HDR;
    if (qa < base || qa >= end || (qa - base) % QVMP_BSEND_ALIGN != 0) return false;
    auto *q = reinterpret_cast<qvmp_bsend_block *>(qa);
    if (q->size < 0 || q->size % QVMP_BSEND_ALIGN != 0 || q->size > end - qa - QVMP_BSEND_HDR)
        return false;

    // r: last free block at or below q; after: first free block above q.
    qvmp_bsend_block *r = nullptr;
    qvmp_bsend_block *after = p.head;
    while (after != nullptr && after <= q) {
        r = after;
        after = after->next;
    }
    // A block that lies in a free block, or reaches into the next one, is not
    // a block in use: a second free or a stray address.
    if (r != nullptr && block_end(r) > qa) return false;
    if (after != nullptr && block_end(q) > reinterpret_cast<char *>(after)) return false;

    (r ? r->next : p.head) = q;
    q->next = after;
    if (r != nullptr && block_end(r) == qa) {
        r->next = after;
        r->size += q->size + QVMP_BSEND_HDR;
        q = r;
    }
    if (after != nullptr && block_end(q) == reinterpret_cast<char *>(after)) {
        q->next = after->next;
        q->size += after->size + QVMP_BSEND_HDR;
    }
    return true;
}

Shape shape(const qvmp_bsend_pool &p) {
    if (p.head == nullptr) return Shape::lost;
    if (p.head->next != nullptr) return Shape::not_coalesced;
    if (p.head->size != p.poolsize) return Shape::leaked;
    return Shape::whole;
}

void clear(qvmp_bsend_pool &p) { p = qvmp_bsend_pool{nullptr, 0, 0, nullptr}; }

} // namespace qvmp::bsend

extern "C" int qvmp_bsend_attach(void *buf, long size) {
    return qvmp::bsend::attach(qvmp_bsend_state, buf, size);
}
