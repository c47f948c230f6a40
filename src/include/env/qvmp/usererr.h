// User-defined error classes, codes and strings (bit 30 of an error code).
//
// qvmp_lastusedcode is the value of the predefined attribute MPI_LASTUSEDCODE
// on MPI_COMM_WORLD: the attribute caches its address, and every new class or
// code larger than it replaces it in place.  It holds 0x3fffffff, the largest
// code of the library's own, until the first class or code is added.
// MPI_Finalize releases the table with qvmp_free_errstrings.
#pragma once

constexpr int QVMP_LASTUSEDCODE_INIT = 0x3fffffff;

struct qvmp_usererr_entry {
    int value;
    char *text; // null until MPI_Add_error_string attaches one
};

struct qvmp_usererr_table_t {
    qvmp_usererr_entry *entries; // in the order handed out
    int count;
    int capacity;      // grows by 32 entries at a time
    int next_class;    // 0..128
    int counters[128]; // per class: the next code number, 1 once the class exists
};

extern qvmp_usererr_table_t qvmp_usererr_table;
extern "C" int qvmp_lastusedcode;

// Each returns 0 or a bare error code.
int qvmp_add_errclass(int *errorclass);
int qvmp_add_errcode(int errorclass, int *errorcode);
int qvmp_set_errstring(int value, const char *text);
void qvmp_free_errstrings(void);
