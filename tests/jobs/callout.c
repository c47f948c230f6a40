/* Application code that the library calls from inside a routine: the copy
 * and delete callbacks of attributes on communicators, datatypes and
 * windows, and error handlers.
 *
 *   threads  (thread level 3) A second thread takes an application lock and,
 *            once the main thread is inside a callback or handler that waits
 *            for that lock, enters the library: MPI_Info calls, MPI_Iprobe on
 *            MPI_COMM_SELF, or a release of what the running callback belongs
 *            to (its keyval, after deleting its attribute from the object
 *            being copied; the handler's handle).  Every trigger is run with
 *            every such entry; last, MPI_Finalize's deletion of an attribute
 *            of MPI_COMM_SELF, the second thread calling MPI_Finalized.  Where
 *            the callback deletes a value of the object's attribute (a
 *            delete, or a set replacing the value), the other thread also
 *            sets that attribute anew: the outcome must be one of the two
 *            orders of the calls (a delete then the set: the new value
 *            stays, and its callback runs at the free; the other set then
 *            the program's: the other's value is deleted in turn).  A
 *            callback that cannot get the lock in 20 seconds (it runs with
 *            the library's own lock held, for which the other thread waits)
 *            ends the process at once with status 3.
 *   waits    (thread level 3, two ranks) The same meeting in a delete
 *            callback that the application's own wait or test runs: rank 0
 *            frees a communicator (a duplicate of the world) or a derived
 *            datatype, each with the attribute, while a receive of it is
 *            pending, so that the receive holds the last reference, and
 *            finishes the receive by MPI_Wait, MPI_Test, MPI_Waitall,
 *            MPI_Waitany or MPI_Testall once rank 1 has sent; and a receive
 *            freed by MPI_Request_free, which a pass of MPI_Test or MPI_Wait
 *            on another request completes (the wait's message comes only once
 *            the callback has run).  The other thread makes MPI_Info calls.  A
 *            second argument N runs only the Nth case (from 0).
 *   calls    Callbacks and handlers that call the library themselves: free
 *            another communicator, set attributes on the object being freed
 *            or copied and on another, free the object itself (also while a
 *            set replaces the value whose deletion frees it: the set ends on
 *            a live object, which goes with the last reference, deleting the
 *            new value); at any thread level.
 *
 * Every rank runs the same cases on objects of its own.  Exits non-zero on
 * a wrong result. */
#include "p2p_util.h"

#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <time.h>
#include <unistd.h>

enum { WAIT_SECONDS = 20 };

static pthread_t main_thread;
static pthread_mutex_t app = PTHREAD_MUTEX_INITIALIZER;
/* armed: the next callback of the main thread meets the other thread;
 * inside: it has begun to wait for the lock; holding: the other thread holds
 * it. */
static atomic_int armed, inside, holding;
static int met;
static const char *case_name = "";

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

/* The main thread's callback when armed: waits for the application lock,
 * which the other thread gives back only after its own call returns. */
static void meet(void) {
    if (!atomic_load(&armed) || !pthread_equal(pthread_self(), main_thread)) return;
    atomic_store(&armed, 0);
    atomic_store(&inside, 1);
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += WAIT_SECONDS;
    if (pthread_mutex_timedlock(&app, &until) != 0) {
        fprintf(stderr,
                "rank %d: %s: the callback waited %d s for the application lock, which a "
                "thread inside the library holds\n",
                p2p_rank, case_name, WAIT_SECONDS);
        fflush(stderr);
        _exit(3);
    }
    pthread_mutex_unlock(&app);
    met++;
}

/* ---- the callbacks: each counts its calls, by keyval role */

enum { R_MEET, R_COUNT, R_FREES_OTHER, R_SETS_SELF, R_SETS_OTHER, R_FREES_SELF, R_COPY_CALLS, NROLES };
static int keys[NROLES];
static int deletes[NROLES], copies[NROLES];
/* The value each role's delete callback saw last. */
static void *deleted[NROLES];
/* What the callbacks work on besides their own object. */
static MPI_Comm other_comm = MPI_COMM_NULL, third_comm = MPI_COMM_NULL;
static int values[4];

static int role_of(int key) {
    for (int r = 0; r < NROLES; r++)
        if (keys[r] == key) return r;
    return -1;
}

static int comm_del(MPI_Comm c, int key, void *value, void *extra) {
    (void)value, (void)extra;
    int r = role_of(key);
    if (r < 0) return MPI_ERR_OTHER;
    deletes[r]++;
    deleted[r] = value;
    switch (r) {
    case R_MEET:
        meet();
        break;
    case R_FREES_SELF:
        /* once: the handle is the program's, the record may be held */
        if (deletes[r] == 1) return MPI_Comm_free(&c);
        break;
    case R_FREES_OTHER:
        return MPI_Comm_free(&other_comm);
    case R_SETS_SELF:
        /* once: the attribute of R_COUNT again, on the communicator being
         * freed, whose own deletion came first */
        if (deletes[r] == 1) return MPI_Comm_set_attr(c, keys[R_COUNT], &values[1]);
        break;
    case R_SETS_OTHER: {
        int rc = MPI_Comm_set_attr(other_comm, keys[R_COUNT], &values[2]);
        void *got = NULL;
        int flag = 0;
        if (rc == MPI_SUCCESS) rc = MPI_Comm_get_attr(other_comm, keys[R_COUNT], &got, &flag);
        return rc == MPI_SUCCESS && flag && got == &values[2] ? MPI_SUCCESS : MPI_ERR_OTHER;
    }
    default:
        break;
    }
    return MPI_SUCCESS;
}

static int comm_copy(MPI_Comm c, int key, void *extra, void *in, void *out, int *flag) {
    (void)extra;
    int r = role_of(key);
    if (r < 0) return MPI_ERR_OTHER;
    copies[r]++;
    if (r == R_MEET) meet();
    if (r == R_COPY_CALLS) {
        int rc = MPI_Comm_set_attr(c, keys[R_COUNT], &values[3]);
        if (rc == MPI_SUCCESS) rc = MPI_Comm_free(&third_comm);
        if (rc != MPI_SUCCESS) return rc;
    }
    *(void **)out = in;
    *flag = 1;
    return MPI_SUCCESS;
}

