/* Connections to other jobs and the road they take.  The first argument
 * names the case:
 *   server FILE NREMOTE ROAD   opens a port, writes its name to FILE and
 *                              accepts twice (the second time over the
 *                              connections the first made)
 *   client FILE NREMOTE ROAD   connects twice to the port named in FILE
 *   spawn NCHILD ROAD END      spawns NCHILD copies of itself
 * ROAD is "rdma" or "tcp": a first connection to the other job over the
 * device leaves no socket open, one over TCP keeps one per remote process,
 * so the count of this process's open descriptors tells which road was
 * taken.  Each time, every process sends every remote one messages of
 * sizes on both sides of the protocol switches, with their contents
 * checked, and the two groups sum over the intercommunicator.
 * END says how a spawn ends: "disconnect" (both sides disconnect, then the
 * children go on among themselves), "finalize" (no disconnect: the parents
 * finalize at once while the children still exchange among themselves) or
 * "children_first" (no disconnect: the parents exchange among themselves
 * before they finalize).  Every failed check prints why; the exit status
 * counts them. */
#include <mpi.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dyn_check.h"

static const int sizes[] = {4, 3000, 40000, 300000};
enum { NSIZES = sizeof sizes / sizeof sizes[0] };

static int open_fds(void) {
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    if (!d) return -1;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

static unsigned char pattern(int from, int to, int size, int i) {
    return (unsigned char)(from * 31 + to * 7 + size + i * 13);
}

/* Every local process exchanges every size with every remote one, then the
 * two groups sum over the intercommunicator. */
static void traffic(MPI_Comm ic, int me, int nlocal, const char *who) {
    int rsize = 0;
    MPI_Comm_remote_size(ic, &rsize);
    unsigned char *out = malloc(300000), *in = malloc(300000);
    for (int r = 0; r < rsize; r++)
        for (int s = 0; s < NSIZES; s++) {
            const int n = sizes[s];
            for (int i = 0; i < n; i++) out[i] = pattern(me, r, n, i);
            memset(in, 0xee, sizeof(unsigned char) * (unsigned)n);
            MPI_Status st;
            MPI_Sendrecv(out, n, MPI_BYTE, r, s, in, n, MPI_BYTE, r, s, ic, &st);
            int count = -1, bad = -1;
            MPI_Get_count(&st, MPI_BYTE, &count);
            for (int i = 0; i < n && bad < 0; i++)
                if (in[i] != pattern(r, me, n, i)) bad = i;
            CHECK(count == n && st.MPI_SOURCE == r && bad < 0, "%s %d: %d bytes from remote %d: count %d, "
                  "source %d, first bad byte %d", who, me, n, r, count, st.MPI_SOURCE, bad);
        }
    /* One message from every remote process, received from any source: each
     * source once, with its value. */
    MPI_Request *sends = malloc(sizeof(MPI_Request) * (unsigned)rsize);
    int *seen = calloc((unsigned)rsize, sizeof(int)), token = me * 1000;
    for (int r = 0; r < rsize; r++) MPI_Isend(&token, 1, MPI_INT, r, 99, ic, &sends[r]);
    for (int k = 0; k < rsize; k++) {
        MPI_Status st;
        int v = -1;
        MPI_Recv(&v, 1, MPI_INT, MPI_ANY_SOURCE, 99, ic, &st);
        const int from = st.MPI_SOURCE;
        CHECK(from >= 0 && from < rsize && !seen[from] && v == from * 1000,
              "%s %d: any-source receive %d: source %d, value %d", who, me, k, from, v);
        if (from >= 0 && from < rsize) seen[from] = 1;
    }
    MPI_Waitall(rsize, sends, MPI_STATUSES_IGNORE);
    free(sends);
    free(seen);
    int mine = me + 1, sum = 0;
    MPI_Allreduce(&mine, &sum, 1, MPI_INT, MPI_SUM, ic);
    CHECK(sum == rsize * (rsize + 1) / 2, "%s %d: remote sum %d over %d", who, me, sum, rsize);
    (void)nlocal;
    free(out);
    free(in);
}

/* The descriptors a first connection leaves open: none over the device,
 * one per remote process over TCP. */
static void check_road(int before, int after, int nremote, const char *road, const char *who, int me) {
    const int want = strcmp(road, "tcp") == 0 ? nremote : 0;
    CHECK(after - before == want, "%s %d: %d descriptors more after connecting, want %d (%s)", who, me,
          after - before, want, road);
}

static int meet(int accepting, const char *file, int nremote, const char *road) {
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const char *who = accepting ? "server" : "client";
    char port[MPI_MAX_PORT_NAME] = "";
    if (rank == 0 && accepting) {
        MPI_Open_port(MPI_INFO_NULL, port);
        dyn_publish_port(file, port);
    } else if (rank == 0) {
        dyn_read_port(file, port);
    }
    MPI_Comm ic;
    for (int round = 0; round < 2; round++) {
        const int before = open_fds();
        if (accepting) MPI_Comm_accept(port, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic);
        else MPI_Comm_connect(port, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic);
        const int after = open_fds();
        int rsize = 0;
        MPI_Comm_remote_size(ic, &rsize);
        CHECK(rsize == nremote, "%s %d sees %d remote, want %d", who, rank, rsize, nremote);
        check_road(before, after, round == 0 ? nremote : 0, road, who, rank);
        traffic(ic, rank, size, who);
        if (round == 0) MPI_Comm_free(&ic);
    }
    MPI_Comm_disconnect(&ic);
    if (rank == 0 && accepting) {
        MPI_Close_port(port);
        unlink(file);
    }
    return 0;
}

/* The processes of one world exchange among themselves a few times. */
static void local_work(void) {
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    for (int k = 0; k < 20; k++) {
        int v = rank + k, s = 0;
        MPI_Allreduce(&v, &s, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        CHECK(s == size * (size - 1) / 2 + size * k, "local sum %d at %d", s, k);
    }
}

static void ending(MPI_Comm ic, int parent_side, const char *end) {
    if (!strcmp(end, "disconnect")) {
        MPI_Comm_disconnect(&ic);
        CHECK(ic == MPI_COMM_NULL, "disconnect left a communicator");
        local_work();
    } else if (!strcmp(end, "finalize")) {
        if (!parent_side) local_work();
    } else if (!strcmp(end, "children_first")) {
        if (parent_side) local_work();
    }
}

static int spawn(int nchild, const char *road, const char *end, const char *self) {
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    char n[16];
    snprintf(n, sizeof n, "%d", nchild);
    char *args[] = {"child", n, (char *)road, (char *)end, NULL};
    MPI_Comm ic;
    int errs[16];
    const int before = open_fds();
    MPI_Comm_spawn(self, args, nchild, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic, errs);
    const int after = open_fds();
    int rsize = 0;
    MPI_Comm_remote_size(ic, &rsize);
    CHECK(rsize == nchild, "parent %d sees %d children", rank, rsize);
    /* A spawn keeps the launcher's streams as they were: only the
     * connections to the children count. */
    check_road(before, after, nchild, road, "parent", rank);
    traffic(ic, rank, size, "parent");
    ending(ic, 1, end);
    return 0;
}

static int child(const char *road, const char *end, int nparents_unused) {
    MPI_Comm parent;
    int rank, size, psize = 0;
    MPI_Comm_get_parent(&parent);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    CHECK(parent != MPI_COMM_NULL, "no parent");
    if (parent == MPI_COMM_NULL) return 1;
    MPI_Comm_remote_size(parent, &psize);
    traffic(parent, rank, size, "child");
    ending(parent, 0, end);
    (void)road;
    (void)nparents_unused;
    return 0;
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const char *what = argc > 1 ? argv[1] : "";
    if (!strcmp(what, "server") && argc == 5) meet(1, argv[2], atoi(argv[3]), argv[4]);
    else if (!strcmp(what, "client") && argc == 5) meet(0, argv[2], atoi(argv[3]), argv[4]);
    else if (!strcmp(what, "spawn") && argc == 5) spawn(atoi(argv[2]), argv[3], argv[4], argv[0]);
    else if (!strcmp(what, "child") && argc == 5) child(argv[3], argv[4], 0);
    else CHECK(0, "unknown case '%s' with %d arguments", what, argc - 1);
    MPI_Finalize();
    if (failures == 0) printf("%s %d ok\n", what, rank);
    return failures ? 1 : 0;
}
