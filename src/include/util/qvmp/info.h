// Info objects: ordered (key, value) text pairs.  The record keeps its entries
// in a doubly linked list in insertion order and a cursor at the entry last
// set, read, measured or listed, so that listing the keys in order and then
// reading each value costs one link per step.
//
// Limits: a key holds 1 to MPI_MAX_INFO_KEY characters and a value at most
// MPI_MAX_INFO_VAL, the sizes mpi.h promises to the application's buffers.
#pragma once
#include "mpi.h"

struct qvmp_info_entry {
    qvmp_info_entry *newer; // one position up, null for the newest
    qvmp_info_entry *older; // one position down, null for the oldest
    char *key;              // inside this allocation
    char *value;            // inside this allocation
    int key_len;
    int value_len;
    int value_cap;          // value length the allocation was sized for
};

struct qvmp_info {
    int fidx;                // Fortran index, -1 until mapped
    int count;
    int cursor_pos;          // -1 when there is no cursor
    qvmp_info_entry *cursor;
    qvmp_info_entry *oldest; // position 0
    qvmp_info_entry *newest; // position count - 1
};

// List operations; key lengths are counted by the caller.
qvmp_info_entry *qvmp_info_find(qvmp_info *info, const char *key, int keylen, int *pos);
int qvmp_info_list_set(qvmp_info *info, const char *key, int keylen, const char *value, int valuelen);
int qvmp_info_list_get(qvmp_info *info, const char *key, int keylen, int maxlen, char *value, int *flag,
                  int *len);
int qvmp_info_list_delete(qvmp_info *info, const char *key, int keylen);
int qvmp_info_list_valuelen(qvmp_info *info, const char *key, int keylen, int *len, int *flag);
int qvmp_info_list_nthkey(qvmp_info *info, int n, char *key, int *len);

extern "C" {
// 1 for a true value ("true" in any case, blanks around it allowed), 0 for a
// false one, -1 for anything else, a missing key or a null info.
int qvmp_info_getbool(MPI_Info info, const char *key);
}
