// Fortran binding of MPI_STARTALL.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fbind;

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_startall(void *count, void *requests, void *ierr) {
    // MPI_Startall has neither a status array nor an index array among its arguments, so both
    // options are false.
    ArrayCall k(MPI_STARTALL_CODE, __FILE__, {.statuses = false, .indices = false}, count, requests,
                ierr);
    // Unless k.ready holds, neither the C routine nor this k.f.end on ierr runs.
    if (k.ready) k.f.end(ierr, call(MPI_STARTALL_CODE, QVMP_FENTRY(MPI_Startall), k.n, k.ra.c));
}
QVMP_FNAMES_mpi_startall
