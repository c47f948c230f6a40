// MPI_Type_create_hindexed: copies blocklengths, then
// MPI_Type_create_hindexedL.
#include "qvmp/mt_arrays.h"

// Builds an hindexed type from int block lengths widened to long, calling the L entry directly,
// without locked_call or the token.
extern "C" int qvmp_mt_type_create_hindexed(int token, int count, const int *array_of_blocklengths,
                                            const MPI_Aint *array_of_displacements,
                                            MPI_Datatype oldtype, MPI_Datatype *newtype) {
    (void)token;
    qvmp::WideCopies w(__FILE__);
    long *lens;
    if (int rc = w.copy(count, __LINE__, {{array_of_blocklengths, &lens}})) return rc;
    // The displacements are already MPI_Aint, so they pass through uncopied.
    return PMPI_Type_create_hindexedL(count, lens, array_of_displacements, oldtype, newtype);
}
