// The memory-registration cache: how much a process may keep registered,
// registration through the device table, and, in caching mode, keeping the
// registrations of send and receive buffers after their transfer so that the
// next transfer from the same buffer finds them.  Idle registrations go by
// age, by pressure (the pin limit or the device's resources), when the table
// is full, when a new range covers them, when marked stale, and at
// finalization.
//
// The region table is open addressing over the start address; an empty
// entry's length word is a redirect hint to where a region homed there was
// last found.  Keys are kept per (entry, card) in a card-major table with
// one zero row per card.
#include "qvmp/envreg.h"
#include "qvmp/rdma/rdma.h"

#include "qvmp/config.h"
#include "qvmp/errors.h"
#include "qvmp/platform.h"
#include "qvmp/shm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

// Global state behind the functions in this file. qvmp_dereg_init rebuilds it from scratch except
// for its clock pointer, and a null table is what tells the entry points that there is no cache to
// work on.
qvmp_dereg_state_t qvmp_dereg_state;

namespace {

qvmp_dereg_state_t &c() { return qvmp_dereg_state; }
const qvmp_rdmadev_ops &dev() { return qvmp_rdma_globals.ops; }

// Whole seconds from the monotonic clock, so that setting the wall clock neither ages idle regions
// early nor keeps them longer.
int64_t now_default() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec);
}

// Rounds up to whole pages but returns bytes, not a page count: with 4096-byte pages, 1 gives
// 4096, 4097 gives 8192 and 0 gives 0. Adding and subtracting must both go through here, or the
// byte counters drift.
int64_t pages(size_t n) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return int64_t((n + page - 1) / page * page);
}

// A clock function installed in the state replaces the system clock; clock_reads counts the calls
// either way, for the verbose report.
int64_t now() {
    c().clock_reads++;
    return c().clock ? c().clock() : now_default();
}

size_t keysize() { return size_t(c().keysize); }

// Card-major layout: a whole row of size + 1 keys for card 0, then one for card 1, and so on. The
// pointer is into c().keys, so it is dead once grow_keys has replaced that table.
char *key_at(int e, int card) {
    return c().keys + (size_t(c().size + 1) * size_t(card) + size_t(e)) * keysize();
}

// A key whose bytes are all zero stands for "not registered on this card", which is why key
// storage is zeroed on allocation and on unpin. Cards beyond the table's room simply have no key.
bool has_key(int e, int card) {
    if (card < 0 || card >= c().keyroom) return false;
    const char *k = key_at(e, card);
    for (size_t i = 0; i < keysize(); i++)
        if (k[i]) return true;
    return false;
}

// Doubles the room until card fits: from room 1, card 5 goes through 2 and 4 to 8. Since cards are
// the outer dimension, old rows keep their offsets and one copy of the prefix moves them; the new
// rows start out zero, meaning no key. On failure the old table stays in place.
int grow_keys(int card) {
    int room = c().keyroom;
    while (room <= card) room *= 2;
    if (room == c().keyroom) return 0;
    const size_t row = size_t(c().size + 1) * keysize();
    char *k = static_cast<char *>(std::calloc(size_t(room), row));
    if (!k) {
        qvmp_printf("malloc failed: %s", std::strerror(errno));
        return -1;
    }
    std::memcpy(k, c().keys, size_t(c().keyroom) * row);
    std::free(c().keys);
    c().keys = k;
    c().keyroom = room;
    return 0;
}

qvmp_dereg_entry &ent(int e) { return c().table[e]; }

// The address test comes first because a zero address marks an empty entry, whose length word may
// hold a hint instead of a length.
bool contains(const qvmp_dereg_entry &x, uint64_t a, size_t n) {
    return x.addr != 0 && a >= x.addr && a + n <= x.addr + uint64_t(x.len);
}

// Both ranges are half open, so neighbours do not overlap: a region at 0x1000 of length 0x1000 is
// untouched by a range starting at 0x2000.
bool overlaps(const qvmp_dereg_entry &x, uint64_t a, uint64_t n) {
    return x.addr != 0 && x.addr < a + n && a < x.addr + uint64_t(x.len);
}

