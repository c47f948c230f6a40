/* Arrays of requests over two communicators and two datatypes, interleaved,
 * finished by MPI_Waitall (statuses wanted and ignored), MPI_Testall,
 * MPI_Waitsome and MPI_Testsome.  The completion routines end runs of
 * requests that share a communicator and a datatype together and drop their
 * references once per run; here the duplicated communicator and the
 * derived (strided) datatype are freed by the application while their
 * requests are pending, so one of those requests holds the last reference.
 * An attribute with a delete callback on each tells when the object is
 * really freed: not before the last of its requests is finished, and then
 * exactly once.  Some requests name MPI_PROC_NULL: complete at once and
 * served by no transport, they share runs with the others also where the
 * peer is reached through RDMA.  Rank 0 sends, rank 1 receives, and then the
 * other way. */
#include "p2p_util.h"

enum { N = 18, GO = 900 };
enum { FIN_WAITALL, FIN_WAITALL_IGNORE, FIN_TESTALL, FIN_WAITSOME, FIN_TESTSOME, NFIN };

/* The communicator (0: world, 1: the duplicate) and datatype (0: MPI_INT,
 * 1: the strided type) of each slot: runs of several, of one, and returns to
 * an earlier pair; and whether its peer is MPI_PROC_NULL. */
static const int slot_comm[N] = {0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 1};
static const int slot_type[N] = {0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1};
static const int slot_null[N] = {0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1};

static int deletes[2]; /* delete callbacks run: [0] communicator, [1] datatype */

static int comm_gone(MPI_Comm comm, int key, void *val, void *extra) {
    (void)comm, (void)key, (void)val, (void)extra;
    deletes[0]++;
    return MPI_SUCCESS;
}

static int type_gone(MPI_Datatype type, int key, void *val, void *extra) {
    (void)type, (void)key, (void)val, (void)extra;
    deletes[1]++;
    return MPI_SUCCESS;
}

/* Finishes the n requests with the given routine; statuses land at their
 * request's index. */
static void finish(int how, MPI_Request *reqs, MPI_Status *sts) {
    int flag = 0, out = 0, idx[N];
    MPI_Status got[N];
    switch (how) {
    case FIN_WAITALL: OK(MPI_Waitall(N, reqs, sts)); break;
    case FIN_WAITALL_IGNORE: OK(MPI_Waitall(N, reqs, MPI_STATUSES_IGNORE)); break;
    case FIN_TESTALL:
        while (!flag) OK(MPI_Testall(N, reqs, &flag, sts));
        break;
    case FIN_WAITSOME:
    case FIN_TESTSOME:
        for (;;) {
            if (how == FIN_WAITSOME) OK(MPI_Waitsome(N, reqs, &out, idx, got));
            else OK(MPI_Testsome(N, reqs, &out, idx, got));
            if (out == MPI_UNDEFINED) break;
            for (int k = 0; k < out; k++) sts[idx[k]] = got[k];
        }
        break;
    }
}

static void round_of(int how, int sender, int rank) {
    MPI_Comm dup;
    MPI_Datatype strided;
    int ckey, tkey;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &dup));
    OK(MPI_Type_vector(2, 1, 3, MPI_INT, &strided));
    OK(MPI_Type_commit(&strided));
    OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, comm_gone, &ckey, NULL));
    OK(MPI_Type_create_keyval(MPI_TYPE_NULL_COPY_FN, type_gone, &tkey, NULL));
    OK(MPI_Comm_set_attr(dup, ckey, NULL));
    OK(MPI_Type_set_attr(strided, tkey, NULL));
    deletes[0] = deletes[1] = 0;

    int data[N][6];
    MPI_Request reqs[N];
    MPI_Status sts[N];
    for (int i = 0; i < N; i++) {
        MPI_Comm c = slot_comm[i] ? dup : MPI_COMM_WORLD;
        MPI_Datatype t = slot_type[i] ? strided : MPI_INT;
        for (int k = 0; k < 6; k++) data[i][k] = rank == sender ? 1000 * how + 10 * i + k : -1;
        sts[i].MPI_ERROR = -1;
        int to = slot_null[i] ? MPI_PROC_NULL : 1 - sender, from = slot_null[i] ? MPI_PROC_NULL : sender;
        if (rank == sender) OK(MPI_Isend(data[i], 1, t, to, i, c, &reqs[i]));
        else OK(MPI_Irecv(data[i], 1, t, from, i, c, &reqs[i]));
    }
    /* Only the requests hold the duplicate and the strided type now. */
    OK(MPI_Comm_free(&dup));
    OK(MPI_Type_free(&strided));
    CHECK(deletes[0] == 0 && deletes[1] == 0);
    /* The receiver finishes once every message is there, so that the
     * routines find the whole array complete. */
    if (rank == sender) p2p_signal(1 - sender, GO);
    else p2p_await(sender, GO);
    finish(how, reqs, sts);
    CHECK(deletes[0] == 1 && deletes[1] == 1);
    OK(MPI_Comm_free_keyval(&ckey));
    OK(MPI_Type_free_keyval(&tkey));
    for (int i = 0; i < N; i++) {
        CHECK(reqs[i] == MPI_REQUEST_NULL);
        if (how == FIN_WAITALL_IGNORE) continue;
        CHECK(sts[i].MPI_ERROR == MPI_SUCCESS);
        if (rank == sender) continue;
        int n = -1;
        OK(MPI_Get_count(&sts[i], MPI_INT, &n));
        if (slot_null[i]) {
            CHECK(sts[i].MPI_SOURCE == MPI_PROC_NULL && sts[i].MPI_TAG == MPI_ANY_TAG && n == 0);
            continue;
        }
        CHECK(sts[i].MPI_SOURCE == sender && sts[i].MPI_TAG == i);
        CHECK(n == (slot_type[i] ? 2 : 1));
    }
    if (rank != sender)
        for (int i = 0; i < N; i++) {
            int want = 1000 * how + 10 * i;
            if (slot_null[i]) {
                CHECK(data[i][0] == -1);
                continue;
            }
            CHECK(data[i][0] == want);
            if (slot_type[i]) CHECK(data[i][1] == -1 && data[i][2] == -1 && data[i][3] == want + 3);
            else CHECK(data[i][1] == -1);
        }
}

int main(int argc, char **argv) {
    int rank, size, rounds = 0;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    if (rank < 2)
        for (int how = 0; how < NFIN; how++)
            for (int sender = 0; sender < 2; sender++) {
                round_of(how, sender, rank);
                rounds++;
            }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("p2p_runs: %d rounds ok\n", rounds);
    OK(MPI_Finalize());
    return 0;
}
