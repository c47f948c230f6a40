// Fortran binding of MPI_TYPE_GET_CONTENTS: the returned datatypes become
// Fortran indexes (by the profiling name: the program made no such call), and
// in the 8-byte mode the integers come back widened.
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "fnames.h"

using namespace qvmp::fbind;

// The handles, and in the 8-byte mode the integers, pass through temporary arrays because the C
// routine writes its own handle type and plain ints. The addresses are written straight into the
// caller's array.
extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_type_get_contents(void *datatype, void *max_integers,
                                                          void *max_addresses, void *max_datatypes,
                                                          void *array_of_integers,
                                                          void *array_of_addresses,
                                                          void *array_of_datatypes, void *ierr) {
    Frame f(MPI_TYPE_GET_CONTENTS_CODE, true);
    if (f.refused) return f.refuse(ierr);
    const bool m8 = f.m8;
    // the datatype by the low word alone
    MPI_Datatype t = handle<MPI_Datatype>(datatype, false);
    if (f.checking() && (!fits(datatype) || !fits(max_integers) || !fits(max_addresses) ||
                         !fits(max_datatypes))) {
        return f.end(ierr, QVMP_ERR_ARG);
    }
    // Tested whether or not checking is on, but only when some addresses are asked for. The mask
    // wants a multiple of 4: an address ending in 4 passes, one ending in 2 gets 1804. Nothing is
    // allocated yet, so the return has nothing to free.
    if (full(max_addresses, m8) != 0 && (reinterpret_cast<uintptr_t>(array_of_addresses) & 3)) {
        return f.end(ierr, 1804); // "Invalid argument: Not address-aligned"
    }
    const int64_t ni = full(max_integers, m8), nd = full(max_datatypes, m8);
    MPI_Datatype *types = nd > 0 ? static_cast<MPI_Datatype *>(temp_alloc(sizeof(MPI_Datatype) * nd))
                                 : nullptr;
    // In the 4-byte mode this is the caller's own array, which is why each temp_free(ints) is
    // guarded by m8.
    int *ints = m8 ? (ni > 0 ? static_cast<int *>(temp_alloc(sizeof(int) * ni)) : nullptr)
                   : static_cast<int *>(array_of_integers);
    if ((nd > 0 && !types) || (m8 && ni > 0 && !ints)) {
        if (m8) temp_free(ints);
        temp_free(types);
        return f.end(ierr, QVMP_ERR_MALLOC);
    }
    int rc = call(MPI_TYPE_GET_CONTENTS_CODE, QVMP_FENTRY(MPI_Type_get_contents), t, low(max_integers),
                  low(max_addresses), low(max_datatypes), ints,
                  static_cast<MPI_Aint *>(array_of_addresses), types);
    if (rc == 0) {
        // only the envelope's counts were filled
        int eni = 0, ena = 0, end = 0, comb = 0;
        // Entries past the envelope's counts must not be converted. With room for 5 datatypes and
        // an envelope of 2, two handles are stored and the caller's other three elements stay as
        // they were. If the envelope call fails, none are stored.
        if (PMPI_Type_get_envelope(t, &eni, &ena, &end, &comb) != 0) end = 0;
        for (int64_t i = 0; i < nd && i < end; i++) {
            // The step follows the program's INTEGER width: element 2 lies at byte 16 in the
            // 8-byte mode, at byte 8 otherwise.
            put(static_cast<char *>(array_of_datatypes) + (m8 ? 8 : 4) * i, m8, PMPI_Type_c2f(types[i]));
        }
        if (m8) {
            for (int64_t i = 0; i < ni && i < eni; i++) static_cast<int64_t *>(array_of_integers)[i] = ints[i];
        }
    }
    if (m8) temp_free(ints);
    temp_free(types);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_type_get_contents
