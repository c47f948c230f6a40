/*
 * mpi.h -- C and C++ interface of the Vantrel message-passing library.
 *
 * Handles are pointers to the library's records; the predefined handles are
 * the addresses of exported records that MPI_Init fills in place.  Every
 * routine is also exported as PMPI_X (profiling) and, for routines that take
 * counts, sizes or displacements, as a wide entry MPI_XL / MPI_LONG_X whose
 * counts are of type long.
 */
#ifndef VXMPI_MPI_H
#define VXMPI_MPI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* These give the level of the MPI standard as compile-time constants, not a release of the
   library. A program can test them in #if, while MPI_Get_version reports the level of the library
   it runs with. */
#define MPI_VERSION    2
#define MPI_SUBVERSION 2

/* ---- handle types ---------------------------------------------------- */
typedef struct qvmp_comm       *MPI_Comm;
/* The structs stay incomplete for callers, so a program can copy and compare handles but not look
   inside them. Each kind points to its own struct type, which lets the compiler reject a group
   passed where a communicator is due. */
typedef struct qvmp_group      *MPI_Group;
typedef struct qvmp_dtype      *MPI_Datatype;
typedef struct qvmp_op         *MPI_Op;
/* Completion sets the caller's handle to MPI_REQUEST_NULL, and the waiting calls pass over null
   entries. bench/roadswitch.c relies on this: rank 1 waits for reqs[0] alone, then hands the whole
   array, that entry included, to MPI_Waitall. */
typedef struct qvmp_req        *MPI_Request;
typedef struct qvmp_errhandler *MPI_Errhandler;
typedef struct qvmp_info       *MPI_Info;
typedef struct qvmp_win        *MPI_Win;
typedef struct qvmp_file       *MPI_File;

/* Must be wide enough for an address, so this choice needs a platform where long is as wide as a
   pointer, as on 64-bit Linux. Where long has 32 bits and pointers 64, addresses would be cut. */
typedef long MPI_Aint;
typedef long MPI_Offset;
/* Has to match the default Fortran INTEGER. It is narrower than a 64-bit pointer, so a C handle
   cannot simply be cast to it; the MPI_*_c2f and MPI_*_f2c routines convert. */
typedef int  MPI_Fint;

/* Eight 32-bit words; the byte count is 64 bits wide. */
typedef struct MPI_Status {
    /* Callers allocate statuses themselves, so the layout is part of the binary interface. Four
       ints fill bytes 0 to 15, which puts st_count at offset 16 without padding. Moving or
       resizing a field breaks programs already compiled. */
    int MPI_SOURCE;
    int MPI_TAG;
    /* By the standard this field is meaningful after a call that completes several requests and
       returns MPI_ERR_IN_STATUS. After a single receive, look at the return value instead. */
    int MPI_ERROR;
    int st_cancelled;
    /* Kept in bytes because the number of elements depends on the datatype given to MPI_Get_count:
       12 bytes are 3 MPI_INT but 12 MPI_BYTE. */
    long long st_count;
    /* Brings the size from 24 to 32 bytes. */
    int st_reserved[2];
} MPI_Status;

/* ---- callback types -------------------------------------------------- */
typedef void MPI_Handler_function(MPI_Comm *, int *, ...);
/* These are function types, not pointer types, so a variable holding a handler is declared with a
   star. A handler must itself be defined with the trailing ellipsis, since calling it through a
   variadic type is otherwise undefined in C. It receives the addresses of the handle and of the
   error code, not their values. */
typedef void MPI_Comm_errhandler_fn(MPI_Comm *, int *, ...);
typedef void MPI_Win_errhandler_fn(MPI_Win *, int *, ...);
typedef void MPI_File_errhandler_fn(MPI_File *, int *, ...);
/* The MPI 2.2 names of the same three handler types. */
typedef MPI_Comm_errhandler_fn MPI_Comm_errhandler_function;
/* An alias of the same type, so handlers declared under either name mix without a cast. */
typedef MPI_Win_errhandler_fn MPI_Win_errhandler_function;
typedef MPI_File_errhandler_fn MPI_File_errhandler_function;
/* Computes inoutvec[i] = invec[i] op inoutvec[i], with invec as the left operand, which matters
   for operators that do not commute: for subtraction, 5 in invec and 3 in inoutvec leave 2. The
   length and datatype come by address, as Fortran passes them. The length may be less than the
   count of the reduction, since a library may work in pieces. */
