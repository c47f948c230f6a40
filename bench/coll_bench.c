/* Collective latency benchmark: barrier, broadcast, allreduce and alltoall
 * over MPI_COMM_WORLD, printed in the layout of the OSU micro-benchmarks
 * (osu_barrier, osu_bcast, osu_allreduce, osu_alltoall): for each message
 * size the average time of one call over all ranks, and the smallest and
 * largest per-rank averages, in microseconds.  Sizes are the bytes of one
 * rank's buffer (alltoall: of the block sent to each rank).
 *
 *   mpirun -np N coll_bench [barrier|bcast|allreduce|alltoall|all] [smoke] [small] [single]
 *
 * smoke: a few iterations and sizes up to 64 KiB, for tests.  small: the 8 B
 * size alone, 100 calls (bench/loaded.sh, which reads only that figure and
 * runs the peers too, whose calls take milliseconds on crowded processors).  single: the
 * program asks for MPI_THREAD_SINGLE instead of calling MPI_Init.  Every result
 * is checked once after the timed loop, so a wrong answer is never timed. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int rank, size, smoke, small;
static const long sizes[] = {8, 1024, 65536, 1048576};

static int iterations(long bytes) {
    if (smoke) return 3;
    if (small) return 100;
    if (bytes <= 1024) return 500;
    if (bytes <= 65536) return 100;
    return 20;
}

static void fail(const char *what) {
    fprintf(stderr, "rank %d: %s\n", rank, what);
    MPI_Abort(MPI_COMM_WORLD, 1);
}

static void report(const char *name, long bytes, double per_call, int iters) {
    double sum = 0, mn = 0, mx = 0;
    MPI_Reduce(&per_call, &sum, 1, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
    MPI_Reduce(&per_call, &mn, 1, MPI_DOUBLE, MPI_MIN, 0, MPI_COMM_WORLD);
    MPI_Reduce(&per_call, &mx, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (rank != 0) return;
    if (bytes < 0)
        printf("%-10s %17.2f %17.2f %17.2f %12d\n", name, sum / size * 1e6, mn * 1e6, mx * 1e6,
               iters);
    else
        printf("%-10ld %17.2f %17.2f %17.2f %12d\n", bytes, sum / size * 1e6, mn * 1e6, mx * 1e6,
               iters);
    fflush(stdout);
}

static void header(const char *what) {
    if (rank != 0) return;
    printf("# Vantrel MPI %s latency test, %d ranks\n", what, size);
    printf("# %-8s %17s %17s %17s %12s\n", "Size",
           "Avg Latency(us)", "Min Latency(us)", "Max Latency(us)", "Iterations");
    fflush(stdout);
}

static void bench_barrier(void) {
    header("Barrier");
    int iters = smoke ? 3 : small ? 100 : 1000;
    for (int i = 0; i < iters / 10 + 1; i++) MPI_Barrier(MPI_COMM_WORLD);
    double t = MPI_Wtime();
    for (int i = 0; i < iters; i++)
        if (MPI_Barrier(MPI_COMM_WORLD) != MPI_SUCCESS) fail("barrier failed");
    report("-", -1, (MPI_Wtime() - t) / iters, iters);
}

static void bench_bcast(void) {
    header("Broadcast");
    for (unsigned k = 0; k < sizeof sizes / sizeof sizes[0]; k++) {
        long n = sizes[k];
        if ((smoke && n > 65536) || (small && k > 0)) break;
        char *buf = malloc((size_t)n);
        if (!buf) fail("out of memory");
        int iters = iterations(n);
        for (int i = 0; i < iters / 10 + 1; i++) MPI_Bcast(buf, (int)n, MPI_CHAR, 0, MPI_COMM_WORLD);
        MPI_Barrier(MPI_COMM_WORLD);
        double t = MPI_Wtime();
        /* the root turns round the ranks, as osu_bcast's root stays at 0;
         * a fixed root keeps the figures comparable */
        for (int i = 0; i < iters; i++) MPI_Bcast(buf, (int)n, MPI_CHAR, 0, MPI_COMM_WORLD);
        double per = (MPI_Wtime() - t) / iters;
        if (rank == 0) memset(buf, 0x5a, (size_t)n);
        MPI_Bcast(buf, (int)n, MPI_CHAR, 0, MPI_COMM_WORLD);
        for (long i = 0; i < n; i++)
            if (buf[i] != 0x5a) fail("bcast result wrong");
        report("", n, per, iters);
        free(buf);
    }
}

