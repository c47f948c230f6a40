// Fortran bindings that complete or query one request: MPI_WAIT, MPI_TEST and
// MPI_REQUEST_GET_STATUS.  They allocate nothing.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fbind;

// A null flag selects MPI_WAIT, a non-null one MPI_TEST. The call works on r, a local C request
// made from the Fortran handle, so the caller's handle changes only where it is written back
// below.
void qvmp::fbind::complete_one(int code, void *request, void *flag, void *status, void *ierr) {
    Frame f(code, true);
    if (f.refused) return f.refuse(ierr);
    if (f.checking() && !fits(request)) return f.end(ierr, QVMP_ERR_ARG);
    MPI_Request r = qvmp::fbind::request(request);
    MPI_Status s;
    MPI_Status *ps = status_arg(status, &s, f.m8);
    int c = flag ? 0 : 1; // a wait completes its request
    int rc = flag ? call(code, QVMP_FENTRY(MPI_Test), &r, &c, ps) : call(code, QVMP_FENTRY(MPI_Wait), &r, ps);
    // a wait's status goes back whatever came of it, a test's only once the
    // request completed
    if (f.m8 && ps && (!flag || (rc == 0 && c))) status_out(&s, status, true);
    if (rc == 0) {
        // The call nulls r when it frees the request, and the Fortran handle then becomes -1. A
        // persistent request leaves r set, so its handle stays as it was for the next start. A
        // test that leaves c at 0 touches no handle.
        if (c && !r) put(request, f.m8, -1);
        if (flag) put_logical(flag, f.m8, c != 0);
    }
    f.end(ierr, rc);
}

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_wait(void *request, void *status, void *ierr) {
    complete_one(MPI_WAIT_CODE, request, nullptr, status, ierr);
}
QVMP_FNAMES_mpi_wait

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_test(void *request, void *flag, void *status,
                                             void *ierr) {
    complete_one(MPI_TEST_CODE, request, flag, status, ierr);
}
QVMP_FNAMES_mpi_test

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_request_get_status(void *request, void *flag, void *status,
                                                           void *ierr) {
    Frame f(MPI_REQUEST_GET_STATUS_CODE, true);
    if (f.refused) return f.refuse(ierr);
    MPI_Status s;
    MPI_Status *ps = status_arg(status, &s, f.m8);
    int c = 0;
    // The request goes by value, so the query cannot null the caller's handle and nothing is
    // written back to it, even when the request is complete.
    int rc = call(MPI_REQUEST_GET_STATUS_CODE, QVMP_FENTRY(MPI_Request_get_status),
                  qvmp::fbind::request(request), &c, ps);
    if (rc == 0) {
        if (f.m8 && ps && c) status_out(&s, status, true);
        put_logical(flag, f.m8, c != 0);
    }
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_request_get_status
