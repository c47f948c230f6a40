// The stand-in MX library between processes: endpoints and connection,
// matching by bits and masks with wildcards, the order of arrival, eager and
// long payloads, truncation, synchronous sends, cancel, iprobe, and records
// from a faulty peer (bad length or identity) refused.  Every party is a
// forked child that loads the library itself; the parent only waits.
#include "qvmp/mx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using inject_fn = int(uint32_t, uint64_t, uint32_t, int32_t, uint32_t, int32_t, uint64_t, uint32_t);

// The entry points, resolved in the child that uses them.
struct Mx {
    qvmp_mx_entries e{};
    inject_fn *inject = nullptr;
    bool load() {
        // The handle is not closed, because the resolved pointers are valid only while the library
        // stays mapped.
        void *h = dlopen(VXMPI_MX_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!h) return false;
        const char *names[15] = {"mx__init_api", "mx_finalize", "mx_get_info", "mx_open_endpoint",
                                 "mx_close_endpoint", "mx_connect", "mx_get_endpoint_addr",
                                 "mx_decompose_endpoint_addr", "mx_isend", "mx_issend", "mx_irecv",
                                 "mx_test", "mx_wait", "mx_iprobe", "mx_cancel"};
        // The record is filled as a plain array of 15 pointers. The names above must therefore
        // follow the order of its fields exactly: a swapped pair would still compile and load, but
        // call the wrong function.
        void **slots = reinterpret_cast<void **>(&e);
        for (int i = 0; i < 15; i++)
            if (!(slots[i] = dlsym(h, names[i]))) return false;
        inject = reinterpret_cast<inject_fn *>(dlsym(h, "mx__si_inject"));
        return inject != nullptr;
    }
};

// Words the children share: endpoint ids and a step counter per child.
struct Board {
    // The board lies in a shared mapping made before the fork, so a store by one child is seen by
    // the others. Each party writes its identity at its own index, which must be 0 to 3.
    std::atomic<uint32_t> epid[4];
    std::atomic<uint64_t> nic[4];
    std::atomic<int> step[4];
    std::atomic<int> pid[4];
};

// A child's failure exits with the line that failed.
#define CK(cond)                                                                                                  \
    do {                                                                                                          \
        if (!(cond)) {                                                                                            \
            std::fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond);                         \
            _exit(__LINE__ % 250 + 1);                                                                            \
        }                                                                                                         \
    } while (0)

// Waits until the counter reaches v or has passed it, so steps must only grow. A peer that never
// gets there ends this child with status 250 after some 20 million yields, instead of hanging the
// test.
void wait_step(std::atomic<int> &w, int v) {
    for (int i = 0; w.load() < v; i++) {
        if (i > 20000000) _exit(250);
        sched_yield();
    }
}

