// The predefined datatype records: exported, zero-filled at load, filled in
// place at MPI_Init by qvmp_init_predef_types and never freed.  Sizes are the
// native LP64 and gfortran ones (long 8, long double the x87 80-bit format in
// 16 bytes, wchar_t 4, _Bool 1, REAL*16 binary128); external32 sizes are
// those of the standard's external32 table.  The value-and-index pair types
// are laid out as C lays out the matching struct.
#include "dtype_impl.h"
#include "qvmp/envreg.h"
#include "qvmp/frame.h"
#include "qvmp/objname.h"
#include "qvmp_codes.h"

#include <cstddef>
#include <cstdlib>

extern "C" {
// Expands once per entry of QVMP_DATATYPES and uses only the record argument, so a type added to
// that list gets its storage here. It still needs a row in one of the tables below, because the
// fill loops of qvmp_init_predef_types walk those tables and not the list.
#define QVMP_DT_DEF(name, rec) qvmp_dtype rec;
QVMP_DATATYPES(QVMP_DT_DEF)
#undef QVMP_DT_DEF
qvmp_dtype qvmp_adinteger, qvmp_adlogical, qvmp_ad2integer, qvmp_adreal, qvmp_adcomplex,
    qvmp_ad2real, qvmp_addoubleprec, qvmp_ad2doubleprec;
qvmp_dtype qvmp_2complex, qvmp_2doublecomplex, qvmp_ad2complex;
}