static int type_del(MPI_Datatype t, int key, void *value, void *extra) {
    (void)extra;
    int r = role_of(key);
    if (r < 0) return MPI_ERR_OTHER;
    deletes[r]++;
    deleted[r] = value;
    if (r == R_MEET) meet();
    if (r == R_FREES_SELF && deletes[r] == 1) return MPI_Type_free(&t);
    return MPI_SUCCESS;
}

static int type_copy(MPI_Datatype t, int key, void *extra, void *in, void *out, int *flag) {
    (void)extra;
    int r = role_of(key);
    if (r < 0) return MPI_ERR_OTHER;
    copies[r]++;
    if (r == R_MEET) meet();
    if (r == R_COPY_CALLS) {
        int rc = MPI_Type_set_attr(t, keys[R_COUNT], &values[3]);
        if (rc != MPI_SUCCESS) return rc;
    }
    *(void **)out = in;
    *flag = 1;
    return MPI_SUCCESS;
}

static int win_del(MPI_Win w, int key, void *value, void *extra) {
    (void)extra;
    int r = role_of(key);
    if (r < 0) return MPI_ERR_OTHER;
    deletes[r]++;
    deleted[r] = value;
    if (r == R_MEET) meet();
    if (r == R_FREES_SELF && deletes[r] == 1) return MPI_Win_free(&w);
    return MPI_SUCCESS;
}

static int handled;
static void comm_handler(MPI_Comm *c, int *code, ...) {
    (void)code;
    handled++;
    meet();
    if (other_comm != MPI_COMM_NULL) {
        /* the calls variant: free a communicator, set an attribute */
        CHECK(MPI_Comm_free(&other_comm) == MPI_SUCCESS);
        CHECK(MPI_Comm_set_attr(*c, keys[R_COUNT], &values[0]) == MPI_SUCCESS);
    }
}
static void win_handler(MPI_Win *w, int *code, ...) {
    (void)w, (void)code;
    handled++;
    meet();
}

static void reset_counts(void) {
    memset(deletes, 0, sizeof deletes);
    memset(copies, 0, sizeof copies);
    memset(deleted, 0, sizeof deleted);
    handled = met = 0;
}

/* ---- threads: what triggers the callback, and what the other thread does */

static int win_ok; /* windows can be made (not over TCP alone) */
static int *win_mem; /* from MPI_Alloc_mem, as every window needs */
enum { WIN_BYTES = 4 * sizeof(int) };

/* One trigger's objects: a communicator, datatype or window with the
 * attribute of R_MEET or the handler. */
static MPI_Comm t_comm, t_copy;
static MPI_Datatype t_type, t_tcopy;
static MPI_Win t_win;
static MPI_Errhandler t_eh;
static int released; /* the other thread released the keyval or handler */
static int set_by_other; /* the other thread set the attribute anew */

struct trigger {
    const char *name;
    int needs_win;
    void (*setup)(void);
    int (*fire)(void);           /* the call that runs the callback */
    int (*release)(void);        /* the other thread's release */
    int (*set_other)(void);      /* the other thread's set (null: none) */
    void (*finish)(int fire_rc); /* checks and clean-up */
};

/* The checks after a deletion or replacement of the program's value of
 * R_MEET, for any object kind. */
struct kind_ops {
    int (*get)(void **got, int *flag);
    int (*free_obj)(void);
    void (*key_finish)(void);
};

/* The program deleted its value (values[0]).  A set of the other thread
 * that landed during the callback comes after the deletion: its value
 * (values[1]) stays, and its callback runs at the free. */
static void delete_finish(const struct kind_ops *k, int rc) {
    CHECK(rc == MPI_SUCCESS && deletes[R_MEET] == 1 && deleted[R_MEET] == &values[0]);
    if (!released) { /* else the keyval is gone with the attribute */
        void *got = NULL;
        int flag = -1;
        OK(k->get(&got, &flag));
        if (set_by_other != (flag != 0) || (flag && got != &values[1]))
            fprintf(stderr, "rank %d: %s: attribute %s after the deletion\n", p2p_rank, case_name,
                    flag ? "present" : "absent");
        CHECK(set_by_other ? flag && got == &values[1] : !flag);
    }
    OK(k->free_obj());
    CHECK(deletes[R_MEET] == 1 + set_by_other);
    if (set_by_other) CHECK(deleted[R_MEET] == &values[1]);
    k->key_finish();
}

/* The program set values[2] over values[0].  A set of the other thread
 * that landed during that deletion comes first: its value (values[1]) is
 * deleted in turn before the program's is stored. */
static void set_finish(const struct kind_ops *k, int rc) {
    CHECK(rc == MPI_SUCCESS);
    if (deletes[R_MEET] != 1 + set_by_other)
        fprintf(stderr, "rank %d: %s: %d deletions by the set\n", p2p_rank, case_name,
                deletes[R_MEET]);
    CHECK(deletes[R_MEET] == 1 + set_by_other);
    CHECK(deleted[R_MEET] == (set_by_other ? &values[1] : &values[0]));
    void *got = NULL;
    int flag = 0;
    OK(k->get(&got, &flag));
    CHECK(flag && got == &values[2]);
    OK(k->free_obj());
    CHECK(deletes[R_MEET] == 2 + set_by_other && deleted[R_MEET] == &values[2]);
    k->key_finish();
}

