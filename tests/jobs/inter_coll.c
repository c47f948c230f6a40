/* Job test of every collective MPI 2.2 defines on intercommunicators.  The
 * world is cut into group A (the first `a` ranks, argument 1) and group B
 * (the rest), joined by MPI_Intercomm_create.  Rooted collectives run with
 * every rank of each group as root in turn (MPI_ROOT at the root,
 * MPI_PROC_NULL at its group's other members); symmetric ones move data in
 * both directions.  Every element is checked; a wrong one exits non-zero. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int wrank, inA, me, L, R, failures;
static MPI_Comm ic;

static void fail(const char *what, long i, long got, long want) {
    if (failures++ < 10)
        fprintf(stderr, "world rank %d (%s %d): %s: element %ld is %ld, expected %ld\n", wrank,
                inA ? "A" : "B", me, what, i, got, want);
}

static void check(const char *what, int rc) {
    if (rc != MPI_SUCCESS) {
        fprintf(stderr, "world rank %d: %s returned %d\n", wrank, what, rc);
        exit(2);
    }
}

/* A value that names the sending group and rank, the receiver and a position. */
static int val(int fromA, int from, int to, long i) {
    return (fromA ? 1000000 : 2000000) + from * 10007 + to * 101 + (int)(i % 97);
}

static void *xmalloc(size_t n) {
    void *p = malloc(n ? n : 1);
    if (!p) exit(3);
    return p;
}

/* The root argument of the caller for a root at rank r of group rootA. */
static int root_arg(int rootA, int r) {
    if (rootA == inA) return me == r ? MPI_ROOT : MPI_PROC_NULL;
    return r;
}

static void rooted(void) {
    const long n = 3;
    for (int rootA = 0; rootA < 2; rootA++) {
        int gsize = rootA == inA ? L : R;
        for (int r = 0; r < gsize; r++) {
            int root = root_arg(rootA, r);
            int isroot = root == MPI_ROOT, sender = root >= 0;
            /* bcast */
            int b[4] = {-1, -1, -1, -1};
            if (isroot)
                for (int i = 0; i < 4; i++) b[i] = val(rootA, r, 0, i);
            check("Bcast", MPI_Bcast(b, 4, MPI_INT, root, ic));
            if (sender || isroot)
                for (int i = 0; i < 4; i++)
                    if (b[i] != val(rootA, r, 0, i)) fail("Bcast", i, b[i], val(rootA, r, 0, i));
            /* gather: the root collects n ints from every remote rank */
            int s[3], *g = xmalloc(sizeof(int) * (size_t)(n * R));
            for (int i = 0; i < n; i++) s[i] = val(inA, me, r, i);
            for (long i = 0; i < n * R; i++) g[i] = -1;
            check("Gather", MPI_Gather(s, (int)n, MPI_INT, g, (int)n, MPI_INT, root, ic));
            if (isroot)
                for (int j = 0; j < R; j++)
                    for (int i = 0; i < n; i++)
                        if (g[j * n + i] != val(!inA, j, r, i)) fail("Gather", j * n + i, g[j * n + i], val(!inA, j, r, i));
            /* gatherv: remote rank j sends j + 1 ints, placed with a gap of 2 */
            int *rc = xmalloc(sizeof(int) * (size_t)R), *dp = xmalloc(sizeof(int) * (size_t)R);
            int pos = 0;
            for (int j = 0; j < R; j++) {
                rc[j] = j + 1;
                dp[j] = pos;
                pos += j + 3;
            }
            int *gv = xmalloc(sizeof(int) * (size_t)(pos + 1)), sv[16];
            for (int i = 0; i < pos; i++) gv[i] = -1;
            for (int i = 0; i <= me; i++) sv[i] = val(inA, me, r, i);
            check("Gatherv", MPI_Gatherv(sv, me + 1, MPI_INT, gv, rc, dp, MPI_INT, root, ic));
            if (isroot)
                for (int j = 0; j < R; j++)
                    for (int i = 0; i < j + 3; i++) {
                        int w = i <= j ? val(!inA, j, r, i) : -1;
                        if (gv[dp[j] + i] != w) fail("Gatherv", dp[j] + i, gv[dp[j] + i], w);
                    }
            /* scatter and scatterv back from the root */
            int *all = xmalloc(sizeof(int) * (size_t)(n * R + pos + 1)), got[16];
            for (int j = 0; j < R; j++)
                for (int i = 0; i < n; i++) all[j * n + i] = val(inA, me, j, i);
            for (int i = 0; i < 16; i++) got[i] = -1;
            check("Scatter", MPI_Scatter(all, (int)n, MPI_INT, got, (int)n, MPI_INT, root, ic));
            if (sender)
                for (int i = 0; i < n; i++)
                    if (got[i] != val(rootA, r, me, i)) fail("Scatter", i, got[i], val(rootA, r, me, i));
            for (int j = 0; j < R; j++)
                for (int i = 0; i <= j; i++) all[dp[j] + i] = val(inA, me, j, i + 5);
            for (int i = 0; i < 16; i++) got[i] = -1;
            check("Scatterv", MPI_Scatterv(all, rc, dp, MPI_INT, got, me + 1, MPI_INT, root, ic));
            if (sender)
                for (int i = 0; i <= me; i++)
                    if (got[i] != val(rootA, r, me, i + 5)) fail("Scatterv", i, got[i], val(rootA, r, me, i + 5));
            /* reduce: the root gets the sum over the remote group */
            long sl[2] = {me + 1, 10 * (me + 1)}, rl[2] = {-1, -1};
            check("Reduce", MPI_Reduce(sl, rl, 2, MPI_LONG, MPI_SUM, root, ic));
            if (isroot) {
                long w = (long)R * (R + 1) / 2;
                if (rl[0] != w || rl[1] != 10 * w) fail("Reduce", 0, rl[0], w);
            }
            /* a reduce of nothing */
            check("Reduce 0", MPI_Reduce(sl, rl, 0, MPI_LONG, MPI_SUM, root, ic));
            free(g);
            free(rc);
            free(dp);
            free(gv);
            free(all);
        }
    }
}

