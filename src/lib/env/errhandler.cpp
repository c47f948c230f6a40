// Error-handler records and the MPI-1 routines over them: create and free
// (get and set are the communicator form's, comm_errhandler.cpp).  The
// communicator and window forms (comm_errhandler.cpp, win_errhandler.cpp)
// share the steps defined here.
//
// A record counts its holders: the handle the user got from a create or a
// get, and every object that holds it.  It goes away when the count falls to
// 0 or below, unless it is permanent (the predefined records).
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/handle_check.h"
#include "qvmp/handles.h"
#include "qvmp/mt.h"
#include "qvmp_codes.h"

#include <cstdint>

int qvmp_errhandler_new(qvmp_errhandler_fn fn, int kind, MPI_Errhandler *out) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!fn || !out) return QVMP_ERR_ARG_NULL;
    auto *eh = static_cast<qvmp_errhandler *>(QVMP_MALLOC(sizeof(qvmp_errhandler)));
    *out = eh;
    if (!eh) return QVMP_ERR_MALLOC;
    eh->fidx = -1;
    eh->refcount = 1;
    eh->kind = kind;
    eh->fn = fn;
    qvmp_handle_register(eh, QVMP_HANDLE_ERRHANDLER);
    return 0;
}

int qvmp_errhandler_get_from(qvmp_comm *obj, MPI_Errhandler *out) {
    if (!out) return QVMP_ERR_ARG_NULL;
    *out = obj->errhandler;
    if (*out) (*out)->refcount++;
    return 0;
}

int qvmp_errhandler_attach(qvmp_comm *obj, MPI_Errhandler eh, int kind) {
    if (!eh) return QVMP_ERR_ARG_NULL_ERRH;
    if (int bad = qvmp_check_errhandler(eh)) return bad;
    if (!(eh->kind & kind)) return QVMP_ERR_ERRHANDLER;
    // Take the new reference before dropping the old one, so that setting the
    // handler an object already holds never frees it in between.
    eh->refcount++;
    if (obj->errhandler) {
        MPI_Errhandler old = obj->errhandler;
        int rc = TMPI_Errhandler_free(&old);
        if (rc != 0) {
            eh->refcount--;
            return rc;
        }
    }
    obj->errhandler = eh;
    return 0;
}

void qvmp_errhandler_invoke(qvmp_comm *obj, int *code, bool lang_slot) {
    qvmp_errhandler *eh = obj->errhandler;
    if (!eh) return;
    const qvmp_errhandler_fn fn = eh->fn;
    const bool lang = lang_slot && (eh->kind & QVMP_EH_LANG);
    const bool fortran = !lang && (eh->kind & QVMP_EH_FORTRAN);
    void *handle = lang ? qvmp_comm_ext_get(qvmp_comm_ext_lang_idx, obj) : obj;
    // 8-byte cells for a Fortran handler: a program of either INTEGER width
    // reads its value
    int64_t fidx = obj->fidx, code8 = *code;
    // An application's handler runs as application code; the predefined
    // ones (the fatal one ends the process) keep the routine as it is.
    qvmp::mt::CallOut call((eh->kind & QVMP_EH_PREDEF) == 0);
    if (fortran) fn(&fidx, reinterpret_cast<int *>(&code8));
    else fn(&handle, code);
}

extern "C" int TMPI_Errhandler_create(MPI_Handler_function *function, MPI_Errhandler *errhandler) {
    qvmp::ImplFrame f(MPI_ERRHANDLER_CREATE_CODE);
    return f.leave(&qvmp_comm_world,
                   qvmp_errhandler_new(reinterpret_cast<qvmp_errhandler_fn>(function), QVMP_EH_COMM, errhandler));
}

// The one free of a handler record; it also serves every internal release
// (a freed communicator, the predefined objects at MPI_Finalize), which may
// drop a predefined record's count.  Only the user's own MPI_Errhandler_free
// of a permanent record is refused.
extern "C" int TMPI_Errhandler_free(MPI_Errhandler *errhandler) {
    qvmp::ImplFrame f(MPI_ERRHANDLER_FREE_CODE);
    if (qvmp_checkerr && qvmp_outside_init()) return f.leave(&qvmp_comm_world, QVMP_ERR_NOT_INIT);
    if (!errhandler) return f.leave(&qvmp_comm_world, QVMP_ERR_ARG_NULL);
    qvmp_errhandler *eh = *errhandler;
    if (int bad = qvmp_check_errhandler(eh)) return f.leave(&qvmp_comm_world, bad);
    if (qvmp_checkerr && (eh->kind & QVMP_EH_PERMANENT) &&
        qvmp_current_routine == MPI_ERRHANDLER_FREE_CODE)
        return f.leave(&qvmp_comm_world, QVMP_ERR_ARG);
    if (--eh->refcount <= 0) {
        if (eh->fidx >= 0) {
            qvmp_f2c_release(eh->fidx);
            eh->fidx = -1;
        }
        if (!(eh->kind & QVMP_EH_PERMANENT)) {
            qvmp_handle_forget(eh);
            QVMP_FREE(eh);
        }
    }
    *errhandler = nullptr;
    return f.leave(&qvmp_comm_world, 0);
}

