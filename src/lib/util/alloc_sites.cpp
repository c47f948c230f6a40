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

namespace {
// The size of a checked block, or -1 for a C run-time block.
inline long checked_size(void *p) {
    return qvmp_dbmalloc_live() > 0 ? qvmp_dbmalloc_size(p) : -1;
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
    // current allocator.  A C run-time block's size is not known here, so it
    // stays a C run-time block.
    if (old < 0) return std::realloc(p, size);
    void *q = std::malloc(size);
    if (!q) return nullptr;
    std::memcpy(q, p, static_cast<size_t>(old) < size ? static_cast<size_t>(old) : size);
    qvmp_dbfree(p, line, file);
    return q;
}

void qvmp_site_free(void *p, const char *file, int line) {
    if (!p) return;
    if (checked_size(p) >= 0)
        qvmp_dbfree(p, line, file);
    else
        std::free(p);
}

} // extern "C"
