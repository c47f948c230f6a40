// Communicator extension slots: a slot index is the same in every
// communicator of the process; each communicator holds a pointer-sized slot
// per index, with an optional destructor run when its slots are destroyed.
// Word 0 of a table holds its capacity.  No lock of its own: callers hold the
// global lock at thread level 3.
#pragma once

struct qvmp_comm;
typedef void (*qvmp_comm_ext_dtor)(void *value);

extern "C" {
// Slot indexes taken when first needed; -1 until then.
extern int qvmp_comm_ext_lang_idx;
extern int qvmp_comm_ext_ipring_offset;
extern int qvmp_comm_ext_mutex_idx;

void *qvmp_comm_ext_get(int index, qvmp_comm *comm);
int qvmp_comm_ext_set(int index, qvmp_comm *comm, void *value);
int qvmp_comm_ext_new(qvmp_comm *comm, qvmp_comm_ext_dtor dtor, int *index);
}

// Runs the registered destructors over a table and frees it.
void qvmp_comm_ext_destroy(void ***table);
// Frees the process's table of slot destructors once no communicator holds
// slots any more (the end of MPI_Finalize).
void qvmp_comm_ext_registry_free();
