// The communicator record.  A window record begins with a communicator record,
// so the error road finds a window's handler where it finds a communicator's.
#pragma once
#include "mpi.h"
#include "qvmp/errhandler.h"

struct qvmp_comm {
    int fidx;                    // Fortran index, -1 until mapped
    int flags;
    qvmp_errhandler *errhandler; // null: errors are fatal
};

// Extension slot of the language binding's handle (kind bit 0x20 handlers).
extern "C" int qvmp_comm_ext_lang_idx;
extern "C" int qvmp_comm_ext_get(qvmp_comm *comm, int idx, void **value);
