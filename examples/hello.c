/* A first program: initialises, asks the library a few questions that need
 * no other process, and finalizes. */
#include <mpi.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    int version, subversion, len, cls;
    char text[MPI_MAX_ERROR_STRING];

    MPI_Init(&argc, &argv);
    MPI_Get_version(&version, &subversion);
    double t0 = MPI_Wtime();
    MPI_Error_string(MPI_ERR_TRUNCATE, text, &len);
    MPI_Error_class(MPI_ERR_TRUNCATE, &cls);
    printf("MPI %d.%d; error %d (class %d): %s\n", version, subversion, MPI_ERR_TRUNCATE, cls, text);
    printf("clock resolution %g s, elapsed %.6f s\n", MPI_Wtick(), MPI_Wtime() - t0);
    MPI_Finalize();
    return 0;
}
