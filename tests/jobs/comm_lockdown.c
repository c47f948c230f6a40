/* The lockdown token at thread level 3: two threads of every process each
 * run barriers (which at this level are the token pass itself), duplicates
 * and frees, and traffic on a communicator of their own, at the same time.
 * Neither may hold the other up. */
#include "p2p_util.h"

#include <pthread.h>

enum { ROUNDS = 20 };

struct work {
    MPI_Comm comm;
    int id;
    int failed;
};

static void *run(void *arg) {
    struct work *w = arg;
    int rank, size;
    MPI_Comm_rank(w->comm, &rank);
    MPI_Comm_size(w->comm, &size);
    for (int i = 0; i < ROUNDS && !w->failed; i++) {
        if (MPI_Barrier(w->comm) != MPI_SUCCESS) w->failed = 1;
        int v = 1000 * w->id + i, got = -1;
        MPI_Status st;
        if (MPI_Sendrecv(&v, 1, MPI_INT, (rank + 1) % size, 40 + w->id, &got, 1, MPI_INT,
                         (rank + size - 1) % size, 40 + w->id, w->comm, &st) != MPI_SUCCESS ||
            got != v)
            w->failed = 1;
        if (i % 5 == 0) {
            MPI_Comm d;
            if (MPI_Comm_dup(w->comm, &d) != MPI_SUCCESS || MPI_Barrier(d) != MPI_SUCCESS ||
                MPI_Comm_free(&d) != MPI_SUCCESS)
                w->failed = 1;
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init_multiple(&argc, &argv, &rank, &size);
    struct work w[2];
    pthread_t t[2];
    for (int i = 0; i < 2; i++) {
        w[i].id = i;
        w[i].failed = 0;
        OK(MPI_Comm_dup(MPI_COMM_WORLD, &w[i].comm));
    }
    for (int i = 0; i < 2; i++) CHECK(pthread_create(&t[i], NULL, run, &w[i]) == 0);
    for (int i = 0; i < 2; i++) CHECK(pthread_join(t[i], NULL) == 0);
    for (int i = 0; i < 2; i++) {
        CHECK(!w[i].failed);
        OK(MPI_Comm_free(&w[i].comm));
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("comm_lockdown: ok\n");
    OK(MPI_Finalize());
    return 0;
}
