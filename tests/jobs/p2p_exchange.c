/* Two ranks exchange windows of long messages, every receive posted before
 * the sends (the traffic for which a sender may have its receiver read its
 * buffer), with the windows finished in each way a program may finish them:
 * waits, tests, or probes for another message between looks at the requests.
 * Then a window whose messages are stored before their receives are posted,
 * and one that the receiver takes in only through probes while its sender
 * blocks.  Sizes mix both sides of the copy roads' bounds, the longest
 * odd-sized.  Ranks 0 and 1 take part; the rest wait at the end. */
#include "p2p_util.h"

enum { WINDOW = 6, NOTICE = 900, DONE = 901, NEVER = 902, BACK = 903 };

static const long sizes[WINDOW] = {100 * 1024, 64 * 1024, 256 * 1024 + 40, 48 * 1024 + 5, 1024 * 1024 + 3,
                                   64 * 1024 - 1};

enum finish { BY_WAITALL, BY_TESTALL, BY_TESTANY, BY_PROBES };
static const char *const finish_names[] = {"waitall", "testall", "testany", "probes"};

static int seed_of(int from, int round, int k) { return from * 1000 + round * 10 + k; }

static void finish_all(enum finish how, int n, MPI_Request *reqs) {
    int flag = 0, index = -1, left = n;
    switch (how) {
    case BY_WAITALL: OK(MPI_Waitall(n, reqs, MPI_STATUSES_IGNORE)); break;
    case BY_TESTALL:
        do OK(MPI_Testall(n, reqs, &flag, MPI_STATUSES_IGNORE));
        while (!flag);
        break;
    case BY_TESTANY:
        while (left > 0) {
            OK(MPI_Testany(n, reqs, &index, &flag, MPI_STATUS_IGNORE));
            if (flag && index != MPI_UNDEFINED) left--;
        }
        break;
    case BY_PROBES:
        /* Request_get_status moves nothing itself: the probes for a message
         * that never comes drive the engine between looks. */
        for (int k = 0; k < n; k++)
            for (;;) {
                OK(MPI_Request_get_status(reqs[k], &flag, MPI_STATUS_IGNORE));
                if (flag) break;
                int none = 0;
                OK(MPI_Iprobe(MPI_ANY_SOURCE, NEVER, MPI_COMM_WORLD, &none, MPI_STATUS_IGNORE));
                CHECK(none == 0);
            }
        OK(MPI_Waitall(n, reqs, MPI_STATUSES_IGNORE));
        break;
    }
    for (int k = 0; k < n; k++) CHECK(reqs[k] == MPI_REQUEST_NULL);
}

static void check_window(unsigned char **in, int from, int round) {
    for (int k = 0; k < WINDOW; k++)
        if (!p2p_intact(in[k], sizes[k], seed_of(from, round, k))) {
            fprintf(stderr, "rank %d: message %d of round %d\n", p2p_rank, k, round);
            CHECK(0);
        }
}

/* A window's receives from rank from. */
static void post_window(unsigned char **in, int from, int round, MPI_Request *reqs) {
    for (int k = 0; k < WINDOW; k++) {
        in[k] = p2p_blank(sizes[k]);
        OK(MPI_Irecv(in[k], (int)sizes[k], MPI_BYTE, from, round, MPI_COMM_WORLD, &reqs[k]));
    }
}

/* Both ranks: a window of receives, then a window of sends, finished as how
 * says. */
static void exchange(int me, int round, enum finish how) {
    int peer = 1 - me;
    unsigned char *in[WINDOW], *out[WINDOW];
    MPI_Request reqs[2 * WINDOW];
    post_window(in, peer, round, reqs);
    for (int k = 0; k < WINDOW; k++) {
        out[k] = p2p_filled(sizes[k], seed_of(me, round, k));
        OK(MPI_Isend(out[k], (int)sizes[k], MPI_BYTE, peer, round, MPI_COMM_WORLD, &reqs[WINDOW + k]));
    }
    finish_all(how, 2 * WINDOW, reqs);
    check_window(in, peer, round);
    for (int k = 0; k < WINDOW; k++) {
        free(in[k]);
        free(out[k]);
    }
}

