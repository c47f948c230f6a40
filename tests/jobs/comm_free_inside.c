/* MPI_Comm_free called by application code that runs inside another routine
 * is local there too, as it is anywhere else: it waits for no other member.
 *
 *   callback  Every rank dups MPI_COMM_WORLD into u and inner; an attribute
 *             on u holds inner, and its delete callback frees inner (a
 *             library caching its own communicator).  Rank 0 sends 1 MiB on
 *             u by MPI_Isend, frees the request and u, then receives on the
 *             world: the send ends inside that receive, which drops u's last
 *             reference and so runs the callback there.  Rank 1 receives on
 *             u, replies on the world and frees u; the others free u at once.
 *   handler   An error handler on a dup frees another dup; only rank 0 runs
 *             it (MPI_Comm_call_errhandler), the others free their copy
 *             themselves.
 *   operator  A user reduction operator frees a dup of the world the first
 *             time it runs on rank 0, inside MPI_Allreduce; the other ranks
 *             free their copy after the reduction.
 *   nested    A delete callback run by MPI_Waitall's release makes a wait of
 *             its own, which neither runs nor reports the deletion its
 *             caller noted before it (nested_case).
 *   failing   (last) The delete callback of the callback case returns an
 *             error: on rank 0 the receive it runs in still succeeds (the
 *             code has no call to go to), elsewhere MPI_Comm_free reports it
 *             and leaves u, which a second free releases.
 *
 * A rank that does not finish in time ends with status 3; any wrong result
 * ends it with status 1. */
#include "p2p_util.h"

#include <signal.h>
#include <unistd.h>

enum { MIB = 1 << 20, BOUND_SECONDS = 40 };

static int deletions;
static int fail_deletion;

static int free_inner(MPI_Comm comm, int keyval, void *value, void *extra) {
    (void)comm;
    (void)keyval;
    (void)extra;
    MPI_Comm *inner = value;
    if (*inner != MPI_COMM_NULL) CHECK(MPI_Comm_free(inner) == MPI_SUCCESS);
    CHECK(*inner == MPI_COMM_NULL);
    deletions++;
    return fail_deletion ? MPI_ERR_OTHER : MPI_SUCCESS;
}

static void callback_case(int rank, int size) {
    static MPI_Comm inner;
    MPI_Comm u;
    int key;
    char *buf = malloc(MIB);
    CHECK(buf != NULL);
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &u));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &inner));
    OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, free_inner, &key, NULL));
    OK(MPI_Comm_set_attr(u, key, &inner));
    deletions = 0;
    int reply = 0;
    if (rank == 0 && size > 1) {
        MPI_Request req;
        for (int i = 0; i < MIB; i++) buf[i] = (char)(i * 13);
        OK(MPI_Isend(buf, MIB, MPI_CHAR, 1, 5, u, &req));
        OK(MPI_Request_free(&req));
        if (fail_deletion && MPI_Comm_free(&u) != MPI_SUCCESS) {
            /* the send ended before the free, which ran the callback */
            CHECK(u != MPI_COMM_NULL);
            fail_deletion = 0;
            deletions = 0;
        }
        if (u != MPI_COMM_NULL) OK(MPI_Comm_free(&u));
        OK(MPI_Recv(&reply, 1, MPI_INT, 1, 6, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        CHECK(reply == 77);
    } else {
        if (rank == 1) {
            OK(MPI_Recv(buf, MIB, MPI_CHAR, 0, 5, u, MPI_STATUS_IGNORE));
            for (int i = 0; i < MIB; i++) CHECK(buf[i] == (char)(i * 13));
            reply = 77;
            OK(MPI_Send(&reply, 1, MPI_INT, 0, 6, MPI_COMM_WORLD));
        }
        if (fail_deletion) {
            /* the failed free leaves u as it was; the second one succeeds */
            CHECK(MPI_Comm_free(&u) != MPI_SUCCESS);
            CHECK(u != MPI_COMM_NULL);
            fail_deletion = 0;
            deletions = 0;
        }
        OK(MPI_Comm_free(&u));
    }
    /* The freed send may end after the reply has come (its last word from
     * the receiver is seen by a later pass): passes go on until it has.
     * The alarm bounds them. */
    while (deletions == 0) {
        int probed;
        OK(MPI_Iprobe(MPI_ANY_SOURCE, 99, MPI_COMM_WORLD, &probed, MPI_STATUS_IGNORE));
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    CHECK(deletions == 1);
    CHECK(inner == MPI_COMM_NULL);
    OK(MPI_Comm_free_keyval(&key));
    free(buf);
}

static MPI_Comm handler_victim;

static void free_victim(MPI_Comm *comm, int *code, ...) {
    (void)comm;
    (void)code;
    CHECK(MPI_Comm_free(&handler_victim) == MPI_SUCCESS);
}

static void handler_case(int rank) {
    MPI_Comm h;
    MPI_Errhandler eh;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &h));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &handler_victim));
    OK(MPI_Comm_create_errhandler(free_victim, &eh));
    OK(MPI_Comm_set_errhandler(h, eh));
    if (rank == 0) {
        OK(MPI_Comm_call_errhandler(h, MPI_ERR_OTHER));
        CHECK(handler_victim == MPI_COMM_NULL);
    } else {
        OK(MPI_Comm_free(&handler_victim));
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    OK(MPI_Errhandler_free(&eh));
    OK(MPI_Comm_free(&h));
}

