// Fortran 90 parameterised types and size matching.  One record per distinct
// parameter set, a copy of the matching predefined record, kept in per-kind
// caches for the rest of the run so that the same parameters always give the
// same handle.  The records are predefined (committed, never freed) but
// report their own combiner and parameters.
#include "dtype_impl.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

#include <cstring>

namespace {
using namespace qvmp::dt;
constexpr qvmp_comm *kWorld = &qvmp_comm_world;

// Chain heads indexed by byte kind; defined together, cleared at MPI_Init,
// released at MPI_Finalize.
constexpr int kRealKinds = 17, kComplexKinds = 9, kIntKinds = 9;
// Indexed directly by byte kind, hence 17 slots for kind 16; slots for sizes that are not a kind
// stay null.
qvmp_dtype *real_cache[kRealKinds];
// The index is the kind of one component, not the size of the whole complex value.
qvmp_dtype *complex_cache[kComplexKinds];
qvmp_dtype *int_cache[kIntKinds];

// Returns the cached record of (p, r) in the chain, or makes one from src.
int cached_type(qvmp_dtype **head, int p, int r, int flag, qvmp_dtype *src, qvmp_dtype **out) {
    // Tracks the pointer that ends the chain, so a new record is appended by one store, whether
    // the chain was empty or not.
    qvmp_dtype **link = head;
    for (qvmp_dtype *t = *head; t; t = t->dt_f90next) {
        // The key is the requested pair, not the kind: (6, 37) and (5, 30) both select a 4-byte
        // real but get separate records, since each must report its own parameters.
        if (t->dt_f90p == p && t->dt_f90r == r) {
            *out = t;
            return 0;
        }
        link = &t->dt_f90next;
    }
    auto *t = static_cast<qvmp_dtype *>(QVMP_CALLOC(1, sizeof(qvmp_dtype)));
    if (!t) return QVMP_ERR_MALLOC;
    // The new record needs its own device record before the copy. On failure nothing has been
    // linked or registered, so freeing t is enough.
    if (int rc = qvmp_dtype_dev_new(t)) {
        QVMP_FREE(t);
        return rc;
    }
    qvmp_dtype_dev_copy(t, src);
    qvmp_handle_register(t, QVMP_HANDLE_DTYPE);
    // These fields are set after the copy so that the name, attributes and reference count belong
    // to this record and not to src.
    t->dt_findex = -1;
    t->dt_refcount = 1;
    t->dt_name = nullptr;
    t->attr = nullptr;
    t->nattr = 0;
    // The remaining flags of src are kept; dropping the named flag and adding the class flag marks
    // the record as parameterised.
    t->dt_flags = (src->dt_flags & ~QVMP_DT_NAMED) | flag;
    t->dt_f90p = p;
    t->dt_f90r = r;
    t->dt_f90next = nullptr;
    *link = t;
    *out = t;
    return 0;
}

template <int N>
void chains_free(qvmp_dtype *(&heads)[N]) {
    // The head moves on before its record is freed, so the link is never read from released memory
    // and each head ends null. The records are freed directly because qvmp_dtype_release refuses
    // predefined types.
    for (auto &h : heads) {
        while (qvmp_dtype *t = h) {
            h = t->dt_f90next;
            qvmp_finalize_type_release(t);
            qvmp_handle_forget(t);
            QVMP_FREE(t);
        }
    }
}
} // namespace

void qvmp_f90_caches_clear() {
    // This drops the heads without freeing anything, so it must not run while the chains still
    // hold records.
    std::memset(real_cache, 0, sizeof real_cache);
    std::memset(complex_cache, 0, sizeof complex_cache);
    std::memset(int_cache, 0, sizeof int_cache);
}

void qvmp_f90_caches_free() {
    chains_free(real_cache);
    chains_free(complex_cache);
    chains_free(int_cache);
}

extern "C" int qvmp_f90_real_size(int p, int r) {
    // Both limits must hold, so the stricter request decides: p = 6 with r = 100 needs 8 bytes. A
    // negative argument passes every limit and leaves the choice to the other one.
    if (p <= 6 && r <= 37) return 4;
    if (p <= 15 && r <= 307) return 8;
    // Failures are told apart by sign and value: -1 for precision alone, -2 for range alone, -3
    // for both.
    if (p <= 33) return r <= 4931 ? 16 : -2;
    return r <= 4931 ? -1 : -3;
}

