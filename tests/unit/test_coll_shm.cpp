// The pure parts of the built-in shared-memory collectives: the copy helper,
// the scratch-buffer pool, the alltoall slot size, the block split of the
// long-message reductions and the ring reduce-scatter's schedule.
#include "qvmp/coll_shm.h"
#include "qvmp/coll_shm_util.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/comm.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/world.h"
#include "qvmp/pack.h"
#include "test_dtype_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

using qvmp::collshm::alltoall_slot_size;
using qvmp::collshm::block_split;
using qvmp::collshm::ring_step;
using qvmp::collshm::wake_children;

class CollCopyTest : public DtypeTest {};

TEST_F(CollCopyTest, CopyHelperTruncatesAndConverts) {
    std::vector<int> a(10), b(10, -1);
    for (int i = 0; i < 10; i++) a[size_t(i)] = i * 3;
    EXPECT_EQ(qvmp_sbuf2rbuf(a.data(), 10, MPI_INT, b.data(), 9, MPI_INT), QVMP_ERR_TRUNCATE);
    EXPECT_EQ(b[0], -1) << "nothing written on truncation";
    ASSERT_EQ(qvmp_sbuf2rbuf(a.data(), 10, MPI_INT, b.data(), 10, MPI_INT), 0);
    EXPECT_EQ(a, b);
    // ints into bytes: the same bytes
    std::vector<char> c(40);
    ASSERT_EQ(qvmp_sbuf2rbuf(a.data(), 10, MPI_INT, c.data(), 40, MPI_BYTE), 0);
    EXPECT_EQ(std::memcmp(a.data(), c.data(), 40), 0);
}

// The pool keeps its state between tests: every test releases what it took.
class MembufTest : public ::testing::Test {
protected:
    void TearDown() override { qvmp_membuf_freeall(); }
};

TEST_F(MembufTest, SixSlotsThenTheFailureDescriptor) {
    std::vector<qvmp_membuf *> got;
    for (int i = 0; i < QVMP_MEMBUF_SLOTS; i++) {
        qvmp_membuf *d = qvmp_membuf_get(100);
        ASSERT_NE(d->buffer, nullptr);
        EXPECT_EQ(d->slot, i);
        EXPECT_EQ(d->error, 0);
        got.push_back(d);
    }
    qvmp_membuf *fail = qvmp_membuf_get(1);
    EXPECT_EQ(fail->buffer, nullptr);
    EXPECT_EQ(fail->slot, -1);
    EXPECT_EQ(fail->error, QVMP_ERR_MALLOC);
    EXPECT_EQ(qvmp_membuf_release(fail), 0) << "the failure descriptor is ignored";
    EXPECT_EQ(qvmp_membuf_release(nullptr), 0);
    // a released slot is the next one handed out
    qvmp_membuf_release(got[2]);
    qvmp_membuf *again = qvmp_membuf_get(50);
    EXPECT_EQ(again->slot, 2);
    for (qvmp_membuf *d : got) qvmp_membuf_release(d);
    // releasing a free slot twice does nothing
    EXPECT_EQ(qvmp_membuf_release(got[0]), 0);
}

TEST_F(MembufTest, SmallBuffersAreKeptLargeOnesFreed) {
    qvmp_membuf *d = qvmp_membuf_get(QVMP_MEMBUF_KEEP);
    ASSERT_NE(d->buffer, nullptr);
    void *kept = d->buffer;
    static_cast<char *>(kept)[QVMP_MEMBUF_KEEP - 1] = 1; // the whole request is usable
    qvmp_membuf_release(d);
    d = qvmp_membuf_get(10);
    EXPECT_EQ(d->buffer, kept) << "a 1 MB buffer stays with its slot";
    qvmp_membuf_release(d);

    d = qvmp_membuf_get(2 * QVMP_MEMBUF_KEEP);
    ASSERT_NE(d->buffer, nullptr);
    static_cast<char *>(d->buffer)[2 * QVMP_MEMBUF_KEEP - 1] = 1;
    qvmp_membuf_release(d);
    // the 2 MB buffer went back: a new request gets a fresh allocation that
    // need not be large
    d = qvmp_membuf_get(0);
    ASSERT_NE(d->buffer, nullptr) << "a zero-byte request still gets a buffer";
    EXPECT_EQ(d->slot, 0);
    qvmp_membuf_release(d);
}

