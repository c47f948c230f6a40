// The buffered-send pool: attach sizes, first fit, tail splits and merging.
#include "qvmp/bsend.h"

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {
namespace bs = qvmp::bsend;

alignas(16) char arena[8192];

// Walks the free list: (offset of the data area from the arena, size).
std::vector<std::pair<long, long>> free_list(const qvmp_bsend_pool &p) {
    std::vector<std::pair<long, long>> out;
    for (auto *b = p.head; b; b = b->next)
        out.emplace_back(reinterpret_cast<char *>(b) + QVMP_BSEND_HDR - arena, b->size);
    return out;
}

TEST(BsendPool, AttachSizesAfterAlignment) {
    struct Row {
        long offset, size;
        int rc;
        long poolsize;
    } rows[] = {
        {0, 100, bs::ATTACH_OK, 80},                              // 96 usable, one header
        {0, 16, bs::ATTACH_OK, 0},                                // exactly one header: a pool of 0
        {0, 15, bs::ATTACH_SIZE, 0},                              // no room for a header
        {0, -1, bs::ATTACH_SIZE, 0},   {1, 31, bs::ATTACH_OK, 0}, // 15 bytes lost to alignment
        {1, 30, bs::ATTACH_SIZE, 0},                              // usable 15 -> 0
        {1, 14, bs::ATTACH_SIZE, 0},                              // smaller than the padding
        {8, 1000, bs::ATTACH_OK, 976},                            // pad 8, usable 992
    };
    for (const Row &r : rows) {
        qvmp_bsend_pool p{};
        SCOPED_TRACE(testing::Message() << "offset " << r.offset << " size " << r.size);
        EXPECT_EQ(bs::attach(p, arena + r.offset, r.size), r.rc);
        if (r.rc == bs::ATTACH_OK) {
            EXPECT_EQ(p.buffer, arena + r.offset);
            EXPECT_EQ(p.size, r.size);
            EXPECT_EQ(p.poolsize, r.poolsize);
            EXPECT_EQ(bs::shape(p), bs::Shape::whole);
        } else {
            EXPECT_EQ(p.buffer, nullptr);
        }
    }
}

TEST(BsendPool, SecondAttachAndNullBufferAreRefused) {
    qvmp_bsend_pool p{};
    EXPECT_EQ(bs::attach(p, nullptr, 100), bs::ATTACH_BUSY);
    ASSERT_EQ(bs::attach(p, arena, 100), bs::ATTACH_OK);
    EXPECT_EQ(bs::attach(p, arena + 512, 100), bs::ATTACH_BUSY);
    EXPECT_EQ(p.buffer, arena);
}

TEST(BsendPool, SplitsFromTheTail) {
    qvmp_bsend_pool p{};
    ASSERT_EQ(bs::attach(p, arena, 100), 0);
    // 20 bytes round to 32 taken from the end of the 80-byte block.
    char *d = static_cast<char *>(bs::take(p, 20));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d + 32, arena + 96);
    EXPECT_EQ(free_list(p), (std::vector<std::pair<long, long>>{{16, 32}}));
    ASSERT_TRUE(bs::give(p, d));
    EXPECT_EQ(bs::shape(p), bs::Shape::whole);
}

TEST(BsendPool, WholeBlockWhenTheRestCannotStandAlone) {
    struct Row {
        long pool_bytes, len;
        long expect_size; // size of the block handed out
        size_t free_after;
    } rows[] = {
        {96, 70, 80, 0},  // 80 of 80: nothing left
        {96, 64, 80, 0},  // 16 left: below header plus granule, given whole
        {112, 64, 64, 1}, // 32 left: split
        {96, 0, 0, 1},    // an empty request takes an empty block from the tail
    };
    for (const Row &r : rows) {
        qvmp_bsend_pool p{};
        SCOPED_TRACE(testing::Message() << "len " << r.len);
        ASSERT_EQ(bs::attach(p, arena, r.pool_bytes), 0);
        auto *d = static_cast<char *>(bs::take(p, r.len));
        ASSERT_NE(d, nullptr);
        auto *blk = reinterpret_cast<qvmp_bsend_block *>(d - QVMP_BSEND_HDR);
        EXPECT_EQ(blk->size, r.expect_size);
        EXPECT_EQ(blk->next, nullptr);
        EXPECT_EQ(free_list(p).size(), r.free_after);
        ASSERT_TRUE(bs::give(p, d));
        EXPECT_EQ(bs::shape(p), bs::Shape::whole);
    }
}

