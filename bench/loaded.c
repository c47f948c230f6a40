/* An application's step pattern, for runs on a quiet or a loaded host: each
 * step computes (a dgemm of the reference BLAS, or a plain loop), then the
 * step's root factors a panel while the others wait for it (a few small
 * allreduces, one per column, as a pivot search does), broadcasts it, and
 * every rank swaps a face with both ring neighbours and joins a final
 * allreduce.  Ranks that wait here wait for a message that is there or about
 * to be, so the time a library loses in its waits shows up whole.
 *
 * Two more patterns, each sized per rank like the class A runs of the NAS
 * benchmarks they follow on 2-4 ranks:
 *   is  integer sort: each iteration counts its keys per bucket, sums the
 *       counts of all ranks (an allreduce) to give each rank a key range,
 *       sends the counts per rank (an all-to-all) and then the keys
 *       (MPI_Alltoallv), sorts what it got locally by counting, and checks
 *       the total and the ranges (an allreduce); 2^23 keys below 2^19 in
 *       all, 10 iterations.
 *   cg  conjugate gradient on a sparse symmetric matrix of order 14000 with
 *       about 130 entries a row, each rank holding a block of rows that
 *       reaches into its two ring neighbours' blocks: each iteration swaps
 *       the search direction with both neighbours (Isend/Irecv/Waitall),
 *       multiplies, and joins two allreduces of one double; 375 iterations
 *       (15 outer of 25).
 *
 *   mpirun -np N loaded [-k app|is|cg] [-s steps] [-m order] [-c cpu,cpu,...] [-t] [-q]
 *
 *   -k  pattern (default app)
 *   -s  steps (app, default 150; is and cg: iterations, default 10 and 375)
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

/* The application's step pattern; returns seconds spent in MPI calls. */
static double run_app(int steps, int m) {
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
    double in_mpi = 0;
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
    free(a), free(b), free(c), free(pan), free(out), free(in);
    return in_mpi;
}

/* A uniform number in [0, 1) from a 64-bit linear congruential state. */
static double uniform(unsigned long long *state) {
    *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (double)(*state >> 11) * (1.0 / 9007199254740992.0);
}

