/* A wait whose peer shares its processor gives the processor up.  Both ranks
 * bind themselves to one processor (the first they may use), though mpirun
 * gave the job one each: to the library, each rank keeps a processor of its
 * own until it finds otherwise.  In each case rank 1 first computes for a
 * fixed amount of its own processor time, which it can only get while
 * rank 0 is off the processor, and then joins rank 0's wait.  Rank 0 must
 * have given the processor up of its own accord (a voluntary context
 * switch: a sleep or a parked wait, never a preemption) at least once in
 * that wait; a wait that spins on keeps rank 1 from running for whole time
 * slices at every step of a hand-over.  The cases: a receive (MPI_Recv), a
 * window of receives of fragmented messages (MPI_Waitall), a barrier, and an
 * allreduce.
 *
 * Last, a stream: rank 0 waits for STREAM_MSGS fragmented messages in one
 * MPI_Waitall while rank 1 first computes as in the other cases, then sends
 * them, each after STREAM_WORK_NS of processor time of its own.  Nearly
 * every time rank 0 gets the processor back, data has moved (rank 1 ran
 * meanwhile), yet its wait must still give the processor up rather than spin
 * until the kernel takes it away: rank 0 must have given it up of its own
 * accord (voluntary switches) at least four times as often as it was
 * preempted (involuntary ones) in that wait.  A wait that spins on between
 * hand-overs is preempted once for every time slice of rank 1's work.  The
 * stream starts more than a second after the last case, when the processor
 * found shared there no longer shortens the spin of a wait that starts.
 *
 * Nothing here is timed: the work is counted in processor time, which a
 * loaded machine stretches in wall time only. */
#define _GNU_SOURCE
#include "p2p_util.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#define WINDOW 8
#define MSG (256 * 1024)
#define WORK_NS 100000000L /* rank 1's processor time before each case */
#define STREAM_MSGS 64
#define STREAM_MSG 4096
#define STREAM_WORK_NS 2000000L /* rank 1's processor time before each message */
_Static_assert(STREAM_MSGS * STREAM_MSG <= WINDOW * MSG, "the stream's messages fit in the buffer");

enum { RECV, WAITALL, BARRIER, ALLREDUCE, NCASES };
static const char *const names[NCASES] = {"recv", "waitall", "barrier", "allreduce"};

static long voluntary(void) {
    struct rusage ru;
    CHECK(getrusage(RUSAGE_SELF, &ru) == 0);
    return ru.ru_nvcsw;
}

static long cpu_ns(void) {
    struct timespec t;
    CHECK(clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) == 0);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

/* Rank 1's work: ns of its own processor time. */
static void work(long ns) {
    volatile unsigned long x = 0;
    const long end = cpu_ns() + ns;
    while (cpu_ns() < end)
        for (int i = 0; i < 10000; i++) x += (unsigned long)i;
}

static void bind_first(void) {
    cpu_set_t s;
    CHECK(sched_getaffinity(0, sizeof s, &s) == 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &s)) first++;
    CHECK(first < CPU_SETSIZE);
    CPU_ZERO(&s);
    CPU_SET(first, &s);
    CHECK(sched_setaffinity(0, sizeof s, &s) == 0);
}

