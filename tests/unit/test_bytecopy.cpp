// The short copy of a slot's data: every length in and past each of its
// brackets, at every misalignment of either end, copies exactly its bytes.
#include "qvmp/bytecopy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ByteCopy, CopiesExactlyTheBytesAtEveryLengthAndOffset) {
    constexpr size_t kMax = 140, kPad = 16;
    std::vector<unsigned char> src(kMax + 2 * kPad), dst(kMax + 2 * kPad);
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<unsigned char>(i * 7 + 1);
    for (size_t n = 0; n <= kMax; n++)
        for (size_t so = 0; so < 8; so++)
            for (size_t doff = 0; doff < 8; doff++) {
                std::fill(dst.begin(), dst.end(), 0xee);
                qvmp::copy_short(dst.data() + kPad + doff, src.data() + kPad + so, n);
                for (size_t i = 0; i < dst.size(); i++) {
                    bool inside = i >= kPad + doff && i < kPad + doff + n;
                    unsigned char want = inside ? src[i - doff + so] : 0xee;
                    ASSERT_EQ(dst[i], want) << n << " bytes, source offset " << so
                                            << ", destination offset " << doff << ", byte " << i;
                }
            }
}

} // namespace
