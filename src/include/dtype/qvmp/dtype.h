// The datatype record.  An MPI_Datatype handle is the address of a qvmp_dtype;
// MPI_DATATYPE_NULL is the null pointer.  A record describes its type twice:
// by the arguments it was built from (format, counts, block lengths,
// displacements, old types), which the pack engine walks and the contents
// query returns, and by summary values computed once by the constructors
// (size, external32 size, element count, bounds, true bounds, alignment,
// depth, contiguity), which every other part reads without walking.
//
// Ownership: a derived record owns its device record, its one array
// allocation, its name buffer and its attribute slot array, and holds one
// reference on each old type it names.  Predefined records are exported
// variables, zero-filled at load, filled in place by qvmp_init_predef_types() at
// MPI_Init and never freed; qvmp_finalize_free_predef_types() releases what they
// own.  Records carry no lock: at thread level 3 every datatype routine runs
// under the global lock of the entry frame.
//
// Sizes, bounds, counts and displacements are 64 bits (the wide count type
// long); a plain-int result that does not fit is MPI_UNDEFINED.
#pragma once
#include "mpi.h"
#include "qvmp/attr.h"

struct qvmp_dtype;

// The device record every datatype owns.
struct qvmp_dtype_dev {
    long dev_unit;         // multiplier of dev_stride and (h)indexed displacements
    long dev_true_ub;      // one past the highest byte holding data
    long dev_true_lb;      // lowest byte holding data
    long dev_stride;       // vector: in old extents; hvector: in bytes; else 0
    qvmp_dtype *dev_owner; // the record it was made for (not read by the library)
};

struct qvmp_dtype {
    int dt_findex;   // Fortran index, -1 until the Fortran layer assigns one
    int dt_flags;    // QVMP_DT_ bits
    int dt_format;   // QVMP_FMT_ value
    int dt_basic;    // qvmp_basic_code of a predefined type, 0 for a derived one
    int dt_refcount; // 1 at creation, +1 per derived type, request or contents handle
    int dt_align;    // alignment in bytes
    int dt_depth;    // nesting depth: cursor frames a walk needs
    long dt_size;    // bytes of data in one item; -1 while a constructor has no block yet
    long dt_extsize; // bytes of one item in external32
    long dt_nelem;   // basic elements in one item (the bound markers count 0)
    long dt_count;   // construction count
    long dt_blocklen; // block length of a vector, hvector or indexed block
    qvmp_dtype_dev *dt_dev;
    long dt_ub;
    long dt_lb;
    qvmp_dtype *dt_oldtype;  // formats 1 to 5: the old type (a counted reference)
    long *dt_blocklens;      // formats 4, 5, 6: dt_count block lengths
    MPI_Aint *dt_disps;      // formats 4, 5: in units of dev_unit; 6: in bytes
    qvmp_dtype **dt_types;   // format 6: dt_count old types, each a counted reference
    char *dt_name;           // null or an owned 64-byte buffer
    int nattr;               // attribute slots (indexed by keyval)
    qvmp_attr_slot *attr;
    int dt_f90p;             // Fortran 90 parameterised types: precision
    int dt_f90r;             //   and range
    qvmp_dtype *dt_f90next;  //   next record of the same per-kind cache chain
};

// dt_flags bits.
enum : int {
    QVMP_DT_COMMITTED = 0x1,
    QVMP_DT_CONTIG = 0x2,     // count items occupy count * dt_size bytes from the address
    QVMP_DT_PREDEF = 0x4,     // one of the library's own records: never freed
    QVMP_DT_STICKY_UB = 0x8,  // dt_ub fixed by MPI_UB or resizing
    QVMP_DT_STICKY_LB = 0x10, // dt_lb fixed by MPI_LB or resizing
    QVMP_DT_LB_SET = 0x20,
    QVMP_DT_UB_SET = 0x40,
    QVMP_DT_INDEXED_BLOCK = 0x100,
    QVMP_DT_DUP = 0x200,
    QVMP_DT_NAMED = 0x400,    // a predefined type of the standard
    QVMP_DT_F90_REAL = 0x800,
    QVMP_DT_F90_COMPLEX = 0x1000,
    QVMP_DT_F90_INTEGER = 0x2000,
    QVMP_DT_RESIZED = 0x4000,
};