extern "C" int qvmp_f90_int_size(int r) {
    // The argument counts decimal digits that must fit in full: 99 fits in one signed byte but 999
    // does not, so r = 3 moves to 2 bytes.
    if (r <= 2) return 1;
    if (r <= 4) return 2;
    if (r <= 9) return 4;
    if (r <= 18) return 8;
    return -1;
}

extern "C" int TMPI_Type_create_f90_real(int p, int r, MPI_Datatype *newtype) {
    qvmp::ImplFrame f(MPI_TYPE_CREATE_F90_REAL_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    int kind = qvmp_f90_real_size(p, r);
    if (kind < 1) {
        qvmp_printf("Either precision(%d) or range(%d) is not supported for real", p, r);
        return f.leave(kWorld, QVMP_ERR_ARG);
    }
    // Only 4, 8 and 16 get past the check above, so the last arm means 16.
    qvmp_dtype *src = kind == 4 ? &qvmp_real4 : kind == 8 ? &qvmp_real8 : &qvmp_real16;
    return f.leave(kWorld, cached_type(&real_cache[kind], p, r, QVMP_DT_F90_REAL, src, newtype));
}

extern "C" int TMPI_Type_create_f90_complex(int p, int r, MPI_Datatype *newtype) {
    qvmp::ImplFrame f(MPI_TYPE_CREATE_F90_COMPLEX_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    // Precision and range describe each component, so kind 8 selects the double complex record,
    // whose whole value takes 16 bytes.
    int kind = qvmp_f90_real_size(p, r);
    if (kind < 1) {
        qvmp_printf("Either precision(%d) or range(%d) is not supported for complex", p, r);
        return f.leave(kWorld, QVMP_ERR_ARG);
    }
    // The size function can return 16, which lies beyond complex_cache, so this test has to come
    // before the indexing.
    if (kind >= kComplexKinds) {
        qvmp_printf("Kind %d is not supported for complex", kind);
        return f.leave(kWorld, QVMP_ERR_ARG);
    }
    qvmp_dtype *src = kind == 4 ? &qvmp_complex : &qvmp_doublecomplex;
    return f.leave(kWorld,
                   cached_type(&complex_cache[kind], p, r, QVMP_DT_F90_COMPLEX, src, newtype));
}

extern "C" int TMPI_Type_create_f90_integer(int r, MPI_Datatype *newtype) {
    qvmp::ImplFrame f(MPI_TYPE_CREATE_F90_INTEGER_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    int kind = qvmp_f90_int_size(r);
    if (kind < 1) {
        qvmp_printf("Range(%d) is not supported for integer", r);
        return f.leave(kWorld, QVMP_ERR_ARG);
    }
    qvmp_dtype *src = kind == 1   ? &qvmp_integer1
                      : kind == 2 ? &qvmp_integer2
                      : kind == 4 ? &qvmp_integer4
                                  : &qvmp_integer8;
    // Integers have no precision parameter; a constant 0 fills that half of the key and r alone
    // tells records apart.
    return f.leave(kWorld, cached_type(&int_cache[kind], 0, r, QVMP_DT_F90_INTEGER, src, newtype));
}

// The size of a complex class is the whole value's size, as MPI_SIZEOF
// reports it.
extern "C" int TMPI_Type_match_size(int typeclass, int size, MPI_Datatype *datatype) {
    qvmp::ImplFrame f(MPI_TYPE_MATCH_SIZE_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (!datatype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    // Stays null for an unknown class or a size without an exact match, and both then end in the
    // same argument error with *datatype untouched.
    qvmp_dtype *t = nullptr;
    switch (typeclass) {
    case MPI_TYPECLASS_INTEGER:
        t = size == 1   ? &qvmp_integer1
            : size == 2 ? &qvmp_integer2
            : size == 4 ? &qvmp_integer4
            : size == 8 ? &qvmp_integer8
                        : nullptr;
        break;
    case MPI_TYPECLASS_REAL:
        t = size == 4 ? &qvmp_real4 : size == 8 ? &qvmp_real8 : size == 16 ? &qvmp_real16 : nullptr;
        break;
    case MPI_TYPECLASS_COMPLEX:
        // Two components make up the size: 8 bytes is a pair of 4-byte reals, whereas the f90
        // constructor above would call that kind 4.
        t = size == 8    ? &qvmp_complex
            : size == 16 ? &qvmp_doublecomplex
            : size == 32 ? &qvmp_complex32
                         : nullptr;
        break;
    default:
        break;
    }
    if (!t) return f.leave(kWorld, QVMP_ERR_ARG);
    *datatype = t;
    return f.leave(kWorld, 0);
}
