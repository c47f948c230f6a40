/* Every collective on the world, on a split and on a dup of it, each result
 * checked, then the communicators freed and the job finalized: the last
 * collective traffic goes straight into the transports' shut-down.  Prints
 * "coll_finish: N ranks ok" from rank 0 once every rank passed its checks;
 * the job's exit status tells whether the finalize ended cleanly. */
#include "coll_util.h"

/* Elements per rank and block (the program's first argument). */
static int N = 5;

/* One round of every collective on comm; each rank's value depends on its
 * rank in comm and the round. */
static void round_on(MPI_Comm comm, const char *name, int salt) {
    int rank, size;
    OK(MPI_Comm_rank(comm, &rank));
    OK(MPI_Comm_size(comm, &size));
    coll_case = name;
    int *all = coll_alloc(sizeof(int) * (size_t)size * N);
    int *got = coll_alloc(sizeof(int) * (size_t)size * N);
    int *cnt = coll_alloc(sizeof(int) * (size_t)size);
    int *dsp = coll_alloc(sizeof(int) * (size_t)size);
    MPI_Datatype *types = coll_alloc(sizeof(MPI_Datatype) * (size_t)size);
    int *mine = coll_alloc(sizeof(int) * (size_t)N);
    int *res = coll_alloc(sizeof(int) * (size_t)N);
    int *b = coll_alloc(sizeof(int) * (size_t)N);
    int *sum = coll_alloc(sizeof(int) * (size_t)N);
    int *pre = coll_alloc(sizeof(int) * (size_t)N);
    for (int i = 0; i < N; i++) mine[i] = coll_val(rank + salt, i);
    for (int r = 0; r < size; r++) {
        cnt[r] = N;
        dsp[r] = r * N;
        types[r] = MPI_INT;
    }
    int root = salt % size;

    OK(MPI_Barrier(comm));

    for (int i = 0; i < N; i++) b[i] = rank == root ? coll_val(root + salt, i) : -1;
    OK(MPI_Bcast(b, N, MPI_INT, root, comm));
    for (int i = 0; i < N; i++) CHECK(b[i] == coll_val(root + salt, i));

    memset(all, 0, sizeof(int) * (size_t)size * N);
    OK(MPI_Gather(mine, N, MPI_INT, all, N, MPI_INT, root, comm));
    if (rank == root)
        for (int r = 0; r < size; r++)
            for (int i = 0; i < N; i++) CHECK(all[r * N + i] == coll_val(r + salt, i));
    memset(all, 0, sizeof(int) * (size_t)size * N);
    OK(MPI_Gatherv(mine, N, MPI_INT, all, cnt, dsp, MPI_INT, root, comm));
    if (rank == root)
        for (int r = 0; r < size; r++)
            for (int i = 0; i < N; i++) CHECK(all[r * N + i] == coll_val(r + salt, i));

    for (int r = 0; r < size; r++)
        for (int i = 0; i < N; i++) all[r * N + i] = coll_val(r + 2 * salt, i);
    OK(MPI_Scatter(all, N, MPI_INT, res, N, MPI_INT, root, comm));
    for (int i = 0; i < N; i++) CHECK(res[i] == coll_val(rank + 2 * salt, i));
    OK(MPI_Scatterv(all, cnt, dsp, MPI_INT, res, N, MPI_INT, root, comm));
    for (int i = 0; i < N; i++) CHECK(res[i] == coll_val(rank + 2 * salt, i));

    OK(MPI_Allgather(mine, N, MPI_INT, got, N, MPI_INT, comm));
    for (int r = 0; r < size; r++)
        for (int i = 0; i < N; i++) CHECK(got[r * N + i] == coll_val(r + salt, i));
    OK(MPI_Allgatherv(mine, N, MPI_INT, got, cnt, dsp, MPI_INT, comm));
    for (int r = 0; r < size; r++)
        for (int i = 0; i < N; i++) CHECK(got[r * N + i] == coll_val(r + salt, i));

    /* Element i of the block for r: what rank 'rank' sends to r. */
    for (int r = 0; r < size; r++)
        for (int i = 0; i < N; i++) all[r * N + i] = rank * 100 + r * 10 + i + salt;
    OK(MPI_Alltoall(all, N, MPI_INT, got, N, MPI_INT, comm));
    for (int r = 0; r < size; r++)
        for (int i = 0; i < N; i++) CHECK(got[r * N + i] == r * 100 + rank * 10 + i + salt);
    memset(got, 0, sizeof(int) * (size_t)size * N);
    OK(MPI_Alltoallv(all, cnt, dsp, MPI_INT, got, cnt, dsp, MPI_INT, comm));
    for (int r = 0; r < size; r++)
        for (int i = 0; i < N; i++) CHECK(got[r * N + i] == r * 100 + rank * 10 + i + salt);
    for (int r = 0; r < size; r++) dsp[r] = r * N * (int)sizeof(int);
    memset(got, 0, sizeof(int) * (size_t)size * N);
    OK(MPI_Alltoallw(all, cnt, dsp, types, got, cnt, dsp, types, comm));
    for (int r = 0; r < size; r++)
        for (int i = 0; i < N; i++) CHECK(got[r * N + i] == r * 100 + rank * 10 + i + salt);

    for (int i = 0; i < N; i++) {
        sum[i] = 0;
        pre[i] = 0;
        for (int r = 0; r < size; r++) sum[i] += coll_val(r + salt, i);
        for (int r = 0; r < rank; r++) pre[i] += coll_val(r + salt, i);
    }
    OK(MPI_Reduce(mine, res, N, MPI_INT, MPI_SUM, root, comm));
    if (rank == root)
        for (int i = 0; i < N; i++) CHECK(res[i] == sum[i]);
    OK(MPI_Allreduce(mine, res, N, MPI_INT, MPI_SUM, comm));
    for (int i = 0; i < N; i++) CHECK(res[i] == sum[i]);
    int mx;
    OK(MPI_Allreduce(&rank, &mx, 1, MPI_INT, MPI_MAX, comm));
    CHECK(mx == size - 1);

    /* Reduce_scatter: N elements per rank of a vector of size * N. */
    for (int r = 0; r < size; r++)
        for (int i = 0; i < N; i++) all[r * N + i] = coll_val(rank + salt, r * N + i);
    OK(MPI_Reduce_scatter(all, res, cnt, MPI_INT, MPI_SUM, comm));
    for (int i = 0; i < N; i++) {
        int s = 0;
        for (int r = 0; r < size; r++) s += coll_val(r + salt, rank * N + i);
        CHECK(res[i] == s);
    }

    OK(MPI_Scan(mine, res, N, MPI_INT, MPI_SUM, comm));
    for (int i = 0; i < N; i++) CHECK(res[i] == pre[i] + mine[i]);
    for (int i = 0; i < N; i++) res[i] = -7;
    OK(MPI_Exscan(mine, res, N, MPI_INT, MPI_SUM, comm));
    if (rank > 0)
        for (int i = 0; i < N; i++) CHECK(res[i] == pre[i]);

    free(all);
    free(got);
    free(cnt);
    free(dsp);
    free(types);
    free(mine);
    free(res);
    free(b);
    free(sum);
    free(pre);
}

int main(int argc, char **argv) {
    int rank, size;
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    coll_rank = rank;
    if (argc > 1) N = atoi(argv[1]);
    CHECK(N >= 1);

    MPI_Comm half, dup;
    /* Halves across hosts: ranks of one parity lie on different hosts when
     * the hosts hold blocks of ranks. */
    OK(MPI_Comm_split(MPI_COMM_WORLD, rank % 2, size - rank, &half));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &dup));
    for (int salt = 0; salt < 3; salt++) {
        round_on(MPI_COMM_WORLD, "world", salt);
        round_on(half, "split", salt + 1);
        round_on(dup, "dup", salt + 2);
    }
    coll_case = "free";
    OK(MPI_Comm_free(&half));
    OK(MPI_Comm_free(&dup));
    CHECK(half == MPI_COMM_NULL && dup == MPI_COMM_NULL);
    if (rank == 0) {
        printf("coll_finish: %d ranks ok\n", size);
        fflush(stdout);
    }
    OK(MPI_Finalize());
    return 0;
}