typedef void MPI_User_function(void *invec, void *inoutvec, int *len, MPI_Datatype *datatype);
/* Not interchangeable with MPI_User_function through a cast: where long has 64 bits, a function
   reading an int through len would see only half of the value. */
typedef void MPI_User_functionL(void *invec, void *inoutvec, long *len, MPI_Datatype *datatype);
/* attribute_val_out is declared void * but is the address of the new attribute's pointer-sized
   slot, so a callback writes through it as a void **. Setting *flag to 0 leaves the attribute off
   the duplicate; 1 attaches the value written. */
typedef int MPI_Copy_function(MPI_Comm oldcomm, int keyval, void *extra_state,
                              void *attribute_val_in, void *attribute_val_out, int *flag);
/* Runs when the attribute is deleted or its communicator is freed. Returning anything but
   MPI_SUCCESS makes that call fail. */
typedef int MPI_Delete_function(MPI_Comm comm, int keyval, void *attribute_val, void *extra_state);
/* Has the same parameters as MPI_Copy_function, so one callback serves both the older and the
   newer keyval routines. The datatype and window forms below differ in the handle type of their
   first parameter. */
typedef int MPI_Comm_copy_attr_function(MPI_Comm oldcomm, int comm_keyval, void *extra_state,
                                        void *attribute_val_in, void *attribute_val_out, int *flag);
typedef int MPI_Comm_delete_attr_function(MPI_Comm comm, int comm_keyval, void *attribute_val,
                                          void *extra_state);
typedef int MPI_Type_copy_attr_function(MPI_Datatype oldtype, int type_keyval, void *extra_state,
                                        void *attribute_val_in, void *attribute_val_out, int *flag);
typedef int MPI_Type_delete_attr_function(MPI_Datatype type, int type_keyval, void *attribute_val,
                                          void *extra_state);
typedef int MPI_Win_copy_attr_function(MPI_Win oldwin, int win_keyval, void *extra_state,
                                       void *attribute_val_in, void *attribute_val_out, int *flag);
typedef int MPI_Win_delete_attr_function(MPI_Win win, int win_keyval, void *attribute_val,
                                         void *extra_state);
/* When a wait or test completes a generalized request, the query callback fills the status first
   and the free callback then releases extra_state, so the query may still use that state. */
typedef int MPI_Grequest_query_function(void *extra_state, MPI_Status *status);
typedef int MPI_Grequest_free_function(void *extra_state);
/* complete is true if MPI_Grequest_complete was already called for the request, in which case
   there is no longer an operation to stop. */
typedef int MPI_Grequest_cancel_function(void *extra_state, int complete);

/* ---- constants --------------------------------------------------------- */
#define MPI_PROC_NULL   (-1)
/* Rank arguments can carry MPI_PROC_NULL, MPI_ANY_SOURCE or MPI_ROOT, so the three must differ
   from one another and be negative, clear of real ranks. MPI_ANY_TAG may share -1 with
   MPI_PROC_NULL because a tag is a separate argument. */
#define MPI_ANY_SOURCE  (-2)
/* Used in rooted collectives on an intercommunicator: the root passes MPI_ROOT, the others of its
   group pass MPI_PROC_NULL, and the remote group passes the root's rank. */
#define MPI_ROOT        (-3)
#define MPI_ANY_TAG     (-1)
/* Among other uses, MPI_Get_count yields this when the bytes are not a whole number of elements,
   such as 10 bytes counted as 4-byte MPI_INT. It is also the color that leaves a process out of
   MPI_Comm_split. */
