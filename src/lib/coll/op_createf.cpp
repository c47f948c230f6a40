// Fortran bindings of MPI_OP_CREATE and its wide form: the new operator is
// mapped at once and marked as a Fortran subroutine, which the reductions then
// call with Fortran arguments.
#include "qvmp/fbind.h"
#include "qvmp/errors.h"
#include "qvmp/op.h"
#include "fnames.h"

using namespace qvmp::fbind;

namespace {
void op_create(void *function, void *commute, void *op, void *ierr, bool wide) {
    Frame f(MPI_OP_CREATE_CODE, true);
    if (f.refused) return f.refuse(ierr);
    if (f.checking() && !fits(commute)) return f.end(ierr, QVMP_ERR_ARG);
    MPI_Op c = nullptr;
    int flag = logical_in(commute) ? 1 : 0;
    int rc = wide ? call(MPI_OP_CREATE_CODE, QVMP_FENTRY(MPI_Op_createL),
                       reinterpret_cast<MPI_User_functionL *>(function), flag, &c)
                  : call(MPI_OP_CREATE_CODE, QVMP_FENTRY(MPI_Op_create),
                       reinterpret_cast<MPI_User_function *>(function), flag, &c);
    put_object(op, &rc, c, f.obj, f.m8);
    if (rc == 0) reinterpret_cast<qvmp_op *>(c)->flags |= QVMP_OP_FORTRAN;
    f.end(ierr, rc);
}
} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_op_create(void *function, void *commute, void *op,
                                                  void *ierr) {
    op_create(function, commute, op, ierr, false);
}
QVMP_FNAMES_mpi_op_create

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_op_createl(void *function, void *commute, void *op,
                                                   void *ierr) {
    op_create(function, commute, op, ierr, true);
}
QVMP_FNAMES_mpi_op_createl
