// The library-wide communicator list, the context-id map and the life of a
// communicator record (the record itself and its flag bits are the device's:
// qvmp/startup/comm_record.h).
//
// The two predefined communicators are the exported static records
// qvmp_comm_world and qvmp_comm_self.
//
// Threads: no lock of its own.  At thread level 3 callers hold the global lock
// of the entry layer while they build, look up or free communicators.
#pragma once
#include "mpi.h"
#include "qvmp/errhandler.h"
#include "qvmp/startup/comm_record.h"

// The per-routine collective locks of a communicator (qvmp/mt.h) live in
// extension slot qvmp_comm_ext_mutex_idx: qvmp_comm_init gives every new
// record its block, and the slot destructor frees it with the record.

extern "C" {
int qvmp_comm_init(qvmp_comm *comm, qvmp_comm *parent, int flags);
int qvmp_comm_makecoll(qvmp_comm *comm);
void qvmp_comm_link(qvmp_comm *comm);
void qvmp_comm_unlink(qvmp_comm *comm);
qvmp_comm *qvmp_cid2comm(int cid);
int qvmp_comm_free(qvmp_comm *comm);
int qvmp_comm_devfree(qvmp_comm *comm);
// A release of a communicator the library made for itself that meets the
// other members first (a barrier, or for an intercommunicator a handshake
// through the two ranks 0), so that none frees it while another still uses
// it; otherwise as MPI_Comm_free, which is local.
int qvmp_comm_free_synced(MPI_Comm *comm);
// Puts MPI_UNIVERSE_SIZE, MPI_APPNUM and MPI_LASTUSEDCODE on MPI_COMM_WORLD.
int qvmp_comm_world_attrs(int universe_size, int appnum);
}

// The context-id map: ids 0 to 1023 tracked per process, one bit each (set:
// in use); ids from 1024 on come from an agreed counter.
constexpr int QVMP_CID_MAP_BITS = 1024;
extern "C" {
extern unsigned qvmp_cid_map[QVMP_CID_MAP_BITS / 32];
extern int qvmp_cid_next;
}
void qvmp_cid_reset(void);        // clears the map, counter back to 1024
void qvmp_cid_mark(int cid);      // ids outside the map are ignored
void qvmp_cid_unmark(int cid);
bool qvmp_cid_inuse(int cid);

// What MPI_Init knows of the job when it fills the predefined communicators.
struct qvmp_predef_job {
    int world_size;              // processes of this job
    qvmp_proc *entries;          // their consecutive process entries, in world-rank order
    int myrank;                  // this process's world rank
    int universe_size;           // from the job's control record, at least 1
    int appnum;                  // likewise, not -1
};

// Fills qvmp_group_empty, MPI_COMM_WORLD and MPI_COMM_SELF in place (see the
// communicator start-up of MPI_Init).  Returns 0, -1 after a printed failure,
// or the code of a failing slot call.
int qvmp_init_predef_comms(const qvmp_predef_job *job);
// MPI_Finalize's release of what the two predefined records hold: their
// attributes (descending keyval order), groups, names, collective state and
// extension tables; the records stay.  Returns 0 or the first failure.
int qvmp_finalize_predef_comms(void);

extern "C" {
// High-availability break messages: clears QVMP_COMM_BROKEN on comm and posts
// a zero-byte break message (free when done) to every other member, in rank
// order; returns the code of the last post, 0 when there is none.
int qvmp_comm_break(qvmp_comm *comm);
// The internal entry whose routine name is "MPI Break Mesg" (no exported
// name): qvmp_comm_break inside the entry frame, its result ignored; 0.
int qvmp_break_mesg(MPI_Comm comm);
}

// Services that the life of a communicator uses from other subsystems.
extern "C" {
// The point-to-point fast path remembers its last communicator; a released
// record must not stay remembered.
void qvmp_lastpeer_forget(qvmp_comm *comm);
// Collective set-up of an intracommunicator (topology in extension slot 1)
// and its release, which also destroys the extension table.
int qvmp_collinit(qvmp_comm *comm);
int qvmp_collfree(qvmp_comm *comm);
// Drops the stored unexpected messages of a context id.
void qvmp_bufcidnuke(int cid);
// Host order, the IP ring and the per-communicator predefined attributes
// (qvmp/comm_setup.h).
int qvmp_comm_locality(qvmp_comm *comm);
int qvmp_comm_ipring_create(qvmp_comm *comm, struct qvmp_ipring **ring);
int qvmp_pdefcommattr_attach(qvmp_comm *comm);
// Tells the collective-algorithm library that a communicator was created
// (phase 1) or is being freed (phase 3).
int qvmp_libalgo_algo_inits(qvmp_comm *comm, int phase);
}
