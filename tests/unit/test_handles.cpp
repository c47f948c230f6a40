// The registry of live handle records: insertion, removal, lookup by kind,
// growth past many entries, and lookups from several threads while one
// thread registers and forgets records.
#include "qvmp/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Records stand in for handle records: pointer-aligned, never read.
struct Rec {
    void *word[4];
};

TEST(Handles, RegisterForgetAndKind) {
    Rec a{}, b{};
    EXPECT_FALSE(qvmp_handle_is(&a, QVMP_HANDLE_DTYPE));
    qvmp_handle_register(&a, QVMP_HANDLE_DTYPE);
    qvmp_handle_register(&b, QVMP_HANDLE_GROUP);
    EXPECT_TRUE(qvmp_handle_is(&a, QVMP_HANDLE_DTYPE));
    EXPECT_FALSE(qvmp_handle_is(&a, QVMP_HANDLE_GROUP)); // another kind
    EXPECT_TRUE(qvmp_handle_is(&b, QVMP_HANDLE_GROUP));
    EXPECT_FALSE(qvmp_handle_is(nullptr, QVMP_HANDLE_DTYPE));
    // An address inside a record, or misaligned, is no record.
    EXPECT_FALSE(qvmp_handle_is(&a.word[1], QVMP_HANDLE_DTYPE));
    EXPECT_FALSE(qvmp_handle_is(reinterpret_cast<char *>(&a) + 1, QVMP_HANDLE_DTYPE));
    // Registered again with another kind: the new kind holds.
    qvmp_handle_register(&a, QVMP_HANDLE_GROUP);
    EXPECT_TRUE(qvmp_handle_is(&a, QVMP_HANDLE_GROUP));
    EXPECT_FALSE(qvmp_handle_is(&a, QVMP_HANDLE_DTYPE));
    qvmp_handle_forget(&a);
    EXPECT_FALSE(qvmp_handle_is(&a, QVMP_HANDLE_GROUP)); // freed: refused
    EXPECT_TRUE(qvmp_handle_is(&b, QVMP_HANDLE_GROUP));
    qvmp_handle_forget(&a); // forgetting twice is harmless
    qvmp_handle_forget(&b);
    EXPECT_FALSE(qvmp_handle_is(&b, QVMP_HANDLE_GROUP));
}

TEST(Handles, ManyEntriesGrowAndRemovalsKeepChains) {
    // Enough records to grow the table several times; removing every other
    // one must leave each survivor findable (removals move chain entries).
    std::vector<Rec> recs(20000);
    for (auto &r : recs) qvmp_handle_register(&r, QVMP_HANDLE_DTYPE);
    for (auto &r : recs) ASSERT_TRUE(qvmp_handle_is(&r, QVMP_HANDLE_DTYPE));
    for (size_t i = 0; i < recs.size(); i += 2) qvmp_handle_forget(&recs[i]);
    for (size_t i = 0; i < recs.size(); i++)
        ASSERT_EQ(qvmp_handle_is(&recs[i], QVMP_HANDLE_DTYPE), i % 2 == 1) << i;
    for (size_t i = 0; i < recs.size(); i += 2) qvmp_handle_register(&recs[i], QVMP_HANDLE_GROUP);
    for (size_t i = 0; i < recs.size(); i++)
        ASSERT_TRUE(qvmp_handle_is(&recs[i], i % 2 ? QVMP_HANDLE_DTYPE : QVMP_HANDLE_GROUP)) << i;
    for (auto &r : recs) qvmp_handle_forget(&r);
    for (auto &r : recs) ASSERT_FALSE(qvmp_handle_is(&r, QVMP_HANDLE_DTYPE));
    for (auto &r : recs) ASSERT_FALSE(qvmp_handle_is(&r, QVMP_HANDLE_GROUP));
}

TEST(Handles, ConcurrentReadersWithAWriter) {
    // Readers look up records that stay registered throughout (always found)
    // and records that never are (never found) while a writer churns other
    // records in and out, growing the table and moving chain entries.
    std::vector<Rec> stay(512), never(512), churn(4096);
    for (auto &r : stay) qvmp_handle_register(&r, QVMP_HANDLE_GROUP);
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                for (auto &r : stay)
                    if (!qvmp_handle_is(&r, QVMP_HANDLE_GROUP)) wrong++;
                for (auto &r : never)
                    if (qvmp_handle_is(&r, QVMP_HANDLE_GROUP)) wrong++;
            }
        });
    for (int round = 0; round < 20; round++) {
        for (auto &r : churn) qvmp_handle_register(&r, QVMP_HANDLE_GROUP);
        for (auto &r : churn) qvmp_handle_forget(&r);
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (auto &r : churn) EXPECT_FALSE(qvmp_handle_is(&r, QVMP_HANDLE_GROUP));
    for (auto &r : stay) qvmp_handle_forget(&r);
}

} // namespace
