// The window record.  It begins with a complete communicator record (the
// window's own copy, linked on the communicator list), so the error road and
// the handle conversions treat a window through its communicator image; the
// window's attributes live in its own slot pair, apart from that image.
//
// One allocation holds the record, the epoch words and the per-rank records
// of every member; freeing the communicator image frees it.  Everything here
// runs under the global lock at thread level 3; the lock objects in shared
// memory are the only state other processes touch.
#pragma once
#include "qvmp/comm.h"
#include "qvmp/onesided.h"

struct qvmp_attr_slot;
struct qvmp_dtype;
struct qvmp_op;

// Epoch word values and bits (one word per target rank).
enum : int {
    QVMP_EPOCH_FENCE = 1,    // whole word: all words hold it together
    QVMP_EPOCH_EXPOSED = 2,  // whole word, own rank only: post .. wait
    QVMP_EPOCH_ACCESS = 8,   // start .. complete
    QVMP_EPOCH_LOCKED = 0x20,
    QVMP_EPOCH_SHARED = 0x80,
    QVMP_EPOCH_EXCL = 0x100,
    QVMP_EPOCH_NOCHECK = 0x200,
};

// Codes of the one-sided routines beyond qvmp/errors.h.
enum : int {
    QVMP_ERR_WIN_BASE = 25,
    QVMP_ERR_WIN_SIZE = 26,
    QVMP_ERR_WIN_UNIT = 27,
    QVMP_ERR_LOCKTYPE = 28,
    QVMP_ERR_RMA_SYNC = 31,
    QVMP_ERR_WIN_NOLOCKS = 280,
};

// w_flags bits.
enum : unsigned {
    QVMP_WIN_NOLOCKS = 0x1,
    QVMP_WIN_FREEING = 0x2, // MPI_Win_free is running, or is done but for the record
    QVMP_WIN_FREED = 0x4,   // freed while held: the last hold releases the record
    QVMP_WIN_MET = 0x8,     // MPI_Win_free's collective part is done: a free again
                            // (after a delete callback failed) does only its own steps
};

struct qvmp_win {
    qvmp_comm comm;             // must stay first
    int attr_count;             // attribute slots allocated
    qvmp_attr_slot *attr_slots; // indexed by keyval, null until the first
    int *w_epoch;               // one word per target rank
    qvmp::os::rank_info *w_info; // one record per rank
    unsigned w_flags;
    int w_holds;                // attribute deletions in progress (win_attr.cpp)
    int w_ownlock;              // the lock object came from this process's heap
    int w_size;
    int w_npost, w_nstart;
    int *w_postranks;           // origins of the exposure epoch, null outside one
    int *w_startranks;          // targets of the access epoch, null outside one
    char *w_name;               // 64-byte buffer, or null
    void *w_lockobj;            // this process's own lock object, or null
    // RDMA key mode (qvmp/win_rdma.h); all zero outside it.
    int w_infosize;             // stride of the per-rank records; 0: sizeof(rank_info)
    int w_rdma;                 // 1 in RDMA key mode
    int w_pending;              // RDMA transfers and atomics posted, not completed
    struct qvmp_acc_node **w_accqueue; // per target: accumulates not yet sent
    struct qvmp_acc_node **w_acclast;  // per target: the node sent last
    int *w_seen;                // per rank: scratch marks of the notice loops
    char *w_ctl;                // the control area
    int32_t *w_busy;            // its busy words
    int64_t *w_lockwords;       // its three lock words
    struct qvmp_acc_node *w_accfree;   // free pool nodes
    struct qvmp_acc_node *w_accpool;   // the block of pool nodes
};

