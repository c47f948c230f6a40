/* Freed and forged handles of every kind that names a record: operators,
 * communicators, groups, windows, infos, error handlers and keyvals.  Each use must
 * fail with the kind's class under MPI_ERRORS_RETURN (the handle's record is
 * never read, which AddressSanitizer checks in its build), whatever the
 * checking setting; Fortran handles of freed objects are refused too.  The
 * job then still reduces, sends and finalizes, which must not hang. */
#include "p2p_util.h"

static void add_fn(void *in, void *inout, int *len, MPI_Datatype *type) {
    (void)type;
    for (int i = 0; i < *len; i++) ((int *)inout)[i] += ((int *)in)[i];
}

static void eh_fn(MPI_Comm *comm, int *code, ...) {
    (void)comm;
    (void)code;
}

/* The handles that name no live record, beside the freed one: a pointer to
 * a stack buffer of junk and a pointer to memory given back to malloc. */
#define NFORGED 2
static void *forged[NFORGED];


static void bad_ops(void) {
    MPI_Op op, stale;
    int in = 1, out = 0, commute = 0;
    OK(MPI_Op_create(add_fn, 1, &op));
    stale = op;
    OK(MPI_Op_free(&op));
    CHECK(op == MPI_OP_NULL);
    MPI_Op handles[] = {stale, (MPI_Op)forged[0], (MPI_Op)forged[1]};
    for (int i = 0; i < 3; i++) {
        fprintf(stderr, "case: operator %d\n", i);
        EXPECT_CLASS(MPI_Allreduce(&in, &out, 1, MPI_INT, handles[i], MPI_COMM_WORLD), MPI_ERR_OP);
        EXPECT_CLASS(MPI_Reduce(&in, &out, 1, MPI_INT, handles[i], 0, MPI_COMM_WORLD), MPI_ERR_OP);
        EXPECT_CLASS(MPI_Scan(&in, &out, 1, MPI_INT, handles[i], MPI_COMM_WORLD), MPI_ERR_OP);
        EXPECT_CLASS(MPI_Op_commutative(handles[i], &commute), MPI_ERR_OP);
        MPI_Op h = handles[i];
        EXPECT_CLASS(MPI_Op_free(&h), MPI_ERR_OP);
    }
    /* The predefined operators stay live. */
    OK(MPI_Allreduce(&in, &out, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    int size;
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    CHECK(out == size);
}

static void bad_comms(void) {
    MPI_Comm dup, stale, out = MPI_COMM_NULL;
    int v = 0, n = -1, res = 0;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &dup));
    stale = dup;
    OK(MPI_Comm_free(&dup));
    CHECK(dup == MPI_COMM_NULL);
    MPI_Comm handles[] = {stale, (MPI_Comm)forged[0], (MPI_Comm)forged[1]};
    for (int i = 0; i < 3; i++) {
        fprintf(stderr, "case: communicator %d\n", i);
        EXPECT_CLASS(MPI_Send(&v, 1, MPI_INT, 0, 0, handles[i]), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Recv(&v, 1, MPI_INT, 0, 0, handles[i], MPI_STATUS_IGNORE), MPI_ERR_COMM);
        MPI_Request r = MPI_REQUEST_NULL;
        EXPECT_CLASS(MPI_Isend(&v, 1, MPI_INT, 0, 0, handles[i], &r), MPI_ERR_COMM);
        CHECK(r == MPI_REQUEST_NULL);
        EXPECT_CLASS(MPI_Iprobe(0, 0, handles[i], &res, MPI_STATUS_IGNORE), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Barrier(handles[i]), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Bcast(&v, 1, MPI_INT, 0, handles[i]), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Allreduce(&v, &n, 1, MPI_INT, MPI_SUM, handles[i]), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Comm_size(handles[i], &n), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Comm_rank(handles[i], &n), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Comm_compare(MPI_COMM_WORLD, handles[i], &res), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Comm_dup(handles[i], &out), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Comm_split(handles[i], 0, 0, &out), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Comm_set_errhandler(handles[i], MPI_ERRORS_RETURN), MPI_ERR_COMM);
        EXPECT_CLASS(MPI_Comm_set_attr(handles[i], MPI_TAG_UB, &v), MPI_ERR_COMM);
        MPI_Comm h = handles[i];
        EXPECT_CLASS(MPI_Comm_free(&h), MPI_ERR_COMM);
    }
    CHECK(out == MPI_COMM_NULL);
}

