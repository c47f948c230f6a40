// The frame and conversions that every Fortran binding shares.
//
// A binding takes every argument by reference.  An INTEGER is 4 bytes, or 8
// in the 8-byte mode (bit 0 of qvmp_autodouble, once decided); its low word
// is the first four bytes either way.  Address-kind arguments, attribute
// values and extra states are 8 bytes in both modes.  Hidden CHARACTER
// lengths are size_t values after all other arguments.
//
// The sentinels a Fortran program passes are the cells of its own COMMON
// blocks, named mpi_f_bottom_ and kin.  A program's COMMON block takes the
// place of the library's cell of that name, so the bindings look the cells
// up through those names (never through the C spellings, which a C program
// may copy elsewhere).  MPI_IN_PLACE reaches the C entry as the C in-place
// value and MPI_BOTTOM as address 0, the C MPI_BOTTOM: addresses from
// MPI_GET_ADDRESS are absolute, as in C, so that a datatype built from them
// means the same to both languages.
#pragma once
#include "mpi.h"
#include "qvmp/comm.h"
#include "qvmp/f2c.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/req/req.h"
#include "qvmp_codes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Exported Fortran names (the generated aliases carry the same attribute).
#define QVMP_FEXPORT __attribute__((visibility("default")))

extern "C" {
// The Fortran names of the sentinel cells, as the program's COMMON blocks
// define them (the library's own cells when the program has none).
extern QVMP_FEXPORT int mpi_f_bottom_, mpi_f_status_ignore_, mpi_f_statuses_ignore_,
    mpi_f_errcodes_ignore_, mpi_f_in_place_, mpi_f_argv_null_, mpi_f_argvs_null_,
    mpi_f_unweighted_;
extern int QVMP_F_TRUE, QVMP_F_FALSE;
int qvmp_setautodouble(void);
}

