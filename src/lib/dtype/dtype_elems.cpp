// Element counts in the packed byte stream of a datatype, and the scratch
// space that count items need.  The conversions are meant for less than one
// item: callers take whole items off first.
#include "qvmp/dtype.h"
#include "qvmp/frame.h"

namespace {
constexpr long kUndefined = MPI_UNDEFINED;

// n bytes of a sequence of items of t: whole items, then the remainder
// inside the next one.
long items_to_elems(long n, const qvmp_dtype *t) {
    // Items of size zero hold no bytes, so only an n of zero or less has an answer; returning here
    // also keeps zero out of the division.
    if (t->dt_size <= 0) return n <= 0 ? 0 : kUndefined;
    long elems = (n / t->dt_size) * t->dt_nelem;
    long r = n % t->dt_size;
    if (r > 0) {
        // The remainder recurses through the nested types down to a basic one. With 8-byte items
        // of two 4-byte elements, n = 20 gives 2 * 2 = 4, and the 4 bytes left add 1, making 5.
        long more = qvmp_dtype_bytes2elems(r, const_cast<qvmp_dtype *>(t));
        if (more == kUndefined) return kUndefined;
        elems += more;
    }
    return elems;
}

long elems_to_bytes(long e, const qvmp_dtype *t) {
    if (t->dt_nelem <= 0) return 0;
    long bytes = (e / t->dt_nelem) * t->dt_size;
    long r = e % t->dt_nelem;
    if (r > 0) bytes += qvmp_dtype_elems2bytes(r, const_cast<qvmp_dtype *>(t));
    return bytes;
}
} // namespace

extern "C" long qvmp_dtype_bytes2elems(long n, qvmp_dtype *t) {
    if (t->dt_format == QVMP_FMT_BASIC) {
        if (t->dt_size == 0) return n <= 0 ? 0 : kUndefined;
        // A basic element cut short makes the whole count undefined, and callers pass that up
        // unchanged.
        return n % t->dt_size == 0 ? n / t->dt_size : kUndefined;
    }
    if (t->dt_format == QVMP_FMT_STRUCT) {
        long elems = 0;
        // Blocks are used up in declaration order. For two 4-byte elements followed by one of 8, n
        // = 16 gives 2 + 1 = 3, while n = 12 stops inside the last element and is undefined.
        for (long j = 0; j < t->dt_count && n > 0; j++) {
            const qvmp_dtype *bt = t->dt_types[j];
            long bytes = t->dt_blocklens[j] * bt->dt_size;
            if (bytes == 0) continue;
            if (n >= bytes) {
                elems += t->dt_blocklens[j] * bt->dt_nelem;
                n -= bytes;
                continue;
            }
            long more = items_to_elems(n, bt);
            return more == kUndefined ? kUndefined : elems + more;
        }
        return elems;
    }
    // Strides and displacements leave no gaps in the packed stream, so the other formats reduce to
    // a run of old items.
    return items_to_elems(n, t->dt_oldtype);
}

extern "C" long qvmp_dtype_elems2bytes(long e, qvmp_dtype *t) {
    if (t->dt_format == QVMP_FMT_BASIC) return e * t->dt_size;
    if (t->dt_format == QVMP_FMT_STRUCT) {
        long bytes = 0;
        for (long j = 0; j < t->dt_count && e > 0; j++) {
            const qvmp_dtype *bt = t->dt_types[j];
            long elems = t->dt_blocklens[j] * bt->dt_nelem;
            // A block that fits exactly is taken whole, so the partial step below always ends
            // inside a block.
            if (elems <= e) {
                bytes += t->dt_blocklens[j] * bt->dt_size;
                e -= elems;
                continue;
            }
            return bytes + elems_to_bytes(e, bt);
        }
        return bytes;
    }
    return elems_to_bytes(e, t->dt_oldtype);
}

extern "C" int qvmp_long_dtbufsize(long count, qvmp_dtype *t, long *span, long *offset) {
    // The extent may be negative, which puts the last item lowest in memory. With true bounds 4
    // and 12 and count 3, an extent of 16 gives span 40 and offset -4; an extent of -16 gives span
    // 40 and offset 28.
    const long x = t->dt_ub - t->dt_lb;
    const long tlb = t->dt_dev->dev_true_lb, tub = t->dt_dev->dev_true_ub;
    if (x >= 0) {
        *span = x * (count - 1) + tub - tlb;
        *offset = -tlb;
    } else {
        *span = tub - tlb - x * (count - 1);
        *offset = -(tlb + x * (count - 1));
    }
    return 0;
}

extern "C" int qvmp_dtbufsize(int count, qvmp_dtype *t, int *span, int *offset) {
    long s = 0, o = 0;
    qvmp_long_dtbufsize(count, t, &s, &o);
    *span = qvmp_int_result(s);
    *offset = qvmp_int_result(o);
    return 0;
}
