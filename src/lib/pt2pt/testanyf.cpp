// Fortran binding of MPI_TESTANY.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fb;

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_testany(void *count, void *requests, void *index,
                                                void *flag, void *status, void *ierr) {
    Frame f(MPI_TESTANY_CODE, true);
    if (f.refused) return f.refuse(ierr);
    const bool m8 = f.m8;
    int n = low(count);
    if (f.checking() && !handles_fit(count, requests, n, true)) return f.end(ierr, QVMP_ERR_ARG);
    ReqArray ra(__FILE__);
    if (!ra.make(requests, n, m8, false, false)) return f.end(ierr, QVMP_ERR_MALLOC);
    MPI_Status s;
    MPI_Status *ps = status_arg(status, &s, m8);
    int k = MPI_UNDEFINED, c = 0;
    int rc = PMPI_Testany(n, ra.c, &k, &c, ps);
    if (rc == 0) {
        if (c && k >= 0 && k < n) {
            if (m8 && ps) status_out(&s, status, true);
            ra.release(requests, k, m8);
            put(index, m8, k + 1);
        } else {
            put(index, m8, k);
        }
        put_logical(flag, m8, c != 0);
    }
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_testany
