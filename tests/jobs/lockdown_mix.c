/* The lockdown order at the default thread level with single- and
 * multi-threaded processes side by side.  A process whose only thread calls
 * the library may run a collective without waiting for the other members;
 * one with another thread must still wait for all members and take its turn
 * in the global order.  Each case would hang or give a wrong sum if a
 * process with a second thread went ahead, or if the members' passes fell
 * out of step (the job's timeout ends a hang).
 *
 *   cross: every process runs two threads, one looping over collectives on
 *          X and one on Y, started in opposite orders on odd and even ranks,
 *          with sums both small and large (the large ones on the message
 *          road inside the body).
 *   late:  all start single-threaded; then the odd ranks start a thread
 *          that runs collectives on the pair {2k, 2k+1} while their main
 *          thread goes on with collectives on the world, and the even ranks,
 *          single-threaded throughout, run the pair's collectives first and
 *          then the world's.  An odd rank that entered the world's
 *          collective holding its lock before its even partner arrived
 *          would keep its own pair thread, which the partner waits for, out.
 *   turn:  one rank turns multi-threaded in the middle of a run of
 *          collectives on one communicator (its new thread only does
 *          point-to-point on another), so its passes change from going
 *          ahead to waiting while the others' do not.
 *
 *   lockdown_mix cross|late|turn */
#include "p2p_util.h"

#include <pthread.h>

enum { ROUNDS = 30, BIG = 64 * 1024 };

static int wrank, wsize;

/* One allreduce of count longs on c, checked: every member contributes
 * rank + round at each position. */
static int sum_round(MPI_Comm c, long count, int round) {
    int rank, size;
    if (MPI_Comm_rank(c, &rank) != MPI_SUCCESS || MPI_Comm_size(c, &size) != MPI_SUCCESS) return 1;
    long *in = malloc(sizeof(long) * (size_t)count), *out = malloc(sizeof(long) * (size_t)count);
    if (!in || !out) return 1;
    for (long i = 0; i < count; i++) in[i] = rank + round + i;
    int bad = MPI_Allreduce(in, out, (int)count, MPI_LONG, MPI_SUM, c) != MPI_SUCCESS;
    for (long i = 0; i < count && !bad; i++)
        bad = out[i] != (long)size * (size - 1) / 2 + (long)size * (round + i);
    free(in);
    free(out);
    return bad;
}

/* A round of collectives on c: a large sum and a barrier and, unless
 * another thread of the process runs collectives at the same time, a small
 * sum and a broadcast from a rank that moves with the round.  (Two threads'
 * small collectives on different communicators at once are coll_threads'
 * cases.) */
static int coll_round(MPI_Comm c, int round, int alone) {
    int size, rank;
    if (MPI_Comm_size(c, &size) != MPI_SUCCESS || MPI_Comm_rank(c, &rank) != MPI_SUCCESS) return 1;
    if (sum_round(c, BIG / (long)sizeof(long), round)) return 1;
    if (MPI_Barrier(c) != MPI_SUCCESS) return 1;
    if (!alone) return 0;
    if (sum_round(c, 1, round)) return 1;
    int v = rank == round % size ? 1000 + round : -1;
    if (MPI_Bcast(&v, 1, MPI_INT, round % size, c) != MPI_SUCCESS) return 1;
    return v != 1000 + round;
}

struct work {
    MPI_Comm first;
    int failed;
};

static void *one_comm(void *arg) {
    struct work *w = arg;
    for (int r = 0; r < ROUNDS && !w->failed; r++) {
        if (coll_round(w->first, r, 0)) w->failed = 1;
    }
    return NULL;
}

static void cross(void) {
    MPI_Comm x, y;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &x));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &y));
    /* one thread on X and one on Y, started in opposite orders on odd and
     * even ranks */
    const int odd = wrank & 1;
    struct work a = {odd ? y : x, 0};
    struct work b = {odd ? x : y, 0};
    pthread_t ta, tb;
    CHECK(pthread_create(&ta, NULL, one_comm, &a) == 0);
    CHECK(pthread_create(&tb, NULL, one_comm, &b) == 0);
    CHECK(pthread_join(ta, NULL) == 0);
    CHECK(pthread_join(tb, NULL) == 0);
    CHECK(!a.failed && !b.failed);
    OK(MPI_Comm_free(&x));
    OK(MPI_Comm_free(&y));
}

static void late(void) {
    MPI_Comm pair;
    OK(MPI_Comm_split(MPI_COMM_WORLD, wrank / 2, wrank, &pair));
    int psize;
    OK(MPI_Comm_size(pair, &psize));
    for (int r = 0; r < 3; r++) CHECK(!coll_round(MPI_COMM_WORLD, r, 1));
    if (psize == 2 && (wrank & 1)) {
        struct work w = {pair, 0};
        pthread_t t;
        CHECK(pthread_create(&t, NULL, one_comm, &w) == 0);
        for (int r = 0; r < ROUNDS; r++) CHECK(!coll_round(MPI_COMM_WORLD, r, 0));
        CHECK(pthread_join(t, NULL) == 0);
        CHECK(!w.failed);
    } else {
        if (psize == 2)
            for (int r = 0; r < ROUNDS; r++) CHECK(!coll_round(pair, r, 0));
        for (int r = 0; r < ROUNDS; r++) CHECK(!coll_round(MPI_COMM_WORLD, r, 0));
    }
    OK(MPI_Comm_free(&pair));
}

static void *ring_traffic(void *arg) {
    MPI_Comm c = *(MPI_Comm *)arg;
    int v = wrank, got = -1;
    MPI_Status st;
    if (MPI_Sendrecv(&v, 1, MPI_INT, wrank, 5, &got, 1, MPI_INT, wrank, 5, c, &st) != MPI_SUCCESS ||
        got != wrank)
        return (void *)1;
    return NULL;
}

static void turn(void) {
    MPI_Comm own;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &own));
    const int turner = wsize / 2;
    pthread_t t;
    void *res = NULL;
    for (int r = 0; r < ROUNDS; r++) {
        if (r == ROUNDS / 3 && wrank == turner) CHECK(pthread_create(&t, NULL, ring_traffic, &own) == 0);
        CHECK(!coll_round(MPI_COMM_WORLD, r, 1));
    }
    if (wrank == turner) {
        CHECK(pthread_join(t, &res) == 0);
        CHECK(res == NULL);
    }
    OK(MPI_Comm_free(&own));
}

int main(int argc, char **argv) {
    p2p_init_multiple(&argc, &argv, &wrank, &wsize);
    const char *which = argc > 1 ? argv[1] : "";
    if (strcmp(which, "cross") == 0) cross();
    else if (strcmp(which, "late") == 0) late();
    else if (strcmp(which, "turn") == 0) turn();
    else CHECK(!"unknown case");
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (wrank == 0) printf("lockdown_mix %s: ok\n", which);
    OK(MPI_Finalize());
    return 0;
}
