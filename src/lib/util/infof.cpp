// Fortran bindings of the info routines that pass texts: keys and values go
// in stripped of leading and trailing blanks, and come back blank-padded to
// the CHARACTER variable's declared length, never written past it.
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/fbind.h"
#include "fnames.h"

#include <cstring>

using namespace qvmp::fbind;

namespace {

// A stripped, NUL-terminated copy of a CHARACTER argument, or null when the
// block cannot be had.
char *text_in(const char *s, size_t len) {
    // n is the stripped length, so an argument of nothing but blanks gives an empty string, not
    // null. The caller frees the block.
    size_t n = 0;
    const char *p = qvmp_f2c_strip(s, len, &n);
    char *buf = static_cast<char *>(QVMP_MALLOC(n + 1));
    if (!buf) return nullptr;
    if (n) std::memcpy(buf, p, n);
    buf[n] = '\0';
    return buf;
}

} // namespace

// Each text is copied because a Fortran CHARACTER carries no NUL; the hidden lengths klen and vlen
// tell where it ends. Both copies live only until the C entry returns.
extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_info_set(void *info, const char *key, const char *value,
                                                 void *ierr, size_t klen, size_t vlen) {
    Frame f(MPI_INFO_SET_CODE, true);
    if (f.refused) return f.refuse(ierr);
    MPI_Info h = handle<MPI_Info>(info, f.m8);
    char *k = text_in(key, klen);
    char *v = k ? text_in(value, vlen) : nullptr;
    // v stays null when either copy failed, so this one test covers both.
    if (!v) {
        QVMP_FREE(k);
        return f.end(ierr, QVMP_ERR_MALLOC);
    }
    int rc = call(MPI_INFO_SET_CODE, QVMP_FENTRY(MPI_Info_set), h, k, v);
    QVMP_FREE(k);
    QVMP_FREE(v);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_info_set

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_info_delete(void *info, const char *key, void *ierr,
                                                    size_t klen) {
    Frame f(MPI_INFO_DELETE_CODE, true);
    if (f.refused) return f.refuse(ierr);
    MPI_Info h = handle<MPI_Info>(info, f.m8);
    // With checking on, an argument that fails fits is turned away before any block is allocated,
    // so this return has nothing to free.
    if (f.checking() && !fits(info)) return f.end(ierr, QVMP_ERR_ARG);
    char *k = text_in(key, klen);
    if (!k) return f.end(ierr, QVMP_ERR_MALLOC);
    int rc = call(MPI_INFO_DELETE_CODE, QVMP_FENTRY(MPI_Info_delete), h, k);
    QVMP_FREE(k);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_info_delete

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_info_get(void *info, const char *key, void *valuelen,
                                                 char *value, void *flag, void *ierr, size_t klen,
                                                 size_t vlen) {
    Frame f(MPI_INFO_GET_CODE, true);
    if (f.refused) return f.refuse(ierr);
    MPI_Info h = handle<MPI_Info>(info, f.m8);
    if (f.checking() && (!fits(info) || !fits(valuelen))) return f.end(ierr, QVMP_ERR_ARG);
    int64_t want = full(valuelen, f.m8);
    // The length is compared in 64 bits before it is narrowed to an int: a request longer than the
    // CHARACTER variable is refused rather than cut. Asking for 20 characters into a variable of
    // 16 ends with QVMP_ERR_INFO_VALUE.
    if (want > static_cast<int64_t>(vlen)) return f.end(ierr, QVMP_ERR_INFO_VALUE);
    char *k = text_in(key, klen);
    if (!k) return f.end(ierr, QVMP_ERR_MALLOC);
    // The C entry adds a NUL after what it copies: it writes into a block one
    // longer, and only the characters reach the program's variable.
    int n = low(valuelen);
    // A negative length still gets a one-byte block and is passed on, since the C entry is where
    // such a length is refused.
    char *buf = static_cast<char *>(QVMP_MALLOC((n > 0 ? static_cast<size_t>(n) : 0) + 1));
    if (!buf) {
        QVMP_FREE(k);
        return f.end(ierr, QVMP_ERR_MALLOC);
    }
    int got = 0;
    int rc = call(MPI_INFO_GET_CODE, QVMP_FENTRY(MPI_Info_get), h, k, n, buf, &got);
    if (rc == 0) {
        // Only a found key changes value: for a missing one the variable keeps its text and just
        // the flag says so. A 3-character value in a variable of 8 comes back with 5 trailing
        // blanks.
        if (got) {
            size_t w = std::strlen(buf);
            if (w > vlen) w = vlen;
            std::memcpy(value, buf, w);
            qvmp_c2f_pad(value, vlen, w);
        }
        put_logical(flag, f.m8, got != 0);
    }
    QVMP_FREE(buf);
    QVMP_FREE(k);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_info_get

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_info_get_valuelen(void *info, const char *key,
                                                          void *valuelen, void *flag, void *ierr,
                                                          size_t klen) {
    Frame f(MPI_INFO_GET_VALUELEN_CODE, true);
    if (f.refused) return f.refuse(ierr);
    MPI_Info h = handle<MPI_Info>(info, f.m8);
    if (f.checking() && !fits(info)) return f.end(ierr, QVMP_ERR_ARG);
    char *k = text_in(key, klen);
    if (!k) return f.end(ierr, QVMP_ERR_MALLOC);
    int len = 0, got = 0;
    int rc = call(MPI_INFO_GET_VALUELEN_CODE, QVMP_FENTRY(MPI_Info_get_valuelen), h, k, &len, &got);
    if (rc == 0) {
        put_logical(flag, f.m8, got != 0);
        // The length is stored only for a key that was found; otherwise valuelen keeps what the
        // program had there.
        if (got) put(valuelen, f.m8, len);
    }
    QVMP_FREE(k);
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_info_get_valuelen

extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_info_get_nthkey(void *info, void *n, char *key,
                                                        void *ierr, size_t klen) {
    Frame f(MPI_INFO_GET_NTHKEY_CODE, true);
    if (f.refused) return f.refuse(ierr);
    MPI_Info h = handle<MPI_Info>(info, f.m8);
    if (f.checking() && (!fits(info) || !fits(n))) return f.end(ierr, QVMP_ERR_ARG);
    // The variable must be able to take the longest key, whatever the length of this one, so a
    // short variable is an error and does not receive a cut-off key.
    if (klen < MPI_MAX_INFO_KEY) return f.end(ierr, QVMP_ERR_INFO_KEY);
    // One byte more than the longest key, for the NUL the C entry writes.
    char buf[MPI_MAX_INFO_KEY + 1];
    buf[0] = '\0';
    int rc = call(MPI_INFO_GET_NTHKEY_CODE, QVMP_FENTRY(MPI_Info_get_nthkey), h, low(n), buf);
    if (rc == 0) {
        size_t w = strnlen(buf, MPI_MAX_INFO_KEY);
        std::memcpy(key, buf, w);
        qvmp_c2f_pad(key, klen, w);
    }
    f.end(ierr, rc);
}
QVMP_FNAMES_mpi_info_get_nthkey

// No frame: the C entry tests the initialisation itself.
extern "C" QVMP_FHIDDEN void qvmp_fb_mpi_pcontrol(void *level, void *ierr) {
    put(ierr, mode8(), call(MPI_PCONTROL_CODE, QVMP_FENTRY(MPI_Pcontrol), low(level)));
}
QVMP_FNAMES_mpi_pcontrol
