/* Bad arguments and handles, whatever the checking setting (run with and
 * without MPI_FLAGS=Eon, at both thread levels, in every transport mode).
 * Each bad call must fail with its class, leave nothing behind (no message
 * delivered, no request left in the engine) and never crash; the job then
 * exchanges a real message and finalizes, which must not hang. */
#include "p2p_util.h"

#include <limits.h>

/* Sends and receives that must all fail, with the request handle nulled. */
static void bad_transfers(int peer) {
    int v[4] = {1, 2, 3, 4};
    MPI_Request r;
    int *tag_ub = NULL, flag = 0;
    OK(MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_TAG_UB, &tag_ub, &flag));
    CHECK(flag && tag_ub != NULL);
    MPI_Datatype freed;
    OK(MPI_Type_contiguous(2, MPI_INT, &freed));
    OK(MPI_Type_commit(&freed));
    MPI_Datatype stale = freed;
    OK(MPI_Type_free(&freed));
    /* A handle of another kind in place of a datatype. */
    MPI_Datatype alien = (MPI_Datatype)(void *)MPI_COMM_WORLD;

    struct {
        const char *what;
        const void *buf;
        int count;
        MPI_Datatype type;
        int tag;
        MPI_Comm comm;
        int cls;
    } rows[] = {
        {"null communicator", v, 1, MPI_INT, 0, MPI_COMM_NULL, MPI_ERR_COMM},
        {"null datatype", v, 1, MPI_DATATYPE_NULL, 0, MPI_COMM_WORLD, MPI_ERR_TYPE},
        {"freed datatype", v, 1, stale, 0, MPI_COMM_WORLD, MPI_ERR_TYPE},
        {"foreign datatype", v, 1, alien, 0, MPI_COMM_WORLD, MPI_ERR_TYPE},
        {"null buffer", NULL, 4, MPI_INT, 0, MPI_COMM_WORLD, MPI_ERR_BUFFER},
        {"negative count", v, -1, MPI_INT, 0, MPI_COMM_WORLD, MPI_ERR_COUNT},
        {"negative tag", v, 1, MPI_INT, -5, MPI_COMM_WORLD, MPI_ERR_TAG},
        {"any tag", v, 1, MPI_INT, MPI_ANY_TAG, MPI_COMM_WORLD, MPI_ERR_TAG},
        {"tag above the bound", v, 1, MPI_INT, *tag_ub < INT_MAX ? *tag_ub + 1 : -7,
         MPI_COMM_WORLD, MPI_ERR_TAG},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        fprintf(stderr, "case: %s\n", rows[i].what);
        EXPECT_CLASS(MPI_Send(rows[i].buf, rows[i].count, rows[i].type, peer, rows[i].tag,
                              rows[i].comm),
                     rows[i].cls);
        EXPECT_CLASS(MPI_Ssend(rows[i].buf, rows[i].count, rows[i].type, peer, rows[i].tag,
                               rows[i].comm),
                     rows[i].cls);
        r = (MPI_Request)(void *)v;
        EXPECT_CLASS(MPI_Isend(rows[i].buf, rows[i].count, rows[i].type, peer, rows[i].tag,
                               rows[i].comm, &r),
                     rows[i].cls);
        CHECK(r == MPI_REQUEST_NULL);
        r = (MPI_Request)(void *)v;
        EXPECT_CLASS(MPI_Issend(rows[i].buf, rows[i].count, rows[i].type, peer, rows[i].tag,
                                rows[i].comm, &r),
                     rows[i].cls);
        CHECK(r == MPI_REQUEST_NULL);
        r = MPI_REQUEST_NULL;
        EXPECT_CLASS(MPI_Send_init(rows[i].buf, rows[i].count, rows[i].type, peer, rows[i].tag,
                                   rows[i].comm, &r),
                     rows[i].cls);
        CHECK(r == MPI_REQUEST_NULL);
        if (rows[i].tag == MPI_ANY_TAG) continue; /* a receive takes it */
        EXPECT_CLASS(MPI_Recv((void *)rows[i].buf, rows[i].count, rows[i].type, peer,
                              rows[i].tag, rows[i].comm, MPI_STATUS_IGNORE),
                     rows[i].cls);
        r = (MPI_Request)(void *)v;
        EXPECT_CLASS(MPI_Irecv((void *)rows[i].buf, rows[i].count, rows[i].type, peer,
                               rows[i].tag, rows[i].comm, &r),
                     rows[i].cls);
        CHECK(r == MPI_REQUEST_NULL);
    }
}

