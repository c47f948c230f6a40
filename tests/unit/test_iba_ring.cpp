// The InfiniBand start-up ring between forked processes over the stand-in
// access layer: every member publishes its ring record into a shared area
// (as the control segment holds them), gather-info syncs the ring, runs the
// all-to-all in both directions, connects every peer and meets in the
// barrier.  Each member then writes one envelope slot to every peer through
// the handle the ring brought, and checks that every peer's slot arrived in
// the block it keeps for that peer.
#include "qvmp/rdma/rdma_iba.h"

#include "qvmp/errors.h"
#include "qvmp/startup/proc.h"
#include "qvmp/rdma/rdma_slots.h"
#include "qvmp/startup/world.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

qvmp_rdma_record &g() { return qvmp_rdma_globals; }

// Record r starts at r * 256, so member 2 writes at byte 512. The same stride goes to
// qvmp_iba_gatherinfo(), and a qvmp_iba_pubinfo has to fit inside it, since member() copies the
// whole struct there.
constexpr int STRIDE = 256;
constexpr int MAXP = 8;

// The area every member sees: published records and two counters.
struct Shared {
    // Each index is one meeting point: 0 after publishing, 1 after the sends have completed, 2
    // after the check. The counters only rise, so an index serves a single meeting per run.
    int arrived[4];
    unsigned char records[MAXP * STRIDE];
};

// Counts the caller in, then sleeps in 10 microsecond steps until np members have arrived. The
// round limit ends the wait if a member left early, and the caller is not told which of the two
// happened. The sequentially consistent counter makes everything written before the meeting
// visible to those who see the full count.
void meet(Shared *sh, int which, int np) {
    __atomic_add_fetch(&sh->arrived[which], 1, __ATOMIC_SEQ_CST);
    for (int i = 0; i < 20000000 && __atomic_load_n(&sh->arrived[which], __ATOMIC_SEQ_CST) < np; i++) usleep(10);
}

// The subnet fault acts before the library is loaded; late and dead act just after the first
// meeting, when the member's record is already published.
enum class Fault { none, late, dead, subnet };

