// Attribute and keyval routines of datatypes, and the attribute steps of
// datatype duplication and release.  Errors go to the handler of
// MPI_COMM_WORLD; a keyval that is not live is 12 here.
#include "qvmp/alloc.h"
#include "qvmp/attr.h"
#include "qvmp/comm.h"
#include "qvmp/dtype.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

namespace {

int nested_type_delete(void *handle, int keyval) {
    return TMPI_Type_delete_attr(static_cast<MPI_Datatype>(handle), keyval);
}

int precheck(MPI_Datatype type, bool refcount) {
    if (qvmp_checkerr && qvmp_outside_init()) return QVMP_ERR_NOT_INIT;
    if (!type) return QVMP_ERR_TYPE_NULL;
    if (refcount && qvmp_checkerr && type->dt_refcount <= 0) return QVMP_ERR_TYPE;
    return 0;
}

// A set or a deletion (op) holds a reference on a live datatype, as on a
// communicator (attr_comm.cpp): a delete callback may free it, and the
// record must outlive the callback; the end of the call then releases it.
template <typename Op> int holding(MPI_Datatype type, Op op) {
    const bool hold = type->dt_refcount > 0;
    if (hold) type->dt_refcount++;
    const int rc = op();
    const int released = hold ? qvmp_dtype_release(type) : 0;
    return rc ? rc : released;
}

} // namespace

const qvmp_attr_kind qvmp_attr_type_kind = {QVMP_KEY_TYPE, QVMP_ERR_ARG, nested_type_delete};

qvmp_attr_obj qvmp_attr_of(qvmp_dtype *type) {
    return {type, type->dt_findex, &type->nattr, &type->attr};
}

extern "C" {

int TMPI_Type_set_attr(MPI_Datatype datatype, int type_keyval, void *attribute_val) {
    qvmp::ImplFrame f(MPI_TYPE_SET_ATTR_CODE);
    int rc = precheck(datatype, true);
    if (rc == 0)
        rc = holding(datatype, [&] {
            return qvmp_attr_set(qvmp_attr_type_kind, MPI_TYPE_SET_ATTR_CODE, qvmp_attr_of(datatype),
                                 type_keyval, attribute_val);
        });
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Type_get_attr(MPI_Datatype datatype, int type_keyval, void *attribute_val, int *flag) {
    qvmp::ImplFrame f(MPI_TYPE_GET_ATTR_CODE);
    int rc = precheck(datatype, true);
    if (rc == 0)
        rc = qvmp_attr_get(qvmp_attr_type_kind, qvmp_attr_of(datatype), type_keyval,
                           attribute_val, flag);
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Type_delete_attr(MPI_Datatype datatype, int type_keyval) {
    qvmp::ImplFrame f(MPI_TYPE_DELETE_ATTR_CODE);
    int rc = precheck(datatype, false);
    if (rc == 0)
        rc = holding(datatype, [&] {
            return qvmp_attr_delete(qvmp_attr_type_kind, MPI_TYPE_DELETE_ATTR_CODE, qvmp_attr_of(datatype),
                                    type_keyval);
        });
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Type_create_keyval(MPI_Type_copy_attr_function *type_copy_attr_fn,
                            MPI_Type_delete_attr_function *type_delete_attr_fn, int *type_keyval,
                            void *extra_state) {
    qvmp::ImplFrame f(MPI_TYPE_CREATE_KEYVAL_CODE);
    int rc = (qvmp_checkerr && qvmp_outside_init())
                 ? QVMP_ERR_NOT_INIT
                 : qvmp_attr_create_keyval(qvmp_attr_type_kind,
                                           reinterpret_cast<qvmp_attr_fn>(type_copy_attr_fn),
                                           reinterpret_cast<qvmp_attr_fn>(type_delete_attr_fn),
                                           type_keyval, extra_state);
    return f.leave(&qvmp_comm_world, rc);
}

int TMPI_Type_free_keyval(int *type_keyval) {
    qvmp::ImplFrame f(MPI_TYPE_FREE_KEYVAL_CODE);
    int rc = (qvmp_checkerr && qvmp_outside_init())
                 ? QVMP_ERR_NOT_INIT
                 : qvmp_attr_free_keyval(qvmp_attr_type_kind, MPI_TYPE_FREE_KEYVAL_CODE,
                                         type_keyval);
    return f.leave(&qvmp_comm_world, rc);
}

int qvmp_attr_free_type(qvmp_dtype *type) { return qvmp_attr_release_all(qvmp_attr_of(type)); }

int qvmp_attr_copy_type(qvmp_dtype *oldtype, qvmp_dtype *newtype) {
    return qvmp_attr_copy(qvmp_attr_of(oldtype), qvmp_attr_of(newtype));
}

} // extern "C"
