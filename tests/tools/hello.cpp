// Built by mpicxx at test time: finds mpi.h and the library of its tree.
#include <mpi.h>

#include <cstdio>

int main() {
    int v = 0, sv = 0;
    MPI_Get_version(&v, &sv);
    std::printf("version %d.%d\n", v, sv);
    return 0;
}
