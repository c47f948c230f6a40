// The communicator form of the error-handler routines; MPI_Errhandler_get
// and MPI_Errhandler_set are its get and set under their MPI-1 names.
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/handle_check.h"
#include "qvmp_codes.h"

namespace {
int comm_checks(MPI_Comm comm) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    return qvmp_check_comm(comm);
}

// The get and the set, each under the routine code of the name it was
// called by.
int get_errhandler(int code, MPI_Comm comm, MPI_Errhandler *errhandler) {
    qvmp::ImplFrame f(code);
    int rc = comm_checks(comm);
    if (rc == 0) rc = qvmp_errhandler_get_from(comm, errhandler);
    return f.leave(comm, rc);
}

int set_errhandler(int code, MPI_Comm comm, MPI_Errhandler errhandler) {
    qvmp::ImplFrame f(code);
    int rc = comm_checks(comm);
    if (rc == 0) rc = qvmp_errhandler_attach(comm, errhandler, QVMP_EH_COMM);
    return f.leave(comm, rc);
}
} // namespace

extern "C" int TMPI_Comm_create_errhandler(MPI_Comm_errhandler_fn *function,
                                           MPI_Errhandler *errhandler) {
    qvmp::ImplFrame f(MPI_COMM_CREATE_ERRHANDLER_CODE);
    return f.leave(&qvmp_comm_world,
                   qvmp_errhandler_new(reinterpret_cast<qvmp_errhandler_fn>(function), QVMP_EH_COMM, errhandler));
}

extern "C" int TMPI_Comm_get_errhandler(MPI_Comm comm, MPI_Errhandler *errhandler) {
    return get_errhandler(MPI_COMM_GET_ERRHANDLER_CODE, comm, errhandler);
}

extern "C" int TMPI_Errhandler_get(MPI_Comm comm, MPI_Errhandler *errhandler) {
    return get_errhandler(MPI_ERRHANDLER_GET_CODE, comm, errhandler);
}

extern "C" int TMPI_Comm_set_errhandler(MPI_Comm comm, MPI_Errhandler errhandler) {
    return set_errhandler(MPI_COMM_SET_ERRHANDLER_CODE, comm, errhandler);
}

extern "C" int TMPI_Errhandler_set(MPI_Comm comm, MPI_Errhandler errhandler) {
    return set_errhandler(MPI_ERRHANDLER_SET_CODE, comm, errhandler);
}

// Calling a handler is not an error: the result is 0 whatever the handler
// did, and the fatal handler ends the process from inside the call.
extern "C" int TMPI_Comm_call_errhandler(MPI_Comm comm, int errorcode) {
    qvmp::ImplFrame f(MPI_COMM_CALL_ERRHANDLER_CODE);
    int rc = comm_checks(comm);
    if (rc == 0) qvmp_errhandler_invoke(comm, &errorcode, true);
    return f.leave(comm, rc);
}
