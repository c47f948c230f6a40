// MPI_PROC, the choice of connection methods and flags, the comparison of
// feature bits, and the world records.
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/flags.h"
#include "qvmp/state.h"
#include "qvmp/startup/proc.h"
#include "qvmp/startup/world.h"
#include "qvmp/tcp/sockutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include "param_names.h"

namespace {

// Feeds start-up routines prepared inputs and compares their return codes, stderr text and the
// globals they leave behind. The string parser runs as a parameterized suite whose fixture puts
// the environment and qvmp_myrank back after each case, while the method, peer-flag and
// feature-bit checks loop over local tables. The world tests share one process-wide list and
// counter, so their fixture resets the launch state before and after each test. Where a table row
// has no message, silence is the expected result, so stderr capture must enclose the call and
// nothing else that prints.
struct ProcCase {
    const char *value; // null: unset
    int rc;
    int segid, rank, over;
    const char *message; // expected on stderr
    int group = 0;       // the rank is to make its own process group (placement 2)
};

// The variables each case sets and the rank the parse names go back as
// they were: MPI_ROOT left set leads a later start-up to look for its
// collective algorithms under it.
class MpiProc : public ::testing::TestWithParam<ProcCase> {
  protected:
    // Runs even when an expectation in the body failed. A variable that was unset is unset again,
    // not set to an empty string, because the parser reports the two differently: "not defined"
    // against "Syntax error".
    void TearDown() override {
        for (size_t i = 0; i < std::size(kVars); i++) {
            if (saved_[i]) setenv(kVars[i], saved_[i]->c_str(), 1);
            else unsetenv(kVars[i]);
        }
        qvmp_myrank = saved_rank_;
    }

