// Fortran bindings that create error handlers: the handler is marked as made
// by a Fortran binding, so the library calls it with the object's Fortran
// index and the error code, each an INTEGER cell.
#include "qvmp/errhandler.h"
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "fnames.h"

using namespace qvmp::fbind;

namespace {
using Create = int (*)(void *fn, MPI_Errhandler *out);

// Shared body of the three bindings: the frame may refuse the call first, then entry makes the
// record and put_object hands it to the caller.
void create(int code, Create entry, void *function, void *errhandler, void *ierr, bool check_out) {
    Frame f(code, true);
    if (f.refused) return f.refuse(ierr);
    // Tested before entry runs, so a refusal here leaves no new record behind.
    if (check_out && f.checking() && !fits(errhandler)) return f.end(ierr, QVMP_ERR_ARG);
    // Stays null when entry fails before writing it, as the create does for a null function.
    MPI_Errhandler eh = nullptr;
    int rc = entry(function, &eh);
    // Takes rc by address, so the result is tested again below before the record is touched.
    put_object(errhandler, &rc, eh, f.obj, f.m8);
    // Added with OR because attaching tests the object-kind bits already set;
    // qvmp_errhandler_invoke reads this bit to choose the Fortran arguments over the C handle.
    if (rc == 0) reinterpret_cast<qvmp_errhandler *>(eh)->kind |= QVMP_EH_FORTRAN;
    f.end(ierr, rc);
}

// This and the next two adapters give the C entries one signature, so create can take any of them.
int comm_entry(void *fn, MPI_Errhandler *out) {
    return call(MPI_COMM_CREATE_ERRHANDLER_CODE, QVMP_FENTRY(MPI_Comm_create_errhandler),
                reinterpret_cast<MPI_Comm_errhandler_fn *>(fn), out);
}
int old_entry(void *fn, MPI_Errhandler *out) {
    return call(MPI_ERRHANDLER_CREATE_CODE, QVMP_FENTRY(MPI_Errhandler_create),
                reinterpret_cast<MPI_Handler_function *>(fn), out);
}
int win_entry(void *fn, MPI_Errhandler *out) {
    return call(MPI_WIN_CREATE_ERRHANDLER_CODE, QVMP_FENTRY(MPI_Win_create_errhandler),
                reinterpret_cast<MPI_Win_errhandler_fn *>(fn), out);
}
} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_create_errhandler(void *function, void *errhandler,
                                                               void *ierr) {
    create(MPI_COMM_CREATE_ERRHANDLER_CODE, comm_entry, function, errhandler, ierr, false);
}
QVMP_FNAMES_mpi_comm_create_errhandler

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_errhandler_create(void *function, void *errhandler,
                                                          void *ierr) {
    create(MPI_ERRHANDLER_CREATE_CODE, old_entry, function, errhandler, ierr, false);
}
QVMP_FNAMES_mpi_errhandler_create

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_win_create_errhandler(void *function, void *errhandler,
                                                              void *ierr) {
    // Only the window form asks for the errhandler test in create.
    create(MPI_WIN_CREATE_ERRHANDLER_CODE, win_entry, function, errhandler, ierr, true);
}
QVMP_FNAMES_mpi_win_create_errhandler
