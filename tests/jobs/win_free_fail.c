/* MPI_Win_free when a delete callback fails on one rank, and when the delete
 * callbacks call the library.  In each case every rank makes a window over
 * MPI_COMM_WORLD, sets one attribute on it whose delete callback does what
 * the case says, and frees the window; MPI_COMM_WORLD's error handler (where
 * every error of MPI_Win_free goes) and the window's count their calls and
 * return.
 *
 *   callbacks succeed: every free returns MPI_SUCCESS and nulls the handle,
 *       the callback ran once, no handler ran.
 *   rank 0's callback fails: rank 0's free fails with class MPI_ERR_OTHER
 *       through MPI_COMM_WORLD's handler and leaves the handle and the
 *       attribute as they were; the other ranks' frees succeed.  Rank 0's
 *       callback then succeeds, and its second free succeeds.
 *   callbacks call the library: each callback runs an allreduce over
 *       MPI_COMM_WORLD, asks for the window's group and frees the window
 *       itself, which is refused with MPI_ERR_WIN (the free running it goes
 *       on and succeeds).
 *
 * Argument "alone": the other ranks' frees must also return while rank 0
 * has not tried again: each tells rank 0 once its free has returned, and
 * rank 0 waits for that before its second free.  At thread level 3 a second thread, idle until the end, makes
 * every process one of several threads, whose collective entries wait for
 * the other members on every road.  A case that has not ended after
 * WAIT_SECONDS ends the process with status 3.  Exits non-zero on a wrong
 * result. */
#include <mpi.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { WAIT_SECONDS = 25, NOTE_TAG = 7 };

static int rank, size, failures;
static const char *case_name = "";

#define CHECK(cond, ...)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "rank %d: %s: line %d: ", rank, case_name, __LINE__);                 \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static void on_alarm(int sig) {
    (void)sig;
    static const char msg[] = "win_free_fail: a case did not end in time (a free waits for ever)\n";
    if (write(2, msg, sizeof msg - 1) < 0) _exit(3);
    _exit(3);
}

static int class_of(int rc) {
    int cls = -1;
    if (rc == MPI_SUCCESS) return MPI_SUCCESS;
    MPI_Error_class(rc, &cls);
    return cls;
}

static const struct {
    const char *name;
    int rank0_fails;   /* rank 0's callback fails at the first free */
    int calls_library; /* the callbacks call the library */
} cases[] = {
    {"callbacks succeed", 0, 0},
    {"rank 0's callback fails", 1, 0},
    {"callbacks call the library", 0, 1},
};

/* What the callback does now, and what it and the handlers saw. */
static int failing, calls_library;
static int calls, world_errors, world_class, win_errors;
static void *deleted;

static int delete_fn(MPI_Win w, int key, void *value, void *extra) {
    (void)key, (void)extra;
    calls++;
    deleted = value;
    if (calls_library) {
        int one = 1, sum = 0;
        CHECK(MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD) == MPI_SUCCESS && sum == size,
              "allreduce in the callback: sum %d", sum);
        MPI_Group g = MPI_GROUP_NULL;
        int gsize = -1;
        CHECK(MPI_Win_get_group(w, &g) == MPI_SUCCESS && MPI_Group_size(g, &gsize) == MPI_SUCCESS &&
                  gsize == size,
              "the window's group in the callback: size %d", gsize);
        if (g != MPI_GROUP_NULL) MPI_Group_free(&g);
        MPI_Win copy = w;
        int rc = MPI_Win_free(&copy);
        CHECK(class_of(rc) == MPI_ERR_WIN && copy == w, "a free inside the callback gave class %d",
              class_of(rc));
    }
    return failing ? MPI_ERR_OTHER : MPI_SUCCESS;
}

static void world_handler(MPI_Comm *comm, int *code, ...) {
    (void)comm;
    world_errors++;
    world_class = class_of(*code);
}

static void win_handler(MPI_Win *win, int *code, ...) {
    (void)win, (void)code;
    win_errors++;
}

static int *mem;
static MPI_Errhandler win_eh;

static pthread_mutex_t idle_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t idle_cond = PTHREAD_COND_INITIALIZER;
static int idle_done;

static void *idle_thread(void *arg) {
    (void)arg;
    pthread_mutex_lock(&idle_lock);
    while (!idle_done) pthread_cond_wait(&idle_cond, &idle_lock);
    pthread_mutex_unlock(&idle_lock);
    return NULL;
}