/* Request handles that name no live request. */
static void bad_requests(void) {
    int v = 0, flag = 0, idx = 0;
    MPI_Status st;
    MPI_Request live, stale, garbage = (MPI_Request)(void *)&v;
    OK(MPI_Irecv(&v, 1, MPI_INT, 0, 5, MPI_COMM_SELF, &live));
    stale = live;
    OK(MPI_Cancel(&live));
    OK(MPI_Wait(&live, &st));
    CHECK(live == MPI_REQUEST_NULL);
    MPI_Request handles[] = {stale, garbage};
    for (int i = 0; i < 2; i++) {
        MPI_Request h = handles[i];
        fprintf(stderr, "case: %s request\n", i == 0 ? "freed" : "garbage");
        h = handles[i];
        EXPECT_CLASS(MPI_Wait(&h, &st), MPI_ERR_REQUEST);
        h = handles[i];
        EXPECT_CLASS(MPI_Test(&h, &flag, &st), MPI_ERR_REQUEST);
        h = handles[i];
        EXPECT_CLASS(MPI_Waitall(1, &h, MPI_STATUSES_IGNORE), MPI_ERR_REQUEST);
        h = handles[i];
        EXPECT_CLASS(MPI_Waitany(1, &h, &idx, &st), MPI_ERR_REQUEST);
        h = handles[i];
        EXPECT_CLASS(MPI_Testall(1, &h, &flag, MPI_STATUSES_IGNORE), MPI_ERR_REQUEST);
        h = handles[i];
        EXPECT_CLASS(MPI_Request_free(&h), MPI_ERR_REQUEST);
        h = handles[i];
        EXPECT_CLASS(MPI_Cancel(&h), MPI_ERR_REQUEST);
        h = handles[i];
        EXPECT_CLASS(MPI_Start(&h), MPI_ERR_REQUEST);
        EXPECT_CLASS(MPI_Request_get_status(handles[i], &flag, &st), MPI_ERR_REQUEST);
    }
    /* The null request: flag true, and nothing written through the ignored
     * status. */
    flag = 0;
    OK(MPI_Request_get_status(MPI_REQUEST_NULL, &flag, MPI_STATUS_IGNORE));
    CHECK(flag == 1);
    /* A receive from MPI_PROC_NULL with no buffer, no count and the null
     * datatype: refused as a null datatype, or complete at once. */
    MPI_Request pn = MPI_REQUEST_NULL;
    int rc = MPI_Irecv(NULL, 0, MPI_DATATYPE_NULL, MPI_PROC_NULL, 0, MPI_COMM_WORLD, &pn);
    CHECK(rc == MPI_SUCCESS || p2p_class(rc) == MPI_ERR_TYPE);
    if (rc == MPI_SUCCESS) {
        OK(MPI_Wait(&pn, &st));
        CHECK(st.MPI_SOURCE == MPI_PROC_NULL);
    } else {
        CHECK(pn == MPI_REQUEST_NULL);
    }
}

/* Group routines given handles of another kind or freed ones. */
static void bad_groups(void) {
    int ranks[1] = {0}, size = -1, res = 0;
    MPI_Group out = MPI_GROUP_NULL, world, freed;
    MPI_Group alien = (MPI_Group)(void *)MPI_COMM_WORLD;
    OK(MPI_Comm_group(MPI_COMM_WORLD, &world));
    OK(MPI_Group_incl(world, 1, ranks, &freed));
    MPI_Group stale = freed;
    OK(MPI_Group_free(&freed));
    MPI_Group handles[] = {alien, stale};
    for (int i = 0; i < 2; i++) {
        fprintf(stderr, "case: %s group\n", i == 0 ? "foreign" : "freed");
        EXPECT_CLASS(MPI_Group_incl(handles[i], 1, ranks, &out), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_excl(handles[i], 1, ranks, &out), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_size(handles[i], &size), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_compare(world, handles[i], &res), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_union(handles[i], world, &out), MPI_ERR_GROUP);
        MPI_Group h = handles[i];
        EXPECT_CLASS(MPI_Group_free(&h), MPI_ERR_GROUP);
    }
    CHECK(out == MPI_GROUP_NULL);
    OK(MPI_Group_free(&world));
}

