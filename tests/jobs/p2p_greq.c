/* Generalized requests through the library's implementation entries (the
 * public MPI_Grequest_start ends the process): the query and free callbacks
 * run when the request is finished, the cancel callback learns whether the
 * request is complete, a failing query keeps the request, and the
 * completion routines treat it like any other request once it is complete. */
#include "greq_util.h"

static MPI_Request start(struct greq_op *o) {
    MPI_Request r = MPI_REQUEST_NULL;
    memset(o, 0, sizeof *o);
    OK(TMPI_Grequest_start(greq_query, greq_free, greq_cancel, o, &r));
    CHECK(r != MPI_REQUEST_NULL);
    return r;
}

static void check_reported(const MPI_Status *st) {
    int count = -1;
    CHECK(st->MPI_SOURCE == 5 && st->MPI_TAG == 6);
    OK(MPI_Get_count(st, MPI_INT, &count));
    CHECK(count == 3);
}

int main(int argc, char **argv) {
    int rank, size, level = -1, flag = -1;
    p2p_init(&argc, &argv, &rank, &size);
    OK(MPI_Query_thread(&level));
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    struct greq_op o;
    MPI_Status st;

    /* Test before completion calls nothing; wait after it runs query then free. */
    MPI_Request r = start(&o);
    OK(MPI_Test(&r, &flag, &st));
    CHECK(flag == 0 && o.queries == 0 && o.frees == 0 && r != MPI_REQUEST_NULL);
    OK(MPI_Cancel(&r));
    CHECK(o.cancels == 1 && o.last_complete == 0);
    if (level < MPI_THREAD_MULTIPLE) {
        /* Below the multiple level a wait never waits for one: 15. */
        CHECK(p2p_class(MPI_Wait(&r, &st)) == MPI_ERR_OTHER);
        CHECK(r != MPI_REQUEST_NULL);
    }
    OK(TMPI_Grequest_complete(r));
    OK(MPI_Cancel(&r));
    CHECK(o.cancels == 2 && o.last_complete == 1);
    OK(MPI_Wait(&r, &st));
    CHECK(r == MPI_REQUEST_NULL && o.queries == 1 && o.frees == 1);
    CHECK(o.last_status == &st);
    check_reported(&st);

    /* MPI_STATUS_IGNORE: the query still runs, on a status of the library's. */
    r = start(&o);
    OK(TMPI_Grequest_complete(r));
    OK(MPI_Wait(&r, MPI_STATUS_IGNORE));
    CHECK(o.queries == 1 && o.frees == 1 && o.last_status != NULL);

    /* Freed while active: finished by the completion. */
    r = start(&o);
    MPI_Request keep = r;
    OK(MPI_Request_free(&r));
    CHECK(r == MPI_REQUEST_NULL && o.queries == 0 && o.frees == 0);
    OK(TMPI_Grequest_complete(keep));
    CHECK(o.queries == 1 && o.frees == 1);

    /* Freed after completion: finished at once. */
    r = start(&o);
    OK(TMPI_Grequest_complete(r));
    OK(MPI_Request_free(&r));
    CHECK(r == MPI_REQUEST_NULL && o.queries == 1 && o.frees == 1);

    /* A failing query keeps the request; the next wait queries again. */
    r = start(&o);
    o.query_fails = 1;
    OK(TMPI_Grequest_complete(r));
    CHECK(p2p_class(MPI_Wait(&r, &st)) == MPI_ERR_OTHER);
    CHECK(r != MPI_REQUEST_NULL && o.frees == 0);
    OK(MPI_Wait(&r, &st));
    CHECK(r == MPI_REQUEST_NULL && o.queries == 2 && o.frees == 1);

    /* Request_get_status runs only the query and keeps the request. */
    r = start(&o);
    OK(TMPI_Grequest_complete(r));
    OK(MPI_Request_get_status(r, &flag, &st));
    CHECK(flag == 1 && o.queries == 1 && o.frees == 0 && r != MPI_REQUEST_NULL);
    check_reported(&st);
    OK(MPI_Wait(&r, MPI_STATUS_IGNORE));
    CHECK(o.frees == 1);

    /* Mixed with ordinary requests. */
    int v = 42, w = 0, index = -1;
    MPI_Request reqs[3];
    MPI_Status sts[3];
    struct greq_op o2;
    reqs[0] = start(&o2);
    OK(MPI_Irecv(&w, 1, MPI_INT, rank, 9, MPI_COMM_WORLD, &reqs[1]));
    OK(MPI_Isend(&v, 1, MPI_INT, rank, 9, MPI_COMM_WORLD, &reqs[2]));
    /* The incomplete generalized request does not hold the others up. */
    OK(MPI_Waitany(3, reqs, &index, &st));
    CHECK(index == 1 || index == 2);
    OK(MPI_Waitany(3, reqs, &index, &st));
    CHECK(index == 1 || index == 2);
    CHECK(w == 42);
    OK(TMPI_Grequest_complete(reqs[0]));
    OK(MPI_Waitall(3, reqs, sts));
    check_reported(&sts[0]);
    CHECK(sts[0].MPI_ERROR == MPI_SUCCESS);
    CHECK(o2.queries == 1 && o2.frees == 1);

    OK(MPI_Finalize());
    return 0;
}
