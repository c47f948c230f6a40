// The pack engine, external32, the chunk walk, typed copies and the pack
// routines.
#include "qvmp/pack.h"
#include "test_dtype_fixture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex.h>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the object's bytes as they lie in memory, padding included, so the result has the length
// sizeof(T). memcpy keeps this valid whatever the alignment of T.
template <typename T>
Bytes bytes_of(const T &v) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

// Computes the expected length from the type record, then hands exactly that length to the engine
// as its limit. Three longs make n 24 natively but 12 in external32, since dt_extsize counts 4
// bytes for a long. The checks are EXPECT because ASSERT needs a function that returns void.
Bytes pack(const void *buf, long count, MPI_Datatype t, int external) {
    long n = count * (external ? t->dt_extsize : t->dt_size);
    // One guard byte follows the n data bytes. It shows a write past the limit and keeps data()
    // non-null when n is 0; it is cut off before the result is returned.
    Bytes out(static_cast<size_t>(n) + 1, 0xAB);
    long r = qvmp_pack_std(buf, count, t, out.data(), n, 1, external);
    EXPECT_EQ(r, n);
    EXPECT_EQ(out[static_cast<size_t>(n)], 0xAB) << "wrote past the end";
    out.resize(static_cast<size_t>(n));
    return out;
}

// A buffer that holds count items of t with offset for negative bounds.
struct TypedBuf {
    std::vector<uint8_t> mem;
    // Distance from the start of mem to the address the displacements count from. It is not 0 when
    // a type reaches below its own origin.
    long offset = 0;
    TypedBuf(long count, MPI_Datatype t, uint8_t fill) {
        long span = 0;
        qvmp_long_dtbufsize(count, t, &span, &offset);
        // An empty span still gets one byte, so that addr() has real storage behind it.
        mem.assign(static_cast<size_t>(span > 0 ? span : 1), fill);
    }
    void *addr() { return mem.data() + offset; }
    // The factor 37 is odd, so 256 neighbouring bytes are all different (11, 48, 85, ...) and a
    // run copied from the wrong place shows up. It overwrites the constructor's fill, gaps
    // included.
    void pattern() {
        for (size_t i = 0; i < mem.size(); i++) mem[i] = static_cast<uint8_t>(i * 37 + 11);
    }
};

// ---- external32

struct Ext32Row {
    const char *what;
    MPI_Datatype type;
    // One item in memory form. It must cover the type's extent, not just its data bytes, because
    // the engine is given its address as a whole item.
    Bytes native;
    Bytes stream;
};

