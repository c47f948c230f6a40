// The two thread-local keys made when the library is loaded, the wide-count
// query and the Fortran auto-double flags.
#include "qvmp/alloc.h"
#include "qvmp/errors.h"
#include "qvmp/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

pthread_key_t dlib_cksum_key; // for an outside diagnostic library; never read here
pthread_key_t blktime_key;    // the instrumentation's blocking-time record

// A library that cannot keep its per-thread state must not run at all; a
// constructor cannot refuse the load, so the process ends here.
__attribute__((constructor)) void tsd_keys_create() {
    int rc = pthread_key_create(&dlib_cksum_key, nullptr);
    if (rc == 0) rc = pthread_key_create(&blktime_key, nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "libmtvxmpi: cannot allocate thread-local keys: %s\n",
                     std::strerror(rc));
        std::abort();
    }
}

__attribute__((destructor)) void tsd_keys_delete() {
    pthread_key_delete(blktime_key);
    pthread_key_delete(dlib_cksum_key);
}

int tsd_set(pthread_key_t key, void *value, const char *name) {
    if (pthread_setspecific(key, value) != 0)
        qvmp_bug("qvmp_tsd_set: pthread_setspecific(%s) failed", name);
    return 1;
}

} // namespace

extern "C" {

int qvmp_autodbl_i8 = 0;
int qvmp_autodbl_r16 = 0;
int qvmp_autodbl_r8 = 0;

void *qvmp_tsd_get_cksum(void) { return pthread_getspecific(dlib_cksum_key); }
int qvmp_tsd_set_cksum(void *value) { return tsd_set(dlib_cksum_key, value, "dlib_cksum_key"); }
void *qvmp_tsd_get_blktime(void) { return pthread_getspecific(blktime_key); }
int qvmp_tsd_set_blktime(void *value) { return tsd_set(blktime_key, value, "blktime_key"); }

void qvmp_tsd_free(void *block) { QVMP_FREE(block); }

int qvmp_is_long_ext(void) { return 1; }

int qvmp_get_autodbl_i8(void) { return qvmp_autodbl_i8; }
int qvmp_get_autodbl_r16(void) { return qvmp_autodbl_r16; }
int qvmp_get_autodbl_r8(void) { return qvmp_autodbl_r8; }

} // extern "C"
