// The external32 representation of basic elements and the byte-order
// routines.  Every value is stored big-endian in the width of the standard's
// external32 table.  Most elements are the native bytes reversed part by part
// (a complex value is two parts); three kinds convert between widths:
// MPI_LONG and MPI_UNSIGNED_LONG (8 native bytes, 4 in the stream: narrowed
// on pack, sign- or zero-extended on unpack), long double (x87 80-bit in 16
// native bytes, IEEE binary128 in the stream, converted numerically) and
// MPI_WCHAR (4 native bytes, 2 in the stream, kept unreversed as it always
// travelled).
#include "qvmp/pack.h"

#include <cstdint>
#include <cstring>

extern "C" {

// Loads into a local before storing, so src and dst may be unaligned and may be the same address;
// the array routines below rely on that. Bytes 01 02 03 04 become 04 03 02 01.
void qvmp_swap4(const void *src, void *dst) {
    uint32_t v;
    std::memcpy(&v, src, 4);
    v = __builtin_bswap32(v);
    std::memcpy(dst, &v, 4);
}

unsigned int qvmp_swap4_value(unsigned int v) { return __builtin_bswap32(v); }

void qvmp_swap8(const void *src, void *dst) {
    uint64_t v;
    std::memcpy(&v, src, 8);
    v = __builtin_bswap64(v);
    std::memcpy(dst, &v, 8);
}

void qvmp_swap16(const void *src, void *dst) {
    uint64_t v[2];
    std::memcpy(v, src, 16);
    // A full reversal needs the halves exchanged as well as reversed, so that byte 0 ends up as
    // byte 15. Both halves are read before anything is stored, which keeps the in-place use valid.
    uint64_t r[2] = {__builtin_bswap64(v[1]), __builtin_bswap64(v[0])};
    std::memcpy(dst, r, 16);
}

// Reverses n elements in place; n counts elements and not bytes, and zero or less does nothing.
void qvmp_swap2_array(void *p, long n) {
    auto *b = static_cast<unsigned char *>(p);
    for (long i = 0; i < n; i++) {
        uint16_t v;
        std::memcpy(&v, b + 2 * i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(b + 2 * i, &v, 2);
    }
}

void qvmp_swap4_array(void *p, long n) {
    auto *b = static_cast<unsigned char *>(p);
    for (long i = 0; i < n; i++) qvmp_swap4(b + 4 * i, b + 4 * i);
}

void qvmp_swap8_array(void *p, long n) {
    auto *b = static_cast<unsigned char *>(p);
    for (long i = 0; i < n; i++) qvmp_swap8(b + 8 * i, b + 8 * i);
}

void qvmp_swap16_array(void *p, long n) {
    auto *b = static_cast<unsigned char *>(p);
    for (long i = 0; i < n; i++) qvmp_swap16(b + 16 * i, b + 16 * i);
}

} // extern "C"

namespace {

// Copy and Swap keep the width and are done in bulk. The last four go part by part through
// part_out and part_in. None covers both the markers without data and codes that have no
// conversion.
enum class Conv { None, Copy, Swap, Long, ULong, LongDouble, WChar };

// How one basic code converts: in parts of part_native bytes (native) and
// part_ext bytes (stream).
struct ConvDesc {
    Conv kind;
    // Bytes per part in memory; for Swap it equals part_ext.
    int part_native;
    // Bytes per part in the stream. For kind None, 0 means nothing to convert and -1 an
    // unsupported code.
    int part_ext;
    // Parts per element, 2 for complex types and 1 otherwise.
    int parts;
};

ConvDesc conv_of(int code) {
    switch (code) {
    case QVMP_B_UB:
    case QVMP_B_LB:
        return {Conv::None, 0, 0, 0};
    case QVMP_B_PACKED:
    case QVMP_B_BYTE:
    case QVMP_B_CHAR:
    case QVMP_B_SIGNED_CHAR:
    case QVMP_B_UNSIGNED_CHAR:
    case QVMP_B_CHARACTER:
    case QVMP_B_INTEGER1:
    case QVMP_B_INT8_T:
    case QVMP_B_UINT8_T:
    case QVMP_B_C_BOOL:
        return {Conv::Copy, 1, 1, 1};
    case QVMP_B_WCHAR:
        return {Conv::WChar, sizeof(wchar_t), 2, 1};
    case QVMP_B_SHORT:
    case QVMP_B_UNSIGNED_SHORT:
    case QVMP_B_INTEGER2:
    case QVMP_B_INT16_T:
    case QVMP_B_UINT16_T:
        return {Conv::Swap, 2, 2, 1};
    case QVMP_B_INT:
    case QVMP_B_FLOAT:
    case QVMP_B_UNSIGNED:
    case QVMP_B_LOGICAL:
    case QVMP_B_INTEGER:
    case QVMP_B_REAL:
    case QVMP_B_INTEGER4:
    case QVMP_B_REAL4:
    case QVMP_B_INT32_T:
    case QVMP_B_UINT32_T:
        return {Conv::Swap, 4, 4, 1};
    case QVMP_B_LONG:
        return {Conv::Long, sizeof(long), 4, 1};
    case QVMP_B_UNSIGNED_LONG:
        return {Conv::ULong, sizeof(unsigned long), 4, 1};
    case QVMP_B_COMPLEX:
    case QVMP_B_C_COMPLEX:
    case QVMP_B_COMPLEX8:
        // Each half is reversed on its own. Treating the 8 bytes as one unit would exchange the
        // real and imaginary parts.
        return {Conv::Swap, 4, 4, 2};
    case QVMP_B_INT8:
    case QVMP_B_DOUBLE:
    case QVMP_B_UINT8:
    case QVMP_B_DOUBLE_PRECISION:
    case QVMP_B_INTEGER8:
    case QVMP_B_LOGICAL8:
    case QVMP_B_REAL8:
    case QVMP_B_INT64_T:
    case QVMP_B_UINT64_T:
    case QVMP_B_AINT:
    case QVMP_B_OFFSET:
        return {Conv::Swap, 8, 8, 1};
    case QVMP_B_DOUBLE_COMPLEX:
    case QVMP_B_C_DOUBLE_COMPLEX:
    case QVMP_B_COMPLEX16:
        return {Conv::Swap, 8, 8, 2};
    case QVMP_B_LONG_DOUBLE:
        return {Conv::LongDouble, sizeof(long double), 16, 1};
    case QVMP_B_C_LONG_DOUBLE_COMPLEX:
        return {Conv::LongDouble, sizeof(long double), 16, 2};
    case QVMP_B_REAL16:
        return {Conv::Swap, 16, 16, 1};
    case QVMP_B_COMPLEX32:
        return {Conv::Swap, 16, 16, 2};
    default:
        // Pair codes such as MPI_2INT end here too: they have no conversion of their own and yield
        // -1 from the pack and unpack calls.
        return {Conv::None, -1, -1, 0};
    }
}

// Here n counts parts, so a complex element contributes two. A width without a case leaves the
// bytes as they are.
void swap_parts(void *p, int part, long n) {
    switch (part) {
    case 2:
        qvmp_swap2_array(p, n);
        break;
    case 4:
        qvmp_swap4_array(p, n);
        break;
    case 8:
        qvmp_swap8_array(p, n);
        break;
    case 16:
        qvmp_swap16_array(p, n);
        break;
    default:
        break;
    }
}

// Writes through memcpy because the stream position need not be aligned.
void put_be32(unsigned char *o, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(o, &v, 4);
}
uint32_t get_be32(const unsigned char *i) {
    uint32_t v;
    std::memcpy(&v, i, 4);
    return __builtin_bswap32(v);
}

// One part of a width-changing kind, native to stream.
void part_out(Conv kind, const unsigned char *s, unsigned char *o) {
    switch (kind) {
    case Conv::Long: {
        long v;
        std::memcpy(&v, s, sizeof v);
        // Keeps the low 32 bits. -1 is sent as FF FF FF FF and comes back as -1, while a value
        // beyond 32 bits loses its upper half and no error is raised.
        put_be32(o, static_cast<uint32_t>(static_cast<int32_t>(v)));
        break;
    }
    case Conv::ULong: {
        unsigned long v;
        std::memcpy(&v, s, sizeof v);
        put_be32(o, static_cast<uint32_t>(v));
        break;
    }
    case Conv::LongDouble: {
        long double v;
        std::memcpy(&v, s, sizeof v);
        // Exact, since the 64-bit significand of the x87 format fits into the 113 bits of
        // binary128.
        __float128 q = static_cast<__float128>(v);
        qvmp_swap16(&q, o);
        break;
    }
    case Conv::WChar: {
        wchar_t v;
        std::memcpy(&v, s, sizeof v);
        auto u = static_cast<uint32_t>(v);
        // Low byte first, unlike the other kinds: 0x20AC is stored as AC 20. Only the low 16 bits
        // travel.
        o[0] = static_cast<unsigned char>(u & 0xff);
        o[1] = static_cast<unsigned char>((u >> 8) & 0xff);
        break;
    }
    default:
        break;
    }
}

// One part of a width-changing kind, stream to native.
void part_in(Conv kind, const unsigned char *i, unsigned char *d) {
    switch (kind) {
    case Conv::Long: {
        // The cast to a signed 32-bit value comes before the widening and makes it sign-extend;
        // the unsigned case below skips it, so FF FF FF FF reads as 4294967295 there and as -1
        // here.
        long v = static_cast<int32_t>(get_be32(i));
        std::memcpy(d, &v, sizeof v);
        break;
    }
    case Conv::ULong: {
        unsigned long v = get_be32(i);
        std::memcpy(d, &v, sizeof v);
        break;
    }
    case Conv::LongDouble: {
        __float128 q;
        qvmp_swap16(i, &q);
        // Rounds the significand from 113 to 64 bits. Values produced by part_out fit and come
        // back unchanged.
        long double v = static_cast<long double>(q);
        // Only the 10 bytes of the x87 value carry data; keep the padding clear.
        unsigned char buf[sizeof(long double)] = {};
        std::memcpy(buf, &v, 10);
        std::memcpy(d, buf, sizeof buf);
        break;
    }
    case Conv::WChar: {
        // Rebuilds the value from the low byte first, as part_out wrote it; the upper 16 bits
        // become zero.
        wchar_t v = static_cast<wchar_t>(i[0] | (i[1] << 8));
        std::memcpy(d, &v, sizeof v);
        break;
    }
    default:
        break;
    }
}

} // namespace

// Returns the stream bytes written, 0 for markers and empty counts, or -1 for an unsupported code
// or a null buffer. There is no capacity argument, so the caller must have checked the room
// beforehand, as pack_level does.
long qvmp_ext32_pack(const void *src, long count, int code, void *out) {
    ConvDesc c = conv_of(code);
    if (c.kind == Conv::None) return c.part_ext < 0 ? -1 : 0;
    if (count <= 0) return 0;
    if (!src || !out) return -1;
    // Three MPI_COMPLEX elements are 6 units of 4 bytes, 24 bytes in the stream.
    const long units = count * c.parts;
    auto *o = static_cast<unsigned char *>(out);
    auto *s = static_cast<const unsigned char *>(src);
    if (c.kind == Conv::Copy || c.kind == Conv::Swap) {
        long n = units * c.part_ext;
        if (n == 1)
            *o = *s;
        else
            std::memcpy(o, s, static_cast<size_t>(n));
        // The swap works on the copy in the output, so the source is left untouched.
        if (c.kind == Conv::Swap) swap_parts(o, c.part_ext, units);
        return n;
    }
    // The two sides advance at different steps: for MPI_LONG the source moves 8 bytes per unit and
    // the stream 4.
    for (long u = 0; u < units; u++) part_out(c.kind, s + u * c.part_native, o + u * c.part_ext);
    return units * c.part_ext;
}

// Accepts a stream shorter than count elements and converts what is there, without reporting an
// error.
long qvmp_ext32_unpack(const void *in, long len, void *dst, long count, int code) {
    ConvDesc c = conv_of(code);
    if (c.kind == Conv::None) return c.part_ext < 0 ? -1 : 0;
    if (count <= 0 || len <= 0) return 0;
    if (!in || !dst) return -1;
    long n = count * c.parts * c.part_ext;
    if (n > len) n = len;
    // Counts parts and not elements: 12 bytes for two MPI_COMPLEX give 3 parts, which fill the
    // first value and the real part of the second. Dividing also keeps a partial trailing part
    // from being swapped.
    const long units = n / c.part_ext; // whole parts received
    auto *d = static_cast<unsigned char *>(dst);
    auto *i = static_cast<const unsigned char *>(in);
    if (c.kind == Conv::Copy || c.kind == Conv::Swap) {
        std::memcpy(d, i, static_cast<size_t>(units * c.part_ext));
        if (c.kind == Conv::Swap) swap_parts(d, c.part_ext, units);
        return n;
    }
    for (long u = 0; u < units; u++) part_in(c.kind, i + u * c.part_ext, d + u * c.part_native);
    // This is the clipped byte count, which includes bytes of a trailing incomplete part.
    return n;
}
