// Shared-memory mailboxes, fragments and the shared-memory transport.
//
// For every ordered pair (sender S, receiver R) of processes on one host there
// is one qvmp_mailbox in R's slice.  S writes envelopes into its fast slot or
// its ring, R reads them and writes acknowledgements back into the same
// mailbox.  No lock: every word has one writer (the acknowledgement bytes and
// the pair are handed back and forth), and publication is "write the slot, one
// publishing release store" (the fast slot's busy word, or a ring slot's own
// mark, so that R polls the line the envelope is on and never S's counts);
// the reader tests the word with an acquire load, then reads, and hands a
// slot back with a release store after reading it.
// On x86-64 release and acquire keep the order that a full fence kept here
// (no word is read after a store to another word that must be seen first),
// without the fence's cost.  All shared words are touched through the atomic helpers below.
//
// Messages longer than the short limit (1024 bytes) travel through fragments
// in the sender's slice (announced in the first envelope, or handed over at a
// rendezvous through the acknowledgement pair), or by a single-copy read of
// the sender's buffer (process_vm_readv) when a start-up probe found it works.
//
// The offsets below are shared between processes and fixed.  Threads: none
// inside; callers hold the global lock at level 3.
#pragma once
#include "qvmp/bytecopy.h"
#include "qvmp/store/envelope.h"
#include "qvmp/req/req.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

// Acknowledgement bytes.  A free slot is 0, so that a mailbox fresh from a
// new segment (which reads as zeros) needs no start-up writes.
constexpr uint8_t ACK_FREE = 0;
constexpr uint8_t ACK_WAITING = 3;
constexpr uint8_t ACK_DONE = 1;
// The receiver could not read a by-reference message: the sender hands the
// data over in fragments instead (a rendezvous through the pair follows).
constexpr uint8_t ACK_REFUSED = 2;
constexpr int QVMP_NACKSLOTS = 256;

// A mailbox of all zeros is an empty one: rings, fast slot, pair and
// acknowledgement slots all free.  Nothing is written into it at start-up
// (the segments are new files, zero until written), so a mailbox's pages are
// touched only when the pair first uses it; the ring's length is the
// receiver's slot count, known to both sides from the control segment.
//
// The words are grouped by writer on 64-byte cache lines of their own (the
// head is 64-byte aligned: the slices are page-aligned and a mailbox is a
// multiple of 64 bytes): the sender's line, the receiver's line, then the
// words both sides write (a hand-over).  A line written by one side and
// polled by the other moves only when that side writes it, never because the
// poller wrote a neighbouring word.
struct qvmp_mailbox {
    // Line 0, written by S.
    uint32_t windex;           // 0: S, ring slot filled next
    uint32_t posted;           // 4: S, envelopes posted in the ring (S's own count)
    uint32_t ackcursor;        // 8: S, acknowledgement slot tried next
    uint32_t ackinuse;         // 12: S, acknowledgement slots in use
    uint32_t reserved_s;       // 16
    uint32_t rdv_off[7];       // 20: S, rendezvous fragment offsets
    uint32_t reserved0[4];     // 48
    // Line 1, written by R.
    uint32_t rindex;           // 64: R, ring slot consumed next
    uint32_t consumed;         // 68: R, envelopes consumed from the ring
    uint32_t reserved1[14];    // 72
    // Line 2, written by both.
    uint32_t fastbusy;         // 128: S sets 1, R sets 0
    uint32_t rdv_nfrags;       // 132: S sets, R clears: rendezvous fragment count
    uint64_t ackpair;          // 136: R sets, S clears: request handle (low, high words)
    uint32_t sleeping;         // 144: in the first mailbox of a slice only: its owner
                               // parks (1, set by the owner, cleared by a waker)
    uint32_t cancels;          // 148: in the first mailbox of a slice only: a peer
                               // posted a request to cancel a send into one of the
                               // slice's inboxes (1, set by the peer, cleared by the
                               // owner, which then serves it: qvmp::shm::serve_cancels)
    uint32_t reserved2[10];    // 152
    qvmp_slotimage fast;       // 192: fast slot, written by S
    uint8_t ackslots[QVMP_NACKSLOTS]; // 1344: S sets waiting and free, R sets done
    // ring slots from 1600
};
static_assert(offsetof(qvmp_mailbox, posted) == 4);
static_assert(offsetof(qvmp_mailbox, rdv_off) == 20);
static_assert(offsetof(qvmp_mailbox, rindex) == 64);
static_assert(offsetof(qvmp_mailbox, fastbusy) == 128);
static_assert(offsetof(qvmp_mailbox, ackpair) == 136);
static_assert(offsetof(qvmp_mailbox, sleeping) == 144);
static_assert(offsetof(qvmp_mailbox, cancels) == 148);
static_assert(offsetof(qvmp_mailbox, fast) == 192);
static_assert(offsetof(qvmp_mailbox, ackslots) == 1344);
static_assert(sizeof(qvmp_mailbox) == 1600);

