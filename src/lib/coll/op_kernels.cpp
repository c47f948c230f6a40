// The reduction kernels of the predefined operators, their three-buffer
// forms, and the check of which predefined operator suits which datatype.
//
// A kernel reads the datatype's basic code once and runs one typed loop.
// Elements are read in this machine's native layout: the sizes of the basic
// types and the layout of the value-and-index pairs are those the datatype
// records describe (long and unsigned long 8 bytes, long double the x87 value
// in 16 bytes, REAL16 a binary128 value, C _Bool one byte, each pair laid out
// as the matching C struct).  Integers wrap at their width; a comparison with
// a NaN keeps the input-output value.
#include "qvmp/coll_entry.h"
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/op.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

extern "C" {
extern int QVMP_F_TRUE;
extern int QVMP_F_FALSE;
}

namespace {

enum class K { max, min, sum, prod, land, lor, lxor, band, bor, bxor, maxloc, minloc, replace };

struct KernelNames {
    const char *fn;   // "qvmp_op_max"
    const char *mpi;  // "MPI_MAX" as the coverage message names it
};
constexpr KernelNames kNames[] = {
    {"qvmp_op_max", "MPI_MAX"},   {"qvmp_op_min", "MPI_MIN"},   {"qvmp_op_sum", "MPI_SUM"},
    {"qvmp_op_prod", "MPI_PROD"}, {"qvmp_op_land", "MPI_LAND"}, {"qvmp_op_lor", "MPI_LOR"},
    {"qvmp_op_lxor", "MPI_LXOR"}, {"qvmp_op_band", "MPI_BAND"}, {"qvmp_op_bor", "MPI_BOR"},
    {"qvmp_op_bxor", "MPI_BXOR"}, {"qvmp_op_maxloc", "MAXLOC"}, {"qvmp_op_minloc", "MINLOC"},
    {"qvmp_op_replace", "REPLACE"},
};

[[noreturn]] void not_predefined(K k) {
    qvmp_bug("%s: not predefined datatype", kNames[int(k)].fn);
}

[[noreturn]] void not_covered(K k, MPI_Datatype dt) {
    const char *name = dt->dt_name ? dt->dt_name : "";
    qvmp_bug("invalid datatype(%s) for %s operation", name, kNames[int(k)].mpi);
}

// Element loads and stores through memcpy: buffers need not be aligned.
template <typename T> inline T ld(const void *p, long i) {
    T v;
    std::memcpy(&v, static_cast<const char *>(p) + i * long(sizeof(T)), sizeof(T));
    return v;
}
template <typename T> inline void st(void *p, long i, T v) {
    std::memcpy(static_cast<char *>(p) + i * long(sizeof(T)), &v, sizeof(T));
}

// Wrapping arithmetic of integers: the operation in the unsigned type.
template <typename T> inline T wrap_add(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        return T(U(a) + U(b));
    } else {
        return a + b;
    }
}
template <typename T> inline T wrap_mul(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        // promote small types to unsigned int so the product never overflows an int
        using P = std::conditional_t<(sizeof(U) < sizeof(unsigned)), unsigned, U>;
        return T(U(P(U(a)) * P(U(b))));
    } else {
        return a * b;
    }
}

// out[i] = a[i] op b[i], a the input vector and b the input-output vector;
// out may be b itself.
template <K k, typename T> void scalar_loop(const void *a, const void *b, void *out, long n) {
    for (long i = 0; i < n; i++) {
        T x = ld<T>(a, i), y = ld<T>(b, i), r;
        if constexpr (k == K::max) r = (x > y) ? x : y;
        else if constexpr (k == K::min) r = (x < y) ? x : y;
        else if constexpr (k == K::sum) r = wrap_add(x, y);
        else if constexpr (k == K::prod) r = wrap_mul(x, y);
        else if constexpr (k == K::land) r = T((x != 0) && (y != 0));
        else if constexpr (k == K::lor) r = T((x != 0) || (y != 0));
        else if constexpr (k == K::lxor) r = T((x != 0) != (y != 0));
        else if constexpr (k == K::band) r = T(x & y);
        else if constexpr (k == K::bor) r = T(x | y);
        else if constexpr (k == K::bxor) r = T(x ^ y);
        else r = x;
        st<T>(out, i, r);
    }
}

