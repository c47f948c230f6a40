// Point-to-point communication: what the routines of this family share with
// each other and with the library's nested callers.
//
// Status arithmetic.  A status holds bytes (st_count, 64 bits); the queries
// turn bytes into whole items or basic elements of a datatype and the setter
// turns elements back into bytes.  The wide entries carry the full 64 bits;
// the plain entries hand back MPI_UNDEFINED for what does not fit an int.
#pragma once
#include "mpi.h"

namespace qvmp::status {

constexpr long undefined = MPI_UNDEFINED;

// Whole items of `size` bytes in `bytes`, or MPI_UNDEFINED.
constexpr long count_of(long bytes, long size) {
    if (size == 0) return bytes == 0 ? 0 : undefined;
    if (bytes % size != 0) return undefined;
    return bytes / size;
}

// Basic elements in `bytes` of a datatype of `size` bytes and `nelem` basic
// elements per item.  A partial last item counts what it holds, as
// `leftover(bytes)` reports it (MPI_UNDEFINED when the bytes end inside a
// basic element).
template <class Leftover>
long elements_of(long bytes, long size, long nelem, bool basic, Leftover leftover) {
    if (size == 0) return bytes == 0 ? 0 : undefined;
    if (basic) return count_of(bytes, size);
    long q = bytes / size;
    long r = bytes - q * size;
    if (r == 0) return q * nelem;
    long l = leftover(r);
    return l == undefined ? undefined : q * nelem + l;
}

// Bytes that `n` basic elements occupy; false when the datatype holds no
// basic elements but a non-zero count was asked for (no count describes it).
template <class ElemsToBytes>
bool bytes_of(long n, long size, long nelem, bool basic, ElemsToBytes elems2bytes, long *bytes) {
    if (basic) {
        *bytes = n * size;
        return true;
    }
    if (n == 0) {
        *bytes = 0;
        return true;
    }
    if (nelem == 0) return false;
    long q = n / nelem;
    long r = n - q * nelem;
    *bytes = q * size + (r != 0 ? elems2bytes(r) : 0);
    return true;
}

// The status of a wait or test on a null or inactive request.
inline void set_empty(MPI_Status *s) {
    s->MPI_SOURCE = MPI_ANY_SOURCE;
    s->MPI_TAG = MPI_ANY_TAG;
    s->MPI_ERROR = 0;
    s->st_cancelled = 0;
    s->st_count = 0;
}

// The status of a receive from MPI_PROC_NULL; MPI_ERROR is left alone.
inline void set_proc_null(MPI_Status *s) {
    s->MPI_SOURCE = MPI_PROC_NULL;
    s->MPI_TAG = MPI_ANY_TAG;
    s->st_cancelled = 0;
    s->st_count = 0;
}

} // namespace qvmp::status
