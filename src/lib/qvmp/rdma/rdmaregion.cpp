// Pools of the RDMA transport: slot descriptors with pre-registered memory,
// fragment descriptors with two pin handles each, and pin nodes.  A pool
// grows by one block of the block size when it runs empty; blocks are freed
// only one at a time when nothing of theirs is lent, or all at finalization.
#include "qvmp/rdma/rdma.h"

#include "qvmp/alloc.h"
#include "qvmp/errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

size_t page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

// A size of zero yields align bytes, so null can only mean failure. The memory is released with
// std::free.
void *aligned_zero(size_t align, size_t size) {
    void *p = nullptr;
    if (posix_memalign(&p, align, size ? size : align) != 0) return nullptr;
    std::memset(p, 0, size ? size : align);
    return p;
}

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

// The free list and counter of a pool type.
struct FreeList {
    // Points at the global head itself, so a store through it changes the pool. The heads have
    // different pointer types, hence the casts in list_of.
    void **head;
    int32_t *count;
};

// Slots and fragments have separate lists but share the qvmp_rdmaslot type; whatever is neither
// counts as pin nodes.
FreeList list_of(int type) {
    if (type == QVMP_RDMAREGION_SLOTS) return {reinterpret_cast<void **>(&g().free_slots), &g().nfree_slots};
    if (type == QVMP_RDMAREGION_FRAGS) return {reinterpret_cast<void **>(&g().free_frags), &g().nfree_frags};
    return {reinterpret_cast<void **>(&g().free_pins), &g().nfree_pins};
}

void *elem_next(int type, void *e) {
    if (type == QVMP_RDMAREGION_PINS) return static_cast<qvmp_rdma_pinnode *>(e)->next;
    return static_cast<qvmp_rdmaslot *>(e)->next;
}

void set_next(int type, void *e, void *n) {
    if (type == QVMP_RDMAREGION_PINS)
        static_cast<qvmp_rdma_pinnode *>(e)->next = static_cast<qvmp_rdma_pinnode *>(n);
    else
        static_cast<qvmp_rdmaslot *>(e)->next = static_cast<qvmp_rdmaslot *>(n);
}

qvmp_rdmaregion *region_of(int type, void *e) {
    if (type == QVMP_RDMAREGION_PINS) return static_cast<qvmp_rdma_pinnode *>(e)->region;
    return static_cast<qvmp_rdmaslot *>(e)->region;
}

void *element_at(qvmp_rdmaregion *r, int i) {
    if (r->type == QVMP_RDMAREGION_PINS) return static_cast<qvmp_rdma_pinnode *>(r->elements) + i;
    return static_cast<qvmp_rdmaslot *>(r->elements) + i;
}

// Tests by address against the block's element array, with the end excluded.
bool inside(qvmp_rdmaregion *r, void *e) {
    const char *lo = static_cast<const char *>(r->elements);
    const size_t sz = r->type == QVMP_RDMAREGION_PINS ? sizeof(qvmp_rdma_pinnode) : sizeof(qvmp_rdmaslot);
    const char *p = static_cast<const char *>(e);
    return p >= lo && p < lo + sz * size_t(r->count);
}

void release_memory(qvmp_rdmaregion *r) {
    if (r->type == QVMP_RDMAREGION_SLOTS && r->memory) {
        // The handle must still exist and the memory still be allocated when the registration
        // ends, so both frees follow. A null memory pointer means nothing was registered.
        qvmp_rdma_unpin(r->handles, QVMP_PIN_SLOTS);
        std::free(r->memory);
    }
    std::free(r->handles);
    std::free(r->elements);
    QVMP_FREE(r);
}

} // namespace