static void comm_setup(void) {
    OK(MPI_Comm_dup(MPI_COMM_SELF, &t_comm));
    OK(MPI_Comm_create_keyval(comm_copy, comm_del, &keys[R_MEET], NULL));
    OK(MPI_Comm_set_attr(t_comm, keys[R_MEET], &values[0]));
}
static int comm_free_fire(void) { return MPI_Comm_free(&t_comm); }
static int comm_delete_fire(void) { return MPI_Comm_delete_attr(t_comm, keys[R_MEET]); }
static int comm_dup_fire(void) { return MPI_Comm_dup(t_comm, &t_copy); }
static int comm_set_fire(void) { return MPI_Comm_set_attr(t_comm, keys[R_MEET], &values[2]); }
static int comm_set_other(void) { return MPI_Comm_set_attr(t_comm, keys[R_MEET], &values[1]); }
/* The releases free a copy of the keyval: the callbacks still tell their
 * role by it. */
static int comm_key_release(void) {
    int k = keys[R_MEET];
    return MPI_Comm_free_keyval(&k);
}
static int comm_copy_release(void) {
    int rc = MPI_Comm_delete_attr(t_comm, keys[R_MEET]);
    return rc != MPI_SUCCESS ? rc : comm_key_release();
}
static void comm_key_finish(void) {
    if (!released) OK(MPI_Comm_free_keyval(&keys[R_MEET]));
}
static void comm_free_finish(int rc) {
    CHECK(rc == MPI_SUCCESS && t_comm == MPI_COMM_NULL);
    CHECK(deletes[R_MEET] == 1);
    comm_key_finish();
}
static int comm_get(void **got, int *flag) {
    return MPI_Comm_get_attr(t_comm, keys[R_MEET], got, flag);
}
static int comm_free_obj(void) { return MPI_Comm_free(&t_comm); }
static const struct kind_ops comm_ops = {comm_get, comm_free_obj, comm_key_finish};
static void comm_delete_finish(int rc) { delete_finish(&comm_ops, rc); }
static void comm_set_finish(int rc) { set_finish(&comm_ops, rc); }
static void comm_dup_finish(int rc) {
    CHECK(rc == MPI_SUCCESS && copies[R_MEET] == 1);
    /* the copy is there, through the keyval the other thread may have freed */
    void *got = NULL;
    int flag = 0;
    OK(MPI_Comm_get_attr(t_copy, keys[R_MEET], &got, &flag));
    CHECK(flag && got == &values[0]);
    OK(MPI_Comm_free(&t_copy));
    OK(MPI_Comm_free(&t_comm));
    CHECK(deletes[R_MEET] == 2);
    comm_key_finish();
}

static void type_setup(void) {
    OK(MPI_Type_contiguous(2, MPI_INT, &t_type));
    OK(MPI_Type_create_keyval(type_copy, type_del, &keys[R_MEET], NULL));
    OK(MPI_Type_set_attr(t_type, keys[R_MEET], &values[0]));
}
static int type_free_fire(void) { return MPI_Type_free(&t_type); }
static int type_dup_fire(void) { return MPI_Type_dup(t_type, &t_tcopy); }
static int type_delete_fire(void) { return MPI_Type_delete_attr(t_type, keys[R_MEET]); }
static int type_set_fire(void) { return MPI_Type_set_attr(t_type, keys[R_MEET], &values[2]); }
static int type_set_other(void) { return MPI_Type_set_attr(t_type, keys[R_MEET], &values[1]); }
static int type_key_release(void) {
    int k = keys[R_MEET];
    return MPI_Type_free_keyval(&k);
}
static int type_copy_release(void) {
    int rc = MPI_Type_delete_attr(t_type, keys[R_MEET]);
    return rc != MPI_SUCCESS ? rc : type_key_release();
}
static void type_key_finish(void) {
    if (!released) OK(MPI_Type_free_keyval(&keys[R_MEET]));
}
static int type_get(void **got, int *flag) {
    return MPI_Type_get_attr(t_type, keys[R_MEET], got, flag);
}
static int type_free_obj(void) { return MPI_Type_free(&t_type); }
static const struct kind_ops type_ops = {type_get, type_free_obj, type_key_finish};
static void type_delete_finish(int rc) { delete_finish(&type_ops, rc); }
static void type_set_finish(int rc) { set_finish(&type_ops, rc); }
static void type_free_finish(int rc) {
    CHECK(rc == MPI_SUCCESS && t_type == MPI_DATATYPE_NULL && deletes[R_MEET] == 1);
    type_key_finish();
}
static void type_dup_finish(int rc) {
    CHECK(rc == MPI_SUCCESS && copies[R_MEET] == 1);
    void *got = NULL;
    int flag = 0;
    OK(MPI_Type_get_attr(t_tcopy, keys[R_MEET], &got, &flag));
    CHECK(flag && got == &values[0]);
    OK(MPI_Type_free(&t_tcopy));
    OK(MPI_Type_free(&t_type));
    CHECK(deletes[R_MEET] == 2);
    type_key_finish();
}

static void win_setup(void) {
    OK(MPI_Win_create(win_mem, WIN_BYTES, sizeof(int), MPI_INFO_NULL, MPI_COMM_SELF, &t_win));
    OK(MPI_Win_create_keyval(MPI_WIN_NULL_COPY_FN, win_del, &keys[R_MEET], NULL));
    OK(MPI_Win_set_attr(t_win, keys[R_MEET], &values[0]));
}
static int win_free_fire(void) { return MPI_Win_free(&t_win); }
static int win_delete_fire(void) { return MPI_Win_delete_attr(t_win, keys[R_MEET]); }
static int win_set_fire(void) { return MPI_Win_set_attr(t_win, keys[R_MEET], &values[2]); }
static int win_set_other(void) { return MPI_Win_set_attr(t_win, keys[R_MEET], &values[1]); }
static int win_key_release(void) {
    int k = keys[R_MEET];
    return MPI_Win_free_keyval(&k);
}
static void win_key_finish(void) {
    if (!released) OK(MPI_Win_free_keyval(&keys[R_MEET]));
}
static void win_free_finish(int rc) {
    CHECK(rc == MPI_SUCCESS && t_win == MPI_WIN_NULL && deletes[R_MEET] == 1);
    win_key_finish();
}
static int win_get(void **got, int *flag) { return MPI_Win_get_attr(t_win, keys[R_MEET], got, flag); }
static int win_free_obj(void) { return MPI_Win_free(&t_win); }
static const struct kind_ops win_ops = {win_get, win_free_obj, win_key_finish};
static void win_delete_finish(int rc) { delete_finish(&win_ops, rc); }
static void win_set_finish(int rc) { set_finish(&win_ops, rc); }