// An open endpoint in a child, with its peers' addresses.
struct Party {
    Mx mx;
    mx_endpoint_t ep = nullptr;
    Board *b;
    int me;
    // Loads the library, opens an endpoint and publishes its identity for the peers. CK ends the
    // child on the first failure, so a constructed Party always has an open endpoint.
    Party(Board *board, int index, uint32_t filter = 0x1234) : b(board), me(index) {
        CK(mx.load());
        CK(mx.e.init_api(MX_API) == MX_SUCCESS);
        // The library picks the endpoint number, which is why it is read back from the address
        // below before being published.
        CK(mx.e.open_endpoint(0, MX_ANY_ENDPOINT, filter, nullptr, 0, &ep) == MX_SUCCESS);
        mx_endpoint_addr_t a;
        CK(mx.e.get_endpoint_addr(ep, &a) == MX_SUCCESS);
        uint64_t nic;
        uint32_t id;
        CK(mx.e.decompose_endpoint_addr(a, &nic, &id) == MX_SUCCESS);
        b->nic[me] = nic;
        b->epid[me] = id;
        b->pid[me] = int(getpid());
        // Stored last: a peer that sees step 1 may then read the nic, epid and pid of this party
        // as complete.
        b->step[me] = 1;
    }
    // Waits for the peer's constructor to publish, so the parties may start in any order. The
    // filter must equal the one the peer opened its endpoint with.
    mx_endpoint_addr_t connect(int peer, uint32_t filter = 0x1234) {
        wait_step(b->step[peer], 1);
        mx_endpoint_addr_t a{};
        CK(mx.e.connect(ep, b->nic[peer], b->epid[peer], filter, 0, &a) == MX_SUCCESS);
        return a;
    }
    // Starts a send and returns its request without waiting. The segment descriptor lives only for
    // the call, but the bytes at p must stay in place until the request ends, as a long payload is
    // pulled later. With sync set, the send ends only once a receive has matched it.
    mx_request_t send(mx_endpoint_addr_t to, const void *p, uint32_t n, uint64_t bits, bool sync = false) {
        mx_segment_t s{const_cast<void *>(p), n};
        mx_request_t r = nullptr;
        CK((sync ? mx.e.issend : mx.e.isend)(ep, &s, 1, to, bits, nullptr, &r) == MX_SUCCESS);
        return r;
    }
    // Posts a receive for messages that agree with bits wherever mask is set. The buffer must
    // outlive the request, and n limits what is written to it.
    mx_request_t recv(void *p, uint32_t n, uint64_t bits, uint64_t mask) {
        mx_segment_t s{p, n};
        mx_request_t r = nullptr;
        CK(mx.e.irecv(ep, &s, 1, bits, mask, nullptr, &r) == MX_SUCCESS);
        return r;
    }
    // Polls one request until it ends, whatever its status, and leaves judging the code to the
    // caller. The caller's own copy of the handle is spent afterwards and must not be tested
    // again. The count of polls is bounded, so a lost message fails the child.
    mx_status_t wait(mx_request_t r) {
        mx_status_t st{};
        uint32_t done = 0;
        for (long i = 0; !done; i++) {
            CK(mx.e.test(ep, &r, &st, &done) == MX_SUCCESS);
            CK(i < 50000000);
            if (!done) sched_yield();
        }
        return st;
    }
    void close() {
        CK(mx.e.close_endpoint(ep) == MX_SUCCESS);
        mx.e.finalize();
    }
};

class MxStandin : public ::testing::Test {
protected:
    std::string fabric;
    Board *board = nullptr;
    // The fabric's name is set before any fork, so all children of a case inherit it and meet on
    // one segment, while other test processes use their own.
    void SetUp() override {
        fabric = "/mxtest_" + std::to_string(getpid());
        setenv("MX_SI_FABRIC", fabric.c_str(), 1);
        // MAP_SHARED is what makes the children's writes visible to each other. With a private
        // mapping each would wait on its own copy.
        void *p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        board = new (p) Board{};
    }
    void TearDown() override {
        shm_unlink(fabric.c_str());
        unsetenv("MX_SI_FABRIC");
        // One case sets this to 1. Left behind, it would limit the boards of the cases after it.
        unsetenv("MX_SI_ENDPOINTS");
        munmap(board, sizeof(Board));
    }
    // Runs each function in a child of its own; every child must exit 0.
    void run(std::vector<std::function<void(Board *)>> parts) {
        std::vector<pid_t> kids;
        // All children are forked before the first wait, so the parts run side by side and can
        // wait for each other's steps. Part 0 is also the first to be reaped, which the case of
        // the dead sender relies on.
        for (auto &f : parts) {
            pid_t p = fork();
            ASSERT_GE(p, 0);
            if (p == 0) {
                // A child that hangs is killed by SIGALRM after a minute and shows up below as
                // ended by a signal.
                alarm(60);
                f(board);
                // _exit skips the exit handlers and the stdio buffers inherited from the parent,
                // which would otherwise run or be written twice.
                _exit(0);
            }
            kids.push_back(p);
        }
        for (pid_t k : kids) {
            int st = 0;
            ASSERT_EQ(waitpid(k, &st, 0), k);
            EXPECT_TRUE(WIFEXITED(st)) << "child ended by signal " << WTERMSIG(st);
            if (WIFEXITED(st)) {
                EXPECT_EQ(WEXITSTATUS(st), 0);
            }
        }
    }
};

