/* A user error handler is called once per error with the composed code;
 * user classes, codes and strings; the fatal handler ends the process with
 * the class of the code. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;
#define CHECK(c) do { if (!(c)) { fprintf(stderr, "failed: %s (line %d)\n", #c, __LINE__); failures++; } } while (0)

static int calls, seen;
static void handler(MPI_Comm *comm, int *code, ...)
{
    (void)comm;
    calls++;
    seen = *code;
}

int main(int argc, char **argv)
{
    MPI_Errhandler h;
    int rc, cls = -1, c0, c1, k, len;
    char text[MPI_MAX_ERROR_STRING];

    MPI_Init(&argc, &argv);
    CHECK(MPI_Comm_create_errhandler(handler, &h) == MPI_SUCCESS);
    CHECK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, h) == MPI_SUCCESS);
    CHECK(MPI_Errhandler_free(&h) == MPI_SUCCESS && h == MPI_ERRHANDLER_NULL);

    /* an error of the library's own: routine index 43 (MPI_Errhandler_set) */
    rc = MPI_Errhandler_set(MPI_COMM_WORLD, MPI_ERRHANDLER_NULL);
    CHECK(calls == 1 && seen == rc && rc == (1164 | (43 << 14)));
    CHECK(MPI_Error_class(rc, &cls) == MPI_SUCCESS && cls == MPI_ERR_ARG);
    CHECK(MPI_Error_string(rc, text, &len) == MPI_SUCCESS);
    CHECK(strcmp(text, "MPI_Errhandler_set: Invalid argument: Null error handler") == 0);
    /* on demand, the exact code */
    CHECK(MPI_Comm_call_errhandler(MPI_COMM_WORLD, 12345) == MPI_SUCCESS);
    CHECK(calls == 2 && seen == 12345);

    CHECK(MPI_Add_error_class(&c0) == MPI_SUCCESS && c0 == 0x40000000);
    CHECK(MPI_Add_error_class(&c1) == MPI_SUCCESS && c1 == 0x40000001);
    CHECK(MPI_Add_error_code(c1, &k) == MPI_SUCCESS && k == 0x40000081);
    CHECK(MPI_Add_error_string(k, "custom failure") == MPI_SUCCESS);
    CHECK(MPI_Error_string(k, text, &len) == MPI_SUCCESS && strcmp(text, "custom failure") == 0);
    CHECK(MPI_Error_class(k, &cls) == MPI_SUCCESS && cls == c1);
    CHECK(calls == 2);
    if (failures) return 99;

    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL);
    MPI_Comm_call_errhandler(MPI_COMM_WORLD, k);
    return 98;
}
