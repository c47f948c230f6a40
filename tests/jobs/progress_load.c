/* Traffic shapes that must make steady progress: a fan-in of many senders to
 * one receiver taking MPI_ANY_SOURCE, communicators split and freed in a
 * loop with a little traffic on each, and threads of two processes sending
 * to each other at the same time.  Every message is checked for source, tag,
 * length and contents.
 *
 *   progress_load fanin ROUNDS     ranks 1.. send to rank 0 (any source)
 *   progress_load split ROUNDS     split / traffic / free, ROUNDS times
 *   progress_load pair ROUNDS      two threads of each of 2 ranks exchange
 *   progress_load fan ROUNDS       four threads of rank 1 send to rank 0 */
#include "p2p_util.h"

#include <pthread.h>

/* Sizes of the fan-in: short ones and, every eighth, a medium one. */
static long fanin_size(int i) { return i % 8 == 7 ? 3000 + (i % 5) * 1000 : (i * 13) % 200; }

static void fanin(int rank, int np, int rounds) {
    unsigned char *buf = malloc(8000);
    CHECK(buf != NULL);
    if (rank != 0) {
        for (int i = 0; i < rounds; i++) {
            long n = fanin_size(i);
            for (long k = 0; k < n; k++) buf[k] = p2p_byte(k, rank * 7 + i);
            OK(MPI_Send(buf, (int)n, MPI_BYTE, 0, i % 4, MPI_COMM_WORLD));
        }
    } else {
        int *next = calloc((size_t)np, sizeof(int));
        CHECK(next != NULL);
        for (long m = 0; m < (long)rounds * (np - 1); m++) {
            MPI_Status st;
            int count = -1;
            OK(MPI_Recv(buf, 8000, MPI_BYTE, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
            int src = st.MPI_SOURCE;
            CHECK(src > 0 && src < np);
            int i = next[src]++;
            CHECK(i < rounds);
            CHECK(st.MPI_TAG == i % 4);
            OK(MPI_Get_count(&st, MPI_BYTE, &count));
            CHECK(count == fanin_size(i));
            for (long k = 0; k < count; k++) CHECK(buf[k] == p2p_byte(k, src * 7 + i));
        }
        for (int r = 1; r < np; r++) CHECK(next[r] == rounds);
        free(next);
    }
    free(buf);
}

static void split(int rank, int np, int rounds) {
    for (int i = 0; i < rounds; i++) {
        MPI_Comm sub;
        int color = (rank + i) % 2, key = np - rank, srank = -1, ssize = 0;
        OK(MPI_Comm_split(MPI_COMM_WORLD, color, key, &sub));
        OK(MPI_Comm_rank(sub, &srank));
        OK(MPI_Comm_size(sub, &ssize));
        int expect = 0;
        for (int r = 0; r < np; r++) expect += (r + i) % 2 == color;
        CHECK(ssize == expect);
        int v = rank * 1000 + i, got = -1;
        OK(MPI_Sendrecv(&v, 1, MPI_INT, (srank + 1) % ssize, i, &got, 1, MPI_INT,
                        (srank + ssize - 1) % ssize, i, sub, MPI_STATUS_IGNORE));
        /* The left neighbour in the split: larger world ranks come first. */
        int left = -1;
        for (int r = 0, seen = 0; r < np; r++) {
            int w = np - 1 - r;
            if ((w + i) % 2 != color) continue;
            if (seen == (srank + ssize - 1) % ssize) left = w;
            seen++;
        }
        CHECK(got == left * 1000 + i);
        int sum = 0;
        OK(MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, sub));
        int want = 0;
        for (int r = 0; r < np; r++) want += (r + i) % 2 == color ? r : 0;
        CHECK(sum == want);
        OK(MPI_Comm_free(&sub));
    }
}

/* Threads of level 3.  "pair": two threads of each of two processes, thread
 * t of rank 0 sending to thread t of rank 1 and taking its answer back, each
 * pair on its own tag.  "fan": four threads of rank 1 send to rank 0, whose
 * one thread receives them all with MPI_ANY_TAG. */
enum { NTHREADS = 4 };

static long lane_size(int i) { return i % 16 == 15 ? 5000 : (i * 11) % 300; }

static unsigned char lane_byte(long k, int from, int t, int i) { return p2p_byte(k, from * 5 + t * 3 + i); }

struct lane {
    int id, rank, rounds, fan;
};

static void lane_fill(unsigned char *b, long n, int from, int t, int i) {
    for (long k = 0; k < n; k++) b[k] = lane_byte(k, from, t, i);
}

static void lane_check(const unsigned char *b, const MPI_Status *st, int from, int t, int i) {
    int count = -1;
    OK(MPI_Get_count(st, MPI_BYTE, &count));
    CHECK(st->MPI_SOURCE == from && st->MPI_TAG == t && count == lane_size(i));
    for (long k = 0; k < count; k++) CHECK(b[k] == lane_byte(k, from, t, i));
}

static void *lane_run(void *arg) {
    const struct lane *l = arg;
    unsigned char *out = malloc(8000), *in = malloc(8000);
    CHECK(out != NULL && in != NULL);
    const int other = 1 - l->rank;
    for (int i = 0; i < l->rounds; i++) {
        long n = lane_size(i);
        MPI_Status st;
        if (l->fan || l->rank == 0) {
            lane_fill(out, n, l->rank, l->id, i);
            OK(MPI_Send(out, (int)n, MPI_BYTE, other, l->id, MPI_COMM_WORLD));
            if (l->fan) continue;
            OK(MPI_Recv(in, 8000, MPI_BYTE, other, l->id, MPI_COMM_WORLD, &st));
            lane_check(in, &st, other, l->id, i);
        } else {
            OK(MPI_Recv(in, 8000, MPI_BYTE, other, l->id, MPI_COMM_WORLD, &st));
            lane_check(in, &st, other, l->id, i);
            lane_fill(out, n, l->rank, l->id, i);
            OK(MPI_Send(out, (int)n, MPI_BYTE, other, l->id, MPI_COMM_WORLD));
        }
    }
    free(out);
    free(in);
    return NULL;
}

static void threads(int rank, int rounds, int fan) {
    struct lane l[NTHREADS];
    pthread_t t[NTHREADS];
    const int n = fan ? NTHREADS : 2;
    if (fan && rank == 0) {
        /* The receiving process: every sender's messages in its order. */
        int next[NTHREADS] = {0};
        unsigned char *in = malloc(8000);
        CHECK(in != NULL);
        for (long m = 0; m < (long)rounds * n; m++) {
            MPI_Status st;
            OK(MPI_Recv(in, 8000, MPI_BYTE, 1, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
            CHECK(st.MPI_TAG >= 0 && st.MPI_TAG < n && next[st.MPI_TAG] < rounds);
            lane_check(in, &st, 1, st.MPI_TAG, next[st.MPI_TAG]++);
        }
        free(in);
        return;
    }
    for (int i = 0; i < n; i++) {
        l[i] = (struct lane){i, rank, rounds, fan};
        CHECK(pthread_create(&t[i], NULL, lane_run, &l[i]) == 0);
    }
    for (int i = 0; i < n; i++) CHECK(pthread_join(t[i], NULL) == 0);
}

int main(int argc, char **argv) {
    int rank, np, provided = -1;
    OK(MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &np));
    p2p_rank = rank;
    CHECK(argc == 3);
    const char *what = argv[1];
    int rounds = atoi(argv[2]);
    CHECK(rounds > 0);
    if (strcmp(what, "fanin") == 0) {
        CHECK(np >= 2);
        fanin(rank, np, rounds);
    } else if (strcmp(what, "split") == 0) {
        split(rank, np, rounds);
    } else if (strcmp(what, "pair") == 0 || strcmp(what, "fan") == 0) {
        CHECK(provided == MPI_THREAD_MULTIPLE && np == 2);
        threads(rank, rounds, strcmp(what, "fan") == 0);
    } else {
        CHECK(!"unknown case");
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("progress_load %s: ok\n", what);
    MPI_Finalize();
    return 0;
}
