// Communicator extension slots.
#include "qvmp/startup/comm_record.h"
#include "qvmp/alloc.h"
#include "qvmp/coll/comm_ext.h"
#include "qvmp/errors.h"

#include <cstdint>
#include <cstdlib>

extern "C" {
// At -1 no slot is assigned: qvmp_comm_ext_get answers null for it and qvmp_comm_ext_set
// QVMP_ERR_ARG.
int qvmp_comm_ext_lang_idx = -1;
int qvmp_comm_ext_ipring_offset = -1;
int qvmp_comm_ext_mutex_idx = -1;
}

namespace {
// Entry 0 of a table holds its capacity and slots 1 and 2 are fixed (qvmp_collfree clears both),
// so numbering starts at 3.
int next_index = 3;
void **dtor_registry = nullptr;

inline intptr_t capacity_of(void **table) {
    return table ? reinterpret_cast<intptr_t>(table[0]) : 0;
}

void comm_ext_grow(void ***slot, intptr_t capacity) {
    intptr_t old = capacity_of(*slot);
    if (old >= capacity) return;
    void **t = static_cast<void **>(QVMP_REALLOC(*slot, static_cast<size_t>(capacity) * sizeof(void *)));
    if (!t) qvmp_bug("Could not allocate memory for communicator extensions");
    // The new tail must read as empty slots. In a fresh table this also clears entry 0, so the
    // capacity is stored after the loop.
    for (intptr_t i = old; i < capacity; i++) t[i] = nullptr;
    t[0] = reinterpret_cast<void *>(capacity);
    *slot = t;
}
} // namespace

extern "C" void *qvmp_comm_ext_get(int index, qvmp_comm *comm) {
    void **t = comm->ext;
    if (!t || index < 0 || index >= capacity_of(t)) return nullptr;
    return index == 0 ? nullptr : t[index];
}

extern "C" int qvmp_comm_ext_set(int index, qvmp_comm *comm, void *value) {
    if (!comm) return QVMP_ERR_ARG_NULL;
    if (index <= 0 || index >= next_index) return QVMP_ERR_ARG;
    intptr_t cap = capacity_of(comm->ext);
    intptr_t want;
    if (!comm->ext) {
        want = next_index > 32 ? next_index : 32;
    } else if (index < cap) {
        want = cap;
    } else {
        // Grows by 32 entries, or further when the index needs it: from 32, index 40 gives 64 and
        // index 70 gives 71.
        want = cap + 32 > index + 1 ? cap + 32 : index + 1;
    }
    comm_ext_grow(&comm->ext, want);
    comm->ext[index] = value;
    return 0;
}

extern "C" int qvmp_comm_ext_new(qvmp_comm *comm, qvmp_comm_ext_dtor dtor, int *index) {
    // The index is taken first because qvmp_comm_ext_set refuses one not below next_index; a
    // failure gives it back.
    int idx = next_index++;
    int rc = qvmp_comm_ext_set(idx, comm, nullptr);
    if (rc != 0) {
        next_index--;
        return rc;
    }
    *index = idx;
    // The set above made the communicator's table larger than idx, so the same capacity gives the
    // registry room for it.
    comm_ext_grow(&dtor_registry, capacity_of(comm->ext));
    dtor_registry[idx] = reinterpret_cast<void *>(dtor);
    return 0;
}

void qvmp_comm_ext_destroy(void ***table) {
    void **t = *table;
    if (!t) return;
    intptr_t cap = capacity_of(t), reg = capacity_of(dtor_registry);
    // A destructor runs even when the slot's value is null. Slots beyond the registry have none.
    for (intptr_t i = 1; i < cap && i < reg; i++) {
        if (dtor_registry[i])
            reinterpret_cast<qvmp_comm_ext_dtor>(dtor_registry[i])(t[i]);
    }
    QVMP_FREE(t);
    *table = nullptr;
}

// Without the registry qvmp_comm_ext_destroy runs no destructors, so tables that need them must be
// destroyed earlier.
void qvmp_comm_ext_registry_free() {
    QVMP_FREE(dtor_registry);
    dtor_registry = nullptr;
}
