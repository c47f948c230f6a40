// Datatype signatures for one-sided requests in message form, the check that
// an accumulate datatype is built of one basic type, and the block walker.
//
// The signature goes to the launcher's one-sided service, which has no
// datatype records: it describes the tree with byte displacements, one node
// per datatype (qvmp/onesided.h).  Basic codes are written as they are: long
// is 8 bytes here, so MPI_LONG keeps its own code rather than MPI_INT's.
#include "qvmp/dtype.h"
#include "qvmp/errors.h"
#include "qvmp/win.h"

namespace {

long extent_of(const qvmp_dtype *t) { return t->dt_ub - t->dt_lb; }
bool contig(const qvmp_dtype *t) { return (t->dt_flags & QVMP_DT_CONTIG) != 0; }
bool predef(const qvmp_dtype *t) { return (t->dt_flags & QVMP_DT_PREDEF) != 0; }
// Multiplying by this turns the displacements of an indexed type and the stride of a vector into
// bytes. Without a dt_dev the factor is 1, so they are used as they stand.
long unit_of(const qvmp_dtype *t) { return t->dt_dev ? t->dt_dev->dev_unit : 1; }
long stride_of(const qvmp_dtype *t) { return t->dt_dev ? t->dt_dev->dev_stride : 0; }

// One byte each, from the lowest: format, basic code, 2 if contiguous, 4 if predefined. Format 2
// and basic code 5 with both flags set give 0x04020502.
int64_t code_word(const qvmp_dtype *t) {
    return int64_t(t->dt_format & 0xff) | (int64_t(t->dt_basic & 0xff) << 8) |
           (int64_t(contig(t) ? 2 : 0) << 16) | (int64_t(predef(t) ? 4 : 0) << 24);
}

} // namespace

// Returns the bytes qvmp_dtsigmake writes for the same type and mode, so the two must change
// together: each int64_t written there is 8 bytes here. The data bytes of one copy are added to
// *bytes, not stored, so the caller sets it to zero first. A non-contiguous vector of 3 blocks of
// 2 contiguous 8-byte basic elements returns 48 + 24 = 72 and adds 2 * 3 * 8 = 48.
extern "C" uint64_t qvmp_dtsigsize(qvmp_dtype *t, int mode, long *bytes) {
    if (contig(t) && (mode == qvmp::os::SIG_PUTGET || mode == qvmp::os::SIG_ACCUMULATE)) {
        *bytes += t->dt_size;
        if (mode == qvmp::os::SIG_PUTGET || predef(t)) return 24;
        // The three header words plus four that describe the repeated basic element: 7 * 8 = 56.
        return 56;
    }
    long child = 0;
    switch (t->dt_format) {
    case QVMP_FMT_BASIC: *bytes += t->dt_size; return 24;
    case QVMP_FMT_CONTIG: {
        uint64_t s = 32 + qvmp_dtsigsize(t->dt_oldtype, mode, &child);
        *bytes += t->dt_count * child;
        return s;
    }
    case QVMP_FMT_VECTOR:
    case QVMP_FMT_HVECTOR: {
        uint64_t s = 48 + qvmp_dtsigsize(t->dt_oldtype, mode, &child);
        *bytes += t->dt_blocklen * t->dt_count * child;
        return s;
    }
    case QVMP_FMT_INDEXED:
    case QVMP_FMT_HINDEXED: {
        uint64_t s = 32 + 16 * uint64_t(t->dt_count) + qvmp_dtsigsize(t->dt_oldtype, mode, &child);
        long blocks = 0;
        for (long j = 0; j < t->dt_count; j++) blocks += t->dt_blocklens[j];
        *bytes += blocks * child;
        return s;
    }
    case QVMP_FMT_STRUCT: {
        // Beyond the header and count, each member costs 8 bytes in the offset table and 16 for
        // its block length and displacement, plus its own node. Two contiguous predefined members
        // need 32 + 16 + 2 * (16 + 24) = 128 bytes.
        uint64_t s = 32 + 8 * uint64_t(t->dt_count);
        for (long j = 0; j < t->dt_count; j++) {
            long member = 0;
            s += 16 + qvmp_dtsigsize(t->dt_types[j], mode, &member);
            *bytes += t->dt_blocklens[j] * member;
        }
        return s;
    }
    default: qvmp_bug("qvmp_dtsigsize: bad dt_format: %d", t->dt_format);
    }
}

