// Fortran bindings of MPI_WAITANY and, through the same body, MPI_TESTANY.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fbind;

void qvmp::fbind::complete_any(int code, void *count, void *requests, void *index, void *flag,
                            void *status, void *ierr) {
    ArrayCall k(code, __FILE__, {.statuses = false, .indices = false}, count, requests, ierr);
    if (!k.ready) return;
    const bool m8 = k.f.m8;
    const int n = k.n;
    MPI_Status s;
    MPI_Status *ps = status_arg(status, &s, m8);
    int j = MPI_UNDEFINED, c = flag ? 0 : 1; // a wait completes one (or none is active)
    int rc = flag ? call(code, QVMP_FENTRY(MPI_Testany), n, k.ra.c, &j, &c, ps)
                  : call(code, QVMP_FENTRY(MPI_Waitany), n, k.ra.c, &j, ps);
    bool hit = rc == 0 && c && j >= 0 && j < n;
    // a wait's status goes back whatever came of it, a test's only with the
    // request it completed; a failed wait still gives its index in the 8-byte mode
    if (m8 && ps && (!flag || hit)) status_out(&s, status, true);
    if (hit) {
        k.ra.release(requests, j, m8);
        put(index, m8, j + 1);
    } else if (rc == 0 || (!flag && m8)) {
        put(index, m8, j);
    }
    if (flag && rc == 0) put_logical(flag, m8, c != 0);
    k.f.end(ierr, rc);
}

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_waitany(void *count, void *requests, void *index,
                                                void *status, void *ierr) {
    complete_any(MPI_WAITANY_CODE, count, requests, index, nullptr, status, ierr);
}
QVMP_FNAMES_mpi_waitany
