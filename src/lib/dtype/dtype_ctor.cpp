// Derived-datatype constructors.  Each stores its arguments in a new record
// for the pack engine and the contents query, and computes the summary values
// at once: one accumulation step adds a block (n items of an old type at a
// byte displacement), one closing step pads the extent to the alignment.
// Arithmetic that would overflow 64 bits is refused with MPI_ERR_ARG.
#include "dtype_impl.h"
#include "qvmp/frame.h"
#include "qvmp_codes.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace qvmp::dt {

// The record starts zeroed, and fields a constructor does not set stay 0 or null. It is registered
// as a handle last, once its dt_dev part exists, so a failure has nothing to unregister.
qvmp_dtype *record_new() {
    auto *t = static_cast<qvmp_dtype *>(QVMP_CALLOC(1, sizeof(qvmp_dtype)));
    if (!t) return nullptr;
    if (qvmp_dtype_dev_new(t) != 0) {
        QVMP_FREE(t);
        return nullptr;
    }
    qvmp_handle_register(t, QVMP_HANDLE_DTYPE);
    return t;
}

// Undoes record_new and the array allocation. It drops no references on old types, so it fits only
// a record whose construction has not yet passed the counting in ctor_end. dt_dev must go before
// the record that points to it.
void record_discard(qvmp_dtype *t) {
    qvmp_handle_forget(t);
    free_arrays(t);
    free_name(t);
    QVMP_FREE(t->dt_dev);
    QVMP_FREE(t);
}

} // namespace qvmp::dt

