// Fortran binding of MPI_TESTANY: the body of MPI_WAITANY with a flag.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fbind;

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_testany(void *count, void *requests, void *index,
                                                void *flag, void *status, void *ierr) {
    complete_any(MPI_TESTANY_CODE, count, requests, index, flag, status, ierr);
}
QVMP_FNAMES_mpi_testany
