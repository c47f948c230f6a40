// The group record: the ordered set of processes behind a communicator, a
// window or a user's group handle.  Members are named by pointers to their
// process entries (qvmp_proc, owned by the process table); two members are the
// same process exactly when those pointers are equal.
//
// Each member slot holds one membership reference on its process entry (and,
// through it, on the entry's world record); qvmp_proc_group_hold and
// qvmp_proc_group_release take and drop it.
//
// Threads: no lock of its own; the global lock of the entry layer covers every
// routine, so two constructors never use one group's marks at once.
#pragma once
#include "mpi.h"

struct qvmp_proc;
struct qvmp_comm;

struct qvmp_group {
    int fidx;           // Fortran index, -1 until mapped
    int size;
    int rank;           // the caller's position, MPI_UNDEFINED when not a member
    int ref_count;
    int pow2_ceil;      // smallest power of two not below size (1 for 0)
    int pow2_floor;     // size when a power of two, else pow2_ceil / 2
    int permanent;      // 1 for the predefined groups
    qvmp_proc **procs;  // size entries, null when size is 0
    int *world_ranks;   // size entries, null when size is 0
    int *marks;         // constructors' scratch, kept once allocated
};

extern "C" {
qvmp_group *qvmp_creategroup(int n);
// Makes member i the i-th of the consecutive process entries beginning at
// first (the start-up world's table), with world rank i; returns rank.
int qvmp_group_fill(qvmp_group *group, qvmp_proc *first, int rank);
int qvmp_pow2_bounds(int n, int *upper, int *lower);
int qvmp_freegroup(qvmp_group *group);
int qvmp_groups_same(qvmp_comm *comm, qvmp_group *group, int *err);

// Membership references, kept by the process table: hold adds one to the
// entry's group-reference count and one to its world record's count; release
// drops both (draining a daemon-forwarded peer's fragments in flight first)
// and returns 0, or 16 when the progress engine fails meanwhile.
void qvmp_proc_group_hold(qvmp_proc *proc);
int qvmp_proc_group_release(qvmp_proc *proc);
// The five words that name a process across jobs: its world key and world
// rank.  Returns 0, or -1 when the process table cannot say.
int qvmp_proc_identity(qvmp_proc *proc, int out[5]);
// Called while a group is released: members of other jobs that no group
// refers to any longer are disconnected where the rules say so.
void qvmp_disconnect_group(qvmp_group *group);
}

// Adds member slot i of dst as a copy of member j of src, with its references.
void qvmp_group_add_member(qvmp_group *dst, int i, const qvmp_group *src, int j);
// The caller's own process entry: the one member of MPI_COMM_SELF's group,
// null before the predefined communicators exist.
qvmp_proc *qvmp_group_myproc(void);