#define MPI_UNDEFINED   (-32766)
#define MPI_KEYVAL_INVALID (-1)
/* Address zero, so that absolute addresses from MPI_Get_address can serve as displacements. A null
   buffer pointer is therefore the same value as MPI_BOTTOM. */
#define MPI_BOTTOM      ((void *)0)
/* The address of an exported cell, which cannot coincide with a user's buffer or with MPI_BOTTOM.
   The cell is declared further down, which works because the macro is expanded only where it is
   used. */
#define MPI_IN_PLACE    ((void *)&MPI_F_IN_PLACE)
/* Not a null pointer, so it stays distinct from a null weights array. */
#define MPI_UNWEIGHTED  ((int *)&MPI_F_UNWEIGHTED)

#define MPI_STATUS_IGNORE    ((MPI_Status *)0)
#define MPI_STATUSES_IGNORE  ((MPI_Status *)0)
#define MPI_ERRCODES_IGNORE  ((int *)0)
#define MPI_ARGV_NULL        ((char **)0)
#define MPI_ARGVS_NULL       ((char ***)0)

/* Programs size their arrays with these limits, as both examples do, so the values are compiled
   into callers. Raising one could make a newer library write past the array of a program built
   earlier. */
#define MPI_MAX_PROCESSOR_NAME 256
#define MPI_MAX_ERROR_STRING   512
#define MPI_MAX_OBJECT_NAME    64
#define MPI_MAX_INFO_KEY       255
#define MPI_MAX_INFO_VAL       1024
#define MPI_MAX_PORT_NAME      256
#define MPI_MAX_DATAREP_STRING 128
/* Header that each buffered message occupies in the attached buffer. */
#define MPI_BSEND_OVERHEAD     32

/* thread levels */
#define MPI_THREAD_SINGLE     0
/* The levels are ordered, so a program may compare them: asking MPI_Init_thread for 3 and being
   given 1 means that provided < required. */
#define MPI_THREAD_FUNNELED   1
#define MPI_THREAD_SERIALIZED 2
#define MPI_THREAD_MULTIPLE   3

/* comparison results */
#define MPI_IDENT     0
/* Same members in the same order but a separate context, as for MPI_COMM_WORLD and its duplicate.
   MPI_SIMILAR means the same members in another order. */
#define MPI_CONGRUENT 1
#define MPI_SIMILAR   2
#define MPI_UNEQUAL   3

/* topologies */
#define MPI_GRAPH      1
#define MPI_CART       2
#define MPI_DIST_GRAPH 3

/* one-sided assertions and lock types */
#define MPI_MODE_NOCHECK    1024
/* Each assertion is a bit of its own, from 1 << 10 to 1 << 14, so they combine with OR:
   MPI_MODE_NOSTORE | MPI_MODE_NOPUT is 6144. Zero asserts nothing. */
#define MPI_MODE_NOSTORE    2048
#define MPI_MODE_NOPUT      4096
#define MPI_MODE_NOPRECEDE  8192
#define MPI_MODE_NOSUCCEED 16384
/* Unlike the assertions, lock types are not bits: 234 | 235 is just 235, so pass exactly one. */
#define MPI_LOCK_EXCLUSIVE 234
#define MPI_LOCK_SHARED    235

/* datatype combiners */
#define MPI_COMBINER_NAMED            1
/* MPI_Type_get_envelope returns a combiner to tell how a datatype was built. All but
   MPI_COMBINER_NAMED can then be taken apart with MPI_Type_get_contents. */
#define MPI_COMBINER_DUP              2
#define MPI_COMBINER_CONTIGUOUS       3
#define MPI_COMBINER_VECTOR           4
/* The _INTEGER forms stand for types built through the old Fortran calls, whose displacements were
   default INTEGERs rather than address-sized. */
