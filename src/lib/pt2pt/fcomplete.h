// What the Fortran completion bindings share: the request-pointer array made
// from an array of Fortran request handles, the handles of released requests
// set to the null index, and the places of elements in Fortran arrays.
#pragma once
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/fbind.h"

namespace qvmp::fbind {

inline void *elem(void *base, int i, bool m8) { return static_cast<char *>(base) + i * (m8 ? 8 : 4); }
inline void *status_elem(void *base, int i, bool m8) {
    return static_cast<char *>(base) + i * (m8 ? 64 : 32);
}

// The requests of count Fortran handles.  In the 8-byte mode the low words
// are copied into an index array first.  Every block comes from the site
// allocator under the file given, and goes back when the object ends.
struct ReqArray {
    const char *file;
    MPI_Request *c = nullptr;
    MPI_Fint *idx = nullptr;
    MPI_Status *st = nullptr;
    int *ind = nullptr;

    explicit ReqArray(const char *f) : file(f) {}
    // Obtains the index copy, a C status array and a C index array as asked,
    // then the request pointers.  False when any block cannot be had.
    bool make(void *handles, int n, bool m8, bool statuses, bool indices) {
        size_t k = n > 0 ? static_cast<size_t>(n) : 0;
        if (m8) {
            idx = static_cast<MPI_Fint *>(qvmp_site_malloc(k * 4 + 4, file, __LINE__));
            if (statuses) st = static_cast<MPI_Status *>(qvmp_site_malloc(k * 32 + 32, file, __LINE__));
            if (indices) ind = static_cast<int *>(qvmp_site_malloc(k * 4 + 4, file, __LINE__));
            if (!idx || (statuses && !st) || (indices && !ind)) return false;
            for (size_t i = 0; i < k; i++) idx[i] = low(elem(handles, static_cast<int>(i), true));
        }
        c = qvmp_mt_f2c_requests(n, m8 ? idx : static_cast<const MPI_Fint *>(handles));
        return c != nullptr;
    }
    // The C statuses passed for n Fortran statuses, as status_arg gives one:
    // in the 8-byte mode the status array, read from the program's first.
    MPI_Status *statuses_arg(void *f, int n, bool m8) {
        if (is_statuses_ignore(f)) return nullptr;
        if (!m8) return static_cast<MPI_Status *>(f);
        for (int i = 0; i < n; i++) status_in(status_elem(f, i, true), &st[i], true);
        return st;
    }
    // The handle of a request that the C entry released becomes -1.
    void release(void *handles, int i, bool m8) const {
        if (!c[i]) put(elem(handles, i, m8), m8, -1);
    }
    ~ReqArray() {
        if (idx) qvmp_site_free(idx, file, __LINE__);
        if (st) qvmp_site_free(st, file, __LINE__);
        if (ind) qvmp_site_free(ind, file, __LINE__);
        if (c) qvmp_site_free(c, file, __LINE__);
    }
    ReqArray(const ReqArray &) = delete;
    ReqArray &operator=(const ReqArray &) = delete;
};

// Fit check of a count and the first n request handles (8-byte mode).  A
// count beyond 32 bits would reach the C entry as its low word, a different
// count over a different stretch of the arrays.
inline bool handles_fit(const void *count, const void *handles, int n) {
    if (!fits(count)) return false;
    for (int i = 0; i < n; i++) {
        if (!fits(static_cast<const char *>(handles) + 8 * i)) return false;
    }
    return true;
}

// A failing call may still have released requests (MPI_ERR_IN_STATUS): their
// handles are cleared too, so that no handle names a record the pool reuses.
inline bool released_known(int rc) { return rc == 0 || rc == MPI_ERR_IN_STATUS; }

// The start that the array bindings share: the frame, the fit check of the
// count and the handles, and the request
// array with the temporaries asked for.  When ready is false the call has
// ended already and ierr is written.
struct ArrayCall {
    Frame f;
    ReqArray ra;
    int n;
    bool ready = false;

    struct Shape {
        bool statuses;
        bool indices;
    };
    ArrayCall(int code, const char *file, Shape s, void *count, void *requests, void *ierr)
        : f(code, true), ra(file), n(0) {
        if (f.refused) {
            f.refuse(ierr);
            return;
        }
        n = low(count);
        if (f.checking() && !handles_fit(count, requests, n)) {
            f.end(ierr, QVMP_ERR_ARG);
        } else if (!ra.make(requests, n, f.m8, s.statuses, s.indices)) {
            f.end(ierr, QVMP_ERR_MALLOC);
        } else {
            ready = true;
        }
    }
};

// The bodies of the completion bindings, one per family.  A null flag makes
// the wait form of the family (MPI_WAIT, MPI_WAITALL, MPI_WAITANY), any other
// the test form; MPI_WAITSOME and MPI_TESTSOME differ only in their C entry.
void complete_one(int code, void *request, void *flag, void *status, void *ierr);
void complete_all(int code, void *count, void *requests, void *flag, void *statuses, void *ierr);
void complete_any(int code, void *count, void *requests, void *index, void *flag, void *status,
                  void *ierr);
using SomeEntry = Entry<int(int, MPI_Request *, int *, int *, MPI_Status *)>;
void complete_some(int code, SomeEntry entry, void *incount, void *requests, void *outcount,
                   void *indices, void *statuses, void *ierr);

} // namespace qvmp::fbind
