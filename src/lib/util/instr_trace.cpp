// Pausing and resuming the profile, and the identifiers of communicators and
// datatypes that the library's extensions hand out.
#include "qvmp/comm.h"
#include "qvmp/dtype.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

extern "C" {
extern int qvmp_instrument_configured;

// A run without MPI_INSTR cannot switch recording on.
int TMPIQV_Trace_off(void) {
    qvmp::ImplFrame f(MPIQV_TRACE_OFF_CODE);
    if (qvmp_instrument_configured) qvmp_instrument_on = 0;
    return f.leave(&qvmp_comm_world, 0);
}

int TMPIQV_Trace_on(void) {
    qvmp::ImplFrame f(MPIQV_TRACE_ON_CODE);
    if (qvmp_instrument_configured) qvmp_instrument_on = 1;
    return f.leave(&qvmp_comm_world, 0);
}

int TMPIQV_Comm_id(MPI_Comm comm, int *id) {
    qvmp::ImplFrame f(MPIQV_COMM_ID_CODE);
    int rc = [&]() -> int {
        if (qvmp_checkerr) {
            if (qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
            if (!comm) return QVMP_ERR_COMM_NULL;
            if (!id) return QVMP_ERR_ARG_NULL;
        }
        // Refused whatever the checking: never read or write through null.
        if (!comm) return QVMP_ERR_COMM_NULL;
        if (!id) return QVMP_ERR_ARG_NULL;
        *id = comm->cid;
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

// Datatypes carry no identifier: every datatype, null included, gives -1.
int TMPIQV_Type_id(MPI_Datatype datatype, int *id) {
    (void)datatype;
    qvmp::ImplFrame f(MPIQV_TYPE_ID_CODE);
    int rc = [&]() -> int {
        if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
        if (!id) return QVMP_ERR_ARG_NULL;
        *id = -1;
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

// Companion libraries read a datatype's size through this.
long qvmp_datatype_size(MPI_Datatype datatype) { return datatype ? datatype->dt_size : 0; }
}
