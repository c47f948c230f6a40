// The pack engine: whole-buffer pack and unpack, the resumable chunk walk
// over a cursor, and typed copies.  A contiguous datatype is always one block
// copy; blocks of a contiguous old type are copied in place instead of
// through a nested call, which keeps vectors and indexed types of basic
// elements on a tight loop.
#include "qvmp/pack.h"
#include "qvmp/alloc.h"
#include "qvmp/errors.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Addresses are formed as integers: a buffer of MPI_BOTTOM (null) with
// absolute displacements is legal.
inline char *at(const void *base, long off) {
    // Unsigned arithmetic wraps, so a negative displacement moves backwards as intended.
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(off));
}

// Distance between consecutive items in memory. It can differ from dt_size when the type has gaps
// or adjusted bounds, so stepping through memory uses this and stepping through the stream uses
// the size.
inline long extent_of(const qvmp_dtype *t) { return t->dt_ub - t->dt_lb; }

// Prints a number that tells which check failed and yields the error result. A nested pack failure
// prints one line per level, innermost first, as pack_walk adds its own mark on the way out.
long fail(int where) {
    std::printf("Here %d\n", where);
    std::fflush(stdout);
    return -1;
}

// count * unit, or -1 when it overflows or is negative.
inline long total_bytes(long count, long unit) {
    // Folds overflow and a negative count into one error value, so callers need a single test for
    // a negative result. A zero count or a zero-size type gives 0, which is not an error.
    long n;
    if (__builtin_mul_overflow(count, unit, &n) || n < 0) return -1;
    return n;
}

// Copies one contiguous block; common element sizes avoid the call.
inline void copy_block(char *dst, const char *src, long n) {
    // A memcpy with a constant length can be compiled to a plain load and store, which matters for
    // types made of many small blocks.
    switch (n) {
    case 1:
        *dst = *src;
        break;
    case 4:
        std::memcpy(dst, src, 4);
        break;
    case 8:
        std::memcpy(dst, src, 8);
        break;
    case 16:
        std::memcpy(dst, src, 16);
        break;
    default:
        std::memcpy(dst, src, static_cast<size_t>(n));
        break;
    }
}

// Block j of an item at base: its address, item count and type.
struct Block {
    char *addr;
    long n;
    qvmp_dtype *type;
};

// Valid only for the vector, indexed and struct formats, as the default branch reads the per-block
// arrays of a struct. Callers check the format first.
inline Block block_of(const qvmp_dtype *t, char *base, long j) {
    const qvmp_dtype_dev *d = t->dt_dev;
    switch (t->dt_format) {
    case QVMP_FMT_VECTOR:
    case QVMP_FMT_HVECTOR:
        // The stride is scaled by dev_unit to bytes: with stride 3 and unit 4, block 2 starts at
        // offset 24. All blocks share one length.
        return {at(base, d->dev_stride * d->dev_unit * j), t->dt_blocklen, t->dt_oldtype};
    case QVMP_FMT_INDEXED:
    case QVMP_FMT_HINDEXED:
        // Displacements are scaled by the unit, but each block has its own length, which may be 0.
        return {at(base, t->dt_disps[j] * d->dev_unit), t->dt_blocklens[j], t->dt_oldtype};
    default:
        // A struct's displacements are used as bytes directly, and this is the one format where
        // the type differs from block to block.
        return {at(base, t->dt_disps[j]), t->dt_blocklens[j], t->dt_types[j]};
    }
}

// Vector blocks of a contiguous old type: a strided copy between memory and
// the stream, with the common block sizes copied by constant-size moves.
// Direction 0 gathers into the stream, otherwise it scatters from it.
template <long B>
long strided_fixed(char *mem, char *stream, long count, long ext_item, long nblocks, long stride,
                   int dir) {
    // The stream offset runs on across items, while the memory address restarts at each item's
    // base. Two items of three 4-byte blocks return 24.
    long done = 0;
    for (long i = 0; i < count; i++) {
        char *base = at(mem, i * ext_item);
        for (long j = 0; j < nblocks; j++, done += B) {
            char *p = at(base, j * stride);
            if (dir == 0)
                std::memcpy(stream + done, p, B);
            else
                std::memcpy(p, stream + done, B);
        }
    }
    return done;
}