namespace {
using namespace qvmp::dt;

// Overflow-checked arithmetic for one construction.
struct Calc {
    // Once set it stays set. The builtins store the wrapped result and the computation runs on, so
    // the values mean nothing after an overflow; ctor_end tests the flag once for the whole
    // construction.
    bool overflow = false;
    long mul(long a, long b) {
        long r;
        if (__builtin_mul_overflow(a, b, &r)) overflow = true;
        return r;
    }
    long add(long a, long b) {
        long r;
        if (__builtin_add_overflow(a, b, &r)) overflow = true;
        return r;
    }
};

// Adds n items of old, the first at byte displacement disp, later ones one
// old extent apart.  dt_size < 0 marks a record without a block yet.
void dtype_accumulate(Calc &c, qvmp_dtype *nt, const qvmp_dtype *old, long n, long disp) {
    qvmp_dtype_dev *nd = nt->dt_dev;
    const qvmp_dtype_dev *od = old->dt_dev;
    // The first block overwrites dt_flags, so the mark of an indexed block type has to be carried
    // across.
    const int keepbit = nt->dt_flags & QVMP_DT_INDEXED_BLOCK;
    // An empty block counts only when it comes first: it turns the -1 size into 0 and takes over
    // the contiguity and sticky flags. Later blocks then go through the merging code, not the
    // first-block code.
    if (n == 0) {
        if (nt->dt_size < 0) {
            nt->dt_size = nt->dt_extsize = nt->dt_nelem = 0;
            nt->dt_ub = nt->dt_lb = 0;
            nd->dev_true_ub = nd->dev_true_lb = 0;
            nt->dt_flags = (old->dt_flags & (QVMP_DT_CONTIG | QVMP_DT_STICKY_UB | QVMP_DT_STICKY_LB)) |
                           keepbit;
        }
        return;
    }
    // Distance from the first item to the last. Three items with bounds 0 and 8 give 16. It is
    // negative when the old type's upper bound lies below its lower one.
    long e = c.mul(c.add(old->dt_ub, -old->dt_lb), n - 1);
    long blb = c.add(old->dt_lb, disp), bub = c.add(old->dt_ub, disp);
    long btlb = c.add(od->dev_true_lb, disp), btub = c.add(od->dev_true_ub, disp);
    // The last item lies above the first for a positive distance and so stretches the upper
    // bounds; for a negative one it lies below and stretches the lower bounds.
    if (e >= 0) {
        bub = c.add(bub, e);
        btub = c.add(btub, e);
    } else {
        blb = c.add(blb, e);
        btlb = c.add(btlb, e);
    }
    const bool oldcontig = (old->dt_flags & QVMP_DT_CONTIG) != 0;
    // The first block sets all values outright, taking the old type's bounds with any padding in
    // them.
    if (nt->dt_size < 0) {
        nt->dt_lb = blb;
        nt->dt_ub = bub;
        nd->dev_true_lb = btlb;
        nd->dev_true_ub = btub;
        nt->dt_flags = (old->dt_flags & (QVMP_DT_STICKY_UB | QVMP_DT_STICKY_LB)) | QVMP_DT_LB_SET |
                       QVMP_DT_UB_SET | keepbit;
        nt->dt_size = c.mul(n, old->dt_size);
        nt->dt_extsize = c.mul(n, old->dt_extsize);
        nt->dt_nelem = c.mul(n, old->dt_nelem);
        // Without gaps the true span equals the data size: three items of 4 contiguous bytes span
        // 12 and hold 12. Two items of 4 bytes with extent 8 span 12 but hold 8.
        if (oldcontig && btub - btlb == nt->dt_size) nt->dt_flags |= QVMP_DT_CONTIG;
        return;
    }
    if (old->dt_size > 0) {
        // The data stays contiguous only if the new block begins exactly where the data so far
        // ends. A block that touches it from below fails the test, because the order of the blocks
        // counts too. This must be read before the true bounds move.
        bool keep = oldcontig && (nt->dt_size == 0 || btlb == nd->dev_true_ub);
        // With no data so far the true bounds are still placeholders, and merging with them would
        // wrongly pull in byte 0.
        if (nt->dt_size == 0) {
            nd->dev_true_lb = btlb;
            nd->dev_true_ub = btub;
        } else {
            nd->dev_true_ub = std::max(nd->dev_true_ub, btub);
            nd->dev_true_lb = std::min(nd->dev_true_lb, btlb);
        }
        nt->dt_size = c.add(nt->dt_size, c.mul(n, old->dt_size));
        nt->dt_extsize = c.add(nt->dt_extsize, c.mul(n, old->dt_extsize));
        nt->dt_nelem = c.add(nt->dt_nelem, c.mul(n, old->dt_nelem));
        if (!keep) nt->dt_flags &= ~QVMP_DT_CONTIG;
    }
    // A sticky bound overrides the natural one, even when it is smaller; between two sticky ones
    // the larger wins. From a natural bound of 16, a sticky 10 gives 10, a sticky 12 then gives
    // 12, and an ordinary block ending at 40 leaves it at 12.
    if (old->dt_flags & QVMP_DT_STICKY_UB) {
        nt->dt_ub = (nt->dt_flags & QVMP_DT_STICKY_UB) ? std::max(nt->dt_ub, bub) : bub;
        nt->dt_flags |= QVMP_DT_STICKY_UB | QVMP_DT_UB_SET;
    } else if (!(nt->dt_flags & QVMP_DT_STICKY_UB) && old->dt_size > 0) {
        // With later blocks a natural bound follows the data itself, without the old type's
        // padding; the closing step pads the whole type once.
        nt->dt_ub = nd->dev_true_ub;
        nt->dt_flags |= QVMP_DT_UB_SET;
    }
    // The mirror image for the lower bound, where the smaller of two sticky bounds wins.
    if (old->dt_flags & QVMP_DT_STICKY_LB) {
        nt->dt_lb = (nt->dt_flags & QVMP_DT_STICKY_LB) ? std::min(nt->dt_lb, blb) : blb;
        nt->dt_flags |= QVMP_DT_STICKY_LB | QVMP_DT_LB_SET;
    } else if (!(nt->dt_flags & QVMP_DT_STICKY_LB) && old->dt_size > 0) {
        nt->dt_lb = nd->dev_true_lb;
        nt->dt_flags |= QVMP_DT_LB_SET;
    }
    // When only one bound is known, the other is set equal to it, for an extent of 0. Marking both
    // as set afterwards keeps a later block from collapsing the extent again.
    int set = nt->dt_flags & (QVMP_DT_LB_SET | QVMP_DT_UB_SET);
    if (set == QVMP_DT_LB_SET) nt->dt_ub = nt->dt_lb;
    if (set == QVMP_DT_UB_SET) nt->dt_lb = nt->dt_ub;
    if (set) nt->dt_flags |= QVMP_DT_LB_SET | QVMP_DT_UB_SET;
}

// Pads the extent to the next multiple of the alignment (unless the upper
// bound is sticky); a type whose bounds are not its true bounds has gaps.
void dtype_align_extent(Calc &c, qvmp_dtype *nt) {
    if (!(nt->dt_flags & QVMP_DT_STICKY_UB)) {
        long d = c.add(nt->dt_ub, -nt->dt_lb);
        long a = nt->dt_align > 0 ? nt->dt_align : 1;
        // With alignment 8 an extent of 13 gains 3 and becomes 16, while 16 gains (8 - 0) % 8 = 0.
        // A negative extent also moves up, -13 becoming -8.
        if (d >= 0)
            nt->dt_ub = c.add(nt->dt_ub, (a - d % a) % a);
        else
            nt->dt_ub = c.add(nt->dt_ub, (-d) % a);
    }
    // If 13 bytes of data were padded to 16, each repetition would leave a gap of 3, so the type
    // can no longer count as contiguous.
    if (nt->dt_ub != nt->dt_dev->dev_true_ub || nt->dt_lb != nt->dt_dev->dev_true_lb)
        nt->dt_flags &= ~QVMP_DT_CONTIG;
}

// The common start of every constructor: a new record of the format, with
// the array allocation of (h)indexed and struct types.  Null when out of
// memory (nothing stays allocated).
qvmp_dtype *ctor_begin(int format, long count) {
    qvmp_dtype *t = record_new();
    if (!t) return nullptr;
    // Bytes of array space per block. It stays 0 for the contiguous and vector formats, whose
    // blocks are all alike, and for a count of 0.
    long per = 0;
    if (count > 0 && (format == QVMP_FMT_INDEXED || format == QVMP_FMT_HINDEXED))
        per = sizeof(MPI_Aint) + sizeof(long);
    else if (count > 0 && format == QVMP_FMT_STRUCT)
        per = sizeof(qvmp_dtype *) + sizeof(MPI_Aint) + sizeof(long);
    if (per) {
        // Keeps count * per from overflowing. The callers see null and report it as lack of
        // memory.
        if (count > LONG_MAX / per) {
            record_discard(t);
            return nullptr;
        }
        // One allocation holds all the arrays, so they cannot be freed separately. It is not
        // cleared: the constructor has to fill every entry.
        char *a = static_cast<char *>(QVMP_MALLOC(static_cast<size_t>(count * per)));
        if (!a) {
            record_discard(t);
            return nullptr;
        }
        // The arrays lie one after another. With 8-byte entries and two blocks, the types start at
        // byte 0, the displacements at 16 and the lengths at 32.
        if (format == QVMP_FMT_STRUCT) {
            t->dt_types = reinterpret_cast<qvmp_dtype **>(a);
            t->dt_disps = reinterpret_cast<MPI_Aint *>(a + count * sizeof(qvmp_dtype *));
            t->dt_blocklens = reinterpret_cast<long *>(a + count * (sizeof(qvmp_dtype *) + sizeof(MPI_Aint)));
        } else {
            t->dt_disps = reinterpret_cast<MPI_Aint *>(a);
            t->dt_blocklens = reinterpret_cast<long *>(a + count * sizeof(MPI_Aint));
        }
    }
    t->dt_findex = -1;
    t->dt_format = format;
    // This one reference belongs to the handle that the caller receives.
    t->dt_refcount = 1;
    t->dt_count = count;
    // Tells dtype_accumulate that no block has been added. Each constructor has to replace it,
    // through that function or through ctor_empty, before the record is handed out.
    t->dt_size = -1;
    // Strides and displacements count in bytes by default; vector and indexed types put the old
    // extent here instead.
    t->dt_dev->dev_unit = 1;
    return t;
}

// The common end: 12 and nothing kept on overflow; otherwise the old types
// get their references and the caller its handle.
int ctor_end(Calc &c, qvmp_dtype *t, qvmp_dtype **newtype) {
    // This has to come before the references are taken, since record_discard would not give them
    // back.
    if (c.overflow) {
        record_discard(t);
        return QVMP_ERR_ARG;
    }
    if (t->dt_format == QVMP_FMT_STRUCT) {
        // One reference per block, even for a repeated type: a struct of two blocks of the same
        // type adds two.
        for (long j = 0; j < t->dt_count; j++) t->dt_types[j]->dt_refcount++;
    } else {
        // A single reference whatever the count. A type of zero blocks holds one too, so
        // dt_oldtype must be set in every case.
        t->dt_oldtype->dt_refcount++;
    }
    *newtype = t;
    return 0;
}

// Zero blocks: empty and contiguous, without a closing step.
void ctor_empty(qvmp_dtype *t) {
    t->dt_size = t->dt_extsize = t->dt_nelem = 0;
    t->dt_ub = t->dt_lb = 0;
    t->dt_dev->dev_true_ub = t->dt_dev->dev_true_lb = 0;
    // The flag is added rather than assigned, so an indexed block type of zero blocks keeps its
    // mark and its combiner.
    t->dt_flags |= QVMP_DT_CONTIG;
}

// Vector and hvector: one block at 0, repeated count times stride bytes apart.
int vector_common(int format, long count, long blocklen, long stride, qvmp_dtype *old,
                  qvmp_dtype **newtype) {
    qvmp_dtype *t = ctor_begin(format, count);
    if (!t) return QVMP_ERR_MALLOC;
    Calc c;
    long oext = c.add(old->dt_ub, -old->dt_lb);
    t->dt_oldtype = old;
    t->dt_blocklen = blocklen;
    t->dt_depth = old->dt_depth + 1;
    t->dt_dev->dev_stride = stride;
    if (format == QVMP_FMT_VECTOR) t->dt_dev->dev_unit = oext;
    // A type without data must not be padded, so its alignment is 1.
    t->dt_align = (count <= 0 || blocklen <= 0) ? 1 : old->dt_align;
    if (count <= 0) {
        ctor_empty(t);
        return ctor_end(c, t, newtype);
    }
    // Only one block is accumulated. The sizes are then multiplied by count and the bounds moved
    // by the span, so the cost does not grow with the count.
    dtype_accumulate(c, t, old, blocklen, 0);
    long span;
    if (format == QVMP_FMT_VECTOR) {
        // Blocks touch when the stride equals the block length, in items here and in bytes for
        // hvector. For blocks of two 4-byte items that means a stride of 2 or of 8. A single block
        // has no stride to test.
        if (count > 1 && stride != blocklen) t->dt_flags &= ~QVMP_DT_CONTIG;
        // Distance from the first block to the last: count 3, stride 4 and old extent 8 give 4 * 2
        // * 8 = 64.
        span = c.mul(c.mul(stride, count - 1), oext);
    } else {
        if (count > 1 && stride != c.mul(blocklen, old->dt_size)) t->dt_flags &= ~QVMP_DT_CONTIG;
        span = c.mul(stride, count - 1);
    }
    t->dt_size = c.mul(t->dt_size, count);
    t->dt_extsize = c.mul(t->dt_extsize, count);
    t->dt_nelem = c.mul(t->dt_nelem, count);
    // A negative stride places later blocks below the first, so the lower bounds move. A stride of
    // -4 in the example above lowers them by 64.
    if (span < 0) {
        t->dt_lb = c.add(t->dt_lb, span);
        t->dt_dev->dev_true_lb = c.add(t->dt_dev->dev_true_lb, span);
    } else {
        t->dt_ub = c.add(t->dt_ub, span);
        t->dt_dev->dev_true_ub = c.add(t->dt_dev->dev_true_ub, span);
    }
    dtype_align_extent(c, t);
    return ctor_end(c, t, newtype);
}

// Indexed (format 4, displacements in old extents), indexed block and
// hindexed (format 5, displacements in bytes).  blocklens null: every block
// has length blocklen (indexed block).
int indexed_common(int format, int flags, long count, const long *blocklens, long blocklen,
                   const MPI_Aint *disps, qvmp_dtype *old, qvmp_dtype **newtype) {
    qvmp_dtype *t = ctor_begin(format, count);
    if (!t) return QVMP_ERR_MALLOC;
    Calc c;
    long oext = c.add(old->dt_ub, -old->dt_lb);
    // Set before any block is added, because dtype_accumulate carries the indexed block mark over
    // from here.
    t->dt_flags = flags;
    t->dt_oldtype = old;
    t->dt_depth = old->dt_depth + 1;
    if (flags & QVMP_DT_INDEXED_BLOCK) t->dt_blocklen = blocklen;
    if (format == QVMP_FMT_INDEXED) t->dt_dev->dev_unit = oext;
    t->dt_align = 1;
    if (count <= 0) {
        ctor_empty(t);
        return ctor_end(c, t, newtype);
    }
    for (long j = 0; j < count; j++) {
        long bl = blocklens ? blocklens[j] : blocklen;
        // The length is written out for every block, for indexed block types as well.
        t->dt_blocklens[j] = bl;
        t->dt_disps[j] = disps[j];
        // The record keeps the displacement as the caller gave it, for the contents query; only
        // the accumulation needs bytes. Displacement 3 with old extent 8 becomes 24.
        long d = format == QVMP_FMT_INDEXED ? c.mul(disps[j], oext) : disps[j];
        dtype_accumulate(c, t, old, bl, d);
    }
    // The old alignment applies only once some block holds data; otherwise it stays 1 and the
    // closing step adds no padding.
    if (t->dt_size > 0) {
        t->dt_align = old->dt_align;
        // Data that starts away from byte 0 cannot be copied straight from the buffer address,
        // even if it has no gaps, as with a single block at displacement 4.
        if (t->dt_lb != 0) t->dt_flags &= ~QVMP_DT_CONTIG;
    }
    dtype_align_extent(c, t);
    return ctor_end(c, t, newtype);
}

// The blocks differ in type as well as length, so depth and alignment are gathered as maxima over
// them. The types are read without a check here; struct_entry has to run check_struct_blocks
// first.
int struct_common(long count, const long *blocklens, const MPI_Aint *disps,
                  const MPI_Datatype *types, qvmp_dtype **newtype) {
    qvmp_dtype *t = ctor_begin(QVMP_FMT_STRUCT, count);
    if (!t) return QVMP_ERR_MALLOC;
    Calc c;
    t->dt_depth = 1;
    t->dt_align = 1;
    if (count <= 0) {
        ctor_empty(t);
        return ctor_end(c, t, newtype);
    }
    for (long j = 0; j < count; j++) {
        t->dt_types[j] = types[j];
        t->dt_blocklens[j] = blocklens[j];
        t->dt_disps[j] = disps[j];
        t->dt_depth = std::max(t->dt_depth, types[j]->dt_depth + 1);
        // Empty blocks do not raise the alignment. An 8-byte block aligned to 8, followed by one
        // byte at displacement 8, holds 9 bytes and is padded to 16.
        if (blocklens[j] > 0) t->dt_align = std::max(t->dt_align, types[j]->dt_align);
        dtype_accumulate(c, t, types[j], blocklens[j], disps[j]);
    }
    // Without data the closing step is skipped, and the bounds stay as the blocks left them.
    if (t->dt_size > 0) {
        if (t->dt_lb != 0) t->dt_flags &= ~QVMP_DT_CONTIG;
        dtype_align_extent(c, t);
    }
    return ctor_end(c, t, newtype);
}

// As datatypes have no communicator, every constructor leaves through the world communicator.
constexpr qvmp_comm *kWorld = &qvmp_comm_world;

// Checks of the indexed family after the count and old type.
int check_blocks(long count, const long *blocklens, const void *disps) {
    // For a count of 0 the arrays are never read, so null pointers pass.
    if (count > 0) {
        if (!blocklens || !disps) return QVMP_ERR_ARG_NULL;
        for (long j = 0; j < count; j++)
            if (blocklens[j] < 0) return QVMP_ERR_ARG_NEG_BLOCK;
    }
    return 0;
}

// Goes block by block, length before type, so the first faulty block decides the error code. A
// null types array is refused before any entry is read.
int check_struct_blocks(long count, const long *blocklens, const MPI_Aint *disps,
                        const MPI_Datatype *types) {
    if (count <= 0) return 0;
    if (!blocklens || !disps || !types) return QVMP_ERR_ARG_NULL;
    for (long j = 0; j < count; j++) {
        if (blocklens[j] < 0) return QVMP_ERR_ARG_NEG_BLOCK;
        if (int rc = type_check(types[j])) return rc;
    }
    return 0;
}

// Copies of the int arrays of the plain array entries, widened to long;
// a null array stays null.
struct WideArray {
    long *p = nullptr;
    WideArray() = default;
    // The destructor frees p, so a copy would free the same memory twice.
    WideArray(const WideArray &) = delete;
    WideArray &operator=(const WideArray &) = delete;
    ~WideArray() { QVMP_FREE(p); }
    // false when out of memory.
    bool widen(const int *a, long n) {
        // Nothing to copy counts as success and leaves p null. This also takes in a negative n,
        // which is why the count must be checked beforehand.
        if (!a || n <= 0) return true;
        p = static_cast<long *>(QVMP_MALLOC(static_cast<size_t>(n) * sizeof(long)));
        if (!p) return false;
        for (long i = 0; i < n; i++) p[i] = a[i];
        return true;
    }
    // A null array is passed on as null, for the wide entry to refuse. An empty one becomes null
    // as well, which does no harm because the wide entries test their arrays only when the count
    // is not 0.
    const long *get(const int *orig) const { return orig ? p : nullptr; }
};

// The body of every plain array entry: check the count before allocating,
// widen the arrays, run the wide entry as a nested call.
template <typename Wide>
int with_wide_arrays(int code, int count, const int *a, const int *b, Wide wide) {
    // Only initialisation and the count are checked here; the remaining checks are left to the
    // wide entry.
    qvmp::ImplFrame f(code);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (count < 0) return f.leave(kWorld, QVMP_ERR_COUNT_NEG);
    WideArray wa, wb;
    if (!wa.widen(a, count) || !wb.widen(b, count)) return f.leave(kWorld, QVMP_ERR_MALLOC);
    // The wide entry finishes before wa and wb are destroyed. The temporary arrays can go then,
    // because the constructors copy the values into the record.
    return f.leave(kWorld, wide(wa.get(a), wb.get(b)));
}

} // namespace

