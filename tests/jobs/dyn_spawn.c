/* Spawning.  The first argument names the case; a spawned child gets
 * "child" and the case's own arguments.  Every check that fails prints why
 * and exits non-zero.
 *   spawn3    3 children with awkward arguments; messages both ways, a merge,
 *             a receive pending at disconnect; an argument with a double
 *             quote is refused with MPI_ERR_ARG on the root, the others are
 *             released with the same error
 *   multiple  spawn_multiple of three commands (wdir=/tmp for the first,
 *             appnum=7 for the third): MPI_APPNUM is each command's index
 *             or its own number
 *   again     a child spawns a grandchild
 *   two       two worlds of one child each, each spawning a grandchild in
 *             turn and then both at once
 *   missing   a program that does not exist: MPI_ERR_SPAWN on every member
 *   nodyn     the launcher offers no dynamic processes
 *   universe  spawns MPI_UNIVERSE_SIZE - size processes (at least 1)
 *   abort     a child calls MPI_Abort(7): the whole run ends with 7 (with a
 *             host name after it: the children run there).  Its end is
 *             held back until a parent, which notices the abort by its
 *             closed connections, has ended and been collected: the abort
 *             still decides the report
 *   unfinalized [_exit]  child 1 of 2 exits with 0 (with _exit: by
 *             _exit(0), no exit handler run) without MPI_Finalize while the
 *             parents and child 0 wait in a barrier over the
 *             intercommunicator: the whole run ends with 1, naming it
 *   finalized the child finalizes without a disconnect while the parents go
 *             on with wildcard receives among themselves
 *   ondemand  with RDMA peers connected on demand MPI_Comm_spawn is refused
 *             on every member (MPI_ERR_UNSUPPORTED_OPERATION);
 *             MPI_Comm_spawn_multiple still spawns
 *   window H  a child world waits on host H while the parents count under
 *             exclusive locks of a window at the last rank (on H too): the
 *             daemon there serves the requests carried from other hosts in
 *             the parents' world, not the child's
 *   hosts H1 H2  two parents, one on each host (their names in the job's
 *             host list): children onto the other host, onto the
 *             requester's own (by default and by name), a grandchild from
 *             the other host back; an unknown host and one request naming
 *             two hosts are refused
 *   icreate   rank 0 alone spawns 2 children over MPI_COMM_SELF; then the
 *             parents' world and the children's build an intercommunicator
 *             with MPI_Intercomm_create, the peer communicator rank 0's
 *             spawn intercommunicator (null on rank 1, where it is not
 *             significant) and the children's parent; rank 1 meets the
 *             children's world only there.  An allreduce over it, a free,
 *             the disconnects */
#include <errno.h>
#include <mpi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dyn_check.h"

static char *awkward[] = {"x", "y z", "", "tab\there", "'single'", "-np=9", "a\\b", NULL};

static int sum_over(MPI_Comm c, int v) {
    int s = 0;
    MPI_Allreduce(&v, &s, 1, MPI_INT, MPI_SUM, c);
    return s;
}

/* The aborting child's last step: its connections close, and it waits
 * (bounded) until a parent has ended on noticing that and been collected,
 * before its own end can be. */
static long abort_parents[2];
static void abort_after_parent(void) {
    for (int fd = 3; fd < 1024; fd++) close(fd);
    for (int i = 0; i < 20000; i++) {
        for (int p = 0; p < 2; p++)
            if (kill((pid_t)abort_parents[p], 0) != 0 && errno == ESRCH) return;
        usleep(1000);
    }
}

/* Set by the RDMA device when its peers are connected on demand. */
extern int qvmp_rdma_globals[];

/* Whether this process runs on the host named (its processor name is the
 * name the job's host list gives it). */
static int on_host(const char *host) {
    char name[MPI_MAX_PROCESSOR_NAME];
    int len = 0;
    MPI_Get_processor_name(name, &len);
    return strcmp(name, host) == 0;
}