long strided(char *mem, char *stream, long count, long ext_item, long nblocks, long stride,
             long bytes, int dir) {
    // Picks the instance with the block size fixed while compiling. Other sizes take the loop
    // below, which does the same walk with copy_block.
    switch (bytes) {
    case 4:
        return strided_fixed<4>(mem, stream, count, ext_item, nblocks, stride, dir);
    case 8:
        return strided_fixed<8>(mem, stream, count, ext_item, nblocks, stride, dir);
    case 16:
        return strided_fixed<16>(mem, stream, count, ext_item, nblocks, stride, dir);
    default:
        break;
    }
    long done = 0;
    for (long i = 0; i < count; i++) {
        char *base = at(mem, i * ext_item);
        for (long j = 0; j < nblocks; j++, done += bytes) {
            char *p = at(base, j * stride);
            if (dir == 0)
                copy_block(stream + done, p, bytes);
            else
                copy_block(p, stream + done, bytes);
        }
    }
    return done;
}

// A vector or hvector whose blocks are whole runs of a contiguous old type.
inline bool strided_vector(const qvmp_dtype *t) {
    // A contiguous old type makes each block a single run of bytes. Requiring a positive block
    // length and size means that no block is empty, so the strided loops need no test for it.
    return (t->dt_format == QVMP_FMT_VECTOR || t->dt_format == QVMP_FMT_HVECTOR) &&
           (t->dt_oldtype->dt_flags & QVMP_DT_CONTIG) && t->dt_blocklen > 0 &&
           t->dt_oldtype->dt_size > 0;
}

// The numbers only tell the formats apart in the printed trace; no code branches on them.
int nested_failure_mark(int format) {
    if (format == QVMP_FMT_VECTOR || format == QVMP_FMT_HVECTOR) return 350;
    if (format == QVMP_FMT_INDEXED || format == QVMP_FMT_HINDEXED) return 373;
    return 395;
}

// Declared ahead because pack_level and pack_walk call each other, one round per nesting level of
// the type.
long pack_walk(const void *src, long count, qvmp_dtype *t, char *out, long cap, int tflag, int ext);

// One level of qvmp_pack.
long pack_level(const void *src, long count, qvmp_dtype *t, char *out, long cap, int tflag,
                int ext) {
    // With ext set, sizes are counted in stream bytes, so ten MPI_LONG need 40 bytes of room and
    // not 80.
    const long unit = ext ? t->dt_extsize : t->dt_size;
    const long n = total_bytes(count, unit);
    // Comes before the pointer tests, so an empty message may have a null buffer.
    if (n == 0) return 0;
    // The whole amount is tested against the room before anything is copied. A message that does
    // not fit fails without writing part of it.
    if (n < 0 || n > cap) return fail(151);
    // The block copy is limited to native form, since external32 has to convert each element even
    // where memory has no gaps.
    if (!ext && (t->dt_flags & QVMP_DT_CONTIG)) {
        if (!src) return fail(154);
        copy_block(out, static_cast<const char *>(src), n);
        return n;
    }
    // The recursion ends here for external32: a basic type is converted in one call for all its
    // items.
    if (ext && t->dt_format == QVMP_FMT_BASIC) {
        if (!src) return fail(154);
        return qvmp_ext32_pack(src, count, t->dt_basic, out);
    }
    return pack_walk(src, count, t, out, cap, tflag, ext);
}

long pack_walk(const void *src, long count, qvmp_dtype *t, char *out, long cap, int tflag, int ext) {
    if (t->dt_format == QVMP_FMT_CONTIG) {
        // Hands all items down at once: 2 items of a type with dt_count 3 become 6 items of the
        // old type. This takes the items to follow one another at the old type's extent.
        return pack_level(src, count * t->dt_count, t->dt_oldtype, out, cap, tflag, ext);
    }
    // The range test relies on the vector and indexed format codes lying between VECTOR and
    // STRUCT; anything outside has no block layout that block_of could read.
    if (t->dt_format < QVMP_FMT_VECTOR || t->dt_format > QVMP_FMT_STRUCT)
        qvmp_bug("qvmp_pack: invalid datatype format (%d)", t->dt_format);
    const long ext_item = extent_of(t);
    const long nblocks = t->dt_count;
    long done = 0;
    // Blocks of one contiguous old type move as plain copies.
    if (!ext && src && strided_vector(t))
        return strided(static_cast<char *>(const_cast<void *>(src)), out, count, ext_item, nblocks,
                       t->dt_dev->dev_stride * t->dt_dev->dev_unit,
                       t->dt_blocklen * t->dt_oldtype->dt_size, 0);
    // Covers what strided_vector turned down, mainly indexed types. Struct is left out because it
    // has no single old type to test.
    if (!ext && t->dt_format != QVMP_FMT_STRUCT && (t->dt_oldtype->dt_flags & QVMP_DT_CONTIG)) {
        const long osize = t->dt_oldtype->dt_size;
        for (long i = 0; i < count; i++) {
            char *base = at(src, i * ext_item);
            for (long j = 0; j < nblocks; j++) {
                Block b = block_of(t, base, j);
                long bytes = b.n * osize;
                // Empty blocks are skipped before the address test, so a null address fails only
                // where data would be read from it.
                if (bytes == 0) continue;
                // The test is on the computed address and not on src, because a null base with an
                // absolute displacement gives a usable one.
                if (!b.addr) return fail(154);
                copy_block(out + done, b.addr, bytes);
                done += bytes;
            }
        }
        return done;
    }
    // General case: blocks of gapped types, struct members and all external32 output are packed by
    // recursion.
    const int mark = nested_failure_mark(t->dt_format);
    for (long i = 0; i < count; i++) {
        char *base = at(src, i * ext_item);
        for (long j = 0; j < nblocks; j++) {
            Block b = block_of(t, base, j);
            // The child gets only the room that is left, so its own check holds for the rest of
            // the output.
            long r = pack_level(b.addr, b.n, b.type, out + done, cap - done, tflag, ext);
            if (r < 0) return fail(mark);
            done += r;
        }
    }
    return done;
}

