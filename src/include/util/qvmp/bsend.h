// The buffered-send pool: the one buffer per process that MPI_Buffer_attach
// hands over, carved into blocks for buffered messages in flight.
//
// Blocks lie inside the attached buffer: a 16-byte header (next free block,
// data size) followed by the data area, whose address is what the pool hands
// out.  Data sizes are multiples of 16 and every header is 16-aligned, so each
// message costs its length rounded up to 16 plus the header: at most
// length + 31 bytes, within MPI_BSEND_OVERHEAD (32) per message.  Free blocks
// form a list in address order, no two of them touch, and together with the
// blocks in use they tile the aligned part of the buffer; with nothing in
// flight the list is one block of the pool size.
//
// The pure operations below work on a pool record and never call the engine;
// the qvmp_bsend_* functions work on the library's pool, and the allocator
// among them makes one progress pass before it gives up.  No lock guards the
// pool: callers hold the global lock at thread level 3, or are the one
// application thread below it.
#pragma once

struct qvmp_bsend_block {
    qvmp_bsend_block *next; // next free block; null at the end and while in use
    long size;              // bytes in the data area
};

constexpr long QVMP_BSEND_HDR = sizeof(qvmp_bsend_block);
constexpr long QVMP_BSEND_ALIGN = 16;
// A block is split only when the rest can hold a header and one granule.
constexpr long QVMP_BSEND_MINSPLIT = QVMP_BSEND_HDR + QVMP_BSEND_ALIGN;

struct qvmp_bsend_pool {
    void *buffer;           // the address the application attached; null: none
    long size;              // the size it attached
    long poolsize;          // data size of the single block of the empty pool
    qvmp_bsend_block *head; // first free block
};

namespace qvmp::bsend {

// Results of attach and of the consistency check made at detach.
enum : int { ATTACH_OK = 0, ATTACH_BUSY = 1, ATTACH_SIZE = 12 };
enum class Shape { whole, lost, not_coalesced, leaked };

// Attach: 1 when a buffer is attached (or the address is null), 12 when the
// size is negative or the aligned part cannot hold one header.
int attach(qvmp_bsend_pool &p, void *buf, long size);
// First fit without retry: the data address of a block of at least len bytes,
// or null.
void *take(qvmp_bsend_pool &p, long len);
// Gives a block back, merging it with free neighbours.  False when the
// address is not the data area of a block in use (nothing is changed then).
bool give(qvmp_bsend_pool &p, void *data);
// What the free list looks like against an empty pool.
Shape shape(const qvmp_bsend_pool &p);
// Clears the record (the caller has checked the shape).
void clear(qvmp_bsend_pool &p);

} // namespace qvmp::bsend

extern "C" {
// The library's pool.
extern qvmp_bsend_pool qvmp_bsend_state;

// 0, 1 (already attached) or 12 (size negative or too small).
int qvmp_bsend_attach(void *buf, long size);
// Waits until no buffered message is in flight, checks the pool and detaches:
// 0, 1 (nothing attached) or 16 (a progress pass failed).  Pool damage is
// fatal.
int qvmp_bsend_detach(void **addr, long *size);
// A block of at least len bytes, or null when even after one progress pass
// none is free.
void *qvmp_bsend_alloc(long len);
// Returns a block that qvmp_bsend_alloc gave out.
void qvmp_bsend_free(void *data);
}
