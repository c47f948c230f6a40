// MPI_Type_create_indexed_block: copies the displacements, then
// MPI_Type_create_indexed_blockL.
#include "qvmp/mt_arrays.h"

// Builds an indexed-block type from int displacements widened to long; a failed copy returns its
// code before newtype is handed on.
extern "C" int qvmp_mt_type_create_indexed_block(int token, int count, int blocklength,
                                                 const int *array_of_displacements,
                                                 MPI_Datatype oldtype, MPI_Datatype *newtype) {
    (void)token;
    qvmp::WideCopies w(__FILE__);
    long *disps;
    if (int rc = w.copy(count, __LINE__, {{array_of_displacements, &disps}})) return rc;
    // One blocklength serves every block and goes by value, so it needs no copy.
    return PMPI_Type_create_indexed_blockL(count, blocklength, disps, oldtype, newtype);
}
