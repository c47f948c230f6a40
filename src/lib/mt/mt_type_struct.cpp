// MPI_Type_struct: copies blocklengths when count > 0 (otherwise a null
// array passes), then MPI_Type_create_structL.
#include "qvmp/mt_arrays.h"

extern "C" int qvmp_mt_type_struct(int token, int count, const int *array_of_blocklengths,
                                   const MPI_Aint *array_of_displacements,
                                   const MPI_Datatype *array_of_types, MPI_Datatype *newtype) {
    (void)token;
    qvmp::WideCopies w(__FILE__);
    long *lens;
    if (int rc = w.copy(count, __LINE__, {{array_of_blocklengths, &lens}})) return rc;
    return PMPI_Type_create_structL(count, lens, array_of_displacements, array_of_types, newtype);
}