// The first freed range lives in the entry itself and the rest in the allocated array, so index i
// maps to more[i - 1]; one range needs no allocation.
const qvmp_dereg_range &freed_range(const qvmp_dereg_entry &x, int i) { return i == 0 ? x.freed : x.more[i - 1]; }

void forget_freed(qvmp_dereg_entry &x) {
    std::free(x.more);
    x.more = nullptr;
    x.nfreed = x.moreroom = 0;
    x.freed = qvmp_dereg_range{0, 0};
}

// Remembers a freed range in a region in use; a range inside one already
// remembered adds nothing.
void remember_freed(qvmp_dereg_entry &x, uint64_t a, uint64_t n) {
    for (int i = 0; i < x.nfreed; i++) {
        const qvmp_dereg_range &r = freed_range(x, i);
        if (a >= r.addr && a + n <= r.addr + uint64_t(r.len)) return;
    }
    // The array needs no look here, as the inline range is filled first.
    if (x.nfreed == 0) {
        x.freed = qvmp_dereg_range{a, int64_t(n)};
        x.nfreed = 1;
        return;
    }
    // nfreed counts the inline range too, so the array holds nfreed - 1. With room 4 and nfreed 5
    // it is full and grows to 8; the first allocation is for 4.
    if (x.nfreed - 1 == x.moreroom) {
        const int room = x.moreroom ? 2 * x.moreroom : 4;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated, and x.more must still own it.
        auto *more = static_cast<qvmp_dereg_range *>(std::realloc(x.more, size_t(room) * sizeof(qvmp_dereg_range)));
        if (!more) {
            qvmp_printf("malloc failed: %s", std::strerror(errno));
            return;
        }
        x.more = more;
        x.moreroom = room;
    }
    x.more[x.nfreed - 1] = qvmp_dereg_range{a, int64_t(n)};
    x.nfreed++;
}

// The head and tail are changed only if they name e, so an entry that is not on the list, with
// both links -1, passes through unharmed.
void idle_unlink(int e) {
    qvmp_dereg_entry &x = ent(e);
    if (x.prev >= 0) ent(x.prev).next = x.next;
    else if (c().idle_head == e) c().idle_head = x.next;
    if (x.next >= 0) ent(x.next).prev = x.prev;
    else if (c().idle_tail == e) c().idle_tail = x.prev;
    x.next = x.prev = -1;
}

// Adding at the tail as regions go idle keeps the list in order of idleness, with the longest idle
// at the head. The entry must not be on the list already.
void idle_append(int e) {
    qvmp_dereg_entry &x = ent(e);
    x.prev = c().idle_tail;
    x.next = -1;
    if (c().idle_tail >= 0) ent(c().idle_tail).next = e;
    else c().idle_head = e;
    c().idle_tail = e;
}

// Takes the region off every card that holds a key for it, then empties the entry. The device
// wants a handle, so one is rebuilt from each key in the scratch handle, overwriting what that
// held.
void region_unpin(int e) {
    qvmp_dereg_entry &x = ent(e);
    for (int card = 0; card <= c().maxcard; card++) {
        if (!has_key(e, card)) continue;
        dev().key_to_handle(c().scratch_handle, reinterpret_cast<void *>(x.addr), key_at(e, card), size_t(x.len),
                            card);
        if (dev().dereg(c().scratch_handle, 0) != 0) qvmp_bug("Could not unpin a previously pinned region.");
        std::memset(key_at(e, card), 0, keysize());
    }
    // A region counts once in total however many cards it is on, so this stands outside the card
    // loop. It must come before the length is cleared.
    c().total -= pages(size_t(x.len));
    // Regions in use are not on the idle list; finalization can bring such entries here.
    if (x.use == 0) idle_unlink(e);
    c().nregions--;
    forget_freed(x);
    x.addr = 0;
    // -1 means no redirect hint; any value from 0 up to size - 1 would send a lookup to that
    // entry.
    x.len = -1;
    x.use = 0;
    x.stale = 0;
}

// Needs a non-empty idle list: with idle_head at -1 it would index before the table, so each
// caller tests first.
void release_oldest() { region_unpin(c().idle_head); }

