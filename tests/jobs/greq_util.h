/* Generalized requests of the point-to-point job tests, started through the
 * library's implementation entries (the public MPI_Grequest_start ends the
 * process).  The callbacks count their calls in a greq_op: the query fills
 * source 5, tag 6 and 3 MPI_INT elements, or fails query_fails times first. */
#ifndef GREQ_UTIL_H
#define GREQ_UTIL_H
#include "p2p_util.h"

int TMPI_Grequest_start(MPI_Grequest_query_function *query_fn, MPI_Grequest_free_function *free_fn,
                        MPI_Grequest_cancel_function *cancel_fn, void *extra_state,
                        MPI_Request *request);
int TMPI_Grequest_complete(MPI_Request request);

struct greq_op {
    int queries, frees, cancels, last_complete;
    int query_fails; /* the query returns MPI_ERR_OTHER this many times */
    MPI_Status *last_status;
};

static inline int greq_query(void *extra, MPI_Status *status) {
    struct greq_op *o = (struct greq_op *)extra;
    o->queries++;
    o->last_status = status;
    if (o->query_fails > 0) {
        o->query_fails--;
        return MPI_ERR_OTHER;
    }
    status->MPI_SOURCE = 5;
    status->MPI_TAG = 6;
    OK(MPI_Status_set_elements(status, MPI_INT, 3));
    OK(MPI_Status_set_cancelled(status, 0));
    return MPI_SUCCESS;
}

static inline int greq_free(void *extra) {
    ((struct greq_op *)extra)->frees++;
    return MPI_SUCCESS;
}

static inline int greq_cancel(void *extra, int complete) {
    struct greq_op *o = (struct greq_op *)extra;
    o->cancels++;
    o->last_complete = complete;
    return MPI_SUCCESS;
}

#endif