// With every bit in the mask, a receive takes only an exact match of context, class, source and
// tag.
constexpr uint64_t ALL = ~uint64_t(0);
uint64_t bits(int src, int tag) { return qvmp::mx::match_bits(3, 0, src, tag); }

TEST_F(MxStandin, WildcardsTakeTheEarliestArrivalAndLongDataIsPulled) {
    constexpr uint32_t LONG = 300000;
    run({[](Board *b) {
             Party a(b, 0);
             mx_endpoint_addr_t to = a.connect(1);
             std::vector<char> big(LONG);
             // The bytes run 1, 8, 15 and so on, repeating only after 256, so a chunk put at a
             // slightly wrong offset is noticed.
             for (uint32_t i = 0; i < LONG; i++) big[i] = char(i * 7 + 1);
             const char s1[] = "first", s3[] = "third";
             mx_request_t r1 = a.send(to, s1, sizeof s1, bits(0, 1));
             mx_request_t r2 = a.send(to, big.data(), LONG, bits(0, 2));
             mx_request_t r3 = a.send(to, s3, sizeof s3, bits(0, 3));
             // The two short sends are waited for before the long one, though it was posted
             // between them: a pending long send must not hold them up.
             CK(a.wait(r1).code == MX_STATUS_SUCCESS);
             CK(a.wait(r3).code == MX_STATUS_SUCCESS);
             mx_status_t st = a.wait(r2); // the long send ends once the receiver pulled it
             CK(st.code == MX_STATUS_SUCCESS && st.xfer_length == LONG);
             // Each side reports step 2 and waits for the other's before closing, so neither
             // endpoint disappears while the peer still uses it.
             b->step[0] = 2;
             wait_step(b->step[1], 2);
             a.close();
         },
         [](Board *b) {
             Party c(b, 1);
             c.connect(0);
             char buf[64] = {};
             // A specific tag passes over earlier arrivals.
             mx_status_t st = c.wait(c.recv(buf, sizeof buf, bits(0, 3), ALL));
             CK(st.code == MX_STATUS_SUCCESS && std::strcmp(buf, "third") == 0);
             // Any source and any tag: the earliest arrival, then the next.
             const uint64_t any = qvmp::mx::recv_mask(-1, -1);
             // The mask clears source and tag, so only context 3 and its class decide. "third" is
             // already gone, which leaves "first" as the earliest arrival.
             st = c.wait(c.recv(buf, sizeof buf, qvmp::mx::recv_bits(3, 0, -1, -1), any));
             CK(std::strcmp(buf, "first") == 0 && qvmp::mx::tag_of(st.match_info) == 1 &&
                qvmp::mx::source_of(st.match_info) == 0);
             std::vector<char> big(LONG);
             // iprobe reports the long message's length before it is received.
             uint32_t found = 0;
             for (int i = 0; !found && i < 1000000; i++)
                 CK(c.mx.e.iprobe(c.ep, qvmp::mx::recv_bits(3, 0, -1, -1), any, &st, &found) == MX_SUCCESS);
             CK(found && st.msg_length == LONG && qvmp::mx::tag_of(st.match_info) == 2);
             // The probe left the message in the queue, so this receive still gets it. Here the
             // source is fixed and only the tag is open.
             st = c.wait(c.recv(big.data(), LONG, qvmp::mx::recv_bits(3, 0, 0, -1), qvmp::mx::recv_mask(0, -1)));
             CK(st.code == MX_STATUS_SUCCESS && st.msg_length == LONG && st.xfer_length == LONG);
             for (uint32_t i = 0; i < LONG; i++) CK(big[i] == char(i * 7 + 1));
             // Another context does not match.
             CK(c.mx.e.iprobe(c.ep, qvmp::mx::recv_bits(4, 0, -1, -1), qvmp::mx::recv_mask(-1, -1), &st, &found) ==
                MX_SUCCESS);
             CK(!found);
             b->step[1] = 2;
             wait_step(b->step[0], 2);
             c.close();
         }});
}

