// Primitives over memory shared by the processes of one host.
//
// Lock word: a 32-bit word, 1 free and 0 held, taken with an atomic exchange;
// whoever creates the memory stores 1 in it first.  The release is a store of
// 1 with a full barrier, so everything written inside the lock is visible
// before the word reads 1.
//
// Wait period: a signed 64-bit count of ticks of qvmp_citread.  Negative
// spins without end, 0 yields at once, positive spins for that long and then
// yields between checks.  The usual period is the spin period of MPI_FLAGS y.
//
// At thread level 3 the callers of qvmp_lock and qvmp_waitword hold the global
// lock; the progress passes they make run under it.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
// Takes the lock, waiting with qvmp_waitword and the spin period: 0, or 16
// when the progress engine failed meanwhile.
int qvmp_lock(int32_t *word);
void qvmp_unlock(int32_t *word);
// Reads the word up to 100000 times waiting for it to be free, then tries
// once: 0 when taken, 16 when busy.  Drives no progress, never yields.
int qvmp_lock_try(int32_t *word);
// For a few instructions in private memory: spins on the exchange (no
// progress, no yield) and returns the old value.
int32_t qvmp_lock_spin(int32_t *word);
void qvmp_unlock_spin(int32_t *word);
// One exchange with 0: the old value; non-zero means the caller holds it.
int32_t qvmp_lock_xchg(int32_t *word);
// Waits for the word to hold value, driving the progress engine while
// anything is outstanding: 0, or 16 when a pass fails.  No time-out.
int qvmp_waitword(const int32_t *word, int32_t value, int64_t period);
// The same for a word whose writer wakes parked waiters (qvmp/shm/wake.h): once
// the processors are found shared the wait parks instead of giving way.
int qvmp_waitflag(const int32_t *word, int32_t value, int64_t period);
}

// What a wait on a word does beside reading it, as the device sets it when
// the library loads (the platform knows neither requests nor parking): while
// pending answers 1 the wait makes a pass of progress instead of spinning (a
// negative pass ends it with 16), and once its spin is over give_way hands
// the processor over (nudged: a qvmp_waitflag wait, whose writer wakes
// parked waiters).  Until then nothing is pending and give_way is
// qvmp_give_way; the slots are constant-initialised, so no load order sees
// them empty.  Set once at load, read-only after.
namespace qvmp::wordwait {
struct Hooks {
    int (*pending)();
    int (*progress)();
    void (*give_way)(const int32_t *word, int32_t value, bool nudged);
};
extern Hooks hooks;
} // namespace qvmp::wordwait

extern "C" {
// The first-fit heap each process keeps at the end of its own shared slice.
// Blocks begin with two 32-bit words; free blocks are linked by offsets from
// the base in address order, so the list is valid wherever the area is
// mapped.  No lock of its own: only the owner allocates in its slice.
int qvmp_shmalloc_init(void *start, size_t size);
void *qvmp_shmalloc(size_t size, size_t alignment);
void qvmp_shfree(void *addr);
void qvmp_shdiag(void);
}

// A heap block whose body keeps no pages yet (only its header's): for a
// block whose owner backs it with qvmp_shm_populate before anyone writes it,
// and whose room mpirun counted when it checked /dev/shm (qvmp/coll/colltopo.h
// names the one such block, the process's collective area).
void *qvmp_shmalloc_unbacked(size_t size, size_t alignment);

// Gives the pages of [addr, addr + len) of a shared mapping their backing
// store now (a tmpfs page otherwise comes at first touch, a read as much as a
// write, and a full /dev/shm then ends the process with SIGBUS): 0, or -1
// with errno when there is no room.  Where the kernel cannot populate
// (MADV_POPULATE_WRITE came with Linux 5.14), the pages are reserved in the
// file of the mapping that qvmp_shm_note_backing noted instead; pages of no
// noted mapping come at first touch.
int qvmp_shm_populate(void *addr, size_t len);
// Notes that [base, base + len) maps the file of fd from its start, so that
// qvmp_shm_populate can back its pages where the kernel cannot populate
// (a copy of the descriptor is kept then; the caller may close fd).  Every
// shared segment whose pages are left to their first use is noted when
// mapped; mappings stay for the life of the process.
void qvmp_shm_note_backing(void *base, size_t len, int fd);
// qvmp_shm_populate for the region that fmt names (printf-style: "the
// collective area"): 0, or after the line "no room in /dev/shm for the LEN
// bytes of WHAT (...)" QVMP_ERR_NO_MEM, errno kept.  Every page of the
// segment that is left to its first use is backed through here first.
int qvmp_shm_back(void *addr, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The same where a failure cannot be returned: peers already wait on the
// pages, or nothing tells them.  Without room the process ends with the
// error (MPI_ERR_NO_MEM's status), whatever the handler, and the launcher
// ends the job.
void qvmp_shm_back_or_end(void *addr, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A region backed from its start as it is used: backed bytes from base are
// backed already; the rest up to the end of the page that holds byte end - 1
// is backed now as qvmp_shm_back_or_end does.  The new count of backed bytes
// (backed itself when end is not beyond it).
size_t qvmp_shm_back_front(void *base, size_t backed, size_t end, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// A heap descriptor; the process has one (qvmp_shregion), tests make their own.
struct qvmp_shregion_t {
    int active;    // 1 once set up
    uint32_t size; // bytes of the heap area, a multiple of 8
    char *base;
    char *r_top; // first free block, or null
};
extern qvmp_shregion_t qvmp_shregion;

int qvmp_shregion_init(qvmp_shregion_t *reg, void *start, size_t size);
void *qvmp_shregion_alloc(qvmp_shregion_t *reg, size_t size, size_t alignment);
void qvmp_shregion_free(qvmp_shregion_t *reg, void *addr);
// Number of free blocks and the sum of their bodies.
int qvmp_shregion_free_blocks(const qvmp_shregion_t *reg, uint64_t *bytes);

// 1 for n <= 0, 2 for n = 1, else the smallest odd prime not below n.
long qvmp_next_prime(long n);
