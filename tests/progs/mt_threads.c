/* Many threads call the library at once at MPI_THREAD_MULTIPLE: handler
 * reference counts and user error codes lose no update, barriers (the lock
 * of slot 5 with the lockdown pass) and MPI_PROC_NULL exchanges complete,
 * and only the main thread is the main thread. */
#include <mpi.h>
#include <pthread.h>
#include <stdio.h>

/* Nothing is sent to MPI_PROC_NULL: the datatype is never looked at. */
#define ANY_TYPE MPI_DATATYPE_NULL
#define NTHREADS 8
#define ROUNDS 2000
#define CODES 15

static int failures;
static pthread_mutex_t fail_lock = PTHREAD_MUTEX_INITIALIZER;
static int user_class;
static int codes[NTHREADS][CODES];

static void fail(const char *what, int line)
{
    pthread_mutex_lock(&fail_lock);
    fprintf(stderr, "failed: %s (line %d)\n", what, line);
    failures++;
    pthread_mutex_unlock(&fail_lock);
}
#define CHECK(c) do { if (!(c)) fail(#c, __LINE__); } while (0)

static void quiet(MPI_Comm *comm, int *code, ...) { (void)comm; (void)code; }

static void *worker(void *arg)
{
    int id = (int)(long)arg, flag = -1, buf = 0;
    MPI_Status st;
    CHECK(MPI_Is_thread_main(&flag) == MPI_SUCCESS && flag == 0);
    for (int i = 0; i < ROUNDS; i++) {
        MPI_Errhandler h;
        CHECK(MPI_Comm_get_errhandler(MPI_COMM_WORLD, &h) == MPI_SUCCESS);
        CHECK(MPI_Errhandler_free(&h) == MPI_SUCCESS);
        CHECK(MPI_Barrier(MPI_COMM_WORLD) == MPI_SUCCESS);
        CHECK(MPI_Send(&buf, 1, ANY_TYPE, MPI_PROC_NULL, 0, MPI_COMM_WORLD) == MPI_SUCCESS);
        CHECK(MPI_Recv(&buf, 1, ANY_TYPE, MPI_PROC_NULL, 0, MPI_COMM_WORLD, &st) == MPI_SUCCESS);
        CHECK(st.MPI_SOURCE == MPI_PROC_NULL);
        if (i < CODES) CHECK(MPI_Add_error_code(user_class, &codes[id][i]) == MPI_SUCCESS);
    }
    return NULL;
}

int main(int argc, char **argv)
{
    int provided = -1, flag = -1, seen[CODES * NTHREADS + 1] = {0};
    pthread_t threads[NTHREADS];
    MPI_Errhandler h;

    MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
    CHECK(provided == MPI_THREAD_MULTIPLE);
    CHECK(MPI_Is_thread_main(&flag) == MPI_SUCCESS && flag == 1);
    CHECK(MPI_Comm_create_errhandler(quiet, &h) == MPI_SUCCESS);
    CHECK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, h) == MPI_SUCCESS);
    CHECK(MPI_Add_error_class(&user_class) == MPI_SUCCESS);
    for (long t = 0; t < NTHREADS; t++) pthread_create(&threads[t], NULL, worker, (void *)t);
    for (int t = 0; t < NTHREADS; t++) pthread_join(threads[t], NULL);

    /* every code handed out once: the class plus m * 128, m = 1 .. 120 */
    for (int t = 0; t < NTHREADS; t++)
        for (int i = 0; i < CODES; i++) {
            int m = (codes[t][i] - user_class) >> 7;
            CHECK(m >= 1 && m <= CODES * NTHREADS && !seen[m]);
            if (m >= 1 && m <= CODES * NTHREADS) seen[m] = 1;
        }
    /* the user's handle and the world's reference: nothing lost */
    CHECK(MPI_Errhandler_free(&h) == MPI_SUCCESS);
    CHECK(MPI_Comm_get_errhandler(MPI_COMM_WORLD, &h) == MPI_SUCCESS);
    CHECK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN) == MPI_SUCCESS);
    CHECK(MPI_Errhandler_free(&h) == MPI_SUCCESS && h == MPI_ERRHANDLER_NULL);
    CHECK(MPI_Finalize() == MPI_SUCCESS);
    return failures ? 1 : 0;
}