// Walks the whole list even though it is ordered by age, because a stale entry can stand anywhere.
// With lastuse 100 and a limit of 10 a region goes at 110, and a limit of 0 drops whatever is
// idle.
void age_out() {
    const int64_t t = now();
    int e = c().idle_head;
    while (e >= 0) {
        // Read before the unpin, which resets the entry's links to -1.
        const int next = ent(e).next;
        if (ent(e).stale || t - ent(e).lastuse >= c().agelimit) {
            if (!ent(e).stale) c().ageouts++;
            region_unpin(e);
        }
        e = next;
    }
}

// A device answer of 0 is taken as out of resources: idle regions are given up one at a time,
// oldest first, with a new attempt after each. Success, a negative answer, an empty idle list or a
// non-zero repin setting ends the loop.
int dereg_register(void *a, size_t n, int card, int type, qvmp_proc *peer, void *handle) {
    int rc = dev().reg(a, n, card, type, peer, handle);
    while (rc == 0 && c().idle_head >= 0 && c().repin == 0) {
        release_oldest();
        c().forceouts++;
        rc = dev().reg(a, n, card, type, peer, handle);
    }
    return rc;
}

int home_of(uint64_t a) { return int(a % uint64_t(c().size)); }

// The entry for a lookup of [a, a+n), or -1.  With want_key the entry must
// hold that key on card instead of containing the range.
int find(uint64_t a, size_t n, int card, const char *want_key) {
    const int home = home_of(a);
    auto fits = [&](int e) {
        const qvmp_dereg_entry &x = ent(e);
        if (x.addr == 0) return false;
        if (want_key) return has_key(e, card) && std::memcmp(key_at(e, card), want_key, keysize()) == 0;
        return !x.stale && contains(x, a, n);
    };
    // An empty entry does not end the probe: removals leave holes, and the range asked for may
    // start inside a region homed elsewhere. A miss therefore visits the whole table.
    for (int i = 0; i < c().size; i++) {
        int e = (home + i) % c().size;
        // The hint is a guess that may be outdated, so fits checks the entry it names before it is
        // used; if it fails, the normal probe goes on.
        if (i == 0 && ent(home).addr == 0 && ent(home).len >= 0 && ent(home).len < c().size) {
            const int hint = int(ent(home).len);
            if (fits(hint)) return hint;
        }
        if (fits(e)) {
            // If a region homed at 7 turns up at 9 while 7 is empty, entry 7 gets length 9 and the
            // next lookup tries 9 straight after home. Filling entry 7 overwrites the hint.
            if (e != home && ent(home).addr == 0) ent(home).len = e;
            return e;
        }
    }
    return -1;
}

// Records a range the device has just registered, with one user, and returns its entry or -1. It
// leaves total alone and does not undo the registration on failure; both are the caller's part.
int region_insert(uint64_t a, size_t n, int card, void *handle) {
    // The key waits in scratch because its entry is not chosen yet.
    dev().handle_to_key(handle, nullptr, c().scratch_key[0], nullptr, nullptr);
    int start;
    if (c().nregions >= c().size) {
        if (c().idle_head < 0) {
            c().fullretries++;
            return -1;
        }
        // The index is read before the release moves the head on; the probe then finds that freed
        // entry at its first step.
        start = c().idle_head;
        release_oldest();
        c().fullouts++;
    } else {
        start = home_of(a);
    }
    int e = -1;
    for (int i = 0; i < c().size; i++) {
        int k = (start + i) % c().size;
        if (ent(k).addr == 0) {
            e = k;
            break;
        }
    }
    if (e < 0) return -1;
    if (card >= c().keyroom && grow_keys(card) != 0) return -1;
    qvmp_dereg_entry &x = ent(e);
    x.addr = a;
    x.len = int64_t(n);
    x.use = 1;
    x.lastuse = 0;
    forget_freed(x);
    x.stale = 0;
    x.next = x.prev = -1;
    if (card > c().maxcard) c().maxcard = card;
    std::memcpy(key_at(e, card), c().scratch_key[0], keysize());
    c().nregions++;
    return e;
}

