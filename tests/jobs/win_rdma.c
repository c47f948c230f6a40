/* One-sided communication through the RDMA device (windows in RDMA key
 * mode): windows over malloc memory, puts and gets of every size class of
 * the transfer engine (staged, pinned, cut into fragments), a member of
 * size 0 in a window without locks, strided target types dense and sparse,
 * a counter under exclusive and under shared locks taken by atomics, and
 * concurrent accumulates into a strided target under fence and
 * post/start/complete/wait.  Argument: the case ("all" for every case).
 * Exits non-zero on a wrong result. */
#include "win_util.h"

/* A window over ordinary heap memory: accepted in RDMA key mode only. */
static MPI_Win heap_window(void **mem, size_t bytes, int unit) {
    MPI_Win win;
    *mem = calloc(1, bytes);
    CHECK(*mem != NULL, "calloc");
    CHECK(MPI_Win_create(*mem, (MPI_Aint)bytes, unit, MPI_INFO_NULL, MPI_COMM_WORLD, &win) == MPI_SUCCESS,
          "win_create over heap memory");
    return win;
}

static void drop(MPI_Win *win, void *mem) {
    CHECK(MPI_Win_free(win) == MPI_SUCCESS, "win_free");
    free(mem);
}

static unsigned char pattern(int from, long i) { return (unsigned char)(from * 31 + i * 7 + 1); }

/* Puts to the right neighbour and gets from the left one of sizes on both
 * sides of the staging and fragment limits. */
static void sizes(void) {
    static const long lens[] = {1, 63, 64, 65, 4096, 16384, 16385, 65536, 1048576 + 7, 3 * 1048576 + 5};
    const long most = 3 * 1048576 + 5;
    void *mem;
    MPI_Win win = heap_window(&mem, (size_t)most + 8, 1);
    unsigned char *src = malloc((size_t)most), *got = malloc((size_t)most);
    CHECK(src && got, "malloc");
    const int right = (rank + 1) % size, left = (rank + size - 1) % size;
    for (size_t k = 0; k < sizeof lens / sizeof lens[0]; k++) {
        const long n = lens[k];
        for (long i = 0; i < n; i++) src[i] = pattern(rank, i + k);
        MPI_Win_fence(0, win);
        MPI_Put(src, (int)n, MPI_BYTE, right, 8, (int)n, MPI_BYTE, win);
        MPI_Win_fence(0, win);
        const unsigned char *m = (const unsigned char *)mem + 8;
        for (long i = 0; i < n; i++)
            CHECK(m[i] == pattern(left, i + k), "put of %ld bytes: byte %ld is %d", n, i, m[i]);
        for (long i = 0; i < n; i++) got[i] = 0;
        MPI_Get(got, (int)n, MPI_BYTE, left, 8, (int)n, MPI_BYTE, win);
        MPI_Win_fence(0, win);
        /* The left neighbour's window holds what its own left put there. */
        const int ll = (left + size - 1) % size;
        for (long i = 0; i < n; i++)
            CHECK(got[i] == pattern(ll, i + k), "get of %ld bytes: byte %ld is %d", n, i, got[i]);
    }
    MPI_Win_fence(MPI_MODE_NOSUCCEED, win);
    free(src);
    free(got);
    drop(&win, mem);
}

/* Strided targets: blocks of 1 int every 8 (read block by block) and of 3
 * ints every 4 (read as one span), put under a fence and read back under
 * an exclusive lock. */
static void strided(void) {
    enum { N = 512 };
    int *mem;
    MPI_Win win = heap_window((void **)&mem, N * sizeof(int), sizeof(int));
    const int right = (rank + 1) % size, left = (rank + size - 1) % size;
    static const int shapes[2][2] = {{1, 8}, {3, 4}};
    for (int s = 0; s < 2; s++) {
        const int blk = shapes[s][0], stride = shapes[s][1], count = 40;
        MPI_Datatype vec;
        MPI_Type_vector(count, blk, stride, MPI_INT, &vec);
        MPI_Type_commit(&vec);
        int src[3 * 40], back[3 * 40];
        for (int i = 0; i < blk * count; i++) src[i] = rank * 10000 + s * 1000 + i;
        MPI_Win_fence(0, win);
        for (int i = 0; i < N; i++) mem[i] = -7;
        MPI_Win_fence(0, win);
        MPI_Put(src, blk * count, MPI_INT, right, 2, 1, vec, win);
        MPI_Win_fence(0, win);
        for (int b = 0; b < count; b++)
            for (int j = 0; j < stride; j++) {
                const int v = mem[2 + b * stride + j];
                if (j < blk) CHECK(v == left * 10000 + s * 1000 + b * blk + j, "strided put: %d", v);
                else CHECK(v == -7, "strided put wrote a gap: %d", v);
            }
        MPI_Win_fence(MPI_MODE_NOSUCCEED, win);
        MPI_Win_lock(MPI_LOCK_EXCLUSIVE, left, 0, win);
        MPI_Get(back, blk * count, MPI_INT, left, 2, 1, vec, win);
        MPI_Win_unlock(left, win);
        const int ll = (left + size - 1) % size;
        for (int i = 0; i < blk * count; i++)
            CHECK(back[i] == ll * 10000 + s * 1000 + i, "strided get: back[%d] = %d", i, back[i]);
        MPI_Barrier(MPI_COMM_WORLD);
        MPI_Type_free(&vec);
    }
    drop(&win, mem);
}

