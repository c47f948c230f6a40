// The collective topology: host order, the per-root layouts of the three
// levels, the host lists, the h-cube helpers, the set-up and release on a
// communicator, and the shared collective areas.
#include "test_comm_fixture.h"
#include "qvmp/algo.h"
#include "qvmp/coll/colltopo.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/coll_shm_util.h"
#include "qvmp/shm.h"
#include "qvmp/util.h"
#include "qvmp_codes.h"
#include "tmpfs_pages.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {
using commtest::Job;

// An in-process process table: one entry per comm rank with its job, host
// and node.
struct Table {
    std::array<qvmp_world, 2> worlds{};
    std::vector<qvmp_proc> entries;
    std::vector<qvmp_proc *> procs;
    struct Where {
        int job, host, node;
    };
    explicit Table(std::vector<Where> where) : entries(where.size()) {
        worlds[0].key[3] = 0;
        worlds[1].key[3] = 1;
        for (size_t r = 0; r < where.size(); r++) {
            entries[r].world = &worlds[size_t(where[r].job)];
            entries[r].shmdomain = entries[r].hostid = where[r].host;
            entries[r].locality = where[r].node;
            entries[r].rank = int(r);
        }
        for (auto &e : entries) procs.push_back(&e);
    }
    // The record seen from rank me.
    qvmp_colltopo *build(int me, std::vector<int> *host_members = nullptr) {
        qvmp_colltopo *t = nullptr;
        int *members = nullptr, m = 0;
        EXPECT_EQ(qvmp_colltopo_build(int(procs.size()), me, procs.data(), &t, &members, &m), 0);
        if (host_members) host_members->assign(members, members + m);
        qvmp_coll_free(members);
        return t;
    }
};

std::vector<int> ranks_of(const qvmp_hcube &h) { return {h.ranks, h.ranks + h.count}; }

TEST(HcubeHelpers, DimensionAndTopBit) {
    const struct {
        int n, dim;
    } dims[] = {{-3, -1}, {0, -1}, {1, 0},     {2, 1},          {3, 2},
                {4, 2},   {5, 3},  {1024, 10}, {0x7fffffff, 31}};
    for (const auto &d : dims) EXPECT_EQ(qvmp_hcube_dim(d.n), d.dim) << d.n;
    const struct {
        int value, count, bit;
    } bits[] = {{0, 8, -1},    {1, 8, 0},   {0x12, 8, 4}, {0x12, 4, 1}, {0x12, 1, -1},
                {0xff, 0, -1}, {5, -2, -1}, {-1, 32, 31}, {-1, 40, 31}, {0x100, 8, -1}};
    for (const auto &b : bits)
        EXPECT_EQ(qvmp_hcube_topbit(b.value, b.count), b.bit) << b.value << "/" << b.count;
}

TEST(CollTopo, HostOrderComparesJobHostNodeThenRank) {
    Table t({{1, 0, 0}, {0, 5, 0}, {0, 2, 1}, {0, 2, 0}, {0, 2, 0}});
    std::vector<qvmp_collpair> pairs;
    for (int r = 0; r < 5; r++) pairs.push_back({r, t.procs[size_t(r)]});
    qvmp_sort(pairs.data(), pairs.size(), sizeof(qvmp_collpair), qvmp_collinit_cmp);
    std::vector<int> order;
    for (const auto &p : pairs) order.push_back(p.rank);
    EXPECT_EQ(order, (std::vector<int>{3, 4, 2, 1, 0}));
    EXPECT_EQ(qvmp_collinit_cmp(&pairs[0], &pairs[0]), 0);
}