extern "C" int TMPI_LONG_Type_contiguous(long count, MPI_Datatype oldtype, MPI_Datatype *newtype) {
    qvmp::ImplFrame f(MPI_TYPE_CONTIGUOUS_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (count < 0) return f.leave(kWorld, QVMP_ERR_COUNT_NEG);
    if (int rc = type_check(oldtype)) return f.leave(kWorld, rc);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    qvmp_dtype *t = ctor_begin(QVMP_FMT_CONTIG, count);
    if (!t) return f.leave(kWorld, QVMP_ERR_MALLOC);
    Calc c;
    t->dt_oldtype = oldtype;
    t->dt_depth = oldtype->dt_depth + 1;
    t->dt_align = count > 0 ? oldtype->dt_align : 1;
    // All items form one block, so a count of 0 takes the empty branch of dtype_accumulate and
    // keeps the old type's sticky flags, which ctor_empty would not do.
    dtype_accumulate(c, t, oldtype, count, 0);
    dtype_align_extent(c, t);
    return f.leave(kWorld, ctor_end(c, t, newtype));
}

extern "C" int TMPI_LONG_Type_vector(long count, long blocklength, long stride,
                                     MPI_Datatype oldtype, MPI_Datatype *newtype) {
    qvmp::ImplFrame f(MPI_TYPE_VECTOR_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (count < 0) return f.leave(kWorld, QVMP_ERR_COUNT_NEG);
    // The null test comes before the old type's check, the reverse of the order in
    // TMPI_LONG_Type_contiguous and hvector_entry. A call wrong in both points reports
    // QVMP_ERR_ARG_NULL here.
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    if (int rc = type_check(oldtype)) return f.leave(kWorld, rc);
    if (blocklength < 0) return f.leave(kWorld, QVMP_ERR_ARG);
    return f.leave(kWorld, vector_common(QVMP_FMT_VECTOR, count, blocklength, stride, oldtype, newtype));
}

namespace {
// Both hvector names run through here; they differ only in the routine code given to the frame.
int hvector_entry(int code, long count, long blocklength, MPI_Aint stride, MPI_Datatype oldtype,
                  MPI_Datatype *newtype) {
    qvmp::ImplFrame f(code);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (count < 0) return f.leave(kWorld, QVMP_ERR_COUNT_NEG);
    if (int rc = type_check(oldtype)) return f.leave(kWorld, rc);
    if (blocklength < 0) return f.leave(kWorld, QVMP_ERR_ARG);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    return f.leave(kWorld, vector_common(QVMP_FMT_HVECTOR, count, blocklength, stride, oldtype, newtype));
}

int hindexed_entry(int code, long count, const long *blocklens, const MPI_Aint *disps,
                   MPI_Datatype oldtype, MPI_Datatype *newtype) {
    qvmp::ImplFrame f(code);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (count < 0) return f.leave(kWorld, QVMP_ERR_COUNT_NEG);
    if (int rc = type_check(oldtype)) return f.leave(kWorld, rc);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    // After this, blocklens is non-null whenever there is a block, so indexed_common never falls
    // back to the 0 passed as the common length.
    if (int rc = check_blocks(count, blocklens, disps)) return f.leave(kWorld, rc);
    return f.leave(kWorld, indexed_common(QVMP_FMT_HINDEXED, 0, count, blocklens, 0, disps, oldtype,
                                          newtype));
}

// Struct and create_struct differ only in where the null block-length check
// comes.
int struct_entry(int code, bool early_null_check, long count, const long *blocklens,
                 const MPI_Aint *disps, const MPI_Datatype *types, MPI_Datatype *newtype) {
    qvmp::ImplFrame f(code);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    // Because this precedes the count check, a count of -1 with null lengths gives
    // QVMP_ERR_ARG_NULL for struct but QVMP_ERR_COUNT_NEG for create_struct.
    if (early_null_check && count != 0 && !blocklens) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    if (count < 0) return f.leave(kWorld, QVMP_ERR_COUNT_NEG);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    if (int rc = check_struct_blocks(count, blocklens, disps, types)) return f.leave(kWorld, rc);
    return f.leave(kWorld, struct_common(count, blocklens, disps, types, newtype));
}
} // namespace

extern "C" int TMPI_LONG_Type_hvector(long count, long blocklength, MPI_Aint stride,
                                      MPI_Datatype oldtype, MPI_Datatype *newtype) {
    return hvector_entry(MPI_TYPE_HVECTOR_CODE, count, blocklength, stride, oldtype, newtype);
}

extern "C" int TMPI_LONG_Type_create_hvector(long count, long blocklength, MPI_Aint stride,
                                             MPI_Datatype oldtype, MPI_Datatype *newtype) {
    return hvector_entry(MPI_TYPE_CREATE_HVECTOR_CODE, count, blocklength, stride, oldtype, newtype);
}

extern "C" int TMPI_LONG_Type_indexed(long count, const long *array_of_blocklengths,
                                      const long *array_of_displacements, MPI_Datatype oldtype,
                                      MPI_Datatype *newtype) {
    qvmp::ImplFrame f(MPI_TYPE_INDEXED_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (count < 0) return f.leave(kWorld, QVMP_ERR_COUNT_NEG);
    if (int rc = type_check(oldtype)) return f.leave(kWorld, rc);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    if (int rc = check_blocks(count, array_of_blocklengths, array_of_displacements))
        return f.leave(kWorld, rc);
    // The long displacements are passed as MPI_Aint without a cast, which compiles only where both
    // are the same type.
    return f.leave(kWorld, indexed_common(QVMP_FMT_INDEXED, 0, count, array_of_blocklengths, 0,
                                          array_of_displacements, oldtype, newtype));
}

extern "C" int TMPI_LONG_Type_create_indexed_block(long count, long blocklength,
                                                   const long *array_of_displacements,
                                                   MPI_Datatype oldtype, MPI_Datatype *newtype) {
    qvmp::ImplFrame f(MPI_TYPE_CREATE_INDEXED_BLOCK_CODE);
    if (int rc = init_check()) return f.leave(kWorld, rc);
    if (count < 0) return f.leave(kWorld, QVMP_ERR_COUNT_NEG);
    if (int rc = type_check(oldtype)) return f.leave(kWorld, rc);
    if (!newtype) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    // There is no array of lengths, so check_blocks does not apply: the displacements and the
    // single length are tested directly.
    if (count > 0 && !array_of_displacements) return f.leave(kWorld, QVMP_ERR_ARG_NULL);
    if (blocklength < 0) return f.leave(kWorld, QVMP_ERR_ARG_NEG_BLOCK);
    return f.leave(kWorld, indexed_common(QVMP_FMT_INDEXED, QVMP_DT_INDEXED_BLOCK, count, nullptr,
                                          blocklength, array_of_displacements, oldtype, newtype));
}

extern "C" int TMPI_LONG_Type_hindexed(long count, const long *array_of_blocklengths,
                                       const MPI_Aint *array_of_displacements,
                                       MPI_Datatype oldtype, MPI_Datatype *newtype) {
    return hindexed_entry(MPI_TYPE_HINDEXED_CODE, count, array_of_blocklengths,
                          array_of_displacements, oldtype, newtype);
}

extern "C" int TMPI_LONG_Type_create_hindexed(long count, const long *array_of_blocklengths,
                                              const MPI_Aint *array_of_displacements,
                                              MPI_Datatype oldtype, MPI_Datatype *newtype) {
    return hindexed_entry(MPI_TYPE_CREATE_HINDEXED_CODE, count, array_of_blocklengths,
                          array_of_displacements, oldtype, newtype);
}

extern "C" int TMPI_LONG_Type_struct(long count, const long *array_of_blocklengths,
                                     const MPI_Aint *array_of_displacements,
                                     const MPI_Datatype *array_of_types, MPI_Datatype *newtype) {
    return struct_entry(MPI_TYPE_STRUCT_CODE, true, count, array_of_blocklengths,
                        array_of_displacements, array_of_types, newtype);
}

extern "C" int TMPI_LONG_Type_create_struct(long count, const long *array_of_blocklengths,
                                            const MPI_Aint *array_of_displacements,
                                            const MPI_Datatype *array_of_types,
                                            MPI_Datatype *newtype) {
    return struct_entry(MPI_TYPE_CREATE_STRUCT_CODE, false, count, array_of_blocklengths,
                        array_of_displacements, array_of_types, newtype);
}

// ---- the plain entries with int arrays

extern "C" int TMPI_Type_indexed(int count, const int *array_of_blocklengths,
                                 const int *array_of_displacements, MPI_Datatype oldtype,
                                 MPI_Datatype *newtype) {
    // Lengths and displacements are both int arrays here, so both are widened.
    return with_wide_arrays(MPI_TYPE_INDEXED_CODE, count, array_of_blocklengths,
                            array_of_displacements, [&](const long *bl, const long *disp) {
                                return TMPI_LONG_Type_indexed(count, bl, disp, oldtype, newtype);
                            });
}

extern "C" int TMPI_Type_hindexed(int count, const int *array_of_blocklengths,
                                  const MPI_Aint *array_of_displacements, MPI_Datatype oldtype,
                                  MPI_Datatype *newtype) {
    // The displacements are MPI_Aint already and go through unchanged; only the lengths need
    // widening, and the second array is unused.
    return with_wide_arrays(MPI_TYPE_HINDEXED_CODE, count, array_of_blocklengths, nullptr,
                            [&](const long *bl, const long *) {
                                return TMPI_LONG_Type_hindexed(count, bl, array_of_displacements,
                                                               oldtype, newtype);
                            });
}

extern "C" int TMPI_Type_create_hindexed(int count, const int *array_of_blocklengths,
                                         const MPI_Aint *array_of_displacements,
                                         MPI_Datatype oldtype, MPI_Datatype *newtype) {
    return with_wide_arrays(MPI_TYPE_CREATE_HINDEXED_CODE, count, array_of_blocklengths, nullptr,
                            [&](const long *bl, const long *) {
                                return TMPI_LONG_Type_create_hindexed(
                                    count, bl, array_of_displacements, oldtype, newtype);
                            });
}

extern "C" int TMPI_Type_create_indexed_block(int count, int blocklength,
                                              const int *array_of_displacements,
                                              MPI_Datatype oldtype, MPI_Datatype *newtype) {
    // The length is a scalar and widens by itself, so the displacements take the first array's
    // place.
    return with_wide_arrays(MPI_TYPE_CREATE_INDEXED_BLOCK_CODE, count, array_of_displacements,
                            nullptr, [&](const long *disp, const long *) {
                                return TMPI_LONG_Type_create_indexed_block(count, blocklength, disp,
                                                                           oldtype, newtype);
                            });
}

extern "C" int TMPI_Type_struct(int count, const int *array_of_blocklengths,
                                const MPI_Aint *array_of_displacements,
                                const MPI_Datatype *array_of_types, MPI_Datatype *newtype) {
    return with_wide_arrays(MPI_TYPE_STRUCT_CODE, count, array_of_blocklengths, nullptr,
                            [&](const long *bl, const long *) {
                                return TMPI_LONG_Type_struct(count, bl, array_of_displacements,
                                                             array_of_types, newtype);
                            });
}

extern "C" int TMPI_Type_create_struct(int count, const int *array_of_blocklengths,
                                       const MPI_Aint *array_of_displacements,
                                       const MPI_Datatype *array_of_types, MPI_Datatype *newtype) {
    // The types go through unchanged as well; struct_entry checks each one inside the nested call.
    return with_wide_arrays(MPI_TYPE_CREATE_STRUCT_CODE, count, array_of_blocklengths, nullptr,
                            [&](const long *bl, const long *) {
                                return TMPI_LONG_Type_create_struct(count, bl, array_of_displacements,
                                                                    array_of_types, newtype);
                            });
}