// One member's life; its exit code tells the parent what went wrong.
int member(Shared *sh, int me, int np, int mode, Fault fault) {
    qvmp_myrank = me;
    qvmp_launch.np = np;
    qvmp_launch.mylrank = me;
    qvmp_worlds_init();
    qvmp_world *w = qvmp_create_world(1, 2, 3, 4, np);
    if (!w) return 2;
    for (int r = 0; r < np; r++) w->entries[r].method = QVMP_METHOD_RDMA;
    qvmp_myproc = &w->entries[me];
    // This runs in the forked child, so the other members keep their own environment. It has to
    // precede qvmp_iba_load() here, as the port choice is made during start-up.
    if (fault == Fault::subnet) setenv("MPI_IB_PORT_GID", "fe80:0:0:1", 1);
    if (qvmp_iba_load() != 0) return 3;
    g().mode = mode;
    g().onesided = 0;
    g().window = 8;
    g().halfwindow = 4;
    g().nfragment = 8;
    g().nenvelope = 4;
    g().nrecvslots = 16;
    g().slotsize = 256;
    g().blocksize = 16;
    g().pinhandle_size = 152;
    if (qvmp_iba_init(1, 1, 0) != 0) return 4;
    g().key_size = qvmp_iba_key_size();
    // The transport's per-peer records: mode 0 with a block of receive slots
    // for each peer, mode 2 with its index.
    std::vector<qvmp_rdma_peer> R;
    // Sized once and not grown again, because the world entries keep pointers to its elements; a
    // reallocation would leave them dangling.
    R.resize(size_t(np));
    std::vector<qvmp_rdmaregion *> blocks(size_t(np), nullptr);
    for (int r = 0; r < np; r++) {
        if (r == me) continue;
        R[size_t(r)].proc = &w->entries[r];
        // The index names the peer: rank 0 stores 103 for rank 3, while rank 3 stores 100 for rank
        // 0. The ring swaps these values, which the mode 2 check below relies on.
        R[size_t(r)].index = 100 + r;
        w->entries[r].rdma_slots = &R[size_t(r)];
        if (mode == 0) {
            if (qvmp_rdmaregion_alloc(QVMP_RDMAREGION_SLOTS, 4, &blocks[size_t(r)]) != 0) return 5;
            R[size_t(r)].recvring = static_cast<qvmp_rdmaslot *>(blocks[size_t(r)]->elements);
        }
    }
    // The ring queue pairs must exist before the record is filled in, since it carries both of
    // their numbers.
    if (qvmp_iba_ring_createqp() != 0) return 6;
    qvmp_iba_dev->nring = np - 1;
    qvmp_iba_pubinfo pi{};
    const qvmp_iba_port &m = *qvmp_iba_dev->master;
    pi.lrank = me;
    pi.port = m.port;
    pi.rdatom = m.rdatom;
    pi.mtu = m.mtu;
    pi.lid = m.lid;
    pi.pkey = m.pkey;
    std::memcpy(pi.prefix, m.prefix, 8);
    pi.left_qpn = qvmp_iba_dev->ring_lqpn;
    pi.right_qpn = qvmp_iba_dev->ring_rqpn;
    std::memcpy(sh->records + me * STRIDE, &pi, sizeof pi);
    // Nobody reads the shared area until all np records have been copied into it.
    meet(sh, 0, np);
    // Leaves with code 0 after publishing, so the neighbours find a complete record for a process
    // that will not answer.
    if (fault == Fault::dead) _exit(0);
    if (fault == Fault::late) usleep(300000);
    if (qvmp_iba_gatherinfo(sh->records, STRIDE) != 0) return 7;
    for (int r = 0; r < np; r++) {
        if (r == me) continue;
        const qvmp_iba_proc &P = qvmp_iba_procs[r];
        if (P.nchannels != 1 || P.live != 1 || !P.channels[0].up || w->entries[r].rdma != &qvmp_iba_procs[r]) return 8;
        // Holds the index the peer assigned to this process: on rank 0 each peer must have
        // delivered 100, not the 100 + r kept locally.
        if (mode == 2 && R[size_t(r)].ident[0] != uint32_t(100 + me)) return 9;
    }
    // Modes 1 and 2 end with the connection checks; the slot exchange needs the receive blocks
    // that were allocated for mode 0 alone.
    if (mode != 0) return 0;
    // One slot to every peer, into receive slot 0 of the block it keeps for
    // this process.
    for (int r = 0; r < np; r++) {
        if (r == me) continue;
        void *e = nullptr;
        if (qvmp_rdmaregion_get(QVMP_RDMAREGION_SLOTS, &e) != 0) return 10;
        auto *d = static_cast<qvmp_rdmaslot *>(e);
        d->kind = QVMP_RDMA_SLOT;
        d->peer = &w->entries[r];
        d->length = 64;
        d->send_offset = 0;
        d->remote_offset = 0;
        d->ncompletions = 1;
        // The fill byte identifies the sender: rank 2 sends 64 times 'C', and each receiver looks
        // for 'C' in the block it keeps for rank 2.
        std::memset(d->buf, 'A' + me, 64);
        // Both counters are raised before the send. The loop below waits for nwaiting to fall back
        // to zero, which happens through qvmp_iba_poll().
        R[size_t(r)].inflight++;
        g().nwaiting++;
        if (qvmp_iba_send_short(d) != 1) return 11;
    }
    for (int i = 0; i < 200000 && g().nwaiting > 0; i++)
        if (qvmp_iba_poll(0) < 0) return 12;
    if (g().nwaiting != 0) return 13;
    // A member's own completions say nothing about what others have sent to it. Once all have
    // passed this point, every peer's writes are complete and the blocks can be compared.
    meet(sh, 1, np);
    for (int r = 0; r < np; r++) {
        if (r == me) continue;
        const char *slot = blocks[size_t(r)]->memory;
        for (int b = 0; b < 64; b++)
            if (slot[b] != char('A' + r)) return 14;
    }
    meet(sh, 2, np);
    return 0;
}

