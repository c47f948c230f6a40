/* Built at test time by mpicc and with pkg-config's flags: finds mpi.h and
   the library of its tree. */
#include <mpi.h>
#include <stdio.h>

int main(void)
{
    int v = 0, sv = 0;
    MPI_Get_version(&v, &sv);
    printf("version %d.%d\n", v, sv);
    return 0;
}
