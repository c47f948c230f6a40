// Allocation sites: the checking allocator with the site's file and line while
// leak checking is on, the C run-time allocator otherwise.
//
// A block is always released by the allocator that made it, whatever the
// level is by then: the checking allocator knows its live blocks, and every
// other address is a C run-time block.  So a block made while leak checking
// is off is an ordinary malloc block that std::free may release as well.
#include "qvmp/alloc.h"
#include "qvmp/dbmalloc.h"
#include "qvmp/flags.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>

namespace {
// The size of a checked block, or -1 for a C run-time block.
inline long checked_size(void *p) {
    return qvmp_dbmalloc_live() > 0 ? qvmp_dbmalloc_size(p) : -1;
}

// Addresses of the checked blocks released last, so that a second release of
// one still reaches the checking allocator's report instead of free().
struct RecentlyFreed {
    std::mutex mu;
    void *ring[1024] = {};
    unsigned next = 0;
    void add(void *p) {
        std::lock_guard<std::mutex> lk(mu);
        ring[next++ % 1024] = p;
    }
    bool has(void *p) {
        std::lock_guard<std::mutex> lk(mu);
        for (void *q : ring)
            if (q == p) return true;
        return false;
    }
} recently_freed;

void checked_free(void *p, const char *file, int line) {
    qvmp_dbfree(p, line, file);
    recently_freed.add(p);
}
} // namespace

extern "C" {

void *qvmp_site_malloc(size_t size, const char *file, int line) {
    if (qvmp_flmemleak) return qvmp_dbmalloc(size, line, file);
    return std::malloc(size);
}

void *qvmp_site_calloc(size_t n, size_t size, const char *file, int line) {
    if (size != 0 && n > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    if (qvmp_flmemleak) return qvmp_dbcalloc(n * size, line, file);
    return std::calloc(n, size);
}

void *qvmp_site_realloc(void *p, size_t size, const char *file, int line) {
    if (!p) return qvmp_site_malloc(size, file, line);
    long old = checked_size(p);
    if (old >= 0 && qvmp_flmemleak) return qvmp_dbrealloc(p, size, line, file);
    if (old < 0 && !qvmp_flmemleak) return std::realloc(p, size);
    // The level changed since the block was made: move it into a block of the
    // current allocator.
    if (old < 0) old = static_cast<long>(malloc_usable_size(p));
    void *q = qvmp_site_malloc(size, file, line);
    if (!q) return nullptr;
    std::memcpy(q, p, static_cast<size_t>(old) < size ? static_cast<size_t>(old) : size);
    qvmp_site_free(p, file, line);
    return q;
}

void qvmp_site_free(void *p, const char *file, int line) {
    if (!p) return;
    if (checked_size(p) >= 0 || (qvmp_flmemleak && recently_freed.has(p)))
        checked_free(p, file, line);
    else
        std::free(p);
}

} // extern "C"
