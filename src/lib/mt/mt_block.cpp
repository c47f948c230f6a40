// Blocking entries at thread level 3: the operation starts with its
// nonblocking implementation and is then polled with a wait that gives the
// global lock up between polls, so that other threads run in the library
// while this one waits.  Nested calls take these roads too.  A receive whose
// message waits first in the inbox skips the request.  MPI_Send, MPI_Ssend
// and MPI_Rsend have no road here: their one body (pt2pt/send.cpp,
// sendmodes.cpp) chooses the level's wait itself (qvmp_blksend).
// Nor have the waits: pt2pt/wait.cpp chooses for them.
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/req/progress.h"
#include "qvmp/pt2pt.h"
#include "qvmp_codes.h"

#include <sys/single_threaded.h>

namespace {
// The status of a MPI_PROC_NULL peer; MPI_ERROR and the cancelled word stay.
void empty_status(MPI_Status *status) {
    if (!status) return;
    status->MPI_SOURCE = MPI_PROC_NULL;
    status->MPI_TAG = MPI_ANY_TAG;
    status->st_count = 0;
}

using StartFn = int (*)(const void *, long, MPI_Datatype, int, int, MPI_Comm, MPI_Request *);

int send_road(int code, StartFn start, const void *buf, long count, MPI_Datatype datatype,
              int dest, int tag, MPI_Comm comm) {
    if (dest == MPI_PROC_NULL) return 0;
    MPI_Request request = nullptr;
    if (int rc = start(buf, count, datatype, dest, tag, comm, &request)) return rc;
    // A send's status says nothing the caller sees: none is filled.
    if (int rc = qvmp_mt_wait_own(&request, nullptr)) return rc;
    if (qvmp_instrument_on) qvmp_mt_record(code, comm, dest, datatype, &count, nullptr);
    return 0;
}
} // namespace

extern "C" int qvmp_mt_block_bsend(const void *buf, long count, MPI_Datatype datatype, int dest,
                                   int tag, MPI_Comm comm) {
    return send_road(MPI_BSEND_CODE, TMPI_LONG_Ibsend, buf, count, datatype, dest, tag, comm);
}

extern "C" int qvmp_mt_block_recv(void *buf, long count, MPI_Datatype datatype, int source,
                                  int tag, MPI_Comm comm, MPI_Status *status) {
    if (source == MPI_PROC_NULL) {
        empty_status(status);
        return 0;
    }
    // A matching message that waits already is taken without a request.  A
    // process whose only thread is this one has nobody to give the global
    // lock to while it waits: it first spins on the peer's mailbox as the
    // lower levels do.  No thread can start meanwhile (no application code
    // runs there), and glibc clears __libc_single_threaded before a second
    // thread exists.
    int now = qvmp_recv_now(buf, count, datatype, source, tag, comm, status,
                            __libc_single_threaded);
    if (now == 0) return 0;
    MPI_Request request = nullptr;
    int rc = now == -1 ? qvmp_irecv_checked(buf, count, datatype, source, tag, comm, &request)
                       : TMPI_LONG_Irecv(buf, count, datatype, source, tag, comm, &request);
    if (rc != 0) return rc;
    return qvmp_mt_wait_own(&request, status);
}

// A failed receive must not leave the started send behind with nobody to
// complete it: it is handed to the engine to finish and free on its own.
extern "C" int qvmp_mt_block_sendrecv(const void *sendbuf, long sendcount, MPI_Datatype sendtype,
                                      int dest, int sendtag, void *recvbuf, long recvcount,
                                      MPI_Datatype recvtype, int source, int recvtag,
                                      MPI_Comm comm, MPI_Status *status) {
    MPI_Request send = nullptr;
    bool started = false;
    if (dest != MPI_PROC_NULL) {
        if (int rc = TMPI_LONG_Isend(sendbuf, sendcount, sendtype, dest, sendtag, comm, &send))
            return rc;
        started = true;
    }
    if (source == MPI_PROC_NULL) {
        empty_status(status);
    } else if (int rc = PMPI_RecvL(recvbuf, recvcount, recvtype, source, recvtag, comm, status)) {
        if (started && send) TMPI_Request_free(&send);
        return rc;
    }
    if (started) {
        MPI_Status send_status;
        if (int rc = qvmp_mt_wait_own(&send, &send_status)) return rc;
    }
    qvmp_mt_record(MPI_SENDRECV_CODE, comm, dest, sendtype, &sendcount, nullptr);
    return 0;
}

namespace {
struct Probe {
    int source, tag;
    MPI_Comm comm;
    MPI_Status *status;
};
int poll_probe(void *arg, int *done) {
    auto *p = static_cast<Probe *>(arg);
    return TMPI_Iprobe(p->source, p->tag, p->comm, done, p->status);
}
} // namespace

extern "C" int qvmp_mt_block_probe(int source, int tag, MPI_Comm comm, MPI_Status *status) {
    if (source == MPI_PROC_NULL) {
        empty_status(status);
        return 0;
    }
    Probe p{source, tag, comm, status};
    return qvmp_mt_poll(poll_probe, &p);
}

// The buffer is detached only once every buffered send has left it; other
// threads run in the library meanwhile.
extern "C" int qvmp_mt_block_buffer_detach(void *buffer_addr, long *size) {
    for (;;) {
        int active = 0;
        if (qvmp_bsend_drain(&active, 0) != 0) return QVMP_ERR_INTERN;
        if (active == 0) return TMPI_LONG_Buffer_detach(buffer_addr, size);
        qvmp_mt_yield(1);
    }
}