/* Error handlers: a real error of a call (a rank past the end), and
 * MPI_Comm_call_errhandler / MPI_Win_call_errhandler. */
static void comm_eh_setup(void) {
    OK(MPI_Comm_dup(MPI_COMM_SELF, &t_comm));
    OK(MPI_Comm_create_errhandler(comm_handler, &t_eh));
    OK(MPI_Comm_set_errhandler(t_comm, t_eh));
}
static int comm_error_fire(void) { return MPI_Send(NULL, 0, MPI_INT, 5, 0, t_comm); }
static int comm_call_fire(void) { return MPI_Comm_call_errhandler(t_comm, MPI_ERR_OTHER); }
static int eh_release(void) { return MPI_Errhandler_free(&t_eh); }
static void eh_finish(void) {
    CHECK(handled == 1);
    if (!released) OK(MPI_Errhandler_free(&t_eh));
}
static void comm_error_finish(int rc) {
    CHECK(p2p_class(rc) == MPI_ERR_RANK);
    OK(MPI_Comm_free(&t_comm));
    eh_finish();
}
static void comm_call_finish(int rc) {
    CHECK(rc == MPI_SUCCESS);
    OK(MPI_Comm_free(&t_comm));
    eh_finish();
}
static void win_eh_setup(void) {
    OK(MPI_Win_create(win_mem, WIN_BYTES, sizeof(int), MPI_INFO_NULL, MPI_COMM_SELF, &t_win));
    OK(MPI_Win_create_errhandler(win_handler, &t_eh));
    OK(MPI_Win_set_errhandler(t_win, t_eh));
}
static int win_call_fire(void) { return MPI_Win_call_errhandler(t_win, MPI_ERR_OTHER); }
static void win_call_finish(int rc) {
    CHECK(rc == MPI_SUCCESS);
    OK(MPI_Win_free(&t_win));
    eh_finish();
}

static const struct trigger triggers[] = {
    {"MPI_Comm_free", 0, comm_setup, comm_free_fire, comm_key_release, NULL, comm_free_finish},
    {"MPI_Comm_delete_attr", 0, comm_setup, comm_delete_fire, comm_key_release, comm_set_other,
     comm_delete_finish},
    {"MPI_Comm_set_attr replacing", 0, comm_setup, comm_set_fire, comm_key_release, comm_set_other,
     comm_set_finish},
    {"MPI_Comm_dup", 0, comm_setup, comm_dup_fire, comm_copy_release, NULL, comm_dup_finish},
    {"MPI_Type_free", 0, type_setup, type_free_fire, type_key_release, NULL, type_free_finish},
    {"MPI_Type_delete_attr", 0, type_setup, type_delete_fire, type_key_release, type_set_other,
     type_delete_finish},
    {"MPI_Type_set_attr replacing", 0, type_setup, type_set_fire, type_key_release, type_set_other,
     type_set_finish},
    {"MPI_Type_dup", 0, type_setup, type_dup_fire, type_copy_release, NULL, type_dup_finish},
    {"MPI_Win_free", 1, win_setup, win_free_fire, win_key_release, NULL, win_free_finish},
    {"MPI_Win_delete_attr", 1, win_setup, win_delete_fire, win_key_release, win_set_other,
     win_delete_finish},
    {"MPI_Win_set_attr replacing", 1, win_setup, win_set_fire, win_key_release, win_set_other,
     win_set_finish},
    {"an error's handler", 0, comm_eh_setup, comm_error_fire, eh_release, NULL, comm_error_finish},
    {"MPI_Comm_call_errhandler", 0, comm_eh_setup, comm_call_fire, eh_release, NULL,
     comm_call_finish},
    {"MPI_Win_call_errhandler", 1, win_eh_setup, win_call_fire, eh_release, NULL, win_call_finish},
};

/* What the other thread calls while the main thread waits in a callback. */
enum entry { E_INFO, E_IPROBE, E_RELEASE, E_SET, E_FINALIZED, NENTRIES_RUN = E_FINALIZED };
static const char *const entry_names[] = {"MPI_Info calls", "MPI_Iprobe on MPI_COMM_SELF",
                                          "the release", "a set of the same attribute",
                                          "MPI_Finalized"};

struct other_work {
    enum entry entry;
    const struct trigger *trigger;
    int rc;
    int saw_callback;
    /* A tag: once its calls are made, the other thread tells rank 1 by a
     * message of that tag, for which the main thread's wait waits.  It then
     * ends the process with status 3 if the callback never ran. */
    int tell_tag;
};

static int info_calls(void) {
    MPI_Info info;
    int rc = MPI_Info_create(&info);
    if (rc == MPI_SUCCESS) rc = MPI_Info_set(info, "callout", "held");
    if (rc == MPI_SUCCESS) rc = MPI_Info_free(&info);
    return rc;
}

