// Group records: making, filling and releasing them, the powers of two around
// a size, and the collective test qvmp_groups_same.
#include "qvmp/handles.h"
#include "qvmp/alloc.h"
#include "qvmp/comm.h"
#include "qvmp/errors.h"
#include "qvmp/group.h"
#include "qvmp/startup/proc.h"
#include "qvmp_codes.h"

#include <cstring>

extern "C" {
// MPI_GROUP_EMPTY: filled in place by MPI_Init, never released.
qvmp_group qvmp_group_empty = {-1, 0, MPI_UNDEFINED, 1, 1, 0, 1, nullptr, nullptr, nullptr};
}

// Finds the powers of two around n by moving two powers towards each other. For n = 5, up reaches
// 8 first, giving 8 and 4. For n = 1000 they stop at down = 512 and up = 256, so the upper bound
// is 2 * 512 = 1024 and the lower 512. A power of two is both its own bounds, and 0 gives 1 and 0.
// Holds for n from 0 to 262144.
extern "C" int qvmp_pow2_bounds(int n, int *upper, int *lower) {
    int down = 131072, up = 1;
    if (n < down) {
        while (up < n && down > n) {
            down /= 2;
            up *= 2;
        }
    }
    int u;
    if (up >= n && down > n) {
        u = up;
    } else {
        u = (down == n) ? n : 2 * down;
    }
    *upper = u;
    *lower = (n == u) ? n : u / 2;
    return 0;
}

// Returns a record with one reference, owned by the caller, or null with everything freed again. A
// count of 0 or less gives size 0 and no arrays. The handle is registered last, so the failure
// paths have nothing to unregister.
extern "C" qvmp_group *qvmp_creategroup(int n) {
    auto *g = static_cast<qvmp_group *>(QVMP_MALLOC(sizeof(qvmp_group)));
    if (!g) {
        qvmp_printf("qvmp_creategroup#1: malloc failed %d", static_cast<int>(sizeof(qvmp_group)));
        return nullptr;
    }
    g->procs = nullptr;
    g->world_ranks = nullptr;
    if (n > 0) {
        size_t pbytes = sizeof(qvmp_proc *) * static_cast<size_t>(n);
        size_t rbytes = sizeof(int) * static_cast<size_t>(n);
        g->procs = static_cast<qvmp_proc **>(QVMP_MALLOC(pbytes));
        if (!g->procs) {
            qvmp_printf("qvmp_creategroup#2: malloc failed: %d", static_cast<int>(pbytes));
            QVMP_FREE(g);
            return nullptr;
        }
        g->world_ranks = static_cast<int *>(QVMP_MALLOC(rbytes));
        if (!g->world_ranks) {
            qvmp_printf("qvmp_creategroup#3: malloc failed: %d", static_cast<int>(rbytes));
            QVMP_FREE(g->procs);
            QVMP_FREE(g);
            return nullptr;
        }
        for (int i = 0; i < n; i++) {
            g->procs[i] = nullptr;
            g->world_ranks[i] = -1;
        }
    }
    g->size = n > 0 ? n : 0;
    g->rank = MPI_UNDEFINED;
    g->ref_count = 1;
    g->permanent = 0;
    g->fidx = -1;
    g->marks = nullptr;
    qvmp_pow2_bounds(g->size, &g->pow2_ceil, &g->pow2_floor);
    qvmp_handle_register(g, QVMP_HANDLE_GROUP);
    return g;
}

// `first` must start an array of at least size entries in world rank order. The slots must be
// unfilled, since a reference already held would not be released.
extern "C" int qvmp_group_fill(qvmp_group *group, qvmp_proc *first, int rank) {
    for (int i = 0; i < group->size; i++) {
        group->procs[i] = first + i;
        group->world_ranks[i] = i;
        qvmp_proc_group_hold(first + i);
    }
    group->rank = rank;
    return rank;
}

// Slot i of dst must be unfilled and slot j of src filled: the old entry is not released, and the
// new one is held through its pointer.
void qvmp_group_add_member(qvmp_group *dst, int i, const qvmp_group *src, int j) {
    dst->procs[i] = src->procs[j];
    dst->world_ranks[i] = src->world_ranks[j];
    qvmp_proc_group_hold(src->procs[j]);
}

