// What a new communicator gets before it is handed out: the host order and
// its flag bits, the node communicators, the IP ring, the predefined
// attributes and agreed context ids.
#include "test_comm_fixture.h"
#include "qvmp/alloc.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/comm_setup.h"
#include "qvmp/parent.h"
#include "qvmp_codes.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
using commtest::inside_routine;
using commtest::Job;

// An intracommunicator record over an in-process table: member r sits on the
// host with address 10.0.0.<host[r]>, in job 0 unless listed in other_job.
struct FakeComm {
    std::array<qvmp_world, 2> worlds{};
    // Sized once from the host list and not grown afterwards, so the pointers kept in procs stay
    // valid for the life of the object.
    std::vector<qvmp_proc> entries;
    std::vector<qvmp_proc *> procs;
    std::vector<int> world_ranks;
    qvmp_comm c{};
    FakeComm(std::vector<int> host, int me, std::vector<int> other_job = {})
        : entries(host.size()) {
        // Gives the second job a key that differs from the first one's; the members named in
        // other_job are moved to it below.
        worlds[1].key[3] = 1;
        for (size_t r = 0; r < host.size(); r++) {
            qvmp_proc &p = entries[r];
            p.world = &worlds[0];
            p.addr[12] = 10;
            p.addr[15] = static_cast<unsigned char>(host[r]);
            p.hostid = p.shmdomain = host[r];
            p.method = QVMP_METHOD_SHM;
            p.rank = int(r);
            world_ranks.push_back(int(r));
        }
        // Must run after the loop above, which puts the whole table in job 0.
        for (int r : other_job) entries[size_t(r)].world = &worlds[1];
        for (auto &e : entries) procs.push_back(&e);
        c.fidx = -1;
        c.size = int(host.size());
        c.rank = me;
        // The record borrows the storage of both vectors, so their addresses are taken after the
        // last push_back; a later one could move the data and leave the record pointing at freed
        // memory.
        c.procs = procs.data();
        c.world_ranks = world_ranks.data();
        // Stands for "no position yet". A test that needs the position or the order calls
        // qvmp_comm_locality first.
        c.host_index = -1;
    }
    ~FakeComm() {
        QVMP_FREE(c.host_order);
        // The topology has to be fetched before the table goes, since destroying the table clears
        // c.ext. It is released by hand afterwards; t is null when a test did not call topology().
        auto *t = c.ext ? static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, &c)) : nullptr;
        qvmp_comm_ext_destroy(&c.ext);
        qvmp_colltopo_release(t);
    }
    // Reads c.size entries, so it needs a host order that was really made: call it after
    // qvmp_comm_locality on members of one job.
    std::vector<int> order() const { return {c.host_order, c.host_order + c.size}; }
    // The collective topology in slot 1, as the set-up would leave it.
    void topology() {
        // An ASSERT that fails in here leaves this helper but not the test that called it, which
        // then goes on without a topology in slot 1.
        qvmp_colltopo *t = nullptr;
        ASSERT_EQ(qvmp_colltopo_build(c.size, c.rank, c.procs, &t, nullptr, nullptr), 0);
        ASSERT_EQ(qvmp_comm_ext_set(1, &c, t), 0);
    }
};

// The pairs hold an address and a rank. Byte 2 sorts before byte 10, which a comparison as text
// would reverse. Equal addresses fall back to the rank, 5 before 7. Byte 192 must count as
// unsigned: as a signed char it would be -64 and sort before 10.
TEST(HostOrder, AddressBytesCompareAsNumbers) {
    qvmp_hostpair a{{10, 0, 0, 2}, 5}, b{{10, 0, 0, 10}, 1}, c{{10, 0, 0, 2}, 7},
        d{{192, 0, 0, 1}, 0};
    EXPECT_LT(qvmp_hostpair_cmp(&a, &b), 0);
    EXPECT_LT(qvmp_hostpair_cmp(&a, &c), 0);
    EXPECT_GT(qvmp_hostpair_cmp(&d, &b), 0);
    EXPECT_EQ(qvmp_hostpair_cmp(&a, &a), 0);
}