TEST_F(MxStandin, TruncationDeliversAPrefixAndReportsTheFullLength) {
    run({[](Board *b) {
             Party a(b, 0);
             mx_endpoint_addr_t to = a.connect(1);
             std::vector<char> big(5000), small(100);
             for (size_t i = 0; i < big.size(); i++) big[i] = char(i);
             // This pattern falls where the other rises, so a payload delivered for the wrong tag
             // would not pass.
             for (size_t i = 0; i < small.size(); i++) small[i] = char(200 - i);
             mx_request_t r1 = a.send(to, big.data(), 5000, bits(0, 1));
             mx_request_t r2 = a.send(to, small.data(), 100, bits(0, 2));
             // Truncation is the receiver's affair: the sender's status is still a success.
             CK(a.wait(r1).code == MX_STATUS_SUCCESS);
             CK(a.wait(r2).code == MX_STATUS_SUCCESS);
             b->step[0] = 2;
             wait_step(b->step[1], 2);
             a.close();
         },
         [](Board *b) {
             Party c(b, 1);
             c.connect(0);
             char buf[64];
             for (int tag = 1; tag <= 2; tag++) {
                 std::memset(buf, 0, sizeof buf);
                 mx_status_t st = c.wait(c.recv(buf, 64, bits(0, tag), ALL));
                 CK(st.code == MX_STATUS_TRUNCATED);
                 // Both messages exceed the 64-byte buffer. For tag 1 the status reads 5000 sent
                 // and 64 delivered, for tag 2 it reads 100 and 64.
                 CK(st.msg_length == (tag == 1 ? 5000u : 100u) && st.xfer_length == 64);
                 for (int i = 0; i < 64; i++) CK(buf[i] == (tag == 1 ? char(i) : char(200 - i)));
             }
             b->step[1] = 2;
             wait_step(b->step[0], 2);
             c.close();
         }});
}

TEST_F(MxStandin, SynchronousSendEndsOnlyOnceMatchedAndCancelTakesBackOnlyUnmatchedReceives) {
    run({[](Board *b) {
             Party a(b, 0);
             mx_endpoint_addr_t to = a.connect(1);
             int v = 42;
             mx_request_t s = a.send(to, &v, sizeof v, bits(0, 9), true);
             // Not matched while the receiver holds back.
             uint32_t done = 0;
             mx_status_t st;
             // The receiver posts tag 9 only after step 2, which is set further down, so no test
             // in this loop may find the send done.
             for (int i = 0; i < 2000; i++) CK(a.mx.e.test(a.ep, &s, &st, &done) == MX_SUCCESS && !done);
             uint32_t cancelled = 9;
             // A send cannot be taken back, even unmatched. The variable starts at 9 to prove that
             // the 0 was written, and the request stays live for the wait below.
             CK(a.mx.e.cancel(a.ep, &s, &cancelled) == MX_SUCCESS && cancelled == 0);
             b->step[0] = 2;
             CK(a.wait(s).code == MX_STATUS_SUCCESS);
             // Two more for the receiver's matched-then-cancel case.
             a.wait(a.send(to, &v, sizeof v, bits(0, 10)));
             a.wait(a.send(to, &v, sizeof v, bits(0, 11)));
             // Both sends have ended before step 3 is announced, so the receiver posts its two
             // receives with the messages already on their way in.
             b->step[0] = 3;
             wait_step(b->step[1], 2);
             a.close();
         },
         [](Board *b) {
             Party c(b, 1);
             c.connect(0);
             int got = 0;
             // A posted, unmatched receive is taken back.
             mx_request_t r = c.recv(&got, sizeof got, bits(0, 77), ALL);
             uint32_t cancelled = 0;
             CK(c.mx.e.cancel(c.ep, &r, &cancelled) == MX_SUCCESS && cancelled == 1);
             wait_step(b->step[0], 2);
             CK(c.wait(c.recv(&got, sizeof got, bits(0, 9), ALL)).code == MX_STATUS_SUCCESS && got == 42);
             wait_step(b->step[0], 3);
             // Matched while another request was tested: no longer cancellable.
             int x = 0, y = 0;
             mx_request_t rx = c.recv(&x, sizeof x, bits(0, 10), ALL);
             mx_request_t ry = c.recv(&y, sizeof y, bits(0, 11), ALL);
             // Tag 10 was sent before tag 11, so the progress that completes ry has matched rx as
             // well, although rx itself was not tested.
             c.wait(ry);
             CK(c.mx.e.cancel(c.ep, &rx, &cancelled) == MX_SUCCESS && cancelled == 0);
             CK(c.wait(rx).code == MX_STATUS_SUCCESS && x == 42);
             b->step[1] = 2;
             c.close();
         }});
}

