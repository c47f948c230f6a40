// The checking allocator: guard zones, the live-block list, the leak report
// and the forced allocation failure of MPI_MALLOC_TRIGGER.
#include "qvmp/envreg.h"
#include "qvmp/dbmalloc.h"
#include "qvmp/errors.h"
#include "qvmp/routines.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

// Wraps each block in a header and two guard zones, and records it both in a linked list and in a
// hash set under one mutex. The set is asked before a header is read, so an unknown pointer is
// reported without being followed. Allocation fills, guards and links a block; release checks the
// guards, unlinks and overwrites it; reallocation is built from these two. The leak report walks
// the list from the newest block and empties it.
constexpr size_t OFF_LEN = 0, OFF_LINE = 8, OFF_ROUTINE = 12, OFF_OLDER = 16, OFF_NEWER = 24;
constexpr size_t OFF_FILE = 64, FILE_BYTES = 64;
// The front guard covers bytes 128 to 191, behind the file name in bytes 64 to 127, so a write
// running backwards out of the user data meets it first.
constexpr size_t OFF_FRONT = 128, GUARD = 64;
constexpr unsigned char FRONT_BYTE = 0x79, BACK_BYTE = 0x7a;

using Block = unsigned char;

// The live blocks, their count, the rank recorded for messages and the
// trigger: all guarded by one mutex.
struct State {
    std::mutex mu;
    // Head of the list; the older and newer links are kept in the block headers themselves.
    Block *newest = nullptr;
    long count = 0;
    // Tells whether an address is a live block without reading memory there.
    std::unordered_set<const Block *> live;
    // Stays at the first rank recorded, -1 until then.
    int rank = -1;
    bool trigger_read = false;
    long trigger = 0;
    bool trace = false;
    // Calls counted towards the trigger; it stands still while no trigger is set.
    long calls = 0;
};
// Never destroyed, so that blocks freed by other objects' destructors at exit
// still find it.
State &st = *new State;

// Header fields are copied in and out bytewise, which avoids alignment and aliasing rules on a raw
// byte array.
template <class T> T get(const Block *b, size_t off) {
    T v;
    std::memcpy(&v, b + off, sizeof v);
    return v;
}
template <class T> void put(Block *b, size_t off, T v) { std::memcpy(b + off, &v, sizeof v); }

size_t length(const Block *b) { return get<uint64_t>(b, OFF_LEN); }
Block *older(const Block *b) { return get<Block *>(b, OFF_OLDER); }
Block *newer(const Block *b) { return get<Block *>(b, OFF_NEWER); }
const char *file_of(const Block *b) { return reinterpret_cast<const char *>(b + OFF_FILE); }

const char *base_name(const char *file) {
    if (!file) return "";
    const char *slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
}

// Goes through an integer because the pointer may be anything the caller passed; the result must
// be looked up in st.live before it is dereferenced.
Block *block_of(const void *user) {
    return reinterpret_cast<Block *>(reinterpret_cast<uintptr_t>(user) - QVMP_DB_HEADER);
}

// The rank is recorded once the library is initialised.
void db_setrank() {
    if (st.rank < 0 && qvmp_has_been_initialized >= 1) st.rank = qvmp_myrank;
}

// Runs at the first allocation, and again after a reset. A negative value means the same call
// number with tracing: -3 prints calls 1 to 3 and fails the third.
void read_trigger() {
    st.trigger_read = true;
    st.trigger = 0;
    st.trace = false;
    st.calls = 0;
    long n = 0;
    if (!qvmp::env::get(qvmp::env::Var::MPI_MALLOC_TRIGGER, &n)) return;
    if (n < 0) {
        st.trace = true;
        n = -n;
    }
    st.trigger = n;
}

