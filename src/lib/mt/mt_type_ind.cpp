// MPI_Type_indexed: copies blocklengths and displacements, then
// MPI_Type_indexedL.  A count of 0 or below copies nothing: the wide entry
// sees it and null arrays.
#include "qvmp/mt_arrays.h"

extern "C" int qvmp_mt_type_indexed(int token, int count, const int *array_of_blocklengths,
                                    const int *array_of_displacements, MPI_Datatype oldtype,
                                    MPI_Datatype *newtype) {
    (void)token;
    qvmp::WideCopies w(__FILE__);
    long *lens, *disps;
    if (int rc = w.copy(count, __LINE__,
                        {{array_of_blocklengths, &lens}, {array_of_displacements, &disps}}))
        return rc;
    return PMPI_Type_indexedL(count, lens, disps, oldtype, newtype);
}
