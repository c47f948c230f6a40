/* One-sided epochs beside point-to-point traffic of another thread, at
 * thread level 3.  One thread of every rank runs rounds of fence epochs
 * (everyone accumulates into everyone, then a get), lock epochs (exclusive
 * and shared locks on rank 0, accumulates, a get under a shared lock) and
 * post/start/complete/wait with its neighbours, on a window of a duplicate;
 * the other passes numbered messages round the ring of the world with
 * MPI_Send and MPI_Ssend into MPI_ANY_SOURCE, MPI_ANY_TAG receives.  A
 * window's waits must let the other thread's messages through and the
 * other thread's waits must serve the window's requests; every sum, got
 * block and message is checked.
 *
 *   win_threads [rounds] */
#include "win_util.h"

#include <pthread.h>

enum { N = 1024, RING = 400 };

static int rounds = 5;

static void *ring(void *unused) {
    (void)unused;
    int right = (rank + 1) % size, left = (rank + size - 1) % size;
    for (int i = 0; i < RING; i++) {
        int out[2] = {rank, i}, in[2] = {-1, -1};
        MPI_Status st;
        MPI_Request rq;
        MPI_Irecv(in, 2, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &rq);
        if (i % 2) MPI_Ssend(out, 2, MPI_INT, right, i % 4, MPI_COMM_WORLD);
        else MPI_Send(out, 2, MPI_INT, right, i % 4, MPI_COMM_WORLD);
        MPI_Wait(&rq, &st);
        CHECK(st.MPI_SOURCE == left && st.MPI_TAG == i % 4 && in[0] == left && in[1] == i,
              "ring message %d: from %d tag %d holds %d %d", i, st.MPI_SOURCE, st.MPI_TAG, in[0], in[1]);
    }
    return NULL;
}

/* What rank t adds at position i. */
static long term(int t, int i) { return t + 1 + i; }

static void epochs(MPI_Comm comm) {
    long *base, *loc = malloc(N * sizeof(long)), *got = malloc(N * sizeof(long));
    CHECK(loc && got, "malloc");
    CHECK(MPI_Alloc_mem(N * sizeof(long), MPI_INFO_NULL, &base) == MPI_SUCCESS, "alloc_mem");
    MPI_Win win;
    CHECK(MPI_Win_create(base, N * sizeof(long), sizeof(long), MPI_INFO_NULL, comm, &win) == MPI_SUCCESS,
          "win_create");
    /* The neighbours: left and right, or the one other rank of two. */
    int right = (rank + 1) % size, left = (rank + size - 1) % size;
    int nbr[2] = {left, right}, nn = size > 2 ? 2 : 1;
    if (size == 2) nbr[0] = right;
    MPI_Group world, nbrs;
    MPI_Comm_group(comm, &world);
    MPI_Group_incl(world, nn, nbr, &nbrs);
    const long all = (long)size * (size + 1) / 2; /* the sum of t + 1 over the ranks */
    for (int i = 0; i < N; i++) loc[i] = term(rank, i);
    for (int r = 0; r < rounds; r++) {
        for (int i = 0; i < N; i++) base[i] = 0;
        MPI_Win_fence(0, win);
        for (int t = 0; t < size; t++) MPI_Accumulate(loc, N, MPI_LONG, t, 0, N, MPI_LONG, MPI_SUM, win);
        MPI_Win_fence(0, win);
        for (int i = 0; i < N; i++)
            CHECK(base[i] == all + (long)size * i, "round %d fence: base[%d] = %ld", r, i, base[i]);
        MPI_Get(got, N, MPI_LONG, right, 0, N, MPI_LONG, win);
        MPI_Win_fence(0, win);
        for (int i = 0; i < N; i++) CHECK(got[i] == all + (long)size * i, "round %d get: got[%d] = %ld", r, i, got[i]);
        MPI_Win_fence(0, win);

        if (rank == 0)
            for (int i = 0; i < N; i++) base[i] = 0;
        MPI_Barrier(comm);
        for (int k = 0; k < 3; k++) {
            MPI_Win_lock(k % 2 ? MPI_LOCK_SHARED : MPI_LOCK_EXCLUSIVE, 0, 0, win);
            MPI_Accumulate(loc, N, MPI_LONG, 0, 0, N, MPI_LONG, MPI_SUM, win);
            MPI_Win_unlock(0, win);
        }
        MPI_Barrier(comm);
        MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, win);
        MPI_Get(got, N, MPI_LONG, 0, 0, N, MPI_LONG, win);
        MPI_Win_unlock(0, win);
        for (int i = 0; i < N; i++)
            CHECK(got[i] == 3 * (all + (long)size * i), "round %d locks: got[%d] = %ld", r, i, got[i]);
        MPI_Barrier(comm);

        for (int i = 0; i < N; i++) base[i] = 0;
        MPI_Barrier(comm);
        MPI_Win_post(nbrs, 0, win);
        MPI_Win_start(nbrs, 0, win);
        for (int k = 0; k < nn; k++) MPI_Accumulate(loc, N, MPI_LONG, nbr[k], 0, N, MPI_LONG, MPI_SUM, win);
        MPI_Win_complete(win);
        MPI_Win_wait(win);
        /* Who names this rank as a neighbour: the same ranks it names. */
        for (int i = 0; i < N; i++) {
            long want = 0;
            for (int k = 0; k < nn; k++) want += term(nbr[k], i);
            CHECK(base[i] == want, "round %d pscw: base[%d] = %ld, expected %ld", r, i, base[i], want);
        }
        MPI_Barrier(comm);
    }
    MPI_Group_free(&nbrs);
    MPI_Group_free(&world);
    CHECK(MPI_Win_free(&win) == MPI_SUCCESS, "win_free");
    MPI_Free_mem(base);
    free(loc);
    free(got);
}

int main(int argc, char **argv) {
    int provided = -1;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    CHECK(provided == MPI_THREAD_MULTIPLE, "thread level %d", provided);
    CHECK(size >= 2, "needs two ranks");
    if (argc > 1) rounds = atoi(argv[1]);
    MPI_Comm comm;
    MPI_Comm_dup(MPI_COMM_WORLD, &comm);
    pthread_t th;
    CHECK(pthread_create(&th, NULL, ring, NULL) == 0, "pthread_create");
    epochs(comm);
    CHECK(pthread_join(th, NULL) == 0, "pthread_join");
    MPI_Comm_free(&comm);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) printf("win_threads: %d rounds ok\n", rounds);
    MPI_Finalize();
    return 0;
}