namespace {

// Native size and external32 size of every basic code; the pair codes carry
// the size and external32 size of their records.
constexpr qvmp_basic_desc kBasic[QVMP_B_LAST + 1] = {
    {"", 0, 0},
    {"MPI_UB", 0, 0},
    {"MPI_LB", 0, 0},
    {"MPI_PACKED", 1, 1},
    {"MPI_BYTE", 1, 1},
    {"MPI_CHAR", 1, 1},
    {"MPI_WCHAR", sizeof(wchar_t), 2},
    {"MPI_SIGNED_CHAR", 1, 1},
    {"MPI_SHORT", sizeof(short), 2},
    {"MPI_INT", sizeof(int), 4},
    {"MPI_INT8", sizeof(long long), 8},
    {"MPI_LONG", sizeof(long), 4},
    {"MPI_FLOAT", sizeof(float), 4},
    {"MPI_DOUBLE", sizeof(double), 8},
    {"MPI_LONG_DOUBLE", sizeof(long double), 16},
    {"MPI_UNSIGNED_CHAR", 1, 1},
    {"MPI_UNSIGNED_SHORT", sizeof(unsigned short), 2},
    {"MPI_UNSIGNED", sizeof(unsigned), 4},
    {"MPI_UINT8", sizeof(unsigned long long), 8},
    {"MPI_UNSIGNED_LONG", sizeof(unsigned long), 4},
    {"MPI_2INT", 8, 8},
    {"MPI_2FLOAT", 8, 8},
    {"MPI_2DOUBLE", 16, 16},
    {"MPI_SHORT_INT", 6, 6},
    {"MPI_LONG_INT", 12, 8},
    {"MPI_INT8_INT", 12, 12},
    {"MPI_FLOAT_INT", 8, 8},
    {"MPI_DOUBLE_INT", 12, 12},
    {"MPI_LONG_DOUBLE_INT", 20, 20},
    {"MPI_CHARACTER", 1, 1},
    {"MPI_LOGICAL", 4, 4},
    {"MPI_INTEGER", 4, 4},
    {"MPI_REAL", 4, 4},
    {"MPI_DOUBLE_PRECISION", 8, 8},
    {"MPI_COMPLEX", 8, 8},
    {"MPI_DOUBLE_COMPLEX", 16, 16},
    {"MPI_INTEGER1", 1, 1},
    {"MPI_INTEGER2", 2, 2},
    {"MPI_INTEGER4", 4, 4},
    {"MPI_INTEGER8", 8, 8},
    {"MPI_LOGICAL", 8, 8},
    {"MPI_REAL4", 4, 4},
    {"MPI_REAL8", 8, 8},
    {"MPI_REAL16", 16, 16},
    {"MPI_2INTEGER", 8, 8},
    {"MPI_2INTEGER", 16, 16},
    {"MPI_2REAL", 8, 8},
    {"MPI_2DOUBLE_PRECISION", 16, 16},
    {"MPI_2DOUBLE_PRECISION", 32, 32},
    {"MPI_2COMPLEX", 16, 16},
    {"MPI_2DOUBLE_COMPLEX", 32, 32},
    {"MPI_AINT", sizeof(MPI_Aint), 8},
    {"MPI_OFFSET", sizeof(MPI_Offset), 8},
    {"MPI_C_BOOL", sizeof(bool), 1},
    {"MPI_INT8_T", 1, 1},
    {"MPI_INT16_T", 2, 2},
    {"MPI_INT32_T", 4, 4},
    {"MPI_INT64_T", 8, 8},
    {"MPI_UINT8_T", 1, 1},
    {"MPI_UINT16_T", 2, 2},
    {"MPI_UINT32_T", 4, 4},
    {"MPI_UINT64_T", 8, 8},
    {"MPI_C_COMPLEX", 2 * sizeof(float), 8},
    {"MPI_C_DOUBLE_COMPLEX", 2 * sizeof(double), 16},
    {"MPI_C_LONG_DOUBLE_COMPLEX", 2 * sizeof(long double), 32},
    {"MPI_COMPLEX8", 8, 8},
    {"MPI_COMPLEX16", 16, 16},
    {"MPI_COMPLEX32", 32, 32},
};

// Complex values align as their parts do (as C and Fortran lay them out);
// every other basic type aligns to its size.
int basic_align(int code, int size) {
    // The complex codes halve the size: MPI_COMPLEX of 8 bytes aligns to 4, MPI_COMPLEX32 of 32
    // bytes to 16. The bounds markers have size 0 and get 1, so the result can be used as a
    // divisor or in rounding.
    switch (code) {
    case QVMP_B_COMPLEX:
    case QVMP_B_DOUBLE_COMPLEX:
    case QVMP_B_C_COMPLEX:
    case QVMP_B_C_DOUBLE_COMPLEX:
    case QVMP_B_C_LONG_DOUBLE_COMPLEX:
    case QVMP_B_COMPLEX8:
    case QVMP_B_COMPLEX16:
    case QVMP_B_COMPLEX32:
        return size / 2;
    default:
        return size > 0 ? size : 1;
    }
}

// Ties a record to its basic code. The code is also the index into kBasic, from which the fill
// loop takes the size, the external32 size and the name, so a row holds nothing else.
struct BasicRow {
    qvmp_dtype *rec;
    int code;
};

// The basic records in the order they are filled; the promoted Fortran set
// comes at the end.
const BasicRow kBasicRows[] = {
    {&qvmp_ub, QVMP_B_UB},
    {&qvmp_lb, QVMP_B_LB},
    {&qvmp_packed, QVMP_B_PACKED},
    {&qvmp_byte, QVMP_B_BYTE},
    {&qvmp_char, QVMP_B_CHAR},
    {&qvmp_wchar, QVMP_B_WCHAR},
    {&qvmp_signed_char, QVMP_B_SIGNED_CHAR},
    {&qvmp_short, QVMP_B_SHORT},
    {&qvmp_int, QVMP_B_INT},
    {&qvmp_int8, QVMP_B_INT8},
    {&qvmp_long, QVMP_B_LONG},
    {&qvmp_float, QVMP_B_FLOAT},
    {&qvmp_double, QVMP_B_DOUBLE},
    {&qvmp_long_double, QVMP_B_LONG_DOUBLE},
    {&qvmp_unsigned_char, QVMP_B_UNSIGNED_CHAR},
    {&qvmp_unsigned_short, QVMP_B_UNSIGNED_SHORT},
    {&qvmp_unsigned, QVMP_B_UNSIGNED},
    {&qvmp_uint8, QVMP_B_UINT8},
    {&qvmp_unsigned_long, QVMP_B_UNSIGNED_LONG},
    {&qvmp_aint, QVMP_B_AINT},
    {&qvmp_offset, QVMP_B_OFFSET},
    {&qvmp_bool, QVMP_B_C_BOOL},
    {&qvmp_int8_t, QVMP_B_INT8_T},
    {&qvmp_int16_t, QVMP_B_INT16_T},
    {&qvmp_int32_t, QVMP_B_INT32_T},
    {&qvmp_int64_t, QVMP_B_INT64_T},
    {&qvmp_uint8_t, QVMP_B_UINT8_T},
    {&qvmp_uint16_t, QVMP_B_UINT16_T},
    {&qvmp_uint32_t, QVMP_B_UINT32_T},
    {&qvmp_uint64_t, QVMP_B_UINT64_T},
    {&qvmp_float_complex, QVMP_B_C_COMPLEX},
    {&qvmp_double_complex, QVMP_B_C_DOUBLE_COMPLEX},
    {&qvmp_long_double_complex, QVMP_B_C_LONG_DOUBLE_COMPLEX},
    {&qvmp_character, QVMP_B_CHARACTER},
    {&qvmp_logic, QVMP_B_LOGICAL},
    {&qvmp_integer, QVMP_B_INTEGER},
    {&qvmp_real, QVMP_B_REAL},
    {&qvmp_doubleprec, QVMP_B_DOUBLE_PRECISION},
    {&qvmp_complex, QVMP_B_COMPLEX},
    {&qvmp_doublecomplex, QVMP_B_DOUBLE_COMPLEX},
    {&qvmp_integer1, QVMP_B_INTEGER1},
    {&qvmp_integer2, QVMP_B_INTEGER2},
    {&qvmp_integer4, QVMP_B_INTEGER4},
    {&qvmp_integer8, QVMP_B_INTEGER8},
    {&qvmp_real4, QVMP_B_REAL4},
    {&qvmp_real8, QVMP_B_REAL8},
    {&qvmp_real16, QVMP_B_REAL16},
    {&qvmp_complex8, QVMP_B_COMPLEX8},
    {&qvmp_complex16, QVMP_B_COMPLEX16},
    {&qvmp_complex32, QVMP_B_COMPLEX32},
};

// Pairs of two items of one type.
struct ContigPair {
    // Record to fill; it takes over the contents of a freshly constructed contiguous type.
    qvmp_dtype *rec;
    // Code of the pair itself, not of its element; it also selects the pair's name in kBasic.
    int code;
    // Element type. It must be filled before the pair is built, since the constructor works from
    // it.
    qvmp_dtype *base;
};
// Every base here is a record of kBasicRows, which is why this table is walked after that one.
const ContigPair kContigPairs[] = {
    {&qvmp_2int, QVMP_B_2INT, &qvmp_int},
    {&qvmp_2float, QVMP_B_2FLOAT, &qvmp_float},
    {&qvmp_2double, QVMP_B_2DOUBLE, &qvmp_double},
    {&qvmp_2integer, QVMP_B_2INTEGER, &qvmp_integer},
    {&qvmp_2real, QVMP_B_2REAL, &qvmp_real},
    {&qvmp_2doubleprec, QVMP_B_2DOUBLE_PRECISION, &qvmp_doubleprec},
    {&qvmp_2complex, QVMP_B_2COMPLEX, &qvmp_complex},
    {&qvmp_2doublecomplex, QVMP_B_2DOUBLE_COMPLEX, &qvmp_doublecomplex},
};

// Layout model only: the code takes offsetof and sizeof from it and creates no object of it. The
// compiler thus supplies the padding that a user's struct of the same two members has.
template <typename V>
struct ValueIndex {
    V value;
    int index;
};

// Value-and-index pairs: value at 0, MPI_INT at the index's offset, MPI_UB
// at the size of the C struct.
struct StructPair {
    // Record to fill, as in ContigPair.
    qvmp_dtype *rec;
    int code;
    // Type of the first member; the second is MPI_INT in every row.
    qvmp_dtype *value;
    // Byte offset of the index. For short it is 4 and not 2, because the int has to be aligned.
    long index_disp;
    // Size of the C struct with its tail padding. For double and int this is 16 although only 12
    // bytes carry data; without it, consecutive array elements would be stepped through at the
    // wrong distance.
    long extent;
};
template <typename V>
constexpr long index_disp() {
    // Evaluated while compiling, so the table needs no work at load time. A double gives 8, and a
    // 16-byte long double gives 16.
    return offsetof(ValueIndex<V>, index);
}
const StructPair kStructPairs[] = {
    {&qvmp_short_int, QVMP_B_SHORT_INT, &qvmp_short, index_disp<short>(), sizeof(ValueIndex<short>)},
    {&qvmp_long_int, QVMP_B_LONG_INT, &qvmp_long, index_disp<long>(), sizeof(ValueIndex<long>)},
    {&qvmp_int8_int, QVMP_B_INT8_INT, &qvmp_int8, index_disp<long long>(),
     sizeof(ValueIndex<long long>)},
    {&qvmp_float_int, QVMP_B_FLOAT_INT, &qvmp_float, index_disp<float>(), sizeof(ValueIndex<float>)},
    {&qvmp_double_int, QVMP_B_DOUBLE_INT, &qvmp_double, index_disp<double>(),
     sizeof(ValueIndex<double>)},
    {&qvmp_longdouble_int, QVMP_B_LONG_DOUBLE_INT, &qvmp_long_double, index_disp<long double>(),
     sizeof(ValueIndex<long double>)},
};

// The promoted Fortran set: basic records under the standard names.
struct PromotedBasic {
    // One of the records declared apart from the QVMP_DATATYPES list.
    qvmp_dtype *rec;
    // Code of the wider type that is really stored. qvmp_adreal, for example, has the code and
    // 8-byte size of MPI_DOUBLE_PRECISION while its name reads MPI_REAL.
    int code;
};
const PromotedBasic kPromotedBasic[] = {
    {&qvmp_adinteger, QVMP_B_INTEGER8},
    {&qvmp_adlogical, QVMP_B_LOGICAL8},
    {&qvmp_adreal, QVMP_B_DOUBLE_PRECISION},
    {&qvmp_adcomplex, QVMP_B_DOUBLE_COMPLEX},
    {&qvmp_addoubleprec, QVMP_B_REAL16},
};
// The elements are ordinary records of kBasicRows and not promoted ones, so these pairs depend on
// the first fill loop only.
const ContigPair kPromotedPairs[] = {
    {&qvmp_ad2integer, QVMP_B_2INTEGER8, &qvmp_integer8},
    {&qvmp_ad2real, QVMP_B_2DOUBLE_PRECISION, &qvmp_doubleprec},
    {&qvmp_ad2doubleprec, QVMP_B_2REAL16, &qvmp_real16},
    {&qvmp_ad2complex, QVMP_B_2DOUBLE_COMPLEX, &qvmp_doublecomplex},
};

// Names of the promoted records are those of the standard records they
// stand for.
const char *promoted_name(const qvmp_dtype *rec) {
    // Compares addresses because several of these records share a code with an ordinary record:
    // qvmp_adreal and qvmp_doubleprec have the same one, and only the address tells which name is
    // due.
    if (rec == &qvmp_adinteger) return "MPI_INTEGER";
    if (rec == &qvmp_adreal) return "MPI_REAL";
    if (rec == &qvmp_adcomplex) return "MPI_COMPLEX";
    if (rec == &qvmp_addoubleprec) return "MPI_DOUBLE_PRECISION";
    if (rec == &qvmp_ad2real) return "MPI_2REAL";
    if (rec == &qvmp_ad2complex) return "MPI_2COMPLEX";
    // Null means that the name in kBasic already fits. qvmp_adlogical ends here and gets
    // MPI_LOGICAL from the row of its 8-byte code.
    return nullptr;
}

// Every predefined record, for the finalize pass.
template <typename F>
void for_each_predef(F f) {
    // The five tables share no record, so the callback sees each one once. A new table has to be
    // added here too, or its records would keep their memory after finalize.
    for (const auto &r : kBasicRows) f(r.rec);
    for (const auto &r : kContigPairs) f(r.rec);
    for (const auto &r : kStructPairs) f(r.rec);
    for (const auto &r : kPromotedBasic) f(r.rec);
    for (const auto &r : kPromotedPairs) f(r.rec);
}

// Turns any error code into a printed message and -1, so callers test only for nonzero and the
// original code goes no further.
int set_name(qvmp_dtype *rec, const char *name) {
    int rc = qvmp_set_object_name(&rec->dt_name, name);
    if (rc) {
        qvmp_printf("%s", qvmp_getmsg(rc));
        return -1;
    }
    return 0;
}

// Moves a constructed record into a predefined one and marks it predefined.
void adopt(qvmp_dtype *rec, qvmp_dtype *made, int code) {
    *rec = *made;
    // The struct copy brought over the pointer to the device part, whose owner field still names
    // the temporary record. It has to be redirected before that record is freed.
    rec->dt_dev->dev_owner = rec;
    // The temporary address is dropped from the handle registry before its memory goes back, since
    // a later allocation may reuse the address.
    qvmp_handle_forget(made);
    // Frees only the outer record. The device part and whatever else it pointed to now belong to
    // the predefined one.
    QVMP_FREE(made);
    qvmp_handle_register(rec, QVMP_HANDLE_DTYPE);
    // The flags are added to those from the constructor and do not replace them, so properties it
    // worked out, such as being contiguous, survive.
    rec->dt_flags |= QVMP_DT_COMMITTED | QVMP_DT_PREDEF | QVMP_DT_NAMED;
    // Gives the whole pair a single basic code, though its format remains the one the constructor
    // set.
    rec->dt_basic = code;
}

// Builds two consecutive items of the base type and moves the result into the static record. A
// constructor failure is reported as an internal error, so the return value carries no information
// and the callers ignore it.
int make_contig_pair(const ContigPair &p) {
    MPI_Datatype made = nullptr;
    if (TMPI_LONG_Type_contiguous(2, p.base, &made) != 0)
        qvmp_bug("Cannot initialize MPI-2 datatype");
    adopt(p.rec, made, p.code);
    return 0;
}

} // namespace

