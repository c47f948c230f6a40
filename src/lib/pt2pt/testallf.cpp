// Fortran binding of MPI_TESTALL: the body of MPI_WAITALL with a flag.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fbind;

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_testall(void *count, void *requests, void *flag,
                                                void *statuses, void *ierr) {
    complete_all(MPI_TESTALL_CODE, count, requests, flag, statuses, ierr);
}
QVMP_FNAMES_mpi_testall
