// The array-copying entries: private copies of the caller's int count and
// displacement arrays in the wide count type, for the length of one call,
// after which the entry continues in its wide entry (which runs nested).
#pragma once
#include "qvmp/alloc.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp_codes.h"

#include <initializer_list>

namespace qvmp {

// Owns the copies of one call; allocations carry the entry's source file.
class WideCopies {
public:
    explicit WideCopies(const char *file) : file_(file) {}
    WideCopies(const WideCopies &) = delete;
    WideCopies &operator=(const WideCopies &) = delete;
    ~WideCopies() {
        for (int i = 0; i < n_; i++) qvmp_site_free(copies_[i], file_, line_);
    }

    struct Array {
        const int *from; // null: the copy is null too
        long **to;
    };
    // Copies n elements of every array, element i of all of them in one
    // pass.  0, or 144 with every copy already made released.
    int copy(int n, int line, std::initializer_list<Array> arrays) {
        line_ = line;
        for (const Array &a : arrays) *a.to = nullptr;
        if (n <= 0) return 0;
        for (const Array &a : arrays) {
            if (!a.from) continue;
            *a.to = static_cast<long *>(
                qvmp_site_malloc(static_cast<size_t>(n) * sizeof(long), file_, line));
            if (!*a.to) {
                release();
                return QVMP_ERR_MALLOC;
            }
            copies_[n_++] = *a.to;
        }
        for (int i = 0; i < n; i++)
            for (const Array &a : arrays)
                if (a.from) (*a.to)[i] = a.from[i];
        return 0;
    }

private:
    void release() {
        for (int i = 0; i < n_; i++) qvmp_site_free(copies_[i], file_, line_);
        n_ = 0;
    }
    const char *file_;
    int line_ = 0;
    long *copies_[4] = {};
    int n_ = 0;
};

enum class Group { Local, RemoteIfInter };

// The number of entries of a collective's arrays: the size of the local
// group, or of the remote group for an intercommunicator.  A null
// communicator is refused before anything is read from it.
inline int comm_entries(MPI_Comm comm, Group g, int *n) {
    *n = 0;
    if (!comm) return QVMP_ERR_COMM_NULL;
    int inter = 0;
    if (g == Group::RemoteIfInter) {
        if (int rc = TMPI_Comm_test_inter(comm, &inter)) return rc;
    }
    return inter ? TMPI_Comm_remote_size(comm, n) : TMPI_Comm_size(comm, n);
}

// Whether this process is the root of a rooted collective: its rank in an
// intracommunicator, MPI_ROOT in an intercommunicator.
inline int is_root(MPI_Comm comm, int root, bool *yes) {
    *yes = false;
    int inter = 0, rank = -1;
    if (int rc = TMPI_Comm_test_inter(comm, &inter)) return rc;
    if (inter) {
        *yes = root == MPI_ROOT;
        return 0;
    }
    if (int rc = TMPI_Comm_rank(comm, &rank)) return rc;
    *yes = root == rank;
    return 0;
}

// Takes the routine's collective lock and the lockdown token (outermost
// calls), runs the wide entry and gives the lock back.
template <typename Call>
int locked_call(int token, MPI_Comm comm, int slot, Call call) {
    pthread_mutex_t *held = nullptr;
    if (int rc = qvmp_coll_enter(token, comm, slot, &held)) return rc;
    int rc = call();
    qvmp_coll_leave(held);
    return rc;
}

} // namespace qvmp
