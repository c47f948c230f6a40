/* MPI_Comm_free of a communicator with a receive still posted on it.  The
 * free only marks the communicator: the receiving process frees it at once
 * and goes on to build many communicators with the others, which free it
 * only at the end; the receive then completes normally (the sender sends on
 * its own handle after the others met) or is cancelled.  The communicators
 * built in between, some of which may take the freed one's context id once
 * it is really gone, carry their own traffic.  Rounds: short and long
 * messages, completed and cancelled receives.  Then communicators freed
 * right after their only collective: a member that is done with it frees it
 * and builds the next one while a slower member may still wait on the
 * shared flags of the first (a hang, ended by the job's timeout, if its
 * flag block were handed on too soon). */
#include "p2p_util.h"

enum { ROUNDS = 4, NCOMM = 24, LONG_COUNT = 64 * 1024, CHURN = 300 };

/* A ring exchange and a sum on comm, both checked. */
static void check_traffic(MPI_Comm comm, int seed) {
    int rank, size;
    OK(MPI_Comm_rank(comm, &rank));
    OK(MPI_Comm_size(comm, &size));
    int v = seed * 100 + rank, got = -1, sum = 0;
    MPI_Status st;
    OK(MPI_Sendrecv(&v, 1, MPI_INT, (rank + 1) % size, 7, &got, 1, MPI_INT,
                    (rank + size - 1) % size, 7, comm, &st));
    CHECK(got == seed * 100 + (rank + size - 1) % size);
    OK(MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, comm));
    CHECK(sum == size * (size - 1) / 2);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    const int sender = 0, receiver = size - 1;
    int *buf = malloc(sizeof(int) * LONG_COUNT);
    CHECK(buf);
    for (int round = 0; round < ROUNDS; round++) {
        const int count = round % 2 ? LONG_COUNT : 1;
        const int cancel = round >= ROUNDS / 2;
        MPI_Comm d, made[NCOMM];
        MPI_Request req = MPI_REQUEST_NULL;
        MPI_Status st;
        OK(MPI_Comm_dup(MPI_COMM_WORLD, &d));
        if (rank == receiver) {
            for (int i = 0; i < count; i++) buf[i] = -1;
            OK(MPI_Irecv(buf, count, MPI_INT, sender, 3, d, &req));
            OK(MPI_Comm_free(&d));
            CHECK(d == MPI_COMM_NULL);
        }
        /* every process builds communicators while the receive is pending */
        for (int i = 0; i < NCOMM; i++) {
            if (i % 2)
                OK(MPI_Comm_split(MPI_COMM_WORLD, 0, size - rank, &made[i]));
            else
                OK(MPI_Comm_dup(MPI_COMM_WORLD, &made[i]));
            if (i % 8 == 0) check_traffic(made[i], round * NCOMM + i);
        }
        if (rank == sender || rank == receiver)
            OK(MPI_Sendrecv(NULL, 0, MPI_INT, rank == sender ? receiver : sender, 1, NULL, 0,
                            MPI_INT, rank == sender ? receiver : sender, 1, MPI_COMM_WORLD, &st));
        if (rank == sender && !cancel) {
            for (int i = 0; i < count; i++) buf[i] = round * 1000 + i;
            OK(MPI_Send(buf, count, MPI_INT, receiver, 3, d));
        }
        if (rank == receiver && !cancel) {
            OK(MPI_Wait(&req, &st));
            int n = -1;
            OK(MPI_Get_count(&st, MPI_INT, &n));
            CHECK(st.MPI_SOURCE == sender && st.MPI_TAG == 3 && n == count);
            for (int i = 0; i < count; i++) CHECK(buf[i] == round * 1000 + i);
        } else if (rank == receiver) {
            int cancelled = 0;
            OK(MPI_Cancel(&req));
            OK(MPI_Wait(&req, &st));
            OK(MPI_Test_cancelled(&st, &cancelled));
            CHECK(cancelled);
        }
        for (int i = NCOMM - 1; i >= 0; i--) {
            if (i % 8 == 1) check_traffic(made[i], round * NCOMM + i + 500);
            OK(MPI_Comm_free(&made[i]));
        }
        if (d != MPI_COMM_NULL) OK(MPI_Comm_free(&d));
        /* communicators made after the old one is gone everywhere */
        OK(MPI_Comm_dup(MPI_COMM_WORLD, &d));
        check_traffic(d, round + 900);
        OK(MPI_Comm_free(&d));
    }
    free(buf);
    for (int i = 0; i < CHURN; i++) {
        MPI_Comm c;
        int v = i % 2 ? i : -1, sum = 0;
        OK(MPI_Comm_dup(MPI_COMM_WORLD, &c));
        if (i % 2) {
            OK(MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, c));
            CHECK(sum == size * (size - 1) / 2);
        } else {
            if (rank == i / 2 % size) v = i;
            OK(MPI_Bcast(&v, 1, MPI_INT, i / 2 % size, c));
            CHECK(v == i);
        }
        OK(MPI_Comm_free(&c));
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    if (rank == 0) printf("comm_free_pending: ok\n");
    OK(MPI_Finalize());
    return 0;
}