static MPI_Comm op_victim;
static int op_frees;

static void sum_and_free(void *in, void *inout, int *len, MPI_Datatype *type) {
    (void)type;
    if (op_frees && op_victim != MPI_COMM_NULL) CHECK(MPI_Comm_free(&op_victim) == MPI_SUCCESS);
    for (int i = 0; i < *len; i++) ((int *)inout)[i] += ((int *)in)[i];
}

static void operator_case(int rank, int size) {
    MPI_Op op;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &op_victim));
    OK(MPI_Op_create(sum_and_free, 1, &op));
    op_frees = rank == 0;
    int in[4], out[4];
    for (int i = 0; i < 4; i++) in[i] = rank + i;
    OK(MPI_Allreduce(in, out, 4, MPI_INT, op, MPI_COMM_WORLD));
    for (int i = 0; i < 4; i++) CHECK(out[i] == size * (size - 1) / 2 + size * i);
    if (op_victim != MPI_COMM_NULL) OK(MPI_Comm_free(&op_victim));
    OK(MPI_Op_free(&op));
}

/* The nested case: the order of the deletions ("y" Y's begins, "Y" it
 * ends, "X" X's) and the result of Y's own wait. */
static char order[8];
static int y_wait_rc = -1;

static void mark(char c) {
    size_t n = strlen(order);
    CHECK(n + 1 < sizeof order);
    order[n] = c;
}

static int x_delete(MPI_Comm comm, int keyval, void *value, void *extra) {
    (void)comm;
    (void)keyval;
    (void)value;
    (void)extra;
    mark('X');
    return MPI_ERR_OTHER;
}

static int y_delete(MPI_Comm comm, int keyval, void *value, void *extra) {
    (void)comm;
    (void)keyval;
    (void)value;
    (void)extra;
    mark('y');
    MPI_Request rz;
    int go = 1, z = 0;
    CHECK(MPI_Irecv(&z, 1, MPI_INT, 1, 13, MPI_COMM_WORLD, &rz) == MPI_SUCCESS);
    CHECK(MPI_Send(&go, 1, MPI_INT, 1, 12, MPI_COMM_WORLD) == MPI_SUCCESS);
    y_wait_rc = MPI_Wait(&rz, MPI_STATUS_IGNORE);
    CHECK(z == 9);
    mark('Y');
    return MPI_SUCCESS;
}

