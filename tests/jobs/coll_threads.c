/* Collectives of several threads of one process at once, each thread on a
 * communicator of its own: a duplicate of the world, a split by parity and
 * the world in reversed order.  Every thread loops over small and mid-size
 * allreduce, broadcast, reduce, allgather and alltoall calls and barriers,
 * and checks every result against values computed here.  The values carry
 * the thread's communicator, the round, the rank and the position, so data
 * that one thread's collective took from another's shows as a wrong value;
 * calls that wait for each other across communicators hang (the job's
 * timeout ends that).
 *
 *   coll_threads [rounds [threads]]   (threads 1 to 3, default 3) */
#include "p2p_util.h"

#include <pthread.h>

enum { MAXN = 8192, MAXRANKS = 64 };

/* The element at position i of what rank contributes in round r on the
 * communicator of thread k. */
static long value(int k, int r, int rank, long i) {
    return (long)k * 1000003L + (long)r * 10007L + (long)rank * 101L + i;
}

struct thread {
    int k;
    MPI_Comm comm;
    int rounds;
    int failed;
    char what[200];
};

/* The element counts of each call: a few bytes (the slots of the flag
 * blocks), a kilobyte and more (the collective areas), and data that
 * travel by messages, whose blocking waits inside a collective must let the
 * other threads' collectives in. */
static const long counts[] = {1, 3, 200, 1024, 8192};
#define NCOUNTS ((int)(sizeof counts / sizeof counts[0]))

static int fail(struct thread *t, const char *call, int r, long n, long i, long got, long want) {
    snprintf(t->what, sizeof t->what, "%s round %d count %ld [%ld]: %ld, expected %ld", call, r, n, i,
             got, want);
    t->failed = 1;
    return 1;
}

static int round_of(struct thread *t, int r, long *in, long *out, long *all) {
    int rank, size;
    MPI_Comm c = t->comm;
    if (MPI_Comm_rank(c, &rank) != MPI_SUCCESS || MPI_Comm_size(c, &size) != MPI_SUCCESS)
        return fail(t, "rank/size", r, 0, 0, 0, 0);
    for (int s = 0; s < NCOUNTS; s++) {
        const long n = counts[s];
        const int ni = (int)n;
        /* allreduce */
        for (long i = 0; i < n; i++) in[i] = value(t->k, r, rank, i);
        if (MPI_Allreduce(in, out, ni, MPI_LONG, MPI_SUM, c) != MPI_SUCCESS)
            return fail(t, "MPI_Allreduce call", r, n, 0, 0, 0);
        for (long i = 0; i < n; i++) {
            long want = 0;
            for (int q = 0; q < size; q++) want += value(t->k, r, q, i);
            if (out[i] != want) return fail(t, "MPI_Allreduce", r, n, i, out[i], want);
        }
        /* broadcast from a root that moves with the round */
        const int broot = (r + s) % size;
        for (long i = 0; i < n; i++) out[i] = rank == broot ? value(t->k, r, broot, i) : -1;
        if (MPI_Bcast(out, ni, MPI_LONG, broot, c) != MPI_SUCCESS)
            return fail(t, "MPI_Bcast call", r, n, 0, 0, 0);
        for (long i = 0; i < n; i++)
            if (out[i] != value(t->k, r, broot, i))
                return fail(t, "MPI_Bcast", r, n, i, out[i], value(t->k, r, broot, i));
        /* reduce to another moving root */
        const int rroot = (r + s + 1) % size;
        for (long i = 0; i < n; i++) out[i] = -1;
        if (MPI_Reduce(in, out, ni, MPI_LONG, MPI_MAX, rroot, c) != MPI_SUCCESS)
            return fail(t, "MPI_Reduce call", r, n, 0, 0, 0);
        if (rank == rroot)
            for (long i = 0; i < n; i++)
                if (out[i] != value(t->k, r, size - 1, i))
                    return fail(t, "MPI_Reduce", r, n, i, out[i], value(t->k, r, size - 1, i));
        /* allgather and alltoall of blocks of n / size + 1 elements */
        const long b = n / size + 1;
        for (long i = 0; i < b; i++) in[i] = value(t->k, r, rank, i);
        if (MPI_Allgather(in, (int)b, MPI_LONG, all, (int)b, MPI_LONG, c) != MPI_SUCCESS)
            return fail(t, "MPI_Allgather call", r, n, 0, 0, 0);
        for (int q = 0; q < size; q++)
            for (long i = 0; i < b; i++)
                if (all[q * b + i] != value(t->k, r, q, i))
                    return fail(t, "MPI_Allgather", r, n, q * b + i, all[q * b + i], value(t->k, r, q, i));
        for (int q = 0; q < size; q++)
            for (long i = 0; i < b; i++) in[q * b + i] = value(t->k, r, rank, q * b + i);
        if (MPI_Alltoall(in, (int)b, MPI_LONG, all, (int)b, MPI_LONG, c) != MPI_SUCCESS)
            return fail(t, "MPI_Alltoall call", r, n, 0, 0, 0);
        for (int q = 0; q < size; q++)
            for (long i = 0; i < b; i++)
                if (all[q * b + i] != value(t->k, r, q, rank * b + i))
                    return fail(t, "MPI_Alltoall", r, n, q * b + i, all[q * b + i],
                                value(t->k, r, q, rank * b + i));
        if (MPI_Barrier(c) != MPI_SUCCESS) return fail(t, "MPI_Barrier call", r, n, 0, 0, 0);
    }
    return 0;
}

static void *run(void *arg) {
    struct thread *t = arg;
    long *in = malloc(sizeof(long) * (size_t)MAXN * 2);
    long *out = malloc(sizeof(long) * (size_t)MAXN);
    long *all = malloc(sizeof(long) * (size_t)(MAXN + MAXRANKS) * 2);
    if (!in || !out || !all) {
        t->failed = 1;
        snprintf(t->what, sizeof t->what, "no memory");
    }
    for (int r = 0; r < t->rounds && !t->failed; r++) round_of(t, r, in, out, all);
    free(in);
    free(out);
    free(all);
    return NULL;
}

int main(int argc, char **argv) {
    int wrank, wsize;
    p2p_init_multiple(&argc, &argv, &wrank, &wsize);
    CHECK(wsize <= MAXRANKS);
    const int rounds = argc > 1 ? atoi(argv[1]) : 20;
    const int nthreads = argc > 2 ? atoi(argv[2]) : 3;
    CHECK(rounds > 0 && nthreads >= 1 && nthreads <= 3);
    struct thread t[3];
    memset(t, 0, sizeof t);
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &t[0].comm));
    OK(MPI_Comm_split(MPI_COMM_WORLD, wrank & 1, wrank, &t[1].comm));
    OK(MPI_Comm_split(MPI_COMM_WORLD, 0, wsize - wrank, &t[2].comm));
    pthread_t tid[3];
    for (int k = 0; k < nthreads; k++) {
        t[k].k = k;
        t[k].rounds = rounds;
        CHECK(pthread_create(&tid[k], NULL, run, &t[k]) == 0);
    }
    int bad = 0;
    for (int k = 0; k < nthreads; k++) {
        CHECK(pthread_join(tid[k], NULL) == 0);
        if (t[k].failed) {
            fprintf(stderr, "rank %d: thread %d: %s\n", wrank, k, t[k].what);
            bad = 1;
        }
    }
    CHECK(!bad);
    for (int k = 0; k < 3; k++) OK(MPI_Comm_free(&t[k].comm));
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (wrank == 0) printf("coll_threads: ok\n");
    OK(MPI_Finalize());
    return 0;
}
