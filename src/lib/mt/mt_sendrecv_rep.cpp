// MPI_Sendrecv_replace at thread level 3: the message is packed into a
// temporary buffer and exchanged with MPI_Sendrecv, whose level-3 road gives
// the global lock up while it waits.
#include "qvmp/alloc.h"
#include "qvmp/dtype.h"
#include "qvmp/handles.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp_codes.h"

namespace {
// The temporary buffer of one call.
struct PackBuffer {
    void *data = nullptr;
    ~PackBuffer() { QVMP_FREE(data); }
};
} // namespace

// A null datatype, one that is not committed, and a null buffer for a message
// with bytes to move are refused whatever the argument checking (a record
// that is no longer a datatype is refused before it is read).
extern "C" int qvmp_mt_block_sendrecv_replace(void *buf, long count, MPI_Datatype datatype,
                                              int dest, int sendtag, int source, int recvtag,
                                              MPI_Comm comm, MPI_Status *status) {
    if (!datatype) return QVMP_ERR_TYPE_NULL;
    if (!qvmp_handle_is(datatype, QVMP_HANDLE_DTYPE)) return QVMP_ERR_TYPE;
    if (!(datatype->dt_flags & QVMP_DT_COMMITTED)) return QVMP_ERR_TYPE_UNCOMMITTED;
    if (qvmp_dtype_null_refused(buf, count, datatype)) return QVMP_ERR_BUFFER;
    long size = 0;
    if (int rc = TMPI_LONG_Pack_size(count, datatype, comm, &size)) return rc;
    PackBuffer tmp;
    if (size > 0) {
        tmp.data = QVMP_MALLOC(static_cast<size_t>(size));
        if (!tmp.data) return QVMP_ERR_MALLOC;
        long position = 0;
        if (int rc = TMPI_LONG_Pack(buf, count, datatype, tmp.data, size, &position, comm))
            return rc;
        size = position;
    }
    if (size < 0) size = 0;
    int rc = PMPI_SendrecvL(tmp.data, size, MPI_PACKED, dest, sendtag, buf, count, datatype,
                            source, recvtag, comm, status);
    if (rc == 0) qvmp_mt_record(MPI_SENDRECV_REPLACE_CODE, comm, dest, datatype, &count, nullptr);
    return rc;
}
