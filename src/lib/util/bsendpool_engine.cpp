// The library's buffered-send pool as the engine uses it: allocation with one
// progress pass before giving up, and the detach that waits for every
// buffered message in flight.
#include "qvmp/bsend.h"
#include "qvmp/req/engine.h"
#include "qvmp/errors.h"
#include "qvmp/req/req.h"

namespace bs = qvmp::bsend;

extern "C" void *qvmp_bsend_alloc(long len) {
    if (void *d = bs::take(qvmp_bsend_state, len)) return d;
    // Messages in flight may complete and give their blocks back.
    if (qvmp_progress(0) < 0) return nullptr;
    return bs::take(qvmp_bsend_state, len);
}

extern "C" void qvmp_bsend_free(void *data) {
    if (!bs::give(qvmp_bsend_state, data))
        qvmp_bug("qvmp_bsend_free: %p is not a block of the attached buffer in use", data);
}

extern "C" int qvmp_bsend_detach(void **addr, long *size) {
    qvmp_bsend_pool &p = qvmp_bsend_state;
    if (p.buffer == nullptr) return QVMP_ERR_BUFFER;
    int children = 0;
    if (qvmp_bsend_drain(&children, 1) != 0) return QVMP_ERR_INTERN;
    switch (bs::shape(p)) {
    case bs::Shape::lost:
        qvmp_bug("bsend buffer lost");
    case bs::Shape::not_coalesced:
        qvmp_bug("bsend buffer not coalesced");
    case bs::Shape::leaked:
        qvmp_bug("leakage in detached bsend buffer: %d bytes left out of orignal %d bytes",
                 static_cast<int>(p.head->size), static_cast<int>(p.poolsize));
    case bs::Shape::whole:
        break;
    }
    *addr = p.buffer;
    *size = p.size;
    bs::clear(p);
    return 0;
}