/* Group handles that name no live group: a freed group, the stack and freed
 * heap junk, a live heap buffer of junk bytes, a pointer into the middle of
 * that live mapping, and a live record of another kind.  The freed group is
 * made afresh just before each use, so that no later record has taken its
 * memory. */
#define NGROUPS 6
static unsigned char *group_junk;
static MPI_Group bad_group_handles[NGROUPS];

static void make_bad_groups(void) {
    MPI_Group world, sub;
    OK(MPI_Comm_group(MPI_COMM_WORLD, &world));
    OK(MPI_Group_incl(world, 1, &p2p_rank, &sub));
    MPI_Group freed = sub;
    OK(MPI_Group_free(&sub));
    OK(MPI_Group_free(&world));
    CHECK(sub == MPI_GROUP_NULL);
    if (!group_junk) {
        group_junk = malloc(4096);
        CHECK(group_junk != NULL);
        /* size and rank words far out of range wherever they are read from */
        for (int i = 0; i < 4096; i++) group_junk[i] = (unsigned char)(0x7f ^ (i * 13));
    }
    MPI_Group h[NGROUPS] = {freed, (MPI_Group)forged[0], (MPI_Group)forged[1], (MPI_Group)group_junk,
                            (MPI_Group)(group_junk + 1000 + 3), (MPI_Group)MPI_COMM_WORLD};
    memcpy(bad_group_handles, h, sizeof h);
}

static void bad_groups(void) {
    int n = -1, res = 0, r0 = 0, out_rank = -1;
    int range[1][3] = {{0, 0, 1}};
    MPI_Group world, out = MPI_GROUP_NULL;
    MPI_Comm comm = MPI_COMM_NULL;
    OK(MPI_Comm_group(MPI_COMM_WORLD, &world));
    make_bad_groups();
    for (int i = 0; i < NGROUPS; i++) {
        MPI_Group g = bad_group_handles[i];
        fprintf(stderr, "case: group %d\n", i);
        EXPECT_CLASS(MPI_Comm_create(MPI_COMM_WORLD, g, &comm), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_size(g, &n), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_rank(g, &n), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_compare(world, g, &res), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_translate_ranks(g, 1, &r0, world, &out_rank), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_union(g, world, &out), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_incl(g, 1, &r0, &out), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Group_range_excl(g, 1, range, &out), MPI_ERR_GROUP);
        MPI_Group h = g;
        EXPECT_CLASS(MPI_Group_free(&h), MPI_ERR_GROUP);
    }
    CHECK(comm == MPI_COMM_NULL && out == MPI_GROUP_NULL);
    /* A real subgroup still makes its communicator. */
    OK(MPI_Comm_create(MPI_COMM_WORLD, world, &comm));
    OK(MPI_Comm_size(comm, &n));
    CHECK(n == 2);
    OK(MPI_Comm_free(&comm));
    OK(MPI_Group_free(&world));
}

