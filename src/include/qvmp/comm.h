// The communicator record.  A window record begins with a communicator record,
// so the error road finds a window's handler where it finds a communicator's.
#pragma once
#include "mpi.h"
#include "qvmp/comm_ext.h"
#include "qvmp/errhandler.h"

struct qvmp_comm {
    int fidx;                    // Fortran index, -1 until mapped
    int flags;
    qvmp_errhandler *errhandler; // null: errors are fatal
    void **ext;                  // extension slot table (qvmp/comm_ext.h)
};
