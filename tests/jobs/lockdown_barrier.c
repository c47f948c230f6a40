/* MPI_Barrier at the default thread level is the lockdown token pass alone:
 * no process may leave it before every member (for an intercommunicator,
 * every member of the other group) has entered.  Each process creates a
 * marker file just before each barrier and, just after it, checks that the
 * markers of all the members it waits for exist.  The communicators: the
 * world, a split whose ranks run against world order (so the process that
 * collects the entry messages is not rank 0), a duplicate made and freed
 * every round, and an intercommunicator between the two halves.  Reductions
 * on the same communicators check that the token pass leaves the
 * collectives' results alone.  No timing: a marker exists or it does not. */
#include "p2p_util.h"

#include <sys/stat.h>
#include <unistd.h>

enum { ROUNDS = 12 };

static char dir[256];

static void marker(char *path, size_t len, int comm_id, int round, int wrank) {
    snprintf(path, len, "%s/c%d_r%d_w%d", dir, comm_id, round, wrank);
}

static void enter(int comm_id, int round, int wrank) {
    char path[320];
    marker(path, sizeof path, comm_id, round, wrank);
    FILE *f = fopen(path, "w");
    CHECK(f != NULL);
    CHECK(fclose(f) == 0);
}

/* After the barrier: every world rank of group g has its marker. */
static void all_entered(MPI_Group g, int comm_id, int round) {
    MPI_Group world;
    int n;
    OK(MPI_Comm_group(MPI_COMM_WORLD, &world));
    OK(MPI_Group_size(g, &n));
    for (int i = 0; i < n; i++) {
        int w;
        OK(MPI_Group_translate_ranks(g, 1, &i, world, &w));
        char path[320];
        marker(path, sizeof path, comm_id, round, w);
        struct stat st;
        if (stat(path, &st) != 0) {
            fprintf(stderr, "rank %d: left barrier %d of round %d before world rank %d entered\n",
                    p2p_rank, comm_id, round, w);
            exit(1);
        }
    }
    OK(MPI_Group_free(&world));
}

static void barrier_round(MPI_Comm c, int comm_id, int round, int wrank) {
    int inter = 0;
    OK(MPI_Comm_test_inter(c, &inter));
    MPI_Group g;
    if (inter) OK(MPI_Comm_remote_group(c, &g));
    else OK(MPI_Comm_group(c, &g));
    enter(comm_id, round, wrank);
    OK(MPI_Barrier(c));
    all_entered(g, comm_id, round);
    OK(MPI_Group_free(&g));
}

static void sum_check(MPI_Comm c, int round) {
    int rank, size;
    OK(MPI_Comm_rank(c, &rank));
    OK(MPI_Comm_size(c, &size));
    long v = rank + round, s = -1;
    OK(MPI_Allreduce(&v, &s, 1, MPI_LONG, MPI_SUM, c));
    CHECK(s == (long)size * (size - 1) / 2 + (long)size * round);
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int wrank, wsize;
    MPI_Comm_rank(MPI_COMM_WORLD, &wrank);
    MPI_Comm_size(MPI_COMM_WORLD, &wsize);
    p2p_rank = wrank;
    if (wrank == 0) {
        snprintf(dir, sizeof dir, "/tmp/lockdown_barrier.XXXXXX");
        CHECK(mkdtemp(dir) != NULL);
    }
    OK(MPI_Bcast(dir, sizeof dir, MPI_CHAR, 0, MPI_COMM_WORLD));

    MPI_Comm reversed, half, inter = MPI_COMM_NULL;
    OK(MPI_Comm_split(MPI_COMM_WORLD, 0, wsize - wrank, &reversed));
    const int color = wrank < wsize / 2;
    OK(MPI_Comm_split(MPI_COMM_WORLD, color, wrank, &half));
    if (wsize >= 2) {
        int remote_leader = color ? wsize / 2 : 0;
        OK(MPI_Intercomm_create(half, 0, MPI_COMM_WORLD, remote_leader, 7, &inter));
    }

    for (int r = 0; r < ROUNDS; r++) {
        barrier_round(MPI_COMM_WORLD, 0, r, wrank);
        barrier_round(reversed, 1, r, wrank);
        MPI_Comm d;
        OK(MPI_Comm_dup(reversed, &d));
        barrier_round(d, 2, r, wrank);
        sum_check(d, r);
        OK(MPI_Comm_free(&d));
        if (inter != MPI_COMM_NULL) barrier_round(inter, 3, r, wrank);
        sum_check(reversed, r);
    }

    OK(MPI_Barrier(MPI_COMM_WORLD));
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < ROUNDS; r++) {
            char path[320];
            marker(path, sizeof path, c, r, wrank);
            unlink(path);
        }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (wrank == 0) rmdir(dir);
    if (inter != MPI_COMM_NULL) OK(MPI_Comm_free(&inter));
    OK(MPI_Comm_free(&half));
    OK(MPI_Comm_free(&reversed));
    if (wrank == 0) printf("lockdown_barrier: ok\n");
    MPI_Finalize();
    return 0;
}
