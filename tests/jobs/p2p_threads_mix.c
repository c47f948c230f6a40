/* Three threads of every rank on the world communicator at once, each on a
 * tag of its own, the third also on a duplicate:
 *   - one sends a run of short messages to every other rank (MPI_Isend, all
 *     at once) and takes everyone's with a window of MPI_ANY_SOURCE
 *     receives, finished by MPI_Waitsome and MPI_Testany in turn;
 *   - one passes messages round the ring with MPI_Issend and MPI_Irecv that
 *     it watches with MPI_Test alone, every fourth one long (400 KB);
 *   - one walks a block round the ring with MPI_Sendrecv_replace and runs
 *     MPI_Alltoall (64 KiB to each rank) and MPI_Allreduce on the duplicate.
 * A thread that only tests depends on the others' calls and its own to move
 * its synchronous sends along; a blocking call must let the other threads'
 * traffic through.  Every message must arrive once, with its contents, and
 * each sender's run must match the wildcard receives in the order they were
 * posted.
 *
 *   p2p_threads_mix [rounds] */
#include "p2p_util.h"

#include <pthread.h>

enum { RUN = 150, RWIN = 6, TEST_TAG = 2, RING_TAG = 3, LONG_INTS = 100000, A2A_INTS = 16384 };

static int rank, size, rounds = 2;
static MPI_Comm dup;

/* Short messages to everyone, wildcard receives; the tag names the round so
 * that a fast rank's next run waits for the next round's receives. */
static void *wildcard_run(void *unused) {
    (void)unused;
    int others = size - 1, total = RUN * others;
    for (int r = 0; r < rounds; r++) {
        int tag = 100 + r;
        int(*sb)[3] = malloc(sizeof(int[3]) * total);
        MPI_Request *sq = malloc(sizeof(MPI_Request) * total);
        int *postof = malloc(sizeof(int) * size * RUN);
        CHECK(sb && sq && postof);
        for (int i = 0; i < size * RUN; i++) postof[i] = -1;
        for (int k = 0; k < total; k++) {
            int dest = (rank + 1 + k % others) % size;
            sb[k][0] = rank, sb[k][1] = k / others, sb[k][2] = dest;
            OK(MPI_Isend(sb[k], 3, MPI_INT, dest, tag, MPI_COMM_WORLD, &sq[k]));
        }
        int rb[RWIN][3], postno[RWIN], posted = 0, got = 0;
        MPI_Request rq[RWIN];
        for (int i = 0; i < RWIN; i++) rq[i] = MPI_REQUEST_NULL;
        for (int turn = 0; got < total; turn++) {
            for (int i = 0; i < RWIN; i++)
                if (rq[i] == MPI_REQUEST_NULL && posted < total) {
                    OK(MPI_Irecv(rb[i], 3, MPI_INT, MPI_ANY_SOURCE, tag, MPI_COMM_WORLD, &rq[i]));
                    postno[i] = posted++;
                }
            int n = 0, idx[RWIN], one, flag;
            MPI_Status st[RWIN];
            if (turn % 2) {
                OK(MPI_Testany(RWIN, rq, &one, &flag, st));
                if (flag && one != MPI_UNDEFINED) idx[n++] = one;
            } else {
                OK(MPI_Waitsome(RWIN, rq, &n, idx, st));
                if (n == MPI_UNDEFINED) n = 0;
            }
            for (int q = 0; q < n; q++) {
                const int *m = rb[idx[q]];
                CHECK(st[q].MPI_SOURCE == m[0] && m[0] != rank && m[1] >= 0 && m[1] < RUN && m[2] == rank);
                CHECK(postof[m[0] * RUN + m[1]] == -1);
                postof[m[0] * RUN + m[1]] = postno[idx[q]];
                got++;
            }
        }
        OK(MPI_Waitall(total, sq, MPI_STATUSES_IGNORE));
        for (int s = 0; s < size; s++)
            for (int k = 0; k < RUN && s != rank; k++)
                CHECK(postof[s * RUN + k] >= 0 && (k == 0 || postof[s * RUN + k] > postof[s * RUN + k - 1]));
        free(sb);
        free(sq);
        free(postof);
    }
    return NULL;
}

