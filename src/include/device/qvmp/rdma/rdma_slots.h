// Envelope slots of the RDMA transport: the 48-byte message header, the
// per-peer slot state, placing messages into slots, posting them with
// sequence numbers, credits and the trailing marker, and the completions of
// send-side descriptors.
//
// A slot holds one or more messages, each at an 8-byte boundary: a header
// followed by its payload.  The header at slot offset 0 also carries the
// slot's byte count, credits and sequence byte.  In mode 0 every send slot
// is the only writer of one receive slot at the peer, so its local buffer
// mirrors what the peer holds and only the changed header suffix is sent.
//
// Threads: runs under the library's global lock; nothing here locks.
#pragma once
#include "mpi.h"
#include "qvmp/rdma/rdma.h"

#include <cstddef>
#include <cstdint>

struct qvmp_dtype;

// The message header, little-endian as laid out in memory.
struct qvmp_rdmahdr {
    uint32_t ident[2]; // mode 2, slot offset 0: the sender's identity at the peer
    int32_t src;       // sender's rank in the communicator
    int32_t context;   // communicator context id
    int64_t len;       // whole message length (envelope) or payload length
    int32_t tag;
    uint32_t flags;    // message class in bits 12..15, kind bits below
    uint32_t handle[2];
    int32_t slotbytes; // slot offset 0: bytes of the slot, marker excluded
    uint16_t repeat;   // copies of this header's message back to back
    uint8_t credits;   // slot offset 0: bits 0..6 credits, bit 7 marker value
    uint8_t seq;       // slot offset 0: the slot's sequence byte
};
static_assert(sizeof(qvmp_rdmahdr) == 48);
static_assert(offsetof(qvmp_rdmahdr, src) == 8);
static_assert(offsetof(qvmp_rdmahdr, len) == 16);
static_assert(offsetof(qvmp_rdmahdr, flags) == 28);
static_assert(offsetof(qvmp_rdmahdr, handle) == 32);
static_assert(offsetof(qvmp_rdmahdr, slotbytes) == 40);
static_assert(offsetof(qvmp_rdmahdr, repeat) == 44);
static_assert(offsetof(qvmp_rdmahdr, credits) == 46);
static_assert(offsetof(qvmp_rdmahdr, seq) == 47);

constexpr int QVMP_RDMAHDR_SIZE = 48;

// The header of a message's envelope: sender rank, context, length, tag and
// the flags word (class and kind bits), one copy.  Every envelope a sender
// places is made here.
inline qvmp_rdmahdr qvmp_rdma_envelope(int32_t src, int32_t context, int64_t len, int32_t tag, uint32_t flags) {
    qvmp_rdmahdr h{};
    h.src = src;
    h.context = context;
    h.len = len;
    h.tag = tag;
    h.flags = flags;
    h.repeat = 1;
    return h;
}

// Kind bits of the flags word.
enum : uint32_t {
    QVMP_RH_SYNC = 0x1,
    QVMP_RH_ACK = 0x4,
    QVMP_RH_BODY = 0x8,
    QVMP_RH_PULL = 0x10,
    QVMP_RH_CANCEL = 0x20,
    QVMP_RH_CANCELREPLY = 0x40,
    QVMP_RH_BROKEN = 0x80,
    QVMP_RH_READOFFER = 0x100,
    QVMP_RH_CLASS = 0xf000,
    QVMP_RH_EMPTY = 0x10000,
    QVMP_RH_DISCONNECT = 0x20000,
    QVMP_RH_NORDMA = 0x40000,
};

constexpr int64_t QVMP_RDMA_NO_READ_THRESHOLD = 2000000000;

// The slot layer's state for one peer (hung on the process entry's
// rdma_slots word).
struct qvmp_rdma_peer {
    int32_t queued;      // filled send slots not yet posted
    int32_t inflight;    // posted send slots not yet completed
    int32_t ringindex;   // mode 0: next send-ring slot
    int32_t posted;      // posted-slot counter, modulo the envelopes per peer
    int32_t consumed;    // slots consumed at the peer since its last credit
    int32_t owed;        // credits owed to the peer
    int32_t waiting;     // marked as waiting for credits
    int32_t npending;    // pending work of the peer in the engine
    int32_t narrived;    // arrived receive slots not yet consumed
    int32_t unsignalled; // unsignalled slots since the last signalled one
    int32_t nreads;      // outstanding reads and atomics
    int32_t recvindex;   // mode 0: next receive-ring slot
    int64_t idle;        // idle stamp; 0 when cleared
    uint8_t nextseq;     // sequence byte of the next slot sent
    uint8_t expectseq;   // sequence byte expected next
    uint32_t ident[2];   // mode 2: written into every slot
    qvmp_rdmaslot *consuming; // receive slot being consumed
    qvmp_rdmaslot *current;   // send slot being filled
    qvmp_rdmaslot *sendring;  // mode 0: envelopes-per-peer send slots
    qvmp_rdmaslot *recvring;  // mode 0: envelopes-per-peer receive slots
    qvmp_proc *proc;
    int32_t index;            // place in the transport's peer table: the identity
                              // this process gives the peer (mode 2)
    qvmp_rdmaregion *block;   // private slot block of this peer, or null
    int32_t fin_sent;         // closing notices placed toward the peer
    int32_t fin_got;          // closing notices consumed from the peer
    int32_t closing;          // this process closes its connection to the peer alone
                              // (a disconnect from another job)
};