/* The integer sort; returns seconds spent in MPI calls. */
static double run_is(int iterations) {
    enum { kTotalLog = 23, kMaxKeyLog = 19, kBucketLog = 10 };
    const long total = 1L << kTotalLog;
    const int maxkey = 1 << kMaxKeyLog, nbuckets = 1 << kBucketLog, shift = kMaxKeyLog - kBucketLog;
    const long nkeys = total / size + (rank < total % size ? 1 : 0);
    int *keys = malloc(sizeof(int) * nkeys), *sendkeys = malloc(sizeof(int) * nkeys);
    /* a rank receives about nkeys; the spread of the key distribution and the
     * bucket granularity may give it more, never more than all keys */
    long cap = nkeys * 2 + (long)nbuckets * 64;
    if (cap > total) cap = total;
    int *recvkeys = malloc(sizeof(int) * cap), *counts = malloc(sizeof(int) * maxkey);
    int *bsize = malloc(sizeof(int) * nbuckets), *gsize = malloc(sizeof(int) * nbuckets);
    int *bstart = malloc(sizeof(int) * nbuckets), *owner = malloc(sizeof(int) * nbuckets);
    int *scount = malloc(sizeof(int) * size), *rcount = malloc(sizeof(int) * size);
    int *sdisp = malloc(sizeof(int) * size), *rdisp = malloc(sizeof(int) * size);
    if (!keys || !sendkeys || !recvkeys || !counts || !bsize || !gsize || !bstart || !owner || !scount ||
        !rcount || !sdisp || !rdisp)
        fail("out of memory");
    unsigned long long state = 314159265ULL + 2718281ULL * (unsigned long long)rank;
    for (long i = 0; i < nkeys; i++) {
        /* the mean of four uniforms: keys crowd the middle of the range */
        double u = uniform(&state) + uniform(&state) + uniform(&state) + uniform(&state);
        keys[i] = (int)(u * (maxkey / 4));
        if (keys[i] >= maxkey) keys[i] = maxkey - 1;
    }
    double in_mpi = 0;
    for (int it = 1; it <= iterations; it++) {
        if (rank == 0 && nkeys > 2) {
            keys[it % nkeys] = it;
            keys[(it + iterations) % nkeys] = maxkey - it;
        }
        memset(bsize, 0, sizeof(int) * nbuckets);
        for (long i = 0; i < nkeys; i++) bsize[keys[i] >> shift]++;
        for (int b = 0, at = 0; b < nbuckets; b++) bstart[b] = at, at += bsize[b];
        for (long i = 0; i < nkeys; i++) sendkeys[bstart[keys[i] >> shift]++] = keys[i];
        in_mpi -= MPI_Wtime();
        MPI_Allreduce(bsize, gsize, nbuckets, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        in_mpi += MPI_Wtime();
        /* whole buckets to each rank in order, about total/size keys each */
        long acc = 0;
        for (int b = 0, r = 0; b < nbuckets; b++) {
            if (r < size - 1 && acc + gsize[b] / 2 > (total * (r + 1)) / size) r++;
            owner[b] = r;
            acc += gsize[b];
        }
        memset(scount, 0, sizeof(int) * size);
        for (int b = 0; b < nbuckets; b++) scount[owner[b]] += bsize[b];
        for (int r = 0, at = 0; r < size; r++) sdisp[r] = at, at += scount[r];
        in_mpi -= MPI_Wtime();
        MPI_Alltoall(scount, 1, MPI_INT, rcount, 1, MPI_INT, MPI_COMM_WORLD);
        in_mpi += MPI_Wtime();
        long got = 0;
        for (int r = 0; r < size; r++) {
            if (rcount[r] < 0 || rcount[r] > cap - got) fail("too many keys for this rank");
            rdisp[r] = (int)got;
            got += rcount[r];
        }
        in_mpi -= MPI_Wtime();
        MPI_Alltoallv(sendkeys, scount, sdisp, MPI_INT, recvkeys, rcount, rdisp, MPI_INT, MPI_COMM_WORLD);
        in_mpi += MPI_Wtime();
        /* the rank's key range: its buckets */
        int lo = maxkey, hi = 0;
        for (int b = 0; b < nbuckets; b++)
            if (owner[b] == rank) {
                if ((b << shift) < lo) lo = b << shift;
                hi = (b + 1) << shift;
            }
        long bad = 0;
        if (hi > lo) {
            memset(counts + lo, 0, sizeof(int) * (hi - lo));
            for (long i = 0; i < got; i++) {
                int k = recvkeys[i];
                if (k < lo || k >= hi) bad++;
                else counts[k]++;
            }
            long at = 0;
            for (int k = lo; k < hi; k++)
                for (int c = counts[k]; c > 0; c--) recvkeys[at++] = k;
            for (long i = 1; i < at; i++) bad += recvkeys[i] < recvkeys[i - 1];
        } else
            bad += got != 0;
        long mine[2] = {got, bad}, sum[2];
        in_mpi -= MPI_Wtime();
        MPI_Allreduce(mine, sum, 2, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);
        in_mpi += MPI_Wtime();
        if (sum[0] != total || sum[1] != 0) fail("keys lost or out of order");
    }
    free(keys), free(sendkeys), free(recvkeys), free(counts), free(bsize), free(gsize), free(bstart);
    free(owner), free(scount), free(rcount), free(sdisp), free(rdisp);
    return in_mpi;
}

/* The conjugate gradient; returns seconds spent in MPI calls. */
static double run_cg(int iterations) {
    enum { kOrder = 14000, kOffsets = 65, kRestart = 25 };
    const int seg = kOrder / size;        /* rows per rank (the last takes the rest) */
    const int left = (rank + size - 1) % size, right = (rank + 1) % size;
#define ROWS_OF(k) ((k) == size - 1 ? kOrder - seg * (size - 1) : seg)
    const int rows = ROWS_OF(rank), lrows = ROWS_OF(left), rrows = ROWS_OF(right);
#undef ROWS_OF
    /* the matrix: entry (i, j) for j = i +- d, d in a fixed set of offsets no
     * farther than a neighbour's block, the same value for +d and -d (the ring
     * closes at the ends): symmetric, and diagonally dominant, so definite */
    int off[kOffsets];
    double val[kOffsets], diag = 1.0;
    const int reach = lrows < rrows ? lrows : rrows;
    for (int k = 0; k < kOffsets; k++) {
        off[k] = 1 + (int)(((long)k * 7919) % (reach > 1 ? reach : 1));
        val[k] = -1.0 / (2 + k);
        diag += 2 * -val[k];
    }
    const int nnz = rows * (2 * kOffsets + 1);
    int *col = malloc(sizeof(int) * nnz);
    double *a = malloc(sizeof(double) * nnz);
    /* the vector as used: the left neighbour's block, this rank's, the right's */
    double *ext = malloc(sizeof(double) * (lrows + rows + rrows));
    double *x = malloc(sizeof(double) * rows), *r = malloc(sizeof(double) * rows);
    double *q = malloc(sizeof(double) * rows);
    if (!col || !a || !ext || !x || !r || !q) fail("out of memory");
    double *p = ext + lrows;
    for (int i = 0, e = 0; i < rows; i++) {
        col[e] = lrows + i, a[e++] = diag;
        for (int k = 0; k < kOffsets; k++) {
            col[e] = lrows + i + off[k], a[e++] = val[k];
            col[e] = lrows + i - off[k], a[e++] = val[k];
        }
    }
    double in_mpi = 0, rho = 0, first = 0;
    for (int it = 0; it < iterations; it++) {
        if (it % kRestart == 0) {
            /* solve A x = b from x = 0, b irregular (a vector of ones would
             * be an eigenvector of this matrix, solved in one step) */
            double local = 0;
            for (int i = 0; i < rows; i++) {
                const long g = (long)seg * rank + i;
                x[i] = 0, r[i] = p[i] = 1 + (double)((g * 7919) % 1000) / 1000;
                local += r[i] * r[i];
            }
            in_mpi -= MPI_Wtime();
            MPI_Allreduce(&local, &rho, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
            in_mpi += MPI_Wtime();
            first = rho;
        }
        MPI_Request req[4];
        MPI_Status st[4];
        in_mpi -= MPI_Wtime();
        MPI_Irecv(ext, lrows, MPI_DOUBLE, left, 1, MPI_COMM_WORLD, &req[0]);
        MPI_Irecv(ext + lrows + rows, rrows, MPI_DOUBLE, right, 2, MPI_COMM_WORLD, &req[1]);
        MPI_Isend(p, rows, MPI_DOUBLE, right, 1, MPI_COMM_WORLD, &req[2]);
        MPI_Isend(p, rows, MPI_DOUBLE, left, 2, MPI_COMM_WORLD, &req[3]);
        MPI_Waitall(4, req, st);
        in_mpi += MPI_Wtime();
        double pq = 0, dot;
        for (int i = 0; i < rows; i++) {
            const int *c = col + (long)i * (2 * kOffsets + 1);
            const double *v = a + (long)i * (2 * kOffsets + 1);
            double sum = 0;
            for (int e = 0; e < 2 * kOffsets + 1; e++) sum += v[e] * ext[c[e]];
            q[i] = sum;
            pq += p[i] * sum;
        }
        in_mpi -= MPI_Wtime();
        MPI_Allreduce(&pq, &dot, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        in_mpi += MPI_Wtime();
        if (!(dot > 0)) fail("matrix not definite");
        const double alpha = rho / dot;
        double rr = 0, next;
        for (int i = 0; i < rows; i++) {
            x[i] += alpha * p[i];
            r[i] -= alpha * q[i];
            rr += r[i] * r[i];
        }
        in_mpi -= MPI_Wtime();
        MPI_Allreduce(&rr, &next, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        in_mpi += MPI_Wtime();
        const double beta = next / rho;
        rho = next;
        for (int i = 0; i < rows; i++) p[i] = r[i] + beta * p[i];
        if ((it + 1) % kRestart == 0 && !(rho < first * 1e-3)) fail("no convergence");
    }
    free(col), free(a), free(ext), free(x), free(r), free(q);
    return in_mpi;
}

int main(int argc, char **argv) {
    int steps = -1, m = 160, quiet = 0;
    const char *cpus = NULL, *kind = "app";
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
        else if (!strcmp(argv[i], "-k") && i + 1 < argc) kind = argv[++i];
        else if (!strcmp(argv[i], "-q")) quiet = 1;
    }
    if (cpus) pin(cpus);
    int is = !strcmp(kind, "is"), cg = !strcmp(kind, "cg");
    if (!is && !cg && strcmp(kind, "app")) fail("unknown pattern (app, is, cg)");
    if (steps < 0) steps = is ? 10 : cg ? 375 : 150;
    if (is) run_is(1); /* the untimed first iteration, as the benchmark does */

    MPI_Barrier(MPI_COMM_WORLD);
    double t0 = MPI_Wtime(), cpu0 = cpu_seconds();
    double in_mpi = is ? run_is(steps) : cg ? run_cg(steps) : run_app(steps, m);
    double wall = MPI_Wtime() - t0, cpu = cpu_seconds() - cpu0;
    double sums[2] = {cpu, in_mpi}, tot[2], wmax;
    MPI_Reduce(sums, tot, 2, MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
    MPI_Reduce(&wall, &wmax, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (rank == 0) {
        if (quiet)
            printf("%.3f %.3f %.3f\n", wmax, tot[0] / size, tot[1] / size);
        else
            printf("%s: steps %d order %d ranks %d: wall %.3f s, cpu %.3f s/rank, in MPI %.3f s/rank\n", kind,
                   steps, m, size, wmax, tot[0] / size, tot[1] / size);
    }
    MPI_Finalize();
    return 0;
}
