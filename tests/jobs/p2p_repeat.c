/* One request named twice in the array of a routine that takes many: the
 * copy of the handle must end in MPI_ERR_REQUEST, never a hang and never a
 * use of the request after the other copy freed it.
 *
 *   p2p_repeat ROUTINE return|fatal
 *
 * ROUTINE: waitall testall waitany testany waitsome testsome startall.
 *
 * return: MPI_COMM_WORLD returns errors (these routines report through it),
 * and the requests live on a duplicate of it.  Rank 0 sends to rank 1, each
 * array holds the request twice, alone ("pair") and around a receive of a
 * message the peer sends before the call ("mix"), with a short and a long
 * message.  The routine fails, in the first call or a later one; then every
 * handle of the array is null or names a live request of its own, which a
 * plain MPI_Waitall finishes, and the data arrive whole.
 *
 * Then, with the routines that finish requests (all but startall), the
 * copies meet code that the finish of another request of the array runs: the
 * array is {A, B, A}, where B holds the last reference to a freed
 * communicator whose attribute's delete callback makes calls of its own.
 * "taken": A is complete, and the callback starts a receive, which takes the
 * record that finishing A freed; "completed": A is pending, and the
 * callback's send completes it (all but waitall and testall, which finish
 * nothing while a request is pending).  Either way the routine fails with
 * MPI_ERR_REQUEST, in the first call or a later one, no call leaves a handle
 * that is not live, and the callback's own requests are left to it.
 *
 * fatal: the same under MPI_ERRORS_ARE_FATAL, which ends the job. */
#include "p2p_util.h"

enum { TAG_A = 2, TAG_R = 3, TAG_CB = 4, MAXQ = 3 };

static const char *routine;
static int peer;

/* After a call that succeeded, every handle it left is null or live. */
static void check_live(const MPI_Request *q, int n) {
    for (int i = 0; i < n; i++) {
        int flag = 0;
        if (q[i] == MPI_REQUEST_NULL) continue;
        if (MPI_Request_get_status(q[i], &flag, MPI_STATUS_IGNORE) != MPI_SUCCESS) {
            fprintf(stderr, "rank %d: %s left slot %d naming no live request\n", p2p_rank, routine, i);
            exit(1);
        }
    }
}

/* Calls the routine on q[0..n) until it fails or has nothing left; its
 * answer (the error, or MPI_SUCCESS when it never failed).  A test routine
 * may answer "not yet" any number of times while the peer is slow, so the
 * calls are not counted: the job's timeout ends a run that never gets
 * there. */
static int drive(MPI_Request *q, int n) {
    MPI_Status st[MAXQ];
    int idx[MAXQ];
    for (;;) {
        int rc, flag = 0, index = 0, out = 0;
        if (!strcmp(routine, "waitall")) {
            return MPI_Waitall(n, q, st);
        } else if (!strcmp(routine, "testall")) {
            rc = MPI_Testall(n, q, &flag, st);
            if (rc != MPI_SUCCESS || flag) return rc;
        } else if (!strcmp(routine, "waitany")) {
            rc = MPI_Waitany(n, q, &index, st);
            if (rc != MPI_SUCCESS || index == MPI_UNDEFINED) return rc;
        } else if (!strcmp(routine, "testany")) {
            rc = MPI_Testany(n, q, &index, &flag, st);
            if (rc != MPI_SUCCESS || (flag && index == MPI_UNDEFINED)) return rc;
        } else if (!strcmp(routine, "waitsome")) {
            rc = MPI_Waitsome(n, q, &out, idx, st);
            if (rc != MPI_SUCCESS || out == MPI_UNDEFINED) return rc;
        } else if (!strcmp(routine, "testsome")) {
            rc = MPI_Testsome(n, q, &out, idx, st);
            if (rc != MPI_SUCCESS || out == MPI_UNDEFINED) return rc;
        } else {
            fprintf(stderr, "p2p_repeat: unknown routine %s\n", routine);
            exit(2);
        }
        check_live(q, n);
    }
}

