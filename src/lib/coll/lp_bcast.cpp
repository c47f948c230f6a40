// MPIQV_LP_Bcast: a broadcast whose root returns before the receivers have
// the data.  On a communicator of one host the root leaves its data in
// flight (nonblocking sends) or in a buffer of its shared heap that the
// others read; those operations are completed, and their buffers released,
// at the beginning of the process's next MPIQV_LP_Bcast on any communicator,
// or in MPI_Finalize.  A communicator spanning hosts gets the hierarchical
// broadcast.
//
// Messages use fixed tags: 6510 the data, 6511 the offset of the root's
// shared buffer in its slice (no element: no shared buffer), 6512 a
// member's acknowledgement that it has read the shared buffer.
//
// State: module-wide, kept between calls; calls are serialised by the
// library's global lock at thread level 3.
#include "qvmp/alloc.h"
#include "qvmp/coll_pt2pt.h"
#include "qvmp/coll_pt2pt_util.h"
#include "qvmp/coll_shm.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/frame.h"
#include "qvmp/group.h"
#include "qvmp/shm/mailbox.h"
#include "qvmp/startup/proc.h"
#include "qvmp/shm.h"
#include "qvmp_codes.h"

namespace {

constexpr int LP_MAXREQ = 256;
constexpr int TAG_DATA = 6510, TAG_OFFSET = 6511, TAG_ACK = 6512;

MPI_Request lp_reqs[LP_MAXREQ];
MPI_Status lp_stats[LP_MAXREQ];
int lp_pending = 0;
void *lp_packbuf = nullptr;
void *lp_shbuf = nullptr;

// Completes what the previous call left pending and releases its buffers;
// on a failed wait the requests stay pending.
int complete_previous() {
    if (lp_pending > 0) {
        if (int rc = TMPI_Waitall(lp_pending, lp_reqs, lp_stats)) return rc;
        lp_pending = 0;
    }
    QVMP_FREE(lp_packbuf);
    lp_packbuf = nullptr;
    if (lp_shbuf) qvmp_shfree(lp_shbuf);
    lp_shbuf = nullptr;
    return 0;
}

// The hierarchical broadcast, or the point-to-point one when the
// communicator has no collective topology (the shared-memory steps need it).
int hier(void *buf, long count, MPI_Datatype type, int root, MPI_Comm comm) {
    if (comm->ext && qvmp_comm_ext_get(1, comm)) return qvmp_bcast_hier(buf, count, type, root, comm);
    return qvmp_pt2pt_bcast(buf, count, type, root, comm);
}

// The root's bytes at offset in its shared slice, as mapped here; null when
// the slice is not mapped or the range lies outside the root's heap.
const char *root_heap_range(MPI_Comm comm, int root, long offset, long bytes) {
    const qvmp_proc *p = comm->procs ? comm->procs[root] : nullptr;
    if (!p || !p->slice) return nullptr;
    const long end = long(qvmp_launch.slice_size), start = end - long(qvmp_launch.gen);
    if (offset < start || bytes < 0 || bytes > end - offset) return nullptr;
    return static_cast<const char *>(p->slice) + offset;
}

int root_side(void *buf, long count, MPI_Datatype type, int root, MPI_Comm comm, long bytes,
              bool direct) {
    const int size = comm->size;
    if (size - 1 > LP_MAXREQ) return QVMP_ERR_MALLOC;
    if (direct) {
        const void *data = buf;
        long n = count;
        MPI_Datatype t = type;
        if (!qvmp_dtype_contig(type)) {
            lp_packbuf = QVMP_MALLOC(size_t(bytes));
            if (!lp_packbuf) return QVMP_ERR_MALLOC;
            long pos = 0;
            if (int rc = TMPI_LONG_Pack(buf, count, type, lp_packbuf, bytes, &pos, comm)) return rc;
            data = lp_packbuf;
            n = bytes;
            t = MPI_PACKED;
        }
        for (int r = 0; r < size; r++) {
            if (r == root) continue;
            if (int rc = TMPI_LONG_Isend(data, n, t, r, TAG_DATA, comm, &lp_reqs[lp_pending]))
                return rc;
            lp_pending++;
        }
        return 0;
    }
    lp_shbuf = qvmp_shmalloc(size_t(bytes), 0);
    long offset = 0;
    if (lp_shbuf) {
        long pos = 0;
        if (int rc = TMPI_LONG_Pack(buf, count, type, lp_shbuf, bytes, &pos, comm)) return rc;
        offset = static_cast<char *>(lp_shbuf) - static_cast<char *>(qvmp_launch.slice_base);
    }
    for (int r = 0; r < size; r++) {
        if (r == root) continue;
        if (int rc = TMPI_LONG_Send(&offset, lp_shbuf ? 1 : 0, MPI_LONG, r, TAG_OFFSET, comm))
            return rc;
    }
    if (!lp_shbuf) return hier(buf, count, type, root, comm);
    for (int r = 0; r < size; r++) {
        if (r == root) continue;
        if (int rc = TMPI_LONG_Irecv(qvmp::pt2ptcoll::zero_buf(), 0, MPI_INT, r, TAG_ACK, comm,
                                     &lp_reqs[lp_pending]))
            return rc;
        lp_pending++;
    }
    return 0;
}

int member_side(void *buf, long count, MPI_Datatype type, int root, MPI_Comm comm, long bytes,
                bool direct) {
    MPI_Status st;
    if (direct) return TMPI_LONG_Recv(buf, count, type, root, TAG_DATA, comm, &st);
    long offset = 0, got = 0;
    if (int rc = TMPI_LONG_Recv(&offset, 1, MPI_LONG, root, TAG_OFFSET, comm, &st)) return rc;
    TMPI_LONG_Get_count(&st, MPI_LONG, &got);
    if (got == 0) return hier(buf, count, type, root, comm);
    // the offset comes from another process: it must name bytes of the
    // root's heap as this process maps it
    const char *src = root_heap_range(comm, root, offset, bytes);
    int rc = QVMP_ERR_INTERN;
    if (src) {
        long pos = 0;
        rc = TMPI_LONG_Unpack(src, bytes, &pos, buf, count, type, comm);
    }
    // acknowledged in every case, so that the root's next call completes
    int ack = TMPI_LONG_Send(qvmp::pt2ptcoll::zero_buf(), 0, MPI_INT, root, TAG_ACK, comm);
    return rc ? rc : ack;
}

} // namespace

