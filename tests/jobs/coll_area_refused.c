/* A process whose collective area cannot get its pages (/dev/shm full) at
 * its first use, in a collective of MPI_COMM_WORLD with MPI_ERRORS_RETURN:
 * no rank may wait for ever for the one that failed.  The posted broadcast
 * tells its readers: every rank leaves the call and the communicator still
 * serves later collectives.  Elsewhere the process that failed ends with the
 * error and the launcher ends the job (the rows check its status).
 *
 *   coll_area_refused ROUTINE VICTIM
 *
 * ROUTINE: bcast (64 bytes, past what a flag block's slot carries, from
 * VICTIM), reduce (to the rank after VICTIM), allreduce, alltoall.  The program stands in
 * for the kernel's madvise: while the victim's refusal is armed,
 * MADV_POPULATE_WRITE fails with ENOMEM as it does on a full tmpfs.
 * Each rank then checks the data (a call that succeeded) or that every rank
 * failed alike, and a second call of the same kind, with the pages refused
 * no longer, gives the right result everywhere. */
#define _GNU_SOURCE
#include <errno.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

static volatile int refuse_populate = 0;

int madvise(void *addr, size_t len, int advice) {
    if (refuse_populate && advice == MADV_POPULATE_WRITE) {
        errno = ENOMEM;
        return -1;
    }
    return (int)syscall(SYS_madvise, addr, len, advice);
}

static int rank, size;

#define CHECK(cond)                                                                            \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            fprintf(stderr, "rank %d: coll_area_refused:%d: check failed: %s\n", rank, __LINE__, \
                    #cond);                                                                    \
            exit(1);                                                                           \
        }                                                                                      \
    } while (0)

enum { N = 16 };

/* One call of the routine; round r seeds the data.  0 when the data came
 * right, else the call's error code. */
static int one_call(const char *routine, int victim, int r) {
    int in[N * 8], out[N * 8];
    int rc;
    if (!strcmp(routine, "bcast")) {
        for (int i = 0; i < N; i++) in[i] = rank == victim ? r * 100 + i : -1;
        rc = MPI_Bcast(in, N, MPI_INT, victim, MPI_COMM_WORLD);
        if (rc == MPI_SUCCESS)
            for (int i = 0; i < N; i++) CHECK(in[i] == r * 100 + i);
    } else if (!strcmp(routine, "reduce") || !strcmp(routine, "allreduce")) {
        int all = !strcmp(routine, "allreduce");
        for (int i = 0; i < N; i++) {
            in[i] = r + i + rank;
            out[i] = -1;
        }
        rc = all ? MPI_Allreduce(in, out, N, MPI_INT, MPI_SUM, MPI_COMM_WORLD)
                 : MPI_Reduce(in, out, N, MPI_INT, MPI_SUM, (victim + 1) % size, MPI_COMM_WORLD);
        if (rc == MPI_SUCCESS && (all || rank == (victim + 1) % size))
            for (int i = 0; i < N; i++) CHECK(out[i] == size * (r + i) + size * (size - 1) / 2);
    } else if (!strcmp(routine, "alltoall")) {
        for (int j = 0; j < size; j++) {
            in[j] = r * 1000 + rank * 10 + j;
            out[j] = -1;
        }
        rc = MPI_Alltoall(in, 1, MPI_INT, out, 1, MPI_INT, MPI_COMM_WORLD);
        if (rc == MPI_SUCCESS)
            for (int j = 0; j < size; j++) CHECK(out[j] == r * 1000 + j * 10 + rank);
    } else {
        fprintf(stderr, "coll_area_refused: unknown routine %s\n", routine);
        exit(2);
    }
    return rc;
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc != 3) {
        fprintf(stderr, "usage: coll_area_refused ROUTINE VICTIM\n");
        return 2;
    }
    const char *routine = argv[1];
    int victim = atoi(argv[2]);
    CHECK(victim >= 0 && victim < size);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);

    /* A message to every peer and from every peer first: the refusal stands
     * for the area's pages alone, and a broadcast that goes as messages
     * finds the mailboxes it needs backed (on a full /dev/shm it would need
     * room for them as well). */
    for (int k = 1; k < size; k++) {
        int out = rank, in = -1;
        CHECK(MPI_Sendrecv(&out, 1, MPI_INT, (rank + k) % size, 9, &in, 1, MPI_INT, (rank + size - k) % size, 9,
                           MPI_COMM_WORLD, MPI_STATUS_IGNORE) == MPI_SUCCESS);
        CHECK(in == (rank + size - k) % size);
    }
    if (rank == victim) refuse_populate = 1;
    int rc = one_call(routine, victim, 1);
    refuse_populate = 0;
    /* Whether the call failed, on each rank: all alike, or all succeeded. */
    int failed = rc != MPI_SUCCESS, nfailed = 0;
    CHECK(MPI_Allreduce(&failed, &nfailed, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD) == MPI_SUCCESS);
    if (nfailed != 0 && nfailed != size)
        fprintf(stderr, "rank %d: %s: %d of %d ranks failed (this one: code %d)\n", rank, routine,
                nfailed, size, rc);
    CHECK(nfailed == 0 || nfailed == size);
    if (rank == 0)
        printf("coll_area_refused %s: the first call %s\n", routine,
               nfailed ? "failed everywhere" : "succeeded everywhere");
    /* The communicator still serves the same collective. */
    CHECK(one_call(routine, victim, 2) == MPI_SUCCESS);
    CHECK(MPI_Barrier(MPI_COMM_WORLD) == MPI_SUCCESS);
    MPI_Finalize();
    if (rank == 0) printf("coll_area_refused %s: ok\n", routine);
    return 0;
}