// More collectives at once than the pool has slots (threads at level 3):
// the calls beyond the six get buffers of their own, and every slot is free
// again once all are given back.
TEST_F(MembufTest, ScratchBeyondThePoolIsTheCallsOwn) {
    std::set<void *> seen;
    {
        qvmp_scratch calls[QVMP_MEMBUF_SLOTS + 2];
        for (qvmp_scratch &c : calls) {
            ASSERT_EQ(c.take(64), 0);
            ASSERT_NE(c.buffer(), nullptr);
            static_cast<char *>(c.buffer())[63] = 1;
            seen.insert(c.buffer());
        }
        EXPECT_EQ(seen.size(), size_t(QVMP_MEMBUF_SLOTS + 2)) << "no buffer is handed out twice";
        qvmp_membuf *none = qvmp_membuf_get(1);
        EXPECT_EQ(none->buffer, nullptr) << "the six slots are all taken meanwhile";
    }
    std::vector<qvmp_membuf *> again;
    for (int i = 0; i < QVMP_MEMBUF_SLOTS; i++) {
        again.push_back(qvmp_membuf_get(1));
        EXPECT_EQ(again.back()->slot, i);
    }
    for (qvmp_membuf *d : again) qvmp_membuf_release(d);
}

TEST(CollShmPure, AlltoallSlotSize) {
    struct {
        int n;
        long s;
    } cases[] = {{1, 65520}, {2, 32752}, {8, 8176}, {4096, 0}, {4097, -1}, {0, -1}};
    for (auto c : cases) EXPECT_EQ(alltoall_slot_size(c.n), c.s) << "n = " << c.n;
}

TEST(CollShmPure, BlockSplit) {
    struct {
        long count;
        int n;
        std::vector<long> counts;
    } cases[] = {{10, 4, {2, 2, 2, 4}}, {12, 4, {3, 3, 3, 3}}, {3, 4, {0, 0, 0, 3}},
                 {0, 3, {0, 0, 0}},     {7, 1, {7}}};
    for (auto &c : cases) {
        std::vector<long> counts(static_cast<size_t>(c.n)), displs(static_cast<size_t>(c.n) + 1);
        block_split(c.count, c.n, counts.data(), displs.data());
        EXPECT_EQ(counts, c.counts) << c.count << " over " << c.n;
        long sum = 0;
        for (int i = 0; i < c.n; i++) {
            EXPECT_EQ(displs[size_t(i)], sum);
            sum += counts[size_t(i)];
        }
        EXPECT_EQ(displs[size_t(c.n)], c.count);
    }
}

// Simulates the ring for every member: what a member receives in step s is
// what its left neighbour sends in step s, and after n - 1 steps each block
// has been combined once with every member's contribution, ending at its
// owner.
TEST(CollShmPure, RingScheduleReducesEveryBlockOverEveryMember) {
    for (int n = 2; n <= 9; n++) {
        // partial[r][b]: the set of contributions in r's copy of block b
        std::vector<std::vector<std::set<int>>> partial(static_cast<size_t>(n),
                                                        std::vector<std::set<int>>(static_cast<size_t>(n)));
        for (int r = 0; r < n; r++)
            for (int b = 0; b < n; b++) partial[size_t(r)][size_t(b)] = {r};
        for (int s = 0; s < n - 1; s++) {
            auto next = partial;
            for (int r = 0; r < n; r++) {
                const int left = (r - 1 + n) % n;
                auto mine = ring_step(r, n, s), theirs = ring_step(left, n, s);
                ASSERT_EQ(mine.recv_block, theirs.send_block) << "n " << n << " r " << r;
                ASSERT_EQ(mine.send_block, (mine.recv_block + 1) % n);
                std::set<int> got = partial[size_t(left)][size_t(theirs.send_block)];
                got.insert(r);
                next[size_t(r)][size_t(mine.recv_block)] = got;
            }
            partial = next;
        }
        for (int r = 0; r < n; r++) {
            EXPECT_EQ(ring_step(r, n, 0).send_block, (r - 1 + n) % n) << "first send is own";
            EXPECT_EQ(ring_step(r, n, n - 2).recv_block, r) << "last receive is own block";
            EXPECT_EQ(partial[size_t(r)][size_t(r)].size(), size_t(n)) << "n " << n << " r " << r;
        }
    }
}