static void run_case(int c, int alone) {
    case_name = cases[c].name;
    alarm(WAIT_SECONDS);
    int key = MPI_KEYVAL_INVALID;
    MPI_Win w = MPI_WIN_NULL;
    static int value;
    CHECK(MPI_Win_create_keyval(MPI_WIN_NULL_COPY_FN, delete_fn, &key, NULL) == MPI_SUCCESS, "create_keyval");
    CHECK(MPI_Win_create(mem, 4 * sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &w) == MPI_SUCCESS,
          "win_create");
    CHECK(MPI_Win_set_errhandler(w, win_eh) == MPI_SUCCESS, "win_set_errhandler");
    CHECK(MPI_Win_set_attr(w, key, &value) == MPI_SUCCESS, "set_attr");
    calls = world_errors = win_errors = 0;
    world_class = -1;
    deleted = NULL;
    failing = cases[c].rank0_fails && rank == 0;
    calls_library = cases[c].calls_library;

    MPI_Win h = w;
    int rc = MPI_Win_free(&h);
    if (failing) {
        CHECK(class_of(rc) == MPI_ERR_OTHER, "the failing free gave class %d", class_of(rc));
        CHECK(h == w, "the failing free changed the handle");
        CHECK(world_errors == 1 && world_class == MPI_ERR_OTHER && win_errors == 0,
              "handlers after the failing free: world %d (class %d), window %d", world_errors, world_class,
              win_errors);
        void *got = NULL;
        int flag = 0;
        CHECK(MPI_Win_get_attr(h, key, &got, &flag) == MPI_SUCCESS && flag && got == &value,
              "the attribute after the failing free: flag %d", flag);
        if (alone) {
            for (int r = 1; r < size; r++)
                CHECK(MPI_Recv(NULL, 0, MPI_BYTE, r, NOTE_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE) == MPI_SUCCESS,
                      "note of rank %d", r);
        }
        failing = 0;
        rc = MPI_Win_free(&h);
        CHECK(rc == MPI_SUCCESS && h == MPI_WIN_NULL, "the second free gave %d", rc);
        CHECK(calls == 2 && deleted == &value, "callback ran %d times", calls);
        CHECK(world_errors == 1 && win_errors == 0, "handlers after the second free: world %d, window %d",
              world_errors, win_errors);
    } else {
        CHECK(rc == MPI_SUCCESS && h == MPI_WIN_NULL, "free gave %d", rc);
        CHECK(calls == 1 && deleted == &value, "callback ran %d times", calls);
        const int want = calls_library ? 1 : 0;
        CHECK(world_errors == want && win_errors == 0, "handlers: world %d, window %d", world_errors,
              win_errors);
        if (cases[c].rank0_fails && alone)
            CHECK(MPI_Send(NULL, 0, MPI_BYTE, 0, NOTE_TAG, MPI_COMM_WORLD) == MPI_SUCCESS, "note to rank 0");
    }
    CHECK(MPI_Win_free_keyval(&key) == MPI_SUCCESS, "free_keyval");
    CHECK(MPI_Barrier(MPI_COMM_WORLD) == MPI_SUCCESS, "barrier");
    alarm(0);
}

int main(int argc, char **argv) {
    signal(SIGALRM, on_alarm);
    alarm(WAIT_SECONDS);
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int alone = argc > 1 && strcmp(argv[1], "alone") == 0;
    int level = MPI_THREAD_SINGLE;
    MPI_Query_thread(&level);
    pthread_t idle;
    const int threaded = level == MPI_THREAD_MULTIPLE && pthread_create(&idle, NULL, idle_thread, NULL) == 0;
    MPI_Errhandler world_eh;
    MPI_Comm_create_errhandler(world_handler, &world_eh);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, world_eh);
    MPI_Win_create_errhandler(win_handler, &win_eh);
    CHECK(MPI_Alloc_mem(4 * sizeof(int), MPI_INFO_NULL, &mem) == MPI_SUCCESS, "alloc_mem");
    for (int c = 0; c < (int)(sizeof cases / sizeof cases[0]); c++) {
        run_case(c, alone);
        int bad = 0;
        MPI_Allreduce(&failures, &bad, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        if (bad) break;
    }
    if (threaded) {
        pthread_mutex_lock(&idle_lock);
        idle_done = 1;
        pthread_cond_signal(&idle_cond);
        pthread_mutex_unlock(&idle_lock);
        pthread_join(idle, NULL);
    }
    MPI_Free_mem(mem);
    MPI_Errhandler_free(&win_eh);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Errhandler_free(&world_eh);
    MPI_Finalize();
    if (failures == 0 && rank == 0) printf("win_free_fail%s: ok\n", alone ? " alone" : "");
    return failures ? 1 : 0;
}
