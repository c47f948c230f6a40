// Fortran binding of MPI_TESTSOME: the body of MPI_WAITSOME with the test entry.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fbind;

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_testsome(void *incount, void *requests, void *outcount,
                                                 void *indices, void *statuses, void *ierr) {
    complete_some(MPI_TESTSOME_CODE, QVMP_FENTRY(MPI_Testsome), incount, requests, outcount, indices, statuses,
                  ierr);
}
QVMP_FNAMES_mpi_testsome
