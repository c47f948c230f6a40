// The window form of the error-handler routines.  A window record begins
// with a communicator record, whose handler field is the window's.
#include "qvmp/handle_check.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

namespace {
int win_checks(MPI_Win win) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    return qvmp_check_win(win);
}
} // namespace

extern "C" int TMPI_Win_create_errhandler(MPI_Win_errhandler_fn *function,
                                          MPI_Errhandler *errhandler) {
    qvmp::ImplFrame f(MPI_WIN_CREATE_ERRHANDLER_CODE);
    return f.leave(&qvmp_comm_world,
                   qvmp_errhandler_new(reinterpret_cast<qvmp_errhandler_fn>(function), QVMP_EH_WIN, errhandler));
}

extern "C" int TMPI_Win_get_errhandler(MPI_Win win, MPI_Errhandler *errhandler) {
    qvmp::ImplFrame f(MPI_WIN_GET_ERRHANDLER_CODE);
    int rc = win_checks(win);
    if (rc == 0) rc = qvmp_errhandler_get_from(qvmp_errobj(win), errhandler);
    return f.leave(qvmp_errobj(win), rc);
}

extern "C" int TMPI_Win_set_errhandler(MPI_Win win, MPI_Errhandler errhandler) {
    qvmp::ImplFrame f(MPI_WIN_SET_ERRHANDLER_CODE);
    int rc = win_checks(win);
    if (rc == 0) rc = qvmp_errhandler_attach(qvmp_errobj(win), errhandler, QVMP_EH_WIN);
    return f.leave(qvmp_errobj(win), rc);
}

// The window form never looks at the language-binding bit.
extern "C" int TMPI_Win_call_errhandler(MPI_Win win, int errorcode) {
    qvmp::ImplFrame f(MPI_WIN_CALL_ERRHANDLER_CODE);
    int rc = win_checks(win);
    if (rc == 0) qvmp_errhandler_invoke(qvmp_errobj(win), &errorcode, false);
    return f.leave(qvmp_errobj(win), rc);
}
