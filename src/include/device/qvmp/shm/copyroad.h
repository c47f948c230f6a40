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
// The defaults, as bench/copy_threshold.sh (one-way time, one-way stream,
// two-way exchange, the ranks pinned) and bench/compare.sh (osu_latency,
// osu_bw, osu_bibw, osu_alltoall) measure them with every rank on a core of
// its own.  One way, the two copies run side by side on two cores and lead
// or tie from 128 KiB, within the second-level cache and beyond it (up to
// 2.5 times the one-way time and 1.1 to 1.7 times the stream bandwidth of a
// single copy, whose every read costs a system call and the pinning of the
// sender's pages).  In an exchange of windows both cores copy whatever the
// road, and the two copies move every byte twice: single copy leads there
// from 64 KiB (up to 1.5 times the exchange bandwidth of the two copies;
// osu_bibw at 64 KiB, three rounds alternated: 18.3-22.3 against 11.0-17.9
// GB/s by two copies; below, a message crosses in one
// fragment and the two copies tie or lead).
// The sender tells such traffic by the receives from the same peer that it
// has under way: more than one (a window of them); a ping-pong, even one
// that posts its receive before it sends, has one, and keeps the two
// copies.  The receiver reads such a window in the calls that wait or test,
// not in those that start requests (qvmpshm_long.cpp), so that the two
// ranks read side by side.  At every size from there: in an exchange each
// core copies twice for every byte it sends on the two copies' road, once on
// the single copy's, and the two copies' exchange stays at the bandwidth of
// the one-way stream (1 to 4 MiB: single copy 1.15 to 1.3 times it, the
// kernel's pinning of the pages costing less than the second copy).  A
// sender that also has receives from other peers under way (an all-to-all's
// windows, a halo exchange) is in such traffic too, every rank receiving
// while it sends.  When a rank runs on every processor of the host, the
// copies of all cores meet in the host's memory system and the road that
// moves each byte once leads from 256 KiB below 2 MiB (the 8-rank
// osu_alltoall on 8 processors: 1.1 to 1.6 times faster at 256 KiB to 1 MiB;
// from 2 MiB the two copies tie or lead; at 64 KiB, whose window of one
// receive reads one block at a time, single copy lost a third: 100-107
// against 67-75 us).  With processors to spare the two
// copies tie (6 and 7 ranks on 8) or lead (4 ranks: by a tenth to a
// quarter at 512 KiB to 2 MiB).  When
// the ranks share processors the two copies cannot run side by side and
// every fragment waits for a switch of process, while the single copy is the
// receiver's alone: it leads from 128 KiB at every size.
//
// One way, the distance between the two cores moves the two copies, not the
// single copy: every line of a fragment crosses from the sender's cache to
// the receiver's, about 150 ns between near cores, 450 to 900 ns between far
// ones (a virtual machine whose processors the hypervisor moves flips
// between the two within seconds), so the two copies lead by up to two times
// near and lose by as much far.  Measured on such a machine, pinned to two
// cores, 10 rounds alternated with MPICH (medians; the host loaded):
// osu_latency 64 KiB / 1 MiB / 4 MiB: two copies 6.6 / 49.6 / 233 us (the
// rounds 2.5 to 36 us at 64 KiB), single copy forced 9.2 / 116 / 536 (8.0 to
// 10.7 at 64 KiB), MPICH 12.1 / 117 / 689; osu_bw 64 KiB / 1 MiB: two
// copies 21.1 / 16.3 GB/s, single copy 8.6 / 10.0, MPICH 8.8 / 10.4.  The
// two copies keep the lead in the medians at every size, single copy the
// narrower spread at 64 KiB only.  Choosing the road by what each achieved
// lately between the pair (the receiver timing every long message per road
// and size class, the sender taking the road that cost less and retrying the
// other one send in 16) won osu_latency at 64 to 256 KiB (9.0 against 12.7
// us at 64 KiB) but lost osu_bw by a third to a half at 64 KiB to 1 MiB
// (10.2 against 14.7 GB/s at 64 KiB, its rounds 2.5 to 18.5 GB/s at
// 512 KiB): a stream's messages queue behind each other and the costs of the
// two roads, taken at the receiver, do not compare.  So the one-way road
// stays the two copies.
#pragma once
#include "qvmp/store/envelope.h"

#include <cstdint>

