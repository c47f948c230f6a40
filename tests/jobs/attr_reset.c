/* Delete callbacks that set their own attribute again on the object whose
 * value they delete, on a communicator, a datatype and a window:
 *
 *   set      MPI_X_set_attr replaces a value; the callback of every deleted
 *            value sets the same key anew.
 *   free     The object is freed; the callback sets the key anew each time.
 *
 * A callback that keeps doing so (always) must not make the routine loop:
 * the routine returns an error of class MPI_ERR_OTHER (the handlers return
 * errors here), the value set last stays set and undeleted, the set's own
 * value is not stored and a free leaves the object usable.  A callback that
 * sets anew a few times only (few) ends normally: the set's own value
 * stays, or the object is freed.  In every case each value has its delete
 * callback called at most once, and once the callback stops setting, the
 * free deletes what is left exactly once.
 *
 * Values are serial numbers.  A callback that has seen more than MAX_VALUES
 * values, or a run longer than ALARM_SECONDS, ends the process with status 2:
 * the deletion does not end.  Windows are left out where none can be made
 * (over TCP alone).  Every rank runs the cases on objects of its
 * own; an argument N runs only the Nth case (from 0).  Exits non-zero on a
 * wrong result. */
#include "p2p_util.h"

#include <signal.h>
#include <stdint.h>
#include <unistd.h>

enum { MAX_VALUES = 10000, ALARM_SECONDS = 40, ALWAYS = -1, FEW = 3 };

static const char *case_name = "";
static int key = MPI_KEYVAL_INVALID;
/* Sets still to make from the callback (ALWAYS: without end). */
static int resets_left;
/* The next serial value, and how often each value's callback ran. */
static int next_value;
static int deletions[MAX_VALUES];
static int callbacks;

static void on_alarm(int sig) {
    (void)sig;
    static const char msg[] = "attr_reset: a case did not end within the alarm\n";
    (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
    _exit(2);
}

static void *value_of(int serial) { return (void *)(intptr_t)serial; }

static void *fresh_value(void) {
    if (next_value >= MAX_VALUES) {
        fprintf(stderr, "rank %d: %s: %d values set from delete callbacks: the deletion does not end\n",
                p2p_rank, case_name, next_value);
        fflush(stderr);
        _exit(2);
    }
    return value_of(next_value++);
}

/* Counts the deletion of value; returns whether the callback sets anew. */
static int deleted(void *value) {
    const intptr_t serial = (intptr_t)value;
    CHECK(serial >= 0 && serial < next_value);
    deletions[serial]++;
    callbacks++;
    if (resets_left == 0) return 0;
    if (resets_left > 0) resets_left--;
    return 1;
}

static int comm_del(MPI_Comm c, int k, void *value, void *extra) {
    (void)extra;
    return deleted(value) ? MPI_Comm_set_attr(c, k, fresh_value()) : MPI_SUCCESS;
}
static int type_del(MPI_Datatype t, int k, void *value, void *extra) {
    (void)extra;
    return deleted(value) ? MPI_Type_set_attr(t, k, fresh_value()) : MPI_SUCCESS;
}
static int win_del(MPI_Win w, int k, void *value, void *extra) {
    (void)extra;
    return deleted(value) ? MPI_Win_set_attr(w, k, fresh_value()) : MPI_SUCCESS;
}

/* ---- the object kinds */

static MPI_Comm comm = MPI_COMM_NULL;
static MPI_Datatype type = MPI_DATATYPE_NULL;
static MPI_Win win = MPI_WIN_NULL;
static int *win_mem;

struct kind {
    const char *name;
    int (*make)(void); /* the object, its keyval; errors returned */
    int (*set)(void *value);
    int (*get)(void **value, int *flag);
    int (*free_obj)(void);
    int (*freed)(void); /* the handle is null */
    int (*free_key)(void);
};

static int comm_make(void) {
    int rc = MPI_Comm_dup(MPI_COMM_SELF, &comm);
    if (rc == MPI_SUCCESS) rc = MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN);
    if (rc == MPI_SUCCESS) rc = MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, comm_del, &key, NULL);
    return rc;
}
static int comm_set(void *v) { return MPI_Comm_set_attr(comm, key, v); }
static int comm_get(void **v, int *flag) { return MPI_Comm_get_attr(comm, key, v, flag); }
static int comm_free(void) { return MPI_Comm_free(&comm); }
static int comm_freed(void) { return comm == MPI_COMM_NULL; }
static int comm_free_key(void) { return MPI_Comm_free_keyval(&key); }

static int type_make(void) {
    int rc = MPI_Type_contiguous(2, MPI_INT, &type);
    if (rc == MPI_SUCCESS) rc = MPI_Type_create_keyval(MPI_TYPE_NULL_COPY_FN, type_del, &key, NULL);
    return rc;
}
static int type_set(void *v) { return MPI_Type_set_attr(type, key, v); }
static int type_get(void **v, int *flag) { return MPI_Type_get_attr(type, key, v, flag); }
static int type_free(void) { return MPI_Type_free(&type); }
static int type_freed(void) { return type == MPI_DATATYPE_NULL; }
static int type_free_key(void) { return MPI_Type_free_keyval(&key); }

static int win_make(void) {
    int rc = MPI_Win_create(win_mem, 4 * sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_SELF, &win);
    if (rc == MPI_SUCCESS) rc = MPI_Win_set_errhandler(win, MPI_ERRORS_RETURN);
    if (rc == MPI_SUCCESS) rc = MPI_Win_create_keyval(MPI_WIN_NULL_COPY_FN, win_del, &key, NULL);
    return rc;
}
static int win_set(void *v) { return MPI_Win_set_attr(win, key, v); }
static int win_get(void **v, int *flag) { return MPI_Win_get_attr(win, key, v, flag); }
static int win_free(void) { return MPI_Win_free(&win); }
static int win_freed(void) { return win == MPI_WIN_NULL; }
static int win_free_key(void) { return MPI_Win_free_keyval(&key); }

