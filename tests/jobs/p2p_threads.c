/* Blocking sends of every mode between threads at MPI_THREAD_MULTIPLE, beside
 * a thread running collectives.  In each process a sending thread sends to
 * the next rank with MPI_Send, MPI_Ssend and MPI_Rsend, and a receiving
 * thread takes the messages of the previous rank; a third thread runs
 * allreduces on a communicator of its own, whose messages travel inside the
 * collective.  With one rank every message goes to the process itself, so a
 * blocking send that kept the library to itself while it waits would never
 * see its receive posted: the job would hang (its timeout ends that).  The
 * sizes cover the mailbox, one fragment, several fragments and a long
 * message; every byte received and every sum is checked.
 *
 *   p2p_threads [rounds] */
#include "p2p_util.h"

#include <pthread.h>

enum { SEND, SSEND, RSEND, NMODES };

static const long sizes[] = {1, 1025, 16 * 1024 + 1, 256 * 1024};
#define NS ((int)(sizeof sizes / sizeof sizes[0]))

struct job {
    int rank, size, rounds;
    MPI_Comm data, ready, coll;
};

static int tag_of(int r, int m, int s) { return (r * NMODES + m) * NS + s; }

static void *sender(void *arg) {
    const struct job *j = arg;
    const int to = (j->rank + 1) % j->size;
    for (int r = 0; r < j->rounds; r++)
        for (int m = 0; m < NMODES; m++)
            for (int s = 0; s < NS; s++) {
                const int tag = tag_of(r, m, s);
                const int n = (int)sizes[s];
                unsigned char *b = p2p_filled(n, tag + j->rank);
                if (m == RSEND) {
                    /* The receiver says when its receive is posted. */
                    OK(MPI_Recv(NULL, 0, MPI_BYTE, to, tag, j->ready, MPI_STATUS_IGNORE));
                    OK(MPI_Rsend(b, n, MPI_BYTE, to, tag, j->data));
                } else if (m == SSEND) {
                    OK(MPI_Ssend(b, n, MPI_BYTE, to, tag, j->data));
                } else {
                    OK(MPI_Send(b, n, MPI_BYTE, to, tag, j->data));
                }
                free(b);
            }
    return NULL;
}

static void *receiver(void *arg) {
    const struct job *j = arg;
    const int from = (j->rank + j->size - 1) % j->size;
    for (int r = 0; r < j->rounds; r++)
        for (int m = 0; m < NMODES; m++)
            for (int s = 0; s < NS; s++) {
                const int tag = tag_of(r, m, s);
                const int n = (int)sizes[s];
                unsigned char *b = p2p_blank(n);
                MPI_Status st;
                if (m == RSEND) {
                    MPI_Request q;
                    OK(MPI_Irecv(b, n, MPI_BYTE, from, tag, j->data, &q));
                    OK(MPI_Send(NULL, 0, MPI_BYTE, from, tag, j->ready));
                    OK(MPI_Wait(&q, &st));
                } else {
                    OK(MPI_Recv(b, n, MPI_BYTE, from, tag, j->data, &st));
                }
                int got = -1;
                OK(MPI_Get_count(&st, MPI_BYTE, &got));
                CHECK(got == n);
                CHECK(st.MPI_SOURCE == from && st.MPI_TAG == tag);
                CHECK(p2p_intact(b, n, tag + from));
                free(b);
            }
    return NULL;
}

static void *collectives(void *arg) {
    const struct job *j = arg;
    enum { N = 40000 };
    long *in = malloc(N * sizeof *in), *out = malloc(N * sizeof *out);
    CHECK(in && out);
    for (int r = 0; r < j->rounds; r++) {
        const int n = r % 2 ? N : 1;
        for (int i = 0; i < n; i++) in[i] = (long)j->rank * 1000 + r + i;
        OK(MPI_Allreduce(in, out, n, MPI_LONG, MPI_SUM, j->coll));
        for (int i = 0; i < n; i++) {
            const long want = 1000L * j->size * (j->size - 1) / 2 + (long)j->size * (r + i);
            if (out[i] != want) {
                fprintf(stderr, "rank %d: allreduce round %d [%d]: %ld, expected %ld\n", j->rank,
                        r, i, out[i], want);
                exit(1);
            }
        }
    }
    free(in);
    free(out);
    return NULL;
}

int main(int argc, char **argv) {
    int provided = 0;
    OK(MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided));
    CHECK(provided == MPI_THREAD_MULTIPLE);
    struct job j;
    j.rounds = argc > 1 ? atoi(argv[1]) : 10;
    CHECK(j.rounds > 0);
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &j.rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &j.size));
    p2p_rank = j.rank;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &j.data));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &j.ready));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &j.coll));
    pthread_t t[3];
    void *(*const body[3])(void *) = {receiver, sender, collectives};
    for (int i = 0; i < 3; i++) CHECK(pthread_create(&t[i], NULL, body[i], &j) == 0);
    for (int i = 0; i < 3; i++) CHECK(pthread_join(t[i], NULL) == 0);
    OK(MPI_Comm_free(&j.data));
    OK(MPI_Comm_free(&j.ready));
    OK(MPI_Comm_free(&j.coll));
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (j.rank == 0) printf("p2p_threads: ok\n");
    MPI_Finalize();
    return 0;
}
