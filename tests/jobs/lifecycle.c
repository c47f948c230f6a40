/* Start-up and shut-down checks selected by the first argument:
 *   thread L   MPI_Init_thread asking for level L: provided level, main thread
 *   abort R C  rank R calls MPI_Abort with code C while the others wait
 *   crash R    rank R dies by SIGSEGV after MPI_Init
 *   state      initialisation state, world and self, MPI_PROC removed */
#include <mpi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int bad;
#define CHECK(c) do { if (!(c)) { fprintf(stderr, "check failed: %s (line %d)\n", #c, __LINE__); bad++; } } while (0)

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "state";
    int rank = -1, size = -1, flag = -1, provided = -1;

    if (strcmp(what, "thread") == 0) {
        int level = atoi(argv[2]);
        MPI_Init_thread(&argc, &argv, level, &provided);
        int q = -1;
        MPI_Query_thread(&q);
        CHECK(provided == level);
        CHECK(q == provided);
        MPI_Is_thread_main(&flag);
        CHECK(flag == 1);
    } else {
        MPI_Init(&argc, &argv);
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (strcmp(what, "abort") == 0) {
        if (rank == atoi(argv[2])) MPI_Abort(MPI_COMM_WORLD, atoi(argv[3]));
        int x;
        MPI_Recv(&x, 1, MPI_INT, MPI_ANY_SOURCE, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        return 0; /* not reached: the job ends */
    }
    if (strcmp(what, "crash") == 0) {
        if (rank == atoi(argv[2])) raise(SIGSEGV);
        int x;
        MPI_Recv(&x, 1, MPI_INT, MPI_ANY_SOURCE, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        return 0;
    }
    MPI_Initialized(&flag);
    CHECK(flag == 1);
    CHECK(getenv("MPI_PROC") == NULL);
    int srank = -1, ssize = -1, cmp = -1;
    MPI_Comm_rank(MPI_COMM_SELF, &srank);
    MPI_Comm_size(MPI_COMM_SELF, &ssize);
    CHECK(srank == 0 && ssize == 1);
    MPI_Comm_compare(MPI_COMM_WORLD, MPI_COMM_WORLD, &cmp);
    CHECK(cmp == MPI_IDENT);
    void *ub = NULL;
    MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_TAG_UB, &ub, &flag);
    CHECK(flag && *(int *)ub >= 32767);
    MPI_Finalize();
    MPI_Finalized(&flag);
    CHECK(flag == 1);
    printf("rank %d of %d: %s ok\n", rank, size, what);
    return bad ? 1 : 0;
}