constexpr size_t QVMP_SLOT_BYTES = sizeof(qvmp_slotimage);
// Bytes of one mailbox with n ring slots.
constexpr size_t qvmp_mailbox_bytes(int n) {
    return sizeof(qvmp_mailbox) + QVMP_SLOT_BYTES * static_cast<size_t>(n);
}
// Bytes of a mailbox from its start: through its fast slot (the lines every
// use touches; the acknowledgement slots follow), through the first line of
// ring slot i (its mark, all that a receiver reads of a slot not yet
// published), through the whole of ring slot i.
constexpr size_t QVMP_MAILBOX_THROUGH_FAST = offsetof(qvmp_mailbox, ackslots);
constexpr size_t qvmp_mailbox_mark(uint32_t i) {
    return sizeof(qvmp_mailbox) + QVMP_SLOT_BYTES * static_cast<size_t>(i) + 64;
}
constexpr size_t qvmp_mailbox_through(uint32_t i) {
    return sizeof(qvmp_mailbox) + QVMP_SLOT_BYTES * (static_cast<size_t>(i) + 1);
}
// (a + b) mod n, the ring index b slots after a in a ring of n: a subtraction
// where the words are in range (they are, unless a peer wrote garbage into
// the mailbox), the division only otherwise, so the result is always below n.
inline uint32_t qvmp_ring_add(uint32_t a, uint32_t b, uint32_t n) {
    if (a < n && b <= n) {
        uint32_t s = a + b;
        return s >= n ? s - n : s;
    }
    return (a + b) % n;
}
inline qvmp_slotimage *qvmp_mbox_ring(qvmp_mailbox *mb, uint32_t i) {
    return reinterpret_cast<qvmp_slotimage *>(reinterpret_cast<char *>(mb) + sizeof(qvmp_mailbox) +
                                              QVMP_SLOT_BYTES * i);
}

// A fragment in the sender's slice; its payload follows the 64-byte header.
// The header holds only the word both sides write.
struct qvmp_shmfrag {
    uint32_t state;            // 0 empty, 1 full, 2 window posted, 3 write under way
    unsigned char reserved[60];
};
static_assert(sizeof(qvmp_shmfrag) == 64);

// The sender's link of one of its fragments in the free list or a peer's
// list, or a list's head.  The links are kept in the sender's own memory, one
// per fragment in fragment order: taking and giving back a fragment then
// writes no line that the receiver reads (a link in the shared header would
// pull the neighbouring fragments' headers over for every message).
struct qvmp_fraglink {
    qvmp_fraglink *prev;
    qvmp_fraglink *next;
    long count;                // list heads: members
};
constexpr int QVMP_FRAG_HEADER = 64;
constexpr int QVMP_FRAG_RESERVE = 7;

// Shared words.
namespace qvmp::shw {
inline uint32_t load(const uint32_t &w) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(w)).load(std::memory_order_acquire);
}
inline void store(uint32_t &w, uint32_t v) {
    std::atomic_ref<uint32_t>(w).store(v, std::memory_order_release);
}
inline uint64_t load64(const uint64_t &w) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(w)).load(std::memory_order_acquire);
}
inline void store64(uint64_t &w, uint64_t v) {
    std::atomic_ref<uint64_t>(w).store(v, std::memory_order_release);
}
inline uint8_t load8(const uint8_t &w) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(w)).load(std::memory_order_acquire);
}
inline void store8(uint8_t &w, uint8_t v) {
    std::atomic_ref<uint8_t>(w).store(v, std::memory_order_release);
}
inline void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
} // namespace qvmp::shw

