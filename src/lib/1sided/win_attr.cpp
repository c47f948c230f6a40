// Attribute and keyval routines of windows.  A window's attributes live in the
// window's own slot pair; errors of set, get and delete go to the window.
#include "qvmp/handle_check.h"
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/comm.h"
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

// A deletion or a set holds a live window that is not being freed further
// out: a delete callback may free the window, whose record must outlive the
// callback.  Such a free does all its work but the release of the record and
// of the attributes still in deletion, which the end of the last hold does.
bool hold(qvmp_win *w) {
    if ((w->w_flags & QVMP_WIN_FREEING) || w->comm.ref_count <= 0) return false;
    w->w_holds++;
    w->comm.ref_count++;
    return true;
}

int unhold(qvmp_win *w) {
    if (--w->w_holds == 0 && (w->w_flags & QVMP_WIN_FREED)) {
        if (int rc = qvmp_attr_release_all(qvmp_attr_of(w))) {
            w->w_holds = 1;  // the record stays, with what it still holds
            return rc;
        }
    }
    return qvmp_comm_free(&w->comm);
}

// op (a set or a deletion) under a hold of the window, when it takes one.
template <typename Op> int holding(qvmp_win *w, Op op) {
    const bool held = hold(w);
    const int rc = op();
    const int released = held ? unhold(w) : 0;
    return rc ? rc : released;
}

} // namespace

const qvmp_attr_kind qvmp_attr_win_kind = {QVMP_KEY_WIN, QVMP_ERR_KEYVAL, nested_win_delete};

extern "C" {

int TMPI_Win_set_attr(MPI_Win win, int win_keyval, void *attribute_val) {
    qvmp::ImplFrame f(MPI_WIN_SET_ATTR_CODE);
    int rc = precheck(win);
    if (rc == 0)
        rc = holding(win, [&] {
            return qvmp_attr_set(qvmp_attr_win_kind, MPI_WIN_SET_ATTR_CODE, qvmp_attr_of(win), win_keyval,
                                 attribute_val);
        });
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
        rc = holding(win, [&] {
            return qvmp_attr_delete(qvmp_attr_win_kind, MPI_WIN_DELETE_ATTR_CODE, qvmp_attr_of(win),
                                    win_keyval);
        });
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

// Releases a window's attributes while the window is freed; those in
// deletion further out are left to it.
int qvmp_attr_free_win(qvmp_win *win) { return qvmp_attr_release_all(qvmp_attr_of(win)); }
