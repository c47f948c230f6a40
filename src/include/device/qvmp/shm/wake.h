// Parking a wait on shared memory and waking it from a peer.
//
// A wait past its spin while processors have lately been found shared (a
// slow yield, or a spin found descheduled: a program that does not wait, or
// a peer, shares its processor) parks, instead of yielding or sleeping
// briefly time slice after time slice: it marks the sleep word of its
// own slice (qvmp_mailbox::sleeping in the slice's first mailbox, reached by
// every shared-memory peer), looks once more at what it waits for, and sleeps
// on the word in the kernel for at most kParkNs.  A process that writes what
// a peer may wait for (an envelope, a ring slot or an acknowledgement handed
// back, a fragment, a collective flag) then calls nudge: one load of the
// peer's sleep word on the fast path, and when it is set, the word cleared
// and the peer woken.  A message that arrives so wakes its receiver at once,
// not after a sleep or a neighbour's time slice; the bound keeps every wait
// finite, whatever a writer did not nudge.
//
// The writer's store and its load of the word, like the sleeper's store of
// the word and its last look, are ordered by full fences: one of the two sees
// the other.  Threads: callers hold the global lock at level 3; a process of
// that level parks only while no other thread is in the library, with the
// lock given up (qvmp_mt_idle).
#pragma once
#include "qvmp/req/engine_peer.h"
#include "qvmp/giveway.h"
#include "qvmp/shm/mailbox.h"

#include <cstdint>

namespace qvmp::wake {
constexpr long kParkNs = 2000000; // the longest one park sleeps

// The sleep word of the process that owns slice (the head of its first
// mailbox), or null without a slice.
inline uint32_t *word_of_slice(char *slice) {
    return slice ? &reinterpret_cast<qvmp_mailbox *>(slice)->sleeping : nullptr;
}

void wake(uint32_t *word);

// After a store that peer p may be waiting for (only a shared-memory peer
// parks): a fence and one load of the peer's sleep word on the fast path.
inline void nudge(qvmp_proc *p) {
    if (!p || peer::method(p) != QVMP_METHOD_SHM) return;
    uint32_t *w = word_of_slice(peer::slice(p));
    if (!w) return;
    shw::fence();
    if (shw::load(*w) != 0) wake(w);
}
} // namespace qvmp::wake

// Whether this process's waits may park: shared memory is its only transport
// (nothing else wakes it), and no other thread is in the library.
bool qvmp_park_ready();
// Whether a wait past its spin parks now: it may, and processors have lately
// been found shared (a slow yield, or a spin found descheduled).  The mark of
// that is read inline: a process that never found its processor shared (the
// usual one) makes no call, on the stores' roads that ask too.
bool qvmp_park_due_marked();
inline bool qvmp_park_due() {
    return qvmp::giveway::sleep_until.load(std::memory_order_relaxed) != 0 && qvmp_park_due_marked();
}
// Marks the sleep word and looks once more: word (when not null) holding
// value, or a progress pass that moved anything.  True when nothing was
// found: the caller then sleeps with qvmp_park_sleep (at level 3 after giving
// the global lock up); false with the word cleared otherwise.
bool qvmp_park_begin(const int32_t *word, int32_t value);
// Sleeps on the word until woken, for kParkNs at most, and clears it.
void qvmp_park_sleep();

// What a wait does after its spin: parks when due, gives way otherwise
// (qvmp_give_way).  word, value: as for qvmp_park_begin.
void qvmp_wait_idle(const int32_t *word, int32_t value);
