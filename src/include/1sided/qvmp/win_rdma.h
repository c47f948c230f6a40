// One-sided communication in RDMA key mode: windows whose every member is
// reached through the RDMA device.  Puts and gets are RDMA reads and writes
// of the target's registered window memory; locks are 64-bit atomics on
// three words of the target's control area; accumulates are point-to-point
// messages announced by a slot that the origin writes into the target's
// control area, and applied by the target in its accumulate progress.
//
// The control area of a window of n ranks, written by peers through RDMA
// (layout fixed, little-endian):
//   0            32 x n   slots: slot p is written only by rank p
//   32 x n       4 x n    busy words: entry p is 1 while this rank's slot in
//                         p's control area holds something p has not taken;
//                         p writes 0 (or -1 after a closing sweep) into it
//   align8(36n)  24       lock words: owner, reader gate, reader count
//
// Everything runs under the library's global lock at thread level 3.  The
// words peers write (slots, busy words, lock words) are read and written
// through atomic references only.
#pragma once
#include "qvmp/onesided.h"
#include "qvmp/rdma/rdma.h"

#include <cstddef>
#include <cstdint>

struct qvmp_win;
struct qvmp_dtype;
struct qvmp_op;
struct qvmp_proc;
struct qvmp_req;

// A control-area slot: an accumulate header, a post or complete notice
// (ws_len -1) or a closing marker (ws_len -1).  32 bytes; ws_valid last.
struct qvmp_win_slot {
    int64_t ws_data;    // origin's address of the data or block list (not followed)
    int64_t ws_addr;    // target address of a contiguous update, -1: a block list
    int32_t ws_len;     // bytes of the first message; -1 for a notice
    int32_t ws_elemext; // extent of the basic datatype
    int32_t ws_op;      // operator flag word; negated on the last of a closing sweep
    int16_t ws_code;    // basic type code
    int16_t ws_valid;   // non-zero: the slot holds something
};
static_assert(sizeof(qvmp_win_slot) == 32, "a control slot is written as 32 bytes");

constexpr int QVMP_WIN_SLOT_SIZE = 32;

// Byte offsets inside the control area of a window of n ranks.
inline size_t qvmp_winctl_busy(int n) { return size_t(QVMP_WIN_SLOT_SIZE) * size_t(n); }
inline size_t qvmp_winctl_locks(int n) { return (size_t(QVMP_WIN_SLOT_SIZE + 4) * size_t(n) + 7) & ~size_t(7); }
inline size_t qvmp_winctl_size(int n) { return qvmp_winctl_locks(n) + 24; }

// Lock-word indexes.
enum : int { QVMP_WLOCK_OWNER = 0, QVMP_WLOCK_GATE = 1, QVMP_WLOCK_READERS = 2 };

// An accumulate queued or in flight toward one target.
struct qvmp_acc_node {
    int an_flags;          // QVMP_ACC_POOL, QVMP_ACC_OWNED, QVMP_ACC_LIST
    qvmp_req *an_req;      // send of the first message
    qvmp_req *an_req2;     // send of a block list's data
    qvmp_acc_node *an_next;
    qvmp_win_slot an_slot; // the slot image written to the target
};
// Pool node; owns its data; the first message is a block list the node owns
// (whose word 0 is the data).
enum : int { QVMP_ACC_POOL = 0x1, QVMP_ACC_OWNED = 0x2, QVMP_ACC_LIST = 0x4 };
constexpr int QVMP_ACC_POOL_NODES = 1024;

// Tag of the accumulate data messages.
constexpr int QVMP_TAG_ACC = 3;

