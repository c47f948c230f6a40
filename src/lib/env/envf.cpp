// Fortran bindings of start-up, shut-down, the clocks, the processor name and
// the error strings.  MPI_INIT, MPI_INIT_THREAD, MPI_FINALIZE and MPI_WTICK
// run no frame (their C entries run their own); the others run the frame of
// every binding.  Each calls its C entry, so a profiler sees it, except
// MPI_WTIME, which reads the clock itself.
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "qvmp/platform.h"
#include "fnames.h"

#include <cstring>

using namespace qvmp::fbind;

namespace {
// The caller's variable for the processor name must hold 255 characters.
// The C entry writes into a buffer of the longest name and its NUL, copied
// from there, so that no name writes past the caller's variable.
constexpr size_t kMinProcessorName = 255;
// The C entry may write a message of MPI_MAX_ERROR_STRING bytes.
constexpr size_t kErrorStringBuf = MPI_MAX_ERROR_STRING;
} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_init(void *ierr) {
    settle_widths();
    int rc = call(MPI_INIT_CODE, QVMP_FENTRY(MPI_Init), nullptr, nullptr);
    put(ierr, mode8(), rc);
}
QVMP_FNAMES_mpi_init

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_init_thread(void *required, void *provided, void *ierr) {
    settle_widths();
    if (qvmp_autodouble == 8) qvmp_autodouble = qvmp_setautodouble();
    // like MPI_INIT, the C entry runs its own start-up frame
    bool m8 = mode8();
    if (m8 && qvmp_checkerr && !fits(required)) return put(ierr, m8, QVMP_ERR_ARG);
    int prov = 0;
    int rc = call(MPI_INIT_THREAD_CODE, QVMP_FENTRY(MPI_Init_thread), nullptr, nullptr, low(required),
                  &prov);
    put(provided, m8, prov);
    put(ierr, m8, rc);
}
QVMP_FNAMES_mpi_init_thread

namespace {
// The flag of MPI_INITIALIZED and MPI_FINALIZED: the C value in the 4-byte mode,
// the Fortran LOGICAL in the 8-byte one.
void put_state_flag(void *flag, bool m8, int c) {
    if (m8)
        put_logical(flag, true, c != 0);
    else
        put(flag, false, c);
}
} // namespace

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_initialized(void *flag, void *ierr) {
    settle_widths();
    if (qvmp_autodouble == 8) qvmp_autodouble = qvmp_setautodouble();
    Frame f(MPI_INITIALIZED_CODE, false);
    int c = 0;
    int rc = call(MPI_INITIALIZED_CODE, QVMP_FENTRY(MPI_Initialized), &c);
    if (rc == 0) put_state_flag(flag, f.m8, c);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_initialized

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_finalize(void *ierr) {
    bool m8 = mode8();
    put(ierr, m8, call(MPI_FINALIZE_CODE, QVMP_FENTRY(MPI_Finalize)));
}
QVMP_FNAMES_mpi_finalize

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_finalized(void *flag, void *ierr) {
    Frame f(MPI_FINALIZED_CODE, false);
    int c = 0;
    int rc = call(MPI_FINALIZED_CODE, QVMP_FENTRY(MPI_Finalized), &c);
    if (rc == 0) put_state_flag(flag, f.m8, c);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_finalized

// The wall clock and nothing else: no frame, no initialisation test, no lock,
// so that it answers before MPI_INIT and after MPI_FINALIZE as well, and at
// every thread level without the library's lock.
extern "C" QVMP_FHIDDEN double qvmp_fb_mpi_wtime(void) { return qvmp_wtime(); }
QVMP_FNAMES_mpi_wtime

extern "C" QVMP_FHIDDEN double qvmp_fb_mpi_wtick(void) {
    return call(MPI_WTICK_CODE, QVMP_FENTRY(MPI_Wtick));
}
QVMP_FNAMES_mpi_wtick

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_get_processor_name(char *name, void *resultlen, void *ierr,
                                                           size_t len) {
    Frame f(MPI_GET_PROCESSOR_NAME_CODE, true);
    if (f.refused) return f.refuse(ierr);
    if (len < kMinProcessorName) return f.end(ierr, QVMP_ERR_RESOURCE);
    char buf[MPI_MAX_PROCESSOR_NAME + 1];
    int n = 0;
    int rc = call(MPI_GET_PROCESSOR_NAME_CODE, QVMP_FENTRY(MPI_Get_processor_name), buf, &n);
    put(resultlen, f.m8, n);
    if (rc == 0) rc = put_text(name, len, buf, n);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_get_processor_name

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_error_string(void *errorcode, char *string, void *resultlen,
                                                     void *ierr, size_t len) {
    Frame f(MPI_ERROR_STRING_CODE, true);
    if (f.refused) return f.refuse(ierr);
    char *buf = static_cast<char *>(QVMP_MALLOC(kErrorStringBuf));
    if (!buf) return f.end(ierr, QVMP_ERR_MALLOC);
    int n = 0;
    int rc = call(MPI_ERROR_STRING_CODE, QVMP_FENTRY(MPI_Error_string), low(errorcode), buf, &n);
    if (rc == 0) {
        rc = put_text(string, len, buf, n);
        if (rc == 0) put(resultlen, f.m8, n);
    }
    QVMP_FREE(buf);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_error_string

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_add_error_string(void *errorcode, const char *string,
                                                         void *ierr, size_t len) {
    Frame f(MPI_ADD_ERROR_STRING_CODE, true);
    if (f.refused) return f.refuse(ierr);
    size_t n = 0;
    const char *text = qvmp_f2c_strip(string, len, &n);
    char *copy = static_cast<char *>(QVMP_MALLOC(n + 1));
    if (!copy) return f.end(ierr, QVMP_ERR_MALLOC);
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    int rc = call(MPI_ADD_ERROR_STRING_CODE, QVMP_FENTRY(MPI_Add_error_string), low(errorcode), copy);
    QVMP_FREE(copy);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_add_error_string
