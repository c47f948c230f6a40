// MPI_Pack, MPI_Unpack, MPI_Pack_size and their external32 forms: thin
// layers over the pack engine that check their arguments, turn the position
// into an address and a remaining length, and advance the position.  The
// plain-width entries are the generated ones that widen into these.
//
// Checks that keep the engine inside the caller's buffers (null and freed
// datatypes, negative counts and sizes, a null or out-of-range position, a
// null packed buffer) are made whatever the checking setting; the others
// follow argument checking.
#include "qvmp/comm.h"
#include "qvmp/frame.h"
#include "qvmp/pack.h"
#include "qvmp_codes.h"

namespace {

// Tests the pointer before the reference count, because a null datatype has no record to read. A
// count of zero or below marks a freed one. The entries run this before anything uses dt_size or
// dt_extsize.
int dtype_arg(const qvmp_dtype *t) {
    if (!t) return QVMP_ERR_TYPE_NULL;
    if (t->dt_refcount <= 0) return QVMP_ERR_TYPE;
    return 0;
}

// With argument checking off this is false whatever the state, so an entry then goes straight on
// to its other checks.
bool not_initialised() {
    return qvmp_checkerr && (qvmp_has_been_initialized == -1 || qvmp_has_been_initialized > 1);
}

// The checks of pack and unpack after the communicator, in their order.
int transfer_checks(const qvmp_dtype *t, long count, long bufsize, const long *position,
                    const void *packed) {
    // The first failure decides the code: a null datatype with a negative count gives
    // QVMP_ERR_TYPE_NULL.
    if (int rc = dtype_arg(t)) return rc;
    if (count < 0) return QVMP_ERR_COUNT_NEG;
    if (bufsize < 0) return QVMP_ERR_ARG_NEG;
    if (!position) return QVMP_ERR_ARG_NULL;
    if (*position < 0) return QVMP_ERR_ARG;
    // A position at the very end is refused only when there is data to move. With bufsize 16 and
    // *position 16, one 4-byte element gives QVMP_ERR_ARG, while a count of 0 goes on and passes
    // the next test.
    if (qvmp_checkerr && count != 0 && t->dt_size != 0 && *position >= bufsize) return QVMP_ERR_ARG;
    // Made whatever the setting, since the callers compute bufsize - *position as the remaining
    // length, which must not go negative.
    if (*position > bufsize) return QVMP_ERR_ARG;
    // A null buffer of size 0 passes; the tests above have then forced *position to 0, so no
    // offset is added to null.
    if (!packed && bufsize > 0) return QVMP_ERR_BUFFER;
    return 0;
}

// Relies on transfer_checks having passed for the same position and size. With *position 8 and
// outsize 32 the engine gets outbuf + 8 and 24 bytes; if it reports 12 written, *position becomes
// 20. external is 0 for the native form and 1 for external32.
int pack_into(const void *inbuf, long incount, qvmp_dtype *t, void *outbuf, long outsize,
               long *position, int external) {
    long written = qvmp_pack_std(inbuf, incount, t, static_cast<char *>(outbuf) + *position,
                                 outsize - *position, 1, external);
    // Returns before the position is advanced, so after a failure it still names the place where
    // this call began.
    if (written < 0) return QVMP_ERR_RESOURCE;
    *position += written;
    return 0;
}

// The mirror of pack_into: the position runs through the input here, so insize bounds it, and it
// advances by the packed bytes used, not by the bytes stored in outbuf.
int unpack_from(const void *inbuf, long insize, long *position, void *outbuf, long outcount,
                qvmp_dtype *t, int external) {
    long used = qvmp_unpack_std(static_cast<const char *>(inbuf) + *position, insize - *position,
                                outbuf, outcount, t, 1, external);
    if (used < 0) return QVMP_ERR_RESOURCE;
    *position += used;
    return 0;
}

// The external32 routines take no communicator, so they leave their frame on the world
// communicator, errors included.
constexpr qvmp_comm *kWorld = &qvmp_comm_world;

} // namespace

extern "C" int TMPI_LONG_Pack(const void *inbuf, long incount, MPI_Datatype datatype, void *outbuf,
                              long outsize, long *position, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_PACK_CODE);
    if (not_initialised()) return f.leave(comm, QVMP_ERR_NOT_INIT);
    if (qvmp_checkerr && !comm) return f.leave(comm, QVMP_ERR_COMM_NULL);
    // The packed side is outbuf here, so the position is held against outsize.
    if (int rc = transfer_checks(datatype, incount, outsize, position, outbuf))
        return f.leave(comm, rc);
    return f.leave(comm, pack_into(inbuf, incount, datatype, outbuf, outsize, position, 0));
}

