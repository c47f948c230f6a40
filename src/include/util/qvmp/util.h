// Shared utilities: the library's sort, the per-thread slots made when the
// library is loaded, program-path resolution and the Fortran auto-double
// flags.
//
// The two thread-local keys are made by a load-time constructor (the library
// refuses to run without them) and deleted at unload; every thread's slots
// start null.  qvmp_sort keeps its scratch on the caller's stack up to
// QVMP_SORT_LOCAL bytes, so concurrent sorts do not interfere.
#pragma once
#include <cstddef>

constexpr size_t QVMP_SORT_LOCAL = 12000;

extern "C" {
void *qvmp_tsd_get_cksum(void);
int qvmp_tsd_set_cksum(void *value);
void *qvmp_tsd_get_blktime(void);
int qvmp_tsd_set_blktime(void *value);
// Releases a block of the Fortran array bindings (made with QVMP_MALLOC).
void qvmp_tsd_free(void *block);

// Sorts count elements of size bytes in ascending order of cmp.  A merge
// sort that takes the right run's element on ties (so not stable); a heap
// sort when no scratch area can be had.  Returns 0.
int qvmp_sort(void *base, size_t count, size_t size, int (*cmp)(const void *, const void *));

// The absolute path of a program name: a name with a "/" is taken relative
// to the current directory, a bare name is looked for along PATH (then in the
// current directory) as an executable regular file; a name found nowhere is
// returned as given.  Allocated with QVMP_MALLOC; null after a message on
// standard error.
char *qvmp_set_absolute_path(const char *name);

int qvmp_is_long_ext(void);

extern int qvmp_autodbl_i8;
extern int qvmp_autodbl_r16;
extern int qvmp_autodbl_r8;
int qvmp_get_autodbl_i8(void);
int qvmp_get_autodbl_r16(void);
int qvmp_get_autodbl_r8(void);
}
