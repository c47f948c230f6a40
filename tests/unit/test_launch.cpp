// qvmp_attach_commd over an in-process control segment: the other ranks' records
// are written by the fixture as if they had already arrived, so this process
// publishes, finds every rank arrived and fills its process table.
#include "qvmp/startup/ctlseg.h"
#include "qvmp/errors.h"
#include "qvmp/ic.h"
#include "qvmp/platform.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/world.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

using namespace qvmp::ctl;

namespace {

// One host's segment as a launcher would make it, for np ranks of which this
// process is rank `me`.
struct SegSetup {
    int np = 3;
    int me = 0;
    // With 1, ranks on the same host reach each other by method 1; with 2 they get method 3 even
    // there.
    int sharing = 1;
    // Nonzero adds the daemon queues and the fragment pool to the segment, and peers not reached
    // by shared memory then get method 4.
    int all_daemons = 0;
    // Nonzero turns method 3 into method 5 for a peer on another host.
    int method5 = 0;
    std::vector<int> hostid;  // per rank; default all 0
    std::vector<int> icbits;  // per rank; default all 0
    // Enters the size of each mailbox, and through it the computed slice size.
    uint32_t nenv = 4;
    uint32_t slice = 0;       // 0: computed
};

// Owns one page-aligned block that stands in for the mapped control segment. A test calls build(),
// may then alter words in the block, and calls attach(); the offsets kept here describe the block
// of the latest build(). A test that builds repeatedly has to reset the launch state and free mem_
// first, since build() overwrites the pointer.
class Segment : public ::testing::Test {
  protected:
    void SetUp() override { qvmp_launch_reset(); }
    void TearDown() override {
        // The reset comes before the free because the launch state still holds pointers into the
        // block after an attach.
        qvmp_launch_reset();
        qvmp_myrank = saved_rank_;
        qvmp_mycwid = saved_cwid_;
        std::free(mem_);
        mem_ = nullptr;
    }

