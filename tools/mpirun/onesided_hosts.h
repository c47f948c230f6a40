// The one-sided service across hosts: a request whose target runs on another
// host leaves whole (reassembled by the origin's daemon) for that host's
// daemon over the daemons' mesh; the reply comes back the same way to the
// origin's daemon, which queues it for the origin as its own.
#pragma once
#include "mpirun.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mpirun {

struct CarriedRequest {
    uint32_t type = 0;              // fragment type 114 to 117
    int origin = -1, target = -1;   // world ranks
    uint64_t reply = 0;             // the origin's reply request
    std::vector<unsigned char> msg; // header, signature, data
};
struct CarriedReply {
    int origin = -1;
    uint64_t reply = 0;
    std::vector<unsigned char> data;
};

// Mesh frames of the one-sided service carry this bit in their length word;
// the rest of the word is the frame's length.
constexpr uint32_t MESH_ONESIDED = 0x80000000u;
constexpr uint32_t MESH_ONESIDED_MAX = (1u << 30) + 64; // a whole request and its frame

// Sends a request for a target of another host, or a reply to an origin of
// another host, to that host's daemon: false with the reason in error.
bool carry_request(uint32_t type, int origin, int target, uint64_t reply, const std::vector<unsigned char> &msg,
                   std::string &error);
bool carry_reply(int origin, uint64_t reply, const unsigned char *data, int64_t len, std::string &error);

// A one-sided frame from the daemon of another host, checked against this
// host's ranks (first, n) and the job's size before it is kept: false with
// the reason in error (the job then ends).
bool onesided_carried(const char *p, size_t n, int first, int nlocal, int world, std::string &error);

// The frames kept, oldest first: false when there is none.
bool take_carried_request(CarriedRequest &c);
bool take_carried_reply(CarriedReply &c);
// Whether frames are kept that take_carried_* have not taken.
bool carried_waiting();

} // namespace mpirun