TEST(CollTopo, FourMembersOnOneNode) {
    Table tab({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    const struct { int me, idx, height; } members[] = {{3, 3, 0}, {0, 1, 0}, {2, 0, 2}, {1, 2, 1}};
    for (const auto &m : members) {
        qvmp_colltopo *t = tab.build(m.me);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->listlen, 6);
        EXPECT_EQ(t->dim, 2);
        EXPECT_EQ(t->cur_root, 0);
        EXPECT_EQ(t->leader, 0);
        for (int r = 0; r < 4; r++) EXPECT_EQ(t->tags[r], QVMP_TAG_NODE);
        const qvmp_colllayout *l = qvmp_colltopo_layout(t, 2);
        EXPECT_EQ(ranks_of(l->local), (std::vector<int>{2, 0, 1, 3}));
        EXPECT_EQ(l->local.myidx, m.idx) << m.me;
        EXPECT_EQ(l->local.mylevel, m.height) << m.me;
        EXPECT_EQ(ranks_of(l->node), (std::vector<int>{2}));
        EXPECT_EQ(ranks_of(l->host), (std::vector<int>{2}));
        // only the root heads the node and the host
        EXPECT_EQ(l->node.myidx, m.me == 2 ? 0 : -1);
        EXPECT_EQ(l->host.mylevel, m.me == 2 ? 0 : -1);
        EXPECT_EQ(t->flat.myidx, m.me);
        EXPECT_EQ(t->nhosts, 1);
        EXPECT_EQ(t->hostcount[0], 4);
        qvmp_colltopo_release(t);
    }
}

TEST(CollTopo, TwoHostsInterleaved) {
    Table tab({{0, 7, 0}, {0, 9, 0}, {0, 7, 0}, {0, 9, 0}});
    const struct {
        int me, myhost, host_idx_root3;
        std::vector<int> tags, host_members;
    } rows[] = {
        {0, 0, 1, {0, 2, 0, 2}, {0, 2}},
        {2, 0, -1, {0, 2, 0, 2}, {0, 2}},
        {1, 1, -1, {2, 0, 2, 0}, {1, 3}},
        {3, 1, 0, {2, 0, 2, 0}, {1, 3}},
    };
    for (const auto &row : rows) {
        std::vector<int> members;
        qvmp_colltopo *t = tab.build(row.me, &members);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(members, row.host_members);
        ASSERT_EQ(t->nhosts, 2);
        EXPECT_EQ(t->hostcount[0], 2);
        EXPECT_EQ(t->hostcount[1], 2);
        EXPECT_EQ(std::vector<int>(t->hostranks[0], t->hostranks[0] + 2), (std::vector<int>{0, 2}));
        EXPECT_EQ(std::vector<int>(t->hostranks[1], t->hostranks[1] + 2), (std::vector<int>{1, 3}));
        EXPECT_EQ(t->myhost, row.myhost) << row.me;
        EXPECT_EQ(std::vector<int>(t->tags, t->tags + 4), row.tags) << row.me;
        EXPECT_EQ(t->listlen, 6); // 2 + 1 + 2, rounded up to even
        const qvmp_colllayout *l = qvmp_colltopo_layout(t, 3);
        EXPECT_EQ(ranks_of(l->host), (std::vector<int>{3, 0}));
        EXPECT_EQ(l->host.myidx, row.host_idx_root3) << row.me;
        EXPECT_EQ(l->host.mylevel, row.host_idx_root3 == 1 ? 0 : row.host_idx_root3 == 0 ? 1 : -1);
        qvmp_colltopo_release(t);
    }
}

TEST(CollTopo, NodesInsideAHostAndAnotherJob) {
    // ranks 0,1 on node 0 and 2,3 on node 1 of one host; rank 4 in another job
    Table tab({{0, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 1, 1}, {1, 1, 0}});
    qvmp_colltopo *t = tab.build(3);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::vector<int>(t->tags, t->tags + 5), (std::vector<int>{1, 1, 0, 0, 2}));
    EXPECT_EQ(t->cur_root, 0);
    EXPECT_EQ(t->leader, 0);
    const struct {
        int root;
        std::vector<int> local, node, host;
        int node_idx;
    } rows[] = {
        {0, {2, 3}, {0, 2}, {0, 4}, -1},
        {1, {2, 3}, {1, 2}, {1, 4}, -1},
        {3, {3, 2}, {3, 0}, {3, 4}, 0},
        {4, {2, 3}, {0, 2}, {4, 0}, -1},
    };
    for (const auto &row : rows) {
        const qvmp_colllayout *l = qvmp_colltopo_layout(t, row.root);
        EXPECT_EQ(ranks_of(l->local), row.local) << row.root;
        EXPECT_EQ(ranks_of(l->node), row.node) << row.root;
        EXPECT_EQ(ranks_of(l->host), row.host) << row.root;
        EXPECT_EQ(l->node.myidx, row.node_idx) << row.root;
    }
    // the root switch keeps the leader of the layout it leaves
    qvmp_colltopo_switch_root(t, 3);
    EXPECT_EQ(t->cur_root, 3);
    EXPECT_EQ(t->leader, 0);
    EXPECT_EQ(t->cur->node.ranks[0], 3);
    qvmp_colltopo_switch_root(t, 4);
    EXPECT_EQ(t->leader, 3);
    qvmp_colltopo_release(t);
}

