// The registry of live handle records (qvmp/handles.h).  An open-addressing
// table (linear probing) of words, each the record's address with its kind in
// the low bits: a lookup never reads the record itself, so a freed or foreign
// address is answered safely.
//
// Lookups take no lock and write nothing shared.  Writers hold a mutex.  An
// insertion fills one empty slot with one atomic store, which a concurrent
// lookup sees whole or not at all.  A removal moves later entries of the
// chain back (no removal marks pile up), so it is bracketed by a sequence
// count made odd while it runs: a lookup that overlapped one tries again.  A
// table that grows past half full is replaced by a copy twice its size,
// published whole; the old one is kept, never freed, because a lookup may
// still be probing it (the kept tables together stay below the newest one).
#include "qvmp/handles.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

// Moves on before any record stops being what a lookup found it to be
// (forgotten, or registered again as another kind).
constinit std::atomic<unsigned long> qvmp::handles::generation{0};

namespace {
constexpr uintptr_t EMPTY = 0;
constexpr uintptr_t KIND_BITS = 7;
constexpr size_t MIN_SLOTS = 256;

struct Table {
    size_t mask; // slots - 1, slots a power of two
    Table *older; // kept for lookups still probing it
    std::atomic<uintptr_t> slot[1];
};

Table *table_new(size_t slots, Table *older) {
    size_t bytes = sizeof(Table) + sizeof(std::atomic<uintptr_t>) * (slots - 1);
    auto *t = static_cast<Table *>(std::malloc(bytes));
    if (!t) return nullptr;
    t->mask = slots - 1;
    t->older = older;
    for (size_t i = 0; i < slots; i++) new (&t->slot[i]) std::atomic<uintptr_t>(EMPTY);
    return t;
}

size_t home(uintptr_t addr, size_t mask) {
    // Records are 8- or 16-byte aligned: mix the address before masking.
    uint64_t h = static_cast<uint64_t>(addr >> 3) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 40) & mask;
}

struct Registry {
    std::mutex mu;
    std::atomic<Table *> cur{nullptr};
    std::atomic<unsigned long> seq{0}; // odd while a removal moves entries
    size_t live = 0;
};
// Never destroyed: records released by other objects' destructors at exit
// still find it.
Registry &reg = *new Registry;

// Waits out a removal in progress; returns the even sequence count after it.
[[gnu::noinline, gnu::cold]] unsigned long settled_seq() {
    for (unsigned spins = 0;; spins++) {
        unsigned long s = reg.seq.load(std::memory_order_acquire);
        if (!(s & 1)) return s;
        if (spins > 64) std::this_thread::yield();
    }
}

// Index of addr's entry in t, or of the empty slot ending its chain (found
// false).  Writers only.
size_t find_slot(const Table *t, uintptr_t addr, bool *found) {
    size_t i = home(addr, t->mask);
    for (;;) {
        uintptr_t w = t->slot[i].load(std::memory_order_relaxed);
        if (w == EMPTY || (w & ~KIND_BITS) == addr) {
            *found = w != EMPTY;
            return i;
        }
        i = (i + 1) & t->mask;
    }
}

// Makes room for one more entry, growing the table when it would pass half
// full.  Writers only.
Table *make_room() {
    Table *t = reg.cur.load(std::memory_order_relaxed);
    if (t && (reg.live + 1) * 2 <= t->mask + 1) return t;
    size_t slots = t ? (t->mask + 1) * 2 : MIN_SLOTS;
    Table *nt = table_new(slots, t);
    if (!nt) return nullptr;
    if (t) {
        for (size_t i = 0; i <= t->mask; i++) {
            uintptr_t w = t->slot[i].load(std::memory_order_relaxed);
            if (w == EMPTY) continue;
            bool found = false;
            nt->slot[find_slot(nt, w & ~KIND_BITS, &found)].store(w, std::memory_order_relaxed);
        }
    }
    reg.cur.store(nt, std::memory_order_release);
    return nt;
}
} // namespace

extern "C" void qvmp_handle_register(const void *record, int kind) {
    auto addr = reinterpret_cast<uintptr_t>(record);
    // Handle records hold pointers, so their addresses leave the kind bits
    // free; anything else could not be told apart and is not registered.
    if (!record || (addr & KIND_BITS) || kind <= 0 || static_cast<uintptr_t>(kind) > KIND_BITS)
        return;
    std::lock_guard<std::mutex> lk(reg.mu);
    Table *t = make_room();
    if (!t) return;
    bool found = false;
    size_t i = find_slot(t, addr, &found);
    if (found) {
        // Registered again (a predefined record re-made): a new kind
        // replaces the old in one store.
        qvmp::handles::generation.fetch_add(1, std::memory_order_release);
        t->slot[i].store(addr | static_cast<uintptr_t>(kind), std::memory_order_release);
        return;
    }
    reg.live++;
    t->slot[i].store(addr | static_cast<uintptr_t>(kind), std::memory_order_release);
}

extern "C" void qvmp_handle_forget(const void *record) {
    auto addr = reinterpret_cast<uintptr_t>(record);
    if (!record || (addr & KIND_BITS)) return;
    std::lock_guard<std::mutex> lk(reg.mu);
    Table *t = reg.cur.load(std::memory_order_relaxed);
    if (!t) return;
    bool found = false;
    size_t i = find_slot(t, addr, &found);
    if (!found) return;
    qvmp::handles::generation.fetch_add(1, std::memory_order_release);
    unsigned long s = reg.seq.load(std::memory_order_relaxed);
    reg.seq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    // Empty the slot, then pull back every later entry of the chain whose
    // home does not lie cyclically in (i, j], so no chain is broken.
    t->slot[i].store(EMPTY, std::memory_order_relaxed);
    for (size_t j = (i + 1) & t->mask;; j = (j + 1) & t->mask) {
        uintptr_t w = t->slot[j].load(std::memory_order_relaxed);
        if (w == EMPTY) break;
        size_t k = home(w & ~KIND_BITS, t->mask);
        bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays) continue;
        t->slot[i].store(w, std::memory_order_relaxed);
        t->slot[j].store(EMPTY, std::memory_order_relaxed);
        i = j;
    }
    reg.live--;
    reg.seq.store(s + 2, std::memory_order_release);
}

extern "C" int qvmp_handle_kind(const void *record) {
    auto addr = reinterpret_cast<uintptr_t>(record);
    if (!record || (addr & KIND_BITS)) return QVMP_HANDLE_NONE;
    for (;;) {
        unsigned long s = reg.seq.load(std::memory_order_acquire);
        if (s & 1) s = settled_seq();
        const Table *t = reg.cur.load(std::memory_order_acquire);
        if (!t) return QVMP_HANDLE_NONE;
        int kind = QVMP_HANDLE_NONE;
        size_t i = home(addr, t->mask);
        for (size_t n = 0; n <= t->mask; n++, i = (i + 1) & t->mask) {
            uintptr_t w = t->slot[i].load(std::memory_order_relaxed);
            if (w == EMPTY) break;
            if ((w & ~KIND_BITS) == addr) {
                kind = static_cast<int>(w & KIND_BITS);
                break;
            }
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (reg.seq.load(std::memory_order_relaxed) == s) return kind;
    }
}

extern "C" bool qvmp_handle_is(const void *record, int kind) {
    return kind != QVMP_HANDLE_NONE && qvmp_handle_kind(record) == kind;
}

extern "C" unsigned long qvmp_handle_generation(void) {
    return qvmp::handles::current_generation();
}
