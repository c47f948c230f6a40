// Fortran bindings of MPI_WAITSOME and, through the same body, MPI_TESTSOME.
#include "fcomplete.h"
#include "fnames.h"

using namespace qvmp::fbind;

// The wait and the test differ here only in code and entry, both chosen by the caller.
void qvmp::fbind::complete_some(int code, SomeEntry entry, void *incount, void *requests,
                             void *outcount, void *indices, void *statuses, void *ierr) {
    ArrayCall k(code, __FILE__, {.statuses = true, .indices = true}, incount, requests, ierr);
    if (!k.ready) return;
    const bool m8 = k.f.m8;
    const int n = k.n;
    ReqArray &ra = k.ra;
    bool want = !is_statuses_ignore(statuses);
    MPI_Status *ps = ra.statuses_arg(statuses, n, m8);
    // In the 8-byte mode the call fills a scratch array of C ints, widened below; otherwise it
    // writes straight into the caller's array, which is then shifted in place.
    int *ind = m8 ? ra.ind : static_cast<int *>(indices);
    int out = MPI_UNDEFINED;
    int rc = call(code, entry, n, ra.c, &out, ind, ps);
    if (rc == 0 || m8) put(outcount, m8, out);
    if (rc == 0 && out > 0 && out <= n) {
        for (int i = 0; i < out; i++) {
            // Statuses and indices are packed by i, handles are picked by j. With requests 1 and 3
            // of 4 complete, ind is {1, 3}: handles 1 and 3 are released, statuses 0 and 1 filled,
            // and Fortran reads 2 and 4.
            int j = ind[i];
            if (j < 0 || j >= n) continue;
            ra.release(requests, j, m8);
            if (m8 && want) status_out(&ra.st[i], status_elem(statuses, i, true), true);
            if (m8) {
                put(elem(indices, i, true), true, j + 1);
            } else {
                ind[i] = j + 1;
            }
        }
    }
    k.f.end(ierr, rc);
}

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_waitsome(void *incount, void *requests, void *outcount,
                                                 void *indices, void *statuses, void *ierr) {
    complete_some(MPI_WAITSOME_CODE, QVMP_FENTRY(MPI_Waitsome), incount, requests, outcount, indices, statuses,
                  ierr);
}
QVMP_FNAMES_mpi_waitsome