static const struct kind kinds[] = {
    {"communicator", comm_make, comm_set, comm_get, comm_free, comm_freed, comm_free_key},
    {"datatype", type_make, type_set, type_get, type_free, type_freed, type_free_key},
    {"window", win_make, win_set, win_get, win_free, win_freed, win_free_key},
};

/* ---- the cases */

enum op { OP_SET, OP_FREE };
static const struct {
    const char *name;
    enum op op;
    int resets;
} cases[] = {
    {"a set whose callback always sets anew", OP_SET, ALWAYS},
    {"a free whose callback always sets anew", OP_FREE, ALWAYS},
    {"a set whose callback sets anew a few times", OP_SET, FEW},
    {"a free whose callback sets anew a few times", OP_FREE, FEW},
};

static void reset_counts(void) {
    memset(deletions, 0, sizeof deletions);
    next_value = callbacks = 0;
    resets_left = 0;
}

/* The value now present must be serial. */
static void expect_present(const struct kind *k, int serial) {
    void *got = NULL;
    int flag = -1;
    OK(k->get(&got, &flag));
    if (!flag || got != value_of(serial))
        fprintf(stderr, "rank %d: %s: value %ld present (flag %d), expected %d\n", p2p_rank,
                case_name, (long)(intptr_t)got, flag, serial);
    CHECK(flag && got == value_of(serial));
}

/* Every value's callback ran exactly once, except skipped's (not at all). */
static void expect_each_deleted_once(int skipped) {
    for (int v = 0; v < next_value; v++) {
        const int want = v == skipped ? 0 : 1;
        if (deletions[v] != want)
            fprintf(stderr, "rank %d: %s: value %d deleted %d times, expected %d\n", p2p_rank,
                    case_name, v, deletions[v], want);
        CHECK(deletions[v] == want);
    }
}

static void run_case(const struct kind *k, enum op op, int resets) {
    reset_counts();
    OK(k->make());
    OK(k->set(fresh_value())); /* value 0 */
    /* the set's own value: the next serial, taken before any callback runs */
    const int own = op == OP_SET ? next_value : -1;
    if (op == OP_SET) (void)fresh_value();
    resets_left = resets;
    const int rc = op == OP_SET ? k->set(value_of(own)) : k->free_obj();
    const int set_anew = next_value - (op == OP_SET ? 2 : 1);
    if (resets == ALWAYS) {
        /* bounded: an error, the last value set from a callback stays */
        if (p2p_class(rc) != MPI_ERR_OTHER)
            fprintf(stderr, "rank %d: %s: class %d after %d callbacks\n", p2p_rank, case_name,
                    p2p_class(rc), callbacks);
        CHECK(p2p_class(rc) == MPI_ERR_OTHER);
        CHECK(set_anew >= FEW + 1 && callbacks == set_anew);
        CHECK(!k->freed());
        const int last = next_value - 1;
        CHECK(last != own);
        expect_present(k, last);
        for (int v = 0; v < next_value; v++) CHECK(deletions[v] == (v == last || v == own ? 0 : 1));
        /* the object is whole: with a callback that no longer sets, the
         * free deletes the last value */
        resets_left = 0;
        OK(k->free_obj());
        CHECK(k->freed() && callbacks == set_anew + 1);
        expect_each_deleted_once(own);
    } else {
        OK(rc);
        CHECK(set_anew == resets && callbacks == resets + 1);
        if (op == OP_SET) {
            expect_present(k, own);
            CHECK(deletions[own] == 0);
            OK(k->free_obj());
            CHECK(callbacks == resets + 2);
        }
        CHECK(k->freed());
        expect_each_deleted_once(-1);
    }
    OK(k->free_key());
}

int main(int argc, char **argv) {
    signal(SIGALRM, on_alarm);
    alarm(ALARM_SECONDS);
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &p2p_rank);
    /* the errors of MPI_Comm_free, MPI_Type_* and MPI_Win_free go here */
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
    OK(MPI_Alloc_mem(4 * sizeof(int), MPI_INFO_NULL, &win_mem));
    int win_ok = MPI_Win_create(win_mem, 4 * sizeof(int), sizeof(int), MPI_INFO_NULL,
                                MPI_COMM_SELF, &win) == MPI_SUCCESS;
    if (win_ok) OK(MPI_Win_free(&win));
    const int only = argc > 1 ? atoi(argv[1]) : -1;
    const int ncases = (int)(sizeof cases / sizeof cases[0]);
    int ran = 0;
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++) {
        const struct kind *k = &kinds[i];
        if (k->make == win_make && !win_ok) continue;
        for (int c = 0; c < ncases; c++) {
            if (only >= 0 && only != (int)i * ncases + c) continue;
            char name[160];
            snprintf(name, sizeof name, "%s: %s", k->name, cases[c].name);
            case_name = name;
            run_case(k, cases[c].op, cases[c].resets);
            ran++;
        }
    }
    OK(MPI_Free_mem(win_mem));
    OK(MPI_Barrier(MPI_COMM_WORLD));
    OK(MPI_Finalize());
    if (p2p_rank == 0) printf("attr reset: %d cases ok%s\n", ran, win_ok ? "" : " (no windows)");
    return 0;
}
