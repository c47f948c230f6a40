// Fortran bindings of the port routines: port names go in stripped of
// blanks (and cut to 63 characters) and come back blank-padded to the
// CHARACTER variable's length.
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "fnames.h"

#include <cstring>

using namespace qvmp::fbind;

namespace {

// A port record holds a name of at most 63 characters and its NUL.
constexpr size_t kPortName = 64;

// A port name argument: stripped of blanks and cut to the longest name a
// port can have, in the caller's buffer.
void port_in(const char *s, size_t len, char (&buf)[kPortName]) {
    size_t n = 0;
    const char *p = qvmp_f2c_strip(s, len, &n);
    if (n > kPortName - 1) n = kPortName - 1;
    if (n) std::memcpy(buf, p, n);
    buf[n] = '\0';
}

// Accept and connect: the collective lock of the communicator (the C entries
// take none themselves); the name and the info are read at the root only.
template <class Entry>
void accept_or_connect(int code, int slot, const char *port, void *info, void *root, void *comm,
                       void *newcomm, void *ierr, size_t len, Entry entry) {
    Frame f(code, true);
    if (f.refused) return f.refuse(ierr);
    MPI_Comm c = handle<MPI_Comm>(comm, f.m8);
    f.obj = errobj_of(c);
    pthread_mutex_t *held = nullptr;
    if (int rc = qvmp_coll_enter(f.ef.token, c, slot, &held)) return f.end(ierr, rc);
    int rank = -1;
    if (c) (void)PMPI_Comm_rank(c, &rank);
    const bool at_root = full(root, f.m8) == rank;
    if (f.checking() && (!fits(root) || !fits(comm) || (at_root && !fits(info)))) {
        qvmp_coll_leave(held);
        return f.end(ierr, QVMP_ERR_ARG);
    }
    char name[kPortName];
    name[0] = '\0';
    if (at_root) port_in(port, len, name);
    MPI_Comm out = nullptr;
    int rc = call(code, entry, name, handle<MPI_Info>(info, f.m8), low(root), c, &out);
    put_object(newcomm, &rc, out, f.obj, f.m8);
    qvmp_coll_leave(held);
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
    int rc = call(MPI_OPEN_PORT_CODE, QVMP_FENTRY(MPI_Open_port), handle<MPI_Info>(info, f.m8), buf);
    if (rc == 0) rc = put_text(port_name, len, buf, static_cast<int>(strnlen(buf, MPI_MAX_PORT_NAME)));
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_open_port

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_close_port(const char *port_name, void *ierr, size_t len) {
    Frame f(MPI_CLOSE_PORT_CODE, true);
    if (f.refused) return f.refuse(ierr);
    char name[kPortName];
    port_in(port_name, len, name);
    f.end(ierr, call(MPI_CLOSE_PORT_CODE, QVMP_FENTRY(MPI_Close_port), name));
}
QVMP_FNAMES_mpi_close_port

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_accept(const char *port_name, void *info, void *root,
                                                    void *comm, void *newcomm, void *ierr,
                                                    size_t len) {
    accept_or_connect(MPI_COMM_ACCEPT_CODE, 30, port_name, info, root, comm, newcomm, ierr, len,
                      QVMP_FENTRY(MPI_Comm_accept));
}
QVMP_FNAMES_mpi_comm_accept

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_comm_connect(const char *port_name, void *info, void *root,
                                                     void *comm, void *newcomm, void *ierr,
                                                     size_t len) {
    accept_or_connect(MPI_COMM_CONNECT_CODE, 31, port_name, info, root, comm, newcomm, ierr, len,
                      QVMP_FENTRY(MPI_Comm_connect));
}
QVMP_FNAMES_mpi_comm_connect
