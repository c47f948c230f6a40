// The protocol of a point-to-point message to a process of this host, and
// the copy road of a long one.
//
// choose_shm_proto is the pure choice of the protocol: a message that fits
// one mailbox slot under the short limit travels inline in the slot (short);
// a longer one goes by reference (the receiver reads the sender's buffer) or
// in fragments, as its copy road says.  qvmp_shmsend asks it when a send
// starts and records a long send's protocol in the request, since the copy
// road may change for the peer while the send is under way; a short send is
// told by its length alone at every step, the test qvmp_isend_short makes
// too (shm_fits_slot).
//
// The copy road of a long message:
// two copies through the shared-memory fragments (the sender copies in, the
// receiver copies out, pipelined fragment by fragment), or one, the receiver
// reading the sender's buffer with process_vm_readv.
//
// choose_copy_road is a pure function of the message and of what the sender
// knows; qvmp_shmsend fills a copy_traffic when a long send starts and acts
// on the road it returns.  MPI_2BCOPY (single copy off) and MPI_P2PCNTL
// (single copy above the given size) decide for the whole job; the start-up
// probe turns single copy off when the kernel refuses the reads, and a read
// refused later turns it off for that peer (the message then goes in
// fragments after a rendezvous).
//
// The defaults (the constants below; the measurements behind them are in
// bench/README.md, "The copy road"), ranks on cores of their own unless said:
// - one way, single copy from ROAD_ONEWAY_MIN: the two copies move every byte
//   through both cores' caches and follow the cost of a copy between them,
//   which moves with the host (twice ahead, or over twice the peer
//   libraries' cost); single copy reads from the receiver's core and hardly
//   moves, so its worst case is the better one.  Below, its system call and
//   page pinning cost more than a copy through one or two fragments;
// - an exchange of windows, from ROAD_EXCHANGE_MIN: both cores copy whatever
//   the road, the two copies twice per byte (the receiver reads such a window
//   in the calls that wait or test, so that both ranks read side by side);
// - receives from other peers under way with a rank on every processor,
//   between ROAD_SPREAD_MIN and ROAD_SPREAD_MAX: the copies of all cores meet
//   in the memory system, and moving each byte once leads;
// - ranks sharing processors, from ROAD_SHARED_MIN: the two copies cannot run
//   side by side, every fragment waiting for a switch of process.
// No choice from measured copy rates: tried three times, the cost of
// switching roads (the kernel's hold on the sender's pages) outweighed it.
#pragma once
#include "qvmp/store/envelope.h"

namespace qvmp {

enum class shm_proto { short_slot, by_reference, fragments };

enum class copy_road { two_copies, single_copy };

struct copy_traffic {
    long bytes = 0;             // the message's length
    bool readable = false;      // single copy is on and this peer has not been refused a read of us
    bool contiguous = false;    // the send buffer is one run of bytes
    bool cancellable = false;   // a message that MPI_Cancel may still take back: fragments only
    bool shared_cores = false;  // the ranks of this host share processors
    int peer_receives = 0;      // receives from the same peer under way
    int other_receives = 0;     // receives under way from other peers (any-source ones too)
    bool full_host = false;     // a rank of the job on every processor of this host
    long user_above = -1;       // MPI_P2PCNTL: single copy above this size; -1 when not set
};

// From this size single copy leads when the ranks share processors.
constexpr long ROAD_SHARED_MIN = 131072;
// From this size single copy leads in an exchange of windows between ranks
// on cores of their own, the sender having more than one receive from its
// peer under way.
constexpr long ROAD_EXCHANGE_MIN = 65536;
constexpr int ROAD_EXCHANGE_RECEIVES = 2;
// Between these sizes single copy leads when the sender also has receives
// from other peers under way (an all-to-all, a halo exchange) and a rank
// runs on every processor of the host: every core copies.  Outside them, and
// with processors to spare, such a sender keeps the two copies.
constexpr long ROAD_SPREAD_MIN = 262144;
constexpr long ROAD_SPREAD_MAX = 2097152;
// From this size single copy is the road one way, between ranks on cores of
// their own, for a sender with no receives from other peers under way: its
// worst case over the host's states is the better one.
constexpr long ROAD_ONEWAY_MIN = 65536;

// Inline: the send roads ask it for every message past the slot, and most
// of its tests fold away where the caller knows the buffer's layout.
constexpr copy_road choose_copy_road(const copy_traffic &t) {
    if (!t.readable || !t.contiguous || t.cancellable) return copy_road::two_copies;
    if (t.user_above >= 0) return t.bytes > t.user_above ? copy_road::single_copy : copy_road::two_copies;
    if (t.shared_cores && t.bytes >= ROAD_SHARED_MIN) return copy_road::single_copy;
    if (t.peer_receives >= ROAD_EXCHANGE_RECEIVES && t.bytes >= ROAD_EXCHANGE_MIN) return copy_road::single_copy;
    if (t.other_receives > 0)
        return t.full_host && t.bytes >= ROAD_SPREAD_MIN && t.bytes < ROAD_SPREAD_MAX ? copy_road::single_copy
                                                                                       : copy_road::two_copies;
    if (!t.shared_cores && t.bytes >= ROAD_ONEWAY_MIN) return copy_road::single_copy;
    return copy_road::two_copies;
}

// A message of len bytes travels inline in one mailbox slot.
constexpr bool shm_fits_slot(long len, long shortlimit) {
    return len <= shortlimit && len <= QVMP_SLOT_INLINE;
}

// The protocol of the send that t describes (t.bytes its length) under the
// short limit.
constexpr shm_proto choose_shm_proto(const copy_traffic &t, long shortlimit) {
    if (shm_fits_slot(t.bytes, shortlimit)) return shm_proto::short_slot;
    return choose_copy_road(t) == copy_road::single_copy ? shm_proto::by_reference : shm_proto::fragments;
}

} // namespace qvmp