// Ring entries are numbered 1, 2, ... in posting order (the sender's posted
// count with the entry); the sender stores the number into the slot's mark
// last, with a release store.  A receiver that has taken `taken` entries in
// all finds the next one published when the mark of the slot at its read
// index is taken + 1.  A mark left from the ring's previous lap is a ring's
// length less, and a garbage one is only compared, never used.
inline bool qvmp_ring_published(const qvmp_slotimage *s, uint32_t taken) {
    return qvmp::shw::load(s->env_mark) == taken + 1;
}
// Copies the n bytes of a short message at src into slot s, the bytes past
// the slot's first line first.  Callers write the header after it and
// publish last: the first line, which the receiver polls, is then written in
// one burst.  Were it written before a later line, its stores would wait on
// that line's transfer, the polling receiver would take the line back in
// between, and the publication would cost the sender a second transfer of
// it (a message past 32 bytes then moved at about half the rate).
inline void qvmp_slot_put(qvmp_slotimage *s, const void *src, size_t n) {
    constexpr size_t first = 64 - offsetof(qvmp_slotimage, env_inline);
    static_assert(first == 32);
    const auto *b = static_cast<const unsigned char *>(src);
    if (n <= first) {
        qvmp::copy_short(s->env_inline, b, n);
        return;
    }
    qvmp::copy_short(s->env_inline + first, b + first, n - first);
    // The compiler keeps the stores in this order (x86-64 commits them so).
    std::atomic_signal_fence(std::memory_order_seq_cst);
    qvmp::bytecopy_detail::move<first>(s->env_inline, b);
}

// Asks for the lines of published slot s's inline data past its first line
// (a message of len bytes, as the slot says; nothing when it does not travel
// inline), so that they come over while the reader matches the envelope
// instead of in the copy that follows.
inline void qvmp_slot_prefetch(const qvmp_slotimage *s, long len) {
    if (len <= 0 || len > QVMP_SLOT_INLINE) return;
    const char *end = reinterpret_cast<const char *>(s->env_inline) + len;
    for (const char *l = reinterpret_cast<const char *>(s) + 64; l < end; l += 64) __builtin_prefetch(l);
}

// Process-wide transport settings (set by the device start-up).
struct qvmp_shm_settings {
    long shortlimit = 1024;   // messages of at most this many bytes travel inline
    int p2p = 0;              // single copy on
    long p2p_threshold = -1;  // single copy for contiguous messages above this
    // The size above which a point-to-point send goes by reference when
    // MPI_P2PCNTL sets it; -1: the copy road chooser (qvmp/shm/copyroad.h)
    // decides per send from the traffic.
    long p2p_sendmin = -1;
    int shared_cores = 0;     // the ranks of this host share processors
    int full_host = 0;        // a rank of the job on every processor of this host
    int fragnum = 7;          // most fragments one message announces
};
extern qvmp_shm_settings qvmp_shmset;

