// Collective algorithms built from nothing but nested point-to-point calls,
// the intercommunicator collectives, and the state of the low-priority
// broadcast.
//
// The point-to-point set runs for intracommunicators under MPI_FLAGS P; its
// barrier is also the synchronisation step of disconnection and of the
// library's own communicator releases, and its reductions carry the
// context-id agreement.  Every algorithm is written for a job of several clients, in
// which traffic between clients travels through each client's master (its
// lowest rank); a job has one client, so rank 0 is the only master and every
// message goes straight between the ranks concerned.  Messages carry the
// code of the outermost routine in progress as their tag (fixed tags with
// several clients) and travel in its message class, so they never match a
// user's receive of another class.
//
// The intercommunicator algorithms combine a few messages across the two
// groups with ordinary collectives over the local group's own communicator.
//
// Arguments follow the standard routine's order with the communicator last;
// counts are long; a v flag says whether counts and displacements are arrays.
// Every function returns 0 or a raw error code: the calling entry reports.
// None keeps state between calls; temporary memory is freed on every path.
//
// Threads: no locks of their own; the calling entry holds the global lock and
// the communicator's collective lock at thread level 3.
#pragma once
#include "mpi.h"

extern "C" {
// ---- barrier and broadcast
int qvmp_pt2pt_barrier(MPI_Comm comm);
int qvmp_pt2pt_bcast(void *buf, long count, MPI_Datatype type, int root, MPI_Comm comm);
int qvmp_pt2pt_bcast_masters(MPI_Comm comm, void *buf, long count, MPI_Datatype type, int root);

// ---- gather, scatter, allgather (vflag 0: counts point at one count)
int qvmp_pt2pt_gather(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                      const long *rcounts, const long *displs, MPI_Datatype rtype, int root,
                      MPI_Comm comm, int vflag);
int qvmp_pt2pt_scatter(const void *sbuf, const long *scounts, const long *displs,
                       MPI_Datatype stype, void *rbuf, long rcount, MPI_Datatype rtype, int root,
                       MPI_Comm comm, int vflag);
int qvmp_pt2pt_allgather(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                         const long *rcounts, const long *displs, MPI_Datatype rtype,
                         MPI_Comm comm, int vflag);
// The per-rank packed size when it is at most the crossover size, else 0
// (the flat shape).  The v form is the root's choice, broadcast.
int qvmp_pt2pt_xsize(long *result, MPI_Datatype type, int root, int vflag, const long *counts,
                     MPI_Comm comm);
// Sum of counts over the members of master number num's client.
int qvmp_pt2pt_client_total(MPI_Comm comm, const long *counts, long *result, int num);

// ---- reductions
int qvmp_pt2pt_reduce(const void *sbuf, void *rbuf, long count, MPI_Datatype type, MPI_Op op,
                      int root, MPI_Comm comm);
int qvmp_pt2pt_allreduce(const void *sbuf, void *rbuf, long count, MPI_Datatype type, MPI_Op op,
                         MPI_Comm comm);
int qvmp_pt2pt_reduce_scatter(const void *sbuf, void *rbuf, const long *rcounts,
                              MPI_Datatype type, MPI_Op op, MPI_Comm comm);
int qvmp_pt2pt_reduce_scatter_block(const void *sbuf, void *rbuf, long rcount, MPI_Datatype type,
                                    MPI_Op op, MPI_Comm comm);
int qvmp_pt2pt_scan(const void *sbuf, void *rbuf, long count, MPI_Datatype type, MPI_Op op,
                    MPI_Comm comm);
int qvmp_pt2pt_exscan(const void *sbuf, void *rbuf, long count, MPI_Datatype type, MPI_Op op,
                      MPI_Comm comm);

// ---- alltoall family (form/vflag 0: counts point at one count, no displacements)
int qvmp_pt2pt_alltoall(const void *sbuf, const long *scounts, const long *sdispls,
                        MPI_Datatype stype, void *rbuf, const long *rcounts, const long *rdispls,
                        MPI_Datatype rtype, MPI_Comm comm, int vflag);
// The plain forms: short below the crossover size of one packed block, long
// (a direct exchange) from it on; alltoallv is always the direct exchange.
int qvmp_pt2pt_alltoall_short(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                              long rcount, MPI_Datatype rtype, MPI_Comm comm);
int qvmp_pt2pt_alltoall_long(MPI_Comm comm, const void *sbuf, long scount, MPI_Datatype stype,
                             void *rbuf, long rcount, MPI_Datatype rtype);
int qvmp_pt2pt_alltoallv(const void *sbuf, const long *scounts, const long *sdispls,
                         MPI_Datatype stype, void *rbuf, const long *rcounts, const long *rdispls,
                         MPI_Datatype rtype, MPI_Comm comm);
int qvmp_pt2pt_alltoallw(const void *sbuf, const long *scounts, const long *sdispls,
                         const MPI_Datatype *stypes, void *rbuf, const long *rcounts,
                         const long *rdispls, const MPI_Datatype *rtypes, MPI_Comm comm);
// In-place Alltoall (vflag 0) or Alltoallv (vflag 1); a send buffer other
// than MPI_IN_PLACE is a fatal internal error.  The three arguments after it
// are ignored.
int qvmp_pt2pt_alltoall_inplace_check(const void *sbuf, const long *, const long *, MPI_Datatype,
                                      void *buf, const long *counts, const long *displs,
                                      MPI_Datatype type, MPI_Comm comm, int vflag);
int qvmp_pt2pt_alltoall_inplace(MPI_Comm comm, MPI_Datatype type, void *buf, const long *counts,
                                const long *displs);

// ---- intercommunicator collectives (roots: MPI_ROOT, MPI_PROC_NULL or a
// remote rank; form 0 Alltoall, 1 Alltoallv, 2 Alltoallw)
int qvmp_inter_barrier(MPI_Comm comm);
int qvmp_inter_bcast(void *buf, long count, MPI_Datatype type, int root, MPI_Comm comm);
int qvmp_inter_gather(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                      const long *rcounts, const long *displs, MPI_Datatype rtype, int root,
                      MPI_Comm comm, int vflag);
int qvmp_inter_scatter(const void *sbuf, const long *scounts, const long *displs,
                       MPI_Datatype stype, void *rbuf, long rcount, MPI_Datatype rtype, int root,
                       MPI_Comm comm, int vflag);
int qvmp_inter_allgather(const void *sbuf, long scount, MPI_Datatype stype, void *rbuf,
                         const long *rcounts, const long *displs, MPI_Datatype rtype,
                         MPI_Comm comm, int vflag);
int qvmp_inter_reduce(const void *sbuf, void *rbuf, long count, MPI_Datatype type, MPI_Op op,
                      int root, MPI_Comm comm);
int qvmp_inter_allreduce(const void *sbuf, void *rbuf, long count, MPI_Datatype type, MPI_Op op,
                         MPI_Comm comm);
int qvmp_inter_reduce_scatter(const void *sbuf, void *rbuf, const long *rcounts,
                              MPI_Datatype type, MPI_Op op, MPI_Comm comm);
int qvmp_inter_reduce_scatter_block(const void *sbuf, void *rbuf, long rcount, MPI_Datatype type,
                                    MPI_Op op, MPI_Comm comm);
int qvmp_inter_alltoall(const void *sbuf, const long *scounts, const long *sdispls,
                        const MPI_Datatype *stypes, void *rbuf, const long *rcounts,
                        const long *rdispls, const MPI_Datatype *rtypes, MPI_Comm comm, int form);
// The MPI_ERROR of the first status whose request is still set, after
// freeing that request; 0 when there is none.
int qvmp_inter_status_error(int count, MPI_Status *statuses, MPI_Request *requests);

// ---- low-priority broadcast
// Completes the sends or acknowledgement receives a root left pending and
// releases their buffers (MPI_Finalize, so that nothing stays in flight).
int qvmp_lp_bcast_drain(void);
}

// Pure helpers of the algorithms (unit-tested).
namespace qvmp::pt2ptcoll {
// Smallest d >= 0 with 2^d >= n.
int ceil_log2(int n);
// Highest set bit of v among bits 0 to d-1, -1 when none.
int top_bit(int v, int d);
// The remote peer of step i of the intercommunicator alltoall for local rank
// me of a group of L facing R remote ranks (every step a different peer).
int inter_alltoall_peer(int me, int L, int R, int i, int prev);
} // namespace qvmp::pt2ptcoll
