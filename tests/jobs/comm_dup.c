/* MPI_Comm_dup and MPI_Comm_free: attributes copied and deleted through
 * their callbacks, messages of a communicator and its duplicate kept apart,
 * hundreds of communicators made and freed in a shuffled order, and the
 * refusals (a predefined communicator cannot be freed). */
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

/* Each rank sends its neighbour a value on comm and checks what arrives. */
static void ring(MPI_Comm comm, int tag, int value) {
    int rank, size, got = -1;
    MPI_Status st;
    OK(MPI_Comm_rank(comm, &rank));
    OK(MPI_Comm_size(comm, &size));
    OK(MPI_Sendrecv(&value, 1, MPI_INT, (rank + 1) % size, tag, &got, 1, MPI_INT,
                    (rank + size - 1) % size, tag, comm, &st));
    CHECK(got == value);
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
    ring(d, 9, 17);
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
        ring(live[slot], 3, round);
    }
    /* every live communicator still delivers its own messages */
    for (int i = 0; i < SLOTS; i++)
        if (live[i] != MPI_COMM_NULL) ring(live[i], 3, 1000 + i);
    for (int i = SLOTS - 1; i >= 0; i--)
        if (live[i] != MPI_COMM_NULL) OK(MPI_Comm_free(&live[i]));
}

int main(int argc, char **argv) {
    int rank, size;
    OK(MPI_Init(&argc, &argv));
    OK(MPI_Comm_rank(MPI_COMM_WORLD, &rank));
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    p2p_rank = rank;
    OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));

    MPI_Comm n = MPI_COMM_WORLD;
    OK(MPI_Comm_dup(MPI_COMM_NULL, &n));
    CHECK(n == MPI_COMM_NULL);

    attributes();
    separate(rank, size);
    /* an argument lowers the number of rounds (for the slower roads) */
    churn(argc > 1 ? atoi(argv[1]) : 300);

    /* predefined communicators are never freed, even when one process
     * alone tries */
    MPI_Comm w = MPI_COMM_WORLD, s = MPI_COMM_SELF;
    if (rank == 0) CHECK(p2p_class(MPI_Comm_free(&w)) == MPI_ERR_COMM && w == MPI_COMM_WORLD);
    if (rank == size - 1) CHECK(p2p_class(MPI_Comm_free(&s)) == MPI_ERR_COMM && s == MPI_COMM_SELF);
    ring(MPI_COMM_WORLD, 2, 22);
    MPI_Comm null = MPI_COMM_NULL;
    OK(MPI_Comm_free(&null));

    /* duplicates of MPI_COMM_SELF need no partner */
    MPI_Comm me;
    OK(MPI_Comm_dup(MPI_COMM_SELF, &me));
    ring(me, 1, 5);
    OK(MPI_Comm_free(&me));

    if (rank == 0) printf("comm_dup: ok\n");
    OK(MPI_Finalize());
    return 0;
}
