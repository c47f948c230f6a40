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

// Shared steps of the three forms of the error-handler routines (MPI-1,
// communicator, window).  Objects are communicator records; a window record
// begins with one.  Reference counts are plain ints: at thread level 3 every
// caller holds the global lock.  Each returns 0 or a bare error code.
struct qvmp_comm;
// A create of any form: refused before initialisation (with argument
// checking) and for a null function or result pointer, whatever the
// checking, since a null one could only crash later.
int qvmp_errhandler_new(qvmp_errhandler_fn fn, int kind, MPI_Errhandler *out);
// The get and the set of the communicator and window forms, after the
// form's own checks: a null result pointer or handler is refused.
int qvmp_errhandler_get_from(qvmp_comm *obj, MPI_Errhandler *out);
int qvmp_errhandler_attach(qvmp_comm *obj, MPI_Errhandler eh, int kind);
// Calls the object's handler, if any, with the language binding's value
// (kind 0x20, when lang_slot is set), the Fortran index (kind 0x01, with a
// copy of *code) or the handle, and code.  An application's handler runs as
// application code (qvmp::mt::CallOut): at level 3 without the global lock.
void qvmp_errhandler_invoke(qvmp_comm *obj, int *code, bool lang_slot);

extern "C" {
// Frees a slot of the Fortran handle table (Fortran bindings).
void qvmp_f2c_release(int index);
}