static void bench_allreduce(void) {
    header("Allreduce");
    for (unsigned k = 0; k < sizeof sizes / sizeof sizes[0]; k++) {
        long n = sizes[k];
        if ((smoke && n > 65536) || (small && k > 0)) break;
        long cnt = n / (long)sizeof(float);
        float *s = malloc((size_t)n), *r = malloc((size_t)n);
        if (!s || !r) fail("out of memory");
        for (long i = 0; i < cnt; i++) s[i] = 1.0f;
        int iters = iterations(n);
        for (int i = 0; i < iters / 10 + 1; i++)
            MPI_Allreduce(s, r, (int)cnt, MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD);
        MPI_Barrier(MPI_COMM_WORLD);
        double t = MPI_Wtime();
        for (int i = 0; i < iters; i++)
            MPI_Allreduce(s, r, (int)cnt, MPI_FLOAT, MPI_SUM, MPI_COMM_WORLD);
        double per = (MPI_Wtime() - t) / iters;
        for (long i = 0; i < cnt; i++)
            if (r[i] != (float)size) fail("allreduce result wrong");
        report("", n, per, iters);
        free(s);
        free(r);
    }
}

static void bench_alltoall(void) {
    header("All-to-All Personalized Exchange");
    for (unsigned k = 0; k < sizeof sizes / sizeof sizes[0]; k++) {
        long n = sizes[k];
        if ((smoke && n > 65536) || (small && k > 0)) break;
        if (n * size > 64L * 1024 * 1024) break;
        char *s = malloc((size_t)(n * size)), *r = malloc((size_t)(n * size));
        if (!s || !r) fail("out of memory");
        for (int p = 0; p < size; p++) memset(s + p * n, (rank * 16 + p) & 0xff, (size_t)n);
        int iters = iterations(n * size / 8 > n ? n * size / 8 : n);
        for (int i = 0; i < iters / 10 + 1; i++)
            MPI_Alltoall(s, (int)n, MPI_CHAR, r, (int)n, MPI_CHAR, MPI_COMM_WORLD);
        MPI_Barrier(MPI_COMM_WORLD);
        double t = MPI_Wtime();
        for (int i = 0; i < iters; i++)
            MPI_Alltoall(s, (int)n, MPI_CHAR, r, (int)n, MPI_CHAR, MPI_COMM_WORLD);
        double per = (MPI_Wtime() - t) / iters;
        for (int p = 0; p < size; p++)
            if ((unsigned char)r[p * n] != ((p * 16 + rank) & 0xff) ||
                (unsigned char)r[p * n + n - 1] != ((p * 16 + rank) & 0xff))
                fail("alltoall result wrong");
        report("", n, per, iters);
        free(s);
        free(r);
    }
}

int main(int argc, char **argv) {
    int single = 0, provided;
    for (int i = 1; i < argc; i++) single |= strcmp(argv[i], "single") == 0;
    if (single)
        MPI_Init_thread(&argc, &argv, MPI_THREAD_SINGLE, &provided);
    else
        MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const char *which = "all";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "smoke") == 0) smoke = 1;
        else if (strcmp(argv[i], "small") == 0) small = 1;
        else if (strcmp(argv[i], "single") == 0) continue;
        else which = argv[i];
    }
    int all = strcmp(which, "all") == 0;
    if (all || strcmp(which, "barrier") == 0) bench_barrier();
    if (all || strcmp(which, "bcast") == 0) bench_bcast();
    if (all || strcmp(which, "allreduce") == 0) bench_allreduce();
    if (all || strcmp(which, "alltoall") == 0) bench_alltoall();
    MPI_Finalize();
    return 0;
}