/* Spawns n children of the "hosts" case onto host (NULL: no host key) from
 * root; each child says whether it runs on want (and, with hop, whether its
 * own child runs there). */
static void spawn_on(char *prog, const char *host, int root, int n, const char *want, const char *hop) {
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Info info = MPI_INFO_NULL;
    if (host) {
        MPI_Info_create(&info);
        MPI_Info_set(info, "host", (char *)host);
    }
    char *args[] = {"child", "hosts", (char *)want, (char *)hop, NULL};
    int err[4] = {-1, -1, -1, -1};
    MPI_Comm ic;
    int rc = MPI_Comm_spawn(prog, args, n, info, root, MPI_COMM_WORLD, &ic, err);
    if (info != MPI_INFO_NULL) MPI_Info_free(&info);
    CHECK(rc == MPI_SUCCESS, "spawn onto %s from rank %d: %d", host ? host : "(default)", root, rc);
    if (rc != MPI_SUCCESS) return;
    for (int c = 0; c < n; c++) CHECK(err[c] == 0, "errcode %d of child %d", err[c], c);
    if (rank == 0)
        for (int c = 0; c < n; c++) {
            int ok = 0;
            MPI_Recv(&ok, 1, MPI_INT, c, 3, ic, MPI_STATUS_IGNORE);
            CHECK(ok == 1, "child %d of a spawn onto %s: not on %s", c, host ? host : "(default)", want);
        }
    MPI_Comm_disconnect(&ic);
}

