/* Start-up and shut-down checks selected by the first argument:
 *   thread L   MPI_Init_thread asking for level L: provided level, main thread
 *   abort R C  rank R calls MPI_Abort with code C while the others wait
 *   crash R    rank R dies by SIGSEGV after MPI_Init
 *   quiet S    every rank sleeps S seconds after a barrier; rank 0 counts
 *              how often mpirun (its parent) went to sleep meanwhile, which
 *              with nothing to do must be a few times only
 *   state      initialisation state, world and self, MPI_PROC removed
 *   leave R [wild|exit]  rank R (none when -1) tells every other rank
 *              goodbye and exits without MPI_Finalize (by _exit, or with
 *              exit: by exit(0), its exit handlers run); the others hear it
 *              and finalize (with wild: leaving a receive from any source,
 *              any tag posted)
 *   unfinalized R [_exit]  rank R calls exit(0) (with _exit: _exit(0), its
 *              exit handlers skipped) without MPI_Finalize while rank 0
 *              waits in a receive from it and the others in a barrier
 *   unfinalized -1  every rank returns from main without MPI_Finalize
 *   atexit     every rank returns from main and finalizes in an exit handler
 *              installed before MPI_Init (it runs after the library's)
 *   fork       every rank forks two children that end at once, by exit(0)
 *              and by _exit(0), collects them and finalizes */
#include <mpi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int bad;
#define CHECK(c) do { if (!(c)) { fprintf(stderr, "check failed: %s (line %d)\n", #c, __LINE__); bad++; } } while (0)

static void finalize_at_exit(void)
{
    int rank = -1, flag = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Barrier(MPI_COMM_WORLD);
    if (MPI_Finalize() != MPI_SUCCESS) _exit(1);
    MPI_Finalized(&flag);
    printf("rank %d: finalized at exit %d\n", rank, flag);
    fflush(stdout);
}

/* How often process pid has given up its processor of its own accord
 * (voluntary_ctxt_switches in /proc/PID/status): once per sleep. -1 unknown. */
static long voluntary_switches(pid_t pid)
{
    char path[64], line[256];
    long n = -1;
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
    fclose(f);
    return n;
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "state";
    int rank = -1, size = -1, flag = -1, provided = -1;

    if (strcmp(what, "atexit") == 0) atexit(finalize_at_exit);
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
    if (strcmp(what, "quiet") == 0) {
        const int seconds = argc > 2 ? atoi(argv[2]) : 3;
        long before = -1, after = -1;
        MPI_Barrier(MPI_COMM_WORLD);
        if (rank == 0) before = voluntary_switches(getppid());
        sleep((unsigned)seconds);
        if (rank == 0) after = voluntary_switches(getppid());
        MPI_Barrier(MPI_COMM_WORLD);
        if (rank == 0) {
            /* one wake-up a second at most, and a few for the barriers */
            CHECK(before >= 0 && after >= before && after - before <= 2L * seconds + 8);
            printf("quiet: mpirun slept %ld times in %d s: %s\n", after - before, seconds, bad ? "too often" : "ok");
        }
        MPI_Finalize();
        return bad ? 1 : 0;
    }
    if (strcmp(what, "unfinalized") == 0) {
        int leaver = atoi(argv[2]), x = 0;
        if (leaver < 0) {
            MPI_Barrier(MPI_COMM_WORLD);
            return 0;
        }
        if (rank == leaver) {
            fflush(stdout);
            if (argc > 3 && strcmp(argv[3], "_exit") == 0) _exit(0);
            exit(0);
        }
        if (rank == 0) MPI_Recv(&x, 1, MPI_INT, leaver, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        else MPI_Barrier(MPI_COMM_WORLD);
        return 0; /* not reached: the job ends */
    }
    if (strcmp(what, "atexit") == 0) return 0;
    if (strcmp(what, "fork") == 0) {
        /* children of a rank are not the rank: their ends leave its record alone */
        fflush(stdout);
        fflush(stderr);
        for (int k = 0; k < 2; k++) {
            pid_t child = fork();
            CHECK(child >= 0);
            if (child == 0) {
                if (k == 0) exit(0);
                _exit(0);
            }
            int st = -1;
            CHECK(waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        CHECK(MPI_Finalize() == MPI_SUCCESS);
        printf("rank %d of %d: forked %s\n", rank, size, bad ? "wrong" : "ok");
        return bad ? 1 : 0;
    }
    if (strcmp(what, "leave") == 0) {
        int leaver = atoi(argv[2]), x = 0;
        MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
        if (rank == leaver) {
            /* synchronous: every peer has its goodbye before this process goes */
            for (int j = 0; j < size; j++)
                if (j != rank) MPI_Ssend(&rank, 1, MPI_INT, j, 1, MPI_COMM_WORLD);
            fflush(stdout);
            if (argc > 3 && strcmp(argv[3], "exit") == 0) exit(0);
            _exit(0);
        }
        if (leaver >= 0) MPI_Recv(&x, 1, MPI_INT, leaver, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Request left_over;
        if (argc > 3 && strcmp(argv[3], "wild") == 0)
            MPI_Irecv(&x, 1, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &left_over);
        int rc = MPI_Finalize();
        CHECK(rc == MPI_SUCCESS);
        printf("rank %d of %d: finalized rc %d\n", rank, size, rc);
        return bad ? 1 : 0;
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
