/* Routines usable before MPI_Init and after MPI_Finalize, and error texts. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>

/* Walks one process through the stages before MPI_Init, between it and MPI_Finalize, and after,
   checking state flags, version, texts and clock. A failed check is counted and the run goes on;
   any failure makes the exit status 1. */
static int failures;
#define CHECK(c) do { if (!(c)) { fprintf(stderr, "failed: %s (line %d)\n", #c, __LINE__); failures++; } } while (0)

int main(int argc, char **argv)
{
    /* The flag starts at -1, so a call that leaves it unwritten fails its check. */
    int flag = -1, v = 0, sv = 0, len = 0, cls = -1;
    char text[MPI_MAX_ERROR_STRING];

    CHECK(MPI_Initialized(&flag) == MPI_SUCCESS && flag == 0);
    CHECK(MPI_Finalized(&flag) == MPI_SUCCESS && flag == 0);
    CHECK(MPI_Get_version(&v, &sv) == MPI_SUCCESS && v == 2 && sv == 2);

    MPI_Init(&argc, &argv);
    CHECK(MPI_Initialized(&flag) == MPI_SUCCESS && flag == 1);
    CHECK(MPI_Error_string(MPI_ERR_TRUNCATE, text, &len) == MPI_SUCCESS);
    CHECK(strcmp(text, "Message truncated") == 0 && len == (int)strlen(text));
    /* a composed code: routine index 95 (MPI_Send) in bits 14-22 */
    CHECK(MPI_Error_string(6 + (95 << 14), text, &len) == MPI_SUCCESS);
    CHECK(strcmp(text, "MPI_Send: Invalid rank") == 0);
    /* 95 * 16384 + 6 = 1556486; the class must come back without the routine bits. */
    CHECK(MPI_Error_class(6 + (95 << 14), &cls) == MPI_SUCCESS && cls == MPI_ERR_RANK);
    char name[MPI_MAX_PROCESSOR_NAME];
    CHECK(MPI_Get_processor_name(name, &len) == MPI_SUCCESS && len == (int)strlen(name));
    CHECK(MPI_Wtick() > 0.0);
    double t = MPI_Wtime();
    /* Equality passes: both readings may fall within one tick. */
    CHECK(MPI_Wtime() >= t);
    MPI_Finalize();

    /* Initialized stays 1 after finalizing; only MPI_Finalized tells the two states apart. */
    CHECK(MPI_Initialized(&flag) == MPI_SUCCESS && flag == 1);
    CHECK(MPI_Finalized(&flag) == MPI_SUCCESS && flag == 1);
    CHECK(MPI_Get_version(&v, &sv) == MPI_SUCCESS && v == 2);
    return failures ? 1 : 0;
}