namespace qvmp::fbind {

// Settles the INTEGER, REAL and DOUBLE PRECISION widths of the program from
// the sizes of the probe COMMON blocks that mpif.h declares, unless the
// program's start-up already set the flags.  Called by the bindings that can
// be a program's first call.
void settle_widths();

inline bool mode8() { return qvmp_autodouble != 8 && (qvmp_autodouble & 1); }

inline int low(const void *p) { return *static_cast<const int *>(p); }
inline int64_t full(const void *p, bool m8) {
    return m8 ? *static_cast<const int64_t *>(p) : *static_cast<const int *>(p);
}
// An 8-byte INTEGER equal to the sign extension of its low word.
inline bool fits(const void *p) {
    int64_t v = *static_cast<const int64_t *>(p);
    return v == static_cast<int32_t>(v);
}
// Element n-1 of an INTEGER array (0 when n <= 0): the length of the edge
// array that a graph's index array ends with.
inline int last(const void *a, int n, bool m8) {
    if (n <= 0) return 0;
    return m8 ? static_cast<int>(static_cast<const int64_t *>(a)[n - 1]) : static_cast<const int *>(a)[n - 1];
}
// The sum of the first n elements of an INTEGER array, capped to an int (the
// length of a distributed graph's destination array).
inline int sum(const void *a, int n, bool m8) {
    int64_t t = 0;
    for (int i = 0; i < n; i++) {
        int v = m8 ? static_cast<int>(static_cast<const int64_t *>(a)[i]) : static_cast<const int *>(a)[i];
        if (v > 0) t += v;
        if (t > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int>(t);
}
inline void put(void *p, bool m8, int64_t v) {
    if (m8) {
        *static_cast<int64_t *>(p) = v;
    } else {
        *static_cast<int *>(p) = static_cast<int>(v);
    }
}
inline void put_logical(void *p, bool m8, bool v) { put(p, m8, v ? QVMP_F_TRUE : QVMP_F_FALSE); }
inline bool logical_in(const void *p) { return (low(p) & 1) != 0; }

// An object index: 0 <= i <= qvmp_f2c_top gives its slot, anything else the
// null handle.  wide: the whole 8-byte value is tested in the 8-byte mode.
inline void *object(const void *p, bool m8) {
    int64_t i = full(p, m8);
    if (i < 0 || i > qvmp_f2c_top) return nullptr;
    return qvmp_f2c_handles[i];
}
inline MPI_Comm comm(const void *p, bool m8) { return static_cast<MPI_Comm>(object(p, m8)); }
template <class T> inline T handle(const void *p, bool m8) { return static_cast<T>(object(p, m8)); }

// The error object of a handle argument: communicators and windows report to
// their own handler, everything else to MPI_COMM_WORLD's.
inline qvmp_comm *errobj_of(MPI_Comm c) { return c; }
inline qvmp_comm *errobj_of(MPI_Win w) { return qvmp_errobj(w); }
inline qvmp_comm *errobj_of(MPI_Datatype) { return &qvmp_comm_world; }

// Whether this process is the root of a rooted collective: MPI_ROOT on an
// intercommunicator, its own rank otherwise (and for a null communicator,
// which the C entry reports).
inline bool at_root(MPI_Comm c, const void *root) {
    if (!c) return true;
    int r = low(root);
    return (c->flags & QVMP_COMM_INTER) ? r == MPI_ROOT : r == c->rank;
}

// A request index (low word only) through the request map.
inline MPI_Request request(const void *p) {
    int i = low(p);
    if (i < 0 || i >= qvmp_f2c_nrqmap) return nullptr;
    return reinterpret_cast<MPI_Request>(qvmp_f2c_rqmap[i]);
}
inline int request_index(MPI_Request r) { return *reinterpret_cast<const int32_t *>(r); }

inline bool is_status_ignore(const void *p) { return p == &mpi_f_status_ignore_; }
inline bool is_statuses_ignore(const void *p) { return p == &mpi_f_statuses_ignore_; }
inline bool is_errcodes_ignore(const void *p) { return p == &mpi_f_errcodes_ignore_; }
inline bool is_argv_null(const void *p) { return p == &mpi_f_argv_null_; }
inline bool is_argvs_null(const void *p) { return p == &mpi_f_argvs_null_; }

// The error codes of a spawn in the 8-byte mode: the C entry wrote n 32-bit
// codes (one per process of the new intercommunicator's remote group) at the
// start of the array; they become 8-byte INTEGERs, rewritten from the last to
// the first so that none is overwritten before it is read.
inline void widen_codes(void *codes, int n) {
    // byte copies: the two views of one array alias each other
    char *bytes = static_cast<char *>(codes);
    for (int i = n - 1; i >= 0; i--) {
        int32_t narrow;
        std::memcpy(&narrow, bytes + 4 * static_cast<size_t>(i), sizeof narrow);
        int64_t wide = narrow;
        std::memcpy(bytes + 8 * static_cast<size_t>(i), &wide, sizeof wide);
    }
}
inline void widen_codes(void *codes, MPI_Comm inter) {
    int n = 0;
    if (PMPI_Comm_remote_size(inter, &n) == 0) widen_codes(codes, n);
}

// A buffer argument: the program's MPI_IN_PLACE becomes the C in-place value
// and its MPI_BOTTOM address 0.
inline void *buffer(void *p) {
    if (p == &mpi_f_in_place_) return MPI_IN_PLACE;
    return p == &mpi_f_bottom_ ? MPI_BOTTOM : p;
}
inline const void *buffer(const void *p) { return buffer(const_cast<void *>(p)); }

// Status conversion in the mode's layout.
inline void status_out(const MPI_Status *c, void *f, bool m8) { qvmp_status_c2f_mode(c, f, m8); }
inline void status_in(const void *f, MPI_Status *c, bool m8) { qvmp_status_f2c_mode(f, c, m8); }

// The C status a binding passes for a Fortran status: none for
// MPI_STATUS_IGNORE, the program's own array in the 4-byte mode, and in the
// 8-byte mode the local one, read from the program's first, so that the words
// that the C entry leaves alone go back unchanged, as in the 4-byte mode.
inline MPI_Status *status_arg(void *f, MPI_Status *local, bool m8) {
    if (is_status_ignore(f)) return nullptr;
    if (!m8) return static_cast<MPI_Status *>(f);
    status_in(f, local, true);
    return local;
}

// Writes a mapped object handle: the record's index, a new slot, or -1.
inline void put_object(void *out, int *err, void *record, qvmp_comm *obj, bool m8) {
    int idx = -1;
    qvmp_f2c_map(&idx, err, record, qvmp_current_routine, obj);
    put(out, m8, idx);
}

// Heap blocks of a binding's temporaries, given back on every path.
void *temp_alloc(size_t bytes);
void temp_free(void *p);

// A CHARACTER output: copies text into a blank-padded buffer of len, or
// returns 527 (printing the character-array line when len is 1).
int put_text(char *out, size_t len, const char *text, int textlen);

// The C entry of a binding under its two names.  A binding calls the MPI_
// name through its dynamic symbol, so that a profiling library defining it
// (linked before this library, or preloaded) sees the program's call and goes
// on with the PMPI_ name.  Should that definition call a Fortran name of the
// same routine, the binding is entered again inside its own call; the inner
// call takes the PMPI_ name, so that the two do not call each other for ever.
template <class F> struct Entry {
    F *mpi;
    F *pmpi;
};
#define QVMP_FENTRY(name) (qvmp::fbind::Entry<decltype(name)>{name, P##name})

// Marks the binding of a routine code as calling its C entry on this thread
// while it lives; again(): one was already calling it.
class OutCall {
  public:
    explicit OutCall(int code);
    ~OutCall();
    bool again() const { return again_; }
    OutCall(const OutCall &) = delete;
    OutCall &operator=(const OutCall &) = delete;

  private:
    int index_;
    bool again_;
};

// Calls the C entry of the routine with code: its MPI_ name, or its PMPI_
// name where the binding runs inside its own call of it.
template <class F, class... A> inline auto call(int code, Entry<F> e, A... a) {
    OutCall o(code);
    return (o.again() ? e.pmpi : e.mpi)(a...);
}

// The frame of a binding: entry (initialisation test, thread entry, routine
// code, timing), and the epilogue that reports a non-zero code of an
// outermost call once and writes ierr in the mode's width.
struct Frame {
    EntryFrame ef;
    bool refused = false;
    bool m8;
    qvmp_comm *obj = &qvmp_comm_world;

    Frame(int code, bool initcheck) : m8(mode8()) { refused = !entry_begin(ef, code, initcheck); }
    bool outer() const { return ef.token != -1; }
    bool checking() const { return m8 && qvmp_checkerr; }
    // The ierr of a call refused by the initialisation test.
    void refuse(void *ierr) const { put(ierr, m8, ef.result); }
    void end(void *ierr, int rc) {
        m8 = mode8();
        rc = entry_end(ef, obj, rc);
        put(ierr, m8, rc);
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
};

} // namespace qvmp::fbind