    // Builds the segment; tweak() may spoil it before attaching.
    void build(const SegSetup &s) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const uint32_t frag = 4 * 16384, gen = 64 * 1024;
        // A slice holds one mailbox for each other rank plus the fragment and general areas,
        // rounded to whole pages. For three ranks that is two mailboxes and 2 * 65536 bytes.
        slice_ = s.slice ? s.slice
                         : uint32_t(round_up((s.np - 1) * mailbox_bytes(s.nenv) + frag + gen, page));
        Counts c;
        c.ncommds = 1;
        c.np = uint32_t(s.np);
        c.iproc_size = IPROC_DEFAULT_SIZE;
        Layout l;
        compute_layout(c, page, SIZE_MAX / 2, false, l);
        // First page boundary after the process records; without daemons the slices start here.
        size_t next = round_up(l.records_end, page);
        slots_ = 0;
        if (s.all_daemons) {
            c.daemon_area = true;
            c.daemon_mult = 1;
            // Both queues and the pool get the same 8 slots, so neither queue can hold more
            // entries than the pool has fragments.
            c.outq_cap = c.inq_cap = slots_ = 8;
            // The pool's page depends on where the daemon area ends, so the layout is computed
            // with 0 first and the real page is filled in from its result.
            c.fragpool_page = 0;
            compute_layout(c, page, SIZE_MAX / 2, false, l);
            c.fragpool_page = uint32_t(round_up(l.daemon_end, page) / page);
            next = c.fragpool_page * page + slots_ * FRAG_SLOT;
        }
        // Pages in front of the slices; slice_of() and the published NPAGES word both count from
        // here.
        npages_ = uint32_t(round_up(next, page) / page);
        size_ = npages_ * page + size_t(s.np) * slice_;
        ASSERT_EQ(posix_memalign(&mem_, page, size_), 0);
        // Words not written below must read as zero, among them the go and ready words and the
        // host's first rank.
        std::memset(mem_, 0, size_);
        char *b = seg();
        put32(b, LOCK, 1);
        put32(b, FRAGPOOL_PAGE, int32_t(c.fragpool_page));
        put32(b, NPAGES, int32_t(npages_));
        put32(b, NCOMMDS, 1);
        put32(b, NP, s.np);
        put32(b, ALL_DAEMONS, s.all_daemons);
        put32(b, NENV, int32_t(s.nenv));
        put32(b, SLICE_SIZE, int32_t(slice_));
        put32(b, GEN, int32_t(gen));
        put32(b, FRAG, int32_t(frag));
        put32(b, SHARING, s.sharing);
        put32(b, KEY0, int32_t(htonl(INADDR_LOOPBACK)));
        put32(b, KEY2, 4242);
        put32(b, IO_HOST, 0);
        put32(b, IPROC_SIZE, int32_t(IPROC_DEFAULT_SIZE));
        put32(b, METHOD5, s.method5);
        put32(b, TAG_UB, int32_t(TAG_UB_VALUE));
        put32(b, IMPI_CLIENTS, 1);
        put32(b, UNIVERSE, s.np);
        char *h = b + HOSTREC_BASE;
        put32(h, H_NRANKS, s.np);
        put32(h, H_TAG, 1);
        put32(h, H_DAEMON_MULT, s.all_daemons ? 1 : 0);
        if (s.all_daemons) {
            put32(b + l.daemon, D_OUTQ + Q_LOCK, 1);
            put32(b + l.daemon, D_OUTQ + Q_CAPACITY, int32_t(slots_));
            put32(b + l.daemon, D_INQ + Q_LOCK, 1);
            put32(b + l.daemon, D_INQ + Q_CAPACITY, int32_t(slots_));
        }
        records_ = l.records;
        uint32_t features = 0;
        // The peers' records carry this process's own flags, as if all ranks ran the same library.
        qvmp_feature_flags(&features);
        for (int k = 0; k < s.np; k++) {
            char *r = record(k);
            put32(r, P_HOSTTAG, 1);
            put32(r, P_HOSTID, s.hostid.empty() ? 0 : s.hostid[size_t(k)]);
            put32(r, P_ICBITS, s.icbits.empty() ? 0 : s.icbits[size_t(k)]);
            r[P_ADDR + 10] = r[P_ADDR + 11] = char(0xff);
            // This rank's record stays without process id and rank, because filling those in is
            // the attach's own work.
            if (k == s.me) continue;
            put64(r, P_PROCID, 1000 + k);
            put32(r, P_RANK, k);
            put32(r, P_MINUS1, -1);
            put32(r, P_FEATURES, int32_t(features));
        }
        // One short of the world size: this process's arrival completes the count, so the attach
        // has nobody to wait for.
        put32(b, ARRIVED, s.np - 1);
        put32(b, VERSION, int32_t(QVMP_VERSION_CODE));
        // attach() passes no rank, so the code under test learns which record is its own from this
        // global.
        qvmp_myrank = s.me;
    }

    void attach() { qvmp_attach_mapped(mem_, size_, 0, 0); }

    char *seg() { return static_cast<char *>(mem_); }
    char *record(int k) { return seg() + records_ + size_t(k) * IPROC_DEFAULT_SIZE; }
    // Slices lie in rank order behind the leading pages, each slice_ bytes long.
    char *slice_of(int k) { return seg() + size_t(npages_) * size_t(sysconf(_SC_PAGESIZE)) + size_t(k) * slice_; }

    // attaching names this process's rank: later messages carry it
    const int saved_rank_ = qvmp_myrank, saved_cwid_ = qvmp_mycwid;
    void *mem_ = nullptr;
    size_t size_ = 0, records_ = 0;
    uint32_t npages_ = 0, slice_ = 0, slots_ = 0;
};

// Lists the chosen method of each process in rank order, this one included. Without a world the
// list is empty, so a comparison fails instead of reading through a null pointer.
std::vector<int> methods() {
    std::vector<int> m;
    qvmp_world *w = qvmp_world_first();
    for (int i = 0; w && i < w->nprocs; i++) m.push_back(w->entries[i].method);
    return m;
}

struct MethodRow {
    const char *name;
    SegSetup setup;
    std::vector<int> expect;
};

// Leaves np at 3 and the slice size computed; empty vectors mean host 0 and interconnect bits 0
// for each rank.
SegSetup setup(int me, int sharing, int daemons, int m5, std::vector<int> hostid, std::vector<int> icbits) {
    SegSetup s;
    s.me = me;
    s.sharing = sharing;
    s.all_daemons = daemons;
    s.method5 = m5;
    s.hostid = std::move(hostid);
    s.icbits = std::move(icbits);
    return s;
}

