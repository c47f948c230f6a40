// Membership references on process entries: every member slot of every group
// holds one reference on its process entry and one on the entry's world
// record, so that a world (and a connection to another job) stays while a
// group names one of its processes.
#include "qvmp/group.h"
#include "qvmp/startup/world.h"

extern "C" {

void qvmp_proc_group_hold(qvmp_proc *proc) {
    proc->refcount++;
    if (proc->world) proc->world->refcount++;
}

int qvmp_proc_group_release(qvmp_proc *proc) {
    // Waiting for the daemon-forwarded fragments of a last reference to
    // drain belongs to the daemon transport; nothing here sends.
    if (proc->refcount > 0) proc->refcount--;
    if (proc->world && proc->world->refcount > 0) proc->world->refcount--;
    return 0;
}

int qvmp_proc_identity(qvmp_proc *proc, int out[5]) {
    if (!proc || !proc->world) return -1;
    for (int i = 0; i < 4; i++) out[i] = proc->world->key[i];
    out[4] = proc->rank;
    return 0;
}

} // extern "C"
