// The communicator record, its flag bits, the library-wide communicator list,
// the context-id map and the life of a record.
//
// Every communicator, user-made or internal, intra or inter, is one record
// reached through MPI_Comm; the two predefined ones are the exported static
// records qvmp_comm_world and qvmp_comm_self.  A window record begins with a
// complete communicator record, so the error road finds a window's handler
// where it finds a communicator's.
//
// Ownership: a record holds one reference on group, remote_group and
// errhandler; procs and world_ranks are borrowed from group (intra) or
// remote_group (inter) and live as long as that group.  host_order,
// attr_slots, local_comm, ext, the collective scratch and name are owned.
//
// Threads: no lock of its own.  At thread level 3 callers hold the global lock
// of the entry layer while they build, look up or free communicators.
#pragma once
#include "mpi.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/errhandler.h"

struct qvmp_proc;
struct qvmp_group;
struct qvmp_attr_slot;

// Flag bits of qvmp_comm::flags.
enum : int {
    QVMP_COMM_INTER = 0x1,
    QVMP_COMM_PERMANENT = 0x2, // MPI_COMM_WORLD, MPI_COMM_SELF
    QVMP_COMM_PARENT = 0x4,    // the parent intercommunicator of a spawned job
    QVMP_COMM_USER = 0x10,     // handed to the application by its constructor
    QVMP_COMM_FREEING = 0x20,
    QVMP_COMM_SIDE_LOW = 0x40,
    QVMP_COMM_SIDE_HIGH = 0x80,
    QVMP_COMM_FAILED = 0x100,
    QVMP_COMM_ALLSHM = 0x200,
    QVMP_COMM_HOSTORDER = 0x400,
    QVMP_COMM_BROKEN = 0x800,
    QVMP_COMM_CARTSUB = 0x1000, // made by MPI_Cart_sub
};

constexpr int QVMP_MAX_SPARE_CIDS = 6;

// The first four fields keep the order of the record's first form, which
// other code initialises as an aggregate; the others start out empty.
struct qvmp_comm {
    int fidx;                             // Fortran index, -1 until mapped
    int flags;
    qvmp_errhandler *errhandler;          // one reference held; null: fatal
    void **ext;                           // extension slot table (qvmp/coll/comm_ext.h)
    int spare_count = 0;                  // spare context ids held, 0 to 6
    int spare_cids[QVMP_MAX_SPARE_CIDS]{}; // a stack: index spare_count-1 goes first
    int cid = 0;                          // context id every envelope carries
    int ref_count = 0;
    int rank = 0;                         // the caller's rank in the local group
    int size = 0;                         // local size (intra), remote size (inter)
    qvmp_proc **procs = nullptr;          // borrowed from group or remote_group
    int *world_ranks = nullptr;           // borrowed likewise
    int *host_order = nullptr;            // ranks sorted by host, or null
    int host_index = 0;                   // own position in host_order, -1 unknown
    qvmp_group *group = nullptr;          // local group, one reference held
    qvmp_group *remote_group = nullptr;   // intercommunicators only
    int attr_count = 0;                   // attribute slots allocated
    qvmp_attr_slot *attr_slots = nullptr; // indexed by keyval, null until the first
    qvmp_comm *local_comm = nullptr;      // intercommunicators: the local intracomm
    MPI_Request *coll_requests = nullptr; // 2 per member, intracommunicators only
    MPI_Status *coll_statuses = nullptr;  // 2 per member, intracommunicators only
    char *name = nullptr;                 // 64-byte buffer, null when unnamed
    qvmp_comm *node_comm = nullptr;       // null, &qvmp_comm_self or owned
    qvmp_comm *leader_comm = nullptr;     // null, &qvmp_comm_self or owned
    qvmp_comm *prev = nullptr;            // communicator list, toward the head
    qvmp_comm *next = nullptr;
};

// The per-routine collective locks of a communicator (qvmp/mt.h) live in
// extension slot qvmp_comm_ext_mutex_idx: qvmp_comm_init gives every new
// record its block, and the slot destructor frees it with the record.

extern "C" {
// Head of the communicator list, newest first; null when empty.
extern qvmp_comm *qvmp_comm_list;

int qvmp_comm_init(qvmp_comm *comm, qvmp_comm *parent, int flags);
int qvmp_comm_makecoll(qvmp_comm *comm);
void qvmp_comm_link(qvmp_comm *comm);
void qvmp_comm_unlink(qvmp_comm *comm);
qvmp_comm *qvmp_cid2comm(int cid);
int qvmp_comm_free(qvmp_comm *comm);
int qvmp_comm_devfree(qvmp_comm *comm);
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
