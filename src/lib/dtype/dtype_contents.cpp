// Envelope and contents queries, answered from the flags and construction
// fields of the record.  Dup and resized types are structs of one block but
// report their own combiners; Fortran 90 parameterised types report their
// parameters.
#include "dtype_impl.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

#include <climits>

namespace {
using namespace qvmp::dt;
// A datatype belongs to no communicator, so both queries leave through the world communicator, on
// success and on error.
constexpr qvmp_comm *kWorld = &qvmp_comm_world;

// Counts of integers, addresses and datatypes. They are long because 2 * n + 1 can pass INT_MAX
// while n itself still fits an int.
struct Envelope {
    long ni = 0, na = 0, nd = 0;
    int combiner = 0;
};

// The first rule that matches decides; 3 when none does.
int envelope_of(const qvmp_dtype *t, Envelope &e) {
    const int fl = t->dt_flags;
    const long n = t->dt_count > 0 ? t->dt_count : 0;
    auto set = [&](long ni, long na, long nd, int comb) {
        e = {ni, na, nd, comb};
        return 0;
    };
    // A predefined type with none of the four inner flags falls through to the rules below.
    if (fl & QVMP_DT_PREDEF) {
        if (fl & QVMP_DT_NAMED) return set(0, 0, 0, MPI_COMBINER_NAMED);
        if (fl & QVMP_DT_F90_REAL) return set(2, 0, 0, MPI_COMBINER_F90_REAL);
        if (fl & QVMP_DT_F90_COMPLEX) return set(2, 0, 0, MPI_COMBINER_F90_COMPLEX);
        if (fl & QVMP_DT_F90_INTEGER) return set(1, 0, 0, MPI_COMBINER_F90_INTEGER);
    }
    // Dup and resized must be tested before the format: as a struct of one block, either would
    // otherwise report the counts 2, 1, 1.
    if (fl & QVMP_DT_DUP) return set(0, 0, 1, MPI_COMBINER_DUP);
    if (fl & QVMP_DT_RESIZED) return set(0, 2, 1, MPI_COMBINER_RESIZED);
    switch (t->dt_format) {
    case QVMP_FMT_CONTIG:
        return set(1, 0, 1, MPI_COMBINER_CONTIGUOUS);
    case QVMP_FMT_VECTOR:
        return set(3, 0, 1, MPI_COMBINER_VECTOR);
    case QVMP_FMT_HVECTOR:
        return set(2, 1, 1, MPI_COMBINER_HVECTOR);
    case QVMP_FMT_INDEXED:
        // Count, one shared length and n displacements make n + 2 integers; plain indexed has a
        // length per block, hence 2n + 1. For n = 3 that is 5 against 7.
        if (fl & QVMP_DT_INDEXED_BLOCK) return set(n + 2, 0, 1, MPI_COMBINER_INDEXED_BLOCK);
        return set(2 * n + 1, 0, 1, MPI_COMBINER_INDEXED);
    case QVMP_FMT_HINDEXED:
        // Displacements in bytes are reported as addresses, so only the count and the lengths
        // remain as integers.
        return set(n + 1, n, 1, MPI_COMBINER_HINDEXED);
    case QVMP_FMT_STRUCT:
        return set(n + 1, n, n, MPI_COMBINER_STRUCT);
    default:
        return QVMP_ERR_TYPE;
    }
}

// Writes the contents; the arrays hold at least the envelope's counts.
void fill_contents(qvmp_dtype *t, const Envelope &e, int *ints, MPI_Aint *addrs,
                   MPI_Datatype *types) {
    const long n = t->dt_count > 0 ? t->dt_count : 0;
    // Every handle given out takes a reference of its own, which the caller has to release. A type
    // that fills several slots is counted once for each.
    auto give = [](MPI_Datatype *slot, qvmp_dtype *d) {
        d->dt_refcount++;
        *slot = d;
    };
    switch (e.combiner) {
    case MPI_COMBINER_F90_REAL:
    case MPI_COMBINER_F90_COMPLEX:
        ints[0] = t->dt_f90p;
        ints[1] = t->dt_f90r;
        return;
    case MPI_COMBINER_F90_INTEGER:
        ints[0] = t->dt_f90r;
        return;
    case MPI_COMBINER_DUP:
        give(&types[0], t->dt_types[0]);
        return;
    case MPI_COMBINER_RESIZED:
        addrs[0] = t->dt_lb;
        // The second address is the extent, not the upper bound: bounds 4 and 20 report 4 and 16.
        addrs[1] = qvmp_dtype_extent(t);
        give(&types[0], t->dt_types[0]);
        return;
    default:
        break;
    }
    // The combiners still left all report the block count first.
    ints[0] = qvmp_int_result(t->dt_count);
    switch (e.combiner) {
    case MPI_COMBINER_CONTIGUOUS:
        break;
    case MPI_COMBINER_VECTOR:
        ints[1] = qvmp_int_result(t->dt_blocklen);
        // The stride is kept in the unit the constructor was given: old extents here, hence an
        // integer, but bytes for hvector, hence an address there.
        ints[2] = qvmp_int_result(t->dt_dev->dev_stride);
        break;
    case MPI_COMBINER_HVECTOR:
        ints[1] = qvmp_int_result(t->dt_blocklen);
        addrs[0] = t->dt_dev->dev_stride;
        break;
    case MPI_COMBINER_INDEXED_BLOCK:
        ints[1] = qvmp_int_result(t->dt_blocklen);
        for (long j = 0; j < n; j++) ints[2 + j] = qvmp_int_result(t->dt_disps[j]);
        break;
    case MPI_COMBINER_INDEXED:
        for (long j = 0; j < n; j++) {
            ints[1 + j] = qvmp_int_result(t->dt_blocklens[j]);
            // Lengths come first, then displacements: blocks of 3 and 1 items at 0 and 5 give 2,
            // 3, 1, 0, 5.
            ints[1 + n + j] = qvmp_int_result(t->dt_disps[j]);
        }
        break;
    case MPI_COMBINER_HINDEXED:
    case MPI_COMBINER_STRUCT:
        for (long j = 0; j < n; j++) {
            ints[1 + j] = qvmp_int_result(t->dt_blocklens[j]);
            addrs[j] = t->dt_disps[j];
        }
        if (e.combiner == MPI_COMBINER_STRUCT) {
            for (long j = 0; j < n; j++) give(&types[j], t->dt_types[j]);
            // A struct has handed out a type per block, so it must not reach the single old type
            // at the end.
            return;
        }
        break;
    }
    give(&types[0], t->dt_oldtype);
}
} // namespace