TEST(HostOrder, TwoHostsInterleaved) {
    FakeComm fc({10, 2, 10, 2, 2}, 2);
    ASSERT_EQ(qvmp_comm_locality(&fc.c), 0);
    EXPECT_EQ(fc.order(), (std::vector<int>{1, 3, 4, 0, 2}));
    EXPECT_EQ(fc.c.host_index, 4);
    // The shared memory bit follows the method field of the members, which FakeComm sets to
    // QVMP_METHOD_SHM for everybody, and not the number of hosts.
    EXPECT_EQ(fc.c.flags, QVMP_COMM_ALLSHM | QVMP_COMM_HOSTORDER);
}

TEST(HostOrder, OneHostIsRankOrder) {
    FakeComm fc({3, 3, 3}, 1);
    // One member with another method is enough to lose QVMP_COMM_ALLSHM, even though its host is
    // the same; the order itself does not depend on the method.
    fc.entries[0].method = QVMP_METHOD_TCP;
    ASSERT_EQ(qvmp_comm_locality(&fc.c), 0);
    EXPECT_EQ(fc.order(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(fc.c.host_index, 1);
    EXPECT_EQ(fc.c.flags, QVMP_COMM_HOSTORDER); // one member over TCP
}

TEST(HostOrder, AnotherJobLeavesNoOrderAndNoNodeCommunicators) {
    // Rank 2 belongs to the second job. That is no error: the calls below return 0 and leave the
    // order, the node communicators and the ring null.
    FakeComm fc({1, 1, 2}, 0, {2});
    ASSERT_EQ(qvmp_comm_locality(&fc.c), 0);
    EXPECT_EQ(fc.c.host_order, nullptr);
    EXPECT_EQ(fc.c.flags & QVMP_COMM_HOSTORDER, 0);
    EXPECT_EQ(qvmp_comm_make_nodecomms(&fc.c), 0);
    EXPECT_EQ(fc.c.node_comm, nullptr);
    EXPECT_EQ(fc.c.leader_comm, nullptr);
    // With a topology in place, a missing one cannot be the reason for the null ring.
    fc.topology();
    // A non-null start value shows that the call itself stores null in its result and does not
    // merely leave it untouched.
    qvmp_ipring *ring = reinterpret_cast<qvmp_ipring *>(1);
    EXPECT_EQ(qvmp_comm_ipring_create(&fc.c, &ring), 0);
    EXPECT_EQ(ring, nullptr);
}

TEST(HostOrder, IntercommunicatorGetsOnlyTheSharedMemoryBit) {
    FakeComm fc({1, 1}, 0);
    // Set before the call, because qvmp_comm_locality looks at this bit and has to keep it while
    // adding its own. Both members share a host, yet no order is made.
    fc.c.flags = QVMP_COMM_INTER;
    ASSERT_EQ(qvmp_comm_locality(&fc.c), 0);
    EXPECT_EQ(fc.c.flags, QVMP_COMM_INTER | QVMP_COMM_ALLSHM);
    EXPECT_EQ(fc.c.host_order, nullptr);
}

TEST(NodeComms, OneHostOrEveryoneAlone) {
    // A single member counts as one host, not as everyone alone, so {7} expects the same as {4, 4,
    // 4}. The expected values are null or the predefined qvmp_comm_self, so the test has no new
    // communicator to free.
    const struct {
        std::vector<int> hosts;
        bool one_host;
    } rows[] = {{{4, 4, 4}, true}, {{7}, true}, {{1, 2, 3}, false}};
    for (const auto &row : rows) {
        FakeComm fc(row.hosts, 0);
        ASSERT_EQ(qvmp_comm_locality(&fc.c), 0);
        ASSERT_EQ(qvmp_comm_make_nodecomms(&fc.c), 0);
        EXPECT_EQ(fc.c.leader_comm, row.one_host ? &qvmp_comm_self : nullptr);
        EXPECT_EQ(fc.c.node_comm, row.one_host ? nullptr : &qvmp_comm_self);
        // already made: nothing changes
        ASSERT_EQ(qvmp_comm_make_nodecomms(&fc.c), 0);
        EXPECT_EQ(fc.c.leader_comm, row.one_host ? &qvmp_comm_self : nullptr);
    }
}

TEST(IpRing, LeadersByAddressLocalsByTopology) {
    // 10.0.0.10 holds ranks 0 and 2, 10.0.0.2 ranks 1 and 3; their host ids
    // put 10.0.0.10 first in the topology, while the ring orders by address
    const struct {
        // Both index columns are positions, not ranks. Rank 0 is second in the leader ring {1, 0},
        // hence leader_index 1, and first among its locals {0, 2}, hence local_index 0. A member
        // that leads no host has -1 in both leader columns.
        int me;
        std::vector<int> locals;
        int local_index, leader_index, leader_position;
    } rows[] = {
        {0, {0, 2}, 0, 1, 1},
        {2, {0, 2}, 1, -1, -1},
        {1, {1, 3}, 0, 0, 0},
        {3, {1, 3}, 1, -1, -1},
    };
    for (const auto &row : rows) {
        FakeComm fc({10, 2, 10, 2}, row.me);
        for (int r = 0; r < 4; r++) fc.entries[size_t(r)].shmdomain = r % 2 ? 9 : 1;
        ASSERT_EQ(qvmp_comm_locality(&fc.c), 0);
        fc.topology();
        // Checks the premise of the test: rank 0 heads the topology. Otherwise the leader order
        // {1, 0} expected below would not show that the ring sorts by address.
        ASSERT_EQ(static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, &fc.c))->cur->host.ranks[0], 0);
        qvmp_ipring *ring = nullptr;
        ASSERT_EQ(qvmp_comm_ipring_create(&fc.c, &ring), 0);
        ASSERT_NE(ring, nullptr);
        // The ring handed back is the one stored in the extension slot, so the table owns it and
        // the test must not free it. The pointer is good until the second create below.
        EXPECT_EQ(qvmp_comm_ext_get(qvmp_comm_ext_ipring_offset, &fc.c), ring);
        EXPECT_EQ(std::vector<int>(ring->leaders, ring->leaders + ring->nleaders),
                  (std::vector<int>{1, 0}));
        EXPECT_EQ(std::vector<int>(ring->locals, ring->locals + ring->nlocals), row.locals);
        EXPECT_EQ(ring->local_index, row.local_index) << row.me;
        EXPECT_EQ(ring->leader_index, row.leader_index) << row.me;
        EXPECT_EQ(ring->leader_position, row.leader_position) << row.me;
        EXPECT_EQ(qvmp_isIpRingLeader(row.me, ring->leaders, ring->nleaders),
                  row.leader_index >= 0);
        // a second ring replaces the first; the slot frees it with the table
        ASSERT_EQ(qvmp_comm_ipring_create(&fc.c, nullptr), 0);
    }
}