// Mirror of the pack pair: unpack_level settles the amount and the simple cases, unpack_walk goes
// through the blocks and calls it back.
long unpack_walk(const char *in, long len, void *dst, long count, qvmp_dtype *t, int tflag, int ext);

// One level of qvmp_unpack.
long unpack_level(const char *in, long len, void *dst, long count, qvmp_dtype *t, int tflag,
                  int ext) {
    const long unit = ext ? t->dt_extsize : t->dt_size;
    // This is what the type can hold. Unlike packing, a mismatch with the message length is no
    // error: the smaller of the two is used.
    long n = total_bytes(count, unit);
    if (n < 0) return -1;
    if (n > len) n = len;
    if (n <= 0) return n < 0 ? -1 : 0;
    if (!ext && (t->dt_flags & QVMP_DT_CONTIG)) {
        if (!dst) return -1;
        // A short message may end inside an element, and its bytes are then stored as far as they
        // go.
        copy_block(static_cast<char *>(dst), in, n);
        return n;
    }
    // Passes the clipped length, so the converter works out how many whole parts arrived.
    if (ext && t->dt_format == QVMP_FMT_BASIC) return qvmp_ext32_unpack(in, n, dst, count, t->dt_basic);
    return unpack_walk(in, n, dst, count, t, tflag, ext);
}

long unpack_walk(const char *in, long len, void *dst, long count, qvmp_dtype *t, int tflag, int ext) {
    if (t->dt_format == QVMP_FMT_CONTIG)
        return unpack_level(in, len, dst, count * t->dt_count, t->dt_oldtype, tflag, ext);
    if (t->dt_format < QVMP_FMT_VECTOR || t->dt_format > QVMP_FMT_STRUCT)
        qvmp_bug("qvmp_unpack: invalid datatype format (%d)", t->dt_format);
    const long ext_item = extent_of(t);
    const long nblocks = t->dt_count;
    long done = 0;
    // The strided copy writes every block without looking at the length, so it is allowed only for
    // a complete message. A short one goes through the next loop, which cuts the last block.
    if (!ext && dst && strided_vector(t) && len == count * t->dt_size)
        return strided(static_cast<char *>(dst), const_cast<char *>(in), count, ext_item, nblocks,
                       t->dt_dev->dev_stride * t->dt_dev->dev_unit,
                       t->dt_blocklen * t->dt_oldtype->dt_size, 1);
    if (!ext && t->dt_format != QVMP_FMT_STRUCT && (t->dt_oldtype->dt_flags & QVMP_DT_CONTIG)) {
        const long osize = t->dt_oldtype->dt_size;
        for (long i = 0; i < count && done < len; i++) {
            char *base = at(dst, i * ext_item);
            for (long j = 0; j < nblocks && done < len; j++) {
                Block b = block_of(t, base, j);
                long bytes = b.n * osize;
                // With 10 bytes left for blocks of 4, the copies are 4, 4 and 2, and the loop
                // conditions then stop both loops.
                if (bytes > len - done) bytes = len - done;
                if (bytes == 0) continue;
                if (!b.addr) return -1;
                copy_block(b.addr, in + done, bytes);
                done += bytes;
            }
        }
        return done;
    }
    for (long i = 0; i < count && done < len; i++) {
        char *base = at(dst, i * ext_item);
        for (long j = 0; j < nblocks && done < len; j++) {
            Block b = block_of(t, base, j);
            // The child sees only the bytes not yet consumed and clips its block to them, so no
            // separate test for a short message is needed.
            long r = unpack_level(in + done, len - done, b.addr, b.n, b.type, tflag, ext);
            if (r < 0) return -1;
            done += r;
        }
    }
    return done;
}

} // namespace

