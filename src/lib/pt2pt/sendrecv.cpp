// MPI_Sendrecv and MPI_Sendrecv_replace: one send and one receive without
// deadlock against a partner doing the same.  The receive is posted first as
// a nonblocking request, the send is the blocking send, then the receive is
// waited for.  Sendrecv_replace packs the outgoing data into a temporary
// buffer first, since the receive lands in the buffer it sends from.
//
// Every error, argument errors included, goes to the handler of the given
// communicator.  The nested calls run with argument checking off.  These
// bodies are the routines' own at every thread level: at level 3 their waits
// give the global lock up (waits_unlocked; the send's in qvmp_blksend), and
// a device's blocking exchange, which would keep it, is not used.
#include "qvmp/handle_check.h"
#include "pt2ptreq.h"

#include "qvmp/alloc.h"
#include "qvmp/frame.h"
#include "qvmp/req/transport.h"
#include "qvmp_codes.h"

#include <cstring>
#include <initializer_list>

namespace {

using namespace qvmp::pt2pt;

// Switches argument checking off for the nested calls and restores the
// caller's setting on every way out.
struct CheckingOff {
    int saved = qvmp_checkerr;
    CheckingOff() { qvmp_checkerr = 0; }
    ~CheckingOff() { qvmp_checkerr = saved; }
};

// Lets go of a receive that a failed wait did not finish.
void drop_receive(MPI_Request *rreq) {
    if (*rreq == nullptr) return;
    if (qvmp::neighbour::hamode()) TMPI_Cancel(rreq);
    TMPI_Request_free(rreq);
}

int first_failure(std::initializer_list<int> codes) {
    for (int rc : codes)
        if (rc != 0) return rc;
    return 0;
}

int check_sendrecv(const void *sbuf, long scount, MPI_Datatype stype, int dest, int stag,
                   const void *rbuf, long rcount, MPI_Datatype rtype, int source, int rtag,
                   MPI_Comm comm) {
    if (qvmp_checkerr && not_initialised()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(comm)) return bad;
    // At thread level 3 the half whose peer is MPI_PROC_NULL goes unread, as
    // that level's entries have always done.
    const bool level3 = qvmp_threadlevel == MPI_THREAD_MULTIPLE;
    if (!(level3 && dest == MPI_PROC_NULL)) {
        if (int rc = check_buffer(sbuf, scount, stype)) return rc;
        if (int rc = check_tag(stag, Dir::send)) return rc;
        if (int rc = check_rank(dest, comm, Dir::send)) return rc;
    }
    if (level3 && source == MPI_PROC_NULL) return 0;
    if (int rc = check_buffer(rbuf, rcount, rtype)) return rc;
    if (int rc = check_tag(rtag, Dir::recv)) return rc;
    return check_rank(source, comm, Dir::recv);
}

int check_replace(const void *buf, long count, MPI_Datatype dt, int dest, int stag, int source,
                  int rtag, MPI_Comm comm) {
    if (qvmp_checkerr && not_initialised()) return QVMP_ERR_NOT_INIT;
    if (int bad = qvmp_check_comm(comm)) return bad;
    if (int rc = check_buffer(buf, count, dt, true)) return rc;
    if (int rc = check_tag(stag, Dir::send)) return rc;
    if (int rc = check_rank(dest, comm, Dir::send)) return rc;
    if (int rc = check_tag(rtag, Dir::recv)) return rc;
    return check_rank(source, comm, Dir::recv);
}

// The temporary copy of Sendrecv_replace, freed on every way out.
struct PackedCopy {
    void *data = nullptr;
    ~PackedCopy() {
        if (data) QVMP_FREE(data);
    }
};

int exchange_packed(void *buf, long count, MPI_Datatype dt, int dest, int stag, int source,
                    int rtag, MPI_Comm comm, MPI_Status *status) {
    long len = 0;
    if (int rc = TMPI_LONG_Pack_size(count, dt, comm, &len)) return rc;
    PackedCopy copy;
    long packed = 0;
    if (len > 0) {
        copy.data = QVMP_MALLOC(static_cast<size_t>(len));
        if (copy.data == nullptr) return QVMP_ERR_MALLOC;
        if (int rc = TMPI_LONG_Pack(buf, count, dt, copy.data, len, &packed, comm)) return rc;
    }
    MPI_Request rreq = nullptr;
    int rc = TMPI_LONG_Irecv(buf, count, dt, source, rtag, comm, &rreq);
    if (rc == 0) rc = TMPI_LONG_Send(copy.data, packed, MPI_PACKED, dest, stag, comm);
    if (rc == 0) rc = wait_started(&rreq, status);
    drop_receive(&rreq);
    return rc;
}

} // namespace

