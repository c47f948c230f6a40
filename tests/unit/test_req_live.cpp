// The validation of request handles against the pool: a record of any block
// is found, whatever the number of blocks; a freed record, an address inside
// a record or a block header, or one outside the pool is refused.  The
// record number behind it places exactly the records' starts.
#include "test_req_fixture.h"

#include "qvmp/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using enginetest::ShmPair;

namespace {

TEST(ReqLive, EveryBlockFoundAndStrangersRefused) {
    ShmPair pair;
    pair.as(0);
    qvmp_reqfree_all();
    int saved = qvmp_req_blocksize;
    qvmp_req_blocksize = 3; // many small blocks
    std::vector<qvmp_req *> reqs(40, nullptr);
    char b = 0;
    for (auto &r : reqs)
        ASSERT_EQ(qvmp_reqinit(&b, 1, pair.byte(), 1, 0, pair.side[0].comm, RQ_KIND_SEND, 0, &r), 0);
    for (auto *r : reqs) EXPECT_TRUE(qvmp_req_live(r));
    // Visited out of order, so the remembered block is mostly the wrong one.
    for (size_t i = 0; i < reqs.size(); i++) EXPECT_TRUE(qvmp_req_live(reqs[(i * 7) % reqs.size()]));
    EXPECT_EQ(qvmp_req_check(static_cast<int>(reqs.size()), reqs.data()), 0);
    for (auto *r : reqs) {
        EXPECT_FALSE(qvmp_req_live(reinterpret_cast<qvmp_req *>(reinterpret_cast<char *>(r) + 8)));
        EXPECT_FALSE(qvmp_req_live(reinterpret_cast<qvmp_req *>(reinterpret_cast<char *>(r) - 8)));
    }
    qvmp_req stranger{};
    stranger.rq_kind = RQ_KIND_SEND;
    EXPECT_FALSE(qvmp_req_live(&stranger));
    EXPECT_FALSE(qvmp_req_live(nullptr));
    qvmp_req *freed = reqs[17];
    ASSERT_EQ(qvmp_reqfree(&reqs[17]), 0);
    EXPECT_FALSE(qvmp_req_live(freed));
    std::vector<qvmp_req *> some{reqs[0], freed, reqs[39]};
    EXPECT_EQ(qvmp_req_check(3, some.data()), QVMP_ERR_REQUEST);
    for (auto &r : reqs) {
        if (r) {
            ASSERT_EQ(qvmp_reqfree(&r), 0);
        }
    }
    qvmp_reqfree_all();
    EXPECT_FALSE(qvmp_req_live(freed)); // the pool is gone
    qvmp_req_blocksize = saved;
}

// An offset is a record's start when it is a whole number of records, in
// range when that number is below the block's count; any other offset,
// also one below the block (wrapped), is numbered past every count.
TEST(ReqLive, RecordIndexPlacesOnlyRecordStarts) {
    constexpr uint64_t size = sizeof(qvmp_req);
    const uint64_t counts[] = {1, 3, 512};
    for (uint64_t n : counts) {
        const uint64_t offs[] = {0,           1,           8,           size - 1,    size,
                                 size + 1,    size + 8,    2 * size,    n * size - size,
                                 n * size - 1, n * size,   n * size + size, uint64_t(0) - 1,
                                 uint64_t(0) - 8, uint64_t(0) - size, uint64_t(0) - 2 * size};
        for (uint64_t off : offs) {
            bool start = off % size == 0 && off / size < n;
            EXPECT_EQ(qvmp::pool::record_index(off) < n, start) << "offset " << off << " of " << n;
            if (start) {
                EXPECT_EQ(qvmp::pool::record_index(off), off / size);
            }
        }
    }
}

} // namespace
