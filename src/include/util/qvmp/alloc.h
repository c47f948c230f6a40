// Allocation sites of the library.  While leak checking is on (MPI_FLAGS l or
// L) every site goes through the checking allocator with its file and line;
// otherwise through the C run-time allocator.  QVMP_FREE and QVMP_REALLOC hand
// a block back to the allocator that made it even if the level changed
// meanwhile (a block made with leak checking off is a plain malloc block);
// QVMP_FREE of a null pointer does nothing.
#pragma once
#include <cstddef>

extern "C" {
void *qvmp_site_malloc(size_t size, const char *file, int line);
void *qvmp_site_calloc(size_t n, size_t size, const char *file, int line);
void *qvmp_site_realloc(void *p, size_t size, const char *file, int line);
void qvmp_site_free(void *p, const char *file, int line);
}

#define QVMP_MALLOC(n) qvmp_site_malloc((n), __FILE__, __LINE__)
#define QVMP_CALLOC(n, s) qvmp_site_calloc((n), (s), __FILE__, __LINE__)
#define QVMP_REALLOC(p, n) qvmp_site_realloc((p), (n), __FILE__, __LINE__)
#define QVMP_FREE(p) qvmp_site_free((p), __FILE__, __LINE__)