static int child(int argc, char **argv) {
    MPI_Comm parent;
    int rank, size, psize;
    MPI_Comm_get_parent(&parent);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    CHECK(parent != MPI_COMM_NULL, "no parent");
    if (parent == MPI_COMM_NULL) return 1;
    char name[MPI_MAX_OBJECT_NAME];
    int len = 0;
    MPI_Comm_get_name(parent, name, &len);
    CHECK(strcmp(name, "MPI_COMM_PARENT") == 0, "parent named '%s'", name);
    MPI_Comm_remote_size(parent, &psize);
    const char *mode = argv[2];
    if (!strcmp(mode, "spawn3")) {
        CHECK(size == 3, "child world of %d", size);
        CHECK(psize == 2, "parent of %d", psize);
        int n = 0;
        while (awkward[n]) n++;
        CHECK(argc == 3 + n, "argc %d, want %d", argc, 3 + n);
        for (int i = 0; i < n && 3 + i < argc; i++)
            CHECK(!strcmp(argv[3 + i], awkward[i]), "argv[%d] '%s', want '%s'", 3 + i, argv[3 + i],
                  awkward[i]);
        /* Both ways over the intercommunicator. */
        int v = -1;
        MPI_Recv(&v, 1, MPI_INT, 0, 7, parent, MPI_STATUS_IGNORE);
        CHECK(v == 100, "got %d from parent 0", v);
        v = 200 + rank;
        MPI_Send(&v, 1, MPI_INT, 1, 8, parent);
        /* The merged communicator: parents first. */
        MPI_Comm all;
        int arank, asize;
        MPI_Intercomm_merge(parent, 1, &all);
        MPI_Comm_rank(all, &arank);
        MPI_Comm_size(all, &asize);
        CHECK(asize == 5 && arank == 2 + rank, "merged rank %d of %d", arank, asize);
        CHECK(sum_over(all, arank) == 10, "merged sum");
        MPI_Comm_free(&all);
        /* A receive still pending when the disconnect begins. */
        MPI_Request req;
        int late = -1;
        MPI_Irecv(&late, 1, MPI_INT, 0, 9, parent, &req);
        MPI_Barrier(MPI_COMM_WORLD);
        MPI_Comm_disconnect(&parent);
        CHECK(parent == MPI_COMM_NULL, "disconnect left the handle");
        MPI_Wait(&req, MPI_STATUS_IGNORE);
        CHECK(late == 300 + rank, "late message %d", late);
    } else if (!strcmp(mode, "multiple")) {
        char cwd[4096] = "";
        int appnum = -1, flag = 0;
        int *ap = NULL;
        if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
        MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_APPNUM, &ap, &flag);
        if (flag) appnum = *ap;
        CHECK(size == 4, "child world of %d", size);
        /* Ranks 0 and 1 come from the first command, 2 from the second, 3
         * from the third, which names its own application number. */
        static const char *which[] = {"first", "first", "second", "third"};
        static const int want[] = {0, 0, 1, 7};
        if (rank < 2) CHECK(!strcmp(cwd, "/tmp"), "first command runs in %s", cwd);
        if (rank < 4) {
            CHECK(!strcmp(argv[3], which[rank]), "rank %d got %s", rank, argv[3]);
            CHECK(appnum == want[rank], "rank %d: appnum %d, want %d", rank, appnum, want[rank]);
        }
        MPI_Comm_disconnect(&parent);
    } else if (!strcmp(mode, "again")) {
        if (argc > 3 && !strcmp(argv[3], "grandchild")) {
            int v = 0;
            MPI_Recv(&v, 1, MPI_INT, 0, 1, parent, MPI_STATUS_IGNORE);
            CHECK(v == 42, "grandchild got %d", v);
        } else {
            MPI_Comm gc;
            char *args[] = {"child", "again", "grandchild", NULL};
            int err[1] = {-1};
            MPI_Comm_spawn(argv[0], args, 1, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &gc, err);
            CHECK(err[0] == 0, "grandchild errcode %d", err[0]);
            int v = 42;
            MPI_Send(&v, 1, MPI_INT, 0, 1, gc);
            MPI_Comm_disconnect(&gc);
            MPI_Send(&v, 1, MPI_INT, 0, 2, parent);
        }
        MPI_Comm_disconnect(&parent);
    } else if (!strcmp(mode, "two")) {
        if (argc > 3 && !strcmp(argv[3], "grandchild")) {
            int v = 50 + rank;
            MPI_Send(&v, 1, MPI_INT, 0, 1, parent);
        } else {
            /* Each round: wait for the parent's word, spawn a grandchild,
             * pass on what it says. */
            for (int round = 0; round < 2; round++) {
                int go = -1;
                MPI_Recv(&go, 1, MPI_INT, 0, 1, parent, MPI_STATUS_IGNORE);
                CHECK(go == round, "go %d in round %d", go, round);
                MPI_Comm gc;
                char *args[] = {"child", "two", "grandchild", NULL};
                int err[1] = {-1};
                int rc = MPI_Comm_spawn(argv[0], args, 1, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &gc, err);
                CHECK(rc == MPI_SUCCESS && err[0] == 0, "grandchild spawn %d, errcode %d", rc, err[0]);
                int v = -1;
                if (rc == MPI_SUCCESS) {
                    MPI_Recv(&v, 1, MPI_INT, 0, 1, gc, MPI_STATUS_IGNORE);
                    MPI_Comm_disconnect(&gc);
                }
                MPI_Send(&v, 1, MPI_INT, 0, 2, parent);
            }
        }
        MPI_Comm_disconnect(&parent);
    } else if (!strcmp(mode, "finalized")) {
        MPI_Barrier(parent);
    } else if (!strcmp(mode, "abort")) {
        if (rank == 1) {
            MPI_Recv(abort_parents, 2, MPI_LONG, 0, 5, parent, MPI_STATUS_IGNORE);
            atexit(abort_after_parent);
            MPI_Abort(MPI_COMM_WORLD, 7);
        }
        MPI_Barrier(parent); /* never completes: the run ends first */
    } else if (!strcmp(mode, "unfinalized")) {
        if (rank == 1 && argc > 3 && !strcmp(argv[3], "_exit")) _exit(0);
        if (rank == 1) exit(0);
        MPI_Barrier(parent); /* never completes: the run ends first */
    } else if (!strcmp(mode, "universe")) {
        MPI_Barrier(parent);
        MPI_Comm_disconnect(&parent);
    } else if (!strcmp(mode, "icreate")) {
        CHECK(size == 2 && psize == 1, "child world of %d, parent of %d", size, psize);
        MPI_Comm ic = MPI_COMM_NULL;
        int rc = MPI_Intercomm_create(MPI_COMM_WORLD, 0, parent, 0, 17, &ic);
        CHECK(rc == MPI_SUCCESS, "intercomm_create: %d", rc);
        if (rc == MPI_SUCCESS) {
            int rsize = 0, sum = -1, v = 10 + rank;
            MPI_Comm_remote_size(ic, &rsize);
            CHECK(rsize == 2, "remote size %d", rsize);
            /* Over an intercommunicator: the sum of the other group's values. */
            MPI_Allreduce(&v, &sum, 1, MPI_INT, MPI_SUM, ic);
            CHECK(sum == 0 + 1, "children's allreduce %d", sum);
            MPI_Comm_free(&ic);
        }
        MPI_Comm_disconnect(&parent);
    } else if (!strcmp(mode, "hosts")) {
        /* argv[3]: the host this child must run on; argv[4]: one for a
         * child of its own (rank 0 only). */
        char name[MPI_MAX_PROCESSOR_NAME];
        int nlen = 0;
        MPI_Get_processor_name(name, &nlen);
        printf("spawned on %s as rank %d of %d\n", name, rank, size);
        fflush(stdout);
        int ok = on_host(argv[3]);
        CHECK(ok, "child runs on %s, want %s", name, argv[3]);
        if (argc > 4 && rank == 0) {
            char *args[] = {"child", "hosts", argv[4], NULL};
            MPI_Info info;
            MPI_Info_create(&info);
            MPI_Info_set(info, "host", argv[4]);
            MPI_Comm gc;
            int rc = MPI_Comm_spawn(argv[0], args, 1, info, 0, MPI_COMM_SELF, &gc, MPI_ERRCODES_IGNORE);
            MPI_Info_free(&info);
            CHECK(rc == MPI_SUCCESS, "grandchild spawn onto %s: %d", argv[4], rc);
            int gok = 0;
            if (rc == MPI_SUCCESS) {
                MPI_Recv(&gok, 1, MPI_INT, 0, 3, gc, MPI_STATUS_IGNORE);
                MPI_Comm_disconnect(&gc);
            }
            CHECK(gok == 1, "grandchild not on %s", argv[4]);
            ok = ok && gok == 1;
        }
        MPI_Send(&ok, 1, MPI_INT, 0, 3, parent);
        MPI_Comm_disconnect(&parent);
    }
    MPI_Finalize();
    if (failures == 0 && rank == 0) printf("child world of %d: %s ok\n", size, mode);
    return failures ? 1 : 0;
}

