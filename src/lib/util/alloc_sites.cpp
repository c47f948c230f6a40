// Allocation sites: the checking allocator with the site's file and line while
// leak checking is on, the C run-time allocator otherwise.
//
// A block is always released by the allocator that made it, whatever the
// level is by then: a C run-time block made here carries a 16-byte header
// whose mark says so; any other address is taken to the checking allocator,
// which ends the process with "Invalid buffer" when it never made it.
#include "qvmp/alloc.h"
#include "qvmp/dbmalloc.h"
#include "qvmp/flags.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t PLAIN_MARK = 0x4b4c42504d565150ULL;

struct PlainHeader {
    uint64_t mark;
    uint64_t size;
};
static_assert(sizeof(PlainHeader) == 16, "user bytes stay 16-byte aligned");

PlainHeader *header_of(void *p) { return static_cast<PlainHeader *>(p) - 1; }

bool is_plain(void *p) {
    uint64_t mark;
    std::memcpy(&mark, header_of(p), sizeof mark);
    return mark == PLAIN_MARK;
}

void *plain_alloc(size_t size, bool zero) {
    if (size > SIZE_MAX - sizeof(PlainHeader)) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = sizeof(PlainHeader) + size;
    auto *h = static_cast<PlainHeader *>(zero ? std::calloc(1, n) : std::malloc(n));
    if (!h) return nullptr;
    h->mark = PLAIN_MARK;
    h->size = size;
    return h + 1;
}

void plain_free(void *p) {
    PlainHeader *h = header_of(p);
    h->mark = 0;
    std::free(h);
}

} // namespace

extern "C" {

void *qvmp_site_malloc(size_t size, const char *file, int line) {
    if (qvmp_flmemleak) return qvmp_dbmalloc(size, line, file);
    return plain_alloc(size, false);
}

void *qvmp_site_calloc(size_t n, size_t size, const char *file, int line) {
    if (size != 0 && n > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    if (qvmp_flmemleak) return qvmp_dbcalloc(n * size, line, file);
    return plain_alloc(n * size, true);
}

void *qvmp_site_realloc(void *p, size_t size, const char *file, int line) {
    if (!p) return qvmp_site_malloc(size, file, line);
    if (is_plain(p) && !qvmp_flmemleak) {
        if (size > SIZE_MAX - sizeof(PlainHeader)) {
            errno = ENOMEM;
            return nullptr;
        }
        auto *h =
            static_cast<PlainHeader *>(std::realloc(header_of(p), sizeof(PlainHeader) + size));
        if (!h) return nullptr;
        h->size = size;
        return h + 1;
    }
    if (!is_plain(p) && qvmp_flmemleak) return qvmp_dbrealloc(p, size, line, file);
    // The block was made by the other allocator: move it into a block of the
    // current one.
    long old = is_plain(p) ? static_cast<long>(header_of(p)->size) : qvmp_dbmalloc_size(p);
    if (old < 0) qvmp_dbfree(p, line, file); // not ours: the "Invalid buffer" report
    void *q = qvmp_site_malloc(size, file, line);
    if (!q) return nullptr;
    std::memcpy(q, p, static_cast<size_t>(old) < size ? static_cast<size_t>(old) : size);
    qvmp_site_free(p, file, line);
    return q;
}

void qvmp_site_free(void *p, const char *file, int line) {
    if (!p) return;
    if (is_plain(p))
        plain_free(p);
    else
        qvmp_dbfree(p, line, file);
}

} // extern "C"
