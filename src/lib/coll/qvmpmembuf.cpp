// The scratch-buffer pool of the built-in collectives: six slots, each
// borrowed for the length of one call.  Buffers of at most 1 MB stay with
// their slot between calls so that the next request that fits reuses them.
// A call that finds every slot taken uses a buffer of its own.
#include "qvmp/alloc.h"
#include "qvmp/coll_shm.h"
#include "qvmp/errors.h"

namespace {

struct Slot {
    void *buffer = nullptr;
    bool allocated = false;
    bool in_use = false;
    size_t capacity = 0;
};

// Module-wide: used only inside collective calls, under the global lock at
// thread level 3.  Lives from the first use to MPI_Finalize.
Slot slots[QVMP_MEMBUF_SLOTS];
qvmp_membuf descriptors[QVMP_MEMBUF_SLOTS];
qvmp_membuf failure = {nullptr, -1, QVMP_ERR_MALLOC};

} // namespace

extern "C" {

qvmp_membuf *qvmp_membuf_get(size_t bytes) {
    int i = 0;
    while (i < QVMP_MEMBUF_SLOTS && slots[i].in_use) i++;
    if (i == QVMP_MEMBUF_SLOTS) return &failure;
    Slot &s = slots[i];
    if (!s.allocated || s.capacity < bytes) {
        // a zero-byte request still gets a buffer of its own
        void *p = s.allocated ? QVMP_REALLOC(s.buffer, bytes ? bytes : 1)
                              : QVMP_MALLOC(bytes ? bytes : 1);
        if (!p) return &failure;
        s.buffer = p;
        s.allocated = true;
        s.capacity = bytes;
    }
    s.in_use = true;
    descriptors[i] = {s.buffer, i, 0};
    return &descriptors[i];
}

int qvmp_membuf_release(qvmp_membuf *buf) {
    if (!buf || buf->slot < 0 || buf->slot >= QVMP_MEMBUF_SLOTS) return 0;
    Slot &s = slots[buf->slot];
    if (!s.in_use) return 0;
    s.in_use = false;
    if (s.capacity > QVMP_MEMBUF_KEEP) {
        QVMP_FREE(s.buffer);
        s.buffer = nullptr;
        s.allocated = false;
        s.capacity = 0;
    }
    return 0;
}

int qvmp_membuf_freeall(void) {
    for (Slot &s : slots) {
        if (s.allocated) QVMP_FREE(s.buffer);
        s = Slot{};
    }
    return 0;
}

} // extern "C"

qvmp_scratch::~qvmp_scratch() {
    if (slot_) {
        qvmp_membuf_release(slot_);
    } else {
        QVMP_FREE(buffer_);
    }
}

int qvmp_scratch::take(size_t bytes) {
    qvmp_membuf *d = qvmp_membuf_get(bytes);
    if (d->buffer) {
        slot_ = d;
        buffer_ = d->buffer;
        return 0;
    }
    buffer_ = QVMP_MALLOC(bytes ? bytes : 1);
    return buffer_ ? 0 : QVMP_ERR_MALLOC;
}