TEST_F(MxStandin, RecordsWithABadLengthOrIdentityAreRefused) {
    run({[](Board *b) {
        // A single party plays both sides: it injects records into its own queue and then receives
        // them. Each receive consumes the one record just injected, so the cases do not mix.
        Party c(b, 0);
        const uint32_t self = b->epid[0];
        std::vector<char> buf(4096, 0);
        const uint64_t m = bits(1, 5);
        struct Case {
            int32_t src_ep;
            uint32_t src_gen;
            int32_t src_pid;
            uint32_t waited;
            mx_status_code_t code;
        };
        const Case cases[] = {
            {100000, 1, int32_t(getpid()), 1, MX_STATUS_ENDPOINT_CLOSED}, // endpoint out of range
            {-3, 1, int32_t(getpid()), 1, MX_STATUS_ENDPOINT_CLOSED},     // negative endpoint
            {int32_t(self), 0xdead, int32_t(getpid()), 1, MX_STATUS_ENDPOINT_CLOSED}, // stale generation
            {int32_t(self), 0, 1, 1, MX_STATUS_ENDPOINT_CLOSED},          // not the endpoint's owner
        };
        mx_endpoint_addr_t mine;
        CK(c.mx.e.get_endpoint_addr(c.ep, &mine) == MX_SUCCESS);
        // The upper half of stuff[1] carries the endpoint's generation. A src_gen of 0 in the
        // table stands for this real value, which is known only at run time.
        const uint32_t gen = uint32_t(mine.stuff[1] >> 32);
        for (const Case &k : cases) {
            const uint32_t g = k.src_gen == 0 ? gen : k.src_gen;
            // The record claims 1 GiB, far more than the 4096-byte buffer, so nothing may be
            // copied on the word of a sender whose identity does not hold.
            CK(c.mx.inject(self, m, 1u << 30, k.src_ep, g, k.src_pid, 0x1000, k.waited) == 0);
            mx_status_t st = c.wait(c.recv(buf.data(), 4096, m, ALL));
            CK(st.code == k.code && st.xfer_length == 0);
        }
        // The right owner, but a long record it would not wait for.
        CK(c.mx.inject(self, m, 1u << 30, int32_t(self), gen, int32_t(getpid()), 0x1000, 0) == 0);
        CK(c.wait(c.recv(buf.data(), 4096, m, ALL)).code == MX_STATUS_BAD_LENGTH);
        // The right owner and a bad address: the read fails, no crash.
        CK(c.mx.inject(self, m, 1u << 20, int32_t(self), gen, int32_t(getpid()), 0x10, 1) == 0);
        mx_status_t st = c.wait(c.recv(buf.data(), 4096, m, ALL));
        CK(st.code == MX_STATUS_ENDPOINT_CLOSED && st.xfer_length == 0);
        // A record short enough to travel inside is copied no further than the buffer.
        CK(c.mx.inject(self, m, 200, 77, 1, 1, 0, 0) == 0);
        // The origin named here is bogus, yet the record is accepted because its payload needs no
        // read from the sender. The receive allows 10 of the 200 bytes, and buf[10] still being 0
        // shows that the copy stopped there.
        st = c.wait(c.recv(buf.data(), 10, m, ALL));
        CK(st.code == MX_STATUS_TRUNCATED && st.xfer_length == 10 && buf[10] == 0);
        // Connection needs the right board, endpoint and filter.
        mx_endpoint_addr_t a;
        // The connection with all values right comes first. Each attempt after it changes just one
        // of them, so a refusal can be put down to that value.
        CK(c.mx.e.connect(c.ep, b->nic[0], self, 0x1234, 0, &a) == MX_SUCCESS);
        CK(c.mx.e.connect(c.ep, b->nic[0], self, 0x9999, 0, &a) == MX_CONNECTION_FAILED);
        CK(c.mx.e.connect(c.ep, b->nic[0] + 1, self, 0x1234, 0, &a) == MX_CONNECTION_FAILED);
        CK(c.mx.e.connect(c.ep, b->nic[0], 5000, 0x1234, 0, &a) == MX_CONNECTION_FAILED);
        // A forged address is refused at the send.
        a.stuff[1] ^= uint64_t(1) << 40;
        int v = 1;
        mx_segment_t s{&v, 4};
        mx_request_t r;
        // Bit 40 lies in the upper half of stuff[1], so the flip changes the generation the
        // address names. The refusal comes from the call itself, not from a later status.
        CK(c.mx.e.isend(c.ep, &s, 1, a, m, nullptr, &r) == MX_BAD_ADDR_HANDLE);
        // A receive's bits outside its mask are refused.
        CK(c.mx.e.irecv(c.ep, &s, 1, ALL, 0xff, nullptr, &r) == MX_BAD_MATCH_MASK);
        c.close();
    }});
}

