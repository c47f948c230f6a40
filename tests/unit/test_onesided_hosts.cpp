// The frames of the one-sided service between host daemons: what one daemon
// carries arrives whole at the other, and a frame that names the wrong
// ranks, kind or type, or is cut short, is refused before anything is kept.
#include "onesided_hosts.h"

#include "qvmp/onesided.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mpirun {
// The frame code reaches its host daemon through this pointer, so the test defines it and decides
// what it points at. SetUp aims it at the capturing hooks; null stands for a process with no host
// daemon, which NoHostToCarryTo relies on.
const HostHooks *host_hooks = nullptr;
}

namespace {
using namespace mpirun;

// Three hosts of two ranks each: this host runs ranks 2 and 3.
constexpr int FIRST = 2, NLOCAL = 2, WORLD = 6;

// One call of the carry hook: the rank the frame was addressed to and a copy of its bytes.
struct Sent {
    int rank;
    std::string frame;
};
// Shared by the hook and the tests. SetUp and request() empty it, so a size checked later counts
// just the frames built since then.
std::vector<Sent> sent;
// Stands in for the transport. It reports success without delivering anything; a test delivers a
// frame by handing it to onesided_carried itself.
bool capture(int rank, const std::string &frame, std::string &) {
    sent.push_back({rank, frame});
    return true;
}
const HostHooks hooks = {.output = nullptr, .poll_fds = nullptr, .service = nullptr, .forward = nullptr,
                         .finished = nullptr, .carry = capture, .spawn_carry = nullptr, .busy = nullptr};

class OnesidedHosts : public ::testing::Test {
  protected:
    void SetUp() override {
        // The queues of carried requests and replies outlive a test, so both are drained until the
        // take functions return false. An entry left over would break the checks that a queue is
        // empty.
        sent.clear();
        host_hooks = &hooks;
        CarriedRequest r;
        CarriedReply p;
        while (take_carried_request(r)) {}
        while (take_carried_reply(p)) {}
    }
    void TearDown() override { host_hooks = nullptr; }
    // A request frame as the daemon of the origin's host builds it.
    static std::string request(uint32_t type, int origin, int target, size_t msglen) {
        std::vector<unsigned char> msg(msglen);
        for (size_t i = 0; i < msglen; i++) msg[i] = static_cast<unsigned char>(i * 7);
        std::string error;
        // EXPECT is used because a gtest ASSERT cannot return from a function with a result. The
        // reply value is wider than 32 bits.
        EXPECT_TRUE(carry_request(type, origin, target, 0x1234567890ull, msg, error)) << error;
        EXPECT_FALSE(sent.empty());
        std::string f = sent.back().frame;
        sent.clear();
        return f;
    }
};

// Each frame makes a round trip in one process: the carry call builds it, the hook captures it,
// onesided_carried parses it as the receiving daemon, and a take call returns the queued result.
TEST_F(OnesidedHosts, RequestAndReplyArriveWhole) {
    // Rank 0 (first host) asks rank 3 (this host): carried to rank 3's host.
    std::vector<unsigned char> msg(qvmp::os::MH_SIZE + 40);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<unsigned char>(255 - i);
    std::string error;
    ASSERT_TRUE(carry_request(117, 0, 3, 77, msg, error)) << error;
    ASSERT_EQ(sent.size(), 1u);
    // A request is routed by its target, while the replies below are routed by the origin that
    // waits for them.
    EXPECT_EQ(sent[0].rank, 3);
    ASSERT_TRUE(onesided_carried(sent[0].frame.data(), sent[0].frame.size(), FIRST, NLOCAL, WORLD, error)) << error;
    CarriedRequest c;
    ASSERT_TRUE(take_carried_request(c));
    EXPECT_EQ(c.type, 117u);
    EXPECT_EQ(c.origin, 0);
    EXPECT_EQ(c.target, 3);
    EXPECT_EQ(c.reply, 77u);
    EXPECT_EQ(c.msg, msg);
    // One frame queues one request, so a second take finds nothing.
    EXPECT_FALSE(take_carried_request(c));

    // The reply of a get for rank 2 of this host, and an empty one.
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    sent.clear();
    ASSERT_TRUE(carry_reply(2, 99, data, 5, error));
    // An empty reply may come with a null pointer, and still has to arrive as an entry of its own.
    ASSERT_TRUE(carry_reply(3, 100, nullptr, 0, error));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].rank, 2);
    for (const Sent &s : sent)
        ASSERT_TRUE(onesided_carried(s.frame.data(), s.frame.size(), FIRST, NLOCAL, WORLD, error)) << error;
    CarriedReply p;
    ASSERT_TRUE(take_carried_reply(p));
    EXPECT_EQ(p.origin, 2);
    EXPECT_EQ(p.reply, 99u);
    EXPECT_EQ(p.data, std::vector<unsigned char>(data, data + 5));
    ASSERT_TRUE(take_carried_reply(p));
    EXPECT_EQ(p.origin, 3);
    EXPECT_TRUE(p.data.empty());
    EXPECT_FALSE(take_carried_reply(p));
}

