// Fortran binding of MPI_WAITANY.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fb;

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_waitany(void *count, void *requests, void *index,
                                                void *status, void *ierr) {
    Frame f(MPI_WAITANY_CODE, true);
    if (f.refused) return f.refuse(ierr);
    const bool m8 = f.m8;
    int n = low(count);
    if (f.checking() && !handles_fit(count, requests, n, false)) return f.end(ierr, QVMP_ERR_ARG);
    ReqArray ra(__FILE__);
    if (!ra.make(requests, n, m8, false, false)) return f.end(ierr, QVMP_ERR_MALLOC);
    MPI_Status s;
    MPI_Status *ps = status_arg(status, &s, m8);
    int k = MPI_UNDEFINED;
    int rc = PMPI_Waitany(n, ra.c, &k, ps);
    if (m8 && ps) status_out(&s, status, true);
    if (rc == 0 && k >= 0 && k < n) {
        ra.release(requests, k, m8);
        put(index, m8, k + 1);
    } else if (rc == 0 || m8) {
        put(index, m8, k);
    }
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_waitany
