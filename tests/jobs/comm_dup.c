/* MPI_Comm_dup and MPI_Comm_free: attributes copied and deleted through
 * their callbacks, messages of a communicator and its duplicate kept apart,
 * hundreds of communicators made and freed in a shuffled order, and the
 * refusals (a predefined communicator cannot be freed).  A copy or delete
 * callback that fails makes the routine fail with the callback's own code
 * (one MPI_Error_class takes), for communicators and datatypes. */
#include "p2p_util.h"

static int copies, deletes;

static int copy_fn(MPI_Comm comm, int key, void *extra, void *in, void *out, int *flag) {
    (void)comm;
    (void)key;
    (void)extra;
    copies++;
    *(void **)out = in;
    *flag = 1;
    return MPI_SUCCESS;
}

static int delete_fn(MPI_Comm comm, int key, void *value, void *extra) {
    (void)comm;
    (void)key;
    (void)value;
    (void)extra;
    deletes++;
    return MPI_SUCCESS;
}

static void attributes(void) {
    int kv_copy, kv_nocopy, flag = 0;
    void *val = NULL;
    MPI_Comm a = MPI_COMM_NULL, b = MPI_COMM_NULL;
    OK(MPI_Comm_create_keyval(copy_fn, delete_fn, &kv_copy, NULL));
    OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, delete_fn, &kv_nocopy, NULL));
    OK(MPI_Comm_set_attr(MPI_COMM_WORLD, kv_copy, (void *)42));
    OK(MPI_Comm_set_attr(MPI_COMM_WORLD, kv_nocopy, (void *)7));
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &a));
    CHECK(copies == 1);
    OK(MPI_Comm_get_attr(a, kv_copy, &val, &flag));
    CHECK(flag == 1 && val == (void *)42);
    OK(MPI_Comm_get_attr(a, kv_nocopy, &val, &flag));
    CHECK(flag == 0);
    /* the predefined attributes are there too */
    OK(MPI_Comm_get_attr(a, MPI_TAG_UB, &val, &flag));
    CHECK(flag == 1 && *(int *)val >= 32767);
    int cmp = -1;
    OK(MPI_Comm_compare(MPI_COMM_WORLD, a, &cmp));
    CHECK(cmp == MPI_CONGRUENT);
    OK(MPI_Comm_dup(a, &b));
    CHECK(copies == 2);
    OK(MPI_Comm_free(&a));
    CHECK(a == MPI_COMM_NULL && deletes == 1);
    OK(MPI_Comm_free(&b));
    CHECK(deletes == 2);
    OK(MPI_Comm_delete_attr(MPI_COMM_WORLD, kv_copy));
    OK(MPI_Comm_delete_attr(MPI_COMM_WORLD, kv_nocopy));
    CHECK(deletes == 4);
    OK(MPI_Comm_free_keyval(&kv_copy));
    OK(MPI_Comm_free_keyval(&kv_nocopy));
}

/* Equal tags on a communicator and its duplicate never mix, whichever is
 * received first, wildcards included. */
static void separate(int rank, int size) {
    MPI_Comm d;
    MPI_Status st;
    OK(MPI_Comm_dup(MPI_COMM_WORLD, &d));
    if (size >= 2 && rank < 2) {
        if (rank == 0) {
            for (int i = 0; i < 3; i++) {
                int v = 100 + i, w = 200 + i;
                OK(MPI_Send(&v, 1, MPI_INT, 1, 5, d));
                OK(MPI_Send(&w, 1, MPI_INT, 1, 5, MPI_COMM_WORLD));
            }
        } else {
            int got;
            for (int i = 0; i < 3; i++) {
                OK(MPI_Recv(&got, 1, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &st));
                CHECK(got == 200 + i && st.MPI_TAG == 5 && st.MPI_SOURCE == 0);
            }
            for (int i = 0; i < 3; i++) {
                OK(MPI_Recv(&got, 1, MPI_INT, 0, 5, d, &st));
                CHECK(got == 100 + i);
            }
        }
    }
    p2p_ring(d, 9, 17);
    OK(MPI_Comm_free(&d));
}