static void bad_wins(void) {
    int *mem = NULL, v = 1;
    MPI_Win win, stale;
    MPI_Group g;
    OK(MPI_Alloc_mem(4 * sizeof(int), MPI_INFO_NULL, &mem));
    OK(MPI_Win_create(mem, 4 * sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &win));
    stale = win;
    OK(MPI_Win_free(&win));
    CHECK(win == MPI_WIN_NULL);
    MPI_Win handles[] = {stale, (MPI_Win)forged[0], (MPI_Win)forged[1]};
    for (int i = 0; i < 3; i++) {
        fprintf(stderr, "case: window %d\n", i);
        EXPECT_CLASS(MPI_Win_fence(0, handles[i]), MPI_ERR_WIN);
        EXPECT_CLASS(MPI_Put(&v, 1, MPI_INT, 0, 0, 1, MPI_INT, handles[i]), MPI_ERR_WIN);
        EXPECT_CLASS(MPI_Accumulate(&v, 1, MPI_INT, 0, 0, 1, MPI_INT, MPI_SUM, handles[i]),
                     MPI_ERR_WIN);
        EXPECT_CLASS(MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, handles[i]), MPI_ERR_WIN);
        EXPECT_CLASS(MPI_Win_get_group(handles[i], &g), MPI_ERR_WIN);
        EXPECT_CLASS(MPI_Win_set_errhandler(handles[i], MPI_ERRORS_RETURN), MPI_ERR_WIN);
        MPI_Win h = handles[i];
        EXPECT_CLASS(MPI_Win_free(&h), MPI_ERR_WIN);
    }
    /* A live window with group handles that name no live group. */
    OK(MPI_Win_create(mem, 4 * sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &win));
    OK(MPI_Win_set_errhandler(win, MPI_ERRORS_RETURN));
    make_bad_groups();
    for (int i = 0; i < NGROUPS; i++) {
        fprintf(stderr, "case: window group %d\n", i);
        EXPECT_CLASS(MPI_Win_post(bad_group_handles[i], 0, win), MPI_ERR_GROUP);
        EXPECT_CLASS(MPI_Win_start(bad_group_handles[i], 0, win), MPI_ERR_GROUP);
    }
    OK(MPI_Win_free(&win));
    OK(MPI_Free_mem(mem));
}

static void bad_infos(void) {
    MPI_Info info, stale, dup;
    int n = 0, flag = 0;
    char value[8];
    OK(MPI_Info_create(&info));
    OK(MPI_Info_set(info, "key", "value"));
    stale = info;
    OK(MPI_Info_free(&info));
    CHECK(info == MPI_INFO_NULL);
    MPI_Info handles[] = {stale, (MPI_Info)forged[0], (MPI_Info)forged[1]};
    for (int i = 0; i < 3; i++) {
        fprintf(stderr, "case: info %d\n", i);
        EXPECT_CLASS(MPI_Info_set(handles[i], "key", "other"), MPI_ERR_INFO);
        EXPECT_CLASS(MPI_Info_get(handles[i], "key", 7, value, &flag), MPI_ERR_INFO);
        EXPECT_CLASS(MPI_Info_get_nkeys(handles[i], &n), MPI_ERR_INFO);
        EXPECT_CLASS(MPI_Info_dup(handles[i], &dup), MPI_ERR_INFO);
        MPI_Info h = handles[i];
        EXPECT_CLASS(MPI_Info_free(&h), MPI_ERR_INFO);
    }
}

static void bad_errhandlers(void) {
    MPI_Errhandler eh, stale;
    OK(MPI_Comm_create_errhandler(eh_fn, &eh));
    stale = eh;
    OK(MPI_Errhandler_free(&eh));
    CHECK(eh == MPI_ERRHANDLER_NULL);
    MPI_Errhandler handles[] = {stale, (MPI_Errhandler)forged[0], (MPI_Errhandler)forged[1]};
    for (int i = 0; i < 3; i++) {
        fprintf(stderr, "case: error handler %d\n", i);
        EXPECT_CLASS(MPI_Comm_set_errhandler(MPI_COMM_SELF, handles[i]), MPI_ERR_ARG);
        MPI_Errhandler h = handles[i];
        EXPECT_CLASS(MPI_Errhandler_free(&h), MPI_ERR_ARG);
    }
    /* The handler in force is still the one set at the start. */
    MPI_Errhandler cur;
    OK(MPI_Comm_get_errhandler(MPI_COMM_SELF, &cur));
    CHECK(cur == MPI_ERRORS_RETURN);
}

static int deletes = 0;
static int count_delete(MPI_Comm comm, int key, void *value, void *extra) {
    (void)comm, (void)key, (void)value, (void)extra;
    deletes++;
    return MPI_SUCCESS;
}

