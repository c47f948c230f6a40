/* MPI_Alloc_mem past the shared heap: with MPI_ERRORS_RETURN each failing
 * request returns MPI_ERR_NO_MEM and leaves the pointer alone, absurd sizes
 * included, and the heap stays usable: earlier blocks hold their data, carry
 * a window, and free; freed room is allocated again. */
#include <limits.h>
#include <mpi.h>
#include <stdio.h>
#include <string.h>

#define MAXBLOCKS 4096
#define BLOCK 65536

static int failures = 0;
#define CHECK(c, ...)                                                                              \
    do {                                                                                           \
        if (!(c)) {                                                                                \
            fprintf(stderr, "alloc_mem_fail: " __VA_ARGS__);                                       \
            fputc('\n', stderr);                                                                   \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static void expect_no_mem(MPI_Aint size) {
    void *p = &p;
    int rc = MPI_Alloc_mem(size, MPI_INFO_NULL, &p);
    int cls = -1;
    MPI_Error_class(rc, &cls);
    CHECK(rc != MPI_SUCCESS && cls == MPI_ERR_NO_MEM, "size %ld gave %d (class %d)", (long)size, rc, cls);
    CHECK(p == &p, "size %ld: the pointer was written", (long)size);
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);

    MPI_Aint absurd[] = {LONG_MAX, LONG_MAX - 4095, (MPI_Aint)1 << 62, (MPI_Aint)1 << 40};
    for (size_t i = 0; i < sizeof absurd / sizeof absurd[0]; i++) expect_no_mem(absurd[i]);

    /* Fill the heap with marked blocks until a request fails. */
    static char *blocks[MAXBLOCKS];
    int n = 0;
    for (; n < MAXBLOCKS; n++) {
        if (MPI_Alloc_mem(BLOCK, MPI_INFO_NULL, &blocks[n]) != MPI_SUCCESS) break;
        memset(blocks[n], n & 0x7f, BLOCK);
    }
    CHECK(n > 1 && n < MAXBLOCKS, "%d blocks before the heap ran out", n);
    expect_no_mem(BLOCK);
    for (int i = 0; i < n; i++)
        CHECK(blocks[i][0] == (i & 0x7f) && blocks[i][BLOCK - 1] == (i & 0x7f), "block %d changed", i);

    /* Freed room is allocated again. */
    if (n > 1) {
        MPI_Free_mem(blocks[n - 1]);
        CHECK(MPI_Alloc_mem(BLOCK, MPI_INFO_NULL, &blocks[n - 1]) == MPI_SUCCESS,
              "a freed block's room was not allocated again");
    }

    /* A window on an earlier block: each rank puts its rank to the next. */
    int *w = (int *)blocks[0];
    w[0] = -1;
    MPI_Win win;
    CHECK(MPI_Win_create(w, sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &win) == MPI_SUCCESS,
          "window on a heap block");
    MPI_Win_fence(0, win);
    MPI_Put(&rank, 1, MPI_INT, (rank + 1) % size, 0, 1, MPI_INT, win);
    MPI_Win_fence(0, win);
    CHECK(w[0] == (rank + size - 1) % size, "put gave %d", w[0]);
    MPI_Win_free(&win);

    for (int i = 0; i < n; i++) MPI_Free_mem(blocks[i]);
    void *p = NULL;
    CHECK(MPI_Alloc_mem(4 * BLOCK, MPI_INFO_NULL, &p) == MPI_SUCCESS && p, "allocation after freeing all");
    MPI_Free_mem(p);

    int all = 0;
    MPI_Allreduce(&failures, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Finalize();
    if (rank == 0 && all == 0) printf("alloc_mem_fail ok\n");
    return failures ? 1 : 0;
}
