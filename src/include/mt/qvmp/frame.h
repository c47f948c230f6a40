// The common frame of every exported entry: the initialisation check, thread
// entry, the claim of qvmp_current_routine, timing for the profile, and the
// report of a non-zero result through qvmp_uerror.  Only an outermost call does
// any of this; a nested call (token -1) returns its implementation's raw code.
#pragma once
#include "mpi.h"
#include "qvmp/errors.h"
#include "qvmp/mtlock.h"
#include "qvmp/routines.h"
#include "qvmp/state.h"
#include <climits>

extern "C" {
// Thread entry and exit: the token is the code for an outermost call, -1 for
// a nested one (qvmp::mt::enter and leave are their inline forms).
int qvmp_mt_enter(int code);
void qvmp_mt_leave(int token);
}

namespace qvmp {

struct EntryFrame {
    int token = -1;
    int result = 0;
    // Written by timing_start (or the MPI_Init entry), read only when timed:
    // an untimed call, the usual one, leaves them unset.
    double wall_start;
    double cpu_start;
    bool timed = false;
};

void timing_start(EntryFrame &f);
void timing_end(EntryFrame &f);

// Runs the prologue.  Returns false when the call is refused (not between
// MPI_Init and MPI_Finalize); f.result then holds what the error road gave.
[[gnu::always_inline]] inline bool entry_begin(EntryFrame &f, int code, bool initcheck) {
    if (initcheck && (qvmp_has_been_initialized == -1 || qvmp_has_been_initialized > 1)) {
        f.result = qvmp_uerror(code, nullptr, QVMP_ERR_NOT_INIT);
        return false;
    }
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) {
        f.token = mt::enter(code);
    } else if (qvmp_current_routine == -1) {
        qvmp_current_routine = code;
        f.token = code;
    }
    if (qvmp_instrument_on && f.token != -1) timing_start(f);
    return true;
}

[[gnu::always_inline]] inline void entry_leave(EntryFrame &f) {
    if (f.timed) timing_end(f);
    if (qvmp_threadlevel == MPI_THREAD_MULTIPLE) {
        mt::leave(f.token);
    } else if (f.token != -1) {
        qvmp_current_routine = -1;
    }
}

// Epilogue of an entry that reports nothing.
inline void entry_end(EntryFrame &f) { entry_leave(f); }

// Epilogue: report a non-zero result of an outermost call, then leave.
[[gnu::always_inline]] inline int entry_end(EntryFrame &f, qvmp_comm *obj, int rc) {
    if (rc != 0 && f.token != -1) rc = qvmp_uerror(qvmp_current_routine, obj, rc);
    entry_leave(f);
    return rc;
}

// The reduced frame of an implementation entry called with no routine in
// progress: it claims the routine, and on leaving reports and gives it back.
struct ImplFrame {
    int token = -1;
    EntryFrame timing;
    explicit ImplFrame(int code) {
        qvmp_timeout_check = 0;
        if (qvmp_current_routine == -1) {
            qvmp_current_routine = code;
            token = code;
            timing.token = code;
            if (qvmp_instrument_on) timing_start(timing);
        }
    }
    int leave(qvmp_comm *obj, int rc) {
        if (token == -1) return rc;
        if (rc != 0) rc = qvmp_uerror(token, obj, rc);
        if (timing.timed) timing_end(timing);
        qvmp_current_routine = -1;
        token = -1;
        return rc;
    }
    ImplFrame(const ImplFrame &) = delete;
    ImplFrame &operator=(const ImplFrame &) = delete;
};

} // namespace qvmp

// The error object of a communicator or window argument.
inline qvmp_comm *qvmp_errobj(MPI_Comm c) { return c; }
inline qvmp_comm *qvmp_errobj(MPI_Win w) { return reinterpret_cast<qvmp_comm *>(w); }

// A wide result handed back through an int: values that do not fit are
// MPI_UNDEFINED.
inline int qvmp_int_result(long v) {
    return (v > INT_MAX || v < INT_MIN) ? MPI_UNDEFINED : static_cast<int>(v);
}

// Profile recorders called by the entries of the nonblocking sends and
// starts, and of MPIQV_LP_Bcast (by reference).
void qvmp_record_send(int code, MPI_Comm comm, int dest, MPI_Datatype type, const long *count);
void qvmp_record_requests(int code, MPI_Request *reqs, int n);
void qvmp_record_ref(int code, MPI_Comm comm, int root, MPI_Datatype type, long count);

// True outside MPI_Init .. MPI_Finalize: the state the 399 check refuses.
inline bool qvmp_outside_init() {
    return qvmp_has_been_initialized == -1 || qvmp_has_been_initialized > 1;
}