/* Rank 1's two receives from rank 0 under way while it sends a window, so
 * that its sends see an exchange; rank 0's answers; and their end. */
static void post_back(unsigned char *back[2], MPI_Request backreqs[2]) {
    for (int j = 0; j < 2; j++) {
        back[j] = p2p_blank(sizes[2]);
        OK(MPI_Irecv(back[j], (int)sizes[2], MPI_BYTE, 0, BACK, MPI_COMM_WORLD, &backreqs[j]));
    }
}

static void send_back(int round) {
    for (int j = 0; j < 2; j++) {
        unsigned char *b = p2p_filled(sizes[2], seed_of(0, round, j));
        OK(MPI_Send(b, (int)sizes[2], MPI_BYTE, 1, BACK, MPI_COMM_WORLD));
        free(b);
    }
}

static void finish_back(int round, unsigned char *back[2], MPI_Request backreqs[2]) {
    OK(MPI_Waitall(2, backreqs, MPI_STATUSES_IGNORE));
    for (int j = 0; j < 2; j++) {
        CHECK(p2p_intact(back[j], sizes[2], seed_of(0, round, j)));
        free(back[j]);
    }
}

/* Rank 1's window to rank 0, by MPI_Isend into reqs, or by MPI_Send when
 * reqs is null. */
static void send_window(unsigned char **msg, int round, MPI_Request *reqs) {
    for (int k = 0; k < WINDOW; k++) {
        msg[k] = p2p_filled(sizes[k], seed_of(1, round, k));
        if (reqs)
            OK(MPI_Isend(msg[k], (int)sizes[k], MPI_BYTE, 0, round, MPI_COMM_WORLD, &reqs[k]));
        else
            OK(MPI_Send(msg[k], (int)sizes[k], MPI_BYTE, 0, round, MPI_COMM_WORLD));
    }
}

/* Rank 1 sends a window (with receives from rank 0 under way) and a notice
 * behind it; rank 0 takes the notice first, so the window waits in its
 * store, then posts the window's receives. */
static void stored(int me, int round) {
    unsigned char *msg[WINDOW], *back[2];
    MPI_Request reqs[WINDOW], backreqs[2];
    if (me == 1) {
        post_back(back, backreqs);
        send_window(msg, round, reqs);
        p2p_signal(0, NOTICE);
        OK(MPI_Waitall(WINDOW, reqs, MPI_STATUSES_IGNORE));
        finish_back(round, back, backreqs);
    } else {
        p2p_await(1, NOTICE);
        post_window(msg, 1, round, reqs);
        OK(MPI_Waitall(WINDOW, reqs, MPI_STATUSES_IGNORE));
        check_window(msg, 1, round);
        send_back(round);
    }
    for (int k = 0; k < WINDOW; k++) free(msg[k]);
}

/* Rank 1 sends a window with blocking sends, then a notice; rank 0, its
 * receives posted, only probes for the notice until it comes, so each
 * message must be taken in by the probes' passes. */
static void probed(int me, int round) {
    unsigned char *msg[WINDOW], *back[2];
    MPI_Request reqs[WINDOW], backreqs[2];
    if (me == 1) {
        post_back(back, backreqs);
        send_window(msg, round, NULL);
        p2p_signal(0, DONE);
        finish_back(round, back, backreqs);
    } else {
        post_window(msg, 1, round, reqs);
        int flag = 0;
        while (!flag) OK(MPI_Iprobe(1, DONE, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE));
        p2p_await(1, DONE);
        OK(MPI_Waitall(WINDOW, reqs, MPI_STATUSES_IGNORE));
        check_window(msg, 1, round);
        send_back(round);
    }
    for (int k = 0; k < WINDOW; k++) free(msg[k]);
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    CHECK(size >= 2);
    if (rank < 2) {
        int round = 1;
        for (int how = BY_WAITALL; how <= BY_PROBES; how++) {
            exchange(rank, round++, (enum finish)how);
            if (rank == 0) printf("exchange finished by %s\n", finish_names[how]);
        }
        stored(rank, round++);
        probed(rank, round++);
    }
    OK(MPI_Barrier(MPI_COMM_WORLD));
    OK(MPI_Finalize());
    return 0;
}
