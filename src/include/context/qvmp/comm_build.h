// The communicator constructors' common steps: a new record from its parent,
// the set-up every new communicator gets before it is handed out, the local
// intracommunicator of an intercommunicator, break messages, the
// high-availability rebuilding of a communicator, and the description of a
// communicator's processes that two leaders exchange.
//
// Threads: no lock of its own; callers hold the global lock at thread level 3.
#pragma once
#include "qvmp/comm.h"

struct qvmp_group;
struct qvmp_proc;

extern "C" {
// Builds and attaches the local intracommunicator of an intercommunicator,
// with the given context id.
int qvmp_intracomm_create(qvmp_comm *intercomm, int cid);
// Posts a zero-byte break message to every other member; not waited for.
int qvmp_comm_break(qvmp_comm *comm);

// High availability: marks every communicator that holds the failed entry.
void qvmp_comm_mark_failed(qvmp_proc *proc);
// Returns a spare context id of comm (after a zero-byte ring), or 0 after
// gathering every member's map (128 bytes each) and counter.
int qvmp_ha_cid_gather(qvmp_comm *comm, int tag, unsigned char *maps, int *counters);
// The members that can still reach one another, as a group; 136 when this
// process is not in the agreed live group.
int qvmp_ha_livegroup(qvmp_comm *comm, qvmp_group **out);
int qvmp_ha_cid_pick(qvmp_comm *comm, qvmp_comm *newcomm, int cid, const unsigned char *maps,
                     const int *counters);
// Whether duplicating comm now is the rebuilding duplication: the mode asks
// for it, comm is an intracommunicator, and the routine in progress is
// MPI_Comm_dup or MPI_Finalize.
bool qvmp_ha_rebuilds(const qvmp_comm *comm);

// The description of a communicator's processes: three words (leader rank,
// member count, 0), then 18 words per member in rank order (world key,
// world size, world rank, port, host index, same-host key, local-copy key,
// node key, features, process id low and high, host address).
int qvmp_peerinfo_make(int leader, qvmp_comm *comm, void **buf, int *len);
// A group of count members from the member records of a description.
int qvmp_create_remote_group(int high, void *info, int rank, int sock, int leader, int count,
                             const int *records, qvmp_group **out);
}

namespace qvmp {

constexpr int kPeerHeaderBytes = 12;
constexpr int kPeerEntryWords = 18;
constexpr int kPeerEntryBytes = 4 * kPeerEntryWords;
// Largest member count a description may announce: its bytes must fit an int.
constexpr int kPeerMaxCount = (0x7fffffff - kPeerHeaderBytes) / kPeerEntryBytes;

// Checks a received description of len bytes before anything reads it: the
// length must be exactly the header plus the announced count of entries, the
// count at least 1, the leader within the count.  Returns 0 and the count,
// or 12.
int peerinfo_check(const void *buf, long len, int *count);

// The order of two processes by world key and world rank (five words,
// signed, the first difference deciding): negative, 0 or positive.
int ident_cmp(const int a[5], const int b[5]);

// A new record for a communicator made from parent (MPI_Comm_dup, create,
// split, merge, ...), initialised with the given flags; null and *rc set
// when it cannot be made.
qvmp_comm *comm_record_new(qvmp_comm *parent, int flags, int *rc);

// The set-up of a new communicator whose groups, rank, size, procs,
// world_ranks, cid and spares are set: link it, then its host order, its
// local intracommunicator (intercommunicators, with local_cid) or collective
// set-up, IP ring, predefined attributes when the outermost routine is
// user_code, node communicators and the algorithm library's hook.  Returns
// the first error.
int comm_setup(qvmp_comm *c, int local_cid, int user_code);

// Takes the context ids of an agreement: cids[0] the communicator's, with
// two cids[1] is returned as *local_cid, the rest become spares.
void comm_take_cids(qvmp_comm *c, const int *cids, int count, bool two, int *local_cid);

// Completes a record from comm_record_new: its local group and, when its
// flags hold QVMP_COMM_INTER, its remote group (both references pass to the
// record), the rank, size and processes they give, the context ids of the
// agreement (cids[1] the local intracommunicator's) and comm_setup for
// user_code.  *out is set on success; on failure the record is discarded.
int comm_complete(qvmp_comm *c, qvmp_group *local, qvmp_group *remote, const int *cids, int ncids,
                  int user_code, qvmp_comm **out);

// Gives back the ids of an agreement that made no communicator here.
void cids_release(const int *cids, int count);

// Releases a communicator that failed during its construction.
void comm_discard(qvmp_comm *c);

} // namespace qvmp