// A communicator of the fake job over the given world ranks.
struct SubComm {
    qvmp_comm c{};
    std::vector<qvmp_proc *> procs;
    std::vector<int> world_ranks;
    SubComm(const Job &job, std::vector<int> members, int me) : world_ranks(members) {
        for (int w : members) procs.push_back(job.procs[size_t(w)]);
        c.fidx = -1;
        c.size = int(members.size());
        c.rank = me;
        c.procs = procs.data();
        c.world_ranks = world_ranks.data();
    }
    ~SubComm() { qvmp_collfree(&c); }
};

// The interconnect class of the members' connection methods under the
// control segment's interconnect bits.
TEST(CollInterconnect, ClassOfTheMembersMethods) {
    enum { S = QVMP_METHOD_SHM, R = QVMP_METHOD_RDMA, T = QVMP_METHOD_TCP, D = QVMP_METHOD_DAEMON,
           C = QVMP_METHOD_CTLNET, M = QVMP_METHOD_RDMA_MATCH, L = QVMP_METHOD_RDMA_LAZY };
    const struct {
        std::vector<int> methods;
        uint32_t icbits;
        int cls;
    } rows[] = {
        {{}, 0, 3},                  // no member: IB
        {{S, S, S}, 0x400, 3},       // all on this host: IB
        {{S, R, R}, 0x10, 3},        // RDMA: IB
        {{S, R}, 0x4, 5},            // RDMA with bit 0x4: Myrinet
        {{R, S, L}, 0x410, 9},       // RDMA through IBAL, on demand too
        {{T, S, D}, 0x400, 2},       // TCP and the daemons: TCP
        {{C, C}, 0, 4},              // method 5: ELAN
        {{M}, 0x200, 5},             // a device with its own matching: MX
        {{M}, 0, 3},
        {{R, T}, 0x400, 2},          // different codes: 2
        {{R, C, R}, 0, 2},
        {{S, QVMP_METHOD_NONE}, 0, 3},
    };
    for (const auto &r : rows)
        EXPECT_EQ(qvmp_coll_interconnect_class(r.methods.data(), int(r.methods.size()), r.icbits), r.cls)
            << "bits 0x" << std::hex << r.icbits << ", " << r.methods.size() << " members";
}

TEST(CollInterconnect, ProcessorLinesOfCpuinfo) {
    char path[] = "/tmp/cpuinfoXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("processor\t: 0\nvendor_id\t: x\nmodel name\t: processor of sorts\n\n"
               "Processor\t: 1\nPROCESSORS: 2\n  processor\t: 3\nprocess\n",
               f);
    std::fputs(("flags\t: " + std::string(5000, 'f') + "processor\n").c_str(), f);
    std::fclose(f);
    EXPECT_EQ(qvmp_cpuinfo_processors(path), 3);
    std::remove(path);
    EXPECT_EQ(qvmp_cpuinfo_processors(path), -1);
}

// The record of a communicator: ten words, the class from its members and the
// control segment, the processors of this machine.
TEST(CollInterconnect, RecordOfACommunicator) {
    std::vector<qvmp_proc> entries(3);
    std::vector<qvmp_proc *> procs;
    for (auto &e : entries) procs.push_back(&e);
    entries[0].method = QVMP_METHOD_SHM;
    entries[1].method = QVMP_METHOD_RDMA;
    entries[2].method = QVMP_METHOD_RDMA;
    qvmp_comm c{};
    c.size = 3;
    c.procs = procs.data();
    alignas(8) unsigned char ctl[qvmp::ctl::HEADER_SIZE] = {};
    qvmp::ctl::put32(ctl, qvmp::ctl::IC_BITS, 0x410);
    void *saved = qvmp_shmem.ctl;
    qvmp_shmem.ctl = ctl;
    int32_t rec[QVMP_COLLIC_WORDS];
    for (auto &w : rec) w = -7;
    qvmp_coll_interconnect(&c, rec);
    qvmp_shmem.ctl = saved;
    const int cpus = qvmp_cpuinfo_processors("/proc/cpuinfo");
    for (int i = 0; i < QVMP_COLLIC_WORDS; i++) {
        if (i == QVMP_COLLIC_CLASS) EXPECT_EQ(rec[i], 9);
        else if (i == QVMP_COLLIC_NCPUS) EXPECT_EQ(rec[i], cpus > 0 ? cpus : 0);
        else EXPECT_EQ(rec[i], 0) << "word " << i;
    }
    EXPECT_STREQ(qvmp_coll_interconnect_str(rec[QVMP_COLLIC_CLASS]), "IBAL");
}

