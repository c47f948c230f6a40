/* MPI_Waitall over arrays that mix what its first pass finishes at once with
 * what it must wait for: null handles, inactive and started persistent
 * requests, complete sends, receives the peer sends only later, generalized
 * requests (one whose query fails: MPI_ERR_IN_STATUS, the request kept and
 * finished by the next wait, never twice) and a truncated receive.  Each
 * case runs with statuses wanted and ignored, and with the pending receives
 * below, between or above the complete requests. */
#include "greq_util.h"

enum { N = 10, GO = 1000 };
/* Slots of the array, placed by a layout. */
enum { S_NULL, S_SEND, S_INACTIVE, S_PERSIST, S_GREQ, S_GREQ_FAIL, S_RECV_A, S_RECV_B, S_TRUNC, S_SEND2 };

/* Layouts: slot at each index.  "low": pending receives at the bottom;
 * "mid": between; "high": at the top. */
static const int layouts[3][N] = {
    {S_RECV_A, S_RECV_B, S_NULL, S_SEND, S_INACTIVE, S_PERSIST, S_GREQ, S_GREQ_FAIL, S_TRUNC, S_SEND2},
    {S_NULL, S_SEND, S_RECV_A, S_INACTIVE, S_GREQ_FAIL, S_PERSIST, S_RECV_B, S_GREQ, S_TRUNC, S_SEND2},
    {S_NULL, S_SEND, S_INACTIVE, S_PERSIST, S_GREQ, S_GREQ_FAIL, S_SEND2, S_TRUNC, S_RECV_B, S_RECV_A},
};

/* Rank 1: receive the sends of the case, then, told to, send the two
 * pending receives' messages and the truncating one. */
