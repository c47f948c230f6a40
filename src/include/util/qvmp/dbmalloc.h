// The checking allocator used by every allocation site while leak checking is
// on (MPI_FLAGS l or L).
//
// A checked block is one C run-time allocation of the requested size plus
// QVMP_DB_OVERHEAD bytes; the caller gets the address of the user bytes:
//
//   offset   bytes  content
//   0        8      requested size
//   8        4      line of the allocating site
//   12       4      qvmp_current_routine at allocation (-1: none)
//   16       8      link to the next older live block
//   24       8      link to the next newer live block
//   32       32     filler: each byte holds its position in the block
//   64       64     file of the allocating site (after its last "/"), NUL-ended
//   128      64     front guard, every byte 0x79
//   192      N      user bytes; at allocation each holds its position mod 256
//   192+N    64     back guard, every byte 0x7a
//
// The live blocks form a list, newest first, guarded by one mutex; every
// operation may be called from any thread.  A free checks both guards and
// overwrites the block with the position pattern before releasing it.
// MPI_MALLOC_TRIGGER=n makes the n-th checked allocation of the process fail
// (-n also traces every call), read on the first allocation.
#pragma once
#include <cstddef>

constexpr size_t QVMP_DB_HEADER = 192;
constexpr size_t QVMP_DB_OVERHEAD = 256;

extern "C" {
void *qvmp_dbmalloc(size_t size, int line, const char *file);
void *qvmp_dbcalloc(size_t size, int line, const char *file);
void *qvmp_dbrealloc(void *p, size_t size, int line, const char *file);
void qvmp_dbfree(void *p, int line, const char *file);
// Prints every live block as a leak, releases them all and returns how many
// there were.
int qvmp_dbmalloc_report(void);
// Number of live checked blocks.
long qvmp_dbmalloc_live(void);
// The requested size of the live checked block whose user bytes are at p, or
// -1 when p is no such address.
long qvmp_dbmalloc_size(const void *p);
// Forgets the trigger so that MPI_MALLOC_TRIGGER is read again by the next
// allocation (its call count starts again at 0).
void qvmp_dbmalloc_trigger_reset(void);
}