static void symmetric(void) {
    for (int k = 0; k < 3; k++) check("Barrier", MPI_Barrier(ic));
    /* allgather: n ints from every remote rank */
    const int n = 2;
    int s[2] = {val(inA, me, 0, 0), val(inA, me, 0, 1)}, *g = xmalloc(sizeof(int) * (size_t)(n * R));
    check("Allgather", MPI_Allgather(s, n, MPI_INT, g, n, MPI_INT, ic));
    for (int j = 0; j < R; j++)
        for (int i = 0; i < n; i++)
            if (g[j * n + i] != val(!inA, j, 0, i)) fail("Allgather", j * n + i, g[j * n + i], val(!inA, j, 0, i));
    /* allgatherv: remote rank j sends j + 1 ints */
    int *rc = xmalloc(sizeof(int) * (size_t)R), *dp = xmalloc(sizeof(int) * (size_t)R), pos = 0;
    for (int j = 0; j < R; j++) {
        rc[j] = j + 1;
        dp[j] = pos;
        pos += j + 2;
    }
    int *gv = xmalloc(sizeof(int) * (size_t)pos), sv[16];
    for (int i = 0; i < pos; i++) gv[i] = -1;
    for (int i = 0; i <= me; i++) sv[i] = val(inA, me, 1, i);
    check("Allgatherv", MPI_Allgatherv(sv, me + 1, MPI_INT, gv, rc, dp, MPI_INT, ic));
    for (int j = 0; j < R; j++)
        for (int i = 0; i < j + 2; i++) {
            int w = i <= j ? val(!inA, j, 1, i) : -1;
            if (gv[dp[j] + i] != w) fail("Allgatherv", dp[j] + i, gv[dp[j] + i], w);
        }
    /* allreduce: the sum over the remote group */
    long sl[3], rl[3];
    for (int i = 0; i < 3; i++) sl[i] = (me + 1) * (i + 1) + (inA ? 0 : 1000);
    check("Allreduce", MPI_Allreduce(sl, rl, 3, MPI_LONG, MPI_SUM, ic));
    for (int i = 0; i < 3; i++) {
        long w = (long)R * (R + 1) / 2 * (i + 1) + (inA ? 1000L * R : 0);
        if (rl[i] != w) fail("Allreduce", i, rl[i], w);
    }
    /* reduce_scatter: both groups reduce a vector of total = sum of the
     * local counts (L + L - 1 ... : local rank i gets i + 1 items, and the
     * two groups agree on the total: it is taken as that of group A's counts
     * when A has the smaller group, so both sides use counts summing to T) */
    int T = 12;
    int *cnt = xmalloc(sizeof(int) * (size_t)L);
    int rest = T;
    for (int i = 0; i < L; i++) {
        cnt[i] = i == L - 1 ? rest : T / L;
        rest -= cnt[i];
    }
    int *sb = xmalloc(sizeof(int) * (size_t)T), rb[16];
    for (int i = 0; i < T; i++) sb[i] = i * (me + 1);
    for (int i = 0; i < 16; i++) rb[i] = -1;
    check("Reduce_scatter", MPI_Reduce_scatter(sb, rb, cnt, MPI_INT, MPI_SUM, ic));
    int off = 0;
    for (int i = 0; i < me; i++) off += cnt[i];
    for (int i = 0; i < cnt[me]; i++) {
        int w = (off + i) * (R * (R + 1) / 2);
        if (rb[i] != w) fail("Reduce_scatter", i, rb[i], w);
    }
    /* reduce_scatter_block: 2 items per local rank; the totals agree when
     * 2 * L equals 2 * R, so that block form runs on equal groups only */
    if (L == R) {
        int *sbb = xmalloc(sizeof(int) * (size_t)(2 * L)), rbb[2] = {-1, -1};
        for (int i = 0; i < 2 * L; i++) sbb[i] = i + me;
        check("Reduce_scatter_block", MPI_Reduce_scatter_block(sbb, rbb, 2, MPI_INT, MPI_SUM, ic));
        for (int i = 0; i < 2; i++) {
            int w = (2 * me + i) * R + R * (R - 1) / 2;
            if (rbb[i] != w) fail("Reduce_scatter_block", i, rbb[i], w);
        }
        free(sbb);
    }
    /* alltoall, alltoallv, alltoallw */
    int *as = xmalloc(sizeof(int) * (size_t)(3 * R)), *ar = xmalloc(sizeof(int) * (size_t)(3 * R + 1));
    for (int j = 0; j < R; j++)
        for (int i = 0; i < 3; i++) as[j * 3 + i] = val(inA, me, j, i);
    for (int i = 0; i <= 3 * R; i++) ar[i] = -1;
    check("Alltoall", MPI_Alltoall(as, 3, MPI_INT, ar, 3, MPI_INT, ic));
    for (int j = 0; j < R; j++)
        for (int i = 0; i < 3; i++)
            if (ar[j * 3 + i] != val(!inA, j, me, i)) fail("Alltoall", j * 3 + i, ar[j * 3 + i], val(!inA, j, me, i));
    /* v: I send (me + j) % 3 ints to remote j, receive (j + me) % 3 from it */
    int *sc = xmalloc(sizeof(int) * (size_t)R), *sd = xmalloc(sizeof(int) * (size_t)R);
    int *rcv = xmalloc(sizeof(int) * (size_t)R), *rd = xmalloc(sizeof(int) * (size_t)R);
    for (int j = 0; j < R; j++) {
        sc[j] = rcv[j] = (me + j) % 3;
        sd[j] = rd[j] = 3 * j;
    }
    for (int i = 0; i <= 3 * R; i++) ar[i] = -1;
    check("Alltoallv", MPI_Alltoallv(as, sc, sd, MPI_INT, ar, rcv, rd, MPI_INT, ic));
    for (int j = 0; j < R; j++)
        for (int i = 0; i < 3; i++) {
            int w = i < rcv[j] ? val(!inA, j, me, i) : -1;
            if (ar[j * 3 + i] != w) fail("Alltoallv", j * 3 + i, ar[j * 3 + i], w);
        }
    MPI_Datatype *ty = xmalloc(sizeof(MPI_Datatype) * (size_t)R);
    int *bd = xmalloc(sizeof(int) * (size_t)R), *c3 = xmalloc(sizeof(int) * (size_t)R);
    for (int j = 0; j < R; j++) {
        ty[j] = MPI_INT;
        bd[j] = 12 * j;
        c3[j] = 3;
    }
    for (int i = 0; i <= 3 * R; i++) ar[i] = -1;
    check("Alltoallw", MPI_Alltoallw(as, c3, bd, ty, ar, c3, bd, ty, ic));
    for (int j = 0; j < R; j++)
        for (int i = 0; i < 3; i++)
            if (ar[j * 3 + i] != val(!inA, j, me, i)) fail("Alltoallw", j * 3 + i, ar[j * 3 + i], val(!inA, j, me, i));
    free(g); free(rc); free(dp); free(gv); free(cnt); free(sb); free(as); free(ar);
    free(sc); free(sd); free(rcv); free(rd); free(ty); free(bd); free(c3);
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int wsize;
    MPI_Comm_rank(MPI_COMM_WORLD, &wrank);
    MPI_Comm_size(MPI_COMM_WORLD, &wsize);
    int a = argc > 1 ? atoi(argv[1]) : wsize / 2;
    if (a < 1 || a >= wsize) {
        fprintf(stderr, "inter_coll: group A of %d ranks does not fit %d\n", a, wsize);
        return 2;
    }
    inA = wrank < a;
    MPI_Comm local;
    check("Comm_split", MPI_Comm_split(MPI_COMM_WORLD, inA, wrank, &local));
    check("Intercomm_create", MPI_Intercomm_create(local, 0, MPI_COMM_WORLD, inA ? a : 0, 77, &ic));
    MPI_Comm_rank(ic, &me);
    MPI_Comm_size(ic, &L);
    MPI_Comm_remote_size(ic, &R);
    rooted();
    symmetric();
    MPI_Comm_free(&ic);
    MPI_Comm_free(&local);
    MPI_Finalize();
    if (failures) {
        fprintf(stderr, "world rank %d: %d wrong elements\n", wrank, failures);
        return 1;
    }
    if (wrank == 0) printf("intercommunicator collectives: ok, groups %d and %d\n", a, wsize - a);
    return 0;
}