/* Rank 0's MPI_Waitall finishes two receives that hold the last references
 * of X and Y; it releases Y first, whose delete callback makes a wait of its
 * own, which polls more than once.  That wait runs no deletion of its
 * caller's (X's, which fails) and reports none: the Waitall does, after Y's
 * callback has ended. */
static void nested_case(int rank) {
    MPI_Comm x, y;
    int kx, ky, a = 0, b = 0;
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &x));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &y));
    if (rank == 0) {
        MPI_Request r[2];
        int fx = 0, fy = 0;
        OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, x_delete, &kx, NULL));
        OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, y_delete, &ky, NULL));
        OK(MPI_Comm_set_attr(x, kx, NULL));
        OK(MPI_Comm_set_attr(y, ky, NULL));
        OK(MPI_Irecv(&a, 1, MPI_INT, 1, 10, x, &r[0]));
        OK(MPI_Irecv(&b, 1, MPI_INT, 1, 11, y, &r[1]));
        OK(MPI_Comm_free(&x));
        OK(MPI_Comm_free(&y));
        /* both complete, neither finished (MPI_Iprobe makes the progress
         * that MPI_Request_get_status does not) */
        while (!fx || !fy) {
            int probed;
            OK(MPI_Iprobe(1, 99, MPI_COMM_WORLD, &probed, MPI_STATUS_IGNORE));
            if (!fx) OK(MPI_Request_get_status(r[0], &fx, MPI_STATUS_IGNORE));
            if (!fy) OK(MPI_Request_get_status(r[1], &fy, MPI_STATUS_IGNORE));
        }
        int rc = MPI_Waitall(2, r, MPI_STATUSES_IGNORE);
        if (strcmp(order, "yYX") != 0 || y_wait_rc != MPI_SUCCESS)
            fprintf(stderr, "nested: order %s, Y's wait %d, Waitall %d\n", order, y_wait_rc, rc);
        CHECK(strcmp(order, "yYX") == 0);
        CHECK(y_wait_rc == MPI_SUCCESS);
        CHECK(p2p_class(rc) == MPI_ERR_OTHER);
        CHECK(a == 7 && b == 8);
        OK(MPI_Comm_free_keyval(&kx));
        OK(MPI_Comm_free_keyval(&ky));
    } else if (rank == 1) {
        int seven = 7, eight = 8, nine = 9, go = 0;
        OK(MPI_Send(&seven, 1, MPI_INT, 0, 10, x));
        OK(MPI_Send(&eight, 1, MPI_INT, 0, 11, y));
        OK(MPI_Recv(&go, 1, MPI_INT, 0, 12, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        /* so that Y's wait polls more than once (the result does not
         * depend on it) */
        usleep(100000);
        OK(MPI_Send(&nine, 1, MPI_INT, 0, 13, MPI_COMM_WORLD));
    }
    if (rank != 0) {
        OK(MPI_Comm_free(&x));
        OK(MPI_Comm_free(&y));
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL));
}

static void too_long(int sig) {
    (void)sig;
    static const char msg[] = "comm free inside: not finished in time\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(3);
}

int main(int argc, char **argv) {
    int rank, size;
    signal(SIGALRM, too_long);
    alarm(BOUND_SECONDS);
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    p2p_rank = rank;
    /* a case named as the argument runs alone; without one, all */
    const char *only = argc > 1 ? argv[1] : NULL;
#define RUNS(name) (!only || strcmp(only, name) == 0)
    if (RUNS("callback")) callback_case(rank, size);
    if (RUNS("handler")) handler_case(rank);
    if (RUNS("operator")) operator_case(rank, size);
    if (RUNS("nested")) nested_case(rank);
    if (RUNS("failing")) {
        OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
        fail_deletion = 1;
        callback_case(rank, size);
        fail_deletion = 0;
    }
    OK(MPI_Finalize());
    if (rank == 0) printf("comm free inside: ok\n");
    return 0;
}
