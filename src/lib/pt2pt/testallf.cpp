// Fortran binding of MPI_TESTALL.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fb;

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_testall(void *count, void *requests, void *flag,
                                                void *statuses, void *ierr) {
    Frame f(MPI_TESTALL_CODE, true);
    if (f.refused) return f.refuse(ierr);
    const bool m8 = f.m8;
    int n = low(count);
    if (f.checking() && !handles_fit(count, requests, n, false)) return f.end(ierr, QVMP_ERR_ARG);
    ReqArray ra(__FILE__);
    if (!ra.make(requests, n, m8, true, false)) return f.end(ierr, QVMP_ERR_MALLOC);
    bool want = !is_statuses_ignore(statuses);
    MPI_Status *ps = ra.statuses_arg(statuses, n, m8);
    int c = 0;
    int rc = PMPI_Testall(n, ra.c, &c, ps);
    if (rc == 0 && c) {
        for (int i = 0; i < n; i++) {
            if (m8 && want) status_out(&ra.st[i], status_elem(statuses, i, true), true);
            ra.release(requests, i, m8);
        }
    }
    if (rc == 0) put_logical(flag, m8, c != 0);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_testall