#define MPI_COMBINER_HVECTOR_INTEGER  5
#define MPI_COMBINER_HVECTOR          6
#define MPI_COMBINER_INDEXED          7
#define MPI_COMBINER_HINDEXED_INTEGER 8
#define MPI_COMBINER_HINDEXED         9
#define MPI_COMBINER_INDEXED_BLOCK   10
#define MPI_COMBINER_STRUCT_INTEGER  11
#define MPI_COMBINER_STRUCT          12
#define MPI_COMBINER_SUBARRAY        13
#define MPI_COMBINER_DARRAY          14
#define MPI_COMBINER_F90_REAL        15
#define MPI_COMBINER_F90_COMPLEX     16
#define MPI_COMBINER_F90_INTEGER     17
#define MPI_COMBINER_RESIZED         18

/* Paired with a size in bytes for MPI_Type_match_size, which looks up a type of that class and
   size, for example a real of 8 bytes. */
#define MPI_TYPECLASS_REAL    1
#define MPI_TYPECLASS_INTEGER 2
#define MPI_TYPECLASS_COMPLEX 3

#define MPI_ORDER_C       56
#define MPI_ORDER_FORTRAN 57
#define MPI_DISTRIBUTE_BLOCK     121
#define MPI_DISTRIBUTE_CYCLIC    122
#define MPI_DISTRIBUTE_NONE      123
/* Asks for the default argument of a distribution: blocks of the rounded-up share for
   MPI_DISTRIBUTE_BLOCK, so 10 elements over 4 processes use blocks of 3, and blocks of 1 for
   MPI_DISTRIBUTE_CYCLIC. Being negative, it cannot be mistaken for a block size. */
#define MPI_DISTRIBUTE_DFLT_DARG (-49767)

/* predefined attribute keys */
#define MPI_TAG_UB           0
/* Attribute lookups on a communicator give a pointer to the integer value, not the value itself,
   so the result must be dereferenced. */
#define MPI_HOST             1
#define MPI_IO               2
#define MPI_WTIME_IS_GLOBAL  3
#define IMPI_CLIENT_SIZE     4
#define IMPI_CLIENT_COLOR    5
#define IMPI_HOST_SIZE       6
#define IMPI_HOST_COLOR      7
/* The window keys differ in what comes back: the base is the address itself, while the size and
   displacement unit are pointers to an MPI_Aint and an int. */
#define MPI_WIN_BASE         8
#define MPI_WIN_SIZE         9
#define MPI_WIN_DISP_UNIT   10
#define MPI_UNIVERSE_SIZE   11
#define MPI_APPNUM          12
/* Grows as the program adds error classes and codes, whereas MPI_ERR_LASTCODE is fixed at compile
   time. */
#define MPI_LASTUSEDCODE    13

/* ---- error classes ---------------------------------------------------- */
#define MPI_SUCCESS          0
/* Routines return error codes, which may be finer than these classes. Pass a code through
   MPI_Error_class before comparing it with one of them, as only MPI_SUCCESS is certain to be equal
   in both. */
#define MPI_ERR_BUFFER       1
#define MPI_ERR_COUNT        2
#define MPI_ERR_TYPE         3
#define MPI_ERR_TAG          4
#define MPI_ERR_COMM         5
#define MPI_ERR_RANK         6
#define MPI_ERR_ROOT         7
#define MPI_ERR_GROUP        8
#define MPI_ERR_OP           9
#define MPI_ERR_TOPOLOGY    10
#define MPI_ERR_DIMS        11
#define MPI_ERR_ARG         12
#define MPI_ERR_UNKNOWN     13
#define MPI_ERR_TRUNCATE    14
#define MPI_ERR_OTHER       15
#define MPI_ERR_INTERN      16
/* Returned by calls that complete several requests; the reason for each is in the MPI_ERROR field
   of its status. There MPI_ERR_PENDING marks a request that has neither failed nor completed. */