// dt_format values.  Dup and resized types are structs of one block.
enum : int {
    QVMP_FMT_BASIC = 0,
    QVMP_FMT_CONTIG = 1,
    QVMP_FMT_VECTOR = 2,
    QVMP_FMT_HVECTOR = 3,
    QVMP_FMT_INDEXED = 4, // also the indexed block (QVMP_DT_INDEXED_BLOCK)
    QVMP_FMT_HINDEXED = 5,
    QVMP_FMT_STRUCT = 6,
};

// Basic type codes: the pack engine, the external32 conversion, the reduction
// kernels and the one-sided signatures switch on them.  0 marks a derived type.
enum qvmp_basic_code : int {
    QVMP_B_UB = 1,
    QVMP_B_LB = 2,
    QVMP_B_PACKED = 3,
    QVMP_B_BYTE = 4,
    QVMP_B_CHAR = 5,
    QVMP_B_WCHAR = 6,
    QVMP_B_SIGNED_CHAR = 7,
    QVMP_B_SHORT = 8,
    QVMP_B_INT = 9,
    QVMP_B_INT8 = 10, // long long
    QVMP_B_LONG = 11,
    QVMP_B_FLOAT = 12,
    QVMP_B_DOUBLE = 13,
    QVMP_B_LONG_DOUBLE = 14,
    QVMP_B_UNSIGNED_CHAR = 15,
    QVMP_B_UNSIGNED_SHORT = 16,
    QVMP_B_UNSIGNED = 17,
    QVMP_B_UINT8 = 18, // unsigned long long
    QVMP_B_UNSIGNED_LONG = 19,
    QVMP_B_2INT = 20,
    QVMP_B_2FLOAT = 21,
    QVMP_B_2DOUBLE = 22,
    QVMP_B_SHORT_INT = 23,
    QVMP_B_LONG_INT = 24,
    QVMP_B_INT8_INT = 25,
    QVMP_B_FLOAT_INT = 26,
    QVMP_B_DOUBLE_INT = 27,
    QVMP_B_LONG_DOUBLE_INT = 28,
    QVMP_B_CHARACTER = 29,
    QVMP_B_LOGICAL = 30,
    QVMP_B_INTEGER = 31,
    QVMP_B_REAL = 32,
    QVMP_B_DOUBLE_PRECISION = 33,
    QVMP_B_COMPLEX = 34,
    QVMP_B_DOUBLE_COMPLEX = 35,
    QVMP_B_INTEGER1 = 36,
    QVMP_B_INTEGER2 = 37,
    QVMP_B_INTEGER4 = 38,
    QVMP_B_INTEGER8 = 39,
    QVMP_B_LOGICAL8 = 40, // the LOGICAL of the promoted Fortran set
    QVMP_B_REAL4 = 41,
    QVMP_B_REAL8 = 42,
    QVMP_B_REAL16 = 43,
    QVMP_B_2INTEGER = 44,
    QVMP_B_2INTEGER8 = 45,
    QVMP_B_2REAL = 46,
    QVMP_B_2DOUBLE_PRECISION = 47,
    QVMP_B_2REAL16 = 48,
    QVMP_B_2COMPLEX = 49,
    QVMP_B_2DOUBLE_COMPLEX = 50,
    QVMP_B_AINT = 51,
    QVMP_B_OFFSET = 52,
    QVMP_B_C_BOOL = 53,
    QVMP_B_INT8_T = 54,
    QVMP_B_INT16_T = 55,
    QVMP_B_INT32_T = 56,
    QVMP_B_INT64_T = 57,
    QVMP_B_UINT8_T = 58,
    QVMP_B_UINT16_T = 59,
    QVMP_B_UINT32_T = 60,
    QVMP_B_UINT64_T = 61,
    QVMP_B_C_COMPLEX = 62,
    QVMP_B_C_DOUBLE_COMPLEX = 63,
    QVMP_B_C_LONG_DOUBLE_COMPLEX = 64,
    QVMP_B_COMPLEX8 = 65,  // two REAL*4
    QVMP_B_COMPLEX16 = 66, // two REAL*8
    QVMP_B_COMPLEX32 = 67, // two REAL*16 (binary128)
    QVMP_B_LAST = 67,
};

// What one basic element is: its native size, its external32 size, and how
// it converts (qvmp/pack.h).  Sizes of the pair codes (20 to 28, 44 to 50)
// are those of their records; they are not converted as one element.
struct qvmp_basic_desc {
    const char *name;
    int size;
    int extsize;
};
extern "C" const qvmp_basic_desc *qvmp_basic_desc_of(int code);

