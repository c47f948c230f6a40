// Dynamic processes as start-up and shut-down see them: the parent
// intercommunicator of a spawned job and the release of connections to other
// jobs.
//
// MPI_Init calls qvmp_parent_connect(qvmp_mycwid) once, after the predefined
// communicators exist; a non-zero result is fatal ("Cannot initialize parent
// communicator").  MPI_Finalize calls qvmp_disconnect_worlds when more than
// one world record exists.  Both run on the thread of MPI_Init or
// MPI_Finalize.
#pragma once

struct qvmp_comm;

extern "C" {
// MPI_COMM_PARENT of a spawned job; null otherwise.  Freeing it clears it.
extern qvmp_comm *qvmp_comm_parent;

// Makes the job daemon's entry when the launcher offers a daemon service and,
// in a spawned job (cwid non-zero), connects to the parent.  0 or a code.
int qvmp_parent_connect(int cwid);
// Shuts down the connections to other jobs: nothing to do while the process
// knows only its own job.  0 or 16.
int qvmp_disconnect_worlds(void);
}