/* Every rank adds to counters at rank 0, five times under an exclusive
 * lock and five times under a shared one: no update is lost. */
static void counter(void) {
    long long *mem;
    MPI_Win win = heap_window((void **)&mem, 4 * sizeof(long long), sizeof(long long));
    MPI_Barrier(MPI_COMM_WORLD);
    const long long one = 1, two[2] = {2, 3};
    for (int k = 0; k < 5; k++) {
        MPI_Win_lock(MPI_LOCK_EXCLUSIVE, 0, 0, win);
        MPI_Accumulate(&one, 1, MPI_LONG_LONG, 0, 0, 1, MPI_LONG_LONG, MPI_SUM, win);
        MPI_Win_unlock(0, win);
        MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, win);
        MPI_Accumulate(two, 2, MPI_LONG_LONG, 0, 1, 2, MPI_LONG_LONG, MPI_SUM, win);
        MPI_Win_unlock(0, win);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    long long seen[3] = {-1, -1, -1};
    MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, win);
    MPI_Get(seen, 3, MPI_LONG_LONG, 0, 0, 3, MPI_LONG_LONG, win);
    MPI_Win_unlock(0, win);
    CHECK(seen[0] == 5 * size && seen[1] == 10 * size && seen[2] == 15 * size,
          "counters %lld %lld %lld, want %d %d %d", seen[0], seen[1], seen[2], 5 * size, 10 * size, 15 * size);
    MPI_Barrier(MPI_COMM_WORLD);
    drop(&win, mem);
}

/* Every rank accumulates into every rank's strided target (a block list
 * replayed per instance at the target) and a contiguous one; mode 0 fence,
 * 1 post/start/complete/wait. */