static void *other_thread(void *arg) {
    struct other_work *w = arg;
    pthread_mutex_lock(&app);
    atomic_store(&holding, 1);
    const double end = now() + WAIT_SECONDS;
    while (!atomic_load(&inside) && now() < end) sched_yield();
    w->saw_callback = atomic_load(&inside);
    if (w->saw_callback) {
        switch (w->entry) {
        case E_INFO:
            w->rc = info_calls();
            break;
        case E_IPROBE: {
            int flag = 1;
            MPI_Status st;
            w->rc = MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_SELF, &flag, &st);
            if (w->rc == MPI_SUCCESS && flag) w->rc = MPI_ERR_OTHER;
            break;
        }
        case E_RELEASE:
            w->rc = w->trigger->release();
            if (w->rc == MPI_SUCCESS) released = 1;
            break;
        case E_SET:
            w->rc = w->trigger->set_other();
            if (w->rc == MPI_SUCCESS) set_by_other = 1;
            break;
        case E_FINALIZED: {
            int flag = 1;
            w->rc = MPI_Finalized(&flag);
            if (w->rc == MPI_SUCCESS && flag) w->rc = MPI_ERR_OTHER;
            break;
        }
        }
    }
    pthread_mutex_unlock(&app);
    if (w->tell_tag) {
        if (!w->saw_callback) {
            fprintf(stderr, "rank %d: %s: no callback in %d s\n", p2p_rank, case_name, WAIT_SECONDS);
            fflush(stderr);
            _exit(3);
        }
        if (w->rc == MPI_SUCCESS) w->rc = MPI_Send(NULL, 0, MPI_INT, 1, w->tell_tag, MPI_COMM_WORLD);
    }
    return NULL;
}

/* Starts the other thread and waits until it holds the application lock;
 * the main thread's next callback is armed. */
static pthread_t start_other(struct other_work *w) {
    atomic_store(&inside, 0);
    atomic_store(&holding, 0);
    atomic_store(&armed, 1);
    pthread_t t;
    CHECK(pthread_create(&t, NULL, other_thread, w) == 0);
    while (!atomic_load(&holding)) sched_yield();
    return t;
}

static void end_other(pthread_t t, struct other_work *w) {
    CHECK(pthread_join(t, NULL) == 0);
    if (!w->saw_callback || w->rc != MPI_SUCCESS || met != 1)
        fprintf(stderr, "rank %d: %s: callback %s, met %d, %s gave %d\n", p2p_rank, case_name,
                w->saw_callback ? "ran" : "never ran", met, entry_names[w->entry], w->rc);
    CHECK(w->saw_callback && w->rc == MPI_SUCCESS && met == 1);
}

static char name_buf[160];

static void run_threads(void) {
    int provided = -1;
    OK(MPI_Query_thread(&provided));
    CHECK(provided == MPI_THREAD_MULTIPLE);
    MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
    MPI_Win probe;
    OK(MPI_Alloc_mem(WIN_BYTES, MPI_INFO_NULL, &win_mem));
    win_ok = MPI_Win_create(win_mem, WIN_BYTES, sizeof(int), MPI_INFO_NULL, MPI_COMM_SELF,
                            &probe) == MPI_SUCCESS;
    if (win_ok) OK(MPI_Win_free(&probe));
    int ran = 0;
    for (size_t i = 0; i < sizeof triggers / sizeof triggers[0]; i++) {
        const struct trigger *t = &triggers[i];
        if (t->needs_win && !win_ok) continue;
        for (int e = 0; e < NENTRIES_RUN; e++) {
            if (e == E_SET && !t->set_other) continue;
            snprintf(name_buf, sizeof name_buf, "%s, the other thread in %s", t->name,
                     entry_names[e]);
            case_name = name_buf;
            reset_counts();
            released = set_by_other = 0;
            t->setup();
            struct other_work w = {(enum entry)e, t, -1, 0, 0};
            pthread_t th = start_other(&w);
            int rc = t->fire();
            end_other(th, &w);
            t->finish(rc);
            ran++;
        }
    }
    OK(MPI_Free_mem(win_mem));
    /* MPI_Finalize deletes the attributes of MPI_COMM_SELF. */
    case_name = "MPI_Finalize, the other thread in MPI_Finalized";
    reset_counts();
    OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, comm_del, &keys[R_MEET], NULL));
    OK(MPI_Comm_set_attr(MPI_COMM_SELF, keys[R_MEET], &values[0]));
    struct other_work w = {E_FINALIZED, NULL, -1, 0, 0};
    pthread_t th = start_other(&w);
    OK(MPI_Finalize());
    end_other(th, &w);
    CHECK(deletes[R_MEET] == 1);
    if (p2p_rank == 0) printf("callout threads: %d cases ok\n", ran + 1);
}

/* ---- waits: the last reference dropped by a request's finish */

enum finisher {
    FIN_WAIT, FIN_TEST, FIN_WAITALL, FIN_WAITANY, FIN_TESTALL, FIN_FREED_TEST, FIN_FREED_WAIT, NFIN
};
static const char *const finisher_names[] = {
    "MPI_Wait", "MPI_Test", "MPI_Waitall", "MPI_Waitany", "MPI_Testall",
    "MPI_Test on another receive (the receive freed)",
    "MPI_Wait on another receive (the receive freed)"};
/* A freed receive takes a long message, which moves only while rank 0 polls,
 * so that it completes in the polls after the other thread is started.  The
 * other receive: one nothing matches, polled until the callback has run; or
 * one that rank 1 sends when the other thread tells it the callback ran, so
 * that the wait ends only if the callback runs between its polls. */
enum {
    TAG_DATA = 21, TAG_GO = 22, TAG_NEVER = 23, TAG_MET = 24, TAG_FINAL = 25,
    SHORT_INTS = 2, LONG_INTS = 1 << 16
};
static int freed(enum finisher f) { return f == FIN_FREED_TEST || f == FIN_FREED_WAIT; }
static int *wait_buf;
static int freed_early; /* freed receives whose callback ran before the test polled */

/* Finishes *req by the finisher's call. */
static int finish_recv(enum finisher f, MPI_Request *req) {
    int rc = MPI_SUCCESS, flag = 0, index = -1;
    MPI_Request two[2];
    switch (f) {
    case FIN_WAIT:
        return MPI_Wait(req, MPI_STATUS_IGNORE);
    case FIN_TEST:
        while (rc == MPI_SUCCESS && !flag) rc = MPI_Test(req, &flag, MPI_STATUS_IGNORE);
        return rc;
    case FIN_WAITALL:
        two[0] = MPI_REQUEST_NULL;
        two[1] = *req;
        rc = MPI_Waitall(2, two, MPI_STATUSES_IGNORE);
        *req = two[1];
        return rc;
    case FIN_WAITANY:
        rc = MPI_Waitany(1, req, &index, MPI_STATUS_IGNORE);
        return rc == MPI_SUCCESS && index != 0 ? MPI_ERR_OTHER : rc;
    case FIN_TESTALL:
        while (rc == MPI_SUCCESS && !flag) rc = MPI_Testall(1, req, &flag, MPI_STATUSES_IGNORE);
        return rc;
    default:
        return MPI_ERR_OTHER;
    }
}

