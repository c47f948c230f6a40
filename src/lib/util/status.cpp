// The status queries and setters: MPI_Get_count, MPI_Get_elements,
// MPI_Test_cancelled, MPI_Status_set_cancelled and MPI_Status_set_elements.
// All report to the handler of MPI_COMM_WORLD; none calls the engine.
#include "qvmp/dtype.h"
#include "qvmp/frame.h"
#include "qvmp/handles.h"
#include "qvmp/pt2pt.h"
#include "qvmp_codes.h"

namespace {

using qvmp::pt2pt::not_initialised;

int check_type(MPI_Datatype dt) {
    if (dt == nullptr) return QVMP_ERR_TYPE_NULL;
    // A freed record or a handle of another kind is never read.
    if (!qvmp_handle_is(dt, QVMP_HANDLE_DTYPE) || dt->dt_refcount <= 0) return QVMP_ERR_TYPE;
    return 0;
}

// The checks of the two count queries, in their order. With checking off only what would
// otherwise be read through a null or dead pointer is checked.
int check_query(const MPI_Status *status, MPI_Datatype dt, const long *count) {
    if (qvmp_checkerr && not_initialised()) return QVMP_ERR_NOT_INIT;
    if (int rc = check_type(dt)) return rc;
    if (status == nullptr || count == nullptr) return QVMP_ERR_ARG_NULL;
    if (qvmp_checkerr && status->st_count < 0) return QVMP_ERR_ARG;
    return 0;
}

bool basic(MPI_Datatype dt) { return dt->dt_format == QVMP_FMT_BASIC; }

} // namespace

extern "C" int TMPI_LONG_Get_count(const MPI_Status *status, MPI_Datatype dt, long *count) {
    qvmp::ImplFrame f(MPI_GET_COUNT_CODE);
    if (int rc = check_query(status, dt, count)) return f.leave(nullptr, rc);
    *count = qvmp::status::count_of(status->st_count, dt->dt_size);
    return f.leave(nullptr, 0);
}

extern "C" int TMPI_LONG_Get_elements(const MPI_Status *status, MPI_Datatype dt, long *count) {
    qvmp::ImplFrame f(MPI_GET_ELEMENTS_CODE);
    if (int rc = check_query(status, dt, count)) return f.leave(nullptr, rc);
    *count = qvmp::status::elements_of(status->st_count, dt->dt_size, dt->dt_nelem, basic(dt),
                                       [dt](long r) { return qvmp_dtype_bytes2elems(r, dt); });
    return f.leave(nullptr, 0);
}

extern "C" int TMPI_Test_cancelled(const MPI_Status *status, int *flag) {
    qvmp::ImplFrame f(MPI_TEST_CANCELLED_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (status == nullptr || flag == nullptr) return f.leave(nullptr, QVMP_ERR_ARG_NULL);
    }
    *flag = status->st_cancelled;
    return f.leave(nullptr, 0);
}

extern "C" int TMPI_Status_set_cancelled(MPI_Status *status, int flag) {
    qvmp::ImplFrame f(MPI_STATUS_SET_CANCELLED_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (status == nullptr) return f.leave(nullptr, QVMP_ERR_ARG_NULL);
    }
    status->st_cancelled = flag;
    return f.leave(nullptr, 0);
}

extern "C" int TMPI_LONG_Status_set_elements(MPI_Status *status, MPI_Datatype dt, long count) {
    qvmp::ImplFrame f(MPI_STATUS_SET_ELEMENTS_CODE);
    {
        int rc = qvmp_checkerr && not_initialised() ? QVMP_ERR_NOT_INIT : check_type(dt);
        if (rc == 0 && qvmp_checkerr && count < 0) rc = QVMP_ERR_ARG_NEG;
        if (rc == 0 && status == nullptr) rc = QVMP_ERR_ARG_NULL;
        if (rc != 0) return f.leave(nullptr, rc);
    }
    long bytes = 0;
    if (!qvmp::status::bytes_of(
            count, dt->dt_size, dt->dt_nelem, basic(dt),
            [dt](long n) { return qvmp_dtype_elems2bytes(n, dt); }, &bytes))
        return f.leave(nullptr, QVMP_ERR_ARG);
    status->st_count = bytes;
    return f.leave(nullptr, 0);
}