TEST_F(Segment, MethodOfEveryPeer) {
    // The expected lists include this rank, whose own method is 1 in each row. In the last row
    // rank 1 is on another host but shares bits 4 with rank 0 and gets 2, while rank 2 with bits 8
    // gets 3. In the fifth row rank 1 has equal bits too, yet the daemon word takes precedence and
    // gives 4.
    const MethodRow rows[] = {
        {"same host", setup(0, 1, 0, 0, {}, {}), {1, 1, 1}},
        {"other domain", setup(0, 1, 0, 0, {0, 0, 1}, {}), {1, 1, 3}},
        {"sharing mode 2", setup(1, 2, 0, 0, {}, {}), {3, 1, 3}},
        {"word 40", setup(0, 2, 1, 0, {}, {}), {1, 4, 4}},
        {"word 40, shared memory kept", setup(2, 1, 1, 0, {0, 1, 0}, {4, 4, 4}), {1, 4, 1}},
        {"word 148", setup(0, 1, 0, 1, {0, 0, 1}, {}), {1, 1, 5}},
        {"equal interconnect bits", setup(0, 1, 0, 0, {0, 1, 2}, {4, 4, 8}), {1, 2, 3}},
    };
    for (const MethodRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row's launch state points into the old block, so it is dropped before that
        // block is freed.
        qvmp_launch_reset();
        std::free(mem_);
        build(row.setup);
        attach();
        EXPECT_EQ(methods(), row.expect);
        EXPECT_EQ(qvmp_cid_limited, row.setup.method5);
    }
}

TEST_F(Segment, PublishesCountsAndSlices) {
    SegSetup s;
    s.me = 1;
    build(s);
    attach();
    // The fixture left the count at 2; this process added itself.
    EXPECT_EQ(get32(seg(), ARRIVED), 3);
    EXPECT_EQ(get32(seg(), LOCK), 1);
    EXPECT_EQ(get64(record(1), P_PROCID), int64_t(getpid()));
    EXPECT_EQ(get32(record(1), P_RANK), 1);
    EXPECT_EQ(get32(record(1), P_MINUS1), -1);
    uint32_t f = 0;
    qvmp_feature_flags(&f);
    EXPECT_EQ(getu32(record(1), P_FEATURES), f);
    qvmp_world *w = qvmp_world_first();
    ASSERT_NE(w, nullptr);
    // qvmp_myproc has to point into the world's table rather than at a copy, so both views show
    // the same entry.
    EXPECT_EQ(qvmp_myproc, &w->entries[1]);
    EXPECT_EQ(w->nlive, 3);
    EXPECT_EQ(w->key[0], int32_t(htonl(INADDR_LOOPBACK)));
    EXPECT_EQ(w->key[2], 4242);
    EXPECT_EQ(qvmp_launch.mylrank, 1);
    // Two in a world of three: the count covers the peers and leaves this rank out.
    EXPECT_EQ(qvmp_launch.count[QVMP_METHOD_SHM], 2);
    for (int k = 0; k < 3; k++) EXPECT_EQ(w->entries[k].slice, slice_of(k)) << k;
    EXPECT_EQ(qvmp_launch.slice_base, slice_of(1));
    EXPECT_TRUE(qvmp_myproc->flags & QVMP_PROC_OWNSLICE);
    EXPECT_EQ(w->entries[0].flags & (QVMP_PROC_SAMEHOST | QVMP_PROC_IOHOST | QVMP_PROC_CONNECTED),
              QVMP_PROC_SAMEHOST | QVMP_PROC_IOHOST | QVMP_PROC_CONNECTED);
    // Taken from the record the fixture wrote for rank 0, 1000 + 0.
    EXPECT_EQ(w->entries[0].pid, 1000);
    EXPECT_EQ(w->entries[0].copyto != nullptr, true);
    EXPECT_EQ(qvmp_shmem.outq, nullptr); // no daemon area
    ASSERT_NE(qvmp_launch.seglist, nullptr);
    EXPECT_EQ(qvmp_launch.seglist[0], mem_);
}