extern "C" {
// Places and initialises the mailboxes of every shared-memory peer (the
// process table and the slices must be known).  Returns 0.
int qvmp_init_shm_mailboxes(void);
int qvmp_shmsend(qvmp_req *r, int push);
// At the end of MPI_Finalize, once nothing can receive any more: completes
// this process's sends to itself that still wait for their receive (a long
// or synchronous message, whose envelope waits in the store).  Their
// messages stay in the store and are reported as left over with their
// communicators.  Returns how many there were.
int qvmp_shm_end_self_sends(void);
// MPI_Isend's road for a contiguous message to a shared-memory peer (not
// itself) that fits a slot, or one fragment when it goes in fragments
// (shm::onefrag_road).  With no send of its own to the peer ahead, room in
// the mailbox (and a free fragment), the message is written and published
// at once, and the request
// (*rp) is a pooled record already complete, never put on the engine's
// lists; it holds all a started send holds (its cancel asks the receiver, as
// for any send delivered eagerly).  Otherwise the record is started on the
// engine's lists as qvmp_reqstart would.  The arguments have passed the
// entry's checks and dest is a rank of comm or MPI_PROC_NULL.  -1 when the
// road does not apply (nothing done; a peer that has gone among those
// cases), else the call's result.
int qvmp_isend_short(const void *buf, long count, qvmp_dtype *d, int dest, int tag,
                     qvmp_comm *comm, qvmp_req **rp);
int qvmp_shmrecv(qvmp_proc *p);
int qvmp_recvenv(qvmp_req *r, qvmp_slotimage *e, int fromstore);
int qvmp_recvreq(qvmp_req *r);

// Fragments (after the fragment area is known).
void qvmp_initfreelist(void);
void qvmp_freelist_free(void);
int qvmp_freelist_count(void);
void qvmp_frag_release(qvmp_req *r);
int qvmp_send_multi(qvmp_req *r, qvmp_proc *p);
int qvmp_send_p2p(qvmp_req *r, qvmp_proc *p);
int qvmp_recv_multi(qvmp_req *r);
void *qvmp_p2p_pull(qvmp_proc *p, uint32_t lo, uint32_t hi, void *dest, long len);
[[noreturn]] void qvmp_p2p_push(qvmp_proc *p, uint32_t lo, uint32_t hi, const void *src, long len);

// Single copy: allows this process to be read by its peers (at start-up),
// and tests whether len bytes at a peer's address can be read and equal
// expect.  Returns 1 when they can, 0 when the system refuses (errno kept).
void qvmp_p2p_allow(void);
int qvmp_p2p_probe(int64_t pid, uint64_t addr, const void *expect, long len);
// Turns single copy on with its threshold, or off; the reason is printed
// under MPI_FLAGS option d.
void qvmp_p2p_setup(int on, long threshold, const char *reason);
}