// Complex values, real part first.
template <K k, typename R> void complex_loop(const void *a, const void *b, void *out, long n) {
    for (long i = 0; i < n; i++) {
        R c = ld<R>(a, 2 * i), d = ld<R>(a, 2 * i + 1);     // in
        R re = ld<R>(b, 2 * i), im = ld<R>(b, 2 * i + 1);   // inout
        R r0, r1;
        if constexpr (k == K::sum) {
            r0 = c + re;
            r1 = d + im;
        } else if constexpr (k == K::prod) {
            r0 = c * re - d * im;
            r1 = re * d + im * c;
        } else {
            r0 = c;
            r1 = d;
        }
        st<R>(out, 2 * i, r0);
        st<R>(out, 2 * i + 1, r1);
    }
}

// Fortran logicals: true when bit 0 of the first 4-byte word is set; the
// result is the Fortran truth value, sign-extended to 8 bytes.
template <K k, typename T> void logical_loop(const void *a, const void *b, void *out, long n) {
    for (long i = 0; i < n; i++) {
        bool x = (uint32_t(ld<T>(a, i)) & 1) != 0, y = (uint32_t(ld<T>(b, i)) & 1) != 0;
        bool r;
        if constexpr (k == K::land) r = x && y;
        else if constexpr (k == K::lor) r = x || y;
        else r = x != y;
        st<T>(out, i, T(r ? QVMP_F_TRUE : QVMP_F_FALSE));
    }
}

// C _Bool: one byte, true when not 0; the result is a valid _Bool (1 or 0).
template <K k> void bool_loop(const void *a, const void *b, void *out, long n) {
    for (long i = 0; i < n; i++) {
        bool x = ld<uint8_t>(a, i) != 0, y = ld<uint8_t>(b, i) != 0;
        bool r;
        if constexpr (k == K::land) r = x && y;
        else if constexpr (k == K::lor) r = x || y;
        else r = x != y;
        st<uint8_t>(out, i, uint8_t(r ? 1 : 0));
    }
}

// Value-and-index pairs laid out as struct { V value; I index; }.
template <typename V, typename I> struct Pair {
    V value;
    I index;
};

template <typename T> inline bool is_less(T a, T b) { return a < b; }

// Reads the two fields of pair i only: the last pair of a buffer may end at
// its index, without the struct's trailing padding.
template <typename P> inline P ld_pair(const void *p, long i) {
    const char *at = static_cast<const char *>(p) + i * long(sizeof(P));
    P v{};
    std::memcpy(&v.value, at + offsetof(P, value), sizeof v.value);
    std::memcpy(&v.index, at + offsetof(P, index), sizeof v.index);
    return v;
}

template <K k, typename V, typename I>
void pair_loop(const void *a, const void *b, void *out, long n) {
    using P = Pair<V, I>;
    for (long i = 0; i < n; i++) {
        P x = ld_pair<P>(a, i), y = ld_pair<P>(b, i);
        P r = y;
        if constexpr (k == K::replace) {
            r.value = x.value;
            r.index = x.index;
        } else {
            bool better = (k == K::maxloc) ? (x.value > y.value) : (x.value < y.value);
            if (better) {
                r.value = x.value;
                r.index = x.index;
            } else if (x.value == y.value) {
                if (is_less(x.index, y.index)) r.index = x.index;
            }
        }
        // write the two fields only, so that padding keeps its old contents
        char *o = static_cast<char *>(out) + i * long(sizeof(P));
        std::memcpy(o + offsetof(P, value), &r.value, sizeof(V));
        std::memcpy(o + offsetof(P, index), &r.index, sizeof(I));
    }
}

// Pairs of complex values: values compare by the sum of the squares of their
// parts, indexes by their real parts; a written index has imaginary part 0.
template <K k, typename R> void complex_pair_loop(const void *a, const void *b, void *out, long n) {
    for (long i = 0; i < n; i++) {
        R xv0 = ld<R>(a, 4 * i), xv1 = ld<R>(a, 4 * i + 1), xi = ld<R>(a, 4 * i + 2);
        R yv0 = ld<R>(b, 4 * i), yv1 = ld<R>(b, 4 * i + 1), yi = ld<R>(b, 4 * i + 2),
          yi1 = ld<R>(b, 4 * i + 3);
        if constexpr (k == K::replace) {
            for (int j = 0; j < 4; j++) st<R>(out, 4 * i + j, ld<R>(a, 4 * i + j));
            continue;
        } else {
            R mx = xv0 * xv0 + xv1 * xv1, my = yv0 * yv0 + yv1 * yv1;
            bool better = (k == K::maxloc) ? (mx > my) : (mx < my);
            R rv0 = yv0, rv1 = yv1, ri = yi, ri1 = yi1;
            if (better) {
                rv0 = xv0;
                rv1 = xv1;
                ri = xi;
                ri1 = 0;
            } else if (mx == my) {
                ri = xi < yi ? xi : yi;
                ri1 = 0;
            }
            st<R>(out, 4 * i, rv0);
            st<R>(out, 4 * i + 1, rv1);
            st<R>(out, 4 * i + 2, ri);
            st<R>(out, 4 * i + 3, ri1);
        }
    }
}

