// The one-sided service across hosts (see onesided_hosts.h).
//
// Frames, little-endian, inside a mesh frame whose length word carries
// MESH_ONESIDED:
//   request  u32 1, u32 type, i32 origin, i32 target, u64 reply, the request
//   reply    u32 2, i32 origin, u64 reply, the reply's data
//
// Trust: a frame comes from another host's daemon.  A request must name an
// origin of another host and a target of this one, be of a one-sided type
// and hold at least a request header; a reply must name an origin of this
// host.  What the request asks of the target is then checked by the service
// exactly as a request of this host's own ranks.
#include "onesided_hosts.h"

#include "qvmp/onesided.h"

#include <cstring>
#include <deque>

namespace mpirun {
namespace {

constexpr uint32_t KIND_REQUEST = 1, KIND_REPLY = 2;
constexpr size_t REQUEST_HEAD = 24, REPLY_HEAD = 16;

std::deque<CarriedRequest> requests;
std::deque<CarriedReply> replies;

void put_u32(std::string &b, uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); }
void put_u64(std::string &b, uint64_t v) { b.append(reinterpret_cast<const char *>(&v), 8); }
uint32_t get_u32(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t get_u64(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

bool send(int rank, const std::string &frame, std::string &error) {
    if (!host_hooks || !host_hooks->carry) {
        error = "a one-sided request names rank " + std::to_string(rank) + ", which runs on no host of this daemon";
        return false;
    }
    if (frame.size() > MESH_ONESIDED_MAX) {
        error = "a one-sided request of " + std::to_string(frame.size()) + " bytes is too long to carry";
        return false;
    }
    return host_hooks->carry(rank, frame, error);
}

} // namespace

bool carry_request(uint32_t type, int origin, int target, uint64_t reply, const std::vector<unsigned char> &msg,
                   std::string &error) {
    std::string f;
    f.reserve(REQUEST_HEAD + msg.size());
    put_u32(f, KIND_REQUEST);
    put_u32(f, type);
    put_u32(f, uint32_t(origin));
    put_u32(f, uint32_t(target));
    put_u64(f, reply);
    f.append(reinterpret_cast<const char *>(msg.data()), msg.size());
    return send(target, f, error);
}

bool carry_reply(int origin, uint64_t reply, const unsigned char *data, int64_t len, std::string &error) {
    std::string f;
    f.reserve(REPLY_HEAD + size_t(len));
    put_u32(f, KIND_REPLY);
    put_u32(f, uint32_t(origin));
    put_u64(f, reply);
    if (len > 0) f.append(reinterpret_cast<const char *>(data), size_t(len));
    return send(origin, f, error);
}

bool onesided_carried(const char *p, size_t n, int first, int nlocal, int world, std::string &error) {
    auto local = [&](int r) { return r >= first && r - first < nlocal; };
    auto refuse = [&](const char *why) {
        error = std::string("another host's daemon carried a one-sided frame that was refused: ") + why;
        return false;
    };
    if (n < 4) return refuse("too short");
    const uint32_t kind = get_u32(p);
    if (kind == KIND_REQUEST) {
        if (n < REQUEST_HEAD + qvmp::os::MH_SIZE) return refuse("a request shorter than its header");
        CarriedRequest c;
        c.type = get_u32(p + 4);
        c.origin = int32_t(get_u32(p + 8));
        c.target = int32_t(get_u32(p + 12));
        c.reply = get_u64(p + 16);
        if (c.type < 114 || c.type > 117) return refuse("unknown request type");
        if (c.origin < 0 || c.origin >= world || local(c.origin)) return refuse("the origin is not a rank of another host");
        if (c.target < 0 || c.target >= world || !local(c.target)) return refuse("the target is not a rank of this host");
        c.msg.assign(reinterpret_cast<const unsigned char *>(p) + REQUEST_HEAD,
                     reinterpret_cast<const unsigned char *>(p) + n);
        requests.push_back(std::move(c));
        return true;
    }
    if (kind == KIND_REPLY) {
        if (n < REPLY_HEAD) return refuse("a reply shorter than its header");
        CarriedReply c;
        c.origin = int32_t(get_u32(p + 4));
        c.reply = get_u64(p + 8);
        if (c.origin < 0 || c.origin >= world || !local(c.origin)) return refuse("the origin is not a rank of this host");
        c.data.assign(reinterpret_cast<const unsigned char *>(p) + REPLY_HEAD,
                      reinterpret_cast<const unsigned char *>(p) + n);
        replies.push_back(std::move(c));
        return true;
    }
    return refuse("unknown kind");
}

bool take_carried_request(CarriedRequest &c) {
    if (requests.empty()) return false;
    c = std::move(requests.front());
    requests.pop_front();
    return true;
}

bool carried_waiting() { return !requests.empty() || !replies.empty(); }

bool take_carried_reply(CarriedReply &c) {
    if (replies.empty()) return false;
    c = std::move(replies.front());
    replies.pop_front();
    return true;
}

} // namespace mpirun