extern "C" int qvmp_lp_bcast_drain(void) { return complete_previous(); }

extern "C" int TMPIQV_LP_Bcast(void *buffer, int count, MPI_Datatype datatype, int root,
                               MPI_Comm comm) {
    qvmp::ImplFrame f(MPIQV_LP_BCAST_CODE);
    // checked while checking is on, and always for the application's own
    // call: a null handle would be read below
    if (qvmp_checkerr || f.token != -1) {
        if (qvmp_checkerr && qvmp_outside_init()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (comm == MPI_COMM_NULL) return f.leave(nullptr, QVMP_ERR_COMM_NULL);
        if (datatype == MPI_DATATYPE_NULL) return f.leave(comm, QVMP_ERR_TYPE_NULL);
    }
    if (int rc = complete_previous()) return f.leave(comm, rc);
    if (count < 1 || comm->group->size < 2) return f.leave(comm, 0);
    // the root indexes the process table and the request table
    if (comm->flags & QVMP_COMM_INTER) return f.leave(comm, QVMP_ERR_COMM_INTER);
    if (root < 0 || root >= comm->size) return f.leave(comm, QVMP_ERR_ROOT);
    const long bytes = datatype->dt_size * long(count);
    if (qvmp_coll_multihost(comm)) return f.leave(comm, hier(buffer, count, datatype, root, comm));
    const bool direct = !qvmp_coll_multinode(comm) && qvmp_shmset.p2p;
    int rc = comm->rank == root ? root_side(buffer, count, datatype, root, comm, bytes, direct)
                                : member_side(buffer, count, datatype, root, comm, bytes, direct);
    return f.leave(comm, rc);
}