#define MPI_ERR_IN_STATUS   17
#define MPI_ERR_PENDING     18
#define MPI_ERR_REQUEST     19
#define MPI_ERR_INFO        20
#define MPI_ERR_INFO_NOKEY  21
#define MPI_ERR_INFO_KEY    22
#define MPI_ERR_INFO_VALUE  23
#define MPI_ERR_WIN         24
#define MPI_ERR_BASE        25
#define MPI_ERR_SIZE        26
#define MPI_ERR_DISP        27
#define MPI_ERR_LOCKTYPE    28
#define MPI_ERR_ASSERT      29
#define MPI_ERR_RMA_CONFLICT 30
#define MPI_ERR_RMA_SYNC    31
#define MPI_ERR_NO_MEM      32
#define MPI_ERR_KEYVAL      33
#define MPI_ERR_SPAWN       34
#define MPI_ERR_ACCESS      35
#define MPI_ERR_AMODE       36
#define MPI_ERR_BAD_FILE    37
#define MPI_ERR_CONVERSION  38
#define MPI_ERR_DUP_DATAREP 39
#define MPI_ERR_FILE        40
#define MPI_ERR_FILE_EXISTS 41
#define MPI_ERR_FILE_IN_USE 42
#define MPI_ERR_IO          43
#define MPI_ERR_NO_SPACE    44
#define MPI_ERR_NO_SUCH_FILE 45
#define MPI_ERR_NOT_SAME    46
#define MPI_ERR_QUOTA       47
#define MPI_ERR_READ_ONLY   48
#define MPI_ERR_UNSUPPORTED_DATAREP   49
#define MPI_ERR_UNSUPPORTED_OPERATION 50
#define MPI_ERR_PORT        51
#define MPI_ERR_SERVICE     52
#define MPI_ERR_NAME        53
/* Not a class of the MPI standard, so portable code should test for the macro before using it. */
#define MPI_ERR_RANK_EXITED 54
/* Must stay at least as large as the highest class above, now 54, because classes and codes added
   at run time are numbered beyond it. Raise it together with any new class. */
#define MPI_ERR_LASTCODE    54

/* ---- predefined objects ----------------------------------------------- */
#define QVMP_PREDEF(type, rec) extern struct type rec;
/* The macro supplies the semicolon, hence none here. The struct type is incomplete, which is
   allowed for an extern object whose address alone is taken. That address is a constant, so
   MPI_COMM_WORLD can initialise a static variable even before MPI_Init. */
QVMP_PREDEF(qvmp_comm, qvmp_comm_world)
QVMP_PREDEF(qvmp_comm, qvmp_comm_self)
QVMP_PREDEF(qvmp_group, qvmp_group_empty)
QVMP_PREDEF(qvmp_errhandler, qvmp_errors_are_fatal)
QVMP_PREDEF(qvmp_errhandler, qvmp_errors_return)

#define MPI_COMM_NULL        ((MPI_Comm)0)
#define MPI_COMM_WORLD       (&qvmp_comm_world)
#define MPI_COMM_SELF        (&qvmp_comm_self)
#define MPI_GROUP_NULL       ((MPI_Group)0)
#define MPI_GROUP_EMPTY      (&qvmp_group_empty)
#define MPI_DATATYPE_NULL    ((MPI_Datatype)0)
#define MPI_OP_NULL          ((MPI_Op)0)
#define MPI_REQUEST_NULL     ((MPI_Request)0)
#define MPI_ERRHANDLER_NULL  ((MPI_Errhandler)0)
#define MPI_INFO_NULL        ((MPI_Info)0)
#define MPI_WIN_NULL         ((MPI_Win)0)
#define MPI_FILE_NULL        ((MPI_File)0)
#define MPI_ERRORS_ARE_FATAL (&qvmp_errors_are_fatal)
#define MPI_ERRORS_RETURN    (&qvmp_errors_return)

/* operators */
#define QVMP_OPS(X) X(max, MAX) X(min, MIN) X(sum, SUM) X(prod, PROD) X(land, LAND) \
    X(lor, LOR) X(lxor, LXOR) X(band, BAND) X(bor, BOR) X(bxor, BXOR)               \
    X(maxloc, MAXLOC) X(minloc, MINLOC) X(replace, REPLACE)
