/* An application's step pattern, for runs on a quiet or a loaded host: each
 * step computes (a dgemm of the reference BLAS, or a plain loop), then the
 * step's root factors a panel while the others wait for it (a few small
 * allreduces, one per column, as a pivot search does), broadcasts it, and
 * every rank swaps a face with both ring neighbours and joins a final
 * allreduce.  Ranks that wait here wait for a message that is there or about
 * to be, so the time a library loses in its waits shows up whole.
 *
 *   mpirun -np N loaded [-s steps] [-m order] [-c cpu,cpu,...] [-t] [-q]
 *
 *   -s  steps (default 150)
 *   -m  order of the dgemm operands (default 160; 0: no dgemm, a loop)
 *   -c  pin rank i to the (i mod count)-th processor of the list, so that
 *       each rank shares its processor with whatever runs there
 *   -t  ask for MPI_THREAD_SINGLE instead of calling MPI_Init
 *   -q  one line: wall seconds, mean CPU seconds per rank, mean seconds
 *       spent in MPI calls per rank
 *
 * Built with -DNO_BLAS it computes with a loop of the same shape. */
#define _GNU_SOURCE
#include <mpi.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#ifndef NO_BLAS
void dgemm_(const char *ta, const char *tb, const int *m, const int *n, const int *k,
            const double *alpha, const double *a, const int *lda, const double *b, const int *ldb,
            const double *beta, double *c, const int *ldc);
#endif

static int rank, size;

static void fail(const char *what) {
    fprintf(stderr, "rank %d: %s\n", rank, what);
    MPI_Abort(MPI_COMM_WORLD, 1);
}

/* c += a * b, order m (m x m operands, column major). */
static void multiply(int m, const double *a, const double *b, double *c) {
#ifndef NO_BLAS
    const double one = 1.0;
    dgemm_("N", "N", &m, &m, &m, &one, a, &m, b, &m, &one, c, &m);
#else
    for (int j = 0; j < m; j++)
        for (int k = 0; k < m; k++) {
            const double bk = b[k + j * m];
            for (int i = 0; i < m; i++) c[i + j * m] += a[i + k * m] * bk;
        }
#endif
}

static double cpu_seconds(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

static void pin(const char *list) {
    int cpus[256], n = 0;
    for (const char *p = list; *p && n < 256;) {
        char *end;
        long c = strtol(p, &end, 10);
        if (end == p) break;
        cpus[n++] = (int)c;
        p = *end == ',' ? end + 1 : end;
    }
    if (n == 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[rank % n], &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) fail("sched_setaffinity");
}

int main(int argc, char **argv) {
    int steps = 150, m = 160, quiet = 0;
    const char *cpus = NULL;
    int single = 0, provided;
    for (int i = 1; i < argc; i++) single |= strcmp(argv[i], "-t") == 0;
    if (single)
        MPI_Init_thread(&argc, &argv, MPI_THREAD_SINGLE, &provided);
    else
        MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-s") && i + 1 < argc) steps = atoi(argv[++i]);
        else if (!strcmp(argv[i], "-m") && i + 1 < argc) m = atoi(argv[++i]);
        else if (!strcmp(argv[i], "-c") && i + 1 < argc) cpus = argv[++i];
        else if (!strcmp(argv[i], "-q")) quiet = 1;
    }
    if (cpus) pin(cpus);
    const int order = m > 0 ? m : 64;
    const int cols = 16;                  /* panel columns: one allreduce each */
    const int face = order * 8;           /* doubles swapped with each neighbour */
    const int panel = order * cols;       /* doubles broadcast per step */
    double *a = malloc(sizeof(double) * order * order);
    double *b = malloc(sizeof(double) * order * order);
    double *c = calloc((size_t)order * order, sizeof(double));
    double *pan = malloc(sizeof(double) * panel);
    double *out = malloc(sizeof(double) * face * 2), *in = malloc(sizeof(double) * face * 2);
    if (!a || !b || !c || !pan || !out || !in) fail("out of memory");
    for (int i = 0; i < order * order; i++) {
        a[i] = 1.0 / (1 + (i % 17));
        b[i] = 1.0 / (1 + (i % 13));
    }
    const int left = (rank + size - 1) % size, right = (rank + 1) % size;

    MPI_Barrier(MPI_COMM_WORLD);
    double t0 = MPI_Wtime(), cpu0 = cpu_seconds(), in_mpi = 0;
    for (int s = 0; s < steps; s++) {
        const int root = s % size;
        if (m > 0) multiply(m, a, b, c);
        else
            for (int i = 0; i < order * order; i++) c[i] += a[i] * b[(i * 7) % (order * order)];
        /* pivot search: the panel's columns one by one */
        for (int j = 0; j < cols; j++) {
            struct { double v; int at; } mine = {(double)((rank + s + j) % size), rank}, best;
            if (rank == root)
                for (int i = 0; i < order; i++) pan[i + j * order] = c[(i + j) % (order * order)] + j;
            in_mpi -= MPI_Wtime();
            MPI_Allreduce(&mine, &best, 1, MPI_DOUBLE_INT, MPI_MAXLOC, MPI_COMM_WORLD);
            in_mpi += MPI_Wtime();
            if (best.v != size - 1) fail("wrong pivot");
        }
        in_mpi -= MPI_Wtime();
        MPI_Bcast(pan, panel, MPI_DOUBLE, root, MPI_COMM_WORLD);
        in_mpi += MPI_Wtime();
        for (int i = 0; i < face; i++) {
            out[i] = rank + s + i * 1e-6;
            out[face + i] = -(rank + s + i * 1e-6);
        }
        in_mpi -= MPI_Wtime();
        MPI_Sendrecv(out, face, MPI_DOUBLE, right, 1, in, face, MPI_DOUBLE, left, 1, MPI_COMM_WORLD,
                     MPI_STATUS_IGNORE);
        MPI_Sendrecv(out + face, face, MPI_DOUBLE, left, 2, in + face, face, MPI_DOUBLE, right, 2,
                     MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        double sum = 1, total;
        MPI_Allreduce(&sum, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        in_mpi += MPI_Wtime();
        if (in[face - 1] != left + s + (face - 1) * 1e-6 || in[2 * face - 1] != -(right + s + (face - 1) * 1e-6) ||
            total != size)
            fail("wrong data");
    }
    double wall = MPI_Wtime() - t0, cpu = cpu_seconds() - cpu0;
    double sums[2] = {cpu, in_mpi}, tot[2], wmax;
    MPI_Reduce(sums, tot, 2, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
    MPI_Reduce(&wall, &wmax, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (rank == 0) {
        if (quiet)
            printf("%.3f %.3f %.3f\n", wmax, tot[0] / size, tot[1] / size);
        else
            printf("steps %d order %d ranks %d: wall %.3f s, cpu %.3f s/rank, in MPI %.3f s/rank\n", steps,
                   m, size, wmax, tot[0] / size, tot[1] / size);
    }
    free(a), free(b), free(c), free(pan), free(out), free(in);
    MPI_Finalize();
    return 0;
}