// Writes the node at *cursor, its children after it, and leaves *cursor just past the last word.
// Nothing here checks for room: the buffer must have the size qvmp_dtsigsize returned for the same
// mode.
extern "C" void qvmp_dtsigmake(qvmp_dtype *t, int mode, int64_t **cursor) {
    int64_t *w = *cursor;
    w[0] = code_word(t);
    w[1] = t->dt_size;
    w[2] = extent_of(t);
    w += 3;
    if (contig(t) && mode == qvmp::os::SIG_PUTGET) {
        *cursor = w;
        return;
    }
    // A contiguous derived type is flattened to a run of its basic type instead of being described
    // level by level, so 40 bytes of an 8-byte type become a count of 5. This needs a single basic
    // type of positive size, hence the check.
    if (contig(t) && mode == qvmp::os::SIG_ACCUMULATE) {
        if (!predef(t)) {
            qvmp_dtype *b = nullptr;
            long blocks = 0;
            if (qvmp_dtaccucheck(t, &b, &blocks) != 0 || !b || b->dt_size <= 0)
                qvmp_bug("qvmp_dtsigmake: base datatype not the same");
            (*cursor)[0] = qvmp::os::SIG_ELEMENTS;
            w[0] = t->dt_size / b->dt_size;
            w[1] = ((int64_t(b->dt_basic) | 0x10100) << 8) | int64_t(b->dt_format);
            w[2] = b->dt_size;
            w[3] = extent_of(b);
            w += 4;
        }
        *cursor = w;
        return;
    }
    switch (t->dt_format) {
    case QVMP_FMT_BASIC: break;
    case QVMP_FMT_CONTIG:
        *w++ = t->dt_count;
        qvmp_dtsigmake(t->dt_oldtype, mode, &w);
        break;
    case QVMP_FMT_VECTOR:
    case QVMP_FMT_HVECTOR:
        *w++ = t->dt_count;
        *w++ = t->dt_blocklen;
        *w++ = stride_of(t) * unit_of(t);
        qvmp_dtsigmake(t->dt_oldtype, mode, &w);
        break;
    case QVMP_FMT_INDEXED:
    case QVMP_FMT_HINDEXED: {
        const long n = t->dt_count;
        *w++ = n;
        for (long j = 0; j < n; j++) *w++ = t->dt_blocklens[j];
        for (long j = 0; j < n; j++) *w++ = int64_t(t->dt_disps[j]) * unit_of(t);
        qvmp_dtsigmake(t->dt_oldtype, mode, &w);
        break;
    }
    case QVMP_FMT_STRUCT: {
        const long n = t->dt_count;
        *w++ = n;
        // The table comes before the members because their nodes differ in length. Entry j is the
        // distance in words from the end of the table to member j, so two members of 5 words each
        // give 0 and 5.
        int64_t *table = w;
        w += n;
        int64_t *first = w;
        for (long j = 0; j < n; j++) {
            table[j] = w - first;
            *w++ = t->dt_blocklens[j];
            *w++ = t->dt_disps[j];
            qvmp_dtsigmake(t->dt_types[j], mode, &w);
        }
        break;
    }
    default: qvmp_bug("qvmp_dtsigmake: bad dt_format: %d", t->dt_format);
    }
    *cursor = w;
}

// Returns 0 with the one basic type in *basic and a block count in *blocks, or -1 for a mix, when
// the outputs mean nothing. Basic types are compared by record address.
extern "C" int qvmp_dtaccucheck(qvmp_dtype *t, qvmp_dtype **basic, long *blocks) {
    if (predef(t)) {
        *basic = t;
        *blocks = t->dt_size > 0 ? 1 : 0;
        return 0;
    }
    long c = 0;
    switch (t->dt_format) {
    case QVMP_FMT_CONTIG:
        if (qvmp_dtaccucheck(t->dt_oldtype, basic, &c)) return -1;
        *blocks = c > 1 ? t->dt_count * c : c;
        return 0;
    case QVMP_FMT_VECTOR:
    case QVMP_FMT_HVECTOR:
        if (qvmp_dtaccucheck(t->dt_oldtype, basic, &c)) return -1;
        *blocks = c > 1 ? t->dt_blocklen * t->dt_count * c : t->dt_count * c;
        return 0;
    case QVMP_FMT_INDEXED:
    case QVMP_FMT_HINDEXED: {
        if (qvmp_dtaccucheck(t->dt_oldtype, basic, &c)) return -1;
        long sum = 0;
        for (long j = 0; j < t->dt_count; j++) sum += t->dt_blocklens[j];
        *blocks = c > 1 ? sum * c : t->dt_count * c;
        return 0;
    }
    case QVMP_FMT_STRUCT: {
        // No member at all gives no basic type: a mix by definition.
        *blocks = 0;
        *basic = nullptr;
        if (t->dt_count <= 0) return -1;
        qvmp_dtype *found = nullptr;
        for (long j = 0; j < t->dt_count; j++) {
            qvmp_dtype *b = nullptr;
            if (qvmp_dtaccucheck(t->dt_types[j], &b, &c)) return -1;
            if (!found) {
                // Members of size zero neither settle the basic type nor conflict with it. If all
                // are of size zero, the last one is reported, with no blocks.
                if (b && b->dt_size > 0) found = b;
                else {
                    *basic = b;
                    continue;
                }
            } else if (!b || b->dt_size == 0) {
                continue;
            } else if (b != found) {
                return -1;
            }
            *blocks += c > 1 ? t->dt_blocklens[j] * c : c;
        }
        if (found) *basic = found;
        return 0;
    }
    default: qvmp_bug("qvmp_dtaccucheck: bad dt_format: %d", t->dt_format);
    }
}

