// The collective-algorithm library: loading it, the tables of built-in and
// forced algorithms, and the choice of the function every collective runs.
//
// The algorithm library is a separate shared object, $MPI_ROOT/lib/libmtalgo.so
// (a stand-in that always chooses the built-in algorithm is built and
// installed by default), with nine libalgo_* entry points at API version 2.
// It receives qvmp_failsafeptrs and fills qvmp_force_algov.  Every function
// of either table, and every function the library hands back, takes the
// arguments of its collective's wide implementation entry (communicator last)
// and returns 0, an error code, or QVMP_ALGO_DECLINED, by which it declines:
// the entry then asks again with the next attempt number.
//
// Threads: loading and the start-up hooks run in MPI_Init before any other
// thread enters; the tables are fixed afterwards and read without locks.
#pragma once
#include "mpi.h"
#include "qvmp/errors.h"

struct qvmp_comm;

// Collective ids: the index into both tables.
enum qvmp_collid : int {
    QVMP_COLL_ALLGATHER = 0,
    QVMP_COLL_ALLGATHERV = 1,
    QVMP_COLL_ALLREDUCE = 2,
    QVMP_COLL_ALLTOALL = 3,
    QVMP_COLL_ALLTOALLV = 4,
    QVMP_COLL_ALLTOALLW = 5,
    QVMP_COLL_BARRIER = 6,
    QVMP_COLL_BCAST = 7,
    QVMP_COLL_GATHER = 8,
    QVMP_COLL_GATHERV = 9,
    QVMP_COLL_REDUCE = 10,
    QVMP_COLL_REDUCE_SCATTER = 11,
    QVMP_COLL_REDUCE_SCATTER_BLOCK = 12,
    QVMP_COLL_SCAN = 13,
    QVMP_COLL_EXSCAN = 14,
    QVMP_COLL_SCATTER = 15,
    QVMP_COLL_SCATTERV = 16,
};
constexpr int QVMP_NCOLL = 17;
constexpr int QVMP_LIBALGO_API_VERSION = 2;
// Selection yields the built-in algorithm from this attempt on, so that a
// library that keeps declining cannot hold a collective in its loop forever.
constexpr int QVMP_LIBALGO_MAX_ATTEMPTS = 64;

// A table slot: a generic function pointer, called after a cast to its
// collective's signature.
typedef void (*qvmp_algo_fn)(void);

// Entry points of the algorithm library, as this library calls them.
typedef int (*libalgo_get_api_version_fn)(void);
typedef qvmp_algo_fn (*libalgo_get_func_ptr_fn)(int collid, int attempt, int comm_size, int bytes);
typedef int (*libalgo_initialize_fn)(qvmp_algo_fn *force_algov, qvmp_algo_fn *failsafeptrs);
typedef int (*libalgo_call_algo_inits_fn)(MPI_Comm comm, int phase);
typedef int (*libalgo_load_data_table_fn)(MPI_Comm comm, int flag);
typedef void (*libalgo_table_print_fn)(int collid, int level);
typedef int (*libalgo_gendata_fn)(void *arg1, void *arg2, int mode);
typedef int (*libalgo_build_algo_table_fn)(void);
typedef void (*libalgo_disable_unused_algos_fn)(void);

