// The communicator record and its flag bits: the data every layer reads of
// a communicator (context id, rank, size, the process table...).  It lives
// with the device, which reads it on every message, so that the device needs
// no header of the context subsystem; the life of a record (making,
// linking, freeing) stays there (qvmp/comm.h).
//
// Every communicator, user-made or internal, intra or inter, is one record
// reached through MPI_Comm.  A window record begins with a complete
// communicator record, so the error road finds a window's handler where it
// finds a communicator's.
//
// Ownership: a record holds one reference on group, remote_group and
// errhandler; procs and world_ranks are borrowed from group (intra) or
// remote_group (inter) and live as long as that group.  host_order,
// attr_slots, local_comm, ext, the collective scratch and name are owned.
#pragma once
#include "mpi.h"
#include "qvmp/coll/comm_ext.h"

struct qvmp_proc;
struct qvmp_group;
struct qvmp_attr_slot;
struct qvmp_errhandler; // the error handlers' record (qvmp/errhandler.h)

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

// The library-wide communicator list, newest first (null when empty): the
// context subsystem links and unlinks records, the device walks it.
extern "C" qvmp_comm *qvmp_comm_list;

// The communicator a communicator-building routine has under construction,
// null otherwise: those routines set it, the thread support saves and
// restores it across every release of the global lock, and the engine's
// peer table reads it.
extern "C" MPI_Comm qvmp_current_comm;