// Internal steps shared by the send and receive sides.
namespace qvmp::shm {
// Fatal: a word of p's mailbox out of range (named by what, with value v).
[[noreturn]] void bad_mailbox(qvmp_proc *p, const char *what, long v);
// A mailbox's pages come at its first use, not at start-up, which writes
// nothing into a mailbox (an idle job keeps few pages).  A tmpfs page needs
// room at its first touch, a read as much as a write, so each process backs
// what it is about to touch of a mailbox first, its outbox as the sender and
// its inbox as the receiver, in the order a pair uses it: the head through
// the fast slot at the pair's first use (QVMP_MAILBOX_THROUGH_FAST), the
// acknowledgement slots at the first synchronous message, then the ring
// slot by slot as the indexes move through its first lap: the sender backs
// the whole slot it fills, the receiver the line of the mark it polls (what
// it then reads of a published slot its sender backed and wrote).  Whole
// pages, those the touches bring in anyway, so an idle job keeps the pages
// it kept.  *backed counts the bytes from the mailbox's start that this
// process has backed (qvmp_proc::shm_out_backed, shm_in_backed).  Without
// room the process ends with the error (qvmp_shm_back_or_end): the peer may
// already wait on the mailbox.
void back_mailbox(qvmp_proc *p, qvmp_mailbox *mb, uint32_t *backed, size_t end);
// Bytes [0, end) of p's outbox, or of its inbox, backed by this process.
inline void back_outbox(qvmp_proc *p, size_t end) {
    if (end > p->shm_out_backed) back_mailbox(p, peer::outbox(p), &p->shm_out_backed, end);
}
inline void back_inbox(qvmp_proc *p, size_t end) {
    if (end > p->shm_in_backed) back_mailbox(p, peer::inbox(p), &p->shm_in_backed, end);
}
// The slot of the receiver's next ring entry in p's inbox mb (a ring of n),
// its mark backed; the head must be.
inline qvmp_slotimage *ring_head(qvmp_proc *p, qvmp_mailbox *mb, uint32_t n) {
    const uint32_t i = qvmp_ring_add(shw::load(mb->rindex), 0, n);
    back_inbox(p, qvmp_mailbox_mark(i));
    return qvmp_mbox_ring(mb, i);
}
// Touches the first line of every slot of a ring of n slots in mailbox mb,
// and so every page (loads only; nothing is written).  A process's first
// access to a page of a slice, another process's or its own, costs a fault
// (over 10 µs on some virtual machines); a ring used from slot to slot pays
// it page by page through its first lap, while the messages wait.  Done
// once for each ring of a steady pair (SHM_STEADY) when the ring starts to
// turn over one message at a time (the fast slot held), so that the faults
// come together early in the stream.
void warm_ring(qvmp_mailbox *mb, uint32_t n);
constexpr uint32_t SHM_WARM_OUT = 1;
constexpr uint32_t SHM_WARM_IN = 2;
// A pair of processes past this many messages in one direction is a steady
// one: its sender holds the fast slot (slot_room) and its rings are warmed.
// A pair that exchanges a few messages (the start-up's exchanges with every
// peer) keeps the fast slot and touches no more of the ring than it uses.
constexpr uint32_t SHM_STEADY = 4;
// Warms ring mb (of n slots) of peer p, the outbox or the inbox (which),
// unless this process has already.
inline void warm_once(qvmp_proc *p, uint32_t which, qvmp_mailbox *mb, uint32_t n) {
    if (p->shm_warm & which) return;
    p->shm_warm |= which;
    if (which == SHM_WARM_OUT) back_outbox(p, qvmp_mailbox_bytes(static_cast<int>(n)));
    else back_inbox(p, qvmp_mailbox_bytes(static_cast<int>(n)));
    warm_ring(mb, n);
}
// The receiver's side: warms p's inbox ring mb (of n slots) at the first
// ring entry it takes from p once the pair is steady.
inline void warm_inbox(qvmp_proc *p, qvmp_mailbox *mb, uint32_t n) {
    // Once warm, one test of the mark on the take's road.
    if ((p->shm_warm & SHM_WARM_IN) || static_cast<uint32_t>(peer::recvseq(p)) < SHM_STEADY) return;
    warm_once(p, SHM_WARM_IN, mb, n);
}

// The slot of p's mailbox the next envelope fills (the fast slot when the
// ring is empty and it is free), or null when the ring is full.  Inline with
// post: both are on every short send's road.
//
// Empty and free are judged from what this sender last saw of the
// receiver's words (the consumed count, and the busy word as it left it), so
// that a send reads no line the receiver writes while the ring shows room:
// both words are read again when the ring looks full.  The view only lags,
// so the fast slot is never given while the ring holds an entry or the slot
// one; a ring slot may be given where the fast slot was free.  Between cores
// that share no cache the ring costs a message one transfer of its slot's
// line, the fast slot three (the busy word read by the sender, then the busy
// word and the slot by the receiver): a ping-pong of short messages took
// about a quarter longer one way.  Only a steady pair holds the slot.
inline qvmp_slotimage *slot_room(qvmp_proc *p) {
    qvmp_mailbox *mb = peer::outbox(p);
    uint32_t n = static_cast<uint32_t>(peer::nenv(p));
    back_outbox(p, QVMP_MAILBOX_THROUGH_FAST);
    uint32_t posted = shw::load(mb->posted);
    uint32_t inring = posted - p->shm_consumed_seen;
    if (inring >= n) {
        p->shm_consumed_seen = shw::load(mb->consumed);
        p->shm_fast_held = 0;
        inring = posted - p->shm_consumed_seen;
        if (inring > n) bad_mailbox(p, "ring occupancy", inring);
        if (inring == n) return nullptr;
    }
    if (inring == 0) {
        if (!p->shm_fast_held) {
            if (shw::load(mb->fastbusy) == 0) return &mb->fast;
        } else {
            warm_once(p, SHM_WARM_OUT, mb, n);
        }
    }
    uint32_t w = shw::load(mb->windex);
    if (w >= n) bad_mailbox(p, "write index", w);
    back_outbox(p, qvmp_mailbox_through(w));
    return qvmp_mbox_ring(mb, w);
}
// slot_room for started send r; when the ring is full r becomes the peer's
// order marker (sendowner), and a marker that finds room hands it on.
qvmp_slotimage *slot_get(qvmp_req *r, qvmp_proc *p);
// Asks for the cache line at a for writing (PREFETCHW; a plain prefetch
// elsewhere): a hint that changes nothing but where the line is.
inline void claim_line(const void *a) {
#if defined(__x86_64__)
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char *>(a)));
#else
    __builtin_prefetch(a, 1);