TEST(IpRing, LeaderTestAndFreeOfNothing) {
    const int list[] = {4, 9, 2};
    EXPECT_EQ(qvmp_isIpRingLeader(9, list, 3), 1);
    // The count bounds the search: 2 is in the array, but at index 2, outside the first two
    // entries.
    EXPECT_EQ(qvmp_isIpRingLeader(2, list, 2), 0);
    EXPECT_EQ(qvmp_isIpRingLeader(4, list, 0), 0);
    EXPECT_EQ(qvmp_isIpRingLeader(4, nullptr, 3), 0);
    EXPECT_EQ(qvmp_comm_ipring_free(nullptr), 0);
}

// The printer reads its switch once per process, so each case runs in a
// child of its own; standard output goes to the captured standard error.
void print_in_child(const char *value) {
    // A null value removes the variable, so that a setting inherited from the shell cannot change
    // the default case.
    if (value)
        setenv("VXMP_VERBOSE_IPRING", value, 1);
    else
        unsetenv("VXMP_VERBOSE_IPRING");
    // EXPECT_EXIT matches against standard error, while the printer writes to standard output.
    dup2(2, 1);
    // Rank 1 of two processes, each alone on its host. std::exit below does not unwind the stack,
    // so ~Job does not run in the child.
    Job job(2, 1);
    int rc = qvmp_comm_ipring_print(&qvmp_comm_world);
    // Standard output is buffered and standard error is not. Without the flush the result line
    // could come out before the ring text, and the anchored patterns would fail.
    std::fflush(stdout);
    std::fprintf(stderr, "result %d\n", rc);
    std::exit(0);
}