// Plain copy of count elements of a given width (MPI_REPLACE).
void copy_elems(const void *a, void *out, long n, long width) {
    if (out != a) std::memmove(out, a, size_t(n) * size_t(width));
}

using f128 = __float128;

// Dispatch of an arithmetic operator (MAX to BXOR) by basic code.  Returns
// false when the code is not covered.
template <K k> bool run_scalar(int code, const void *a, const void *b, void *out, long n) {
    constexpr bool cmp = (k == K::max || k == K::min);
    constexpr bool arith = (k == K::sum || k == K::prod);
    constexpr bool logic = (k == K::land || k == K::lor || k == K::lxor);
    constexpr bool bits = (k == K::band || k == K::bor || k == K::bxor);
    int cls = qvmp_dtype_class_of(code);
    bool ok = (cmp && (cls == 1 || cls == 2 || cls == 3)) ||
              (arith && (cls == 1 || cls == 2 || cls == 3 || cls == 5)) ||
              (logic && (cls == 1 || cls == 4)) || (bits && (cls == 1 || cls == 2 || cls == 6));
    if (!ok) return false;
    switch (code) {
    case QVMP_B_SIGNED_CHAR: case QVMP_B_INTEGER1: case QVMP_B_INT8_T:
        scalar_loop<k, int8_t>(a, b, out, n);
        return true;
    case QVMP_B_SHORT: case QVMP_B_INTEGER2: case QVMP_B_INT16_T:
        scalar_loop<k, int16_t>(a, b, out, n);
        return true;
    case QVMP_B_INT: case QVMP_B_INTEGER: case QVMP_B_INTEGER4: case QVMP_B_INT32_T:
        scalar_loop<k, int32_t>(a, b, out, n);
        return true;
    case QVMP_B_INT8: case QVMP_B_LONG: case QVMP_B_INTEGER8: case QVMP_B_AINT:
    case QVMP_B_OFFSET: case QVMP_B_INT64_T:
        scalar_loop<k, int64_t>(a, b, out, n);
        return true;
    case QVMP_B_BYTE: case QVMP_B_UNSIGNED_CHAR: case QVMP_B_UINT8_T:
        scalar_loop<k, uint8_t>(a, b, out, n);
        return true;
    case QVMP_B_UNSIGNED_SHORT: case QVMP_B_UINT16_T:
        scalar_loop<k, uint16_t>(a, b, out, n);
        return true;
    case QVMP_B_UNSIGNED: case QVMP_B_UINT32_T:
        scalar_loop<k, uint32_t>(a, b, out, n);
        return true;
    case QVMP_B_UINT8: case QVMP_B_UNSIGNED_LONG: case QVMP_B_UINT64_T:
        scalar_loop<k, uint64_t>(a, b, out, n);
        return true;
    default:
        break;
    }
    if constexpr (cmp || arith) {
        switch (code) {
        case QVMP_B_FLOAT: case QVMP_B_REAL: case QVMP_B_REAL4:
            scalar_loop<k, float>(a, b, out, n);
            return true;
        case QVMP_B_DOUBLE: case QVMP_B_DOUBLE_PRECISION: case QVMP_B_REAL8:
            scalar_loop<k, double>(a, b, out, n);
            return true;
        case QVMP_B_LONG_DOUBLE:
            scalar_loop<k, long double>(a, b, out, n);
            return true;
        case QVMP_B_REAL16:
            scalar_loop<k, f128>(a, b, out, n);
            return true;
        default:
            break;
        }
    }
    if constexpr (arith) {
        switch (code) {
        case QVMP_B_COMPLEX: case QVMP_B_C_COMPLEX: case QVMP_B_COMPLEX8:
            complex_loop<k, float>(a, b, out, n);
            return true;
        case QVMP_B_DOUBLE_COMPLEX: case QVMP_B_C_DOUBLE_COMPLEX: case QVMP_B_COMPLEX16:
            complex_loop<k, double>(a, b, out, n);
            return true;
        case QVMP_B_C_LONG_DOUBLE_COMPLEX:
            complex_loop<k, long double>(a, b, out, n);
            return true;
        case QVMP_B_COMPLEX32:
            complex_loop<k, f128>(a, b, out, n);
            return true;
        default:
            break;
        }
    }
    if constexpr (logic) {
        switch (code) {
        case QVMP_B_LOGICAL:
            logical_loop<k, int32_t>(a, b, out, n);
            return true;
        case QVMP_B_LOGICAL8:
            logical_loop<k, int64_t>(a, b, out, n);
            return true;
        case QVMP_B_C_BOOL:
            bool_loop<k>(a, b, out, n);
            return true;
        default:
            break;
        }
    }
    return false;
}