/* Hundreds of communicators (by default) made and freed interleaved, in an order that a
 * generator shared by all ranks shuffles; each new one carries traffic. */
static void churn(int rounds) {
    enum { SLOTS = 24 };
    MPI_Comm live[SLOTS];
    unsigned seed = 12345;
    for (int i = 0; i < SLOTS; i++) live[i] = MPI_COMM_NULL;
    for (int round = 0; round < rounds; round++) {
        seed = seed * 1103515245u + 12345u;
        int slot = (int)((seed >> 8) % SLOTS);
        if (live[slot] != MPI_COMM_NULL) {
            OK(MPI_Comm_free(&live[slot]));
            CHECK(live[slot] == MPI_COMM_NULL);
        }
        int from = (int)((seed >> 20) % SLOTS);
        MPI_Comm parent = live[from] != MPI_COMM_NULL ? live[from] : MPI_COMM_WORLD;
        OK(MPI_Comm_dup(parent, &live[slot]));
        p2p_ring(live[slot], 3, round);
    }
    /* every live communicator still delivers its own messages */
    for (int i = 0; i < SLOTS; i++)
        if (live[i] != MPI_COMM_NULL) p2p_ring(live[i], 3, 1000 + i);
    for (int i = SLOTS - 1; i >= 0; i--)
        if (live[i] != MPI_COMM_NULL) OK(MPI_Comm_free(&live[i]));
}

/* The code the failing callbacks return, and whether the delete ones fail. */
static int fail_code, deletes_fail;

static int comm_copy_fail(MPI_Comm comm, int key, void *extra, void *in, void *out, int *flag) {
    (void)comm, (void)key, (void)extra, (void)in, (void)out;
    *flag = 0;
    return fail_code;
}
static int comm_delete_fail(MPI_Comm comm, int key, void *value, void *extra) {
    (void)comm, (void)key, (void)value, (void)extra;
    return deletes_fail ? fail_code : MPI_SUCCESS;
}
static int type_copy_fail(MPI_Datatype t, int key, void *extra, void *in, void *out, int *flag) {
    (void)t, (void)key, (void)extra, (void)in, (void)out;
    *flag = 0;
    return fail_code;
}
static int type_delete_fail(MPI_Datatype t, int key, void *value, void *extra) {
    (void)t, (void)key, (void)value, (void)extra;
    return deletes_fail ? fail_code : MPI_SUCCESS;
}

/* A failed call's code: the callback's own code when the program made it,
 * else one of the expected class; never a code MPI_Error_class refuses. */
static void expect_code(int rc, int code, int cls, int line) {
    int got = -1;
    int erc = MPI_Error_class(rc, &got);
    if (rc == MPI_SUCCESS || erc != MPI_SUCCESS || got != cls || ((code & 0x40000000) && rc != code)) {
        fprintf(stderr, "rank %d: line %d: code 0x%x (class %d, query %d), expected 0x%x class %d\n",
                p2p_rank, line, rc, got, erc, code, cls);
        exit(1);
    }
}
#define EXPECT_CODE(call, code, cls) expect_code((call), (code), (cls), __LINE__)

