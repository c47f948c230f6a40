// The library's run-time state words and the predefined communicator and
// error-handler records, zero-filled at load and filled by MPI_Init.
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/state.h"

extern "C" {
int qvmp_has_been_initialized = -1;
int qvmp_checkerr = 0;
int qvmp_timeout_check = 0;

qvmp_comm qvmp_comm_world;
qvmp_comm qvmp_comm_self;
qvmp_errhandler qvmp_errors_are_fatal = {
    -1, 1, QVMP_EH_PERMANENT | QVMP_EH_COMM | QVMP_EH_WIN | QVMP_EH_PREDEF,
    reinterpret_cast<qvmp_errhandler_fn>(qvmp_errfatal)};
qvmp_errhandler qvmp_errors_return = {
    -1, 1, QVMP_EH_PERMANENT | QVMP_EH_COMM | QVMP_EH_WIN | QVMP_EH_PREDEF,
    reinterpret_cast<qvmp_errhandler_fn>(qvmp_errreturn)};

// Fortran sentinel cells; MPI_IN_PLACE is the address of MPI_F_IN_PLACE.
int MPI_F_BOTTOM, MPI_F_STATUS_IGNORE, MPI_F_STATUSES_IGNORE, MPI_F_ERRCODES_IGNORE,
    MPI_F_IN_PLACE, MPI_F_ARGV_NULL, MPI_F_ARGVS_NULL, MPI_F_UNWEIGHTED;
}