template <K k> bool run_pairs(int code, const void *a, const void *b, void *out, long n) {
    switch (code) {
    case QVMP_B_2INT: case QVMP_B_2INTEGER: pair_loop<k, int32_t, int32_t>(a, b, out, n); return true;
    case QVMP_B_2FLOAT: case QVMP_B_2REAL: pair_loop<k, float, float>(a, b, out, n); return true;
    case QVMP_B_2DOUBLE: case QVMP_B_2DOUBLE_PRECISION:
        pair_loop<k, double, double>(a, b, out, n);
        return true;
    case QVMP_B_2REAL16: pair_loop<k, f128, f128>(a, b, out, n); return true;
    case QVMP_B_SHORT_INT: pair_loop<k, int16_t, int32_t>(a, b, out, n); return true;
    case QVMP_B_LONG_INT: pair_loop<k, long, int32_t>(a, b, out, n); return true;
    case QVMP_B_INT8_INT: pair_loop<k, long long, int32_t>(a, b, out, n); return true;
    case QVMP_B_FLOAT_INT: pair_loop<k, float, int32_t>(a, b, out, n); return true;
    case QVMP_B_DOUBLE_INT: pair_loop<k, double, int32_t>(a, b, out, n); return true;
    case QVMP_B_LONG_DOUBLE_INT: pair_loop<k, long double, int32_t>(a, b, out, n); return true;
    case QVMP_B_2INTEGER8: pair_loop<k, int64_t, int64_t>(a, b, out, n); return true;
    case QVMP_B_2COMPLEX: complex_pair_loop<k, float>(a, b, out, n); return true;
    case QVMP_B_2DOUBLE_COMPLEX: complex_pair_loop<k, double>(a, b, out, n); return true;
    default: return false;
    }
}

// MPI_REPLACE: every code with a class.  The pairs go field by field so that
// their padding keeps its contents; everything else is copied as a block of
// elements.
bool run_replace(MPI_Datatype dt, const void *a, void *out, long n) {
    int code = dt->dt_basic;
    int cls = qvmp_dtype_class_of(code);
    if (cls < 0) return false;
    if (cls == 7) return run_pairs<K::replace>(code, a, out, out, n);
    copy_elems(a, out, n, dt->dt_size);
    return true;
}

template <K k> void kernel3(const void *a, const void *b, void *out, long *len, MPI_Datatype *type) {
    MPI_Datatype dt = *type;
    if (!dt || !(dt->dt_flags & QVMP_DT_PREDEF)) not_predefined(k);
    long n = *len;
    if (n <= 0) return;
    bool done;
    if constexpr (k == K::replace) done = run_replace(dt, a, out, n);
    else if constexpr (k == K::maxloc || k == K::minloc)
        done = run_pairs<k>(dt->dt_basic, a, b, out, n);
    else done = run_scalar<k>(dt->dt_basic, a, b, out, n);
    if (!done) not_covered(k, dt);
}

template <K k> void kernel2(void *in, void *inout, long *len, MPI_Datatype *type) {
    kernel3<k>(in, inout, inout, len, type);
}

} // namespace