#define QVMP_OP_DECL(r, n) extern struct qvmp_op qvmp_##r;
QVMP_OPS(QVMP_OP_DECL)
#undef QVMP_OP_DECL
#define MPI_MAX     (&qvmp_max)
#define MPI_MIN     (&qvmp_min)
#define MPI_SUM     (&qvmp_sum)
#define MPI_PROD    (&qvmp_prod)
#define MPI_LAND    (&qvmp_land)
#define MPI_LOR     (&qvmp_lor)
#define MPI_LXOR    (&qvmp_lxor)
#define MPI_BAND    (&qvmp_band)
#define MPI_BOR     (&qvmp_bor)
#define MPI_BXOR    (&qvmp_bxor)
#define MPI_MAXLOC  (&qvmp_maxloc)
#define MPI_MINLOC  (&qvmp_minloc)
#define MPI_REPLACE (&qvmp_replace)

/* datatypes: handle name and exported record */
#define QVMP_DATATYPES(X)                                                           \
    X(MPI_UB, qvmp_ub) X(MPI_LB, qvmp_lb) X(MPI_PACKED, qvmp_packed)                \
    X(MPI_BYTE, qvmp_byte) X(MPI_CHAR, qvmp_char) X(MPI_WCHAR, qvmp_wchar)          \
    X(MPI_SIGNED_CHAR, qvmp_signed_char) X(MPI_SHORT, qvmp_short)                   \
    X(MPI_INT, qvmp_int) X(MPI_LONG_LONG_INT, qvmp_int8) X(MPI_LONG, qvmp_long)     \
    X(MPI_FLOAT, qvmp_float) X(MPI_DOUBLE, qvmp_double)                             \
    X(MPI_LONG_DOUBLE, qvmp_long_double) X(MPI_UNSIGNED_CHAR, qvmp_unsigned_char)   \
    X(MPI_UNSIGNED_SHORT, qvmp_unsigned_short) X(MPI_UNSIGNED, qvmp_unsigned)       \
    X(MPI_UNSIGNED_LONG_LONG, qvmp_uint8) X(MPI_UNSIGNED_LONG, qvmp_unsigned_long)  \
    X(MPI_2INT, qvmp_2int) X(MPI_2FLOAT, qvmp_2float) X(MPI_2DOUBLE, qvmp_2double)  \
    X(MPI_SHORT_INT, qvmp_short_int) X(MPI_LONG_INT, qvmp_long_int)                 \
    X(MPI_LONG_LONG_INT_INT, qvmp_int8_int) X(MPI_FLOAT_INT, qvmp_float_int)        \
    X(MPI_DOUBLE_INT, qvmp_double_int) X(MPI_LONG_DOUBLE_INT, qvmp_longdouble_int)  \
    X(MPI_CHARACTER, qvmp_character) X(MPI_LOGICAL, qvmp_logic)                     \
    X(MPI_INTEGER, qvmp_integer) X(MPI_REAL, qvmp_real)                             \
    X(MPI_DOUBLE_PRECISION, qvmp_doubleprec) X(MPI_COMPLEX, qvmp_complex)           \
    X(MPI_DOUBLE_COMPLEX, qvmp_doublecomplex) X(MPI_INTEGER1, qvmp_integer1)        \
    X(MPI_INTEGER2, qvmp_integer2) X(MPI_INTEGER4, qvmp_integer4)                   \
    X(MPI_INTEGER8, qvmp_integer8) X(MPI_REAL4, qvmp_real4) X(MPI_REAL8, qvmp_real8) \
    X(MPI_REAL16, qvmp_real16) X(MPI_2INTEGER, qvmp_2integer) X(MPI_2REAL, qvmp_2real) \
    X(MPI_2DOUBLE_PRECISION, qvmp_2doubleprec) X(MPI_AINT, qvmp_aint)               \
    X(MPI_OFFSET, qvmp_offset) X(MPI_C_BOOL, qvmp_bool) X(MPI_INT8_T, qvmp_int8_t)  \
    X(MPI_INT16_T, qvmp_int16_t) X(MPI_INT32_T, qvmp_int32_t)                       \
    X(MPI_INT64_T, qvmp_int64_t) X(MPI_UINT8_T, qvmp_uint8_t)                       \
    X(MPI_UINT16_T, qvmp_uint16_t) X(MPI_UINT32_T, qvmp_uint32_t)                   \
    X(MPI_UINT64_T, qvmp_uint64_t) X(MPI_C_COMPLEX, qvmp_float_complex)             \
    X(MPI_C_DOUBLE_COMPLEX, qvmp_double_complex)                                    \
    X(MPI_C_LONG_DOUBLE_COMPLEX, qvmp_long_double_complex)                          \
    X(MPI_COMPLEX8, qvmp_complex8) X(MPI_COMPLEX16, qvmp_complex16)                 \
    X(MPI_COMPLEX32, qvmp_complex32)