// Reads or writes a header at any alignment.
qvmp_rdmahdr qvmp_rdmahdr_read(const void *at);
void qvmp_rdmahdr_write(void *at, const qvmp_rdmahdr &h);

// The payload bytes of a message with header h, given the short-message
// size, the RDMA-read threshold and the pin-handle size: 0 and *bytes set,
// or -1 when the header's length or flags make no sense (negative length,
// an envelope length that does not fit the rule's bound).
int qvmp_rdma_payload(const qvmp_rdmahdr &h, int64_t shortsize, int64_t threshold, int64_t pinsize,
                      int64_t *bytes);

// The per-peer record of a process entry; null when it has none.
qvmp_rdma_peer *qvmp_rdma_peer_of(qvmp_proc *p);

// The slot to write into next, or null.
qvmp_rdmaslot *qvmp_rdma_slot_get(qvmp_rdma_peer *P, int keep);
// Posts every pending slot that may be posted now: 0 or negative.
int qvmp_rdma_flush_slots(void);
// Places one message (header h, payload of n bytes) toward P, coalescing
// when allowed: 1 placed, 0 no slot now, -1 error.
int qvmp_rdma_place_msg(qvmp_rdma_peer *P, const qvmp_rdmahdr &h, const void *payload, int64_t n);
int qvmp_rdma_send_credit(qvmp_rdma_peer *P);
int qvmp_rdma_send_ctl(qvmp_rdma_peer *P, uint32_t flags);
int qvmp_rdma_send_nop(qvmp_rdma_peer *P);
// Completion of a signalled send-side descriptor: 0 or -1.
int qvmp_rdma_return_send_header(qvmp_rdmaslot *d);
// Coalescing of equal messages into one slot (1 by default).
extern int qvmp_rdma_coalescing;
// With coalescing off a sender keeps at most all but one of the peer's
// slots unanswered: runs progress passes until the peer's credits come back
// or everything sent to it has completed.  0, or -1 when a pass fails.
int qvmp_rdma_window_wait(qvmp_proc *p);
// Peers marked as waiting for credits; the progress pass polls them.
extern int qvmp_rdma_nwaitpeers;
// Set while the transport closes: every posted slot asks for its
// completion and arriving slots are walked for their closing notices only.
extern int qvmp_rdma_closing;
// The connection to the peer is closing: the whole transport's, or this
// peer's alone (P->closing: its slots ask for their completion too, and what
// arrives from it is still delivered).
inline bool qvmp_rdma_peer_closing(const qvmp_rdma_peer *P) { return qvmp_rdma_closing || P->closing; }
// A message that only returns credits may still go to the peer.  While
// closing, a peer whose last notice has been consumed needs none; after this
// process's own last notice one goes only to a peer that cannot post at all
// (every slot of its window unanswered), which therefore has not closed.
inline bool qvmp_rdma_may_credit(const qvmp_rdma_peer *P) {
    return !qvmp_rdma_peer_closing(P) ||
           (P->fin_got < 2 && (P->fin_sent < 2 || P->owed >= qvmp_rdma_globals.window));
}

// This process waits for the peer's credits: more than half the window is
// consumed at the peer, or all that may be without credits coming back.
inline bool qvmp_rdma_starved(const qvmp_rdma_peer *P) {
    const qvmp_rdma_record &g = qvmp_rdma_globals;
    return P->consumed > g.halfwindow || P->consumed >= g.window - 1;
}
// The peer is owed enough credits that an empty message should carry them:
// more than half the window, or as many as the peer can have outstanding
// (which in a window of 2 or 3 is not more than half of it).
inline bool qvmp_rdma_nop_due(const qvmp_rdma_peer *P) {
    const qvmp_rdma_record &g = qvmp_rdma_globals;
    return P->owed > g.halfwindow || (P->owed > 0 && P->owed >= g.window - 1);
}

// ---- Arrival side -----------------------------------------------------
//
// Received slots are consumed strictly in each peer's sequence order.  Every
// field that comes from the peer (slot byte count, lengths, repeat counts,
// sequence bytes, the mode-2 sender identity) is checked against the slot
// size and the peer table before it is used as a size or an index; a slot
// that fails a check ends the step with -1 after a message naming the peer.

