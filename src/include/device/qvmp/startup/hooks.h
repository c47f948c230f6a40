// Services of the subsystems above the device layer that the device calls.
// The device never includes their headers: each upper subsystem fills its
// slots from its own file when the library loads, before MPI_Init can run.
// Until then every slot holds a device default that answers as a process of
// one thread with no test delay would (the slots are constant-initialised,
// so no load order can see them empty).
//
// Threads: set once at load, read-only after.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qvmp::hooks {

// The thread support (mt).
struct Threads {
    // Threads inside the library, and threads waiting for its global lock.
    int (*active_count)();
    int (*lock_waiters)();
    // A polling wait past its spin at thread level 3: parks with the lock
    // given up when due, else yields.
    void (*idle)(const int32_t *word, int32_t value);
};

// Point-to-point's test family.
struct Tests {
    // Reads MPI_TEST_DELAY during the device start-up.
    void (*delay_init)();
    // Milliseconds a test keeps polling before it answers "not yet".
    const int *delay_ms;
};

// The communicator record (context), as the message-queue debugger's
// layout table states it.
struct Records {
    // Its size and the offsets of its list link, context id, size, rank,
    // name and member list, in that order.
    void (*comm_layout)(size_t words[7]);
};

extern Threads threads;
extern Tests tests;
extern Records records;

} // namespace qvmp::hooks