TEST_F(DtypeTest, External32ByteImages) {
    const __float128 q_one = 1;
    // Most numbers are expected with the high byte first, but the two wchar rows expect two bytes
    // with the low byte first: 0x20AC becomes AC 20. Both long rows shrink from 8 bytes to 4,
    // whereas the aint row keeps 8.
    const std::vector<Ext32Row> rows = {
        {"int 1", MPI_INT, bytes_of(1), {0, 0, 0, 1}},
        {"int bytes reversed", MPI_INT, {4, 3, 2, 1}, {1, 2, 3, 4}},
        {"double 1.0", MPI_DOUBLE, bytes_of(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"short -2", MPI_SHORT, bytes_of(short(-2)), {0xFF, 0xFE}},
        {"unsigned long 1", MPI_UNSIGNED_LONG, bytes_of(1UL), {0, 0, 0, 1}},
        {"long -2 narrowed", MPI_LONG, bytes_of(-2L), {0xFF, 0xFF, 0xFF, 0xFE}},
        {"complex (1,2)", MPI_COMPLEX, bytes_of(std::array<float, 2>{1.0f, 2.0f}),
         {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0}},
        {"double complex (1,-1)", MPI_DOUBLE_COMPLEX, bytes_of(std::array<double, 2>{1.0, -1.0}),
         {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"char", MPI_CHAR, {'a'}, {'a'}},
        {"byte", MPI_BYTE, {0x80}, {0x80}},
        {"wchar A", MPI_WCHAR, bytes_of(wchar_t(L'A')), {0x41, 0}},
        {"wchar euro", MPI_WCHAR, bytes_of(wchar_t(0x20AC)), {0xAC, 0x20}},
        {"bool", MPI_C_BOOL, bytes_of(true), {1}},
        {"aint", MPI_AINT, bytes_of(MPI_Aint(258)), {0, 0, 0, 0, 0, 0, 1, 2}},
        {"long double 1.0", MPI_LONG_DOUBLE, bytes_of(1.0L),
         {0x3F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"long double -2.5", MPI_LONG_DOUBLE, bytes_of(-2.5L),
         {0xC0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"real16 1.0", MPI_REAL16, bytes_of(q_one),
         {0x3F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"2int", MPI_2INT, bytes_of(std::array<int, 2>{1, 2}), {0, 0, 0, 1, 0, 0, 0, 2}},
        {"double int", MPI_DOUBLE_INT, [] {
             // The struct carries 12 bytes of data, the double and then the int, within an extent
             // of 16. Copying just those 12 into a zeroed vector keeps indeterminate tail padding
             // out of the row.
             struct {
                 double v;
                 int i;
             } di{1.0, 3};
             Bytes b(16, 0);
             std::memcpy(b.data(), &di, 12);
             return b;
         }(),
         {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Stops the test before the engine could read past a row that is shorter than its type's
        // extent.
        ASSERT_GE(static_cast<long>(r.native.size()), extent(r.type));
        EXPECT_EQ(pack(r.native.data(), 1, r.type, 1), r.stream);
        // and back: the value comes out as it went in
        Bytes back(r.native.size(), 0);
        EXPECT_EQ(qvmp_unpack_std(r.stream.data(), static_cast<long>(r.stream.size()), back.data(), 1,
                                  r.type, 1, 1),
                  static_cast<long>(r.stream.size()));
        // A long double fills 10 of its 16 bytes, and the other 6 need not survive the trip, so it
        // is compared by value. The other types are packed natively on both sides, which drops
        // gaps such as the tail of the double-int pair.
        if (r.type == MPI_LONG_DOUBLE) {
            long double a, b;
            std::memcpy(&a, r.native.data(), sizeof a);
            std::memcpy(&b, back.data(), sizeof b);
            EXPECT_EQ(a, b);
        } else {
            EXPECT_EQ(pack(back.data(), 1, r.type, 0), pack(r.native.data(), 1, r.type, 0));
        }
    }
}

TEST_F(DtypeTest, External32LongIsNarrowedAndExtended) {
    // 0x100000005 does not fit in 4 bytes: the upper half is dropped and 5 comes back. -7 travels
    // as FFFFFFF9 and must be sign-extended to 8 bytes again.
    long in[3] = {0x100000005L, -7, 0x7fffffff};
    Bytes s = pack(in, 3, MPI_LONG, 1);
    EXPECT_EQ(s, (Bytes{0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xF9, 0x7F, 0xFF, 0xFF, 0xFF}));
    long out[3] = {};
    ASSERT_EQ(qvmp_unpack_std(s.data(), 12, out, 3, MPI_LONG, 1, 1), 12);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], -7);
    EXPECT_EQ(out[2], 0x7fffffff);
    // The unsigned counterpart: FFFFFFFF must be widened with zeros. Sign extension would turn it
    // into the largest unsigned long.
    unsigned long u = 0xFFFFFFFFUL, ub = 0;
    Bytes su = pack(&u, 1, MPI_UNSIGNED_LONG, 1);
    ASSERT_EQ(qvmp_unpack_std(su.data(), 4, &ub, 1, MPI_UNSIGNED_LONG, 1, 1), 4);
    EXPECT_EQ(ub, 0xFFFFFFFFUL);
}

TEST_F(DtypeTest, External32RoundTripOfEveryBasicType) {
    for (int code = QVMP_B_PACKED; code <= QVMP_B_LAST; code++) {
        // find the record of the code
        MPI_Datatype t = nullptr;
// QVMP_DATATYPES applies this to its list of records. The !t test keeps the first record that has
// the wanted code and the basic format, so later records with the same code do not replace it.
#define QVMP_FIND(name, rec)                                                                   \
    if (!t && rec.dt_basic == code && rec.dt_format == QVMP_FMT_BASIC) t = &rec;
        QVMP_DATATYPES(QVMP_FIND)
#undef QVMP_FIND
        if (!t) t = code == QVMP_B_LOGICAL8 ? &qvmp_adlogical : nullptr;
        // Reached by a code without a basic-format record in the list. QVMP_B_LOGICAL8 is the
        // exception, since the line above falls back to qvmp_adlogical for it.
        if (!t) continue; // pair codes
        SCOPED_TRACE(t->dt_name);
        const long count = 5;
        std::vector<uint8_t> src(static_cast<size_t>(count * t->dt_size));
        // Arbitrary bytes serve the types that are carried bit for bit. The loop below overwrites
        // those whose stream form is narrower or whose memory form has padding or restricted
        // values.
        for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 29 + 3);
        // values the stream form can hold
        for (long i = 0; i < count; i++) {
            uint8_t *p = src.data() + i * t->dt_size;
            if (code == QVMP_B_LONG || code == QVMP_B_UNSIGNED_LONG) {
                // Gives -1, -1001, ... -4001 for the signed type and 0 to 4000 for the unsigned
                // one. All fit in 4 bytes, so narrowing loses nothing.
                long v = code == QVMP_B_LONG ? -1000 * i - 1 : 1000 * i;
                std::memcpy(p, &v, sizeof v);
            } else if (code == QVMP_B_WCHAR) {
                // 0x3000 to 0x3004 use both bytes of the two-byte stream form and need no more
                // than that.
                wchar_t v = static_cast<wchar_t>(0x3000 + i);
                std::memcpy(p, &v, sizeof v);
            } else if (code == QVMP_B_C_BOOL) {
                *p = i & 1;
            } else if (code == QVMP_B_LONG_DOUBLE || code == QVMP_B_C_LONG_DOUBLE_COMPLEX) {
                // A complex value is two 16-byte parts, a plain long double one. The thirds added
                // to the second part fill the low bits of its mantissa, so lost precision would
                // show.
                for (long part = 0; part * 16 < t->dt_size; part++) {
                    long double v = 1.5L * (i + 1) + part / 3.0L;
                    // Clears the 6 padding bytes, then copies just the 10 that carry the value.
                    // Since back starts out zeroed, this is what lets the final comparison be made
                    // byte for byte.
                    std::memset(p + part * 16, 0, 16);
                    std::memcpy(p + part * 16, &v, 10);
                }
            }
        }
        Bytes s = pack(src.data(), count, t, 1);
        EXPECT_EQ(static_cast<long>(s.size()), count * t->dt_extsize);
        std::vector<uint8_t> back(src.size(), 0);
        ASSERT_EQ(qvmp_unpack_std(s.data(), static_cast<long>(s.size()), back.data(), count, t, 1, 1),
                  static_cast<long>(s.size()));
        EXPECT_EQ(back, src);
    }
}

TEST_F(DtypeTest, External32ShortInputConvertsWholePartsOnly) {
    int in[3] = {1, 2, 3};
    Bytes s = pack(in, 3, MPI_INT, 1);
    int out[3] = {-1, -1, -1};
    // Six bytes hold one int and half of another. The call reports all 6 as taken but converts
    // just the first int, so out[1] keeps its -1. The native form differs: it copies the odd bytes
    // too.
    EXPECT_EQ(qvmp_unpack_std(s.data(), 6, out, 3, MPI_INT, 1, 1), 6);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -1);
}

// ---- derived types, natively and in external32

// A record of nested derived types:
//   inner = vector(2 blocks of 1 int, stride 3)          ints at 0 and 12
//   rec   = struct{inner x2 @0, double @40, char x3 @48, long @56, short_int @64}
//   outer = contiguous(2, resized(rec, 0, 80))
// The pair type's upper-bound marker makes rec's upper bound 72.
struct Nested {
    // Each type is built from the one before it: res is rec with its extent raised from 72 to 80,
    // and outer is two of res, 160 bytes in all.
    MPI_Datatype inner = nullptr, rec = nullptr, res = nullptr, outer = nullptr;
    // Uses EXPECT, as gtest's ASSERT macros cannot be used in a constructor. A failed step is
    // therefore reported but does not stop the steps after it.
    Nested() {
        EXPECT_EQ(TMPI_Type_vector(2, 1, 3, MPI_INT, &inner), 0);
        // The two inner items cover bytes 0 to 31, their ints lying at 0, 12, 16 and 28. The pair
        // at 64 has its short at 64, padding at 66 and its int at 68, and so ends at 72.
        int bl[5] = {2, 1, 3, 1, 1};
        MPI_Aint d[5] = {0, 40, 48, 56, 64};
        MPI_Datatype ty[5] = {inner, MPI_DOUBLE, MPI_CHAR, MPI_LONG, MPI_SHORT_INT};
        EXPECT_EQ(TMPI_Type_struct(5, bl, d, ty, &rec), 0);
        EXPECT_EQ(TMPI_Type_create_resized(rec, 0, 80, &res), 0);
        EXPECT_EQ(TMPI_Type_contiguous(2, res, &outer), 0);
    }
    ~Nested() {
        free_type(outer);
        free_type(res);
        free_type(rec);
        free_type(inner);
    }
};

TEST_F(DtypeTest, NestedTypesRoundTripNativelyAndInExternal32) {
    Nested n;
    // Per record: four ints, a double, three chars, the pair's 6 data bytes and a long. The long
    // takes 8 bytes natively and 4 in the stream, giving 82 and 74 for the two records.
    ASSERT_EQ(n.outer->dt_size, 2 * (16 + 8 + 3 + 6 + 8));
    ASSERT_EQ(n.outer->dt_extsize, 2 * (16 + 8 + 3 + 6 + 4));
    ASSERT_EQ(extent(n.rec), 72);
    ASSERT_EQ(extent(n.outer), 160);
    TypedBuf src(3, n.outer, 0);
    src.pattern();
    // long values that fit the stream's 4 bytes
    for (int item = 0; item < 6; item++) {
        // Three items of outer hold six records 80 bytes apart, each with its long at byte 56. The
        // byte pattern put there earlier would lose its upper half in external32 and spoil the
        // comparison.
        long v = -12345 * item;
        std::memcpy(static_cast<char *>(src.addr()) + item * 80 + 56, &v, sizeof v);
    }
    for (int external : {0, 1}) {
        SCOPED_TRACE(external);
        Bytes s = pack(src.addr(), 3, n.outer, external);
        TypedBuf dst(3, n.outer, 0xEE);
        ASSERT_EQ(qvmp_unpack_std(s.data(), static_cast<long>(s.size()), dst.addr(), 3, n.outer, 1,
                                  external),
                  static_cast<long>(s.size()));
        // Packing both sides natively compares the data bytes alone, as the gaps hold the pattern
        // in src and 0xEE in dst.
        EXPECT_EQ(pack(dst.addr(), 3, n.outer, 0), pack(src.addr(), 3, n.outer, 0));
        // gaps are left alone: between the vector's ints, after the chars
        const uint8_t *d = dst.mem.data() + dst.offset;
        for (long item = 0; item < 6; item++) {
            EXPECT_EQ(d[item * 80 + 4], 0xEE);
            EXPECT_EQ(d[item * 80 + 51], 0xEE);
            EXPECT_EQ(d[item * 80 + 66], 0xEE); // the pair's padding
            // The resized tail is bytes 72 to 79 of a record. It is looked at between records, so
            // the last one, with nothing after it, is left out.
            if (item < 5) {
                EXPECT_EQ(d[item * 80 + 76], 0xEE); // the resized tail
            }
        }
    }
}

TEST_F(DtypeTest, VectorPacksInBlockOrderAndMatchesElementwiseExternal32) {
    MPI_Datatype v = nullptr;
    // Blocks of two ints start at ints 0, 4 and 8, so an item ends at int 10. The second item
    // therefore begins with buf[10], which holds 110.
    ASSERT_EQ(TMPI_Type_vector(3, 2, 4, MPI_INT, &v), 0);
    int buf[2 * 12];
    std::iota(buf, buf + 24, 100);
    Bytes s = pack(buf, 2, v, 0);
    ASSERT_EQ(s.size(), 48u);
    std::vector<int> got(12);
    std::memcpy(got.data(), s.data(), 48);
    // the item extent is 10 ints (the last block ends at int 10)
    EXPECT_EQ(got, (std::vector<int>{100, 101, 104, 105, 108, 109, 110, 111, 114, 115, 118, 119}));
    Bytes e = pack(buf, 2, v, 1), one_by_one;
    for (int x : got) {
        Bytes b = pack(&x, 1, MPI_INT, 1);
        one_by_one.insert(one_by_one.end(), b.begin(), b.end());
    }
    EXPECT_EQ(e, one_by_one);
    free_type(v);
}

TEST_F(DtypeTest, PackLimitsAndEmptyTransfers) {
    int ints[10] = {};
    uint8_t out[40];
    std::memset(out, 0x55, sizeof out);
    testing::internal::CaptureStdout();
    // The limit is one byte short of the 40 needed. The call refuses as a whole instead of packing
    // nine ints, so out keeps its fill; the engine also prints a line, which is captured and
    // checked.
    EXPECT_EQ(qvmp_pack_std(ints, 10, MPI_INT, out, 39, 1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Here 151\n");
    EXPECT_EQ(out[0], 0x55);
    // a short input unpacks what is there
    int dst[10] = {};
    int src[2] = {0x01020304, 0x05060708};
    // The native form copies a broken element as well: the first int and the two low bytes of the
    // second, which on a little-endian machine are 08 07. The mask leaves out the upper half of
    // dst[1].
    EXPECT_EQ(qvmp_unpack_std(src, 6, dst, 10, MPI_INT, 1, 0), 6);
    EXPECT_EQ(dst[0], 0x01020304);
    EXPECT_EQ(dst[1] & 0xffff, 0x0708);
    // nothing to move
    EXPECT_EQ(qvmp_pack_std(ints, 0, MPI_INT, out, 0, 1, 0), 0);
    // MPI_UB is a marker without data, so five of them pack to 0 bytes and a limit of 0 is enough.
    EXPECT_EQ(qvmp_pack_std(ints, 5, MPI_UB, out, 0, 1, 0), 0);
    EXPECT_EQ(qvmp_unpack_std(out, 40, dst, 0, MPI_INT, 1, 0), 0);
    EXPECT_EQ(out[0], 0x55);
    // a null contiguous source fails
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_pack_std(nullptr, 1, MPI_INT, out, 40, 1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Here 154\n");
    EXPECT_TRUE(qvmp_dtiscontig(MPI_INT));
    // The pair has two padding bytes between its short and its int, so it cannot be moved as one
    // block.
    EXPECT_FALSE(qvmp_dtiscontig(MPI_SHORT_INT));
}

// ---- the chunk walk

// Packs and unpacks through a cursor in pieces of the given sizes (cycled)
// and compares with the whole-buffer forms.
void chunked_round_trip(MPI_Datatype t, long count, const std::vector<long> &pieces) {
    TypedBuf src(count, t, 0);
    src.pattern();
    Bytes whole = pack(src.addr(), count, t, 0);
    const long total = static_cast<long>(whole.size());
    // The cursor works in frames the caller supplies, one for each level of the type. The vector
    // must stay alive and unmoved while st is in use.
    std::vector<qvmp_pkframe> frames(static_cast<size_t>(t->dt_depth));
    qvmp_pkstate st;
    qvmp_pkstate_start(&st, frames.data(), t->dt_depth, src.addr(), count, t);
    Bytes got(static_cast<size_t>(total));
    long done = 0;
    for (size_t i = 0; done < total; i++) {
        // The last piece is cut to what remains, so each call can be expected to move exactly k
        // bytes. A piece of 1000 thus takes the whole type in one call.
        long k = std::min(pieces[i % pieces.size()], total - done);
        ASSERT_EQ(qvmp_dtchunk(&st, got.data() + done, k, 0, 0), k) << "at " << done;
        done += k;
    }
    EXPECT_EQ(got, whole);
    uint8_t extra;
    // A spent cursor returns 0 rather than an error, and this is how a caller can see the end.
    EXPECT_EQ(qvmp_dtchunk(&st, &extra, 1, 0, 0), 0);

    TypedBuf dst(count, t, 0xEE);
    // Starting again rewinds the same state and frames onto the destination. The last argument of
    // qvmp_dtchunk then becomes 1, which unpacks.
    qvmp_pkstate_start(&st, frames.data(), t->dt_depth, dst.addr(), count, t);
    done = 0;
    for (size_t i = 0; done < total; i++) {
        // Begins one place later in the cycle, so with pieces 5, 7, 36 the unpacking cuts the
        // stream at 7 and 43 where the packing cut it at 5 and 12.
        long k = std::min(pieces[(i + 1) % pieces.size()], total - done);
        ASSERT_EQ(qvmp_dtchunk(&st, whole.data() + done, k, 0, 1), k) << "at " << done;
        done += k;
    }
    EXPECT_EQ(pack(dst.addr(), count, t, 0), whole);
}

TEST_F(DtypeTest, ChunksOfAnySizeEqualTheWhole) {
    MPI_Datatype v = nullptr, idx = nullptr, cv = nullptr;
    ASSERT_EQ(TMPI_Type_vector(3, 2, 4, MPI_INT, &v), 0);
    // Has an empty block, and a last block that lies below the first: pairs 4, 5, 6 and then 0.
    // The cursor must skip the one and step backwards in memory for the other.
    int bl[3] = {3, 0, 1}, d[3] = {4, 1, 0};
    ASSERT_EQ(TMPI_Type_indexed(3, bl, d, MPI_SHORT_INT, &idx), 0);
    ASSERT_EQ(TMPI_Type_contiguous(3, v, &cv), 0);
    Nested n;
    // Sizes such as 1, 3, 5 and 13 cut inside elements, 8 ends on the vector's runs of two ints,
    // and 1000 exceeds the packed size of every type used here.
    const std::vector<std::vector<long>> piece_sets = {
        {5, 7, 36}, {1}, {3}, {8}, {13, 2}, {64}, {1000}};
    for (MPI_Datatype t : {v, idx, cv, n.outer, n.rec, MPI_DOUBLE}) {
        for (const auto &pieces : piece_sets) {
            SCOPED_TRACE(testing::Message() << "type size " << t->dt_size << " piece " << pieces[0]);
            chunked_round_trip(t, 2, pieces);
        }
    }
    free_type(v);
    free_type(idx);
    free_type(cv);
}

TEST_F(DtypeTest, ChunkStoppingInsideAndAtTheEndOfARun) {
    MPI_Datatype v = nullptr;
    ASSERT_EQ(TMPI_Type_vector(3, 2, 4, MPI_INT, &v), 0);
    int buf[24];
    std::iota(buf, buf + 24, 0);
    qvmp_pkframe frames[QVMP_PK_INLINE_FRAMES];
    qvmp_pkstate st;
    qvmp_pkstate_start(&st, frames, QVMP_PK_INLINE_FRAMES, buf, 2, v);
    int got[12] = {};
    // A run is two neighbouring ints, 8 bytes. Stopping after 5 leaves part of it pending in
    // st.left; the next 3 bytes finish it, and left must then be exactly 0.
    EXPECT_EQ(qvmp_dtchunk(&st, got, 5, 0, 0), 5); // inside the first run
    EXPECT_GT(st.left, 0);
    EXPECT_EQ(qvmp_dtchunk(&st, reinterpret_cast<char *>(got) + 5, 3, 0, 0), 3); // its end
    EXPECT_EQ(st.left, 0);
    // Takes the remaining 40 of the 48 bytes across the other runs and into the second item. top
    // is -1 once no level is left to walk. got[11] is 19: the second item starts at int 10 and its
    // last int is 9 further on.
    EXPECT_EQ(qvmp_dtchunk(&st, got + 2, 40, 0, 0), 40);
    EXPECT_EQ(st.top, -1);
    EXPECT_EQ(got[2], 4);
    EXPECT_EQ(got[11], 19);
    free_type(v);
}

// ---- typed copies

TEST_F(DtypeTest, TypecopyBetweenLayouts) {
    // 12 ints as a vector on one side and as an indexed type on the other
    MPI_Datatype v = nullptr, idx = nullptr;
    // Pairs of ints at 0, 3, 6, 9, 12 and 15, so every third int of src is a gap. The runs of two
    // never line up with the runs of four on the other side.
    ASSERT_EQ(TMPI_Type_vector(6, 2, 3, MPI_INT, &v), 0);
    int bl[3] = {4, 4, 4}, d[3] = {20, 0, 10};
    ASSERT_EQ(TMPI_Type_indexed(3, bl, d, MPI_INT, &idx), 0);
    int src[18], dst[24];
    std::iota(src, src + 18, 0);
    std::fill(dst, dst + 24, -1);
    ASSERT_EQ(qvmp_typecopy(src, 1, v, dst, 1, idx), 0);
    // stream: 0 1 3 4 6 7 9 10 12 13 15 16 -> dst[20..23], dst[0..3], dst[10..13]
    EXPECT_EQ((std::vector<int>(dst + 20, dst + 24)), (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ((std::vector<int>(dst, dst + 4)), (std::vector<int>{6, 7, 9, 10}));
    EXPECT_EQ((std::vector<int>(dst + 10, dst + 14)), (std::vector<int>{12, 13, 15, 16}));
    EXPECT_EQ(dst[4], -1);
    // the same type on both sides
    int dst2[18];
    std::fill(dst2, dst2 + 18, -1);
    ASSERT_EQ(qvmp_typecopy(src, 1, v, dst2, 1, v), 0);
    EXPECT_EQ(dst2[3], 3);
    EXPECT_EQ(dst2[2], -1);
    // to and from contiguous
    int flat[12];
    ASSERT_EQ(qvmp_typecopy(src, 1, v, flat, 12, MPI_INT), 0);
    EXPECT_EQ(flat[2], 3);
    std::fill(dst2, dst2 + 18, -1);
    ASSERT_EQ(qvmp_typecopy(flat, 12, MPI_INT, dst2, 1, v), 0);
    EXPECT_EQ(dst2[4], 4);
    EXPECT_EQ(dst2[5], -1);
    free_type(v);
    free_type(idx);
}

TEST_F(DtypeTest, TypecopySizesAndDeepTypes) {
    std::vector<int> a(100), b(100, -1);
    std::iota(a.begin(), a.end(), 1);
    // A destination too small by one int is refused before anything is written, as b[0] shows. The
    // opposite case is allowed and leaves the surplus int alone.
    EXPECT_EQ(qvmp_typecopy(a.data(), 100, MPI_INT, b.data(), 99, MPI_INT), QVMP_ERR_TRUNCATE);
    EXPECT_EQ(b[0], -1);
    EXPECT_EQ(qvmp_typecopy(a.data(), 99, MPI_INT, b.data(), 100, MPI_INT), 0);
    EXPECT_EQ(b[98], 99);
    EXPECT_EQ(b[99], -1);

    // nine levels of structs over a vector; more than the inline frames
    MPI_Datatype levels[10] = {};
    ASSERT_EQ(TMPI_Type_vector(2, 1, 2, MPI_INT, &levels[0]), 0);
    // Each duplicate adds a level on top of the vector. The check on dt_depth below makes sure the
    // type really needs more frames than the inline array has.
    for (int i = 1; i < 10; i++) ASSERT_EQ(TMPI_Type_dup(levels[i - 1], &levels[i]), 0);
    ASSERT_GT(levels[9]->dt_depth, QVMP_PK_INLINE_FRAMES);
    MPI_Datatype wide = nullptr;
    ASSERT_EQ(TMPI_Type_vector(1500, 1, 3, MPI_INT, &wide), 0);
    // The last of the 1500 ints lies at 1499 * 3 = 4497, so an item spans 4498 ints. Two items
    // reach 8996, which the 9000 ints of d can hold.
    ASSERT_EQ(extent(wide), 4498 * 4);
    // 3000 ints, more than the 4096-byte staging buffer: source item i holds
    // ints 3i and 3i+2, the destination every third int of two items
    std::vector<int> s(4500), d(9000, -1);
    std::iota(s.begin(), s.end(), 0);
    ASSERT_EQ(qvmp_typecopy(s.data(), 1500, levels[9], d.data(), 2, wide), 0);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], -1);
    EXPECT_EQ(d[3], 2);
    // Stream int 1499 is the second int of source item 749, so 2249. The next one, the first int
    // of item 750, opens the second destination item at 4498. The last, number 2999, lands at 4498
    // + 4497 = 8995.
    EXPECT_EQ(d[3 * 1499], 3 * 749 + 2);
    EXPECT_EQ(d[4498], 3 * 750);
    EXPECT_EQ(d[8995], 4499);
    for (int i = 9; i >= 0; i--) free_type(levels[i]);
    free_type(wide);
}

// ---- the pack routines

TEST_F(DtypeTest, PackRoutinesAdvanceThePosition) {
    int in[4] = {1, 2, 3, 4};
    uint8_t buf[16];
    std::memset(buf, 0, sizeof buf);
    // Starting at 4 leaves room for exactly three ints: 4 + 12 = 16.
    int pos = 4;
    ASSERT_EQ(TMPI_Pack(in, 3, MPI_INT, buf, 16, &pos, MPI_COMM_WORLD), 0);
    EXPECT_EQ(pos, 16);
    int first;
    std::memcpy(&first, buf + 4, 4);
    EXPECT_EQ(first, 1);
    // one more does not fit: the engine says where, the position stays
    testing::internal::CaptureStdout();
    EXPECT_EQ(TMPI_Pack(in, 1, MPI_INT, buf, 16, &pos, MPI_COMM_WORLD), QVMP_ERR_RESOURCE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Here 151\n");
    EXPECT_EQ(pos, 16);
    // The same call now fails with the argument error instead of the engine's resource error. This
    // is a global setting, so it is put back to 0 below; the checks in between are EXPECT, so a
    // failing one does not skip that.
    qvmp_checkerr = 1;
    EXPECT_EQ(TMPI_Pack(in, 1, MPI_INT, buf, 16, &pos, MPI_COMM_WORLD), QVMP_ERR_ARG);
    // nothing at the end of the buffer is fine
    EXPECT_EQ(TMPI_Pack(in, 0, MPI_INT, buf, 16, &pos, MPI_COMM_WORLD), 0);
    EXPECT_EQ(pos, 16);
    // a null buffer of size 0 with nothing to pack passes; with data it cannot
    int zero = 0;
    EXPECT_EQ(TMPI_Pack(in, 0, MPI_INT, nullptr, 0, &zero, MPI_COMM_WORLD), 0);
    EXPECT_EQ(TMPI_Pack(in, 1, MPI_INT, nullptr, 0, &zero, MPI_COMM_WORLD), QVMP_ERR_ARG);
    qvmp_checkerr = 0;

    // unpack 4 ints from the 10 bytes after the position
    int out[4] = {-1, -1, -1, -1};
    // Four ints are asked for but 10 bytes remain, so two ints and half of a third arrive. The
    // position advances by the 10 bytes used, not by the 16 requested, and out[3] is untouched.
    pos = 6;
    ASSERT_EQ(TMPI_Unpack(buf, 16, &pos, out, 4, MPI_INT, MPI_COMM_WORLD), 0);
    EXPECT_EQ(pos, 16);
    EXPECT_EQ(std::memcmp(out, buf + 6, 10), 0);
    EXPECT_EQ(out[3], -1);

    int size = 0;
    ASSERT_EQ(TMPI_Pack_size(5, MPI_DOUBLE, MPI_COMM_WORLD, &size), 0);
    EXPECT_EQ(size, 40);
    MPI_Aint esize = 0;
    // Sized by the stream form: a long double takes 16 bytes, so five need 80, and a long takes 4,
    // so five need 20.
    ASSERT_EQ(TMPI_Pack_external_size("external32", 5, MPI_LONG_DOUBLE, &esize), 0);
    EXPECT_EQ(esize, 80);
    ASSERT_EQ(TMPI_Pack_external_size("", 5, MPI_LONG, &esize), 0);
    EXPECT_EQ(esize, 20);
}

struct PackBad {
    const char *what;
    int pos, count, size;
    MPI_Datatype type;
    bool null_buf;
    // The code expected from both TMPI_Pack and TMPI_Unpack, so a row must be wrong in the same
    // way in both directions.
    int code;
};

TEST_F(DtypeTest, PackRefusesWhatWouldLeaveTheBuffer) {
    // made whatever the checking setting
    const PackBad rows[] = {
        {"negative position", -1, 1, 16, MPI_INT, false, QVMP_ERR_ARG},
        {"position past the end", 17, 0, 16, MPI_INT, false, QVMP_ERR_ARG},
        {"negative size", 0, 1, -1, MPI_INT, false, QVMP_ERR_ARG_NEG},
        {"negative count", 0, -1, 16, MPI_INT, false, QVMP_ERR_COUNT_NEG},
        {"null type", 0, 1, 16, nullptr, false, QVMP_ERR_TYPE_NULL},
        {"null buffer", 0, 1, 16, MPI_INT, true, QVMP_ERR_BUFFER},
    };
    int in[4] = {};
    uint8_t buf[16];
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Works on a copy, so the row still holds the original position. A refused pack must leave
        // it unchanged, and the unpack then starts from the same value.
        int pos = r.pos;
        EXPECT_EQ(TMPI_Pack(in, r.count, r.type, r.null_buf ? nullptr : buf, r.size, &pos,
                            MPI_COMM_WORLD),
                  r.code);
        EXPECT_EQ(pos, r.pos);
        pos = r.pos;
        EXPECT_EQ(TMPI_Unpack(r.null_buf ? nullptr : buf, r.size, &pos, in, r.count, r.type,
                              MPI_COMM_WORLD),
                  r.code);
    }
    // Kept out of the table, whose loop always passes the address of a real position.
    EXPECT_EQ(TMPI_Pack(in, 1, MPI_INT, buf, 16, nullptr, MPI_COMM_WORLD), QVMP_ERR_ARG_NULL);
}

TEST_F(DtypeTest, PackExternalIgnoresTheRepresentationName) {
    double x = 1.0;
    uint8_t buf[8];
    MPI_Aint pos = 0;
    ASSERT_EQ(TMPI_Pack_external("", &x, 1, MPI_DOUBLE, buf, 8, &pos), 0);
    EXPECT_EQ(pos, 8);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    double y = 0;
    // Unpacking reads from the position onwards, so it has to go back to 0 after the pack moved it
    // to 8.
    pos = 0;
    ASSERT_EQ(TMPI_Unpack_external("anything", buf, 8, &pos, &y, 1, MPI_DOUBLE), 0);
    EXPECT_EQ(y, 1.0);
    EXPECT_EQ(pos, 8);
}

TEST_F(DtypeTest, AddressesAreTheLocations) {
    double v = 0;
    MPI_Aint a = 0;
    ASSERT_EQ(TMPI_Get_address(&v, &a), 0);
    EXPECT_EQ(a, reinterpret_cast<MPI_Aint>(&v));
    ASSERT_EQ(TMPI_Address(&v, &a), 0);
    EXPECT_EQ(a, reinterpret_cast<MPI_Aint>(&v));
    EXPECT_EQ(TMPI_Get_address(&v, nullptr), QVMP_ERR_ARG_NULL);
}

} // namespace