// Private-segment mode: this rank makes its own slice segment and publishes
// its id, maps each peer's from the peer's record, and counts offsets for
// the launcher's services as if its slice lay in the control segment.  With
// sharing mode 2 the mode is off and the slices stay in the control segment.
TEST_F(Segment, PrivateSlices) {
    const std::string job = "t-unit-private-" + std::to_string(getpid());
    // The process id in the job id keeps runs that overlap in time apart.
    setenv("MPI_JOBID", job.c_str(), 1);
    for (int sharing : {1, 2}) {
        SCOPED_TRACE(sharing);
        qvmp_launch_reset();
        std::free(mem_);
        SegSetup s;
        s.me = 1;
        s.sharing = sharing;
        build(s);
        std::vector<int> ids(3, 0);
        std::vector<char *> peer(3, nullptr);
        for (int k : {0, 2}) {
            // Plays the part of the peers: each gets a real segment whose id must be in its record
            // before the attach, which maps the segment from there.
            ids[k] = qvmp_shmget(0, slice_, QVMP_IPC_CREAT);
            ASSERT_GT(ids[k], 0);
            peer[k] = static_cast<char *>(qvmp_shmat(ids[k], nullptr, 0));
            ASSERT_NE(peer[k], reinterpret_cast<char *>(-1L));
            // Marks the segments so they can be told apart: rank 0 holds 'a' and rank 2 holds 'c'
            // in the first 16 bytes, and byte 15 is read back later.
            std::memset(peer[k], 'a' + k, 16);
            put32(record(k), P_SHMID, ids[k]);
        }
        // Set before the attach, which reads it and, under sharing mode 2, clears it again.
        qvmp_launch.private_segments = 1;
        attach();
        qvmp_world *w = qvmp_world_first();
        ASSERT_NE(w, nullptr);
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        char *own = static_cast<char *>(qvmp_launch.slice_base);
        if (sharing == 1) {
            EXPECT_EQ(qvmp_launch.private_segments, 1);
            EXPECT_GT(qvmp_launch.segid_own, 0);
            EXPECT_EQ(get32(record(1), P_SHMID), qvmp_launch.segid_own);
            // The slice must lie outside the control block, either below its start or at or beyond
            // its end.
            EXPECT_TRUE(own < seg() || own >= seg() + size_);
            EXPECT_EQ(w->entries[1].slice, own);
            for (int k : {0, 2}) {
                ASSERT_NE(w->entries[k].slice, nullptr);
                EXPECT_EQ(static_cast<char *>(w->entries[k].slice)[15], char('a' + k)) << k;
                EXPECT_EQ(w->entries[k].shmid, ids[k]);
            }
            // The origin is a computed base, not the control segment's address. It is chosen so
            // that adding the leading pages and one slice, rank 1's offset, arrives at the private
            // slice.
            EXPECT_EQ(qvmp_launch.ctl_origin + intptr_t(npages_ * page + slice_),
                      reinterpret_cast<intptr_t>(own));
            // A result of 0 shows that the id was still valid after the attach; the test removes
            // the segments itself.
            EXPECT_EQ(qvmp_shmrm(qvmp_launch.segid_own), 0);
        } else {
            EXPECT_EQ(qvmp_launch.private_segments, 0);
            EXPECT_EQ(get32(record(1), P_SHMID), 0);
            EXPECT_EQ(own, slice_of(1));
            // With the slices in the control segment, the origin is simply its address.
            EXPECT_EQ(qvmp_launch.ctl_origin, reinterpret_cast<intptr_t>(seg()));
        }
        for (int k : {0, 2}) EXPECT_EQ(qvmp_shmrm(ids[k]), 0);
    }
    unsetenv("MPI_JOBID");
}

TEST_F(Segment, DaemonAreaPointers) {
    build(setup(0, 2, 1, 0, {}, {}));
    attach();
    ASSERT_NE(qvmp_shmem.outq, nullptr);
    // Reading the capacity through the pointer shows that it leads to the queue in the segment,
    // where build() stored 8.
    EXPECT_EQ(get32(qvmp_shmem.outq, Q_CAPACITY), int32_t(slots_));
    EXPECT_EQ(qvmp_shmem.pool_slots, slots_);
    // The segment publishes the pool as a page number, so its address is that number times the
    // page size from the start.
    EXPECT_EQ(static_cast<char *>(qvmp_shmem.pool), seg() + size_t(getu32(seg(), FRAGPOOL_PAGE)) * sysconf(_SC_PAGESIZE));
}

