/* User error classes and codes: MPI_LASTUSEDCODE on MPI_COMM_WORLD follows
 * every class and code handed out, and MPI_Error_class accepts exactly the
 * values up to it. */
#include "p2p_util.h"

static int lastused(void) {
    int *v = NULL, flag = 0;
    OK(MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_LASTUSEDCODE, &v, &flag));
    CHECK(flag == 1 && v != NULL);
    return *v;
}

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &p2p_rank);
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    CHECK(lastused() == 0x3fffffff);

    int cls = 0, code = 0, code2 = 0, cls2 = 0, got = -1;
    OK(MPI_Add_error_class(&cls));
    CHECK(lastused() == cls);
    OK(MPI_Add_error_code(cls, &code));
    CHECK(code > cls && lastused() == code);
    OK(MPI_Error_class(code, &got));
    CHECK(got == cls);
    /* A value of the class that was never handed out is no code. */
    CHECK(p2p_class(MPI_Error_class(code + 128, &got)) == MPI_ERR_ARG);
    OK(MPI_Add_error_code(cls, &code2));
    CHECK(lastused() == code2);
    OK(MPI_Error_class(code2, &got));
    CHECK(got == cls);
    /* A second class is smaller than the codes of the first: the attribute
     * keeps the largest value. */
    OK(MPI_Add_error_class(&cls2));
    CHECK(cls2 < code2 && lastused() == code2);
    OK(MPI_Error_class(cls2, &got));
    CHECK(got == cls2);
    /* The library's own codes always pass. */
    OK(MPI_Error_class(MPI_ERR_TAG, &got));
    CHECK(got == MPI_ERR_TAG);
    OK(MPI_Finalize());
    if (p2p_rank == 0) printf("user errors: ok\n");
    return 0;
}