/* Polls a receive that nothing matches by MPI_Test until the freed receive's
 * callback has run (at most WAIT_SECONDS), then cancels it. */
static int poll_until_deleted(MPI_Request never) {
    int flag = 0, rc = MPI_SUCCESS;
    const double end = now() + WAIT_SECONDS;
    while (rc == MPI_SUCCESS && !flag && deletes[R_MEET] == 0 && now() < end)
        rc = MPI_Test(&never, &flag, MPI_STATUS_IGNORE);
    if (rc == MPI_SUCCESS && !flag) rc = MPI_Cancel(&never);
    if (rc == MPI_SUCCESS) rc = MPI_Wait(&never, MPI_STATUS_IGNORE);
    return rc;
}

/* One case on rank 0: the object (a duplicate of the world, or a datatype of
 * two ints) with the attribute, the receive pending on it, the object
 * freed, the receive finished. */
static void waits_receiver(int on_type, enum finisher f) {
    MPI_Comm d = MPI_COMM_WORLD;
    MPI_Datatype t = MPI_INT;
    const int ints = freed(f) ? LONG_INTS : SHORT_INTS;
    int count = ints;
    if (on_type) {
        OK(MPI_Type_contiguous(2, MPI_INT, &t));
        OK(MPI_Type_commit(&t));
        OK(MPI_Type_create_keyval(type_copy, type_del, &keys[R_MEET], NULL));
        OK(MPI_Type_set_attr(t, keys[R_MEET], &values[0]));
        count = ints / 2;
    } else {
        OK(MPI_Comm_dup(MPI_COMM_WORLD, &d));
        OK(MPI_Comm_create_keyval(comm_copy, comm_del, &keys[R_MEET], NULL));
        OK(MPI_Comm_set_attr(d, keys[R_MEET], &values[0]));
    }
    for (int i = 0; i < ints; i++) wait_buf[i] = -1;
    MPI_Request req;
    OK(MPI_Irecv(wait_buf, count, t, 1, TAG_DATA, d, &req));
    if (freed(f)) OK(MPI_Request_free(&req));
    if (on_type) OK(MPI_Type_free(&t));
    else OK(MPI_Comm_free(&d));
    CHECK(deletes[R_MEET] == 0);
    /* the other receive is posted before the message can move */
    MPI_Request other = MPI_REQUEST_NULL;
    if (freed(f)) {
        OK(MPI_Irecv(NULL, 0, MPI_INT, 1, f == FIN_FREED_TEST ? TAG_NEVER : TAG_FINAL,
                     MPI_COMM_WORLD, &other));
        OK(MPI_Send(NULL, 0, MPI_INT, 1, TAG_GO, MPI_COMM_WORLD));
    }
    /* A freed receive that a pass of the send completed has run its callback
     * already, the other thread not yet there: nothing to meet then. */
    const int early = deletes[R_MEET] != 0;
    if (early) freed_early++;
    struct other_work w = {E_INFO, NULL, -1, 0, f == FIN_FREED_WAIT ? TAG_MET : 0};
    pthread_t th = pthread_self();
    if (!early) th = start_other(&w);
    else if (f == FIN_FREED_WAIT) OK(MPI_Send(NULL, 0, MPI_INT, 1, TAG_MET, MPI_COMM_WORLD));
    int rc = f == FIN_FREED_TEST   ? poll_until_deleted(other)
             : f == FIN_FREED_WAIT ? MPI_Wait(&other, MPI_STATUS_IGNORE)
                                   : finish_recv(f, &req);
    if (!early) end_other(th, &w);
    CHECK(rc == MPI_SUCCESS && deletes[R_MEET] == 1);
    if (!freed(f)) {
        CHECK(req == MPI_REQUEST_NULL);
        for (int i = 0; i < ints; i++) CHECK(wait_buf[i] == 1000 + i);
    }
    if (on_type) OK(MPI_Type_free_keyval(&keys[R_MEET]));
    else OK(MPI_Comm_free_keyval(&keys[R_MEET]));
}