TEST_F(Segment, StartupBarrierCountsReadyTwice) {
    build(SegSetup{});
    attach();
    // No other process exists to give the go, so it is set beforehand; otherwise the barrier would
    // have nothing to end its wait.
    put32(seg(), GO, 1);
    EXPECT_EQ(qvmp_startup_barrier(nullptr), 0);
    // One rank passing the barrier raises the ready word from 0 to 2.
    EXPECT_EQ(get32(seg(), READY), 2);
    // The segment list that the attach created is gone once the barrier has been passed.
    EXPECT_EQ(qvmp_launch.seglist, nullptr);
}

// A segment whose counts or sizes are impossible ends the process with a
// message; nothing is read out of range.
struct BadRow {
    const char *name;
    // A plain function pointer, so the lambdas in the table must not capture anything; what they
    // need comes in as arguments.
    void (*spoil)(char *seg, size_t size);
    const char *message;
};

TEST_F(Segment, ImpossibleSegmentsAreFatal) {
    // Each row spoils an otherwise valid segment, so the message can be tied to that one change.
    // For example, an arrival count of 5 becomes 6 when this process adds itself, and three ranks
    // need 2 mailboxes each.
    const BadRow rows[] = {
        {"np huge", [](char *s, size_t) { put32(s, NP, 0x7fffffff); }, "record counts out of range"},
        {"np zero", [](char *s, size_t) { put32(s, NP, 0); }, "no processes"},
        {"no hosts", [](char *s, size_t) { put32(s, NCOMMDS, 0); }, "Don't know how many hosts"},
        {"records beyond", [](char *s, size_t) { put32(s, NNODEDS, 1000); }, "extend beyond the segment"},
        {"iproc small", [](char *s, size_t) { put32(s, IPROC_SIZE, 40); }, "published record size too small"},
        {"iproc zero", [](char *s, size_t) { put32(s, IPROC_SIZE, 0); }, "Wrong iproc table settings"},
        {"slices beyond", [](char *s, size_t) { put32(s, SLICE_SIZE, 0x40000000); }, "slices extend beyond"},
        {"heap bigger than slice", [](char *s, size_t) { put32(s, GEN, 0x7fffff00); }, "cannot hold a fragment area"},
        {"mailboxes do not fit", [](char *s, size_t) { put32(s, NENV, 60000); }, "cannot hold 2 mailboxes"},
        {"two IMPI clients", [](char *s, size_t) { put32(s, IMPI_CLIENTS, 2); }, "IMPI is not supported in multi-threaded library"},
        {"version", [](char *s, size_t) { put32(s, VERSION, 7); }, "MPI Application version  doesn't match"},
        {"rank outside", [](char *s, size_t) { put32(s, NP, 1); put32(s + HOSTREC_BASE, H_NRANKS, 1); }, "MPI_PROC rank 2 is outside the world of 1"},
        {"rank not on host", [](char *s, size_t) { put32(s + HOSTREC_BASE, H_FIRST_RANK, 1); put32(s + HOSTREC_BASE, H_NRANKS, 1); }, "rank 2 is not among the 1 ranks from 1"},
        {"arrived too many", [](char *s, size_t) { put32(s, ARRIVED, 5); }, "6 ranks arrived in a world of 3"},
    };
    for (const BadRow &row : rows) {
        SCOPED_TRACE(row.name);
        SegSetup s;
        // The expected messages name rank 2, which also falls outside once the world or the host's
        // range is cut down to one rank.
        s.me = 2;
        qvmp_launch_reset();
        std::free(mem_);
        build(s);
        // Must follow build(), which writes valid values into the same words.
        row.spoil(seg(), size_);
        // The attach runs in a child process, so its exit leaves this loop and its block intact.
        // The message is matched as a pattern against the child's error output.
        EXPECT_EXIT(attach(), ::testing::ExitedWithCode(1), row.message);
    }
}

