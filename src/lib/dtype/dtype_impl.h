// Helpers shared by the datatype routines.
#pragma once
#include "qvmp/alloc.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/handles.h"
#include "qvmp/state.h"

#include <cstdlib>

namespace qvmp::dt {

// 399 when argument checking is on and the library is not between MPI_Init
// and MPI_Finalize.
inline int init_check() {
    if (qvmp_checkerr && (qvmp_has_been_initialized == -1 || qvmp_has_been_initialized > 1))
        return QVMP_ERR_NOT_INIT;
    return 0;
}

// A datatype argument: 259 when null, 3 when it names no live datatype
// record (freed, or a handle of another kind).
inline int type_check(const qvmp_dtype *t) {
    if (!t) return QVMP_ERR_TYPE_NULL;
    if (!qvmp_handle_is(t, QVMP_HANDLE_DTYPE) || t->dt_refcount <= 0) return QVMP_ERR_TYPE;
    return 0;
}

// The array allocation of a record: it starts at dt_types for structs and at
// dt_disps for (h)indexed types.
inline void *arrays_of(const qvmp_dtype *t) {
    if (t->dt_format == QVMP_FMT_STRUCT) return t->dt_types;
    if (t->dt_format == QVMP_FMT_INDEXED || t->dt_format == QVMP_FMT_HINDEXED) return t->dt_disps;
    return nullptr;
}

inline void free_arrays(qvmp_dtype *t) {
    if (void *a = arrays_of(t)) QVMP_FREE(a);
    t->dt_types = nullptr;
    t->dt_disps = nullptr;
    t->dt_blocklens = nullptr;
}

// The name buffer comes from the object-name service, which allocates through
// the library's allocator.
inline void free_name(qvmp_dtype *t) {
    QVMP_FREE(t->dt_name);
    t->dt_name = nullptr;
}

// A new record with its device record, cleared; null when either allocation
// fails (nothing stays allocated).
qvmp_dtype *record_new();
// Frees a record that holds no references yet: arrays, device record, name
// and the record itself.
void record_discard(qvmp_dtype *t);

} // namespace qvmp::dt

// The caches of the Fortran 90 parameterised types: emptied when the
// predefined records are filled, their records freed at MPI_Finalize.
void qvmp_f90_caches_clear();
void qvmp_f90_caches_free();