  private:
    static constexpr const char *kVars[] = {"MPI_PROC", "MPI_ROOT", "MPI_IC_ORDER"};
    // The value is copied into a string because a later setenv may invalidate the pointer from
    // getenv. An empty optional means unset, as distinct from set but empty.
    static std::optional<std::string> now(const char *name) {
        const char *v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    // Filled when the fixture is constructed, which gtest does afresh for each case before the
    // body touches the environment. The entries run parallel to kVars: a name added there needs
    // one here too, or the loop in TearDown runs past this array.
    std::optional<std::string> saved_[3] = {now(kVars[0]), now(kVars[1]), now(kVars[2])};
    int saved_rank_ = qvmp_myrank;
};

TEST_P(MpiProc, Parses) {
    const ProcCase &c = GetParam();
    if (c.value) setenv("MPI_PROC", c.value, 1);
    else unsetenv("MPI_PROC");
    // The row "-1,0,0" succeeds only with this set; NeedsMpiRoot below shows the same string being
    // refused without it.
    setenv("MPI_ROOT", "/tmp", 1);
    setenv("MPI_IC_ORDER", "tcp", 1);
    // No row expects -99, so a successful parse that forgets to store a result is noticed.
    int segid = -99, over = -99;
    testing::internal::CaptureStderr();
    int rc = qvmp_parse_mpi_proc(&segid, &over);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("MPI_PROC");
    unsetenv("MPI_IC_ORDER");
    EXPECT_EQ(rc, c.rc);
    // A failing row settles only the return code and the message; its segid, rank and over are
    // zeros that nothing compares.
    if (c.rc == 0) {
        EXPECT_EQ(segid, c.segid);
        EXPECT_EQ(qvmp_myrank, c.rank);
        EXPECT_EQ(over, c.over);
        EXPECT_EQ(qvmp_launch.fl_over, c.over);
        // A third field of 2 is not stored as such: "5,3,2" gives over 0 and own_group 1. The
        // fixture does not reset qvmp_launch, so the parser itself must write 0 for the other
        // successful rows, or the 1 from that case would linger.
        EXPECT_EQ(qvmp_launch.own_group, c.group);
    }
    if (c.message) EXPECT_NE(err.find(c.message), std::string::npos) << err;
    else EXPECT_EQ(err, "");
}

// gtest wants unique names of letters, digits and underscores, while the values hold commas,
// spaces and even null, so the index is passed along with the value and rc.
std::string case_name_MpiProc(const ::testing::TestParamInfo<ProcCase> &info) {
    const ProcCase &c = info.param;
    return param_names::name(info.index, {{"value", c.value}, {"rc", c.rc}});
}

// Numbers follow C prefixes: "0x10" is 16 and "010" is 8. A segid of -1 is the lowest accepted,
// and trailing characters, even one space, spoil the last field. An error quotes the text from the
// failing field onward, so "7,-1,0" reports "-1,0", whereas a bad first field reports the whole
// value. In "5,3" the rank itself fails, since no comma follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MpiProc,
    ::testing::Values(
        ProcCase{nullptr, -1, 0, 0, 0, "getenv failed: MPI_PROC not defined"},
        ProcCase{"5,3", -1, 0, 0, 0, "MPI_PROC=3: Rank error"},
        ProcCase{"5,3,3", -1, 0, 0, 0, "MPI_PROC=3: fl_over error"},
        ProcCase{"5,3,2", 0, 5, 3, 0, nullptr, 1},
        ProcCase{"5,3,1x", -1, 0, 0, 0, "MPI_PROC=1x: fl_over error"},
        ProcCase{"5,3,1 ", -1, 0, 0, 0, "MPI_PROC=1 : fl_over error"},
        ProcCase{"-2,0,0", -1, 0, 0, 0, "MPI_PROC=-2,0,0: Syntax error \n"},
        ProcCase{"", -1, 0, 0, 0, "MPI_PROC=: Syntax error "},
        ProcCase{"x,0,0", -1, 0, 0, 0, "MPI_PROC=x,0,0: Syntax error "},
        ProcCase{"99999999999,0,0", -1, 0, 0, 0, "Syntax error "},
        ProcCase{"4;0;0", -1, 0, 0, 0, "Syntax error "},
        ProcCase{"7,-1,0", -1, 0, 0, 0, "MPI_PROC=-1,0: Rank error"},
        ProcCase{"0x10,1,0", 0, 16, 1, 0, nullptr},
        ProcCase{"3,010,1", 0, 3, 8, 1, nullptr},
        ProcCase{"-1,0,0", 0, -1, 0, 0, nullptr}),
                         case_name_MpiProc);

TEST(MpiProcJobOfOne, NeedsMpiRoot) {
    setenv("MPI_PROC", "-1,0,0", 1);
    unsetenv("MPI_ROOT");
    testing::internal::CaptureStderr();
    int segid = 0, over = 0;
    EXPECT_EQ(qvmp_parse_mpi_proc(&segid, &over), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("MPI_ROOT is not set"), std::string::npos);
    unsetenv("MPI_PROC");
}

// --- Connection methods ---------------------------------------------------

struct MethodCase {
    const char *name;
    qvmp_method_inputs in;
    qvmp_method expect;
};

// The struct starts without an initializer, so a field added to it must be assigned here as well
// unless it has a default of its own.
qvmp_method_inputs inputs(bool self, bool shm, bool daemons, bool m5, int mine, int peer,
                          bool matching, bool lazy) {
    qvmp_method_inputs in;
    in.self = self;
    in.same_shmdomain = shm;
    in.all_daemons = daemons;
    in.method5 = m5;
    in.my_icbits = mine;
    in.peer_icbits = peer;
    in.rdma_own_matching = matching;
    in.rdma_ondemand = lazy;
    return in;
}

// The rows fix the precedence. Self or a shared domain beats everything, then daemons, then
// method5, and only then the icbits, which must be equal and nonzero: 4 and 4 give RDMA, 4 and 8
// or 0 and 0 fall back to TCP. The "own matching" row also sets on-demand, so matching wins over
// lazy.
TEST(ChooseMethod, Table) {
    const MethodCase cases[] = {
        {"self", inputs(true, false, true, true, 4, 4, false, false), QVMP_METHOD_SHM},
        {"same domain", inputs(false, true, true, false, 0, 0, false, false), QVMP_METHOD_SHM},
        {"other domain", inputs(false, false, false, false, 0, 0, false, false), QVMP_METHOD_TCP},
        {"daemons win over rdma", inputs(false, false, true, true, 4, 4, true, false), QVMP_METHOD_DAEMON},
        {"word 148", inputs(false, false, false, true, 4, 4, false, false), QVMP_METHOD_CTLNET},
        {"equal icbits", inputs(false, false, false, false, 4, 4, false, false), QVMP_METHOD_RDMA},
        {"own matching", inputs(false, false, false, false, 4, 4, true, true), QVMP_METHOD_RDMA_MATCH},
        {"on demand", inputs(false, false, false, false, 4, 4, false, true), QVMP_METHOD_RDMA_LAZY},
        {"different icbits", inputs(false, false, false, false, 4, 8, false, false), QVMP_METHOD_TCP},
        {"zero icbits", inputs(false, false, false, false, 0, 0, true, false), QVMP_METHOD_TCP},
    };
    for (const MethodCase &c : cases) EXPECT_EQ(qvmp_choose_method(c.in), c.expect) << c.name;
}

// Bit 0x1 follows an equal hostid and 0x2 needs equal locality as well; the third row shares
// locality 0 but not the host and gets neither. Bit 0x4 means the peer's hostid equals io_host.
// Bit 0x400 depends on the method: SHM, TCP, lazy RDMA and plain RDMA have it, but sendrecv takes
// it away from plain RDMA.
TEST(PeerFlags, Table) {
    qvmp_proc me{};
    me.hostid = 3;
    me.locality = 0;
    struct {
        int hostid, locality, io_host;
        qvmp_method m;
        bool sendrecv;
        uint32_t expect;
    } cases[] = {
        {3, 0, 3, QVMP_METHOD_SHM, false, 0x1 | 0x2 | 0x4 | 0x400},
        {3, 1, -1, QVMP_METHOD_TCP, false, 0x1 | 0x400},
        {4, 0, -1, QVMP_METHOD_TCP, false, 0x400},
        {4, 0, 4, QVMP_METHOD_DAEMON, false, 0x4},
        {4, 0, -1, QVMP_METHOD_CTLNET, false, 0},
        {4, 0, -1, QVMP_METHOD_RDMA, false, 0x400},
        {4, 0, -1, QVMP_METHOD_RDMA, true, 0},
        {4, 0, -1, QVMP_METHOD_RDMA_LAZY, false, 0x400},
        {4, 0, -1, QVMP_METHOD_RDMA_MATCH, false, 0},
    };
    for (const auto &c : cases) {
        qvmp_proc peer{};
        peer.hostid = c.hostid;
        peer.locality = c.locality;
        EXPECT_EQ(qvmp_peer_flags(me, peer, c.io_host, c.m, c.sendrecv), c.expect)
            << c.hostid << " " << c.m;
    }
}

// --- Feature bits -----------------------------------------------------------

struct ImageCase {
    std::vector<uint32_t> words;
    int nclients;
    int rc;
    // Not tied to failure: the row with two clients expects a message together with rc 0.
    const char *message;
    bool atomics_cleared, mtmix, t_off, c_off;
};

// Bit 0x800 must be in both words for atomics to stay: 0x840 with 0x40 clears them, 0x840 twice
// does not. The order of checks shows in that column too. A mismatch in 0x8, 0x20, 0x80, 0x100 or
// 0x200 fails with atomics untouched, while the instrumentation errors on bit 0x1 come after the
// clearing. A difference in 0x10 is no error and only sets mtmix.
TEST(ValidateImages, Table) {
    const ImageCase cases[] = {
        {{0x50, 0x50}, 1, 0, nullptr, true, false, false, false},
        {{0x50, 0x40}, 1, 0, nullptr, true, true, false, false},
        {{0x41, 0x40}, 1, -1, "MPI_INSTR: Some ranks do not have instrumentation enabled", true, false, false, false},
        {{0x48, 0x49}, 1, -1, "MPI_INSTR: Some ranks do not have instrumentation enabled", true, false, false, false},
        {{0x49, 0x49}, 1, -1, "MPI_INSTR: Diagnostics and instrumentation are not supported", true, false, false, false},
        {{0xc0, 0x40}, 1, -1, "Some ranks are not printing usr/system time via MPI_FLAGS=T", false, false, false, false},
        {{0x60, 0x40}, 1, -1, "Some ranks are not big endian", false, false, false, false},
        {{0x240, 0x40}, 1, -1, "Some ranks are not reporting protocol via MPI_FLAGS=c", false, false, false, false},
        {{0x140, 0x40}, 1, -1, "Some ranks not specifying language interoperability via MPI_FLAGS=i", false, false, false, false},
        {{0x48, 0x40}, 1, -1, "Some ranks are not diagnostic", false, false, false, false},
        {{0x840, 0x40}, 1, 0, nullptr, true, false, false, false},
        {{0x840, 0x840}, 1, 0, nullptr, false, false, false, false},
        {{0x2c0, 0x2c0}, 2, 0, "IMPI mode does not allow printing of protocol via MPI_FLAGS=c", true, false, true, true},
        {{}, 1, 0, nullptr, false, false, false, false},
    };
    for (const ImageCase &c : cases) {
        qvmp_image_verdict v;
        testing::internal::CaptureStderr();
        // In the empty row data() may be null and the count is 0, so the callee must not read a
        // word.
        int rc = qvmp_validate_images_into(c.words.data(), int(c.words.size()), c.nclients, v);
        std::string err = testing::internal::GetCapturedStderr();
        const uint32_t first = c.words.empty() ? 0 : c.words[0];
        EXPECT_EQ(rc, c.rc) << std::hex << first;
        if (c.message) EXPECT_NE(err.find(c.message), std::string::npos) << err;
        else EXPECT_EQ(err, "");
        // The verdict is compared for failing rows too, so its flags need defined values even when
        // a check returns early.
        EXPECT_EQ(v.clear_rdma_atomics, c.atomics_cleared) << std::hex << first;
        EXPECT_EQ(v.set_mtmix, c.mtmix);
        EXPECT_EQ(v.cputime_off, c.t_off);
        EXPECT_EQ(v.protocol_off, c.c_off);
    }
}

// Both globals start at the opposite of the expected value, so a call that only validates would
// fail here. The words differ in 0x10, which sets mtmix, and lack 0x800, which clears atomics.
TEST(ValidateImages, AppliesTheVerdict) {
    const uint32_t words[] = {0x50, 0x40};
    qvmp_launch.rdma_atomics = 1;
    qvmp_mtmix = 0;
    EXPECT_EQ(qvmp_validate_images(words, 2), 0);
    EXPECT_EQ(qvmp_mtmix, 1);
    EXPECT_EQ(qvmp_launch.rdma_atomics, 0);
    qvmp_mtmix = 0;
}

// Bit 0x10 is the one whose disagreement between ranks sets mtmix above. Bit 0x20 is the
// big-endian mark, so this expects a little-endian host.
TEST(FeatureFlags, AlwaysAndThreadLevel) {
    uint32_t f = 0;
    qvmp_feature_flags(&f);
    EXPECT_EQ(f & 0x440u, 0x440u);
    EXPECT_EQ(bool(f & 0x10), qvmp_threadlevel == 3);
    EXPECT_EQ(f & 0x20u, 0u);
}

// --- World records ----------------------------------------------------------

class Worlds : public ::testing::Test {
  protected:
    // EmptyWorldIsFoundByKey never frees its world, yet FreeKeepsOrder counts from zero, so the
    // reset has to leave the list and the counter empty.
    void SetUp() override { qvmp_launch_reset(); }
    void TearDown() override { qvmp_launch_reset(); }
};

TEST_F(Worlds, EmptyWorldIsFoundByKey) {
    qvmp_world *w = qvmp_create_world(1, 2, 3, 4, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(qvmp_world_first(), w);
    EXPECT_EQ(qvmp_world_findproc(1, 2, 3, 4, 0, 0, 0, 0), nullptr); // no entry 0 to return
    EXPECT_EQ(qvmp_nworlds, 1);
}

// The arguments that created the world, nprocs included, serve as the key, followed by the rank
// and the pid as low and high 32-bit words. An entry whose method is still 0 matches whatever pid
// is given.
TEST_F(Worlds, FindprocMatchesUnconnectedEntriesOrThePid) {
    qvmp_world *w = qvmp_create_world(10, 20, 30, 0, 3);
    EXPECT_EQ(w->entries[2].rank, 2);
    EXPECT_EQ(w->entries[2].sock, -1);
    EXPECT_EQ(w->entries[2].nenv, -1);
    EXPECT_EQ(qvmp_world_findproc(10, 20, 30, 0, 3, 2, 999, 0), &w->entries[2]); // method 0: any pid
    w->entries[2].method = QVMP_METHOD_TCP;
    // The value needs more than 32 bits: low word 5, high word 1, which is the pair that matches
    // below. The pair 999 and 0 no longer does once a method is set.
    w->entries[2].pid = 0x100000005LL;
    EXPECT_EQ(qvmp_world_findproc(10, 20, 30, 0, 3, 2, 999, 0), nullptr);
    EXPECT_EQ(qvmp_world_findproc(10, 20, 30, 0, 3, 2, 5, 1), &w->entries[2]);
    EXPECT_EQ(qvmp_world_findproc(10, 20, 30, 0, 4, 2, 5, 1), nullptr); // nprocs differs
    EXPECT_EQ(qvmp_world_findproc(10, 20, 30, 0, 3, 3, 5, 1), nullptr); // rank outside
    EXPECT_EQ(qvmp_world_findproc(10, 20, 30, 0, 3, -1, 5, 1), nullptr);
}

// New worlds go to the tail, so the list runs in creation order. Freeing the middle one must join
// its neighbours in both directions, hence the checks on next and prev.
TEST_F(Worlds, FreeKeepsOrder) {
    qvmp_world *a = qvmp_create_world(1, 0, 0, 0, 1);
    qvmp_world *b = qvmp_create_world(2, 0, 0, 0, 1);
    qvmp_world *c = qvmp_create_world(3, 0, 0, 0, 1);
    qvmp_world_free(b);
    EXPECT_EQ(qvmp_worlds.next, a);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(c->prev, a);
    EXPECT_EQ(qvmp_nworlds, 2);
    qvmp_world_free(a);
    qvmp_world_free(c);
    EXPECT_EQ(qvmp_world_first(), nullptr);
    EXPECT_EQ(qvmp_nworlds, 0);
}

TEST_F(Worlds, DaemonEntryIsMadeOnce) {
    unsigned char host[640] = {};
    int32_t pid = 4321, tag = 7, port = 5555;
    // The block is read by byte offset, with 32-bit fields at 0, 24 and 36; memcpy fills them
    // without relying on the array's alignment.
    std::memcpy(host + 0, &pid, 4);
    std::memcpy(host + 24, &tag, 4);
    std::memcpy(host + 36, &port, 4);
    host[18] = host[19] = 0xff;
    ASSERT_EQ(qvmp_create_mpidproc_from(host), 0);
    qvmp_proc *p = qvmp_mpidproc;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rank, -1);
    EXPECT_EQ(p->refcount, -1);
    EXPECT_EQ(p->method, QVMP_METHOD_DAEMON);
    EXPECT_EQ(p->pid, 4321);
    EXPECT_EQ(p->hosttag, 7);
    EXPECT_EQ(p->port, 5555);
    EXPECT_EQ(p->features, -1);
    // With the entry already present the call still succeeds and leaves the pointer as it was.
    EXPECT_EQ(qvmp_create_mpidproc_from(host), 0);
    EXPECT_EQ(qvmp_mpidproc, p);
    QVMP_FREE(qvmp_mpidproc);
    // Must follow the free: a stale pointer would make a later call take the daemon entry as
    // already made.
    qvmp_mpidproc = nullptr;
}

// The sizes include the terminating NUL, 7 bytes each way, which is what lets the received buffers
// be compared as strings.
TEST(SockExchange, ActiveWritesFirstAndClosedPeerFails) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    qvmp_proc b{}; // the passive side; the test itself plays the active one
    b.sock = sv[1];
    b.pid = 77;
    // The passive side reads first: with the active side's block already in
    // the socket both complete in one thread.
    const char out_a[] = "from-a", out_b[] = "from-b";
    ASSERT_EQ(write(sv[0], out_a, sizeof out_a), ssize_t(sizeof out_a));
    char in_b[sizeof out_a] = {};
    EXPECT_EQ(qvmp_sock_exchange(&b, out_b, sizeof out_b, in_b, sizeof in_b), 0);
    EXPECT_STREQ(in_b, "from-a");
    char in_a[sizeof out_b] = {};
    ASSERT_EQ(read(sv[0], in_a, sizeof in_a), ssize_t(sizeof in_a));
    EXPECT_STREQ(in_a, "from-b");
    // The active side writes first, then reads the reply.
    qvmp_proc a{};
    a.sock = sv[0];
    a.flags = QVMP_PROC_ACTIVE;
    // The reply is queued before the call, so the active side's read finds it at once and does not
    // block the only thread.
    ASSERT_EQ(write(sv[1], out_b, sizeof out_b), ssize_t(sizeof out_b));
    char reply[sizeof out_b] = {};
    EXPECT_EQ(qvmp_sock_exchange(&a, out_a, sizeof out_a, reply, sizeof reply), 0);
    EXPECT_STREQ(reply, "from-b");
    ASSERT_EQ(read(sv[1], in_b, sizeof in_b), ssize_t(sizeof in_b));
    EXPECT_STREQ(in_b, "from-a");
    // The reads above have emptied both directions, so the passive side now meets end of file;
    // leftover bytes would let its read succeed.
    close(sv[0]);
    testing::internal::CaptureStderr();
    // The failure comes from the read, which the passive side does first, and the message names
    // the pid stored in b.
    EXPECT_EQ(qvmp_sock_exchange(&b, out_b, 0, in_b, sizeof in_b), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Passive side failed qvmp_readsock() to proc 77"),
              std::string::npos);
    close(sv[1]);
}

} // namespace