// The caller's own entry is the first member of qvmp_comm_self's group, or null while that group
// is absent or empty.
qvmp_proc *qvmp_group_myproc(void) {
    const qvmp_group *g = qvmp_comm_self.group;
    return (g && g->size > 0) ? g->procs[0] : nullptr;
}

// Does not look at ref_count; the caller must have established that this is the last reference.
// Every slot below size must be filled, and qvmp_disconnect_group runs before the member array is
// freed.
extern "C" int qvmp_freegroup(qvmp_group *group) {
    if (group->procs) {
        for (int i = 0; i < group->size; i++) {
            if (qvmp_proc_group_release(group->procs[i]) != 0) return QVMP_ERR_INTERN;
        }
        qvmp_disconnect_group(group);
        QVMP_FREE(group->procs);
        group->procs = nullptr;
    }
    QVMP_FREE(group->world_ranks);
    QVMP_FREE(group->marks);
    qvmp_handle_forget(group);
    QVMP_FREE(group);
    return 0;
}

extern "C" int qvmp_groups_same(qvmp_comm *comm, qvmp_group *group, int *err) {
    *err = 0;
    int n = comm->group->size;
    int gs = group->size;
    auto *sizes = static_cast<int *>(QVMP_MALLOC(sizeof(int) * static_cast<size_t>(n)));
    // Room for one block of 5 * gs ints from each process, plus this process's own block at the
    // end: n = 4 and gs = 3 need 75 words, with `mine` at 60. Counting an empty group as 1 leaves
    // space for the table of comm's processes.
    size_t words = static_cast<size_t>(n + 1) * 5 * static_cast<size_t>(gs > 0 ? gs : 1);
    auto *tables = static_cast<int *>(QVMP_MALLOC(sizeof(int) * words));
    int result = -1;
    if (!sizes || !tables) {
        *err = QVMP_ERR_MALLOC;
    } else {
        result = [&]() -> int {
            for (int i = 0; i < n; i++) sizes[i] = -1;
            int rc = TMPI_Allgather(&gs, 1, MPI_INT, sizes, 1, MPI_INT, comm);
            if (rc != 0) {
                *err = rc;
                return -1;
            }
            // If the sizes are not all equal, every process finds one that differs from its own,
            // so none goes on to the second gather.
            for (int i = 0; i < n; i++)
                if (sizes[i] != gs) return 0;
            int *mine = tables + static_cast<size_t>(n) * 5 * gs;
            for (int m = 0; m < gs; m++) {
                if (qvmp_proc_identity(group->procs[m], mine + 5 * m) != 0) {
                    *err = QVMP_ERR_INTERN;
                    return -1;
                }
            }
            rc = TMPI_Allgather(mine, 5 * gs, MPI_INT, tables, 5 * gs, MPI_INT, comm);
            if (rc != 0) {
                *err = rc;
                return -1;
            }
            for (int r = 0; r < n; r++) {
                // World key and rank are compared because process-entry pointers mean nothing in
                // another process. Order counts: the same members listed differently give 0.
                if (std::memcmp(tables + static_cast<size_t>(r) * 5 * gs, mine,
                                sizeof(int) * 5 * static_cast<size_t>(gs)) != 0)
                    return 0;
            }
            // every member of the group must be a process of comm
            for (int r = 0; r < comm->size && r < n; r++) {
                // Reuses the gathered blocks, which are no longer needed. With gs of at least 1
                // the 5 * n words written here end before `mine`; with gs = 0 `mine` is not read
                // again.
                if (qvmp_proc_identity(comm->procs[r], tables + 5 * r) != 0) {
                    *err = QVMP_ERR_INTERN;
                    return -1;
                }
            }
            for (int m = 0; m < gs; m++) {
                bool found = false;
                for (int r = 0; r < n && !found; r++)
                    found = std::memcmp(tables + 5 * r, mine + 5 * m, 5 * sizeof(int)) == 0;
                if (!found) return 0;
            }
            return 1;
        }();
    }
    QVMP_FREE(sizes);
    QVMP_FREE(tables);
    return result;
}
