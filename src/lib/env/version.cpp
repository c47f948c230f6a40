// Small environment routines: initialisation state, version, processor
// name, and the clock (MPI_Wtime, MPI_Wtick) over the platform's timers.
#include "qvmp/frame.h"
#include "qvmp/platform.h"
#include "qvmp_codes.h"

#include <cstring>

// This host's name, which the device's start-up fills (misc/qvmpshare.cpp).
extern "C" char qvmp_hostname[256];

namespace {
// State 0, which TMPI_Init sets while it is still running, passes as initialised just like 1; -1
// (never started) and values from 2 up (finalised) do not.
inline bool not_initialised() {
    return qvmp_has_been_initialized == -1 || qvmp_has_been_initialized > 1;
}
} // namespace

// Makes no not_initialised() check, because MPI lets a program ask this at any time. The answer is
// still 0 while TMPI_Init runs (state 0) and stays 1 after finalisation (state 2).
extern "C" int TMPI_Initialized(int *flag) {
    qvmp::ImplFrame f(MPI_INITIALIZED_CODE);
    if (!flag) return f.leave(&qvmp_comm_world, qvmp_checkerr ? QVMP_ERR_ARG_NULL : 0);
    *flag = qvmp_has_been_initialized >= 1;
    return f.leave(&qvmp_comm_world, 0);
}

extern "C" int TMPI_Finalized(int *flag) {
    qvmp::ImplFrame f(MPI_FINALIZED_CODE);
    // A null flag is an error only with checking on; otherwise the call returns 0 and stores
    // nothing.
    if (!flag) return f.leave(&qvmp_comm_world, qvmp_checkerr ? QVMP_ERR_ARG_NULL : 0);
    *flag = qvmp_has_been_initialized == 2;
    return f.leave(&qvmp_comm_world, 0);
}

extern "C" int TMPI_Get_version(int *version, int *subversion) {
    qvmp::ImplFrame f(MPI_GET_VERSION_CODE);
    if (version) *version = MPI_VERSION;
    if (subversion) *subversion = MPI_SUBVERSION;
    // Runs after the stores, so with one null pointer the other output is still filled even though
    // the call reports an error.
    int rc = (qvmp_checkerr && (!version || !subversion)) ? QVMP_ERR_ARG_NULL : 0;
    return f.leave(&qvmp_comm_world, rc);
}

extern "C" int TMPI_Get_processor_name(char *name, int *resultlen) {
    qvmp::ImplFrame f(MPI_GET_PROCESSOR_NAME_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(&qvmp_comm_world, QVMP_ERR_NOT_INIT);
        if (!resultlen || !name) return f.leave(&qvmp_comm_world, QVMP_ERR_ARG_NULL);
    }
    // Forcing the last byte to zero bounds the strlen below: n is at most 255, so name needs room
    // for up to 256 bytes, the size TMPI_Init's banner passes.
    qvmp_hostname[sizeof qvmp_hostname - 1] = '\0';
    size_t n = std::strlen(qvmp_hostname);
    std::memcpy(name, qvmp_hostname, n + 1);
    *resultlen = static_cast<int>(n);
    return f.leave(&qvmp_comm_world, 0);
}

// Takes no frame and checks no state, so it can be called before initialisation or after
// finalisation, unlike TMPI_Wtick.
extern "C" double TMPI_Wtime(void) { return qvmp_wtime(); }

// Before initialisation or after finalisation (with checking on) the error
// goes through the world's handler, and its code comes back as the value.
extern "C" double TMPI_Wtick(void) {
    if (qvmp_checkerr && not_initialised())
        return static_cast<double>(qvmp_uerror(MPI_WTICK_CODE, &qvmp_comm_world, QVMP_ERR_NOT_INIT));
    return qvmp_wtick();
}

extern "C" int TMPI_Is_thread_main(int *flag) {
    qvmp::ImplFrame f(MPI_IS_THREAD_MAIN_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(&qvmp_comm_world, QVMP_ERR_NOT_INIT);
        if (!flag) return f.leave(&qvmp_comm_world, QVMP_ERR_ARG_NULL);
    }
    *flag = 1;
    return f.leave(&qvmp_comm_world, 0);
}

// Reads back the word that TMPI_Init_thread sets from its required argument and returns through
// its own provided.
extern "C" int TMPI_Query_thread(int *provided) {
    qvmp::ImplFrame f(MPI_QUERY_THREAD_CODE);
    if (qvmp_checkerr) {
        if (not_initialised()) return f.leave(&qvmp_comm_world, QVMP_ERR_NOT_INIT);
        if (!provided) return f.leave(&qvmp_comm_world, QVMP_ERR_ARG_NULL);
    }
    *provided = qvmp_threadlevel;
    return f.leave(&qvmp_comm_world, 0);
}