/* One case: the array is {A, A} or {A, R, A}; A carries count ints. */
static void one_case(MPI_Comm comm, int mix, int count, int expect_fail) {
    int persistent = !strcmp(routine, "startall");
    int *buf = malloc((size_t)count * sizeof(int));
    int r_in = -1, r_out = 100 + p2p_rank;
    CHECK(buf != NULL);
    for (int i = 0; i < count; i++) buf[i] = p2p_rank == 0 ? i * 3 + 1 : -1;
    MPI_Request a, r = MPI_REQUEST_NULL, rsend;
    if (persistent) {
        if (p2p_rank == 0) OK(MPI_Send_init(buf, count, MPI_INT, peer, TAG_A, comm, &a));
        else OK(MPI_Recv_init(buf, count, MPI_INT, peer, TAG_A, comm, &a));
        if (mix) OK(MPI_Recv_init(&r_in, 1, MPI_INT, peer, TAG_R, comm, &r));
    } else {
        if (p2p_rank == 0) OK(MPI_Isend(buf, count, MPI_INT, peer, TAG_A, comm, &a));
        else OK(MPI_Irecv(buf, count, MPI_INT, peer, TAG_A, comm, &a));
        if (mix) OK(MPI_Irecv(&r_in, 1, MPI_INT, peer, TAG_R, comm, &r));
    }
    OK(MPI_Isend(&r_out, 1, MPI_INT, peer, TAG_R, comm, &rsend));
    MPI_Request q[MAXQ];
    int n = 0;
    q[n++] = a;
    if (mix) q[n++] = r;
    q[n++] = a;
    int rc = persistent ? MPI_Startall(n, q) : drive(q, n);
    if (!expect_fail) {
        fprintf(stderr, "rank %d: p2p_repeat %s: the job went on after the error\n", p2p_rank, routine);
        exit(1);
    }
    if (p2p_class(rc) != MPI_ERR_REQUEST)
        fprintf(stderr, "rank %d: %s %s %d: class %d\n", p2p_rank, routine, mix ? "mix" : "pair", count,
                p2p_class(rc));
    CHECK(p2p_class(rc) == MPI_ERR_REQUEST);
    if (persistent) {
        /* Startall started the slots below the refused copy. */
        OK(MPI_Wait(&a, MPI_STATUS_IGNORE));
        if (mix) OK(MPI_Wait(&r, MPI_STATUS_IGNORE));
        OK(MPI_Request_free(&a));
        if (mix) OK(MPI_Request_free(&r));
    } else {
        /* What is left is null or live and distinct: a plain wait ends it. */
        for (int i = 0; i < n; i++)
            for (int j = i + 1; j < n; j++) CHECK(q[i] == MPI_REQUEST_NULL || q[i] != q[j]);
        OK(MPI_Waitall(n, q, MPI_STATUSES_IGNORE));
    }
    OK(MPI_Wait(&rsend, MPI_STATUS_IGNORE));
    if (mix) CHECK(r_in == 100 + peer);
    else OK(MPI_Recv(&r_in, 1, MPI_INT, peer, TAG_R, comm, MPI_STATUS_IGNORE));
    for (int i = 0; i < count; i++)
        if (buf[i] != i * 3 + 1) {
            fprintf(stderr, "rank %d: %s: element %d is %d\n", p2p_rank, routine, i, buf[i]);
            CHECK(0);
        }
    free(buf);
    OK(MPI_Barrier(comm));
}

/* The callback cases: what the delete callback works on. */
static struct {
    MPI_Comm comm;       /* the requests' communicator, a duplicate of MPI_COMM_SELF */
    MPI_Request pending; /* "completed": the receive its send completes */
    MPI_Request taken;   /* "taken": the receive it starts */
    int ran, got, in;
} cb = {MPI_COMM_NULL, MPI_REQUEST_NULL, MPI_REQUEST_NULL, 0, -1, -1};