extern "C" {

int qvmp_dtype_class_of(int code) {
    if (code == QVMP_B_PACKED) return 0;
    if ((code >= 7 && code <= 11) || (code >= 15 && code <= 19) || (code >= 54 && code <= 61))
        return 1;
    if (code == 31 || (code >= 36 && code <= 39) || code == 51 || code == 52) return 2;
    if ((code >= 12 && code <= 14) || code == 32 || code == 33 || (code >= 41 && code <= 43))
        return 3;
    if (code == 30 || code == 40 || code == 53) return 4;
    if (code == 34 || code == 35 || (code >= 62 && code <= 67)) return 5;
    if (code == QVMP_B_BYTE) return 6;
    if ((code >= 20 && code <= 28) || (code >= 44 && code <= 50)) return 7;
    return -1;
}

int qvmp_verify_op(MPI_Op op, MPI_Datatype dt) {
    if (!op || !(op->flags & QVMP_OP_PREDEF)) return 0;
    if (!dt || !(dt->dt_flags & QVMP_DT_PREDEF)) return QVMP_ERR_TYPE;
    int cls = qvmp_dtype_class_of(dt->dt_basic);
    if (cls < 0) return QVMP_ERR_TYPE;
    unsigned kind = op->flags & QVMP_OP_KINDS;
    if (kind == QVMP_OP_REPLACE) return 0;
    // MPI_PACKED holds bytes of unknown type: only MPI_REPLACE can apply to
    // them (the arithmetic kernels have no form for packed data)
    if (cls == 0) return QVMP_ERR_TYPE;
    switch (kind) {
    case QVMP_OP_MAX: case QVMP_OP_MIN:
        return (cls == 1 || cls == 2 || cls == 3) ? 0 : QVMP_ERR_TYPE;
    case QVMP_OP_SUM: case QVMP_OP_PROD:
        return (cls == 1 || cls == 2 || cls == 3 || cls == 5) ? 0 : QVMP_ERR_TYPE;
    case QVMP_OP_LAND: case QVMP_OP_LOR: case QVMP_OP_LXOR:
        return (cls == 1 || cls == 4) ? 0 : QVMP_ERR_TYPE;
    case QVMP_OP_BAND: case QVMP_OP_BOR: case QVMP_OP_BXOR:
        return (cls == 1 || cls == 2 || cls == 6) ? 0 : QVMP_ERR_TYPE;
    case QVMP_OP_MAXLOC: case QVMP_OP_MINLOC:
        return cls == 7 ? 0 : QVMP_ERR_TYPE;
    default:
        return QVMP_ERR_OP;
    }
}

void qvmp_op_max(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::max>(in, inout, len, t); }
void qvmp_op_min(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::min>(in, inout, len, t); }
void qvmp_op_sum(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::sum>(in, inout, len, t); }
void qvmp_op_prod(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::prod>(in, inout, len, t); }
void qvmp_op_land(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::land>(in, inout, len, t); }
void qvmp_op_lor(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::lor>(in, inout, len, t); }
void qvmp_op_lxor(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::lxor>(in, inout, len, t); }
void qvmp_op_band(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::band>(in, inout, len, t); }
void qvmp_op_bor(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::bor>(in, inout, len, t); }
void qvmp_op_bxor(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::bxor>(in, inout, len, t); }
void qvmp_op_maxloc(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::maxloc>(in, inout, len, t); }
void qvmp_op_minloc(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::minloc>(in, inout, len, t); }
void qvmp_op_replace(void *in, void *inout, long *len, MPI_Datatype *t) { kernel2<K::replace>(in, inout, len, t); }

void qvmp_op_max3(void *a, void *b, void *o, long *len, MPI_Datatype *t) { kernel3<K::max>(a, b, o, len, t); }
void qvmp_op_min3(void *a, void *b, void *o, long *len, MPI_Datatype *t) { kernel3<K::min>(a, b, o, len, t); }
void qvmp_op_sum3(void *a, void *b, void *o, long *len, MPI_Datatype *t) { kernel3<K::sum>(a, b, o, len, t); }
void qvmp_op_prod3(void *a, void *b, void *o, long *len, MPI_Datatype *t) { kernel3<K::prod>(a, b, o, len, t); }
void qvmp_op_land3(void *a, void *b, void *o, long *len, MPI_Datatype *t) { kernel3<K::land>(a, b, o, len, t); }
void qvmp_op_band3(void *a, void *b, void *o, long *len, MPI_Datatype *t) { kernel3<K::band>(a, b, o, len, t); }
void qvmp_op_lor3(void *a, void *b, void *o, long *len, MPI_Datatype *t) { kernel3<K::lor>(a, b, o, len, t); }
void qvmp_op_bor3(void *a, void *b, void *o, long *len, MPI_Datatype *t) { kernel3<K::bor>(a, b, o, len, t); }
void qvmp_op_lxor3(void *a, void *b, void *o, long *len, MPI_Datatype *t) { kernel3<K::lxor>(a, b, o, len, t); }
void qvmp_op_bxor3(void *a, void *b, void *o, long *len, MPI_Datatype *t) { kernel3<K::bxor>(a, b, o, len, t); }

} // extern "C"

int qvmp::get_dtypeclass(MPI_Datatype dt) {
    if (!dt || !(dt->dt_flags & QVMP_DT_PREDEF)) {
        qvmp_printf("get_dtypeclass: not predefined datatype");
        return -1;
    }
    return qvmp_dtype_class_of(dt->dt_basic);
}
