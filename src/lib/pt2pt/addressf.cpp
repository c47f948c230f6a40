// Fortran bindings of MPI_ADDRESS and MPI_GET_ADDRESS: absolute addresses, as
// the C routines give without MPI_FLAGS option i, and 0 for the program's
// MPI_BOTTOM cell, which the buffer arguments take as address 0 (qvmp/fbind.h):
// MPI_BOTTOM plus an address is the location itself in either language.
#include "qvmp/fbind.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "fnames.h"

using namespace qvmp::fbind;

namespace {
// The plain address of location (0 for MPI_BOTTOM), whatever MPI_FLAGS
// option i says.
int plain_address(int code, Entry<int(const void *, MPI_Aint *)> entry, const void *location,
                  MPI_Aint *out) {
    int saved = qvmp_flinteroperate;
    qvmp_flinteroperate = 0;
    int rc = call(code, entry, buffer(location), out);
    qvmp_flinteroperate = saved;
    return rc;
}
} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_get_address(void *location, void *address, void *ierr) {
    Frame f(MPI_GET_ADDRESS_CODE, true);
    if (f.refused) return f.refuse(ierr);
    MPI_Aint a = 0;
    int rc = plain_address(MPI_GET_ADDRESS_CODE, QVMP_FENTRY(MPI_Get_address), location, &a);
    if (rc == 0) *static_cast<MPI_Aint *>(address) = a;
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_get_address

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_address(void *location, void *address, void *ierr) {
    Frame f(MPI_ADDRESS_CODE, true);
    if (f.refused) return f.refuse(ierr);
    MPI_Aint a = 0;
    int rc = plain_address(MPI_ADDRESS_CODE, QVMP_FENTRY(MPI_Address), location, &a);
    if (rc == 0) {
        // an address that a 4-byte INTEGER cannot hold is refused, never cut
        if (!f.m8 && a != static_cast<int>(a)) {
            rc = QVMP_ERR_ARG;
        } else {
            put(address, f.m8, a);
        }
    }
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_address
