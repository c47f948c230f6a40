// The checks of a handle argument that names a record: the null handle, a
// live record of the kind, or a refusal.  A refused handle (freed, of another
// kind, or garbage) is never read.  They run whatever the checking setting.
// Each returns 0, the kind's null code or its invalid code; every caller is
// inside the library under its one-thread rule (the global lock at thread
// level 3), which the one-entry cache of the last live record of each kind
// relies on.  The predefined records are registered at MPI_Init and stay live.
#pragma once
#include "mpi.h"

extern "C" {
// 0, 133 (MPI_COMM_NULL) or 5.  A window's communicator image passes too: the
// library hands it to the communicator routines it shares.
int qvmp_check_comm(MPI_Comm comm);
// 0, 137 or 9.
int qvmp_check_op(MPI_Op op);
// 0, 152 or 24.
int qvmp_check_win(MPI_Win win);
// 0, 148 or 20.
int qvmp_check_info(MPI_Info info);
// 0, 1164 or 12.
int qvmp_check_errhandler(MPI_Errhandler errhandler);
// 0, 136 (MPI_GROUP_NULL) or 8.
int qvmp_check_group(MPI_Group group);
// True when comm names a live communicator or window record: the error road
// reports through its handler only then.
bool qvmp_comm_live(const qvmp_comm *comm);
}