// Registers entry e on a further card through the scratch handle.
int pin_extra_card(int e, int card) {
    const qvmp_dereg_entry &x = ent(e);
    int rc = dereg_register(reinterpret_cast<void *>(x.addr), size_t(x.len), card, QVMP_PIN_SEND, nullptr,
                            c().scratch_handle);
    if (rc == 1) {
        if (card >= c().keyroom && grow_keys(card) != 0) return -1;
        // key_at is evaluated after grow_keys, as growing moves the table. Neither total nor the
        // per-type counters change for a further card.
        dev().handle_to_key(c().scratch_handle, nullptr, key_at(e, card), nullptr, nullptr);
        if (card > c().maxcard) c().maxcard = card;
    }
    return rc;
}

// A region that goes idle hands the freed ranges it remembered to the other
// idle regions: each that overlaps one is stale.
void hand_over_freed(int e) {
    qvmp_dereg_entry &x = ent(e);
    for (int i = 0; i < x.nfreed; i++) {
        const qvmp_dereg_range &r = freed_range(x, i);
        for (int k = c().idle_head; k >= 0; k = ent(k).next)
            if (k != e && overlaps(ent(k), r.addr, uint64_t(r.len))) ent(k).stale = 1;
    }
    forget_freed(x);
}

// Null for an unknown type, which pin and unpin report as a bug.
int64_t *counter_of(int type) {
    switch (type) {
    case QVMP_PIN_SLOTS: return &c().bytes_slots;
    case QVMP_PIN_ONESIDED: return &c().bytes_onesided;
    case QVMP_PIN_SEND: return &c().bytes_send;
    case QVMP_PIN_RECV: return &c().bytes_recv;
    default: return nullptr;
    }
}

} // namespace

extern "C" int qvmp_dereg_init(int maxpeers, long fragsize, int, int nlocal, int caching) {
    qvmp_dereg_state_t &s = c();
    // The clock pointer is carried over the reset, so one installed before init stays in force.
    int64_t (*clock)() = s.clock;
    s = qvmp_dereg_state_t{};
    s.clock = clock;
    s.idle_head = s.idle_tail = -1;
    s.maxcard = 0;
    int64_t phys = 0;
    if (long mb; qvmp::env::get(qvmp::env::Var::MPI_PHYSICAL_MEMORY, &mb)) {
        if (mb <= 0) {
            qvmp_printf("WARNING: MPI_PHYSICAL_MEMORY set to zero.  Ignoring and using %lld", 134217728LL);
            phys = 134217728;
        } else {
            phys = int64_t(mb) * 1048576;
        }
    } else {
        phys = int64_t(qvmp_physmem());
        if (phys < 134217728) phys = 134217728;
    }
    int pct = 20;
    if (qvmp::env::get(qvmp::env::Var::MPI_PIN_PERCENTAGE, &pct)) {
        if (pct < 1 || pct > 99) {
            qvmp_printf("WARNING: MPI_PIN_PERCENTAGE set to illegal value %d. Ignoring.", pct);
            pct = 20;
        }
    }
    if (nlocal < 1) nlocal = 1;
    s.prepinned = pages(size_t(fragsize > 0 ? fragsize : 0));
    // Each rank's equal share of memory, cut to the percentage, less the fragment memory set
    // aside. With 1073741824 bytes, 4 ranks, 20 percent and 65536 prepinned: 268435456 * 0.2 -
    // 65536 gives 53621555. A negative result is caught by the minimum test below.
    s.limit = int64_t(double(phys / nlocal) * (double(pct) / 100.0) - double(s.prepinned));
    s.minimum = 3 * int64_t(maxpeers > 0 ? maxpeers : 0);
    s.pct = pct;
    s.phys = phys;
    s.nlocal = nlocal;
    if (s.limit < s.minimum) {
        qvmp_printf("ERROR: The total amount of memory that may be pinned (%lld bytes), is insufficient to support "
                    "even minimal rdma network transfers.  This value was derived by taking %d%% of physical memory "
                    "(%lld bytes) and dividing by the number of local ranks (%d).  A minimum of %lld bytes must be "
                    "able to be pinned.  These values can be changed by setting the environment variables "
                    "MPI_PIN_PERCENTAGE and MPI_PHYSICAL_MEMORY (Mbytes).",
                    (long long)(s.limit + s.prepinned), pct, (long long)phys, nlocal,
                    (long long)(s.minimum + s.prepinned));
        return -1;
    }
    s.keysize = dev().key_size();
    // Kept at one or more so that the key allocations have a size and has_key has a byte to test.
    if (s.keysize <= 0) s.keysize = 1;
    qvmp::env::get(qvmp::env::Var::MPI_RDMA_REPIN, &s.repin);
    if (caching) {
        s.on = 1;
        s.agelimit = 10;
        qvmp::env::get(qvmp::env::Var::VXMP_UNPIN_AGELIMIT, &s.agelimit);
        s.pinall = 1;
        qvmp::env::get(qvmp::env::Var::MPI_PIN_ALL_CARDS, &s.pinall);
        // Two entries per peer, held between 512 and 4096: 100 peers ask for 512, 1000 for 2000
        // and 5000 for 4096.
        long want = 2L * long(maxpeers > 0 ? maxpeers : 0);
        if (want < 512) want = 512;
        if (want > 4096) want = 4096;
        s.size = int(qvmp_next_prime(want));
        s.table = static_cast<qvmp_dereg_entry *>(std::calloc(size_t(s.size), sizeof(qvmp_dereg_entry)));
        s.keyroom = 1;
        s.keys = static_cast<char *>(std::calloc(size_t(s.size + 1), keysize()));
        const int hs = dev().pinhandle_size();
        s.scratch_handle = std::calloc(1, size_t(hs > 0 ? hs : 1));
        if (!s.table || !s.keys || !s.scratch_handle) {
            qvmp_printf("malloc failed: %s", std::strerror(errno));
            return -1;
        }
        // The zeros from calloc would read as a hint to entry 0 and as links to entry 0, so both
        // are set to -1.
        for (int i = 0; i < s.size; i++) {
            s.table[i].len = -1;
            s.table[i].next = s.table[i].prev = -1;
        }
    }
    // Allocated without caching as well, since unpin reads the key out of each handle through
    // scratch_key[1].
    for (char *&k : s.scratch_key) {
        k = static_cast<char *>(std::calloc(1, keysize()));
        if (!k) {
            qvmp_printf("malloc failed: %s", std::strerror(errno));
            return -1;
        }
    }
    return 0;
}

