/* Bad input, reported through MPI_ERRORS_RETURN.  With the argument "checked"
 * (run under MPI_FLAGS=Eon) every argument check is exercised; without it only
 * what holds whatever the checking: a rank outside the communicator is an
 * error, never a lookup outside the process table.  Also the status queries
 * and setters, and messages of zero-size datatypes from and into a null
 * buffer, which move nothing and succeed in either setting. */
#include "greq_util.h"

/* These three callbacks do nothing and return 0. They fill the valid callback slots of
   TMPI_Grequest_start, so that the missing callback or the null request is the only thing wrong
   with the call. */
static int q(void *e, MPI_Status *s) { (void)e; (void)s; return 0; }
static int f(void *e) { (void)e; return 0; }
static int c(void *e, int k) { (void)e; (void)k; return 0; }

/* No message passes between the two ranks here: the calls that succeed are local or name
   MPI_PROC_NULL, and the one receive started from the peer is cancelled. A bad MPI_Recv that was
   accepted by mistake would therefore wait for a message nobody sends. */
static void checked_arguments(int rank, int size) {
    int v = 1, flag = 0;
    /* The handle starts as its own address, which is neither null nor MPI_REQUEST_NULL, so the
       later comparison proves that the failing call itself wrote MPI_REQUEST_NULL. */
    MPI_Request r = (MPI_Request)(void *)&r;
    MPI_Status st;
    int peer = 1 - rank;

    EXPECT_CLASS(MPI_Send(&v, 1, MPI_INT, peer, MPI_ANY_TAG, MPI_COMM_WORLD), MPI_ERR_TAG);
    EXPECT_CLASS(MPI_Send(&v, 1, MPI_INT, peer, 0x40000000, MPI_COMM_WORLD), MPI_ERR_TAG);
    EXPECT_CLASS(MPI_Send(&v, 1, MPI_INT, peer, -2, MPI_COMM_WORLD), MPI_ERR_TAG);
    OK(MPI_Send(&v, 1, MPI_INT, MPI_PROC_NULL, -3, MPI_COMM_WORLD)); /* internal tag accepted */
    EXPECT_CLASS(MPI_Send(&v, -1, MPI_INT, peer, 0, MPI_COMM_WORLD), MPI_ERR_COUNT);
    EXPECT_CLASS(MPI_Send(&v, 1, MPI_DATATYPE_NULL, peer, 0, MPI_COMM_WORLD), MPI_ERR_TYPE);
    /* One int has bytes to read, so the null buffer is an error here; empty_from_null shows the
       case where it is not. */
    EXPECT_CLASS(MPI_Send(NULL, 1, MPI_INT, peer, 0, MPI_COMM_WORLD), MPI_ERR_BUFFER);
    EXPECT_CLASS(MPI_Send(&v, 1, MPI_INT, peer, 0, MPI_COMM_NULL), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Recv(&v, 1, MPI_INT, peer, -5, MPI_COMM_WORLD, &st), MPI_ERR_TAG);
    EXPECT_CLASS(MPI_Ssend(&v, 1, MPI_INT, size + 3, 0, MPI_COMM_WORLD), MPI_ERR_RANK);
    EXPECT_CLASS(MPI_Isend(&v, 1, MPI_INT, peer, 0, MPI_COMM_WORLD, NULL), MPI_ERR_REQUEST);
    EXPECT_CLASS(MPI_Issend(&v, 1, MPI_INT, peer, 0, MPI_COMM_WORLD, NULL), MPI_ERR_REQUEST);
    /* MPI_ANY_SOURCE is a wildcard for receives only and cannot name a destination. */
    EXPECT_CLASS(MPI_Send_init(&v, 1, MPI_INT, MPI_ANY_SOURCE, 0, MPI_COMM_WORLD, &r),
                 MPI_ERR_RANK);
    CHECK(r == MPI_REQUEST_NULL);
    EXPECT_CLASS(MPI_Irecv(&v, -4, MPI_INT, peer, 0, MPI_COMM_WORLD, &r), MPI_ERR_COUNT);
    EXPECT_CLASS(MPI_Wait(NULL, &st), MPI_ERR_REQUEST);
    EXPECT_CLASS(MPI_Waitall(-1, &r, NULL), MPI_ERR_COUNT);
    EXPECT_CLASS(MPI_Testany(1, &r, NULL, &flag, &st), MPI_ERR_ARG);
    EXPECT_CLASS(MPI_Iprobe(peer, 0, MPI_COMM_WORLD, NULL, &st), MPI_ERR_ARG);
    EXPECT_CLASS(MPI_Buffer_attach(NULL, 100), MPI_ERR_BUFFER);
    EXPECT_CLASS(MPI_Buffer_attach(&v, 0), MPI_ERR_ARG);
    r = MPI_REQUEST_NULL;
    EXPECT_CLASS(MPI_Start(&r), MPI_ERR_REQUEST);
    EXPECT_CLASS(MPI_Sendrecv(&v, 1, MPI_INT, peer, -7, &v, 1, MPI_INT, peer, 0, MPI_COMM_WORLD,
                              &st),
                 MPI_ERR_TAG);

    /* An uncommitted datatype. */
    MPI_Datatype pair;
    OK(MPI_Type_contiguous(2, MPI_INT, &pair));
    /* The type covers two ints while v is one, so the refusal must come before the buffer is read. */
    EXPECT_CLASS(MPI_Send(&v, 1, pair, peer, 0, MPI_COMM_WORLD), MPI_ERR_TYPE);
    OK(MPI_Type_free(&pair));

    /* Startall stops at an active request: the first is started, the third
     * is not. */
    MPI_Request reqs[3];
    int a = 0, b = 0;
    OK(MPI_Recv_init(&a, 1, MPI_INT, MPI_PROC_NULL, 0, MPI_COMM_WORLD, &reqs[0]));
    /* This receive stays active once started, since neither rank sends with tag 77. Its neighbours
       name MPI_PROC_NULL and so complete as soon as they are started. */
    OK(MPI_Recv_init(&b, 1, MPI_INT, peer, 77, MPI_COMM_WORLD, &reqs[1]));
    OK(MPI_Recv_init(&b, 1, MPI_INT, MPI_PROC_NULL, 0, MPI_COMM_WORLD, &reqs[2]));
    OK(MPI_Start(&reqs[1]));
    EXPECT_CLASS(MPI_Startall(3, reqs), MPI_ERR_REQUEST);
    /* The flag is 1 for a completed request and for an inactive one alike. Only the source tells
       them apart: MPI_PROC_NULL from a receive that ran, MPI_ANY_SOURCE from the empty status of
       one that did not. */
    OK(MPI_Test(&reqs[0], &flag, &st));
    CHECK(flag == 1 && st.MPI_SOURCE == MPI_PROC_NULL); /* started and complete */
    OK(MPI_Request_get_status(reqs[2], &flag, &st));
    CHECK(flag == 1 && st.MPI_SOURCE == MPI_ANY_SOURCE); /* inactive: never started */
    /* The pending receive points at the local b, so it has to be ended before the function
       returns. The wait makes the persistent request inactive but does not release it, hence the
       free of all three below. */
    OK(MPI_Cancel(&reqs[1]));
    OK(MPI_Wait(&reqs[1], &st));
    for (int i = 0; i < 3; i++) OK(MPI_Request_free(&reqs[i]));

    /* Status queries. */
    st.st_count = -8;
    int n = 0;
    EXPECT_CLASS(MPI_Get_count(&st, MPI_INT, &n), MPI_ERR_ARG);
    EXPECT_CLASS(MPI_Get_count(NULL, MPI_INT, &n), MPI_ERR_ARG);
    EXPECT_CLASS(MPI_Status_set_elements(&st, MPI_INT, -1), MPI_ERR_ARG);

    /* Generalized requests. */
    EXPECT_CLASS(TMPI_Grequest_start(q, f, NULL, NULL, &r), MPI_ERR_ARG);
    EXPECT_CLASS(TMPI_Grequest_start(q, f, c, NULL, NULL), MPI_ERR_REQUEST);
    EXPECT_CLASS(TMPI_Grequest_complete(MPI_REQUEST_NULL), MPI_ERR_REQUEST);
    /* An ordinary receive is a valid request of the wrong kind. The refusal must leave it usable,
       as the wait below still has to complete it. */
    OK(MPI_Irecv(&v, 1, MPI_INT, MPI_PROC_NULL, 0, MPI_COMM_WORLD, &r));
    EXPECT_CLASS(TMPI_Grequest_complete(r), MPI_ERR_REQUEST);
    OK(MPI_Wait(&r, &st));
}