extern "C" {
// Datatype signatures (qvmp/onesided.h describes the words).  sigsize adds
// the data bytes to *bytes and returns the signature's size in bytes;
// sigmake writes the node at *cursor and advances it.  accucheck finds the
// one basic type and the block count: 0, or -1 for a mix of basic types.
uint64_t qvmp_dtsigsize(qvmp_dtype *type, int mode, long *bytes);
void qvmp_dtsigmake(qvmp_dtype *type, int mode, int64_t **cursor);
int qvmp_dtaccucheck(qvmp_dtype *type, qvmp_dtype **basic, long *blocks);

// MPI_Win_free's collective part, which its entry at level 3 runs under the
// window's collective lock and the lockdown token and then gives both back
// before the rest (TMPI_Win_free), whose delete callbacks run with the
// global lock given up.  qvmp_win_free_to_meet: whether a free of *handle
// has that part still to do (not when the free is refused, which
// TMPI_Win_free reports having done nothing, nor when a free of the window
// did it before and failed later).  qvmp_win_free_meet: the checks and the
// part (the barrier, the unpins, the lock object's return); 0, or the
// failure with nothing met and the window left usable.
int qvmp_win_free_to_meet(MPI_Win *handle);
int qvmp_win_free_meet(MPI_Win *handle);
}

// The block walker: contiguous blocks of (address, count, datatype).  Mode 0
// treats every contiguous datatype as one block, mode 1 every predefined one
// (a pair type spans its extent).
struct dt_block_frame {
    qvmp_dtype *dtype;
    uintptr_t addr;
    long count;
    long index;
};
struct dt_block_iter {
    dt_block_frame *frames; // one per nesting level of the datatype
    uintptr_t addr;
    int top;                // negative once the walk is over
    int capacity;
};
// Starts a walk; the caller provides dt_depth frames.
void qvmp_dt_block_start(dt_block_iter *it, dt_block_frame *frames, int capacity, void *addr, long count,
                    qvmp_dtype *type);
// Length of the next block with its address in *out; 0 at the end; -1 for a
// block at address 0.
long qvmp_dt_block_next(dt_block_iter *it, void **out, int mode);

// Services of the one-sided routines (win_*.cpp).
namespace qvmp::win {
inline int *epoch(qvmp_win *w, int rank) { return &w->w_epoch[rank]; }
inline qvmp::os::rank_info &info(qvmp_win *w, int rank) {
    const size_t stride = w->w_infosize > 0 ? size_t(w->w_infosize) : sizeof(qvmp::os::rank_info);
    return *reinterpret_cast<qvmp::os::rank_info *>(reinterpret_cast<char *>(w->w_info) + stride * size_t(rank));
}
// The mapped base of a target's shared slice here, or null when the target
// is reached otherwise.
char *peer_slice(qvmp_win *w, int rank);
// A target address in this process: the window base plus d bytes, through
// the shared mapping; null when the target's memory is not mapped here.
char *target_addr(qvmp_win *w, int rank, long d);
// The target's lock object here, or null.
char *lock_object(qvmp_win *w, int rank);
// Full memory barrier of the epoch changes.
void barrier();
// The message-form exchange with the launcher's one-sided service: header
// (64 bytes), signature and packed data; reply into (rbuf, rcount, rtype)
// for a get.  op: the kind bits of an accumulate, 0 otherwise.
int message_xfer(qvmp_win *w, int kind, const void *obuf, long ocount, qvmp_dtype *otype, int target,
                 long d, long tcount, qvmp_dtype *ttype, unsigned opkind, bool serialise);
enum { XFER_PUT = 1, XFER_GET = 2, XFER_ACC = 3 };
// One lock or unlock request in message form.
int message_lock(qvmp_win *w, int target, int type, bool unlock);
// The origin triple as m consecutive elements of basic, an accumulate's
// operand: *src the origin buffer itself where it is laid out so already,
// else a copy made in *tmp (left null otherwise), which the caller frees.
int origin_as_basic(const void *obuf, long ocount, qvmp_dtype *otype, long m, qvmp_dtype *basic, const char **src,
                    char **tmp);
// Applies the predefined operator to (target, tcount, ttype) from the origin
// triple, all addressable here.
int acc_local(const void *obuf, long ocount, qvmp_dtype *otype, void *taddr, long tcount,
              qvmp_dtype *ttype, qvmp_op *op, qvmp_dtype *basic);
// Target range check of put, get and accumulate: 0 or 12.
int check_range(qvmp_win *w, int target, long disp, long tcount, qvmp_dtype *ttype, long *d);
} // namespace qvmp::win