// Returns 1 with the handle filled, 0 when a limit or the device's resources stand in the way, or
// a negative value on an error. The caps are tested first, on page-rounded sizes, so a refused
// request changes no state.
extern "C" int qvmp_rdma_pin(void *addr, size_t n, int card, int type, qvmp_proc *peer, void *handle) {
    qvmp_dereg_state_t &s = c();
    const int64_t sz = pages(n);
    switch (type) {
    case QVMP_PIN_SEND:
        // Sends and receives each get half of what one-sided use leaves: a limit of 100 MB with 20
        // MB one-sided allows 40 MB each way.
        if (s.bytes_send + sz > (s.limit - s.bytes_onesided) / 2) return 0;
        break;
    case QVMP_PIN_RECV:
        if (s.bytes_recv + sz > (s.limit - s.bytes_onesided) / 2) return 0;
        break;
    case QVMP_PIN_ONESIDED:
        if (s.bytes_send + s.bytes_recv + s.bytes_onesided + sz > s.limit - s.minimum) return 0;
        break;
    default: break;
    }
    if (!s.warned) {
        s.warned = 1;
        if (qvmp::env::text(qvmp::env::Var::VXMP_MIN_MEMORYDEBUG)) {
            qvmp_printf("No malloc interception has taken place");
            qvmp_printf("Could not find memory being pinned in known malloced memory.  This can be caused by using "
                        "nomalloclib, calling mremap, or shmdt or by not linking against Vantrel-MPI.  This feature "
                        "does not currently track stack memory, global memory, or mmap memory, and thus "
                        "communicating with these will also trigger this messages.");
        }
    }
    int rc;
    // Slot and one-sided memory goes straight to the device and is not cached; qvmp_rdma_unpin
    // makes the same split by type, and the two must agree.
    if (!s.on || !s.table || type == QVMP_PIN_SLOTS || type == QVMP_PIN_ONESIDED) {
        rc = dev().reg(addr, n, card, type, peer, handle);
    } else {
        const uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(addr));
        int e = find(a, n, card, nullptr);
        if (e >= 0) {
            qvmp_dereg_entry &x = ent(e);
            // The count before this pin tells whether the region was idle; a region that already
            // had users is off the idle list.
            const int before = x.use;
            rc = 1;
            if (!has_key(e, card)) {
                rc = dereg_register(addr, n, card, type, peer, handle);
                if (rc == 1) {
                    if (card >= s.keyroom && grow_keys(card) != 0) return -1;
                    dev().handle_to_key(handle, nullptr, key_at(e, card), nullptr, nullptr);
                    if (card > s.maxcard) s.maxcard = card;
                    x.use++;
                    // The other cards are a bonus: a refusal with 0 ends the loop but leaves this
                    // pin successful, while a negative answer fails it.
                    for (int k = 0; s.pinall && rc > 0 && k < s.maxcard; k++) {
                        if (k == card || has_key(e, k)) continue;
                        const int r2 = pin_extra_card(e, k);
                        if (r2 < 0) return -1;
                        if (r2 == 0) break;
                    }
                    rc = 1;
                }
            } else {
                s.hits++;
                x.use++;
            }
            if (rc == 1 && before == 0 && x.use == 1) idle_unlink(e);
            if (has_key(e, card)) {
                // The handle is rebuilt for the caller's own address and length, which may be just
                // a part of the cached region.
                dev().key_to_handle(handle, addr, key_at(e, card), n, card);
                rc = 1;
            } else {
                rc = 0;
            }
        } else {
            s.misses++;
            // Idle regions still count in total, so they make way before the new range is
            // registered. If the list runs out first, the device is asked anyway.
            while (s.total + sz > s.limit && s.idle_head >= 0) {
                release_oldest();
                s.forceouts++;
            }
            for (int k = s.idle_head; k >= 0;) {
                // Unpinning k clears its links, so the next index is saved first.
                const int next = ent(k).next;
                if (ent(k).addr >= a && ent(k).addr + uint64_t(ent(k).len) < a + n) region_unpin(k);
                k = next;
            }
            rc = dereg_register(addr, n, card, type, peer, handle);
            if (rc == 1) {
                e = region_insert(a, n, card, handle);
                // No entry could be had, so the fresh registration is undone and the caller sees
                // 0, as for any shortage.
                if (e < 0) {
                    if (dev().dereg(handle, 0) != 0) qvmp_bug("Could not unpin a just pinned region.");
                    rc = 0;
                } else {
                    s.total += sz;
                    if (s.pinall && card != 0 && pin_extra_card(e, 0) < 0) return -1;
                }
            }
        }
        // Runs after the lookup, so a hit takes its region off the idle list before age can claim
        // it.
        age_out();
    }
    if (rc == 1) {
        int64_t *counter = counter_of(type);
        if (!counter) qvmp_bug("Unknown type passed to pin function");
        *counter += sz;
    }
    return rc;
}