static int expect_class(int rc, int cls, const char *what) {
    int c = -1;
    MPI_Error_class(rc, &c);
    CHECK(c == cls, "%s: class %d (code %d), want %d", what, c, rc, cls);
    return c == cls;
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    if (argc > 2 && !strcmp(argv[1], "child")) return child(argc, argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm parent;
    MPI_Comm_get_parent(&parent);
    CHECK(parent == MPI_COMM_NULL, "top-level job has a parent");
    const char *mode = argc > 1 ? argv[1] : "spawn3";
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm ic = MPI_COMM_NULL;
    if (!strcmp(mode, "spawn3")) {
        /* A double quote cannot travel: refused at the root, and every
         * member learns it. */
        char *bad[] = {"child", "spawn3", "say \"hi\"", NULL};
        int rc = MPI_Comm_spawn(argv[0], bad, 1, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        expect_class(rc, MPI_ERR_ARG, "quote in an argument");
        char *args[16] = {"child", "spawn3"};
        int n = 2;
        for (int i = 0; awkward[i]; i++) args[n++] = awkward[i];
        args[n] = NULL;
        int err[3] = {-1, -1, -1};
        rc = MPI_Comm_spawn(argv[0], args, 3, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic, err);
        CHECK(rc == MPI_SUCCESS, "spawn: %d", rc);
        if (rc != MPI_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 2);
        int rsize = 0, inter = 0;
        MPI_Comm_remote_size(ic, &rsize);
        MPI_Comm_test_inter(ic, &inter);
        CHECK(rsize == 3 && inter, "remote size %d", rsize);
        CHECK(err[0] == 0 && err[1] == 0 && err[2] == 0, "errcodes %d %d %d", err[0], err[1], err[2]);
        int v = 100;
        if (rank == 0)
            for (int c = 0; c < 3; c++) MPI_Send(&v, 1, MPI_INT, c, 7, ic);
        if (rank == 1)
            for (int c = 0; c < 3; c++) {
                MPI_Status st;
                MPI_Recv(&v, 1, MPI_INT, MPI_ANY_SOURCE, 8, ic, &st);
                CHECK(v == 200 + st.MPI_SOURCE, "got %d from child %d", v, st.MPI_SOURCE);
            }
        MPI_Comm all;
        int arank;
        MPI_Intercomm_merge(ic, 0, &all);
        MPI_Comm_rank(all, &arank);
        CHECK(arank == rank, "merged rank %d", arank);
        CHECK(sum_over(all, arank) == 10, "merged sum");
        MPI_Comm_free(&all);
        if (rank == 0)
            for (int c = 0; c < 3; c++) {
                v = 300 + c;
                MPI_Send(&v, 1, MPI_INT, c, 9, ic);
            }
        MPI_Comm_disconnect(&ic);
    } else if (!strcmp(mode, "multiple")) {
        char *cmds[3] = {argv[0], argv[0], argv[0]};
        char *a1[] = {"child", "multiple", "first", NULL}, *a2[] = {"child", "multiple", "second", NULL};
        char *a3[] = {"child", "multiple", "third", NULL};
        char **argvs[3] = {a1, a2, a3};
        int nps[3] = {2, 1, 1};
        MPI_Info infos[3];
        MPI_Info_create(&infos[0]);
        MPI_Info_set(infos[0], "wdir", "/tmp");
        infos[1] = MPI_INFO_NULL;
        MPI_Info_create(&infos[2]);
        MPI_Info_set(infos[2], "appnum", "7");
        int err[4] = {-1, -1, -1, -1};
        int rc = MPI_Comm_spawn_multiple(3, cmds, argvs, nps, infos, 0, MPI_COMM_WORLD, &ic, err);
        CHECK(rc == MPI_SUCCESS, "spawn_multiple: %d", rc);
        if (rc != MPI_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 2);
        MPI_Info_free(&infos[0]);
        MPI_Info_free(&infos[2]);
        int rsize = 0;
        MPI_Comm_remote_size(ic, &rsize);
        CHECK(rsize == 4, "remote size %d", rsize);
        MPI_Comm_disconnect(&ic);
    } else if (!strcmp(mode, "again")) {
        char *args[] = {"child", "again", NULL};
        int rc = MPI_Comm_spawn(argv[0], args, 1, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        CHECK(rc == MPI_SUCCESS, "spawn: %d", rc);
        if (rc != MPI_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 2);
        int v = 0;
        if (rank == 0) {
            MPI_Recv(&v, 1, MPI_INT, 0, 2, ic, MPI_STATUS_IGNORE);
            CHECK(v == 42, "child relayed %d", v);
        }
        MPI_Comm_disconnect(&ic);
    } else if (!strcmp(mode, "two")) {
        /* Two worlds of one child each; in the first round the first world
         * spawns while the second exists, then the second; in the second
         * round both spawn at once.  Every grandchild reports through its
         * parent. */
        MPI_Comm w[2];
        char *args[] = {"child", "two", NULL};
        for (int k = 0; k < 2; k++) {
            int rc = MPI_Comm_spawn(argv[0], args, 1, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &w[k],
                                    MPI_ERRCODES_IGNORE);
            CHECK(rc == MPI_SUCCESS, "spawn of world %d: %d", k, rc);
            if (rc != MPI_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 2);
        }
        int reports = 0;
        for (int k = 0; k < 2; k++) {
            int go = 0, v = -1;
            MPI_Send(&go, 1, MPI_INT, 0, 1, w[k]);
            MPI_Recv(&v, 1, MPI_INT, 0, 2, w[k], MPI_STATUS_IGNORE);
            CHECK(v == 50, "world %d, round 0: grandchild said %d", k, v);
            reports += v == 50;
        }
        for (int k = 0; k < 2; k++) {
            int go = 1;
            MPI_Send(&go, 1, MPI_INT, 0, 1, w[k]);
        }
        for (int k = 0; k < 2; k++) {
            int v = -1;
            MPI_Recv(&v, 1, MPI_INT, 0, 2, w[k], MPI_STATUS_IGNORE);
            CHECK(v == 50, "world %d, round 1: grandchild said %d", k, v);
            reports += v == 50;
        }
        CHECK(reports == 4, "%d grandchildren reported", reports);
        for (int k = 0; k < 2; k++) MPI_Comm_disconnect(&w[k]);
    } else if (!strcmp(mode, "missing")) {
        int rc = MPI_Comm_spawn("/nonexistent/program", MPI_ARGV_NULL, 2, MPI_INFO_NULL, 0, MPI_COMM_WORLD,
                                &ic, MPI_ERRCODES_IGNORE);
        expect_class(rc, MPI_ERR_SPAWN, "missing program");
        rc = MPI_Comm_spawn(argv[0], MPI_ARGV_NULL, 0, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic,
                            MPI_ERRCODES_IGNORE);
        expect_class(rc, MPI_ERR_ARG, "zero processes");
        rc = MPI_Comm_spawn(argv[0], MPI_ARGV_NULL, 100000, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic,
                            MPI_ERRCODES_IGNORE);
        expect_class(rc, MPI_ERR_SPAWN, "too many processes");
        CHECK(ic == MPI_COMM_NULL, "a failed spawn gave a communicator");
    } else if (!strcmp(mode, "nodyn")) {
        int rc = MPI_Comm_spawn(argv[0], MPI_ARGV_NULL, 1, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic,
                                MPI_ERRCODES_IGNORE);
        expect_class(rc, MPI_ERR_OTHER, "dynamic processes off");
    } else if (!strcmp(mode, "script") && argc > 2) {
        /* argv[2]: a script without a "#!" line that runs its arguments;
         * it starts this program as a child, as a shell would run it. */
        char *args[] = {argv[0], "child", "finalized", NULL};
        int rc = MPI_Comm_spawn(argv[2], args, 2, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        CHECK(rc == MPI_SUCCESS, "spawn of a script: %d", rc);
        if (rc != MPI_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 2);
        MPI_Barrier(ic);
    } else if (!strcmp(mode, "finalized")) {
        char *args[] = {"child", "finalized", NULL};
        int rc = MPI_Comm_spawn(argv[0], args, 1, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        CHECK(rc == MPI_SUCCESS, "spawn: %d", rc);
        MPI_Barrier(ic);
        for (int i = 0; i < 100 && size > 1; i++) {
            int v = rank, w = -1;
            MPI_Sendrecv(&v, 1, MPI_INT, (rank + 1) % size, 0, &w, 1, MPI_INT, MPI_ANY_SOURCE, 0,
                         MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            CHECK(w == (rank + size - 1) % size, "wildcard got %d", w);
            usleep(2000);
        }
    } else if (!strcmp(mode, "abort")) {
        char *args[] = {"child", "abort", NULL};
        MPI_Info info = MPI_INFO_NULL;
        if (argc > 2) {
            MPI_Info_create(&info);
            MPI_Info_set(info, "host", argv[2]);
        }
        int rc = MPI_Comm_spawn(argv[0], args, 2, info, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        CHECK(rc == MPI_SUCCESS, "spawn: %d", rc);
        /* The parents' pids (two of them) for the aborting child. */
        CHECK(size == 2, "abort runs with 2 parents, not %d", size);
        long me = (long)getpid(), pids[2] = {0, 0};
        if (size == 2) MPI_Gather(&me, 1, MPI_LONG, pids, 1, MPI_LONG, 0, MPI_COMM_WORLD);
        if (rank == 0) MPI_Send(pids, 2, MPI_LONG, 1, 5, ic);
        MPI_Barrier(ic);
    } else if (!strcmp(mode, "unfinalized")) {
        char *args[] = {"child", "unfinalized", argc > 2 && !strcmp(argv[2], "_exit") ? "_exit" : NULL, NULL};
        int rc = MPI_Comm_spawn(argv[0], args, 2, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        CHECK(rc == MPI_SUCCESS, "spawn: %d", rc);
        MPI_Barrier(ic);
    } else if (!strcmp(mode, "ondemand")) {
        qvmp_rdma_globals[0] = 1;
        char *args[] = {"child", "universe", NULL};
        int rc = MPI_Comm_spawn(argv[0], args, 1, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        expect_class(rc, MPI_ERR_UNSUPPORTED_OPERATION, "spawn with on-demand connections");
        CHECK(ic == MPI_COMM_NULL, "a refused spawn gave a communicator");
        char *cmds[1] = {argv[0]};
        char **argvs[1] = {args};
        int nps[1] = {1};
        MPI_Info infos[1] = {MPI_INFO_NULL};
        rc = MPI_Comm_spawn_multiple(1, cmds, argvs, nps, infos, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        qvmp_rdma_globals[0] = 0;
        CHECK(rc == MPI_SUCCESS, "spawn_multiple with on-demand connections: %d", rc);
        if (rc != MPI_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 2);
        MPI_Barrier(ic);
        MPI_Comm_disconnect(&ic);
    } else if (!strcmp(mode, "window") && argc > 2) {
        char *args[] = {"child", "universe", NULL};
        MPI_Info info;
        MPI_Info_create(&info);
        MPI_Info_set(info, "host", argv[2]);
        int rc = MPI_Comm_spawn(argv[0], args, 1, info, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        MPI_Info_free(&info);
        CHECK(rc == MPI_SUCCESS, "spawn: %d", rc);
        if (rc != MPI_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 2);
        enum { ROUNDS = 20 };
        int *mem = NULL;
        MPI_Win win;
        MPI_Alloc_mem(4 * sizeof(int), MPI_INFO_NULL, &mem);
        *mem = 0;
        MPI_Win_create(mem, 4 * sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &win);
        MPI_Barrier(MPI_COMM_WORLD);
        const int t = size - 1;
        for (int k = 0; k < ROUNDS; k++) {
            int v = -1;
            MPI_Win_lock(MPI_LOCK_EXCLUSIVE, t, 0, win);
            MPI_Get(&v, 1, MPI_INT, t, 0, 1, MPI_INT, win);
            v++;
            MPI_Put(&v, 1, MPI_INT, t, 0, 1, MPI_INT, win);
            MPI_Win_unlock(t, win);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        if (rank == t) CHECK(*mem == ROUNDS * size, "counter %d, want %d", *mem, ROUNDS * size);
        MPI_Win_free(&win);
        MPI_Free_mem(mem);
        MPI_Barrier(ic);
        MPI_Comm_disconnect(&ic);
    } else if (!strcmp(mode, "icreate")) {
        CHECK(size == 2, "icreate runs with 2 parents, not %d", size);
        MPI_Comm spawned = MPI_COMM_NULL;
        if (rank == 0) {
            char *args[] = {"child", "icreate", NULL};
            int err[2] = {-1, -1};
            int rc = MPI_Comm_spawn(argv[0], args, 2, MPI_INFO_NULL, 0, MPI_COMM_SELF, &spawned, err);
            CHECK(rc == MPI_SUCCESS && err[0] == 0 && err[1] == 0, "spawn: %d, errcodes %d %d", rc, err[0],
                  err[1]);
            if (rc != MPI_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 2);
        }
        int rc = MPI_Intercomm_create(MPI_COMM_WORLD, 0, spawned, 0, 17, &ic);
        CHECK(rc == MPI_SUCCESS, "intercomm_create: %d", rc);
        if (rc == MPI_SUCCESS) {
            int rsize = 0, inter = 0, sum = -1;
            MPI_Comm_remote_size(ic, &rsize);
            MPI_Comm_test_inter(ic, &inter);
            CHECK(rsize == 2 && inter, "remote size %d", rsize);
            MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, ic);
            CHECK(sum == 10 + 11, "parents' allreduce %d", sum);
            MPI_Comm_free(&ic);
        }
        if (spawned != MPI_COMM_NULL) MPI_Comm_disconnect(&spawned);
    } else if (!strcmp(mode, "hosts") && argc > 3) {
        const char *h1 = argv[2], *h2 = argv[3];
        CHECK(size == 2 && on_host(rank == 0 ? h1 : h2), "parent rank %d of %d not on its host", rank, size);
        /* From the first host onto the second; a grandchild from there back. */
        spawn_on(argv[0], h2, 0, 2, h2, h1);
        /* No host key: the requester's host, here the second. */
        spawn_on(argv[0], NULL, 1, 1, h2, NULL);
        /* The requester's host by its name in the host list. */
        spawn_on(argv[0], h1, 0, 1, h1, NULL);
        /* A host that is not the job's, and one world on two hosts. */
        MPI_Info info;
        MPI_Info_create(&info);
        MPI_Info_set(info, "host", "nosuchhost");
        char *args[] = {"child", "hosts", (char *)h1, NULL};
        int rc = MPI_Comm_spawn(argv[0], args, 1, info, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        expect_class(rc, MPI_ERR_SPAWN, "unknown host");
        MPI_Info infos[2];
        MPI_Info_create(&infos[0]);
        MPI_Info_set(infos[0], "host", (char *)h1);
        MPI_Info_create(&infos[1]);
        MPI_Info_set(infos[1], "host", (char *)h2);
        char *cmds[2] = {argv[0], argv[0]};
        char **argvs[2] = {args, args};
        int nps[2] = {1, 1};
        rc = MPI_Comm_spawn_multiple(2, cmds, argvs, nps, infos, 1, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        expect_class(rc, MPI_ERR_SPAWN, "one world on two hosts");
        MPI_Info_free(&info);
        MPI_Info_free(&infos[0]);
        MPI_Info_free(&infos[1]);
    } else if (!strcmp(mode, "universe")) {
        int *up = NULL, flag = 0;
        MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_UNIVERSE_SIZE, &up, &flag);
        CHECK(flag && *up >= size, "universe size %d", flag ? *up : -1);
        int n = flag ? *up - size : 0;
        if (n < 1) n = 1;
        if (n > 4) n = 4; /* keep CI's machines unloaded */
        char *args[] = {"child", "universe", NULL};
        int rc = MPI_Comm_spawn(argv[0], args, n, MPI_INFO_NULL, 0, MPI_COMM_WORLD, &ic, MPI_ERRCODES_IGNORE);
        CHECK(rc == MPI_SUCCESS, "spawn of %d: %d", n, rc);
        if (rc != MPI_SUCCESS) MPI_Abort(MPI_COMM_WORLD, 2);
        MPI_Barrier(ic);
        MPI_Comm_disconnect(&ic);
    }
    MPI_Finalize();
    if (failures == 0 && rank == 0) printf("parent %s ok\n", mode);
    return failures ? 1 : 0;
}
