// Life of a derived datatype after construction: commit, free and the
// reference-counted release, and the two constructors built on a struct of
// one block (resized and dup).
#include "dtype_impl.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

namespace {
using namespace qvmp::dt;
constexpr qvmp_comm *kWorld = &qvmp_comm_world;

// A struct of one block of one item of old at displacement 0.
int struct_of_one(qvmp_dtype *old, qvmp_dtype **made) {
    long bl = 1;
    MPI_Aint disp = 0;
    return TMPI_LONG_Type_create_struct(1, &bl, &disp, &old, made);
}
} // namespace

extern "C" int qvmp_dtype_release(qvmp_dtype *type) {
    if (!type) return QVMP_ERR_TYPE;
    if (--type->dt_refcount > 0) return 0;
    if (type->dt_flags & QVMP_DT_PREDEF) {
        // The library's own records are never taken apart; the count stays
        // usable whatever an unbalanced holder did.
        type->dt_refcount = 1;
        return QVMP_ERR_TYPE;
    }
    // The attributes go first: a delete callback that fails leaves the type
    // whole and usable, holding its last reference.
    if (int rc = qvmp_attr_free_type(type)) {
        type->dt_refcount = 1;
        return rc;
    }
    switch (type->dt_format) {
    case QVMP_FMT_CONTIG:
    case QVMP_FMT_VECTOR:
    case QVMP_FMT_HVECTOR:
    case QVMP_FMT_INDEXED:
    case QVMP_FMT_HINDEXED:
        if (type->dt_oldtype) {
            if (int rc = qvmp_dtype_release(type->dt_oldtype)) return rc;
            type->dt_oldtype = nullptr;
        }
        free_arrays(type);
        break;
    case QVMP_FMT_STRUCT:
        for (long j = 0; j < type->dt_count; j++) {
            if (!type->dt_types[j]) continue;
            if (int rc = qvmp_dtype_release(type->dt_types[j])) return rc;
            type->dt_types[j] = nullptr;
        }
        free_arrays(type);
        break;
    default:
        return QVMP_ERR_TYPE;
    }
    free_name(type);
    QVMP_FREE(type->dt_dev);
    qvmp_handle_forget(type);
    QVMP_FREE(type);
    return 0;
}

extern "C" int TMPI_Type_commit(MPI_Datatype *datatype) {
    qvmp::ImplFrame f(MPI_TYPE_COMMIT_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (!datatype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    if (int rc = type_check(*datatype)) return f.leave(kWorld, rc);
    (*datatype)->dt_flags |= QVMP_DT_COMMITTED;
    return f.leave(kWorld, 0);
}

extern "C" int TMPI_Type_free(MPI_Datatype *datatype) {
    qvmp::ImplFrame f(MPI_TYPE_FREE_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (!datatype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    qvmp_dtype *t = *datatype;
    if (!t || (t->dt_flags & QVMP_DT_PREDEF) || t->dt_refcount <= 0)
        return f.leave(kWorld, QVMP_ERR_TYPE);
    int rc = qvmp_dtype_release(t);
    if (rc == 0) *datatype = MPI_DATATYPE_NULL;
    return f.leave(kWorld, rc);
}

extern "C" int TMPI_Type_dup(MPI_Datatype oldtype, MPI_Datatype *newtype) {
    qvmp::ImplFrame f(MPI_TYPE_DUP_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (!oldtype) return f.leave(kWorld, QVMP_ERR_TYPE_NULL);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    qvmp_dtype *t = nullptr;
    if (int rc = struct_of_one(oldtype, &t)) return f.leave(kWorld, rc);
    t->dt_flags |= QVMP_DT_DUP | (oldtype->dt_flags & QVMP_DT_COMMITTED);
    if (int rc = qvmp_attr_copy_type(oldtype, t)) {
        // a failed copy callback: no new type (what was copied is deleted)
        qvmp_dtype_release(t);
        *newtype = MPI_DATATYPE_NULL;
        return f.leave(kWorld, rc);
    }
    *newtype = t;
    return f.leave(kWorld, 0);
}

extern "C" int TMPI_Type_create_resized(MPI_Datatype oldtype, MPI_Aint lb, MPI_Aint extent,
                                        MPI_Datatype *newtype) {
    qvmp::ImplFrame f(MPI_TYPE_CREATE_RESIZED_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (!oldtype) return f.leave(kWorld, QVMP_ERR_TYPE_NULL);
    if (qvmp_checkerr && extent < 0) return f.leave(kWorld, QVMP_ERR_ARG);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    long ub;
    if (__builtin_add_overflow(lb, extent, &ub)) return f.leave(kWorld, QVMP_ERR_ARG);
    qvmp_dtype *t = nullptr;
    if (int rc = struct_of_one(oldtype, &t)) return f.leave(kWorld, rc);
    t->dt_lb = lb;
    t->dt_ub = ub;
    t->dt_flags |= QVMP_DT_RESIZED | QVMP_DT_UB_SET | QVMP_DT_LB_SET | QVMP_DT_STICKY_UB |
                   QVMP_DT_STICKY_LB;
    if (lb != t->dt_dev->dev_true_lb || ub != t->dt_dev->dev_true_ub) t->dt_flags &= ~QVMP_DT_CONTIG;
    *newtype = t;
    return f.leave(kWorld, 0);
}
