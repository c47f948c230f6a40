// Fortran bindings of MPI_ALLOC_MEM and MPI_FREE_MEM.  BASEPTR is an INTEGER
// of address kind (8 bytes in both modes) that receives the block's address;
// MPI_FREE_MEM is given the memory itself, so its argument's address is the
// block's.  Both refuse arguments that do not lie on a 4-byte boundary.
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "fnames.h"

#include <cstdint>

using namespace qvmp::fbind;

namespace {

constexpr int kNotAligned = 1804;  // "Invalid argument: Not address-aligned"

bool aligned4(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_alloc_mem(void *size, void *info, void *baseptr,
                                                  void *ierr) {
    Frame f(MPI_ALLOC_MEM_CODE, true);
    if (f.refused) return f.refuse(ierr);
    if (f.checking() && !fits(info)) return f.end(ierr, QVMP_ERR_ARG);
    if (!aligned4(size) || !aligned4(baseptr)) return f.end(ierr, kNotAligned);
    int rc = call(MPI_ALLOC_MEM_CODE, QVMP_FENTRY(MPI_Alloc_mem), *static_cast<const MPI_Aint *>(size),
                  handle<MPI_Info>(info, f.m8), baseptr);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_alloc_mem

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_free_mem(void *base, void *ierr) {
    Frame f(MPI_FREE_MEM_CODE, true);
    if (f.refused) return f.refuse(ierr);
    if (!aligned4(base)) return f.end(ierr, kNotAligned);
    f.end(ierr, call(MPI_FREE_MEM_CODE, QVMP_FENTRY(MPI_Free_mem), base));
}
QVMP_FNAMES_mpi_free_mem
