// Small helpers shared by the argument checks of the implementation entries.
#pragma once
#include "qvmp/state.h"

// True when a call comes before MPI_Init or after MPI_Finalize (check 399).
// The constructors run while MPI_Init itself builds the predefined objects.
inline bool qvmp_outside_init() {
    return qvmp_has_been_initialized == -1 || qvmp_has_been_initialized > 1;
}