#define QVMP_DT_DECL(name, rec) extern struct qvmp_dtype rec;
QVMP_DATATYPES(QVMP_DT_DECL)
#undef QVMP_DT_DECL

#define MPI_UB                   (&qvmp_ub)
#define MPI_LB                   (&qvmp_lb)
#define MPI_PACKED               (&qvmp_packed)
#define MPI_BYTE                 (&qvmp_byte)
#define MPI_CHAR                 (&qvmp_char)
#define MPI_WCHAR                (&qvmp_wchar)
#define MPI_SIGNED_CHAR          (&qvmp_signed_char)
#define MPI_SHORT                (&qvmp_short)
#define MPI_INT                  (&qvmp_int)
#define MPI_LONG_LONG_INT        (&qvmp_int8)
#define MPI_LONG_LONG            (&qvmp_int8)
#define MPI_LONG                 (&qvmp_long)
#define MPI_FLOAT                (&qvmp_float)
#define MPI_DOUBLE               (&qvmp_double)
#define MPI_LONG_DOUBLE          (&qvmp_long_double)
#define MPI_UNSIGNED_CHAR        (&qvmp_unsigned_char)
#define MPI_UNSIGNED_SHORT       (&qvmp_unsigned_short)
#define MPI_UNSIGNED             (&qvmp_unsigned)
#define MPI_UNSIGNED_LONG_LONG   (&qvmp_uint8)
#define MPI_UNSIGNED_LONG        (&qvmp_unsigned_long)
#define MPI_2INT                 (&qvmp_2int)
#define MPI_2FLOAT               (&qvmp_2float)
#define MPI_2DOUBLE              (&qvmp_2double)
#define MPI_SHORT_INT            (&qvmp_short_int)
#define MPI_LONG_INT             (&qvmp_long_int)
#define MPI_LONG_LONG_INT_INT    (&qvmp_int8_int)
#define MPI_FLOAT_INT            (&qvmp_float_int)
#define MPI_DOUBLE_INT           (&qvmp_double_int)
#define MPI_LONG_DOUBLE_INT      (&qvmp_longdouble_int)
#define MPI_CHARACTER            (&qvmp_character)
#define MPI_LOGICAL              (&qvmp_logic)
#define MPI_INTEGER              (&qvmp_integer)
#define MPI_REAL                 (&qvmp_real)
#define MPI_DOUBLE_PRECISION     (&qvmp_doubleprec)
#define MPI_COMPLEX              (&qvmp_complex)
#define MPI_DOUBLE_COMPLEX       (&qvmp_doublecomplex)
#define MPI_INTEGER1             (&qvmp_integer1)
#define MPI_INTEGER2             (&qvmp_integer2)
#define MPI_INTEGER4             (&qvmp_integer4)
#define MPI_INTEGER8             (&qvmp_integer8)
#define MPI_REAL4                (&qvmp_real4)
#define MPI_REAL8                (&qvmp_real8)
#define MPI_REAL16               (&qvmp_real16)
#define MPI_COMPLEX8             (&qvmp_complex8)
#define MPI_COMPLEX16            (&qvmp_complex16)
#define MPI_COMPLEX32            (&qvmp_complex32)
#define MPI_2INTEGER             (&qvmp_2integer)
#define MPI_2REAL                (&qvmp_2real)
#define MPI_2DOUBLE_PRECISION    (&qvmp_2doubleprec)
#define MPI_AINT                 (&qvmp_aint)
#define MPI_OFFSET               (&qvmp_offset)
#define MPI_C_BOOL               (&qvmp_bool)
#define MPI_INT8_T               (&qvmp_int8_t)
#define MPI_INT16_T              (&qvmp_int16_t)
#define MPI_INT32_T              (&qvmp_int32_t)
#define MPI_INT64_T              (&qvmp_int64_t)
#define MPI_UINT8_T              (&qvmp_uint8_t)
#define MPI_UINT16_T             (&qvmp_uint16_t)
#define MPI_UINT32_T             (&qvmp_uint32_t)
#define MPI_UINT64_T             (&qvmp_uint64_t)
#define MPI_C_COMPLEX            (&qvmp_float_complex)
#define MPI_C_FLOAT_COMPLEX      (&qvmp_float_complex)
#define MPI_C_DOUBLE_COMPLEX     (&qvmp_double_complex)
#define MPI_C_LONG_DOUBLE_COMPLEX (&qvmp_long_double_complex)