/* Works without communication by writing st_count, a count in bytes, directly. With 4-byte ints,
   10 bytes are no whole number of ints and give MPI_UNDEFINED, 12 give 3, and setting 5 elements
   stores 20. */
static void status_arithmetic(void) {
    MPI_Status st;
    int n = -1, flag = -1;
    memset(&st, 0, sizeof st);
    st.st_count = 10;
    OK(MPI_Get_count(&st, MPI_INT, &n));
    CHECK(n == MPI_UNDEFINED);
    st.st_count = 12;
    OK(MPI_Get_count(&st, MPI_INT, &n));
    CHECK(n == 3);
    OK(MPI_Status_set_elements(&st, MPI_INT, 5));
    CHECK(st.st_count == 20);
    /* The flag comes back as the 5 that was stored, not reduced to 1. */
    OK(MPI_Status_set_cancelled(&st, 5));
    OK(MPI_Test_cancelled(&st, &flag));
    CHECK(flag == 5);

    /* One int followed by one double: 12 bytes of data, 2 elements. */
    MPI_Datatype t, types[2] = {MPI_INT, MPI_DOUBLE};
    int lens[2] = {1, 1};
    MPI_Aint disps[2] = {0, 4};
    OK(MPI_Type_create_struct(2, lens, disps, types, &t));
    OK(MPI_Type_commit(&t));
    /* Three elements are one whole int and double pair (12 bytes) plus the int of the next (4),
       hence 16. With 14 bytes the second int is only half there, so the element count is
       undefined. */
    OK(MPI_Status_set_elements(&st, t, 3));
    CHECK(st.st_count == 16);
    OK(MPI_Get_elements(&st, t, &n));
    CHECK(n == 3);
    st.st_count = 14;
    OK(MPI_Get_elements(&st, t, &n));
    CHECK(n == MPI_UNDEFINED);
    OK(MPI_Status_set_elements(&st, t, 0));
    CHECK(st.st_count == 0);
    OK(MPI_Type_free(&t));
}

