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
#include "qvmp/rdma.h"

#include <cstddef>
#include <cstdint>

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
qvmp_rdmaslot *rdma_slot_get(qvmp_rdma_peer *P, int keep);
// Posts every pending slot that may be posted now: 0 or negative.
int rdma_flush_slots(void);
// Places one message (header h, payload of n bytes) toward P, coalescing
// when allowed: 1 placed, 0 no slot now, -1 error.
int rdma_place_msg(qvmp_rdma_peer *P, const qvmp_rdmahdr &h, const void *payload, int64_t n);
int rdma_send_credit(qvmp_rdma_peer *P);
int rdma_send_ctl(qvmp_rdma_peer *P, uint32_t flags);
int rdma_send_nop(qvmp_rdma_peer *P);
// Completion of a signalled send-side descriptor: 0 or -1.
int return_send_header(qvmp_rdmaslot *d);
// Coalescing of equal messages into one slot (1 by default).
extern int qvmp_rdma_coalescing;