extern "C" const qvmp_basic_desc *qvmp_basic_desc_of(int code) {
    // Row 0 is a blank placeholder, so code 0 is refused along with negative and too large codes.
    // A valid code yields a pointer into the constant table, which the caller must not free.
    if (code < 1 || code > QVMP_B_LAST) return nullptr;
    return &kBasic[code];
}

// Attaches a zeroed device part whose owner field points back to the record. On allocation failure
// dt_dev is left null, which the release code in this file reads as nothing to free. An earlier
// device part is not released here.
extern "C" int qvmp_dtype_dev_new(qvmp_dtype *type) {
    if (!type) qvmp_bug("Cannot set field in dtype if it is null!");
    auto *dev = static_cast<qvmp_dtype_dev *>(QVMP_CALLOC(1, sizeof(qvmp_dtype_dev)));
    type->dt_dev = dev;
    if (!dev) return QVMP_ERR_MALLOC;
    dev->dev_owner = type;
    return 0;
}

// Copies a whole record while each side keeps a device part of its own. Both parts must exist
// beforehand.
extern "C" int qvmp_dtype_dev_copy(qvmp_dtype *dst, qvmp_dtype *src) {
    if (!dst || !src || !dst->dt_dev || !src->dt_dev) return QVMP_ERR_ARG;
    // Saved first because the struct assignment replaces dst's pointer with that of src; without
    // it both records would share one device part and dst's would be lost.
    qvmp_dtype_dev *own = dst->dt_dev;
    *dst = *src;
    dst->dt_dev = own;
    *own = *src->dt_dev;
    // Copying the contents also copied the owner, which would otherwise name src.
    own->dev_owner = dst;
    return 0;
}

