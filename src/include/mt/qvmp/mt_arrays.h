// The array-copying entries: private copies of the caller's int count and
// displacement arrays in the wide count type, for the length of one call,
// after which the entry continues in its wide entry (which runs nested).
#pragma once
#include "qvmp/alloc.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp_codes.h"

#include <initializer_list>
#include <source_location>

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

// An all-to-all exchange: its four arrays copied wide (the send side's stay
// null for MPI_IN_PLACE), then call(scounts, sdisps, rcounts, rdisps) as
// locked_call runs it.  The copies carry the entry's file and line.
template <typename Call>
int exchange_call(int token, MPI_Comm comm, int slot, bool in_place, const int *sendcounts, const int *sdispls,
                  const int *recvcounts, const int *rdispls, Call call,
                  std::source_location at = std::source_location::current()) {
    int n = 0;
    if (int rc = comm_entries(comm, Group::RemoteIfInter, &n)) return rc;
    WideCopies w(at.file_name());
    long *scounts, *sdisps, *rcounts, *rdisps;
    if (int rc = w.copy(n, int(at.line()),
                        {{in_place ? nullptr : sendcounts, &scounts},
                         {in_place ? nullptr : sdispls, &sdisps},
                         {recvcounts, &rcounts},
                         {rdispls, &rdisps}}))
        return rc;
    return locked_call(token, comm, slot, [&] { return call(scounts, sdisps, rcounts, rdisps); });
}

// A rooted collective with one side's counts and displacements: copied wide
// at the root (elsewhere null arrays pass), then call(counts, disps) as
// locked_call runs it.  The copies carry the entry's file and line.
template <typename Call>
int rooted_call(int token, MPI_Comm comm, int root, int slot, const int *counts, const int *displs, Call call,
                std::source_location at = std::source_location::current()) {
    int n = 0;
    bool at_root = false;
    if (int rc = comm_entries(comm, Group::RemoteIfInter, &n)) return rc;
    if (int rc = is_root(comm, root, &at_root)) return rc;
    WideCopies w(at.file_name());
    long *wcounts, *wdisps;
    if (int rc = w.copy(at_root ? n : 0, int(at.line()), {{counts, &wcounts}, {displs, &wdisps}})) return rc;
    return locked_call(token, comm, slot, [&] { return call(wcounts, wdisps); });
}

} // namespace qvmp
