// Reduction operator records.  An MPI_Op is a pointer to a qvmp_op; the 13
// predefined records are exported (qvmp_max ... qvmp_replace) and never freed.
// Every reduction applies an operator through qvmp_op_apply, the one calling
// convention: (invec, inoutvec, address of the count, datatype argument),
// leaving invec[i] op inoutvec[i] in inoutvec[i].
#pragma once
#include "mpi.h"
#include "qvmp/startup/op_record.h"

typedef void qvmp_kernel_fn(void *invec, void *inoutvec, long *len, MPI_Datatype *datatype);

extern "C" {
// The reduction kernels of the predefined operators.
qvmp_kernel_fn qvmp_op_max, qvmp_op_min, qvmp_op_sum, qvmp_op_prod, qvmp_op_land, qvmp_op_lor,
    qvmp_op_lxor, qvmp_op_band, qvmp_op_bor, qvmp_op_bxor, qvmp_op_maxloc, qvmp_op_minloc,
    qvmp_op_replace;

// Makes a user operator with the flags given (0 or 1, plus QVMP_OP_LONG for the
// wide entry).  Returns 0, 399, 524 or 144.
int qvmp_op_create(qvmp_op_fn function, MPI_Op *op, unsigned flags);
// Writes the flags and kernels of the 13 predefined records.
int qvmp_init_predef_ops(void);
}

// Applies op to count elements of type.  Returns 0, or 2 when a function of
// the plain width is given a count that does not fit its int, or the code of
// giving the datatype a Fortran index.
int qvmp_op_apply(qvmp_op *op, void *invec, void *inoutvec, long count, MPI_Datatype type);