// Every member but the publisher is nudged exactly once, by a member placed
// before it (one that has seen the result), within ceil(log2 n) steps.
TEST(CollShmPure, WakeTreeReachesEveryMemberOnce) {
    EXPECT_EQ(wake_children(0, 1, nullptr), 0) << "alone: nobody to wake";
    for (int n = 2; n <= 64; n++) {
        std::vector<int> parent(size_t(n), -1), step(size_t(n), 0);
        for (int rel = 0; rel < n; rel++) {
            int out[31];
            const int k = wake_children(rel, n, out);
            for (int i = 0; i < k; i++) {
                const int c = out[i];
                ASSERT_GT(c, rel) << "n " << n;
                ASSERT_LT(c, n) << "n " << n;
                ASSERT_EQ(parent[size_t(c)], -1) << "n " << n << " place " << c << " nudged twice";
                parent[size_t(c)] = rel;
                step[size_t(c)] = step[size_t(rel)] + 1;
            }
        }
        int depth = 0;
        while ((1 << depth) < n) depth++;
        for (int c = 1; c < n; c++) {
            EXPECT_NE(parent[size_t(c)], -1) << "n " << n << " place " << c << " never nudged";
            EXPECT_LE(step[size_t(c)], depth) << "n " << n << " place " << c;
        }
    }
    int out[31];
    EXPECT_EQ(wake_children(16, 16, out), 0) << "a place outside the members";
    EXPECT_EQ(wake_children(-1, 16, out), 0);
}

// The pace of waits on shared processors: rows of yields (start and length
// in ms), what the next wait does after each, and the hold then in force.
TEST(CollShmPure, SharedPaceParksForAHoldAfterASlowYield) {
    using qvmp::collshm::kSharedHoldMaxNs;
    using qvmp::collshm::kSharedHoldMinNs;
    using qvmp::collshm::kSharedRecurNs;
    using qvmp::collshm::shared_hold;
    using qvmp::collshm::shared_idle;
    using qvmp::collshm::shared_yielded;
    using qvmp::collshm::SharedIdle;
    using qvmp::collshm::SharedPace;
    constexpr int64_t ms = 1000000, h = kSharedHoldMinNs;
    static_assert(kSharedRecurNs > 2 * ms && kSharedRecurNs < 40 * ms);
    struct Row {
        const char *what;
        int64_t at, took; // one yield; took 0: none
        int64_t asked;    // when the next wait asks
        SharedIdle expect;
        int64_t hold;
    };
    const Row rows[] = {
        {"fast yields keep yielding", 0, ms / 10, ms, SharedIdle::yield, 0},
        {"a slow yield parks", 10 * ms, 3 * ms, 14 * ms, SharedIdle::park, h},
        {"for the shortest hold", 0, 0, 13 * ms + h - 1, SharedIdle::park, h},
        {"which ends by itself", 0, 0, 13 * ms + h, SharedIdle::yield, h},
        {"one right after the hold: twice as long", 13 * ms + h + ms, 2 * ms,
         16 * ms + 3 * h - 1, SharedIdle::park, 2 * h},
        {"one inside the hold renews it as it is", 16 * ms + h, 2 * ms, 18 * ms + 3 * h - 1,
         SharedIdle::park, 2 * h},
        {"and it ends", 0, 0, 18 * ms + 3 * h, SharedIdle::yield, 2 * h},
        {"fast yields after it change nothing", 18 * ms + 3 * h, ms / 10, 19 * ms + 3 * h,
         SharedIdle::yield, 2 * h},
        {"one long after the hold: the shortest again", 18 * ms + 3 * h + kSharedRecurNs, 2 * ms,
         20 * ms + 3 * h + kSharedRecurNs + 1, SharedIdle::park, h},
    };
    SharedPace p;
    for (const Row &r : rows) {
        if (r.took > 0) shared_yielded(p, r.at, r.at + r.took);
        EXPECT_EQ(shared_idle(p, r.asked), r.expect) << r.what;
        EXPECT_EQ(p.hold, r.hold) << r.what;
    }
    // A program that stays: each hold's first yield is slow, and the hold
    // doubles up to its bound, which a park still ends by.
    for (int i = 0; i < 40; i++) shared_yielded(p, p.park_until, p.park_until + 2 * ms);
    EXPECT_EQ(p.hold, kSharedHoldMaxNs);
    const int64_t end = p.park_until;
    EXPECT_EQ(shared_idle(p, end - 1), SharedIdle::park);
    EXPECT_EQ(shared_idle(p, end), SharedIdle::yield);
    // The edge of closely: within kSharedRecurNs of the end it doubles (at
    // the bound: stays), from there on the shortest.
    EXPECT_EQ(shared_hold(p, end + kSharedRecurNs - 1), kSharedHoldMaxNs);
    EXPECT_EQ(shared_hold(p, end + kSharedRecurNs), h);
    EXPECT_EQ(shared_hold(SharedPace{}, 0), h) << "the first slow yield";
}

// ---- fan-step bookkeeping on a record of this process alone -------------

