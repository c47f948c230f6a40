// The built-in collective algorithms over the collective topology of a
// communicator (qvmp/coll/colltopo.h): the scratch-buffer pool, the fan steps
// that move signals and data up and down the local, node and host trees,
// the shared-memory alltoall, the hierarchical reduce and the ring
// reductions, the hierarchical broadcast and the gather, scatter and
// allgather helpers, and the client-master helpers.
//
// Shared-memory protocol: between members of one host a signal is a store of
// the record's seq into a member's flag word; the writer finishes its data in
// its own 64 KB collective area, issues a full memory barrier and then stores
// the flag; the reader waits for the value and then reads.  Sizes read from
// another process's area are checked against the area before they are used.
// Between hosts (and for members without flag blocks) the same trees carry
// point-to-point messages tagged with the routine in progress.  Every member
// of a host must run the same sequence of fan steps on a communicator, since
// each step advances seq on every member.
//
// Waits on flag words spin for the spin period (times the communicator's
// dimension) and then yield the processor; a process that does not spin
// (oversubscribed, or MPI_FLAGS y0) yields at once.  At thread level 3 a wait
// gives the global lock up between polls.
//
// Errors: every function returns 0 or an error code of the layers it calls;
// 144 for an allocation failure, 16 for an internal inconsistency (a missing
// topology record, a size from another process outside its area).
//
// Threads: no locks of their own; the collective entries hold the global lock
// and the communicator's collective lock (thread level 3).  The pool and the
// gather counter are module-wide state relying on that lock.
#pragma once
#include "mpi.h"

#include <cstddef>

// ---- scratch-buffer pool ------------------------------------------------

// A pool slot's descriptor; the failure descriptor has no buffer, slot -1
// and error 144.
struct qvmp_membuf {
    void *buffer;
    int slot;
    int error;
};
constexpr int QVMP_MEMBUF_SLOTS = 6;
// Buffers above this many bytes are freed on release; smaller ones are kept.
constexpr size_t QVMP_MEMBUF_KEEP = 1048576;

extern "C" {
// Borrows the first free slot, grown to at least bytes.  Never null: on
// failure the failure descriptor, which must still be released.
qvmp_membuf *qvmp_membuf_get(size_t bytes);
// Gives a slot back (a null or failure descriptor is ignored).  Returns 0.
int qvmp_membuf_release(qvmp_membuf *buf);
// Frees every pooled buffer (MPI_Finalize).  Returns 0.
int qvmp_membuf_freeall(void);
}

// The scratch buffer of one collective call: a pool slot while one is free,
// else a buffer of the call's own, since at thread level 3 the threads of a
// process may be in more collectives at once than the pool has slots.  Given
// back on every way out.
class qvmp_scratch {
  public:
    qvmp_scratch() = default;
    qvmp_scratch(const qvmp_scratch &) = delete;
    qvmp_scratch &operator=(const qvmp_scratch &) = delete;
    ~qvmp_scratch();
    // Takes at least bytes; 0, or 144 when no memory is left.
    int take(size_t bytes);
    void *buffer() const { return buffer_; }

  private:
    qvmp_membuf *slot_ = nullptr;
    void *buffer_ = nullptr;
};

// ---- fan steps ----------------------------------------------------------

// Levels of the current layout, and the flat tree over all ranks (root 0).
enum : int { QVMP_LEVEL_LOCAL = 0, QVMP_LEVEL_NODE = 1, QVMP_LEVEL_HOST = 2, QVMP_LEVEL_FLAT = 3 };
// Contributions of at most this many bytes travel through the shared areas.
constexpr long QVMP_SHM_LIMIT = 65536;

extern "C" {
// One level of fan-in (levels 0 to 2): the caller's subtree has arrived.
int qvmp_fanin_sync(MPI_Comm comm, int level, int column);
// One level of fan-out (levels 0 to 3): "go", and with use_flags 0 the buffer
// by message to every child; with use_flags non-zero the children on the
// caller's host only get a flag (their data is in shared memory).
int qvmp_fanout_sync(MPI_Comm comm, int level, int column, void *buffer, long count,
                     MPI_Datatype type, int use_flags);
// One level of reducing fan-in (levels 0 to 3): combines the subtree's
// contributions into *ptmp (the accumulator; *phave non-zero once it holds
// the caller's partial result) and hands it to the parent.  bytes is the
// packed size of count items; *pbuf is a scratch buffer of one contribution.
// Pass the own collective area as accumulator to reduce in shared memory.
// May swap *pbuf and *ptmp.  Returns 16 without a topology record.
int qvmp_fanin_reduce(MPI_Comm comm, int level, MPI_Datatype type, long count, long bytes,
                      MPI_Op op, const void *sendbuf, void **pbuf, void **ptmp, int *phave);
// Broadcast down one level (0 to 2) of the current layout by messages.
int qvmp_fanout_bcast(MPI_Comm comm, int level, void *buffer, long count, MPI_Datatype type);
// Message-only fans over the three levels of root's layout, with the tag
// given (the lockdown token's barrier).
int qvmp_fanin_all(int root, MPI_Comm comm, int tag);
int qvmp_fanout_all(void *buffer, long count, MPI_Datatype type, int root, MPI_Comm comm,
                    int tag);
// Barrier of zero-length messages over the three levels; an
// intercommunicator's ranks 0 exchange a message between fan-in and fan-out.
int qvmp_fan_barrier(MPI_Comm comm, int tag);
}