namespace qvmp::win {

// Pin-handle storage of a rank's per-rank record (RDMA key mode).
char *memkey(qvmp_win *w, int rank);
char *ctlkey(qvmp_win *w, int rank);

// The window record of an RDMA key mode window of n ranks and pin-handle
// size k: the fixed record, the epoch words, n per-rank records of the wider
// stride, the per-target arrays and the control area, all zeroed.  Null when
// the allocation fails.
qvmp_win *rdma_alloc(int n, int k);
// Pins this rank's window memory and control area (pin type 2) into its own
// record: 0, or 15 after "Unable to pin memory for window".
int rdma_pin_window(qvmp_win *w, void *base, long size);
// Unpins them: 0, or 15 after "Unable to unpin memory for window".
int rdma_unpin_window(qvmp_win *w);
// Makes the pool of accumulate nodes: 0 or 144.
int rdma_make_pool(qvmp_win *w);
// Frees the pool and every node still queued or last sent (after its
// sends have completed): 0 or the code of a failed wait.
int rdma_free_nodes(qvmp_win *w);

// The transfer engine.  mode: 0 read window memory, 1 write window memory,
// 2 write the control area.  remote is an address in the target's space.
enum { XFER_READ = 0, XFER_WRITE = 1, XFER_CTL = 2 };
int rdma_xfer(void *local, uint64_t remote, long len, int rank, qvmp_win *w, int mode);
int rdma_xfer_if(void *local, uint64_t remote, long len, int rank, qvmp_win *w, int mode, int drain);
int rdma_drain(qvmp_win *w);
// One atomic on lock word `index` of the target: op 3 compare-and-swap, 4
// fetch-and-add; operand[0] swap or add value, operand[1] compare value; the
// old value lands in operand[0] once the window is drained.
enum { ATOMIC_CAS = 3, ATOMIC_FADD = 4 };
int rdma_atomic(int op, qvmp_win *w, int64_t *operand, int index, int rank);
int rdma_lock(int type, int rank, qvmp_win *w);
int rdma_unlock(int type, int rank, qvmp_win *w);

// Put and get over RDMA; taddr is the target address ri_base + d.
int rdma_put(const void *obuf, long ocount, qvmp_dtype *otype, int rank, uint64_t taddr, long tcount,
             qvmp_dtype *ttype, qvmp_win *w);
int rdma_get(void *obuf, long ocount, qvmp_dtype *otype, int rank, uint64_t taddr, long tcount,
             qvmp_dtype *ttype, qvmp_win *w);

// Accumulate in an RDMA key mode window (the caller's own rank included).
int acc_remote(const void *obuf, long ocount, qvmp_dtype *otype, int rank, uint64_t taddr, long tcount,
               qvmp_dtype *ttype, qvmp_win *w, qvmp_op *op, qvmp_dtype *basic, long blocks);
// Accumulate progress: one sweep, or with closing sweeps until every
// accumulate to and from every rank is done.
int accumadv(qvmp_win *w, int closing);

// Writes a slot image into the caller's slot of the target's control area;
// writes an acknowledgement value into the origin's busy word for the caller.
int slot_write(const qvmp_win_slot *slot, int rank, qvmp_win *w);
int acc_ack(int32_t value, int rank, qvmp_win *w);

// Applies one received accumulate to this rank's window: the slot s from
// origin `from`, the first message (n1 bytes) and, for a block list, its
// data (n2 bytes).  Every target range is checked against this rank's
// window before anything is written: 0, or 16 after a message naming the
// origin when the slot, the list or the data do not describe an update
// inside the window.
int acc_apply(qvmp_win *w, int from, const qvmp_win_slot &s, int32_t op, const char *buf1, long n1,
              const char *buf2, long n2);

// The notice loops of post, start, complete and wait.
int rdma_post_notify(qvmp_win *w);
int rdma_start_wait(qvmp_win *w);
int rdma_complete(qvmp_win *w);
int rdma_wait(qvmp_win *w);
// True when this rank's slot of origin `rank` holds a notice.
bool rdma_has_notice(qvmp_win *w, int rank);

// Progress pass used by the drains and waits: qvmp_progress unless a test
// installs its own.
extern int (*rdma_pass)(int);

} // namespace qvmp::win