TEST_F(MxStandin, OpeningMoreEndpointsThanABoardHasIsRefused) {
    // Set before run forks, so the child's library sees it. Party then takes the board's only
    // endpoint.
    setenv("MX_SI_ENDPOINTS", "1", 1);
    run({[](Board *b) {
        Party c(b, 0);
        uint32_t n = 0;
        // With one NIC, board 0 is the only valid index. Board 0 is therefore busy below, whereas
        // board 1 is unknown.
        CK(c.mx.e.get_info(nullptr, MX_NIC_COUNT, nullptr, 0, &n, 4) == MX_SUCCESS && n == 1);
        mx_endpoint_t second;
        CK(c.mx.e.open_endpoint(0, MX_ANY_ENDPOINT, 0x1234, nullptr, 0, &second) == MX_BUSY);
        CK(c.mx.e.open_endpoint(1, MX_ANY_ENDPOINT, 0x1234, nullptr, 0, &second) == MX_BOARD_UNKNOWN);
        c.close();
    }});
}

TEST_F(MxStandin, AReceiverSeesALongSendOfADeadSenderFail) {
    run({[](Board *b) {
             Party a(b, 0);
             mx_endpoint_addr_t to = a.connect(1);
             static char big[100000];
             // The request is not waited for: a send of this size ends only once the receiver has
             // pulled it, which never happens here.
             a.send(to, big, sizeof big, bits(0, 1));
             b->step[0] = 2;
             // Dies with its send still queued at the receiver.
             _exit(0);
         },
         [](Board *b) {
             Party c(b, 1);
             wait_step(b->step[0], 2);
             // The sender is gone (reaped) before the receive is posted.
             for (int i = 0; kill(pid_t(b->pid[0].load()), 0) == 0; i++) {
                 // A dead child that has not been reaped still answers kill with 0, so the loop
                 // lasts until the parent has waited for the sender. The sender must therefore
                 // stay the first part: otherwise the parent would wait for this child first and
                 // the loop would give up after about 20 seconds.
                 CK(i < 20000);
                 usleep(1000);
             }
             std::vector<char> buf(100000);
             // The payload lived in the dead process and cannot be pulled, so the receive must end
             // with an error status instead of waiting forever.
             mx_status_t st = c.wait(c.recv(buf.data(), 100000, bits(0, 1), ALL));
             CK(st.code == MX_STATUS_ENDPOINT_CLOSED && st.xfer_length == 0);
             c.close();
         }});
}