extern "C" int qvmp_init_basic_type(qvmp_dtype *type, int size, int extsize, int code) {
    *type = qvmp_dtype{};
    // The record has just been cleared, so an older dt_dev is already forgotten at this point.
    // Callers that fill a record again must release it first, as qvmp_init_predef_types does.
    if (int rc = qvmp_dtype_dev_new(type)) return rc;
    type->dt_findex = -1;
    type->dt_flags = QVMP_DT_COMMITTED | QVMP_DT_CONTIG | QVMP_DT_PREDEF | QVMP_DT_NAMED;
    type->dt_format = QVMP_FMT_BASIC;
    type->dt_basic = code;
    type->dt_refcount = 1;
    type->dt_align = basic_align(code, size);
    type->dt_depth = 1;
    type->dt_size = size;
    // Differs from dt_size where the stream is narrower than memory: MPI_LONG has 8 and 4,
    // MPI_WCHAR 4 and 2.
    type->dt_extsize = extsize;
    type->dt_nelem = 1;
    // The lower bound stays 0 from the clearing, which makes the extent equal to the size. The
    // true lower bound is likewise 0 from the zeroed device part.
    type->dt_ub = size;
    type->dt_dev->dev_true_ub = size;
    qvmp_handle_register(type, QVMP_HANDLE_DTYPE);
    // The two markers hold no data, so they count no elements; the sticky flag is what sets them
    // apart from an ordinary type of size 0.
    if (code == QVMP_B_UB) {
        type->dt_flags |= QVMP_DT_STICKY_UB;
        type->dt_nelem = 0;
    } else if (code == QVMP_B_LB) {
        type->dt_flags |= QVMP_DT_STICKY_LB;
        type->dt_nelem = 0;
    }
    return 0;
}