extern "C" int TMPI_LONG_Unpack(const void *inbuf, long insize, long *position, void *outbuf,
                                long outcount, MPI_Datatype datatype, MPI_Comm comm) {
    qvmp::ImplFrame f(MPI_UNPACK_CODE);
    if (not_initialised()) return f.leave(comm, QVMP_ERR_NOT_INIT);
    if (qvmp_checkerr && !comm) return f.leave(comm, QVMP_ERR_COMM_NULL);
    // The packed side is inbuf here, so insize and inbuf take the places that outsize and outbuf
    // have in the pack entry.
    if (int rc = transfer_checks(datatype, outcount, insize, position, inbuf))
        return f.leave(comm, rc);
    return f.leave(comm, unpack_from(inbuf, insize, position, outbuf, outcount, datatype, 0));
}

extern "C" int TMPI_LONG_Pack_size(long incount, MPI_Datatype datatype, MPI_Comm comm, long *size) {
    qvmp::ImplFrame f(MPI_PACK_SIZE_CODE);
    if (not_initialised()) return f.leave(comm, QVMP_ERR_NOT_INIT);
    if (qvmp_checkerr && !comm) return f.leave(comm, QVMP_ERR_COMM_NULL);
    // The count comes before the datatype here, the reverse of transfer_checks: when both are bad
    // this routine reports QVMP_ERR_COUNT_NEG.
    if (incount < 0) return f.leave(comm, QVMP_ERR_COUNT_NEG);
    if (int rc = dtype_arg(datatype)) return f.leave(comm, rc);
    if (!size) return f.leave(comm, QVMP_ERR_ARG_NULL);
    long n;
    // The product goes to a local first, so *size is written only when it fits a long: 3 elements
    // of 8 bytes give 24, while 2^62 of them overflow and give QVMP_ERR_ARG.
    if (__builtin_mul_overflow(incount, datatype->dt_size, &n)) return f.leave(comm, QVMP_ERR_ARG);
    *size = n;
    return f.leave(comm, 0);
}

// The data representation is not examined: every call works in external32.
extern "C" int TMPI_LONG_Pack_external(const char *, const void *inbuf, long incount,
                                       MPI_Datatype datatype, void *outbuf, MPI_Aint outsize,
                                       MPI_Aint *position) {
    qvmp::ImplFrame f(MPI_PACK_EXTERNAL_CODE);
    if (not_initialised()) return f.leave(kWorld, QVMP_ERR_NOT_INIT);
    // The checks and helpers take the position as a pointer to long, so this call compiles only
    // while MPI_Aint is long.
    if (int rc = transfer_checks(datatype, incount, outsize, position, outbuf))
        return f.leave(kWorld, rc);
    return f.leave(kWorld, pack_into(inbuf, incount, datatype, outbuf, outsize, position, 1));
}

extern "C" int TMPI_LONG_Unpack_external(const char *, const void *inbuf, MPI_Aint insize,
                                         MPI_Aint *position, void *outbuf, long outcount,
                                         MPI_Datatype datatype) {
    qvmp::ImplFrame f(MPI_UNPACK_EXTERNAL_CODE);
    if (not_initialised()) return f.leave(kWorld, QVMP_ERR_NOT_INIT);
    if (int rc = transfer_checks(datatype, outcount, insize, position, inbuf))
        return f.leave(kWorld, rc);
    return f.leave(kWorld, unpack_from(inbuf, insize, position, outbuf, outcount, datatype, 1));
}

extern "C" int TMPI_LONG_Pack_external_size(const char *, long incount, MPI_Datatype datatype,
                                            MPI_Aint *size) {
    qvmp::ImplFrame f(MPI_PACK_EXTERNAL_SIZE_CODE);
    if (not_initialised()) return f.leave(kWorld, QVMP_ERR_NOT_INIT);
    if (incount < 0) return f.leave(kWorld, QVMP_ERR_COUNT_NEG);
    if (int rc = dtype_arg(datatype)) return f.leave(kWorld, rc);
    if (!size) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    // A negative external size refuses the datatype; multiplied, it would come out as a negative
    // length with a success code, such as 3 times -1.
    if (datatype->dt_extsize < 0) return f.leave(kWorld, QVMP_ERR_TYPE);
    long n;
    if (__builtin_mul_overflow(incount, datatype->dt_extsize, &n)) return f.leave(kWorld, QVMP_ERR_ARG);
    *size = n;
    return f.leave(kWorld, 0);
}