// Counts a call; true when this call is the one that must fail.
bool pull_trigger(int line, const char *file) {
    if (!st.trigger_read) read_trigger();
    // Zero, the state when the variable is not set, turns the whole mechanism off.
    if (st.trigger <= 0) return false;
    st.calls++;
    if (st.trace) {
        std::printf("pull_trigger: [rank:%d:%d] call number %ld\n", qvmp_mycwid, qvmp_myrank,
                    st.calls);
    }
    // Only the one matching call fails; the count moves past it and later calls succeed again.
    if (st.calls != st.trigger) {
        if (st.trace) std::fflush(stdout);
        return false;
    }
    std::printf("pull_trigger: [rank:%d:%d] Forced malloc failure: line=%d file=%s\n", qvmp_mycwid,
                qvmp_myrank, line, file ? file : "");
    std::fflush(stdout);
    return true;
}

// Without a newer neighbour b was the head, so the head moves to the older one. Must run before
// the header is overwritten, as the links are read from there.
void unlink_block(Block *b) {
    Block *o = older(b), *n = newer(b);
    if (o) put(o, OFF_NEWER, n);
    if (n)
        put(n, OFF_OLDER, o);
    else
        st.newest = o;
    st.live.erase(b);
    st.count--;
}

// Expects the lock to be held and gives it up before reporting, since the mutex is not recursive
// and would block anything in the report that came back to this allocator.
[[noreturn]] void fatal(std::unique_lock<std::mutex> &lk, const char *why, const void *p, int line,
                        const char *file) {
    lk.unlock();
    qvmp_bug("%s: 0x%lx (%s, %d)\n", why,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)), base_name(file), line);
}

// The live block of p, or the fatal "Invalid buffer" report.
Block *find_live(std::unique_lock<std::mutex> &lk, const void *p, int line, const char *file) {
    Block *b = p ? block_of(p) : nullptr;
    // A second release fails here too, because the first one took the block out of the set, unless
    // the address has been handed out again since.
    if (!b || !st.live.count(b)) fatal(lk, "Invalid buffer", p, line, file);
    return b;
}

} // namespace

