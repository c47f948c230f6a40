// Object names of communicators, windows and datatypes: an owned 64-byte
// buffer holding at most 63 characters and a terminator.
#pragma once

constexpr int QVMP_OBJNAME_LEN = 64;

// Replaces *slot (freed when not null) by a new buffer holding the first 63
// characters of name.  Returns 0 or an error code.
int qvmp_set_object_name(char **slot, const char *name);
// Copies the name (empty when *slot is null) into buf, which holds
// MPI_MAX_OBJECT_NAME bytes, and its length into *len.
void qvmp_get_object_name(char *const *slot, char *buf, int *len);