TEST(CollInit, OneMemberHasNoRecord) {
    Job job(2, 0);
    SubComm one(job, {0}, 0);
    ASSERT_EQ(qvmp_collinit(&one.c), 0);
    EXPECT_EQ(qvmp_comm_ext_get(1, &one.c), nullptr);
    EXPECT_EQ(qvmp_coll_multihost(&one.c), 0);
    EXPECT_EQ(qvmp_coll_multinode(&one.c), 0);
    EXPECT_EQ(qvmp_coll_multihost(nullptr), 0);
}

TEST(CollInit, FlagBlockComesFromTheSliceAndGoesBack) {
    Job job(3, 1); // every process alone on its host: nothing to exchange
    uint64_t before = 0, after = 0;
    qvmp_shregion_free_blocks(&qvmp_shregion, &before);
    {
        SubComm sc(job, {0, 1, 2}, 1);
        ASSERT_EQ(qvmp_collinit(&sc.c), 0);
        auto *t = static_cast<qvmp_colltopo *>(qvmp_comm_ext_get(1, &sc.c));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(qvmp_coll_multihost(&sc.c), 1);
        EXPECT_EQ(qvmp_coll_multinode(&sc.c), 0);
        ASSERT_NE(t->flagwords[1], nullptr);
        auto *block = reinterpret_cast<unsigned char *>(t->flagwords[1]);
        EXPECT_GE(block, commtest::fake_slice());
        EXPECT_LE(block + 8, commtest::fake_slice() + commtest::kFakeSlice);
        EXPECT_EQ(t->flagwords[1][0], 0);
        EXPECT_EQ(t->flagwords[1][1], 0);
        EXPECT_EQ(t->flagwords[0], nullptr);
        EXPECT_EQ(t->flagwords[2], nullptr);
        // a second set-up replaces the first record
        ASSERT_EQ(qvmp_collinit(&sc.c), 0);
    }
    qvmp_shregion_free_blocks(&qvmp_shregion, &after);
    EXPECT_EQ(before, after);
}

TEST(CollPouch, JobOfOneKeepsAPrivateArea) {
    Job job(1, 0);
    int saved = qvmp_launch.job_of_one;
    qvmp_launch.job_of_one = 1;
    ASSERT_EQ(qvmp_comm_makepouch(), 0);
    ASSERT_NE(qvmp_colldata, nullptr);
    EXPECT_NE(qvmp_colldata[0], nullptr);
    qvmp_comm_freepouch();
    EXPECT_EQ(qvmp_colldata, nullptr);
    qvmp_launch.job_of_one = saved;
}

TEST(CollPouch, PeersWithoutSharedMemoryGetNoArea) {
    Job job(3, 2);
    ASSERT_EQ(qvmp_comm_makepouch(), 0);
    ASSERT_NE(qvmp_colldata, nullptr);
    EXPECT_EQ(qvmp_colldata[0], nullptr);
    EXPECT_EQ(qvmp_colldata[1], nullptr);
    auto *own = static_cast<unsigned char *>(qvmp_colldata[2]);
    ASSERT_NE(own, nullptr);
    EXPECT_GE(own, commtest::fake_slice());
    EXPECT_LE(own + QVMP_COLLDATA_SIZE, commtest::fake_slice() + commtest::kFakeSlice);
    qvmp_shfree(own);
    qvmp_comm_freepouch();
}

TEST(CollPouch, TooLittleSharedMemoryFailsWithTheMessage) {
    Job job(1, 0);
    qvmp_shregion_t saved = qvmp_shregion;
    alignas(8) static unsigned char small[4096];
    qvmp_shregion = qvmp_shregion_t{};
    ASSERT_EQ(qvmp_shmalloc_init(small, sizeof small), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp_comm_makepouch(), QVMP_ERR_NO_MEM);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can not allocate 65536 bytes shared memory"), std::string::npos) << err;
    EXPECT_NE(err.find("Using MPI_SHMEMSIZE/MPI_SHMEMCNTL to increase the size"),
              std::string::npos);
    EXPECT_EQ(qvmp_colldata, nullptr);
    qvmp_shregion = saved;
}