extern "C" {

void *qvmp_dbmalloc(size_t size, int line, const char *file) {
    std::unique_lock<std::mutex> lk(st.mu);
    if (pull_trigger(line, file)) {
        errno = ENOMEM;
        return nullptr;
    }
    // Keeps the sum with the overhead from wrapping round to a small block.
    if (size > SIZE_MAX - QVMP_DB_OVERHEAD) {
        errno = ENOMEM;
        return nullptr;
    }
    Block *b = static_cast<Block *>(std::malloc(size + QVMP_DB_OVERHEAD));
    if (!b) return nullptr;
    try {
        // Inserting may itself run out of memory; the exception is turned into an ordinary malloc
        // failure and does not leave the C interface.
        st.live.insert(b);
    } catch (const std::bad_alloc &) {
        std::free(b);
        errno = ENOMEM;
        return nullptr;
    }
    size_t user_end = QVMP_DB_HEADER + size;
    // The pattern also runs over the header, so guards and fields have to be written after it.
    // User data thus starts out as a recognisable nonzero pattern.
    for (size_t i = 0; i < user_end; i++) b[i] = static_cast<Block>(i);
    std::memset(b + OFF_FRONT, FRONT_BYTE, GUARD);
    std::memset(b + user_end, BACK_BYTE, GUARD);
    put<uint64_t>(b, OFF_LEN, size);
    put<int32_t>(b, OFF_LINE, line);
    put<int32_t>(b, OFF_ROUTINE, qvmp_current_routine);
    put<Block *>(b, OFF_OLDER, st.newest);
    put<Block *>(b, OFF_NEWER, nullptr);
    // The name is copied, cut to 63 characters if need be, so that the report does not depend on
    // the caller's string.
    std::snprintf(reinterpret_cast<char *>(b + OFF_FILE), FILE_BYTES, "%s", base_name(file));
    if (st.newest) put(st.newest, OFF_NEWER, b);
    st.newest = b;
    st.count++;
    return b + QVMP_DB_HEADER;
}

// Takes the total size; the caller has multiplied and checked for overflow.
void *qvmp_dbcalloc(size_t size, int line, const char *file) {
    void *p = qvmp_dbmalloc(size, line, file);
    if (p) std::memset(p, 0, size);
    return p;
}

void qvmp_dbfree(void *p, int line, const char *file) {
    std::unique_lock<std::mutex> lk(st.mu);
    db_setrank();
    Block *b = find_live(lk, p, line, file);
    size_t user_end = QVMP_DB_HEADER + length(b);
    // Both guards are compared in full, so damage is noticed at release, not when it happens, and
    // the message names the releasing line.
    for (size_t i = 0; i < GUARD; i++) {
        if (b[OFF_FRONT + i] != FRONT_BYTE || b[user_end + i] != BACK_BYTE)
            fatal(lk, "Illegal write detected", p, line, file);
    }
    unlink_block(b);
    // A stale pointer reads the position pattern, not the old data.
    for (size_t i = 0; i < user_end; i++) b[i] = static_cast<Block>(i);
    std::free(b);
}

void *qvmp_dbrealloc(void *p, size_t size, int line, const char *file) {
    size_t old_len = 0;
    {
        // The lock covers only this lookup, because qvmp_dbmalloc and qvmp_dbfree take it
        // themselves and would otherwise deadlock.
        std::unique_lock<std::mutex> lk(st.mu);
        db_setrank();
        if (p) old_len = length(find_live(lk, p, line, file));
    }
    void *q = qvmp_dbmalloc(size, line, file);
    // As with realloc, the old block stays valid when no new one can be had. A forced failure ends
    // here too.
    if (!q) return nullptr;
    if (p) {
        std::memcpy(q, p, old_len < size ? old_len : size);
        qvmp_dbfree(p, line, file);
    }
    return q;
}

int qvmp_dbmalloc_report(void) {
    std::unique_lock<std::mutex> lk(st.mu);
    db_setrank();
    const char *rank = qvmp_rankstring(qvmp_mycwid, st.rank);
    const char *rsep = rank ? ": " : "";
    if (!rank) rank = "";
    long total = 0;
    int n = 0;
    for (Block *b = st.newest; b;) {
        char routine[512];
        qvmp_getroutine(routine, sizeof routine, get<int32_t>(b, OFF_ROUTINE));
        std::printf("%s: %s%s%s%sMemory leak: Block 0x%lx: Size %ld (%s, %d)\n", qvmp_progname,
                    rank, rsep, routine, routine[0] ? ": " : "",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(b + QVMP_DB_HEADER)),
                    static_cast<long>(length(b)), file_of(b), get<int32_t>(b, OFF_LINE));
        total += static_cast<long>(length(b));
        n++;
        // Read before the block that holds the link is freed. The blocks are really released, so
        // pointers to them are dead after the report.
        Block *next = older(b);
        std::free(b);
        b = next;
    }
    st.newest = nullptr;
    st.count = 0;
    st.live.clear();
    // Blocks of size zero are listed and counted in the return value, but add no bytes and alone
    // bring no total line.
    if (total > 0)
        std::printf("%s: %s: Total memory leak: %ld bytes\n", qvmp_progname, rank, total);
    std::fflush(stdout);
    return n;
}

long qvmp_dbmalloc_live(void) {
    std::lock_guard<std::mutex> lk(st.mu);
    return st.count;
}

// Returns -1 for null and for addresses that are not live blocks, since 0 is a legitimate size.
long qvmp_dbmalloc_size(const void *p) {
    std::lock_guard<std::mutex> lk(st.mu);
    if (!p) return -1;
    const Block *b = block_of(p);
    return st.live.count(b) ? static_cast<long>(length(b)) : -1;
}

// The next allocation reads the variable afresh and counts from 1 again.
void qvmp_dbmalloc_trigger_reset(void) {
    std::lock_guard<std::mutex> lk(st.mu);
    st.trigger_read = false;
    st.trigger = 0;
    st.calls = 0;
}

} // extern "C"