extern "C" int qvmp_rdma_unpin(void *handle, int type) {
    qvmp_dereg_state_t &s = c();
    if (qvmp_rdma_globals.pincache && !s.table) {
        qvmp_printf("WARNING: Compensating for illegal unpin call (before Init or after Finalize)\n");
        return 0;
    }
    void *addr = nullptr;
    size_t len = 0;
    int card = 0;
    dev().handle_to_key(handle, &addr, s.scratch_key[1], &len, &card);
    if (s.on && s.table && (type == QVMP_PIN_SEND || type == QVMP_PIN_RECV)) {
        age_out();
        // Matched by key, not by range: a region marked stale while in use is hidden from range
        // lookups but must still be found here to drop its user.
        const int e = find(uint64_t(reinterpret_cast<uintptr_t>(addr)), len, card, s.scratch_key[1]);
        if (e < 0) return -1;
        qvmp_dereg_entry &x = ent(e);
        if (x.use == 1) {
            x.use = 0;
            x.lastuse = now();
            // lastuse is set as the region joins the list, which keeps the list in time order. If
            // it was marked stale in use, the next age_out removes it.
            idle_append(e);
            hand_over_freed(e);
        } else {
            x.use--;
        }
    } else if (dev().dereg(handle, card) != 0) {
        qvmp_bug("Could not unpin a pinned region.");
    }
    int64_t *counter = counter_of(type);
    if (!counter) qvmp_bug("Unknown type passed to unpin function");
    *counter -= pages(len);
    return 0;
}

