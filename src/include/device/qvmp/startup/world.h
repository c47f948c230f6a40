// World records: every process this process knows lives in one, the start-up
// world first (made by qvmp_attach_commd from the control segment), then worlds met
// through spawning, connecting or accepting.  One entry stands outside every
// world: the daemon's entry (peer -4), made once by qvmp_create_mpidproc.
//
// The records are private to the process.  They are built during MPI_Init and
// changed later only under the global lock; nothing here locks.  Entries never
// move while their world exists.
#pragma once
#include "qvmp/startup/proc.h"

#include <cstdint>

struct qvmp_world {
    qvmp_proc *entries;    // follows the record in the same allocation
    qvmp_world *next, *prev;
    int32_t refcount;
    int32_t srccursor;     // wildcard-source polling resumes here
    int32_t watchcursor;   // TCP readiness window resumes here
    int32_t key[4];        // three words from the segment or a peer description, and the world id
    int32_t nprocs;
    int32_t nlive;
};

extern "C" {
// The list of known worlds: a sentinel (holding no entries) and a count.
extern qvmp_world qvmp_worlds;
extern int qvmp_nworlds;
// The daemon's entry, null until made.
extern qvmp_proc *qvmp_mpidproc;

void qvmp_worlds_init(void);
qvmp_world *qvmp_create_world(int32_t key0, int32_t key1, int32_t key2, int32_t key3, int nprocs);
qvmp_proc *qvmp_world_findproc(int32_t key0, int32_t key1, int32_t key2, int32_t key3, int nprocs,
                               int rank, int32_t pidlo, int32_t pidhi);
void qvmp_world_free(qvmp_world *w);
int qvmp_create_mpidproc(void);
}

// The first world of the list (the start-up world), or null.
inline qvmp_world *qvmp_world_first() {
    return qvmp_worlds.next && qvmp_worlds.next != &qvmp_worlds ? qvmp_worlds.next : nullptr;
}

// Fills entry p of the start-up world from its published record (the rank's
// identity, location, port, interconnect and feature bits).  sharing_none:
// sharing mode 2, every process its own shared-memory domain.
void qvmp_proc_fill(qvmp_proc *p, qvmp_world *w, const void *record, int nenv, bool sharing_none,
                    bool private_segments);
// Makes the daemon's entry from a host record (qvmp_create_mpidproc reads host
// record 0 of this host's control segment).
int qvmp_create_mpidproc_from(const void *hostrec);
