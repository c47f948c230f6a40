/* Attribute deletion and the release of the object in each other's delete
 * callbacks, for windows and communicators.  Each case sets attributes whose
 * delete callbacks count their calls and, by case, free the object or delete
 * another of its attributes; then the program deletes an attribute or frees
 * the object.  Every call must return MPI_SUCCESS, every callback run once,
 * the object be gone afterwards (its stale handle refused), the permanent
 * window attributes stay refused to the application, and the keyvals leave
 * no reference behind (a keyval made afterwards takes the lowest one
 * freed).  Argument: "win" or "comm".  Exits non-zero on a wrong result. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

static int rank, failures;

#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "rank %d: %s:%d: ", rank, __FILE__, __LINE__);                       \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static int class_of(int rc) {
    int cls = -1;
    if (rc == MPI_SUCCESS) return MPI_SUCCESS;
    MPI_Error_class(rc, &cls);
    return cls;
}

/* What the callbacks do, by keyval role. */
/* Keyvals are made in this order: the attribute another callback deletes
 * comes last, so that a free, which deletes in ascending keyval order, has
 * not deleted it yet. */
enum { DELETES_OTHER, FREES, COUNT, NKEYS };
static int keys[NKEYS];
static int calls[NKEYS];
/* Results of the calls made inside callbacks: the free, a second free of
 * the same handle, the deletion of the other attribute, and of a permanent
 * one. */
static int inner_free = -1, inner_second_free = -1, inner_delete = -1, inner_permanent = -1;

/* The object kind under test: windows or communicators, as the same
 * operations. */
struct kind {
    const char *name;
    int (*create_keyval)(int role, int *key);
    int (*free_keyval)(int *key);
    int (*set)(void *obj, int key, void *value);
    int (*get)(void *obj, int key, void *value, int *flag);
    int (*del)(void *obj, int key);
    int (*free_obj)(void *obj_handle_ptr);
    int permanent_key; /* MPI_KEYVAL_INVALID when the kind has none */
};
static const struct kind *K;


static int callback(void *obj, int key) {
    int role = -1;
    for (int r = 0; r < NKEYS; r++)
        if (keys[r] == key) role = r;
    if (role < 0) return MPI_ERR_OTHER;
    calls[role]++;
    if (role == FREES) {
        if (K->permanent_key != MPI_KEYVAL_INVALID) inner_permanent = K->del(obj, K->permanent_key);
        void *copy = obj;
        inner_free = K->free_obj(&copy);
        copy = obj;
        inner_second_free = K->free_obj(&copy);
    } else if (role == DELETES_OTHER) {
        inner_delete = K->del(obj, keys[COUNT]);
    }
    return MPI_SUCCESS;
}

static int win_delete_fn(MPI_Win w, int key, void *value, void *extra) {
    (void)value, (void)extra;
    return callback(w, key);
}
static int win_create_keyval(int role, int *key) {
    (void)role;
    return MPI_Win_create_keyval(MPI_WIN_NULL_COPY_FN, win_delete_fn, key, NULL);
}
static int win_set(void *o, int k, void *v) { return MPI_Win_set_attr((MPI_Win)o, k, v); }
static int win_get(void *o, int k, void *v, int *f) { return MPI_Win_get_attr((MPI_Win)o, k, v, f); }
static int win_del(void *o, int k) { return MPI_Win_delete_attr((MPI_Win)o, k); }
static int win_free(void *h) { return MPI_Win_free((MPI_Win *)h); }
static const struct kind win_kind = {"win", win_create_keyval, MPI_Win_free_keyval, win_set, win_get,
                                     win_del, win_free, MPI_WIN_BASE};

static int comm_delete_fn(MPI_Comm c, int key, void *value, void *extra) {
    (void)value, (void)extra;
    return callback(c, key);
}
static int comm_create_keyval(int role, int *key) {
    (void)role;
    return MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, comm_delete_fn, key, NULL);
}
static int comm_set(void *o, int k, void *v) { return MPI_Comm_set_attr((MPI_Comm)o, k, v); }
static int comm_get(void *o, int k, void *v, int *f) { return MPI_Comm_get_attr((MPI_Comm)o, k, v, f); }
static int comm_del(void *o, int k) { return MPI_Comm_delete_attr((MPI_Comm)o, k); }
static int comm_free(void *h) { return MPI_Comm_free((MPI_Comm *)h); }
static const struct kind comm_kind = {"comm", comm_create_keyval, MPI_Comm_free_keyval, comm_set,
                                      comm_get, comm_del, comm_free, MPI_KEYVAL_INVALID};

/* Window memory from MPI_Alloc_mem, as every window needs. */
static int *mem;

static void *make_object(void) {
    void *h = NULL;
    if (K == &win_kind) {
        MPI_Win w;
        CHECK(MPI_Win_create(mem, 4 * sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &w) ==
                  MPI_SUCCESS, "win_create");
        MPI_Win_set_errhandler(w, MPI_ERRORS_RETURN);
        h = w;
    } else {
        MPI_Comm c;
        CHECK(MPI_Comm_dup(MPI_COMM_WORLD, &c) == MPI_SUCCESS, "comm_dup");
        MPI_Comm_set_errhandler(c, MPI_ERRORS_RETURN);
        h = c;
    }
    return h;
}