extern "C" void qvmp_dereg_finalize(int verbose) {
    qvmp_dereg_state_t &s = c();
    if (s.on && s.table) {
        if (verbose) {
            std::printf("Max pin limit used on this system: %lld\n", (long long)(s.limit + s.prepinned));
            std::printf("Cache size %d\n", s.size);
            std::printf("Cache hits: %d Cache Misses %d\n", s.hits, s.misses);
            std::printf("Cache forceouts (too much memory in use): %d\n", s.forceouts);
            std::printf("Cache fullouts (cache too full): %d\n", s.fullouts);
            std::printf("Cache full forcing a pin retry: %d\n", s.fullretries);
            std::printf("Cache ageouts (flushed due to age): %d\n", s.ageouts);
            if (qvmp::env::text(qvmp::env::Var::VXMP_DEREG_VERBOSE)) {
                std::printf("qvmp_citread's for age purposes %d\n", s.clock_reads);
                std::printf("gettimeofday's for age purposes %d\n", s.clock_reads);
            }
        }
        while (s.idle_head >= 0) release_oldest();
        for (int e = 0; e < s.size; e++)
            if (s.table[e].addr != 0) region_unpin(e);
        std::free(s.table);
        std::free(s.keys);
        std::free(s.scratch_handle);
        s.table = nullptr;
        s.keys = nullptr;
        s.scratch_handle = nullptr;
        s.finalized = 1;
    }
    for (char *&k : s.scratch_key) {
        std::free(k);
        k = nullptr;
    }
}

extern "C" void qvmp_dereg_dump(void) {
    const qvmp_dereg_state_t &s = c();
    if (!s.on) return;
    std::printf("Deferred deregistration state:\n\n");
    std::printf("Max pin limit used on this system: %lld (prepinned %lld)\n", (long long)(s.limit + s.prepinned),
                (long long)s.prepinned);
    std::printf("Cache hits: %d Cache Misses %d\n", s.hits, s.misses);
    std::printf("Cache forceouts (too much memory in use): %d\n", s.forceouts);
    std::printf("Cache fullouts (cache too full): %d\n", s.fullouts);
    std::printf("Cache full forcing a pin retry: %d\n", s.fullretries);
    std::printf("Cache ageouts (flushed due to age): %d\n", s.ageouts);
    std::printf("Current pinned memory:\n");
    std::printf("\tpre-pinned: %lld\n", (long long)s.bytes_slots);
    std::printf("\tsend buffers: %lld\n", (long long)s.bytes_send);
    std::printf("\treceive buffers: %lld\n", (long long)s.bytes_recv);
    // total covers cached regions, idle or not, and the counters cover transfers not yet unpinned.
    // With 12288 bytes idle and one 4096-byte send, 16384 - 4096 shows 12288.
    std::printf("\tlazy pinned: %lld\n", (long long)(s.total - s.bytes_send - s.bytes_recv));
    std::printf("\tTOTAL: %lld\n", (long long)s.total);
}

// Reports whether a freed range overlaps a cached region. Regions are just marked stale here,
// which hides them from new pins at once; the deregistration comes with a later age_out or other
// release.
extern "C" int qvmp_dereg_freeunused_withregion(void *addr, size_t len, int record) {
    qvmp_dereg_state_t &s = c();
    if (s.finalized || !s.table || len == 0) return 0;
    const uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(addr));
    // Keeps a + n from wrapping: for 0xFFFFFFFFFFFFF000 with length 0x2000, n becomes 0xFFF and
    // the end is the highest address.
    const uint64_t n = a + len < a ? ~a : uint64_t(len); // a range up to the end of memory
    int found = 0, idle_found = 0;
    for (int e = s.idle_head; e >= 0; e = ent(e).next)
        if (overlaps(ent(e), a, n)) {
            ent(e).stale = 1;
            found = idle_found = 1;
        }
    // Without record, the regions in use are searched only if no idle one matched, and the first
    // match ends it. With record each of them is marked and remembers the range until it goes
    // idle.
    if (record || !idle_found) {
        for (int e = 0; e < s.size; e++) {
            if (ent(e).use > 0 && overlaps(ent(e), a, n)) {
                ent(e).stale = 1;
                found = 1;
                if (!record) break;
                remember_freed(ent(e), a, n);
            }
        }
    }
    return found;
}
