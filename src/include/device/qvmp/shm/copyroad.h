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
// its own.  One way, the two copies run side by side on two cores and,
// where a copy between the two cores is fast, lead or tie from 128 KiB,
// within the second-level cache and beyond it (up to 2.5 times the one-way
// time and 1.1 to 1.7 times the stream bandwidth of a single copy, whose
// every read costs a system call and the pinning of the sender's pages);
// where it is slow they lose more than that, and one way the receiver reads
// from 64 KiB (ROAD_ONEWAY_MIN, below).  In an exchange of windows both cores copy whatever the
// road, and the two copies move every byte twice: single copy leads there
// from 64 KiB (up to 1.5 times the exchange bandwidth of the two copies;
// osu_bibw at 64 KiB, three rounds alternated: 18.3-22.3 against 11.0-17.9
// GB/s by two copies; below, a message crosses in one
// fragment and the two copies tie or lead).
// The sender tells such traffic by the receives from the same peer that it
// has under way: more than one (a window of them); a ping-pong, even one
// that posts its receive before it sends, has one, and takes the one-way
// road.  The receiver reads such a window in the calls that wait or test,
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
// two roads, taken at the receiver, do not compare.  Nor did a signal of
// the copy work alone: the receiver timing its copy-out of each full
// fragment and each process_vm_readv of a long message (bytes per tick of
// the cycle counter, a decaying average per sender and road), publishing
// the faster road in the sender's mailbox, the sender retrying the other
// road now and then.  Near, the copy-out ran at 12 bytes a tick (25 GB/s)
// against 5 to 6 for the reads, and osu_bw followed (18 to 20 GB/s by two
// copies, 11 to 17 by single copy forced, at 64 and 128 KiB).  The first copies into a new buffer ran 50 to 100 times slower
// (its pages faulted in), and a send on the other road cost a stream far
// more than its own message: a retry every 2 ms lost osu_bw a third to a
// half at 64 KiB to 1 MiB, one every 16 ms nothing measurable.  Timed
// alone (bench/roadswitch, windows of 64 sends of 128 KiB, cores 2 and 3,
// 2026-12-17), a single-copy read inside a two-copies stream took 40 to 90
// us in process_vm_readv, on the processor throughout (no sleep, no switch
// of process, no fault in user space), against 9 us for each read of a run
// of them, and a process's first read 440 to 960 us: the kernel's hold on
// the sender's pages, not a wait nor the order of the two roads, is what a
// switch costs (a window sent by single copy inside the stream, 40 to 260
// us more than one of a single-copy stream).  With the
// host loaded (26 to 31), 10 rounds alternated, osu_bw at 64 KiB to 4 MiB
// lost 1.02 to 1.52 times against the two copies alone, its spread 2.0 to
// 7.4 against the better peer's 1.5 to 2.8; osu_latency and osu_bibw
// within the rounds' noise.  So no choice by measured rates.
//
// The one-way road is chosen by its worst case over the host's states
// instead, the medians of osu_bw and osu_latency at 64 KiB to 4 MiB
// against the better of MPICH and Open MPI, two ranks pinned to two cores.
// Where a copy between the two cores is slow (2026-12-18 before 07:00 UTC,
// cores 6 and 7, quiet, a
// library-free stream between them at 5 to 6 GB/s, a cache line 205 to 266
// ns), the two copies moved 4.6 to 6.3 GB/s and took 13.9 to 15.0 us at 64
// KiB, against the peers' 11.0 to 14.9 GB/s and 5.1 to 7.0 us: 2.2 to 2.4
// times the peers' cost at 64 KiB, 1.15 to 1.4 at 1 to 4 MiB.  Single copy
// forced in the same minutes: 13.8 to 15.9 GB/s and 5.1 to 5.7 us at 64
// KiB, 7.0 to 7.2 GB/s at 1 MiB, 7.7 to 8.0 at 4 MiB, level with the peers
// or ahead.  Where the copy is fast (07:23 to 07:42 UTC, the same cores, 24
// rounds alternated, the library-free stream at 15 to 27 GB/s in most
// rounds, the host's load 43 to 53 from work on cores 0 to 5), the two
// copies led by about two times (at 64 KiB osu_bw 18.0 against 10.2 GB/s by
// single copy and MPICH's 9.6, osu_latency 6.2 against 9.0 and Open MPI's
// 8.8 us), and single copy cost 0.94 to 1.11 times the better peer's at 64
// KiB to 4 MiB (1.11: osu_bw at 256 KiB, from one run of three; the
// README's table).  Single copy
// reads the sender's buffer from the receiver's core, so the distance
// between the cores hardly moves it; the two copies move every byte through
// both cores' caches and follow the host.  So one way from 64 KiB the
// receiver reads: a tenth over the better peer at worst in either state,
// where the two copies lose more than two times in one of them.
// Below, single copy's system call and pinning cost more than the copy
// (16 and 32 KiB: osu_bw 4.1 and 6.3 GB/s by single copy, against 16.3 and
// 17.2 by two copies in the fast state and, at the slow state's stream
// rate, 5 to 6 in the other; the peers moved 3.8 and 6.2): the message
// crosses in one or two fragments.  Not where the ranks share processors (below 128 KiB two
// copies lead there whatever the distance), nor for a sender with receives
// from other peers under way, whose roads the rules below keep.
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