/* The cases: which roles get an attribute, and what the program then does. */
enum action { DELETE_FREES, FREE_RUNS_DELETES, FREE_DELETES_OTHER, FREE_AFTER_KEYVAL_FREE };
static const struct {
    const char *name;
    enum action act;
    int set[NKEYS];
    int want_calls[NKEYS];
} cases[] = {
    {"a delete whose callback frees", DELETE_FREES, {0, 1, 1}, {0, 1, 1}},
    {"a free running the deletes", FREE_RUNS_DELETES, {0, 0, 1}, {0, 0, 1}},
    {"a free whose delete deletes another", FREE_DELETES_OTHER, {1, 0, 1}, {1, 0, 1}},
    {"a free after the keyvals were freed", FREE_AFTER_KEYVAL_FREE, {1, 0, 1}, {1, 0, 1}},
};

static void run_case(int c) {
    memset(calls, 0, sizeof calls);
    inner_free = inner_second_free = inner_delete = inner_permanent = -1;
    int lowest = -1;
    for (int r = 0; r < NKEYS; r++) {
        CHECK(K->create_keyval(r, &keys[r]) == MPI_SUCCESS, "create_keyval");
        if (lowest < 0 || keys[r] < lowest) lowest = keys[r];
    }
    void *obj = make_object();
    static int values[NKEYS];
    for (int r = 0; r < NKEYS; r++)
        if (cases[c].set[r]) CHECK(K->set(obj, keys[r], &values[r]) == MPI_SUCCESS, "set_attr");
    int rc;
    if (K->permanent_key != MPI_KEYVAL_INVALID) {
        rc = class_of(K->del(obj, K->permanent_key));
        CHECK(rc == MPI_ERR_ARG, "permanent key deleted: class %d", rc);
    }
    void *h = obj;
    switch (cases[c].act) {
    case DELETE_FREES:
        rc = K->del(obj, keys[FREES]);
        CHECK(rc == MPI_SUCCESS, "%s: delete gave %d", cases[c].name, rc);
        CHECK(inner_free == MPI_SUCCESS, "%s: free inside gave %d", cases[c].name, inner_free);
        CHECK(class_of(inner_second_free) == (K == &win_kind ? MPI_ERR_WIN : MPI_ERR_COMM),
              "%s: second free inside gave %d", cases[c].name, inner_second_free);
        if (K->permanent_key != MPI_KEYVAL_INVALID)
            CHECK(class_of(inner_permanent) == MPI_ERR_ARG, "%s: permanent key inside gave %d",
                  cases[c].name, inner_permanent);
        break;
    case FREE_AFTER_KEYVAL_FREE:
        for (int r = 0; r < NKEYS; r++) {
            int k = keys[r];
            CHECK(K->free_keyval(&k) == MPI_SUCCESS, "free_keyval");
        }
        /* fall through */
    case FREE_RUNS_DELETES:
    case FREE_DELETES_OTHER:
        rc = K->free_obj(&h);
        CHECK(rc == MPI_SUCCESS && h == NULL, "%s: free gave %d", cases[c].name, rc);
        if (cases[c].act != FREE_RUNS_DELETES)
            CHECK(inner_delete == MPI_SUCCESS, "%s: delete inside gave %d", cases[c].name,
                  inner_delete);
        break;
    }
    for (int r = 0; r < NKEYS; r++)
        CHECK(calls[r] == cases[c].want_calls[r], "%s: callback %d ran %d times, not %d",
              cases[c].name, r, calls[r], cases[c].want_calls[r]);
    /* The object is gone: its stale handle names nothing. */
    int flag = 0;
    void *got = NULL;
    int cls = class_of(K->get(obj, keys[COUNT], &got, &flag));
    CHECK(cls == (K == &win_kind ? MPI_ERR_WIN : MPI_ERR_COMM), "%s: stale handle gave class %d",
          cases[c].name, cls);
    if (cases[c].act != FREE_AFTER_KEYVAL_FREE)
        for (int r = 0; r < NKEYS; r++) CHECK(K->free_keyval(&keys[r]) == MPI_SUCCESS, "free_keyval");
    /* No attribute kept a reference on its keyval. */
    int again = -1;
    CHECK(K->create_keyval(0, &again) == MPI_SUCCESS && again == lowest,
          "%s: keyval %d made after, %d expected", cases[c].name, again, lowest);
    K->free_keyval(&again);
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    K = argc > 1 && strcmp(argv[1], "comm") == 0 ? &comm_kind : &win_kind;
    if (K == &win_kind) CHECK(MPI_Alloc_mem(4 * sizeof(int), MPI_INFO_NULL, &mem) == MPI_SUCCESS, "alloc_mem");
    for (int c = 0; c < (int)(sizeof cases / sizeof cases[0]); c++) {
        run_case(c);
        int bad = 0;
        MPI_Allreduce(&failures, &bad, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        if (bad) break;
    }
    if (mem) MPI_Free_mem(mem);
    MPI_Finalize();
    if (failures == 0 && rank == 0) printf("attr_release %s: ok\n", K->name);
    return failures ? 1 : 0;
}
