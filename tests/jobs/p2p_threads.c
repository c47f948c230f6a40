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
 * Three more threads wait in the other blocking routines: one exchanges with
 * its neighbours through MPI_Sendrecv and MPI_Sendrecv_replace, one sends
 * with MPI_Bsend and detaches its buffer at the end of every round (the
 * detach waits until the long message has been received), and one takes
 * those messages with MPI_Probe before its MPI_Recv.  With one rank each of
 * these waits for another thread of the same process.
 *
 *   p2p_threads [rounds] */
#include "p2p_util.h"

#include <pthread.h>

enum { SEND, SSEND, RSEND, NMODES };

static const long sizes[] = {1, 1025, 16 * 1024 + 1, 256 * 1024};
#define NS ((int)(sizeof sizes / sizeof sizes[0]))

struct job {
    int rank, size, rounds;
    MPI_Comm data, ready, coll, xchg, buffered;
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

/* Each size to the next rank and from the previous one, by MPI_Sendrecv and
 * then back the other way by MPI_Sendrecv_replace. */
static void *exchanger(void *arg) {
    const struct job *j = arg;
    const int to = (j->rank + 1) % j->size, from = (j->rank + j->size - 1) % j->size;
    for (int r = 0; r < j->rounds; r++)
        for (int s = 0; s < NS; s++) {
            const int tag = tag_of(r, 0, s);
            const int n = (int)sizes[s];
            unsigned char *out = p2p_filled(n, tag + j->rank), *in = p2p_blank(n);
            MPI_Status st;
            OK(MPI_Sendrecv(out, n, MPI_BYTE, to, tag, in, n, MPI_BYTE, from, tag, j->xchg, &st));
            int got = -1;
            OK(MPI_Get_count(&st, MPI_BYTE, &got));
            CHECK(got == n && st.MPI_SOURCE == from && st.MPI_TAG == tag);
            CHECK(p2p_intact(in, n, tag + from));
            /* What came from the previous rank goes back to it. */
            const int back = tag_of(r, 1, s);
            OK(MPI_Sendrecv_replace(in, n, MPI_BYTE, from, back, to, back, j->xchg, &st));
            CHECK(st.MPI_SOURCE == to && st.MPI_TAG == back);
            CHECK(p2p_intact(in, n, tag + j->rank));
            free(out);
            free(in);
        }
    return NULL;
}

/* Buffered sends of every size to the next rank; the buffer is detached and
 * attached again after each round. */
static void *bsender(void *arg) {
    const struct job *j = arg;
    const int to = (j->rank + 1) % j->size;
    int room = 1024;
    for (int s = 0; s < NS; s++) room += (int)sizes[s] + MPI_BSEND_OVERHEAD;
    char *pool = malloc((size_t)room);
    CHECK(pool != NULL);
    for (int r = 0; r < j->rounds; r++) {
        OK(MPI_Buffer_attach(pool, room));
        for (int s = 0; s < NS; s++) {
            const int tag = tag_of(r, 0, s);
            unsigned char *b = p2p_filled(sizes[s], tag + j->rank);
            OK(MPI_Bsend(b, (int)sizes[s], MPI_BYTE, to, tag, j->buffered));
            free(b);
        }
        void *back = NULL;
        int size = 0;
        OK(MPI_Buffer_detach(&back, &size));
        CHECK(back == pool && size == room);
    }
    free(pool);
    return NULL;
}

/* The previous rank's buffered messages, each found by MPI_Probe first. */
static void *prober(void *arg) {
    const struct job *j = arg;
    const int from = (j->rank + j->size - 1) % j->size;
    for (int r = 0; r < j->rounds; r++)
        for (int s = 0; s < NS; s++) {
            const int tag = tag_of(r, 0, s);
            const int n = (int)sizes[s];
            MPI_Status st;
            OK(MPI_Probe(MPI_ANY_SOURCE, tag, j->buffered, &st));
            int got = -1;
            OK(MPI_Get_count(&st, MPI_BYTE, &got));
            CHECK(got == n && st.MPI_SOURCE == from && st.MPI_TAG == tag);
            unsigned char *b = p2p_blank(n);
            OK(MPI_Recv(b, n, MPI_BYTE, st.MPI_SOURCE, tag, j->buffered, &st));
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
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &j.xchg));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &j.buffered));
    enum { NT = 6 };
    pthread_t t[NT];
    void *(*const body[NT])(void *) = {receiver, sender, collectives, exchanger, bsender, prober};
    for (int i = 0; i < NT; i++) CHECK(pthread_create(&t[i], NULL, body[i], &j) == 0);
    for (int i = 0; i < NT; i++) CHECK(pthread_join(t[i], NULL) == 0);
    OK(MPI_Comm_free(&j.data));
    OK(MPI_Comm_free(&j.ready));
    OK(MPI_Comm_free(&j.coll));
    OK(MPI_Comm_free(&j.xchg));
    OK(MPI_Comm_free(&j.buffered));
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (j.rank == 0) printf("p2p_threads: ok\n");
    MPI_Finalize();
    return 0;
}