TEST_F(MxStandin, ASendTakenByAReceiverThatThenClosesEndsWell) {
    run({[](Board *b) {
             Party a(b, 0);
             mx_endpoint_addr_t to = a.connect(1);
             static char big[50000];
             int v = 5;
             // One synchronous and one long send: both depend on the receiver to finish, and so on
             // its word being kept after it closes.
             mx_request_t s1 = a.send(to, &v, sizeof v, bits(0, 1), true);
             mx_request_t s2 = a.send(to, big, sizeof big, bits(0, 2));
             // Tested only after the receiver has gone.
             wait_step(b->step[1], 2);
             CK(a.wait(s1).code == MX_STATUS_SUCCESS);
             CK(a.wait(s2).code == MX_STATUS_SUCCESS);
             a.close();
         },
         [](Board *b) {
             Party c(b, 1);
             c.connect(0);
             static char big[50000];
             int v = 0;
             CK(c.wait(c.recv(&v, sizeof v, bits(0, 1), ALL)).code == MX_STATUS_SUCCESS && v == 5);
             CK(c.wait(c.recv(big, sizeof big, bits(0, 2), ALL)).code == MX_STATUS_SUCCESS);
             // Closing before step 2 is the point of the case: in the other order the sender could
             // test its requests while this endpoint was still open.
             c.close();
             b->step[1] = 2;
         }});
}

// The encoding of an envelope into match bits.
TEST(MxMatchBits, EncodesContextClassRankAndTag) {
    // The context is doubled to leave bit 0 for the class flag, so 5 gives 10. The tag starts at
    // bit 34, so in the upper word 7 appears as 7 * 4 = 28.
    const uint64_t b = qvmp::mx::match_bits(5, 0, 3, 7);
    EXPECT_EQ(uint32_t(b), 3145738u); // rank 3 from bit 20, 10 in bits 0-19
    EXPECT_EQ(uint32_t(b >> 32), 28u);
    // Any class but the user's sets the class flag.
    EXPECT_EQ(qvmp::mx::match_bits(5, 0x1000, 3, 7) & 0xfffff, 11u);
    // Rank 5000: 904 in bits 20-31, 1 in bits 32-33.
    const uint64_t r = qvmp::mx::match_bits(0, 0, 5000, 0);
    EXPECT_EQ((r >> 20) & 0xfff, 904u);
    EXPECT_EQ((r >> 32) & 0x3, 1u);
    // Both parts of the rank are joined again: 1 * 4096 + 904 = 5000.
    EXPECT_EQ(qvmp::mx::source_of(r), 5000);
    // Fields wrap at their widths.
    EXPECT_EQ(qvmp::mx::match_bits(0x80000, 0, 0, 0) & 0xfffff, 0u);
    // The largest values must survive the round trip: a tag of 30 bits, which fills the word up to
    // bit 63, and a rank of 14 bits.
    EXPECT_EQ(qvmp::mx::tag_of(qvmp::mx::match_bits(1, 0, 2, 0x3fffffff)), 0x3fffffff);
    EXPECT_EQ(qvmp::mx::source_of(qvmp::mx::match_bits(1, 0, 16383, 9)), 16383);
}

TEST(MxMatchBits, WildcardsClearTheirFieldsOfTheMask) {
    // With both wildcards only bits 0-19 are compared, the context and its class flag.
    EXPECT_EQ(qvmp::mx::recv_mask(-1, -1), uint64_t(0xfffff));
    EXPECT_EQ(qvmp::mx::recv_mask(2, 5), ~uint64_t(0));
    // An open source clears bits 20-33, while an open tag, on the next line, keeps just the 34
    // bits below the tag.
    EXPECT_EQ(qvmp::mx::recv_mask(-1, 5), ~(uint64_t(0x3fff) << 20));
    EXPECT_EQ(qvmp::mx::recv_mask(2, -1), (uint64_t(1) << 34) - 1);
    // A wildcard receive's bits are zero in the cleared fields, so they lie
    // inside the mask; every message of its context and class agrees.
    const uint64_t rb = qvmp::mx::recv_bits(5, 0, -1, -1);
    EXPECT_EQ(rb & ~qvmp::mx::recv_mask(-1, -1), 0u);
    for (int src : {0, 7, 5000})
        for (int tag : {0, 1, 123456})
            EXPECT_EQ((qvmp::mx::match_bits(5, 0, src, tag) ^ rb) & qvmp::mx::recv_mask(-1, -1), 0u);
    // Bit 0 is still compared, so wildcards do not cross classes: 11 against 10 differs in the
    // class flag.
    EXPECT_NE((qvmp::mx::match_bits(5, 0x1000, 0, 0) ^ rb) & qvmp::mx::recv_mask(-1, -1), 0u);
}

} // namespace