static int on_delete(MPI_Comm c, int key, void *val, void *extra) {
    static const int value = 77;
    (void)c, (void)key, (void)val, (void)extra;
    cb.ran++;
    if (cb.pending != MPI_REQUEST_NULL) {
        int flag = 0;
        OK(MPI_Send(&value, 1, MPI_INT, 0, TAG_CB, cb.comm));
        while (!flag) OK(MPI_Request_get_status(cb.pending, &flag, MPI_STATUS_IGNORE));
    } else {
        /* The receive is started first, so that it takes the record freed last. */
        OK(MPI_Irecv(&cb.got, 1, MPI_INT, 0, TAG_CB, cb.comm, &cb.taken));
        OK(MPI_Send(&value, 1, MPI_INT, 0, TAG_CB, cb.comm));
    }
    return MPI_SUCCESS;
}

static void callback_case(int completed) {
    MPI_Comm doomed;
    MPI_Request a, b;
    int key, nothing = 0;
    OK(MPI_Comm_dup(MPI_COMM_SELF, &cb.comm));
    OK(MPI_Comm_dup(MPI_COMM_SELF, &doomed));
    OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, on_delete, &key, NULL));
    OK(MPI_Comm_set_attr(doomed, key, &nothing));
    cb.ran = 0;
    cb.got = cb.in = -1;
    cb.pending = cb.taken = MPI_REQUEST_NULL;
    if (completed) {
        OK(MPI_Irecv(&cb.in, 1, MPI_INT, 0, TAG_CB, cb.comm, &a));
        cb.pending = a;
    } else {
        OK(MPI_Irecv(&nothing, 1, MPI_INT, MPI_PROC_NULL, TAG_CB, cb.comm, &a));
    }
    OK(MPI_Irecv(&nothing, 1, MPI_INT, MPI_PROC_NULL, TAG_CB, doomed, &b));
    /* b now holds the last reference: its finish runs the delete callback. */
    OK(MPI_Comm_free(&doomed));
    CHECK(cb.ran == 0);
    MPI_Request q[MAXQ] = {a, b, a};
    int rc = drive(q, 3);
    if (p2p_class(rc) != MPI_ERR_REQUEST)
        fprintf(stderr, "rank %d: %s %s: class %d\n", p2p_rank, routine, completed ? "completed" : "taken",
                p2p_class(rc));
    CHECK(p2p_class(rc) == MPI_ERR_REQUEST);
    CHECK(q[0] == MPI_REQUEST_NULL || q[0] != q[2]);
    OK(MPI_Waitall(3, q, MPI_STATUSES_IGNORE));
    CHECK(cb.ran == 1);
    if (completed) {
        CHECK(cb.in == 77);
    } else {
        OK(MPI_Wait(&cb.taken, MPI_STATUS_IGNORE));
        CHECK(cb.got == 77);
    }
    OK(MPI_Comm_free_keyval(&key));
    OK(MPI_Comm_free(&cb.comm));
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &p2p_rank);
    int size;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc != 3 || size != 2) {
        fprintf(stderr, "usage: p2p_repeat ROUTINE return|fatal, on 2 ranks\n");
        return 2;
    }
    routine = argv[1];
    peer = 1 - p2p_rank;
    if (!strcmp(argv[2], "fatal")) {
        one_case(MPI_COMM_WORLD, 0, 1, 0);
        return 1;
    }
    MPI_Comm comm;
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &comm));
    static const int counts[] = {1, 1 << 18};
    for (int mix = 0; mix < 2; mix++)
        for (int c = 0; c < 2; c++) one_case(comm, mix, counts[c], 1);
    OK(MPI_Comm_free(&comm));
    if (strcmp(routine, "startall")) {
        callback_case(0);
        if (strcmp(routine, "waitall") && strcmp(routine, "testall")) callback_case(1);
    }
    MPI_Finalize();
    if (p2p_rank == 0) printf("p2p_repeat %s: ok\n", routine);
    return 0;
}