/* The text of an error code contains the expected words. */
static int says(int rc, const char *words) {
    char text[MPI_MAX_ERROR_STRING];
    int len = 0;
    if (MPI_Error_string(rc, text, &len) != MPI_SUCCESS) return 0;
    if (!strstr(text, words)) fprintf(stderr, "error text '%s' lacks '%s'\n", text, words);
    return strstr(text, words) != NULL;
}

/* MPI_Sendrecv_replace refuses an uncommitted datatype (131, "not been
 * committed") and a null buffer (1, "Invalid buffer pointer") whatever the
 * checking. */
static void bad_replace(void) {
    int v[2] = {0, 0};
    MPI_Datatype pair;
    OK(MPI_Type_contiguous(2, MPI_INT, &pair));
    int rc = MPI_Sendrecv_replace(v, 1, pair, 0, 0, 0, 0, MPI_COMM_SELF, MPI_STATUS_IGNORE);
    CHECK(p2p_class(rc) == MPI_ERR_TYPE && says(rc, "Datatype has not been committed"));
    OK(MPI_Type_commit(&pair));
    rc = MPI_Sendrecv_replace(NULL, 1, pair, 0, 0, 0, 0, MPI_COMM_SELF, MPI_STATUS_IGNORE);
    CHECK(p2p_class(rc) == MPI_ERR_BUFFER && says(rc, "Invalid buffer pointer"));
    OK(MPI_Type_free(&pair));
}

/* The MPI 2.2 names of the error-handler function types. */
/* Status queries and setters with a null, freed or foreign datatype, or a null status
 * or count. */
static void bad_status_queries(void) {
    MPI_Status st;
    int n = 0;
    MPI_Datatype freed, stale, alien = (MPI_Datatype)(void *)MPI_COMM_WORLD;
    OK(MPI_Type_contiguous(2, MPI_INT, &freed));
    OK(MPI_Type_commit(&freed));
    stale = freed;
    OK(MPI_Type_free(&freed));
    OK(MPI_Status_set_elements(&st, MPI_INT, 3));
    MPI_Datatype types[] = {MPI_DATATYPE_NULL, stale, alien};
    for (int i = 0; i < 3; i++) {
        fprintf(stderr, "case: status query, datatype %d\n", i);
        EXPECT_CLASS(MPI_Get_count(&st, types[i], &n), MPI_ERR_TYPE);
        EXPECT_CLASS(MPI_Get_elements(&st, types[i], &n), MPI_ERR_TYPE);
        EXPECT_CLASS(MPI_Status_set_elements(&st, types[i], 1), MPI_ERR_TYPE);
    }
    EXPECT_CLASS(MPI_Get_count(NULL, MPI_INT, &n), MPI_ERR_ARG);
    EXPECT_CLASS(MPI_Get_count(&st, MPI_INT, NULL), MPI_ERR_ARG);
    EXPECT_CLASS(MPI_Status_set_elements(NULL, MPI_INT, 1), MPI_ERR_ARG);
    OK(MPI_Get_count(&st, MPI_INT, &n));
    CHECK(n == 3);
}

static void handler_type_names(void) {
    MPI_Comm_errhandler_function *c = NULL;
    MPI_Win_errhandler_function *w = NULL;
    MPI_File_errhandler_function *f = NULL;
    MPI_Comm_errhandler_fn *old = c;
    CHECK(old == NULL && w == NULL && f == NULL);
}

int main(int argc, char **argv) {
    int size;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &p2p_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    CHECK(size == 2);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
    int peer = 1 - p2p_rank;

    handler_type_names();
    if (p2p_rank == 0) bad_transfers(peer);
    bad_requests();
    bad_groups();
    bad_replace();
    bad_status_queries();

    /* Nothing that failed was delivered: the first message rank 1 sees is
     * the good one. */
    int v = 0;
    MPI_Status st;
    if (p2p_rank == 0) {
        v = 42;
        OK(MPI_Send(&v, 1, MPI_INT, peer, 99, MPI_COMM_WORLD));
    } else {
        OK(MPI_Recv(&v, 1, MPI_INT, peer, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
        CHECK(st.MPI_TAG == 99 && v == 42);
    }
    OK(MPI_Finalize());
    if (p2p_rank == 0) printf("bad arguments: ok\n");
    return 0;
}
