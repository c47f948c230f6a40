// MPI_Buffer_attach and MPI_Buffer_detach.
#include "pt2ptreq.h"

#include "qvmp/bsend.h"
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/pt2pt.h"
#include "qvmp/req/progress.h"
#include "qvmp_codes.h"

namespace {

// Waits until no buffered send is still leaving the buffer, giving the global
// lock up between passes so that other threads run in the library (and
// receive what is being sent).  0 or 16.
int drain_unlocked() {
    for (;;) {
        int active = 0;
        if (qvmp_bsend_drain(&active, 0) != 0) return QVMP_ERR_INTERN;
        if (active == 0) return 0;
        qvmp_mt_yield(1);
    }
}

} // namespace

extern "C" int TMPI_LONG_Buffer_attach(void *buffer, long size) {
    qvmp::ImplFrame f(MPI_BUFFER_ATTACH_CODE);
    if (qvmp_checkerr) {
        if (qvmp::pt2pt::not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (buffer == nullptr) return f.leave(nullptr, QVMP_ERR_BUFFER);
        if (size <= 0) return f.leave(nullptr, QVMP_ERR_ARG);
    }
    return f.leave(nullptr, qvmp_bsend_attach(buffer, size));
}

// buffer_addr is the address of a pointer, as the standard passes it.  The
// buffer is detached only once every buffered send has left it: at thread
// level 3 the wait gives the global lock up (waits_unlocked), below it the
// detach drains holding it.
extern "C" int TMPI_LONG_Buffer_detach(void *buffer_addr, long *size) {
    qvmp::ImplFrame f(MPI_BUFFER_DETACH_CODE);
    if (qvmp_checkerr) {
        if (qvmp::pt2pt::not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (buffer_addr == nullptr || size == nullptr) return f.leave(nullptr, QVMP_ERR_ARG_NULL);
    }
    if (qvmp::pt2pt::waits_unlocked())
        if (int rc = drain_unlocked()) return f.leave(nullptr, rc);
    return f.leave(nullptr, qvmp_bsend_detach(static_cast<void **>(buffer_addr), size));
}
