// Small helpers shared by the argument checks of the implementation entries.
#pragma once
#include "qvmp/frame.h"
#include "qvmp/state.h"

// qvmp_outside_init (check 399) is defined once, in qvmp/frame.h.  The
// constructors run while MPI_Init itself builds the predefined objects.