extern "C" {
// The transport's progress pass: flushes pending slots, consumes arrived
// slots and polls the device.  0, or the first non-zero step result.
int qvmp_rdma_progress(int blocking);
// Polls and consumes one peer's receive ring (mode 0).
int qvmp_rdma_proc_progress(qvmp_proc *p);
// The engine's step of an active RDMA request that is not sending.
int qvmp_rdma_advance(qvmp_req *r);
// A receive completed into a posted descriptor (modes 1 and 2).
int qvmp_rdma_recv_completion(qvmp_rdmaslot *d);
// Undoes a broken peer's slot state: 0.
int qvmp_rdma_proc_cleanup(qvmp_proc *p);
// Copies a short message straight out of the source's slot: 1 received (flag
// then 0, or 14 when the message was longer than the buffer), 0 not here,
// -1 error.  On entry *flag non-zero lets the call wait.
int qvmp_rdma_recv_fast(void *buf, long count, qvmp_dtype *type, int src, int tag, qvmp_comm *comm,
                        MPI_Status *status, int *flag);
// The nonblocking send's fast path: 1 sent, 0 not done here, -1 error.
int qvmp_rdma_send_fast(const void *buf, long count, qvmp_dtype *type, int dest, int tag, qvmp_comm *comm,
                        int msgclass);
// The blocking send's fast path (mode 0): 1 posted, 0 not done here, -1 error.
int qvmp_rdma_send_eager(const void *buf, long count, qvmp_dtype *type, int dest, int tag, qvmp_comm *comm,
                         int msgclass);

// Handlers of the receive-side protocols (defined with them, qvmp/rdma_proto.h).
// h points at the message's header inside its slot, its payload follows at
// h + 48; the slot walk has checked that the payload lies inside the slot.
// payload (bufenv, matchenv) is the current coalesced copy's payload.
int qvmp_rdma_consumeack(const qvmp_rdmahdr *h, qvmp_proc *p);
int qvmp_rdma_consumebody(const qvmp_rdmahdr *h, qvmp_proc *p);
int qvmp_rdma_consumecancel(const qvmp_rdmahdr *h, qvmp_proc *p);
int qvmp_rdma_consumestart(const qvmp_rdmahdr *h, qvmp_proc *p);
int qvmp_rdma_bufenv(const qvmp_rdmahdr *h, const void *payload, qvmp_rdmaslot *d, qvmp_proc *p);
int qvmp_rdma_matchenv(const qvmp_rdmahdr *h, const void *payload, qvmp_proc *p, qvmp_req *r);
int qvmp_rdma_reqprogress(qvmp_req *r);
}

// The handlers the slot walk calls, filled with the functions above (null
// when absent); unit tests put their own in and restore them.
struct qvmp_rdma_handlers_t {
    int (*consumeack)(const qvmp_rdmahdr *, qvmp_proc *);
    int (*consumebody)(const qvmp_rdmahdr *, qvmp_proc *);
    int (*consumecancel)(const qvmp_rdmahdr *, qvmp_proc *);
    int (*consumestart)(const qvmp_rdmahdr *, qvmp_proc *);
    int (*bufenv)(const qvmp_rdmahdr *, const void *, qvmp_rdmaslot *, qvmp_proc *);
    int (*matchenv)(const qvmp_rdmahdr *, const void *, qvmp_proc *, qvmp_req *);
};
extern qvmp_rdma_handlers_t qvmp_rdma_handlers;

// Walks the messages of one arrived slot; consumes it in order.
int qvmp_rdma_consume_slot(qvmp_rdmaslot *d);
// Consumes arrived slots in each peer's order; drops old duplicates.
int qvmp_rdma_progress_arrived(void);
// Polls a mode-0 receive slot up to polls times: 1 arrived, 0 not yet, -1 a
// slot whose byte count cannot be (message printed).
int qvmp_rdma_slot_arrived(const qvmp_rdmaslot *d, qvmp_rdma_peer *P, int polls);
// The slot is fully consumed: returns its credit, takes the peer's credits.
int qvmp_rdma_slot_release(qvmp_rdmaslot *d);
// The bytes a message at a slot's cursor occupies (header and every copy's
// payload), after checking the header against the slot: 0, or -1 after a
// message.  *payload is one copy's payload size.
int qvmp_rdma_msg_extent(const qvmp_rdmaslot *d, const qvmp_rdmahdr &h, int64_t *payload, int64_t *extent);

// ---- Peer table and start-up ------------------------------------------

// The transport's table of peers: entry i is the peer whose index is i.
// Identities that arrive in mode-2 headers are looked up here only.
struct qvmp_rdma_peertab {
    qvmp_rdma_peer **peers;
    int32_t count, capacity;
};
extern qvmp_rdma_peertab qvmp_rdma_peers;
// The peer whose identity (table index) is ident, or null.
qvmp_rdma_peer *qvmp_rdma_peer_by_ident(uint32_t ident0, uint32_t ident1);
// Makes the per-peer record of a process entry (once) and enters it in the
// table: the record, or null after a message.
qvmp_rdma_peer *qvmp_rdma_peer_make(qvmp_proc *p);
// The world block of mode-0 envelope slots (receive half first), or null.
extern qvmp_rdmaregion *qvmp_rdma_world_block;
// Closes the connections to the given processes of another job (RDMA peers
// reached through envelope slots) in the exchange of closing notices, so
// that nothing more arrives from them, nor goes to them, once it returns:
// their connections may then go.  0, or -1 after a message (an exchange
// that failed, or a peer that sent no notice within the bound).
int qvmp_rdma_close_procs(qvmp_proc *const *procs, int n);
