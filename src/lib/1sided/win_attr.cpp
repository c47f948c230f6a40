// Attribute and keyval routines of windows.  A window's attributes live in the
// window's own slot pair; errors of set, get and delete go to the window.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/frame.h"
#include "qvmp/win.h"
#include "qvmp_codes.h"

namespace {

int nested_win_delete(void *handle, int keyval) {
    return TMPI_Win_delete_attr(static_cast<MPI_Win>(handle), keyval);
}

int precheck(MPI_Win win) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    return qvmp_check_win(win);
}

qvmp_comm *errobj(MPI_Win win) { return win ? qvmp_errobj(win) : nullptr; }

} // namespace

const qvmp_attr_kind qvmp_attr_win_kind = {QVMP_KEY_WIN, QVMP_ERR_KEYVAL, nested_win_delete};

extern "C" {

int TMPI_Win_set_attr(MPI_Win win, int win_keyval, void *attribute_val) {
    qvmp::ImplFrame f(MPI_WIN_SET_ATTR_CODE);
    int rc = precheck(win);
    if (rc == 0)
        rc = qvmp_attr_set(qvmp_attr_win_kind, MPI_WIN_SET_ATTR_CODE, qvmp_attr_of(win),
                           win_keyval, attribute_val);
    return f.leave(errobj(win), rc);
}

int TMPI_Win_get_attr(MPI_Win win, int win_keyval, void *attribute_val, int *flag) {
    qvmp::ImplFrame f(MPI_WIN_GET_ATTR_CODE);
    int rc = precheck(win);
    if (rc == 0)
        rc = qvmp_attr_get(qvmp_attr_win_kind, qvmp_attr_of(win), win_keyval, attribute_val, flag);
    return f.leave(errobj(win), rc);
}

int TMPI_Win_delete_attr(MPI_Win win, int win_keyval) {
    qvmp::ImplFrame f(MPI_WIN_DELETE_ATTR_CODE);
    int rc = precheck(win);
    if (rc == 0)
        rc = qvmp_attr_delete(qvmp_attr_win_kind, MPI_WIN_DELETE_ATTR_CODE, qvmp_attr_of(win),
                              win_keyval);
    return f.leave(errobj(win), rc);
}

int TMPI_Win_create_keyval(MPI_Win_copy_attr_function *win_copy_attr_fn,
                           MPI_Win_delete_attr_function *win_delete_attr_fn, int *win_keyval,
                           void *extra_state) {
    qvmp::ImplFrame f(MPI_WIN_CREATE_KEYVAL_CODE);
    int rc = (qvmp_checkerr && qvmp_outside_init())
                 ? QVMP_ERR_NOT_INIT
                 : qvmp_attr_create_keyval(qvmp_attr_win_kind,
                                           reinterpret_cast<qvmp_attr_fn>(win_copy_attr_fn),
                                           reinterpret_cast<qvmp_attr_fn>(win_delete_attr_fn),
                                           win_keyval, extra_state);
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Win_free_keyval(int *win_keyval) {
    qvmp::ImplFrame f(MPI_WIN_FREE_KEYVAL_CODE);
    int rc = (qvmp_checkerr && qvmp_outside_init())
                 ? QVMP_ERR_NOT_INIT
                 : qvmp_attr_free_keyval(qvmp_attr_win_kind, MPI_WIN_FREE_KEYVAL_CODE, win_keyval);
    return f.leave(&qvmp_comm_world, rc);
}

} // extern "C"

// Deletes a window's attributes in ascending keyval order and frees its slot
// array; the window code calls it while freeing a window.  Returns 0 or the
// first failure, leaving the remaining attributes in place.
int qvmp_attr_free_win(qvmp_win *win) {
    for (int k = 0; k < win->attr_count; k++) {
        if (!win->attr_slots || !(win->attr_slots[k].flags & QVMP_ATTR_SET)) continue;
        if (int rc = TMPI_Win_delete_attr(win, k)) return rc;
    }
    QVMP_FREE(win->attr_slots);
    win->attr_slots = nullptr;
    win->attr_count = 0;
    return 0;
}
