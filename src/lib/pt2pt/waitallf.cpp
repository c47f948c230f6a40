// Fortran bindings of MPI_WAITALL and, through the same body, MPI_TESTALL.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fbind;

void qvmp::fbind::complete_all(int code, void *count, void *requests, void *flag, void *statuses,
                            void *ierr) {
    ArrayCall k(code, __FILE__, {.statuses = true, .indices = false}, count, requests, ierr);
    if (!k.ready) return;
    const bool m8 = k.f.m8;
    const int n = k.n;
    bool want = !is_statuses_ignore(statuses);
    MPI_Status *ps = k.ra.statuses_arg(statuses, n, m8);
    int c = flag ? 0 : 1; // a wait completes them all
    int rc = flag ? call(code, QVMP_FENTRY(MPI_Testall), n, k.ra.c, &c, ps)
                  : call(code, QVMP_FENTRY(MPI_Waitall), n, k.ra.c, ps);
    // a test that did not complete them all leaves statuses and handles alone
    if (!flag || (rc == 0 && c)) {
        for (int i = 0; i < n; i++) {
            if (m8 && want) status_out(&k.ra.st[i], status_elem(statuses, i, true), true);
            if (released_known(rc)) k.ra.release(requests, i, m8);
        }
    }
    if (flag && rc == 0) put_logical(flag, m8, c != 0);
    k.f.end(ierr, rc);
}

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_waitall(void *count, void *requests, void *statuses,
                                                void *ierr) {
    complete_all(MPI_WAITALL_CODE, count, requests, nullptr, statuses, ierr);
}
QVMP_FNAMES_mpi_waitall
