// Error-handler records.  A handle is a pointer to a qvmp_errhandler; the two
// predefined handlers are exported records.
#pragma once
#include "mpi.h"

// Kind bits.
enum : int {
    QVMP_EH_FORTRAN = 0x01,   // made by a Fortran binding: called with the Fortran index
    QVMP_EH_PERMANENT = 0x02, // predefined: never freed
    QVMP_EH_COMM = 0x04,      // usable on communicators
    QVMP_EH_WIN = 0x08,       // usable on windows
    QVMP_EH_PREDEF = 0x10,    // set on the predefined records only
    QVMP_EH_LANG = 0x20,      // another language binding: handle from the language slot
};

typedef void (*qvmp_errhandler_fn)(void *obj, int *code, ...);

struct qvmp_errhandler {
    int fidx;     // Fortran index, -1 until mapped
    int refcount;
    int kind;
    qvmp_errhandler_fn fn;
};
