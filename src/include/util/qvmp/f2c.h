// The Fortran handle table: Fortran indexes of objects, the request map, the
// fixed indexes of the predefined objects, status conversion, the sentinel
// copies and the blank-padded string helpers.
//
// Every object record (communicator, window, group, datatype, operator, error
// handler, info) begins with its Fortran index, -1 until qvmp_f2c_map gives
// it a slot.  Indexes are handed out upward; a slot freed below the top is
// reused only once the top has reached the last allocated slot.  Requests
// carry a fixed index into the request map that the request pool fills.
//
// Threads: no lock of its own; callers hold the global lock at level 3.
#pragma once
#include "mpi.h"

#include <cstddef>

struct qvmp_req;
struct qvmp_comm;

extern "C" {
extern void **qvmp_f2c_handles;  // record pointers by index; null: free slot
extern int qvmp_f2c_top;         // highest slot in use, -1 when none
extern int qvmp_f2c_count;       // slots in use
extern int qvmp_f2c_size;        // slots allocated, a multiple of 128
extern qvmp_req **qvmp_f2c_rqmap;  // request map, filled by the request pool
extern int qvmp_f2c_nrqmap;

// The addresses of the Fortran sentinel cells, set by qvmp_init_fortran_handles;
// bindings compare arguments with these values.
extern void *qvmp_f_mpi_bottom, *qvmp_f_mpi_status_ignore, *qvmp_f_mpi_statuses_ignore,
    *qvmp_f_mpi_errcodes_ignore, *qvmp_f_mpi_in_place, *qvmp_f_mpi_argv_null,
    *qvmp_f_mpi_argvs_null, *qvmp_f_mpi_unweighted;

// Gives record (not null) its Fortran index when it has none and stores the
// index through out.  When *err is non-zero or record is null, stores -1.  A
// table that cannot grow reports 144 through qvmp_uerror with the routine code
// and error object given and leaves the reported code in *err.
int qvmp_f2c_map(int *out, int *err, void *record, int code, qvmp_comm *errobj);
// Frees a slot; indexes outside the table and free slots are ignored.
void qvmp_f2c_release(int index);
// Converts n request indexes into a request array owned by this module and
// overwritten by the next call; (qvmp_req **)-1 for n == 0, null when the
// array cannot grow.
qvmp_req **qvmp_f2c_fillreqs(int n, const MPI_Fint *indexes);
void qvmp_f2c_finalize(void);
// Maps the predefined objects to their fixed indexes 0 to 42 (43: the parent
// communicator of a spawned job) and sets the sentinel copies.  Returns 0, or
// -1 when an object did not receive its fixed index.
int qvmp_init_fortran_handles(void);

// Status conversion in either INTEGER width: the 4-byte form is the C record
// word for word; the 8-byte form holds source, tag, error, the byte count and
// the cancelled flag in five 8-byte elements (the rest untouched).
void qvmp_status_c2f_mode(const MPI_Status *c, void *f, int int8);
void qvmp_status_f2c_mode(const void *f, MPI_Status *c, int int8);

// Blank-padded Fortran texts.  strip: the first retained character and how
// many are retained (leading and trailing blanks dropped, at least one
// character kept of a non-empty text).  pad: blank-fills the rest of a buffer.
const char *qvmp_f2c_strip(const char *text, size_t len, size_t *outlen);
void qvmp_c2f_pad(char *buf, size_t len, size_t written);
char *qvmp_f2c_strdup(const char *text, size_t len);
void qvmp_c2f_strcpy(const char *src, char *buf, size_t len);
}

// The datatype records that the fixed Fortran indexes name and that mpi.h does
// not export: the pair types "MPI_2COMPLEX" and "MPI_2DOUBLE_COMPLEX", and the
// promoted (auto-double) records.  The datatype code defines them under these
// names; until it does, qvmp_init_fortran_handles cannot give their indexes.
extern "C" {
extern struct qvmp_dtype qvmp_2complex, qvmp_2doublecomplex;
extern struct qvmp_dtype qvmp_adinteger, qvmp_adreal, qvmp_addoubleprec, qvmp_adcomplex,
    qvmp_adlogical, qvmp_ad2real, qvmp_ad2doubleprec, qvmp_ad2integer;
// Promotion bits of Fortran programs compiled with promoted sizes: 1 integer
// and logical, 2 real and complex, 4 double precision.
extern int qvmp_autodouble;
// The parent intercommunicator of a spawned job, null otherwise.
extern qvmp_comm *qvmp_comm_parent;
}

// True in the 8-byte INTEGER mode of the Fortran bindings (once decided).
inline bool qvmp_fortran_int8() { return qvmp_autodouble != 8 && (qvmp_autodouble & 1); }
