// The message protocols of the RDMA transport, both sides.
//
// By its byte length L a message goes eager (L <= short size S: the data in
// the envelope), medium (S < L <= read threshold T: S bytes in the envelope,
// the rest in body chunks after the receiver's acknowledgement) or long
// (L > T): by a single-copy pull of the receiver (same-host peers), by an
// RDMA read of the sender's registered buffer, or by RDMA writes into
// fragments that the receiver registers and describes in acknowledgements,
// each followed by fragment-done notices.  A request whose buffer cannot be
// registered is marked "no RDMA" (T becomes 2000000000 for it, and the
// envelope says so to the receiver).
//
// Handles that arrive from a peer (the header's handle words, a notice's
// address) are compared against the active requests and the request's own
// pin nodes only; they are never followed.  Every length that arrives is
// checked against what the request expects before it is used.
//
// Per-request state lives in the request record: its fragment lists and
// counters in the transport area (rq_x.frags, reached through
// qvmp_rdma_req_state), the threshold override and the fragment budget in
// rq_rdma.  The lists are only meaningful once the request has left state 2
// (the send's envelope, or the receive's match) by this transport.
//
// A fragment descriptor that a clean-up takes from a request while the
// device still owns it (posted, completion outstanding) is parked until its
// completion arrives, so that it is never handed out again early.
//
// Threads: everything runs under the library's global lock.
#pragma once
#include "qvmp/req/engine.h"
#include "qvmp/rdma/rdma.h"
#include "qvmp/rdma/rdma_slots.h"

#include <cstdint>

// Request flag: the receiver pulls the data itself (single copy) or, for a
// receive, the acknowledgement goes first.
constexpr uint64_t RQ_RDMA_PULL = 0x4;

// The transport's per-request lists and counters.
struct qvmp_rdma_reqstate {
    qvmp_rdmaslot *pending;    // fragment descriptors not yet posted
    qvmp_rdmaslot *posted;     // posted, notices not yet sent
    qvmp_rdmaslot *noticed;    // notices sent, completion outstanding
    qvmp_rdma_pinnode *pinned; // fragments this side registered for the peer
    int64_t described;         // bytes described by the peer's or this side's acks
    int64_t posted_bytes;      // bytes of fragments posted
};

// The request's lists and counters.
qvmp_rdma_reqstate &qvmp_rdma_req_state(qvmp_req *r);
// Clears them.
void qvmp_rdma_req_state_clear(qvmp_req *r);
// The request's read threshold: 2000000000 when it may not use RDMA for
// its data, else the transport's.
int64_t qvmp_rdma_req_threshold(const qvmp_req *r);
// The request's fragment budget (fragments it may still describe).
int32_t &qvmp_rdma_req_budget(qvmp_req *r);
// Marks the request "no RDMA".
void qvmp_rdma_req_set_nordma(qvmp_req *r);

// Completes a request (state 16 and the engine's completion), first
// dropping a send's own packed copy of its data.
int qvmp_rdma_complete(qvmp_req *r, const char *who);

// Settings of the send path, read once at the first send (tests set them).
struct qvmp_rdma_proto_settings_t {
    int read = 0;          // 1 once read
    int realign = 1;       // MPI_RDMA_REALIGN
    int readmb = 0;        // MPI_RDMA_READMB
    int random_switch = 0; // VXMP_RDMA_RANDOM_PROTO_SWITCH
};
extern qvmp_rdma_proto_settings_t qvmp_rdma_proto_settings;

// Whether a long message may be offered for an RDMA read: the short size
// must leave room for the pin handle and 64 bytes of data in one slot.
bool qvmp_rdma_can_offer_read(void);

// Length of the next fragment a receive describes, for a buffer at addr
// with left bytes to describe, fragment size F; first says whether it is the
// request's first fragment.
int64_t qvmp_rdma_fraglen(uintptr_t addr, int64_t left, int64_t F, bool first, int realign);

// A truncated receive by fragments lands the bytes past those it keeps in
// a spill area of its own buffer behind the kept ones (at the offset
// qvmp_rdma_spill_at gives for a buffer of room bytes): one slice per
// fragment it may have outstanding, reused as fragments complete, so the
// receive never holds its whole message.  The spill area's bytes, and the
// length of one slice.
int64_t qvmp_rdma_spill_bytes(void);
int64_t qvmp_rdma_spill_slice(void);
int64_t qvmp_rdma_spill_at(int64_t room);

// Which protocol a send of L bytes uses: the pure choice of the envelope.
enum class qvmp_rdma_proto : int { eager, medium, pull, read, frags };
qvmp_rdma_proto qvmp_rdma_choose(int64_t L, int64_t S, int64_t T, bool pull, bool read_ok);

extern "C" {
// Sending side.
int qvmp_rdmasend(qvmp_req *r);
int qvmp_putshort(qvmp_req *r, qvmp_proc *p);
int qvmp_rdma_send_longfrag(qvmp_req *r, qvmp_proc *p);
int qvmp_rdma_send_fragdesc(qvmp_req *r, qvmp_proc *p);
// The completion of a long fragment (descriptor kind 0x10): the device's
// completion path (qvmp_rdma_return_send_header) hands every such descriptor here.
// 0, or -1 after a message.
int qvmp_rdma_longfrag_done(qvmp_rdmaslot *d);
// The completion of a one-sided descriptor (kinds 0x80 to 0x400), from the
// same path: lowers the window's pending count (the int its request field
// points at) and the transport's counts, copies read or atomic results out
// of a staging buffer, releases a large chunk's registration and returns
// the descriptor.  0.
int qvmp_rdma_onesided_done(qvmp_rdmaslot *d);
// Descriptors parked by a clean-up whose completion is still outstanding.
int qvmp_rdma_nparked(void);

// Receiving side.  h points at a message header in a slot, its payload
// follows at h + 48 (for envelopes, payload is the current copy's).
int qvmp_rdmaenv_to_env(const qvmp_rdmahdr *h, qvmp_env *e, const void *payload, int copy);
int qvmp_rdma_bufenv(const qvmp_rdmahdr *h, const void *payload, qvmp_rdmaslot *d, qvmp_proc *p);
int qvmp_rdma_matchenv(const qvmp_rdmahdr *h, const void *payload, qvmp_proc *p, qvmp_req *r);
int qvmp_rdmarecvenv(qvmp_req *r, qvmp_env *e, int fromstore);
int qvmp_rdma_consumeack(const qvmp_rdmahdr *h, qvmp_proc *p);
int qvmp_rdma_consumebody(const qvmp_rdmahdr *h, qvmp_proc *p);
int qvmp_rdma_consumecancel(const qvmp_rdmahdr *h, qvmp_proc *p);
int qvmp_rdma_consumestart(const qvmp_rdmahdr *h, qvmp_proc *p);
int qvmp_rdma_reqprogress(qvmp_req *r);
int qvmp_rdma_req_cleanup(qvmp_req *r);
// A stored envelope pointing into received slot desc has left the store.
void qvmp_rdma_env_release(void *desc);
}
