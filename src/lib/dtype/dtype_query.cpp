// Size, extent, bounds and names: read from the summary values of the
// record, never recomputed.  Results are written only on success.
#include "dtype_impl.h"
#include "qvmp/frame.h"
#include "qvmp/objname.h"
#include "qvmp/startup/hooks.h"
#include "qvmp_codes.h"

namespace {
using namespace qvmp::dt;
// A datatype belongs to no communicator, so the functions here leave their frame with the world
// communicator, whether they succeed or fail.
constexpr qvmp_comm *kWorld = &qvmp_comm_world;

// The device reads a true extent through its hooks.
const bool hooks_set = (qvmp::hooks::types = {.true_extent = TMPI_Type_get_true_extent}, true);

// The checks of the one-result queries.
int query_check(const qvmp_dtype *t, const void *out) {
    // The order decides which error is reported when several apply: library state first, then the
    // type, then the result pointer.
    if (int rc = init_check()) return rc;
    if (int rc = type_check(t)) return rc;
    if (!out) return QVMP_ERR_ARG_NULL;
    return 0;
}
} // namespace

extern "C" int TMPI_Type_extent(MPI_Datatype datatype, MPI_Aint *extent) {
    qvmp::ImplFrame f(MPI_TYPE_EXTENT_CODE);
    // Nothing has been written to the result when this returns early; the value is stored only
    // after all three checks pass.
    if (int rc = query_check(datatype, extent)) return f.leave(kWorld, rc);
    *extent = qvmp_dtype_extent(datatype);
    return f.leave(kWorld, 0);
}

extern "C" int TMPI_Type_lb(MPI_Datatype datatype, MPI_Aint *displacement) {
    qvmp::ImplFrame f(MPI_TYPE_LB_CODE);
    if (int rc = query_check(datatype, displacement)) return f.leave(kWorld, rc);
    *displacement = datatype->dt_lb;
    return f.leave(kWorld, 0);
}

extern "C" int TMPI_Type_ub(MPI_Datatype datatype, MPI_Aint *displacement) {
    qvmp::ImplFrame f(MPI_TYPE_UB_CODE);
    if (int rc = query_check(datatype, displacement)) return f.leave(kWorld, rc);
    *displacement = datatype->dt_ub;
    return f.leave(kWorld, 0);
}

extern "C" int TMPI_LONG_Type_size(MPI_Datatype datatype, long *size) {
    qvmp::ImplFrame f(MPI_TYPE_SIZE_CODE);
    if (int rc = query_check(datatype, size)) return f.leave(kWorld, rc);
    *size = datatype->dt_size;
    return f.leave(kWorld, 0);
}

extern "C" int TMPI_Type_size(MPI_Datatype datatype, int *size) {
    qvmp::ImplFrame f(MPI_TYPE_SIZE_CODE);
    long wide = 0;
    // A null size is passed on as null, so the wide query makes all the checks and reports the
    // missing pointer itself. Otherwise the address of the local would hide it.
    int rc = TMPI_LONG_Type_size(datatype, size ? &wide : nullptr);
    // The size is kept as a long, so it goes through qvmp_int_result to fit an int result. On
    // error the caller's variable is left untouched.
    if (rc == 0) *size = qvmp_int_result(wide);
    return f.leave(kWorld, rc);
}

extern "C" int TMPI_Type_get_extent(MPI_Datatype datatype, MPI_Aint *lb, MPI_Aint *extent) {
    qvmp::ImplFrame f(MPI_TYPE_GET_EXTENT_CODE);
    // Folds two result pointers into the one that query_check tests: if either is null, null is
    // passed and neither result is written.
    if (int rc = query_check(datatype, lb && extent ? lb : nullptr)) return f.leave(kWorld, rc);
    *lb = datatype->dt_lb;
    *extent = qvmp_dtype_extent(datatype);
    return f.leave(kWorld, 0);
}

extern "C" int TMPI_Type_get_true_extent(MPI_Datatype datatype, MPI_Aint *true_lb,
                                         MPI_Aint *true_extent) {
    qvmp::ImplFrame f(MPI_TYPE_GET_TRUE_EXTENT_CODE);
    // Both pointers are folded into one test, as in TMPI_Type_get_extent. The values then come
    // from the device part, separate from the dt_lb and dt_ub that the plain extent uses.
    if (int rc = query_check(datatype, true_lb && true_extent ? true_lb : nullptr))
        return f.leave(kWorld, rc);
    *true_lb = datatype->dt_dev->dev_true_lb;
    *true_extent = qvmp_dtype_true_extent(datatype);
    return f.leave(kWorld, 0);
}

extern "C" int TMPI_Type_set_name(MPI_Datatype datatype, const char *type_name) {
    qvmp::ImplFrame f(MPI_TYPE_SET_NAME_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    // The string is tested before the type, so a call with both null reports the argument error.
    if (!type_name) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    if (!datatype) return f.leave(kWorld, QVMP_ERR_TYPE_NULL);
    // A failed call also costs the type its earlier name, since the error path below releases it.
    int rc = qvmp_set_object_name(&datatype->dt_name, type_name);
    if (rc) {
        // The type then has no name.
        free_name(datatype);
    }
    return f.leave(kWorld, rc);
}

extern "C" int TMPI_Type_get_name(MPI_Datatype datatype, char *type_name, int *resultlen) {
    qvmp::ImplFrame f(MPI_TYPE_GET_NAME_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    // Both outputs are required, even from a caller that wants only the string or only its length.
    if (!type_name || !resultlen) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    if (!datatype) return f.leave(kWorld, QVMP_ERR_TYPE_NULL);
    qvmp_get_object_name(&datatype->dt_name, type_name, resultlen);
    return f.leave(kWorld, 0);
}
