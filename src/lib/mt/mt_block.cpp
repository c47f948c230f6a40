// Blocking entries at thread level 3: the wait family polls with a wait
// that gives the global lock up between polls, so that other threads run in
// the library while this one waits.  Nested calls take these roads too.
// The blocking point-to-point routines (MPI_Send, MPI_Recv, MPI_Sendrecv,
// MPI_Probe, MPI_Buffer_detach and the others) have no road here: their one
// body (pt2pt/) chooses the level's wait itself (waits_unlocked).
#include "qvmp/frame.h"
#include "qvmp/mt.h"
#include "qvmp/pt2pt.h"
#include "qvmp_codes.h"

namespace {
struct Any {
    int count;
    MPI_Request *requests;
    int *index;
    MPI_Status *status;
    bool checked; // the arguments passed the checks of a first poll
};
int poll_any(void *arg, int *done) {
    auto *a = static_cast<Any *>(arg);
    if (a->checked) return qvmp_testany_checked(a->count, a->requests, a->index, done, a->status);
    a->checked = true;
    return TMPI_Testany(a->count, a->requests, a->index, done, a->status);
}

struct Some {
    int incount;
    MPI_Request *requests;
    int *outcount;
    int *indices;
    MPI_Status *statuses;
    bool checked;
};
int poll_some(void *arg, int *done) {
    auto *s = static_cast<Some *>(arg);
    int rc = s->checked ? qvmp_testsome_checked(s->incount, s->requests, s->outcount, s->indices,
                                                s->statuses)
                        : TMPI_Testsome(s->incount, s->requests, s->outcount, s->indices,
                                        s->statuses);
    s->checked = true;
    *done = rc == 0 && *s->outcount != 0; // MPI_UNDEFINED also ends the wait
    return rc;
}
} // namespace

extern "C" int qvmp_mt_block_wait(MPI_Request *request, MPI_Status *status) {
    return qvmp_mt_wait(request, status);
}

extern "C" int qvmp_mt_block_waitall(int count, MPI_Request *array_of_requests,
                                     MPI_Status *array_of_statuses) {
    return qvmp_mt_waitall(count, array_of_requests, array_of_statuses);
}

extern "C" int qvmp_mt_block_waitany(int count, MPI_Request *array_of_requests, int *index,
                                     MPI_Status *status) {
    Any a{count, array_of_requests, index, status, false};
    return qvmp_mt_poll(poll_any, &a);
}

extern "C" int qvmp_mt_block_waitsome(int incount, MPI_Request *array_of_requests, int *outcount,
                                      int *array_of_indices, MPI_Status *array_of_statuses) {
    if (!outcount) return QVMP_ERR_ARG_NULL; // the wait reads it after every poll
    Some s{incount, array_of_requests, outcount, array_of_indices, array_of_statuses, false};
    return qvmp_mt_poll(poll_some, &s);
}