namespace {

// Process entries of one job: rank r on host hosts[r], one node per host.
struct FanTable {
    qvmp_world world{};
    std::vector<qvmp_proc> entries;
    std::vector<qvmp_proc *> procs;
    qvmp_comm comm{-1, 0, nullptr, nullptr};
    qvmp_colltopo *t = nullptr;
    FanTable(std::vector<int> hosts, int me) : entries(hosts.size()) {
        for (size_t r = 0; r < hosts.size(); r++) {
            entries[r].world = &world;
            entries[r].shmdomain = entries[r].hostid = hosts[r];
            entries[r].rank = int(r);
        }
        for (auto &e : entries) procs.push_back(&e);
        comm.rank = me;
        comm.size = int(hosts.size());
        comm.procs = procs.data();
        EXPECT_EQ(qvmp_colltopo_build(comm.size, me, procs.data(), &t, nullptr, nullptr), 0);
        EXPECT_EQ(qvmp_comm_ext_set(1, &comm, t), 0);
    }
    ~FanTable() {
        qvmp_comm_ext_set(1, &comm, nullptr);
        qvmp_comm_ext_destroy(&comm.ext);
        qvmp_colltopo_release(t);
    }
};

} // namespace

TEST(CollFanSteps, LevelsOfOneMemberStillAdvanceTheSequence) {
    FanTable f({0, 1}, 0); // two hosts of one member each
    ASSERT_EQ(f.t->cur->local.count, 1);
    EXPECT_EQ(qvmp_fanin_sync(&f.comm, QVMP_LEVEL_LOCAL, 0), 0);
    EXPECT_EQ(f.t->seq, 1);
    EXPECT_EQ(qvmp_fanin_sync(&f.comm, QVMP_LEVEL_NODE, 1), 0);
    EXPECT_EQ(qvmp_fanout_sync(&f.comm, QVMP_LEVEL_NODE, 0, nullptr, 0, MPI_CHAR, 1), 0);
    EXPECT_EQ(qvmp_fanout_sync(&f.comm, QVMP_LEVEL_LOCAL, 1, nullptr, 0, MPI_CHAR, 1), 0);
    EXPECT_EQ(f.t->seq, 4);
    EXPECT_EQ(f.t->lastcol, 1) << "a local-level fan-out records its column";
    // levels outside the range are refused without advancing
    EXPECT_EQ(qvmp_fanin_sync(&f.comm, QVMP_LEVEL_FLAT, 0), QVMP_ERR_INTERN);
    EXPECT_EQ(f.t->seq, 4);
}

TEST(CollFanSteps, WithoutARecord) {
    qvmp_comm c{-1, 0, nullptr, nullptr};
    c.size = 2;
    EXPECT_EQ(qvmp_fanin_sync(&c, QVMP_LEVEL_LOCAL, 0), 0);
    EXPECT_EQ(qvmp_fanout_sync(&c, QVMP_LEVEL_LOCAL, 0, nullptr, 0, MPI_CHAR, 1), 0);
    void *a = nullptr, *b = nullptr;
    int have = 0;
    EXPECT_EQ(qvmp_fanin_reduce(&c, QVMP_LEVEL_LOCAL, MPI_INT, 1, 4, nullptr, nullptr, &a, &b, &have),
              QVMP_ERR_INTERN)
        << "the reducing fan-in needs a record";
    EXPECT_EQ(qvmp_fanout_bcast(&c, QVMP_LEVEL_HOST, nullptr, 0, MPI_CHAR), 0);
    EXPECT_EQ(qvmp_fanin_all(0, &c, 7), 0);
}

// A column-1 fan-out after a root switch that moved the host's leader counts
// one step more for the hand-over, on every member of the host alike; a
// column-0 fan-out only takes note of the new leader.
TEST(CollFanSteps, LeaderHandOverAdvancesTheSequenceOnce) {
    for (int column : {0, 1}) {
        FanTable f({0, 0, 0, 0}, 1); // one host, no flag blocks
        f.t->lastcol = 1;
        ASSERT_EQ(f.t->leader, 0);
        qvmp_colltopo_switch_root(f.t, 2);
        // the host level has one member, so only the bookkeeping runs
        EXPECT_EQ(qvmp_fanout_sync(&f.comm, QVMP_LEVEL_HOST, column, nullptr, 0, MPI_CHAR, 1), 0);
        EXPECT_EQ(f.t->leader, 2);
        EXPECT_EQ(f.t->seq, column == 1 ? 2 : 1) << "column " << column;
        // the same leader again: no further hand-over
        EXPECT_EQ(qvmp_fanout_sync(&f.comm, QVMP_LEVEL_HOST, column, nullptr, 0, MPI_CHAR, 1), 0);
        EXPECT_EQ(f.t->seq, column == 1 ? 3 : 2);
    }
}