// Gives each test a fabric name and a log directory of its own, forks the members and collects
// their exit codes. Settings are made in the parent's environment, from which the forked members
// inherit them.
class IbaRing : public ::testing::Test {
  protected:
    std::string fabric, logdir;
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Names of parameterised tests contain a slash, as in
        // "EveryPeerIsConnectedAndReachable/np2_mode0", while a shared memory name should have
        // just the leading one.
        for (char &ch : name)
            if (ch == '/') ch = '_';
        fabric = "/ibaring_" + std::to_string(getpid()) + "_" + name;
        setenv("IBAL_SI_FABRIC", fabric.c_str(), 1);
        setenv("MPI_ICLIB_IBAL", VXMPI_IBAL_PATH, 1);
        char tmpl[] = "/tmp/ibaring_XXXXXX";
        logdir = mkdtemp(tmpl);
    }
    void TearDown() override {
        shm_unlink(fabric.c_str());
        unsetenv("IBAL_SI_FABRIC");
        unsetenv("MPI_ICLIB_IBAL");
        // The remaining variables are set by single tests and cleared here, so that they do not
        // carry over into the next one.
        unsetenv("MPI_IB_PROGRESSION");
        unsetenv("IBAL_SI_CAS");
        unsetenv("IBAL_SI_PREFIX");
        std::string cmd = "rm -rf " + logdir;
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << logdir;
    }
    std::string log_of(int r) { return logdir + "/" + std::to_string(r); }
    std::string read_log(int r) {
        std::ifstream f(log_of(r));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Runs np members; returns their exit codes.
    std::vector<int> run(int np, int mode, int faulty = -1, Fault fault = Fault::none, int limit = 60) {
        auto *sh = static_cast<Shared *>(
            mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(sh, MAP_FAILED);
        std::memset(sh, 0, sizeof(Shared));
        std::vector<pid_t> pids;
        // All members are forked before the first waitpid(), because they need one another running
        // to get through the ring.
        for (int r = 0; r < np; r++) {
            const pid_t pid = fork();
            if (pid == 0) {
                if (!std::freopen(log_of(r).c_str(), "w", stderr)) _exit(90);
                qvmp_iba_ring_sync_limit = limit;
                const int code = member(sh, r, np, mode, r == faulty ? fault : Fault::none);
                // _exit() skips the stdio clean-up, so the log is flushed by hand first.
                std::fflush(stderr);
                _exit(code);
            }
            pids.push_back(pid);
        }
        std::vector<int> codes;
        for (pid_t p : pids) {
            int st = 0;
            waitpid(p, &st, 0);
            // A member killed by a signal yields 128 plus its number, so signal 11 gives 139 and
            // cannot be taken for one of member()'s own codes.
            codes.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
        }
        munmap(sh, sizeof(Shared));
        return codes;
    }
};

struct RingCase {
    int np, mode;
};
class IbaRingSizes : public IbaRing, public ::testing::WithParamInterface<RingCase> {};

TEST_P(IbaRingSizes, EveryPeerIsConnectedAndReachable) {
    const RingCase c = GetParam();
    setenv("MPI_IB_PROGRESSION", "-1", 1);
    const std::vector<int> codes = run(c.np, c.mode);
    for (int r = 0; r < c.np; r++) EXPECT_EQ(codes[size_t(r)], 0) << "rank " << r << ": " << read_log(r);
    const std::string log = read_log(0);
    // The fragments are matched letter by letter, including the spelling "getherinfo" in the last
    // one.
    for (const char *line : {"entering qvmp_iba_gatherinfo()...", "Sync the ring channel.",
                             "Ring connection all2all exchange.", "Make a barrier over the ring.",
                             "exiting qvmp_iba_getherinfo()..."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, IbaRingSizes,
                         ::testing::Values(RingCase{2, 0}, RingCase{6, 0}, RingCase{3, 1}, RingCase{6, 2}),
                         [](const ::testing::TestParamInfo<RingCase> &i) {
                             return "np" + std::to_string(i.param.np) + "_mode" + std::to_string(i.param.mode);
                         });

TEST_F(IbaRing, LateNeighbourIsWaitedFor) {
    // Rank 1 sleeps 300 ms, far less than the default limit of 60 seconds, so all three must still
    // succeed.
    const std::vector<int> codes = run(3, 0, 1, Fault::late);
    for (int r = 0; r < 3; r++) EXPECT_EQ(codes[size_t(r)], 0) << "rank " << r << ": " << read_log(r);
}

TEST_F(IbaRing, DeadNeighbourFailsStartUpInsteadOfHanging) {
    // The limit of 2 seconds keeps the test short and also appears in the expected message. Code 7
    // is member()'s result for a failed qvmp_iba_gatherinfo().
    const std::vector<int> codes = run(3, 0, 2, Fault::dead, 2);
    // Rank 1's right neighbour is rank 2, which died after publishing.
    EXPECT_EQ(codes[1], 7);
    const std::string log = read_log(1);
    EXPECT_NE(log.find("no answer from rank 2 within 2 seconds"), std::string::npos) << log;
    EXPECT_NE(log.find("iba_ring_sync() failed"), std::string::npos) << log;
}

TEST_F(IbaRing, NeighboursOnDifferentSubnetsFailWithTheHint) {
    // Sets up two adapters with one port each and a different prefix for each. Rank 1 asks for the
    // second prefix through MPI_IB_PORT_GID while rank 0 keeps the default, so both ends must
    // refuse the connection.
    setenv("IBAL_SI_CAS", "2x1", 1);
    setenv("IBAL_SI_PREFIX", "fe80000000000000,fe80000000000001", 1);
    const std::vector<int> codes = run(2, 0, 1, Fault::subnet);
    EXPECT_EQ(codes[0], 7);
    EXPECT_EQ(codes[1], 7);
    const std::string log = read_log(0);
    EXPECT_NE(log.find("The IB ports chosen for IB connection setup do not have the same subnet_prefix"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("You can get port GID using 'iba_devinfo -v'"), std::string::npos);
}

} // namespace