extern "C" int TMPI_Type_get_envelope(MPI_Datatype datatype, int *num_integers,
                                      int *num_addresses, int *num_datatypes, int *combiner) {
    qvmp::ImplFrame f(MPI_TYPE_GET_ENVELOPE_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (int rc = type_check(datatype)) return f.leave(kWorld, rc);
    if (!num_integers || !num_addresses || !num_datatypes || !combiner)
        return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    Envelope e;
    if (int rc = envelope_of(datatype, e)) return f.leave(kWorld, rc);
    // Only the integer count needs this test, since the other two are at most 2 or smaller than
    // it. An indexed type of 2^30 blocks needs 2^31 + 1 integers and is refused before any output
    // is written.
    if (e.ni > INT_MAX) return f.leave(kWorld, QVMP_ERR_ARG);
    *num_integers = static_cast<int>(e.ni);
    *num_addresses = static_cast<int>(e.na);
    *num_datatypes = static_cast<int>(e.nd);
    *combiner = e.combiner;
    return f.leave(kWorld, 0);
}

extern "C" int TMPI_Type_get_contents(MPI_Datatype datatype, int max_integers, int max_addresses,
                                      int max_datatypes, int *array_of_integers,
                                      MPI_Aint *array_of_addresses,
                                      MPI_Datatype *array_of_datatypes) {
    qvmp::ImplFrame f(MPI_TYPE_GET_CONTENTS_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (int rc = type_check(datatype)) return f.leave(kWorld, rc);
    if (max_integers < 0 || max_addresses < 0 || max_datatypes < 0)
        return f.leave(kWorld, QVMP_ERR_ARG_NEG);
    // A null array is accepted when its maximum is 0, as for the addresses of a vector.
    if ((max_integers > 0 && !array_of_integers) || (max_addresses > 0 && !array_of_addresses) ||
        (max_datatypes > 0 && !array_of_datatypes))
        return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    Envelope e;
    if (int rc = envelope_of(datatype, e)) return f.leave(kWorld, rc);
    // A named type was not built from others, so it has no contents to return.
    if (e.combiner == MPI_COMBINER_NAMED) return f.leave(kWorld, QVMP_ERR_TYPE);
    // Arrays shorter than the envelope's counts would be overrun.
    if (max_integers < e.ni || max_addresses < e.na || max_datatypes < e.nd)
        return f.leave(kWorld, QVMP_ERR_ARG);
    // References are taken only here, after the last check, so a refused call leaves all reference
    // counts as they were.
    fill_contents(datatype, e, array_of_integers, array_of_addresses, array_of_datatypes);
    return f.leave(kWorld, 0);
}