extern "C" {
// Records of the promoted Fortran set and the pair types without a C handle;
// the Fortran handle layer hands them out.
extern qvmp_dtype qvmp_adinteger, qvmp_adlogical, qvmp_ad2integer, qvmp_adreal,
    qvmp_adcomplex, qvmp_ad2real, qvmp_addoubleprec, qvmp_ad2doubleprec;
extern qvmp_dtype qvmp_2complex, qvmp_2doublecomplex, qvmp_ad2complex;

// Attaches a fresh device record (dev_owner set, other fields cleared).
// 0, or 144 when it cannot be allocated (dt_dev is then null).  A null
// datatype is a fatal internal error.
int qvmp_dtype_dev_new(qvmp_dtype *type);
// Makes dst a copy of src keeping dst's own device record, into which src's
// device values are copied.  12 when either record or device record is null.
int qvmp_dtype_dev_copy(qvmp_dtype *dst, qvmp_dtype *src);

// Drops one reference; at zero takes the record apart: deletes the
// attributes (their delete callbacks run; a failure leaves the record whole
// with one reference), releases the old types, frees the arrays and the name,
// the device record and the record.  Returns 0, the first error of an
// attribute deletion or a recursive release, or 3 when the record is
// predefined (format 0) and nothing is freed.
int qvmp_dtype_release(qvmp_dtype *type);

// Fills one predefined basic record in place.  0 or the device-record error.
int qvmp_init_basic_type(qvmp_dtype *type, int size, int extsize, int code);
// Fills every predefined record (MPI_Init calls it once; calling it again
// first releases what the records own).  0 on success.
int qvmp_init_predef_types(void);
// Releases what the predefined records own (names, attributes, arrays, device
// records) and every Fortran 90 parameterised record.  The records stay.
void qvmp_finalize_free_predef_types(void);
void qvmp_finalize_type_release(qvmp_dtype *type);

// Attribute services of the keyval subsystem (src/lib/dmpi/type_attr.cpp).
// Deletes every attribute of the type in ascending keyval order (delete
// callbacks run), frees the slot array and leaves attr null and nattr 0.
// Returns 0 or the first error, at which it stops.
int qvmp_attr_free_type(qvmp_dtype *type);
// Copies the attributes of oldtype to newtype through their copy callbacks
// (MPI_Type_dup).  Returns 0 or the first error.
int qvmp_attr_copy_type(qvmp_dtype *oldtype, qvmp_dtype *newtype);

// Fortran 90 parameterised types: the byte kind of SELECTED_REAL_KIND(p, r)
// (negative: not available) and of SELECTED_INT_KIND(r).
int qvmp_f90_real_size(int p, int r);
int qvmp_f90_int_size(int r);

// Element counts in the packed byte stream of one item (MPI_Get_elements,
// MPI_Status_set_elements): basic elements in n bytes, MPI_UNDEFINED when n
// ends inside an element; bytes of e elements.
long qvmp_dtype_bytes2elems(long n, qvmp_dtype *type);
long qvmp_dtype_elems2bytes(long e, qvmp_dtype *type);
// Scratch space for count items: allocate *span bytes at T and use T +
// *offset as the items' buffer address.  Return 0.  The int form gives
// MPI_UNDEFINED for a value that does not fit.
int qvmp_long_dtbufsize(long count, qvmp_dtype *type, long *span, long *offset);
int qvmp_dtbufsize(int count, qvmp_dtype *type, int *span, int *offset);
}

// Summary values read by every part.
inline long qvmp_dtype_extent(const qvmp_dtype *t) { return t->dt_ub - t->dt_lb; }
inline long qvmp_dtype_true_extent(const qvmp_dtype *t) {
    return t->dt_dev->dev_true_ub - t->dt_dev->dev_true_lb;
}
inline bool qvmp_dtype_contig(const qvmp_dtype *t) { return (t->dt_flags & QVMP_DT_CONTIG) != 0; }
// A null buffer is refused only for a message with bytes to move: a
// contiguous type (which starts at the buffer) of positive size and count.
// Zero-size types and types of absolute addresses take a null buffer.
inline bool qvmp_dtype_null_refused(const void *buf, long count, const qvmp_dtype *t) {
    return buf == nullptr && count > 0 && qvmp_dtype_contig(t) && t->dt_size > 0;
}