extern "C" int qvmp_init_predef_types(void) {
    // A device part on qvmp_int shows that the records are already filled. They are released
    // first, since the filling below would overwrite their pointers.
    if (qvmp_int.dt_dev) qvmp_finalize_free_predef_types();
    // Must run first: the later tables refer to qvmp_int, qvmp_ub and other records of this one.
    // An early return leaves the remaining records without a device part, and the finalize pass
    // skips those.
    for (const auto &r : kBasicRows) {
        const qvmp_basic_desc &d = kBasic[r.code];
        if (int rc = qvmp_init_basic_type(r.rec, d.size, d.extsize, r.code)) return rc;
        if (set_name(r.rec, d.name)) return -1;
    }
    // The codes say how elements are read; they follow these settings only
    // where the sizes agree, which on LP64 they never do (long is already
    // address-sized, long double is 16 bytes).
    if (qvmp::env::is_set(qvmp::env::Var::MPI_LONG_ISADDRSIZE) && sizeof(long) == sizeof(int)) {
        qvmp_long.dt_basic = QVMP_B_INT;
        qvmp_unsigned_long.dt_basic = QVMP_B_UNSIGNED;
    }
    // Kept in a variable because the long double pair further down has to follow the same choice
    // as the plain type.
    const bool ld_is8 = qvmp::env::is_set(qvmp::env::Var::MPI_LONG_DOUBLE_IS8) && sizeof(long double) == sizeof(double);
    if (ld_is8) qvmp_long_double.dt_basic = QVMP_B_DOUBLE;

    for (const auto &p : kContigPairs) {
        make_contig_pair(p);
        if (set_name(p.rec, kBasic[p.code].name)) return -1;
    }
    // Builds each pair as a three-member struct. For MPI_DOUBLE_INT the displacements are 0, 8 and
    // 16: the value, the index, and a marker that adds no data but raises the upper bound to 16.
    for (const auto &p : kStructPairs) {
        long bl[3] = {1, 1, 1};
        MPI_Aint disp[3] = {0, p.index_disp, p.extent};
        MPI_Datatype types[3] = {p.value, &qvmp_int, &qvmp_ub};
        MPI_Datatype made = nullptr;
        if (TMPI_LONG_Type_struct(3, bl, disp, types, &made) != 0)
            qvmp_bug("Cannot initialize reduction datatype");
        // Only the stored code changes with the setting; the name below is still looked up with
        // p.code, so the type remains MPI_LONG_DOUBLE_INT to the user.
        int code = (ld_is8 && p.code == QVMP_B_LONG_DOUBLE_INT) ? QVMP_B_DOUBLE_INT : p.code;
        adopt(p.rec, made, code);
        if (set_name(p.rec, kBasic[p.code].name)) return -1;
    }
    for (const auto &r : kPromotedBasic) {
        const qvmp_basic_desc &d = kBasic[r.code];
        if (int rc = qvmp_init_basic_type(r.rec, d.size, d.extsize, r.code)) return rc;
        const char *name = promoted_name(r.rec);
        if (set_name(r.rec, name ? name : d.name)) return -1;
    }
    // Same construction as the ordinary pairs, with the name taken from promoted_name first and
    // from kBasic otherwise.
    for (const auto &p : kPromotedPairs) {
        make_contig_pair(p);
        const char *name = promoted_name(p.rec);
        if (set_name(p.rec, name ? name : kBasic[p.code].name)) return -1;
    }
    qvmp_f90_caches_clear();
    return 0;
}

// Frees what the record owns but not the record, which is static storage. Clearing dt_dev marks it
// as unfilled, so a second finalize skips it and a later init starts afresh.
extern "C" void qvmp_finalize_type_release(qvmp_dtype *type) {
    qvmp::dt::free_arrays(type);
    qvmp::dt::free_name(type);
    qvmp_attr_free_type(type);
    QVMP_FREE(type->dt_dev);
    type->dt_dev = nullptr;
}

extern "C" void qvmp_finalize_free_predef_types(void) {
    for_each_predef([](qvmp_dtype *rec) {
        // Records that were never filled, or were released before, have a null device part and are
        // passed over.
        if (rec->dt_dev) qvmp_finalize_type_release(rec);
    });
    qvmp_f90_caches_free();
}
