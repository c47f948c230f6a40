// The library's sort: a bottom-up merge sort that alternates between the data
// and a scratch area of the same size, and a heap sort for when no scratch
// area can be had.
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/util.h"

#include <cstdint>
#include <cstring>

namespace {

using Cmp = int (*)(const void *, const void *);
using Byte = unsigned char;

// Element moves: 4- and 1-byte elements as single loads and stores, every
// other size as a memory copy.
template <size_t N> struct Fixed {
    size_t size() const { return N; }
    void move(Byte *to, const Byte *from) const { std::memcpy(to, from, N); }
};
struct Sized {
    size_t n;
    size_t size() const { return n; }
    void move(Byte *to, const Byte *from) const { std::memcpy(to, from, n); }
};

// Merges the runs a (na elements) and b (nb) into out; ties take b's element.
template <class E>
void merge(const E &e, const Byte *a, size_t na, const Byte *b, size_t nb, Byte *out, Cmp cmp) {
    const size_t s = e.size();
    while (na && nb) {
        if (cmp(a, b) < 0) {
            e.move(out, a);
            a += s;
            na--;
        } else {
            e.move(out, b);
            b += s;
            nb--;
        }
        out += s;
    }
    // At most one run still has elements here, and they are already in order.
    if (na) std::memmove(out, a, na * s);
    if (nb) std::memmove(out, b, nb * s);
}

// Each pass merges neighbouring runs of w from src into dst, then the two areas swap roles. With 5
// elements, w = 1 and w = 2 take a pass each and the loop stops at w = 4; the last merge joins
// runs of 4 and 1.
template <class E> void merge_sort(const E &e, Byte *data, Byte *scratch, size_t count, Cmp cmp) {
    const size_t s = e.size();
    Byte *src = data, *dst = scratch;
    size_t w = 1;
    // Doubling from at most count / 2 keeps w <= count on exit, so count - w below cannot wrap.
    for (; w <= count / 2; w *= 2) {
        size_t i = 0;
        for (; count - i >= 2 * w; i += 2 * w)
            merge(e, src + i * s, w, src + (i + w) * s, w, dst + i * s, cmp);
        size_t rest = count - i;
        // A tail longer than w is a full run and a short one. A shorter tail has no partner but
        // must still be copied, because dst is what the next step reads from.
        if (rest > w)
            merge(e, src + i * s, w, src + (i + w) * s, rest - w, dst + i * s, cmp);
        else if (rest)
            std::memcpy(dst + i * s, src + i * s, rest * s);
        Byte *t = src;
        src = dst;
        dst = t;
    }
    merge(e, src, w, src + w * s, count - w, dst, cmp);
    // An even number of passes leaves the final merge in scratch: 5 elements take two and need
    // this copy, 3 take one and end in data.
    if (dst != data) std::memcpy(data, dst, count * s);
}

// Builds a max-heap by sifting new elements up, then swaps the root behind the shrinking heap.
// Needs count >= 1, as count - 1 would wrap at zero, and room for one element in tmp.
void heap_sort(Byte *data, size_t count, size_t s, Cmp cmp, Byte *tmp) {
    auto at = [&](size_t i) { return data + i * s; };
    auto swap = [&](size_t i, size_t j) {
        std::memcpy(tmp, at(i), s);
        std::memcpy(at(i), at(j), s);
        std::memcpy(at(j), tmp, s);
    };
    for (size_t i = 1; i < count; i++) {
        for (size_t c = i; c > 0;) {
            size_t parent = (c - 1) / 2;
            if (cmp(at(parent), at(c)) >= 0) break;
            swap(parent, c);
            c = parent;
        }
    }
    for (size_t end = count - 1; end > 0; end--) {
        swap(0, end);
        for (size_t p = 0;;) {
            // Indices from end on already hold sorted elements and must stay out of the
            // comparison.
            size_t big = p, l = 2 * p + 1, r = l + 1;
            if (l < end && cmp(at(l), at(big)) > 0) big = l;
            if (r < end && cmp(at(r), at(big)) > 0) big = r;
            if (big == p) break;
            swap(p, big);
            p = big;
        }
    }
}

} // namespace

extern "C" int qvmp_sort(void *base, size_t count, size_t size, Cmp cmp) {
    if (count < 2 || size == 0) return 0;
    alignas(16) Byte local[QVMP_SORT_LOCAL];
    Byte *data = static_cast<Byte *>(base);
    // Tested by division, because count * size could wrap to a small number and seem to fit.
    bool fits = size <= SIZE_MAX / count;
    size_t bytes = fits ? count * size : 0;
    Byte *scratch = nullptr;
    if (fits && bytes <= sizeof local)
        scratch = local;
    else if (fits)
        scratch = static_cast<Byte *>(QVMP_MALLOC(bytes));
    if (!scratch) {
        Byte *tmp = size <= sizeof local ? local : static_cast<Byte *>(QVMP_MALLOC(size));
        if (!tmp) qvmp_bug("internal malloc failed");
        heap_sort(data, count, size, cmp, tmp);
        if (tmp != local) QVMP_FREE(tmp);
        return 0;
    }
    if (size == 4)
        merge_sort(Fixed<4>{}, data, scratch, count, cmp);
    else if (size == 1)
        merge_sort(Fixed<1>{}, data, scratch, count, cmp);
    else
        merge_sort(Sized{size}, data, scratch, count, cmp);
    if (scratch != local) QVMP_FREE(scratch);
    return 0;
}
