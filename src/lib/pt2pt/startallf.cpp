// Fortran binding of MPI_STARTALL.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fb;

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_startall(void *count, void *requests, void *ierr) {
    Frame f(MPI_STARTALL_CODE, true);
    if (f.refused) return f.refuse(ierr);
    int n = low(count);
    if (f.checking() && !handles_fit(count, requests, n, true)) return f.end(ierr, QVMP_ERR_ARG);
    ReqArray ra(__FILE__);
    if (!ra.make(requests, n, f.m8, false, false)) return f.end(ierr, QVMP_ERR_MALLOC);
    f.end(ierr, PMPI_Startall(n, ra.c));
}
QVMP_FNAMES_mpi_startall
