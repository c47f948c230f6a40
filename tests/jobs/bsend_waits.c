/* Buffered sends still queued while their sender waits for its peer:
 *
 *   barrier            rank 0 sends 4096 one-int messages to rank 1 with
 *                      MPI_Bsend, then calls MPI_Barrier; rank 1 receives
 *                      them in order, then calls the barrier.  Most of them
 *                      are still queued in rank 0 when it reaches the
 *                      barrier, so its wait there must move them on.
 *   threads SIZE KIND  two threads on each of two ranks, thread t of one
 *                      rank paired with thread t of the other: each sends
 *                      its peer thread COUNT messages of SIZE bytes (KIND:
 *                      bsend, ibsend, or persist for MPI_Bsend_init and
 *                      MPI_Start) and receives as many, then every thread
 *                      meets in MPI_Barrier on a communicator of its own.
 *
 * The program runs at the thread level plain MPI_Init gives (the threads
 * mode needs MPI_THREAD_MULTIPLE there) and checks every byte received. */
#include "p2p_util.h"

#include <pthread.h>

enum { NBARRIER = 4096, NTHREADS = 2 };

static void barrier_case(void) {
    int size = 0;
    OK(MPI_Pack_size(1, MPI_INT, MPI_COMM_WORLD, &size));
    const int attach = NBARRIER * (size + MPI_BSEND_OVERHEAD);
    void *space = malloc((size_t)attach);
    CHECK(space != NULL);
    OK(MPI_Buffer_attach(space, attach));
    if (p2p_rank == 0) {
        for (int i = 0; i < NBARRIER; i++) OK(MPI_Bsend(&i, 1, MPI_INT, 1, 7, MPI_COMM_WORLD));
    } else if (p2p_rank == 1) {
        for (int i = 0; i < NBARRIER; i++) {
            int v = -1;
            OK(MPI_Recv(&v, 1, MPI_INT, 0, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
            CHECK(v == i);
        }
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    void *addr = NULL;
    int bytes = 0;
    OK(MPI_Buffer_detach(&addr, &bytes));
    CHECK(addr == space && bytes == attach);
    free(space);
}

struct pair {
    int thread;
    long size;
    int count;
    const char *kind;
    MPI_Comm comm;
};

static void *pair_run(void *arg) {
    const struct pair *p = (const struct pair *)arg;
    const int peer = 1 - p2p_rank;
    const int seed = 50 + p2p_rank * 10 + p->thread;
    const int peer_seed = 50 + peer * 10 + p->thread;
    unsigned char *out = p2p_filled(p->size, seed);
    unsigned char *in = p2p_blank(p->size);
    const int n = (int)p->size;
    MPI_Request req = MPI_REQUEST_NULL;
    if (strcmp(p->kind, "persist") == 0)
        OK(MPI_Bsend_init(out, n, MPI_BYTE, peer, p->thread, p->comm, &req));
    for (int i = 0; i < p->count; i++) {
        if (strcmp(p->kind, "bsend") == 0) {
            OK(MPI_Bsend(out, n, MPI_BYTE, peer, p->thread, p->comm));
        } else if (strcmp(p->kind, "ibsend") == 0) {
            OK(MPI_Ibsend(out, n, MPI_BYTE, peer, p->thread, p->comm, &req));
            OK(MPI_Wait(&req, MPI_STATUS_IGNORE));
        } else {
            OK(MPI_Start(&req));
            OK(MPI_Wait(&req, MPI_STATUS_IGNORE));
        }
    }
    for (int i = 0; i < p->count; i++) {
        MPI_Status st;
        int got = -1;
        OK(MPI_Recv(in, n, MPI_BYTE, peer, p->thread, p->comm, &st));
        OK(MPI_Get_count(&st, MPI_BYTE, &got));
        CHECK(got == n && p2p_intact(in, p->size, peer_seed));
        memset(in, 0xee, (size_t)n);
    }
    if (req != MPI_REQUEST_NULL) OK(MPI_Request_free(&req));
    OK(MPI_Barrier(p->comm));
    free(out);
    free(in);
    return NULL;
}

static void threads_case(long size, const char *kind) {
    int provided = -1;
    OK(MPI_Query_thread(&provided));
    CHECK(provided == MPI_THREAD_MULTIPLE);
    CHECK(strcmp(kind, "bsend") == 0 || strcmp(kind, "ibsend") == 0 || strcmp(kind, "persist") == 0);
    const int count = size > 65536 ? 4 : 500;
    int packed = 0;
    OK(MPI_Pack_size((int)size, MPI_BYTE, MPI_COMM_WORLD, &packed));
    const int attach = NTHREADS * count * (packed + MPI_BSEND_OVERHEAD);
    void *space = malloc((size_t)attach);
    CHECK(space != NULL);
    OK(MPI_Buffer_attach(space, attach));
    struct pair pairs[NTHREADS];
    pthread_t tid[NTHREADS];
    for (int t = 0; t < NTHREADS; t++) {
        pairs[t] = (struct pair){t, size, count, kind, MPI_COMM_NULL};
        OK(MPI_Comm_dup(MPI_COMM_WORLD, &pairs[t].comm));
    }
    for (int t = 0; t < NTHREADS; t++) CHECK(pthread_create(&tid[t], NULL, pair_run, &pairs[t]) == 0);
    for (int t = 0; t < NTHREADS; t++) CHECK(pthread_join(tid[t], NULL) == 0);
    for (int t = 0; t < NTHREADS; t++) OK(MPI_Comm_free(&pairs[t].comm));
    void *addr = NULL;
    int bytes = 0;
    OK(MPI_Buffer_detach(&addr, &bytes));
    CHECK(addr == space && bytes == attach);
    free(space);
}

int main(int argc, char **argv) {
    int rank = -1, size = 0;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size == 2 && argc >= 2);
    if (strcmp(argv[1], "barrier") == 0) {
        barrier_case();
    } else {
        CHECK(strcmp(argv[1], "threads") == 0 && argc == 4);
        threads_case(atol(argv[2]), argv[3]);
    }
    OK(MPI_Finalize());
    if (rank == 0) printf("bsend_waits %s: ok\n", argv[1]);
    return 0;
}
