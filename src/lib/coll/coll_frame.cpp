// What the collective entries share: handle checks, sizes, the lockdown
// step and the in-place scratch copy.
#include "qvmp/alloc.h"
#include "qvmp/coll_entry.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/dtype.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/handle_check.h"
#include "qvmp/handles.h"
#include "qvmp/lockdown.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/op.h"
#include "qvmp/pack.h"

#include <climits>

namespace qvmp::coll {

// A handle the application kept after freeing it, or garbage, is refused
// without being read.
int check_comm(MPI_Comm comm) { return qvmp_check_comm(comm); }

// Gives the communicator to report an error on, or null when the handle itself is bad, so that
// f.leave is not handed a refused handle.
MPI_Comm err_comm(MPI_Comm comm) { return check_comm(comm) == 0 ? comm : nullptr; }

// The order matters: the handle test comes before the reference count and flags are read. A type
// whose count has dropped to 0 is refused like a foreign handle, and an uncommitted one has its
// own code.
int check_type(MPI_Datatype type) {
    if (!type) return QVMP_ERR_TYPE_NULL;
    if (!qvmp_handle_is(type, QVMP_HANDLE_DTYPE) || type->dt_refcount <= 0) return QVMP_ERR_TYPE;
    if (!(type->dt_flags & QVMP_DT_COMMITTED)) return QVMP_ERR_TYPE_UNCOMMITTED;
    return 0;
}

int check_op(MPI_Op op, MPI_Datatype type) {
    if (int bad = qvmp_check_op(op)) return bad;
    return qvmp_verify_op(op, type);
}

bool is_inter(MPI_Comm comm) { return (comm->flags & QVMP_COMM_INTER) != 0; }
int comm_size(MPI_Comm comm) { return comm->size; }
int comm_rank(MPI_Comm comm) { return comm->rank; }
long type_size(MPI_Datatype type) { return type->dt_size; }
long type_extent(MPI_Datatype type) { return qvmp_dtype_extent(type); }

// Saturates instead of wrapping: 3000000000 becomes INT_MAX (2147483647), and a negative size
// becomes 0.
int clamp_bytes(long bytes) {
    if (bytes > INT_MAX) return INT_MAX;
    if (bytes < 0) return 0;
    return static_cast<int>(bytes);
}

// A threshold of 0 or less counts as unset and yields 65536.
long single_copy_limit() {
    return qvmp_shmset.p2p_threshold > 0 ? qvmp_shmset.p2p_threshold : 65536;
}

// Without a topology record, or with a host count below 1, the communicator is treated as one
// host.
int topo_hosts(MPI_Comm comm) {
    auto *t = comm->ext ? static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, comm)) : nullptr;
    if (!t || t->nhosts < 1) return 1;
    return t->nhosts;
}

bool must_check(int code) { return qvmp_checkerr || qvmp_current_routine == code; }

// Does nothing when the token is -1 or qvmp_mtmix is off.
int lockdown_if_outermost(int token, MPI_Comm comm) {
    if (token == -1 || !qvmp_mtmix) return 0;
    return qvmp_lockdown(comm);
}

// On success the caller owns *block and must free that pointer, not *copy, which lies offset bytes
// into it. If the copy fails, the block is freed here and *block is null.
int scratch_copy(const void *src, long count, MPI_Datatype type, void **block, void **copy) {
    long span = 0, offset = 0;
    qvmp_long_dtbufsize(count, type, &span, &offset);
    *block = QVMP_MALLOC(static_cast<size_t>(span > 0 ? span : 1));
    if (!*block) return QVMP_ERR_MALLOC;
    *copy = static_cast<char *>(*block) + offset;
    int rc = qvmp_sbuf2rbuf(src, count, type, *copy, count, type);
    if (rc != 0) {
        QVMP_FREE(*block);
        *block = nullptr;
    }
    return rc;
}

// Keeping the former value rather than setting 1 lets these guards nest.
CheckingOff::CheckingOff() : saved(qvmp_checkerr) { qvmp_checkerr = 0; }
CheckingOff::~CheckingOff() { qvmp_checkerr = saved; }

} // namespace qvmp::coll