extern "C" int TMPI_LONG_Sendrecv(const void *sbuf, long scount, MPI_Datatype stype, int dest,
                                  int stag, void *rbuf, long rcount, MPI_Datatype rtype, int source,
                                  int rtag, MPI_Comm comm, MPI_Status *status) {
    qvmp::ImplFrame f(MPI_SENDRECV_CODE);
    {
        int rc = check_sendrecv(sbuf, scount, stype, dest, stag, rbuf, rcount, rtype, source, rtag,
                                comm);
        if (rc != 0) return f.leave(comm, rc);
    }
    // Both partners behind a device with its own matching and contiguous
    // data: the device's send-and-receive operation does the exchange.
    if (dest >= 0 && source >= 0 && qvmp::dt::contig(stype) && qvmp::dt::contig(rtype) &&
        !waits_unlocked())
        if (auto xchg = qvmp::link::sendrecv(qvmp::comm::proc(comm, dest), qvmp::comm::proc(comm, source)))
            return f.leave(comm, xchg(sbuf, scount, stype, dest, stag, rbuf, rcount, rtype, source, rtag, comm, status));
    CheckingOff off;
    MPI_Request rreq = nullptr;
    int rc_start = 0, rc_send = 0, rc_wait = 0;
    if (source != MPI_PROC_NULL)
        rc_start = TMPI_LONG_Irecv(rbuf, rcount, rtype, source, rtag, comm, &rreq);
    else if (status)
        qvmp::status::set_proc_null(status);
    if (dest != MPI_PROC_NULL) rc_send = TMPI_LONG_Send(sbuf, scount, stype, dest, stag, comm);
    if (rreq != nullptr) {
        rc_wait = wait_started(&rreq, status);
        drop_receive(&rreq);
    }
    return f.leave(comm, first_failure({rc_start, rc_send, rc_wait}));
}

extern "C" int TMPI_LONG_Sendrecv_replace(void *buf, long count, MPI_Datatype dt, int dest,
                                          int stag, int source, int rtag, MPI_Comm comm,
                                          MPI_Status *status) {
    qvmp::ImplFrame f(MPI_SENDRECV_REPLACE_CODE);
    {
        int rc = check_replace(buf, count, dt, dest, stag, source, rtag, comm);
        if (rc != 0) return f.leave(comm, rc);
    }
    CheckingOff off;
    int rc;
    if (dest == MPI_PROC_NULL) {
        rc = TMPI_LONG_Recv(buf, count, dt, source, rtag, comm, status);
    } else if (source == MPI_PROC_NULL) {
        if (status) qvmp::status::set_proc_null(status);
        rc = TMPI_LONG_Send(buf, count, dt, dest, stag, comm);
    } else if (auto xchg = qvmp::link::sendrecv(qvmp::comm::proc(comm, dest), qvmp::comm::proc(comm, source));
               xchg && qvmp::dt::contig(dt) && !waits_unlocked()) {
        // Both partners behind a device with its own matching: a copy of the
        // data goes out through the device's send-and-receive operation.
        const long n = count * qvmp::dt::size(dt);
        PackedCopy copy;
        if (n > 0) {
            copy.data = QVMP_MALLOC(static_cast<size_t>(n));
            if (copy.data == nullptr) return f.leave(comm, QVMP_ERR_MALLOC);
            std::memcpy(copy.data, buf, static_cast<size_t>(n));
        }
        rc = xchg(copy.data, count, dt, dest, stag, buf, count, dt, source, rtag, comm, status);
    } else {
        rc = exchange_packed(buf, count, dt, dest, stag, source, rtag, comm, status);
    }
    return f.leave(comm, rc);
}
