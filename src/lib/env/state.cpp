// The library's run-time state words and the predefined communicator and
// error-handler records, zero-filled at load and filled by MPI_Init.
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/state.h"

extern "C" {
int qvmp_has_been_initialized = -1;
int qvmp_timeout_check = 0;

qvmp_comm qvmp_comm_world;
qvmp_comm qvmp_comm_self;
qvmp_errhandler qvmp_errors_are_fatal = {
    -1, 1, QVMP_EH_PERMANENT | QVMP_EH_COMM | QVMP_EH_WIN | QVMP_EH_PREDEF,
    reinterpret_cast<qvmp_errhandler_fn>(qvmp_errfatal)};
qvmp_errhandler qvmp_errors_return = {
    -1, 1, QVMP_EH_PERMANENT | QVMP_EH_COMM | QVMP_EH_WIN | QVMP_EH_PREDEF,
    reinterpret_cast<qvmp_errhandler_fn>(qvmp_errreturn)};

}

// The eight Fortran sentinel cells (MPI_IN_PLACE is the address of
// MPI_F_IN_PLACE): 32-bit words holding -1, in the order below, each under
// thirteen names that are labels of the one word, so that C (MPI_F_X), every
// Fortran compiler's spelling (mpi_f_x_, MPI_F_X__, _Cmpi_f_x, ...) and the
// library (qvmp_mpi_x) see the same address.  Each starts a 32-byte slot and
// its lower-case (Fortran) names carry no size: a Fortran program's COMMON
// block of that name (an INTEGER, a status array, a CHARACTER) is up to
// 32-byte aligned and of its own size, and the linker warns when the library's
// definition it takes the place of is less aligned or sized otherwise.  The
// program's block then stands for the cell under the Fortran names, which is
// why the bindings look the cells up through those names.
#define QVMP_SENTINEL_NAME(name) ".globl " name "\n.type " name ",@object\n.size " name ",4\n" name ":\n"
#define QVMP_SENTINEL_FNAME(name) ".globl " name "\n.type " name ",@object\n" name ":\n"
#define QVMP_SENTINEL(UPPER, lower, own)                                                          \
    ".balign 32\n" QVMP_SENTINEL_NAME(UPPER) QVMP_SENTINEL_NAME(UPPER "_")                        \
    QVMP_SENTINEL_NAME(UPPER "__") QVMP_SENTINEL_FNAME(lower) QVMP_SENTINEL_FNAME(lower "_")      \
    QVMP_SENTINEL_FNAME(lower "__") QVMP_SENTINEL_NAME("_C" UPPER) QVMP_SENTINEL_NAME("_C" UPPER "_") \
    QVMP_SENTINEL_NAME("_C" UPPER "__") QVMP_SENTINEL_FNAME("_C" lower)                            \
    QVMP_SENTINEL_FNAME("_C" lower "_") QVMP_SENTINEL_FNAME("_C" lower "__")                       \
    QVMP_SENTINEL_NAME(own) ".long -1\n"
asm(".pushsection .data\n"
    QVMP_SENTINEL("MPI_F_BOTTOM", "mpi_f_bottom", "qvmp_mpi_bottom")
    QVMP_SENTINEL("MPI_F_STATUS_IGNORE", "mpi_f_status_ignore", "qvmp_mpi_status_ignore")
    QVMP_SENTINEL("MPI_F_STATUSES_IGNORE", "mpi_f_statuses_ignore", "qvmp_mpi_statuses_ignore")
    QVMP_SENTINEL("MPI_F_ERRCODES_IGNORE", "mpi_f_errcodes_ignore", "qvmp_mpi_errcodes_ignore")
    QVMP_SENTINEL("MPI_F_IN_PLACE", "mpi_f_in_place", "qvmp_mpi_in_place")
    QVMP_SENTINEL("MPI_F_ARGV_NULL", "mpi_f_argv_null", "qvmp_mpi_argv_null")
    QVMP_SENTINEL("MPI_F_ARGVS_NULL", "mpi_f_argvs_null", "qvmp_mpi_argvs_null")
    QVMP_SENTINEL("MPI_F_UNWEIGHTED", "mpi_f_unweighted", "qvmp_mpi_unweighted")
    ".popsection\n");
#undef QVMP_SENTINEL
#undef QVMP_SENTINEL_NAME
#undef QVMP_SENTINEL_FNAME