TEST(IpRingDeathTest, PrintsOnlyWhenAsked) {
    // The pattern is anchored at both ends, so printed ring text would fail it. The value "0" has
    // to behave like an unset variable.
    EXPECT_EXIT(print_in_child(nullptr), testing::ExitedWithCode(0), "^result 0\n$");
    EXPECT_EXIT(print_in_child("0"), testing::ExitedWithCode(0), "^result 0\n$");
    // Both processes lead their own host, so the ring is {0, 1}. For position 1 of 2 the left
    // neighbour is 0 and the right one wraps round to 0 as well.
    EXPECT_EXIT(print_in_child("1"), testing::ExitedWithCode(0),
                "^IPRING Data for rank \\[-?[0-9]+\\] of 2:\n"
                "\tRank \\[-?[0-9]+\\] Current comm rank \\[1\\] of 2\n"
                "\tRank \\[1\\] IPRING #leaders = 2, #locals = 1\n"
                "\tRank \\[1\\] IPRING_LEADER_RING:  \\[0\\]  \\[1\\] \n"
                "\tRank \\[1\\] Leader Ring rank \\{1\\} of 2\n"
                "\tRank \\[1\\] Leader Ring: left \\[0\\], right \\[0\\]\n"
                "\tRank \\[1\\] Local rank \\{0\\} of 1\n"
                "\tRank \\[1\\] IPRING LOCAL_MAP:  \\[1\\] \n"
                "result 0\n$");
}

TEST(PredefinedAttributes, ValuesOnWorldAndSelf) {
    // Three processes on three hosts: the clock is not global on the world communicator, but it is
    // on self, which has one member.
    Job job(3, 1);
    const struct {
        MPI_Comm comm;
        int keyval, value;
    } rows[] = {
        {MPI_COMM_WORLD, MPI_TAG_UB, 0x3fffffff}, {MPI_COMM_WORLD, MPI_HOST, MPI_PROC_NULL},
        {MPI_COMM_WORLD, MPI_IO, MPI_ANY_SOURCE}, {MPI_COMM_WORLD, MPI_WTIME_IS_GLOBAL, 0},
        {MPI_COMM_WORLD, IMPI_CLIENT_SIZE, 1},    {MPI_COMM_WORLD, IMPI_CLIENT_COLOR, 0},
        {MPI_COMM_WORLD, IMPI_HOST_SIZE, 1},      {MPI_COMM_WORLD, IMPI_HOST_COLOR, 0},
        {MPI_COMM_SELF, MPI_WTIME_IS_GLOBAL, 1},  {MPI_COMM_SELF, MPI_IO, MPI_ANY_SOURCE},
        {MPI_COMM_SELF, MPI_TAG_UB, 0x3fffffff},
    };
    for (const auto &row : rows) {
        // The attribute call hands back the address of the stored integer, so the value is read
        // through v, and only after flag says that it is set.
        int *v = nullptr, flag = 0;
        ASSERT_EQ(TMPI_Attr_get(row.comm, row.keyval, &v, &flag), 0);
        ASSERT_EQ(flag, 1) << row.keyval;
        EXPECT_EQ(*v, row.value) << row.keyval;
        // These three bits must be present; the mask lets other bits be set too. The slot is found
        // by using the key itself as index.
        const int want = QVMP_ATTR_SET | QVMP_ATTR_INLINE | QVMP_ATTR_INT;
        EXPECT_EQ(row.comm->attr_slots[row.keyval].flags & want, want);
    }
    // an intercommunicator gets none
    qvmp_comm inter{};
    inter.flags = QVMP_COMM_INTER;
    EXPECT_EQ(qvmp_pdefcommattr_attach(&inter), 0);
    EXPECT_EQ(inter.attr_slots, nullptr);
}

