// User reduction operators: create in both count widths, free, and the
// commutativity query.  Errors go to the handler of MPI_COMM_WORLD.
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/f2c.h"
#include "qvmp/frame.h"
#include "qvmp/handle_check.h"
#include "qvmp/handles.h"
#include "qvmp/op.h"
#include "qvmp_codes.h"

extern "C" {

// Shared by both count widths; flags tells them apart later, since the function pointer is stored
// under one common type. On failure *op is left unwritten.
int qvmp_op_create(qvmp_op_fn function, MPI_Op *op, unsigned flags) {
    qvmp::ImplFrame f(MPI_OP_CREATE_CODE);
    // The lambda lets each early return pass through the single f.leave below, which gets the
    // error code and the world communicator.
    int rc = [&]() -> int {
        if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
        if (!op || !function) return QVMP_ERR_ARG_NULL;
        auto *rec = static_cast<qvmp_op *>(QVMP_MALLOC(sizeof(qvmp_op)));
        if (!rec) return QVMP_ERR_MALLOC;
        *rec = qvmp_op{-1, flags, function};
        // Paired with qvmp_handle_forget in TMPI_Op_free.
        qvmp_handle_register(rec, QVMP_HANDLE_OP);
        *op = rec;
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Op_create(MPI_User_function *function, int commute, MPI_Op *op) {
    return qvmp_op_create(reinterpret_cast<qvmp_op_fn>(function), op,
                          commute ? QVMP_OP_COMMUTE : 0u);
}

int TMPI_LONG_Op_create(MPI_User_functionL *function, int commute, MPI_Op *op) {
    // QVMP_OP_LONG records that the stored pointer really has the MPI_User_functionL signature;
    // without it the cast would lose that fact.
    return qvmp_op_create(reinterpret_cast<qvmp_op_fn>(function), op,
                          QVMP_OP_LONG | (commute ? QVMP_OP_COMMUTE : 0u));
}

int TMPI_Op_free(MPI_Op *op) {
    qvmp::ImplFrame f(MPI_OP_FREE_CODE);
    int rc = [&]() -> int {
        if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
        if (!op) return QVMP_ERR_ARG_NULL;
        // Validates the handle before its flags are read.
        if (int bad = qvmp_check_op(*op)) return bad;
        // a predefined record is static: refused whatever the checking setting
        if ((*op)->flags & QVMP_OP_PREDEF) return QVMP_ERR_OP;
        // A new record starts with fidx -1, so there is an index to release only if one was
        // assigned since creation.
        if ((*op)->fidx >= 0) qvmp_f2c_release((*op)->fidx);
        // Forgotten before the memory is freed, so the handle registry does not keep the address
        // of a released record.
        qvmp_handle_forget(*op);
        QVMP_FREE(*op);
        *op = MPI_OP_NULL;
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

// Reports exactly 1 or 0, whatever nonzero value was given as commute at creation.
int TMPI_Op_commutative(MPI_Op op, int *commute) {
    qvmp::ImplFrame f(MPI_OP_COMMUTATIVE_CODE);
    int rc = [&]() -> int {
        if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
        if (!commute) return QVMP_ERR_ARG_NULL;
        if (int bad = qvmp_check_op(op)) return bad;
        *commute = (op->flags & QVMP_OP_COMMUTE) ? 1 : 0;
        return 0;
    }();
    return f.leave(&qvmp_comm_world, rc);
}

} // extern "C"