extern "C" {
extern qvmp_algo_fn qvmp_failsafeptrs[QVMP_NCOLL];
extern qvmp_algo_fn qvmp_force_algov[QVMP_NCOLL];
extern int qvmp_libalgo_loaded;
// Never set by the library: when set, collectives take the first choice as final.
extern int qvmp_benchmarking_libalgo;
// The stored libalgo_gendata entry point, null when not found (system check).
extern libalgo_gendata_fn qvmp_libalgo_gendata;

// root + "/lib/libmtalgo.so" (mt non-zero) or "/lib/libalgo.so"; a null root
// stands for the installation root this library was loaded from.  The caller
// frees the text.
char *qvmp_create_libalgo_path(const char *root, int mt);
// Loads the algorithm library; the module handle, or null when the process
// stays on the built-in set (after a printed reason).
void *qvmp_load_libalgo(const char *path);
qvmp_algo_fn qvmp_get_libalgo_ptr(int collid, int intercomm, int attempt, int comm_size, int bytes);

int qvmp_libalgo_algo_inits(qvmp_comm *comm, int phase);
int qvmp_libalgo_load_data_table(qvmp_comm *comm, int flag);
int qvmp_libalgo_build_algo_table(void);
void qvmp_libalgo_disable_unused_algos(void);
void qvmp_libalgo_table_print(int level);

int qvmp_coll_str_to_interconnect(const char *name);
const char *qvmp_coll_interconnect_str(int code);

// The built-in algorithms, one per collective, in the table's order.
int QVMPI_Allgather_failsafe(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                             void *recvbuf, long recvcount, MPI_Datatype recvtype, MPI_Comm comm);
int QVMPI_Allgatherv_failsafe(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                              void *recvbuf, const long *recvcounts, const long *displs,
                              MPI_Datatype recvtype, MPI_Comm comm);
int QVMPI_Allreduce_failsafe(const void *sendbuf, void *recvbuf, long count, MPI_Datatype datatype,
                             MPI_Op op, MPI_Comm comm);
int QVMPI_Alltoall_failsafe(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                            void *recvbuf, long recvcount, MPI_Datatype recvtype, MPI_Comm comm);
int QVMPI_Alltoallv_failsafe(const void *sendbuf, const long *sendcounts, const long *sdispls,
                             MPI_Datatype sendtype, void *recvbuf, const long *recvcounts,
                             const long *rdispls, MPI_Datatype recvtype, MPI_Comm comm);
int QVMPI_Alltoallw_failsafe(const void *sendbuf, const long *sendcounts, const long *sdispls,
                             const MPI_Datatype *sendtypes, void *recvbuf, const long *recvcounts,
                             const long *rdispls, const MPI_Datatype *recvtypes, MPI_Comm comm);
int QVMPI_Barrier_failsafe(MPI_Comm comm);
int QVMPI_Bcast_failsafe(void *buffer, long count, MPI_Datatype datatype, int root, MPI_Comm comm);
int QVMPI_Gather_failsafe(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                          void *recvbuf, long recvcount, MPI_Datatype recvtype, int root,
                          MPI_Comm comm);
int QVMPI_Gatherv_failsafe(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                           void *recvbuf, const long *recvcounts, const long *displs,
                           MPI_Datatype recvtype, int root, MPI_Comm comm);
int QVMPI_Reduce_failsafe(const void *sendbuf, void *recvbuf, long count, MPI_Datatype datatype,
                          MPI_Op op, int root, MPI_Comm comm);
int QVMPI_Reduce_scatter_failsafe(const void *sendbuf, void *recvbuf, const long *recvcounts,
                                  MPI_Datatype datatype, MPI_Op op, MPI_Comm comm);
int QVMPI_Reduce_scatter_block_failsafe(const void *sendbuf, void *recvbuf, long recvcount,
                                        MPI_Datatype datatype, MPI_Op op, MPI_Comm comm);
int QVMPI_Scan_failsafe(const void *sendbuf, void *recvbuf, long count, MPI_Datatype datatype,
                        MPI_Op op, MPI_Comm comm);
int QVMPI_Exscan_failsafe(const void *sendbuf, void *recvbuf, long count, MPI_Datatype datatype,
                          MPI_Op op, MPI_Comm comm);
int QVMPI_Scatter_failsafe(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                           void *recvbuf, long recvcount, MPI_Datatype recvtype, int root,
                           MPI_Comm comm);
int QVMPI_Scatterv_failsafe(const void *sendbuf, const long *sendcounts, const long *displs,
                            MPI_Datatype sendtype, void *recvbuf, long recvcount,
                            MPI_Datatype recvtype, int root, MPI_Comm comm);
}