TEST_F(Segment, RecordWithWrongRankIsFatal) {
    build(SegSetup{});
    // Record k must hold rank k, since the position in the table identifies the process; 7 in
    // record 2 breaks that.
    put32(record(2), P_RANK, 7);
    EXPECT_EXIT(attach(), ::testing::ExitedWithCode(1), "published record 2 holds rank 7");
}

TEST_F(Segment, DaemonQueueLargerThanPoolIsFatal) {
    build(setup(0, 2, 1, 0, {}, {}));
    // build() does not keep its layout, so the same counts are laid out again to find the daemon
    // area on the first page after the records.
    Counts c;
    c.ncommds = 1;
    c.np = 3;
    c.iproc_size = IPROC_DEFAULT_SIZE;
    Layout l;
    compute_layout(c, size_t(sysconf(_SC_PAGESIZE)), size_, false, l);
    // 40 entries against a pool of 8 slots.
    put32(seg() + round_up(l.records_end, size_t(sysconf(_SC_PAGESIZE))), D_OUTQ + Q_CAPACITY, 40);
    EXPECT_EXIT(attach(), ::testing::ExitedWithCode(1), "queue capacity exceeds the fragment pool");
}

TEST_F(Segment, JobOfOne) {
    setenv("MPI_IC_ORDER", "tcp", 1);
    unsetenv("MPI_NETADDR");
    // The interconnect has to be chosen before a job of one attaches. The order variable is read
    // here and can be unset straight afterwards.
    qvmp_select_ic();
    unsetenv("MPI_IC_ORDER");
    qvmp_myrank = 0;
    // With -1 for the segment there is no launcher's block to map, so the process makes its own
    // control block and is the whole world.
    qvmp_attach_commd(-1, 0);
    EXPECT_EQ(qvmp_launch.job_of_one, 1);
    EXPECT_EQ(methods(), std::vector<int>{1});
    void *s = qvmp_shmem.ctl;
    EXPECT_EQ(get32(s, ARRIVED), 1);
    // Nobody else would give the go, so the block starts with it already set and the barrier at
    // the end returns at once.
    EXPECT_EQ(get32(s, GO), 1);
    EXPECT_EQ(get32(s, NP), 1);
    EXPECT_EQ(get32(s, IPROC_SIZE), 128);
    EXPECT_EQ(get32(s, TAG_UB), 0x3fffffff);
    EXPECT_EQ(get32(s, IO_DESIG), -2);
    EXPECT_EQ(get32(s, KEY2), int32_t(getpid()));
    // In a job of one this word holds a byte distance, not a page number: how far the 64-byte
    // aligned block lies behind the start of its allocation, which is needed to find that start
    // again.
    EXPECT_EQ(static_cast<char *>(s) - get32(s, FRAGPOOL_PAGE), qvmp_launch.singleton_alloc);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % 64, 0u);
    // With no peers there are no mailboxes to hold, hence no slice.
    EXPECT_EQ(qvmp_launch.slice_size, 0u);
    EXPECT_EQ(qvmp_myproc->slice, nullptr);
    const unsigned char *addr = qvmp_myproc->addr;
    EXPECT_EQ(addr[10], 0xff);
    EXPECT_EQ(addr[11], 0xff);
    EXPECT_EQ(qvmp_startup_barrier(nullptr), 0); // go is already 1
}

TEST_F(Segment, JobOfOneNeedsAnInterconnect) {
    // Undoes any selection made earlier in the process, so the attach finds none.
    qvmp_ic.chosen = -1;
    qvmp_myrank = 0;
    EXPECT_EXIT(qvmp_attach_commd(-1, 0), ::testing::ExitedWithCode(1), "singleton: IC is not selected");
}