TEST(PredefinedAttributes, InputOutputRank) {
    // In these rows a setting of 0 or more is a world rank to look up among the members, -1 offers
    // everybody unless cwid is nonzero, -2 goes by the members' flags, and -3 offers nobody. Under
    // -2 the caller comes before lower ranks: with {none, io, io} rank 2 gets 2, but rank 0 gets
    // 1.
    enum { none = 0, io = QVMP_PROC_IOHOST };
    const struct {
        std::vector<int> io_flags;
        int me, setting, cwid, expect;
    } rows[] = {
        {{none, none}, 0, -3, 0, MPI_PROC_NULL},
        {{none, none}, 0, -1, 0, MPI_ANY_SOURCE},
        {{none, none}, 0, -1, 3, MPI_PROC_NULL},  // a spawned job
        {{none, none}, 1, -2, 0, MPI_PROC_NULL},  // nobody may
        {{io, io, io}, 1, -2, 0, MPI_ANY_SOURCE}, // everybody may
        {{none, io, io}, 2, -2, 0, 2},            // the caller may
        {{none, io, io}, 0, -2, 0, 1},            // the lowest that may
        {{none, none, none}, 0, 2, 0, 2},         // world rank 2 is comm rank 2
        {{none}, 0, 0, 0, MPI_ANY_SOURCE},        // the one member is that process
        {{none, none}, 0, 9, 0, MPI_PROC_NULL},   // not a member
    };
    for (const auto &row : rows) {
        const std::vector<int> one_host(row.io_flags.size(), 1);
        FakeComm fc(one_host, row.me);
        for (size_t r = 0; r < row.io_flags.size(); r++)
            fc.entries[r].flags = uint32_t(row.io_flags[r]);
        EXPECT_EQ(qvmp_io_rank(&fc.c, row.setting, row.cwid), row.expect)
            << "setting " << row.setting << " me " << row.me;
    }
    // Same host and cwid 0, yet one member from another job is enough to turn the -1 setting into
    // MPI_PROC_NULL and to make the clock not global.
    FakeComm two_jobs({1, 1}, 0, {1});
    EXPECT_EQ(qvmp_io_rank(&two_jobs.c, -1, 0), MPI_PROC_NULL);
    EXPECT_EQ(qvmp_wtime_is_global(&two_jobs.c), 0);
    FakeComm one_host({5, 5, 5}, 2), two_hosts({5, 6}, 0);
    EXPECT_EQ(qvmp_wtime_is_global(&one_host.c), 1);
    EXPECT_EQ(qvmp_wtime_is_global(&two_hosts.c), 0);
}

// Context ids, in a job of one process so that every agreement is local.
class Cids : public ::testing::Test {
  protected:
    // Googletest builds a new fixture object for each test, so each starts from freshly made
    // predefined communicators, with ids 0 to 13 in use.
    Job job{1, 0};
    // Eight entries is the largest result here: seven ids from a refill, and one more when the
    // seventh argument of qvmp_cid_alloc is 1, as in the socket test.
    int cids[8] = {}, count = 0;
    int dup_world() {
        return qvmp_cid_alloc(&qvmp_comm_world, -1, nullptr, -1, MPI_COMM_DUP_CODE, 0, 0, 0, cids,
                              &count);
    }
    std::vector<int> got() const { return {cids, cids + count}; }
    std::vector<int> spares(const qvmp_comm &c) const {
        return {c.spare_cids, c.spare_cids + c.spare_count};
    }
};

// Ids are taken a whole byte of the map at a time. Up to 13 may be found before the last byte adds
// 8 more, hence room for 21.
TEST(CidMap, CollectStopsAfterTheByteThatReaches14) {
    unsigned map[32] = {};
    int out[21];
    EXPECT_EQ(qvmp_cid_collect(map, out), 16); // two whole bytes
    EXPECT_EQ(out[15], 15);
    // Byte 2 yields 22 and 23, byte 3 makes it 10 ids and byte 4 makes it 18, which ends the
    // search at 39. The used ids 40 to 47 are not reached.
    map[0] = 0xffffu | (0x3fu << 16); // 0..15 and 16..21 used
    map[1] = 0xffu << 8;              // 40..47 used
    int n = qvmp_cid_collect(map, out);
    EXPECT_EQ(
        std::vector<int>(out, out + n),
        (std::vector<int>{22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}));
    for (unsigned &w : map) w = ~0u;
    EXPECT_EQ(qvmp_cid_collect(map, out), 0);
    // Bit 31 of word 31 is id 31 * 32 + 31 = 1023. Reaching the end of the map with fewer than 14
    // ids is a normal result.
    map[31] = ~(1u << 31); // only 1023 free
    n = qvmp_cid_collect(map, out);
    EXPECT_EQ(std::vector<int>(out, out + n), (std::vector<int>{1023}));
}