/* Rank 1's side of a case: the message, on its own duplicate. */
static void waits_sender(int on_type, enum finisher f) {
    MPI_Comm d = MPI_COMM_WORLD;
    if (!on_type) OK(MPI_Comm_dup(MPI_COMM_WORLD, &d));
    const int ints = freed(f) ? LONG_INTS : SHORT_INTS;
    for (int i = 0; i < ints; i++) wait_buf[i] = 1000 + i;
    if (freed(f)) OK(MPI_Recv(NULL, 0, MPI_INT, 0, TAG_GO, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    OK(MPI_Send(wait_buf, ints, MPI_INT, 0, TAG_DATA, d));
    if (f == FIN_FREED_WAIT) {
        OK(MPI_Recv(NULL, 0, MPI_INT, 0, TAG_MET, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        OK(MPI_Send(NULL, 0, MPI_INT, 0, TAG_FINAL, MPI_COMM_WORLD));
    }
    if (!on_type) OK(MPI_Comm_free(&d));
}

static void run_waits(int only) {
    int provided = -1, size = 0;
    OK(MPI_Query_thread(&provided));
    CHECK(provided == MPI_THREAD_MULTIPLE);
    OK(MPI_Comm_size(MPI_COMM_WORLD, &size));
    CHECK(size == 2);
    wait_buf = malloc(sizeof(int) * LONG_INTS);
    CHECK(wait_buf != NULL);
    int ran = 0;
    for (int on_type = 0; on_type < 2; on_type++)
        for (int f = 0; f < NFIN; f++) {
            if (only >= 0 && only != on_type * NFIN + f) continue;
            snprintf(name_buf, sizeof name_buf, "%s freed, the receive finished by %s",
                     on_type ? "a datatype" : "a communicator", finisher_names[f]);
            case_name = name_buf;
            reset_counts();
            if (p2p_rank == 0) waits_receiver(on_type, (enum finisher)f);
            else waits_sender(on_type, (enum finisher)f);
            OK(MPI_Barrier(MPI_COMM_WORLD));
            ran++;
        }
    free(wait_buf);
    OK(MPI_Finalize());
    if (p2p_rank == 0) printf("callout waits: %d cases ok (%d freed receives done early)\n", ran, freed_early);
}

/* ---- calls: callbacks and handlers that call the library */

static void make_keys(void) {
    for (int r = 0; r < NROLES; r++) keys[r] = MPI_KEYVAL_INVALID;
    for (int r = R_COUNT; r <= R_COPY_CALLS; r++)
        OK(MPI_Comm_create_keyval(comm_copy, comm_del, &keys[r], NULL));
}
static void free_keys(void) {
    for (int r = R_COUNT; r <= R_COPY_CALLS; r++) OK(MPI_Comm_free_keyval(&keys[r]));
}

static void run_calls(void) {
    int provided = -1;
    OK(MPI_Query_thread(&provided));
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
    /* The lowest keyval free now: every case must leave it free again. */
    int lowest = -1;
    OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, MPI_COMM_NULL_DELETE_FN, &lowest, NULL));
    int probe = lowest;
    OK(MPI_Comm_free_keyval(&probe));
    MPI_Comm c, d;

    /* A delete callback frees another communicator, whose own attribute's
     * callback then runs. */
    case_name = "a delete callback frees another communicator";
    reset_counts();
    make_keys();
    OK(MPI_Comm_dup(MPI_COMM_SELF, &c));
    OK(MPI_Comm_dup(MPI_COMM_SELF, &other_comm));
    OK(MPI_Comm_set_attr(other_comm, keys[R_COUNT], &values[0]));
    OK(MPI_Comm_set_attr(c, keys[R_FREES_OTHER], &values[0]));
    OK(MPI_Comm_free(&c));
    CHECK(c == MPI_COMM_NULL && other_comm == MPI_COMM_NULL);
    CHECK(deletes[R_FREES_OTHER] == 1 && deletes[R_COUNT] == 1);
    free_keys();

    /* A delete callback sets an attribute anew on the communicator being
     * freed, of a keyval whose deletion came first: it is deleted too. */
    case_name = "a delete callback sets an attribute on its own communicator";
    reset_counts();
    make_keys();
    OK(MPI_Comm_dup(MPI_COMM_SELF, &c));
    OK(MPI_Comm_set_attr(c, keys[R_COUNT], &values[0]));
    OK(MPI_Comm_set_attr(c, keys[R_SETS_SELF], &values[0]));
    OK(MPI_Comm_free(&c));
    CHECK(c == MPI_COMM_NULL);
    CHECK(deletes[R_SETS_SELF] == 1 && deletes[R_COUNT] == 2);
    free_keys();

    /* A delete callback sets and reads an attribute of another. */
    case_name = "a delete callback sets an attribute on another communicator";
    reset_counts();
    make_keys();
    OK(MPI_Comm_dup(MPI_COMM_SELF, &c));
    OK(MPI_Comm_dup(MPI_COMM_SELF, &other_comm));
    OK(MPI_Comm_set_attr(c, keys[R_SETS_OTHER], &values[0]));
    OK(MPI_Comm_free(&c));
    CHECK(deletes[R_SETS_OTHER] == 1);
    {
        void *got = NULL;
        int flag = 0;
        OK(MPI_Comm_get_attr(other_comm, keys[R_COUNT], &got, &flag));
        CHECK(flag && got == &values[2]);
    }
    OK(MPI_Comm_free(&other_comm));
    CHECK(deletes[R_COUNT] == 1);
    free_keys();

    /* A copy callback sets an attribute on the communicator being
     * duplicated and frees another. */
    case_name = "a copy callback sets an attribute and frees a communicator";
    reset_counts();
    make_keys();
    OK(MPI_Comm_dup(MPI_COMM_SELF, &c));
    OK(MPI_Comm_dup(MPI_COMM_SELF, &third_comm));
    OK(MPI_Comm_set_attr(c, keys[R_COPY_CALLS], &values[0]));
    OK(MPI_Comm_dup(c, &d));
    CHECK(copies[R_COPY_CALLS] == 1 && third_comm == MPI_COMM_NULL);
    {
        void *got = NULL;
        int flag = 0;
        OK(MPI_Comm_get_attr(d, keys[R_COPY_CALLS], &got, &flag));
        CHECK(flag && got == &values[0]);
        OK(MPI_Comm_get_attr(c, keys[R_COUNT], &got, &flag));
        CHECK(flag && got == &values[3]);
    }
    OK(MPI_Comm_free(&d));
    OK(MPI_Comm_free(&c));
    CHECK(deletes[R_COPY_CALLS] == 2 && deletes[R_COUNT] == 1);
    free_keys();

    /* Datatypes: a delete callback frees its own datatype (the program's
     * handle of it), and a copy callback sets an attribute on the datatype
     * being duplicated. */
    case_name = "a datatype's delete callback frees the datatype";
    reset_counts();
    MPI_Datatype t, u;
    OK(MPI_Type_create_keyval(type_copy, type_del, &keys[R_FREES_SELF], NULL));
    OK(MPI_Type_contiguous(2, MPI_INT, &t));
    OK(MPI_Type_set_attr(t, keys[R_FREES_SELF], &values[0]));
    OK(MPI_Type_delete_attr(t, keys[R_FREES_SELF]));
    CHECK(deletes[R_FREES_SELF] == 1);
    OK(MPI_Type_free_keyval(&keys[R_FREES_SELF]));

    case_name = "a datatype's copy callback sets an attribute";
    reset_counts();
    OK(MPI_Type_create_keyval(type_copy, type_del, &keys[R_COUNT], NULL));
    OK(MPI_Type_create_keyval(type_copy, type_del, &keys[R_COPY_CALLS], NULL));
    OK(MPI_Type_contiguous(2, MPI_INT, &t));
    OK(MPI_Type_set_attr(t, keys[R_COPY_CALLS], &values[0]));
    OK(MPI_Type_dup(t, &u));
    CHECK(copies[R_COPY_CALLS] == 1);
    {
        void *got = NULL;
        int flag = 0;
        OK(MPI_Type_get_attr(u, keys[R_COPY_CALLS], &got, &flag));
        CHECK(flag && got == &values[0]);
        OK(MPI_Type_get_attr(t, keys[R_COUNT], &got, &flag));
        CHECK(flag && got == &values[3]);
    }
    OK(MPI_Type_free(&u));
    OK(MPI_Type_free(&t));
    CHECK(deletes[R_COPY_CALLS] == 2 && deletes[R_COUNT] == 1);
    OK(MPI_Type_free_keyval(&keys[R_COUNT]));
    OK(MPI_Type_free_keyval(&keys[R_COPY_CALLS]));

    /* A set replaces a value whose delete callback frees the object (the
     * program's handle): the set ends on the live record, and the object
     * goes with the set's reference, deleting the new value; its stale
     * handle names nothing. */
    case_name = "a set replaces a value whose callback frees the communicator";
    reset_counts();
    make_keys();
    OK(MPI_Comm_dup(MPI_COMM_SELF, &c));
    d = c;
    OK(MPI_Comm_set_attr(c, keys[R_FREES_SELF], &values[0]));
    OK(MPI_Comm_set_attr(c, keys[R_FREES_SELF], &values[1]));
    CHECK(deletes[R_FREES_SELF] == 2 && deleted[R_FREES_SELF] == &values[1]);
    {
        void *got = NULL;
        int flag = 0;
        EXPECT_CLASS(MPI_Comm_get_attr(d, keys[R_COUNT], &got, &flag), MPI_ERR_COMM);
    }
    free_keys();

    case_name = "a set replaces a value whose callback frees the datatype";
    reset_counts();
    OK(MPI_Type_create_keyval(type_copy, type_del, &keys[R_FREES_SELF], NULL));
    OK(MPI_Type_contiguous(2, MPI_INT, &t));
    OK(MPI_Type_set_attr(t, keys[R_FREES_SELF], &values[0]));
    OK(MPI_Type_set_attr(t, keys[R_FREES_SELF], &values[1]));
    CHECK(deletes[R_FREES_SELF] == 2 && deleted[R_FREES_SELF] == &values[1]);
    OK(MPI_Type_free_keyval(&keys[R_FREES_SELF]));

    OK(MPI_Alloc_mem(WIN_BYTES, MPI_INFO_NULL, &win_mem));
    MPI_Win w, stale;
    if (MPI_Win_create(win_mem, WIN_BYTES, sizeof(int), MPI_INFO_NULL, MPI_COMM_SELF, &w) ==
        MPI_SUCCESS) {
        case_name = "a set replaces a value whose callback frees the window";
        reset_counts();
        OK(MPI_Win_create_keyval(MPI_WIN_NULL_COPY_FN, win_del, &keys[R_FREES_SELF], NULL));
        MPI_Win_set_errhandler(w, MPI_ERRORS_RETURN);
        stale = w;
        OK(MPI_Win_set_attr(w, keys[R_FREES_SELF], &values[0]));
        OK(MPI_Win_set_attr(w, keys[R_FREES_SELF], &values[1]));
        CHECK(deletes[R_FREES_SELF] == 2 && deleted[R_FREES_SELF] == &values[1]);
        void *got = NULL;
        int flag = 0;
        EXPECT_CLASS(MPI_Win_get_attr(stale, keys[R_FREES_SELF], &got, &flag), MPI_ERR_WIN);
        OK(MPI_Win_free_keyval(&keys[R_FREES_SELF]));
    }
    OK(MPI_Free_mem(win_mem));

    /* An error handler frees a communicator and sets an attribute on the
     * one it reports for; the failing call still returns its error. */
    case_name = "an error handler frees a communicator and sets an attribute";
    reset_counts();
    make_keys();
    MPI_Errhandler eh;
    OK(MPI_Comm_dup(MPI_COMM_SELF, &c));
    OK(MPI_Comm_dup(MPI_COMM_SELF, &other_comm));
    OK(MPI_Comm_create_errhandler(comm_handler, &eh));
    OK(MPI_Comm_set_errhandler(c, eh));
    OK(MPI_Errhandler_free(&eh));
    EXPECT_CLASS(MPI_Send(NULL, 0, MPI_INT, 5, 0, c), MPI_ERR_RANK);
    CHECK(handled == 1 && other_comm == MPI_COMM_NULL);
    {
        void *got = NULL;
        int flag = 0;
        OK(MPI_Comm_get_attr(c, keys[R_COUNT], &got, &flag));
        CHECK(flag && got == &values[0]);
    }
    OK(MPI_Comm_free(&c));
    CHECK(deletes[R_COUNT] == 1);
    free_keys();

    /* No case kept a reference on a keyval. */
    int again = -1;
    OK(MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, MPI_COMM_NULL_DELETE_FN, &again, NULL));
    CHECK(again == lowest);
    OK(MPI_Comm_free_keyval(&again));
    OK(MPI_Finalize());
    if (p2p_rank == 0) printf("callout calls (level %d): ok\n", provided);
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &p2p_rank);
    main_thread = pthread_self();
    if (argc > 1 && strcmp(argv[1], "threads") == 0) run_threads();
    else if (argc > 1 && strcmp(argv[1], "waits") == 0) run_waits(argc > 2 ? atoi(argv[2]) : -1);
    else run_calls();
    return 0;
}
