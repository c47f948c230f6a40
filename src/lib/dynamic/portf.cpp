// Fortran bindings of the port routines: port names go in stripped of
// blanks and come back blank-padded to the CHARACTER variable's length.
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "fnames.h"

#include <cstring>

using namespace qvmp::fb;

namespace {

char *port_in(const char *s, size_t len) {
    size_t n = 0;
    const char *p = qvmp_f2c_strip(s, len, &n);
    char *buf = static_cast<char *>(QVMP_MALLOC(n + 1));
    if (!buf) return nullptr;
    if (n) std::memcpy(buf, p, n);
    buf[n] = '\0';
    return buf;
}

template <class Entry>
void accept_or_connect(int code, const char *port, void *info, void *root, void *comm,
                       void *newcomm, void *ierr, size_t len, Entry entry) {
    Frame f(code, true);
    if (f.refused) return f.refuse(ierr);
    MPI_Comm c = handle<MPI_Comm>(comm, f.m8);
    f.obj = errobj_of(c);
    if (f.checking() && (!fits(info) || !fits(root) || !fits(comm))) return f.end(ierr, QVMP_ERR_ARG);
    char *p = port_in(port, len);
    if (!p) return f.end(ierr, QVMP_ERR_MALLOC);
    MPI_Comm out = nullptr;
    int rc = entry(p, handle<MPI_Info>(info, f.m8), low(root), c, &out);
    QVMP_FREE(p);
    put_object(newcomm, &rc, out, f.obj, f.m8);
    f.end(ierr, rc);
}

} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_open_port(void *info, char *port_name, void *ierr,
                                                  size_t len) {
    Frame f(MPI_OPEN_PORT_CODE, true);
    if (f.refused) return f.refuse(ierr);
    if (f.checking() && !fits(info)) return f.end(ierr, QVMP_ERR_ARG);
    char buf[MPI_MAX_PORT_NAME + 1];
    buf[0] = '\0';
    int rc = PMPI_Open_port(handle<MPI_Info>(info, f.m8), buf);
    if (rc == 0) rc = put_text(port_name, len, buf, static_cast<int>(strnlen(buf, MPI_MAX_PORT_NAME)));
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_open_port

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_close_port(const char *port_name, void *ierr, size_t len) {
    Frame f(MPI_CLOSE_PORT_CODE, true);
    if (f.refused) return f.refuse(ierr);
    char *p = port_in(port_name, len);
    if (!p) return f.end(ierr, QVMP_ERR_MALLOC);
    int rc = PMPI_Close_port(p);
    QVMP_FREE(p);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_close_port

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_accept(const char *port_name, void *info, void *root,
                                                    void *comm, void *newcomm, void *ierr,
                                                    size_t len) {
    accept_or_connect(MPI_COMM_ACCEPT_CODE, port_name, info, root, comm, newcomm, ierr, len,
                      PMPI_Comm_accept);
}
QVMP_FNAMES_mpi_comm_accept

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_connect(const char *port_name, void *info, void *root,
                                                     void *comm, void *newcomm, void *ierr,
                                                     size_t len) {
    accept_or_connect(MPI_COMM_CONNECT_CODE, port_name, info, root, comm, newcomm, ierr, len,
                      PMPI_Comm_connect);
}
QVMP_FNAMES_mpi_comm_connect
