// Commands and argument vectors of the Fortran spawn bindings, converted from
// CHARACTER values into the C spawn routines' strings.
//
// A Fortran string is read as its first word: after leading blanks, the
// characters up to the next blank or the declared end.  An argument vector is
// a CHARACTER array read element by element up to the first all-blank
// element, which the program must supply: the scan has no other bound.  Every
// block returned here is one heap block (QVMP_FREE), pointers first, the
// strings after them, the pointer list ended by a null pointer.
#pragma once
#include <cstddef>

namespace qvmp::fbind {

// The first word of the len characters at s; *n receives its length, 0 for an
// all-blank value.
const char *first_word(const char *s, size_t len, size_t *n);

// A command: the first word of s in a heap buffer of len + 1 bytes,
// NUL-terminated.  Null when the buffer cannot be had.
char *spawn_command(const char *s, size_t len);

// n commands from a CHARACTER array of n elements of len characters: n
// pointers followed by n strings of len + 1 bytes.  Null when the block
// cannot be had or n <= 0.
char **spawn_commands(const char *base, size_t len, int n);

// The argument vector of one program: the elements of len characters at
// base + (first + j * stride) * len for j = 0, 1, ... up to the first
// all-blank one.  k elements give (k + 1) pointers followed by k strings of
// len + 1 bytes, the last pointer null.  A length of 0 or a first element
// that is blank gives the null vector (no arguments).  Returns 0, or 144 when
// the block cannot be had (*argv then null).
int spawn_argv(const char *base, size_t len, size_t first, size_t stride, char ***argv);

} // namespace qvmp::fbind