TEST_F(Cids, SpareIdsFirstThenTheBitmap) {
    // The world communicator starts with the spares 1 to 6 and gives them out from the end of its
    // list.
    for (int expect = 6; expect >= 1; expect--) {
        ASSERT_EQ(dup_world(), 0);
        EXPECT_EQ(got(), (std::vector<int>{expect}));
    }
    // With no spare left the bitmap is searched. Ids 0 to 13 are used, so 14 to 31 are found;
    // seven are returned, six become the new spares, and 27 onwards stays free. The counter is not
    // touched.
    ASSERT_EQ(dup_world(), 0);
    EXPECT_EQ(got(), (std::vector<int>{14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(spares(qvmp_comm_world), (std::vector<int>{21, 22, 23, 24, 25, 26}));
    for (int c = 14; c <= 26; c++) EXPECT_TRUE(qvmp_cid_inuse(c)) << c;
    EXPECT_FALSE(qvmp_cid_inuse(27));
    EXPECT_EQ(qvmp_cid_next, 1024);
}

TEST_F(Cids, TwoFromTheSpares) {
    // The seventh argument asks for two ids. Self holds the spares 8 to 13 and gives up its last
    // two, in ascending order.
    ASSERT_EQ(qvmp_cid_alloc(&qvmp_comm_world, 0, &qvmp_comm_self, 0, 1, 0, 1, 0, cids, &count), 0);
    EXPECT_EQ(got(), (std::vector<int>{12, 13})); // the peer holds the spares in mode 0
    EXPECT_EQ(qvmp_comm_self.spare_count, 4);
    EXPECT_EQ(qvmp_comm_world.spare_count, 6);
}

TEST_F(Cids, FullBitmapUsesTheCounter) {
    for (int c = 0; c < 1024; c++) qvmp_cid_mark(c);
    // a positive mode ignores the spares and refills those of comm
    qvmp_comm_world.spare_count = 2;
    // Seven ids are returned from 1024 on, then four more fill the spares from two back to six,
    // behind the old ones: 1024 + 7 + 4 = 1035.
    ASSERT_EQ(qvmp_cid_alloc(&qvmp_comm_world, -1, nullptr, -1, 0, 1, 0, 0, cids, &count), 0);
    EXPECT_EQ(got(), (std::vector<int>{1024, 1025, 1026, 1027, 1028, 1029, 1030}));
    EXPECT_EQ(spares(qvmp_comm_world), (std::vector<int>{1, 2, 1031, 1032, 1033, 1034}));
    EXPECT_EQ(qvmp_cid_next, 1035);
}

TEST_F(Cids, OneFreeIdAndOneSpareMakeTwo) {
    for (int c = 0; c < 1024; c++) qvmp_cid_mark(c);
    qvmp_cid_unmark(500);
    qvmp_comm_world.spare_count = 1; // only id 1 left
    // Two ids are wanted and one spare is too few, so the bitmap is asked first; it has just 500,
    // and the spare makes up the rest. The result is therefore not in ascending order.
    ASSERT_EQ(qvmp_cid_alloc(&qvmp_comm_world, -1, nullptr, -1, 0, 0, 1, 0, cids, &count), 0);
    EXPECT_EQ(got(), (std::vector<int>{500, 1}));
    EXPECT_EQ(qvmp_comm_world.spare_count, 0);
    EXPECT_TRUE(qvmp_cid_inuse(500));
}

TEST_F(Cids, SmallSpaceRecountsBeforeGivingUp) {
    // A full bitmap forces the allocation onto the counter.
    for (int c = 0; c < 1024; c++) qvmp_cid_mark(c);
    int saved = qvmp_cid_limited;
    qvmp_cid_limited = 1;
    EXPECT_EQ(qvmp_cid_ceiling(), 0x7ff0);
    // One above the small ceiling, so the allocation has to recount before it can hand out an id.
    qvmp_cid_next = 0x7ff1;
    ASSERT_EQ(qvmp_cid_alloc(&qvmp_comm_world, -1, nullptr, -1, 0, 1, 0, 0, cids, &count), 0);
    EXPECT_EQ(cids[0], 1024); // the listed communicators use nothing above 13
    // Job does not save this switch, so the test puts it back itself. The last check expects it to
    // have been off at the start.
    qvmp_cid_limited = saved;
    EXPECT_EQ(qvmp_cid_ceiling(), 0x100000);
}

TEST_F(Cids, SocketRoadCombinesTheOtherGroupsMap) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    unsigned theirs[32] = {};
    theirs[0] = 0x1fu << 14; // ids 14 to 18 used over there
    // Written before the allocation because one thread plays both sides: the call would otherwise
    // wait for a map that nobody sends.
    ASSERT_EQ(write(sv[1], theirs, sizeof theirs), ssize_t(sizeof theirs));
    // tag 0: this side receives first
    ASSERT_EQ(qvmp_cid_alloc(&qvmp_comm_world, 0, nullptr, -1, 0, 2, 1, sv[0], cids, &count), 0);
    // Used here are 0 to 13 and over there 14 to 18, so the first id free on both sides is 19.
    EXPECT_EQ(got(), (std::vector<int>{19, 20, 21, 22, 23, 24, 25, 26}));
    unsigned mine[32];
    ASSERT_EQ(read(sv[1], mine, sizeof mine), ssize_t(sizeof mine));
    // 0x3fff has bits 0 to 13 set: neither the other side's ids nor the newly agreed ones are in
    // it.
    EXPECT_EQ(mine[0], 0x3fffu); // this side's map before the agreement
    // the other leader gone: a short transfer
    close(sv[1]);
    EXPECT_EQ(qvmp_cid_alloc(&qvmp_comm_world, 0, nullptr, -1, 0, 2, 1, sv[0], cids, &count), 54);
    close(sv[0]);
}

TEST_F(Cids, RecountFollowsTheListedCommunicators) {
    // The recount can lower the counter, but not below 1024, where the ids outside the bitmap
    // begin.
    qvmp_cid_next = 5000;
    qvmp_cid_recount();
    EXPECT_EQ(qvmp_cid_next, 1024);
    // Spare ids count like ids in use, and the counter goes to one past the highest, 2001.
    qvmp_comm_self.spare_cids[0] = 2000;
    qvmp_cid_recount();
    EXPECT_EQ(qvmp_cid_next, 2001);
    // Restores the id that self was made with before ~Job takes the predefined communicators down.
    qvmp_comm_self.spare_cids[0] = 8;
}

void alloc_with_mode(int mode) {
    Job job(1, 0);
    int cids[8] = {}, count = 0;
    qvmp_cid_alloc(&qvmp_comm_world, -1, nullptr, -1, 0, mode, 0, 0, cids, &count);
}

// Unlike the small space test, a recount does not help here: self holds 0x100001, so the counter
// stays above the ceiling of 0x100000. The full bitmap closes the other way out.
void alloc_above_the_ceiling() {
    Job job(1, 0);
    for (int c = 0; c < 1024; c++) qvmp_cid_mark(c);
    qvmp_comm_self.cid = 0x100001; // a listed id keeps the counter up
    qvmp_cid_next = 0x100001;
    int cids[8] = {}, count = 0;
    qvmp_cid_alloc(&qvmp_comm_world, -1, nullptr, -1, 0, 1, 0, 0, cids, &count);
}

TEST(CidsDeathTest, WrongModeAndExhaustion) {
    // The job is built inside the statement that dies, so its changes to the global state stay in
    // the child process.
    EXPECT_DEATH(alloc_with_mode(-1), "qvmp_cid_alloc\\(\\): wrong calling syntax");
    EXPECT_DEATH(alloc_above_the_ceiling(), "All available cid's have been allocated");
}

TEST(Parent, FirstWorldHasNothingToConnect) {
    Job job(1, 0);
    EXPECT_EQ(qvmp_parent_connect(0), 0); // no daemon service words set
    EXPECT_EQ(qvmp_comm_parent, nullptr);
    EXPECT_EQ(qvmp_disconnect_worlds(), 0);
}

TEST(Parent, SpawnedJobNeedsAPortName) {
    Job job(1, 0);
    // Capturing has to start before the call, which reports the missing port name on standard
    // error as well as through its return code.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_parent_connect(2), QVMP_ERR_SPAWN);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no parent port name"),
              std::string::npos);
    EXPECT_EQ(qvmp_comm_parent, nullptr);
}

} // namespace