// With priv null the new block joins the free list of its type. Otherwise the caller gets the
// block with its elements chained from element 0, and they must not go through
// qvmp_rdmaregion_put: that would raise nfree above listed and make qvmp_rdmaregion_freeone report
// a bug.
extern "C" int qvmp_rdmaregion_alloc(int type, int count, qvmp_rdmaregion **priv) {
    if (count <= 0) return -1;
    auto *r = static_cast<qvmp_rdmaregion *>(QVMP_CALLOC(1, sizeof(qvmp_rdmaregion)));
    if (!r) {
        qvmp_printf("malloc failed: %s", std::strerror(errno));
        return -1;
    }
    r->type = type;
    r->count = count;
    const size_t hsize = size_t(g().pinhandle_size > 0 ? g().pinhandle_size : 1);
    const size_t esize = type == QVMP_RDMAREGION_PINS ? sizeof(qvmp_rdma_pinnode) : sizeof(qvmp_rdmaslot);
    // Slots share one handle over the whole block, fragments need a local and a remote one each,
    // and pin nodes one each.
    const size_t nhandles = type == QVMP_RDMAREGION_SLOTS   ? 1
                            : type == QVMP_RDMAREGION_FRAGS ? 2 * size_t(count)
                                                            : size_t(count);
    r->elements = aligned_zero(64, esize * size_t(count));
    r->handles = static_cast<char *>(aligned_zero(64, nhandles * hsize));
    if (!r->elements || !r->handles) {
        qvmp_printf("posix_memalign() failed");
        std::free(r->elements);
        std::free(r->handles);
        QVMP_FREE(r);
        return -1;
    }
    if (type == QVMP_RDMAREGION_SLOTS) {
        const size_t page = page_size();
        // Rounded up to whole pages for registration: 10 slots of 1152 bytes are 11520, which
        // becomes 12288 with 4096-byte pages.
        r->memsize = (size_t(count) * size_t(g().slotsize) + page - 1) / page * page;
        r->memory = static_cast<char *>(aligned_zero(page, r->memsize));
        int rc = r->memory ? qvmp_rdma_pin(r->memory, r->memsize, 0, QVMP_PIN_SLOTS, nullptr, r->handles) : -1;
        if (rc < 1) {
            qvmp_printf("Could not pin pre-pinned rdma region %d", rc);
            // Freed and nulled here so that release_memory does not unpin memory that was never
            // registered.
            std::free(r->memory);
            r->memory = nullptr;
            release_memory(r);
            return -1;
        }
    }
    for (int i = 0; i < count; i++) {
        void *e = element_at(r, i);
        void *n = i + 1 < count ? element_at(r, i + 1) : nullptr;
        if (type == QVMP_RDMAREGION_PINS) {
            auto *p = static_cast<qvmp_rdma_pinnode *>(e);
            p->handle = r->handles + size_t(i) * hsize;
            p->region = r;
        } else {
            auto *d = static_cast<qvmp_rdmaslot *>(e);
            d->region = r;
            if (type == QVMP_RDMAREGION_SLOTS) {
                d->buf = r->memory + size_t(i) * size_t(g().slotsize);
                d->local_handle = r->handles;
            } else {
                // Fragment i owns handles 2i and 2i + 1, so fragment 3 has 6 and 7.
                d->local_handle = r->handles + size_t(2 * i) * hsize;
                d->remote_handle = r->handles + size_t(2 * i + 1) * hsize;
            }
        }
        set_next(type, e, n);
    }
    r->next = g().regions;
    g().regions = r;
    g().nregions++;
    if (priv) {
        r->listed = r->nfree = 0;
        *priv = r;
        return 0;
    }
    r->listed = r->nfree = count;
    FreeList fl = list_of(type);
    // The last element takes the old head before the head is overwritten; the other way round the
    // elements already free would be lost.
    set_next(type, element_at(r, count - 1), *fl.head);
    *fl.head = element_at(r, 0);
    *fl.count += count;
    return 0;
}

// Grows the pool when its list is empty, then lends the head element. Returns -1 with *element
// untouched if no block can be made.
extern "C" int qvmp_rdmaregion_get(int type, void **element) {
    FreeList fl = list_of(type);
    if (!*fl.head) {
        const int block = g().blocksize > 0 ? g().blocksize : 128;
        if (qvmp_rdmaregion_alloc(type, block, nullptr) != 0) {
            qvmp_printf("qvmp_rdmaregion_alloc() failed");
            return -1;
        }
    }
    void *e = *fl.head;
    *fl.head = elem_next(type, e);
    // Cut loose from the list, so the borrower does not hold a path into the free elements.
    set_next(type, e, nullptr);
    (*fl.count)--;
    // The block's own count of free elements is what lets qvmp_rdmaregion_freeone see that some
    // are lent.
    region_of(type, e)->nfree--;
    *element = e;
    return 0;
}

// The type must be the one the element was taken with, as it selects both the list and the cast.
// The element goes to the front and is the next one lent.
extern "C" void qvmp_rdmaregion_put(void *element, int type) {
    FreeList fl = list_of(type);
    set_next(type, element, *fl.head);
    *fl.head = element;
    (*fl.count)++;
    region_of(type, element)->nfree++;
}

extern "C" void qvmp_rdmaregion_freeone(qvmp_rdmaregion *r) {
    // Equal counts mean no listed element is lent. A private block has 0 for both, so its owner
    // must know that it is done with it.
    if (r->nfree != r->listed) qvmp_bug("rdmaregion_freeone(): region in use");
    qvmp_rdmaregion **link = &g().regions;
    while (*link && *link != r) link = &(*link)->next;
    if (!*link) qvmp_bug("rdmaregion_freeone(): region not found");
    *link = r->next;
    if (r->listed > 0) {
        // Take the block's elements out of the type's free list.
        FreeList fl = list_of(r->type);
        // cur addresses the link being examined, not the element. After a removal it stays put,
        // because the element moved into that link may belong to the block as well.
        void **cur = fl.head;
        while (*cur) {
            if (inside(r, *cur))
                *cur = elem_next(r->type, *cur);
            else
                cur = reinterpret_cast<void **>(r->type == QVMP_RDMAREGION_PINS
                                                    ? reinterpret_cast<void *>(&static_cast<qvmp_rdma_pinnode *>(*cur)->next)
                                                    : reinterpret_cast<void *>(&static_cast<qvmp_rdmaslot *>(*cur)->next));
        }
        *fl.count -= r->listed;
    }
    release_memory(r);
    g().nregions--;
}

// Unlike qvmp_rdmaregion_freeone it does not check for lent elements, so pointers to them are dead
// afterwards. The device must still be able to deregister.
extern "C" void qvmp_rdmaregion_freeall(void) {
    // Slot blocks first: their memory is registered.
    for (int pass = 0; pass < 2; pass++) {
        qvmp_rdmaregion **link = &g().regions;
        while (*link) {
            qvmp_rdmaregion *r = *link;
            // Pass 0 takes the slot blocks and pass 1 the rest; a block not due yet is stepped
            // over.
            if ((pass == 0) == (r->type == QVMP_RDMAREGION_SLOTS)) {
                *link = r->next;
                release_memory(r);
            } else {
                link = &r->next;
            }
        }
    }
    // The free lists ran through the blocks just released, so their heads are cleared along with
    // the counts.
    g().regions = nullptr;
    g().free_slots = g().free_frags = nullptr;
    g().free_pins = nullptr;
    g().nregions = g().nfree_slots = g().nfree_frags = g().nfree_pins = 0;
}