/* Synchronous sends round the ring, watched by MPI_Test alone. */
static void *tested_ring(void *unused) {
    (void)unused;
    int right = (rank + 1) % size, left = (rank + size - 1) % size;
    int *a = malloc(LONG_INTS * sizeof(int)), *b = malloc(LONG_INTS * sizeof(int));
    CHECK(a && b);
    for (int r = 0; r < rounds * 20; r++) {
        int len = r % 4 == 3 ? LONG_INTS : 16;
        for (int i = 0; i < len; i++) a[i] = rank * 31 + r + i;
        MPI_Request q[2];
        OK(MPI_Issend(a, len, MPI_INT, right, TEST_TAG, MPI_COMM_WORLD, &q[0]));
        OK(MPI_Irecv(b, len, MPI_INT, left, TEST_TAG, MPI_COMM_WORLD, &q[1]));
        for (int sent = 0, arrived = 0; !sent || !arrived;) {
            if (!sent) OK(MPI_Test(&q[0], &sent, MPI_STATUS_IGNORE));
            if (!arrived) OK(MPI_Test(&q[1], &arrived, MPI_STATUS_IGNORE));
        }
        for (int i = 0; i < len; i++) CHECK(b[i] == left * 31 + r + i);
    }
    free(a);
    free(b);
    return NULL;
}

/* A block round the ring in place, and collectives on the duplicate. */
static void *replace_and_collectives(void *unused) {
    (void)unused;
    int right = (rank + 1) % size, left = (rank + size - 1) % size;
    int *a = malloc((size_t)A2A_INTS * size * sizeof(int)), *b = malloc((size_t)A2A_INTS * size * sizeof(int));
    CHECK(a && b);
    for (int r = 0; r < rounds * 4; r++) {
        int v[1000];
        for (int i = 0; i < 1000; i++) v[i] = rank * 7 + i;
        for (int hop = 0; hop < size; hop++)
            OK(MPI_Sendrecv_replace(v, 1000, MPI_INT, right, RING_TAG, left, RING_TAG, MPI_COMM_WORLD,
                                    MPI_STATUS_IGNORE));
        for (int i = 0; i < 1000; i++) CHECK(v[i] == rank * 7 + i);
        for (int d = 0; d < size; d++)
            for (int i = 0; i < A2A_INTS; i++) a[d * A2A_INTS + i] = rank * 1000 + d + i + r;
        OK(MPI_Alltoall(a, A2A_INTS, MPI_INT, b, A2A_INTS, MPI_INT, dup));
        for (int s = 0; s < size; s++)
            for (int i = 0; i < A2A_INTS; i++) CHECK(b[s * A2A_INTS + i] == s * 1000 + rank + i + r);
        int x = rank, sum = -1;
        OK(MPI_Allreduce(&x, &sum, 1, MPI_INT, MPI_SUM, dup));
        CHECK(sum == size * (size - 1) / 2);
    }
    free(a);
    free(b);
    return NULL;
}

int main(int argc, char **argv) {
    p2p_init_multiple(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    if (argc > 1) rounds = atoi(argv[1]);
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &dup));
    void *(*body[])(void *) = {wildcard_run, tested_ring, replace_and_collectives};
    pthread_t th[3];
    for (int k = 0; k < 3; k++) CHECK(pthread_create(&th[k], NULL, body[k], NULL) == 0);
    for (int k = 0; k < 3; k++) CHECK(pthread_join(th[k], NULL) == 0);
    OK(MPI_Comm_free(&dup));
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("p2p_threads_mix: %d rounds ok\n", rounds);
    OK(MPI_Finalize());
    return 0;
}
