// MPI_Address and MPI_Get_address.  With Fortran interoperation (option i of
// MPI_FLAGS) an address is the distance from the Fortran MPI_BOTTOM cell.
#include "qvmp/f2c.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

#include <cstdint>

// qvmp_f_mpi_bottom (qvmp/f2c.h) holds the address of the Fortran MPI_BOTTOM
// cell once MPI_Init has set up the Fortran handles.

namespace {
int address_of(int code, const void *location, MPI_Aint *address) {
    qvmp::ImplFrame f(code);
    if (qvmp_checkerr && (qvmp_has_been_initialized == -1 || qvmp_has_been_initialized > 1))
        return f.leave(&qvmp_comm_world, QVMP_ERR_NOT_INIT);
    if (!address) return f.leave(&qvmp_comm_world, QVMP_ERR_ARG_NULL);
    auto loc = reinterpret_cast<intptr_t>(location);
    if (qvmp_flinteroperate) loc -= reinterpret_cast<intptr_t>(qvmp_f_mpi_bottom);
    *address = loc;
    return f.leave(&qvmp_comm_world, 0);
}
} // namespace

extern "C" int TMPI_Address(const void *location, MPI_Aint *address) {
    return address_of(MPI_ADDRESS_CODE, location, address);
}

extern "C" int TMPI_Get_address(const void *location, MPI_Aint *address) {
    return address_of(MPI_GET_ADDRESS_CODE, location, address);
}