/* Zero-size datatypes with a positive count and a null buffer: the message
 * has no bytes, so every send and receive of it succeeds and receives 0. */
static void empty_from_null(int rank) {
    MPI_Datatype none, types[3];
    int zeros[2] = {0, 0};
    MPI_Aint disps[2] = {0, 16};
    OK(MPI_Type_contiguous(0, MPI_INT, &none));
    OK(MPI_Type_create_hindexed(2, zeros, disps, MPI_DOUBLE, &types[0]));
    int ones[2] = {1, 3};
    /* This type has non-empty blocks of an empty type, whereas the other two have blocks of length
       zero; size 0 must be recognised either way. */
    OK(MPI_Type_create_hindexed(2, ones, disps, none, &types[1]));
    OK(MPI_Type_indexed(2, zeros, zeros, MPI_INT, &types[2]));
    int peer = 1 - rank;
    for (int i = 0; i < 3; i++) {
        OK(MPI_Type_commit(&types[i]));
        int size = -1;
        OK(MPI_Type_size(types[i], &size));
        CHECK(size == 0);
        MPI_Status st[2];
        MPI_Request r[2];
        if (rank == 0) {
            OK(MPI_Send(NULL, 3, types[i], peer, 40 + i, MPI_COMM_WORLD));
            OK(MPI_Isend(NULL, 5, types[i], peer, 50 + i, MPI_COMM_WORLD, &r[0]));
            OK(MPI_Wait(&r[0], &st[0]));
        } else {
            /* The counts differ from the sender's (2 against 3, 4 against 5) without truncation,
               because zero bytes fit in any count. Status k belongs to tag 40 + 10 * k + i, so the
               blocking receive fills st[1]: for i = 2 its tag is 52. */
            OK(MPI_Irecv(NULL, 2, types[i], peer, 40 + i, MPI_COMM_WORLD, &r[0]));
            OK(MPI_Recv(NULL, 4, types[i], peer, 50 + i, MPI_COMM_WORLD, &st[1]));
            OK(MPI_Wait(&r[0], &st[0]));
            for (int k = 0; k < 2; k++) {
                int n = -1;
                OK(MPI_Get_count(&st[k], MPI_BYTE, &n));
                CHECK(n == 0 && st[k].MPI_SOURCE == peer && st[k].MPI_TAG == 40 + 10 * k + i);
            }
        }
        /* Both ranks make this same call, each sending to and receiving from the other under one
           tag. */
        OK(MPI_Sendrecv_replace(NULL, 2, types[i], peer, 60 + i, peer, 60 + i, MPI_COMM_WORLD,
                                &st[0]));
        OK(MPI_Type_free(&types[i]));
    }
    OK(MPI_Type_free(&none));
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    int checked = argc > 1 && strcmp(argv[1], "checked") == 0;
    /* The default handler aborts the job on an error, so this must precede the first bad call for
       the error classes to be returned. */
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    int v = 0;
    MPI_Request r = (MPI_Request)(void *)&r;
    /* Whatever the checking. */
    EXPECT_CLASS(MPI_Send(&v, 1, MPI_INT, size, 0, MPI_COMM_WORLD), MPI_ERR_RANK);
    EXPECT_CLASS(MPI_Recv(&v, 1, MPI_INT, size + 7, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE),
                 MPI_ERR_RANK);
    EXPECT_CLASS(MPI_Isend(&v, 1, MPI_INT, -7, 0, MPI_COMM_WORLD, &r), MPI_ERR_RANK);
    CHECK(r == MPI_REQUEST_NULL);
    /* The failed MPI_Isend has just set r to MPI_REQUEST_NULL; without a fresh value the next
       check would pass even if MPI_Irecv left r alone. */
    r = (MPI_Request)(void *)&r;
    EXPECT_CLASS(MPI_Irecv(&v, 1, MPI_INT, size, 0, MPI_COMM_WORLD, &r), MPI_ERR_RANK);
    CHECK(r == MPI_REQUEST_NULL);
    /* The peer is computed as 1 - rank, which is a valid rank only for 0 and 1; further ranks go
       straight to MPI_Finalize. */
    if (rank < 2) {
        if (checked) checked_arguments(rank, size);
        status_arithmetic();
        empty_from_null(rank);
    }
    OK(MPI_Finalize());
    return 0;
}