static void failing_callbacks(void) {
    int user_class, user_code;
    OK(MPI_Add_error_class(&user_class));
    OK(MPI_Add_error_code(user_class, &user_code));
    /* a user class, a user code, a library class, and a value that is no
     * error code (its class would read as success) */
    const struct {
        int code, cls;
    } rows[] = {{user_class, user_class}, {user_code, user_class}, {MPI_ERR_ARG, MPI_ERR_ARG},
                {1 << 20, MPI_ERR_OTHER}};
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        int code = rows[i].code, cls = rows[i].cls, kc, kd;
        fail_code = code;
        /* communicators: a failed copy, then a failed delete on free */
        MPI_Comm d = MPI_COMM_NULL;
        OK(MPI_Comm_create_keyval(comm_copy_fail, MPI_COMM_NULL_DELETE_FN, &kc, NULL));
        OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, comm_delete_fail, &kd, NULL));
        OK(MPI_Comm_set_attr(MPI_COMM_WORLD, kc, (void *)1));
        EXPECT_CODE(MPI_Comm_dup(MPI_COMM_WORLD, &d), code, cls);
        OK(MPI_Comm_delete_attr(MPI_COMM_WORLD, kc));
        OK(MPI_Comm_dup(MPI_COMM_WORLD, &d));
        OK(MPI_Comm_set_attr(d, kd, (void *)2));
        deletes_fail = 1;
        EXPECT_CODE(MPI_Comm_delete_attr(d, kd), code, cls);
        EXPECT_CODE(MPI_Comm_free(&d), code, cls);
        CHECK(d != MPI_COMM_NULL);
        p2p_ring(d, 11, (int)i);
        deletes_fail = 0;
        OK(MPI_Comm_free(&d));
        OK(MPI_Comm_free_keyval(&kc));
        OK(MPI_Comm_free_keyval(&kd));

        /* datatypes: the same, and a failed free leaves the type whole */
        MPI_Datatype t, t2 = MPI_DATATYPE_NULL;
        OK(MPI_Type_contiguous(2, MPI_INT, &t));
        OK(MPI_Type_commit(&t));
        OK(MPI_Type_create_keyval(type_copy_fail, type_delete_fail, &kc, NULL));
        OK(MPI_Type_set_attr(t, kc, (void *)3));
        EXPECT_CODE(MPI_Type_dup(t, &t2), code, cls);
        CHECK(t2 == MPI_DATATYPE_NULL);
        deletes_fail = 1;
        EXPECT_CODE(MPI_Type_free(&t), code, cls);
        CHECK(t != MPI_DATATYPE_NULL);
        int pair[2] = {5, 6}, got[2] = {0, 0};
        OK(MPI_Sendrecv(pair, 1, t, 0, 12, got, 2, MPI_INT, 0, 12, MPI_COMM_SELF,
                        MPI_STATUS_IGNORE));
        CHECK(got[0] == 5 && got[1] == 6);
        deletes_fail = 0;
        OK(MPI_Type_free(&t));
        OK(MPI_Type_free_keyval(&kc));
    }
}

int main(int argc, char **argv) {
    int rank, size;
    p2p_init(&argc, &argv, &rank, &size);
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));

    MPI_Comm n = MPI_COMM_WORLD;
    OK(MPI_Comm_dup(MPI_COMM_NULL, &n));
    CHECK(n == MPI_COMM_NULL);

    attributes();
    failing_callbacks();
    separate(rank, size);
    /* an argument lowers the number of rounds (for the slower roads) */
    churn(argc > 1 ? atoi(argv[1]) : 300);

    /* predefined communicators are never freed, even when one process
     * alone tries */
    MPI_Comm w = MPI_COMM_WORLD, s = MPI_COMM_SELF;
    if (rank == 0) CHECK(p2p_class(MPI_Comm_free(&w)) == MPI_ERR_COMM && w == MPI_COMM_WORLD);
    if (rank == size - 1) CHECK(p2p_class(MPI_Comm_free(&s)) == MPI_ERR_COMM && s == MPI_COMM_SELF);
    p2p_ring(MPI_COMM_WORLD, 2, 22);
    MPI_Comm null = MPI_COMM_NULL;
    OK(MPI_Comm_free(&null));

    /* duplicates of MPI_COMM_SELF need no partner */
    MPI_Comm me;
    OK(MPI_Comm_dup(MPI_COMM_SELF, &me));
    p2p_ring(me, 1, 5);
    OK(MPI_Comm_free(&me));

    if (rank == 0) printf("comm_dup: ok\n");
    OK(MPI_Finalize());
    return 0;
}