/* One case; rank 0 returns the voluntary switches of its wait. */
static long run_case(int c, char *buf) {
    MPI_Request q[WINDOW];
    long before = voluntary();
    if (p2p_rank == 1) work(WORK_NS);
    switch (c) {
    case RECV:
        if (p2p_rank == 0) OK(MPI_Recv(buf, 1, MPI_INT, 1, c, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        else OK(MPI_Send(buf, 1, MPI_INT, 0, c, MPI_COMM_WORLD));
        break;
    case WAITALL:
        for (int i = 0; i < WINDOW; i++) {
            if (p2p_rank == 0) OK(MPI_Irecv(buf + (long)i * MSG, MSG, MPI_BYTE, 1, c, MPI_COMM_WORLD, &q[i]));
            else {
                memset(buf + (long)i * MSG, i + 1, MSG);
                OK(MPI_Isend(buf + (long)i * MSG, MSG, MPI_BYTE, 0, c, MPI_COMM_WORLD, &q[i]));
            }
        }
        OK(MPI_Waitall(WINDOW, q, MPI_STATUSES_IGNORE));
        if (p2p_rank == 0)
            for (int i = 0; i < WINDOW; i++) CHECK(buf[(long)i * MSG] == i + 1 && buf[(long)i * MSG + MSG - 1] == i + 1);
        break;
    case BARRIER:
        OK(MPI_Barrier(MPI_COMM_WORLD));
        break;
    case ALLREDUCE: {
        int in = p2p_rank + 1, out = 0;
        OK(MPI_Allreduce(&in, &out, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
        CHECK(out == 3);
        break;
    }
    }
    return voluntary() - before;
}

/* The stream; rank 0 returns the voluntary and involuntary switches of its
 * wait. */
static void run_stream(char *buf, long *gave, long *taken) {
    const struct timespec pause = {1, 200000000};
    nanosleep(&pause, NULL);
    if (p2p_rank == 1) {
        work(WORK_NS);
        for (int i = 0; i < STREAM_MSGS; i++) {
            work(STREAM_WORK_NS);
            memset(buf, i + 1, STREAM_MSG);
            OK(MPI_Send(buf, STREAM_MSG, MPI_BYTE, 0, NCASES, MPI_COMM_WORLD));
        }
        return;
    }
    MPI_Request *q = malloc(STREAM_MSGS * sizeof *q);
    CHECK(q != NULL);
    for (int i = 0; i < STREAM_MSGS; i++)
        OK(MPI_Irecv(buf + (long)i * STREAM_MSG, STREAM_MSG, MPI_BYTE, 1, NCASES, MPI_COMM_WORLD, &q[i]));
    struct rusage before, after;
    CHECK(getrusage(RUSAGE_THREAD, &before) == 0);
    OK(MPI_Waitall(STREAM_MSGS, q, MPI_STATUSES_IGNORE));
    CHECK(getrusage(RUSAGE_THREAD, &after) == 0);
    *gave = after.ru_nvcsw - before.ru_nvcsw;
    *taken = after.ru_nivcsw - before.ru_nivcsw;
    for (int i = 0; i < STREAM_MSGS; i++)
        CHECK(buf[(long)i * STREAM_MSG] == (char)(i + 1) && buf[(long)i * STREAM_MSG + STREAM_MSG - 1] == (char)(i + 1));
    free(q);
}

int main(int argc, char **argv) {
    int size;
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &p2p_rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    CHECK(size == 2);
    char *buf = malloc((size_t)WINDOW * MSG);
    CHECK(buf != NULL);
    memset(buf, 0, (size_t)WINDOW * MSG);
    /* Bound first, so that every wait below starts on a shared processor. */
    bind_first();
    OK(MPI_Barrier(MPI_COMM_WORLD));
    int failed = 0;
    for (int c = 0; c < NCASES; c++) {
        long gave = run_case(c, buf);
        if (p2p_rank == 0) {
            printf("%s: %ld voluntary switches\n", names[c], gave);
            if (gave < 1) {
                fprintf(stderr, "rank 0: the %s wait never gave its shared processor up\n", names[c]);
                failed = 1;
            }
        }
        OK(MPI_Barrier(MPI_COMM_WORLD));
    }
    long gave = 0, taken = 0;
    run_stream(buf, &gave, &taken);
    if (p2p_rank == 0) {
        printf("stream: %ld voluntary, %ld involuntary switches\n", gave, taken);
        if (gave < 4 * taken) {
            fprintf(stderr, "rank 0: the stream's wait was preempted %ld times and gave its processor up %ld times\n",
                    taken, gave);
            failed = 1;
        }
    }
    fflush(stdout);
    free(buf);
    OK(MPI_Finalize());
    return failed;
}
