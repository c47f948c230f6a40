// Fortran bindings that name communicators, datatypes and windows.  A name
// read goes to a blank-padded CHARACTER variable (527 when it does not fit); a
// name set is taken whole, blanks included.
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "fnames.h"

#include <cstring>

using namespace qvmp::fbind;

namespace {

// H is the C handle type and entry the C routine to run. The C routine writes into a temporary
// buffer, whose text then goes to the caller's variable. own_errobj makes the object itself the
// frame's error object; check_len adds resultlen to the argument check.
template <class H, class Get>
void get_name(int code, void *handle, char *name, void *resultlen, void *ierr, size_t len,
              bool own_errobj, bool check_len, Get entry) {
    Frame f(code, true);
    if (f.refused) return f.refuse(ierr);
    H h = qvmp::fbind::handle<H>(handle, f.m8);
    if (own_errobj) f.obj = errobj_of(h);
    if (f.checking() && (!fits(handle) || (check_len && !fits(resultlen)))) {
        return f.end(ierr, QVMP_ERR_ARG);
    }
    char *buf = static_cast<char *>(QVMP_MALLOC(MPI_MAX_OBJECT_NAME));
    if (!buf) return f.end(ierr, QVMP_ERR_MALLOC);
    int n = 0;
    int rc = call(code, entry, h, buf, &n);
    // The length is stored before the text is copied, so a name of 10 characters read into a
    // CHARACTER of 4 still reports 10 alongside the error from put_text.
    put(resultlen, f.m8, n);
    if (rc == 0) rc = put_text(name, len, buf, n);
    QVMP_FREE(buf);
    f.end(ierr, rc);
}

// Fortran passes the name without a terminating NUL but with its length, so a terminated copy is
// made for the C routine and freed once that returns.
template <class H, class Set>
void set_name(int code, void *handle, const char *name, void *ierr, size_t len, bool own_errobj,
              Set entry) {
    Frame f(code, true);
    if (f.refused) return f.refuse(ierr);
    H h = qvmp::fbind::handle<H>(handle, f.m8);
    if (own_errobj) f.obj = errobj_of(h);
    if (f.checking() && !fits(handle)) return f.end(ierr, QVMP_ERR_ARG);
    // One byte more than the text leaves room for the NUL; a name of length 0 still gets a
    // one-byte buffer and arrives as an empty string.
    char *buf = static_cast<char *>(QVMP_MALLOC(len + 1));
    if (!buf) return f.end(ierr, QVMP_ERR_MALLOC);
    std::memcpy(buf, name, len);
    buf[len] = '\0';
    int rc = call(code, entry, h, buf);
    QVMP_FREE(buf);
    f.end(ierr, rc);
}

} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_get_name(void *comm, char *name, void *resultlen,
                                                      void *ierr, size_t len) {
    get_name<MPI_Comm>(MPI_COMM_GET_NAME_CODE, comm, name, resultlen, ierr, len, true, false,
                       QVMP_FENTRY(MPI_Comm_get_name));
}
QVMP_FNAMES_mpi_comm_get_name

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_type_get_name(void *type, char *name, void *resultlen,
                                                      void *ierr, size_t len) {
    // A datatype carries no error handler, so own_errobj is false and the frame keeps the error
    // object it started with.
    get_name<MPI_Datatype>(MPI_TYPE_GET_NAME_CODE, type, name, resultlen, ierr, len, false, false,
                           QVMP_FENTRY(MPI_Type_get_name));
}
QVMP_FNAMES_mpi_type_get_name

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_win_get_name(void *win, char *name, void *resultlen,
                                                     void *ierr, size_t len) {
    // Of the readers here, this one alone asks for the resultlen check.
    get_name<MPI_Win>(MPI_WIN_GET_NAME_CODE, win, name, resultlen, ierr, len, true, true,
                      QVMP_FENTRY(MPI_Win_get_name));
}
QVMP_FNAMES_mpi_win_get_name

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_set_name(void *comm, const char *name, void *ierr,
                                                      size_t len) {
    set_name<MPI_Comm>(MPI_COMM_SET_NAME_CODE, comm, name, ierr, len, true,
                       QVMP_FENTRY(MPI_Comm_set_name));
}
QVMP_FNAMES_mpi_comm_set_name

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_type_set_name(void *type, const char *name, void *ierr,
                                                      size_t len) {
    // As in the reader, the datatype is not made the error object.
    set_name<MPI_Datatype>(MPI_TYPE_SET_NAME_CODE, type, name, ierr, len, false,
                           QVMP_FENTRY(MPI_Type_set_name));
}
QVMP_FNAMES_mpi_type_set_name

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_win_set_name(void *win, const char *name, void *ierr,
                                                     size_t len) {
    set_name<MPI_Win>(MPI_WIN_SET_NAME_CODE, win, name, ierr, len, true,
                      QVMP_FENTRY(MPI_Win_set_name));
}
QVMP_FNAMES_mpi_win_set_name