TEST_F(Segment, JobOfOneAddressFromNetaddr) {
    setenv("MPI_IC_ORDER", "tcp", 1);
    qvmp_select_ic();
    unsetenv("MPI_IC_ORDER");
    setenv("MPI_NETADDR", "rank:127.0.0.1/8", 1);
    qvmp_myrank = 0;
    // Only loopback addresses may match a 127/8 mask, and loopback ones are
    // never kept: the address stays unset but the selection succeeds.
    qvmp_attach_commd(-1, 0);
    unsetenv("MPI_NETADDR");
    EXPECT_EQ(methods(), std::vector<int>{1});
    // A /32 mask compares the whole address, so only an interface with exactly this address would
    // match; the test relies on the machine having none.
    setenv("MPI_NETADDR", "rank:10.255.255.1/32", 1);
    // The first attach succeeded, so its state is cleared and the interconnect chosen again before
    // the second attempt.
    qvmp_launch_reset();
    qvmp_select_ic();
    qvmp_myrank = 0;
    EXPECT_EXIT(qvmp_attach_commd(-1, 0), ::testing::ExitedWithCode(1),
                "Cannot find IP for rank connections matching IP of 10.255.255.1with mask 32");
    unsetenv("MPI_NETADDR");
}

// MPI_APPNUM from the parent block of a spawned world: each rank finds its
// command line by the lines' process counts; a block without a table that
// covers the rank (short, unterminated port, bad counts) gives the default.
TEST(ParentBlock, AppnumOfEveryRank) {
    struct Line {
        int32_t np, appnum;
    };
    // Writes the line count, the port string and then the pairs directly behind its NUL, so the
    // table's position depends on the port's length. The count is passed separately from the lines
    // so that the two can disagree.
    auto block = [](const std::vector<Line> &lines, int32_t nlines, const char *port) {
        std::vector<char> b(PB_PORT + std::strlen(port) + 1 + lines.size() * PB_PAIR);
        put32(b.data(), PB_LINES, nlines);
        std::memcpy(b.data() + PB_PORT, port, std::strlen(port) + 1);
        size_t at = PB_PORT + std::strlen(port) + 1;
        for (const Line &l : lines) {
            put32(b.data(), at, l.np);
            put32(b.data(), at + 4, l.appnum);
            at += PB_PAIR;
        }
        return b;
    };
    const std::vector<Line> three = {{2, 0}, {1, 1}, {3, 7}};
    const std::vector<char> good = block(three, 3, "port-x");
    // The lines cover 2 + 1 + 3 = 6 ranks: 0 and 1 fall in the first, 2 in the second, 3 to 5 in
    // the third. Rank 6 is past the end and gets the default.
    const int32_t want[] = {0, 0, 1, 7, 7, 7, -5};
    for (int32_t r = 0; r < 7; r++)
        EXPECT_EQ(parent_appnum(good.data(), good.size(), r, -5), want[r]) << "rank " << r;
    EXPECT_EQ(parent_appnum(good.data(), good.size(), -1, -5), -5);

    struct Bad {
        const char *why;
        std::vector<char> b;
        size_t cut; // bytes taken off the end
    } bad[] = {
        {"more lines than the table holds", block(three, 4, "p"), 0},
        {"no lines", block(three, 0, "p"), 0},
        {"negative line count", block(three, -1, "p"), 0},
        {"table cut short", block(three, 3, "p"), 1},
        {"zero processes in a line", block({{0, 3}, {2, 4}}, 2, "p"), 0},
        {"negative processes", block({{-2, 3}, {4, 4}}, 2, "p"), 0},
        {"negative appnum", block({{1, -3}}, 1, "p"), 0},
        {"port without its NUL", block({}, 0, "port"), 1},
        {"header only", std::vector<char>(PB_PORT, 0), 0},
    };
    // Rank 0 is asked for although some blocks have an intact first line that covers it: the table
    // has to be valid as a whole before any line is used. The cut shortens only the size passed
    // in.
    for (Bad &c : bad)
        EXPECT_EQ(parent_appnum(c.b.data(), c.b.size() - c.cut, 0, -5), -5) << c.why;
    // A null block gives the default even when the size claims 64 bytes.
    EXPECT_EQ(parent_appnum(nullptr, 64, 0, 3), 3);
    // Counts whose sum passes 2^31 do not wrap.
    const std::vector<char> big = block({{0x7fffffff, 1}, {0x7fffffff, 2}}, 2, "p");
    // The first line covers ranks 0 to 0x7ffffffe, so this is its last rank and the next one is
    // the first of the second line.
    EXPECT_EQ(parent_appnum(big.data(), big.size(), 0x7ffffffe, -5), 1);
    EXPECT_EQ(parent_appnum(big.data(), big.size(), 0x7fffffff, -5), 2);
}

} // namespace