#endif
}
// How many ring slots past the one just posted a sender claims.
constexpr uint32_t kClaimAhead = 2;
// What a sender claims after posting `posted` at ring slot w, entry `count`
// of a ring of n: the lines of the slot kClaimAhead further on, as many as
// the posted message wrote there (a stream's messages are mostly alike), or
// nothing (lines 0) unless that slot is free as far as the sender knows from
// the receiver's count last seen, consumed_seen (no load of the receiver's
// line).  The receiver read those lines last: between cores that share no
// cache, taking them over only when the next message is written costs a
// transfer a message that the stores wait on, and a stream of short messages
// moved at about half the rate.
struct ring_claim {
    uint32_t slot;
    uint32_t lines;
};
inline ring_claim claim_of(const qvmp_slotimage *posted, uint32_t w, uint32_t count, uint32_t consumed_seen,
                           uint32_t n) {
    if (count - consumed_seen + kClaimAhead > n) return {0, 0};
    uint32_t len = posted->env_nfrags == 0 && !(posted->env_flags & ENV_BYREF) ? posted->env_len : 0;
    if (len > QVMP_SLOT_INLINE) len = 0;
    return {qvmp_ring_add(w, kClaimAhead, n),
            static_cast<uint32_t>((offsetof(qvmp_slotimage, env_inline) + len + 63) / 64)};
}
inline void claim_ahead(const qvmp_proc *p, qvmp_mailbox *mb, const qvmp_slotimage *posted, uint32_t w,
                        uint32_t count, uint32_t n) {
    ring_claim c = claim_of(posted, w, count, p->shm_consumed_seen, n);
    const char *next = reinterpret_cast<const char *>(qvmp_mbox_ring(mb, c.slot));
    for (uint32_t l = 0; l < c.lines; l++) claim_line(next + 64 * l);
}
// Publishes slot (of p's mailbox mb, from slot_room): the fast slot's busy
// word, or a ring slot's mark (qvmp_ring_published).
inline void post(qvmp_proc *p, qvmp_mailbox *mb, qvmp_slotimage *slot) {
    // The publishing stores are release stores: every write into the slot
    // is visible to a reader that sees the new word with an acquire load.
    if (slot == &mb->fast) {
        shw::store(mb->fastbusy, 1);
        p->shm_fast_held = static_cast<uint32_t>(peer::sendseq(p)) >= SHM_STEADY;
        return;
    }
    uint32_t n = static_cast<uint32_t>(peer::nenv(p));
    uint32_t w = shw::load(mb->windex);
    uint32_t count = shw::load(mb->posted) + 1;
    shw::store(mb->windex, qvmp_ring_add(w, 1, n));
    shw::store(slot->env_mark, count);
    shw::store(mb->posted, count);
    claim_ahead(p, mb, slot, w, count, n);
}
// Takes an acknowledgement slot of p's outbox for a synchronous message: its
// index, or -1 when none is free (the pair's handshake word serves then).
int syncslot_alloc(qvmp_proc *p);
// Acknowledgement check of a sender: 1 once acknowledged (the slot or the
// pair freed again), 0 while waiting, 2 when the receiver refused a
// by-reference read.
int ack_check(qvmp_req *r, qvmp_mailbox *mb);
// Fills the common header of a slot from a request.
void fill_header(qvmp_slotimage *s, const qvmp_req *r);
// Validates a peer's fragment announcement; fatal naming the peer when bad.
void check_frags(qvmp_proc *p, int nfrags, const uint32_t *off);
// Payload bytes of one fragment.
long frag_payload();
// Whether a message of len bytes fits one fragment and is not left to the
// RDMA layer (RDMA-assisted mode, above its threshold): the messages that may
// travel whole in one fragment.  Both sides judge alike from the settings.
bool fits_one_fragment(long len);
// A message of len bytes that envelope e (from p) announces in one fragment,
// with no acknowledgement owed: its data in the fragment once the sender has
// marked it full, else null (a message that does not travel so, or a
// fragment still being written).  The fragment's offset is checked.
// The sender fills such a fragment right after it publishes the envelope:
// with spins above 0, a fragment still being written is looked at up to
// that many times more.
const void *whole_fragment(const qvmp_slotimage *e, qvmp_proc *p, long len, int spins = 0);
// Hands the fragment of whole_fragment's data back to its sender.
void whole_fragment_done(const void *data, qvmp_proc *p);
// The sending side of the same: a contiguous message of len bytes to p goes
// so when it fits one fragment and the copy road chooser sends it in
// fragments.  onefrag_take takes the fragment for started send r (0 when
// none is free: nothing taken); onefrag_announce names it in slot s, which
// holds r's header; once s is published, onefrag_fill copies the data in,
// marks the fragment full and hands it to p's list, for the receiver to
// empty, and r is done as an eager send.  The envelope goes first so that a
// receiver that waits for it takes it in while the data are copied.
bool onefrag_road(long len, qvmp_proc *p);
// Started send r to p, a process of this host other than this one, goes by
// reference (the receiver reads it from r's buffer): its start only
// announces it.
bool by_reference(const qvmp_req *r, qvmp_proc *p);
int onefrag_take(qvmp_req *r, qvmp_proc *p);
void onefrag_announce(const qvmp_req *r, qvmp_slotimage *s);
void onefrag_fill(qvmp_req *r);
// The same without a request, for a send whose message is written at once
// (MPI_Send's direct road): onefrag_claim takes a fragment for p and names
// it in slot s (null, with nothing taken, when none is free); once s is
// published, onefrag_put copies the len bytes at buf into it, marks it full
// and hands it to p's list.
void *onefrag_claim(qvmp_proc *p, qvmp_slotimage *s);
void onefrag_put(qvmp_proc *p, void *frag, const void *buf, long len);
// RDMA-assisted mode: the length of the chunk that starts where left bytes
// of the message remain, for the RDMA fragment length L.  Both sides cut a
// message alike: L while more than one and a half L remain, then the rest.
long rdma_chunk(long left, long L);
// Copies a slot into an envelope record (the receiver-local words cleared:
// the caller sets the sequence number and the process entry).
void env_copy(const qvmp_slotimage *slot, qvmp_env *e);
// The receiving side's steps of qvmp_shmrecv: take takes the oldest envelope
// of p's inbox (0 when there is none; seen by recvseq moving on) and leaves
// the ring slot to hand_back, which gives every slot taken back at once.
// Nothing else reads the inbox's rindex or consumed between the two.
int take(qvmp_proc *p);
void hand_back(qvmp_proc *p);
// Takes what p's inbox holds, in order, up to one ring and the fast slot,
// while receives still wait for p (or for any source), then hands the ring
// slots back: a stream of messages costs one progress pass per inboxful
// instead of one pass (and one completion test of every request the caller
// waits for) per message.  The first take's nonzero result ends it and is
// returned.
int drain(qvmp_proc *p);
// A peer waits for the answer to a request to cancel a send, and this
// process reads a peer's inbox only while a receive here names it (or any
// source): once a peer has flagged a request (the slice's cancels word), the
// inboxes of the shared-memory peers that no receive waits for are taken up
// to and with their requests to cancel (what stands before one goes to the
// store, as a wildcard receive's drain would take it).
// Called only while cancels_flagged: the pass reads the word inline.
int serve_cancels();
// Whether a peer flagged a request to cancel in this process's slice.
inline bool cancels_flagged(char *slice) {
    return slice && shw::load(reinterpret_cast<const qvmp_mailbox *>(slice)->cancels) != 0;
}
int send_short(qvmp_req *r, qvmp_proc *p);
// send_short into slot s, which slot_room or slot_get gave for p.
int send_short_at(qvmp_req *r, qvmp_proc *p, qvmp_slotimage *s);
int send_self(qvmp_req *r);
// Copies the part of a message to oneself that a truncated receive keeps,
// from the sending request s into the receive r.  0 or -1.
int self_prefix(qvmp_req *s, qvmp_req *r);
// Receive side of a long envelope: fragments or single copy.
int recvenv_long(qvmp_req *r, qvmp_slotimage *e, int fromstore, qvmp_proc *p);
// qvmp_recvenv with the envelope's source entry and sequence number given
// apart from it (a slot still in the mailbox does not carry them).
int recvenv_at(qvmp_req *r, qvmp_slotimage *e, int fromstore, qvmp_proc *p, int seq);
int recvreq_long(qvmp_req *r);
} // namespace qvmp::shm