static void acc_strided(int mode) {
    enum { COUNT = 50, N = 4 * COUNT + 8 };
    int *mem;
    MPI_Win win = heap_window((void **)&mem, N * sizeof(int), sizeof(int));
    MPI_Datatype pairs;
    MPI_Type_vector(2, 1, 2, MPI_INT, &pairs); /* ints 0 and 2 of 4 */
    MPI_Datatype inst;
    MPI_Type_create_resized(pairs, 0, 4 * sizeof(int), &inst);
    MPI_Type_commit(&inst);
    MPI_Group world;
    MPI_Comm_group(MPI_COMM_WORLD, &world);
    int add[2 * COUNT];
    for (int i = 0; i < 2 * COUNT; i++) add[i] = rank + 1 + i;
    MPI_Barrier(MPI_COMM_WORLD);
    if (mode == 0) MPI_Win_fence(0, win);
    if (mode == 1) {
        MPI_Win_post(world, 0, win);
        MPI_Win_start(world, 0, win);
    }
    for (int round = 0; round < 2; round++)
        for (int t = 0; t < size; t++) {
            MPI_Accumulate(add, 2 * COUNT, MPI_INT, t, 0, COUNT, inst, MPI_SUM, win);
            MPI_Accumulate(add, 4, MPI_INT, t, 4 * COUNT, 4, MPI_INT, MPI_SUM, win);
        }
    if (mode == 0) MPI_Win_fence(0, win);
    if (mode == 1) {
        MPI_Win_complete(win);
        MPI_Win_wait(win);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    const int ranks_sum = size * (size + 1) / 2;
    for (int b = 0; b < COUNT; b++)
        for (int j = 0; j < 4; j++) {
            const int v = mem[4 * b + j];
            const int want = (j % 2) ? 0 : 2 * (ranks_sum + size * (2 * b + j / 2));
            CHECK(v == want, "strided accumulate mode %d: mem[%d] = %d, want %d", mode, 4 * b + j, v, want);
        }
    for (int j = 0; j < 4; j++)
        CHECK(mem[4 * COUNT + j] == 2 * (ranks_sum + size * j), "contiguous accumulate: %d", mem[4 * COUNT + j]);
    MPI_Group_free(&world);
    MPI_Type_free(&pairs);
    MPI_Type_free(&inst);
    if (mode == 0) MPI_Win_fence(MPI_MODE_NOSUCCEED, win);
    drop(&win, mem);
}

/* Under shared locks on rank 0 at once, odd ranks accumulate into the even
 * ints of a dense strided target while even ranks put into the odd ints
 * between them: neither update may overwrite the other's. */
static void shared_mix(void) {
    enum { N = 64, ROUNDS = 3 };
    int *mem;
    MPI_Win win = heap_window((void **)&mem, N * sizeof(int), sizeof(int));
    for (int i = 0; i < N; i++) mem[i] = 0;
    MPI_Datatype evens;
    MPI_Type_vector(N / 2, 1, 2, MPI_INT, &evens);
    MPI_Type_commit(&evens);
    int ones[N / 2], mine[N / 2];
    for (int i = 0; i < N / 2; i++) ones[i] = 1;
    MPI_Datatype odds;
    MPI_Type_vector(N / 2, 1, 2, MPI_INT, &odds);
    MPI_Type_commit(&odds);
    MPI_Barrier(MPI_COMM_WORLD);
    for (int round = 0; round < ROUNDS; round++) {
        for (int i = 0; i < N / 2; i++) mine[i] = 1000 * round + rank;
        MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, win);
        if (rank % 2) MPI_Accumulate(ones, N / 2, MPI_INT, 0, 0, 1, evens, MPI_SUM, win);
        else if (rank == 2 || (rank == 0 && size <= 2)) MPI_Put(mine, N / 2, MPI_INT, 0, 1, 1, odds, win);
        MPI_Win_unlock(0, win);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
        const int adders = size / 2, putter = size > 2 ? 2 : 0;
        for (int i = 0; i < N; i++) {
            const int want = i % 2 ? 1000 * (ROUNDS - 1) + putter : ROUNDS * adders;
            CHECK(mem[i] == want, "shared mix: mem[%d] = %d, want %d", i, mem[i], want);
        }
    }
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Type_free(&evens);
    MPI_Type_free(&odds);
    drop(&win, mem);
}

/* A window in which rank 0 exposes nothing (size 0, null base) and which
 * has no locks: the others still reach each other, and the window goes. */
static void edges(void) {
    MPI_Info info;
    MPI_Info_create(&info);
    MPI_Info_set(info, "no_locks", "true");
    const int n = rank == 0 ? 0 : 4 * size;
    int *mem = n ? calloc((size_t)n, sizeof(int)) : NULL;
    MPI_Win win;
    CHECK(MPI_Win_create(mem, (MPI_Aint)n * sizeof(int), sizeof(int), info, MPI_COMM_WORLD, &win) == MPI_SUCCESS,
          "win_create of size %d", n);
    MPI_Info_free(&info);
    const int right = rank % (size - 1) + 1; /* never rank 0 */
    const int v[4] = {rank, rank + 1, rank + 2, rank + 3};
    MPI_Win_fence(0, win);
    MPI_Put(v, 4, MPI_INT, right, 4 * rank, 4, MPI_INT, win);
    MPI_Win_fence(0, win);
    if (rank != 0)
        for (int from = 0; from < size; from++)
            if (from % (size - 1) + 1 == rank)
                for (int i = 0; i < 4; i++)
                    CHECK(mem[4 * from + i] == from + i, "put from %d: %d", from, mem[4 * from + i]);
    MPI_Win_fence(MPI_MODE_NOSUCCEED, win);
    CHECK(MPI_Win_free(&win) == MPI_SUCCESS, "win_free");
    free(mem);
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const char *which = argc > 1 ? argv[1] : "all";
    const int all = strcmp(which, "all") == 0;
    if (all || !strcmp(which, "sizes")) sizes();
    if (all || !strcmp(which, "strided")) strided();
    if (all || !strcmp(which, "counter")) counter();
    if (all || !strcmp(which, "mix")) shared_mix();
    if ((all || !strcmp(which, "edges")) && size > 2) edges();
    if (all || !strcmp(which, "acc")) {
        acc_strided(0);
        acc_strided(1);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) printf("win_rdma %s: ok\n", which);
    MPI_Finalize();
    return 0;
}