// ---- shared-memory alltoall ---------------------------------------------

extern "C" {
// Alltoall (vflag 0: counts point at one count, blocks at j * count *
// extent) and Alltoallv (vflag 1: count and displacement arrays in items).
// Blocks within a host travel through the collective areas, small blocks
// between hosts are aggregated per host pair by the hosts' lowest ranks, and
// large blocks go by windowed persistent requests.  MPI_IN_PLACE goes to
// the point-to-point in-place form.  Needs a topology record.
int qvmp_alltoall_smp(const void *sendbuf, const long *sendcounts, const long *sdispls,
                      MPI_Datatype sendtype, void *recvbuf, const long *recvcounts,
                      const long *rdispls, MPI_Datatype recvtype, MPI_Comm comm, int vflag);
// The aggregator's exchange of the small blocks between hosts.
int qvmp_alltoall_hostagg(MPI_Comm comm, const void *sendbuf, const long *sendcounts,
                          const long *sdispls, MPI_Datatype sendtype, void *recvbuf,
                          const long *recvcounts, const long *rdispls, MPI_Datatype recvtype,
                          int tag, int vflag);
// Alltoallw as a ring of exchanges (displacements in bytes); MPI_IN_PLACE
// goes to qvmp_alltoallw_inplace.
int qvmp_alltoallw_ring(const void *sendbuf, const long *sendcounts, const long *sdispls,
                        const MPI_Datatype *sendtypes, void *recvbuf, const long *recvcounts,
                        const long *rdispls, const MPI_Datatype *recvtypes, MPI_Comm comm);
// In-place alltoallw: pairwise exchanges with left and right neighbours
// through four staging regions.  32 when they cannot be allocated.
int qvmp_alltoallw_inplace(MPI_Comm comm, void *buffer, const long *counts, const long *displs,
                           const MPI_Datatype *types);
}

// ---- reductions ---------------------------------------------------------

extern "C" {
// Hierarchical reduce to root through the shared areas and the three-level
// trees (commutative op); a non-commutative op reduces along the flat tree
// in rank order to rank 0, which hands the result to root.  A member other
// than root returns once it has handed its part up: the next writer of its
// flag word or area waits for its parent to have read them (hand_up).
int qvmp_reduce_hier(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type,
                     MPI_Op op, int root, MPI_Comm comm);
// The allreduce of a few bytes on one node through the members' flag blocks
// (commutative op, predefined contiguous type): *done 0 when it does not
// apply, which every member judges alike.
int qvmp_allreduce_lines(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type,
                         MPI_Op op, MPI_Comm comm, int *done);
// The reduce of a few bytes on the same road: the members but the root
// leave their contribution in their slot and return; the root folds.
int qvmp_reduce_lines(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type, MPI_Op op,
                      int root, MPI_Comm comm, int *done);
// The allreduce of a few bytes where the ranks share processors, all on one
// host: the last member to arrive folds every contribution and publishes the
// result, for which each other member waits once.  Any op and predefined
// contiguous type; *done 0 when it does not apply, which every member judges
// alike.
int qvmp_allreduce_counted(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type,
                           MPI_Op op, MPI_Comm comm, int *done);
// The barrier of the same road: every member adds its arrival, and each but
// the last waits once, for the last one's publication.  *done 0 when it does
// not apply (processors not shared, members on other hosts or jobs, an
// intercommunicator), which every member judges alike.
int qvmp_barrier_counted(MPI_Comm comm, int *done);
// Ring reduce-scatter: recvbuf gets the caller's block (recvcounts[rank]
// items) reduced over all members.  Messages are tagged with block indexes.
int qvmp_reduce_scatter_ring(const void *sendbuf, void *recvbuf, const long *recvcounts,
                             MPI_Datatype type, MPI_Op op, MPI_Comm comm);
int qvmp_reduce_scatter_block_ring(const void *sendbuf, void *recvbuf, long recvcount,
                                   MPI_Datatype type, MPI_Op op, MPI_Comm comm);
// Long-message reduce and allreduce: the ring reduce-scatter over the block
// split (c / n items per member, the rest to the last), then a gather to
// root or an allgather(v).
int qvmp_reduce_ring(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type,
                     MPI_Op op, int root, MPI_Comm comm);
int qvmp_allreduce_ring(const void *sendbuf, void *recvbuf, long count, MPI_Datatype type,
                        MPI_Op op, MPI_Comm comm);
}

