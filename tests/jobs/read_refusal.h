// A kernel short of socket buffers, played through qvmp_sock_readfault for
// tests of the TCP receive side's retry in smaller blocks: every read that
// asks for more than a limit is refused with ENOBUFS; in the partial mode also
// the second smaller read after each such refusal, so that a retry in blocks
// is cut short after its first block.
#pragma once
#include "qvmp/tcp/sock.h"

#include <cerrno>

namespace read_refusal {

inline long limit = 0;
inline bool partial = false;
inline int countdown = 0;
inline long refused = 0; // reads refused so far

inline int fault(const qvmp_proc *, long asked) {
    if (asked > limit) {
        countdown = partial ? 2 : 0;
        refused++;
        return ENOBUFS;
    }
    if (countdown > 0 && --countdown == 0) {
        refused++;
        return ENOBUFS;
    }
    return 0;
}

// Refuses reads from now on (until stop).
inline void start(long above, bool cut_short) {
    limit = above;
    partial = cut_short;
    countdown = 0;
    refused = 0;
    qvmp_sock_readfault = fault;
}

inline void stop() { qvmp_sock_readfault = nullptr; }

} // namespace read_refusal
