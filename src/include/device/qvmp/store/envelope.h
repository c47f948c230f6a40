// The message envelope and the store of unexpected messages.
//
// qvmp_slotimage is the 1152-byte slot of a shared-memory mailbox; its
// offsets are shared between processes and fixed (the receiver-local
// pointers at 1088, 1096 and 1104 take the reserved word that follows each;
// the request handle at 16 is a whole 64-bit pointer).  Everything a short
// message writes (header, request handle, fragment count, acknowledgement
// slot, ring mark and up to 32 bytes of data) lies on the slot's first
// 64-byte line, and the receiver learns of a ring entry from its mark there:
// a message then moves that line alone to the receiver.  So
// do the fragment offsets of a message in fragments, which carries no inline
// data and keeps them at the head of the inline area: its envelope costs the
// receiver one line, and its sender one line to write.  qvmp_env begins
// with a slot image, so a slot is copied into it whole, and adds the store's
// links.  Every transport fills a qvmp_env from its wire format.
//
// The store keeps envelopes that arrived before their receive, by context id
// and, within it, by source, each list in arrival order.  Envelope records come
// from a pool in blocks of MPI_CANCELSUX records that live until
// qvmp_bufblkfree.  Threads: none inside; callers hold the global lock.
#pragma once
#include "qvmp/req/engine_peer.h"

#include <cstddef>
#include <cstdint>

// Envelope flag bits (the low 12 bits; bits 12-15 are the message class).
constexpr uint16_t ENV_ACK = 0x1;
constexpr uint16_t ENV_BYREF = 0x10;
constexpr uint16_t ENV_CANCEL = 0x20;
constexpr uint16_t ENV_CANCELREPLY = 0x40;
constexpr uint16_t ENV_BREAK = 0x80;
// The sender asked for no RDMA read of the data (RDMA devices).
constexpr uint16_t ENV_NORDMA = 0x200;
constexpr uint16_t ENV_CLASS_MASK = 0xf000;
// env_len value meaning the length is in env_longlen.
constexpr uint16_t ENV_LONGLEN = 0xffff;
// Inline data of a slot.
constexpr int QVMP_SLOT_INLINE = 1024;

struct qvmp_slotimage {
    uint16_t env_flags;      // 0
    uint16_t env_len;        // 2
    int32_t env_cid;         // 4
    int32_t env_src;         // 8
    int32_t env_tag;         // 12
    uint64_t env_req;        // 16: the sender's request handle
    int16_t env_nfrags;      // 24
    int16_t env_ackslot;     // 26: acknowledgement-slot index, -1 none
    uint32_t env_mark;       // 28: a ring slot's entry number (1, 2, ...), stored last
    union {
        unsigned char env_inline[QVMP_SLOT_INLINE]; // 32: a short message's data
        uint32_t env_fragoff[7]; // 32: a message in fragments: their offsets in the sender's slice
    };
    uint32_t env_reserved0[7]; // 1056
    int32_t env_seq;         // 1084: receiver-local (set in stored envelopes only)
    void *env_ptr;           // 1088: where a stored envelope's data is (receiver-local)
    void *env_rdmadesc;      // 1096: RDMA descriptor holding the data (receiver-local)
    qvmp_proc *env_proc;     // 1104: the sender's process entry (stored envelopes only)
    uint64_t env_longlen;    // 1112: length when env_len is 0xffff
    unsigned char env_reserved[32]; // 1120
};
static_assert(sizeof(qvmp_slotimage) == 1152);
static_assert(offsetof(qvmp_slotimage, env_req) == 16);
static_assert(offsetof(qvmp_slotimage, env_nfrags) == 24);
static_assert(offsetof(qvmp_slotimage, env_ackslot) == 26);
static_assert(offsetof(qvmp_slotimage, env_mark) == 28);
static_assert(offsetof(qvmp_slotimage, env_inline) == 32);
static_assert(offsetof(qvmp_slotimage, env_fragoff) == 32);
static_assert(offsetof(qvmp_slotimage, env_fragoff) + sizeof(qvmp_slotimage::env_fragoff) <= 64);
static_assert(offsetof(qvmp_slotimage, env_seq) == 1084);
static_assert(offsetof(qvmp_slotimage, env_ptr) == 1088);
static_assert(offsetof(qvmp_slotimage, env_rdmadesc) == 1096);
static_assert(offsetof(qvmp_slotimage, env_proc) == 1104);
static_assert(offsetof(qvmp_slotimage, env_longlen) == 1112);

struct qvmp_env : qvmp_slotimage {
    int32_t env_rank;        // source rank it is filed under
    qvmp_env *env_cidolder, *env_cidnewer; // context id's list; cidnewer links the free pool
    qvmp_env *env_srcolder, *env_srcnewer; // the source's list within the context id
};

// Longest message the transports carry between processes (1 TiB less one
// byte): a sender refuses a longer one with a clear error, and a length from
// another process above it is taken for a corrupt one.  Lengths move as 64-bit
// words on every transport, so a message past 4 GiB goes whole.
constexpr long QVMP_MSG_MAXLEN = (1L << 40) - 1;

// Byte length of an envelope.
inline long qvmp_env_length(const qvmp_slotimage *e) {
    return e->env_len == ENV_LONGLEN ? static_cast<long>(e->env_longlen) : e->env_len;
}
// Stores a length into an envelope (0xffff and the long length from 65535 up).
inline void qvmp_env_setlength(qvmp_slotimage *e, long len) {
    if (len >= ENV_LONGLEN) {
        e->env_len = ENV_LONGLEN;
        e->env_longlen = static_cast<uint64_t>(len);
    } else {
        e->env_len = static_cast<uint16_t>(len);
    }
}

// Entry of the context-id table.
struct qvmp_bufcid {
    int cid;
    uint32_t flags;          // 0x1 in use, 0x2 made without its communicator
    int nsrc;
    int bc_nenv;
    qvmp_env *oldest, *newest;
    qvmp_env **sources;      // nsrc pairs {oldest, newest}
};
constexpr uint32_t BUFCID_USED = 0x1;
constexpr uint32_t BUFCID_NOCOMM = 0x2;

// The store of one process (part of the engine state, qvmp/req/engine.h).
struct qvmp_store {
    qvmp_bufcid *table;
    int size;                // 0 until the first envelope
    int nused;
    long total;              // envelopes stored
};

extern "C" {
qvmp_env *qvmp_bufadd(qvmp_env *e, qvmp_comm *comm, int unused);
qvmp_env *qvmp_buffind(int cid, int src, int tag, int msgclass, const int *seq, int *rank);
int qvmp_bufrem(qvmp_env *e);
void qvmp_bufrem_proc(qvmp_proc *p);
void qvmp_bufcidprocnuke(int cid, qvmp_proc *p);
void qvmp_bufcidnuke(int cid);
int qvmp_bufcheck(void);
void qvmp_buffree(void);
int qvmp_bufblkalloc(int count);
int qvmp_bufenv_get(qvmp_env **ep);
void qvmp_bufblkfree(void);
// The answer to a cancel request (its slot image, from a mailbox or the store).
int qvmp_recvcancel(const qvmp_slotimage *e, qvmp_proc *p);
// Envelope records on the pool's free list (tests, leak report).
int qvmp_bufenv_nfree(void);
}

// Pushes an envelope record that was never stored back on the pool.
void qvmp_bufenv_put(qvmp_env *e);
// Largest source rank the store files without a communicator: a rank from
// another process beyond it is refused rather than sizing an array by it.
constexpr int QVMP_BUF_MAXRANK = 1 << 22;