namespace qvmp {

enum class shm_proto { short_slot, by_reference, fragments };

enum class copy_road { two_copies, single_copy };

// What the receiver last published for one-way traffic from this sender:
// which road's copy work moved bytes faster between the pair lately.
enum class road_advice { none, two_copies, single_copy };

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
    road_advice advice = road_advice::none; // the receiver's word for one-way traffic from us
    bool retry = false;         // this one-way send tries the road the advice does not name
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
// runs on every processor of the host: every core copies.
constexpr long ROAD_SPREAD_MIN = 262144;
constexpr long ROAD_SPREAD_MAX = 2097152;

// From this size one-way traffic between the pair (the sender has no
// receives under way from other peers) takes the road the receiver advises.
constexpr long ROAD_ADVICE_MIN = 65536;
// Such a send tries the road the advice does not name once this many ticks
// of the cycle counter (about 16 ms at 2 GHz) have passed since the last
// retry, so that the receiver measures that road again and the advice can
// turn back: the hypervisor moves the cores within seconds.  A retry costs
// a stream far more than its one message on the other road (osu_bw, 64 KiB
// to 4 MiB: a retry every 2 ms lost a third to a half of the bandwidth,
// every 16 ms nothing measurable).
constexpr uint64_t ROAD_RETRY_TICKS = uint64_t(1) << 25;

// A long send of one-way traffic between the pair: the advice decides its
// road where no earlier rule of choose_copy_road does.
constexpr bool road_advised(const copy_traffic &t) {
    return t.other_receives == 0 && t.bytes >= ROAD_ADVICE_MIN;
}

// Inline: the send roads ask it for every message past the slot, and most
// of its tests fold away where the caller knows the buffer's layout.
constexpr copy_road choose_copy_road(const copy_traffic &t) {
    if (!t.readable || !t.contiguous || t.cancellable) return copy_road::two_copies;
    if (t.user_above >= 0) return t.bytes > t.user_above ? copy_road::single_copy : copy_road::two_copies;
    if (t.shared_cores && t.bytes >= ROAD_SHARED_MIN) return copy_road::single_copy;
    if (t.peer_receives >= ROAD_EXCHANGE_RECEIVES && t.bytes >= ROAD_EXCHANGE_MIN) return copy_road::single_copy;
    if (t.full_host && t.other_receives > 0 && t.bytes >= ROAD_SPREAD_MIN && t.bytes < ROAD_SPREAD_MAX) return copy_road::single_copy;
    if (road_advised(t)) return (t.advice == road_advice::single_copy) != t.retry ? copy_road::single_copy : copy_road::two_copies;
    return copy_road::two_copies;
}

// The receiver's measure of the two roads' copy work from one sender: bytes
// per tick of the cycle counter, decaying averages (0: not measured yet).
// frag: the copy-out of a full fragment (its lines cross from the sender's
// cache, the part of the two copies that the distance between the cores
// moves); read: a single-copy read (process_vm_readv) of a long message.
struct road_meter {
    float frag = 0;
    float read = 0;
    road_advice told = road_advice::none; // what the receiver published last
};

// Weights of a new sample: a fragment's copy counts 1/8 (a message gives
// many), a read 1/4.
constexpr int ROAD_FRAG_WEIGHT = 8;
constexpr int ROAD_READ_WEIGHT = 4;
// The advice turns only when the other road copies this much faster.
constexpr float ROAD_TURN_MARGIN = 1.1f;

// A sample counts as at least half the average: a copy that the system
// interrupted (a page fault, a switch of process) moves it little, while a
// road that stays slower still pulls it down within a message or two.  A
// sample more than twice the average replaces it: nothing makes a copy
// faster than the machine moves the bytes, and the first copies into a new
// buffer (its pages faulted in one by one) would otherwise hold the average
// down for many samples.
constexpr float road_average(float avg, float sample, int weight) {
    if (!(avg > 0) || sample > 2 * avg) return sample;
    if (sample < avg / 2) sample = avg / 2;
    return avg + (sample - avg) / static_cast<float>(weight);
}

// The advice m's averages give, from what was told last: none until both
// roads have been measured.
constexpr road_advice road_advice_of(const road_meter &m) {
    if (!(m.frag > 0) || !(m.read > 0)) return road_advice::none;
    if (m.told == road_advice::single_copy)
        return m.frag > m.read * ROAD_TURN_MARGIN ? road_advice::two_copies : road_advice::single_copy;
    return m.read > m.frag * ROAD_TURN_MARGIN ? road_advice::single_copy : road_advice::two_copies;
}

// m after a sample of road's copy work at rate bytes per tick, its told
// the advice that follows.
constexpr road_meter road_step(road_meter m, copy_road road, float rate) {
    if (road == copy_road::single_copy) m.read = road_average(m.read, rate, ROAD_READ_WEIGHT);
    else m.frag = road_average(m.frag, rate, ROAD_FRAG_WEIGHT);
    m.told = road_advice_of(m);
    return m;
}

// The advice as a shared word (the receiver's line of the sender's mailbox):
// one of two marks; anything else, a fresh zero mailbox included, is none.
constexpr uint32_t ROAD_WORD_TWO = 0x52440002u;
constexpr uint32_t ROAD_WORD_ONE = 0x52440001u;
constexpr uint32_t road_word(road_advice a) {
    return a == road_advice::single_copy ? ROAD_WORD_ONE : a == road_advice::two_copies ? ROAD_WORD_TWO : 0;
}
constexpr road_advice road_advice_of_word(uint32_t w) {
    return w == ROAD_WORD_ONE ? road_advice::single_copy : w == ROAD_WORD_TWO ? road_advice::two_copies : road_advice::none;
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