// ---- broadcast, gather, scatter, allgather ------------------------------

extern "C" {
// Hierarchical broadcast: small messages (packed size at most 64 KB and at
// most the single-copy threshold) go through the leaders' collective areas
// within a host, larger ones by message down the trees.  On one host of at
// most 16 members, small messages that fit half an area are posted instead:
// the root leaves them in its flag block or its area and returns, and the
// readers copy them without acknowledging within the call (claim_area in
// qvmp/coll_shm_util.h).  Needs a topology record.
int qvmp_bcast_hier(void *buffer, long count, MPI_Datatype type, int root, MPI_Comm comm);
// After a barrier, or at the root of a reduce, on comm: every member has
// entered it, so the posted broadcasts before it have all been read, and a
// root writes its slots and area again without reading the others' counts.
void qvmp_bcast_met(MPI_Comm comm);
// Scatter of equal blocks through the root's area.  The caller makes sure
// every member shares memory with root; a send that does not fit the area
// (n times the packed block) falls back to qvmp_scatter_linear.
int qvmp_scatter_block_shm(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                           void *recvbuf, long recvcount, MPI_Datatype recvtype, int root,
                           MPI_Comm comm);
// Block addressing of the four helpers below: with displs, block j has
// counts[j] items at displs[j] * extent; with displs null every block has
// counts[0] items at j * counts[0] * extent.  MPI_IN_PLACE as send buffer (as
// receive buffer in the scatter) skips the caller's own copy.
int qvmp_allgather_ring(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                        void *recvbuf, const long *recvcounts, const long *displs,
                        MPI_Datatype recvtype, MPI_Comm comm);
int qvmp_allgather_direct(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                          void *recvbuf, const long *recvcounts, const long *displs,
                          MPI_Datatype recvtype, MPI_Comm comm);
int qvmp_gather_linear(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                       void *recvbuf, const long *recvcounts, const long *displs,
                       MPI_Datatype recvtype, int root, MPI_Comm comm);
int qvmp_scatter_linear(const void *sendbuf, const long *sendcounts, const long *displs,
                        MPI_Datatype sendtype, void *recvbuf, long recvcount,
                        MPI_Datatype recvtype, int root, MPI_Comm comm);
}

// ---- client-master helpers ----------------------------------------------
//
// Ranks of a communicator grouped by the client id of their processes; a
// client's master is its lowest rank.  A job has a single client, so rank 0
// is the only master.  A rank outside the communicator prints a line naming
// it and gives 0 (is_master, are_local) or -1.
namespace qvmp {
int is_master(int rank, MPI_Comm comm);
int are_local(int a, int b, MPI_Comm comm);
int master_num(int rank, MPI_Comm comm);
int master_rank(int num, MPI_Comm comm);
int local_master_num(int rank, MPI_Comm comm);
int local_master_rank(int rank, MPI_Comm comm);
int num_masters(MPI_Comm comm);
int num_master_locals(int num, MPI_Comm comm);
int num_local_to_rank(int rank, MPI_Comm comm);
// A new array (free it with QVMP_FREE) of the num-th master's ranks, the
// master first and the others ascending; null when there is no such master
// or no memory.
int *locals_to_master(int num, MPI_Comm comm);
} // namespace qvmp

// ---- pure helpers (unit-tested) -----------------------------------------
namespace qvmp::collshm {
// Slot bytes of the alltoall layout for n members: (65536 - 16 n) / n, or -1
// when the tables alone do not fit.
long alltoall_slot_size(int n);
// Block split of count items over n members: member i < n - 1 gets count / n,
// the last the rest.  counts gets n entries, displs n + 1 (running sums).
void block_split(long count, int n, long *counts, long *displs);
// The ring reduce-scatter's schedule for member r of n: in step s (0 to
// n - 2) it sends block send_block and receives block recv_block.
struct RingStep {
    int send_block;
    int recv_block;
};
RingStep ring_step(int r, int n, int s);
// The wake-ups that follow a publication to n members: member rel places
// after the publisher (which is rel 0) nudges rel + 2^k for every k with
// 2^k > rel, below n; so each member is nudged once, by a member that has
// already seen the publication, and the last is reached in log2(n) steps.
// Writes those places to out (room for 31) and returns how many.
int wake_children(int rel, int n, int *out);
} // namespace qvmp::collshm
