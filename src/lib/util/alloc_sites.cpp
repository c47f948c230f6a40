// Allocation sites: the C run-time allocator.
#include "qvmp/alloc.h"

#include <cstdlib>

extern "C" {
void *qvmp_site_malloc(size_t size, const char *, int) { return std::malloc(size); }
void *qvmp_site_calloc(size_t n, size_t size, const char *, int) { return std::calloc(n, size); }
void *qvmp_site_realloc(void *p, size_t size, const char *, int) { return std::realloc(p, size); }
void qvmp_site_free(void *p, const char *, int) { std::free(p); }
}