/* Fortran sentinel cells, recognised by address. */
extern int MPI_F_BOTTOM, MPI_F_STATUS_IGNORE, MPI_F_STATUSES_IGNORE,
    MPI_F_ERRCODES_IGNORE, MPI_F_IN_PLACE, MPI_F_ARGV_NULL, MPI_F_ARGVS_NULL,
    MPI_F_UNWEIGHTED;

/* Predefined attribute functions. */
#define MPI_NULL_COPY_FN      ((MPI_Copy_function *)0)
/* These null functions are null pointers cast to the callback type: they can be passed when a
   keyval is created but must not be called. Each object kind has its own cast because the first
   parameter differs. */
#define MPI_NULL_DELETE_FN    ((MPI_Delete_function *)0)
#define MPI_COMM_NULL_COPY_FN ((MPI_Comm_copy_attr_function *)0)
#define MPI_COMM_NULL_DELETE_FN ((MPI_Comm_delete_attr_function *)0)
#define MPI_TYPE_NULL_COPY_FN ((MPI_Type_copy_attr_function *)0)
#define MPI_TYPE_NULL_DELETE_FN ((MPI_Type_delete_attr_function *)0)
#define MPI_WIN_NULL_COPY_FN  ((MPI_Win_copy_attr_function *)0)
#define MPI_WIN_NULL_DELETE_FN ((MPI_Win_delete_attr_function *)0)
/* A real function, unlike the null ones. It copies the attribute's pointer, not what it points to,
   and sets the flag. Both communicators then share one object, so a delete callback that frees it
   needs a reference count. */
int MPI_DUP_FN(MPI_Comm, int, void *, void *, void *, int *);
int MPI_Comm_dup_fn(MPI_Comm, int, void *, void *, void *, int *);
int MPI_Type_dup_fn(MPI_Datatype, int, void *, void *, void *, int *);
int MPI_Win_dup_fn(MPI_Win, int, void *, void *, void *, int *);
/* Maps the standard's upper-case names to the functions above; MPI_DUP_FN needs no macro as its
   function already bears that name. */
#define MPI_COMM_DUP_FN MPI_Comm_dup_fn
#define MPI_TYPE_DUP_FN MPI_Type_dup_fn
#define MPI_WIN_DUP_FN  MPI_Win_dup_fn

#ifdef __cplusplus
}
#endif

/* Prototypes of every entry, made from the library's routine table. */
#include "mpi_proto.h"

#endif /* VXMPI_MPI_H */
