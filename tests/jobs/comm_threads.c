/* Communicators built from several threads at once at thread level 3.  Every
 * thread works on a duplicate of the world of its own and, in a loop, makes
 * a communicator from it, checks traffic on it and frees it:
 *   dup N     N threads duplicate their communicator;
 *   create N  N threads run MPI_Comm_create with a group that drops one
 *             member in turn (that member gets MPI_COMM_NULL).
 * Two communicators alive at once must never share a context: the ring
 * values carry the thread's number and the round, so a message delivered
 * to another thread's communicator is seen, and the barriers' tokens would
 * go astray. */
#include "p2p_util.h"

#include <pthread.h>

enum { ROUNDS = 24, MAX_THREADS = 8 };

struct work {
    MPI_Comm comm;
    int id;
    int create;
    int failed;
};

/* A wrong result ends the job at once: the other processes would otherwise
 * wait for this thread's next round. */
static int fail(struct work *w, const char *what, int round) {
    fprintf(stderr, "rank %d thread %d round %d: %s\n", p2p_rank, w->id, round, what);
    fflush(stderr);
    w->failed = 1;
    MPI_Abort(MPI_COMM_WORLD, 1);
    return 0;
}

/* A barrier and two ring exchanges (one each way) on c; values name the
 * thread and the round.  Point-to-point only: what is checked is that each
 * communicator gets its own messages. */
static int traffic(struct work *w, MPI_Comm c, int round) {
    int rank, size;
    if (MPI_Comm_rank(c, &rank) != MPI_SUCCESS || MPI_Comm_size(c, &size) != MPI_SUCCESS)
        return fail(w, "rank or size", round);
    if (MPI_Barrier(c) != MPI_SUCCESS) return fail(w, "barrier", round);
    for (int step = 1; step < size && step <= 2; step++) {
        const int to = (rank + step) % size, from = (rank + size - step) % size;
        int v = 10000 * w->id + 100 * round + rank, got = -1;
        MPI_Status st;
        if (MPI_Sendrecv(&v, 1, MPI_INT, to, 5, &got, 1, MPI_INT, from, 5, c, &st) != MPI_SUCCESS)
            return fail(w, "sendrecv", round);
        if (got != 10000 * w->id + 100 * round + from)
            return fail(w, "ring value from another communicator", round);
    }
    return 1;
}

static void *run(void *arg) {
    struct work *w = arg;
    int rank, size;
    MPI_Comm_rank(w->comm, &rank);
    MPI_Comm_size(w->comm, &size);
    MPI_Group all = MPI_GROUP_NULL;
    if (w->create && MPI_Comm_group(w->comm, &all) != MPI_SUCCESS) fail(w, "comm_group", -1);
    for (int i = 0; i < ROUNDS && !w->failed; i++) {
        MPI_Comm c = MPI_COMM_NULL;
        int member = 1;
        if (w->create) {
            /* drop one member in turn (none when there is only one) */
            int out = (i + w->id) % size;
            MPI_Group g;
            if (size > 1 ? MPI_Group_excl(all, 1, &out, &g) != MPI_SUCCESS
                         : MPI_Group_incl(all, 1, &rank, &g) != MPI_SUCCESS) {
                fail(w, "group", i);
                break;
            }
            member = size == 1 || rank != out;
            if (MPI_Comm_create(w->comm, g, &c) != MPI_SUCCESS) fail(w, "comm_create", i);
            MPI_Group_free(&g);
        } else if (MPI_Comm_dup(w->comm, &c) != MPI_SUCCESS) {
            fail(w, "comm_dup", i);
        }
        if (w->failed) break;
        if (member != (c != MPI_COMM_NULL)) {
            fail(w, "membership of the new communicator", i);
            break;
        }
        if (c == MPI_COMM_NULL) continue;
        traffic(w, c, i);
        if (MPI_Comm_free(&c) != MPI_SUCCESS) fail(w, "comm_free", i);
    }
    if (all != MPI_GROUP_NULL) MPI_Group_free(&all);
    return NULL;
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init_multiple(&argc, &argv, &rank, &size);
    CHECK(argc == 3);
    const int create = strcmp(argv[1], "create") == 0;
    CHECK(create || strcmp(argv[1], "dup") == 0);
    const int n = atoi(argv[2]);
    CHECK(n >= 1 && n <= MAX_THREADS);
    struct work w[MAX_THREADS];
    pthread_t t[MAX_THREADS];
    for (int i = 0; i < n; i++) {
        w[i].id = i;
        w[i].create = create;
        w[i].failed = 0;
        OK(MPI_Comm_dup(MPI_COMM_WORLD, &w[i].comm));
    }
    for (int i = 0; i < n; i++) CHECK(pthread_create(&t[i], NULL, run, &w[i]) == 0);
    for (int i = 0; i < n; i++) CHECK(pthread_join(t[i], NULL) == 0);
    int failed = 0;
    for (int i = 0; i < n; i++) {
        failed |= w[i].failed;
        OK(MPI_Comm_free(&w[i].comm));
    }
    CHECK(!failed);
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("comm_threads %s %d: ok\n", argv[1], n);
    OK(MPI_Finalize());
    return 0;
}