// The heap of a slice over a memfd of file bytes mapped over len: pages past
// the file's end cannot be backed, as none can when /dev/shm is full.
struct TmpfsHeap {
    qvmp_shregion_t saved = qvmp_shregion;
    size_t len;
    char *base = nullptr;
    TmpfsHeap(size_t file, size_t len_) : len(len_), base(tmpfs_pages::memfd_map(file, len_)) {
        if (!base) return;
        qvmp_shregion = qvmp_shregion_t{};
        if (qvmp_shmalloc_init(base, len) != 0) {
            munmap(base, len);
            base = nullptr;
        }
    }
    ~TmpfsHeap() {
        qvmp_shregion = saved;
        if (base) munmap(base, len);
    }
};

int resident_area_pages(const void *area) {
    const int n = tmpfs_pages::resident(area, QVMP_COLLDATA_SIZE);
    EXPECT_GE(n, 0);
    return n;
}

// A job of three whose process (rank 2) takes its collective area, the top
// 64 KiB, from a heap over a memfd of file bytes mapped over 256 KiB.
struct TmpfsPouch {
    Job job{3, 2};
    TmpfsHeap heap;
    char *area = nullptr;
    explicit TmpfsPouch(size_t file) : heap(file, 256 << 10) {
        if (heap.base && qvmp_comm_makepouch() == 0) area = static_cast<char *>(qvmp_colldata[2]);
    }
    ~TmpfsPouch() {
        if (area) qvmp_comm_freepouch();
    }
};

// Start-up takes the process's area without its pages, so an idle rank
// keeps none of them; its first use gives it all of them: the first claim
// of the area (every writer's first step), or the program's first block of
// the heap, which must not take the room the area was counted in.
TEST(CollPouch, AreaGetsItsPagesAtItsFirstUse) {
    for (bool by_claim : {true, false}) {
        TmpfsPouch pouch(256 << 10);
        ASSERT_EQ(pouch.area, pouch.heap.base + (192 << 10));
        if (!tmpfs_pages::populate_works()) GTEST_SKIP() << "no MADV_POPULATE_WRITE";
        EXPECT_EQ(resident_area_pages(pouch.area), 0);
        void *block = nullptr;
        if (by_claim) EXPECT_EQ(qvmp::collshm::claim_area(&qvmp_comm_world, -1), 0);
        else EXPECT_EQ(TMPI_Alloc_mem(4096, MPI_INFO_NULL, &block), MPI_SUCCESS);
        EXPECT_EQ(resident_area_pages(pouch.area), QVMP_COLLDATA_SIZE / sysconf(_SC_PAGESIZE)) << by_claim;
        qvmp_shfree(block); // outside the fake slice: MPI_Free_mem would not know it
    }
}

// An area whose pages /dev/shm can no longer give fails its first claim
// with MPI_ERR_NO_MEM and a message instead of a SIGBUS at its first write.
TEST(CollPouch, AreaWithoutRoomFailsItsClaim) {
    // the area's pages lie past the file's end; the page of its header does not
    TmpfsPouch pouch(192 << 10);
    ASSERT_EQ(pouch.area, pouch.heap.base + (192 << 10));
    if (!tmpfs_pages::populate_works()) GTEST_SKIP() << "no MADV_POPULATE_WRITE";
    // A claim cannot tell the members that wait on the area: the process ends.
    EXPECT_EXIT(qvmp::collshm::claim_area(&qvmp_comm_world, -1), testing::ExitedWithCode(QVMP_ERR_NO_MEM),
                "no room in /dev/shm for the 65536 bytes of the collective area");
    // Backing it alone returns the error, for a caller that can tell them.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmp::collshm::back_area(&qvmp_comm_world), QVMP_ERR_NO_MEM);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no room in /dev/shm for the 65536 bytes of the collective area"),
              std::string::npos)
        << err;
}

TEST(CollDump, PrintsTheCurrentLayout) {
    Job job(2, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qvmp_coll_dump(&qvmp_comm_world), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("host h-cube: #procs 2, dim 1, root 0, rank 0\n[0][1]\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("local h-cube: #procs 1, dim 0, root 0, rank 0\n[0]\n"), std::string::npos);
    EXPECT_NE(out.find("[NULL]\n"), std::string::npos);
}

} // namespace
