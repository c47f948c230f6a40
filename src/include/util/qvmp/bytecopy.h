// Copies of the few bytes of a short message (into a mailbox slot, out of it).
//
// Where the compiler knows a copy is short but not how short (a slot's data
// is at most 1 KiB), it writes the copy inline as a string move, whose start
// costs more than the whole copy of a few dozen bytes.  copy_short copies up
// to 64 bytes in two fixed-size moves that may overlap (the first and the
// last k bytes), and leaves longer copies to the library's memcpy.  The two
// areas must not overlap.  No state, any thread.
#pragma once
#include <cstddef>
#include <cstring>

namespace qvmp {

namespace bytecopy_detail {
// k bytes from s to d through registers: a fixed-size copy the compiler
// turns into one or two moves.
template <size_t k> inline void move(unsigned char *d, const unsigned char *s) {
    unsigned char t[k];
    std::memcpy(t, s, k);
    std::memcpy(d, t, k);
}
// The first and the last k bytes of n, for k <= n <= 2k.
template <size_t k> inline void ends(unsigned char *d, const unsigned char *s, size_t n) {
    move<k>(d, s);
    move<k>(d + n - k, s + n - k);
}
// Kept out of line so that the compiler calls memcpy rather than writing a
// string move for what it knows is at most a slot.
[[gnu::noinline]] inline void long_copy(void *d, const void *s, size_t n) { std::memcpy(d, s, n); }
} // namespace bytecopy_detail

[[gnu::always_inline]] inline void copy_short(void *dst, const void *src, size_t n) {
    using namespace bytecopy_detail;
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    if (n >= 8) {
        if (n > 64) long_copy(d, s, n);
        else if (n > 32) ends<32>(d, s, n);
        else if (n > 16) ends<16>(d, s, n);
        else ends<8>(d, s, n);
    } else if (n >= 4) {
        ends<4>(d, s, n);
    } else if (n >= 2) {
        ends<2>(d, s, n);
    } else if (n == 1) {
        *d = *s;
    }
}

} // namespace qvmp