static void bad_keyvals(void) {
    int held, unheld, v = 0, flag = 0;
    void *got = NULL;
    MPI_Comm dup;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &dup));
    /* One keyval freed while an attribute still holds it, one freed bare. */
    OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, count_delete, &held, NULL));
    OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, MPI_COMM_NULL_DELETE_FN, &unheld, NULL));
    OK(MPI_Comm_set_attr(dup, held, &v));
    int stale[2] = {held, unheld}, unheld_stale = unheld;
    OK(MPI_Comm_free_keyval(&held));
    OK(MPI_Comm_free_keyval(&unheld));
    CHECK(held == MPI_KEYVAL_INVALID && unheld == MPI_KEYVAL_INVALID);
    /* A second free would drop the reference the attribute holds. */
    for (int i = 0; i < 2; i++) {
        fprintf(stderr, "case: keyval %d\n", i);
        int k = stale[i];
        EXPECT_CLASS(MPI_Comm_free_keyval(&k), MPI_ERR_KEYVAL);
    }
    /* The bare one names nothing any more. */
    EXPECT_CLASS(MPI_Comm_get_attr(dup, unheld_stale, &got, &flag), MPI_ERR_KEYVAL);
    EXPECT_CLASS(MPI_Comm_set_attr(dup, unheld_stale, &v), MPI_ERR_KEYVAL);
    EXPECT_CLASS(MPI_Comm_delete_attr(dup, unheld_stale), MPI_ERR_KEYVAL);
    /* The held attribute is still deleted with its communicator. */
    OK(MPI_Comm_free(&dup));
    CHECK(deletes == 1);
}

/* Fortran handles of freed objects convert to no live handle. */
static void bad_fortran(void) {
    MPI_Comm dup;
    MPI_Op op;
    MPI_Info info;
    int n = 0, commute = 0;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &dup));
    OK(MPI_Op_create(add_fn, 1, &op));
    OK(MPI_Info_create(&info));
    MPI_Fint fcomm = MPI_Comm_c2f(dup), fop = MPI_Op_c2f(op), finfo = MPI_Info_c2f(info);
    OK(MPI_Comm_free(&dup));
    OK(MPI_Op_free(&op));
    OK(MPI_Info_free(&info));
    fprintf(stderr, "case: Fortran handles\n");
    EXPECT_CLASS(MPI_Comm_size(MPI_Comm_f2c(fcomm), &n), MPI_ERR_COMM);
    EXPECT_CLASS(MPI_Op_commutative(MPI_Op_f2c(fop), &commute), MPI_ERR_OP);
    EXPECT_CLASS(MPI_Info_get_nkeys(MPI_Info_f2c(finfo), &n), MPI_ERR_INFO);
}

int main(int argc, char **argv) {
    int size;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &p2p_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    CHECK(size == 2);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    OK(MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN));

    long junk[16];
    memset(junk, 0x5a, sizeof junk);
    forged[0] = junk;
    forged[1] = malloc(256);
    CHECK(forged[1] != NULL);
    memset(forged[1], 0xa5, 256);
    free(forged[1]);

    bad_ops();
    bad_comms();
    bad_groups();
    /* Windows need the one-sided service, which TCP-only jobs lack. */
    if (!(argc > 1 && strcmp(argv[1], "nowin") == 0)) bad_wins();
    bad_infos();
    bad_errhandlers();
    bad_keyvals();
    bad_fortran();

    /* Nothing that failed disturbed the job. */
    int v = p2p_rank + 1, sum = 0;
    OK(MPI_Allreduce(&v, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    CHECK(sum == 3);
    if (p2p_rank == 0) {
        v = 42;
        OK(MPI_Send(&v, 1, MPI_INT, 1, 99, MPI_COMM_WORLD));
    } else {
        OK(MPI_Recv(&v, 1, MPI_INT, 0, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        CHECK(v == 42);
    }
    free(group_junk);
    OK(MPI_Finalize());
    if (p2p_rank == 0) printf("freed handles: ok\n");
    return 0;
}