TEST(BsendPool, FullPoolRefusesAndFirstFitSkipsSmallBlocks) {
    qvmp_bsend_pool p{};
    ASSERT_EQ(bs::attach(p, arena, 3 * (16 + 64)), 0); // three 64-byte messages exactly
    void *a = bs::take(p, 64), *b = bs::take(p, 64), *c = bs::take(p, 64);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(bs::take(p, 1), nullptr);
    EXPECT_EQ(bs::shape(p), bs::Shape::lost);
    ASSERT_TRUE(bs::give(p, b)); // a hole in the middle
    EXPECT_EQ(bs::take(p, 65), nullptr);
    EXPECT_EQ(bs::take(p, 64), b);
    EXPECT_EQ(bs::take(p, -1), nullptr);
    for (void *x : {a, b, c}) ASSERT_TRUE(bs::give(p, x));
    EXPECT_EQ(bs::shape(p), bs::Shape::whole);
}

TEST(BsendPool, NeighboursMergeInEitherOrder) {
    for (int order = 0; order < 6; order++) {
        qvmp_bsend_pool p{};
        ASSERT_EQ(bs::attach(p, arena, 1024), 0);
        std::vector<void *> blocks;
        for (int i = 0; i < 3; i++) blocks.push_back(bs::take(p, 100));
        std::vector<int> idx{0, 1, 2};
        for (int k = 0; k < order; k++) std::next_permutation(idx.begin(), idx.end());
        for (int i : idx) {
            ASSERT_TRUE(bs::give(p, blocks[i]));
            // no two free blocks ever touch
            for (auto *f = p.head; f && f->next; f = f->next)
                EXPECT_LT(reinterpret_cast<char *>(f) + QVMP_BSEND_HDR + f->size,
                          reinterpret_cast<char *>(f->next));
        }
        EXPECT_EQ(bs::shape(p), bs::Shape::whole) << "order " << order;
    }
}

TEST(BsendPool, StrayAndDoubleFreesAreRefused) {
    qvmp_bsend_pool p{};
    ASSERT_EQ(bs::attach(p, arena, 1024), 0);
    char *a = static_cast<char *>(bs::take(p, 32));
    char *b = static_cast<char *>(bs::take(p, 32));
    ASSERT_TRUE(a && b);
    auto before = free_list(p);
    EXPECT_FALSE(bs::give(p, nullptr));
    EXPECT_FALSE(bs::give(p, arena + 4096));    // outside the buffer
    EXPECT_FALSE(bs::give(p, a + 1));           // not a data address
    EXPECT_FALSE(bs::give(p, arena + 16 + 32)); // inside the free block
    EXPECT_EQ(free_list(p), before);
    ASSERT_TRUE(bs::give(p, a));
    EXPECT_FALSE(bs::give(p, a)); // second free
    ASSERT_TRUE(bs::give(p, b));
    EXPECT_EQ(bs::shape(p), bs::Shape::whole);
}

TEST(BsendPool, ShapesSeenAtDetach) {
    qvmp_bsend_pool p{};
    ASSERT_EQ(bs::attach(p, arena, 1024), 0);
    void *a = bs::take(p, 32);
    EXPECT_EQ(bs::shape(p), bs::Shape::leaked);
    void *b = bs::take(p, 32);
    ASSERT_TRUE(bs::give(p, b) && a);
    EXPECT_EQ(bs::shape(p), bs::Shape::leaked);
    ASSERT_TRUE(bs::give(p, a));
    bs::clear(p);
    EXPECT_EQ(p.buffer, nullptr);
    EXPECT_EQ(p.head, nullptr);
}

// Random takes and gives against a model: blocks never overlap, stay inside
// the buffer, and everything merges back at the end.
TEST(BsendPool, RandomTrafficKeepsTheTiling) {
    qvmp_bsend_pool p{};
    ASSERT_EQ(bs::attach(p, arena + 3, 5000), 0);
    std::mt19937 rng(7);
    std::vector<std::pair<char *, long>> live;
    for (int step = 0; step < 4000; step++) {
        if (live.empty() || rng() % 3 != 0) {
            long len = static_cast<long>(rng() % 300);
            char *d = static_cast<char *>(bs::take(p, len));
            if (!d) continue;
            std::fill(d, d + len, static_cast<char>(step));
            for (auto &[o, ol] : live) ASSERT_TRUE(d + len <= o || o + ol <= d);
            ASSERT_GE(d - QVMP_BSEND_HDR, arena + 3);
            ASSERT_LE(d + len, arena + 3 + 5000);
            live.emplace_back(d, len);
        } else {
            size_t i = rng() % live.size();
            ASSERT_TRUE(bs::give(p, live[i].first));
            live.erase(live.begin() + static_cast<long>(i));
        }
    }
    for (auto &[d, len] : live) ASSERT_TRUE(bs::give(p, d));
    EXPECT_EQ(bs::shape(p), bs::Shape::whole);
}

} // namespace