// The walk keeps its whole state in the caller's frames, which must hold at least one entry and
// last as long as the walk.
void qvmp_dt_block_start(dt_block_iter *it, dt_block_frame *frames, int capacity, void *addr, long count,
                    qvmp_dtype *type) {
    it->frames = frames;
    it->capacity = capacity;
    it->addr = 0;
    it->top = 0;
    frames[0] = {type, reinterpret_cast<uintptr_t>(addr), count, 0};
}

namespace {
long children(const qvmp_dtype *t) {
    return t->dt_format == QVMP_FMT_BASIC ? 1 : t->dt_count;
}
} // namespace

// Returns the length of the next block and its address in *out, 0 at the end, or -1 for a
// non-empty block at address zero. Mode 0 stops at contiguous types; any other mode goes down to
// predefined ones. Neighbouring blocks are not joined.
long qvmp_dt_block_next(dt_block_iter *it, void **out, int mode) {
    for (;;) {
        if (it->top < 0) return 0;
        dt_block_frame *f = &it->frames[it->top];
        qvmp_dtype *t = f->dtype;
        auto is_leaf = [mode](const qvmp_dtype *x) { return mode == 0 ? contig(x) : predef(x); };
        // An empty frame is not descended into; it yields no length and is popped below.
        while (!is_leaf(t) && f->count != 0) {
            // Each nesting level takes one frame beyond that of the outermost type.
            if (it->top + 1 >= it->capacity) qvmp_bug("invalid datatype format (%d)", t->dt_format);
            dt_block_frame *c = f + 1;
            switch (t->dt_format) {
            case QVMP_FMT_CONTIG:
                *c = {t->dt_oldtype, f->addr, f->count * t->dt_count, 0};
                // The child already covers all copies at once, 2 copies of 3 elements becoming a
                // count of 6. The parent is therefore set to its last element of its last copy, so
                // that the pop finishes it.
                f->index = t->dt_count - 1;
                f->addr += uintptr_t(extent_of(t) * (f->count - 1));
                f->count = 1;
                break;
            case QVMP_FMT_VECTOR:
            case QVMP_FMT_HVECTOR:
                *c = {t->dt_oldtype, f->addr + uintptr_t(unit_of(t) * stride_of(t) * f->index), t->dt_blocklen, 0};
                break;
            case QVMP_FMT_INDEXED:
            case QVMP_FMT_HINDEXED:
                *c = {t->dt_oldtype, f->addr + uintptr_t(t->dt_disps[f->index] * unit_of(t)),
                      t->dt_blocklens[f->index], 0};
                break;
            case QVMP_FMT_STRUCT:
                *c = {t->dt_types[f->index], f->addr + uintptr_t(t->dt_disps[f->index]),
                      t->dt_blocklens[f->index], 0};
                break;
            default: qvmp_bug("invalid datatype format (%d)", t->dt_format);
            }
            it->top++;
            f = c;
            t = f->dtype;
        }
        // Leaf.
        long len = 0;
        const long r = t->dt_size * f->count;
        if (r > 0) {
            if (f->addr == 0) return -1;
            // A predefined type with gaps is handed out whole, so its length counts extents and
            // includes the gaps.
            len = contig(t) ? r : f->count * extent_of(t);
            *out = reinterpret_cast<void *>(f->addr);
        }
        // Pop.
        it->top--;
        // Advances the nearest ancestor with work left: first to its next block, then to its next
        // copy one extent further on. Used-up ancestors are dropped, and top falls to -1 when the
        // walk is over.
        while (it->top >= 0) {
            dt_block_frame *g = &it->frames[it->top];
            g->index++;
            if (g->index < children(g->dtype)) break;
            g->index = 0;
            g->count--;
            g->addr += uintptr_t(extent_of(g->dtype));
            if (g->count > 0) break;
            it->top--;
        }
        if (len > 0) return len;
    }
}
