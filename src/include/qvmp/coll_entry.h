// The collective entries: what they share (argument checks, the algorithm
// choice loop), the reduction kernels' three-buffer forms and the operator
// check, and the algorithms of the other collective files that the built-in
// entries call.
//
// Every implementation entry TMPI_LONG_X checks its arguments, settles the
// calls that need no communication, and then runs the function that
// qvmp_get_libalgo_ptr (qvmp/algo.h) chooses, asking again while it declines.
// The checks run whenever argument checking is on and whenever the
// collective is the application's own call (the outermost routine), so that
// a bad handle, root or count from an application is an error class and
// never a crash; the library's nested calls pass checked arguments.
//
// Threads: no state of their own; at thread level 3 the C entries hold the
// global lock and the communicator's collective lock during the call.
#pragma once
#include "mpi.h"
#include "qvmp/errors.h"

struct qvmp_comm;

// Three-buffer reduction kernels: out[i] = a[i] op b[i], a playing the role
// of the input vector and b that of the input-output vector.
typedef void qvmp_kernel3_fn(void *a, void *b, void *out, long *len, MPI_Datatype *datatype);

extern "C" {
qvmp_kernel3_fn qvmp_op_max3, qvmp_op_min3, qvmp_op_sum3, qvmp_op_prod3, qvmp_op_land3,
    qvmp_op_band3, qvmp_op_lor3, qvmp_op_bor3, qvmp_op_lxor3, qvmp_op_bxor3;

// 0 when op may be applied to datatype, 3 when the datatype does not suit
// the predefined operator (or is not predefined), 9 for an unknown
// predefined operator.  A user operator suits every datatype.
int qvmp_verify_op(MPI_Op op, MPI_Datatype datatype);
// Class of a basic code: 0 packed, 1 C integer, 2 Fortran integer, 3 real,
// 4 logical, 5 complex, 6 byte, 7 value-and-index pair, -1 none.
int qvmp_dtype_class_of(int code);
}

namespace qvmp {
// Class of a predefined datatype; -1 (after a printed message) for a derived one.
int get_dtypeclass(MPI_Datatype datatype);
} // namespace qvmp

namespace qvmp::coll {

// Communicator handle checks: 133 for null, 5 for a handle that names no
// live communicator.
int check_comm(MPI_Comm comm);
// The error object of a failed call: the communicator when it is live,
// otherwise null (the handler of MPI_COMM_WORLD).
MPI_Comm err_comm(MPI_Comm comm);
// 259 null, 3 freed, 131 not committed.
int check_type(MPI_Datatype type);
// 137 null, else qvmp_verify_op's code.
int check_op(MPI_Op op, MPI_Datatype type);

bool is_inter(MPI_Comm comm);
int comm_size(MPI_Comm comm);
int comm_rank(MPI_Comm comm);
long type_size(MPI_Datatype type);
long type_extent(MPI_Datatype type);
// Bytes to pass to the choice: the product clamped into an int.
int clamp_bytes(long bytes);
// The single-copy limit of the shared-memory transport in bytes.
long single_copy_limit();
// Hosts of the communicator's collective topology; 1 without one.
int topo_hosts(MPI_Comm comm);

// Whether the entry must check: checking on, or the collective is the
// application's own call.
bool must_check(int code);

// Passes the lockdown token when the entry claimed the routine itself and
// processes disagree on thread support.
int lockdown_if_outermost(int token, MPI_Comm comm);

// The choice loop: asks qvmp_get_libalgo_ptr for attempt 0, 1, ... and
// calls the function with args while it declines.
template <typename Fn, typename... A>
int run_choice(int collid, MPI_Comm comm, long bytes, A... args);

// Copies a buffer of count items into fresh scratch placed so that the
// datatype's data fall inside it.  *block receives the allocation (free it
// with QVMP_FREE), *copy the address to use.  0, 144 or the copy's code.
int scratch_copy(const void *src, long count, MPI_Datatype type, void **block, void **copy);

// Switches argument checking off for the nested calls of an entry.
struct CheckingOff {
    int saved;
    CheckingOff();
    ~CheckingOff();
    CheckingOff(const CheckingOff &) = delete;
    CheckingOff &operator=(const CheckingOff &) = delete;
};

} // namespace qvmp::coll

// The algorithms of the shared-memory and point-to-point collective files
// that the built-in entries call.
#include "qvmp/coll_pt2pt.h"
#include "qvmp/coll_shm.h"

// ---- template bodies
#include "qvmp/algo.h"

namespace qvmp::coll {
template <typename Fn, typename... A>
int run_choice(int collid, MPI_Comm comm, long bytes, A... args) {
    bool inter = is_inter(comm);
    int size = comm_size(comm);
    int b = inter ? 0 : clamp_bytes(bytes);
    for (int attempt = 0;; attempt++) {
        auto fn = reinterpret_cast<Fn *>(qvmp_get_libalgo_ptr(collid, inter, attempt, size, b));
        int rc = fn(args...);
        if (qvmp_benchmarking_libalgo || rc != QVMP_ALGO_DECLINED) return rc;
    }
}
} // namespace qvmp::coll