extern "C" {

// Returns the bytes written to out, or -1 on failure. With external nonzero, capacity and result
// are counted in external32 bytes.
long qvmp_pack(const void *src, long count, qvmp_dtype *type, void *out, long capacity, int tflag,
               int external, qvmp_proc *) {
    return pack_level(src, count, type, static_cast<char *>(out), capacity, tflag, external);
}

// Returns the bytes consumed, which can be less than len when the datatype holds less than the
// message, or -1 on failure.
long qvmp_unpack(const void *in, long len, void *dst, long count, qvmp_dtype *type, int tflag,
                 int external, qvmp_proc *) {
    return unpack_level(static_cast<const char *>(in), len, dst, count, type, tflag, external);
}

long qvmp_pack_std(const void *src, long count, qvmp_dtype *type, void *out, long capacity,
                   int tflag, int external) {
    return qvmp_pack(src, count, type, out, capacity, tflag, external, nullptr);
}

long qvmp_pack_proc(const void *src, long count, qvmp_dtype *type, void *out, long capacity,
                    int tflag, int external, qvmp_proc *peer) {
    return qvmp_pack(src, count, type, out, capacity, tflag, external, peer);
}

long qvmp_unpack_std(const void *in, long len, void *dst, long count, qvmp_dtype *type, int tflag,
                     int external) {
    return qvmp_unpack(in, len, dst, count, type, tflag, external, nullptr);
}

long qvmp_unpack_proc(const void *in, long len, void *dst, long count, qvmp_dtype *type,
                      int tflag, int external, qvmp_proc *peer) {
    return qvmp_unpack(in, len, dst, count, type, tflag, external, peer);
}

// Moves up to n bytes between the cursor's datatype and a flat buffer, then leaves the cursor so
// that the next call goes on with the following byte. Direction 0 packs, any other value unpacks.
// It returns the bytes moved, fewer than n once the datatype is exhausted, and -1 on a null
// address or a full frame stack.
long qvmp_dtchunk(qvmp_pkstate *st, void *vbuf, long n, int, int direction) {
    // An empty stack marks a finished cursor, so further calls move nothing.
    if (st->top < 0) return 0;
    char *buf = static_cast<char *>(vbuf);
    qvmp_pkframe *fr = st->frames;
    long want = n, done = 0;
    // Advances the buffer and both counters together. The callers update their own position in the
    // datatype.
    auto move = [&](char *mem, long k) {
        if (direction == 0)
            copy_block(buf, mem, k);
        else
            copy_block(mem, buf, k);
        buf += k;
        want -= k;
        done += k;
    };
    for (;;) {
        qvmp_pkframe *f = &fr[st->top];
        qvmp_dtype *t = f->dt;
        // A frame with no items is treated as a run of 0 bytes, so it falls through to the pop
        // code without looking at the type's blocks.
        if ((t->dt_flags & QVMP_DT_CONTIG) || f->count == 0) {
            // A run: the frame's items are one block of memory.
            if (st->left == 0) {
                // Loaded only when no run is pending. If left is nonzero, an earlier call stopped
                // inside this run, and starting from the base again would repeat its bytes.
                st->run = f->base;
                st->left = t->dt_size * f->count;
            }
            if (st->left > 0) {
                if (want == 0) return done;
                if (!st->run) return -1;
                // With 12 bytes left and 5 wanted, 5 are moved and 7 stay pending for the next
                // call.
                long k = st->left < want ? st->left : want;
                move(st->run, k);
                st->run += k;
                st->left -= k;
                // Returns here only if the run is unfinished. A run that ends exactly with the
                // request must still be popped below: left is then 0, and the next call would
                // otherwise load the same run again.
                if (want == 0 && st->left > 0) return done;
            }
        } else if (t->dt_format != QVMP_FMT_STRUCT && t->dt_format != QVMP_FMT_CONTIG &&
                   (t->dt_oldtype->dt_flags & QVMP_DT_CONTIG)) {
            // Blocks of a contiguous old type move straight from this frame;
            // only a block that the request cuts gets a run frame of its own.
            const long osize = t->dt_oldtype->dt_size;
            bool finished = false, cut = false;
            while (!finished) {
                // Returning here needs no repair, since index already names the next block to be
                // moved.
                if (want == 0) return done;
                Block b = block_of(t, f->base, f->index);
                const long bytes = b.n * osize;
                // Index is not advanced for a cut block. The pop code does that once the block's
                // own run frame has finished.
                if (bytes > want) {
                    cut = true;
                    break;
                }
                if (bytes > 0) {
                    if (!b.addr) return -1;
                    move(b.addr, bytes);
                }
                // After the last block the frame moves on to its next item: index returns to 0,
                // base advances by one extent, and count drops. At count 0 the frame is done and
                // control falls through to the pop.
                if (++f->index >= t->dt_count) {
                    f->index = 0;
                    f->base = at(f->base, extent_of(t));
                    finished = --f->count == 0;
                }
            }
            if (cut) {
                if (st->top + 1 >= st->capacity) return -1;
                Block b = block_of(t, f->base, f->index);
                // The new frame describes just this block as a contiguous run, so the first branch
                // moves part of it and keeps the rest in left and run.
                fr[++st->top] = {b.type, b.addr, b.n, 0};
                continue;
            }
        } else {
            // Descend into the frame's current block.
            if (st->top + 1 >= st->capacity) return -1;
            qvmp_pkframe *nx = &fr[st->top + 1];
            if (t->dt_format == QVMP_FMT_CONTIG) {
                // The child takes every remaining item; this frame finishes with it.
                *nx = {t->dt_oldtype, f->base, t->dt_count * f->count, 0};
                // Leaves the parent standing on the last block of its last item. With 3 items of
                // count 4 the child gets 12 items and the parent ends with count 1 and index 3, so
                // the next pop finishes it and does not descend again.
                f->base = at(f->base, extent_of(t) * (f->count - 1));
                f->count = 1;
                f->index = t->dt_count - 1;
            } else if (t->dt_format >= QVMP_FMT_VECTOR && t->dt_format <= QVMP_FMT_STRUCT) {
                // The index stays on this block while the child is worked on; it moves forward
                // only when the child is popped.
                Block b = block_of(t, f->base, f->index);
                *nx = {b.type, b.addr, b.n, 0};
            } else {
                qvmp_bug("%s: invalid datatype format (%d)", direction == 0 ? "pack" : "unpack",
                         t->dt_format);
            }
            st->top++;
            continue;
        }
        // The top frame is done: pop to the next block or item still to do.
        for (;;) {
            // Climbs until some parent still has a block or an item to do. Several levels can end
            // on the same byte, and an emptied stack means that the whole datatype has been moved.
            if (--st->top < 0) return done;
            f = &fr[st->top];
            if (++f->index < f->dt->dt_count) break;
            f->index = 0;
            f->base = at(f->base, extent_of(f->dt));
            if (--f->count > 0) break;
        }
        // Tested after the pop, so the saved cursor already stands on the next piece of work.
        if (want == 0) return done;
    }
}

// Copies items between two buffers that share one datatype, so no packed form is needed. Gaps in
// the destination keep their contents. The buffers must not overlap, as the copies use memcpy.
void qvmp_dtcpy(const void *src, void *dst, long count, qvmp_dtype *type) {
    if (type->dt_flags & QVMP_DT_CONTIG) {
        long n = count * type->dt_size;
        // An identical address is skipped, because memcpy is not defined for overlapping regions
        // and the data is already in place.
        if (n > 0 && src != dst) std::memcpy(dst, src, static_cast<size_t>(n));
        return;
    }
    if (type->dt_format == QVMP_FMT_CONTIG) {
        qvmp_dtcpy(src, dst, count * type->dt_count, type->dt_oldtype);
        return;
    }
    if (type->dt_format < QVMP_FMT_VECTOR || type->dt_format > QVMP_FMT_STRUCT)
        qvmp_bug("qvmp_dtcpy: invalid datatype format (%d)", type->dt_format);
    const long ext_item = extent_of(type);
    for (long i = 0; i < count; i++) {
        char *sb = at(src, i * ext_item), *db = at(dst, i * ext_item);
        for (long j = 0; j < type->dt_count; j++) {
            // The same block number gives the same displacement on both sides; only the base
            // differs.
            Block s = block_of(type, sb, j), d = block_of(type, db, j);
            qvmp_dtcpy(s.addr, d.addr, s.n, s.type);
        }
    }
}

int qvmp_typecopy(const void *sbuf, long scount, qvmp_dtype *stype, void *dbuf, long dcount,
                  qvmp_dtype *dtype) {
    if (!stype || !dtype) return QVMP_ERR_TYPE_NULL;
    const long ssize = total_bytes(scount, stype->dt_size);
    const long dsize = total_bytes(dcount, dtype->dt_size);
    if (ssize < 0 || dsize < 0) return QVMP_ERR_COUNT;
    // Refused before any data moves, so a send that is too large leaves the receive buffer
    // unchanged. A smaller one is accepted and fills only the front part.
    if (ssize > dsize) return QVMP_ERR_TRUNCATE;
    // The count is that of the sender, which the size test above has shown to fit.
    if (stype == dtype) {
        qvmp_dtcpy(sbuf, dbuf, scount, stype);
        return 0;
    }
    // One contiguous side can serve as the packed stream itself, so a single pack or unpack does
    // the work without a staging copy. Failures in these two branches come back as 1 and not as
    // one of the named codes.
    if (dtype->dt_flags & QVMP_DT_CONTIG)
        return qvmp_pack(sbuf, scount, stype, dbuf, dsize, 1, 0, nullptr) != ssize ? 1 : 0;
    if (stype->dt_flags & QVMP_DT_CONTIG)
        return qvmp_unpack(sbuf, ssize, dbuf, dcount, dtype, 1, 0, nullptr) < 0 ? 1 : 0;

    // Both sides scattered: stream through a staging buffer of this call.
    qvmp_pkframe sframes_inline[QVMP_PK_INLINE_FRAMES], dframes_inline[QVMP_PK_INLINE_FRAMES];
    qvmp_pkframe *sframes = sframes_inline, *dframes = dframes_inline;
    // A depth of 0 or less still gets one frame, since the cursor needs at least its bottom frame.
    const int sdepth = stype->dt_depth > 0 ? stype->dt_depth : 1;
    const int ddepth = dtype->dt_depth > 0 ? dtype->dt_depth : 1;
    if (sdepth > QVMP_PK_INLINE_FRAMES)
        sframes = static_cast<qvmp_pkframe *>(QVMP_MALLOC(sizeof(qvmp_pkframe) * sdepth));
    if (ddepth > QVMP_PK_INLINE_FRAMES)
        dframes = static_cast<qvmp_pkframe *>(QVMP_MALLOC(sizeof(qvmp_pkframe) * ddepth));
    int rc = 0;
    // Both allocations are tested together, so if only one failed the other is still released at
    // the common exit.
    if (!sframes || !dframes) {
        rc = QVMP_ERR_MALLOC;
    } else {
        qvmp_pkstate scur, dcur;
        qvmp_pkstate_start(&scur, sframes, sdepth, sbuf, scount, stype);
        qvmp_pkstate_start(&dcur, dframes, ddepth, dbuf, dcount, dtype);
        char stage[QVMP_TYPECOPY_STAGE];
        // The two cursors cut the data at the same byte counts even though their blocks lie
        // differently; each remembers its own position between rounds.
        for (long left = ssize; left > 0;) {
            long k = left < QVMP_TYPECOPY_STAGE ? left : QVMP_TYPECOPY_STAGE;
            // The left operand must run first, because it fills the stage that the right one
            // empties. A short count on either side ends the copy with an error, and bytes from
            // earlier rounds stay in the receive buffer.
            if (qvmp_dtchunk(&scur, stage, k, 1, 0) != k || qvmp_dtchunk(&dcur, stage, k, 1, 1) != k) {
                rc = QVMP_ERR_RESOURCE;
                break;
            }
            left -= k;
        }
    }
    // A pointer that no longer equals the inline array came from the heap, and only such a one may
    // be freed.
    if (sframes != sframes_inline) QVMP_FREE(sframes);
    if (dframes != dframes_inline) QVMP_FREE(dframes);
    return rc;
}

int qvmp_sbuf2rbuf(const void *sbuf, long scount, qvmp_dtype *stype, void *dbuf, long dcount,
                   qvmp_dtype *dtype) {
    return qvmp_typecopy(sbuf, scount, stype, dbuf, dcount, dtype);
}

// Returns the flag bit itself, so callers should test for nonzero and not compare with 1.
int qvmp_dtiscontig(qvmp_dtype *type) { return type->dt_flags & QVMP_DT_CONTIG; }

} // extern "C"