TEST_F(OnesidedHosts, BadFramesAreRefused) {
    // Valid for this host: origin 4 lies outside ranks 2 and 3, target 2 inside. The bad frames
    // vary from this pattern.
    const std::string good = request(116, 4, 2, qvmp::os::MH_SIZE + 16);
    std::string reply;
    {
        std::string error;
        // Rank 5 is in the job but not on this host, so the reply is well formed and still refused
        // on arrival.
        ASSERT_TRUE(carry_reply(5, 1, nullptr, 0, error));
        reply = sent.back().frame;
    }
    struct Case {
        const char *name;
        std::string frame;
        const char *why;
    };
    std::string bad_kind = good;
    // The kind is the first byte of a frame.
    bad_kind[0] = 9;
    std::string neg_target = request(116, 4, 2, qvmp::os::MH_SIZE);
    const int32_t minus = -1;
    // The target occupies bytes 12 to 15, so this turns rank 2 into -1 and leaves the rest valid.
    neg_target.replace(12, 4, reinterpret_cast<const char *>(&minus), 4);
    const Case cases[] = {
        {"empty", std::string(), "too short"},
        {"unknown kind", bad_kind, "unknown kind"},
        {"unknown type", request(113, 4, 2, qvmp::os::MH_SIZE), "unknown request type"},
        {"type past the last", request(118, 4, 2, qvmp::os::MH_SIZE), "unknown request type"},
        {"shorter than a header", request(117, 4, 2, qvmp::os::MH_SIZE - 1), "shorter than its header"},
        {"target of another host", request(117, 4, 5, qvmp::os::MH_SIZE), "target is not a rank of this host"},
        {"target past the job", request(117, 4, WORLD, qvmp::os::MH_SIZE), "target is not a rank of this host"},
        {"negative target", neg_target, "target is not a rank of this host"},
        {"origin of this host", request(117, 3, 2, qvmp::os::MH_SIZE), "origin is not a rank of another host"},
        {"origin past the job", request(117, WORLD + 1, 2, qvmp::os::MH_SIZE), "origin is not a rank of another host"},
        {"reply to another host", reply, "origin is not a rank of this host"},
        {"reply cut short", reply.substr(0, 15), "shorter than its header"},
    };
    // The reason is compared as well as the result, so a frame refused by some other check than
    // the intended one fails its row.
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(onesided_carried(c.frame.data(), c.frame.size(), FIRST, NLOCAL, WORLD, error)) << c.name;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
    }
    // A refusal must leave no partial entry behind, so both queues are still empty after all the
    // rows.
    CarriedRequest r;
    CarriedReply p;
    EXPECT_FALSE(take_carried_request(r));
    EXPECT_FALSE(take_carried_reply(p));
}

TEST_F(OnesidedHosts, NoHostToCarryTo) {
    host_hooks = nullptr;
    std::string error;
    // With no hooks the reply cannot be handed on, and the caller gets false with a reason.
    EXPECT_FALSE(carry_reply(0, 1, nullptr, 0, error));
    EXPECT_NE(error.find("runs on no host"), std::string::npos) << error;
}

} // namespace