static void peer(int fail, int trunc) {
    int v[2];
    OK(MPI_Recv(v, 1, MPI_INT, 0, 10, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    CHECK(v[0] == 110);
    OK(MPI_Recv(v, 1, MPI_INT, 0, 11, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    CHECK(v[0] == 111);
    OK(MPI_Recv(v, 1, MPI_INT, 0, 14, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    CHECK(v[0] == 114);
    (void)fail;
    p2p_await(0, GO);
    v[0] = 112;
    OK(MPI_Send(v, 1, MPI_INT, 0, 12, MPI_COMM_WORLD));
    v[0] = 113;
    OK(MPI_Send(v, 1, MPI_INT, 0, 13, MPI_COMM_WORLD));
    v[0] = v[1] = 115;
    OK(MPI_Send(v, trunc ? 2 : 1, MPI_INT, 0, 15, MPI_COMM_WORLD));
}

static void expect_empty(const MPI_Status *st) {
    CHECK(st->MPI_SOURCE == MPI_ANY_SOURCE && st->MPI_TAG == MPI_ANY_TAG);
    CHECK(st->MPI_ERROR == MPI_SUCCESS && st->st_count == 0);
}

static void waiter(int layout, int with_status, int fail, int trunc) {
    MPI_Request reqs[N];
    MPI_Status sts[N];
    int send = 110, persist = 111, send2 = 114, a = 0, b = 0, t = 0, spare = 0;
    struct greq_op g, gf;
    memset(&g, 0, sizeof g);
    memset(&gf, 0, sizeof gf);
    gf.query_fails = fail;
    int at[N];
    for (int i = 0; i < N; i++) at[layouts[layout][i]] = i;
    for (int i = 0; i < N; i++) sts[i].MPI_ERROR = -1;
    /* The receives whose messages come only after GO. */
    OK(MPI_Irecv(&a, 1, MPI_INT, 1, 12, MPI_COMM_WORLD, &reqs[at[S_RECV_A]]));
    OK(MPI_Irecv(&b, 1, MPI_INT, 1, 13, MPI_COMM_WORLD, &reqs[at[S_RECV_B]]));
    OK(MPI_Irecv(&t, 1, MPI_INT, 1, 15, MPI_COMM_WORLD, &reqs[at[S_TRUNC]]));
    reqs[at[S_NULL]] = MPI_REQUEST_NULL;
    OK(MPI_Isend(&send, 1, MPI_INT, 1, 10, MPI_COMM_WORLD, &reqs[at[S_SEND]]));
    OK(MPI_Recv_init(&spare, 1, MPI_INT, 1, 99, MPI_COMM_WORLD, &reqs[at[S_INACTIVE]]));
    OK(MPI_Send_init(&persist, 1, MPI_INT, 1, 11, MPI_COMM_WORLD, &reqs[at[S_PERSIST]]));
    OK(MPI_Start(&reqs[at[S_PERSIST]]));
    OK(TMPI_Grequest_start(greq_query, greq_free, greq_cancel, &g, &reqs[at[S_GREQ]]));
    OK(TMPI_Grequest_start(greq_query, greq_free, greq_cancel, &gf, &reqs[at[S_GREQ_FAIL]]));
    OK(TMPI_Grequest_complete(reqs[at[S_GREQ]]));
    OK(TMPI_Grequest_complete(reqs[at[S_GREQ_FAIL]]));
    OK(MPI_Isend(&send2, 1, MPI_INT, 1, 14, MPI_COMM_WORLD, &reqs[at[S_SEND2]]));
    p2p_signal(1, GO);
    int rc = MPI_Waitall(N, reqs, with_status ? sts : MPI_STATUSES_IGNORE);
    int bad = fail || trunc;
    CHECK(p2p_class(rc) == (bad ? MPI_ERR_IN_STATUS : MPI_SUCCESS));
    CHECK(a == 112 && b == 113 && t == 115);
    CHECK(g.queries == 1 && g.frees == 1);
    CHECK(gf.queries == 1 && gf.frees == (fail ? 0 : 1));
    for (int i = 0; i < N; i++) {
        int slot = layouts[layout][i];
        if (slot == S_INACTIVE || slot == S_PERSIST || (slot == S_GREQ_FAIL && fail))
            CHECK(reqs[i] != MPI_REQUEST_NULL);
        else
            CHECK(reqs[i] == MPI_REQUEST_NULL);
    }
    if (with_status) {
        expect_empty(&sts[at[S_NULL]]);
        expect_empty(&sts[at[S_INACTIVE]]);
        CHECK(sts[at[S_SEND]].MPI_ERROR == MPI_SUCCESS);
        CHECK(sts[at[S_SEND2]].MPI_ERROR == MPI_SUCCESS);
        CHECK(sts[at[S_PERSIST]].MPI_ERROR == MPI_SUCCESS);
        CHECK(sts[at[S_GREQ]].MPI_ERROR == MPI_SUCCESS);
        CHECK(sts[at[S_GREQ]].MPI_SOURCE == 5 && sts[at[S_GREQ]].MPI_TAG == 6);
        CHECK(p2p_class(sts[at[S_GREQ_FAIL]].MPI_ERROR) == (fail ? MPI_ERR_OTHER : MPI_SUCCESS));
        const MPI_Status *sa = &sts[at[S_RECV_A]], *sb = &sts[at[S_RECV_B]];
        CHECK(sa->MPI_ERROR == MPI_SUCCESS && sa->MPI_SOURCE == 1 && sa->MPI_TAG == 12);
        CHECK(sb->MPI_ERROR == MPI_SUCCESS && sb->MPI_SOURCE == 1 && sb->MPI_TAG == 13);
        const MPI_Status *st = &sts[at[S_TRUNC]];
        CHECK(st->MPI_SOURCE == 1 && st->MPI_TAG == 15);
        CHECK(p2p_class(st->MPI_ERROR) == (trunc ? MPI_ERR_TRUNCATE : MPI_SUCCESS));
    }
    /* The failed generalized request is finished by the next wait, once. */
    if (fail) {
        MPI_Status s;
        OK(MPI_Wait(&reqs[at[S_GREQ_FAIL]], &s));
        CHECK(reqs[at[S_GREQ_FAIL]] == MPI_REQUEST_NULL && gf.queries == 2 && gf.frees == 1);
        CHECK(s.MPI_SOURCE == 5 && s.MPI_TAG == 6);
    }
    OK(MPI_Request_free(&reqs[at[S_INACTIVE]]));
    OK(MPI_Request_free(&reqs[at[S_PERSIST]]));
}

int main(int argc, char **argv) {
    int rank, size, cases = 0;
    p2p_init(&argc, &argv, &rank, &size);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    for (int layout = 0; layout < 3; layout++)
        for (int with_status = 0; with_status < 2; with_status++)
            for (int bad = 0; bad < 3; bad++) {
                int fail = bad == 1, trunc = bad == 2;
                if (rank == 0) waiter(layout, with_status, fail, trunc);
                else if (rank == 1) peer(fail, trunc);
                OK(MPI_Barrier(MPI_COMM_WORLD));
                cases++;
            }
    if (rank == 0) printf("p2p_waitall: %d cases ok\n", cases);
    OK(MPI_Finalize());
    return 0;
}
