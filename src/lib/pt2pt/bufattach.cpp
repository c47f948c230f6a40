// MPI_Buffer_attach and MPI_Buffer_detach.
#include "qvmp/bsend.h"
#include "qvmp/frame.h"
#include "qvmp/pt2pt.h"
#include "qvmp_codes.h"

extern "C" int TMPI_LONG_Buffer_attach(void *buffer, long size) {
    qvmp::ImplFrame f(MPI_BUFFER_ATTACH_CODE);
    if (qvmp_checkerr) {
        if (qvmp::p2p::not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (buffer == nullptr) return f.leave(nullptr, QVMP_ERR_BUFFER);
        if (size <= 0) return f.leave(nullptr, QVMP_ERR_ARG);
    }
    return f.leave(nullptr, qvmp_bsend_attach(buffer, size));
}

// buffer_addr is the address of a pointer, as the standard passes it.
extern "C" int TMPI_LONG_Buffer_detach(void *buffer_addr, long *size) {
    qvmp::ImplFrame f(MPI_BUFFER_DETACH_CODE);
    if (qvmp_checkerr) {
        if (qvmp::p2p::not_initialised()) return f.leave(nullptr, QVMP_ERR_NOT_INIT);
        if (buffer_addr == nullptr || size == nullptr) return f.leave(nullptr, QVMP_ERR_ARG_NULL);
    }
    return f.leave(nullptr, qvmp_bsend_detach(static_cast<void **>(buffer_addr), size));
}
